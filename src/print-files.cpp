// SPDX-License-Identifier: GPL-3.0-or-later
/* Where exports go: a temporary file beside the one asked for, renamed over it when complete. */
#include <cerrno>
#include <cstring>

#include <glib/gstdio.h>

#include "print-private.h"

// Reserves a hidden, uniquely named file in the target's own directory, which keeps the later
// rename within one directory, and derives default export names. print_temp_beside must come
// first: it returns a name the caller frees, and print_commit_temp either moves that file into
// place or deletes it.
gchar *print_temp_beside(const gchar *out_path, GError **error)
{
    g_autofree gchar *dir = g_path_get_dirname(out_path);
    g_autofree gchar *base = g_path_get_basename(out_path);
    g_autofree gchar *name = g_strdup_printf(".%s.XXXXXX", base);
    gchar *temp = g_build_filename(dir, name, nullptr);
    const gint fd = g_mkstemp(temp);
    if (fd < 0) {
        const int saved = errno;
        g_autofree gchar *shown = g_filename_display_name(dir);
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved),
                    "Cannot write in '%s': %s", shown, g_strerror(saved));
        g_free(temp);
        return nullptr;
    }
    g_close(fd, nullptr);
    return temp;
}

gboolean print_commit_temp(const gchar *temp_path, const gchar *out_path, GError **error)
{
    if (g_rename(temp_path, out_path) == 0)
        return TRUE;
    // Saved first, since the unlink below may overwrite errno before the message is built.
    const int saved = errno;
    g_unlink(temp_path);
    g_autofree gchar *shown = g_filename_display_name(out_path);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "Cannot write '%s': %s",
                shown, g_strerror(saved));
    return FALSE;
}

gchar *print_suggested_name(const gchar *document_path, const gchar *extension)
{
    g_autofree gchar *base = document_path != nullptr && *document_path != '\0'
                                 ? g_path_get_basename(document_path)
                                 : g_strdup("document");
    // Only the last extension goes, and a leading dot starts none: with "pdf", "a.b.md" gives
    // "a.b.pdf" and ".notes" gives ".notes.pdf".
    gchar *dot = strrchr(base, '.');
    if (dot != nullptr && dot != base)
        *dot = '\0';
    return g_strconcat(base, ".", extension, nullptr);
}
