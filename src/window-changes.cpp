/* What a reload changed: the keys and menu items that step through it, and the short notice
 * of how much changed. */
#include "window.h"
#include "window-private.h"

#include "editor.h"
#include "reading_state.h"

namespace {

/* Long enough to read three words, short enough to be gone before the reader looks again. */
constexpr guint kNoticeSeconds = 2;

} // namespace

// Hands the saved choice to the editor, so the editor and the reading record must both exist by
// now.
void setup_change_marks(VeltoWindow *self)
{
    velto_editor_set_mark_changes(self->editor,
                                  reading_state_get_mark_changes(self->reading->positions));
}

void free_change_marks(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    if (state == nullptr)
        return;
    // The timer's callback holds a plain pointer to the window and must not fire once the record
    // is gone.
    g_clear_handle_id(&state->change_notice_id, g_source_remove);
    // The weak pointer's address lies inside the record. Left registered, the widget's end would
    // write null into that memory after it is freed. If the widget went first, the field is
    // already null and there is nothing to unregister.
    if (state->change_notice != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(state->change_notice),
                                     reinterpret_cast<gpointer *>(&state->change_notice));
    state->change_notice = nullptr;
}

static gboolean hide_change_notice(gpointer data)
{
    auto *self = static_cast<VeltoWindow *>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise a later
    // g_source_remove would be given an id that no longer exists.
    self->reading->change_notice_id = 0;
    // Null when the widget was destroyed while the timer was running.
    if (self->reading->change_notice != nullptr)
        gtk_revealer_set_reveal_child(GTK_REVEALER(self->reading->change_notice), FALSE);
    return G_SOURCE_REMOVE;
}

/* Made the first time there is something to tell, so the window at rest is as it always was;
 * it sits where the find bar does, right under the header bar. */
static GtkWidget *change_notice(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    if (state->change_notice != nullptr)
        return state->change_notice;
    // The find bar's parent must be a GtkBox, and search_revealer non-null; announce_changes
    // checks the latter before calling.
    GtkWidget *box = gtk_widget_get_parent(self->search_revealer);
    state->change_notice = gtk_revealer_new();
    /* It goes with the window, which may go before the record does. */
    g_object_add_weak_pointer(G_OBJECT(state->change_notice),
                              reinterpret_cast<gpointer *>(&state->change_notice));
    GtkWidget *label = gtk_label_new(nullptr);
    gtk_widget_set_margin_top(label, 4);
    gtk_widget_set_margin_bottom(label, 4);
    /* A screen reader tells a notification as it appears. */
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
    // The revealer's only child, which announce_changes fetches again through gtk_bin_get_child,
    // so a container put between them would break that.
    gtk_container_add(GTK_CONTAINER(state->change_notice), label);
    gtk_widget_show(label);
    // Widgets start out hidden, so both are shown here. Nothing appears yet, because a new
    // revealer keeps its child folded away.
    gtk_widget_show(state->change_notice);
    gtk_box_pack_start(GTK_BOX(box), state->change_notice, FALSE, FALSE, 0);
    // Packing appends at the end of the box; position 0 then moves the notice above everything
    // else in it.
    gtk_box_reorder_child(GTK_BOX(box), state->change_notice, 0);
    return state->change_notice;
}

void announce_changes(VeltoWindow *self)
{
    const gint count = velto_editor_take_new_changes(self->editor);
    // Checked before change_notice runs, so a reload without new changes never builds the widget.
    if (count <= 0 || self->search_revealer == nullptr)
        return;
    GtkWidget *notice = change_notice(self);
    g_autofree gchar *text =
        g_strdup_printf(count == 1 ? "%d change" : "%d changes", count);
    GtkWidget *label = gtk_bin_get_child(GTK_BIN(notice));
    gtk_label_set_text(GTK_LABEL(label), text);
    atk_object_set_name(gtk_widget_get_accessible(label), text);
    gtk_revealer_set_reveal_child(GTK_REVEALER(notice), TRUE);
    // A second notice one second after the first would otherwise be hidden by the old timer after
    // one more second instead of two, and overwriting the id would leave that timer beyond
    // cancelling.
    g_clear_handle_id(&self->reading->change_notice_id, g_source_remove);
    self->reading->change_notice_id = g_timeout_add_seconds(kNoticeSeconds, hide_change_notice,
                                                            self);
}

gboolean change_key(VeltoWindow *self, const GdkEventKey *event)
{
    // Only the Alt bit is tested, so Alt+Shift+Down steps as well. FALSE tells the caller that the
    // key was not used.
    if ((event->state & GDK_MOD1_MASK) == 0)
        return FALSE;
    switch (event->keyval) {
    // The keypad's arrows have key values of their own and need their own cases.
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
        velto_editor_go_to_change(self->editor, 1);
        return TRUE;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
        velto_editor_go_to_change(self->editor, -1);
        return TRUE;
    default:
        return FALSE;
    }
}

// The item's signal passes the window as user data; the step is the same +1 that change_key uses
// for Down, and the handler below mirrors it with -1.
static void on_next_change(GtkMenuItem *, gpointer self)
{
    velto_editor_go_to_change(static_cast<VeltoWindow *>(self)->editor, 1);
}

static void on_previous_change(GtkMenuItem *, gpointer self)
{
    velto_editor_go_to_change(static_cast<VeltoWindow *>(self)->editor, -1);
}

static void on_clear_changes(GtkMenuItem *, gpointer self)
{
    velto_editor_clear_changes(static_cast<VeltoWindow *>(self)->editor);
}

static void on_mark_changes_toggled(GtkCheckMenuItem *item, gpointer data)
{
    auto *self = static_cast<VeltoWindow *>(data);
    const gboolean mark = gtk_check_menu_item_get_active(item);
    // The editor follows at once, then the choice is recorded and written to the file straight
    // away. The save also writes the positions noted so far, and prints its own message if it
    // fails.
    velto_editor_set_mark_changes(self->editor, mark);
    reading_state_set_mark_changes(self->reading->positions, mark);
    reading_positions_save(self->reading->positions);
}

// Inserts five entries from *position on and advances it past them: starting at 0 it ends at 5,
// where the caller can go on inserting.
void add_change_menu_items(VeltoWindow *self, GtkMenuShell *menu, gint *position)
{
    // Read once while the menu is being built; the items do not follow later changes in the count.
    const gboolean any = velto_editor_count_changes(self->editor) > 0;
    const struct {
        const gchar *label;
        GCallback activate;
    } items[] = {
        {"Ne_xt Change", G_CALLBACK(on_next_change)},
        {"Pre_vious Change", G_CALLBACK(on_previous_change)},
        {"C_lear Changes", G_CALLBACK(on_clear_changes)},
    };
    for (const auto &entry : items) {
        GtkWidget *item = gtk_menu_item_new_with_mnemonic(entry.label);
        gtk_widget_set_sensitive(item, any);
        g_signal_connect(item, "activate", entry.activate, self);
        gtk_widget_show(item);
        gtk_menu_shell_insert(menu, item, (*position)++);
    }
    GtkWidget *mark = gtk_check_menu_item_new_with_mnemonic("_Mark Changes");
    // Set before "toggled" is connected, or a box that starts ticked would run the handler and
    // save the file each time the menu is built.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mark),
                                   velto_editor_get_mark_changes(self->editor));
    g_signal_connect(mark, "toggled", G_CALLBACK(on_mark_changes_toggled), self);
    gtk_widget_show(mark);
    gtk_menu_shell_insert(menu, mark, (*position)++);
    GtkWidget *separator = gtk_separator_menu_item_new();
    gtk_widget_show(separator);
    gtk_menu_shell_insert(menu, separator, (*position)++);
}
