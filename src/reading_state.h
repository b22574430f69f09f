// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Where the reader left each document, by canonical path: the character offset at the top of
 * the view. Kept in the key file reading_state_file() names, apart from the settings. */
struct ReadingPositions;

/* At most this many documents are remembered; the ones left longest ago are dropped. */
#define READING_POSITIONS_MAX 500

/* $XDG_STATE_HOME/orvane/positions, ~/.local/state standing in for an unset variable; the
 * caller frees it. */
gchar *reading_state_file(void);

/* What the file holds now, read once. A missing file gives an empty table; so does anything but a
 * regular file of at most 1 MiB that parses, with one line on standard error. */
ReadingPositions *reading_state_load(void);
void reading_state_free(ReadingPositions *positions);

/* The offset kept for `path`, or -1. */
gint reading_state_get_position(ReadingPositions *positions, const gchar *path);
void reading_state_set_position(ReadingPositions *positions, const gchar *path, gint offset);

/* Writes what changed since the last save, with what another instance wrote meanwhile for other
 * documents, in one atomic replacement of the file; with nothing changed it does nothing. FALSE
 * when it cannot, and then the places stay here for the rest of the session. What is wrong with
 * the file is said on standard error once a session. */
gboolean reading_state_save(ReadingPositions *positions);

/* The reader's choices of how the view reads, each saved with the positions as what this
 * instance chose or else what the file holds. */
enum ReadingChoice {
    READING_CHOICE_MARK_CHANGES,   /* a reload marks what changed; on until turned off */
    READING_CHOICE_READABLE_WIDTH, /* a maximised window keeps the text to a column; off */
    READING_CHOICE_JOIN_LINES,     /* a paragraph's soft line breaks show as spaces; off */
    READING_CHOICE_COUNT,
};
gboolean reading_state_get_choice(ReadingPositions *positions, ReadingChoice choice);
void reading_state_set_choice(ReadingPositions *positions, ReadingChoice choice, gboolean on);

G_END_DECLS
