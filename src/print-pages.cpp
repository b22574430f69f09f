// SPDX-License-Identifier: GPL-3.0-or-later
/* Page breaks over the paper view: only between display lines; a table that does not fit goes
 * to the next page, one taller than a page breaks between rows with its head row again on top;
 * a heading never ends a page; a code block that fits a page is not split. */
#include <algorithm>
#include <climits>

#include "editor.h"
#include "markdown.h"
#include "print-private.h"

namespace {

/* A table's rows in the paper view's pixels. */
struct TableRows {
    gint head_bottom;                      /* 0 without a head row */
    std::vector<gint> row_tops;            /* ascending */
};

} // namespace

struct Paginator {
    PaperView *paper;
    std::vector<PaperPage> pages;
    gint top;      /* where the next page's text begins */
    gint height;   /* of the whole layout */
    gboolean done;
    /* When a table goes on over the next page: the band of its head row to repeat there. */
    gboolean repeat_head;
    PageSlice head;
};

namespace {

GtkTextTag *tag_named(GtkTextView *view, const gchar *name)
{
    return gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(gtk_text_view_get_buffer(view)),
                                     name);
}

/* The buffer line at `y` and its top. */
GtkTextIter line_at(GtkTextView *view, gint y, gint *line_top)
{
    GtkTextIter iter;
    gtk_text_view_get_line_at_y(view, &iter, y, line_top);
    return iter;
}

gboolean line_has_tag(GtkTextView *view, const GtkTextIter &line, const gchar *name)
{
    GtkTextTag *tag = tag_named(view, name);
    return tag != nullptr && gtk_text_iter_has_tag(&line, tag);
}

gboolean is_heading(GtkTextView *view, const GtkTextIter &line)
{
    return line_has_tag(view, line, "h1") || line_has_tag(view, line, "h2") ||
           line_has_tag(view, line, "h3");
}

/* The table widget a line holds, with its top; NULL for any other line. */
GtkWidget *table_on_line(GtkTextView *view, const GtkTextIter &line, gint *table_top)
{
    GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&line);
    if (anchor == nullptr || g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) == nullptr)
        return nullptr;
    auto *widget =
        static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA));
    if (widget == nullptr)
        return nullptr;
    GdkRectangle location;
    gtk_text_view_get_iter_location(view, &line, &location);
    *table_top = location.y;
    return widget;
}

void collect_rows(GtkWidget *widget, GtkWidget *table, std::vector<std::pair<gint, gint>> *rows,
                  gint *head_bottom)
{
    GtkStyleContext *style = gtk_widget_get_style_context(widget);
    if (gtk_style_context_has_class(style, "orvane-table-cell")) {
        gint x = 0;
        gint y = 0;
        if (!gtk_widget_translate_coordinates(widget, table, 0, 0, &x, &y))
            return;
        rows->push_back({y, y + gtk_widget_get_allocated_height(widget)});
        if (gtk_style_context_has_class(style, "orvane-table-header-cell"))
            *head_bottom = std::max(*head_bottom, y + gtk_widget_get_allocated_height(widget));
        return;
    }
    if (!GTK_IS_CONTAINER(widget))
        return;
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList *child = children; child != nullptr; child = child->next)
        collect_rows(GTK_WIDGET(child->data), table, rows, head_bottom);
    g_list_free(children);
}

TableRows table_rows(GtkWidget *table, gint table_top)
{
    std::vector<std::pair<gint, gint>> cells;
    TableRows rows{0, {}};
    collect_rows(table, table, &cells, &rows.head_bottom);
    for (const auto &[top, bottom] : cells)
        rows.row_tops.push_back(table_top + top);
    std::sort(rows.row_tops.begin(), rows.row_tops.end());
    rows.row_tops.erase(std::unique(rows.row_tops.begin(), rows.row_tops.end()),
                        rows.row_tops.end());
    if (rows.head_bottom > 0)
        rows.head_bottom += table_top;
    return rows;
}

/* The top of the display line that holds `y`, or `y` itself when that line ends by then. */
gint break_at_line(GtkTextView *view, gint y)
{
    GtkTextIter iter;
    gtk_text_view_get_iter_at_location(view, &iter, 0, y);
    gtk_text_view_backward_display_line_start(view, &iter);
    GdkRectangle location;
    gtk_text_view_get_iter_location(view, &iter, &location);
    if (location.y + location.height <= y)
        return y;
    if (gtk_text_iter_starts_line(&iter)) {
        gint top = 0;
        gint height = 0;
        gtk_text_view_get_line_yrange(view, &iter, &top, &height);
        return top;
    }
    return location.y;
}

/* A table across the break: before it when it fits a page, else between its rows. */
gint break_in_table(Paginator *pages, GtkTextView *view, gint page_top, gint limit, gint brk)
{
    gint line_top = 0;
    const GtkTextIter line = line_at(view, limit, &line_top);
    gint table_top = 0;
    GtkWidget *table = table_on_line(view, line, &table_top);
    if (table == nullptr)
        return brk;
    const gint table_bottom = table_top + gtk_widget_get_allocated_height(table);
    if (table_bottom <= limit)
        return brk;
    const gint page_height = paper_view_page_height(pages->paper);
    if (table_bottom - line_top <= page_height && line_top > page_top)
        return line_top;
    const TableRows rows = table_rows(table, table_top);
    gint best = -1;
    for (const gint row_top : rows.row_tops)
        if (row_top > page_top && row_top <= limit && row_top >= rows.head_bottom)
            best = row_top;
    if (best < 0)
        return line_top > page_top ? line_top : limit;
    if (rows.head_bottom > table_top && rows.head_bottom - table_top < page_height / 2) {
        pages->repeat_head = TRUE;
        pages->head = {table_top, rows.head_bottom - table_top, 0};
    }
    return best;
}

/* A heading that would end the page goes to the next, ahead of its text; the empty line that
 * follows a heading does not count as that text. */
gint keep_heading_with_text(GtkTextView *view, gint page_top, gint brk)
{
    for (gint i = 0; i < 3 && brk > page_top; i++) {
        gint line_top = 0;
        GtkTextIter line = line_at(view, brk - 1, &line_top);
        while (gtk_text_iter_ends_line(&line) && line_top > page_top)
            line = line_at(view, line_top - 1, &line_top);
        if (!is_heading(view, line) || line_top <= page_top)
            break;
        brk = line_top;
    }
    return brk;
}

/* A code block that a page can hold is not split when it can start the next page. */
gint keep_code_whole(GtkTextView *view, gint page_top, gint page_height, gint brk)
{
    GtkTextTag *code = tag_named(view, "code_block");
    gint after_top = 0;
    gint before_top = 0;
    const GtkTextIter after = line_at(view, brk, &after_top);
    const GtkTextIter before = line_at(view, brk - 1, &before_top);
    if (code == nullptr || !gtk_text_iter_has_tag(&after, code) ||
        !gtk_text_iter_has_tag(&before, code))
        return brk;
    GtkTextIter start = before;
    if (!gtk_text_iter_starts_tag(&start, code))
        gtk_text_iter_backward_to_tag_toggle(&start, code);
    GtkTextIter end = after;
    gtk_text_iter_forward_to_tag_toggle(&end, code);
    gtk_text_iter_backward_char(&end);
    gint top = 0;
    gint height = 0;
    gtk_text_view_get_line_yrange(view, &start, &top, &height);
    gint last_top = 0;
    gtk_text_view_get_line_yrange(view, &end, &last_top, &height);
    if (last_top + height - top <= page_height && top > page_top)
        return top;
    return brk;
}

} // namespace

Paginator *paginator_new(PaperView *paper)
{
    auto *pages = new Paginator{};
    pages->paper = paper;
    return pages;
}

void paginator_free(Paginator *pages)
{
    delete pages;
}

gboolean paginator_step(Paginator *pages)
{
    if (pages->done)
        return FALSE;
    PaperView *paper = pages->paper;
    GtkTextView *view = paper_view_text(paper);
    const gint page_height = paper_view_page_height(paper);
    PaperPage page;
    gint room = page_height;
    if (pages->repeat_head) {
        page.slices.push_back(pages->head);
        room -= pages->head.height;
        pages->repeat_head = FALSE;
    }
    const gint at = page_height - room;
    const gint page_top = pages->top;
    /* The paper view is laid out to its end before the first page is broken, so the breaks
     * need no scrolling, which would allocate every table and picture again. */
    pages->height = paper_view_height(paper);
    const gint limit = page_top + room;
    if (limit >= pages->height) {
        page.slices.push_back({page_top, pages->height - page_top, at});
        pages->pages.push_back(std::move(page));
        pages->done = TRUE;
        return FALSE;
    }
    gint brk = break_at_line(view, limit);
    brk = break_in_table(pages, view, page_top, limit, brk);
    if (!pages->repeat_head) {
        brk = keep_heading_with_text(view, page_top, brk);
        brk = keep_code_whole(view, page_top, page_height, brk);
    }
    /* A line taller than the page has to be cut somewhere. */
    if (brk <= page_top || brk > limit)
        brk = limit;
    page.slices.push_back({page_top, brk - page_top, at});
    pages->pages.push_back(std::move(page));
    pages->top = brk;
    return TRUE;
}

const std::vector<PaperPage> &paginator_pages(Paginator *pages)
{
    return pages->pages;
}

gint paginator_page_of(Paginator *pages, gdouble y, gdouble *y_on_page)
{
    const auto &all = pages->pages;
    /* Each page's own text is its last band; a repeated head row comes before it. */
    auto after = std::upper_bound(all.begin(), all.end(), y, [](gdouble value, const PaperPage &p) {
        return value < p.slices.back().from;
    });
    if (after == all.begin())
        after++;
    const PaperPage &page = *(after - 1);
    const PageSlice &body = page.slices.back();
    *y_on_page = body.at + (y - body.from);
    return static_cast<gint>(after - 1 - all.begin());
}

void paginator_draw_page(Paginator *pages, cairo_t *cr, gint index)
{
    if (index < 0 || index >= static_cast<gint>(pages->pages.size()))
        return;
    PaperView *paper = pages->paper;
    GtkWidget *text = GTK_WIDGET(paper_view_text(paper));
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(text));
    for (const PageSlice &slice : pages->pages[index].slices) {
        paper_view_show(paper, slice.from, slice.height);
        const gdouble shown = gtk_adjustment_get_value(vadj);
        cairo_save(cr);
        cairo_scale(cr, 1.0 / kPaperPixelsPerPoint, 1.0 / kPaperPixelsPerPoint);
        cairo_rectangle(cr, 0, slice.at, paper_view_page_width(paper), slice.height);
        cairo_clip(cr);
        cairo_translate(cr, 0, slice.at - slice.from + shown);
        gtk_widget_draw(text, cr);
        cairo_restore(cr);
    }
}
