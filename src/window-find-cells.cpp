// SPDX-License-Identifier: GPL-3.0-or-later
#include "window-private.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "editor.h"
#include "markdown.h"

/* ---- Find in document: matches inside tables -------------------------------------------- */

/* A table shows its cells as widgets, so a match in a table's hidden text is shown by classes on
 * the cell it fell in rather than by the match tags. */

/* The widget placed at a table anchor; NULL once the anchor left the buffer, because its widget
 * went with it. */
GtkWidget *velto_window_table_widget_of(GtkTextChildAnchor *anchor)
{
    if (anchor == nullptr || gtk_text_child_anchor_get_deleted(anchor))
        return nullptr;
    return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA));
}

namespace {

gint cell_data(GtkWidget *cell, const gchar *key)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(cell), key));
}

gint64 cell_key(gint row, gint col)
{
    return (gint64{row} << 32) | static_cast<guint32>(col);
}

} // namespace

GtkWidget *velto_window_lookup_table_cell_widget(GtkWidget *table_widget, gint row, gint col)
{
    return markdown_table_cell(table_widget, row, col);
}

void velto_window_set_table_cell_highlight(GtkWidget *cell, gboolean match, gboolean current)
{
    if (cell == nullptr)
        return;
    GtkStyleContext *style = gtk_widget_get_style_context(cell);
    const struct {
        const gchar *name;
        gboolean on;
    } classes[] = {{"orvane-table-cell-match", match}, {"orvane-table-cell-current", current}};
    for (const auto &c : classes) {
        if (c.on)
            gtk_style_context_add_class(style, c.name);
        else
            gtk_style_context_remove_class(style, c.name);
    }
}

std::vector<GtkWidget *> velto_window_matched_cells(const GArray *matches)
{
    std::vector<GtkWidget *> found;
    if (matches == nullptr)
        return found;
    /* Matches come in document order, so those of one table follow each other: its cells are
     * gathered once instead of searched once per match. */
    GtkTextChildAnchor *anchor = nullptr;
    std::unordered_map<gint64, GtkWidget *> cells;
    for (guint i = 0; i < matches->len; i++) {
        const auto &match = g_array_index(matches, SearchMatch, i);
        if (match.table_anchor == nullptr || match.table_row < 0 || match.table_col < 0)
            continue;
        if (match.table_anchor != anchor) {
            anchor = match.table_anchor;
            cells.clear();
            for (GtkWidget *cell : markdown_table_cells(velto_window_table_widget_of(anchor))) {
                cells.try_emplace(cell_key(cell_data(cell, ORVANE_TABLE_CELL_ROW_DATA),
                                           cell_data(cell, ORVANE_TABLE_CELL_COL_DATA)),
                                  cell);
            }
        }
        auto cell = cells.find(cell_key(match.table_row, match.table_col));
        if (cell != cells.end() && cell->second != nullptr) {
            found.push_back(cell->second);
            /* Each cell once, however many matches it holds. */
            cell->second = nullptr;
        }
    }
    return found;
}

void velto_window_resolve_table_match_location(const std::vector<SearchTable> &tables,
                                               gint start_offset, gint end_offset,
                                               GtkTextChildAnchor **out_anchor, gint *out_row,
                                               gint *out_col)
{
    if (start_offset >= end_offset)
        return;
    /* Hidden texts follow their anchors in document order and never overlap: the first one
     * ending after the match start is the only one the match can touch first. */
    auto table = std::partition_point(tables.begin(), tables.end(), [&](const SearchTable &t) {
        return t.index->end_offset <= start_offset;
    });
    if (table == tables.end() || table->index->start_offset >= end_offset)
        return;
    *out_anchor = table->anchor;

    /* Cells lie in the hidden text in index order, one after another. */
    const GArray *cells = table->index->cells;
    const auto *first = reinterpret_cast<const OrvaneTableSearchCellRange *>(cells->data);
    const auto *last = first + cells->len;
    const auto *after_start =
        std::partition_point(first, last, [&](const OrvaneTableSearchCellRange &cell) {
            return cell.start_offset <= start_offset;
        });
    const OrvaneTableSearchCellRange *chosen = nullptr;
    if (after_start != first && start_offset < after_start[-1].end_offset) {
        chosen = after_start - 1;
    } else {
        const auto *after_end =
            std::partition_point(after_start, last, [&](const OrvaneTableSearchCellRange &cell) {
                return cell.start_offset < end_offset;
            });
        if (after_end != after_start)
            chosen = after_end - 1;
    }
    if (chosen != nullptr) {
        *out_row = chosen->row;
        *out_col = chosen->col;
    }
}
