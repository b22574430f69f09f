// SPDX-License-Identifier: GPL-3.0-or-later
#include "window.h"
#include "window-private.h"

#include <cstddef>
#include <cstring>

#include "app.h"
#include "config.h"
#include "editor.h"
#include "markdown.h"

/* ---- Settings dialog ---------------------------------------------------------------------- */

namespace {

constexpr const gchar *theme_names[] = {"dark", "light", "system"};
constexpr const gchar *font_families[] = {"Cantarell", "Inter", "Noto Sans",
                                          "Ubuntu",    "Roboto", "Monospace"};
constexpr const gchar auto_reload_toggle_key[] = "orvane-auto-reload-toggle";

guint colour_byte(gdouble component)
{
    if (component > 1.0)
        return 255;
    /* Also catches NaN, which no cast may see. */
    if (!(component > 0.0))
        return 0;
    return static_cast<guint>(component * 255.0 + 0.5);
}

/* A combo box without an active entry gives NULL; the field then keeps its value. */
void replace_setting(gchar **field, gchar *value)
{
    if (value == nullptr)
        return;
    g_free(*field);
    *field = value;
}

GtkWidget *new_caption(const gchar *text)
{
    GtkWidget *label = gtk_label_new(text);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    return label;
}

/* A control is named by its caption, without the colon, and the caption says it labels it: a
 * colour button or a spin button has no text of its own for a screen reader to say. */
void attach_captioned(GtkGrid *rows, const gchar *caption, GtkWidget *control, gint row)
{
    GtkWidget *label = new_caption(caption);
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), control);
    g_autofree gchar *name = g_strndup(caption, strcspn(caption, ":"));
    atk_object_set_name(gtk_widget_get_accessible(control), name);
    gtk_grid_attach(rows, label, 0, row, 1, 1);
    gtk_grid_attach(rows, control, 1, row, 1, 1);
}

/* The entry equal to `current` is selected, exactly and case-sensitively; a value not on the
 * list shows the first entry ("dark" for the theme, "Cantarell" for the font) while the record
 * keeps it. */
template <std::size_t N>
GtkWidget *new_text_combo(const gchar *const (&entries)[N], const gchar *current)
{
    GtkWidget *combo = gtk_combo_box_text_new();
    gint active = 0;
    for (gint i = 0; i < static_cast<gint>(N); i++) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), entries[i]);
        if (g_strcmp0(entries[i], current) == 0)
            active = i;
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    gtk_widget_set_hexpand(combo, TRUE);
    return combo;
}

} // namespace

gchar *velto_window_rgba_to_hex(const GdkRGBA *rgba)
{
    return g_strdup_printf("#%02X%02X%02X", colour_byte(rgba->red), colour_byte(rgba->green),
                           colour_byte(rgba->blue));
}

/* Shows `colour` in the button when it parses; otherwise the button keeps what it shows. */
static void init_color_button(GtkColorButton *button, const gchar *colour)
{
    GdkRGBA rgba;
    if (colour != nullptr && gdk_rgba_parse(&rgba, colour))
        gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(button), &rgba);
}

static void on_theme_changed(GtkComboBox *combo, gpointer)
{
    replace_setting(&config->theme, gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)));
}

static void on_font_family_changed(GtkComboBox *combo, gpointer)
{
    replace_setting(&config->font_family,
                    gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)));
}

static void on_font_size_changed(GtkSpinButton *spin, gpointer)
{
    config->font_size = gtk_spin_button_get_value_as_int(spin);
}

static void on_color_set(GtkColorButton *button, gpointer user_data)
{
    GdkRGBA rgba;
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(button), &rgba);
    replace_setting(static_cast<gchar **>(user_data), velto_window_rgba_to_hex(&rgba));
}

GtkWidget *velto_window_create_settings_dialog(VeltoApp *app)
{
    GtkWindow *parent = app != nullptr && app->window != nullptr && app->window->window != nullptr
                            ? GTK_WINDOW(app->window->window)
                            : nullptr;
    GtkWidget *dialog = gtk_dialog_new_with_buttons(
        "Orvane Settings", parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
        GTK_RESPONSE_CANCEL, "_Apply", GTK_RESPONSE_APPLY, nullptr);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 400, -1);

    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 16);
    gtk_widget_set_margin_bottom(content, 12);
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 12);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_add(GTK_CONTAINER(content), grid);
    GtkGrid *rows = GTK_GRID(grid);

    /* Every initial value goes in before its handler is connected, so that opening the dialog
     * writes nothing into the settings. */
    GtkWidget *theme = new_text_combo(theme_names, config->theme);
    g_signal_connect(theme, "changed", G_CALLBACK(on_theme_changed), nullptr);
    attach_captioned(rows, "Theme:", theme, 0);

    GtkWidget *font = new_text_combo(font_families, config->font_family);
    g_signal_connect(font, "changed", G_CALLBACK(on_font_family_changed), nullptr);
    attach_captioned(rows, "Font:", font, 1);

    /* The spin button clamps what it shows; the record keeps an out-of-range size until the
     * user changes it. */
    GtkWidget *size =
        gtk_spin_button_new_with_range(config_min_font_size, config_max_font_size, 1);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(size), 0);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(size), config->font_size);
    g_signal_connect(size, "value-changed", G_CALLBACK(on_font_size_changed), nullptr);
    attach_captioned(rows, "Font Size:", size, 2);

    /* Read only on Apply, so that Cancel discards it. */
    GtkWidget *auto_reload = gtk_check_button_new_with_label("Automatically reload changed files");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(auto_reload), config->auto_reload);
    g_object_set_data(G_OBJECT(dialog), auto_reload_toggle_key, auto_reload);
    gtk_grid_attach(rows, auto_reload, 0, 3, 2, 1);
    gtk_grid_attach(rows, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 0, 4, 2, 1);

    const struct {
        const gchar *caption;
        gchar **field;
    } colours[] = {{"Heading 1:", &config->h1_color},
                   {"Heading 2:", &config->h2_color},
                   {"Heading 3:", &config->h3_color},
                   {"List bullet:", &config->list_bullet_color}};
    gint row = 5;
    for (const auto &colour : colours) {
        GtkWidget *button = gtk_color_button_new();
        init_color_button(GTK_COLOR_BUTTON(button), *colour.field);
        gtk_widget_set_halign(button, GTK_ALIGN_START);
        g_signal_connect(button, "color-set", G_CALLBACK(on_color_set), colour.field);
        attach_captioned(rows, colour.caption, button, row);
        row++;
    }
    return dialog;
}

static void apply_settings(VeltoWindow *self, GtkWidget *dialog)
{
    auto *auto_reload =
        static_cast<GtkToggleButton *>(g_object_get_data(G_OBJECT(dialog), auto_reload_toggle_key));
    config->auto_reload = gtk_toggle_button_get_active(auto_reload);
    velto_app_update_file_watch(self->app);
    config_save(config);
    velto_window_apply_css(self);
    if (self->editor != nullptr)
        markdown_update_accent_tags(self->editor->buffer);
    velto_editor_refresh(self->editor);
}

namespace {

/* The settings the dialog's controls write as soon as they change; the check button is read on
 * Apply only. */
constexpr gchar *VeltoConfig::*edited_texts[] = {
    &VeltoConfig::theme,    &VeltoConfig::font_family, &VeltoConfig::h1_color,
    &VeltoConfig::h2_color, &VeltoConfig::h3_color,    &VeltoConfig::list_bullet_color,
};

/* What those settings held when the dialog opened, so that leaving it any way but Apply puts
 * them back: left in the record, they would show in the next dialog, the next restyle (a zoom
 * step) and the file saved at exit. */
class EditedSettings {
public:
    EditedSettings() : font_size_(config->font_size)
    {
        for (std::size_t i = 0; i < G_N_ELEMENTS(edited_texts); i++)
            texts_[i] = g_strdup(config->*edited_texts[i]);
    }
    ~EditedSettings()
    {
        for (gchar *text : texts_)
            g_free(text);
    }
    EditedSettings(const EditedSettings &) = delete;
    EditedSettings &operator=(const EditedSettings &) = delete;

    void restore()
    {
        for (std::size_t i = 0; i < G_N_ELEMENTS(edited_texts); i++) {
            g_free(config->*edited_texts[i]);
            config->*edited_texts[i] = g_steal_pointer(&texts_[i]);
        }
        config->font_size = font_size_;
    }

private:
    gchar *texts_[G_N_ELEMENTS(edited_texts)] = {};
    gint font_size_;
};

} // namespace

void velto_window_on_settings_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    EditedSettings opened_with;
    GtkWidget *dialog = velto_window_create_settings_dialog(self->app);
    gtk_widget_show_all(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_APPLY || response == GTK_RESPONSE_OK)
        apply_settings(self, dialog);
    else
        opened_with.restore();
    gtk_widget_destroy(dialog);
}
