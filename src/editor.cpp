// SPDX-License-Identifier: GPL-3.0-or-later
#include "editor.h"

#include <cstdio>
#include <cstring>

#include "app.h"
#include "editor-private.h"
#include "markdown.h"

namespace {

constexpr gint kViewMargin = 16;
/* How often the bottom margin looks again whether a scroll has come to rest. */
constexpr guint kMarginRetryMs = 50;

} // namespace

static gboolean apply_markdown_idle(gpointer data);
static gboolean restore_scroll_idle(gpointer data);
static void on_text_view_destroyed(GtkWidget *widget, gpointer data);
static void cancel_margin_return(VeltoEditor *self);

/* ---- The view ---- */

/* GTK paints the background of the text area as one rectangle as tall as the document, and
 * cairo holds coordinates in 24.8 fixed point: past 2^23 pixels (a few hundred thousand lines)
 * the rectangle cannot be expressed and nothing is painted, and the area showed black under the
 * text. Below the text the view paints the same background once more, as a fill of what is being
 * drawn, which has no coordinates to overflow. */
struct OrvaneTextView {
    GtkTextView parent;
};
struct OrvaneTextViewClass {
    GtkTextViewClass parent_class;
};
G_DEFINE_TYPE(OrvaneTextView, orvane_text_view, GTK_TYPE_TEXT_VIEW)

constexpr gdouble kCairoLargestCoordinate = 8'388'607.0;

static void orvane_text_view_draw_layer(GtkTextView *view, GtkTextViewLayer layer, cairo_t *cr)
{
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    GtkAdjustment *hadj = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view));
    if (layer != GTK_TEXT_VIEW_LAYER_BELOW_TEXT || vadj == nullptr || hadj == nullptr ||
        (gtk_adjustment_get_upper(vadj) <= kCairoLargestCoordinate &&
         gtk_adjustment_get_upper(hadj) <= kCairoLargestCoordinate))
        return;
    GtkStyleContext *context = gtk_widget_get_style_context(GTK_WIDGET(view));
    GdkRGBA *background = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context),
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background, nullptr);
    if (background == nullptr)
        return;
    gdk_cairo_set_source_rgba(cr, background);
    cairo_paint(cr);
    gdk_rgba_free(background);
}

static void orvane_text_view_class_init(OrvaneTextViewClass *klass)
{
    GTK_TEXT_VIEW_CLASS(klass)->draw_layer = orvane_text_view_draw_layer;
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass),
                                         orvane_text_view_accessible_get_type());
}

static void orvane_text_view_init(OrvaneTextView *) {}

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
constexpr gint render_priority = VELTO_EDITOR_RENDER_PRIORITY;

static void schedule_markdown_apply(VeltoEditor *self)
{
    if (self->updating_tags)
        return;
    /* A render under way was of a source that is no longer the one to show. */
    velto_editor_render_drop(self);
    if (self->markdown_idle_id != 0)
        return;
    /* Cleared by velto_editor_free. */
    self->markdown_idle_id = g_idle_add_full(render_priority, apply_markdown_idle, self, nullptr);
}

VeltoEditor *velto_editor_new(VeltoApp *app)
{
    auto *self = g_new0(VeltoEditor, 1);
    self->app = app;
    self->place = velto_editor_place_new();
    self->pacer = velto_editor_layout_pacer_new();
    self->placement = velto_editor_widget_placement_new();
    self->changes = velto_editor_change_marks_new();
    self->rendering = velto_editor_render_new();
    self->source_content = g_strdup("");

    self->text_view = GTK_WIDGET(g_object_new(orvane_text_view_get_type(), nullptr));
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

    velto_editor_connect_link_handlers(self);
    velto_editor_connect_picture_rescale(self);
    velto_editor_connect_change_markers(self);
    /* The view's handlers with the record go in velto_editor_free (disconnect by data). */
    g_signal_connect(self->text_view, "destroy", G_CALLBACK(on_text_view_destroyed), self);
    /* Before GTK's own handler takes the embedded widgets' windows down with the view's. */
    g_signal_connect_swapped(self->text_view, "unrealize",
                             G_CALLBACK(velto_editor_unhook_embedded_windows), self);
    return self;
}

void velto_editor_free(VeltoEditor *self)
{
    if (self == nullptr)
        return;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    velto_editor_release_place(self);
    velto_editor_cancel_widget_placement(self);
    velto_editor_forget_layout(self);
    cancel_margin_return(self);
    if (self->text_view != nullptr) {
        g_signal_handlers_disconnect_by_data(self->text_view, self);
        forget_text_view(self);
    }
    g_clear_handle_id(&self->markdown_idle_id, g_source_remove);
    velto_editor_place_free(self->place);
    velto_editor_layout_pacer_free(self->pacer);
    velto_editor_widget_placement_free(self->placement);
    velto_editor_change_marks_free(self->changes);
    velto_editor_render_free(self->rendering);
    g_free(self->source_content);
    g_free(self);
}

/* Pango hands each line to FriBidi, whose version here reads and writes past its arrays once a
 * line nests explicit embeddings and isolates beyond the 125 levels the bidirectional algorithm
 * allows; the algorithm ignores those past that depth anyway. A line keeps its first 100 of
 * them, which can never nest that deep, and loses only the rest. */
static gboolean is_bidi_control(gunichar c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

gchar *velto_editor_repair_text(const gchar *bytes, gssize length)
{
    constexpr gint kMaxBidiControlsPerLine = 100;
    gchar *valid = bytes != nullptr ? g_utf8_make_valid(bytes, length) : g_strdup("");
    /* Every control is encoded from the byte E2, which most text has few of. */
    gint controls = 0;
    for (const gchar *p = std::strchr(valid, '\xE2');
         p != nullptr && controls <= kMaxBidiControlsPerLine; p = std::strchr(p + 1, '\xE2'))
        controls += is_bidi_control(g_utf8_get_char(p)) ? 1 : 0;
    if (controls <= kMaxBidiControlsPerLine)
        return valid;
    GString *kept = g_string_sized_new(std::strlen(valid));
    gint in_line = 0;
    for (const gchar *p = valid; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c == '\n')
            in_line = 0;
        if (is_bidi_control(c) && ++in_line > kMaxBidiControlsPerLine)
            continue;
        g_string_append_len(kept, p, g_utf8_next_char(p) - p);
    }
    g_free(valid);
    return g_string_free(kept, FALSE);
}

void velto_editor_set_content(VeltoEditor *self, const gchar *content)
{
    if (self == nullptr)
        return;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    velto_editor_release_place(self);
    velto_editor_clear_changes(self);
    self->preserve_scroll = FALSE;
    /* Repaired before the old text goes: the caller may hand us our own source back. */
    gchar *repaired = velto_editor_repair_text(content, -1);
    g_free(self->source_content);
    self->source_content = repaired;
    schedule_markdown_apply(self);
}

/* Where the reader is in the text a reload is about to replace. */
static void note_reader_place(VeltoEditor *self)
{
    if (self->text_view != nullptr) {
        auto *scrollable = GTK_SCROLLABLE(self->text_view);
        self->reload_hscroll = gtk_adjustment_get_value(gtk_scrollable_get_hadjustment(scrollable));
        self->reload_vscroll = gtk_adjustment_get_value(gtk_scrollable_get_vadjustment(scrollable));
    }
    velto_editor_remember_place(self);
}

void velto_editor_reload_content(VeltoEditor *self, const gchar *content)
{
    if (self == nullptr)
        return;
    velto_editor_set_content(self, content);
    self->preserve_scroll = TRUE;
    note_reader_place(self);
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

void velto_editor_set_join_wrapped_lines(VeltoEditor *self, gboolean join)
{
    if (self == nullptr || self->buffer == nullptr ||
        markdown_get_join_wrapped_lines(self->buffer) == join)
        return;
    markdown_set_join_wrapped_lines(self->buffer, join);
    velto_editor_refresh(self);
}

void velto_editor_refresh(VeltoEditor *self)
{
    if (self == nullptr)
        return;
    /* A render already due, or a place already held, decides where the reader ends up. */
    if (self->markdown_idle_id == 0 && !self->preserve_scroll &&
        !velto_editor_place_is_held(self) && self->text_view != nullptr)
        velto_editor_remember_place_for_restyle(self);
    schedule_markdown_apply(self);
}

void velto_editor_disconnect_if_connected(gpointer instance, gulong *handler_id)
{
    if (*handler_id != 0 && g_signal_handler_is_connected(instance, *handler_id))
        g_signal_handler_disconnect(instance, *handler_id);
    *handler_id = 0;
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
    /* Before the text goes: emptied, it leaves every mark on one line, where GTK deletes each
     * in time that grows with their number. */
    velto_editor_clear_changes(self);
    /* The view lists its widgets newest first and looks each up from the start to remove it:
     * taken out in that order, each is found at once; the emptying takes them oldest first. */
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList *l = children; l != nullptr; l = l->next)
        gtk_container_remove(GTK_CONTAINER(widget), GTK_WIDGET(l->data));
    /* GTK lets go of the buffer's tags one by one, each first taken off all the text it covers
     * and looked up among all it ever applied: with the thousands of link tags of a big
     * document, closing the window took seconds. Emptied, and its link tags gone newest first,
     * it goes at once. */
    if (self->buffer != nullptr)
        markdown_empty_step(self->buffer, G_MAXINT64);
    cancel_margin_return(self);
    if (self->text_view != nullptr)
        forget_text_view(self);
    velto_editor_release_place(self);
    velto_editor_cancel_widget_placement(self);
    velto_editor_forget_layout(self);
    self->buffer = nullptr;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    g_clear_handle_id(&self->markdown_idle_id, g_source_remove);
    velto_editor_render_drop(self);
}

static gboolean restore_scroll_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->scroll_restore_id = 0;
    velto_editor_release_place(self);
    if (self->text_view == nullptr || self->buffer == nullptr)
        return G_SOURCE_REMOVE;
    const gboolean to_end = velto_editor_place_follows_end(self);

    /* Only the query counts: the view measures the document's last line to answer it. */
    GtkTextIter end;
    GdkRectangle location;
    gtk_text_buffer_get_end_iter(self->buffer, &end);
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(self->text_view), &end, &location);

    auto *scrollable = GTK_SCROLLABLE(self->text_view);
    gtk_adjustment_set_value(gtk_scrollable_get_hadjustment(scrollable), self->reload_hscroll);
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(scrollable);
    gtk_adjustment_set_value(vadj, to_end ? gtk_adjustment_get_upper(vadj) -
                                                gtk_adjustment_get_page_size(vadj)
                                          : self->reload_vscroll);
    return G_SOURCE_REMOVE;
}

/* ---- The bottom margin ---- */

/* GTK 3.24 draws the text of the pixel cache's area, half a screen taller than the view, and
 * that area ends at the bottom of the bottom margin. When it reaches below the lines laid out so
 * far, gtk_text_layout_get_lines takes the y past the known height for "to the end of the
 * buffer", and the draw lays out every line from the top of the area to the last one. A refilled
 * text is laid out a screen at a time from the top, so with a margin below it the first frame of
 * every render laid out the whole document (seconds at 5 MB), and so would any frame whose area
 * reached the end of the part laid out so far. Without a bottom margin the area never ends below
 * the known height. So a render takes the margin away, and it comes back once the first frame is
 * drawn and GTK has laid out every line: past the end of a text laid out to its end there are no
 * lines to draw. GTK then lays the text out once more in its background idles, since a change of
 * margin counts as a change of style; every line keeps its height meanwhile. */

static void on_margin_vadj_changed(GtkAdjustment *vadj, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    g_clear_signal_handler(&self->margin_end_id, vadj);
    gtk_adjustment_set_value(vadj, gtk_adjustment_get_upper(vadj) -
                                       gtk_adjustment_get_page_size(vadj));
}

static gboolean return_margin_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->margin_idle_id = 0;
    if (self->text_view == nullptr)
        return G_SOURCE_REMOVE;
    /* The new scroll range sets the value, and so would end a scroll on its way (to a match
     * found, to a heading) where it is: the margin waits for the value to stay put. */
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->text_view));
    if (gtk_adjustment_get_value(vadj) != self->margin_seen_value) {
        self->margin_seen_value = gtk_adjustment_get_value(vadj);
        /* Cleared by cancel_margin_return, which velto_editor_free runs. */
        self->margin_idle_id = g_timeout_add_full(G_PRIORITY_LOW, kMarginRetryMs,
                                                  return_margin_idle, self, nullptr);
        return G_SOURCE_REMOVE;
    }
    /* A reader at the very end sees the margin arrive below the last line. */
    const gdouble bottom = gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj);
    if (bottom > gtk_adjustment_get_lower(vadj) && gtk_adjustment_get_value(vadj) >= bottom)
        /* Disconnected by cancel_margin_return. */
        self->margin_end_id =
            g_signal_connect(vadj, "changed", G_CALLBACK(on_margin_vadj_changed), self);
    /* GTK lays every line out again: its work over the embedded widgets is held back for that
     * as for a render's layout, or each of their lines would be laid out apart in one frame. */
    velto_editor_pace_layout(self, nullptr);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(self->text_view), kViewMargin);
    velto_editor_restart_pacing_watch(self);
    return G_SOURCE_REMOVE;
}

/* The idle is below every idle of GTK's layout and of the widget placement: once it runs, both
 * are done. */
static gboolean on_margin_first_draw(GtkWidget *widget, cairo_t *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    g_clear_signal_handler(&self->margin_draw_id, widget);
    /* No value: the margin looks twice, a while apart, before it comes back. */
    self->margin_seen_value = -1.0;
    /* Cleared by cancel_margin_return, which velto_editor_free runs. */
    self->margin_idle_id = g_idle_add_full(G_PRIORITY_LOW, return_margin_idle, self, nullptr);
    return FALSE;
}

static void cancel_margin_return(VeltoEditor *self)
{
    g_clear_handle_id(&self->margin_idle_id, g_source_remove);
    if (self->text_view == nullptr)
        return;
    g_clear_signal_handler(&self->margin_draw_id, self->text_view);
    g_clear_signal_handler(&self->margin_end_id,
                           gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->text_view)));
}

/* Right before a render refills the buffer: the old text, about to go, is all GTK invalidates. */
static void take_margin_for_render(VeltoEditor *self)
{
    cancel_margin_return(self);
    gtk_text_view_set_bottom_margin(GTK_TEXT_VIEW(self->text_view), 0);
    /* Disconnected by cancel_margin_return. */
    self->margin_draw_id = g_signal_connect_after(self->text_view, "draw",
                                                  G_CALLBACK(on_margin_first_draw), self);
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

/* Where a render leaves the cursor: the top, or the first line below it that holds no picture
 * or table. GTK lays the cursor's line out apart and again only when the cursor moves, so a
 * picture there that changed its size would cover the lines after it. */
static void first_line_without_widgets(GtkTextBuffer *buffer, GtkTextIter *at)
{
    constexpr gint kLinesLookedAt = 100;
    gtk_text_buffer_get_start_iter(buffer, at);
    GtkTextIter line = *at;
    for (gint i = 0; i < kLinesLookedAt; i++) {
        GtkTextIter end = line;
        if (!gtk_text_iter_ends_line(&end))
            gtk_text_iter_forward_to_line_end(&end);
        g_autofree gchar *text = gtk_text_iter_get_slice(&line, &end);
        if (std::strstr(text, ORVANE_ANCHOR_CHAR_UTF8) == nullptr) {
            *at = line;
            return;
        }
        if (!gtk_text_iter_forward_line(&line))
            return;
    }
}

/* The render is complete once its last widget is in place. */
static void on_widgets_placed(VeltoEditor *self)
{
    velto_editor_restart_pacing_watch(self);
    if (self->rendered != nullptr)
        self->rendered(self, self->rendered_data);
}

/* The new text is complete: the view shows it at the reader's place. */
static void show_render(VeltoEditor *self)
{
    /* The reader kept reading the old text while the new one was built. */
    if (self->preserve_scroll && !velto_editor_place_is_held(self))
        note_reader_place(self);
    /* A render while the place is held (a restyle during the layout) keeps holding it. */
    const gboolean keep_place =
        self->preserve_scroll || velto_editor_place_is_held(self) || velto_editor_place_kept_for_restyle(self);
    velto_editor_release_place(self);
    const gint top = keep_place ? velto_editor_remembered_offset(self)
                                : velto_editor_top_place(GTK_TEXT_VIEW(self->text_view)).offset;
    self->updating_tags = TRUE;
    velto_editor_cancel_widget_placement(self);
    velto_editor_begin_picture_render(self);
    velto_editor_pace_layout(self, nullptr);
    velto_editor_note_text_before_render(self, self->preserve_scroll);
    velto_editor_unhook_embedded_windows(self);
    take_margin_for_render(self);
    const gint64 started = velto_editor_render_show(self);
    velto_editor_mark_changes_after_render(self);
    /* The cursor of a new buffer is at its start, on the line of any picture or table there,
     * which GTK lays out apart and again only when the cursor moves: a picture there that
     * changed its size would cover the lines after it. */
    GtkTextIter start;
    first_line_without_widgets(self->buffer, &start);
    gtk_text_buffer_place_cursor(self->buffer, &start);
    velto_editor_place_widgets(self, top, on_widgets_placed);
    self->updating_tags = FALSE;
    time_first_render(self, started);
    if (keep_place)
        velto_editor_hold_place(self);
}

static gboolean apply_markdown_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (self->buffer == nullptr || self->text_view == nullptr) {
        self->markdown_idle_id = 0;
        return G_SOURCE_REMOVE;
    }
    self->updating_tags = TRUE;
    const gboolean complete = velto_editor_render_build(self);
    self->updating_tags = FALSE;
    if (!complete)
        return G_SOURCE_CONTINUE;
    self->markdown_idle_id = 0;
    show_render(self);
    if (self->preserve_scroll) {
        self->preserve_scroll = FALSE;
        /* Cleared by velto_editor_free. */
        self->scroll_restore_id =
            g_idle_add_full(G_PRIORITY_LOW, restore_scroll_idle, self, nullptr);
    }
    return G_SOURCE_REMOVE;
}
