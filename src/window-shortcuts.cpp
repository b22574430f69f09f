// SPDX-License-Identifier: GPL-3.0-or-later
/* The Keyboard Shortcuts window, made from the key table the toplevel's key handler reads, so
 * that what it lists and what the keys do cannot disagree. */
#include "window.h"
#include "window-private.h"

#include <string>

namespace {

/* How a row of the key table is written in an accelerator: letters in small type, as GTK's
 * own shortcut windows show them. */
std::string accelerator_of(const VeltoKeyBinding &key)
{
    g_autofree gchar *name = gtk_accelerator_name(gdk_keyval_to_lower(key.keyval),
                                                  static_cast<GdkModifierType>(key.mods));
    return name;
}

/* Every key of `action`, space-separated as GtkShortcutsShortcut takes several. */
std::string accelerators_of(const gchar *action)
{
    std::string all;
    for (gsize i = 0; i < velto_window_key_count; i++) {
        if (g_strcmp0(velto_window_keys[i].action, action) != 0)
            continue;
        if (!all.empty())
            all += ' ';
        all += accelerator_of(velto_window_keys[i]);
    }
    return all;
}

GtkWidget *new_group(const gchar *title)
{
    return GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_GROUP, "title", title, "visible", TRUE,
                                   nullptr));
}

} // namespace

/* One for the process, made when first asked for and never destroyed: GTK 3 leaves a handler
 * behind for every shortcuts window it destroys, which the next change of theme calls on a
 * widget that is gone. Closing it hides it. */
static GtkWidget *shortcuts_window = nullptr;

GtkWidget *velto_window_shortcuts_window(VeltoWindow *self)
{
    GtkWidget *&window = shortcuts_window;
    if (window == nullptr) {
        window = GTK_WIDGET(g_object_ref_sink(g_object_new(GTK_TYPE_SHORTCUTS_WINDOW, "modal",
                                                            TRUE, nullptr)));
        g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        GtkWidget *section = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SECTION, "section-name",
                                                     "shortcuts", "visible", TRUE, nullptr));
        gtk_container_add(GTK_CONTAINER(window), section);
        GtkWidget *group = nullptr;
        const gchar *group_title = nullptr;
        for (gsize i = 0; i < velto_window_command_count; i++) {
            const VeltoCommandInfo &command = velto_window_commands[i];
            const std::string keys = accelerators_of(command.action);
            if (keys.empty())
                continue;
            if (g_strcmp0(group_title, command.group) != 0) {
                group_title = command.group;
                group = new_group(group_title);
                gtk_container_add(GTK_CONTAINER(section), group);
            }
            GtkWidget *shortcut =
                GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SHORTCUT, "title", command.title,
                                        "accelerator", keys.c_str(), "visible", TRUE, nullptr));
            gtk_container_add(GTK_CONTAINER(group), shortcut);
        }
    }
    gtk_window_set_transient_for(GTK_WINDOW(window),
                                 self != nullptr ? GTK_WINDOW(self->window) : nullptr);
    return window;
}

void velto_window_show_shortcuts(VeltoWindow *self)
{
    if (self->window != nullptr)
        gtk_window_present(GTK_WINDOW(velto_window_shortcuts_window(self)));
}

void velto_window_forget_shortcuts(void)
{
    if (shortcuts_window == nullptr)
        return;
    gtk_widget_hide(shortcuts_window);
    gtk_window_set_transient_for(GTK_WINDOW(shortcuts_window), nullptr);
}
