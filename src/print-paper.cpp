// SPDX-License-Identifier: GPL-3.0-or-later
/* The document laid out for paper: a second document view, in an offscreen window as wide as a
 * page's text, over its own copy of the source, with the tags in paper colours. */
#include <algorithm>
#include <cmath>

#include "app.h"
#include "config.h"
#include "editor.h"
#include "markdown.h"
#include "print-private.h"

namespace {

/* The text size on paper at the view's default zoom, in points. */
constexpr gdouble kPaperFontPoints = 11.0;
constexpr gint kDefaultFontSize = 16;
/* While the pages are drawn the offscreen view shows this many at once: each scroll moves every
 * table and picture of the document, and at 5 MB scrolling page by page cost more than a third
 * of drawing the pages. The first page drawn after a scroll costs more the taller the view is:
 * four pages save three quarters of the scrolling for a tenth more drawing, ten pages drew each
 * page twice as slowly. */
constexpr gint kPagesShown = 4;
/* Waiting for pictures to be decoded in the view's worker threads. */
constexpr guint kPicturePollMs = 20;
/* What paper calls for: black text on white, a light code background; each tag colour darkened
 * until it reads at 4.5:1 on the background it lies on. */
constexpr const gchar *kPaperBackground = "#ffffff";
constexpr const gchar *kPaperCodeBackground = "#f2f2f2";
constexpr gdouble kMinContrast = 4.5;

} // namespace

struct PaperView {
    VeltoApp *place;    /* stands for the document, so pictures resolve beside it; owned */
    VeltoEditor *editor; /* owned */
    GtkWidget *window;  /* the offscreen toplevel, owned */
    GtkWidget *scroll;
    gint page_width;
    gint page_height;
    guint wait_id;
    GtkTextBuffer *buffer; /* a reference while the view is taken apart */
    void (*ready)(gpointer data);
    gpointer ready_data;
};

namespace {

gdouble luminance(const GdkRGBA &c)
{
    auto channel = [](gdouble v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

gdouble contrast(const GdkRGBA &a, const GdkRGBA &b)
{
    const gdouble la = luminance(a);
    const gdouble lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void darken_tag(GtkTextTagTable *table, const gchar *name, const gchar *background)
{
    GtkTextTag *tag = gtk_text_tag_table_lookup(table, name);
    if (tag == nullptr)
        return;
    gboolean set = FALSE;
    GdkRGBA *colour = nullptr;
    g_object_get(tag, "foreground-set", &set, "foreground-rgba", &colour, nullptr);
    if (!set || colour == nullptr) {
        if (colour != nullptr)
            gdk_rgba_free(colour);
        return;
    }
    GdkRGBA on;
    gdk_rgba_parse(&on, background);
    GdkRGBA c = *colour;
    gdk_rgba_free(colour);
    for (gint i = 0; i < 40 && contrast(c, on) < kMinContrast; i++) {
        c.red *= 0.9;
        c.green *= 0.9;
        c.blue *= 0.9;
    }
    c.alpha = 1.0;
    g_object_set(tag, "foreground-rgba", &c, nullptr);
}

void apply_paper_colours(GtkTextBuffer *buffer)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    const struct {
        const gchar *tag;
        const gchar *property;
        const gchar *value;
    } settings[] = {
        {"code", "background", kPaperCodeBackground},
        {"code_block", "paragraph-background", kPaperCodeBackground},
        {"code_block", "foreground", "#222222"},
        {"quote", "paragraph-background", "#f6f6f6"},
        {"table", "paragraph-background", kPaperCodeBackground},
        {"link", "foreground", "#0b4fa8"},
    };
    for (const auto &s : settings)
        if (GtkTextTag *tag = gtk_text_tag_table_lookup(table, s.tag))
            g_object_set(tag, s.property, s.value, nullptr);
    for (const gchar *name : {"h1", "h2", "h3", "list_bullet", "table_header", "quote", "hrule",
                              "table_separator"})
        darken_tag(table, name, kPaperBackground);
    for (const gchar *name : {"code", "code_kw_a", "code_kw_b", "code_kw_c", "code_literal"})
        darken_tag(table, name, kPaperCodeBackground);
}

/* The paper view's look beside the window's stylesheet, for the paper view alone; added once,
 * above the window's own rules. */
void install_paper_stylesheet()
{
    static GtkCssProvider *provider = nullptr;
    const gint size = config != nullptr && config->font_size > 0 ? config->font_size
                                                                 : kDefaultFontSize;
    const gdouble pixels = kPaperFontPoints * size / kDefaultFontSize * kPaperPixelsPerPoint;
    const gchar *family = config != nullptr && config->font_family != nullptr
                              ? config->font_family
                              : "Cantarell";
    g_autofree gchar *quoted = g_strescape(family, nullptr);
    g_autofree gchar *css = g_strdup_printf(
        "textview.orvane-paper { font-family: \"%s\", sans-serif; font-size: %.1fpx; }\n"
        "textview.orvane-paper, textview.orvane-paper text { background-color: #ffffff;"
        " color: #000000; }\n"
        ".orvane-paper .orvane-table-cell { background-color: #ffffff; border-style: solid;"
        " border-width: 1px; border-color: #9a9a9a; }\n"
        ".orvane-paper .orvane-table-header-cell { background-color: #eeeeee; }\n"
        ".orvane-paper .orvane-table-cell label, .orvane-paper label { color: #000000; }\n",
        quoted, pixels);
    if (provider == nullptr) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                  GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_USER);
    }
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
}

/* A picture taller than a page would have to be cut: it is shown a little below a page's
 * height, which leaves its line the room of its spacing. */
void fit_pictures_to_page(PaperView *paper)
{
    const gint limit = paper->page_height * 9 / 10;
    for (const OrvaneRenderedAnchor &rendered : markdown_rendered_anchors(paper->editor->buffer)) {
        auto *widget = static_cast<GtkWidget *>(
            g_object_get_data(G_OBJECT(rendered.anchor), ORVANE_IMAGE_WIDGET_DATA));
        auto *image = widget != nullptr ? static_cast<GtkWidget *>(g_object_get_data(
                                              G_OBJECT(widget), ORVANE_IMAGE_WIDGET_CHILD_DATA))
                                        : nullptr;
        auto *original = widget != nullptr ? static_cast<GdkPixbuf *>(g_object_get_data(
                                                 G_OBJECT(widget), ORVANE_IMAGE_ORIG_PIXBUF_DATA))
                                           : nullptr;
        if (image == nullptr || original == nullptr)
            continue;
        gint width = 0;
        gint height = 0;
        gtk_widget_get_size_request(image, &width, &height);
        if (height <= limit)
            continue;
        const gint fitted_width = std::max(1, static_cast<gint>(
                                                  static_cast<gdouble>(width) * limit / height));
        g_autoptr(GdkPixbuf) fitted =
            gdk_pixbuf_scale_simple(original, fitted_width, limit, GDK_INTERP_BILINEAR);
        gtk_image_set_from_pixbuf(GTK_IMAGE(image), fitted);
        gtk_widget_set_size_request(image, fitted_width, limit);
    }
}

gboolean on_ready_idle(gpointer data)
{
    auto *paper = static_cast<PaperView *>(data);
    paper->wait_id = 0;
    /* The view would end its pacing of the layout from an idle below those of the export and
     * of GTK's printing, which held it off to the end: a table whose line had moved since the
     * pacing last put it in place was drawn where the line had been, on the page before too. */
    velto_editor_end_layout_pacing(paper->editor);
    /* Only now: while GTK lays the text out, a taller view made it lay out more around every
     * change, four times as long in all. */
    gtk_widget_set_size_request(paper->scroll, paper->page_width,
                                paper->page_height * kPagesShown);
    gtk_container_check_resize(GTK_CONTAINER(paper->window));
    paper->ready(paper->ready_data);
    return G_SOURCE_REMOVE;
}

/* Once the pictures are in: an idle below GTK's own layout of the text, which therefore runs
 * only when the text is laid out to its end. */
gboolean on_wait_for_pictures(gpointer data)
{
    auto *paper = static_cast<PaperView *>(data);
    if (velto_editor_pictures_pending(paper->editor))
        return G_SOURCE_CONTINUE;
    fit_pictures_to_page(paper);
    gtk_container_check_resize(GTK_CONTAINER(paper->window));
    paper->wait_id = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_ready_idle, paper, nullptr);
    return G_SOURCE_REMOVE;
}

void on_paper_rendered(VeltoEditor *, gpointer data)
{
    auto *paper = static_cast<PaperView *>(data);
    g_clear_handle_id(&paper->wait_id, g_source_remove);
    paper->wait_id = g_timeout_add(kPicturePollMs, on_wait_for_pictures, paper);
}

/* The marks of headings and notes from `from` to the end: left in place as the text goes, they
 * would all gather on the line that stays, where GTK looks each one up among all the others. */
void delete_anchor_marks(GtkTextBuffer *buffer, GtkTextIter from)
{
    do {
        GSList *marks = gtk_text_iter_get_marks(&from);
        for (GSList *m = marks; m != nullptr; m = m->next) {
            const gchar *name = gtk_text_mark_get_name(GTK_TEXT_MARK(m->data));
            if (name != nullptr && (g_str_has_prefix(name, ORVANE_ANCHOR_MARK_PREFIX) ||
                                    g_str_has_prefix(name, ORVANE_NOTE_MARK_PREFIX)))
                gtk_text_buffer_delete_mark(buffer, GTK_TEXT_MARK(m->data));
        }
        g_slist_free(marks);
    } while (gtk_text_iter_forward_line(&from));
}

/* Taking the laid-out document apart at once held the window for a second at 5 MB, and longer
 * the longer the document: GTK destroys each table and picture as its text goes. The text goes
 * from its end a run of lines at a time, which leaves GTK no line to lay out again but the
 * last. The view was scrolled to the top, so that the shrinking text never moves it. */
gboolean on_teardown_slice(gpointer data)
{
    constexpr gint kLinesAtOnce = 500;
    constexpr gint kCharsAtOnce = 50'000;
    auto *paper = static_cast<PaperView *>(data);
    GtkTextBuffer *buffer = paper->buffer;
    const gint64 until = g_get_monotonic_time() + kPrintSliceMicroseconds;
    while (gtk_text_buffer_get_char_count(buffer) > 0) {
        if (g_get_monotonic_time() >= until)
            return G_SOURCE_CONTINUE;
        GtkTextIter from;
        GtkTextIter by_chars;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_line(
            buffer, &from, std::max(0, gtk_text_buffer_get_line_count(buffer) - kLinesAtOnce));
        gtk_text_buffer_get_iter_at_offset(
            buffer, &by_chars, std::max(0, gtk_text_buffer_get_char_count(buffer) - kCharsAtOnce));
        if (gtk_text_iter_compare(&by_chars, &from) > 0)
            from = by_chars;
        gtk_text_buffer_get_end_iter(buffer, &end);
        delete_anchor_marks(buffer, from);
        gtk_text_buffer_delete(buffer, &from, &end);
    }
    gtk_widget_destroy(paper->window);
    g_object_unref(buffer);
    delete paper;
    return G_SOURCE_REMOVE;
}

GdkRectangle box_between(GtkTextView *view, const GtkTextIter *start, const GtkTextIter *end)
{
    GdkRectangle a;
    GdkRectangle b;
    gtk_text_view_get_iter_location(view, start, &a);
    gtk_text_view_get_iter_location(view, end, &b);
    return {a.x, a.y, std::max(1, b.x - a.x), a.height};
}

} // namespace

PaperView *paper_view_new(const gchar *source, const gchar *document_path, gdouble width,
                          gdouble height, void (*ready)(gpointer data), gpointer data)
{
    install_paper_stylesheet();
    auto *paper = new PaperView{};
    paper->page_width = std::max(64, static_cast<gint>(width * kPaperPixelsPerPoint));
    paper->page_height = std::max(64, static_cast<gint>(height * kPaperPixelsPerPoint));
    paper->ready = ready;
    paper->ready_data = data;
    paper->place = g_new0(VeltoApp, 1);
    paper->place->current_file_path = g_strdup(document_path);
    paper->editor = velto_editor_new(paper->place);
    GtkWidget *text = paper->editor->text_view;
    gtk_style_context_add_class(gtk_widget_get_style_context(text), "orvane-paper");
    auto *view = GTK_TEXT_VIEW(text);
    for (auto set : {gtk_text_view_set_left_margin, gtk_text_view_set_right_margin,
                     gtk_text_view_set_top_margin, gtk_text_view_set_bottom_margin})
        set(view, 0);
    apply_paper_colours(paper->editor->buffer);

    paper->window = gtk_offscreen_window_new();
    paper->scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(paper->scroll), GTK_POLICY_EXTERNAL,
                                   GTK_POLICY_EXTERNAL);
    gtk_widget_set_size_request(paper->scroll, paper->page_width, paper->page_height);
    gtk_container_add(GTK_CONTAINER(paper->scroll), text);
    gtk_container_add(GTK_CONTAINER(paper->window), paper->scroll);
    gtk_widget_show_all(paper->window);

    velto_editor_set_rendered_callback(paper->editor, on_paper_rendered, paper);
    velto_editor_set_content(paper->editor, source);
    return paper;
}

void paper_view_free(PaperView *paper)
{
    if (paper == nullptr)
        return;
    g_clear_handle_id(&paper->wait_id, g_source_remove);
    /* The record goes first, and with it any widgets still waiting to be placed, which the text
     * going would leave without their places. */
    GtkTextView *view = paper_view_text(paper);
    paper->buffer = GTK_TEXT_BUFFER(g_object_ref(gtk_text_view_get_buffer(view)));
    gtk_adjustment_set_value(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view)), 0);
    velto_editor_free(paper->editor);
    paper->editor = nullptr;
    g_free(paper->place->current_file_path);
    g_clear_pointer(&paper->place, g_free);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_teardown_slice, paper, nullptr);
}

GtkTextView *paper_view_text(PaperView *paper)
{
    return GTK_TEXT_VIEW(paper->editor->text_view);
}

gint paper_view_page_width(PaperView *paper)
{
    return paper->page_width;
}

gint paper_view_page_height(PaperView *paper)
{
    return paper->page_height;
}

void paper_view_show(PaperView *paper, gint y, gint height)
{
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(paper->editor->text_view));
    const gdouble top = gtk_adjustment_get_value(vadj);
    if (top <= y && y + height <= top + gtk_adjustment_get_page_size(vadj))
        return;
    gtk_adjustment_set_value(vadj, y);
    /* An offscreen view is allocated only when asked: without it, the children keep the
     * places they had before the scroll. */
    gtk_container_check_resize(GTK_CONTAINER(paper->window));
}

gint paper_view_height(PaperView *paper)
{
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(paper->editor->buffer, &end);
    gint y = 0;
    gint height = 0;
    gtk_text_view_get_line_yrange(paper_view_text(paper), &end, &y, &height);
    return y + height;
}

gint paper_view_next_headings(PaperView *paper, gint line, std::vector<PaperHeading> *headings)
{
    constexpr gint kLinesPerStep = 256;
    GtkTextBuffer *buffer = paper->editor->buffer;
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    GtkTextView *view = paper_view_text(paper);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(buffer, &at, line);
    const gchar *names[] = {"h1", "h2", "h3"};
    for (gint i = 0; i < kLinesPerStep; i++) {
        for (gint level = 1; level <= 3; level++) {
            GtkTextTag *tag = gtk_text_tag_table_lookup(table, names[level - 1]);
            if (tag == nullptr || !gtk_text_iter_starts_tag(&at, tag))
                continue;
            GtkTextIter end = at;
            gtk_text_iter_forward_to_tag_toggle(&end, tag);
            g_autofree gchar *text = gtk_text_iter_get_text(&at, &end);
            PaperHeading heading{level, g_strstrip(text), {}, 0.0};
            GSList *marks = gtk_text_iter_get_marks(&at);
            for (GSList *m = marks; m != nullptr; m = m->next) {
                const gchar *name = gtk_text_mark_get_name(GTK_TEXT_MARK(m->data));
                if (name != nullptr && g_str_has_prefix(name, ORVANE_ANCHOR_MARK_PREFIX))
                    heading.mark_name = name;
            }
            g_slist_free(marks);
            gint y = 0;
            gint height = 0;
            gtk_text_view_get_line_yrange(view, &at, &y, &height);
            heading.y = y;
            if (!heading.title.empty())
                headings->push_back(std::move(heading));
        }
        if (!gtk_text_iter_forward_line(&at))
            return -1;
    }
    return gtk_text_iter_get_line(&at);
}

gint paper_view_next_link(PaperView *paper, gint offset, std::vector<PaperLink> *links)
{
    GtkTextBuffer *buffer = paper->editor->buffer;
    GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "link");
    if (tag == nullptr)
        return -1;
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
    while (!gtk_text_iter_starts_tag(&at, tag))
        if (!gtk_text_iter_forward_to_tag_toggle(&at, tag))
            return -1;
    GtkTextIter end = at;
    gtk_text_iter_forward_to_tag_toggle(&end, tag);
    g_autofree gchar *target = velto_editor_link_at(&at);
    if (target == nullptr)
        return gtk_text_iter_get_offset(&end);
    GtkTextView *view = paper_view_text(paper);
    PaperLink link{target, {}};
    const GdkRectangle whole = box_between(view, &at, &end);
    GdkRectangle last;
    gtk_text_view_get_iter_location(view, &end, &last);
    /* Most links fit on one line, whose box their two ends give; walking the display lines
     * would lay each line out once more. */
    if (last.y == whole.y) {
        link.boxes.push_back(whole);
    } else {
        GtkTextIter line = at;
        while (gtk_text_iter_compare(&line, &end) < 0) {
            GtkTextIter line_end = line;
            if (!gtk_text_view_forward_display_line_end(view, &line_end) ||
                gtk_text_iter_compare(&line_end, &end) > 0)
                line_end = end;
            link.boxes.push_back(box_between(view, &line, &line_end));
            if (!gtk_text_view_forward_display_line(view, &line))
                break;
        }
    }
    links->push_back(std::move(link));
    return gtk_text_iter_get_offset(&end);
}
