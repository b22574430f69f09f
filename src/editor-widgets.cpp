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

static void place_at_anchor(VeltoEditor *self, GtkWidget *widget, GtkTextChildAnchor *anchor,
                            const gchar *key)
{
    gtk_text_view_add_child_at_anchor(GTK_TEXT_VIEW(self->text_view), widget, anchor);
    velto_editor_pace_layout(self, widget);
    gtk_widget_show(widget);
    g_object_set_data(G_OBJECT(anchor), key, widget);
}

/* Until the text view lays out its line, a new child keeps GTK's one-pixel placeholder
 * allocation, and a scroll in the meantime re-allocates that as it stands: too narrow for the
 * spacing inside a table, which GTK then reports as a negative size. The natural size is what
 * the layout gives a table anyway; above the view it stays out of sight until then. */
static void give_natural_size(GtkWidget *widget)
{
    GtkRequisition natural;
    gtk_widget_get_preferred_size(widget, nullptr, &natural);
    GtkAllocation allocation = {-natural.width - 1, -natural.height - 1, natural.width,
                                natural.height};
    gtk_widget_size_allocate(widget, &allocation);
}

static void render_table_widget(VeltoEditor *self, GtkTextChildAnchor *anchor)
{
    if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA) != nullptr)
        return;
    GtkWidget *table = markdown_create_table_widget(anchor);
    if (table == nullptr)
        return;
    place_at_anchor(self, table, anchor, ORVANE_TABLE_WIDGET_DATA);
    give_natural_size(table);
}

void velto_editor_render_embedded_widget(VeltoEditor *self, const EmbeddedAnchor &embedded)
{
    if (self->buffer == nullptr || self->text_view == nullptr ||
        gtk_text_child_anchor_get_deleted(embedded.anchor))
        return;
    if (embedded.picture)
        velto_editor_render_image_widget(self, embedded.anchor);
    else
        render_table_widget(self, embedded.anchor);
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
