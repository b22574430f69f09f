/* The view's context menu: the reading commands above GTK's own items. */
#include "window.h"
#include "window-private.h"

#include "editor-private.h"
#include "editor.h"

namespace {

// Puts the reading commands at the top of the text view's context menu whenever GTK builds one.
// The press and key handlers run before that and leave in the reading state whether the menu
// belongs to the pointer or to the cursor. The populate handler turns this into a link, or none,
// and inserts items from a table, counting up from position 0 so that GTK's own items follow. Link
// items carry a copy of the address under the key below, where their activate handlers find it.
// The editor's text view must exist before setup_view_menu connects the handlers.
constexpr gchar link_key[] = "orvane-menu-link";

/* The link a context menu is about: under the pointer for a click, at the cursor for the Menu
 * key or Shift+F10, whose menu opens there. GTK builds the menu once the clipboard has said what
 * it holds, when the click is no longer the event at hand: the click is noted as it comes. */
gchar *link_for_menu(GtkTextView *view, const VeltoReadingState *state)
{
    GtkTextIter at;
    if (state->menu_at_pointer) {
        gint buffer_x = 0;
        gint buffer_y = 0;
        // The click was noted relative to the text window, while the lookup wants buffer
        // coordinates, which count the scrolling too: 40 pixels down in a view scrolled by 1000 is
        // about 1040.
        gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, state->menu_x,
                                              state->menu_y, &buffer_x, &buffer_y);
        gtk_text_view_get_iter_at_location(view, &at, buffer_x, buffer_y);
    } else {
        GtkTextBuffer *buffer = gtk_text_view_get_buffer(view);
        gtk_text_buffer_get_iter_at_mark(buffer, &at, gtk_text_buffer_get_insert(buffer));
    }
    return velto_editor_link_at(&at);
}

// The address stays owned by the item. It was copied when the menu was built, so a render in the
// meantime cannot change what gets copied or opened.
const gchar *item_link(GtkMenuItem *item)
{
    return static_cast<const gchar *>(g_object_get_data(G_OBJECT(item), link_key));
}

} // namespace

static void on_back(GtkMenuItem *, gpointer self)
{
    go_back(static_cast<VeltoWindow *>(self));
}

static void on_forward(GtkMenuItem *, gpointer self)
{
    go_forward(static_cast<VeltoWindow *>(self));
}

static void on_outline(GtkMenuItem *, gpointer self)
{
    show_outline(static_cast<VeltoWindow *>(self));
}

static void on_zoom_in(GtkMenuItem *, gpointer self)
{
    zoom_text(static_cast<VeltoWindow *>(self), 1);
}

static void on_zoom_out(GtkMenuItem *, gpointer self)
{
    zoom_text(static_cast<VeltoWindow *>(self), -1);
}

static void on_normal_size(GtkMenuItem *, gpointer self)
{
    zoom_text_to_normal(static_cast<VeltoWindow *>(self));
}

static void on_copy_link(GtkMenuItem *item, gpointer self)
{
    GtkWidget *view = static_cast<VeltoWindow *>(self)->editor->text_view;
    if (view != nullptr)
        gtk_clipboard_set_text(gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD),
                               item_link(item), -1);
}

static void on_open_link(GtkMenuItem *item, gpointer self)
{
    velto_editor_follow_link(static_cast<VeltoWindow *>(self)->editor, item_link(item));
}

static void on_populate_popup(GtkTextView *view, GtkWidget *popup, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    /* On a touch screen GTK offers a bubble of buttons instead of a menu; it stays as it is. */
    if (!GTK_IS_MENU(popup))
        return;
    // Freed when this handler returns, before an item can be activated, hence the g_strdup for the
    // link items below.
    g_autofree gchar *link = link_for_menu(view, self->reading);
    // Table order is menu order, and a null label makes a separator. Without a link the last three
    // entries drop out, their separator included, so 7 items go in instead of 10.
    const struct {
        const gchar *label;
        GCallback activate;
        gboolean needs_link;
        gboolean sensitive;
    } items[] = {
        {"_Back", G_CALLBACK(on_back), FALSE, can_go_back(self)},
        {"_Forward", G_CALLBACK(on_forward), FALSE, can_go_forward(self)},
        {"_Outline", G_CALLBACK(on_outline), FALSE, TRUE},
        {"Zoom _In", G_CALLBACK(on_zoom_in), FALSE, TRUE},
        {"Zoom O_ut", G_CALLBACK(on_zoom_out), FALSE, TRUE},
        {"_Normal Size", G_CALLBACK(on_normal_size), FALSE, TRUE},
        {nullptr, nullptr, FALSE, TRUE},
        {"Copy Link Add_ress", G_CALLBACK(on_copy_link), TRUE, TRUE},
        {"Open Lin_k", G_CALLBACK(on_open_link), TRUE, TRUE},
        {nullptr, nullptr, TRUE, TRUE},
    };
    gint position = 0;
    for (const auto &entry : items) {
        if (entry.needs_link && link == nullptr)
            continue;
        GtkWidget *item = entry.label != nullptr ? gtk_menu_item_new_with_mnemonic(entry.label)
                                                 : gtk_separator_menu_item_new();
        if (entry.activate != nullptr) {
            gtk_widget_set_sensitive(item, entry.sensitive);
            if (entry.needs_link)
                g_object_set_data_full(G_OBJECT(item), link_key, g_strdup(link), g_free);
            g_signal_connect(item, "activate", entry.activate, self);
        }
        gtk_widget_show(item);
        gtk_menu_shell_insert(GTK_MENU_SHELL(popup), item, position++);
    }
    // position is now 7 or 10, just past the items inserted above.
    add_change_menu_items(self, GTK_MENU_SHELL(popup), &position);
}

// Event coordinates are relative to the window that got the press, so a press outside the text
// window is not noted. Returning FALSE lets the view go on to open its menu.
static gboolean on_menu_button_press(GtkWidget *widget, GdkEventButton *event, gpointer user_data)
{
    VeltoReadingState *state = static_cast<VeltoWindow *>(user_data)->reading;
    if (gdk_event_triggers_context_menu(reinterpret_cast<GdkEvent *>(event)) &&
        event->window == gtk_text_view_get_window(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_TEXT)) {
        state->menu_at_pointer = TRUE;
        state->menu_x = static_cast<gint>(event->x);
        state->menu_y = static_cast<gint>(event->y);
    }
    return FALSE;
}

// FALSE leaves the opening of the menu to GTK's own popup-menu handler.
static gboolean on_menu_key(GtkWidget *, gpointer user_data)
{
    static_cast<VeltoWindow *>(user_data)->reading->menu_at_pointer = FALSE;
    return FALSE;
}

// The history's press handler sits on the same view but stops nothing except buttons 8 and 9, so
// the order of the two setups does not matter to a menu click.
void setup_view_menu(VeltoWindow *self)
{
    g_signal_connect(self->editor->text_view, "button-press-event",
                     G_CALLBACK(on_menu_button_press), self);
    g_signal_connect(self->editor->text_view, "popup-menu", G_CALLBACK(on_menu_key), self);
    g_signal_connect(self->editor->text_view, "populate-popup", G_CALLBACK(on_populate_popup),
                     self);
}
