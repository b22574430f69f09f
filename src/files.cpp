// SPDX-License-Identifier: GPL-3.0-or-later
#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

/* ---- Symbolic links ------------------------------------------------------------------------ */

namespace {

/* The kernel's own limit for a chain of links. */
constexpr int max_links = 40;

/* realpath() as a GLib string, NULL when it fails. */
gchar *real_path(const gchar *path)
{
    char *real = realpath(path, nullptr);
    gchar *out = g_strdup(real);
    free(real);
    return out;
}

} // namespace

gchar *files_resolve_links(const gchar *path, GError **error)
{
    g_autofree gchar *current = g_strdup(path);
    for (int links = 0; links <= max_links; links++) {
        g_autofree gchar *base = g_path_get_basename(current);
        if (g_strcmp0(base, "/") == 0 || g_strcmp0(base, ".") == 0 || g_strcmp0(base, "..") == 0) {
            gchar *real = real_path(current);
            return real != nullptr ? real : g_steal_pointer(&current);
        }
        g_autofree gchar *dir = g_path_get_dirname(current);
        g_autofree gchar *real_dir = real_path(dir);
        if (real_dir == nullptr)
            return g_steal_pointer(&current);
        g_autofree gchar *joined = g_build_filename(real_dir, base, nullptr);
        struct stat st;
        if (lstat(joined, &st) != 0 || !S_ISLNK(st.st_mode))
            return g_steal_pointer(&joined);
        if (links == max_links)
            break;
        g_autofree gchar *target = g_file_read_link(joined, error);
        if (target == nullptr)
            return nullptr;
        g_free(current);
        /* Relative to the directory the link is in, as the kernel reads it. */
        current = g_path_is_absolute(target) ? g_steal_pointer(&target)
                                             : g_build_filename(real_dir, target, nullptr);
    }
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_LOOP, "'%s': %s", path, g_strerror(ELOOP));
    return nullptr;
}

/* ---- Reading within a limit ---------------------------------------------------------------- */

namespace {

FileRead refusal(const struct stat &st, gsize limit)
{
    if (!S_ISREG(st.st_mode))
        return {FileReadOutcome::not_regular, 0, 0};
    if (st.st_size > static_cast<off_t>(limit))
        return {FileReadOutcome::too_large, 0, st.st_size};
    return {FileReadOutcome::read, 0, 0};
}

FileRead read_descriptor(int fd, const struct stat &st, gsize limit, std::string *bytes)
{
    /* Opened without blocking so that the open could not stall; a FIFO's reads wait for its
     * writer. */
    if (S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        bytes->reserve(static_cast<gsize>(st.st_size));
    gchar chunk[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {FileReadOutcome::read_failed, errno, 0};
        if (n == 0)
            return {FileReadOutcome::read, 0, 0};
        if (bytes->size() + static_cast<gsize>(n) > limit)
            return {FileReadOutcome::too_large, 0, -1};
        bytes->append(chunk, static_cast<gsize>(n));
    }
}

} // namespace

FileRead files_read_within(const gchar *path, gsize limit, std::string *bytes)
{
    bytes->clear();
    struct stat st;
    if (stat(path, &st) == 0) {
        const FileRead refused = refusal(st, limit);
        if (refused.outcome != FileReadOutcome::read)
            return refused;
    }
    const int fd = g_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        const int saved_errno = errno;
        return {saved_errno == ENOENT || saved_errno == ENOTDIR ? FileReadOutcome::missing
                                                                : FileReadOutcome::open_failed,
                saved_errno, 0};
    }
    FileRead outcome;
    if (fstat(fd, &st) != 0)
        outcome = {FileReadOutcome::read_failed, errno, 0};
    else if (outcome = refusal(st, limit); outcome.outcome == FileReadOutcome::read)
        outcome = read_descriptor(fd, st, limit, bytes);
    close(fd);
    if (outcome.outcome != FileReadOutcome::read)
        bytes->clear();
    return outcome;
}

void files_set_error(GError **error, int saved_errno, const gchar *what, const gchar *path)
{
    g_autofree gchar *shown = g_filename_display_name(path);
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "%s “%s”: %s", what,
                shown, g_strerror(saved_errno));
}

/* ---- The state directory ------------------------------------------------------------------- */

gchar *files_state_file(const gchar *name)
{
    const gchar *state = g_getenv("XDG_STATE_HOME");
    if (state != nullptr && g_path_is_absolute(state))
        return g_build_filename(state, "orvane", name, nullptr);
    return g_build_filename(g_get_home_dir(), ".local", "state", "orvane", name, nullptr);
}

/* ---- Saving under a lock ------------------------------------------------------------------- */

struct FilesSaveLock {
    int fd;
};

namespace {

/* A save takes a few milliseconds; one that holds the lock for longer than this is stuck. */
constexpr gint64 lock_wait_us = 500 * 1000;
constexpr guint lock_poll_us = 2 * 1000;

/* What the lock file may name; more is not ours. */
constexpr gsize journal_limit = 4096;

/* Named as g_file_set_contents names its temporary files: the target, a dot and six letters or
 * digits. */
constexpr gchar temp_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int temp_suffix_length = 6;

gchar *temporary_name(const gchar *target)
{
    gchar suffix[temp_suffix_length + 1] = {};
    for (int i = 0; i < temp_suffix_length; i++)
        suffix[i] = temp_letters[g_random_int_range(0, sizeof temp_letters - 1)];
    return g_strdup_printf("%s.%s", target, suffix);
}

/* Whether `name` has the shape of a temporary file this module makes: what it replaces, a dot
 * and six letters or digits. */
gboolean is_temporary_name(const std::string &name)
{
    if (name.size() <= temp_suffix_length + 1)
        return FALSE;
    const gsize dot = name.size() - temp_suffix_length - 1;
    if (name[dot] != '.' || name[dot - 1] == '/')
        return FALSE;
    for (gsize i = dot + 1; i < name.size(); i++) {
        if (!g_ascii_isalnum(name[i]))
            return FALSE;
    }
    return TRUE;
}

/* The lock file names the temporary file a save is writing; it is cleared once the rename is
 * done, so a name still there belongs to a save that was killed. */
void record_temporary(FilesSaveLock *lock, const gchar *temp)
{
    if (lock == nullptr)
        return;
    const std::string line = temp != nullptr ? std::string(temp) + "\n" : std::string();
    /* A failure here only means that a killed save may leave its file; the save goes on. A
     * name written in part lacks its line end, and is not taken for one. */
    if (ftruncate(lock->fd, 0) != 0 || line.empty())
        return;
    [[maybe_unused]] const ssize_t written = pwrite(lock->fd, line.data(), line.size(), 0);
}

void remove_left_temporary(FilesSaveLock *lock)
{
    if (lock == nullptr)
        return;
    gchar text[journal_limit];
    const ssize_t n = pread(lock->fd, text, sizeof text, 0);
    if (n <= 0)
        return;
    std::string name(text, static_cast<gsize>(n));
    const gboolean whole = name.back() == '\n';
    name.pop_back();
    struct stat st;
    if (whole && g_path_is_absolute(name.c_str()) && name.find('\n') == std::string::npos &&
        is_temporary_name(name) && lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        g_unlink(name.c_str());
    record_temporary(lock, nullptr);
}

/* A new file by a name nobody has, recorded in the lock before it exists. */
int create_temporary(const gchar *target, FilesSaveLock *lock, gchar **temp, GError **error)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        g_autofree gchar *name = temporary_name(target);
        record_temporary(lock, name);
        const int fd = g_open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temp = g_steal_pointer(&name);
            return fd;
        }
        if (errno != EEXIST) {
            files_set_error(error, errno, "Failed to create file", name);
            record_temporary(lock, nullptr);
            return -1;
        }
    }
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_EXIST, "Failed to create a file beside “%s”",
                target);
    record_temporary(lock, nullptr);
    return -1;
}

gboolean write_all(int fd, const gchar *data, gsize length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FALSE;
        data += n;
        length -= static_cast<gsize>(n);
    }
    /* On disk before the rename: otherwise a power cut can leave an empty file by that name. */
    return fsync(fd) == 0;
}

} // namespace

FilesSaveLockHeld files_save_lock_take(void)
{
    FilesSaveLockHeld held(nullptr, files_save_lock_release);
    g_autofree gchar *path = files_state_file("save-lock");
    g_autofree gchar *dir = g_path_get_dirname(path);
    if (g_mkdir_with_parents(dir, 0700) != 0)
        return held;
    const int fd = g_open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return held;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return held;
    }
    const gint64 give_up = g_get_monotonic_time() + lock_wait_us;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || g_get_monotonic_time() > give_up) {
            close(fd);
            return held;
        }
        g_usleep(lock_poll_us);
    }
    held.reset(new FilesSaveLock{fd});
    return held;
}

void files_save_lock_release(FilesSaveLock *lock)
{
    if (lock == nullptr)
        return;
    close(lock->fd);
    delete lock;
}

gboolean files_replace_contents(const gchar *target, const gchar *data, gsize length,
                                FilesSaveLock *lock, GError **error)
{
    remove_left_temporary(lock);
    g_autofree gchar *temp = nullptr;
    const int fd = create_temporary(target, lock, &temp, error);
    if (fd < 0)
        return FALSE;
    gboolean done = write_all(fd, data, length);
    if (!done)
        files_set_error(error, errno, "Failed to write file", temp);
    if (close(fd) != 0 && done) {
        files_set_error(error, errno, "Failed to write file", temp);
        done = FALSE;
    }
    if (done && g_rename(temp, target) != 0) {
        files_set_error(error, errno, "Failed to rename file to", target);
        done = FALSE;
    }
    if (!done)
        g_unlink(temp);
    record_temporary(lock, nullptr);
    return done;
}
