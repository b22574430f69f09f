// SPDX-License-Identifier: GPL-3.0-or-later
/* Pacing GTK's layout around embedded widgets. */
#include <algorithm>
#include <vector>

#include "editor-private.h"
#include "markdown.h"

/* GtkTextView answers each step of its layout (one "changed" of its text layout) by allocating
 * every anchored child again and asking each for its size, and its first allocation after a
 * refill lays out every child's line apart, each a step of its own: lines times children, minutes
 * for a few thousand tables. While a render places its widgets and while the layout runs, that
 * handler is held back, and run here: for every frame until the first one is drawn, then at most
 * every 250 ms, and once more when the layout is done. GTK lays out a child's line only when it
 * allocates it at its place, so a child on screen is where it belongs in every frame.
 * The layout is reached through names internal to GTK 3.24, a frozen series; should they ever
 * stop finding it, the view works as it did without the pacing. */
namespace {

constexpr const gchar *kChildLayoutKey = "gtk-text-child-anchor-layout";
constexpr gint64 kFixUpIntervalUs = 250'000;
/* A run of the view's handler allocates every child, which for ten thousand tables takes a good
 * part of a second: the next waits at least this many times as long, so that it never takes
 * more than a fifth of the time. */
constexpr gint64 kFixUpShare = 4;

} // namespace

struct VeltoLayoutPacer {
    GObject *layout;        /* weak: the view's text layout */
    guint changed_signal;
    gboolean holding;       /* the view's handler of the layout's "changed" is blocked */
    gboolean replaying;     /* our own emission, which our handler lets pass */
    gboolean pending;       /* the layout changed since the view's handler last ran */
    gboolean drawn;         /* a frame has been drawn since the last render */
    gint64 last_fix_up;
    gint64 fix_up_cost; /* how long the last run of the view's handler took */
    gulong layout_changed_id;
    GdkFrameClock *clock;   /* a reference while holding */
    gulong clock_layout_id;
    gulong draw_id;
    guint done_id;
};

GObject *velto_editor_find_text_layout(GtkWidget *anchored_child)
{
    gpointer data = g_object_get_data(G_OBJECT(anchored_child), kChildLayoutKey);
    if (data == nullptr || !G_IS_OBJECT(data) ||
        g_signal_lookup("changed", G_OBJECT_TYPE(data)) == 0)
        return nullptr;
    return G_OBJECT(data);
}

gboolean velto_editor_layout_is_paced(VeltoEditor *self)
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
    const gint64 start = g_get_monotonic_time();
    pacer->replaying = TRUE;
    block_view_handler(self, FALSE);
    g_signal_emit(pacer->layout, pacer->changed_signal, 0, 0, 0, 1);
    if (pacer->holding)
        block_view_handler(self, TRUE);
    pacer->replaying = FALSE;
    pacer->last_fix_up = g_get_monotonic_time();
    pacer->fix_up_cost = pacer->last_fix_up - start;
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

/* Where the view's handler would put `child`: at its anchor's place in the layout as it is now. */
static void place_child_at_anchor(GtkTextView *view, GtkWidget *child, GtkTextChildAnchor *anchor)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_child_anchor(gtk_text_view_get_buffer(view), &at, anchor);
    GdkRectangle location;
    gtk_text_view_get_iter_location(view, &at, &location);
    GtkAllocation place;
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, location.x, location.y,
                                          &place.x, &place.y);
    GtkRequisition size;
    gtk_widget_get_preferred_size(child, &size, nullptr);
    place.width = size.width;
    place.height = size.height;
    GtkAllocation now;
    gtk_widget_get_allocation(child, &now);
    if (now.x != place.x || now.y != place.y || now.width != place.width ||
        now.height != place.height)
        gtk_widget_size_allocate(child, &place);
}

/* The widget an anchor shows in the view, if it has one there. */
static GtkWidget *widget_at(VeltoEditor *self, GtkTextChildAnchor *anchor)
{
    for (const gchar *key : {ORVANE_IMAGE_WIDGET_DATA, ORVANE_TABLE_WIDGET_DATA}) {
        auto *child = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor), key));
        if (child != nullptr)
            return gtk_widget_get_parent(child) == self->text_view ? child : nullptr;
    }
    return nullptr;
}

/* Between two runs of the view's handler nothing moves a child when the lines above it change
 * height, and a child placed since has no place yet: it would be drawn where the text was, or in
 * a corner, over the text there. So every frame puts the children it may show where their
 * anchors are now: those whose anchor is in view and those drawn in view at the moment. Both
 * are found without asking every anchor, as this runs at every frame of a layout that takes
 * longer the more children there are. */
static void place_children_in_view(VeltoEditor *self)
{
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    struct Drawn {
        gint height;
        std::vector<GtkWidget *> children;
    } drawn{visible.height, {}};
    gtk_container_forall(
        GTK_CONTAINER(view),
        [](GtkWidget *child, gpointer data) {
            auto *in_view = static_cast<Drawn *>(data);
            GtkAllocation now;
            gtk_widget_get_allocation(child, &now);
            if (now.y + now.height > 0 && now.y < in_view->height)
                in_view->children.push_back(child);
        },
        &drawn);
    for (GtkWidget *child : drawn.children) {
        auto *anchor = static_cast<GtkTextChildAnchor *>(
            g_object_get_data(G_OBJECT(child), ORVANE_EMBEDDED_ANCHOR_DATA));
        if (anchor != nullptr && !gtk_text_child_anchor_get_deleted(anchor) &&
            gtk_widget_is_drawable(child))
            place_child_at_anchor(view, child, anchor);
    }

    GtkTextIter top;
    GtkTextIter bottom;
    gtk_text_view_get_iter_at_location(view, &top, visible.x, visible.y);
    gtk_text_view_get_line_at_y(view, &bottom, visible.y + visible.height, nullptr);
    gtk_text_iter_forward_line(&bottom);
    const gint first = gtk_text_iter_get_offset(&top);
    const gint last = gtk_text_iter_get_offset(&bottom);
    /* The render lists its anchors in document order. */
    const std::vector<OrvaneRenderedAnchor> &anchors = markdown_rendered_anchors(self->buffer);
    for (auto at = std::lower_bound(anchors.begin(), anchors.end(), first,
                                    [](const OrvaneRenderedAnchor &rendered, gint offset) {
                                        return rendered.offset < offset;
                                    });
         at != anchors.end() && at->offset <= last; ++at) {
        if (gtk_text_child_anchor_get_deleted(at->anchor))
            continue;
        GtkWidget *child = widget_at(self, at->anchor);
        if (child != nullptr && gtk_widget_is_drawable(child))
            place_child_at_anchor(view, child, at->anchor);
    }
}

static void on_clock_layout(GdkFrameClock *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    VeltoLayoutPacer *pacer = self->pacer;
    const gint64 interval = std::max(kFixUpIntervalUs, kFixUpShare * pacer->fix_up_cost);
    if (!pacer->pending)
        return;
    if (!pacer->drawn || g_get_monotonic_time() - pacer->last_fix_up >= interval)
        replay_layout_change(self);
    else
        place_children_in_view(self);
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
    velto_editor_disconnect_if_connected(pacer->clock, &pacer->clock_layout_id);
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

void velto_editor_end_layout_pacing(VeltoEditor *self)
{
    if (self != nullptr)
        stop_pacing(self, TRUE);
}

/* From the first widget a render places on (or, once the layout is known, from the start of a
 * render, whose clearing removes the last one's widgets) until the layout of the new text is
 * done. */
void velto_editor_pace_layout(VeltoEditor *self, GtkWidget *anchored_child)
{
    VeltoLayoutPacer *pacer = self->pacer;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(self->text_view);
    if (pacer->holding || clock == nullptr)
        return;
    if (pacer->layout == nullptr) {
        if (anchored_child == nullptr)
            return;
        GObject *layout = velto_editor_find_text_layout(anchored_child);
        if (layout == nullptr)
            return;
        pacer->layout = layout;
        g_object_add_weak_pointer(layout, reinterpret_cast<gpointer *>(&pacer->layout));
        pacer->changed_signal = g_signal_lookup("changed", G_OBJECT_TYPE(layout));
        /* Disconnected by velto_editor_forget_layout, which velto_editor_free runs. */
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
    /* Both disconnected by stop_pacing, which velto_editor_free runs. */
    pacer->clock_layout_id =
        g_signal_connect_after(clock, "layout", G_CALLBACK(on_clock_layout), self);
    pacer->draw_id = g_signal_connect(self->text_view, "draw", G_CALLBACK(on_paced_draw), self);
}

void velto_editor_restart_pacing_watch(VeltoEditor *self)
{
    VeltoLayoutPacer *pacer = self->pacer;
    if (!pacer->holding)
        return;
    pacer->drawn = FALSE;
    g_clear_handle_id(&pacer->done_id, g_source_remove);
    /* Cleared by stop_pacing, which velto_editor_forget_layout runs in velto_editor_free. */
    pacer->done_id = g_idle_add_full(G_PRIORITY_LOW, layout_done_idle, self, nullptr);
}

void velto_editor_forget_layout(VeltoEditor *self)
{
    VeltoLayoutPacer *pacer = self->pacer;
    stop_pacing(self, FALSE);
    if (pacer->layout != nullptr) {
        velto_editor_disconnect_if_connected(pacer->layout, &pacer->layout_changed_id);
        g_object_remove_weak_pointer(pacer->layout, reinterpret_cast<gpointer *>(&pacer->layout));
        pacer->layout = nullptr;
    }
}

VeltoLayoutPacer *velto_editor_layout_pacer_new(void)
{
    return g_new0(VeltoLayoutPacer, 1);
}

void velto_editor_layout_pacer_free(VeltoLayoutPacer *pacer)
{
    g_free(pacer);
}
