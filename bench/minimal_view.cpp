// SPDX-License-Identifier: GPL-3.0-or-later
// The least a viewer built on md4c and GtkTextView has to do, as a yardstick for the real one:
// a worker thread parses the file into text and styled runs, and the main thread fills the
// buffer in batches, inserting each batch's text and then applying its tags run by run, so the
// main loop never waits for more than a batch.
//   minimal_view FILE
// Prints, like the viewer with ORVANE_TIMING=1, one line
//   orvane-timing: render-start-us=T render-end-us=T first-draw-us=T
// with the CLOCK_MONOTONIC microseconds the parse started, the last batch went in, and the view
// first drew the whole text; the window stays open until it is closed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <md4c.h>

namespace {

enum Style { h1, h2, h3, h4, h5, h6, em, strong, code, del, link, code_block, quote, styles };

struct Run {
    gint start, end; /* character offsets */
    Style style;
};

struct Parsed {
    std::string text;
    std::vector<Run> runs; /* in the order they close */
    gint chars = 0;
    std::vector<std::pair<gint, Style>> open;
};

void append(Parsed &p, const char *text, std::size_t size)
{
    p.text.append(text, size);
    p.chars += static_cast<gint>(g_utf8_strlen(text, static_cast<gssize>(size)));
}

void open_style(Parsed &p, Style style)
{
    p.open.emplace_back(p.chars, style);
}

void close_style(Parsed &p)
{
    const auto [start, style] = p.open.back();
    p.open.pop_back();
    if (p.chars > start)
        p.runs.push_back({start, p.chars, style});
}

void end_line(Parsed &p, bool blank)
{
    if (!p.text.empty() && p.text.back() != '\n')
        append(p, "\n", 1);
    if (blank)
        append(p, "\n", 1);
}

bool styled_block(MD_BLOCKTYPE type)
{
    return type == MD_BLOCK_H || type == MD_BLOCK_CODE || type == MD_BLOCK_QUOTE;
}

int enter_block(MD_BLOCKTYPE type, void *detail, void *data)
{
    auto &p = *static_cast<Parsed *>(data);
    if (type == MD_BLOCK_H)
        open_style(p, static_cast<Style>(h1 + static_cast<MD_BLOCK_H_DETAIL *>(detail)->level - 1));
    else if (type == MD_BLOCK_CODE)
        open_style(p, code_block);
    else if (type == MD_BLOCK_QUOTE)
        open_style(p, quote);
    else if (type == MD_BLOCK_LI)
        append(p, "• ", std::strlen("• "));
    else if (type == MD_BLOCK_TH || type == MD_BLOCK_TD)
        append(p, " | ", 3);
    return 0;
}

int leave_block(MD_BLOCKTYPE type, void *, void *data)
{
    auto &p = *static_cast<Parsed *>(data);
    if (styled_block(type))
        close_style(p);
    if (type == MD_BLOCK_P || type == MD_BLOCK_H || type == MD_BLOCK_CODE || type == MD_BLOCK_HR ||
        type == MD_BLOCK_TABLE || type == MD_BLOCK_HTML)
        end_line(p, true);
    else if (type == MD_BLOCK_LI || type == MD_BLOCK_TR)
        end_line(p, false);
    return 0;
}

/* The style of a span, or `styles` for spans shown plain. */
Style span_style(MD_SPANTYPE type)
{
    switch (type) {
    case MD_SPAN_EM:
        return em;
    case MD_SPAN_STRONG:
        return strong;
    case MD_SPAN_CODE:
        return code;
    case MD_SPAN_DEL:
        return del;
    case MD_SPAN_A:
        return link;
    default:
        return styles;
    }
}

int enter_span(MD_SPANTYPE type, void *, void *data)
{
    if (span_style(type) != styles)
        open_style(*static_cast<Parsed *>(data), span_style(type));
    return 0;
}

int leave_span(MD_SPANTYPE type, void *, void *data)
{
    if (span_style(type) != styles)
        close_style(*static_cast<Parsed *>(data));
    return 0;
}

int text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *data)
{
    auto &p = *static_cast<Parsed *>(data);
    if (type == MD_TEXT_BR)
        append(p, "\n", 1);
    else if (type == MD_TEXT_SOFTBR)
        append(p, " ", 1);
    else if (type == MD_TEXT_NULLCHAR)
        append(p, "\xEF\xBF\xBD", 3);
    else
        append(p, text, size);
    return 0;
}

struct Viewer {
    GtkWidget *view;
    GtkTextBuffer *buffer;
    GtkTextTag *tags[styles];
    std::string source;
    Parsed parsed;
    std::size_t text_done = 0; /* bytes of the text inserted */
    gint chars_done = 0;
    std::size_t runs_done = 0;
    gint64 started = 0, filled = 0;
};

constexpr std::size_t kBatchBytes = 64 * 1024;

void apply(Viewer &v, const Run &run)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(v.buffer, &start, run.start);
    gtk_text_buffer_get_iter_at_offset(v.buffer, &end, run.end);
    gtk_text_buffer_apply_tag(v.buffer, v.tags[run.style], &start, &end);
}

gboolean on_first_draw(GtkWidget *widget, cairo_t *, gpointer data)
{
    auto &v = *static_cast<Viewer *>(data);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), data);
    std::printf("orvane-timing: render-start-us=%" G_GINT64_FORMAT " render-end-us=%" G_GINT64_FORMAT
                " first-draw-us=%" G_GINT64_FORMAT "\n",
                v.started, v.filled, g_get_monotonic_time());
    std::fflush(stdout);
    return FALSE;
}

/* One batch: its text at the end of the buffer, then the runs that end in the text so far. */
gboolean fill_batch(gpointer data)
{
    auto &v = *static_cast<Viewer *>(data);
    const std::string &text = v.parsed.text;
    std::size_t end = std::min(text.size(), v.text_done + kBatchBytes);
    while (end < text.size() && (static_cast<guchar>(text[end]) & 0xC0) == 0x80)
        end++;
    GtkTextIter at;
    gtk_text_buffer_get_end_iter(v.buffer, &at);
    gtk_text_buffer_insert(v.buffer, &at, text.data() + v.text_done,
                           static_cast<gint>(end - v.text_done));
    v.chars_done += static_cast<gint>(
        g_utf8_strlen(text.data() + v.text_done, static_cast<gssize>(end - v.text_done)));
    v.text_done = end;

    /* Runs close in the order of their ends, so those inside the text so far come first. */
    for (; v.runs_done < v.parsed.runs.size() && v.parsed.runs[v.runs_done].end <= v.chars_done;
         v.runs_done++)
        apply(v, v.parsed.runs[v.runs_done]);
    if (v.text_done < text.size())
        return G_SOURCE_CONTINUE;
    v.filled = g_get_monotonic_time();
    g_signal_connect_after(v.view, "draw", G_CALLBACK(on_first_draw), &v);
    gtk_widget_queue_draw(v.view);
    return G_SOURCE_REMOVE;
}

gboolean on_parsed(gpointer data)
{
    /* Above GTK's layout and redraw: the text view would otherwise lay out everything inserted so
     * far before each next batch. Input still comes between batches. */
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, fill_batch, data, nullptr);
    return G_SOURCE_REMOVE;
}

/* The worker: touches the source and the parse result, nothing of GTK's. */
gpointer parse(gpointer data)
{
    auto &v = *static_cast<Viewer *>(data);
    const MD_PARSER parser{0, MD_DIALECT_GITHUB, enter_block, leave_block, enter_span, leave_span,
                           text, nullptr, nullptr};
    md_parse(v.source.data(), static_cast<MD_SIZE>(v.source.size()), &parser, &v.parsed);
    g_idle_add(on_parsed, data);
    return nullptr;
}

void make_tags(Viewer &v)
{
    static constexpr double kScales[] = {2.0, 1.6, 1.35, 1.2, 1.1, 1.0};
    for (int level = 0; level < 6; level++)
        v.tags[h1 + level] = gtk_text_buffer_create_tag(v.buffer, nullptr, "weight", PANGO_WEIGHT_BOLD,
                                                        "scale", kScales[level], nullptr);
    v.tags[em] = gtk_text_buffer_create_tag(v.buffer, nullptr, "style", PANGO_STYLE_ITALIC, nullptr);
    v.tags[strong] = gtk_text_buffer_create_tag(v.buffer, nullptr, "weight", PANGO_WEIGHT_BOLD, nullptr);
    v.tags[code] = gtk_text_buffer_create_tag(v.buffer, nullptr, "family", "Monospace", nullptr);
    v.tags[del] = gtk_text_buffer_create_tag(v.buffer, nullptr, "strikethrough", TRUE, nullptr);
    v.tags[link] = gtk_text_buffer_create_tag(v.buffer, nullptr, "foreground", "#1a5fb4",
                                              "underline", PANGO_UNDERLINE_SINGLE, nullptr);
    v.tags[code_block] = gtk_text_buffer_create_tag(v.buffer, nullptr, "family", "Monospace",
                                                    "paragraph-background", "#f0f0f0",
                                                    "wrap-mode", GTK_WRAP_NONE, nullptr);
    v.tags[quote] = gtk_text_buffer_create_tag(v.buffer, nullptr, "left-margin", 40, "foreground",
                                               "#555555", nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: minimal_view FILE\n");
        return 2;
    }
    Viewer v{};
    {
        g_autofree gchar *contents = nullptr;
        gsize length = 0;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(argv[1], &contents, &length, &error)) {
            std::fprintf(stderr, "minimal_view: %s\n", error->message);
            return 1;
        }
        g_autofree gchar *valid = g_utf8_make_valid(contents, static_cast<gssize>(length));
        v.source = valid;
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 700);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    v.view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(v.view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v.view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(v.view), 16);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(v.view), 16);
    v.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(v.view));
    make_tags(v);
    gtk_container_add(GTK_CONTAINER(scroll), v.view);
    gtk_container_add(GTK_CONTAINER(window), scroll);
    gtk_widget_show_all(window);

    v.started = g_get_monotonic_time();
    GThread *worker = g_thread_new("parse", parse, &v);
    gtk_main();
    g_thread_join(worker);
    return 0;
}
