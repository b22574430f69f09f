#include "config.h"

VeltoConfig *config = nullptr;

VeltoConfig *config_new(void)
{
    auto *cfg = g_new0(VeltoConfig, 1);
    cfg->window_x = -1;
    cfg->window_y = -1;
    cfg->window_width = 600;
    cfg->window_height = 700;
    cfg->window_maximized = FALSE;
    cfg->font_family = g_strdup("Cantarell");
    cfg->font_size = 16;
    cfg->theme = g_strdup("dark");
    cfg->h1_color = g_strdup("#61AFEF");
    cfg->h2_color = g_strdup("#C678DD");
    cfg->h3_color = g_strdup("#E5C07B");
    cfg->list_bullet_color = g_strdup("#61AFEF");
    cfg->line_numbers = FALSE;
    cfg->word_wrap = TRUE;
    cfg->auto_reload = TRUE;
    return cfg;
}

void config_free(VeltoConfig *cfg)
{
    if (cfg == nullptr)
        return;
    g_free(cfg->font_family);
    g_free(cfg->theme);
    g_free(cfg->h1_color);
    g_free(cfg->h2_color);
    g_free(cfg->h3_color);
    g_free(cfg->list_bullet_color);
    g_free(cfg);
}
