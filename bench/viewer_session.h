// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own application and window inside a benchmark process: what the benchmarks that
// time the window against its main loop share.
#pragma once

#include <gtk/gtk.h>

struct VeltoApp;

// The viewer as a start without arguments leaves it, window shown; NULL without a display.
VeltoApp *start_viewer(int *argc, char ***argv);

double now_ms();

inline gboolean keep_waking(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Iterates the default main context until `done` holds; false after 10 s.
template <typename Done> bool iterate_until(Done done)
{
    const double deadline = now_ms() + 10000.0;
    // The loop sleeps until something is due; this lets it see the deadline.
    const guint wake = g_timeout_add(100, keep_waking, nullptr);
    while (!done() && now_ms() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}
