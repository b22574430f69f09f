#include "editor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app.h"
#include "editor-private.h"
#include "markdown.h"

namespace {

constexpr gint kViewMargin = 16;
/* Room left beside a picture so that it never touches the margin or forces a scroll bar. */
constexpr gint kImageSideRoom = 24;
constexpr gint kMinImageWidth = 64;
constexpr gint kMaxImageSide = 16384;
constexpr gint64 kMaxImagePixels = 100'000'000;
constexpr std::string_view kObjectReplacementUtf8 = "\xEF\xBF\xBC";
/* Bring a link target into view with a fifth of the visible area around it. */
constexpr gdouble kAnchorWithinMargin = 0.2;

/* Child anchors of one render, borrowed from the buffer for the length of the render idle. */
struct RenderedAnchors {
    std::vector<GtkTextChildAnchor *> images;
    std::vector<GtkTextChildAnchor *> tables;
};

} // namespace

static gboolean apply_markdown_idle(gpointer data);
static gboolean restore_scroll_idle(gpointer data);
static void release_place(VeltoEditor *self);
static gboolean on_button_release(GtkWidget *widget, GdkEventButton *event, gpointer data);
static gboolean on_motion_notify(GtkWidget *widget, GdkEventMotion *event, gpointer data);
static gboolean on_leave_notify(GtkWidget *widget, GdkEventCrossing *event, gpointer data);
static void on_text_view_destroyed(GtkWidget *widget, gpointer data);
static void on_text_view_size_allocate(GtkWidget *widget, GdkRectangle *allocation, gpointer data);

/* ---- Record and deferred rendering ---- */

/* The weak pointer must go with the field: left behind, it would write into the record when the
 * widget's dispose ends, and the record may be freed by then. */
static void forget_text_view(VeltoEditor *self)
{
    g_object_remove_weak_pointer(G_OBJECT(self->text_view),
                                 reinterpret_cast<gpointer *>(&self->text_view));
    self->text_view = nullptr;
}

/* Above the priority at which GTK lays out the rest of a shown text in the background
 * (GDK_PRIORITY_REDRAW + 5), which for a large document goes on for seconds: behind it, the
 * next document or a reload appeared only once the previous text was laid out to its end.
 * Below the redraw, so that a frame already due is painted first. */
constexpr gint render_priority = GDK_PRIORITY_REDRAW + 1;

static void schedule_markdown_apply(VeltoEditor *self)
{
    if (self->updating_tags || self->markdown_idle_id != 0)
        return;
    self->markdown_idle_id = g_idle_add_full(render_priority, apply_markdown_idle, self, nullptr);
}

/* ---- The reader's place across a reload ---- */

/* GTK lays a refilled text out in idles, from the top down, for seconds on a large document;
 * the saved scroll value means the same place again only once that is done, which is when the
 * restore idle runs. Until then the place is held by the character that was at the top of the
 * view: every time the scroll range grows it goes back to the same distance above the view's
 * top, so no frame shows the document anywhere else. */
struct VeltoEditorPlace {
    gint offset;         /* the character at the top-left of the view before the reload */
    gdouble into_line;   /* the scroll value less the top of that character's display line */
    GtkTextMark *mark;   /* on that character in the new text, while the place is held */
    GtkAdjustment *vadj; /* a reference while the place is held */
    gulong range_changed_id;
    /* Where the reader's input is seen first, each with a reference while the place is held. */
    std::vector<std::pair<GtkWidget *, gulong>> input_watches;
    guint pin_id;
};

VeltoTopPlace velto_editor_top_place(GtkTextView *view)
{
    gint x = 0;
    gint y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, 0, 0, &x, &y);
    GtkTextIter top;
    gtk_text_view_get_iter_at_location(view, &top, x, y);
    GdkRectangle line;
    gtk_text_view_get_iter_location(view, &top, &line);
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    return {gtk_text_iter_get_offset(&top), gtk_adjustment_get_value(vadj) - line.y};
}

static void pin_place(VeltoEditor *self)
{
    VeltoEditorPlace *place = self->place;
    if (place->mark == nullptr || self->text_view == nullptr)
        return;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(self->buffer, &at, place->mark);
    GdkRectangle line;
    gtk_text_view_get_iter_location(view, &at, &line);
    /* Not animated: an animation would show the frames on the way. */
    gtk_adjustment_set_value(place->vadj, line.y + place->into_line);
    gtk_adjustment_set_value(gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view)),
                             self->reload_hscroll);
}

static void on_range_changed(GtkAdjustment *, gpointer data)
{
    pin_place(static_cast<VeltoEditor *>(data));
}

/* Runs right after GTK's first layout of the new text, before its first frame. */
static gboolean pin_place_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->place->pin_id = 0;
    pin_place(self);
    return G_SOURCE_REMOVE;
}

/* Once the reader scrolls, types or clicks, the place is theirs: neither the pin nor the
 * restore may take it back. "event" comes before the handlers of the event's own signal. */
static gboolean on_reader_input(GtkWidget *, GdkEvent *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_KEY_PRESS || type == GDK_SCROLL || type == GDK_BUTTON_PRESS) {
        g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
        release_place(self);
    }
    return FALSE;
}

static void hold_place(VeltoEditor *self)
{
    VeltoEditorPlace *place = self->place;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(self->buffer, &at, place->offset);
    place->mark = GTK_TEXT_MARK(g_object_ref(gtk_text_buffer_create_mark(self->buffer, nullptr,
                                                                         &at, TRUE)));
    /* Makes GTK's first layout of the new text the lines around the place, not the top. */
    gtk_text_view_scroll_to_mark(view, place->mark, 0.0, TRUE, 0.0, 0.0);
    place->pin_id = g_idle_add_full(GTK_PRIORITY_RESIZE - 1, pin_place_idle, self, nullptr);
    place->vadj = GTK_ADJUSTMENT(
        g_object_ref(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->text_view))));
    place->range_changed_id =
        g_signal_connect(place->vadj, "changed", G_CALLBACK(on_range_changed), self);
    /* Keys reach the toplevel before any widget in it; the wheel and the pointer reach the
     * text or the scroll bars. */
    std::vector<GtkWidget *> watched = {self->text_view};
    GtkWidget *toplevel = gtk_widget_get_toplevel(self->text_view);
    if (gtk_widget_is_toplevel(toplevel))
        watched.push_back(toplevel);
    GtkWidget *parent = gtk_widget_get_parent(self->text_view);
    if (GTK_IS_SCROLLED_WINDOW(parent)) {
        watched.push_back(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(parent)));
        watched.push_back(gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(parent)));
    }
    for (GtkWidget *widget : watched) {
        if (widget == nullptr)
            continue;
        const gulong id = g_signal_connect(widget, "event", G_CALLBACK(on_reader_input), self);
        place->input_watches.emplace_back(GTK_WIDGET(g_object_ref(widget)), id);
    }
}

static void release_place(VeltoEditor *self)
{
    VeltoEditorPlace *place = self->place;
    if (place == nullptr || place->mark == nullptr)
        return;
    g_clear_handle_id(&place->pin_id, g_source_remove);
    g_clear_signal_handler(&place->range_changed_id, place->vadj);
    g_clear_object(&place->vadj);
    for (auto &[widget, id] : place->input_watches) {
        /* A widget destroyed meanwhile has dropped its handlers already. */
        if (g_signal_handler_is_connected(widget, id))
            g_signal_handler_disconnect(widget, id);
        g_object_unref(widget);
    }
    place->input_watches.clear();
    if (GtkTextBuffer *buffer = gtk_text_mark_get_buffer(place->mark))
        gtk_text_buffer_delete_mark(buffer, place->mark);
    g_clear_object(&place->mark);
}

/* ---- Pacing GTK's layout around embedded widgets ---- */

/* GtkTextView answers each step of its layout (one "changed" of its text layout) by allocating
 * every anchored child again and asking each for its size, and its first allocation after a
 * refill lays out every child's line apart, each a step of its own: lines times children, minutes
 * for a few thousand tables. While a render places its widgets and while the layout runs, that
 * handler is held back, and run here: for every frame until the first one is drawn, then at most
 * every 250 ms, and once more when the layout is done. GTK lays out a child's line only when it
 * allocates it at its place, so a child on screen is where it belongs in every frame.
 * The layout is reached through names internal to GTK 3.24, a frozen series; should they ever
 * stop finding it, the view works as it did without the pacing. */
constexpr const gchar *kChildLayoutKey = "gtk-text-child-anchor-layout";
constexpr gint64 kFixUpIntervalUs = 250'000;

struct VeltoLayoutPacer {
    GObject *layout;        /* weak: the view's text layout */
    guint changed_signal;
    gboolean holding;       /* the view's handler of the layout's "changed" is blocked */
    gboolean replaying;     /* our own emission, which our handler lets pass */
    gboolean pending;       /* the layout changed since the view's handler last ran */
    gboolean drawn;         /* a frame has been drawn since the last render */
    gint64 last_fix_up;
    gulong layout_changed_id;
    GdkFrameClock *clock;   /* a reference while holding */
    gulong clock_layout_id;
    gulong draw_id;
    guint done_id;
};

GObject *find_text_layout(GtkWidget *anchored_child)
{
    gpointer data = g_object_get_data(G_OBJECT(anchored_child), kChildLayoutKey);
    if (data == nullptr || !G_IS_OBJECT(data) ||
        g_signal_lookup("changed", G_OBJECT_TYPE(data)) == 0)
        return nullptr;
    return G_OBJECT(data);
}

gboolean layout_is_paced(VeltoEditor *self)
{
    return self != nullptr && self->pacer != nullptr && self->pacer->holding;
}

static void block_view_handler(VeltoEditor *self, gboolean block)
{
    VeltoLayoutPacer *pacer = self->pacer;
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    if (block)
        g_signal_handlers_block_matched(pacer->layout, match, pacer->changed_signal, 0, nullptr,
                                        nullptr, self->text_view);
    else
        g_signal_handlers_unblock_matched(pacer->layout, match, pacer->changed_signal, 0,
                                          nullptr, nullptr, self->text_view);
}

/* The view's handler, run once for everything the layout did since it last ran: it puts every
 * child at its place, keeps the top paragraph where it is and asks for the new size. */
static void replay_layout_change(VeltoEditor *self)
{
    VeltoLayoutPacer *pacer = self->pacer;
    pacer->pending = FALSE;
    pacer->last_fix_up = g_get_monotonic_time();
    pacer->replaying = TRUE;
    block_view_handler(self, FALSE);
    g_signal_emit(pacer->layout, pacer->changed_signal, 0, 0, 0, 1);
    if (pacer->holding)
        block_view_handler(self, TRUE);
    pacer->replaying = FALSE;
    gtk_widget_queue_draw(self->text_view);
}

static void on_layout_changed(GObject *, gint, gint, gint, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    VeltoLayoutPacer *pacer = self->pacer;
    if (!pacer->holding || pacer->replaying)
        return;
    pacer->pending = TRUE;
    gdk_frame_clock_request_phase(pacer->clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

static void on_clock_layout(GdkFrameClock *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    VeltoLayoutPacer *pacer = self->pacer;
    if (pacer->pending &&
        (!pacer->drawn || g_get_monotonic_time() - pacer->last_fix_up >= kFixUpIntervalUs))
        replay_layout_change(self);
}

static gboolean on_paced_draw(GtkWidget *, cairo_t *, gpointer data)
{
    static_cast<VeltoEditor *>(data)->pacer->drawn = TRUE;
    return FALSE;
}

static void stop_pacing(VeltoEditor *self, gboolean replay)
{
    VeltoLayoutPacer *pacer = self->pacer;
    if (pacer == nullptr || !pacer->holding)
        return;
    g_clear_handle_id(&pacer->done_id, g_source_remove);
    g_clear_signal_handler(&pacer->clock_layout_id, pacer->clock);
    g_clear_object(&pacer->clock);
    if (self->text_view != nullptr)
        g_clear_signal_handler(&pacer->draw_id, self->text_view);
    pacer->holding = FALSE;
    if (pacer->layout == nullptr)
        return;
    if (replay && self->text_view != nullptr)
        replay_layout_change(self);
    else
        block_view_handler(self, FALSE);
}

/* Below every idle of GTK's layout: once it runs, the layout is done. */
static gboolean layout_done_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->pacer->done_id = 0;
    stop_pacing(self, TRUE);
    return G_SOURCE_REMOVE;
}

/* From the first widget a render places on (or, once the layout is known, from the start of a
 * render, whose clearing removes the last one's widgets) until the layout of the new text is
 * done. */
static void pace_layout(VeltoEditor *self, GtkWidget *anchored_child)
{
    VeltoLayoutPacer *pacer = self->pacer;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(self->text_view);
    if (pacer->holding || clock == nullptr)
        return;
    if (pacer->layout == nullptr) {
        if (anchored_child == nullptr)
            return;
        GObject *layout = find_text_layout(anchored_child);
        if (layout == nullptr)
            return;
        pacer->layout = layout;
        g_object_add_weak_pointer(layout, reinterpret_cast<gpointer *>(&pacer->layout));
        pacer->changed_signal = g_signal_lookup("changed", G_OBJECT_TYPE(layout));
        pacer->layout_changed_id =
            g_signal_connect(layout, "changed", G_CALLBACK(on_layout_changed), self);
    }
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    if (g_signal_handler_find(pacer->layout, match, pacer->changed_signal, 0, nullptr, nullptr,
                              self->text_view) == 0)
        return;
    pacer->holding = TRUE;
    pacer->drawn = FALSE;
    pacer->pending = FALSE;
    block_view_handler(self, TRUE);
    pacer->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    pacer->clock_layout_id =
        g_signal_connect_after(clock, "layout", G_CALLBACK(on_clock_layout), self);
    pacer->draw_id = g_signal_connect(self->text_view, "draw", G_CALLBACK(on_paced_draw), self);
}

static void restart_pacing_watch(VeltoEditor *self)
{
    VeltoLayoutPacer *pacer = self->pacer;
    if (!pacer->holding)
        return;
    pacer->drawn = FALSE;
    g_clear_handle_id(&pacer->done_id, g_source_remove);
    pacer->done_id = g_idle_add_full(G_PRIORITY_LOW, layout_done_idle, self, nullptr);
}

static void forget_layout(VeltoEditor *self)
{
    VeltoLayoutPacer *pacer = self->pacer;
    stop_pacing(self, FALSE);
    if (pacer->layout != nullptr) {
        g_clear_signal_handler(&pacer->layout_changed_id, pacer->layout);
        g_object_remove_weak_pointer(pacer->layout, reinterpret_cast<gpointer *>(&pacer->layout));
        pacer->layout = nullptr;
    }
}

VeltoEditor *velto_editor_new(VeltoApp *app)
{
    auto *self = g_new0(VeltoEditor, 1);
    self->app = app;
    self->place = new VeltoEditorPlace{};
    self->pacer = g_new0(VeltoLayoutPacer, 1);
    self->source_content = g_strdup("");

    self->text_view = gtk_text_view_new();
    g_object_add_weak_pointer(G_OBJECT(self->text_view),
                              reinterpret_cast<gpointer *>(&self->text_view));

    auto *view = GTK_TEXT_VIEW(self->text_view);
    gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(view, kViewMargin);
    gtk_text_view_set_right_margin(view, kViewMargin);
    gtk_text_view_set_top_margin(view, kViewMargin);
    gtk_text_view_set_bottom_margin(view, kViewMargin);
    gtk_text_view_set_editable(view, FALSE);
    gtk_text_view_set_cursor_visible(view, FALSE);

    self->buffer = gtk_text_view_get_buffer(view);
    markdown_init_tags(self->buffer);

    gtk_widget_add_events(self->text_view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK |
                                               GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(self->text_view, "button-release-event", G_CALLBACK(on_button_release), self);
    g_signal_connect(self->text_view, "motion-notify-event", G_CALLBACK(on_motion_notify), self);
    g_signal_connect(self->text_view, "leave-notify-event", G_CALLBACK(on_leave_notify), self);
    g_signal_connect(self->text_view, "destroy", G_CALLBACK(on_text_view_destroyed), self);
    g_signal_connect(self->text_view, "size-allocate", G_CALLBACK(on_text_view_size_allocate),
                     self);
    return self;
}

void velto_editor_free(VeltoEditor *self)
{
    if (self == nullptr)
        return;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    release_place(self);
    forget_layout(self);
    if (self->text_view != nullptr) {
        g_signal_handlers_disconnect_by_data(self->text_view, self);
        forget_text_view(self);
    }
    g_clear_handle_id(&self->markdown_idle_id, g_source_remove);
    delete self->place;
    g_free(self->pacer);
    g_free(self->source_content);
    g_free(self);
}

void velto_editor_set_content(VeltoEditor *self, const gchar *content)
{
    if (self == nullptr)
        return;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    release_place(self);
    self->preserve_scroll = FALSE;
    /* Repaired before the old text goes: the caller may hand us our own source back. */
    gchar *repaired = content != nullptr ? g_utf8_make_valid(content, -1) : g_strdup("");
    g_free(self->source_content);
    self->source_content = repaired;
    schedule_markdown_apply(self);
}

void velto_editor_reload_content(VeltoEditor *self, const gchar *content)
{
    if (self == nullptr)
        return;
    gdouble h = 0.0;
    gdouble v = 0.0;
    if (self->text_view != nullptr) {
        auto *scrollable = GTK_SCROLLABLE(self->text_view);
        h = gtk_adjustment_get_value(gtk_scrollable_get_hadjustment(scrollable));
        v = gtk_adjustment_get_value(gtk_scrollable_get_vadjustment(scrollable));
    }
    const VeltoTopPlace place =
        self->text_view != nullptr ? velto_editor_top_place(GTK_TEXT_VIEW(self->text_view))
                                   : VeltoTopPlace{};
    velto_editor_set_content(self, content);
    self->place->offset = place.offset;
    self->place->into_line = place.into_line;
    self->preserve_scroll = TRUE;
    self->reload_hscroll = h;
    self->reload_vscroll = v;
}

gchar *velto_editor_get_content(VeltoEditor *self)
{
    return g_strdup(self != nullptr ? self->source_content : "");
}

GtkWidget *velto_editor_get_widget(VeltoEditor *self)
{
    g_return_val_if_fail(self != nullptr, nullptr);
    return self->text_view;
}

void velto_editor_focus(VeltoEditor *self)
{
    if (self == nullptr || self->text_view == nullptr || self->buffer == nullptr)
        return;
    gtk_widget_grab_focus(self->text_view);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(self->text_view),
                                 gtk_text_buffer_get_insert(self->buffer), 0.0, FALSE, 0.0, 0.0);
}

void velto_editor_refresh(VeltoEditor *self)
{
    if (self != nullptr)
        schedule_markdown_apply(self);
}

void velto_editor_set_rendered_callback(VeltoEditor *self, VeltoEditorRenderedFunc func,
                                        gpointer user_data)
{
    if (self == nullptr)
        return;
    self->rendered = func;
    self->rendered_data = user_data;
}

gboolean velto_editor_keeps_place(VeltoEditor *self)
{
    return self != nullptr && (self->preserve_scroll || self->scroll_restore_id != 0);
}

static void on_text_view_destroyed(GtkWidget *widget, gpointer data)
{
    /* Pairs with the window taking away the view's default drop target. */
    gtk_drag_dest_set(widget, static_cast<GtkDestDefaults>(0), nullptr, 0,
                      static_cast<GdkDragAction>(0));
    auto *self = static_cast<VeltoEditor *>(data);
    if (self == nullptr)
        return;
    if (self->text_view != nullptr)
        forget_text_view(self);
    release_place(self);
    forget_layout(self);
    self->buffer = nullptr;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    g_clear_handle_id(&self->markdown_idle_id, g_source_remove);
}

static gboolean restore_scroll_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->scroll_restore_id = 0;
    release_place(self);
    if (self->text_view == nullptr || self->buffer == nullptr)
        return G_SOURCE_REMOVE;

    /* Only the query counts: the view measures the document's last line to answer it. */
    GtkTextIter end;
    GdkRectangle location;
    gtk_text_buffer_get_end_iter(self->buffer, &end);
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(self->text_view), &end, &location);

    auto *scrollable = GTK_SCROLLABLE(self->text_view);
    gtk_adjustment_set_value(gtk_scrollable_get_hadjustment(scrollable), self->reload_hscroll);
    gtk_adjustment_set_value(gtk_scrollable_get_vadjustment(scrollable), self->reload_vscroll);
    return G_SOURCE_REMOVE;
}

/* ---- Embedded images and tables ---- */

/* Every child anchor sits on U+FFFC. One copy of the text searched for its three bytes is several
 * times faster than stepping an iterator over every character. */
static RenderedAnchors find_child_anchors(GtkTextBuffer *buffer)
{
    RenderedAnchors found;
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree gchar *slice = gtk_text_buffer_get_slice(buffer, &start, &end, TRUE);
    const std::string_view text(slice);
    gint offset = 0;
    std::size_t counted = 0;
    for (std::size_t hit = text.find(kObjectReplacementUtf8); hit != std::string_view::npos;
         hit = text.find(kObjectReplacementUtf8, hit + kObjectReplacementUtf8.size())) {
        offset += static_cast<gint>(
            g_utf8_strlen(slice + counted, static_cast<gssize>(hit - counted)));
        counted = hit;
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(buffer, &iter, offset);
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&iter);
        if (anchor == nullptr)
            continue;
        if (g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_ANCHOR_DATA) != nullptr)
            found.images.push_back(anchor);
        else if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) != nullptr)
            found.tables.push_back(anchor);
    }
    return found;
}

gint get_image_max_width(VeltoEditor *self)
{
    if (self == nullptr || self->text_view == nullptr)
        return 0;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    const gint width = gtk_widget_get_allocated_width(self->text_view) -
                       gtk_text_view_get_left_margin(view) - gtk_text_view_get_right_margin(view) -
                       kImageSideRoom;
    return std::max(width, kMinImageWidth);
}

static void scale_image_widget(GtkWidget *widget, gint max_width)
{
    auto *image = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(widget),
                                                             ORVANE_IMAGE_WIDGET_CHILD_DATA));
    auto *original = static_cast<GdkPixbuf *>(g_object_get_data(G_OBJECT(widget),
                                                                ORVANE_IMAGE_ORIG_PIXBUF_DATA));
    if (!GTK_IS_IMAGE(image) || !GDK_IS_PIXBUF(original))
        return;
    const gint w = gdk_pixbuf_get_width(original);
    const gint h = gdk_pixbuf_get_height(original);
    if (w < 1 || h < 1)
        return;

    GdkPixbuf *shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
    if (w <= max_width) {
        if (shown != original)
            gtk_image_set_from_pixbuf(GTK_IMAGE(image), original);
        return;
    }
    const gint height = std::max(1, static_cast<gint>(static_cast<gdouble>(h) * max_width / w));
    /* Allocations repeat the same width often; scaling again would only queue another resize. */
    if (shown != nullptr && shown != original && gdk_pixbuf_get_width(shown) == max_width &&
        gdk_pixbuf_get_height(shown) == height)
        return;
    g_autoptr(GdkPixbuf) scaled =
        gdk_pixbuf_scale_simple(original, max_width, height, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled);
}

gboolean resolve_image_source_path(VeltoEditor *self, const gchar *src, gchar **out_path)
{
    *out_path = nullptr;
    if (src == nullptr || *src == '\0')
        return FALSE;

    g_autofree gchar *scheme = g_uri_parse_scheme(src);
    if (scheme != nullptr) {
        /* Only local files, and the scheme compared as written: nothing is fetched. */
        if (!g_str_has_prefix(src, "file://"))
            return FALSE;
        *out_path = g_filename_from_uri(src, nullptr, nullptr);
        return *out_path != nullptr;
    }
    if (g_path_is_absolute(src)) {
        *out_path = g_strdup(src);
        return TRUE;
    }
    const gchar *document = velto_app_get_current_path(self != nullptr ? self->app : nullptr);
    if (document != nullptr && *document != '\0') {
        g_autofree gchar *dir = g_path_get_dirname(document);
        *out_path = g_build_filename(dir, src, nullptr);
    } else {
        *out_path = g_strdup(src);
    }
    return TRUE;
}

gboolean image_dimensions_displayable(gint width, gint height)
{
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           gint64{width} * height <= kMaxImagePixels;
}

/* A FIFO or a device would block or never end when read, and a header may declare a size that
 * takes gigabytes to decode: both are refused before the decoder sees them. */
static gboolean image_file_is_loadable(const gchar *path)
{
    if (!g_file_test(path, G_FILE_TEST_IS_REGULAR))
        return FALSE;
    gint width = 0;
    gint height = 0;
    return gdk_pixbuf_get_file_info(path, &width, &height) != nullptr &&
           image_dimensions_displayable(width, height);
}

static GtkWidget *create_picture_widget(VeltoEditor *self, const gchar *src)
{
    g_autofree gchar *path = nullptr;
    if (src == nullptr || *src == '\0' || !resolve_image_source_path(self, src, &path) ||
        !image_file_is_loadable(path))
        return nullptr;
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
    if (pixbuf == nullptr)
        return nullptr;

    GtkWidget *image = gtk_image_new_from_pixbuf(pixbuf);
    GtkWidget *box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(box), image);
    gtk_widget_show(image);
    g_object_set_data(G_OBJECT(box), ORVANE_IMAGE_WIDGET_CHILD_DATA, image);
    g_object_set_data_full(G_OBJECT(box), ORVANE_IMAGE_ORIG_PIXBUF_DATA, g_steal_pointer(&pixbuf),
                           g_object_unref);
    return box;
}

static GtkWidget *create_fallback_label(const gchar *src, const gchar *alt)
{
    GtkWidget *label = gtk_label_new(alt != nullptr && *alt != '\0' ? alt : src);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
    return label;
}

static void place_at_anchor(VeltoEditor *self, GtkWidget *widget, GtkTextChildAnchor *anchor,
                            const gchar *key)
{
    gtk_text_view_add_child_at_anchor(GTK_TEXT_VIEW(self->text_view), widget, anchor);
    pace_layout(self, widget);
    gtk_widget_show(widget);
    g_object_set_data(G_OBJECT(anchor), key, widget);
}

static void render_image_widgets(VeltoEditor *self, const std::vector<GtkTextChildAnchor *> &images)
{
    if (self->buffer == nullptr || self->text_view == nullptr)
        return;
    const gint limit = get_image_max_width(self);
    GPtrArray *placed = g_ptr_array_new_with_free_func(g_object_unref);
    for (GtkTextChildAnchor *anchor : images) {
        g_ptr_array_add(placed, g_object_ref(anchor));
        auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                                  ORVANE_IMAGE_WIDGET_DATA));
        if (widget != nullptr) {
            if (limit != 0)
                scale_image_widget(widget, limit);
            continue;
        }
        auto *src = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                                 ORVANE_IMAGE_SRC_DATA));
        auto *alt = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                                 ORVANE_IMAGE_ALT_DATA));
        widget = create_picture_widget(self, src);
        if (widget != nullptr && limit != 0)
            scale_image_widget(widget, limit);
        if (widget == nullptr)
            widget = create_fallback_label(src, alt);
        place_at_anchor(self, widget, anchor, ORVANE_IMAGE_WIDGET_DATA);
    }
    g_object_set_data_full(G_OBJECT(self->buffer), ORVANE_IMAGE_ANCHORS_DATA, placed,
                           reinterpret_cast<GDestroyNotify>(g_ptr_array_unref));
}

/* Until the text view lays out its line, a new child keeps GTK's one-pixel placeholder
 * allocation, and a scroll in the meantime re-allocates that as it stands: too narrow for the
 * spacing inside a table, which GTK then reports as a negative size. The natural size is what
 * the layout gives a table anyway; above the view it stays out of sight until then. */
static void give_natural_size(GtkWidget *widget)
{
    GtkRequisition natural;
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    GtkAllocation allocation = {-natural.width - 1, -natural.height - 1, natural.width,
                                natural.height};
    gtk_widget_size_allocate(widget, &allocation);
}

static void render_table_widgets(VeltoEditor *self, const std::vector<GtkTextChildAnchor *> &tables)
{
    if (self->buffer == nullptr || self->text_view == nullptr)
        return;
    for (GtkTextChildAnchor *anchor : tables) {
        if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA) != nullptr)
            continue;
        GtkWidget *table = markdown_create_table_widget(anchor);
        if (table == nullptr)
            continue;
        place_at_anchor(self, table, anchor, ORVANE_TABLE_WIDGET_DATA);
        give_natural_size(table);
    }
}

void refresh_image_widget_scales(VeltoEditor *self)
{
    if (self->buffer == nullptr)
        return;
    const gint limit = get_image_max_width(self);
    auto *anchors = static_cast<GPtrArray *>(g_object_get_data(G_OBJECT(self->buffer),
                                                               ORVANE_IMAGE_ANCHORS_DATA));
    if (limit == 0 || anchors == nullptr)
        return;
    for (guint i = 0; i < anchors->len; i++) {
        auto *anchor = static_cast<GtkTextChildAnchor *>(g_ptr_array_index(anchors, i));
        /* A deleted anchor took its widget with it. */
        if (gtk_text_child_anchor_get_deleted(anchor))
            continue;
        auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                                  ORVANE_IMAGE_WIDGET_DATA));
        if (widget != nullptr)
            scale_image_widget(widget, limit);
    }
}

static void on_text_view_size_allocate(GtkWidget *, GdkRectangle *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (self != nullptr && self->buffer != nullptr)
        refresh_image_widget_scales(self);
}

/* ---- Launch timing ---- */

/* ORVANE_TIMING=1 makes the first render print one line once the view has drawn it, so that a
 * launch can be timed from outside. Times are CLOCK_MONOTONIC microseconds, the clock a
 * benchmark script reads as well. */
static gint64 timed_render_start = 0;
static gint64 timed_render_end = 0;

static gboolean on_timed_draw(GtkWidget *widget, cairo_t *, gpointer)
{
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_timed_draw),
                                         nullptr);
    g_print("orvane-timing: render-start-us=%" G_GINT64_FORMAT " render-end-us=%" G_GINT64_FORMAT
            " first-draw-us=%" G_GINT64_FORMAT "\n",
            timed_render_start, timed_render_end, g_get_monotonic_time());
    fflush(stdout);
    return FALSE;
}

static void time_first_render(VeltoEditor *self, gint64 started)
{
    if (timed_render_end != 0 || g_strcmp0(g_getenv("ORVANE_TIMING"), "1") != 0)
        return;
    timed_render_start = started;
    timed_render_end = g_get_monotonic_time();
    g_signal_connect_after(self->text_view, "draw", G_CALLBACK(on_timed_draw), nullptr);
}

static gboolean apply_markdown_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->markdown_idle_id = 0;
    /* A render while the place is held (a restyle during the layout) keeps holding it. */
    const gboolean keep_place = self->preserve_scroll || self->place->mark != nullptr;
    release_place(self);
    if (self->buffer != nullptr && self->text_view != nullptr) {
        const gint64 started = g_get_monotonic_time();
        self->updating_tags = TRUE;
        pace_layout(self, nullptr);
        markdown_apply_tags(self->buffer,
                            self->source_content != nullptr ? self->source_content : "");
        const RenderedAnchors anchors = find_child_anchors(self->buffer);
        render_image_widgets(self, anchors.images);
        render_table_widgets(self, anchors.tables);
        refresh_image_widget_scales(self);
        restart_pacing_watch(self);
        self->updating_tags = FALSE;
        time_first_render(self, started);
    }
    if (keep_place && self->buffer != nullptr && self->text_view != nullptr)
        hold_place(self);
    if (self->preserve_scroll) {
        self->preserve_scroll = FALSE;
        self->scroll_restore_id =
            g_idle_add_full(G_PRIORITY_LOW, restore_scroll_idle, self, nullptr);
    }
    if (self->rendered != nullptr && self->buffer != nullptr)
        self->rendered(self, self->rendered_data);
    return G_SOURCE_REMOVE;
}

/* ---- Links ---- */

static void iter_at_pointer(GtkWidget *widget, gdouble x, gdouble y, GtkTextIter *iter)
{
    auto *view = GTK_TEXT_VIEW(widget);
    gint buffer_x = 0;
    gint buffer_y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, static_cast<gint>(x),
                                          static_cast<gint>(y), &buffer_x, &buffer_y);
    gtk_text_view_get_iter_at_location(view, iter, buffer_x, buffer_y);
}

static gchar *get_url_from_iter_tags(const GtkTextIter *iter)
{
    GSList *tags = gtk_text_iter_get_tags(iter);
    gchar *url = nullptr;
    for (GSList *l = tags; l != nullptr && url == nullptr; l = l->next) {
        auto *target = static_cast<const gchar *>(g_object_get_data(G_OBJECT(l->data),
                                                                    ORVANE_LINK_URL_DATA));
        if (target != nullptr && *target != '\0')
            url = g_strdup(target);
    }
    g_slist_free(tags);
    return url;
}

/* The pointer often lands on the character just beside a link's edge; that still counts. */
static gboolean get_link_url_at_iter(const GtkTextIter *at, gchar **out_url)
{
    GtkTextIter probe = *at;
    *out_url = get_url_from_iter_tags(&probe);
    if (*out_url == nullptr && gtk_text_iter_backward_char(&probe))
        *out_url = get_url_from_iter_tags(&probe);
    probe = *at;
    if (*out_url == nullptr && gtk_text_iter_forward_char(&probe))
        *out_url = get_url_from_iter_tags(&probe);
    return *out_url != nullptr;
}

static gboolean scroll_to_markdown_anchor(VeltoEditor *self, const gchar *fragment)
{
    if (self->text_view == nullptr || self->buffer == nullptr)
        return FALSE;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GtkTextIter target;
    if (*fragment == '\0') {
        gtk_text_buffer_get_start_iter(self->buffer, &target);
        gtk_text_buffer_place_cursor(self->buffer, &target);
        gtk_text_view_scroll_to_iter(view, &target, kAnchorWithinMargin, FALSE, 0.0, 0.0);
        return TRUE;
    }
    g_autofree gchar *name = markdown_anchor_mark_name(fragment);
    GtkTextMark *mark = gtk_text_buffer_get_mark(self->buffer, name);
    if (mark == nullptr)
        return FALSE;
    gtk_text_buffer_get_iter_at_mark(self->buffer, &target, mark);
    gtk_text_buffer_place_cursor(self->buffer, &target);
    gtk_text_view_scroll_to_mark(view, mark, kAnchorWithinMargin, FALSE, 0.0, 0.0);
    return TRUE;
}

static void follow_fragment_link(VeltoEditor *self, const gchar *target)
{
    const gchar *after_hash = target + 1;
    g_autofree gchar *fragment = g_strndup(after_hash, strcspn(after_hash, " \t"));
    if (!scroll_to_markdown_anchor(self, fragment))
        g_printerr("Anchor not found: '%s'\n", target);
}

static void open_external_link(GtkWidget *view, const gchar *target)
{
    g_autofree gchar *scheme = g_uri_parse_scheme(target);
    g_autofree gchar *uri =
        scheme != nullptr ? g_strdup(target) : g_strdup_printf("https://%s", target);
    GtkWidget *toplevel = gtk_widget_get_toplevel(view);
    GtkWindow *parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    g_autoptr(GError) error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error) && error != nullptr)
        g_printerr("Failed to open link '%s': %s\n", uri, error->message);
}

static gboolean on_button_release(GtkWidget *widget, GdkEventButton *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    GtkTextIter iter;
    iter_at_pointer(widget, event->x, event->y, &iter);
    g_autofree gchar *target = nullptr;
    if (self->buffer == nullptr || !get_link_url_at_iter(&iter, &target))
        return FALSE;
    if (target[0] == '#')
        follow_fragment_link(self, target);
    else
        open_external_link(widget, target);
    return TRUE;
}

static void set_link_cursor(VeltoEditor *self, gboolean active)
{
    if (self->text_view == nullptr)
        return;
    GdkWindow *window = gtk_text_view_get_window(GTK_TEXT_VIEW(self->text_view),
                                                 GTK_TEXT_WINDOW_TEXT);
    if (window == nullptr)
        return;
    if (!active) {
        gdk_window_set_cursor(window, nullptr);
        return;
    }
    GdkDisplay *display = gdk_window_get_display(window);
    g_autoptr(GdkCursor) cursor = gdk_cursor_new_from_name(display, "pointer");
    if (cursor == nullptr)
        cursor = gdk_cursor_new_for_display(display, GDK_HAND2);
    gdk_window_set_cursor(window, cursor);
}

static gboolean on_motion_notify(GtkWidget *widget, GdkEventMotion *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    GtkTextIter iter;
    iter_at_pointer(widget, event->x, event->y, &iter);
    g_autofree gchar *target = nullptr;
    set_link_cursor(self, self->buffer != nullptr && get_link_url_at_iter(&iter, &target));
    return FALSE;
}

static gboolean on_leave_notify(GtkWidget *widget, GdkEventCrossing *, gpointer)
{
    GdkWindow *window = gtk_text_view_get_window(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_TEXT);
    if (window != nullptr)
        gdk_window_set_cursor(window, nullptr);
    return FALSE;
}
