// SPDX-License-Identifier: GPL-3.0-or-later
#include "window.h"
#include "window-private.h"

#include <initializer_list>

#include "app.h"
#include "config.h"
#include "editor.h"
#include "reading_state.h"

/* ---- Drop ---------------------------------------------------------------------------------- */

void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris)
{
    if (self == nullptr || uris == nullptr)
        return;
    for (gchar **uri = uris; *uri != nullptr; uri++) {
        // g_filename_from_uri returns NULL for anything but a well-formed file: URI, so a dropped
        // web link is skipped and the rest of the list still opens, in the order it came.
        g_autofree gchar *filename = g_filename_from_uri(*uri, nullptr, nullptr);
        if (filename != nullptr)
            velto_app_open_file(self->app, filename);
    }
}

static void on_drag_data_received(GtkWidget *, GdkDragContext *context, gint, gint,
                                  GtkSelectionData *data, guint, guint time, gpointer user_data)
{
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        return;
    }
    velto_window_open_dropped_uris(static_cast<VeltoWindow *>(user_data), uris);
    // TRUE says that a URI list arrived, even if no entry named a local file. The FALSE after it
    // tells the source to keep what was dragged, as the drop is a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
}

static void setup_file_drop_target(GtkWidget *widget, VeltoWindow *self)
{
    static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, targets, G_N_ELEMENTS(targets),
                      GDK_ACTION_COPY);
    /* Disconnected by velto_window_free, with the record's other handlers on the window. */
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
}

/* ---- Construction and teardown ------------------------------------------------------------ */

/* Clearing the field must also drop the weak pointer: left behind, it would write into the
 * record whenever the toplevel goes, even once the record itself is gone. */
static void forget_toplevel(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    // The address must be the one velto_window_new registered, and the removal needs the object,
    // so it comes before the field is cleared. A second call finds NULL and does nothing.
    g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    self->window = nullptr;
}

// Runs when the toplevel is closed while the record lives on. Afterwards `window` is NULL, which
// is how velto_window_show, velto_window_free and the others here tell that no toplevel is left.
static void on_window_destroyed(GtkWidget *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    /* The last moment the view can tell where the reader is: its children go next. */
    velto_window_remember_reading_position(self);
    forget_toplevel(self);
}

// The signature is that of a GtkCallback, so the function can hand itself to gtk_container_forall
// and walk the whole tree; forall, unlike foreach, also visits a container's internal children.
// Handlers are matched by their data pointer alone, so one connected with anything but the record
// as data stays connected.
static void disconnect_record_handlers(GtkWidget *widget, gpointer self)
{
    g_signal_handlers_disconnect_by_data(widget, self);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), disconnect_record_handlers, self);
}

namespace {

struct CommandButton {
    // A pointer to member lets the single loop in build_header_bar store each new button in its
    // own field of the record.
    GtkWidget *VeltoWindow::*field;
    const gchar *icon;
    const gchar *tooltip;
    const gchar *accessible_name;
    const gchar *action;
};

// The buttons are packed in this order from the start edge. The `win.` prefix sends the lookup to
// the actions of the application window the button sits in.
const CommandButton command_buttons[] = {
    {&VeltoWindow::btn_open, "document-open-symbolic", "Open a markdown document (Ctrl+O)", "Open",
     "win.open"},
    {&VeltoWindow::btn_refresh, "view-refresh-symbolic", "Reload document (F5)", "Reload",
     "win.reload"},
    {&VeltoWindow::btn_search, "edit-find-symbolic", "Find in document (Ctrl+F)", "Find",
     "win.toggle-find"},
    {&VeltoWindow::btn_settings, "emblem-system-symbolic", "Settings", "Settings",
     "win.settings"},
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
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
}

} // namespace

static void build_header_bar(VeltoWindow *self)
{
    self->header_bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(self->header_bar), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(self->window), self->header_bar);
    self->lbl_title = gtk_label_new("Orvane");
    gtk_widget_set_halign(self->lbl_title, GTK_ALIGN_CENTER);
    // The custom title takes the place of the header bar's own, so gtk_window_set_title alone does
    // not change what the header shows; lbl_title has to be set as well.
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(self->header_bar), self->lbl_title);

    GtkWidget *left_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (const CommandButton &command : command_buttons) {
        GtkWidget *button = new_icon_button(command.icon, command.tooltip, command.accessible_name);
        // No "clicked" handler is needed: GTK activates the named action, and keeps the button
        // insensitive while that action is disabled or not found.
        gtk_actionable_set_action_name(GTK_ACTIONABLE(button), command.action);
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
    // gtk_widget_show_all at the end of construction marks the find bar's widgets visible too; the
    // closed revealer is what keeps them out of sight.
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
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
    /* The find bar's handlers go in velto_window_free, with the record's others on the window. */
    g_signal_connect(self->search_entry, "changed", G_CALLBACK(velto_window_on_search_changed),
                     self);
    g_signal_connect(self->search_entry, "key-press-event",
                     G_CALLBACK(velto_window_on_search_entry_key_press), self);
    gtk_box_pack_start(GTK_BOX(search_box), self->search_entry, TRUE, TRUE, 0);

    self->btn_search_prev = new_icon_button("go-up-symbolic", "Previous Match", "Previous Match");
    g_signal_connect(self->btn_search_prev, "clicked",
                     G_CALLBACK(velto_window_on_search_prev_clicked), self);
    gtk_widget_set_sensitive(self->btn_search_prev, FALSE);
    pack_fixed(search_box, self->btn_search_prev);

    self->btn_search_next = new_icon_button("go-down-symbolic", "Next Match", "Next Match");
    g_signal_connect(self->btn_search_next, "clicked",
                     G_CALLBACK(velto_window_on_search_next_clicked), self);
    gtk_widget_set_sensitive(self->btn_search_next, FALSE);
    pack_fixed(search_box, self->btn_search_next);

    self->lbl_search_status = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(self->lbl_search_status),
                                "orvane-find-status");
    gtk_widget_set_halign(self->lbl_search_status, GTK_ALIGN_END);
    pack_fixed(search_box, self->lbl_search_status);
}

// Returns a record the caller releases with velto_window_free. `config` is read without a NULL
// check, so it must be loaded first. The record is zeroed memory, not a widget: the widgets belong
// to the toplevel's tree and may go before it does.
VeltoWindow *velto_window_new(VeltoApp *app)
{
    auto *self = g_new0(VeltoWindow, 1);
    self->app = app;

    self->window = gtk_application_window_new(app->gtk_app);
    // GObject keeps the address of this field, so the record must not be moved or freed while the
    // weak pointer is registered; forget_toplevel takes it back.
    g_object_add_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroyed), self);
    GtkWindow *toplevel = GTK_WINDOW(self->window);
    gtk_window_set_title(toplevel, "Orvane");

    velto_window_restore_saved_size(self);
    velto_window_restore_saved_position(self);
    if (velto_window_geometry_debug_enabled())
        g_printerr("Orvane geometry init: x=%d y=%d w=%d h=%d maximized=%d\n", config->window_x,
                   config->window_y, config->window_width, config->window_height,
                   config->window_maximized);
    // GTK accepts this before the window is shown and then maps it maximized.
    if (config->window_maximized)
        gtk_window_maximize(toplevel);

    /* The toplevel's and the view's handlers go in velto_window_free (by the record as data). */
    velto_window_setup_commands(self);
    g_signal_connect(self->window, "key-press-event", G_CALLBACK(velto_window_on_key_press_event),
                     self);
    g_signal_connect(self->window, "configure-event", G_CALLBACK(velto_window_on_configure_event),
                     self);
    g_signal_connect(self->window, "window-state-event",
                     G_CALLBACK(velto_window_on_window_state_event), self);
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
    g_signal_connect(text_view, "scroll-event", G_CALLBACK(velto_window_on_text_view_scroll), self);

    /* Files dropped anywhere over the document must reach the toplevel's target. */
    for (GtkWidget *widget : {text_view, self->scroll}) {
        // GTK looks for a drop site from the innermost widget outwards, and a GtkTextView sets one
        // up for itself, which would take the drop before the toplevel saw it. A NULL list means
        // there is no site to remove.
        if (gtk_drag_dest_get_target_list(widget) != nullptr)
            gtk_drag_dest_unset(widget);
    }

    self->search_matches = g_array_new(FALSE, FALSE, sizeof(SearchMatch));
    // -1 stands for no current match; 0 would already be the first element of search_matches.
    self->search_current_index = -1;
    velto_window_init_search_state(self);
    self->positions = reading_state_load();
    velto_window_setup_history(self);
    velto_window_setup_change_marks(self);
    velto_window_setup_outline(self);
    velto_window_setup_copy(self);
    velto_window_setup_view_menu(self);
    velto_window_setup_desktop(self);
    velto_window_apply_css(self);
    gtk_widget_show_all(self->window);
    return self;
}

// Accepts NULL, and a record whose toplevel is already closed: then `window` is NULL and the
// widget steps are skipped, while the record's own data still goes. With a live toplevel
// on_window_destroyed does not run, since its handler is disconnected before the toplevel is
// destroyed.
void velto_window_free(VeltoWindow *self)
{
    if (self == nullptr)
        return;
    velto_window_free_search_state(self);
    velto_window_free_change_marks(self);
    velto_window_free_history(self);
    g_clear_pointer(&self->positions, reading_state_free);
    velto_window_free_outline(self);
    velto_window_free_view_menu(self);
    velto_window_free_desktop(self);
    velto_window_forget_shortcuts();
    g_clear_pointer(&self->search_matches, g_array_unref);
    /* Nothing of this record may run while the view goes away and the toplevel is destroyed. */
    if (self->window != nullptr)
        disconnect_record_handlers(self->window, self);
    GtkWidget *text_view = nullptr;
    if (self->editor != nullptr) {
        // Read now because velto_editor_free takes the view record away. The pointer is used below
        // only while the toplevel still exists, as the widget lives in its tree.
        text_view = self->editor->text_view;
        // The buffer is not a widget, so the walk over the containers does not reach it. Its
        // handlers must go while the view record can still name it.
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
        // forget_toplevel clears the field, so the pointer is kept aside for the destroy call.
        // Giving up the weak pointer first matters because another reference could keep the
        // toplevel alive past the g_free below, and its end would then write into freed memory.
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
    // A window manager may choose a new place each time a window is mapped, so the saved one is
    // applied again after the show. A maximized window is left where it is.
    if (!config->window_maximized)
        velto_window_restore_saved_position(self);
    gtk_window_present(GTK_WINDOW(self->window));
}

void velto_window_hide(VeltoWindow *self)
{
    if (self != nullptr && self->window != nullptr)
        gtk_widget_hide(self->window);
}

void velto_window_toggle(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    // This reads GTK's visible flag, not whether the user can see the window: one that is
    // minimized or covered counts as visible, so a toggle hides it.
    if (gtk_widget_get_visible(self->window))
        velto_window_hide(self);
    else
        velto_window_show(self);
}

gboolean velto_window_is_visible(VeltoWindow *self)
{
    return self != nullptr && self->window != nullptr && gtk_widget_get_visible(self->window);
}
