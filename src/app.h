// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct VeltoWindow;
struct VeltoEditor;
struct VeltoPipeRead;
struct VeltoWatchState;

struct VeltoApp {
    GtkApplication *gtk_app;
    VeltoWindow *window;
    VeltoEditor *editor; /* borrowed from window */
    gchar *current_file_path;
    GFileMonitor *file_monitor;
    GFile *watched_file;
    guint watch_reload_id;
    VeltoPipeRead *pipe_read; /* the command line's pipe while it is read, owned; else NULL */
    VeltoWatchState *watch_state; /* what the watch needs beyond file_monitor, owned */
    gboolean settings_saved; /* by the window's close; velto_app_free saves them otherwise */
    gboolean running;        /* within velto_app_run */
};

extern VeltoApp *app;

VeltoApp *velto_app_new(void);
int velto_app_run(VeltoApp *self, int argc, char **argv);
void velto_app_free(VeltoApp *self);
/* The end of the program after a run: velto_app_free, unless the window's close saved all there
 * is to save and left the window to the process's exit. */
void velto_app_exit(VeltoApp *self);
gboolean velto_app_open_file(VeltoApp *self, const gchar *path);
/* Reads the current document again and shows what changed in it; FALSE, with the open's
 * message, when it cannot be read. */
gboolean velto_app_reload(VeltoApp *self);
const gchar *velto_app_get_current_path(VeltoApp *self);
void velto_app_update_file_watch(VeltoApp *self);

G_END_DECLS
