#pragma once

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
