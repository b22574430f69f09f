// SPDX-License-Identifier: GPL-3.0-or-later
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "editor.h"
#include "support.h"
#include "window-private.h"
#include "window.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

// Hands the text view a made-up scroll event and returns whether a handler consumed it. The view
// must be realized, as the event needs its text window. `delta_y` matters for GDK_SCROLL_SMOOTH;
// callers pass 0 with the other directions.
gboolean scroll(GtkWidget *text_view, GdkScrollDirection direction, gdouble delta_y, guint state)
{
    GdkEvent *event =
        new_event(GDK_SCROLL, gtk_text_view_get_window(GTK_TEXT_VIEW(text_view), GTK_TEXT_WINDOW_TEXT),
                  gdk_seat_get_pointer(seat()));
    event->scroll.direction = direction;
    event->scroll.delta_y = delta_y;
    event->scroll.state = static_cast<GdkModifierType>(state);
    // The event is delivered at once, without the main loop, so the caller can check its effects
    // on the next line.
    const gboolean handled = gtk_widget_event(text_view, event);
    gdk_event_free(event);
    return handled;
}

/* Whether `change` released the installed stylesheet (it replaced it, then). Addresses alone
 * cannot tell: the new provider may well reuse the old one's memory. */
bool replaces_stylesheet(const std::function<void()> &change)
{
    // With no stylesheet installed there is nothing to watch: the result is false and `change` is
    // not run.
    gpointer previous = velto_window_get_css_provider();
    if (previous == nullptr)
        return false;
    // GObject sets `previous` to null when the provider goes away, so after `change` null means
    // released. This needs every holder to have dropped its reference; one that was forgotten
    // makes the result false.
    g_object_add_weak_pointer(G_OBJECT(previous), &previous);
    change();
    if (previous == nullptr)
        return true;
    // The provider is still alive and would later write through the address of this local
    // variable, so it has to be unregistered before returning.
    g_object_remove_weak_pointer(G_OBJECT(previous), &previous);
    return false;
}

// Gives the colour as GTK prints it: "rgb(255,255,255)" when opaque, the "rgba(...)" form
// otherwise. Comparing with an "rgb" text therefore checks the opacity as well.
std::string background_of(GtkWidget *widget)
{
    GdkRGBA *rgba = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(widget), GTK_STATE_FLAG_NORMAL,
                          "background-color", &rgba, nullptr);
    g_autofree gchar *text = gdk_rgba_to_string(rgba);
    gdk_rgba_free(rgba);
    return text;
}

// "no tag" and "unset" keep a missing tag apart from a tag without that colour. Neither can equal
// a printed colour, so a failed comparison says which it was.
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

// Asks for the state the context is in now, where background_of asks for the normal state.
std::string colour_of(GtkStyleContext *context, const char *property)
{
    GdkRGBA *rgba = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context), property, &rgba,
                          nullptr);
    if (rgba == nullptr)
        return "none";
    g_autofree gchar *text = gdk_rgba_to_string(rgba);
    gdk_rgba_free(rgba);
    return text;
}

/* The text view draws its text on a "text" node of its own, which has no widget: its style is
 * read through a context for that node's path. */
std::string text_node_colour(GtkWidget *text_view, const char *property)
{
    // A copy, because the path belongs to the widget and is extended below.
    GtkWidgetPath *path = gtk_widget_path_copy(gtk_widget_get_path(text_view));
    gtk_widget_path_append_type(path, GTK_TYPE_TEXT_VIEW);
    // Position -1 is the last element, the one just appended, so the selector "text" matches it
    // inside the text view.
    gtk_widget_path_iter_set_object_name(path, -1, "text");
    GtkStyleContext *context = gtk_style_context_new();
    gtk_style_context_set_path(context, path);
    // Inherited properties such as the text colour come from the parent context; without it the
    // node would miss what is set on the view. The screen, set next, brings in the stylesheets
    // installed for the whole screen.
    gtk_style_context_set_parent(context, gtk_widget_get_style_context(text_view));
    gtk_style_context_set_screen(context, gtk_widget_get_screen(text_view));
    std::string colour = colour_of(context, property);
    g_object_unref(context);
    gtk_widget_path_unref(path);
    return colour;
}

/* A table cell as the renderer builds one: an event box with the cell's classes round a label. */
struct Cell {
    // The cell is never put into a window, so it takes over the box's floating reference itself.
    // Adding the label to the box gives the label its owner.
    explicit Cell(std::initializer_list<const char *> classes)
        : box(GTK_WIDGET(g_object_ref_sink(gtk_event_box_new()))), label(gtk_label_new("cell"))
    {
        for (const char *name : classes)
            gtk_style_context_add_class(gtk_widget_get_style_context(box), name);
        gtk_style_context_add_class(gtk_widget_get_style_context(label), "orvane-table-label");
        gtk_container_add(GTK_CONTAINER(box), label);
    }
    ~Cell()
    {
        // Destroying the box takes the label with it; the unref then drops the reference taken in
        // the constructor.
        gtk_widget_destroy(box);
        g_object_unref(box);
    }
    // A copy would release the same box a second time.
    Cell(const Cell &) = delete;
    Cell &operator=(const Cell &) = delete;

    std::string background() const
    {
        return colour_of(gtk_widget_get_style_context(box), "background-color");
    }
    std::string border() const
    {
        // Reads one side only, standing for the whole border.
        return colour_of(gtk_widget_get_style_context(box), "border-top-color");
    }
    std::string text() const { return colour_of(gtk_widget_get_style_context(label), "color"); }

    GtkWidget *box;
    GtkWidget *label; /* owned by box */
};

// Looks up a colour by the name a stylesheet defined it under. A missing one gives "no " and the
// name, which ThemeWithoutNamedColoursStillLoads compares against.
std::string theme_colour(GtkWidget *widget, const char *name)
{
    GdkRGBA rgba;
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(widget), name, &rgba))
        return std::string("no ") + name;
    g_autofree gchar *text = gdk_rgba_to_string(&rgba);
    return text;
}

/* The family the view's text is drawn in and its size in points, as GTK computed them. */
struct Font {
    std::string family;
    gint points;
};

Font font_of(GtkWidget *widget)
{
    GtkStyleContext *context = gtk_widget_get_style_context(widget);
    PangoFontDescription *font = nullptr;
    gtk_style_context_get(context, gtk_style_context_get_state(context), "font", &font, nullptr);
    // The family is copied into a std::string here, before the font description that owns the text
    // is freed.
    Font out{pango_font_description_get_family(font) != nullptr
                 ? pango_font_description_get_family(font)
                 : "",
             0};
    // Pango stores sizes multiplied by PANGO_SCALE.
    gdouble size = pango_font_description_get_size(font) / gdouble{PANGO_SCALE};
    // An absolute size is in pixels and is turned into points at 72 to the inch: 32 pixels at 96
    // dpi are 32 * 72 / 96 = 24 points.
    if (pango_font_description_get_size_is_absolute(font)) {
        // GDK reports a resolution of -1 when none has been set, in which case 96 is used.
        gdouble dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget));
        size = size * 72.0 / (dpi > 0 ? dpi : 96.0);
    }
    // Rounds to the nearest point, since the conversion can end just below a whole number and a
    // plain cast would then lose one.
    out.points = static_cast<gint>(size + 0.5);
    pango_font_description_free(font);
    return out;
}

/* ---- Stylesheet and zoom --------------------------------------------------------------- */

/* The stylesheet loaded into a provider of its own, checking that GTK finds no fault in it. */
GtkCssProvider *load_without_errors(const gchar *css)
{
    // The caller owns the returned provider. It is not installed anywhere, so loading it does not
    // restyle the program.
    GtkCssProvider *provider = gtk_css_provider_new();
    int errors = 0;
    // Counts the faults GTK reports while parsing. The plus sign turns the lambda into a plain
    // function pointer, which G_CALLBACK needs; the counter is reached through the user data.
    const gulong id = g_signal_connect(
        provider, "parsing-error",
        G_CALLBACK(+[](GtkCssProvider *, GtkCssSection *, GError *, gpointer count) {
            ++*static_cast<int *>(count);
        }),
        &errors);
    EXPECT_TRUE(gtk_css_provider_load_from_data(provider, css, -1, nullptr));
    EXPECT_EQ(errors, 0);
    // The handler points at `errors` on this stack frame, so it must not outlive the function.
    g_signal_handler_disconnect(provider, id);
    return provider;
}

TEST_F(WindowTest, ComputedColoursForEachTheme)
{
    show();
    GtkWidget *view = text_view();
    set_text(&config->theme, nullptr);
    velto_window_apply_css(win_);
    /* What the desktop theme offers, read before our own stylesheet could shadow anything. */
    const std::string base = theme_colour(view, "theme_base_color");
    const std::string text = theme_colour(view, "theme_text_color");
    const std::string selected_bg = theme_colour(view, "theme_selected_bg_color");
    const std::string selected_fg = theme_colour(view, "theme_selected_fg_color");

    // Light and dark have fixed colours. "system", an unknown name and no theme at all must give
    // the same result, taken from the desktop theme; there both kinds of search match share the
    // selection colours.
    const struct {
        const char *theme;
        std::string bg, fg, selection, match_bg, match_fg, current_bg, current_fg;
    } cases[] = {
        {"light", "rgb(255,255,255)", "rgb(17,17,17)", "rgb(207,227,255)", "rgb(255,243,176)",
         "rgb(17,17,17)", "rgb(255,209,102)", "rgb(17,17,17)"},
        {"dark", "rgb(30,30,30)", "rgb(232,232,232)", "rgb(38,79,120)", "rgb(62,58,18)",
         "rgb(244,244,232)", "rgb(102,85,31)", "rgb(244,244,232)"},
        {"system", base, text, selected_bg, selected_bg, selected_fg, selected_bg, selected_fg},
        {"solarized", base, text, selected_bg, selected_bg, selected_fg, selected_bg, selected_fg},
        {nullptr, base, text, selected_bg, selected_bg, selected_fg, selected_bg, selected_fg},
    };
    GtkTextBuffer *buffer = win_->editor->buffer;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.theme != nullptr ? c.theme : "(no theme)");
        set_text(&config->theme, c.theme);
        velto_window_apply_css(win_);

        EXPECT_EQ(background_of(view), c.bg);
        EXPECT_EQ(colour_of(gtk_widget_get_style_context(view), "caret-color"), c.fg);
        EXPECT_EQ(text_node_colour(view, "background-color"), c.bg);
        EXPECT_EQ(text_node_colour(view, "color"), c.fg);
        EXPECT_EQ(background_of(win_->window), c.bg);

        // Cells are built after the stylesheet has been applied. They sit in no window and still
        // get its rules, since it is installed for the whole screen. The border follows the
        // selection colour, not the text.
        const Cell cell({"orvane-table-cell"});
        EXPECT_EQ(cell.background(), c.bg);
        EXPECT_EQ(cell.border(), c.selection);
        EXPECT_EQ(cell.text(), c.fg);
        const Cell header({"orvane-table-cell", "orvane-table-header-cell"});
        EXPECT_EQ(header.background(), c.bg);
        EXPECT_EQ(header.text(), c.fg);
        const Cell match({"orvane-table-cell", "orvane-table-cell-match"});
        EXPECT_EQ(match.background(), c.match_bg);
        EXPECT_EQ(match.text(), c.match_fg);
        const Cell current({"orvane-table-cell", "orvane-table-cell-current"});
        EXPECT_EQ(current.background(), c.current_bg);
        EXPECT_EQ(current.text(), c.current_fg);

        // Text tags are not styled by CSS. Their colours are set separately and have to agree with
        // those of the table cells above.
        EXPECT_EQ(tag_colour(buffer, "orvane_search_match", "background-rgba"), c.match_bg);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_match", "foreground-rgba"), c.match_fg);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_current", "background-rgba"), c.current_bg);
        EXPECT_EQ(tag_colour(buffer, "orvane_search_current", "foreground-rgba"), c.current_fg);
    }
    set_text(&config->theme, "dark");
}

/* A desktop theme need not define the colours the system palette borrows from it. The
 * stylesheet must still load cleanly, with no warning (the tests make warnings fatal), and the
 * search highlight is left uncoloured rather than given a colour the theme never named. */
TEST_F(WindowTest, ThemeWithoutNamedColoursStillLoads)
{
    // GTK searches the user's data directory for themes, under themes/NAME/gtk-3.0/gtk.css.
    g_autofree gchar *dir =
        g_build_filename(g_get_user_data_dir(), "themes", "OrvaneBare", "gtk-3.0", nullptr);
    ASSERT_EQ(g_mkdir_with_parents(dir, 0700), 0);
    g_autofree gchar *sheet = g_build_filename(dir, "gtk.css", nullptr);
    // The sheet is valid but defines no named colours, which is the condition under test.
    ASSERT_TRUE(g_file_set_contents(sheet, "label { padding: 0px; }\n", -1, nullptr));
    /* Put back however the test ends: the other tests in this program share the settings. */
    struct ThemeName {
        ThemeName()
        {
            // Returns a copy of the name, owned by this object until the destructor has put it
            // back.
            g_object_get(gtk_settings_get_default(), "gtk-theme-name", &previous, nullptr);
            g_object_set(gtk_settings_get_default(), "gtk-theme-name", "OrvaneBare", nullptr);
        }
        ~ThemeName()
        {
            g_object_set(gtk_settings_get_default(), "gtk-theme-name", previous, nullptr);
            g_free(previous);
        }
        ThemeName(const ThemeName &) = delete;
        ThemeName &operator=(const ThemeName &) = delete;
        gchar *previous = nullptr;
    } bare;

    show();
    GtkWidget *view = text_view();
    // Checks the premise: if the bare theme had not taken effect, the colours would still be found
    // and the rest would prove nothing.
    ASSERT_EQ(theme_colour(view, "theme_base_color"), "no theme_base_color");
    set_text(&config->theme, "system");
    g_autofree gchar *css = velto_window_build_stylesheet();
    // Loaded separately first, so that parsing errors are counted, before the same settings are
    // applied to the real window.
    g_autoptr(GtkCssProvider) provider = load_without_errors(css);

    velto_window_apply_css(win_);
    EXPECT_EQ(theme_colour(view, "orvane_bg"), "no orvane_bg");
    GtkTextBuffer *buffer = win_->editor->buffer;
    // "unset" and not "no tag": the tags must still exist, only without a colour.
    EXPECT_EQ(tag_colour(buffer, "orvane_search_match", "background-rgba"), "unset");
    EXPECT_EQ(tag_colour(buffer, "orvane_search_current", "foreground-rgba"), "unset");
    /* Light and dark name every colour themselves and need nothing from the theme. */
    set_text(&config->theme, "light");
    velto_window_apply_css(win_);
    EXPECT_EQ(background_of(view), "rgb(255,255,255)");
    EXPECT_EQ(text_node_colour(view, "color"), "rgb(17,17,17)");
    set_text(&config->theme, "dark");
}

TEST_F(WindowTest, FontSizeBelowOneStillGivesReadableText)
{
    show();
    config->font_size = 0;
    velto_window_apply_css(win_);
    EXPECT_EQ(font_of(text_view()).points, 16);
    EXPECT_EQ(config->font_size, 0);
    set_text(&config->font_family, "Noto Serif");
    config->font_size = 23;
    velto_window_apply_css(win_);
    const Font custom = font_of(text_view());
    // The chosen family leads a list of fallbacks, so a machine without that font still has others
    // to try.
    EXPECT_EQ(custom.family, "Noto Serif,Inter,Noto Sans,sans-serif");
    EXPECT_EQ(custom.points, 23);
}

/* A size in the settings file stays as it is written until the reader zooms: the text is drawn
 * within 8 to 48 points meanwhile, and the first step, either way, lands inside that range. */
TEST_F(WindowTest, FontSizeFromTheFileIsKeptUntilAZoomStep)
{
    // `drawn` is checked before any notch is turned and `saved` after the app has closed. From 20,
    // two notches down save 18. From 70, one notch down saves 48 and not 69, and from 3, one notch
    // up saves 8 and not 4.
    const struct {
        gint in_file;
        std::vector<GdkScrollDirection> notches;
        gint drawn;
        gint saved;
    } cases[] = {
        {70, {}, 48, 70},
        {70, {GDK_SCROLL_DOWN}, 48, 48},
        {3, {}, 8, 3},
        {3, {GDK_SCROLL_UP}, 8, 8},
        {200, {GDK_SCROLL_UP}, 48, 48},
        {5, {GDK_SCROLL_DOWN}, 8, 8},
        {20, {GDK_SCROLL_DOWN, GDK_SCROLL_DOWN}, 20, 18},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("font_size=" + std::to_string(c.in_file) + ", " +
                     std::to_string(c.notches.size()) + " notches");
        // The running app has read its settings already, so it is replaced by one that starts with
        // the new file in place.
        velto_app_free(app_);
        const std::string text = "[Appearance]\nfont_size=" + std::to_string(c.in_file) + "\n";
        ASSERT_TRUE(g_file_set_contents(config_get_path(), text.c_str(), -1, nullptr));
        app_ = velto_app_new();
        // Registering emits the application's startup signal, which otherwise happens when the
        // application is run.
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_->gtk_app), nullptr, nullptr));
        show();
        EXPECT_EQ(config->font_size, c.in_file);
        EXPECT_EQ(font_of(text_view()).points, c.drawn);
        for (GdkScrollDirection notch : c.notches)
            EXPECT_TRUE(scroll(text_view(), notch, 0, GDK_CONTROL_MASK));
        velto_app_free(app_);
        g_autoptr(GKeyFile) saved = g_key_file_new();
        // Read back only after the app has been freed, so that a save made on the way out is
        // counted too.
        ASSERT_TRUE(g_key_file_load_from_file(saved, config_get_path(), G_KEY_FILE_NONE, nullptr));
        EXPECT_EQ(g_key_file_get_integer(saved, "Appearance", "font_size", nullptr), c.saved);
        // The next round begins by freeing `app_`, so it must point at a live app again.
        app_ = velto_app_new();
    }
}

/* A font family from the settings file stays a family, whatever it holds: a quote in it must
 * not end the string and restyle the window. */
TEST_F(WindowTest, AFontFamilyCannotRestyleTheWindow)
{
    // The quote would end the string and the brace the rule, so that the window rule after them
    // took effect. The final backslash and newline test the end of the text: one could swallow the
    // closing quote, the other break the string.
    set_text(&config->font_family, "Evil'; } window { background-color: #FF0000; } x { a: '\\\n");
    g_autofree gchar *css = velto_window_build_stylesheet();
    g_autoptr(GtkCssProvider) provider = load_without_errors(css);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkStyleContext *style = gtk_widget_get_style_context(window);
    // The provider is attached to this one window, at a priority above the theme and the
    // application, so a red background that got through would win and be seen.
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

/* The tint of a reload's changes follows the theme, and the text stays readable through it. */
TEST_F(WindowTest, ChangeTintFollowsTheTheme)
{
    show();
    GtkTextTag *tint = gtk_text_tag_table_lookup(
        gtk_text_buffer_get_tag_table(win_->editor->buffer), "orvane_changed");
    ASSERT_NE(tint, nullptr);
    std::vector<GdkRGBA> seen;
    for (const char *theme : {"light", "dark"}) {
        set_text(&config->theme, theme);
        velto_window_apply_css(win_);
        GdkRGBA *colour = nullptr;
        g_object_get(tint, "paragraph-background-rgba", &colour, nullptr);
        ASSERT_NE(colour, nullptr);
        // Above 0 the tint can be seen; below 0.5 more of the page than of the tint shows through.
        EXPECT_GT(colour->alpha, 0.0);
        EXPECT_LT(colour->alpha, 0.5) << theme;
        seen.push_back(*colour);
        gdk_rgba_free(colour);
    }
    // The two entries are the light and the dark tint, in loop order. Equal values would mean that
    // the tag kept its colour when the theme changed.
    EXPECT_FALSE(gdk_rgba_equal(&seen[0], &seen[1]));
}

TEST_F(WindowTest, ExactlyOneStylesheetIsInstalled)
{
    show();
    // Each theme comes up twice, so going back to an earlier one must also build a new stylesheet
    // and release the one before.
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
    // Without a window the stylesheet must still be rebuilt and installed, since it belongs to the
    // screen and not to a window.
    EXPECT_TRUE(replaces_stylesheet([] { velto_window_apply_css(nullptr); }));
    EXPECT_NE(velto_window_get_css_provider(), nullptr);
}

TEST_F(WindowTest, ControlWheelZooms)
{
    show();
    // One scroll event and the state expected right after it. A negative `delta_y` zooms in, a
    // positive one zooms out.
    struct Step {
        GdkScrollDirection direction;
        gdouble delta_y;
        guint state;
        gboolean consumed;
        gint size;
        // The part of a step gathered so far from smooth scrolling; it goes back to 0 when a step
        // is taken.
        gdouble accumulator;
    };
    // Three smooth deltas of -0.4 add up to -1.2, which passes one whole step: the size goes from
    // 16 to 17 and the remaining -0.2 is dropped. A single delta of -3.0 is also one step, not
    // three. Scrolling without Control clears a partial 0.6, while sideways scrolling keeps it, so
    // another 0.6 then completes a step.
    const struct {
        const char *what;
        // Starts outside 8 to 48 land on the nearer limit at the first notch: 200 goes to 48, and
        // 0 to 8. A step up from G_MAXINT must give 48 and not overflow.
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
        // A case may end with a partial step, as the plain scrolling one does at 0.6, and that
        // would count towards the next case.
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
    // The last case ends at 15, so this shows that the zoom reached the drawn text and not only
    // the record.
    EXPECT_EQ(font_of(text_view()).points, 15);
}

} // namespace

/* The find bar's count sits on the window's colour and the notice on its own; both must be
 * read in every theme, which the theme's own label colour on a dark page was not. */
TEST_F(WindowTest, OurLabelsCanBeReadInEveryTheme)
{
    show();
    velto_window_show_notice(win_, "3 changes", 5);
    // The widget inside the revealer is the one measured, both for its text colour and for its
    // background.
    GtkWidget *notice = gtk_bin_get_child(GTK_BIN(win_->notice->revealer));
    for (const char *theme : {"dark", "light", "system"}) {
        SCOPED_TRACE(theme);
        set_text(&config->theme, theme);
        velto_window_apply_css(win_);
        const std::string count =
            colour_of(gtk_widget_get_style_context(win_->lbl_search_status), "color");
        // The count is measured against the window's background and the notice below against its
        // own, because those are the surfaces each is drawn on.
        EXPECT_GE(contrast_ratio(count, background_of(win_->window)), 4.5) << count;
        const std::string said = colour_of(gtk_widget_get_style_context(notice), "color");
        EXPECT_GE(contrast_ratio(said, background_of(notice)), 4.5) << said;
    }
    set_text(&config->theme, "dark");
}
