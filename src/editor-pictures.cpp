// SPDX-License-Identifier: GPL-3.0-or-later
/* Pictures embedded in the text.
 *
 * A document may name one file hundreds of times, or name files whose few bytes decode to
 * gigabytes or take seconds to draw. So a render decodes each file once, whatever the number of
 * its references, and only while the decoded pictures fit one budget; a picture past it gets its
 * label. The size a picture will have is read from its header before anything is decoded, so
 * its widget goes into the text at its final size at once, and the decoding and every scaling
 * run in worker threads: the window never waits for a picture. What a render started ends with
 * it: the next render or the view's end cancels it, and a result that comes back after that
 * touches nothing. */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <glib/gstdio.h>

#include "app.h"
#include "editor-private.h"
#include "markdown.h"

namespace {

/* Room left beside a picture so that it never touches the margin or forces a scroll bar. */
constexpr gint kImageSideRoom = 24;
constexpr gint kMinImageWidth = 64;
constexpr gint kMaxImageSide = 16384;
constexpr gint64 kMaxImagePixels = 100'000'000;
constexpr gsize kBytesPerPixel = 4;
constexpr gsize kReadChunk = 64 * 1024;

/* Object data on the view: its pictures' state. On a picture's widget: its source. */
constexpr const gchar *kPicturesData = "orvane-pictures";
constexpr const gchar *kSourceData = "orvane-picture-source";

enum class Decode { running, done, failed };

/* One file as a render shows it, shared by every reference to it and by the jobs working on it.
 * The first block never changes once made, and is all a worker reads. */
struct PictureSource {
    gint refs; /* atomic: a job may drop the last reference in its thread */
    gchar *path;
    gint file_width;  /* the size the file declares */
    gint file_height;
    gint width;       /* the size it is decoded at: the same, or less for a picture that scales */
    gint height;
    /* The main thread's alone. */
    Decode decode;
    GdkPixbuf *original;
    GdkPixbuf *scaled;  /* the copy for the view's width, once made */
    gint scaled_width;
    gint scaling_width; /* a scaled copy on the way, 0 for none */
};

/* What one render placed and started. */
struct PictureRender {
    GCancellable *cancellable;
    /* By path and the file's identity; nullptr for a file that gets its label. */
    std::unordered_map<std::string, PictureSource *> sources;
    std::vector<GtkTextChildAnchor *> anchors; /* a reference each */
    std::size_t updated;                       /* the first so many have been brought to a width */
    gsize reserved;                            /* bytes of the budget taken */
    gint jobs;                                 /* in worker threads */
};

/* The view's pictures. Stored on the view itself, so nothing here outlives it or needs the
 * view's record, which may go first. */
struct VeltoPictures {
    GtkWidget *view; /* borrowed: the view owns this */
    PictureRender *render;
    guint rescale_id;
    gint applied_limit;
    GtkTextTag *spacing_tags[2]; /* borrowed from the tag table below */
    GtkTextTagTable *spacing_table; /* the one they were found in, a reference; each render
                                     * brings its own */
};

/* One decode or scaling, handed to a worker. */
struct PictureJob {
    PictureSource *source; /* a reference */
    GdkPixbuf *from;       /* a scaling: the decoded picture, a reference; nullptr to decode */
    gint scale_width;      /* 0: no scaled copy wanted */
    gint scale_height;
};

struct PictureResult {
    GdkPixbuf *original;
    GdkPixbuf *scaled;
};

} // namespace

static PictureSource *source_ref(PictureSource *source)
{
    g_atomic_int_inc(&source->refs);
    return source;
}

static void source_unref(gpointer data)
{
    auto *source = static_cast<PictureSource *>(data);
    if (!g_atomic_int_dec_and_test(&source->refs))
        return;
    g_clear_object(&source->original);
    g_clear_object(&source->scaled);
    g_free(source->path);
    delete source;
}

static void job_free(gpointer data)
{
    auto *job = static_cast<PictureJob *>(data);
    source_unref(job->source);
    g_clear_object(&job->from);
    delete job;
}

static void result_free(gpointer data)
{
    auto *result = static_cast<PictureResult *>(data);
    g_clear_object(&result->original);
    g_clear_object(&result->scaled);
    delete result;
}

static void render_free(PictureRender *render)
{
    if (render == nullptr)
        return;
    g_cancellable_cancel(render->cancellable);
    g_object_unref(render->cancellable);
    for (auto &[key, source] : render->sources)
        if (source != nullptr)
            source_unref(source);
    for (GtkTextChildAnchor *anchor : render->anchors)
        g_object_unref(anchor);
    delete render;
}

/* ---- Sizes ---- */

static gint max_width_in(GtkWidget *view)
{
    if (view == nullptr)
        return 0;
    const gint width = gtk_widget_get_allocated_width(view) -
                       gtk_text_view_get_left_margin(GTK_TEXT_VIEW(view)) -
                       gtk_text_view_get_right_margin(GTK_TEXT_VIEW(view)) - kImageSideRoom;
    return std::max(width, kMinImageWidth);
}

gint velto_editor_get_image_max_width(VeltoEditor *self)
{
    return self != nullptr ? max_width_in(self->text_view) : 0;
}

/* Whether a picture of this size may be decoded at all: a header can claim any size, and
 * decoding it would take the memory the header asks for. */
static gboolean image_dimensions_displayable(gint width, gint height)
{
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           gint64{width} * height <= kMaxImagePixels;
}

static gsize decoded_bytes(gint width, gint height)
{
    return static_cast<gsize>(width) * static_cast<gsize>(height) * kBytesPerPixel;
}

/* Never wider than the view allows, never larger than the picture decoded. */
static void display_size(const PictureSource *source, gint limit, gint *width, gint *height)
{
    *width = source->width;
    *height = source->height;
    if (limit == 0 || source->width <= limit)
        return;
    *width = limit;
    *height = std::max(1, static_cast<gint>(static_cast<gdouble>(source->height) * limit /
                                            source->width));
}

/* A picture that scales is drawn at its own size, within kMaxVectorSide on its longer side. */
static void vector_size(gint width, gint height, gint *out_width, gint *out_height)
{
    *out_width = width;
    *out_height = height;
    const gint longer = std::max(width, height);
    if (longer <= kMaxVectorSide)
        return;
    const gdouble scale = static_cast<gdouble>(kMaxVectorSide) / longer;
    *out_width = std::clamp(static_cast<gint>(width * scale + 0.5), 1, kMaxVectorSide);
    *out_height = std::clamp(static_cast<gint>(height * scale + 0.5), 1, kMaxVectorSide);
}

/* ---- In a worker thread ---- */

struct SizeCheck {
    const PictureSource *source;
    gboolean changed;
};

/* The file may have changed since its header was read: what it holds now could take more than
 * the budget gave it, so it is not decoded. */
static void on_size_prepared(GdkPixbufLoader *loader, gint width, gint height, gpointer data)
{
    auto *check = static_cast<SizeCheck *>(data);
    const PictureSource *source = check->source;
    if (width != source->file_width || height != source->file_height) {
        check->changed = TRUE;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    } else if (source->width != width || source->height != height) {
        gdk_pixbuf_loader_set_size(loader, source->width, source->height);
    }
}

static GdkPixbuf *decode_picture(const PictureSource *source, GCancellable *cancellable,
                                 GError **error)
{
    g_autoptr(GFile) file = g_file_new_for_path(source->path);
    g_autoptr(GFileInputStream) stream = g_file_read(file, cancellable, error);
    if (stream == nullptr)
        return nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    SizeCheck check{source, FALSE};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
    std::vector<guchar> chunk(kReadChunk);
    gboolean complete = FALSE;
    while (!check.changed) {
        const gssize read = g_input_stream_read(G_INPUT_STREAM(stream), chunk.data(), chunk.size(),
                                                cancellable, error);
        if (read <= 0) {
            complete = read == 0;
            break;
        }
        /* A loader that refuses data has closed itself. */
        if (!gdk_pixbuf_loader_write(loader, chunk.data(), static_cast<gsize>(read), error))
            return nullptr;
    }
    const gboolean closed = gdk_pixbuf_loader_close(loader, complete && !check.changed ? error
                                                                                        : nullptr);
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!complete || check.changed || !closed || pixbuf == nullptr ||
        gdk_pixbuf_get_width(pixbuf) != source->width ||
        gdk_pixbuf_get_height(pixbuf) != source->height) {
        if (error != nullptr && *error == nullptr)
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "'%s' is not the picture it was",
                        source->path);
        return nullptr;
    }
    return GDK_PIXBUF(g_object_ref(pixbuf));
}

static void run_picture_job(GTask *task, gpointer, gpointer data, GCancellable *cancellable)
{
    auto *job = static_cast<PictureJob *>(data);
    auto *result = new PictureResult{};
    GError *error = nullptr;
    if (job->from == nullptr) {
        result->original = decode_picture(job->source, cancellable, &error);
        if (result->original == nullptr) {
            result_free(result);
            g_task_return_error(task, error);
            return;
        }
    }
    GdkPixbuf *from = job->from != nullptr ? job->from : result->original;
    if (job->scale_width > 0 && !g_cancellable_is_cancelled(cancellable))
        result->scaled = gdk_pixbuf_scale_simple(from, job->scale_width, job->scale_height,
                                                 GDK_INTERP_BILINEAR);
    g_task_return_pointer(task, result, result_free);
}

/* ---- Back on the main thread ---- */

static void schedule_rescale(VeltoPictures *pictures);

static void on_picture_job_done(GObject *, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    auto *done = static_cast<PictureResult *>(g_task_propagate_pointer(G_TASK(result), &error));
    /* A cancelled job's render is gone, and the view may be: nothing here is to be touched. */
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    auto *pictures = static_cast<VeltoPictures *>(data);
    auto *job = static_cast<PictureJob *>(g_task_get_task_data(G_TASK(result)));
    PictureSource *source = job->source;
    pictures->render->jobs--;
    if (job->scale_width > 0)
        source->scaling_width = 0;
    if (done == nullptr || (job->scale_width > 0 && done->scaled == nullptr)) {
        source->decode = Decode::failed;
    } else {
        if (done->original != nullptr) {
            source->original = static_cast<GdkPixbuf *>(g_steal_pointer(&done->original));
            source->decode = Decode::done;
        }
        if (done->scaled != nullptr) {
            g_clear_object(&source->scaled);
            source->scaled = static_cast<GdkPixbuf *>(g_steal_pointer(&done->scaled));
            source->scaled_width = job->scale_width;
        }
    }
    if (done != nullptr)
        result_free(done);
    schedule_rescale(pictures);
}

static void start_job(VeltoPictures *pictures, PictureSource *source, gint scale_width,
                      gint scale_height)
{
    PictureRender *render = pictures->render;
    auto *job = new PictureJob{source_ref(source), nullptr, scale_width, scale_height};
    if (source->decode == Decode::done)
        job->from = GDK_PIXBUF(g_object_ref(source->original));
    if (scale_width > 0)
        source->scaling_width = scale_width;
    g_autoptr(GTask) task = g_task_new(nullptr, render->cancellable, on_picture_job_done, pictures);
    g_task_set_task_data(task, job, job_free);
    g_task_run_in_thread(task, run_picture_job);
    render->jobs++;
}

/* ---- Widgets ---- */

static GtkWidget *create_fallback_label(const gchar *src, const gchar *alt)
{
    GtkWidget *label = gtk_label_new(alt != nullptr && *alt != '\0' ? alt : src);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
    return label;
}

static GtkWidget *fallback_label_for(GtkTextChildAnchor *anchor)
{
    return create_fallback_label(
        static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_SRC_DATA)),
        static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_ALT_DATA)));
}

/* A screen reader says a picture by its description, or else by its file's name. */
static void name_picture(GtkWidget *widget, GtkTextChildAnchor *anchor)
{
    auto *alt = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                             ORVANE_IMAGE_ALT_DATA));
    auto *src = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                             ORVANE_IMAGE_SRC_DATA));
    g_autofree gchar *file = g_path_get_basename(src != nullptr ? src : "");
    g_autofree gchar *name = alt != nullptr && *alt != '\0' ? g_strdup(alt)
                                                            : g_strdup_printf("picture %s", file);
    AtkObject *accessible = gtk_widget_get_accessible(widget);
    atk_object_set_name(accessible, name);
    atk_object_set_role(accessible, ATK_ROLE_IMAGE);
}

static GtkWidget *create_picture_widget(PictureSource *source)
{
    GtkWidget *image = gtk_image_new();
    GtkWidget *box = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(box), image);
    gtk_widget_show(image);
    g_object_set_data(G_OBJECT(box), ORVANE_IMAGE_WIDGET_CHILD_DATA, image);
    g_object_set_data_full(G_OBJECT(box), kSourceData, source_ref(source), source_unref);
    return box;
}

/* A file whose header read well may still fail to decode: its widget gives way to the label. */
static void replace_with_label(VeltoPictures *pictures, GtkTextChildAnchor *anchor,
                               GtkWidget *widget)
{
    gtk_container_remove(GTK_CONTAINER(pictures->view), widget);
    GtkWidget *label = fallback_label_for(anchor);
    name_picture(label, anchor);
    gtk_text_view_add_child_at_anchor(GTK_TEXT_VIEW(pictures->view), label, anchor);
    gtk_widget_show(label);
    velto_editor_note_embedded_widget(label, anchor, ORVANE_IMAGE_WIDGET_DATA);
}

/* GTK lays a child's line out again after the child asks for a new size only if the child still
 * waits for its allocation when the view is allocated next. Any step of the layout in between
 * whose heights changed, as every step does after a change of width, allocates every child at
 * its new size first, and the line keeps the height of the old one: the text below it drawn
 * where it was, over what now lies there. Taking off the anchor a tag that changes line spacing,
 * and that it does not have, changes nothing but makes GTK lay that line out again. Two such
 * tags, found once: a character has at most one of them (they are heading levels). */
static void relayout_anchor_line(VeltoPictures *pictures, GtkTextChildAnchor *anchor)
{
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(pictures->view));
    if (pictures->spacing_table != gtk_text_buffer_get_tag_table(buffer)) {
        g_set_object(&pictures->spacing_table, gtk_text_buffer_get_tag_table(buffer));
        pictures->spacing_tags[0] = pictures->spacing_tags[1] = nullptr;
    }
    if (pictures->spacing_tags[1] == nullptr)
        gtk_text_tag_table_foreach(
            pictures->spacing_table,
            [](GtkTextTag *tag, gpointer data) {
                auto *found = static_cast<GtkTextTag **>(data);
                gboolean spacing = FALSE;
                g_object_get(tag, "pixels-below-lines-set", &spacing, nullptr);
                if (spacing && found[1] == nullptr)
                    found[found[0] == nullptr ? 0 : 1] = tag;
            },
            pictures->spacing_tags);
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_child_anchor(buffer, &start, anchor);
    for (GtkTextTag *tag : pictures->spacing_tags) {
        if (tag != nullptr && !gtk_text_iter_has_tag(&start, tag)) {
            GtkTextIter end = start;
            gtk_text_iter_forward_char(&end);
            gtk_text_buffer_remove_tag(buffer, tag, &start, &end);
            return;
        }
    }
}

/* The widget takes its size for this width at once; the picture follows when its copy for that
 * width exists, and is asked for when it does not. */
static void update_picture_widget(VeltoPictures *pictures, GtkTextChildAnchor *anchor,
                                  GtkWidget *widget, PictureSource *source, gint limit)
{
    auto *image = GTK_IMAGE(g_object_get_data(G_OBJECT(widget), ORVANE_IMAGE_WIDGET_CHILD_DATA));
    gint width = 0;
    gint height = 0;
    display_size(source, limit, &width, &height);
    gint requested_width = 0;
    gint requested_height = 0;
    gtk_widget_get_size_request(GTK_WIDGET(image), &requested_width, &requested_height);
    if (requested_width != width || requested_height != height) {
        gtk_widget_set_size_request(GTK_WIDGET(image), width, height);
        relayout_anchor_line(pictures, anchor);
    }
    if (source->decode != Decode::done)
        return;
    if (g_object_get_data(G_OBJECT(widget), ORVANE_IMAGE_ORIG_PIXBUF_DATA) != source->original)
        g_object_set_data_full(G_OBJECT(widget), ORVANE_IMAGE_ORIG_PIXBUF_DATA,
                               g_object_ref(source->original), g_object_unref);

    GdkPixbuf *wanted = nullptr;
    if (width == source->width)
        wanted = source->original;
    else if (source->scaled != nullptr && source->scaled_width == width)
        wanted = source->scaled;
    GdkPixbuf *shown = gtk_image_get_pixbuf(image);
    if (wanted != nullptr) {
        if (shown != wanted)
            gtk_image_set_from_pixbuf(image, wanted);
        return;
    }
    /* A copy of another size would make the widget that size until the right one comes. */
    if (shown != nullptr)
        gtk_image_clear(image);
    /* One scaling at a time per picture; when it is back, this runs again. */
    if (source->scaling_width == 0)
        start_job(pictures, source, width, height);
}

/* The pictures of the render from the `from`th on, or all of them when the width changed since
 * the last update: a render placing thousands in slices updates each once, not at every slice. */
static void update_pictures(VeltoPictures *pictures, std::size_t from)
{
    PictureRender *render = pictures->render;
    if (render == nullptr || pictures->view == nullptr)
        return;
    const gint limit = max_width_in(pictures->view);
    if (limit != pictures->applied_limit)
        from = 0;
    pictures->applied_limit = limit;
    const std::size_t end = render->anchors.size();
    render->updated = end;
    for (std::size_t i = std::min(from, end); i < end; i++) {
        GtkTextChildAnchor *anchor = render->anchors[i];
        /* A deleted anchor took its widget with it. */
        if (gtk_text_child_anchor_get_deleted(anchor))
            continue;
        auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                                  ORVANE_IMAGE_WIDGET_DATA));
        auto *source = widget != nullptr ? static_cast<PictureSource *>(
                                               g_object_get_data(G_OBJECT(widget), kSourceData))
                                         : nullptr;
        if (source == nullptr)
            continue;
        if (source->decode == Decode::failed)
            replace_with_label(pictures, anchor, widget);
        else
            update_picture_widget(pictures, anchor, widget, source, limit);
    }
}

/* ---- Sources ---- */

gboolean velto_editor_resolve_image_source_path(VeltoEditor *self, const gchar *src,
                                                gchar **out_path)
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

/* A FIFO or a device would block or never end when read, and a header may declare a size that
 * takes gigabytes to decode: both are refused before the decoder sees them, and so is a picture
 * the rest of the budget cannot hold. */
static PictureSource *new_source(PictureRender *render, gchar *path, const GStatBuf &file)
{
    if (!S_ISREG(file.st_mode))
        return nullptr;
    gint width = 0;
    gint height = 0;
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path, &width, &height);
    if (format == nullptr || !image_dimensions_displayable(width, height))
        return nullptr;
    const gboolean scalable = gdk_pixbuf_format_is_scalable(format);
    gint decode_width = width;
    gint decode_height = height;
    if (scalable)
        vector_size(width, height, &decode_width, &decode_height);
    const gsize bytes = decoded_bytes(decode_width, decode_height);
    if (bytes > kPictureBudgetBytes - render->reserved)
        return nullptr;
    render->reserved += bytes;
    return new PictureSource{.refs = 1,
                             .path = g_strdup(path),
                             .file_width = width,
                             .file_height = height,
                             .width = decode_width,
                             .height = decode_height,
                             .decode = Decode::running,
                             .original = nullptr,
                             .scaled = nullptr,
                             .scaled_width = 0,
                             .scaling_width = 0};
}

/* The one source of this render for the file `src` names, made and its decode started the
 * first time; nullptr when the file gets its label. */
static PictureSource *source_for(VeltoEditor *self, VeltoPictures *pictures, const gchar *src,
                                 gint limit)
{
    g_autofree gchar *path = nullptr;
    if (!velto_editor_resolve_image_source_path(self, src, &path))
        return nullptr;
    GStatBuf file;
    if (g_stat(path, &file) != 0)
        return nullptr;
    g_autofree gchar *canonical = g_canonicalize_filename(path, nullptr);
    /* The same file under another name, or changed since, is another key: never a wrong copy. */
    const std::string key = std::string(canonical) + '\n' + std::to_string(file.st_dev) + ':' +
                            std::to_string(file.st_ino) + ':' + std::to_string(file.st_size) +
                            ':' + std::to_string(file.st_mtim.tv_sec) + '.' +
                            std::to_string(file.st_mtim.tv_nsec);
    PictureRender *render = pictures->render;
    const auto known = render->sources.find(key);
    if (known != render->sources.end())
        return known->second;
    PictureSource *source = new_source(render, canonical, file);
    render->sources.emplace(key, source);
    if (source != nullptr) {
        gint width = 0;
        gint height = 0;
        display_size(source, limit, &width, &height);
        const gboolean scaled = width != source->width;
        start_job(pictures, source, scaled ? width : 0, scaled ? height : 0);
    }
    return source;
}

/* ---- The view's side ---- */

static VeltoPictures *pictures_of(GtkWidget *view)
{
    return view != nullptr ? static_cast<VeltoPictures *>(g_object_get_data(G_OBJECT(view),
                                                                            kPicturesData))
                           : nullptr;
}

void velto_editor_begin_picture_render(VeltoEditor *self)
{
    VeltoPictures *pictures = pictures_of(self->text_view);
    if (pictures == nullptr)
        return;
    render_free(pictures->render);
    pictures->render = new PictureRender{};
    pictures->render->cancellable = g_cancellable_new();
}

GtkWidget *velto_editor_render_image_widget(VeltoEditor *self, GtkTextChildAnchor *anchor)
{
    VeltoPictures *pictures = pictures_of(self->text_view);
    if (pictures == nullptr || pictures->render == nullptr || self->buffer == nullptr)
        return nullptr;
    pictures->render->anchors.push_back(GTK_TEXT_CHILD_ANCHOR(g_object_ref(anchor)));
    if (g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_WIDGET_DATA) != nullptr)
        return nullptr;
    auto *src = static_cast<const gchar *>(g_object_get_data(G_OBJECT(anchor),
                                                             ORVANE_IMAGE_SRC_DATA));
    PictureSource *source =
        src != nullptr && *src != '\0'
            ? source_for(self, pictures, src, velto_editor_get_image_max_width(self))
            : nullptr;
    GtkWidget *widget = source != nullptr ? create_picture_widget(source)
                                          : fallback_label_for(anchor);
    name_picture(widget, anchor);
    velto_editor_attach_embedded_widget(self, widget, anchor, ORVANE_IMAGE_WIDGET_DATA);
    return widget;
}

void velto_editor_refresh_image_widget_scales(VeltoEditor *self)
{
    if (self != nullptr && self->buffer != nullptr)
        update_pictures(pictures_of(self->text_view), 0);
}

void velto_editor_size_new_picture_widgets(VeltoEditor *self)
{
    VeltoPictures *pictures = self != nullptr ? pictures_of(self->text_view) : nullptr;
    if (pictures != nullptr && pictures->render != nullptr && self->buffer != nullptr)
        update_pictures(pictures, pictures->render->updated);
}

gboolean velto_editor_pictures_pending(VeltoEditor *self)
{
    VeltoPictures *pictures = self != nullptr ? pictures_of(self->text_view) : nullptr;
    return pictures != nullptr && (pictures->rescale_id != 0 ||
                                   (pictures->render != nullptr && pictures->render->jobs > 0));
}

static gboolean rescale_idle(gpointer data)
{
    auto *pictures = static_cast<VeltoPictures *>(data);
    pictures->rescale_id = 0;
    update_pictures(pictures, 0);
    return G_SOURCE_REMOVE;
}

/* Before the next frame, yet outside the allocation: a child that changes its size while GTK
 * allocates the view keeps the place its line had, and the lines after it too. */
static void schedule_rescale(VeltoPictures *pictures)
{
    /* Cleared when the view is destroyed (on_view_destroy) or the pictures go (pictures_free). */
    if (pictures->rescale_id == 0)
        pictures->rescale_id = g_idle_add_full(G_PRIORITY_HIGH_IDLE, rescale_idle, pictures,
                                               nullptr);
}

static void on_view_size_allocate(GtkWidget *view, GdkRectangle *, gpointer data)
{
    auto *pictures = static_cast<VeltoPictures *>(data);
    if (pictures->render != nullptr && !pictures->render->anchors.empty() &&
        max_width_in(view) != pictures->applied_limit)
        schedule_rescale(pictures);
}

static void on_view_destroy(GtkWidget *, gpointer data)
{
    auto *pictures = static_cast<VeltoPictures *>(data);
    g_clear_handle_id(&pictures->rescale_id, g_source_remove);
    g_clear_pointer(&pictures->render, render_free);
    pictures->view = nullptr;
}

static void pictures_free(gpointer data)
{
    auto *pictures = static_cast<VeltoPictures *>(data);
    g_clear_handle_id(&pictures->rescale_id, g_source_remove);
    render_free(pictures->render);
    g_clear_object(&pictures->spacing_table);
    delete pictures;
}

void velto_editor_connect_picture_rescale(VeltoEditor *self)
{
    auto *pictures = new VeltoPictures{};
    pictures->view = self->text_view;
    g_object_set_data_full(G_OBJECT(self->text_view), kPicturesData, pictures, pictures_free);
    /* `pictures` is the view's own data, which outlasts the view's handlers. */
    g_signal_connect(self->text_view, "size-allocate", G_CALLBACK(on_view_size_allocate),
                     pictures);
    g_signal_connect(self->text_view, "destroy", G_CALLBACK(on_view_destroy), pictures);
}
