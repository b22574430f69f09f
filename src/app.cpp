#include "app.h"
#include "app-private.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "config.h"
#include "editor.h"
#include "window.h"

VeltoApp *app = nullptr;

namespace {

constexpr gchar welcome_document[] = "# Orvane\n\nUse the Open button to load a markdown document.";

/* A pipe has no size to trust; past this much it is more likely an endless stream than a
 * document anyone can read. */
constexpr gsize pipe_size_limit = 64 * 1024 * 1024;

gboolean readable_type(mode_t mode, gboolean allow_pipe)
{
    return S_ISREG(mode) || (allow_pipe && S_ISFIFO(mode));
}

void set_not_regular_error(GError **error)
{
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "not a regular file");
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
        if (is_pipe && bytes.size() + static_cast<gsize>(n) > pipe_size_limit) {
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
    velto_window_show_document(self->window, canonical, text);
    g_free(self->current_file_path);
    self->current_file_path = g_steal_pointer(&canonical);
    velto_app_update_window_title(self);
    velto_app_update_file_watch(self);
    return TRUE;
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
    gboolean opened = FALSE;
    for (gint i = 0; i < n_files && !opened; i++) {
        g_autofree gchar *path = g_file_get_path(file_list[i]);
        /* "open" only ever comes from our own command line, so a pipe here was named on
         * purpose. */
        if (path != nullptr)
            opened = open_document(self, path, TRUE);
    }
    if (n_files > 0 && !opened)
        g_printerr("Orvane: unable to open provided file(s)\n");
    velto_window_show(self->window);
}

/* ---- File watch ------------------------------------------------------------------------ */

constexpr guint reload_debounce_ms = 150;

/* A document this large takes minutes to lay out, and a reload must not freeze the window for
 * that: the text shown stays, as for a document that cannot be read. */
constexpr goffset reload_size_limit = pipe_size_limit;

gboolean too_large_to_reload(const gchar *path)
{
    GStatBuf st;
    return g_stat(path, &st) == 0 && st.st_size > reload_size_limit;
}

void stop_file_watch(VeltoApp *self)
{
    g_clear_handle_id(&self->watch_reload_id, g_source_remove);
    if (self->file_monitor != nullptr) {
        /* Disconnected and cancelled first: an event already queued by the old monitor must not
         * reach whatever is watched next. */
        g_signal_handlers_disconnect_by_data(self->file_monitor, self);
        g_file_monitor_cancel(self->file_monitor);
        g_clear_object(&self->file_monitor);
    }
    g_clear_object(&self->watched_file);
}

gboolean reload_changed_file(gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    self->watch_reload_id = 0;
    if (!config->auto_reload || self->editor == nullptr || self->current_file_path == nullptr ||
        (self->window != nullptr && self->window->window == nullptr))
        return G_SOURCE_REMOVE;
    if (too_large_to_reload(self->current_file_path))
        return G_SOURCE_REMOVE;
    /* A document that cannot be read right now (deleted, replaced by something that is not a
     * file) keeps its last text; its re-creation brings events of its own. */
    g_autofree gchar *text = velto_app_read_document(self->current_file_path, FALSE, nullptr);
    if (text != nullptr && g_strcmp0(text, self->editor->source_content) != 0)
        velto_editor_reload_content(self->editor, text);
    return G_SOURCE_REMOVE;
}

/* Each event pushes the reload back, so a burst of events costs one read after it ends. */
void queue_file_reload(VeltoApp *self)
{
    g_clear_handle_id(&self->watch_reload_id, g_source_remove);
    self->watch_reload_id = g_timeout_add(reload_debounce_ms, reload_changed_file, self);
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

void on_watched_file_changed(GFileMonitor *, GFile *file, GFile *other_file,
                             GFileMonitorEvent event, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    if (self->watched_file == nullptr)
        return;
    /* A save that renames a temporary file over the document names the document second. */
    const gboolean concerns_document =
        g_file_equal(file, self->watched_file) ||
        (other_file != nullptr && g_file_equal(other_file, self->watched_file));
    if (concerns_document && event_counts(event))
        queue_file_reload(self);
}

} // namespace

gchar *velto_app_read_document(const gchar *path, gboolean allow_pipe, GError **error)
{
    /* Refused before opening: merely opening a device can block or have effects of its own. */
    GStatBuf st;
    if (g_stat(path, &st) == 0 && !readable_type(st.st_mode, allow_pipe)) {
        set_not_regular_error(error);
        return nullptr;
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
    return g_application_run(G_APPLICATION(self->gtk_app), argc, argv);
}

void velto_app_free(VeltoApp *self)
{
    if (self == nullptr)
        return;
    stop_file_watch(self);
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
    stop_file_watch(self);
    /* The directory, not the file: editors that save by renaming replace the file's inode,
     * which a monitor on the file itself would lose. */
    g_autoptr(GFile) parent = g_file_get_parent(file);
    self->watched_file = g_steal_pointer(&file);
    if (parent == nullptr)
        return;
    g_autoptr(GError) error = nullptr;
    self->file_monitor =
        g_file_monitor_directory(parent, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
    if (self->file_monitor == nullptr) {
        g_printerr("Orvane: could not watch '%s': %s\n", self->current_file_path,
                   error != nullptr ? error->message : "file monitoring unavailable");
        return;
    }
    g_signal_connect(self->file_monitor, "changed", G_CALLBACK(on_watched_file_changed), self);
    /* Catches a change made between the read and now, or while nothing was watched. */
    queue_file_reload(self);
}
