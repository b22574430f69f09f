#pragma once

#include <vector>

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct VeltoWindow;

/* The stylesheet text for the current settings; the caller frees it. */
gchar *velto_window_build_stylesheet(void);

/* The one provider velto_window_apply_css has installed, or NULL before its first call. */
GtkCssProvider *velto_window_get_css_provider(void);

/* What a drop of a URI list does once GTK has delivered the list. */
void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris);

G_END_DECLS

/* One occurrence of the find bar's query; `search_matches` holds them in document order. */
struct SearchMatch {
    gint start_offset;
    gint end_offset;
    GtkTextChildAnchor *table_anchor; /* borrowed from the buffer; NULL outside tables */
    gint table_row;
    gint table_col;
};

struct SearchHit {
    gint start_offset;
    gint end_offset;
};

/* Every non-overlapping occurrence of `query` in the buffer, hidden text included, exactly where
 * repeated case-insensitive, text-only gtk_text_iter_forward_search calls would find them. */
std::vector<SearchHit> velto_window_find_search_hits(GtkTextBuffer *buffer, const gchar *query);
