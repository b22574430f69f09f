// SPDX-License-Identifier: GPL-3.0-or-later
#include "buffer_dump.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "markdown-private.h"
#include "markdown.h"

namespace orvane_test {

namespace {

// Keeps each quoted text on one line and its end unmistakable: a line break becomes a backslash
// and an n, and quotes and backslashes get a backslash in front. Other bytes are copied as they
// are, so multi-byte UTF-8 stays whole.
std::string escape_text(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (text.compare(i, 3, "\xEF\xBF\xBC") == 0) {
            // GTK puts one placeholder character in a slice for each embedded image or anchor. It
            // is three bytes long, so the index skips two here and the loop's own step takes the
            // third.
            out += "◆";
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::string slice(GtkTextBuffer *buffer, gint start, gint end)
{
    GtkTextIter s, e;
    gtk_text_buffer_get_iter_at_offset(buffer, &s, start);
    gtk_text_buffer_get_iter_at_offset(buffer, &e, end);
    // Unlike gtk_text_buffer_get_text, a slice keeps the placeholders, so its characters line up
    // with buffer offsets: 3 to 7 gives four characters, not bytes. TRUE includes invisible text.
    gchar *text = gtk_text_buffer_get_slice(buffer, &s, &e, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

std::string quoted(const std::string &text)
{
    return "\"" + escape_text(text) + "\"";
}

std::string range(gint start, gint end)
{
    return "[" + std::to_string(start) + "," + std::to_string(end) + ")";
}

// A name wins over a link URL, and a tag with neither is "anon", so several tags can share a
// label. The name is a copy to free; the URL still belongs to the tag.
std::string tag_label(GtkTextTag *tag)
{
    gchar *name = nullptr;
    g_object_get(tag, "name", &name, nullptr);
    std::string label;
    if (name != nullptr)
        label = std::string("tag ") + name;
    else if (const auto *url = static_cast<const gchar *>(g_object_get_data(G_OBJECT(tag),
                                                                            ORVANE_LINK_URL_DATA)))
        label = std::string("link ") + url;
    else
        label = "anon";
    g_free(name);
    return label;
}

void collect_tag(GtkTextTag *tag, gpointer data)
{
    static_cast<std::vector<GtkTextTag *> *>(data)->push_back(tag);
}

/* (start, label, line) so lines sort by position first. */
using Line = std::tuple<gint, std::string, std::string>;

void dump_tag_runs(GtkTextBuffer *buffer, GtkTextTag *tag, std::vector<Line> &lines)
{
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(buffer, &it);
    // The search for a toggle starts after the current position, so a run that begins at offset 0
    // has to be caught by has_tag. A tag used nowhere leaves here without a line.
    if (!gtk_text_iter_has_tag(&it, tag) && !gtk_text_iter_forward_to_tag_toggle(&it, tag))
        return;
    const std::string label = tag_label(tag);
    while (!gtk_text_iter_is_end(&it)) {
        const gint start = gtk_text_iter_get_offset(&it);
        // From a run's start the next toggle is its end, and the one after that starts the next
        // run. With runs 2 to 5 and 8 to 9, the iterator goes 2, 5, 8, 9. The result can be
        // ignored: a run reaching the end of the buffer leaves the iterator there.
        gtk_text_iter_forward_to_tag_toggle(&it, tag);
        const gint end = gtk_text_iter_get_offset(&it);
        lines.emplace_back(start, label,
                           label + " " + range(start, end) + " " + quoted(slice(buffer, start, end)));
        if (!gtk_text_iter_forward_to_tag_toggle(&it, tag))
            break;
    }
}

const char *align_letter(MD_ALIGN align)
{
    switch (align) {
    case MD_ALIGN_LEFT: return "L";
    case MD_ALIGN_CENTER: return "C";
    case MD_ALIGN_RIGHT: return "R";
    default: return "D";
    }
}

// Writes the model, then the search index, both read from data on the anchor. Without a model it
// stops at once; without an index the rows are still listed. A first line may read: table @12
// cols=2 align=LD.
std::string dump_table(GtkTextChildAnchor *anchor, gint offset)
{
    const auto *table = static_cast<const OrvaneTable *>(
        g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_MODEL_DATA));
    std::string out = "table @" + std::to_string(offset);
    if (table == nullptr)
        return out + " no model";
    out += " cols=" + std::to_string(table->col_count) + " align=";
    for (guint c = 0; c < table->aligns->len; c++)
        out += align_letter(g_array_index(table->aligns, MD_ALIGN, c));
    for (guint r = 0; r < table->rows->len; r++) {
        const auto *row = static_cast<const OrvaneTableRow *>(g_ptr_array_index(table->rows, r));
        out += "\n  row " + std::to_string(r) + (row->is_header ? " head:" : ":");
        // The loop follows the row's own cell count, not col_count, so a row of a different length
        // shows up as it is.
        for (guint c = 0; c < row->cells->len; c++)
            out += std::string(c == 0 ? " " : " | ") +
                   quoted(static_cast<const gchar *>(g_ptr_array_index(row->cells, c)));
    }
    const auto *index = static_cast<const OrvaneTableSearchIndex *>(
        g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_SEARCH_INDEX_DATA));
    if (index == nullptr)
        return out + "\n  no index";
    out += "\n  index " + range(index->start_offset, index->end_offset);
    for (guint i = 0; i < index->cells->len; i++) {
        const auto &cell = g_array_index(index->cells, OrvaneTableSearchCellRange, i);
        out += " (" + std::to_string(cell.row) + "," + std::to_string(cell.col) + ")" +
               range(cell.start_offset, cell.end_offset);
    }
    return out;
}

std::string dump_anchor(GtkTextChildAnchor *anchor, gint offset)
{
    GObject *object = G_OBJECT(anchor);
    if (g_object_get_data(object, ORVANE_TABLE_ANCHOR_DATA) != nullptr)
        return dump_table(anchor, offset);
    if (g_object_get_data(object, ORVANE_IMAGE_ANCHOR_DATA) != nullptr) {
        const auto *src = static_cast<const gchar *>(g_object_get_data(object, ORVANE_IMAGE_SRC_DATA));
        const auto *alt = static_cast<const gchar *>(g_object_get_data(object, ORVANE_IMAGE_ALT_DATA));
        // A missing source or text prints as (null), which keeps it apart from an empty one.
        return "image @" + std::to_string(offset) + " src=" + quoted(src != nullptr ? src : "(null)") +
               " alt=" + quoted(alt != nullptr ? alt : "(null)");
    }
    return "anchor @" + std::to_string(offset);
}

} // namespace

std::string dump_buffer(GtkTextBuffer *buffer)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_slice(buffer, &start, &end, TRUE);
    std::string out = "text " + quoted(text) + "\n";
    g_free(text);

    std::vector<GtkTextTag *> tags;
    gtk_text_tag_table_foreach(gtk_text_buffer_get_tag_table(buffer), collect_tag, &tags);
    std::vector<Line> tag_lines;
    for (GtkTextTag *tag : tags)
        dump_tag_runs(buffer, tag, tag_lines);
    // Sorting makes the dump independent of the tag table's order. Equal starts and labels fall
    // back to comparing the lines as text, so "anon [3,10)" comes before "anon [3,5)".
    std::sort(tag_lines.begin(), tag_lines.end());

    std::vector<Line> marks;
    std::vector<std::string> anchors;
    GtkTextIter it = start;
    while (true) {
        // The end test comes after the work, so marks at the very end are found and an empty
        // buffer still gets one pass, at offset 0.
        const gint offset = gtk_text_iter_get_offset(&it);
        GSList *list = gtk_text_iter_get_marks(&it);
        for (GSList *l = list; l != nullptr; l = l->next) {
            const gchar *name = gtk_text_mark_get_name(GTK_TEXT_MARK(l->data));
            // GTK's own cursor and selection marks exist in every buffer and are left out, as are
            // unnamed marks.
            if (name != nullptr && g_strcmp0(name, "insert") != 0 &&
                g_strcmp0(name, "selection_bound") != 0)
                marks.emplace_back(offset, name,
                                   std::string("mark ") + name + " @" + std::to_string(offset));
        }
        // Only the list is the caller's to free; the marks belong to the buffer.
        g_slist_free(list);
        if (GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&it))
            anchors.push_back(dump_anchor(anchor, offset));
        if (gtk_text_iter_is_end(&it))
            break;
        gtk_text_iter_forward_char(&it);
    }
    std::sort(marks.begin(), marks.end());

    for (const auto &line : tag_lines)
        out += std::get<2>(line) + "\n";
    for (const auto &line : marks)
        out += std::get<2>(line) + "\n";
    for (const auto &line : anchors)
        out += line + "\n";
    return out;
}

} // namespace orvane_test
