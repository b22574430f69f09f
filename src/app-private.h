#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Reads the document at `path` and returns it as valid UTF-8 (NUL bytes and invalid sequences
 * become U+FFFD), or NULL with `error` set. Only regular files are read, so a FIFO or a device
 * can neither block the main loop nor fill the memory; `allow_pipe` admits a FIFO as well (the
 * user named it on the command line, as `orvane <(command)` does), read up to a size limit. */
gchar *velto_app_read_document(const gchar *path, gboolean allow_pipe, GError **error);

G_END_DECLS
