// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct VeltoApp;
struct VeltoEditorPlace;
struct VeltoLayoutPacer;
struct VeltoWidgetPlacement;
struct VeltoChangeMarks;
struct VeltoEditorRender;
struct VeltoEditor;

/* Told after every render, once its text, tags and widgets are all in place. */
typedef void (*VeltoEditorRenderedFunc)(VeltoEditor *editor, gpointer user_data);

/* Told when the reader follows a link within Orvane: to a heading of the document shown
 * (`document` NULL), right before the view moves there while it still shows where the reader
 * was; or to a document of their own (`document` its path, `fragment` the heading to show
 * there or NULL), which the handler then opens. Without a handler such a document is opened
 * with velto_app_open_file. */
typedef void (*VeltoEditorLinkFunc)(VeltoEditor *editor, const gchar *document,
                                    const gchar *fragment, gpointer user_data);

/* The render runs in an idle of this priority, a few milliseconds in each call, into a buffer
 * the view shows only once it is complete; `markdown_idle_id` stays set until then. An idle of
 * the same priority that waits while `markdown_idle_id` is set runs right after the new text
 * is shown, before a frame shows it. */
#define VELTO_EDITOR_RENDER_PRIORITY (GDK_PRIORITY_REDRAW + 1)

/* How much of the visible area stays free around what a jump (a link, find, a change) brings
 * into view: a fifth on each side. */
#define VELTO_EDITOR_SCROLL_MARGIN 0.2

/* Object data on a child anchor of the render: the widget the view placed there. */
#define ORVANE_IMAGE_WIDGET_DATA "orvane-image-widget"
#define ORVANE_TABLE_WIDGET_DATA "orvane-table-widget"
/* Object data on a picture's widget: the GtkImage inside it and the decoded picture at full
 * size (one reference, shared by every widget showing the same file), which every rescale and
 * the paper's own size start from. Set once the picture is decoded. */
#define ORVANE_IMAGE_WIDGET_CHILD_DATA "orvane-image-widget-child"
#define ORVANE_IMAGE_ORIG_PIXBUF_DATA "orvane-image-orig-pixbuf"

/* The document view: a read-only text view plus the source it renders. */
struct VeltoEditor {
    GtkWidget *text_view;    /* owned by its container; cleared by a weak pointer and "destroy" */
    GtkTextBuffer *buffer;   /* the view's own buffer, borrowed */
    VeltoApp *app;           /* borrowed */
    gchar *source_content;
    gboolean updating_tags;
    guint markdown_idle_id;
    guint scroll_restore_id;
    gboolean preserve_scroll;
    gdouble reload_hscroll;
    gdouble reload_vscroll;
    VeltoEditorPlace *place; /* the reader's place kept across a reload, owned */
    VeltoLayoutPacer *pacer; /* holds back GTK's per-step work over embedded widgets, owned */
    VeltoWidgetPlacement *placement; /* the widgets of the last render still to place, owned */
    VeltoChangeMarks *changes; /* what the last reload changed, owned */
    VeltoEditorRenderedFunc rendered;
    gpointer rendered_data;
    gulong margin_draw_id; /* waits for the first frame of a render before the margin returns */
    guint margin_idle_id;  /* gives the bottom margin back once the layout is done */
    gulong margin_end_id;  /* keeps a reader at the end there while the margin arrives */
    gdouble margin_seen_value; /* the scroll value when the margin last looked */
    VeltoEditorRender *rendering; /* the render being built off screen, owned */
};

VeltoEditor *velto_editor_new(VeltoApp *app);
void velto_editor_free(VeltoEditor *self);
/* A document's bytes as the view shows them: invalid UTF-8 replaced, and what the text layout
 * cannot take safely left out. A new string. */
gchar *velto_editor_repair_text(const gchar *bytes, gssize length);
void velto_editor_set_content(VeltoEditor *self, const gchar *content);
void velto_editor_reload_content(VeltoEditor *self, const gchar *content);
gchar *velto_editor_get_content(VeltoEditor *self);
GtkWidget *velto_editor_get_widget(VeltoEditor *self);
void velto_editor_focus(VeltoEditor *self);
void velto_editor_refresh(VeltoEditor *self);
/* Join Wrapped Lines: the document renders again with its soft line breaks as spaces (or as
 * breaks again), the reader kept at the same words. */
void velto_editor_set_join_wrapped_lines(VeltoEditor *self, gboolean join);
/* The view is about to be laid out again in a new style (a zoom step): the words at its top stay
 * there, as across a reload, until the reader moves. */
void velto_editor_keep_place(VeltoEditor *self);
void velto_editor_set_rendered_callback(VeltoEditor *self, VeltoEditorRenderedFunc func,
                                        gpointer user_data);
/* Whether the view is still bringing the reader back to where they were before a reload: what
 * else would scroll it then must wait or leave it alone. */
gboolean velto_editor_keeps_place(VeltoEditor *self);
void velto_editor_set_link_handler(VeltoEditor *self, VeltoEditorLinkFunc func, gpointer user_data);
/* Shows the character at `offset` (the end when the text is shorter) at the top of the view,
 * `into_line` pixels into its line, and keeps it there while GTK lays the text out, as a reload
 * keeps the reader's place; called right after a render, the first frame shows it. */
void velto_editor_hold_place_at(VeltoEditor *self, gint offset, gdouble into_line);

/* What the last reload changed, marked in the view until the next one or until cleared. */
gint velto_editor_count_changes(VeltoEditor *self);
/* How many changes the last reload marked, the first time it is asked after that reload;
 * 0 otherwise. */
gint velto_editor_take_new_changes(VeltoEditor *self);
/* Scrolls to the next (`step` 1) or previous (-1) change, round the end; FALSE when none. */
gboolean velto_editor_go_to_change(VeltoEditor *self, gint step);
void velto_editor_clear_changes(VeltoEditor *self);
void velto_editor_set_mark_changes(VeltoEditor *self, gboolean enabled);
gboolean velto_editor_get_mark_changes(VeltoEditor *self);
void velto_editor_set_change_colours(VeltoEditor *self, const GdkRGBA *tint,
                                     const GdkRGBA *marker);

/* What a view shows at its top: the character at the top-left corner, and how far the view's top
 * lies below the top of that character's line. While GTK lays a refilled text out, the scroll
 * value that shows a place changes; this does not. */
struct VeltoTopPlace {
    gint offset;
    gdouble into_line;
};
VeltoTopPlace velto_editor_top_place(GtkTextView *view);

/* Whether a picture of the last render is still being decoded or scaled, or a rescale waits. */
gboolean velto_editor_pictures_pending(VeltoEditor *self);

/* Ends the pacing of GTK's layout around the embedded widgets at once, as the view does by
 * itself from an idle once its layout is done: every widget goes to its place, and GTK keeps
 * them there from then on. For a caller whose own busy idles would hold that idle off. */
void velto_editor_end_layout_pacing(VeltoEditor *self);

/* Follows `target` as a click on a link to it does. */
void velto_editor_follow_link(VeltoEditor *self, const gchar *target);
/* The destination of the link at `at` or just beside it, newly allocated; NULL off a link. */
gchar *velto_editor_link_at(const GtkTextIter *at);
/* Brings the heading at `mark` (NULL: the top) into view and the cursor to it, as a followed
 * link does; the link handler is not told. */
void velto_editor_show_heading_mark(VeltoEditor *self, GtkTextMark *mark);

G_END_DECLS
