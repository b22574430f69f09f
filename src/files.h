// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include <glib.h>

/* The files Orvane keeps and reads by itself: its settings, its reading positions, the documents
 * it opens. What each of them needs the same way lives here once. */

/* The file `path` names once every symbolic link on the way is followed, the chain of links at
 * its last component included: writing there replaces the file a dotfile manager linked to and
 * keeps the links. The last file need not exist (a link may point at a name not made yet). The
 * directories are resolved by the kernel, so ".." after a linked directory means what it means
 * to open(); a directory that cannot be resolved leaves the rest of the path as it stands. NULL,
 * with `error` set, when the chain at the end is longer than the kernel's 40 links or loops. */
gchar *files_resolve_links(const gchar *path, GError **error);

enum class FileReadOutcome {
    read,
    missing,     /* nothing by that name, or a parent that is no directory */
    not_regular, /* a device, FIFO, socket or directory: reading it could block or never end */
    too_large,
    open_failed, /* there, but it cannot be opened (permissions and the like) */
    read_failed, /* opened, but a read failed */
};

struct FileRead {
    FileReadOutcome outcome;
    int error_number; /* errno for missing, open_failed and read_failed */
    /* For too_large: the size the file had when it was refused by its size, or -1 when it
     * passed the limit while it was read (it grew, or it is a pipe). */
    goffset size;
};

/* Reads the regular file at `path` into `bytes` when it holds at most `limit` bytes. The name is
 * checked before the open, since merely opening a device can block or have effects of its own,
 * and what was opened is checked again, since the name may have been replaced meanwhile; the open
 * does not block, so a FIFO put in place between the two cannot stall it. */
FileRead files_read_within(const gchar *path, gsize limit, std::string *bytes);

/* Sets `error` to "<what> “<path>”: <strerror>", the form of GLib's own file errors. */
void files_set_error(GError **error, int saved_errno, const gchar *what, const gchar *path);

/* `name` in Orvane's state directory, $XDG_STATE_HOME/orvane (~/.local/state standing in for an
 * unset or relative variable); the caller frees it. */
gchar *files_state_file(const gchar *name);

/* Held while a save reads, merges and replaces one of Orvane's files, so that two processes
 * saving at once take turns and neither loses what the other wrote. It is an flock on one lock
 * file in the state directory, which also names the temporary file a save is writing: the next
 * save removes the one a killed save left behind, and nothing else. */
struct FilesSaveLock;
void files_save_lock_release(FilesSaveLock *lock);
using FilesSaveLockHeld = std::unique_ptr<FilesSaveLock, decltype(&files_save_lock_release)>;

/* Waits a moment for the lock, never long: a process stopped while holding it must not freeze
 * this one. Holds nothing (NULL) when it cannot be had, and then the save goes on without it. */
FilesSaveLockHeld files_save_lock_take(void);

/* Replaces `target` with `length` bytes of `data` in one rename of a temporary file written
 * beside it, so a crash leaves either the old file or the new one; `lock` (which may hold
 * nothing) first gets rid of what a killed save left. FALSE with `error` set when it cannot. */
gboolean files_replace_contents(const gchar *target, const gchar *data, gsize length,
                                FilesSaveLock *lock, GError **error);
