#pragma once

/* What the parts of the document view share, and the internals its tests reach directly. */

#include "editor.h"

/* Object data on the view's buffer: a GPtrArray holding a reference to every image anchor of the
 * last render that got a widget, so a resize touches the pictures and never walks the text. */
#define ORVANE_IMAGE_ANCHORS_DATA "orvane-image-anchors"

/* Object data on a picture's widget: the GtkImage inside it and the decoded picture at full
 * size (one reference), which every rescale starts from. */
#define ORVANE_IMAGE_WIDGET_CHILD_DATA "orvane-image-widget-child"
#define ORVANE_IMAGE_ORIG_PIXBUF_DATA "orvane-image-orig-pixbuf"

/* Widest picture, in pixels, that fits the text area; 0 when there is no view. */
gint get_image_max_width(VeltoEditor *self);

/* Brings every picture of the last render to the current width limit; what each allocation of
 * the view runs. */
void refresh_image_widget_scales(VeltoEditor *self);

/* Turns an image source of the document into a local path; FALSE when it names nothing local.
 * On TRUE, `out_path` receives a new string. */
gboolean resolve_image_source_path(VeltoEditor *self, const gchar *src, gchar **out_path);

/* Whether a picture of this size may be decoded at all: a header can claim any size, and
 * decoding it would take the memory the header asks for. */
gboolean image_dimensions_displayable(gint width, gint height);

/* What a view shows at its top: the character at the top-left corner, and how far the view's top
 * lies below the top of that character's line. While GTK lays a refilled text out, the scroll
 * value that shows a place changes; this does not. */
struct VeltoTopPlace {
    gint offset;
    gdouble into_line;
};
VeltoTopPlace velto_editor_top_place(GtkTextView *view);

/* The text layout of the view that holds `child`, found through the name under which GTK
 * stores it on every anchored child; NULL when that name no longer finds one. */
GObject *find_text_layout(GtkWidget *anchored_child);

/* Whether the view's own work on each step of its layout is being held back. */
gboolean layout_is_paced(VeltoEditor *self);

/* ---- editor-place.cpp: the reader's place across a reload ---- */

VeltoEditorPlace *editor_place_new(void);
void editor_place_free(VeltoEditorPlace *place);
/* Notes what the view shows at its top, before a reload replaces the text. */
void remember_place(VeltoEditor *self);
/* From right after the render that refilled the buffer until the restore or the reader's input. */
void hold_place(VeltoEditor *self);
void release_place(VeltoEditor *self);
gboolean place_is_held(VeltoEditor *self);

/* ---- editor-pacing.cpp: GTK's layout around embedded widgets ---- */

VeltoLayoutPacer *layout_pacer_new(void);
void layout_pacer_free(VeltoLayoutPacer *pacer);
/* `anchored_child` finds the layout the first time; NULL once it is known. */
void pace_layout(VeltoEditor *self, GtkWidget *anchored_child);
/* A render is done: the pacing lasts until its layout is. */
void restart_pacing_watch(VeltoEditor *self);
void forget_layout(VeltoEditor *self);

/* ---- editor-widgets.cpp and editor-links.cpp ---- */

/* Puts a widget at every picture and table anchor of the render just done. */
void render_embedded_widgets(VeltoEditor *self);
void connect_picture_rescale(VeltoEditor *self);
void connect_link_handlers(VeltoEditor *self);

/* Follows `target` as a click on a link to it does. */
void velto_editor_follow_link(VeltoEditor *self, const gchar *target);
/* The destination of the link at `at` or just beside it, newly allocated; NULL off a link. */
gchar *velto_editor_link_at(const GtkTextIter *at);
/* Brings the heading at `mark` (NULL: the top) into view and the cursor to it, as a followed
 * link does; the link handler is not told. */
void velto_editor_show_heading_mark(VeltoEditor *self, GtkTextMark *mark);
