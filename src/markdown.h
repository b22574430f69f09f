// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

/* Object data the render leaves for the view, the find bar and the tests. On a picture's child
 * anchor: a non-NULL marker, then its source and alternative text as strings. */
#define ORVANE_IMAGE_ANCHOR_DATA "orvane-image-anchor"
#define ORVANE_IMAGE_SRC_DATA "orvane-image-src"
#define ORVANE_IMAGE_ALT_DATA "orvane-image-alt"
/* On a table's child anchor: a non-NULL marker, the OrvaneTable its widget is built from and
 * the OrvaneTableSearchIndex of its hidden text, both owned by the anchor. */
#define ORVANE_TABLE_ANCHOR_DATA "orvane-table-anchor"
#define ORVANE_TABLE_MODEL_DATA "orvane-table-model"
#define ORVANE_TABLE_SEARCH_INDEX_DATA "orvane-table-search-index"
/* On each cell of a table widget: its row and column, as GINT_TO_POINTER. */
#define ORVANE_TABLE_CELL_ROW_DATA "orvane-table-cell-row"
#define ORVANE_TABLE_CELL_COL_DATA "orvane-table-cell-col"
/* On a link's own tag: the destination as a string. */
#define ORVANE_LINK_URL_DATA "orvane-link-url"
/* The character GTK puts in the text for every child anchor, a table's or a picture's. */
#define ORVANE_ANCHOR_CHAR 0xFFFC
#define ORVANE_ANCHOR_CHAR_UTF8 "\xEF\xBF\xBC"
/* A heading's mark is named with this prefix and its slug, numbered when the slug repeats. */
#define ORVANE_ANCHOR_MARK_PREFIX "orvane-anchor-"
/* A footnote's mark, and the mark of its first reference, are named with this prefix and the
 * fragment that links to them ("fn-1", "fnref-1"); no heading's mark starts with it. */
#define ORVANE_NOTE_MARK_PREFIX "orvane-note-"

struct OrvaneTableSearchCellRange {
    gint row;
    gint col;
    gint start_offset;
    gint end_offset;
};

/* Where a table's hidden search copy lies in the buffer, and which cell each piece belongs to. */
struct OrvaneTableSearchIndex {
    gint start_offset;
    gint end_offset;
    GArray *cells; /* OrvaneTableSearchCellRange */
};

void markdown_init_tags(GtkTextBuffer *buffer);
void markdown_update_accent_tags(GtkTextBuffer *buffer);
void markdown_apply_tags(GtkTextBuffer *buffer, const gchar *source);
GtkWidget *markdown_create_table_widget(GtkTextChildAnchor *anchor);
gchar *markdown_normalize_anchor_slug(const gchar *text);
gchar *markdown_anchor_mark_name(const gchar *fragment);
/* The source as the renderer hands it to md4c (a dash line directly under text becomes a rule),
 * for whoever parses a document as the view does; a new string. */
gchar *markdown_normalize_source(const gchar *source);
/* Whether the renders of `buffer` show a soft line break (a line break inside a paragraph that
 * is neither two spaces nor a backslash at its end) as a space, so that a paragraph wrapped in
 * its source flows in the window; off, it is a line break. Code is never joined. */
void markdown_set_join_wrapped_lines(GtkTextBuffer *buffer, gboolean join);
gboolean markdown_get_join_wrapped_lines(GtkTextBuffer *buffer);
/* The text of a character reference as md4c reports it ("&name;", "&#123;", "&#x1F;"), `size`
 * bytes long; a name the table lacks comes back as written. A new string. */
gchar *markdown_decode_entity(const gchar *text, gsize size);
/* The name of the note mark a fragment ("fn-1", "fnref-1") names; NULL for any other fragment. */
gchar *markdown_note_mark_name(const gchar *fragment);

G_END_DECLS

#include <string>
#include <vector>

/* A child anchor the last render inserted, and its character offset in the buffer. */
struct OrvaneRenderedAnchor {
    GtkTextChildAnchor *anchor; /* the render state holds a reference until the next render */
    gint offset;
};

/* Every child anchor of the buffer's last render, pictures and tables, in document order; empty
 * for a buffer never rendered. The view's buffer changes only when it renders, so the view and
 * the find bar read the anchors here instead of searching the text for U+FFFC. The vector stays
 * valid until the next render of the buffer. */
const std::vector<OrvaneRenderedAnchor> &markdown_rendered_anchors(GtkTextBuffer *buffer);

/* A table widget's cell at `row` and `col` (head rows counted, from 0), or NULL; and all its
 * cells in reading order, row by row. */
GtkWidget *markdown_table_cell(GtkWidget *table_widget, gint row, gint col);
std::vector<GtkWidget *> markdown_table_cells(GtkWidget *table_widget);
/* The table at `anchor` as text: one line per row, head rows first, cells split by tabs, each
 * cell's text as it shows; no line break after the last row. Empty for no table. */
std::string markdown_table_text(GtkTextChildAnchor *anchor);

/* A link of the buffer's last render that goes somewhere, over [start, end) in characters:
 * `target` is its tag's ORVANE_LINK_URL_DATA, valid until the next render. */
struct OrvaneRenderedLink {
    gint start;
    gint end;
    const gchar *target;
};
/* A heading of the last render, over [start, end), at its level as written (1 to 6). */
struct OrvaneRenderedHeading {
    gint start;
    gint end;
    gint level;
};
/* The links and the headings of the buffer's last render, in document order; empty for a buffer
 * never rendered; valid until its next render. */
const std::vector<OrvaneRenderedLink> &markdown_rendered_links(GtkTextBuffer *buffer);
const std::vector<OrvaneRenderedHeading> &markdown_rendered_headings(GtkTextBuffer *buffer);

/* The character offsets, ascending, of the line breaks the buffer's last render put into lines
 * too long to lay out; each holds a "\n" that is not the document's. Find reads across them and
 * copy leaves them out. Empty for a buffer never rendered; valid until its next render. */
const std::vector<gint> &markdown_inserted_breaks(GtkTextBuffer *buffer);

/* A render done a piece at a time, for a buffer no view shows yet: each step goes on until the
 * monotonic time `until` has passed (the parse, on a thread of its own, then the text, the code,
 * the tags and the marks); TRUE once all is in. It leaves what markdown_apply_tags leaves. */
struct MarkdownRender;
MarkdownRender *markdown_render_new(GtkTextBuffer *buffer, const gchar *source);
gboolean markdown_render_step(MarkdownRender *render, gint64 until);
void markdown_render_free(MarkdownRender *render);

/* Empties a buffer a piece at a time, as the steps of a render fill one; TRUE once it is empty
 * and its render's link tags are gone from its tag table. */
gboolean markdown_empty_step(GtkTextBuffer *buffer, gint64 until);
