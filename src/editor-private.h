// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/* What the parts of the document view share, and the internals its tests reach directly. */

#include <vector>

#include "editor.h"

/* ---- editor-pictures.cpp: pictures in the text ---- */

/* What the decoded pictures of one render may take together, counted as four bytes a pixel at
 * the size each is decoded at. Each file is decoded once per render however often it is named;
 * a picture past the budget gets its label instead. */
inline constexpr gsize kPictureBudgetBytes = gsize{256} << 20;
/* A picture that scales (SVG) is drawn at its own size but never larger than this on either
 * side: drawing it takes time and memory in proportion to the size it is drawn at. */
inline constexpr gint kMaxVectorSide = 2048;

/* Widest picture, in pixels, that fits the text area; 0 when there is no view. */
gint velto_editor_get_image_max_width(VeltoEditor *self);

/* Brings every picture of the last render to the current width limit at once: sizes its widget
 * and shows the copy for that width, or asks for one. A resize of the view does the same from
 * an idle after the allocation. */
void velto_editor_refresh_image_widget_scales(VeltoEditor *self);
/* The same for the pictures placed since it or this last ran, or for all when the width changed
 * since: the widget placement calls it after each of its slices. */
void velto_editor_size_new_picture_widgets(VeltoEditor *self);

/* Turns an image source of the document into a local path; FALSE when it names nothing local.
 * On TRUE, `out_path` receives a new string. */
gboolean velto_editor_resolve_image_source_path(VeltoEditor *self, const gchar *src,
                                                gchar **out_path);

/* A render starts: the pictures of the render before, and their decodes, are let go. */
void velto_editor_begin_picture_render(VeltoEditor *self);
/* Puts a picture, or the label when there is none to show, at one image anchor of the render,
 * unmapped as velto_editor_attach_embedded_widget leaves it; its decode starts with the next
 * velto_editor_refresh_image_widget_scales. The widget put there, or nullptr when there is one already. */
GtkWidget *velto_editor_render_image_widget(VeltoEditor *self, GtkTextChildAnchor *anchor);
/* Keeps the pictures at the view's width; their state lives and goes with the view. */
void velto_editor_connect_picture_rescale(VeltoEditor *self);

/* The text layout of the view that holds `child`, found through the name under which GTK
 * stores it on every anchored child; NULL when that name no longer finds one. */
GObject *velto_editor_find_text_layout(GtkWidget *anchored_child);

/* Whether the view's own work on each step of its layout is being held back. */
gboolean velto_editor_layout_is_paced(VeltoEditor *self);

/* Disconnects the handler and zeroes the id, unless a dispose of `instance` (its widget's
 * destruction, its window's) has dropped its handlers already. */
void velto_editor_disconnect_if_connected(gpointer instance, gulong *handler_id);

/* ---- editor-render.cpp: the render built off screen ---- */

VeltoEditorRender *velto_editor_render_new(void);
void velto_editor_render_free(VeltoEditorRender *render);
/* Takes the render of the source one step on, starting it when none runs; TRUE once its
 * buffer is complete. */
gboolean velto_editor_render_build(VeltoEditor *self);
/* A newer change overtook the render: it goes, unfinished. */
void velto_editor_render_drop(VeltoEditor *self);
/* The view shows the complete buffer of the render from now on; answers when it began. */
gint64 velto_editor_render_show(VeltoEditor *self);

/* ---- editor-place.cpp: the reader's place across a reload ---- */

VeltoEditorPlace *velto_editor_place_new(void);
void velto_editor_place_free(VeltoEditorPlace *place);
/* Notes what the view shows at its top, before a reload replaces the text. */
void velto_editor_remember_place(VeltoEditor *self);
/* The character at the top of the view when the place was last remembered. */
gint velto_editor_remembered_offset(VeltoEditor *self);
/* Whether the reader was at the very end of a document taller than the view then. */
gboolean velto_editor_place_follows_end(VeltoEditor *self);
/* From right after the render that refilled the buffer until the restore or the reader's input. */
void velto_editor_hold_place(VeltoEditor *self);
void velto_editor_release_place(VeltoEditor *self);
gboolean velto_editor_place_is_held(VeltoEditor *self);
/* A render of the same text in a new style is coming: it keeps the place the view shows now,
 * as a reload does, until a new document or the reader's own input. */
void velto_editor_remember_place_for_restyle(VeltoEditor *self);
gboolean velto_editor_place_kept_for_restyle(VeltoEditor *self);

/* ---- editor-pacing.cpp: GTK's layout around embedded widgets ---- */

VeltoLayoutPacer *velto_editor_layout_pacer_new(void);
void velto_editor_layout_pacer_free(VeltoLayoutPacer *pacer);
/* `anchored_child` finds the layout the first time; NULL once it is known. */
void velto_editor_pace_layout(VeltoEditor *self, GtkWidget *anchored_child);
/* A render is done: the pacing lasts until its layout is. */
void velto_editor_restart_pacing_watch(VeltoEditor *self);
void velto_editor_forget_layout(VeltoEditor *self);

/* ---- editor-widgets.cpp: tables, and where every embedded widget goes ---- */

/* A picture's or a table's anchor of the last render, with its character offset. */
struct EmbeddedAnchor {
    GtkTextChildAnchor *anchor;
    gint offset;
    gboolean picture;
};

/* Every picture and table anchor of the buffer, in document order; borrowed from it. */
std::vector<EmbeddedAnchor> velto_editor_find_child_anchors(GtkTextBuffer *buffer);
/* Puts the widget of one anchor in place, unmapped; nullptr for a deleted anchor or one that has
 * its widget already. */
GtkWidget *velto_editor_render_embedded_widget(VeltoEditor *self, const EmbeddedAnchor &embedded);
/* On an embedded widget: its anchor, borrowed (the anchor outlives the widget's place in the
 * view, which its deletion ends). */
#define ORVANE_EMBEDDED_ANCHOR_DATA "orvane-embedded-anchor"
/* Notes `widget` on `anchor` under `key`, and the anchor on the widget. */
void velto_editor_note_embedded_widget(GtkWidget *widget, GtkTextChildAnchor *anchor, const gchar *key);
/* Adds `widget` to the view at `anchor` and notes it there under `key`, shown but not mapped:
 * velto_editor_show_embedded_widgets maps it, with the others of its batch. */
void velto_editor_attach_embedded_widget(VeltoEditor *self, GtkWidget *widget, GtkTextChildAnchor *anchor,
                            const gchar *key);
/* Maps the widgets just attached and gives each its natural size until the view places it. */
void velto_editor_show_embedded_widgets(const std::vector<GtkWidget *> &widgets);
/* Right before every embedded widget goes (the buffer emptied, the view unrealized): takes
 * their windows off the display's list of windows to tell about a removed seat, so that
 * thousands of them go in linear time. */
void velto_editor_unhook_embedded_windows(VeltoEditor *self);

/* ---- editor-placement.cpp: widgets placed around the reader first ---- */

/* Places the widgets of the render just done: those around `top_offset` at once, the rest in
 * slices from idles, so that neither the first frame nor the window's answers wait for all of
 * them. `done` runs once every widget is in place. */
VeltoWidgetPlacement *velto_editor_widget_placement_new(void);
void velto_editor_widget_placement_free(VeltoWidgetPlacement *placement);
void velto_editor_place_widgets(VeltoEditor *self, gint top_offset,
                                void (*done)(VeltoEditor *self));
void velto_editor_cancel_widget_placement(VeltoEditor *self);
/* Whether widgets of the last render are still to come. */
gboolean velto_editor_widget_placement_pending(VeltoEditor *self);

/* ---- editor-changes.cpp: what a reload changed ---- */

VeltoChangeMarks *velto_editor_change_marks_new(void);
void velto_editor_change_marks_free(VeltoChangeMarks *marks);
/* Before a render: the text shown so far, kept when the render is a reload. */
void velto_editor_note_text_before_render(VeltoEditor *self, gboolean reload);
/* Right after the render put the new text in: marks what differs from the text kept. */
void velto_editor_mark_changes_after_render(VeltoEditor *self);
void velto_editor_connect_change_markers(VeltoEditor *self);
/* The lines above which a marker shows that text went away. */
std::vector<gint> velto_editor_deletion_lines(VeltoEditor *self);

/* ---- editor-links.cpp ---- */

void velto_editor_connect_link_handlers(VeltoEditor *self);

/* ---- editor-accessible.cpp: the document as a screen reader meets it ---- */

/* The view's accessible: GTK's own, with the links and the headings of the last render. */
GType orvane_text_view_accessible_get_type(void);
/* Lets the accessible follow the view's links as Enter does. */
void velto_editor_connect_document_accessible(VeltoEditor *self);

/* ---- editor-focus.cpp: links by keyboard, and where a link goes ---- */

void velto_editor_connect_link_focus(VeltoEditor *self);
/* The target of the link Tab last focused, newly allocated; NULL when none has the focus. */
gchar *velto_editor_focused_link(VeltoEditor *self);
/* What the tooltip over the link at `at` (or just beside it) says: its target, or for a link
 * within the document the heading it goes to. NULL off a link. */
gchar *velto_editor_link_tip(VeltoEditor *self, const GtkTextIter *at);

