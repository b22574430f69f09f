// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>

#include "window.h"
#include "window-private.h"

#include <algorithm>

#include "config.h"
#include "editor.h"

/* ---- Theme stylesheet and zoom ------------------------------------------------------------ */

namespace {

struct Palette {
    const gchar *bg;
    const gchar *fg;
    const gchar *sel_bg;
    const gchar *search_match_bg;
    const gchar *search_match_fg;
    const gchar *search_current_bg;
    const gchar *search_current_fg;
    /* The bar beside a changed block and the line where text went: at least 3:1 on `bg`. */
    const gchar *change_mark;
};

constexpr Palette light_palette = {"#ffffff", "#111111", "#cfe3ff", "#fff3b0",
                                   "#111111", "#ffd166", "#111111", "#1a5fb4"};
constexpr Palette dark_palette = {"#1e1e1e", "#e8e8e8", "#264f78", "#3e3a12",
                                  "#f4f4e8", "#66551f", "#f4f4e8", "#61afef"};
/* Follows the desktop theme through its named colours. */
constexpr Palette theme_palette = {"@theme_base_color",        "@theme_text_color",
                                   "@theme_selected_bg_color", "@theme_selected_bg_color",
                                   "@theme_selected_fg_color", "@theme_selected_bg_color",
                                   "@theme_selected_fg_color", "@theme_selected_bg_color"};

/* Every colour is a named one defined ahead of the rules, so the rules read the same for every
 * theme and only the definitions change with it. */
constexpr const gchar *stylesheet_rules =
    "textview { font-family: '%s', 'Inter', 'Noto Sans', sans-serif; font-size: %dpt;"
    " padding: 0px; background-color: @orvane_bg; color: @orvane_fg; caret-color: @orvane_fg; }\n"
    "textview text { background-color: @orvane_bg; color: @orvane_fg; caret-color: @orvane_fg; }\n"
    "textview text selection { background-color: @orvane_selection_bg; }\n"
    "scrolledwindow { background-color: @orvane_bg; border: none; }\n"
    "window { background-color: @orvane_bg; }\n"
    ".orvane-table-cell { background-color: @orvane_table_bg; border-style: solid;"
    " border-width: 1px; border-color: @orvane_table_border; }\n"
    /* The labels of our own that sit on the page's colour take its text colour: the theme's
     * label colour is meant for the theme's background, not for a dark page. */
    ".orvane-find-status { color: @orvane_fg; }\n"
    ".orvane-notice { background-color: @orvane_bg; color: @orvane_fg; padding: 4px 12px;"
    " border: 1px solid @orvane_selection_bg; border-top-width: 0px;"
    " border-radius: 0px 0px 6px 6px; }\n"
    ".orvane-table-header-cell { background-color: @orvane_table_header_bg; }\n"
    ".orvane-table-cell label { color: @orvane_table_fg; }\n"
    ".orvane-table-cell.orvane-table-cell-match { background-color: @orvane_search_match_bg; }\n"
    ".orvane-table-cell.orvane-table-cell-match label { color: @orvane_search_match_fg; }\n"
    ".orvane-table-cell.orvane-table-cell-current {"
    " background-color: @orvane_search_current_bg; }\n"
    ".orvane-table-cell.orvane-table-cell-current label { color: @orvane_search_current_fg; }\n";

/* What Ctrl+0 returns to, and what stands for a size below 1 (an unparsable setting loads as
 * 0), which would make the text invisible. */
constexpr gint fallback_font_size = 16;

/* Widened first: a font size read from the settings file can be anything. */
gint font_size_in_range(gint64 size)
{
    return static_cast<gint>(std::clamp<gint64>(size, config_min_font_size, config_max_font_size));
}

GtkCssProvider *css = nullptr;

const Palette &current_palette()
{
    if (g_strcmp0(config->theme, "light") == 0)
        return light_palette;
    if (g_strcmp0(config->theme, "dark") == 0)
        return dark_palette;
    return theme_palette;
}

/* Text tags take no "@name" references; those are looked up in the theme as the text view
 * sees it. NULL when the theme lacks the colour, which leaves the tag uncoloured. */
gchar *concrete_colour(GtkWidget *text_view, const gchar *colour)
{
    if (colour[0] != '@')
        return g_strdup(colour);
    GdkRGBA rgba;
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(text_view), colour + 1, &rgba))
        return nullptr;
    return gdk_rgba_to_string(&rgba);
}

} // namespace

static void update_search_tag_styles(VeltoWindow *self, const gchar *match_bg,
                                     const gchar *match_fg, const gchar *current_bg,
                                     const gchar *current_fg)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(self->editor->buffer);
    GtkWidget *text_view = self->editor->text_view;
    const struct {
        const gchar *tag;
        const gchar *bg;
        const gchar *fg;
    } styles[] = {{"orvane_search_match", match_bg, match_fg},
                  {"orvane_search_current", current_bg, current_fg}};
    for (const auto &style : styles) {
        GtkTextTag *tag = gtk_text_tag_table_lookup(table, style.tag);
        if (tag == nullptr)
            continue;
        g_autofree gchar *bg = concrete_colour(text_view, style.bg);
        g_autofree gchar *fg = concrete_colour(text_view, style.fg);
        g_object_set(tag, "background", bg, "foreground", fg, nullptr);
    }
}

/* What a reload changed takes the palette's selection colour, light enough to read the text
 * through, and its bars and the line where text went the palette's mark colour; a theme
 * without those names leaves the view's own. */
static void update_change_colours(VeltoWindow *self, const Palette &p)
{
    g_autofree gchar *selection = concrete_colour(self->editor->text_view, p.sel_bg);
    g_autofree gchar *current = concrete_colour(self->editor->text_view, p.change_mark);
    GdkRGBA tint;
    GdkRGBA marker;
    if (selection == nullptr || current == nullptr || !gdk_rgba_parse(&tint, selection) ||
        !gdk_rgba_parse(&marker, current))
        return;
    tint.alpha = 0.35;
    velto_editor_set_change_colours(self->editor, &tint, &marker);
}

/* The family goes into the stylesheet as a quoted CSS string: written as it stands, a quote in
 * it would end the string and let the rest of the setting restyle the whole window. */
static std::string css_string_content(const gchar *text)
{
    std::string out;
    for (const gchar *p = text != nullptr ? text : ""; *p != '\0'; p++) {
        const auto c = static_cast<guchar>(*p);
        if (c == '\\' || c == '\'' || c == '"') {
            out += '\\';
            out += *p;
        } else if (c < 0x20 || c == 0x7F) {
            g_autofree gchar *escape = g_strdup_printf("\\%X ", c);
            out += escape;
        } else {
            out += *p;
        }
    }
    return out;
}

gchar *velto_window_build_stylesheet(void)
{
    const Palette &p = current_palette();
    /* The size as read stays in the settings; only what the layout is given is held within the
     * range, so that a size of thousands of points cannot freeze it. */
    const gint size = config->font_size >= 1 ? font_size_in_range(config->font_size)
                                              : fallback_font_size;
    const std::string family = css_string_content(config->font_family);
    /* The table roles share the view's colours and the border its selection colour. */
    const struct {
        const gchar *name;
        const gchar *value;
    } colours[] = {{"orvane_bg", p.bg},
                   {"orvane_fg", p.fg},
                   {"orvane_selection_bg", p.sel_bg},
                   {"orvane_table_bg", p.bg},
                   {"orvane_table_fg", p.fg},
                   {"orvane_table_header_bg", p.bg},
                   {"orvane_table_border", p.sel_bg},
                   {"orvane_search_match_bg", p.search_match_bg},
                   {"orvane_search_match_fg", p.search_match_fg},
                   {"orvane_search_current_bg", p.search_current_bg},
                   {"orvane_search_current_fg", p.search_current_fg}};
    std::string css;
    for (const auto &colour : colours) {
        css += "@define-color ";
        css += colour.name;
        css += ' ';
        css += colour.value;
        css += ";\n";
    }
    g_autofree gchar *rules = g_strdup_printf(stylesheet_rules, family.c_str(), size);
    css += rules;
    return g_strdup(css.c_str());
}

GtkCssProvider *velto_window_get_css_provider(void)
{
    return css;
}

void velto_window_apply_css(VeltoWindow *self)
{
    /* First: the "system" palette reads the colours of the variant this chooses. */
    if (self != nullptr)
        velto_window_follow_colour_scheme(self);
    GdkScreen *screen = gdk_screen_get_default();
    if (css != nullptr) {
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
        g_clear_object(&css);
    }
    css = gtk_css_provider_new();
    g_autofree gchar *text = velto_window_build_stylesheet();
    gtk_css_provider_load_from_data(css, text, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    if (self == nullptr || self->editor == nullptr || self->editor->buffer == nullptr ||
        self->editor->text_view == nullptr)
        return;
    const Palette &p = current_palette();
    update_search_tag_styles(self, p.search_match_bg, p.search_match_fg, p.search_current_bg,
                             p.search_current_fg);
    update_change_colours(self, p);
}

gboolean velto_window_on_text_view_scroll(GtkWidget *, GdkEventScroll *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return FALSE;
    if (event == nullptr || (event->state & GDK_CONTROL_MASK) == 0) {
        self->zoom_accumulator = 0.0;
        return FALSE;
    }
    gint step = 0;
    switch (event->direction) {
    case GDK_SCROLL_UP:
        step = 1;
        break;
    case GDK_SCROLL_DOWN:
        step = -1;
        break;
    case GDK_SCROLL_SMOOTH: {
        const gdouble acc = self->zoom_accumulator + event->delta_y;
        if (acc <= -1.0) {
            step = 1;
        } else if (acc >= 1.0) {
            step = -1;
        } else {
            self->zoom_accumulator = acc;
            return TRUE;
        }
        break;
    }
    default:
        return FALSE;
    }
    /* One event moves one point at most, however far a touchpad flicked. */
    self->zoom_accumulator = 0.0;
    velto_window_zoom_text(self, step);
    return TRUE;
}

static void zoom_text_to(VeltoWindow *self, gint size)
{
    if (size == config->font_size)
        return;
    config->font_size = size;
    velto_editor_keep_place(self->editor);
    velto_window_apply_css(self);
}

void velto_window_zoom_text(VeltoWindow *self, gint step)
{
    /* A size outside the range comes into it at the first step, whichever way. */
    zoom_text_to(self, font_size_in_range(gint64{config->font_size} + step));
}

void velto_window_zoom_text_to_normal(VeltoWindow *self)
{
    zoom_text_to(self, fallback_font_size);
}
