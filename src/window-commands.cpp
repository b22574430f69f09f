// SPDX-License-Identifier: GPL-3.0-or-later
/* The window's commands: each one an action on the toplevel, and the one table of keys that
 * the toplevel's key handler, the menus and the shortcuts list all read. */
#include "window.h"
#include "window-private.h"

#include <initializer_list>

#include "app.h"
#include "editor.h"
#include "markdown.h"
#include "print.h"
#include "reading_state.h"
#include "report.h"

/* ---- What the commands do ----------------------------------------------------------------- */

static void show_error_dialog(VeltoWindow *self, const gchar *primary, const gchar *path)
{
    // The text goes through "%s" rather than being the format itself, so a percent sign in it is
    // shown as it stands.
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(self->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary);
    // A file name need not be valid UTF-8, which GTK labels require. The display name is a
    // converted copy for showing only: it may not lead back to the file. Both callers pass a path
    // they have already checked against null.
    g_autofree gchar *name = g_filename_display_name(path);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", name);
    // This blocks in a nested main loop until the dialog gives a response. Whichever it is makes
    // no difference, and the dialog is still there afterwards, so it has to be destroyed by hand.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// A file passes the filter when at least one of the patterns matches, so "*.md" and "*.markdown"
// together make one choice in the chooser's list. The order of the calls is the order of that
// list.
static void add_file_filter(GtkWidget *chooser, const gchar *name,
                            std::initializer_list<const gchar *> patterns)
{
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name);
    for (const gchar *pattern : patterns)
        gtk_file_filter_add_pattern(filter, pattern);
    // The filter starts with a floating reference, which the chooser takes over here; there is
    // nothing left to release.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
}

static void open_document_chooser(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    // The buttons are pairs of label and response, and the nullptr ends the list. Only
    // GTK_RESPONSE_ACCEPT goes on to open anything: Cancel, Escape and closing the dialog all fall
    // through to the destroy below.
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Open Markdown Document", GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    add_file_filter(chooser, "Markdown files (*.md, *.markdown)", {"*.md", "*.markdown"});
    add_file_filter(chooser, "All files", {"*"});
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local path, and then nothing is opened and no error is
        // shown. Otherwise it is an allocated copy, freed at the end of this block after the error
        // dialog has used it.
        g_autofree gchar *filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (filename != nullptr && !velto_app_open_file(self->app, filename))
            show_error_dialog(self, "Failed to open document", filename);
    }
    gtk_widget_destroy(chooser);
}

// With no current path, or an empty one, there is nothing to read again, and the command ends
// without a dialog.
static void reload_document(VeltoWindow *self)
{
    const gchar *current = velto_app_get_current_path(self->app);
    if (current == nullptr || *current == '\0')
        return;
    /* Opening replaces the application's own string. */
    g_autofree gchar *path = g_strdup(current);
    if (!velto_app_reload(self->app))
        show_error_dialog(self, "Failed to reload document", path);
}

// Closing is asked for as the title bar's button would ask: GTK sends a delete event from the main
// loop, so its handlers still run and may refuse. The window is therefore still there when this
// returns, which the key handler that activated the action relies on.
static void close_toplevel(VeltoWindow *self)
{
    if (self->window != nullptr)
        gtk_window_close(GTK_WINDOW(self->window));
}

/* GTK brings the cursor into view when the find bar closes and when a key reaches the text (a
 * letter goes to the input method, which then shows the cursor). A cursor the reader cannot see
 * moves to the first line they can see in full, so that neither moves the view. */
static void keep_cursor_in_view(VeltoWindow *self)
{
    VeltoEditor *editor = self->editor;
    // A selection is left alone even when it is out of sight, because placing the cursor would
    // drop it.
    if (editor == nullptr || editor->buffer == nullptr || editor->text_view == nullptr ||
        gtk_text_buffer_get_has_selection(editor->buffer))
        return;
    auto *view = GTK_TEXT_VIEW(editor->text_view);
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    GtkTextIter cursor;
    gtk_text_buffer_get_iter_at_mark(editor->buffer, &cursor,
                                     gtk_text_buffer_get_insert(editor->buffer));
    GdkRectangle at;
    gtk_text_view_get_iter_location(view, &cursor, &at);
    // Both rectangles are in buffer coordinates, so they compare directly. The cursor's line must
    // fit whole: with the view showing 100 to 500, a cursor at 490 that is 20 high ends at 510 and
    // counts as out of sight.
    if (at.y >= visible.y && at.y + at.height <= visible.y + visible.height)
        return;
    GtkTextIter top;
    gtk_text_view_get_iter_at_location(view, &top, visible.x, visible.y);
    // Display lines are used, not buffer lines, since a wrapped paragraph may begin far above the
    // view. If the line at the top edge is cut off, the next one is taken: with the view starting
    // at 100, a line at 90 is passed over for the one at 110.
    gtk_text_view_backward_display_line_start(view, &top);
    gtk_text_view_get_iter_location(view, &top, &at);
    if (at.y < visible.y)
        gtk_text_view_forward_display_line(view, &top);
    // This moves the insertion mark and the selection bound together, so no selection appears.
    gtk_text_buffer_place_cursor(editor->buffer, &top);
}

/* Escape: the find bar goes first, then full screen; with neither, the window. */
static void dismiss(VeltoWindow *self)
{
    if (velto_window_search_ui_revealed(self)) {
        // This has to come before the bar is hidden, since hiding it is what makes GTK scroll to
        // the cursor.
        keep_cursor_in_view(self);
        velto_window_hide_search_ui(self);
    } else if (velto_window_is_fullscreen(self)) {
        velto_window_toggle_fullscreen(self);
    } else {
        close_toplevel(self);
    }
}

/* Home and End: the top or the bottom, with the cursor there; a jump the reader can go back
 * from. */
static void go_to_edge(VeltoWindow *self, gboolean end)
{
    VeltoEditor *editor = self->editor;
    if (self->scroll != nullptr) {
        GtkAdjustment *vadj =
            gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(self->scroll));
        // An adjustment's value is the top of the visible page, so its greatest value is the upper
        // bound less one page: with an upper bound of 5000 and a page of 800, the bottom is 4200.
        const gdouble edge =
            end ? gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj)
                : gtk_adjustment_get_lower(vadj);
        // The jump is noted while the view still stands at the place being left, before the cursor
        // and the scrolling below change it. At the edge already, a repeated Home or End notes
        // nothing.
        if (gtk_adjustment_get_value(vadj) != edge)
            velto_window_note_jump(self);
    }
    if (editor != nullptr && editor->buffer != nullptr && editor->text_view != nullptr) {
        GtkTextIter at;
        if (end)
            gtk_text_buffer_get_end_iter(editor->buffer, &at);
        else
            gtk_text_buffer_get_start_iter(editor->buffer, &at);
        gtk_text_buffer_place_cursor(editor->buffer, &at);
        /* The mark waits for GTK to measure the last lines; the top needs no measuring. */
        if (end)
            gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(editor->text_view),
                                         gtk_text_buffer_get_insert(editor->buffer), 0.0, FALSE,
                                         0.0, 0.0);
        else
            gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(editor->text_view), &at, 0.0, FALSE, 0.0,
                                         0.0);
    }
    // The cursor part above works without a scrolled window; what follows needs one.
    if (self->scroll == nullptr)
        return;
    GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(self->scroll);
    GtkAdjustment *hadj = gtk_scrolled_window_get_hadjustment(scroll);
    // Both Home and End return to the left edge, so a view scrolled sideways shows the beginnings
    // of the lines.
    gtk_adjustment_set_value(hadj, gtk_adjustment_get_lower(hadj));
    GtkAdjustment *vadj = gtk_scrolled_window_get_vadjustment(scroll);
    // The adjustment clamps what it is given, so the upper bound itself ends up one page short of
    // it, as computed above: 5000 becomes 4200.
    gtk_adjustment_set_value(vadj,
                             end ? gtk_adjustment_get_upper(vadj) : gtk_adjustment_get_lower(vadj));
}

/* Space and Shift+Space: a page down or up, as the Page keys scroll it. */
static void page_view(VeltoWindow *self, gint direction)
{
    // `direction` is 1 for down and -1 for up. The adjustment clamps at both ends: from 300, a
    // page up of 700 asks for -400 and stops at the lower bound. Unlike go_to_edge, this notes no
    // jump and leaves the cursor where it was; keep_cursor_in_view fetches it when a later key
    // needs it.
    if (self->scroll == nullptr)
        return;
    GtkAdjustment *vadj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(self->scroll));
    gtk_adjustment_set_value(vadj, gtk_adjustment_get_value(vadj) +
                                       direction * gtk_adjustment_get_page_increment(vadj));
}

/* ---- The actions -------------------------------------------------------------------------- */

namespace {

// The pointer is the one velto_window_setup_commands registers with the table of actions, so the
// cast holds only for callbacks reached through that table.
VeltoWindow *window_of(gpointer data)
{
    return static_cast<VeltoWindow *>(data);
}

/* A plain command: one function of the window record. */
template <void (*command)(VeltoWindow *)>
void run(GSimpleAction *, GVariant *, gpointer data)
{
    // The command is a template argument, so each one gets its own function with the signature an
    // action's activate handler needs, and the table can name ordinary functions of the window
    // record. The action and its parameter are dropped.
    command(window_of(data));
}

void toggle_find(VeltoWindow *self)
{
    // Done whether the bar is about to open or to close, since a closing bar would make GTK scroll
    // to a cursor out of sight.
    keep_cursor_in_view(self);
    velto_window_on_search_clicked(nullptr, self);
}

void open_settings(VeltoWindow *self)
{
    velto_window_on_settings_clicked(nullptr, self);
}

void zoom_in(VeltoWindow *self)
{
    // The sign is the direction of the step: 1 here, -1 in zoom_out.
    velto_window_zoom_text(self, 1);
}

void zoom_out(VeltoWindow *self)
{
    velto_window_zoom_text(self, -1);
}

void go_to_top(VeltoWindow *self)
{
    go_to_edge(self, FALSE);
}

void go_to_bottom(VeltoWindow *self)
{
    go_to_edge(self, TRUE);
}

void page_down(VeltoWindow *self)
{
    page_view(self, 1);
}

void page_up(VeltoWindow *self)
{
    page_view(self, -1);
}

void next_change(VeltoWindow *self)
{
    // 1 steps forward and -1 back. velto_window_update_commands disables both steps while there
    // are no changes, so through the action this runs only with something marked when the state
    // was last brought up to date.
    velto_editor_go_to_change(self->editor, 1);
}

void previous_change(VeltoWindow *self)
{
    velto_editor_go_to_change(self->editor, -1);
}

void clear_changes(VeltoWindow *self)
{
    velto_editor_clear_changes(self->editor);
}

void show_about(VeltoWindow *self)
{
    velto_window_show_about(self);
}

/* Told when a job ends, which may be after the window went: through the report, whose sink
 * goes with the window. A cancelled job is told nothing. */
void on_exported(const gchar *path, const gchar *error, gpointer)
{
    // The error is looked at first, so a job that reports both an error and a path counts as
    // failed. The unnamed last argument is the null that run_job passes.
    if (error != nullptr) {
        velto_report("Export failed: %s\n", error);
    } else if (path != nullptr) {
        g_autofree gchar *shown = g_filename_display_name(path);
        g_autofree gchar *news = g_strdup_printf("Saved %s", shown);
        velto_report_news(news);
    }
}

void on_printed(const gchar *path, const gchar *error, gpointer)
{
    // Here the path only tells a finished job from a cancelled one; its text is not shown.
    if (error != nullptr)
        velto_report("Printing failed: %s\n", error);
    else if (path != nullptr)
        velto_report_news("Sent to the printer");
}

// Both the job and its ending are template arguments, so that run_job<...> is itself a plain
// command that run<...> can wrap. The job gets null as its user data on purpose: it may end after
// the window record is gone, and must not carry a pointer to it.
template <void (*job)(GtkWindow *, VeltoEditor *, const gchar *, VeltoPrintDoneFunc, gpointer),
          VeltoPrintDoneFunc done>
void run_job(VeltoWindow *self)
{
    if (self->window != nullptr && self->editor != nullptr)
        job(GTK_WINDOW(self->window), self->editor, velto_app_get_current_path(self->app), done,
            nullptr);
}

// The table declares the parameter type "s", and GIO refuses an activation with another type or
// with none, so the target is a string here. The clipboard takes its own copy, so the variant may
// go afterwards; -1 means the text ends at its null byte.
void on_copy_link(GSimpleAction *, GVariant *target, gpointer data)
{
    GtkWidget *view = window_of(data)->editor->text_view;
    if (view != nullptr)
        gtk_clipboard_set_text(gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD),
                               g_variant_get_string(target, nullptr), -1);
}

void on_open_link(GSimpleAction *, GVariant *target, gpointer data)
{
    velto_editor_follow_link(window_of(data)->editor, g_variant_get_string(target, nullptr));
}

// This and join_lines only give an editor function the signature that on_choice expects;
// velto_window_set_readable_width has it already.
void mark_changes(VeltoWindow *self, gboolean on)
{
    velto_editor_set_mark_changes(self->editor, on);
}

void join_lines(VeltoWindow *self, gboolean on)
{
    velto_editor_set_join_wrapped_lines(self->editor, on);
}

/* A reading choice: it acts at once and is kept with the reading places. */
template <void (*apply)(VeltoWindow *, gboolean), ReadingChoice choice>
void on_choice(GSimpleAction *action, GVariant *state, gpointer data)
{
    // This is a change-state handler, and with one connected GIO no longer stores the new state by
    // itself. Hence the last call: without it the action would keep its old value, and the next
    // toggle would ask for the same one again.
    VeltoWindow *self = window_of(data);
    const gboolean on = g_variant_get_boolean(state);
    apply(self, on);
    reading_state_set_choice(self->positions, choice, on);
    reading_state_save(self->positions);
    g_simple_action_set_state(action, state);
}

// The columns are name, activate handler, parameter type, initial state as GVariant text, and
// change-state handler. A boolean action with no activate handler flips its state when activated,
// which is how the three choices work. The names are looked up as strings by the key table, the
// commands list and velto_window_update_commands, so renaming one means changing it there too. The
// two link actions need a string, and so cannot have a key: the key handler activates with no
// parameter.
const GActionEntry command_entries[] = {
    {"open", run<open_document_chooser>, nullptr, nullptr, nullptr, {}},
    {"reload", run<reload_document>, nullptr, nullptr, nullptr, {}},
    {"find", run<velto_window_show_search_ui>, nullptr, nullptr, nullptr, {}},
    {"toggle-find", run<toggle_find>, nullptr, nullptr, nullptr, {}},
    {"settings", run<open_settings>, nullptr, nullptr, nullptr, {}},
    {"outline", run<velto_window_show_outline>, nullptr, nullptr, nullptr, {}},
    {"back", run<velto_window_go_back>, nullptr, nullptr, nullptr, {}},
    {"forward", run<velto_window_go_forward>, nullptr, nullptr, nullptr, {}},
    {"zoom-in", run<zoom_in>, nullptr, nullptr, nullptr, {}},
    {"zoom-out", run<zoom_out>, nullptr, nullptr, nullptr, {}},
    {"zoom-normal", run<velto_window_zoom_text_to_normal>, nullptr, nullptr, nullptr, {}},
    {"top", run<go_to_top>, nullptr, nullptr, nullptr, {}},
    {"bottom", run<go_to_bottom>, nullptr, nullptr, nullptr, {}},
    {"page-down", run<page_down>, nullptr, nullptr, nullptr, {}},
    {"page-up", run<page_up>, nullptr, nullptr, nullptr, {}},
    {"dismiss", run<dismiss>, nullptr, nullptr, nullptr, {}},
    {"close", run<close_toplevel>, nullptr, nullptr, nullptr, {}},
    {"next-change", run<next_change>, nullptr, nullptr, nullptr, {}},
    {"previous-change", run<previous_change>, nullptr, nullptr, nullptr, {}},
    {"clear-changes", run<clear_changes>, nullptr, nullptr, nullptr, {}},
    {"shortcuts", run<velto_window_show_shortcuts>, nullptr, nullptr, nullptr, {}},
    {"about", run<show_about>, nullptr, nullptr, nullptr, {}},
    {"print", run<run_job<velto_print_document, on_printed>>, nullptr, nullptr, nullptr, {}},
    {"export-pdf", run<run_job<velto_export_pdf_dialog, on_exported>>, nullptr, nullptr, nullptr,
     {}},
    {"export-html", run<run_job<velto_export_html_dialog, on_exported>>, nullptr, nullptr,
     nullptr, {}},
    {"fullscreen", run<velto_window_toggle_fullscreen>, nullptr, nullptr, nullptr, {}},
    {"mark-changes", nullptr, nullptr, "true",
     on_choice<mark_changes, READING_CHOICE_MARK_CHANGES>, {}},
    {"readable-width", nullptr, nullptr, "false",
     on_choice<velto_window_set_readable_width, READING_CHOICE_READABLE_WIDTH>, {}},
    {"join-lines", nullptr, nullptr, "false", on_choice<join_lines, READING_CHOICE_JOIN_LINES>,
     {}},
    {"copy-link", on_copy_link, "s", nullptr, nullptr, {}},
    {"open-link", on_open_link, "s", nullptr, nullptr, {}},
};

// Short names for the modifier columns of velto_window_keys. The wanted modifiers come first, then
// the mask of those looked at.
constexpr guint kCtrl = GDK_CONTROL_MASK;
constexpr guint kAlt = GDK_MOD1_MASK;
constexpr guint kShift = GDK_SHIFT_MASK;
// As the wanted modifiers it asks that those in the mask be up; as the mask it looks at none, so
// the row matches whatever is held down.
constexpr guint kNone = 0;

} // namespace

/* The first row that matches a key decides it, so the order is the order of precedence: Alt's
 * arrows before the Ctrl commands (Ctrl+Alt+Down steps through changes), the Ctrl commands
 * before the keys that mean the same with any modifier (Ctrl+F5 reloads). Letters are compared
 * as capitals: Shift and Caps Lock do not change a command. */
const VeltoKeyBinding velto_window_keys[] = {
    {GDK_KEY_Down, kAlt, kAlt, FALSE, "next-change"},
    {GDK_KEY_KP_Down, kAlt, kAlt, FALSE, "next-change"},
    {GDK_KEY_Up, kAlt, kAlt, FALSE, "previous-change"},
    {GDK_KEY_KP_Up, kAlt, kAlt, FALSE, "previous-change"},
    {GDK_KEY_Left, kAlt, kAlt, FALSE, "back"},
    {GDK_KEY_KP_Left, kAlt, kAlt, FALSE, "back"},
    {GDK_KEY_Right, kAlt, kAlt, FALSE, "forward"},
    {GDK_KEY_KP_Right, kAlt, kAlt, FALSE, "forward"},
    {GDK_KEY_plus, kCtrl, kCtrl, FALSE, "zoom-in"},
    {GDK_KEY_equal, kCtrl, kCtrl, FALSE, "zoom-in"},
    {GDK_KEY_KP_Add, kCtrl, kCtrl, FALSE, "zoom-in"},
    {GDK_KEY_minus, kCtrl, kCtrl, FALSE, "zoom-out"},
    {GDK_KEY_underscore, kCtrl, kCtrl, FALSE, "zoom-out"},
    {GDK_KEY_KP_Subtract, kCtrl, kCtrl, FALSE, "zoom-out"},
    {GDK_KEY_0, kCtrl, kCtrl, FALSE, "zoom-normal"},
    {GDK_KEY_KP_0, kCtrl, kCtrl, FALSE, "zoom-normal"},
    {GDK_KEY_KP_Insert, kCtrl, kCtrl, FALSE, "zoom-normal"},
    {GDK_KEY_W, kCtrl, kCtrl, FALSE, "close"},
    {GDK_KEY_Q, kCtrl, kCtrl, FALSE, "close"},
    {GDK_KEY_O, kCtrl, kCtrl, FALSE, "open"},
    {GDK_KEY_F, kCtrl, kCtrl, FALSE, "find"},
    {GDK_KEY_P, kCtrl, kCtrl, FALSE, "print"},
    {GDK_KEY_E, kCtrl | kShift, kCtrl | kShift, FALSE, "export-pdf"},
    {GDK_KEY_H, kCtrl | kShift, kCtrl | kShift, FALSE, "export-html"},
    /* Shift makes the question mark on most layouts, so it is left free. */
    {GDK_KEY_question, kCtrl, kCtrl, FALSE, "shortcuts"},
    {GDK_KEY_F5, kNone, kNone, FALSE, "reload"},
    {GDK_KEY_F9, kNone, kNone, FALSE, "outline"},
    {GDK_KEY_F1, kNone, kNone, FALSE, "shortcuts"},
    {GDK_KEY_F11, kNone, kNone, FALSE, "fullscreen"},
    {GDK_KEY_Escape, kNone, kNone, FALSE, "dismiss"},
    {GDK_KEY_Home, kNone, kNone, FALSE, "top"},
    {GDK_KEY_KP_Home, kNone, kNone, FALSE, "top"},
    {GDK_KEY_End, kNone, kNone, FALSE, "bottom"},
    {GDK_KEY_KP_End, kNone, kNone, FALSE, "bottom"},
    /* In the find bar the space is part of the query. */
    {GDK_KEY_space, kNone, kCtrl | kAlt | kShift, TRUE, "page-down"},
    {GDK_KEY_KP_Space, kNone, kCtrl | kAlt | kShift, TRUE, "page-down"},
    {GDK_KEY_space, kShift, kCtrl | kAlt | kShift, TRUE, "page-up"},
    {GDK_KEY_KP_Space, kShift, kCtrl | kAlt | kShift, TRUE, "page-up"},
};
// The length can be worked out only where the array's definition is visible; code that sees just a
// declaration needs this to walk the table.
const gsize velto_window_key_count = G_N_ELEMENTS(velto_window_keys);

/* In the order the shortcuts window lists them, group by group. */
const VeltoCommandInfo velto_window_commands[] = {
    {"open", "Open a document", "Documents"},
    {"reload", "Reload, marking what changed", "Documents"},
    {"print", "Print", "Documents"},
    {"export-pdf", "Export as PDF", "Documents"},
    {"export-html", "Export as HTML", "Documents"},
    {"close", "Close the window", "Documents"},
    {"dismiss", "Close the find bar, leave full screen, or close the window", "Documents"},
    {"find", "Find in the document", "Finding"},
    {"outline", "Outline of the headings", "Moving around"},
    {"top", "Go to the top", "Moving around"},
    {"bottom", "Go to the bottom", "Moving around"},
    {"page-down", "Page down", "Moving around"},
    {"page-up", "Page up", "Moving around"},
    {"back", "Back", "Moving around"},
    {"forward", "Forward", "Moving around"},
    {"next-change", "Next change", "Changes"},
    {"previous-change", "Previous change", "Changes"},
    {"zoom-in", "Zoom in", "View"},
    {"zoom-out", "Zoom out", "View"},
    {"zoom-normal", "Normal size", "View"},
    {"fullscreen", "Full screen", "View"},
    {"shortcuts", "Keyboard shortcuts", "View"},
};
// Each command listed has at least one row in velto_window_keys, and each action named there is
// listed here. A new key for a new command needs an entry in both tables and in command_entries.
const gsize velto_window_command_count = G_N_ELEMENTS(velto_window_commands);

// Returns a pointer into the static table, not to be freed, or null when the key is no command. It
// only looks the key up: whether the action is enabled is not asked here.
const VeltoKeyBinding *velto_window_key_binding(VeltoWindow *self, const GdkEventKey *event)
{
    // The letter rows hold capitals, so a typed f becomes F before comparing. Keys without case,
    // such as the arrows, come back unchanged.
    const guint keyval = gdk_keyval_to_upper(event->keyval);
    // GTK_IS_EDITABLE below is false for null, so with no window or no focus the key counts as
    // pressed outside an entry.
    GtkWidget *focus = self->window != nullptr ? gtk_window_get_focus(GTK_WINDOW(self->window))
                                               : nullptr;
    for (const VeltoKeyBinding &key : velto_window_keys) {
        // Only the modifiers in the row's mask count, so Num Lock never gets in the way. Ctrl+E
        // without Shift leaves Ctrl where the export row wants Ctrl and Shift, and does not match.
        // Shift+Space leaves Shift, which fails the page-down row and matches page-up.
        if (key.keyval != keyval || (event->state & key.mask) != key.mods)
            continue;
        // An entry is a GtkEditable, but a GtkTextView is not, so space still turns the page while
        // the document has the focus. In an entry these rows are skipped, the search ends with
        // null, and the space is typed.
        if (key.outside_entries && GTK_IS_EDITABLE(focus))
            continue;
        return &key;
    }
    return nullptr;
}

static void set_enabled(VeltoWindow *self, const gchar *name, gboolean enabled)
{
    // The lookup gives null for an unknown name, so the name must be in command_entries and
    // velto_window_setup_commands must have run.
    GAction *action = g_action_map_lookup_action(G_ACTION_MAP(self->window), name);
    g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
}

// Nothing here keeps the actions current by itself: the key handler calls this just before it
// activates one. It needs the editor and the actions in place once there is a window.
void velto_window_update_commands(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    set_enabled(self, "back", velto_window_can_go_back(self));
    set_enabled(self, "forward", velto_window_can_go_forward(self));
    const gboolean changes = velto_editor_count_changes(self->editor) > 0;
    for (const gchar *name : {"next-change", "previous-change", "clear-changes"})
        set_enabled(self, name, changes);
    GAction *mark = g_action_map_lookup_action(G_ACTION_MAP(self->window), "mark-changes");
    // Setting the state directly goes round the change-state handler, so on_choice does not run:
    // nothing is applied again or written to the reading state. The action takes over the new
    // variant's floating reference.
    g_simple_action_set_state(G_SIMPLE_ACTION(mark),
                              g_variant_new_boolean(velto_editor_get_mark_changes(self->editor)));
    GAction *join = g_action_map_lookup_action(G_ACTION_MAP(self->window), "join-lines");
    // The buffer holds this setting, so it is read from there rather than from the stored choice.
    g_simple_action_set_state(
        G_SIMPLE_ACTION(join),
        g_variant_new_boolean(markdown_get_join_wrapped_lines(self->editor->buffer)));
}

// TRUE keeps the key from the rest of GTK's handling, FALSE lets it through.
gboolean velto_window_on_key_press_event(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (event == nullptr || self == nullptr)
        return FALSE;
    /* The outline takes every key while it is open, Escape to close it. */
    if (velto_window_outline_shown(self))
        return FALSE;
    if (const VeltoKeyBinding *key = velto_window_key_binding(self, event)) {
        // Enabled states must be fresh before the activation, because a disabled action ignores
        // it. The key is used up all the same: Alt+Left with nowhere to go back to does nothing
        // and does not reach the text.
        velto_window_update_commands(self);
        // The null parameter means that only actions without a parameter type can stand in the key
        // table.
        g_action_group_activate_action(G_ACTION_GROUP(self->window), key->action, nullptr);
        return TRUE;
    }
    /* The key goes on to GTK. */
    keep_cursor_in_view(self);
    return FALSE;
}

void velto_window_setup_commands(VeltoWindow *self)
{
    // Call this once the toplevel exists and before any key or velto_window_update_commands, which
    // find the actions by name. Each handler gets `self` as a bare pointer, so the record must
    // last as long as the actions can be activated.
    g_action_map_add_action_entries(G_ACTION_MAP(self->window), command_entries,
                                    G_N_ELEMENTS(command_entries), self);
}
