// SPDX-License-Identifier: GPL-3.0-or-later
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app.h"
#include "app_session.h"
#include "config.h"
#include "editor-private.h"
#include "editor.h"
#include "support.h"
#include "window-private.h"
#include "window.h"
#include "window_session.h"

namespace {

using orvane_test::run_until;

/* The control column of the dialog's grid, by row. */
enum Row { theme_row = 0, font_row, size_row, auto_reload_row, separator_row, h1_row };

// Returns the first grid among the direct children of the content area, or null when there is
// none. The widget is borrowed: it stays owned by the dialog.
GtkGrid *dialog_grid(GtkDialog *dialog)
{
    // The automatic cleanup frees the list cells alone; the widgets in them belong to the
    // container.
    g_autoptr(GList) children =
        gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
    for (GList *l = children; l != nullptr; l = l->next) {
        if (GTK_IS_GRID(l->data))
            return GTK_GRID(l->data);
    }
    return nullptr;
}

// Looks in column 1, where the controls stand beside their captions. For a row whose widget spans
// both columns this is the same widget that column 0 gives, and for an empty cell it is null.
GtkWidget *control(GtkDialog *dialog, int row)
{
    return gtk_grid_get_child_at(dialog_grid(dialog), 1, row);
}

// The check button is found through data attached to the dialog, so callers do not depend on its
// place in the grid. DialogIsBuiltAsItIsShown checks that this pointer and the grid cell name the
// same widget.
GtkToggleButton *auto_reload_toggle(GtkDialog *dialog)
{
    return GTK_TOGGLE_BUTTON(g_object_get_data(G_OBJECT(dialog), "orvane-auto-reload-toggle"));
}

std::string active_text(GtkWidget *combo)
{
    // GTK returns a newly allocated copy, or null when no entry is active. Null has to be turned
    // into an empty string here, because a std::string cannot be built from it.
    g_autofree gchar *text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    return text != nullptr ? text : "";
}

GdkRGBA button_colour(GtkWidget *button)
{
    GdkRGBA rgba;
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(button), &rgba);
    return rgba;
}

/* What the user does in the colour chooser: a colour picked and confirmed. */
void pick_colour(GtkWidget *button, const char *spec)
{
    GdkRGBA rgba;
    // A failed ASSERT leaves only this helper, so the caller would go on with the colour not
    // picked.
    ASSERT_TRUE(gdk_rgba_parse(&rgba, spec));
    gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(button), &rgba);
    // Setting the colour from code does not emit "color-set", which GTK keeps for a choice made by
    // the user. Without this line, handlers of that signal would not hear of the new colour.
    g_signal_emit_by_name(button, "color-set");
}

// Tells the settings dialog from other toplevels by type, visibility and title, and returns null
// while none matches. drive_dialog relies on that null to wait, and use_settings_dialog to see
// that the dialog has gone.
GtkDialog *find_settings_dialog()
{
    g_autoptr(GList) toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l != nullptr; l = l->next) {
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
            g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Orvane Settings") == 0)
            return GTK_DIALOG(l->data);
    }
    return nullptr;
}

// Shared between use_settings_dialog, on whose stack it lives, and the idle callback, which gets
// its address. `ran` also tells whether the idle source has already ended by itself.
struct DialogDriver {
    std::function<gint(GtkDialog *)> act;
    bool ran = false;
};

// Idle callback that runs inside the dialog's own main loop. It stays installed until the dialog
// is visible, then acts on it once and removes itself.
gboolean drive_dialog(gpointer data)
{
    auto *driver = static_cast<DialogDriver *>(data);
    GtkDialog *dialog = find_settings_dialog();
    if (dialog == nullptr)
        return G_SOURCE_CONTINUE;
    // From here on the callback ends with G_SOURCE_REMOVE, so `ran` being true means that nobody
    // else may remove the source.
    driver->ran = true;
    /* 0: `act` has made the dialog respond by itself, as the reader would. */
    if (const gint response = driver->act(dialog); response != 0)
        gtk_dialog_response(dialog, response);
    return G_SOURCE_REMOVE;
}

/* Clicks the settings button; while the modal dialog runs, `act` sees it and returns the
 * response it then gets, or 0 when it has left the dialog itself. */
void use_settings_dialog(VeltoWindow *window, std::function<gint(GtkDialog *)> act)
{
    DialogDriver driver{std::move(act)};
    // The callback is queued before the click, because the click does not return until the dialog
    // has closed. Queued afterwards, it would come too late to answer the dialog.
    const guint source = g_idle_add(drive_dialog, &driver);
    gtk_button_clicked(GTK_BUTTON(window->btn_settings));
    // Only a source that never met a dialog is still installed. It must go before `driver` leaves
    // scope, since it holds its address; removing one that has already ended would make GLib
    // complain.
    if (!driver.ran)
        g_source_remove(source);
    EXPECT_TRUE(driver.ran) << "no settings dialog ran";
    EXPECT_EQ(find_settings_dialog(), nullptr) << "the dialog outlived its response";
}

/* What a fresh record holds after loading the settings file, starting from `start`: only a
 * value in the file can turn it. */
gboolean loaded_auto_reload(gboolean start)
{
    // A separate record is loaded, so the live `config` is not touched. Callers pass the opposite
    // of what they expect: starting from TRUE, a result of FALSE must have come from the file.
    VeltoConfig *fresh = config_new();
    fresh->auto_reload = start;
    config_load(fresh);
    const gboolean value = fresh->auto_reload;
    config_free(fresh);
    return value;
}

/* A document is open and watched. */
class Settings : public orvane_test::AppSession {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns from that function only, hence the check that
        // follows before `self` is used.
        AppSession::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(velto_app_open_file(self, dir.write("doc.md", "# Doc\n\n- item\n").c_str()));
        ASSERT_NE(self->file_monitor, nullptr);
        // The render scheduled by opening the file has to finish first. The tests can then read
        // heading tags that are in place, and take a later nonzero id for a newly scheduled
        // render.
        ASSERT_TRUE(run_until([&] { return self->editor->markdown_idle_id == 0; }));
    }
    VeltoWindow *window() const { return self->window; }
    // Replaces an owned string field. The old value is freed before the new one is copied, so
    // `value` must not point into the field itself.
    void set_string(gchar **field, const char *value)
    {
        g_free(*field);
        *field = g_strdup(value);
    }
    // Reads a tag's foreground from the open document's buffer. The tag must exist and have a
    // foreground set, because neither lookup is checked. GObject hands out an allocated copy,
    // which is freed once the value has been taken.
    GdkRGBA tag_colour(const char *name) const
    {
        GtkTextTag *tag =
            gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(self->editor->buffer), name);
        GdkRGBA *rgba = nullptr;
        g_object_get(tag, "foreground-rgba", &rgba, nullptr);
        const GdkRGBA copy = *rgba;
        gdk_rgba_free(rgba);
        return copy;
    }
};

TEST_F(Settings, DialogIsBuiltAsItIsShown)
{
    // The dialog is created but not run, so there is no nested main loop and no idle callback to
    // drive it. The test therefore has to destroy it itself.
    GtkWidget *dialog = velto_window_create_settings_dialog(self);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Orvane Settings");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window()->window));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_TRUE(gtk_window_get_destroy_with_parent(GTK_WINDOW(dialog)));

    // Indexed by grid row. A null entry stands for a row without a caption, here rows 3 and 4,
    // where one widget fills both columns.
    const char *captions[] = {"Theme:", "Font:", "Font Size:", nullptr, nullptr,
                              "Heading 1:", "Heading 2:", "Heading 3:", "List bullet:"};
    GtkGrid *grid = dialog_grid(GTK_DIALOG(dialog));
    ASSERT_NE(grid, nullptr);
    for (int row = 0; row < 9; row++) {
        SCOPED_TRACE(row);
        GtkWidget *left = gtk_grid_get_child_at(grid, 0, row);
        ASSERT_NE(left, nullptr);
        if (captions[row] != nullptr) {
            ASSERT_TRUE(GTK_IS_LABEL(left));
            EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(left)), captions[row]);
        } else {
            /* The check button and the separator span both columns. */
            EXPECT_EQ(gtk_grid_get_child_at(grid, 1, row), left);
        }
    }
    EXPECT_EQ(GTK_WIDGET(auto_reload_toggle(GTK_DIALOG(dialog))),
              gtk_grid_get_child_at(grid, 0, auto_reload_row));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(auto_reload_toggle(GTK_DIALOG(dialog)))),
                 "Automatically reload changed files");
    EXPECT_TRUE(GTK_IS_SEPARATOR(gtk_grid_get_child_at(grid, 0, separator_row)));
    for (const auto &[response, label] :
         {std::pair{GTK_RESPONSE_CANCEL, "_Cancel"}, std::pair{GTK_RESPONSE_APPLY, "_Apply"}}) {
        GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        ASSERT_NE(button, nullptr);
        // The label comes back with its mnemonic underscore, so the expected texts contain it as
        // well.
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), label);
    }
    // GTK keeps its own reference to a toplevel window until it is destroyed, so dropping the
    // pointer would leave the dialog in the toplevel list.
    gtk_widget_destroy(dialog);
}

/* Opening and applying without touching a control keeps every value, including those the
 * controls cannot show. */
TEST_F(Settings, InitialValuesAndApplyWithoutEdits)
{
    // The first three rows hold values the controls can show, including both ends of the size
    // range, 8 and 48. In the last two the control falls back: size 200 is shown as 48 and 3 as 8,
    // and "Light" is not taken for "light", so "dark" is shown.
    const struct {
        const char *theme;
        const char *family;
        gint size;
        const char *shown_theme;
        const char *shown_family;
        gint shown_size;
    } cases[] = {
        {"dark", "Cantarell", 16, "dark", "Cantarell", 16},
        {"light", "Noto Sans", 8, "light", "Noto Sans", 8},
        {"system", "Monospace", 48, "system", "Monospace", 48},
        {"solarized", "Comic Sans", 200, "dark", "Cantarell", 48},
        {"Light", "monospace", 3, "dark", "Cantarell", 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.theme);
        set_string(&config->theme, c.theme);
        set_string(&config->font_family, c.family);
        config->font_size = c.size;
        use_settings_dialog(window(), [&](GtkDialog *dialog) {
            EXPECT_EQ(active_text(control(dialog, theme_row)), c.shown_theme);
            EXPECT_EQ(active_text(control(dialog, font_row)), c.shown_family);
            EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(control(dialog, size_row))),
                      c.shown_size);
            EXPECT_TRUE(gtk_toggle_button_get_active(auto_reload_toggle(dialog)));
            return GTK_RESPONSE_APPLY;
        });
        // Compared with the original values and not the shown ones: after Apply the fourth case
        // must still hold 200, although the spin button said 48.
        EXPECT_STREQ(config->theme, c.theme);
        EXPECT_STREQ(config->font_family, c.family);
        EXPECT_EQ(config->font_size, c.size);
        EXPECT_TRUE(config->auto_reload);
    }
}

TEST_F(Settings, ColourFieldsThatAreNotColoursAreLeftAlone)
{
    GtkWidget *fresh = gtk_color_button_new();
    // The colour a new button has before anyone sets it. A field that cannot be parsed must leave
    // its button at this colour.
    const GdkRGBA own = button_colour(fresh);
    // A new widget carries a floating reference. Taking it over and then dropping it frees the
    // button, which was never put into a container.
    g_object_ref_sink(fresh);
    g_object_unref(fresh);

    set_string(&config->h1_color, "red");
    set_string(&config->h2_color, "not a colour");
    set_string(&config->h3_color, "");
    set_string(&config->list_bullet_color, "#12");
    use_settings_dialog(window(), [&](GtkDialog *dialog) {
        const GdkRGBA red = {1.0, 0.0, 0.0, 1.0};
        const GdkRGBA h1 = button_colour(control(dialog, h1_row));
        EXPECT_TRUE(gdk_rgba_equal(&h1, &red));
        // With h1_row at 5 this covers rows 6 to 8: the second and third headings and the list
        // bullet, whose fields hold no valid colour.
        for (int row = h1_row + 1; row <= h1_row + 3; row++) {
            SCOPED_TRACE(row);
            const GdkRGBA shown = button_colour(control(dialog, row));
            EXPECT_TRUE(gdk_rgba_equal(&shown, &own));
        }
        return GTK_RESPONSE_CANCEL;
    });
    EXPECT_STREQ(config->h1_color, "red");
    EXPECT_STREQ(config->h2_color, "not a colour");
    EXPECT_STREQ(config->h3_color, "");
    EXPECT_STREQ(config->list_bullet_color, "#12");
}

/* Edits reach the record at once, so that Apply finds them there; every other way out of the
 * dialog puts back what it changed, saves nothing, re-applies nothing and drops the
 * automatic-reload choice. */
TEST_F(Settings, LeavingWithoutApplyRestoresWhatTheDialogChanged)
{
    // Cancel returns a response for drive_dialog to send. The other two make GTK close the dialog
    // and return 0, so that no second response is sent to it.
    const struct {
        const char *what;
        std::function<gint(GtkDialog *)> leave;
    } ways[] = {
        {"Cancel", [](GtkDialog *) { return static_cast<gint>(GTK_RESPONSE_CANCEL); }},
        {"Escape",
         [](GtkDialog *dialog) {
             orvane_test::press_key(GTK_WIDGET(dialog), GDK_KEY_Escape);
             return 0;
         }},
        {"closing the dialog",
         [](GtkDialog *dialog) {
             gtk_window_close(GTK_WINDOW(dialog));
             return 0;
         }},
    };
    // Pointers to members let one loop check the six string fields before, during and after the
    // dialog. The font size is an integer and is checked on its own.
    const struct {
        gchar *VeltoConfig::*field;
        const char *before;
        const char *edited;
    } texts[] = {
        {&VeltoConfig::theme, "dark", "light"},
        {&VeltoConfig::font_family, "Cantarell", "Roboto"},
        {&VeltoConfig::h1_color, "#61AFEF", "#FF0000"},
        {&VeltoConfig::h2_color, "not a colour", "#FF0000"},
        {&VeltoConfig::h3_color, "#E5C07B", "#FF0000"},
        {&VeltoConfig::list_bullet_color, "#61AFEF", "#804000"},
    };
    // A text that is no colour shows that the string itself is put back: a value read from the
    // colour button could not give "not a colour" again.
    set_string(&config->h2_color, "not a colour");
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        /* Both held, so that a replacement could not be given the same address. */
        g_autoptr(GtkCssProvider) provider =
            GTK_CSS_PROVIDER(g_object_ref(velto_window_get_css_provider()));
        g_autoptr(GFileMonitor) monitor = G_FILE_MONITOR(g_object_ref(self->file_monitor));
        // Two texts are kept: what is installed now, and what the current settings would produce.
        // A field left unrestored would change only the second until the next restyle.
        g_autofree gchar *stylesheet = gtk_css_provider_to_string(provider);
        g_autofree gchar *built = velto_window_build_stylesheet();
        const GdkRGBA h1_before = tag_colour("h1");

        use_settings_dialog(window(), [&](GtkDialog *dialog) {
            // Entry 1 of the theme list has to be "light" and entry 4 of the font list "Roboto",
            // as the `edited` column expects.
            gtk_combo_box_set_active(GTK_COMBO_BOX(control(dialog, theme_row)), 1);
            gtk_combo_box_set_active(GTK_COMBO_BOX(control(dialog, font_row)), 4);
            gtk_spin_button_set_value(GTK_SPIN_BUTTON(control(dialog, size_row)), 20);
            for (int row = h1_row; row <= h1_row + 3; row++)
                pick_colour(control(dialog, row), "#FF0000");
            // The bullet colour is picked twice in one dialog. The later pick must win, 128 and 64
            // giving 80 and 40 in hex, so #804000. Leaving must still go back to the value from
            // before the first pick.
            pick_colour(control(dialog, h1_row + 3), "rgb(128,64,0)");
            for (const auto &text : texts)
                EXPECT_STREQ(config->*text.field, text.edited);
            EXPECT_EQ(config->font_size, 20);

            /* The check button alone changes nothing, whatever its state. */
            for (const gboolean active : {gboolean{FALSE}, gboolean{TRUE}, gboolean{FALSE}}) {
                gtk_toggle_button_set_active(auto_reload_toggle(dialog), active);
                EXPECT_TRUE(config->auto_reload);
            }
            return way.leave(dialog);
        });

        for (const auto &text : texts)
            EXPECT_STREQ(config->*text.field, text.before);
        EXPECT_EQ(config->font_size, 16);
        EXPECT_TRUE(config->auto_reload);
        // Compares addresses: had the file been watched afresh, the monitor would be another
        // object, since the old one is still held here.
        EXPECT_EQ(self->file_monitor, monitor);
        EXPECT_EQ(velto_window_get_css_provider(), provider);
        g_autofree gchar *stylesheet_after = gtk_css_provider_to_string(provider);
        EXPECT_STREQ(stylesheet_after, stylesheet);
        /* What the next restyle (a zoom step, say) would install. */
        g_autofree gchar *built_after = velto_window_build_stylesheet();
        EXPECT_STREQ(built_after, built);
        const GdkRGBA h1_after = tag_colour("h1");
        EXPECT_TRUE(gdk_rgba_equal(&h1_after, &h1_before));
        // The check holds only as long as nothing has written the settings file earlier in the
        // test, so no way of leaving may save, nor the plain Cancel at the end of each round.
        EXPECT_FALSE(g_file_test(config_get_path(), G_FILE_TEST_EXISTS)) << "saved";

        /* The next dialog starts from the settings as they were. */
        use_settings_dialog(window(), [&](GtkDialog *dialog) {
            EXPECT_EQ(active_text(control(dialog, theme_row)), "dark");
            EXPECT_EQ(active_text(control(dialog, font_row)), "Cantarell");
            EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(control(dialog, size_row))),
                      16);
            EXPECT_TRUE(gtk_toggle_button_get_active(auto_reload_toggle(dialog)));
            return GTK_RESPONSE_CANCEL;
        });
    }
}

TEST_F(Settings, ApplyReappliesSavesAndRewatches)
{
    use_settings_dialog(window(), [&](GtkDialog *dialog) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(control(dialog, theme_row)), 1);
        pick_colour(control(dialog, h1_row), "#FF0000");
        gtk_toggle_button_set_active(auto_reload_toggle(dialog), FALSE);
        return GTK_RESPONSE_APPLY;
    });
    EXPECT_FALSE(config->auto_reload);
    // With automatic reload switched off, both the monitor and the file it watched must be gone,
    // although the document stays open.
    EXPECT_EQ(self->file_monitor, nullptr);
    EXPECT_EQ(self->watched_file, nullptr);
    // Starts from TRUE, so that FALSE proves the choice was written to the file and not only set
    // in memory.
    EXPECT_FALSE(loaded_auto_reload(TRUE));
    /* The light palette's background, as the view computes it from the new stylesheet. */
    GdkRGBA *background = nullptr;
    // The style context returns an allocated colour, which is freed below.
    gtk_style_context_get(gtk_widget_get_style_context(self->editor->text_view),
                          GTK_STATE_FLAG_NORMAL, "background-color", &background, nullptr);
    ASSERT_NE(background, nullptr);
    const GdkRGBA white = {1.0, 1.0, 1.0, 1.0};
    EXPECT_TRUE(gdk_rgba_equal(background, &white));
    gdk_rgba_free(background);
    const GdkRGBA red = {1.0, 0.0, 0.0, 1.0};
    const GdkRGBA h1 = tag_colour("h1");
    EXPECT_TRUE(gdk_rgba_equal(&h1, &red));
    // SetUp waited for this id to become 0, so a nonzero value means that Apply asked for another
    // render.
    EXPECT_NE(self->editor->markdown_idle_id, 0u) << "no render was scheduled";

    // The second round goes the other way: the box must open unticked, and ticking it must bring a
    // monitor back for the document that is already open.
    use_settings_dialog(window(), [&](GtkDialog *dialog) {
        EXPECT_FALSE(gtk_toggle_button_get_active(auto_reload_toggle(dialog)));
        gtk_toggle_button_set_active(auto_reload_toggle(dialog), TRUE);
        return GTK_RESPONSE_APPLY;
    });
    EXPECT_TRUE(config->auto_reload);
    EXPECT_NE(self->file_monitor, nullptr);
    EXPECT_TRUE(loaded_auto_reload(FALSE));
}

TEST(SettingsColours, RgbaToHex)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Channels are clamped to 0..1, scaled to 255 and rounded: 0.5 gives 127.5, so 80, and 0.25
    // gives 63.75, so 40. 1.5 becomes FF, -0.2 becomes 00, and so does NaN. Alpha is ignored: a
    // fully transparent blue is still #0000FF.
    const struct {
        GdkRGBA rgba;
        const char *hex;
    } cases[] = {
        {{1.0, 0.0, 0.0, 1.0}, "#FF0000"},
        {{0.5, 0.25, 0.0, 1.0}, "#804000"},
        {{0.0, 0.0, 1.0, 0.0}, "#0000FF"},
        {{1.5, -0.2, 1.0000001, 1.0}, "#FF00FF"},
        {{0.999, 0.001, 0.5, 1.0}, "#FF0080"},
        {{nan, 0.2, 0.8, 1.0}, "#0033CC"},
    };
    for (const auto &c : cases) {
        g_autofree gchar *hex = velto_window_rgba_to_hex(&c.rgba);
        EXPECT_STREQ(hex, c.hex) << c.rgba.red << " " << c.rgba.green << " " << c.rgba.blue;
    }
}

} // namespace

/* A re-render the reader did not ask for leaves them at the same words: Apply with nothing
 * changed, Apply with a new theme or font, and a zoom step. */
TEST_F(Settings, ApplyAndZoomKeepTheReadersPlace)
{
    // Long enough to be many times the height of the window, so that there is a place in the
    // middle to lose.
    std::string text = "# Long\n\n";
    for (int i = 0; i < 400; i++)
        text += "Paragraph " + std::to_string(i) + " with enough words to wrap once or twice "
                "in a window of the usual size, so lines differ.\n\n";
    ASSERT_TRUE(velto_app_open_file(self, dir.write("long.md", text).c_str()));
    GtkWidget *view = self->editor->text_view;
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    // The values that have to settle before a position means anything: the document's height, the
    // scroll position and the id of a pending render. Without the id, a render still waiting could
    // pass for a finished one.
    auto layout = [&] {
        return std::vector<double>{gtk_adjustment_get_upper(vadj), gtk_adjustment_get_value(vadj),
                                   double(self->editor->markdown_idle_id)};
    };
    ASSERT_TRUE(orvane_test::run_until_stable(layout));
    // Well away from both ends, so that a jump to the top or the bottom would land on other words.
    gtk_adjustment_set_value(vadj, gtk_adjustment_get_upper(vadj) * 0.4);
    ASSERT_TRUE(orvane_test::run_until_stable(layout));
    const gint top = velto_editor_top_place(GTK_TEXT_VIEW(view)).offset;
    // Makes sure the view did scroll. At offset 0 a view thrown back to the top would pass the
    // checks below.
    ASSERT_GT(top, 1000);

    const struct {
        const char *what;
        std::function<void()> change;
    } cases[] = {
        {"apply unchanged", [&] { use_settings_dialog(window(), [](GtkDialog *) {
              return static_cast<gint>(GTK_RESPONSE_APPLY); }); }},
        {"apply a theme and a font", [&] { use_settings_dialog(window(), [&](GtkDialog *) {
              // The record is written directly instead of through the combo boxes, since edits
              // made in the dialog land there before Apply uses them.
              set_string(&config->theme, "light");
              set_string(&config->font_family, "DejaVu Serif");
              return static_cast<gint>(GTK_RESPONSE_APPLY); }); }},
        {"zoom in", [&] { orvane_test::press_key(window()->window, GDK_KEY_plus,
                                                  GDK_CONTROL_MASK); }},
    };
    for (const auto &c : cases) {
        // The cases build on each other, yet all are compared with the same starting place, so
        // small shifts that add up would show too.
        SCOPED_TRACE(c.what);
        c.change();
        ASSERT_TRUE(orvane_test::run_until_stable(layout));
        const gint now = velto_editor_top_place(GTK_TEXT_VIEW(view)).offset;
        /* The same line of text at the top: within a line's length of the character. */
        GtkTextIter a;
        GtkTextIter b;
        gtk_text_buffer_get_iter_at_offset(self->editor->buffer, &a, top);
        gtk_text_buffer_get_iter_at_offset(self->editor->buffer, &b, now);
        // These are lines of the buffer, here whole paragraphs, and not wrapped lines on screen. A
        // new font wraps the text elsewhere, so the exact offset may move within the paragraph.
        EXPECT_EQ(gtk_text_iter_get_line(&b), gtk_text_iter_get_line(&a)) << top << " " << now;
    }
}
