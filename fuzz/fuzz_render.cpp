// SPDX-License-Identifier: GPL-3.0-or-later
// The whole render pass over arbitrary documents: twice into the same buffer, then the empty one.
// Table cells must stay readable to their labels and headings keep their tags.
#include <cstddef>
#include <cstdint>

#include <gtk/gtk.h>

#include "config.h"
#include "markdown-private.h"
#include "markdown.h"

static GtkTextBuffer *buffer;
static gint base_tag_count;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Without it the tags' colour properties are not even registered.
    gtk_init(nullptr, nullptr);
    config = config_new();
    buffer = gtk_text_buffer_new(nullptr);
    markdown_init_tags(buffer);
    base_tag_count = gtk_text_tag_table_get_size(gtk_text_buffer_get_tag_table(buffer));
    return 0;
}

static bool is_anchor_mark(GtkTextMark *mark)
{
    const gchar *name = gtk_text_mark_get_name(mark);
    return name != nullptr && g_str_has_prefix(name, "orvane-anchor-");
}

// Every table cell is shown through a label's markup: markup that does not parse shows nothing.
static void check_table_cells()
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar *slice = gtk_text_buffer_get_slice(buffer, &start, &end, TRUE);
    gint offset = 0;
    for (const gchar *p = slice; *p != '\0'; p = g_utf8_next_char(p), offset++) {
        if (g_utf8_get_char(p) != 0xFFFC)
            continue;
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&at);
        const auto *table = anchor != nullptr ? static_cast<const OrvaneTable *>(g_object_get_data(
                                                    G_OBJECT(anchor), "orvane-table-model"))
                                              : nullptr;
        for (guint r = 0; table != nullptr && r < table->rows->len; r++) {
            const auto *row = static_cast<const OrvaneTableRow *>(g_ptr_array_index(table->rows, r));
            for (guint c = 0; c < row->cells->len; c++) {
                const auto *markup = static_cast<const gchar *>(g_ptr_array_index(row->cells, c));
                if (!pango_parse_markup(markup, -1, 0, nullptr, nullptr, nullptr, nullptr))
                    __builtin_trap();
            }
        }
    }
    g_free(slice);
}

static bool has_heading_tag(const GtkTextIter *at)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    for (const char *name : {"h1", "h2", "h3"})
        if (gtk_text_iter_has_tag(at, gtk_text_tag_table_lookup(table, name)))
            return true;
    return false;
}

// A heading keeps its style whatever its spans do: from each heading's mark, the first character
// that is not an embedded picture carries a heading tag.
static void check_heading_tags()
{
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(buffer, &it);
    do {
        GSList *marks = gtk_text_iter_get_marks(&it);
        bool heading = false;
        for (GSList *l = marks; l != nullptr; l = l->next)
            heading = heading || is_anchor_mark(GTK_TEXT_MARK(l->data));
        g_slist_free(marks);
        if (!heading)
            continue;
        GtkTextIter first = it;
        while (gtk_text_iter_get_char(&first) == 0xFFFC && gtk_text_iter_forward_char(&first)) {
        }
        if (!gtk_text_iter_is_end(&first) && !has_heading_tag(&first))
            __builtin_trap();
    } while (gtk_text_iter_forward_char(&it));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Documents reach the renderer repaired, as the view stores them.
    gchar *text = g_utf8_make_valid(reinterpret_cast<const gchar *>(data), static_cast<gssize>(size));
    markdown_apply_tags(buffer, text);
    check_table_cells();
    check_heading_tags();
    markdown_apply_tags(buffer, text);
    markdown_apply_tags(buffer, nullptr);
    g_free(text);

    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    if (!gtk_text_iter_equal(&start, &end))
        __builtin_trap();
    // Link tags must not pile up; layout tags (named "list_layout_...") may stay.
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    gint anonymous = 0;
    gtk_text_tag_table_foreach(table, [](GtkTextTag *tag, gpointer count) {
        gchar *name = nullptr;
        g_object_get(tag, "name", &name, nullptr);
        if (name == nullptr)
            (*static_cast<gint *>(count))++;
        g_free(name);
    }, &anonymous);
    if (anonymous != 0 || gtk_text_tag_table_get_size(table) < base_tag_count)
        __builtin_trap();
    GtkTextIter it = start;
    GSList *marks = gtk_text_iter_get_marks(&it);
    for (GSList *l = marks; l != nullptr; l = l->next) {
        const gchar *name = gtk_text_mark_get_name(GTK_TEXT_MARK(l->data));
        if (is_anchor_mark(GTK_TEXT_MARK(l->data)) ||
            (name != nullptr && g_str_has_prefix(name, ORVANE_NOTE_MARK_PREFIX)))
            __builtin_trap();
    }
    g_slist_free(marks);
    return 0;
}
