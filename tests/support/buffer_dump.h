// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include <gtk/gtk.h>

namespace orvane_test {

/* A readable picture of everything a render leaves in a buffer, for golden comparisons:
 *
 *   text "Intro\n◆ a b"          the whole text, hidden text included, anchors shown as ◆
 *   tag bold [0,5) "Intro"        one line per run of a named tag, ordered by start then name
 *   link https://x [6,9) "x"      a run of an anonymous link tag, named by its destination
 *   anon [6,9) "x"                a run of any other anonymous tag
 *   mark orvane-anchor-a @0       every named mark except the insert and selection marks
 *   image @6 src="a.png" alt="A"  an image anchor and its data
 *   table @6 cols=2 align=LC      a table anchor, its model and its search index
 *     row 0 head: "a" | "b"
 *     index [7,10) (0,0)[7,8) (0,1)[9,10)
 */
std::string dump_buffer(GtkTextBuffer *buffer);

} // namespace orvane_test
