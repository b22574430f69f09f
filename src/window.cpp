#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <initializer_list>

#include "app.h"
#include "config.h"
#include "editor.h"
#include "markdown.h"

/* ---- Find in document ------------------------------------------------------------------- */

namespace {

struct SearchMatch {
    gint start_offset;
    gint end_offset;
    GtkTextChildAnchor *table_anchor; /* borrowed from the buffer */
    gint table_row;
    gint table_col;
};

} // namespace

static void ensure_search_tags(VeltoWindow *self)
{
    if (self->editor == nullptr || self->editor->buffer == nullptr)
        return;
    GtkTextBuffer *buffer = self->editor->buffer;
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    /* Created after the view's own vocabulary, and the current tag after the match tag, so
     * that their colours win where tags overlap. */
    for (const gchar *name : {"orvane_search_match", "orvane_search_current"}) {
        if (gtk_text_tag_table_lookup(table, name) == nullptr)
            gtk_text_buffer_create_tag(buffer, name, "weight", PANGO_WEIGHT_BOLD, nullptr);
    }
}

static void show_search_ui(VeltoWindow *self)
{
    if (self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), TRUE);
    gtk_widget_grab_focus(self->search_entry);
    gtk_editable_select_region(GTK_EDITABLE(self->search_entry), 0, -1);
}

static void hide_search_ui(VeltoWindow *self)
{
    if (self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
    gtk_entry_set_text(GTK_ENTRY(self->search_entry), "");
    velto_editor_focus(self->editor);
}

static gboolean search_ui_revealed(VeltoWindow *self)
{
    return self->search_revealer != nullptr &&
           gtk_revealer_get_reveal_child(GTK_REVEALER(self->search_revealer));
}

static void on_search_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    if (search_ui_revealed(self))
        hide_search_ui(self);
    else
        show_search_ui(self);
}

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
};

constexpr Palette light_palette = {"#ffffff", "#111111", "#cfe3ff", "#fff3b0",
                                   "#111111", "#ffd166", "#111111"};
constexpr Palette dark_palette = {"#1e1e1e", "#e8e8e8", "#264f78", "#3e3a12",
                                  "#f4f4e8", "#66551f", "#f4f4e8"};
/* Follows the desktop theme through its named colours. */
constexpr Palette theme_palette = {"@theme_base_color",        "@theme_text_color",
                                   "@theme_selected_bg_color", "@theme_selected_bg_color",
                                   "@theme_selected_fg_color", "@theme_selected_bg_color",
                                   "@theme_selected_fg_color"};

#define STYLESHEET_TEMPLATE                                                                       \
    "textview {  font-family: '%s', 'Inter', 'Noto Sans', sans-serif;  font-size: %dpt;  "        \
    "padding: 0px;  background-color: %s;  color: %s;  caret-color: %s;}textview text {  "        \
    "background-color: %s;  color: %s;  caret-color: %s;}textview text selection {  "             \
    "background-color: %s;}scrolledwindow {  background-color: %s;  border: none;}window {  "    \
    "background-color: %s;}.orvane-table-cell {  background-color: %s;  border-style: solid;  "  \
    "border-width: 1px;  border-color: %s;}.orvane-table-header-cell {  background-color: %s;}"  \
    ".orvane-table-cell label {  color: %s;}.orvane-table-cell.orvane-table-cell-match {  "       \
    "background-color: %s;}.orvane-table-cell.orvane-table-cell-match label {  color: %s;}"       \
    ".orvane-table-cell.orvane-table-cell-current {  background-color: %s;}"                      \
    ".orvane-table-cell.orvane-table-cell-current label {  color: %s;}"

/* A size below 1 (an unparsable setting loads as 0) would make the text invisible. */
constexpr gint fallback_font_size = 16;
constexpr gint min_font_size = 8;
constexpr gint max_font_size = 48;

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

gchar *velto_window_build_stylesheet(void)
{
    const Palette &p = current_palette();
    const gint size = config->font_size >= 1 ? config->font_size : fallback_font_size;
    /* The table roles share the view's colours and the border its selection colour. */
    return g_strdup_printf(STYLESHEET_TEMPLATE, config->font_family, size, p.bg, p.fg, p.fg, p.bg,
                           p.fg, p.fg, p.sel_bg, p.bg, p.bg, p.bg, p.sel_bg, p.bg, p.fg,
                           p.search_match_bg, p.search_match_fg, p.search_current_bg,
                           p.search_current_fg);
}

GtkCssProvider *velto_window_get_css_provider(void)
{
    return css;
}

void velto_window_apply_css(VeltoWindow *self)
{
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
}

static gboolean on_text_view_scroll(GtkWidget *, GdkEventScroll *event, gpointer user_data)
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
    /* Widened first: a font size read from the settings file can be anything. */
    const auto size = static_cast<gint>(
        std::clamp<gint64>(gint64{config->font_size} + step, min_font_size, max_font_size));
    if (size == config->font_size)
        return TRUE;
    config->font_size = size;
    velto_window_apply_css(self);
    return TRUE;
}

/* ---- Window geometry ---------------------------------------------------------------------- */

static gboolean geometry_debug_enabled(void)
{
    const gchar *value = g_getenv("ORVANE_DEBUG_GEOMETRY");
    if (value == nullptr)
        value = g_getenv("SOLLAN_DEBUG_GEOMETRY");
    return value != nullptr && *value != '\0' && g_strcmp0(value, "0") != 0;
}

/* The saved position is applied only when its corner lies on a monitor: a settings file from
 * another screen, or edited by hand, must not put the window where nobody can reach it. */
static void restore_saved_position(VeltoWindow *self)
{
    const gint x = config->window_x;
    const gint y = config->window_y;
    if (x < 0 || y < 0)
        return;
    GdkDisplay *display = gtk_widget_get_display(self->window);
    for (gint i = 0; i < gdk_display_get_n_monitors(display); i++) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (x >= area.x && x - area.x < area.width && y >= area.y && y - area.y < area.height) {
            gtk_window_move(GTK_WINDOW(self->window), x, y);
            return;
        }
    }
}

static gboolean on_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer)
{
    config->window_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

static gboolean on_configure_event(GtkWidget *widget, GdkEventConfigure *event, gpointer)
{
    GdkWindow *gdk_window = gtk_widget_get_window(widget);
    const gboolean maximized =
        gdk_window != nullptr
            ? (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_MAXIMIZED) != 0
            : config->window_maximized;
    /* Keep the unmaximized geometry, the one to come back to. */
    if (maximized)
        return FALSE;

    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gint gtk_width = 0;
    gint gtk_height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &gtk_width, &gtk_height);
    config->window_x = x;
    config->window_y = y;
    config->window_width = gtk_width > 0 ? gtk_width : event->width;
    config->window_height = gtk_height > 0 ? gtk_height : event->height;

    if (!geometry_debug_enabled())
        return FALSE;
    if (gdk_window != nullptr) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        g_printerr("Orvane configure: event=%dx%d gtk=%dx%d saved=%dx%d frame=%dx%d at (%d,%d)\n",
                   event->width, event->height, gtk_width, gtk_height, config->window_width,
                   config->window_height, frame.width, frame.height, x, y);
    } else {
        g_printerr("Orvane configure: event=%dx%d gtk=%dx%d saved=%dx%d at (%d,%d)\n", event->width,
                   event->height, gtk_width, gtk_height, config->window_width,
                   config->window_height, x, y);
    }
    g_printerr("Orvane saved: x=%d y=%d w=%d h=%d\n", config->window_x, config->window_y,
               config->window_width, config->window_height);
    return FALSE;
}

/* ---- Commands ----------------------------------------------------------------------------- */

static void show_error_dialog(VeltoWindow *self, const gchar *primary, const gchar *path)
{
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(self->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary);
    g_autofree gchar *name = g_filename_display_name(path);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", name);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

static void add_file_filter(GtkWidget *chooser, const gchar *name,
                            std::initializer_list<const gchar *> patterns)
{
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name);
    for (const gchar *pattern : patterns)
        gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
}

static void on_open_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr || self->window == nullptr)
        return;
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Open Markdown Document", GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    add_file_filter(chooser, "Markdown files (*.md, *.markdown)", {"*.md", "*.markdown"});
    add_file_filter(chooser, "All files", {"*"});
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        g_autofree gchar *filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (filename != nullptr && !velto_app_open_file(self->app, filename))
            show_error_dialog(self, "Failed to open document", filename);
    }
    gtk_widget_destroy(chooser);
}

static void on_refresh_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    const gchar *current = velto_app_get_current_path(self->app);
    if (current == nullptr || *current == '\0')
        return;
    /* Opening replaces the application's own string. */
    g_autofree gchar *path = g_strdup(current);
    if (!velto_app_open_file(self->app, path))
        show_error_dialog(self, "Failed to reload document", path);
}

void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris)
{
    if (self == nullptr || uris == nullptr)
        return;
    for (gchar **uri = uris; *uri != nullptr; uri++) {
        g_autofree gchar *filename = g_filename_from_uri(*uri, nullptr, nullptr);
        if (filename != nullptr)
            velto_app_open_file(self->app, filename);
    }
}

static void on_drag_data_received(GtkWidget *, GdkDragContext *context, gint, gint,
                                  GtkSelectionData *data, guint, guint time, gpointer user_data)
{
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        return;
    }
    velto_window_open_dropped_uris(static_cast<VeltoWindow *>(user_data), uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

static void setup_file_drop_target(GtkWidget *widget, VeltoWindow *self)
{
    static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, targets, G_N_ELEMENTS(targets),
                      GDK_ACTION_COPY);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
}

static void close_toplevel(VeltoWindow *self)
{
    if (self->window != nullptr)
        gtk_window_close(GTK_WINDOW(self->window));
}

static void go_to_top(VeltoWindow *self)
{
    VeltoEditor *editor = self->editor;
    if (editor != nullptr && editor->buffer != nullptr && editor->text_view != nullptr) {
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(editor->buffer, &start);
        gtk_text_buffer_place_cursor(editor->buffer, &start);
        gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(editor->text_view), &start, 0.0, FALSE, 0.0,
                                     0.0);
    }
    if (self->scroll == nullptr)
        return;
    GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(self->scroll);
    for (GtkAdjustment *adjustment :
         {gtk_scrolled_window_get_hadjustment(scroll), gtk_scrolled_window_get_vadjustment(scroll)})
        gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
}

static gboolean on_key_press_event(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (event == nullptr || self == nullptr)
        return FALSE;
    if ((event->state & GDK_CONTROL_MASK) != 0) {
        /* Clearing 0x20 folds lower case onto upper case, so Shift makes no difference. */
        switch (event->keyval & ~0x20u) {
        case GDK_KEY_W:
        case GDK_KEY_Q:
            close_toplevel(self);
            return TRUE;
        case GDK_KEY_O:
            on_open_clicked(nullptr, self);
            return TRUE;
        case GDK_KEY_F:
            show_search_ui(self);
            return TRUE;
        default:
            break;
        }
    }
    switch (event->keyval) {
    case GDK_KEY_F5:
        on_refresh_clicked(nullptr, self);
        return TRUE;
    case GDK_KEY_Escape:
        if (search_ui_revealed(self))
            hide_search_ui(self);
        else
            close_toplevel(self);
        return TRUE;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        go_to_top(self);
        return TRUE;
    default:
        return FALSE;
    }
}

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

gchar *rgba_to_hex(const GdkRGBA *rgba)
{
    return g_strdup_printf("#%02X%02X%02X", colour_byte(rgba->red), colour_byte(rgba->green),
                           colour_byte(rgba->blue));
}

void init_color_button(GtkColorButton *button, const gchar *colour)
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
    replace_setting(static_cast<gchar **>(user_data), rgba_to_hex(&rgba));
}

GtkWidget *create_settings_dialog(VeltoApp *app)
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
    gtk_grid_attach(rows, new_caption("Theme:"), 0, 0, 1, 1);
    gtk_grid_attach(rows, theme, 1, 0, 1, 1);

    GtkWidget *font = new_text_combo(font_families, config->font_family);
    g_signal_connect(font, "changed", G_CALLBACK(on_font_family_changed), nullptr);
    gtk_grid_attach(rows, new_caption("Font:"), 0, 1, 1, 1);
    gtk_grid_attach(rows, font, 1, 1, 1, 1);

    /* The spin button clamps what it shows; the record keeps an out-of-range size until the
     * user changes it. */
    GtkWidget *size = gtk_spin_button_new_with_range(8, 48, 1);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(size), 0);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(size), config->font_size);
    g_signal_connect(size, "value-changed", G_CALLBACK(on_font_size_changed), nullptr);
    gtk_grid_attach(rows, new_caption("Font Size:"), 0, 2, 1, 1);
    gtk_grid_attach(rows, size, 1, 2, 1, 1);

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
        gtk_grid_attach(rows, new_caption(colour.caption), 0, row, 1, 1);
        gtk_grid_attach(rows, button, 1, row, 1, 1);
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

static void on_settings_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    GtkWidget *dialog = create_settings_dialog(self->app);
    gtk_widget_show_all(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_APPLY || response == GTK_RESPONSE_OK)
        apply_settings(self, dialog);
    gtk_widget_destroy(dialog);
}

/* ---- Construction and teardown ------------------------------------------------------------ */

/* Clearing the field must also drop the weak pointer, or finalization would later write into
 * a record that may be gone by then. */
static void forget_toplevel(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    self->window = nullptr;
}

static void on_window_destroyed(GtkWidget *, gpointer user_data)
{
    forget_toplevel(static_cast<VeltoWindow *>(user_data));
}

static void disconnect_record_handlers(GtkWidget *widget, gpointer self)
{
    g_signal_handlers_disconnect_by_data(widget, self);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), disconnect_record_handlers, self);
}

namespace {

struct CommandButton {
    GtkWidget *VeltoWindow::*field;
    const gchar *icon;
    const gchar *tooltip;
    const gchar *accessible_name;
    GCallback clicked;
};

const CommandButton command_buttons[] = {
    {&VeltoWindow::btn_open, "document-open-symbolic", "Open a markdown document (Ctrl+O)", "Open",
     G_CALLBACK(on_open_clicked)},
    {&VeltoWindow::btn_refresh, "view-refresh-symbolic", "Reload document (F5)", "Reload",
     G_CALLBACK(on_refresh_clicked)},
    {&VeltoWindow::btn_search, "edit-find-symbolic", "Find in document (Ctrl+F)", "Find",
     G_CALLBACK(on_search_clicked)},
    {&VeltoWindow::btn_settings, "emblem-system-symbolic", "Settings", "Settings",
     G_CALLBACK(on_settings_clicked)},
};

GtkWidget *new_icon_button(const gchar *icon, const gchar *tooltip)
{
    GtkWidget *button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    return button;
}

void pack_fixed(GtkWidget *box, GtkWidget *child)
{
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
}

} // namespace

static void build_header_bar(VeltoWindow *self)
{
    self->header_bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(self->header_bar), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(self->window), self->header_bar);
    self->lbl_title = gtk_label_new("Orvane");
    gtk_widget_set_halign(self->lbl_title, GTK_ALIGN_CENTER);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(self->header_bar), self->lbl_title);

    GtkWidget *left_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (const CommandButton &spec : command_buttons) {
        GtkWidget *button = new_icon_button(spec.icon, spec.tooltip);
        /* Icon-only buttons have no text a screen reader could speak. */
        atk_object_set_name(gtk_widget_get_accessible(button), spec.accessible_name);
        g_signal_connect(button, "clicked", spec.clicked, self);
        pack_fixed(left_buttons, button);
        self->*spec.field = button;
    }
    gtk_header_bar_pack_start(GTK_HEADER_BAR(self->header_bar), left_buttons);
}

static void build_search_bar(VeltoWindow *self, GtkWidget *main_box)
{
    self->search_revealer = gtk_revealer_new();
    gtk_revealer_set_transition_type(GTK_REVEALER(self->search_revealer),
                                     GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
    pack_fixed(main_box, self->search_revealer);

    GtkWidget *search_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(search_box, 6);
    gtk_widget_set_margin_bottom(search_box, 6);
    gtk_widget_set_margin_start(search_box, 8);
    gtk_widget_set_margin_end(search_box, 8);
    gtk_container_add(GTK_CONTAINER(self->search_revealer), search_box);

    self->search_entry = gtk_search_entry_new();
    gtk_widget_set_hexpand(self->search_entry, TRUE);
    gtk_widget_set_tooltip_text(self->search_entry, "Find in document");
    gtk_box_pack_start(GTK_BOX(search_box), self->search_entry, TRUE, TRUE, 0);

    self->btn_search_prev = new_icon_button("go-up-symbolic", "Previous Match");
    gtk_widget_set_sensitive(self->btn_search_prev, FALSE);
    pack_fixed(search_box, self->btn_search_prev);

    self->btn_search_next = new_icon_button("go-down-symbolic", "Next Match");
    gtk_widget_set_sensitive(self->btn_search_next, FALSE);
    pack_fixed(search_box, self->btn_search_next);

    self->lbl_search_status = gtk_label_new("");
    gtk_widget_set_halign(self->lbl_search_status, GTK_ALIGN_END);
    pack_fixed(search_box, self->lbl_search_status);
}

VeltoWindow *velto_window_new(VeltoApp *app)
{
    auto *self = g_new0(VeltoWindow, 1);
    self->app = app;

    self->window = gtk_application_window_new(app->gtk_app);
    g_object_add_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroyed), self);
    GtkWindow *toplevel = GTK_WINDOW(self->window);
    gtk_window_set_title(toplevel, "Orvane");

    /* A size below 1 from the settings file means "natural size"; GTK rejects it otherwise. */
    gtk_window_set_default_size(toplevel, config->window_width >= 1 ? config->window_width : -1,
                                config->window_height >= 1 ? config->window_height : -1);
    restore_saved_position(self);
    if (geometry_debug_enabled())
        g_printerr("Orvane geometry init: x=%d y=%d w=%d h=%d maximized=%d\n", config->window_x,
                   config->window_y, config->window_width, config->window_height,
                   config->window_maximized);
    if (config->window_maximized)
        gtk_window_maximize(toplevel);

    g_signal_connect(self->window, "key-press-event", G_CALLBACK(on_key_press_event), self);
    g_signal_connect(self->window, "configure-event", G_CALLBACK(on_configure_event), self);
    g_signal_connect(self->window, "window-state-event", G_CALLBACK(on_window_state_event), self);
    setup_file_drop_target(self->window, self);

    build_header_bar(self);

    GtkWidget *main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(self->window), main_box);
    build_search_bar(self, main_box);

    self->scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(self->scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_box_pack_start(GTK_BOX(main_box), self->scroll, TRUE, TRUE, 0);

    self->editor = velto_editor_new(app);
    GtkWidget *text_view = velto_editor_get_widget(self->editor);
    gtk_container_add(GTK_CONTAINER(self->scroll), text_view);
    g_signal_connect(text_view, "scroll-event", G_CALLBACK(on_text_view_scroll), self);

    /* Files dropped anywhere over the document must reach the toplevel's target. */
    for (GtkWidget *widget : {text_view, self->scroll}) {
        if (gtk_drag_dest_get_target_list(widget) != nullptr)
            gtk_drag_dest_unset(widget);
    }

    self->search_matches = g_array_new(FALSE, FALSE, sizeof(SearchMatch));
    self->search_current_index = -1;

    ensure_search_tags(self);
    velto_window_apply_css(self);
    gtk_widget_show_all(self->window);
    return self;
}

void velto_window_free(VeltoWindow *self)
{
    if (self == nullptr)
        return;
    g_clear_pointer(&self->search_matches, g_array_unref);
    /* Nothing of this record may run while the view goes away and the toplevel is destroyed. */
    if (self->window != nullptr)
        disconnect_record_handlers(self->window, self);
    if (self->editor != nullptr) {
        if (self->editor->buffer != nullptr)
            g_signal_handlers_disconnect_by_data(self->editor->buffer, self);
        velto_editor_free(self->editor);
        self->editor = nullptr;
    }
    if (self->window != nullptr) {
        GtkWidget *toplevel = self->window;
        forget_toplevel(self);
        gtk_widget_destroy(toplevel);
    }
    g_free(self);
}

void velto_window_show(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    gtk_widget_show(self->window);
    if (!config->window_maximized)
        restore_saved_position(self);
    gtk_window_present(GTK_WINDOW(self->window));
}

void velto_window_hide(VeltoWindow *self)
{
    if (self != nullptr && self->window != nullptr)
        gtk_widget_hide(self->window);
}

void velto_window_toggle(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    if (gtk_widget_get_visible(self->window))
        velto_window_hide(self);
    else
        velto_window_show(self);
}

gboolean velto_window_is_visible(VeltoWindow *self)
{
    return self != nullptr && self->window != nullptr && gtk_widget_get_visible(self->window);
}
