// SPDX-License-Identifier: GPL-3.0-or-later
/* Widgets placed around the reader first. */
#include <algorithm>
#include <vector>

#include "editor-private.h"

namespace {

/* The anchors this many characters below the top of the view go in with the render itself, so
 * that its first frame shows them; a screen holds far fewer. */
constexpr gint kAtOnceChars = 8000;
/* Creating a table's widgets costs about a millisecond for every ten cells: the render places
 * for at most this long, each later slice for at most the second, and the window answers and
 * draws in between. Smaller slices cost more frames: 10 ms slices made a document of tables
 * take 60 % longer until its layout was done. */
constexpr gint64 kAtOnceUs = 100'000;
constexpr gint64 kSliceUs = 40'000;
/* Every frame between two slices allocates every child placed so far and brings all their
 * styles up to date, which grows with their number: a slice lasts three times as long as the
 * frames before it took, up to this, so that placing ten thousand tables costs ten thousand
 * tables and not ten thousand frames. */
constexpr gint64 kSliceShare = 3;
constexpr gint64 kLongestSliceUs = 250'000;
/* The render's own priority: below a frame that is due, above GTK's layout of the text. */
constexpr gint kSlicePriority = GDK_PRIORITY_REDRAW + 1;

} // namespace

struct VeltoWidgetPlacement {
    std::vector<EmbeddedAnchor> queue; /* a reference to each anchor */
    std::size_t next;
    guint idle_id;
    gint64 slice_end; /* when the last slice ended */
    gint64 show_us;   /* what showing one widget of the last slice took */
    void (*done)(VeltoEditor *self);
};

VeltoWidgetPlacement *velto_editor_widget_placement_new(void)
{
    return new VeltoWidgetPlacement{};
}

void velto_editor_widget_placement_free(VeltoWidgetPlacement *placement)
{
    delete placement;
}

static void drop_queue(VeltoWidgetPlacement *placement)
{
    g_clear_handle_id(&placement->idle_id, g_source_remove);
    for (const EmbeddedAnchor &embedded : placement->queue)
        g_object_unref(embedded.anchor);
    placement->queue.clear();
    placement->next = 0;
}

gboolean velto_editor_widget_placement_pending(VeltoEditor *self)
{
    return self != nullptr && self->placement != nullptr && !self->placement->queue.empty();
}

void velto_editor_cancel_widget_placement(VeltoEditor *self)
{
    if (self->placement != nullptr)
        drop_queue(self->placement);
}

/* Places from the queue until `budget_us` has passed or `stop` says the next one can wait. The
 * widgets are shown together, which takes longer than placing them, and part of it once for all
 * of them: the batch keeps room in the budget for that at what it took the last time, and until
 * that is known a few go first to find out. */
template <typename Stop> static void place_some(VeltoEditor *self, gint64 budget_us, Stop stop)
{
    constexpr std::size_t kFirstBatch = 16;
    VeltoWidgetPlacement *placement = self->placement;
    const gint64 until = g_get_monotonic_time() + budget_us;
    const auto more = [&] {
        return placement->next < placement->queue.size() && !stop(placement->queue[placement->next]);
    };
    for (gboolean learning = placement->show_us == 0; more() && g_get_monotonic_time() < until;
         learning = FALSE) {
        const std::size_t most = learning ? kFirstBatch : placement->queue.size();
        std::vector<GtkWidget *> placed;
        while (more() && placed.size() < most &&
               g_get_monotonic_time() + static_cast<gint64>(placed.size()) * placement->show_us <
                   until) {
            GtkWidget *widget = velto_editor_render_embedded_widget(self, placement->queue[placement->next++]);
            if (widget != nullptr)
                placed.push_back(widget);
        }
        const gint64 shown_from = g_get_monotonic_time();
        velto_editor_show_embedded_widgets(placed);
        if (!placed.empty())
            placement->show_us = std::max<gint64>(
                1, (g_get_monotonic_time() - shown_from) / static_cast<gint64>(placed.size()));
        if (!learning)
            break;
    }
    /* The pictures just placed take their size and start decoding. */
    velto_editor_size_new_picture_widgets(self);
}

static gboolean finish_if_placed(VeltoEditor *self)
{
    VeltoWidgetPlacement *placement = self->placement;
    if (placement->next < placement->queue.size())
        return FALSE;
    drop_queue(placement);
    placement->done(self);
    return TRUE;
}

static gboolean place_slice_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    VeltoWidgetPlacement *placement = self->placement;
    const gint64 between = g_get_monotonic_time() - placement->slice_end;
    place_some(self, std::clamp(kSliceShare * between, kSliceUs, kLongestSliceUs),
               [](const EmbeddedAnchor &) { return false; });
    placement->slice_end = g_get_monotonic_time();
    if (!finish_if_placed(self))
        return G_SOURCE_CONTINUE;
    return G_SOURCE_REMOVE;
}

void velto_editor_place_widgets(VeltoEditor *self, gint top_offset, void (*done)(VeltoEditor *self))
{
    VeltoWidgetPlacement *placement = self->placement;
    drop_queue(placement);
    placement->done = done;
    /* Down from the top of the view first, then up from it. */
    std::vector<EmbeddedAnchor> anchors = velto_editor_find_child_anchors(self->buffer);
    const auto below = std::lower_bound(
        anchors.begin(), anchors.end(), top_offset,
        [](const EmbeddedAnchor &embedded, gint offset) { return embedded.offset < offset; });
    placement->queue.assign(below, anchors.end());
    placement->queue.insert(placement->queue.end(), std::make_reverse_iterator(below),
                            anchors.rend());
    for (const EmbeddedAnchor &embedded : placement->queue)
        g_object_ref(embedded.anchor);

    place_some(self, kAtOnceUs, [top_offset](const EmbeddedAnchor &embedded) {
        return embedded.offset < top_offset || embedded.offset > top_offset + kAtOnceChars;
    });
    placement->slice_end = g_get_monotonic_time();
    /* Cleared by drop_queue, which velto_editor_free runs. */
    if (!finish_if_placed(self))
        placement->idle_id = g_idle_add_full(kSlicePriority, place_slice_idle, self, nullptr);
}
