// SPDX-License-Identifier: GPL-3.0-or-later
#include "app.h"
#include "app-private.h"
#include "window.h"

#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gunixinputstream.h>
#include <glib/gstdio.h>

#include "editor.h"
#include "files.h"
#include "report.h"

/* A pipe named on the command line (`orvane <(command)`, /dev/stdin) is read without blocking
 * the main loop, since its writer may hold it open for as long as it likes: the window shows at
 * once and the text when the pipe ends. The files after it are tried only if it fails. */
struct VeltoPipeRead {
    VeltoApp *app; /* borrowed; NULL once cancelled, and then nothing else is touched */
    std::vector<VeltoFileRef> files; /* the whole request */
    gsize index;                /* the pipe's place in `files` */
    gchar *path;                /* as named */
    GInputStream *stream;
    GCancellable *cancellable;
    std::string bytes;
    gboolean *finished; /* set when the read is gone, for a caller that waits for that */
};

namespace {

/* Past this much a document takes minutes to lay out and gigabytes to hold, and a pipe that
 * gives more is more likely an endless stream than a document anyone can read. Every way in
 * (command line, Open, drop, reload) goes through velto_app_read_document, which holds to it. */
constexpr gsize document_size_limit = 64 * 1024 * 1024;

void set_not_regular_error(GError **error)
{
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "not a regular file");
}

void set_too_large_error(GError **error, goffset size)
{
    /* Not g_format_size: its no-break space and the locale's decimal comma do not belong in a
     * line of standard error that scripts may read. */
    gchar mib[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(mib, sizeof mib, "%.1f", static_cast<gdouble>(size) / (1024.0 * 1024.0));
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                "file is %s MiB (%" G_GOFFSET_FORMAT " bytes), over the 64 MiB limit", mib, size);
}

/* What a pipe or a growing file that passed the limit while it was read is refused with. */
constexpr gchar read_past_limit[] = "input larger than 64 MiB";
/* Both refusals for size say this, and nothing else does. */
constexpr gchar size_limit_named[] = "64 MiB";

/* The real length, not -1: a NUL byte must become U+FFFD instead of ending the document. */
gchar *document_text(const std::string &bytes)
{
    return velto_editor_repair_text(bytes.data(), static_cast<gssize>(bytes.size()));
}

} // namespace

void velto_app_report_load_failure(const gchar *path, const gchar *reason)
{
    velto_report("Failed to load markdown file '%s': %s\n", path, reason);
}

namespace {

/* Shows `text` as the document at `canonical`, which it takes. */
void show_document(VeltoApp *self, gchar *canonical, const gchar *text)
{
    /* What the user opened last wins over a pipe still being read. */
    velto_app_cancel_pipe_read(self);
    velto_window_show_document(self->window, canonical, text);
    g_free(self->current_file_path);
    self->current_file_path = canonical;
    velto_app_update_window_title(self);
    velto_app_update_file_watch(self);
}

gboolean open_document(VeltoApp *self, const gchar *path)
{
    if (self == nullptr || self->editor == nullptr || path == nullptr || *path == '\0')
        return FALSE;
    g_autofree gchar *canonical = g_canonicalize_filename(path, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *text = velto_app_read_document(canonical, &error);
    if (text == nullptr) {
        velto_app_report_load_failure(path, error->message);
        return FALSE;
    }
    show_document(self, g_steal_pointer(&canonical), text);
    return TRUE;
}

/* ---- The command line's files ------------------------------------------------------------ */

void pipe_read_free(VeltoPipeRead *read)
{
    if (read->finished != nullptr)
        *read->finished = TRUE;
    g_free(read->path);
    g_clear_object(&read->stream);
    g_clear_object(&read->cancellable);
    delete read;
}

void read_next_chunk(VeltoPipeRead *read);

void finish_pipe_read(VeltoPipeRead *read, const gchar *failure)
{
    VeltoApp *self = read->app;
    self->pipe_read = nullptr;
    if (failure == nullptr) {
        g_autofree gchar *text = document_text(read->bytes);
        show_document(self, g_canonicalize_filename(read->path, nullptr), text);
    } else {
        velto_app_report_load_failure(read->path, failure);
        velto_app_open_files_from(self, std::move(read->files), read->index + 1);
        read->files.clear();
    }
    pipe_read_free(read);
}

void on_pipe_chunk(GObject *source, GAsyncResult *result, gpointer user_data)
{
    auto *read = static_cast<VeltoPipeRead *>(user_data);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) chunk =
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (read->app == nullptr) {
        pipe_read_free(read);
        return;
    }
    if (chunk == nullptr) {
        g_autofree gchar *display_name = g_filename_display_name(read->path);
        g_autofree gchar *message = g_strdup_printf("Failed to read from file “%s”: %s",
                                                    display_name, error->message);
        finish_pipe_read(read, message);
        return;
    }
    gsize size = 0;
    const auto *data = static_cast<const gchar *>(g_bytes_get_data(chunk, &size));
    if (size == 0) {
        finish_pipe_read(read, nullptr);
        return;
    }
    if (read->bytes.size() + size > document_size_limit) {
        finish_pipe_read(read, read_past_limit);
        return;
    }
    read->bytes.append(data, size);
    read_next_chunk(read);
}

void read_next_chunk(VeltoPipeRead *read)
{
    g_input_stream_read_bytes_async(read->stream, 64 * 1024, G_PRIORITY_DEFAULT,
                                    read->cancellable, on_pipe_chunk, read);
}

/* TRUE when `path` names a FIFO, and then its read has started (or failed, reported). */
gboolean start_pipe_read(VeltoApp *self, std::vector<VeltoFileRef> &files, gsize index,
                         const gchar *path)
{
    g_autofree gchar *canonical = g_canonicalize_filename(path, nullptr);
    struct stat st;
    if (stat(canonical, &st) != 0 || !S_ISFIFO(st.st_mode))
        return FALSE;
    /* Without blocking: a FIFO without a writer must not stall the open. */
    const int fd = g_open(canonical, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0)
        return FALSE; /* reported by the ordinary open, which fails the same way */
    auto *read = new VeltoPipeRead{};
    read->app = self;
    read->files = std::move(files);
    read->index = index;
    read->path = g_strdup(path);
    read->stream = g_unix_input_stream_new(fd, TRUE);
    read->cancellable = g_cancellable_new();
    self->pipe_read = read;
    read_next_chunk(read);
    return TRUE;
}

} // namespace

gchar *velto_app_read_document(const gchar *path, GError **error)
{
    std::string bytes;
    const FileRead found = files_read_within(path, document_size_limit, &bytes);
    switch (found.outcome) {
    case FileReadOutcome::read:
        return document_text(bytes);
    case FileReadOutcome::missing:
    case FileReadOutcome::open_failed:
        files_set_error(error, found.error_number, "Failed to open file", path);
        break;
    case FileReadOutcome::read_failed:
        files_set_error(error, found.error_number, "Failed to read from file", path);
        break;
    case FileReadOutcome::not_regular:
        set_not_regular_error(error);
        break;
    case FileReadOutcome::too_large:
        if (found.size >= 0)
            set_too_large_error(error, found.size);
        else
            g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, read_past_limit);
        break;
    }
    return nullptr;
}

gboolean velto_app_document_too_large(const GError *error)
{
    return error != nullptr && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_FAILED) &&
           std::strstr(error->message, size_limit_named) != nullptr;
}

gboolean velto_app_open_file(VeltoApp *self, const gchar *path)
{
    return open_document(self, path);
}

gboolean velto_app_reload(VeltoApp *self)
{
    if (self == nullptr || self->editor == nullptr || self->current_file_path == nullptr)
        return FALSE;
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *text = velto_app_read_document(self->current_file_path, &error);
    if (text == nullptr) {
        velto_app_report_load_failure(self->current_file_path, error->message);
        return FALSE;
    }
    /* Like a change on disk: the reader's place stays, and what changed is marked. */
    if (g_strcmp0(text, self->editor->source_content) != 0)
        velto_editor_reload_content(self->editor, text);
    velto_app_update_file_watch(self);
    return TRUE;
}

/* The callback still comes, and frees the read; it touches nothing else. */
void velto_app_cancel_pipe_read(VeltoApp *self)
{
    if (self->pipe_read == nullptr)
        return;
    self->pipe_read->app = nullptr;
    g_cancellable_cancel(self->pipe_read->cancellable);
    self->pipe_read = nullptr;
}

void velto_app_finish_pipe_read(VeltoApp *self)
{
    if (self->pipe_read != nullptr) {
        /* Waited for, so that the stream and the descriptor do not outlive the application. */
        gboolean finished = FALSE;
        self->pipe_read->finished = &finished;
        velto_app_cancel_pipe_read(self);
        while (!finished)
            g_main_context_iteration(nullptr, TRUE);
    }
}

/* Tries the files from `first` on, in order, until one is shown or its pipe is being read. */
void velto_app_open_files_from(VeltoApp *self, std::vector<VeltoFileRef> files, gsize first)
{
    for (gsize i = first; i < files.size(); i++) {
        g_autofree gchar *uri = g_file_get_uri(files[i].get());
        if (g_strcmp0(uri, velto_app_empty_argument_uri) == 0) {
            velto_app_report_load_failure("", "the file name is empty");
            continue;
        }
        g_autofree gchar *path = g_file_get_path(files[i].get());
        if (path == nullptr)
            continue;
        if (start_pipe_read(self, files, i, path))
            return;
        if (open_document(self, path))
            return;
    }
    if (!files.empty())
        velto_report("Orvane: unable to open provided file(s)\n");
}
