// SPDX-License-Identifier: GPL-3.0-or-later
#include "window.h"
#include "window-private.h"

#include <algorithm>

#include "config.h"

/* ---- Window geometry ---------------------------------------------------------------------- */

gboolean velto_window_geometry_debug_enabled(void)
{
    const gchar *value = g_getenv("ORVANE_DEBUG_GEOMETRY");
    if (value == nullptr)
        value = g_getenv("SOLLAN_DEBUG_GEOMETRY");
    return value != nullptr && *value != '\0' && g_strcmp0(value, "0") != 0;
}

/* A size from the settings file is a wish: a window larger than every screen could be neither
 * seen whole nor grabbed, so it gets at most the largest monitor's work area. Below 1 means
 * "natural size", which GTK takes as -1. */
void velto_window_restore_saved_size(VeltoWindow *self)
{
    gint width = config->window_width >= 1 ? config->window_width : -1;
    gint height = config->window_height >= 1 ? config->window_height : -1;
    GdkDisplay *display = gtk_widget_get_display(self->window);
    gint fit_width = 0;
    gint fit_height = 0;
    for (gint i = 0; i < gdk_display_get_n_monitors(display); i++) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        fit_width = std::max(fit_width, area.width);
        fit_height = std::max(fit_height, area.height);
    }
    /* What the window gets is what the next save keeps, even if no configure event says so. */
    if (fit_width > 0 && width > fit_width)
        width = config->window_width = fit_width;
    if (fit_height > 0 && height > fit_height)
        height = config->window_height = fit_height;
    gtk_window_set_default_size(GTK_WINDOW(self->window), width, height);
}

/* The saved position is applied only when its corner lies on a monitor: a settings file from
 * another screen, or edited by hand, must not put the window where nobody can reach it. */
void velto_window_restore_saved_position(VeltoWindow *self)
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

gboolean velto_window_on_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer)
{
    config->window_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

gboolean velto_window_on_configure_event(GtkWidget *widget, GdkEventConfigure *event, gpointer)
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

    if (!velto_window_geometry_debug_enabled())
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
