#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define ORVANE_IMAGE_SRC_DATA "orvane-image-src"
#define ORVANE_IMAGE_ALT_DATA "orvane-image-alt"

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

G_END_DECLS
