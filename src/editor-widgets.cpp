// SPDX-License-Identifier: GPL-3.0-or-later
/* Tables embedded in the text, where every embedded widget goes, and how their windows go. */
#include <vector>

#include "editor-private.h"
#include "markdown.h"

/* The render lists the anchors it made, so nothing searches the text for them; the view's
 * buffer changes only when it renders, so their offsets still hold. */
std::vector<EmbeddedAnchor> velto_editor_find_child_anchors(GtkTextBuffer *buffer)
{
    std::vector<EmbeddedAnchor> found;
    for (const OrvaneRenderedAnchor &rendered : markdown_rendered_anchors(buffer)) {
        GtkTextChildAnchor *anchor = rendered.anchor;
        if (gtk_text_child_anchor_get_deleted(anchor))
            continue;
        if (g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_ANCHOR_DATA) != nullptr)
            found.push_back({anchor, rendered.offset, TRUE});
        else if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) != nullptr)
            found.push_back({anchor, rendered.offset, FALSE});
    }
    return found;
}

void velto_editor_note_embedded_widget(GtkWidget *widget, GtkTextChildAnchor *anchor, const gchar *key)
{
    g_object_set_data(G_OBJECT(anchor), key, widget);
    g_object_set_data(G_OBJECT(widget), ORVANE_EMBEDDED_ANCHOR_DATA, anchor);
}

void velto_editor_attach_embedded_widget(VeltoEditor *self, GtkWidget *widget, GtkTextChildAnchor *anchor,
                            const gchar *key)
{
    gtk_text_view_add_child_at_anchor(GTK_TEXT_VIEW(self->text_view), widget, anchor);
    velto_editor_pace_layout(self, widget);
    velto_editor_note_embedded_widget(widget, anchor, key);
}

/* Until the text view lays out its line, a new child keeps GTK's one-pixel placeholder
 * allocation, and a scroll in the meantime re-allocates that as it stands: too narrow for the
 * spacing inside a table, which GTK then reports as a negative size. The natural size is what
 * the layout gives a child anyway; above the view it stays out of sight until then. */
static void give_natural_size(GtkWidget *widget)
{
    GtkRequisition natural;
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    GtkAllocation allocation = {-natural.width - 1, -natural.height - 1, natural.width,
                                natural.height};
    gtk_widget_size_allocate(widget, &allocation);
}

/* Each child of the view that is shown makes GTK mark the style of every other child as stale,
 * and each one realized or mapped looks its own style up, which first brings every stale one
 * before it up to date: shown one after the other, each child cost all those before it. So a
 * batch is added hidden, then shown without being mapped, then mapped: the marks and their
 * update happen once for the batch. */
void velto_editor_show_embedded_widgets(const std::vector<GtkWidget *> &widgets)
{
    for (GtkWidget *widget : widgets) {
        gtk_widget_set_child_visible(widget, FALSE);
        gtk_widget_show(widget);
    }
    for (GtkWidget *widget : widgets) {
        gtk_widget_set_child_visible(widget, TRUE);
        give_natural_size(widget);
    }
}

static GtkWidget *render_table_widget(VeltoEditor *self, GtkTextChildAnchor *anchor)
{
    if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA) != nullptr)
        return nullptr;
    GtkWidget *table = markdown_create_table_widget(anchor);
    if (table != nullptr)
        velto_editor_attach_embedded_widget(self, table, anchor, ORVANE_TABLE_WIDGET_DATA);
    return table;
}

GtkWidget *velto_editor_render_embedded_widget(VeltoEditor *self, const EmbeddedAnchor &embedded)
{
    if (self->buffer == nullptr || self->text_view == nullptr ||
        gtk_text_child_anchor_get_deleted(embedded.anchor))
        return nullptr;
    if (embedded.picture)
        return velto_editor_render_image_widget(self, embedded.anchor);
    return render_table_widget(self, embedded.anchor);
}

/* GDK hooks every window it makes to the display ("seat-removed", with the window as the data)
 * and, when it finalizes the window, looks that hook up by its function among all the display's
 * hooks, one per living window. Thousands of tables and pictures going at once, as when a big
 * document is rendered again or closed, took seconds that grew with the square of their number.
 * Looked up by signal and window instead, in the order the windows were shown, each hook lies
 * near the head of its list; with them gone first, GDK's own search sees only the hooks of the
 * windows that outlive the view. Only for windows that go in the same turn of the main loop, so
 * that no seat can be removed while they lack the hook. */
static void unhook_children(GdkWindow *parent, GdkDisplay *display, guint seat_removed)
{
    /* GDK lists the children newest shown first. */
    GList *children = g_list_reverse(gdk_window_get_children(parent));
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    for (GList *child = children; child != nullptr; child = child->next) {
        auto *window = GDK_WINDOW(child->data);
        const gulong hook =
            g_signal_handler_find(display, match, seat_removed, 0, nullptr, nullptr, window);
        if (hook != 0)
            g_signal_handler_disconnect(display, hook);
        unhook_children(window, display, seat_removed);
    }
    g_list_free(children);
}

void velto_editor_unhook_embedded_windows(VeltoEditor *self)
{
    if (self->text_view == nullptr || !gtk_widget_get_realized(self->text_view))
        return;
    GdkWindow *text =
        gtk_text_view_get_window(GTK_TEXT_VIEW(self->text_view), GTK_TEXT_WINDOW_TEXT);
    if (text != nullptr)
        unhook_children(text, gdk_window_get_display(text),
                        g_signal_lookup("seat-removed", GDK_TYPE_DISPLAY));
}
