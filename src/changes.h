// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/* What changed between two versions of a document, line by line, so that a reload can mark it.
   C++ only: the texts come as views and the changes as a vector. */

#include <string_view>
#include <vector>

#include <glib.h>

/* One difference between two versions of a document, in lines (0-based, end exclusive): the new
   text's lines [new_first, new_first + new_count) replace the old text's
   [old_first, old_first + old_count). new_count == 0 is a deletion at new_first, old_count == 0 an
   insertion before old_first.
   A line is what lies up to and including a '\n', or the text after the last '\n' when that is not
   empty; lines compare as written, terminator included, so "a\r\n" differs from "a\n" and a last
   line that gains its '\n' has changed. */
struct VeltoLineChange {
    gint old_first;
    gint old_count;
    gint new_first;
    gint new_count;
};

/* The changes from `before` to `after`, in order and never touching one another, each as small as
   the search could make it. FALSE (and no changes) when finding them would cost more than a fixed
   bound of work, so that a caller marks nothing rather than waits. */
gboolean velto_diff_lines(std::string_view before, std::string_view after,
                          std::vector<VeltoLineChange> *changes);
