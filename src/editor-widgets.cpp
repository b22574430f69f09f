/* Tables embedded in the text, and where every embedded widget goes. */
#include <string_view>
#include <vector>

#include "editor-private.h"
#include "markdown.h"

namespace {

constexpr std::string_view kObjectReplacementUtf8 = "\xEF\xBF\xBC";

/* Child anchors of one render, borrowed from the buffer for the length of the render idle. */
struct RenderedAnchors {
    std::vector<GtkTextChildAnchor *> images;
    std::vector<GtkTextChildAnchor *> tables;
};

} // namespace

/* Every child anchor sits on U+FFFC. One copy of the text searched for its three bytes is several
 * times faster than stepping an iterator over every character. */
static RenderedAnchors find_child_anchors(GtkTextBuffer *buffer)
{
    RenderedAnchors found;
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
            found.images.push_back(anchor);
        else if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) != nullptr)
            found.tables.push_back(anchor);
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

static void render_table_widgets(VeltoEditor *self, const std::vector<GtkTextChildAnchor *> &tables)
{
    if (self->buffer == nullptr || self->text_view == nullptr)
        return;
    for (GtkTextChildAnchor *anchor : tables) {
        if (g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA) != nullptr)
            continue;
        GtkWidget *table = markdown_create_table_widget(anchor);
        if (table == nullptr)
            continue;
        place_at_anchor(self, table, anchor, ORVANE_TABLE_WIDGET_DATA);
        give_natural_size(table);
    }
}

void render_embedded_widgets(VeltoEditor *self)
{
    const RenderedAnchors anchors = find_child_anchors(self->buffer);
    render_image_widgets(self, anchors.images);
    render_table_widgets(self, anchors.tables);
}
