// SPDX-License-Identifier: GPL-3.0-or-later
#include "viewer_session.h"

#include <gio/gio.h>

#include "app.h"

VeltoApp *start_viewer(int *argc, char ***argv)
{
    if (!gtk_init_check(argc, argv))
        return nullptr;
    // No session bus: GIO would otherwise start one of its own that outlives the run.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-bench-bus", TRUE);
    VeltoApp *viewer = velto_app_new();
    if (!g_application_register(G_APPLICATION(viewer->gtk_app), nullptr, nullptr)) {
        velto_app_free(viewer);
        return nullptr;
    }
    g_application_activate(G_APPLICATION(viewer->gtk_app));
    return viewer;
}

double now_ms()
{
    return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}
