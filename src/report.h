// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <glib.h>

/* Failures a reader should hear of. Each is one line on standard error, as it always was, and
 * the same words in the window for a reader who started the program from the desktop and never
 * sees a terminal. */

/* Where the lines go besides standard error; NULL for nowhere. `line` has no newline. */
using VeltoReportSink = void (*)(const gchar *line, gpointer data);
void velto_report_set_sink(VeltoReportSink sink, gpointer data);

/* Prints the formatted line (which ends with a newline) and hands it to the sink. */
void velto_report(const gchar *format, ...) G_GNUC_PRINTF(1, 2);

/* Hands `text`, news rather than a failure, to the sink alone: whoever asked for it may be gone
 * by the time it comes, and the sink goes with the window. */
void velto_report_news(const gchar *text);

/* `text` as a line quotes it: its first 200 characters, then "…" when there were more. A
 * document can name a megabyte where a reader expects a word. */
gchar *velto_report_excerpt(const gchar *text);
