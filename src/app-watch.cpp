// SPDX-License-Identifier: GPL-3.0-or-later
#include "app.h"
#include "app-private.h"

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "config.h"
#include "editor.h"
#include "files.h"
#include "window.h"
#include "report.h"

/* file_monitor watches the directory the document is named in. A document reached through a
 * symbolic link changes in its target's directory, which needs a monitor of its own; and a
 * directory deleted or renamed takes its monitor with it, so the directories above both are
 * watched too, for the moment one of them is back. */
struct VeltoWatchState {
    std::vector<GFileMonitor *> monitors; /* beyond file_monitor, each owned */
    GFile *target;                        /* the file behind the links; NULL when it is none */
    std::vector<VeltoFileRef> directories; /* whose replacement re-arms the watch */
    std::string armed_on;                 /* identity of those directories when armed */
    gint64 first_change_us;               /* first change not yet reloaded, or 0 */
    gboolean said_too_large;              /* since the document last fitted */
};

namespace {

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
    gchar *target = files_resolve_links(path, nullptr);
    if (g_strcmp0(target, path) == 0)
        g_clear_pointer(&target, g_free);
    return target;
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
     * its own. Only the growth is said, once: the others pass within a save. */
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *text = velto_app_read_document(self->current_file_path, &error);
    VeltoWatchState *state = watch_state(self);
    if (velto_app_document_too_large(error) && !state->said_too_large) {
        state->said_too_large = TRUE;
        velto_app_report_load_failure(self->current_file_path, error->message);
    }
    if (text != nullptr)
        state->said_too_large = FALSE;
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
    /* Cleared by stop_file_watch, which velto_app_free_file_watch runs. */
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
    for (const VeltoFileRef &directory : state->directories) {
        if (g_file_equal(file, directory.get()))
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
    /* Disconnected by drop_monitor, which stop_file_watch runs for every monitor. */
    if (monitor != nullptr)
        g_signal_connect(monitor, "changed", G_CALLBACK(on_watched_file_changed), self);
    return monitor;
}

void add_directory(std::vector<VeltoFileRef> &directories, VeltoFileRef directory)
{
    if (directory == nullptr)
        return;
    for (const VeltoFileRef &known : directories) {
        if (g_file_equal(known.get(), directory.get()))
            return;
    }
    directories.push_back(std::move(directory));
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
        velto_report("Orvane: could not watch '%s': %s\n", self->current_file_path,
                   error != nullptr ? error->message : "file monitoring unavailable");
        return FALSE;
    }
    state->armed_on = watch_identity(self->current_file_path);
    g_autofree gchar *target = link_target(self->current_file_path);
    std::vector<VeltoFileRef> watched_dirs;
    watched_dirs.emplace_back(G_FILE(g_object_ref(parent)));
    if (target != nullptr) {
        state->target = g_file_new_for_path(target);
        add_directory(watched_dirs, VeltoFileRef(g_file_get_parent(state->target)));
    }
    for (const VeltoFileRef &directory : watched_dirs) {
        add_directory(state->directories, VeltoFileRef(G_FILE(g_object_ref(directory.get()))));
        add_directory(state->directories, VeltoFileRef(g_file_get_parent(directory.get())));
    }
    /* The document's directory has its monitor; the others are a help, not a need, so one
     * that cannot be made is passed over quietly. */
    for (const VeltoFileRef &directory : state->directories) {
        if (g_file_equal(directory.get(), parent))
            continue;
        if (GFileMonitor *monitor = watch_directory(self, directory.get(), nullptr))
            state->monitors.push_back(monitor);
    }
    /* Catches a change made between the read and now, or while nothing was watched. */
    queue_file_reload(self);
    return TRUE;
}

} // namespace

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

void velto_app_free_file_watch(VeltoApp *self)
{
    stop_file_watch(self);
    delete self->watch_state;
    self->watch_state = nullptr;
}
