#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* User preferences; every part of the program reads the fields directly. */
struct VeltoConfig {
    gint window_x;
    gint window_y;
    gint window_width;
    gint window_height;
    gboolean window_maximized;
    gchar *font_family;
    gint font_size;
    gchar *theme;
    gchar *h1_color;
    gchar *h2_color;
    gchar *h3_color;
    gchar *list_bullet_color;
    gboolean line_numbers;
    gboolean word_wrap;
    gboolean auto_reload;
};

extern VeltoConfig *config;

/* The range of the document text size, in points: the zoom, the settings dialog and the
 * settings file all keep font_size within it. */
constexpr gint config_min_font_size = 8;
constexpr gint config_max_font_size = 48;

VeltoConfig *config_new(void);
void config_free(VeltoConfig *cfg);
const gchar *config_get_path(void);
gboolean config_load(VeltoConfig *cfg);
gboolean config_save(VeltoConfig *cfg);

G_END_DECLS
