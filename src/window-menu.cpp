// SPDX-License-Identifier: GPL-3.0-or-later
/* The view's context menu: the reading commands above GTK's own items. */
#include "window.h"
#include "window-private.h"

#include "editor.h"

/* Where the click that opens the view's context menu was. */
struct VeltoViewMenu {
    gboolean at_pointer;
    gint x;
    gint y;
};

namespace {

/* The link a context menu is about: under the pointer for a click, at the cursor for the Menu
 * key or Shift+F10, whose menu opens there. GTK builds the menu once the clipboard has said what
 * it holds, when the click is no longer the event at hand: the click is noted as it comes. */
gchar *link_for_menu(GtkTextView *view, const VeltoViewMenu *menu)
{
    GtkTextIter at;
    if (menu->at_pointer) {
        gint buffer_x = 0;
        gint buffer_y = 0;
        gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, menu->x, menu->y,
                                              &buffer_x, &buffer_y);
        gtk_text_view_get_iter_at_location(view, &at, buffer_x, buffer_y);
    } else {
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(view);
        gtk_text_buffer_get_iter_at_mark(buffer, &at, gtk_text_buffer_get_insert(buffer));
    }
    return velto_editor_link_at(&at);
}

} // namespace

static void on_populate_popup(GtkTextView *view, GtkWidget *popup, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    /* On a touch screen GTK offers a bubble of buttons instead of a menu; it stays as it is. */
    if (!GTK_IS_MENU(popup))
        return;
    g_autofree gchar *link = link_for_menu(view, self->menu);
    velto_window_update_commands(self);
    const struct {
        const gchar *label;
        const gchar *action;
        gboolean needs_link;
    } items[] = {
        {"_Back", "win.back", FALSE},
        {"_Forward", "win.forward", FALSE},
        {"_Outline", "win.outline", FALSE},
        {"Zoom _In", "win.zoom-in", FALSE},
        {"Zoom O_ut", "win.zoom-out", FALSE},
        {"_Normal Size", "win.zoom-normal", FALSE},
        {nullptr, nullptr, FALSE},
        {"Copy Link Add_ress", "win.copy-link", TRUE},
        {"Open Lin_k", "win.open-link", TRUE},
        {nullptr, nullptr, TRUE},
        {"Ne_xt Change", "win.next-change", FALSE},
        {"Pre_vious Change", "win.previous-change", FALSE},
        {"C_lear Changes", "win.clear-changes", FALSE},
        {"_Mark Changes", "win.mark-changes", FALSE},
        {nullptr, nullptr, FALSE},
        {"_Print…", "win.print", FALSE},
        {"Export as P_DF…", "win.export-pdf", FALSE},
        {"Export as _HTML…", "win.export-html", FALSE},
        {nullptr, nullptr, FALSE},
        {"Full _Screen", "win.fullscreen", FALSE},
        {"Readable _Width", "win.readable-width", FALSE},
        {"_Join Wrapped Lines", "win.join-lines", FALSE},
        {"Keyboard S_hortcuts", "win.shortcuts", FALSE},
        {"About Orvane", "win.about", FALSE},
        {nullptr, nullptr, FALSE},
    };
    gint position = 0;
    for (const auto &entry : items) {
        if (entry.needs_link && link == nullptr)
            continue;
        GtkWidget *item = entry.label != nullptr ? gtk_menu_item_new_with_mnemonic(entry.label)
                                                 : gtk_separator_menu_item_new();
        if (entry.action != nullptr) {
            gtk_actionable_set_action_name(GTK_ACTIONABLE(item), entry.action);
            if (entry.needs_link)
                gtk_actionable_set_action_target(GTK_ACTIONABLE(item), "s", link);
        }
        gtk_widget_show(item);
        gtk_menu_shell_insert(GTK_MENU_SHELL(popup), item, position++);
    }
}

static gboolean on_menu_button_press(GtkWidget *widget, GdkEventButton *event, gpointer user_data)
{
    VeltoViewMenu *menu = static_cast<VeltoWindow *>(user_data)->menu;
    if (gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent *>(event)) &&
        event->window == gtk_text_view_get_window(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_TEXT)) {
        menu->at_pointer = TRUE;
        menu->x = static_cast<gint>(event->x);
        menu->y = static_cast<gint>(event->y);
    }
    return FALSE;
}

static gboolean on_menu_key(GtkWidget *, gpointer user_data)
{
    static_cast<VeltoWindow *>(user_data)->menu->at_pointer = FALSE;
    return FALSE;
}

void velto_window_setup_view_menu(VeltoWindow *self)
{
    self->menu = new VeltoViewMenu{};
    /* The three are disconnected by velto_window_free_view_menu. */
    g_signal_connect(self->editor->text_view, "button-press-event",
                     G_CALLBACK(on_menu_button_press), self);
    g_signal_connect(self->editor->text_view, "popup-menu", G_CALLBACK(on_menu_key), self);
    g_signal_connect(self->editor->text_view, "populate-popup", G_CALLBACK(on_populate_popup),
                     self);
}

void velto_window_free_view_menu(VeltoWindow *self)
{
    if (self->menu == nullptr)
        return;
    if (self->editor != nullptr && self->editor->text_view != nullptr) {
        for (gpointer handler : {reinterpret_cast<gpointer>(on_menu_button_press),
                                 reinterpret_cast<gpointer>(on_menu_key),
                                 reinterpret_cast<gpointer>(on_populate_popup)})
            g_signal_handlers_disconnect_by_func(self->editor->text_view, handler, self);
    }
    delete self->menu;
    self->menu = nullptr;
}
