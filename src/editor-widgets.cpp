/* Tables embedded in the text, and where every embedded widget goes. */
#include <string_view>
#include <vector>

#include "editor-private.h"
#include "markdown.h"

namespace {

constexpr std::string_view kObjectReplacementUtf8 = "\xEF\xBF\xBC";

} // namespace

/* Every child anchor sits on U+FFFC. One copy of the text searched for its three bytes is several
 * times faster than stepping an iterator over every character. */
std::vector<EmbeddedAnchor> find_child_anchors(GtkTextBuffer *buffer)
{
    std::vector<EmbeddedAnchor> found;
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree gchar *slice = gtk_text_buffer_get_slice(buffer, &start, &end, TRUE);
    const std::string_view text(slice);
    gint offset = 0;
    std::size_t counted = 0;
    for (std::size_t hit = text.find(kObjectReplacementUtf8); hit != std::string_view::npos;
         hit = text.find(kObjectReplacementUtf8, hit + kObjectReplacementUtf8.size())) {
        offset += static_cast<gint>(
            g_utf8_strlen(slice + counted, static_cast<gssize>(hit - counted)));
        counted = hit;
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(buffer, &iter, offset);
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&iter);
        if (anchor == nullptr)
            continue;
        if (g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_ANCHOR_DATA) != nullptr)
            found.push_back({anchor, offset, TRUE});
        else if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) != nullptr)
            found.push_back({anchor, offset, FALSE});
    }
    return found;
}

static void place_at_anchor(VeltoEditor *self, GtkWidget *widget, GtkTextChildAnchor *anchor,
                            const gchar *key)
{
    gtk_text_view_add_child_at_anchor(GTK_TEXT_VIEW(self->text_view), widget, anchor);
    pace_layout(self, widget);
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

void render_embedded_widget(VeltoEditor *self, const EmbeddedAnchor &embedded)
{
    if (self->buffer == nullptr || self->text_view == nullptr ||
        gtk_text_child_anchor_get_deleted(embedded.anchor))
        return;
    if (embedded.picture)
        render_image_widget(self, embedded.anchor);
    else
        render_table_widget(self, embedded.anchor);
}
