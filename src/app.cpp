#include "app.h"
#include "app-private.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gunixinputstream.h>
#include <glib/gstdio.h>

#include "config.h"
#include "editor.h"
#include "window.h"

VeltoApp *app = nullptr;

/* file_monitor watches the directory the document is named in. A document reached through a
 * symbolic link changes in its target's directory, which needs a monitor of its own; and a
 * directory deleted or renamed takes its monitor with it, so the directories above both are
 * watched too, for the moment one of them is back. */
struct VeltoWatchState {
    std::vector<GFileMonitor *> monitors; /* beyond file_monitor, each owned */
    GFile *target;                        /* the file behind the links; NULL when it is none */
    std::vector<GFile *> directories;     /* each owned: whose replacement re-arms the watch */
    std::string armed_on;                 /* identity of those directories when armed */
    gint64 first_change_us;               /* first change not yet reloaded, or 0 */
};

/* A pipe named on the command line (`orvane <(command)`, /dev/stdin) is read without blocking
 * the main loop, since its writer may hold it open for as long as it likes: the window shows at
 * once and the text when the pipe ends. The files after it are tried only if it fails. */
struct VeltoPipeRead {
    VeltoApp *app; /* borrowed; NULL once cancelled, and then nothing else is touched */
    std::vector<GFile *> files; /* the whole request, each owned */
    gsize index;                /* the pipe's place in `files` */
    gchar *path;                /* as named */
    GInputStream *stream;
    GCancellable *cancellable;
    std::string bytes;
    gboolean *finished; /* set when the read is gone, for a caller that waits for that */
};

namespace {

constexpr gchar welcome_document[] = "# Orvane\n\nUse the Open button to load a markdown document.";

/* Past this much a document takes minutes to lay out and gigabytes to hold, and a pipe that
 * gives more is more likely an endless stream than a document anyone can read. Every way in
 * (command line, Open, drop, reload) goes through velto_app_read_document, which holds to it. */
constexpr gsize document_size_limit = 64 * 1024 * 1024;

gboolean readable_type(mode_t mode, gboolean allow_pipe)
{
    return S_ISREG(mode) || (allow_pipe && S_ISFIFO(mode));
}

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

gboolean too_large(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_size > static_cast<goffset>(document_size_limit);
}

void set_errno_error(GError **error, int saved_errno, const gchar *what, const gchar *path)
{
    g_autofree gchar *display_name = g_filename_display_name(path);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "%s “%s”: %s", what,
                display_name, g_strerror(saved_errno));
}

gchar *read_descriptor(int fd, const struct stat &st, const gchar *path, GError **error)
{
    const gboolean is_pipe = S_ISFIFO(st.st_mode);
    /* Opened without blocking so that a FIFO without a writer cannot stall the open; the read
     * itself waits for the writer to finish. */
    if (is_pipe)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    std::string bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(static_cast<gsize>(st.st_size));
    gchar chunk[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_errno_error(error, errno, "Failed to read from file", path);
            return nullptr;
        }
        if (n == 0)
            break;
        /* A regular file may have grown since its size was checked. */
        if (bytes.size() + static_cast<gsize>(n) > document_size_limit) {
            g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                                "input larger than 64 MiB");
            return nullptr;
        }
        bytes.append(chunk, static_cast<gsize>(n));
    }
    /* The real length, not -1: a NUL byte must become U+FFFD instead of ending the document. */
    return g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
}

void velto_app_update_window_title(VeltoApp *self)
{
    if (self->window == nullptr || self->window->window == nullptr)
        return;
    GtkWindow *toplevel = GTK_WINDOW(self->window->window);
    const gchar *path = self->current_file_path;
    if (path == nullptr || *path == '\0') {
        gtk_window_set_title(toplevel, "Orvane");
        return;
    }
    /* File names need not be UTF-8; a window title must be. */
    g_autofree gchar *name = g_filename_display_basename(path);
    g_autofree gchar *title = g_strdup_printf("Orvane - %s", name);
    gtk_window_set_title(toplevel, title);
}

void velto_app_ensure_window(VeltoApp *self)
{
    if (self->window != nullptr)
        return;
    self->window = velto_window_new(self);
    self->editor = self->window->editor;
    velto_editor_set_content(self->editor, welcome_document);
    velto_app_update_window_title(self);
}

void cancel_pipe_read(VeltoApp *self);

/* Shows `text` as the document at `canonical`, which it takes. */
void show_document(VeltoApp *self, gchar *canonical, const gchar *text)
{
    /* What the user opened last wins over a pipe still being read. */
    cancel_pipe_read(self);
    velto_editor_set_content(self->editor, text);
    g_free(self->current_file_path);
    self->current_file_path = canonical;
    velto_app_update_window_title(self);
    velto_app_update_file_watch(self);
}

gboolean open_document(VeltoApp *self, const gchar *path, gboolean allow_pipe)
{
    if (self == nullptr || self->editor == nullptr || path == nullptr || *path == '\0')
        return FALSE;
    g_autofree gchar *canonical = g_canonicalize_filename(path, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *text = velto_app_read_document(canonical, allow_pipe, &error);
    if (text == nullptr) {
        g_printerr("Failed to load markdown file '%s': %s\n", path, error->message);
        return FALSE;
    }
    show_document(self, g_steal_pointer(&canonical), text);
    return TRUE;
}

/* ---- The command line's files ------------------------------------------------------------ */

/* GApplication turns an empty argument into the working directory, which would then be reported
 * as "not a regular file"; velto_app_run hands it over under this name instead. */
constexpr gchar empty_argument_uri[] = "x-orvane-empty-name:";

void pipe_read_free(VeltoPipeRead *read)
{
    if (read->finished != nullptr)
        *read->finished = TRUE;
    for (GFile *file : read->files)
        g_object_unref(file);
    g_free(read->path);
    g_clear_object(&read->stream);
    g_clear_object(&read->cancellable);
    delete read;
}

/* The callback still comes, and frees the read; it touches nothing else. */
void cancel_pipe_read(VeltoApp *self)
{
    if (self->pipe_read == nullptr)
        return;
    self->pipe_read->app = nullptr;
    g_cancellable_cancel(self->pipe_read->cancellable);
    self->pipe_read = nullptr;
}

void open_files_from(VeltoApp *self, std::vector<GFile *> files, gsize first);

void read_next_chunk(VeltoPipeRead *read);

void finish_pipe_read(VeltoPipeRead *read, const gchar *failure)
{
    VeltoApp *self = read->app;
    self->pipe_read = nullptr;
    if (failure == nullptr) {
        /* The real length: a NUL byte must become U+FFFD instead of ending the document. */
        g_autofree gchar *text =
            g_utf8_make_valid(read->bytes.data(), static_cast<gssize>(read->bytes.size()));
        show_document(self, g_canonicalize_filename(read->path, nullptr), text);
    } else {
        g_printerr("Failed to load markdown file '%s': %s\n", read->path, failure);
        open_files_from(self, std::move(read->files), read->index + 1);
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
        finish_pipe_read(read, "input larger than 64 MiB");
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
gboolean start_pipe_read(VeltoApp *self, std::vector<GFile *> &files, gsize index,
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

/* Tries the files from `first` on, in order, until one is shown or its pipe is being read. */
void open_files_from(VeltoApp *self, std::vector<GFile *> files, gsize first)
{
    for (gsize i = first; i < files.size(); i++) {
        g_autofree gchar *uri = g_file_get_uri(files[i]);
        if (g_strcmp0(uri, empty_argument_uri) == 0) {
            g_printerr("Failed to load markdown file '': the file name is empty\n");
            continue;
        }
        g_autofree gchar *path = g_file_get_path(files[i]);
        if (path == nullptr)
            continue;
        if (start_pipe_read(self, files, i, path))
            return;
        if (open_document(self, path, FALSE)) {
            for (GFile *file : files)
                g_object_unref(file);
            return;
        }
    }
    if (!files.empty())
        g_printerr("Orvane: unable to open provided file(s)\n");
    for (GFile *file : files)
        g_object_unref(file);
}

void on_activate(GApplication *, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    velto_app_ensure_window(self);
    velto_window_show(self->window);
}

void on_open(GApplication *, gpointer files, gint n_files, const gchar *, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    auto **file_list = static_cast<GFile **>(files);
    velto_app_ensure_window(self);
    cancel_pipe_read(self);
    std::vector<GFile *> request;
    for (gint i = 0; i < n_files; i++)
        request.push_back(G_FILE(g_object_ref(file_list[i])));
    open_files_from(self, std::move(request), 0);
    velto_window_show(self->window);
}

/* The arguments as GApplication should see them. After "--" every argument is a file, but
 * GOption leaves the "--" itself among the files when one after it starts with '-'; here the
 * first "--" goes and such names get a "./" so that no option is read from them. An empty
 * argument becomes empty_argument_uri. */
std::vector<std::string> command_line_for_gapplication(int argc, char **argv)
{
    std::vector<std::string> args;
    gboolean only_files = FALSE;
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (i == 0) {
            args.push_back(arg);
        } else if (!only_files && arg == "--") {
            only_files = TRUE;
        } else if (arg.empty()) {
            args.emplace_back(empty_argument_uri);
        } else if (only_files && arg[0] == '-') {
            args.push_back("./" + arg);
        } else {
            args.push_back(arg);
        }
    }
    return args;
}

/* ---- File watch ------------------------------------------------------------------------ */

constexpr guint reload_debounce_ms = 150;

/* A reload waits for a quiet spell, but not for ever: a file appended to every 100 ms would
 * otherwise never show its new text. */
constexpr gint64 reload_latest_us = 1000 * 1000;

VeltoWatchState *watch_state(VeltoApp *self)
{
    if (self->watch_state == nullptr)
        self->watch_state = new VeltoWatchState{};
    return self->watch_state;
}

void drop_monitor(GFileMonitor **monitor, VeltoApp *self)
{
    if (*monitor == nullptr)
        return;
    /* Disconnected and cancelled first: an event already queued by the old monitor must not
     * reach whatever is watched next. */
    g_signal_handlers_disconnect_by_data(*monitor, self);
    g_file_monitor_cancel(*monitor);
    g_clear_object(monitor);
}

void stop_file_watch(VeltoApp *self)
{
    g_clear_handle_id(&self->watch_reload_id, g_source_remove);
    drop_monitor(&self->file_monitor, self);
    g_clear_object(&self->watched_file);
    if (VeltoWatchState *state = self->watch_state) {
        for (GFileMonitor *&monitor : state->monitors)
            drop_monitor(&monitor, self);
        state->monitors.clear();
        for (GFile *directory : state->directories)
            g_object_unref(directory);
        state->directories.clear();
        g_clear_object(&state->target);
        state->armed_on.clear();
        state->first_change_us = 0;
    }
}

/* The file a chain of symbolic links at `path` ends in, even when that file does not exist;
 * NULL when `path` is no link. */
gchar *link_target(const gchar *path)
{
    if (char *real = realpath(path, nullptr)) {
        gchar *target = g_strcmp0(real, path) != 0 ? g_strdup(real) : nullptr;
        free(real);
        return target;
    }
    g_autofree gchar *current = g_strdup(path);
    for (int depth = 0; depth < 40; depth++) {
        g_autofree gchar *next = g_file_read_link(current, nullptr);
        if (next == nullptr)
            return depth > 0 ? g_steal_pointer(&current) : nullptr;
        if (!g_path_is_absolute(next)) {
            g_autofree gchar *dir = g_path_get_dirname(current);
            g_free(current);
            current = g_build_filename(dir, next, nullptr);
        } else {
            g_free(current);
            current = g_steal_pointer(&next);
        }
    }
    return nullptr;
}

/* What the watch was armed for: the link's target and the device and inode of each directory,
 * so that a directory deleted and made again, or a link pointed elsewhere, shows as a change. */
std::string watch_identity(const gchar *document)
{
    g_autofree gchar *target = link_target(document);
    std::string identity = target != nullptr ? target : "";
    for (const gchar *path : {document, static_cast<const gchar *>(target)}) {
        if (path == nullptr)
            continue;
        g_autofree gchar *dir = g_path_get_dirname(path);
        struct stat st;
        identity += stat(dir, &st) == 0 ? "|" + std::to_string(st.st_dev) + ":" +
                                              std::to_string(st.st_ino)
                                        : std::string("|missing");
    }
    return identity;
}

gboolean arm_file_watch(VeltoApp *self);

gboolean reload_changed_file(gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    self->watch_reload_id = 0;
    watch_state(self)->first_change_us = 0;
    if (!config->auto_reload || self->editor == nullptr || self->current_file_path == nullptr ||
        (self->window != nullptr && self->window->window == nullptr))
        return G_SOURCE_REMOVE;
    /* A directory replaced or a link pointed elsewhere: the monitors watch what is gone. The
     * new ones queue a reload of their own, for a change made before they were there. */
    if (self->file_monitor != nullptr &&
        watch_identity(self->current_file_path) != self->watch_state->armed_on)
        arm_file_watch(self);
    /* A document that cannot be read right now (deleted, replaced by something that is not a
     * file, grown past the size limit) keeps its last text; its re-creation brings events of
     * its own. */
    g_autofree gchar *text = velto_app_read_document(self->current_file_path, FALSE, nullptr);
    if (text != nullptr && g_strcmp0(text, self->editor->source_content) != 0)
        velto_editor_reload_content(self->editor, text);
    return G_SOURCE_REMOVE;
}

/* Each event pushes the reload back, so a burst of events costs one read after it ends; but no
 * further than reload_latest_us after the first of them. */
void queue_file_reload(VeltoApp *self)
{
    VeltoWatchState *state = watch_state(self);
    const gint64 now = g_get_monotonic_time();
    if (state->first_change_us == 0)
        state->first_change_us = now;
    const gint64 left_ms =
        std::max<gint64>(0, (state->first_change_us + reload_latest_us - now) / 1000);
    const auto delay_ms = static_cast<guint>(std::min<gint64>(reload_debounce_ms, left_ms));
    g_clear_handle_id(&self->watch_reload_id, g_source_remove);
    self->watch_reload_id = g_timeout_add(delay_ms, reload_changed_file, self);
}

gboolean event_counts(GFileMonitorEvent event)
{
    switch (event) {
    case G_FILE_MONITOR_EVENT_CHANGED:
    case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
    case G_FILE_MONITOR_EVENT_DELETED:
    case G_FILE_MONITOR_EVENT_CREATED:
    case G_FILE_MONITOR_EVENT_MOVED:
    case G_FILE_MONITOR_EVENT_RENAMED:
    case G_FILE_MONITOR_EVENT_MOVED_IN:
    case G_FILE_MONITOR_EVENT_MOVED_OUT:
        return TRUE;
    default:
        return FALSE;
    }
}

gboolean concerns_watch(VeltoApp *self, GFile *file)
{
    if (file == nullptr)
        return FALSE;
    if (g_file_equal(file, self->watched_file))
        return TRUE;
    const VeltoWatchState *state = self->watch_state;
    if (state == nullptr)
        return FALSE;
    if (state->target != nullptr && g_file_equal(file, state->target))
        return TRUE;
    for (GFile *directory : state->directories) {
        if (g_file_equal(file, directory))
            return TRUE;
    }
    return FALSE;
}

void on_watched_file_changed(GFileMonitor *, GFile *file, GFile *other_file,
                             GFileMonitorEvent event, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    if (self->watched_file == nullptr)
        return;
    /* A save that renames a temporary file over the document names the document second. */
    if (event_counts(event) && (concerns_watch(self, file) || concerns_watch(self, other_file)))
        queue_file_reload(self);
}

GFileMonitor *watch_directory(VeltoApp *self, GFile *directory, GError **error)
{
    GFileMonitor *monitor =
        g_file_monitor_directory(directory, G_FILE_MONITOR_WATCH_MOVES, nullptr, error);
    if (monitor != nullptr)
        g_signal_connect(monitor, "changed", G_CALLBACK(on_watched_file_changed), self);
    return monitor;
}

void add_directory(std::vector<GFile *> &directories, GFile *directory)
{
    if (directory == nullptr)
        return;
    for (GFile *known : directories) {
        if (g_file_equal(known, directory)) {
            g_object_unref(directory);
            return;
        }
    }
    directories.push_back(directory);
}

/* (Re)creates every monitor for the current document; FALSE, reported, when not even the
 * document's own directory can be watched. */
gboolean arm_file_watch(VeltoApp *self)
{
    const guint pending = self->watch_reload_id;
    self->watch_reload_id = 0;
    stop_file_watch(self);
    self->watch_reload_id = pending;
    VeltoWatchState *state = watch_state(self);
    g_autoptr(GFile) file = g_file_new_for_path(self->current_file_path);
    /* The directory, not the file: editors that save by renaming replace the file's inode,
     * which a monitor on the file itself would lose. */
    g_autoptr(GFile) parent = g_file_get_parent(file);
    self->watched_file = g_steal_pointer(&file);
    if (parent == nullptr)
        return FALSE;
    g_autoptr(GError) error = nullptr;
    self->file_monitor = watch_directory(self, parent, &error);
    if (self->file_monitor == nullptr) {
        g_printerr("Orvane: could not watch '%s': %s\n", self->current_file_path,
                   error != nullptr ? error->message : "file monitoring unavailable");
        return FALSE;
    }
    state->armed_on = watch_identity(self->current_file_path);
    g_autofree gchar *target = link_target(self->current_file_path);
    std::vector<GFile *> watched_dirs{G_FILE(g_object_ref(parent))};
    if (target != nullptr) {
        state->target = g_file_new_for_path(target);
        add_directory(watched_dirs, g_file_get_parent(state->target));
    }
    for (GFile *directory : watched_dirs) {
        add_directory(state->directories, G_FILE(g_object_ref(directory)));
        add_directory(state->directories, g_file_get_parent(directory));
    }
    /* The document's directory has its monitor; the others are a help, not a need, so one
     * that cannot be made is passed over quietly. */
    for (GFile *directory : state->directories) {
        if (g_file_equal(directory, parent))
            continue;
        if (GFileMonitor *monitor = watch_directory(self, directory, nullptr))
            state->monitors.push_back(monitor);
    }
    for (GFile *directory : watched_dirs)
        g_object_unref(directory);
    /* Catches a change made between the read and now, or while nothing was watched. */
    queue_file_reload(self);
    return TRUE;
}

} // namespace

gchar *velto_app_read_document(const gchar *path, gboolean allow_pipe, GError **error)
{
    /* Refused before opening: merely opening a device can block or have effects of its own,
     * and a huge file is refused by its size before a byte of it is read. */
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!readable_type(st.st_mode, allow_pipe)) {
            set_not_regular_error(error);
            return nullptr;
        }
        if (too_large(st)) {
            set_too_large_error(error, st.st_size);
            return nullptr;
        }
    }
    const int fd = g_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        set_errno_error(error, errno, "Failed to open file", path);
        return nullptr;
    }
    gchar *text = nullptr;
    /* The path may have been replaced since the check; what counts is what was opened. */
    struct stat opened;
    if (fstat(fd, &opened) != 0)
        set_errno_error(error, errno, "Failed to read from file", path);
    else if (!readable_type(opened.st_mode, allow_pipe))
        set_not_regular_error(error);
    else if (too_large(opened))
        set_too_large_error(error, opened.st_size);
    else
        text = read_descriptor(fd, opened, path, error);
    close(fd);
    return text;
}

VeltoApp *velto_app_new(void)
{
    auto *self = g_new0(VeltoApp, 1);
    config = config_new();
    config_load(config);
    self->gtk_app = gtk_application_new(ORVANE_APP_ID,
                                        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN |
                                                                       G_APPLICATION_NON_UNIQUE));
    g_signal_connect(self->gtk_app, "activate", G_CALLBACK(on_activate), self);
    g_signal_connect(self->gtk_app, "open", G_CALLBACK(on_open), self);
    app = self;
    return self;
}

int velto_app_run(VeltoApp *self, int argc, char **argv)
{
    if (self == nullptr)
        return 1;
    std::vector<std::string> args = command_line_for_gapplication(argc, argv);
    std::vector<char *> pointers;
    for (std::string &arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return g_application_run(G_APPLICATION(self->gtk_app), static_cast<int>(args.size()),
                             pointers.data());
}

void velto_app_free(VeltoApp *self)
{
    if (self == nullptr)
        return;
    if (self->pipe_read != nullptr) {
        /* Waited for, so that the stream and the descriptor do not outlive the application. */
        gboolean finished = FALSE;
        self->pipe_read->finished = &finished;
        cancel_pipe_read(self);
        while (!finished)
            g_main_context_iteration(nullptr, TRUE);
    }
    stop_file_watch(self);
    delete self->watch_state;
    self->watch_state = nullptr;
    if (self->window != nullptr) {
        velto_window_free(self->window);
        self->window = nullptr;
        self->editor = nullptr;
    }
    g_clear_pointer(&self->current_file_path, g_free);
    g_clear_object(&self->gtk_app);
    config_save(config);
    g_clear_pointer(&config, config_free);
    g_free(self);
    app = nullptr;
}

gboolean velto_app_open_file(VeltoApp *self, const gchar *path)
{
    return open_document(self, path, FALSE);
}

const gchar *velto_app_get_current_path(VeltoApp *self)
{
    return self != nullptr ? self->current_file_path : nullptr;
}

void velto_app_update_file_watch(VeltoApp *self)
{
    if (self == nullptr)
        return;
    if (!config->auto_reload || self->current_file_path == nullptr) {
        stop_file_watch(self);
        return;
    }
    g_autoptr(GFile) file = g_file_new_for_path(self->current_file_path);
    if (self->file_monitor != nullptr && g_file_equal(file, self->watched_file))
        return;
    g_clear_handle_id(&self->watch_reload_id, g_source_remove);
    arm_file_watch(self);
}
