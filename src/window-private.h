#pragma once

#include <vector>

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct VeltoApp;
struct VeltoWindow;

/* The stylesheet text for the current settings; the caller frees it. */
gchar *velto_window_build_stylesheet(void);

/* The one provider velto_window_apply_css has installed, or NULL before its first call. */
GtkCssProvider *velto_window_get_css_provider(void);

/* What a drop of a URI list does once GTK has delivered the list. */
void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris);

/* The settings dialog for the current settings, not yet shown; its parent is the main window. */
GtkWidget *create_settings_dialog(VeltoApp *app);

/* "#RRGGBB" for a colour; components outside 0 to 1 are clamped. The caller frees it. */
gchar *rgba_to_hex(const GdkRGBA *rgba);

/* Shows `colour` in the button when it parses; otherwise the button keeps what it shows. */
void init_color_button(GtkColorButton *button, const gchar *colour);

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
