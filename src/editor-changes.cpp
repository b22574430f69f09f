// SPDX-License-Identifier: GPL-3.0-or-later
/* What the last reload changed: the lines of the new text that differ from the text shown
 * before, tinted and marked by a bar in the left margin, and a thin line where text went away. */
#include <algorithm>
#include <string>
#include <vector>

#include "changes.h"
#include "editor-private.h"

namespace {

/* The view's own tag: renders never create, apply or remove it, so a render's tags and marks
 * stay what they are; the buffer's clearing takes its ranges with the old text. */
constexpr const gchar *kChangedTag = "orvane_changed";
constexpr gdouble kMarkerHeight = 2.0;
/* The bar beside a changed block, inside the view's left margin: seen at a glance where the tint
 * alone, light enough to read the text through, is not. */
constexpr gdouble kBarX = 4.0;
constexpr gdouble kBarWidth = 4.0;
/* Translucent, so that it reads on every theme's background until the window sets its own. */
constexpr GdkRGBA kDefaultTint = {0.38, 0.69, 0.94, 0.16};
constexpr GdkRGBA kDefaultMarker = {0.88, 0.42, 0.46, 0.9};

} // namespace

struct VeltoChangeMarks {
    gboolean enabled;
    gboolean reloading;          /* the render under way replaces the text shown before */
    std::string before;          /* that text, while the render runs */
    std::vector<VeltoLineChange> shown; /* what is marked, again after a restyle's render */
    std::vector<GtkTextMark *> stops;     /* the first line of each change, a reference each */
    std::vector<GtkTextMark *> deletions; /* where text went, a reference each */
    gint current;                /* the stop last gone to; -1 before the first */
    gboolean untold;             /* a reload marked changes its owner has not asked about */
    GdkRGBA marker;
};

VeltoChangeMarks *velto_editor_change_marks_new(void)
{
    auto *marks = new VeltoChangeMarks{};
    marks->enabled = TRUE;
    marks->current = -1;
    marks->marker = kDefaultMarker;
    return marks;
}

static void drop_marks(std::vector<GtkTextMark *> &marks)
{
    for (GtkTextMark *mark : marks) {
        if (GtkTextBuffer *buffer = gtk_text_mark_get_buffer(mark))
            gtk_text_buffer_delete_mark(buffer, mark);
        g_object_unref(mark);
    }
    marks.clear();
}

void velto_editor_change_marks_free(VeltoChangeMarks *marks)
{
    drop_marks(marks->stops);
    drop_marks(marks->deletions);
    delete marks;
}

static GtkTextTag *changed_tag(GtkTextBuffer *buffer)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    GtkTextTag *tag = gtk_text_tag_table_lookup(table, kChangedTag);
    if (tag == nullptr)
        tag = gtk_text_buffer_create_tag(buffer, kChangedTag, "paragraph-background-rgba",
                                         &kDefaultTint, nullptr);
    return tag;
}

static std::string whole_text(GtkTextBuffer *buffer)
{
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree gchar *text = gtk_text_buffer_get_slice(buffer, &start, &end, TRUE);
    /* Every line ends in a line break, or the last one would count as changed whenever text
     * came after it. */
    return std::string(text) + "\n";
}

/* Takes the marks out of the view; what they mark stays known unless `forget`. */
static void unmark(VeltoEditor *self, gboolean forget)
{
    VeltoChangeMarks *marks = self->changes;
    if (self->buffer != nullptr && !marks->stops.empty()) {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(self->buffer, &start, &end);
        gtk_text_buffer_remove_tag(self->buffer, changed_tag(self->buffer), &start, &end);
    }
    drop_marks(marks->stops);
    drop_marks(marks->deletions);
    marks->current = -1;
    if (forget) {
        marks->shown.clear();
        marks->untold = FALSE;
    }
    if (self->text_view != nullptr)
        gtk_widget_queue_draw(self->text_view);
}

void velto_editor_clear_changes(VeltoEditor *self)
{
    if (self != nullptr && self->changes != nullptr)
        unmark(self, TRUE);
}

void velto_editor_note_text_before_render(VeltoEditor *self, gboolean reload)
{
    VeltoChangeMarks *marks = self->changes;
    unmark(self, reload);
    marks->reloading = reload && marks->enabled;
    marks->before = marks->reloading ? whole_text(self->buffer) : std::string();
}

static GtkTextMark *mark_at_line(GtkTextBuffer *buffer, gint line)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(buffer, &at, line);
    return GTK_TEXT_MARK(g_object_ref(gtk_text_buffer_create_mark(buffer, nullptr, &at, TRUE)));
}

static void mark(VeltoEditor *self)
{
    VeltoChangeMarks *marks = self->changes;
    GtkTextTag *tag = changed_tag(self->buffer);
    for (const VeltoLineChange &change : marks->shown) {
        marks->stops.push_back(mark_at_line(self->buffer, change.new_first));
        if (change.new_count == 0) {
            marks->deletions.push_back(mark_at_line(self->buffer, change.new_first));
            continue;
        }
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_line(self->buffer, &start, change.new_first);
        gtk_text_buffer_get_iter_at_line(self->buffer, &end, change.new_first + change.new_count);
        if (gtk_text_iter_get_line(&end) < change.new_first + change.new_count)
            gtk_text_buffer_get_end_iter(self->buffer, &end);
        gtk_text_buffer_apply_tag(self->buffer, tag, &start, &end);
    }
}

void velto_editor_mark_changes_after_render(VeltoEditor *self)
{
    VeltoChangeMarks *marks = self->changes;
    if (marks->reloading) {
        marks->reloading = FALSE;
        const std::string before = std::move(marks->before);
        marks->before.clear();
        /* Past the diff's bound nothing is marked: a wait would cost more than it tells. */
        if (!velto_diff_lines(before, whole_text(self->buffer), &marks->shown))
            marks->shown.clear();
        marks->untold = !marks->shown.empty();
    }
    mark(self);
}

std::vector<gint> velto_editor_deletion_lines(VeltoEditor *self)
{
    std::vector<gint> lines;
    for (GtkTextMark *mark : self->changes->deletions) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_mark(self->buffer, &at, mark);
        lines.push_back(gtk_text_iter_get_line(&at));
    }
    return lines;
}

gint velto_editor_count_changes(VeltoEditor *self)
{
    return self != nullptr && self->changes != nullptr
               ? static_cast<gint>(self->changes->stops.size())
               : 0;
}

gint velto_editor_take_new_changes(VeltoEditor *self)
{
    if (self == nullptr || self->changes == nullptr || !self->changes->untold)
        return 0;
    self->changes->untold = FALSE;
    return velto_editor_count_changes(self);
}

gboolean velto_editor_go_to_change(VeltoEditor *self, gint step)
{
    const gint count = velto_editor_count_changes(self);
    if (count == 0 || self->text_view == nullptr || self->buffer == nullptr)
        return FALSE;
    VeltoChangeMarks *marks = self->changes;
    if (marks->current < 0)
        marks->current = step > 0 ? 0 : count - 1;
    else
        marks->current = ((marks->current + step) % count + count) % count;
    GtkTextMark *stop = marks->stops[static_cast<std::size_t>(marks->current)];
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(self->buffer, &at, stop);
    /* The cursor goes along, so that a key GTK handles next does not take the view back. */
    gtk_text_buffer_place_cursor(self->buffer, &at);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(self->text_view), stop, VELTO_EDITOR_SCROLL_MARGIN,
                                 FALSE, 0.0, 0.0);
    return TRUE;
}

void velto_editor_set_mark_changes(VeltoEditor *self, gboolean enabled)
{
    if (self == nullptr || self->changes == nullptr)
        return;
    self->changes->enabled = enabled;
    if (!enabled)
        velto_editor_clear_changes(self);
}

gboolean velto_editor_get_mark_changes(VeltoEditor *self)
{
    return self != nullptr && self->changes != nullptr && self->changes->enabled;
}

void velto_editor_set_change_colours(VeltoEditor *self, const GdkRGBA *tint,
                                     const GdkRGBA *marker)
{
    if (self == nullptr || self->buffer == nullptr)
        return;
    g_object_set(changed_tag(self->buffer), "paragraph-background-rgba", tint, nullptr);
    self->changes->marker = *marker;
    if (self->text_view != nullptr)
        gtk_widget_queue_draw(self->text_view);
}

/* The bars of the changed blocks that lie in `visible`: found by line, so that a frame costs
 * what it shows however many changes there are. */
static void draw_change_bars(VeltoEditor *self, GtkTextView *view, cairo_t *cr,
                             const GdkRectangle &visible)
{
    const std::vector<VeltoLineChange> &shown = self->changes->shown;
    GtkTextIter top;
    GtkTextIter bottom;
    gtk_text_view_get_line_at_y(view, &top, visible.y, nullptr);
    gtk_text_view_get_line_at_y(view, &bottom, visible.y + visible.height, nullptr);
    const gint last_line = gtk_text_iter_get_line(&bottom);
    auto change = std::lower_bound(shown.begin(), shown.end(), gtk_text_iter_get_line(&top),
                                   [](const VeltoLineChange &c, gint line) {
                                       return c.new_first + c.new_count <= line;
                                   });
    for (; change != shown.end() && change->new_first <= last_line; ++change) {
        if (change->new_count == 0)
            continue;
        GtkTextIter first;
        GtkTextIter last;
        gtk_text_buffer_get_iter_at_line(self->buffer, &first, change->new_first);
        gtk_text_buffer_get_iter_at_line(self->buffer, &last,
                                         change->new_first + change->new_count - 1);
        gint y0 = 0;
        gint y1 = 0;
        gint height = 0;
        gtk_text_view_get_line_yrange(view, &first, &y0, nullptr);
        gtk_text_view_get_line_yrange(view, &last, &y1, &height);
        gint x = 0;
        gint top_y = 0;
        gint bottom_y = 0;
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, 0, y0, &x, &top_y);
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, 0, y1 + height, &x,
                                              &bottom_y);
        cairo_rectangle(cr, kBarX, top_y, kBarWidth, bottom_y - top_y);
    }
}

/* Over the text, once GTK has drawn it: a line across the view where text went away, and a bar
 * beside every block that changed. */
static gboolean on_draw_change_marks(GtkWidget *widget, cairo_t *cr, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    VeltoChangeMarks *marks = self->changes;
    auto *view = GTK_TEXT_VIEW(widget);
    if (marks->stops.empty() || self->buffer == nullptr ||
        !gtk_cairo_should_draw_window(cr, gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT)))
        return FALSE;
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    gdk_cairo_set_source_rgba(cr, &marks->marker);
    for (GtkTextMark *mark : marks->deletions) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_mark(self->buffer, &at, mark);
        gint top = 0;
        gtk_text_view_get_line_yrange(view, &at, &top, nullptr);
        if (top < visible.y - 1 || top > visible.y + visible.height + 1)
            continue;
        gint x = 0;
        gint y = 0;
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, visible.x, top, &x,
                                              &y);
        cairo_rectangle(cr, x, y - kMarkerHeight / 2, visible.width, kMarkerHeight);
    }
    draw_change_bars(self, view, cr, visible);
    cairo_fill(cr);
    return FALSE;
}

void velto_editor_connect_change_markers(VeltoEditor *self)
{
    changed_tag(self->buffer);
    /* The view's handlers with the record go in velto_editor_free (disconnect by data). */
    g_signal_connect_after(self->text_view, "draw", G_CALLBACK(on_draw_change_marks), self);
}
