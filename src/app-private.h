// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <vector>

#include <gio/gio.h>

G_BEGIN_DECLS

struct VeltoApp;

/* Reads the document at `path` and returns it as valid UTF-8 (NUL bytes and invalid sequences
 * become U+FFFD), or NULL with `error` set. Only regular files are read, so a FIFO or a device
 * can neither block the main loop nor fill the memory; a pipe named on the command line is read
 * apart, without blocking (velto_app_open_files_from). */
gchar *velto_app_read_document(const gchar *path, GError **error);
/* Whether velto_app_read_document refused the document for its size. */
gboolean velto_app_document_too_large(const GError *error);

G_END_DECLS

/* ---- What the application's parts share ------------------------------------------------ */

/* Lets go of a GObject reference: the deleter of the owners below. */
struct VeltoObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
/* One reference to a file, let go with whoever holds it. */
using VeltoFileRef = std::unique_ptr<GFile, VeltoObjectUnref>;

/* The application itself (app.cpp). */

/* GApplication turns an empty argument into the working directory, which would then be reported
 * as "not a regular file"; velto_app_run hands it over under this name instead. */
inline constexpr gchar velto_app_empty_argument_uri[] = "x-orvane-empty-name:";

/* "Orvane - <name of the document>", or "Orvane" without one. */
void velto_app_update_window_title(VeltoApp *self);

/* Reading documents (app-open.cpp). */

/* Tries `files` from `first` on, in order, until one is shown or its pipe is being read. */
void velto_app_open_files_from(VeltoApp *self, std::vector<VeltoFileRef> files, gsize first);

/* Abandons the pipe being read, if any; its callback still comes and frees the read. */
void velto_app_cancel_pipe_read(VeltoApp *self);

/* The one line every way of loading a document says when it fails. */
void velto_app_report_load_failure(const gchar *path, const gchar *reason);

/* Cancels the pipe being read, if any, and waits until its stream and descriptor are closed. */
void velto_app_finish_pipe_read(VeltoApp *self);

/* The file watch (app-watch.cpp). */

/* Stops the watch and frees what it holds beyond the VeltoApp's own fields. */
void velto_app_free_file_watch(VeltoApp *self);
