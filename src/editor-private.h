#pragma once

/* Internals of the document view that its tests reach directly. */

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
