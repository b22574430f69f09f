// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct VeltoApp;
struct VeltoEditor;
struct VeltoSearchState;
struct VeltoHistory;
struct VeltoOutline;
struct VeltoViewMenu;
struct VeltoNotice;
struct VeltoDesktopState;
struct ReadingPositions;

struct VeltoWindow {
    GtkWidget *window; /* cleared by a weak pointer and "destroy" */
    GtkWidget *header_bar;
    GtkWidget *btn_open;
    GtkWidget *btn_refresh;
    GtkWidget *btn_search;
    GtkWidget *btn_settings;
    GtkWidget *search_revealer;
    GtkWidget *search_entry;
    GtkWidget *btn_search_prev;
    GtkWidget *btn_search_next;
    GtkWidget *lbl_search_status;
    GtkWidget *lbl_title;
    GtkWidget *scroll;
    VeltoEditor *editor;
    VeltoApp *app; /* borrowed */
    GArray *search_matches;
    gint search_current_index;
    gdouble zoom_accumulator;
    VeltoSearchState *search_state; /* find-in-document internals, owned */
    ReadingPositions *positions;    /* the reading places and choices, owned */
    VeltoHistory *history;          /* back, forward and the place a document opens at, owned */
    VeltoOutline *outline;          /* the outline popover, owned */
    VeltoViewMenu *menu;            /* where the view's context menu was asked for, owned */
    VeltoNotice *notice;            /* the notice over the view, owned */
    VeltoDesktopState *desktop;     /* full screen and the desktop's colour scheme, owned */
};

VeltoWindow *velto_window_new(VeltoApp *app);
void velto_window_free(VeltoWindow *self);
void velto_window_show(VeltoWindow *self);
/* Part of the window's interface for whoever embeds it; the program itself only ever shows
 * its one window, so nothing of its own calls these. */
void velto_window_hide(VeltoWindow *self);
void velto_window_toggle(VeltoWindow *self);
gboolean velto_window_is_visible(VeltoWindow *self);
void velto_window_apply_css(VeltoWindow *self);
/* Shows `text`, the document at `path` that is being opened: where the reader left it, or where
 * the jump that opens it leads. Notes the place the reader leaves and adds the document to the
 * desktop's recent files. */
void velto_window_show_document(VeltoWindow *self, const gchar *path, const gchar *text);

/* Notes where the reader is in the document shown and saves the reading places now. */
void velto_window_save_reading_place(VeltoWindow *self);

/* Shows `text` over the top of the document for `seconds`, in place of what it showed before. */
void velto_window_show_notice(VeltoWindow *self, const gchar *text, guint seconds);

G_END_DECLS
