// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* User preferences as config.ini holds them. The application loads them into `config` at start
 * and saves them at the end; the window, its settings dialog, the file watch and the heading
 * colours read that record, while the editor and the rest of the renderer are given what they
 * need. */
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
    /* Kept in the record and in the settings file as they are written; the view always wraps
     * and shows no line numbers, so nothing reads these yet. */
    gboolean line_numbers;
    gboolean word_wrap;
    gboolean auto_reload;
};

extern VeltoConfig *config;

/* The range of the document text size, in points. The zoom and the settings dialog keep
 * font_size within it; a size read from the settings file is kept as it stands, and the
 * stylesheet holds what it uses within the range (past it the layout would take for ever). */
constexpr gint config_min_font_size = 8;
constexpr gint config_max_font_size = 48;

VeltoConfig *config_new(void);
void config_free(VeltoConfig *cfg);
const gchar *config_get_path(void);
gboolean config_load(VeltoConfig *cfg);
gboolean config_save(VeltoConfig *cfg);

G_END_DECLS
