#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "editor.h"
#include "window-private.h"
#include "window.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

gboolean scroll(GtkWidget *text_view, GdkScrollDirection direction, gdouble delta_y, guint state)
{
    GdkEvent *event =
        new_event(GDK_SCROLL, gtk_text_view_get_window(GTK_TEXT_VIEW(text_view), GTK_TEXT_WINDOW_TEXT),
                  gdk_seat_get_pointer(seat()));
    event->scroll.direction = direction;
    event->scroll.delta_y = delta_y;
    event->scroll.state = static_cast<GdkModifierType>(state);
    const gboolean handled = gtk_widget_event(text_view, event);
    gdk_event_free(event);
    return handled;
}

/* Whether `change` released the installed stylesheet (it replaced it, then). Addresses alone
 * cannot tell: the new provider may well reuse the old one's memory. */
bool replaces_stylesheet(const std::function<void()> &change)
{
    gpointer previous = velto_window_get_css_provider();
    if (previous == nullptr)
        return false;
    g_object_add_weak_pointer(G_OBJECT(previous), &previous);
    change();
    if (previous == nullptr)
        return true;
    g_object_remove_weak_pointer(G_OBJECT(previous), &previous);
    return false;
}

std::string background_of(GtkWidget *widget)
{
    GdkRGBA *rgba = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(widget), GTK_STATE_FLAG_NORMAL,
                          "background-color", &rgba, nullptr);
    g_autofree gchar *text = gdk_rgba_to_string(rgba);
    gdk_rgba_free(rgba);
    return text;
}

std::string tag_colour(GtkTextBuffer *buffer, const char *tag_name, const char *property)
{
    GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), tag_name);
    if (tag == nullptr)
        return "no tag";
    GdkRGBA *rgba = nullptr;
    g_object_get(tag, property, &rgba, nullptr);
    if (rgba == nullptr)
        return "unset";
    g_autofree gchar *text = gdk_rgba_to_string(rgba);
    gdk_rgba_free(rgba);
    return text;
}

/* ---- Stylesheet and zoom --------------------------------------------------------------- */

TEST_F(WindowTest, StylesheetForEachTheme)
{
    show();
    set_text(&config->theme, "light");
    g_autofree gchar *light = velto_window_build_stylesheet();
    EXPECT_STREQ(
        light,
        "textview {  font-family: 'Cantarell', 'Inter', 'Noto Sans', sans-serif;  font-size: "
        "16pt;  padding: 0px;  background-color: #ffffff;  color: #111111;  caret-color: "
        "#111111;}textview text {  background-color: #ffffff;  color: #111111;  caret-color: "
        "#111111;}textview text selection {  background-color: #cfe3ff;}scrolledwindow {  "
        "background-color: #ffffff;  border: none;}window {  background-color: "
        "#ffffff;}.orvane-table-cell {  background-color: #ffffff;  border-style: solid;  "
        "border-width: 1px;  border-color: #cfe3ff;}.orvane-table-header-cell {  "
        "background-color: #ffffff;}.orvane-table-cell label {  color: "
        "#111111;}.orvane-table-cell.orvane-table-cell-match {  background-color: "
        "#fff3b0;}.orvane-table-cell.orvane-table-cell-match label {  color: "
        "#111111;}.orvane-table-cell.orvane-table-cell-current {  background-color: "
        "#ffd166;}.orvane-table-cell.orvane-table-cell-current label {  color: #111111;}");

    GdkRGBA selected_bg;
    GdkRGBA selected_fg;
    GtkStyleContext *context = gtk_widget_get_style_context(text_view());
    ASSERT_TRUE(gtk_style_context_lookup_color(context, "theme_selected_bg_color", &selected_bg));
    ASSERT_TRUE(gtk_style_context_lookup_color(context, "theme_selected_fg_color", &selected_fg));
    g_autofree gchar *theme_bg = gdk_rgba_to_string(&selected_bg);
    g_autofree gchar *theme_fg = gdk_rgba_to_string(&selected_fg);

    const struct {
        const char *theme;
        const char *view; /* the textview rule's colours */
        const char *table; /* cell border, then the matched cell's colours */
        std::string match_bg, match_fg, current_bg, current_fg;
    } cases[] = {
        {"light", "background-color: #ffffff;  color: #111111;  caret-color: #111111;",
         "border-color: #cfe3ff;", "rgb(255,243,176)", "rgb(17,17,17)", "rgb(255,209,102)",
         "rgb(17,17,17)"},
        {"dark", "background-color: #1e1e1e;  color: #e8e8e8;  caret-color: #e8e8e8;",
         "border-color: #264f78;", "rgb(62,58,18)", "rgb(244,244,232)", "rgb(102,85,31)",
         "rgb(244,244,232)"},
        {"system",
         "background-color: @theme_base_color;  color: @theme_text_color;  caret-color: "
         "@theme_text_color;",
         "border-color: @theme_selected_bg_color;", theme_bg, theme_fg, theme_bg, theme_fg},
        {"solarized",
         "background-color: @theme_base_color;  color: @theme_text_color;  caret-color: "
         "@theme_text_color;",
         "border-color: @theme_selected_bg_color;", theme_bg, theme_fg, theme_bg, theme_fg},
        {nullptr,
         "background-color: @theme_base_color;  color: @theme_text_color;  caret-color: "
         "@theme_text_color;",
         "border-color: @theme_selected_bg_color;", theme_bg, theme_fg, theme_bg, theme_fg},
    };
    GtkTextBuffer *buffer = win_->editor->buffer;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.theme != nullptr ? c.theme : "(no theme)");
        set_text(&config->theme, c.theme);
        g_autofree gchar *css = velto_window_build_stylesheet();
        const std::string text = css;
        EXPECT_NE(text.find(std::string("sans-serif;  font-size: 16pt;  padding: 0px;  ") + c.view),
                  std::string::npos);
        EXPECT_NE(text.find(c.table), std::string::npos);
        velto_window_apply_css(win_);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_match", "background-rgba"), c.match_bg);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_match", "foreground-rgba"), c.match_fg);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_current", "background-rgba"), c.current_bg);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_current", "foreground-rgba"), c.current_fg);
    }
    set_text(&config->theme, "dark");
}

TEST_F(WindowTest, FontSizeBelowOneStillGivesReadableText)
{
    show();
    config->font_size = 0;
    g_autofree gchar *css = velto_window_build_stylesheet();
    EXPECT_NE(std::string(css).find("font-size: 16pt;"), std::string::npos);
    EXPECT_EQ(config->font_size, 0);
    set_text(&config->font_family, "Noto Serif");
    config->font_size = 23;
    g_autofree gchar *custom = velto_window_build_stylesheet();
    EXPECT_NE(std::string(custom).find("font-family: 'Noto Serif', 'Inter', 'Noto Sans', "
                                       "sans-serif;  font-size: 23pt;"),
              std::string::npos);
}

/* A font family from the settings file stays a family, whatever it holds: a quote in it must
 * not end the string and restyle the window. */
TEST_F(WindowTest, AFontFamilyCannotRestyleTheWindow)
{
    set_text(&config->font_family, "Evil'; } window { background-color: #FF0000; } x { a: '\\\n");
    g_autofree gchar *css = velto_window_build_stylesheet();
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    int errors = 0;
    g_signal_connect(provider, "parsing-error",
                     G_CALLBACK(+[](GtkCssProvider *, GtkCssSection *, GError *, gpointer count) {
                         ++*static_cast<int *>(count);
                     }),
                     &errors);
    EXPECT_TRUE(gtk_css_provider_load_from_data(provider, css, -1, nullptr));
    EXPECT_EQ(errors, 0);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkStyleContext *style = gtk_widget_get_style_context(window);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_USER);
    GdkRGBA *background = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color",
                          &background, nullptr);
    ASSERT_NE(background, nullptr);
    const GdkRGBA red = {1.0, 0.0, 0.0, 1.0};
    EXPECT_FALSE(gdk_rgba_equal(background, &red)) << "the family's text restyled the window";
    gdk_rgba_free(background);
    gtk_widget_destroy(window);
}

TEST_F(WindowTest, ExactlyOneStylesheetIsInstalled)
{
    show();
    const struct {
        const char *theme;
        const char *view_background;
    } steps[] = {{"dark", "rgb(30,30,30)"}, {"light", "rgb(255,255,255)"},
                 {"dark", "rgb(30,30,30)"}, {"light", "rgb(255,255,255)"}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.theme);
        set_text(&config->theme, step.theme);
        /* Released by the screen and by us: the old stylesheet is gone for good. */
        EXPECT_TRUE(replaces_stylesheet([&] { velto_window_apply_css(win_); }));
        EXPECT_EQ(background_of(text_view()), step.view_background);
    }
    EXPECT_TRUE(replaces_stylesheet([] { velto_window_apply_css(nullptr); }));
    EXPECT_NE(velto_window_get_css_provider(), nullptr);
}

TEST_F(WindowTest, ControlWheelZooms)
{
    show();
    struct Step {
        GdkScrollDirection direction;
        gdouble delta_y;
        guint state;
        gboolean consumed;
        gint size;
        gdouble accumulator;
    };
    const struct {
        const char *what;
        gint start;
        std::vector<Step> steps;
    } cases[] = {
        {"up and down", 16,
         {{GDK_SCROLL_UP, 0, GDK_CONTROL_MASK, TRUE, 17, 0},
          {GDK_SCROLL_DOWN, 0, GDK_CONTROL_MASK, TRUE, 16, 0}}},
        {"at the largest size", 48, {{GDK_SCROLL_UP, 0, GDK_CONTROL_MASK, TRUE, 48, 0}}},
        {"at the smallest size", 8, {{GDK_SCROLL_DOWN, 0, GDK_CONTROL_MASK, TRUE, 8, 0}}},
        {"too large from the file", 200, {{GDK_SCROLL_DOWN, 0, GDK_CONTROL_MASK, TRUE, 48, 0}}},
        {"too small from the file", 5, {{GDK_SCROLL_UP, 0, GDK_CONTROL_MASK, TRUE, 8, 0}}},
        {"unparsable in the file", 0, {{GDK_SCROLL_DOWN, 0, GDK_CONTROL_MASK, TRUE, 8, 0}}},
        {"largest integer", G_MAXINT, {{GDK_SCROLL_UP, 0, GDK_CONTROL_MASK, TRUE, 48, 0}}},
        {"smooth steps add up", 16,
         {{GDK_SCROLL_SMOOTH, -0.4, GDK_CONTROL_MASK, TRUE, 16, -0.4},
          {GDK_SCROLL_SMOOTH, -0.4, GDK_CONTROL_MASK, TRUE, 16, -0.8},
          {GDK_SCROLL_SMOOTH, -0.4, GDK_CONTROL_MASK, TRUE, 17, 0}}},
        {"one flick is one step", 16,
         {{GDK_SCROLL_SMOOTH, -3.0, GDK_CONTROL_MASK, TRUE, 17, 0},
          {GDK_SCROLL_SMOOTH, 2.5, GDK_CONTROL_MASK, TRUE, 16, 0}}},
        {"plain scrolling drops a partial step", 16,
         {{GDK_SCROLL_SMOOTH, 0.6, GDK_CONTROL_MASK, TRUE, 16, 0.6},
          {GDK_SCROLL_SMOOTH, 0.6, 0, FALSE, 16, 0},
          {GDK_SCROLL_SMOOTH, 0.6, GDK_CONTROL_MASK, TRUE, 16, 0.6}}},
        {"sideways is passed on", 16,
         {{GDK_SCROLL_SMOOTH, 0.6, GDK_CONTROL_MASK, TRUE, 16, 0.6},
          {GDK_SCROLL_LEFT, 0, GDK_CONTROL_MASK, FALSE, 16, 0.6},
          {GDK_SCROLL_RIGHT, 0, GDK_CONTROL_MASK, FALSE, 16, 0.6},
          {GDK_SCROLL_SMOOTH, 0.6, GDK_CONTROL_MASK, TRUE, 15, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        config->font_size = c.start;
        win_->zoom_accumulator = 0.0;
        for (const Step &step : c.steps) {
            const gint before = config->font_size;
            gboolean consumed = FALSE;
            const bool replaced = replaces_stylesheet([&] {
                consumed = scroll(text_view(), step.direction, step.delta_y, step.state);
            });
            EXPECT_EQ(consumed, step.consumed);
            EXPECT_EQ(config->font_size, step.size);
            EXPECT_DOUBLE_EQ(win_->zoom_accumulator, step.accumulator);
            /* A new stylesheet exactly when the size changed. */
            EXPECT_EQ(replaced, step.size != before);
        }
    }
    g_autofree gchar *css = velto_window_build_stylesheet();
    EXPECT_NE(std::string(css).find("font-size: 15pt;"), std::string::npos);
}

} // namespace
