/* Pictures and tables embedded in the text. */
#include <algorithm>
#include <string_view>
#include <vector>

#include "app.h"
#include "editor-private.h"
#include "markdown.h"

namespace {

/* Room left beside a picture so that it never touches the margin or forces a scroll bar. */
constexpr gint kImageSideRoom = 24;
constexpr gint kMinImageWidth = 64;
constexpr gint kMaxImageSide = 16384;
constexpr gint64 kMaxImagePixels = 100'000'000;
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

gint get_image_max_width(VeltoEditor *self)
{
    if (self == nullptr || self->text_view == nullptr)
        return 0;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    const gint width = gtk_widget_get_allocated_width(self->text_view) -
                       gtk_text_view_get_left_margin(view) - gtk_text_view_get_right_margin(view) -
                       kImageSideRoom;
    return std::max(width, kMinImageWidth);
}

static void scale_image_widget(GtkWidget *widget, gint max_width)
{
    auto *image = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(widget),
                                                             ORVANE_IMAGE_WIDGET_CHILD_DATA));
    auto *original = static_cast<GdkPixbuf *>(g_object_get_data(G_OBJECT(widget),
                                                                ORVANE_IMAGE_ORIG_PIXBUF_DATA));
    if (!GTK_IS_IMAGE(image) || !GDK_IS_PIXBUF(original))
        return;
    const gint w = gdk_pixbuf_get_width(original);
    const gint h = gdk_pixbuf_get_height(original);
    if (w < 1 || h < 1)
        return;

    GdkPixbuf *shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
    if (w <= max_width) {
        if (shown != original)
            gtk_image_set_from_pixbuf(GTK_IMAGE(image), original);
        return;
    }
    const gint height = std::max(1, static_cast<gint>(static_cast<gdouble>(h) * max_width / w));
    /* Allocations repeat the same width often; scaling again would only queue another resize. */
    if (shown != nullptr && shown != original && gdk_pixbuf_get_width(shown) == max_width &&
        gdk_pixbuf_get_height(shown) == height)
        return;
    g_autoptr(GdkPixbuf) scaled =
        gdk_pixbuf_scale_simple(original, max_width, height, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled);
}

gboolean resolve_image_source_path(VeltoEditor *self, const gchar *src, gchar **out_path)
{
    *out_path = nullptr;
    if (src == nullptr || *src == '\0')
        return FALSE;

    g_autofree gchar *scheme = g_uri_parse_scheme(src);
    if (scheme != nullptr) {
        /* Only local files, and the scheme compared as written: nothing is fetched. */
        if (!g_str_has_prefix(src, "file://"))
            return FALSE;
        *out_path = g_filename_from_uri(src, nullptr, nullptr);
        return *out_path != nullptr;
    }
    if (g_path_is_absolute(src)) {
        *out_path = g_strdup(src);
        return TRUE;
    }
    const gchar *document = velto_app_get_current_path(self != nullptr ? self->app : nullptr);
    if (document != nullptr && *document != '\0') {
        g_autofree gchar *dir = g_path_get_dirname(document);
        *out_path = g_build_filename(dir, src, nullptr);
    } else {
        *out_path = g_strdup(src);
    }
    return TRUE;
}

gboolean image_dimensions_displayable(gint width, gint height)
{
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           gint64{width} * height <= kMaxImagePixels;
}

/* A FIFO or a device would block or never end when read, and a header may declare a size that
 * takes gigabytes to decode: both are refused before the decoder sees them. */
static gboolean image_file_is_loadable(const gchar *path)
{
    if (!g_file_test(path, G_FILE_TEST_IS_REGULAR))
        return FALSE;
    gint width = 0;
    gint height = 0;
    return gdk_pixbuf_get_file_info(path, &width, &height) != nullptr &&
           image_dimensions_displayable(width, height);
}

static GtkWidget *create_picture_widget(VeltoEditor *self, const gchar *src)
{
    g_autofree gchar *path = nullptr;
    if (src == nullptr || *src == '\0' || !resolve_image_source_path(self, src, &path) ||
        !image_file_is_loadable(path))
        return nullptr;
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
    if (pixbuf == nullptr)
        return nullptr;

    GtkWidget *image = gtk_image_new_from_pixbuf(pixbuf);
    GtkWidget *box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(box), image);
    gtk_widget_show(image);
    g_object_set_data(G_OBJECT(box), ORVANE_IMAGE_WIDGET_CHILD_DATA, image);
    g_object_set_data_full(G_OBJECT(box), ORVANE_IMAGE_ORIG_PIXBUF_DATA, g_steal_pointer(&pixbuf),
                           g_object_unref);
    return box;
}

static GtkWidget *create_fallback_label(const gchar *src, const gchar *alt)
{
    GtkWidget *label = gtk_label_new(alt != nullptr && *alt != '\0' ? alt : src);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
    return label;
}

static void place_at_anchor(VeltoEditor *self, GtkWidget *widget, GtkTextChildAnchor *anchor,
                            const gchar *key)
{
    gtk_text_view_add_child_at_anchor(GTK_TEXT_VIEW(self->text_view), widget, anchor);
    pace_layout(self, widget);
    gtk_widget_show(widget);
    g_object_set_data(G_OBJECT(anchor), key, widget);
}

static GPtrArray *placed_pictures(VeltoEditor *self)
{
    auto *placed = static_cast<GPtrArray *>(g_object_get_data(G_OBJECT(self->buffer),
                                                              ORVANE_IMAGE_ANCHORS_DATA));
    if (placed == nullptr) {
        placed = g_ptr_array_new_with_free_func(g_object_unref);
        g_object_set_data_full(G_OBJECT(self->buffer), ORVANE_IMAGE_ANCHORS_DATA, placed,
                               reinterpret_cast<GDestroyNotify>(g_ptr_array_unref));
    }
    return placed;
}

void forget_placed_pictures(VeltoEditor *self)
{
    if (self->buffer != nullptr)
        g_object_set_data(G_OBJECT(self->buffer), ORVANE_IMAGE_ANCHORS_DATA, nullptr);
}

static void render_image_widget(VeltoEditor *self, GtkTextChildAnchor *anchor)
{
    const gint limit = get_image_max_width(self);
    g_ptr_array_add(placed_pictures(self), g_object_ref(anchor));
    auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                              ORVANE_IMAGE_WIDGET_DATA));
    if (widget != nullptr) {
        if (limit != 0)
            scale_image_widget(widget, limit);
        return;
    }
    auto *src = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                             ORVANE_IMAGE_SRC_DATA));
    auto *alt = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                             ORVANE_IMAGE_ALT_DATA));
    widget = create_picture_widget(self, src);
    if (widget != nullptr && limit != 0)
        scale_image_widget(widget, limit);
    if (widget == nullptr)
        widget = create_fallback_label(src, alt);
    place_at_anchor(self, widget, anchor, ORVANE_IMAGE_WIDGET_DATA);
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

void refresh_image_widget_scales(VeltoEditor *self)
{
    if (self->buffer == nullptr)
        return;
    const gint limit = get_image_max_width(self);
    auto *anchors = static_cast<GPtrArray *>(g_object_get_data(G_OBJECT(self->buffer),
                                                               ORVANE_IMAGE_ANCHORS_DATA));
    if (limit == 0 || anchors == nullptr)
        return;
    for (guint i = 0; i < anchors->len; i++) {
        auto *anchor = static_cast<GtkTextChildAnchor *>(g_ptr_array_index(anchors, i));
        /* A deleted anchor took its widget with it. */
        if (gtk_text_child_anchor_get_deleted(anchor))
            continue;
        auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                                  ORVANE_IMAGE_WIDGET_DATA));
        if (widget != nullptr)
            scale_image_widget(widget, limit);
    }
}

static void on_view_size_allocate(GtkWidget *, GdkRectangle *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (self != nullptr && self->buffer != nullptr)
        refresh_image_widget_scales(self);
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

void connect_picture_rescale(VeltoEditor *self)
{
    g_signal_connect(self->text_view, "size-allocate", G_CALLBACK(on_view_size_allocate), self);
}
