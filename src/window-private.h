// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <vector>

#include <gtk/gtk.h>

#include "search.h"

G_BEGIN_DECLS

struct OrvaneTableSearchIndex;
struct VeltoApp;
struct VeltoWindow;

/* The stylesheet text for the current settings; the caller frees it. */
gchar *velto_window_build_stylesheet(void);

/* The one provider velto_window_apply_css has installed, or NULL before its first call. */
GtkCssProvider *velto_window_get_css_provider(void);

/* What a drop of a URI list does once GTK has delivered the list. */
void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris);

/* The settings dialog for the current settings, not yet shown; its parent is the main window. */
GtkWidget *velto_window_create_settings_dialog(VeltoApp *app);

/* "#RRGGBB" for a colour; components outside 0 to 1 are clamped. The caller frees it. */
gchar *velto_window_rgba_to_hex(const GdkRGBA *rgba);

G_END_DECLS

/* One occurrence of the find bar's query; `search_matches` holds them in document order. */
struct SearchMatch {
    gint start_offset;
    gint end_offset;
    GtkTextChildAnchor *table_anchor; /* borrowed from the buffer; NULL outside tables */
    gint table_row;
    gint table_col;
};

/* ---- Commands and keys (window-commands.cpp) ---------------------------------------------- */

/* A key the toplevel answers before any widget does: `keyval` (a letter as its capital) with
 * the modifiers of `mask` set as in `mods`, others free. `outside_entries`: not while a text
 * entry has the focus. `action` is the window's action it runs. */
struct VeltoKeyBinding {
    guint keyval;
    guint mods;
    guint mask;
    gboolean outside_entries;
    const gchar *action;
};

/* Every key the window binds, in the order of precedence. */
extern const VeltoKeyBinding velto_window_keys[];
extern const gsize velto_window_key_count;
/* The binding a key press runs, or NULL when it is not one of the window's keys. */
const VeltoKeyBinding *velto_window_key_binding(VeltoWindow *self, const GdkEventKey *event);

/* What the shortcuts window calls a command, and the group it lists it in. */
struct VeltoCommandInfo {
    const gchar *action;
    const gchar *title;
    const gchar *group;
};
extern const VeltoCommandInfo velto_window_commands[];
extern const gsize velto_window_command_count;

/* The Keyboard Shortcuts window (window-shortcuts.cpp), made from the two tables, over the
 * window of `self` (NULL: over none). */
GtkWidget *velto_window_shortcuts_window(VeltoWindow *self);
void velto_window_show_shortcuts(VeltoWindow *self);
/* Hidden and over no window, before the window goes. */
void velto_window_forget_shortcuts(void);

/* The desktop's habits (window-desktop.cpp). */
void velto_window_show_about(VeltoWindow *self);
void velto_window_toggle_fullscreen(VeltoWindow *self);
gboolean velto_window_is_fullscreen(VeltoWindow *self);
/* Whether a maximised window keeps the text to a readable column, as full screen does. */
void velto_window_set_readable_width(VeltoWindow *self, gboolean on);
/* Follows the settings' theme in the window's decorations and, for "system", the desktop's
 * preference for dark or light. */
void velto_window_follow_colour_scheme(VeltoWindow *self);
void velto_window_setup_desktop(VeltoWindow *self);
void velto_window_free_desktop(VeltoWindow *self);

/* Adds every command to the toplevel as an action ("win." and its name). */
void velto_window_setup_commands(VeltoWindow *self);
/* Brings the commands that may have nothing to act on (back, forward, the changes) up to date. */
void velto_window_update_commands(VeltoWindow *self);
gboolean velto_window_on_key_press_event(GtkWidget *, GdkEventKey *event, gpointer user_data);

/* ---- What the window's parts share ------------------------------------------------------- */

/* The find bar (window-find.cpp). */

/* The find state, the match tags and the handler that keeps the matches in step with the buffer;
 * for velto_window_new once the view exists. velto_window_free_search_state releases the state. */
void velto_window_init_search_state(VeltoWindow *self);
void velto_window_free_search_state(VeltoWindow *self);
gboolean velto_window_search_ui_revealed(VeltoWindow *self);
void velto_window_show_search_ui(VeltoWindow *self);
void velto_window_hide_search_ui(VeltoWindow *self);
void velto_window_on_search_clicked(GtkButton *, gpointer user_data);
void velto_window_on_search_changed(GtkEditable *, gpointer user_data);
void velto_window_on_search_prev_clicked(GtkButton *, gpointer user_data);
void velto_window_on_search_next_clicked(GtkButton *, gpointer user_data);
gboolean velto_window_on_search_entry_key_press(GtkWidget *, GdkEventKey *event,
                                                gpointer user_data);

/* Matches inside tables (window-find-cells.cpp). */

GtkWidget *velto_window_table_widget_of(GtkTextChildAnchor *anchor);
GtkWidget *velto_window_lookup_table_cell_widget(GtkWidget *table_widget, gint row, gint col);
/* Sets or takes off a cell's match and current classes; nothing for a NULL cell. */
void velto_window_set_table_cell_highlight(GtkWidget *cell, gboolean match, gboolean current);
/* The cells holding one of `matches` (SearchMatch), each once, in document order; borrowed from
 * their tables. */
std::vector<GtkWidget *> velto_window_matched_cells(const GArray *matches);
/* The table and cell of `tables` that a match over the offsets falls in; the outputs stay as
 * they are where it falls in none. */
void velto_window_resolve_table_match_location(const std::vector<SearchTable> &tables,
                                               gint start_offset, gint end_offset,
                                               GtkTextChildAnchor **out_anchor, gint *out_row,
                                               gint *out_col);

/* Zoom (window-style.cpp). */

gboolean velto_window_on_text_view_scroll(GtkWidget *, GdkEventScroll *event, gpointer user_data);
/* `step` points larger (smaller when negative), within 8 to 48; the settings keep the size. */
void velto_window_zoom_text(VeltoWindow *self, gint step);
/* Back to the normal 16 points. */
void velto_window_zoom_text_to_normal(VeltoWindow *self);

/* Window geometry (window-geometry.cpp). */

gboolean velto_window_geometry_debug_enabled(void);
void velto_window_restore_saved_size(VeltoWindow *self);
void velto_window_restore_saved_position(VeltoWindow *self);
gboolean velto_window_on_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer);
gboolean velto_window_on_configure_event(GtkWidget *widget, GdkEventConfigure *event, gpointer);

/* The settings dialog (window-settings.cpp). */

void velto_window_on_settings_clicked(GtkButton *, gpointer user_data);

/* ---- Reading: history, outline, reading places ------------------------------------------- */

/* The outline's popover and what it lists (window-outline.cpp), made by
 * velto_window_setup_outline and gone with velto_window_free_outline. */
struct VeltoOutline {
    GtkWidget *popover; /* one reference */
    GtkWidget *entry;
    GtkWidget *list;     /* a tree view of the headings */
    GtkTreeModel *model; /* its rows, one reference */
    gboolean stale;
    gboolean follows_reader; /* until the reader types or moves the selection */
    guint refresh_id;
    guint read_id; /* reads the headings a slice at a time */
};

/* The notice over the view (window-changes.cpp), made by velto_window_setup_change_marks and
 * gone with velto_window_free_change_marks. */
struct VeltoNotice {
    GtkWidget *revealer; /* made when first needed; a weak pointer */
    guint hide_id;
};

/* History (window-history.cpp); velto_window_setup_history once the view exists,
 * velto_window_free_history before it goes. */
void velto_window_setup_history(VeltoWindow *self);
void velto_window_free_history(VeltoWindow *self);
/* Notes in the reading positions where the reader is in the document shown. */
void velto_window_remember_reading_position(VeltoWindow *self);
/* Notes where the reader is, right before a jump takes them elsewhere in the document. */
void velto_window_note_jump(VeltoWindow *self);
gboolean velto_window_can_go_back(VeltoWindow *self);
gboolean velto_window_can_go_forward(VeltoWindow *self);
void velto_window_go_back(VeltoWindow *self);
void velto_window_go_forward(VeltoWindow *self);

/* Outline (window-outline.cpp): a popover of the document's headings. */
void velto_window_setup_outline(VeltoWindow *self);
void velto_window_free_outline(VeltoWindow *self);
void velto_window_show_outline(VeltoWindow *self);
gboolean velto_window_outline_shown(VeltoWindow *self);

/* What a reload changed (window-changes.cpp); setup once the reading places are loaded. */
void velto_window_setup_change_marks(VeltoWindow *self);
void velto_window_free_change_marks(VeltoWindow *self);
/* After a render: tells how many changes a reload marked, for a moment, if it marked any. */
void velto_window_announce_changes(VeltoWindow *self);

/* Copy (window-copy.cpp): tables in a copied selection become tab-separated lines. */
void velto_window_setup_copy(VeltoWindow *self);

/* The view's context menu (window-menu.cpp). */
void velto_window_setup_view_menu(VeltoWindow *self);
void velto_window_free_view_menu(VeltoWindow *self);
