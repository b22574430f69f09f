#pragma once

/* Renderer internals shared with the tests and their buffer dump. */

#include <gtk/gtk.h>
#include <md4c.h>

struct OrvaneTableRow {
    gboolean is_header;
    GPtrArray *cells; /* gchar* Pango markup, trimmed */
};

/* A captured table; the table anchor owns it under "orvane-table-model". */
struct OrvaneTable {
    guint col_count;
    GArray *aligns; /* MD_ALIGN, one per column */
    GPtrArray *rows; /* OrvaneTableRow*, head rows first */
};

/* The text of a character reference as md4c reports it ("&name;", "&#123;", "&#x1F;"),
 * `size` bytes long; a name the table lacks comes back as written. The caller frees it. */
gchar *decode_entity(const gchar *text, gsize size);

/* Newly allocated copy of `source` in which a dash line directly under text becomes a rule. */
gchar *normalize_markdown_source(const gchar *source);

/* The render pass with the parse entry replaced, so tests can make the parser fail. */
using MarkdownParseFunc = int (*)(const MD_CHAR *text, MD_SIZE size, const MD_PARSER *parser,
                                  void *user_data);
void markdown_apply_tags_with_parser(GtkTextBuffer *buffer, const gchar *source,
                                     MarkdownParseFunc parse);
