// SPDX-License-Identifier: GPL-3.0-or-later
/* The habits of the desktop the window lives on: the About dialog, full screen with the text in
 * a readable column, and the desktop's choice of dark or light. */
#include "window.h"
#include "window-private.h"

#include <algorithm>

#include "config.h"
#include "editor.h"
#include "reading_state.h"

namespace {

/* A line of about this many characters is what a reader's eye follows without losing it. */
constexpr gint kReadableChars = 80;
/* The view's own margin, which a column never goes below. */
constexpr gint kViewMargin = 16;

/* What the desktop's settings portal says of dark and light: 0 no preference, 1 dark, 2 light. */
constexpr guint32 kNoPreference = 0;
constexpr guint32 kPrefersDark = 1;
constexpr guint32 kPrefersLight = 2;

constexpr gchar kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr gchar kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr gchar kPortalSettings[] = "org.freedesktop.portal.Settings";
constexpr gchar kAppearance[] = "org.freedesktop.appearance";
constexpr gchar kColourScheme[] = "color-scheme";

} // namespace

struct VeltoDesktopState {
    gboolean fullscreen;
    gboolean maximized;
    gboolean readable_width; /* the reader's choice for a maximised window */
    GDBusProxy *portal; /* one reference, once the bus has answered */
    GCancellable *cancellable;
    guint32 colour_scheme;
};

/* What GTK's settings said of the dark variant before the program asked for either: the
 * settings belong to the process, which outlives a window. */
static gboolean initial_prefer_dark(void)
{
    static const gboolean initial = [] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        return dark;
    }();
    return initial;
}

/* ---- About ---------------------------------------------------------------------------------- */

void velto_window_show_about(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    static const gchar *authors[] = {"The Orvane developers", nullptr};
    gtk_show_about_dialog(GTK_WINDOW(self->window), "program-name", "Orvane", "version",
                          ORVANE_VERSION, "comments", "A fast, read-only Markdown viewer",
                          "license-type", GTK_LICENSE_GPL_3_0, "website",
                          "https://orvane.io", "authors", authors, "logo-icon-name",
                          ORVANE_APP_ID, nullptr);
}

/* ---- Full screen ------------------------------------------------------------------------------ */

/* Full screen, or maximised with Readable Width chosen, the text keeps to a column about 80
 * characters wide, centred; otherwise the view has its own margins. A margin changes the whole
 * layout, so it changes only when it differs. */
static void fit_column(GtkWidget *text_view, GdkRectangle *allocation, gpointer data)
{
    auto *self = static_cast<VeltoWindow *>(data);
    const VeltoDesktopState *desktop = self->desktop;
    gint margin = kViewMargin;
    if (desktop->fullscreen || (desktop->maximized && desktop->readable_width)) {
        PangoFontMetrics *metrics = pango_context_get_metrics(
            gtk_widget_get_pango_context(text_view), nullptr, nullptr);
        const gint column =
            kReadableChars * pango_font_metrics_get_approximate_char_width(metrics) / PANGO_SCALE;
        pango_font_metrics_unref(metrics);
        margin = std::max(kViewMargin, (allocation->width - column) / 2);
    }
    auto *view = GTK_TEXT_VIEW(text_view);
    if (gtk_text_view_get_left_margin(view) != margin)
        gtk_text_view_set_left_margin(view, margin);
    if (gtk_text_view_get_right_margin(view) != margin)
        gtk_text_view_set_right_margin(view, margin);
}

static void refit_column(VeltoWindow *self)
{
    if (self->editor != nullptr && self->editor->text_view != nullptr)
        gtk_widget_queue_resize(self->editor->text_view);
}

static gboolean on_window_state_changed(GtkWidget *, GdkEventWindowState *event, gpointer data)
{
    auto *self = static_cast<VeltoWindow *>(data);
    constexpr auto kWatched = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED;
    if ((event->changed_mask & kWatched) == 0)
        return FALSE;
    self->desktop->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->desktop->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    gtk_widget_set_visible(self->header_bar, !self->desktop->fullscreen);
    refit_column(self);
    return FALSE;
}

void velto_window_set_readable_width(VeltoWindow *self, gboolean on)
{
    if (self->desktop == nullptr || self->desktop->readable_width == on)
        return;
    self->desktop->readable_width = on;
    refit_column(self);
}

gboolean velto_window_is_fullscreen(VeltoWindow *self)
{
    return self->desktop != nullptr && self->desktop->fullscreen;
}

void velto_window_toggle_fullscreen(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    if (velto_window_is_fullscreen(self))
        gtk_window_unfullscreen(GTK_WINDOW(self->window));
    else
        gtk_window_fullscreen(GTK_WINDOW(self->window));
}

/* ---- Dark and light ----------------------------------------------------------------------- */

/* With "dark" and "light" the window's decorations and dialogs take the variant of the
 * document's colours; with any other theme, the desktop's preference where its portal gives
 * one, else what GTK's settings said. */
void velto_window_follow_colour_scheme(VeltoWindow *self)
{
    if (self->desktop == nullptr)
        return;
    VeltoDesktopState *desktop = self->desktop;
    gboolean dark = initial_prefer_dark();
    if (g_strcmp0(config->theme, "dark") == 0)
        dark = TRUE;
    else if (g_strcmp0(config->theme, "light") == 0)
        dark = FALSE;
    else if (desktop->colour_scheme == kPrefersDark)
        dark = TRUE;
    else if (desktop->colour_scheme == kPrefersLight)
        dark = FALSE;
    GtkSettings *settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (now != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

/* The portal wraps the value in one variant more in older versions than in newer ones. */
static guint32 scheme_of(GVariant *value)
{
    g_autoptr(GVariant) inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT))
        inner = g_variant_get_variant(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
        return kNoPreference;
    const guint32 scheme = g_variant_get_uint32(inner);
    return scheme <= kPrefersLight ? scheme : kNoPreference;
}

static void set_colour_scheme(VeltoWindow *self, guint32 scheme)
{
    if (self->desktop->colour_scheme == scheme)
        return;
    self->desktop->colour_scheme = scheme;
    /* The "system" palette reads the theme's colours, which the variant has just changed. */
    velto_window_apply_css(self);
}

static void on_scheme_read(GObject *source, GAsyncResult *result, gpointer data)
{
    g_autoptr(GVariant) reply =
        g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
    if (reply == nullptr)
        return;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    set_colour_scheme(static_cast<VeltoWindow *>(data), scheme_of(value));
}

static void on_portal_signal(GDBusProxy *, const gchar *, const gchar *signal, GVariant *params,
                             gpointer data)
{
    if (g_strcmp0(signal, "SettingChanged") != 0 ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)")))
        return;
    const gchar *space = nullptr;
    const gchar *key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(params, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColourScheme) == 0)
        set_colour_scheme(static_cast<VeltoWindow *>(data), scheme_of(value));
}

static void on_portal_ready(GObject *, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    GDBusProxy *portal = g_dbus_proxy_new_for_bus_finish(result, &error);
    /* No bus, no portal: the desktop has not said, and GTK's settings stand. */
    if (portal == nullptr)
        return;
    auto *self = static_cast<VeltoWindow *>(data);
    self->desktop->portal = portal;
    /* Disconnected by velto_window_free_desktop. */
    g_signal_connect(portal, "g-signal", G_CALLBACK(on_portal_signal), self);
    g_dbus_proxy_call(portal, "Read", g_variant_new("(ss)", kAppearance, kColourScheme),
                      G_DBUS_CALL_FLAGS_NONE, -1, self->desktop->cancellable, on_scheme_read,
                      self);
}

/* ---- Setup ------------------------------------------------------------------------------------ */

void velto_window_setup_desktop(VeltoWindow *self)
{
    self->desktop = new VeltoDesktopState{};
    VeltoDesktopState *desktop = self->desktop;
    initial_prefer_dark();
    desktop->readable_width =
        reading_state_get_choice(self->positions, READING_CHOICE_READABLE_WIDTH);
    GAction *readable = g_action_map_lookup_action(G_ACTION_MAP(self->window), "readable-width");
    g_simple_action_set_state(G_SIMPLE_ACTION(readable),
                              g_variant_new_boolean(desktop->readable_width));
    desktop->cancellable = g_cancellable_new();
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                             nullptr, kPortalName, kPortalPath, kPortalSettings,
                             desktop->cancellable, on_portal_ready, self);
    /* Both go in velto_window_free, with the record's other handlers on the window. */
    g_signal_connect(self->window, "window-state-event", G_CALLBACK(on_window_state_changed), self);
    g_signal_connect(self->editor->text_view, "size-allocate", G_CALLBACK(fit_column), self);
}

void velto_window_free_desktop(VeltoWindow *self)
{
    VeltoDesktopState *desktop = self->desktop;
    if (desktop == nullptr)
        return;
    /* A reply still on its way must find nothing to write into. */
    g_cancellable_cancel(desktop->cancellable);
    g_clear_object(&desktop->cancellable);
    if (desktop->portal != nullptr)
        g_signal_handlers_disconnect_by_data(desktop->portal, self);
    g_clear_object(&desktop->portal);
    delete desktop;
    self->desktop = nullptr;
}
