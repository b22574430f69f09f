/*
 * Builds the main window around the Markdown view, turns buttons, keys and dropped files into
 * commands, and tears it all down again. The VeltoWindow record is the user data of the handlers
 * connected here, so a key press and a button click reach the same functions. Its window field
 * turns NULL once the toplevel is destroyed, while the record lives on until velto_window_free;
 * commands that need the toplevel test that field. Construction makes the widgets and the editor
 * first, then sets up the helpers that work on them, then styles and shows the window. Teardown
 * frees the helpers first, silences the handlers, and destroys the toplevel last.
 */
#include "window.h"
#include "window-private.h"

#include <initializer_list>

#include "app.h"
#include "config.h"
#include "editor.h"

/* ---- Commands ----------------------------------------------------------------------------- */

static void show_error_dialog(VeltoWindow *self, const gchar *primary, const gchar *path)
{
    // The message goes through "%s" because this argument is a printf format: a percent sign in
    // the text is then shown as it stands.
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(self->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary);
    // File names need not be valid UTF-8, but labels must be; this copy is for display and may
    // differ from the real path, so it must not be used to open the file.
    g_autofree gchar *name = g_filename_display_name(path);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", name);
    // Blocks in a nested main loop until the user answers. Running a dialog does not destroy it,
    // hence the explicit destroy.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

static void add_file_filter(GtkWidget *chooser, const gchar *name,
                            std::initializer_list<const gchar *> patterns)
{
    // A new filter has a floating reference that the chooser takes over, so it is not released
    // here.
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name);
    // A file passes the filter when one of the patterns matches, so "*.md" and "*.markdown" widen
    // the choice together.
    for (const gchar *pattern : patterns)
        gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
}

// Ctrl+O calls this directly with a NULL button, so the first parameter must stay unused.
static void on_open_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr || self->window == nullptr)
        return;
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Open Markdown Document", GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    add_file_filter(chooser, "Markdown files (*.md, *.markdown)", {"*.md", "*.markdown"});
    add_file_filter(chooser, "All files", {"*"});
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        g_autofree gchar *filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // A choice without a local path gives NULL and is skipped without a message. On a failed
        // open the error dialog comes up while the chooser still exists, as the chooser is
        // destroyed only below.
        if (filename != nullptr && !velto_app_open_file(self->app, filename))
            show_error_dialog(self, "Failed to open document", filename);
    }
    gtk_widget_destroy(chooser);
}

// F5 calls this too, with a NULL button.
static void on_refresh_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    const gchar *current = velto_app_get_current_path(self->app);
    // With no document open there is nothing to reload, and that is not reported as an error.
    if (current == nullptr || *current == '\0')
        return;
    if (!velto_app_reload(self->app))
        show_error_dialog(self, "Failed to reload document", current);
}

void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris)
{
    if (self == nullptr || uris == nullptr)
        return;
    // The vector ends with a NULL entry and stays the caller's. Entries are opened in the order
    // they were dropped.
    for (gchar **uri = uris; *uri != nullptr; uri++) {
        // Undoes the URI escaping, so "a%20b.md" becomes "a b.md". A URI that names no local file
        // gives NULL and is passed over, and the remaining ones are still tried.
        g_autofree gchar *filename = g_filename_from_uri(*uri, nullptr, nullptr);
        if (filename != nullptr)
            velto_app_open_file(self->app, filename);
    }
}

static void on_drag_data_received(GtkWidget *, GdkDragContext *context, gint, gint,
                                  GtkSelectionData *data, guint, guint time, gpointer user_data)
{
    // NULL when the dropped data holds no URI list. The vector is freed on both ways out of the
    // function.
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        return;
    }
    // The later FALSE in gtk_drag_finish tells the source not to delete its data: a drop opens the
    // files and leaves them where they are.
    velto_window_open_dropped_uris(static_cast<VeltoWindow *>(user_data), uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

static void setup_file_drop_target(GtkWidget *widget, VeltoWindow *self)
{
    // The cast is needed only because GtkTargetEntry declares its string as non-const; GTK does
    // not write to it. The zero flags accept drags from other applications as well as this one.
    static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, targets, G_N_ELEMENTS(targets),
                      GDK_ACTION_COPY);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
}

static void close_toplevel(VeltoWindow *self)
{
    // Takes the same route as the close button in the title bar, so handlers that watch for a
    // close request get their say, which a direct destroy would skip.
    if (self->window != nullptr)
        gtk_window_close(GTK_WINDOW(self->window));
}

/* GTK brings the cursor into view when the find bar closes and when a key reaches the text (a
 * letter goes to the input method, which then shows the cursor). A cursor the reader cannot see
 * moves to the first line they can see in full, so that neither moves the view. */
static void keep_cursor_in_view(VeltoWindow *self)
{
    VeltoEditor *editor = self->editor;
    // A selection is left alone because placing the cursor would collapse it.
    if (editor == nullptr || editor->buffer == nullptr || editor->text_view == nullptr ||
        gtk_text_buffer_get_has_selection(editor->buffer))
        return;
    auto *view = GTK_TEXT_VIEW(editor->text_view);
    GdkRectangle visible;
    // Both this rectangle and the cursor's below are in buffer coordinates, so they compare
    // without conversion.
    gtk_text_view_get_visible_rect(view, &visible);
    GtkTextIter cursor;
    gtk_text_buffer_get_iter_at_mark(editor->buffer, &cursor,
                                     gtk_text_buffer_get_insert(editor->buffer));
    GdkRectangle at;
    gtk_text_view_get_iter_location(view, &cursor, &at);
    // The whole cursor line must fit. With a view from y 300 and 400 high, a line at 690 that is
    // 20 high ends at 710, past 700, and counts as out of sight.
    if (at.y >= visible.y && at.y + at.height <= visible.y + visible.height)
        return;
    GtkTextIter top;
    gtk_text_view_get_iter_at_location(view, &top, visible.x, visible.y);
    // Works on display lines, so a long wrapped paragraph is entered at the row on screen and not
    // at its far-off beginning.
    gtk_text_view_backward_display_line_start(view, &top);
    gtk_text_view_get_iter_location(view, &top, &at);
    // The row at the top edge may be cut off: one starting at 290 in a view from 300 is skipped
    // for the next row.
    if (at.y < visible.y)
        gtk_text_view_forward_display_line(view, &top);
    gtk_text_buffer_place_cursor(editor->buffer, &top);
}

static void on_find_clicked(GtkButton *button, gpointer user_data)
{
    // The cursor is settled before the search handler runs. A NULL record skips only this step;
    // the click is still passed on.
    if (auto *self = static_cast<VeltoWindow *>(user_data))
        keep_cursor_in_view(self);
    on_search_clicked(button, user_data);
}

/* Home and End: the top or the bottom, with the cursor there; a jump the reader can go back
 * from. */
static void go_to_edge(VeltoWindow *self, gboolean end)
{
    VeltoEditor *editor = self->editor;
    if (self->scroll != nullptr) {
        GtkAdjustment *vadj =
            gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(self->scroll));
        // An adjustment's upper is the end of the content, while its value is the top of the
        // visible part. With an upper of 2000 and a page of 500 the bottom is reached at 1500.
        const gdouble edge =
            end ? gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj)
                : gtk_adjustment_get_lower(vadj);
        // Pressing Home at the top or End at the bottom adds no jump. The note is taken here,
        // while the view is still at the place being left.
        if (gtk_adjustment_get_value(vadj) != edge)
            note_jump(self);
    }
    if (editor != nullptr && editor->buffer != nullptr && editor->text_view != nullptr) {
        GtkTextIter at;
        if (end)
            gtk_text_buffer_get_end_iter(editor->buffer, &at);
        else
            gtk_text_buffer_get_start_iter(editor->buffer, &at);
        // This also drops a selection, since both of its ends move to the new place.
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
    if (self->scroll == nullptr)
        return;
    GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(self->scroll);
    GtkAdjustment *hadj = gtk_scrolled_window_get_hadjustment(scroll);
    // Both keys return to the left edge too, which matters when a wide document was scrolled
    // sideways.
    gtk_adjustment_set_value(hadj, gtk_adjustment_get_lower(hadj));
    GtkAdjustment *vadj = gtk_scrolled_window_get_vadjustment(scroll);
    // Passing the upper value is enough for the end: the adjustment clamps it to upper minus page
    // size, so 2000 becomes 1500 for a page of 500.
    gtk_adjustment_set_value(vadj,
                             end ? gtk_adjustment_get_upper(vadj) : gtk_adjustment_get_lower(vadj));
}

/* Space and Shift+Space: a page down or up, as the Page keys scroll it. */
static gboolean page_view(VeltoWindow *self, gint direction)
{
    // The focus can be NULL. The editable test is then false and the space still pages the
    // document.
    GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(self->window));
    /* In the find bar the space is part of the query. */
    if (self->scroll == nullptr || GTK_IS_EDITABLE(focus))
        return FALSE;
    GtkAdjustment *vadj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(self->scroll));
    // With the value at 1000 and a page increment of 450, direction -1 gives 550. The adjustment
    // clamps the result, so paging past either end stops there.
    gtk_adjustment_set_value(vadj, gtk_adjustment_get_value(vadj) +
                                       direction * gtk_adjustment_get_page_increment(vadj));
    // Reported as handled even when the view was already at its end, so the space does not travel
    // on to the text.
    return TRUE;
}

/* Ctrl with plus, minus or 0, on the main keys or the keypad. */
static gboolean zoom_key(VeltoWindow *self, guint keyval)
{
    // The equal and underscore keys are accepted because plus and minus share a key with them on
    // common layouts, so zooming works with or without Shift.
    switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        // zoom_text keeps the size between 8 and 48. At a limit nothing changes, yet the key still
        // counts as handled.
        zoom_text(self, 1);
        return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        zoom_text(self, -1);
        return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    // The keypad 0 arrives as Insert when Num Lock is off.
    case GDK_KEY_KP_Insert:
        zoom_text_to_normal(self);
        return TRUE;
    default:
        return FALSE;
    }
}

/* Shift (or Caps Lock) turns a command letter into its capital; the command is the same. */
static guint letter_of(guint keyval)
{
    // Keys without a case come back unchanged, so callers can pass digits or arrows and need to
    // compare letters with capitals only.
    return gdk_keyval_to_upper(keyval);
}

/* Keys with Ctrl or Alt held; FALSE for the ones that mean nothing here. */
static gboolean modified_key(VeltoWindow *self, const GdkEventKey *event)
{
    // Unmodified keys pass through here too, since on_key_press_event calls this before its own
    // switch. Each test below therefore checks the modifiers it needs.
    const guint state = event->state;
    // Must come before the switch below: letter_of makes o and O alike, so Ctrl+Shift+O would
    // otherwise open the file chooser.
    if ((state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) &&
        letter_of(event->keyval) == GDK_KEY_O) {
        show_outline(self);
        return TRUE;
    }
    // Asked ahead of the Alt and Ctrl commands, so a key it claims never reaches them.
    if (change_key(self, event))
        return TRUE;
    if ((state & GDK_MOD1_MASK) != 0 &&
        (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left)) {
        go_back(self);
        return TRUE;
    }
    if ((state & GDK_MOD1_MASK) != 0 &&
        (event->keyval == GDK_KEY_Right || event->keyval == GDK_KEY_KP_Right)) {
        go_forward(self);
        return TRUE;
    }
    if ((state & GDK_CONTROL_MASK) == 0)
        return FALSE;
    if (zoom_key(self, event->keyval))
        return TRUE;
    // Shift is not looked at here, so Ctrl+Shift+F does the same as Ctrl+F when nothing above has
    // claimed it.
    switch (letter_of(event->keyval)) {
    case GDK_KEY_W:
    case GDK_KEY_Q:
        close_toplevel(self);
        return TRUE;
    case GDK_KEY_O:
        on_open_clicked(nullptr, self);
        return TRUE;
    case GDK_KEY_F:
        show_search_ui(self);
        return TRUE;
    default:
        return FALSE;
    }
}

static gboolean on_key_press_event(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    // This runs before GtkWindow hands the key to the focused widget. Returning TRUE therefore
    // keeps the key from the text and the find bar, and FALSE lets it through.
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (event == nullptr || self == nullptr)
        return FALSE;
    /* The outline takes every key while it is open, Escape to close it. */
    if (outline_shown(self))
        return FALSE;
    if (modified_key(self, event))
        return TRUE;
    switch (event->keyval) {
    case GDK_KEY_F5:
        on_refresh_clicked(nullptr, self);
        return TRUE;
    case GDK_KEY_F9:
        show_outline(self);
        return TRUE;
    case GDK_KEY_Escape:
        // Escape undoes one thing at a time: an open find bar closes first, and only a further
        // press closes the window. The cursor has to be settled before the bar goes, as its
        // closing scrolls to the cursor.
        if (search_ui_revealed(self)) {
            keep_cursor_in_view(self);
            hide_search_ui(self);
        } else {
            close_toplevel(self);
        }
        return TRUE;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        go_to_edge(self, FALSE);
        return TRUE;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
        go_to_edge(self, TRUE);
        return TRUE;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
        // Shift selects the backward page. When page_view declines, as in the find bar, control
        // falls to the end and the space is delivered as text.
        if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) == 0 &&
            page_view(self, (event->state & GDK_SHIFT_MASK) != 0 ? -1 : 1))
            return TRUE;
        break;
    default:
        break;
    }
    /* The key goes on to GTK. */
    keep_cursor_in_view(self);
    return FALSE;
}

/* ---- Construction and teardown ------------------------------------------------------------ */

/* Clearing the field must also drop the weak pointer: left behind, it would write into the
 * record whenever the toplevel goes, even once the record itself is gone. */
static void forget_toplevel(VeltoWindow *self)
{
    // Makes a second call harmless: on_window_destroyed may have run long before
    // velto_window_free.
    if (self->window == nullptr)
        return;
    // The address must be the very one registered in velto_window_new, or the weak pointer stays
    // in place.
    g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    self->window = nullptr;
}

static void on_window_destroyed(GtkWidget *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    /* The last moment the view can tell where the reader is: its children go next. */
    remember_reading_position(self);
    // Only the window field is cleared and the record is not freed. Commands and velto_window_free
    // read the NULL as "toplevel gone".
    forget_toplevel(self);
}

static void disconnect_record_handlers(GtkWidget *widget, gpointer self)
{
    // Matches handlers by their user data, whatever the signal or function, so a handler connected
    // with this record needs no entry in a list here.
    g_signal_handlers_disconnect_by_data(widget, self);
    // The forall variant also visits internal children, which foreach would leave out. The
    // function has the signature of a GtkCallback and so can pass itself down the tree.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), disconnect_record_handlers, self);
}

namespace {

struct CommandButton {
    // Tells build_header_bar which member of the record receives the button, which lets one loop
    // fill four different fields.
    GtkWidget *VeltoWindow::*field;
    const gchar *icon;
    const gchar *tooltip;
    const gchar *accessible_name;
    GCallback clicked;
};

// The array order is the order in the header bar, from the left. The shortcuts named in the
// tooltips are handled in modified_key and on_key_press_event, so they have to change together.
const CommandButton command_buttons[] = {
    {&VeltoWindow::btn_open, "document-open-symbolic", "Open a markdown document (Ctrl+O)", "Open",
     G_CALLBACK(on_open_clicked)},
    {&VeltoWindow::btn_refresh, "view-refresh-symbolic", "Reload document (F5)", "Reload",
     G_CALLBACK(on_refresh_clicked)},
    {&VeltoWindow::btn_search, "edit-find-symbolic", "Find in document (Ctrl+F)", "Find",
     G_CALLBACK(on_find_clicked)},
    {&VeltoWindow::btn_settings, "emblem-system-symbolic", "Settings", "Settings",
     G_CALLBACK(on_settings_clicked)},
};

/* Icon-only buttons have no text a screen reader could speak: `accessible_name` is what it says. */
GtkWidget *new_icon_button(const gchar *icon, const gchar *tooltip, const gchar *accessible_name)
{
    GtkWidget *button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    atk_object_set_name(gtk_widget_get_accessible(button), accessible_name);
    return button;
}

void pack_fixed(GtkWidget *box, GtkWidget *child)
{
    // Without expand and fill the child keeps its natural size, which leaves spare room to the
    // search entry and the document.
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
}

} // namespace

static void build_header_bar(VeltoWindow *self)
{
    self->header_bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(self->header_bar), TRUE);
    // A custom title bar has to be in place before the window is realized, so this belongs to
    // construction, ahead of the final show.
    gtk_window_set_titlebar(GTK_WINDOW(self->window), self->header_bar);
    self->lbl_title = gtk_label_new("Orvane");
    gtk_widget_set_halign(self->lbl_title, GTK_ALIGN_CENTER);
    // This label replaces the window title inside the bar; gtk_window_set_title still supplies the
    // name the desktop shows, so the two texts are set separately.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(self->header_bar), self->lbl_title);

    GtkWidget *left_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (const CommandButton &command : command_buttons) {
        GtkWidget *button = new_icon_button(command.icon, command.tooltip, command.accessible_name);
        g_signal_connect(button, "clicked", command.clicked, self);
        pack_fixed(left_buttons, button);
        self->*command.field = button;
    }
    gtk_header_bar_pack_start(GTK_HEADER_BAR(self->header_bar), left_buttons);
}

static void build_search_bar(VeltoWindow *self, GtkWidget *main_box)
{
    self->search_revealer = gtk_revealer_new();
    gtk_revealer_set_transition_type(GTK_REVEALER(self->search_revealer),
                                     GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
    // The revealer hides its child by itself, so the bar stays closed even though velto_window_new
    // shows the whole widget tree.
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
    // Packed before the document, which places the bar above it and makes it push the text down
    // when it opens.
    pack_fixed(main_box, self->search_revealer);

    GtkWidget *search_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(search_box, 6);
    gtk_widget_set_margin_bottom(search_box, 6);
    gtk_widget_set_margin_start(search_box, 8);
    gtk_widget_set_margin_end(search_box, 8);
    gtk_container_add(GTK_CONTAINER(self->search_revealer), search_box);

    self->search_entry = gtk_search_entry_new();
    gtk_widget_set_hexpand(self->search_entry, TRUE);
    gtk_widget_set_tooltip_text(self->search_entry, "Find in document");
    g_signal_connect(self->search_entry, "changed", G_CALLBACK(on_search_changed), self);
    // The toplevel's key handler runs earlier, so the entry sees only the keys that
    // on_key_press_event let through.
    g_signal_connect(self->search_entry, "key-press-event", G_CALLBACK(on_search_entry_key_press),
                     self);
    gtk_box_pack_start(GTK_BOX(search_box), self->search_entry, TRUE, TRUE, 0);

    self->btn_search_prev = new_icon_button("go-up-symbolic", "Previous Match", "Previous Match");
    g_signal_connect(self->btn_search_prev, "clicked", G_CALLBACK(on_search_prev_clicked), self);
    // Both step buttons start disabled because a new window has no matches to step through.
    gtk_widget_set_sensitive(self->btn_search_prev, FALSE);
    pack_fixed(search_box, self->btn_search_prev);

    self->btn_search_next = new_icon_button("go-down-symbolic", "Next Match", "Next Match");
    g_signal_connect(self->btn_search_next, "clicked", G_CALLBACK(on_search_next_clicked), self);
    gtk_widget_set_sensitive(self->btn_search_next, FALSE);
    pack_fixed(search_box, self->btn_search_next);

    self->lbl_search_status = gtk_label_new("");
    gtk_widget_set_halign(self->lbl_search_status, GTK_ALIGN_END);
    pack_fixed(search_box, self->lbl_search_status);
}

VeltoWindow *velto_window_new(VeltoApp *app)
{
    // Zeroed memory matters: fields not yet filled read as NULL, which is what the checks across
    // the window code test for.
    auto *self = g_new0(VeltoWindow, 1);
    self->app = app;

    self->window = gtk_application_window_new(app->gtk_app);
    // Clears the field if the toplevel is finalized without forget_toplevel having run. The record
    // must not be freed while this is registered.
    g_object_add_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroyed), self);
    GtkWindow *toplevel = GTK_WINDOW(self->window);
    gtk_window_set_title(toplevel, "Orvane");

    // Size and position are set before the window is first shown, so it need not open at a default
    // place and then jump.
    restore_saved_size(self);
    restore_saved_position(self);
    if (geometry_debug_enabled())
        g_printerr("Orvane geometry init: x=%d y=%d w=%d h=%d maximized=%d\n", config->window_x,
                   config->window_y, config->window_width, config->window_height,
                   config->window_maximized);
    // Maximizing a window that is not yet on screen is allowed; the request takes effect when it
    // is shown.
    if (config->window_maximized)
        gtk_window_maximize(toplevel);

    g_signal_connect(self->window, "key-press-event", G_CALLBACK(on_key_press_event), self);
    g_signal_connect(self->window, "configure-event", G_CALLBACK(on_configure_event), self);
    g_signal_connect(self->window, "window-state-event", G_CALLBACK(on_window_state_event), self);
    setup_file_drop_target(self->window, self);

    build_header_bar(self);

    GtkWidget *main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(self->window), main_box);
    build_search_bar(self, main_box);

    self->scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(self->scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_box_pack_start(GTK_BOX(main_box), self->scroll, TRUE, TRUE, 0);

    self->editor = velto_editor_new(app);
    GtkWidget *text_view = velto_editor_get_widget(self->editor);
    gtk_container_add(GTK_CONTAINER(self->scroll), text_view);
    atk_object_set_name(gtk_widget_get_accessible(text_view), "Document");
    // on_text_view_scroll answers FALSE to plain scrolling, which then moves the view as usual,
    // and claims Ctrl+scroll for zooming.
    g_signal_connect(text_view, "scroll-event", G_CALLBACK(on_text_view_scroll), self);

    /* Files dropped anywhere over the document must reach the toplevel's target. */
    for (GtkWidget *widget : {text_view, self->scroll}) {
        // A widget with its own target list would be tried for the drop before the toplevel.
        if (gtk_drag_dest_get_target_list(widget) != nullptr)
            gtk_drag_dest_unset(widget);
    }

    // Matches are stored by value, so the array owns plain records and a pointer into it does not
    // survive growth.
    self->search_matches = g_array_new(FALSE, FALSE, sizeof(SearchMatch));
    // Index 0 is a real match, so -1 stands for having no current one.
    self->search_current_index = -1;
    init_search_state(self);
    self->reading = new VeltoReadingState{};
    // The helpers from here on come after the scroller, the editor and the search state, which
    // must exist before anything is attached to them.
    setup_history(self);
    setup_change_marks(self);
    setup_outline(self);
    setup_copy(self);
    setup_view_menu(self);
    // Needs the editor: without one the stylesheet would load, but the search tags and change
    // colours would be left unset.
    velto_window_apply_css(self);
    gtk_widget_show_all(self->window);
    return self;
}

void velto_window_free(VeltoWindow *self)
{
    if (self == nullptr)
        return;
    // The helpers go first, while the editor and, if it is still open, the widget tree exist for
    // them to detach from.
    free_search_state(self);
    free_change_marks(self);
    free_history(self);
    free_outline(self);
    // Allocated with new, so it is released with delete; the record itself came from GLib and goes
    // through g_free.
    delete self->reading;
    self->reading = nullptr;
    g_clear_pointer(&self->search_matches, g_array_unref);
    /* Nothing of this record may run while the view goes away and the toplevel is destroyed. */
    if (self->window != nullptr)
        disconnect_record_handlers(self->window, self);
    GtkWidget *text_view = nullptr;
    if (self->editor != nullptr) {
        // Fetched before the editor record is freed, since the pointer is needed again for the
        // toplevel's destruction.
        text_view = self->editor->text_view;
        // The buffer is not a widget, so the walk through the window's children did not reach its
        // handlers.
        if (self->editor->buffer != nullptr)
            g_signal_handlers_disconnect_by_data(self->editor->buffer, self);
        velto_editor_free(self->editor);
        self->editor = nullptr;
    }
    if (self->window != nullptr) {
        /* The view's own "destroy" handler went with the view record. Its text view sets a
         * target list on the drop site while it is destroyed, and construction removed that
         * site, so an empty one stands in. */
        if (text_view != nullptr)
            gtk_drag_dest_set(text_view, static_cast<GtkDestDefaults>(0), nullptr, 0,
                              static_cast<GdkDragAction>(0));
        // Kept in a local because forget_toplevel clears the field. Detaching before the destroy
        // means nothing writes into the record during it.
        GtkWidget *toplevel = self->window;
        forget_toplevel(self);
        gtk_widget_destroy(toplevel);
    }
    g_free(self);
}

void velto_window_show(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    gtk_widget_show(self->window);
    // A window manager may place a window afresh when it is shown again after hiding, so the
    // position is applied once more. A maximized window has no such position to restore.
    if (!config->window_maximized)
        restore_saved_position(self);
    // Brings the window to the front even when it was already visible behind others.
    gtk_window_present(GTK_WINDOW(self->window));
}

void velto_window_hide(VeltoWindow *self)
{
    // Hiding keeps the widgets, the document and the record, so velto_window_show can bring the
    // same window back.
    if (self != nullptr && self->window != nullptr)
        gtk_widget_hide(self->window);
}

void velto_window_toggle(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    // A minimized or covered window still counts as visible to GTK, so toggling hides it and does
    // not raise it.
    if (gtk_widget_get_visible(self->window))
        velto_window_hide(self);
    else
        velto_window_show(self);
}

gboolean velto_window_is_visible(VeltoWindow *self)
{
    // Callable at any stage: a missing record or a destroyed toplevel simply reads as not visible.
    return self != nullptr && self->window != nullptr && gtk_widget_get_visible(self->window);
}
