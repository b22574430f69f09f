// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the document view around the renderer, in a real shown window: from handing over the
// text to the end of the render idle and to the settled layout, beside the render alone; the
// picture rescale on every size-allocate for a large and a small document with the same pictures;
// the image pass for 200 pictures; the first frame of documents of many tables or pictures; and
// for documents whose pictures are hostile (one large file named 200 times, a picture past the
// memory budget named 40 times, a blurred SVG of 16000x6000), the time until every picture is
// shown and the longest single main-loop iteration on the way, which is how long the window
// could answer nothing; and a screen reader's pass over the links and headings of a large
// document.
// Documents come from docgen (mixed, fixed seed). Needs a display: run it through
// tools/test-wrapper. Medians of several repetitions are printed, then the ratios that matter.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "config.h"
#include "docgen.h"
#include "editor-private.h"
#include "editor.h"
#include "markdown.h"

namespace {

constexpr std::size_t kKB = 1024;
constexpr std::size_t kMB = 1024 * kKB;
constexpr int kViewWidth = 856;
constexpr int kRepetitions = 5;

std::string g_picture_dir;
std::string g_wide_picture;  // wider than the view: every rescale scales it
std::string g_small_picture; // fits the view: the image pass decodes it only

std::string write_picture(const char *name, int width, int height)
{
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    /* A gradient with some grain compresses like a screenshot or a photograph, not like a flat
     * test card whose whole file the decoder would read at once. */
    guint32 grain = 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            guchar *p = pixels + y * stride + x * 3;
            grain = grain * 1103515245u + 12345u;
            const int noise = static_cast<int>((grain >> 16) & 0x1F);
            p[0] = static_cast<guchar>(x * 200 / width + noise);
            p[1] = static_cast<guchar>(y * 200 / height + noise);
            p[2] = static_cast<guchar>(((x ^ y) & 0xBF) + noise);
        }
    }
    std::string path = g_picture_dir + "/" + name;
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    return path;
}

constexpr std::uint64_t kSeed = 20240611;

std::string mixed_document(std::size_t bytes)
{
    return docgen::generate({.size_bytes = bytes, .seed = kSeed, .variant = docgen::Variant::mixed});
}

// The pictures go first: a generated document may end inside an open block, and where the
// pictures sit does not change what a rescale costs.
std::string with_pictures(int pictures, const std::string &picture, const std::string &doc)
{
    std::string out;
    for (int i = 0; i < pictures; i++)
        out += "![picture " + std::to_string(i) + "](" + picture + ")\n\n";
    return out + doc;
}

// Short paragraphs, each followed by a picture.
std::string picture_document(int pictures, const std::string &picture)
{
    std::string doc;
    for (int i = 0; i < pictures; i++)
        doc += "Paragraph " + std::to_string(i) + " introduces the next figure.\n\n![figure " +
               std::to_string(i) + "](" + picture + ")\n\n";
    return doc;
}

std::string write_black_picture(const char *name, int width, int height)
{
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x000000ff);
    std::string path = g_picture_dir + "/" + name;
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, "compression", "9", nullptr);
    return path;
}

std::string write_blurred_svg(const char *name)
{
    std::string path = g_picture_dir + "/" + name;
    const char *svg = "<svg xmlns='http://www.w3.org/2000/svg' width='16000' height='6000'>"
                      "<filter id='b'><feGaussianBlur stdDeviation='50'/></filter>"
                      "<rect width='16000' height='6000' fill='red' filter='url(#b)'/></svg>";
    g_file_set_contents(path.c_str(), svg, -1, nullptr);
    return path;
}

void iterate_once()
{
    g_main_context_iteration(nullptr, FALSE);
}

void iterate_until_idle_for(gint64 quiet_us)
{
    gint64 quiet_since = g_get_monotonic_time();
    while (g_get_monotonic_time() - quiet_since < quiet_us) {
        if (g_main_context_iteration(nullptr, FALSE))
            quiet_since = g_get_monotonic_time();
        else
            g_usleep(500);
    }
}

struct ShownView {
    VeltoEditor *editor = nullptr;
    GtkWidget *window = nullptr;

    ShownView()
    {
        editor = velto_editor_new(nullptr);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), kViewWidth, 700);
        GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(scroll), velto_editor_get_widget(editor));
        gtk_container_add(GTK_CONTAINER(window), scroll);
        gtk_widget_show_all(window);
        while (gtk_widget_get_allocated_width(editor->text_view) != kViewWidth)
            iterate_once();
        iterate_until_idle_for(50'000);
    }
    ~ShownView()
    {
        gtk_widget_destroy(window);
        velto_editor_free(editor);
        iterate_until_idle_for(20'000);
    }
    ShownView(const ShownView &) = delete;
    ShownView &operator=(const ShownView &) = delete;

    GtkAdjustment *vadj() const
    {
        return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(editor->text_view));
    }
    // Seconds from handing over the text to the end of the render idle.
    double render(const std::string &doc)
    {
        const gint64 start = g_get_monotonic_time();
        velto_editor_set_content(editor, doc.c_str());
        while (editor->markdown_idle_id != 0)
            iterate_once();
        return static_cast<double>(g_get_monotonic_time() - start) / 1e6;
    }
};

double seconds_since(gint64 start)
{
    return static_cast<double>(g_get_monotonic_time() - start) / 1e6;
}

// Every timed render goes into an empty buffer, as when a document is opened: clearing the
// previous render is the renderer's cost and would hide the view's own.
void bm_render_alone(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        GtkTextBuffer *buffer = gtk_text_buffer_new(nullptr);
        markdown_init_tags(buffer);
        const gint64 start = g_get_monotonic_time();
        markdown_apply_tags(buffer, doc.c_str());
        state.SetIterationTime(seconds_since(start));
        g_object_unref(buffer);
    }
}

void bm_view_render_idle(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ShownView shown;
        state.SetIterationTime(shown.render(doc));
    }
}

// Until the vertical range stops growing: the text view lays the document out in idles of its
// own after the render; the last change of the upper bound is when the layout was complete.
void bm_view_layout(benchmark::State &state, const std::string &doc)
{
    struct Watch {
        double upper = -1.0;
        gint64 changed_at = 0;
    };
    for (auto _ : state) {
        ShownView shown;
        Watch watch;
        g_signal_connect(shown.vadj(), "changed",
                         G_CALLBACK(+[](GtkAdjustment *adj, gpointer data) {
                             auto *w = static_cast<Watch *>(data);
                             if (gtk_adjustment_get_upper(adj) != w->upper) {
                                 w->upper = gtk_adjustment_get_upper(adj);
                                 w->changed_at = g_get_monotonic_time();
                             }
                         }),
                         &watch);
        const gint64 start = g_get_monotonic_time();
        shown.render(doc);
        iterate_until_idle_for(300'000);
        state.SetIterationTime(static_cast<double>(watch.changed_at - start) / 1e6);
        g_signal_handlers_disconnect_by_data(shown.vadj(), &watch);
    }
}

// Until the view has drawn the rendered document once. Before that frame GTK allocates every
// embedded widget again for each line holding one that it lays out, so this grows with the
// square of the number of tables or pictures.
gboolean note_drawn(GtkWidget *, cairo_t *, gpointer drawn)
{
    *static_cast<bool *>(drawn) = true;
    return FALSE;
}

void bm_view_first_frame(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ShownView shown;
        bool drawn = false;
        g_signal_connect(shown.editor->text_view, "draw", G_CALLBACK(note_drawn), &drawn);
        const gint64 start = g_get_monotonic_time();
        shown.render(doc);
        drawn = false; /* a frame of the empty view may come before the render */
        while (!drawn)
            iterate_once();
        state.SetIterationTime(seconds_since(start));
        g_signal_handlers_disconnect_by_data(shown.editor->text_view, &drawn);
    }
}

// A second render of the same document once every widget of the first is in place: the time
// includes the old widgets going, whose windows GDK used to find one by one among all of them.
void bm_view_rerender(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ShownView shown;
        shown.render(doc);
        while (velto_editor_widget_placement_pending(shown.editor))
            iterate_once();
        state.SetIterationTime(shown.render(doc));
    }
}

// Until the main loop has nothing left to do: the render, the widget placement, GTK's layout of
// the text around the widgets and every picture shown. The time is that of the last work done,
// not of the second of rest that tells it was the last.
void bm_view_quiet(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ShownView shown;
        const gint64 start = g_get_monotonic_time();
        velto_editor_set_content(shown.editor, doc.c_str());
        gint64 last_work = start;
        while (g_get_monotonic_time() - last_work < 1'000'000) {
            if (g_main_context_iteration(nullptr, FALSE))
                last_work = g_get_monotonic_time();
            else
                g_usleep(500);
        }
        state.SetIterationTime(static_cast<double>(last_work - start) / 1e6);
    }
}

std::string tables_document(int tables)
{
    std::string doc;
    for (int i = 0; i < tables; i++)
        doc += "| a | b |\n|---|---|\n| c" + std::to_string(i) + " | d |\n\n";
    return doc;
}

// Lays the document out in a shown view and makes the view alternate between two widths.
struct AllocationFlip {
    ShownView shown;
    GtkAllocation allocation{};
    int widths[2] = {0, 0};
    int turn = 0;

    explicit AllocationFlip(const std::string &doc)
    {
        shown.render(doc);
        iterate_until_idle_for(200'000);
        gtk_widget_get_allocation(shown.editor->text_view, &allocation);
        widths[0] = allocation.width;
        widths[1] = allocation.width - 20;
    }
    void allocate_next_width()
    {
        GtkWidget *view = shown.editor->text_view;
        allocation.width = widths[turn];
        turn ^= 1;
        gint min = 0;
        gint natural = 0;
        gtk_widget_get_preferred_width(view, &min, &natural);
        gtk_widget_size_allocate(view, &allocation);
    }
};

// Laying out 5 MB takes GTK tens of seconds, so each document is laid out once and its view
// shared by the repetitions of both benchmarks below.
std::map<const std::string *, std::unique_ptr<AllocationFlip>> g_laid_out;

AllocationFlip &laid_out(const std::string &doc)
{
    std::unique_ptr<AllocationFlip> &flip = g_laid_out[&doc];
    if (!flip)
        flip = std::make_unique<AllocationFlip>(doc);
    return *flip;
}

// One allocation of the view at a new width, as a window resize gives it: GTK's own relayout of
// the text plus the view's rescale of every picture.
void bm_size_allocate(benchmark::State &state, const std::string &doc)
{
    AllocationFlip &flip = laid_out(doc);
    for (auto _ : state)
        flip.allocate_next_width();
}

// The view's own share of one allocation at a new width on the main thread: the rescale pass
// alone, every picture's widget given its new size and its scaled copy asked of a worker. GTK's
// relayout runs untimed with the view's handlers blocked.
void bm_rescale_pass(benchmark::State &state, const std::string &doc)
{
    AllocationFlip &flip = laid_out(doc);
    GtkWidget *view = flip.shown.editor->text_view;
    for (auto _ : state) {
        state.PauseTiming();
        g_signal_handlers_block_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                        flip.shown.editor);
        flip.allocate_next_width();
        g_signal_handlers_unblock_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                          flip.shown.editor);
        state.ResumeTiming();
        velto_editor_refresh_image_widget_scales(flip.shown.editor);
    }
}

// From handing over the text until every picture is decoded, scaled and shown and the layout
// around them is done.
struct PictureRun {
    double shown_s = 0;
    double longest_iteration_s = 0;
};

PictureRun show_pictures(ShownView &shown, const std::string &doc)
{
    PictureRun run;
    const gint64 start = g_get_monotonic_time();
    velto_editor_set_content(shown.editor, doc.c_str());
    gint64 longest = 0;
    while (shown.editor->markdown_idle_id != 0 || velto_editor_pictures_pending(shown.editor) ||
           velto_editor_layout_is_paced(shown.editor)) {
        const gint64 before = g_get_monotonic_time();
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(200);
        longest = std::max(longest, g_get_monotonic_time() - before);
    }
    run.shown_s = seconds_since(start);
    run.longest_iteration_s = static_cast<double>(longest) / 1e6;
    return run;
}

void bm_pictures_shown(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ShownView shown;
        state.SetIterationTime(show_pictures(shown, doc).shown_s);
    }
}

void bm_longest_iteration(benchmark::State &state, const std::string &doc)
{
    for (auto _ : state) {
        ShownView shown;
        state.SetIterationTime(show_pictures(shown, doc).longest_iteration_s);
    }
}

// A screen reader going through a document of N sections, each a heading and a line with a
// link: every link asked for with its range, target and the link at its first character, and
// the attributes of the text at every heading and every link. Each pass visits every link and
// heading once, so the time per pass over N is what one query costs; that must not grow with N.
std::string sections_document(int sections)
{
    std::string doc;
    for (int i = 0; i < sections; i++)
        doc += "## Part " + std::to_string(i) + "\n\nSee [link " + std::to_string(i) +
               "](https://example.com/" + std::to_string(i) + ").\n\n";
    return doc;
}

std::map<const std::string *, std::unique_ptr<ShownView>> g_read_aloud;

void bm_reader_pass(benchmark::State &state, const std::string &doc)
{
    std::unique_ptr<ShownView> &shown = g_read_aloud[&doc];
    if (!shown) {
        shown = std::make_unique<ShownView>();
        shown->render(doc);
    }
    AtkObject *document = gtk_widget_get_accessible(shown->editor->text_view);
    const auto &headings = markdown_rendered_headings(shown->editor->buffer);
    gint queries = 0;
    for (auto _ : state) {
        const gint links = atk_hypertext_get_n_links(ATK_HYPERTEXT(document));
        for (gint i = 0; i < links; i++) {
            AtkHyperlink *link = atk_hypertext_get_link(ATK_HYPERTEXT(document), i);
            const gint start = atk_hyperlink_get_start_index(link);
            benchmark::DoNotOptimize(atk_hyperlink_get_end_index(link));
            g_free(atk_hyperlink_get_uri(link, 0));
            benchmark::DoNotOptimize(atk_hypertext_get_link_index(ATK_HYPERTEXT(document), start));
            gint run_start = 0;
            gint run_end = 0;
            atk_attribute_set_free(
                atk_text_get_run_attributes(ATK_TEXT(document), start, &run_start, &run_end));
        }
        for (const OrvaneRenderedHeading &heading : headings) {
            gint run_start = 0;
            gint run_end = 0;
            atk_attribute_set_free(atk_text_get_run_attributes(ATK_TEXT(document), heading.start,
                                                               &run_start, &run_end));
        }
        queries = links + static_cast<gint>(headings.size());
    }
    state.counters["queries"] = queries;
}

struct Medians : benchmark::ConsoleReporter {
    Medians() : ConsoleReporter(OO_None) {}
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                ms[run.run_name.function_name] =
                    run.GetAdjustedRealTime() *
                    benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                    benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void ratio(const char *what, const std::string &a, const std::string &b) const
    {
        const auto x = ms.find(a);
        const auto y = ms.find(b);
        if (x != ms.end() && y != ms.end() && y->second > 0)
            std::printf("%-58s %8.2fx  (%.3f ms / %.3f ms)\n", what, x->second / y->second,
                        x->second, y->second);
    }
};

// Renders are timed one at a time by hand (each needs a fresh view); the rescale runs on its own.
void add(const std::string &name, void (*fn)(benchmark::State &, const std::string &),
         const std::string &doc, bool manual_time)
{
    auto *bench = benchmark::RegisterBenchmark(name.c_str(), fn, doc);
    bench->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    if (manual_time)
        bench->Iterations(1)->UseManualTime();
}

std::vector<std::string> g_hostile_pictures;

void remove_pictures()
{
    for (const std::string &path : {g_wide_picture, g_small_picture})
        g_unlink(path.c_str());
    for (const std::string &path : g_hostile_pictures)
        g_unlink(path.c_str());
    g_rmdir(g_picture_dir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_editor needs a display: run it through tools/test-wrapper\n");
        return 1;
    }
    config = config_new();
    g_autofree gchar *dir = g_dir_make_tmp("orvane-bench-XXXXXX", nullptr);
    g_picture_dir = dir;
    g_wide_picture = write_picture("wide.png", 2000, 1000);
    g_small_picture = write_picture("small.png", 640, 400);

    const std::string doc_1mb = mixed_document(kMB);
    const std::string doc_5mb = mixed_document(5 * kMB);
    const std::string big_10 = with_pictures(10, g_wide_picture, doc_5mb);
    const std::string small_10 = with_pictures(10, g_wide_picture, mixed_document(50 * kKB));
    const std::string pictures_200 = picture_document(200, g_small_picture);
    const std::string labels_200 = picture_document(200, "https://example.org/p.png");

    add("render_alone/1MB", bm_render_alone, doc_1mb, true);
    add("view_render_idle/1MB", bm_view_render_idle, doc_1mb, true);
    add("view_layout/1MB", bm_view_layout, doc_1mb, true);
    add("render_alone/5MB", bm_render_alone, doc_5mb, true);
    add("view_render_idle/5MB", bm_view_render_idle, doc_5mb, true);
    add("view_layout/5MB", bm_view_layout, doc_5mb, true);
    add("rescale_pass/5MB_10_pictures", bm_rescale_pass, big_10, false);
    add("rescale_pass/50KB_10_pictures", bm_rescale_pass, small_10, false);
    add("size_allocate/5MB_10_pictures", bm_size_allocate, big_10, false);
    add("size_allocate/50KB_10_pictures", bm_size_allocate, small_10, false);
    add("render_alone/200_pictures", bm_render_alone, pictures_200, true);
    add("view_render_idle/200_pictures", bm_view_render_idle, pictures_200, true);
    add("view_render_idle/200_labels", bm_view_render_idle, labels_200, true);
    const std::string tables_500 = tables_document(500);
    const std::string tables_1000 = tables_document(1000);
    const std::string tables_2000 = tables_document(2000);
    const std::string missing_1000 = picture_document(1000, "missing.png");
    const std::string missing_2000 = picture_document(2000, "missing.png");
    const std::string missing_4000 = picture_document(4000, "missing.png");
    add("view_first_frame/500_tables", bm_view_first_frame, tables_500, true);
    add("view_first_frame/1000_tables", bm_view_first_frame, tables_1000, true);
    add("view_first_frame/2000_tables", bm_view_first_frame, tables_2000, true);
    const std::string tables_4000 = tables_document(4000);
    add("view_rerender/1000_tables", bm_view_rerender, tables_1000, true);
    add("view_rerender/2000_tables", bm_view_rerender, tables_2000, true);
    add("view_rerender/4000_tables", bm_view_rerender, tables_4000, true);
    add("view_first_frame/1000_missing_pictures", bm_view_first_frame, missing_1000, true);
    add("view_first_frame/2000_missing_pictures", bm_view_first_frame, missing_2000, true);
    add("view_first_frame/4000_missing_pictures", bm_view_first_frame, missing_4000, true);
    for (const int tables : {1000, 2000, 4000})
        add("view_quiet/" + std::to_string(tables) + "_tables", bm_view_quiet,
            tables_document(tables), true);
    for (const int pictures : {2000, 4000, 8000})
        add("view_quiet/" + std::to_string(pictures) + "_pictures", bm_view_quiet,
            picture_document(pictures, g_small_picture), true);

    g_hostile_pictures = {write_black_picture("16mp.png", 4000, 4000),
                          write_black_picture("1e8.png", 10000, 10000),
                          write_blurred_svg("blur.svg")};
    const std::string large_200 = picture_document(200, g_hostile_pictures[0]);
    const std::string past_budget_40 = picture_document(40, g_hostile_pictures[1]);
    const std::string blurred_svg = picture_document(1, g_hostile_pictures[2]);
    const std::string small_200 = picture_document(200, g_wide_picture);
    for (const auto &[name, doc] : {std::pair{"200_refs_to_16MP", &large_200},
                                    std::pair{"40_refs_past_budget", &past_budget_40},
                                    std::pair{"blurred_svg_16000x6000", &blurred_svg},
                                    std::pair{"200_refs_to_2000x1000", &small_200}}) {
        add(std::string("pictures_shown/") + name, bm_pictures_shown, *doc, true);
        add(std::string("longest_iteration/") + name, bm_longest_iteration, *doc, true);
    }

    const std::string sections_10000 = sections_document(10'000);
    const std::string sections_40000 = sections_document(40'000);
    add("reader_pass/10000_sections", bm_reader_pass, sections_10000, false);
    add("reader_pass/40000_sections", bm_reader_pass, sections_40000, false);

    Medians reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios of medians:\n");
    reporter.ratio("render idle / render alone, 1 MB", "view_render_idle/1MB", "render_alone/1MB");
    reporter.ratio("render idle / render alone, 5 MB", "view_render_idle/5MB", "render_alone/5MB");
    reporter.ratio("render idle 5 MB / 1 MB", "view_render_idle/5MB", "view_render_idle/1MB");
    reporter.ratio("settled layout / render idle, 1 MB", "view_layout/1MB", "view_render_idle/1MB");
    reporter.ratio("settled layout / render idle, 5 MB", "view_layout/5MB", "view_render_idle/5MB");
    reporter.ratio("rescale pass per size-allocate, 5 MB / 50 KB (10 pictures)",
                   "rescale_pass/5MB_10_pictures", "rescale_pass/50KB_10_pictures");
    reporter.ratio("whole size-allocate with GTK's relayout, 5 MB / 50 KB",
                   "size_allocate/5MB_10_pictures", "size_allocate/50KB_10_pictures");
    reporter.ratio("render idle, 200 pictures / render alone",
                   "view_render_idle/200_pictures", "render_alone/200_pictures");
    reporter.ratio("render idle, 200 pictures / 200 labels", "view_render_idle/200_pictures",
                   "view_render_idle/200_labels");
    reporter.ratio("first frame, 1000 / 500 tables", "view_first_frame/1000_tables",
                   "view_first_frame/500_tables");
    reporter.ratio("first frame, 2000 / 1000 tables", "view_first_frame/2000_tables",
                   "view_first_frame/1000_tables");
    reporter.ratio("re-render, 2000 / 1000 tables", "view_rerender/2000_tables",
                   "view_rerender/1000_tables");
    reporter.ratio("re-render, 4000 / 2000 tables", "view_rerender/4000_tables",
                   "view_rerender/2000_tables");
    reporter.ratio("quiet, 2000 / 1000 tables", "view_quiet/2000_tables", "view_quiet/1000_tables");
    reporter.ratio("quiet, 4000 / 2000 tables", "view_quiet/4000_tables", "view_quiet/2000_tables");
    reporter.ratio("quiet, 4000 / 2000 pictures", "view_quiet/4000_pictures",
                   "view_quiet/2000_pictures");
    reporter.ratio("quiet, 8000 / 4000 pictures", "view_quiet/8000_pictures",
                   "view_quiet/4000_pictures");
    reporter.ratio("longest iteration, 200 refs to 16 MP / 200 refs to 2000x1000",
                   "longest_iteration/200_refs_to_16MP", "longest_iteration/200_refs_to_2000x1000");
    reporter.ratio("pictures shown, 200 refs to 16 MP / 200 refs to 2000x1000",
                   "pictures_shown/200_refs_to_16MP", "pictures_shown/200_refs_to_2000x1000");
    reporter.ratio("first frame, 2000 / 1000 missing pictures",
                   "view_first_frame/2000_missing_pictures",
                   "view_first_frame/1000_missing_pictures");
    reporter.ratio("first frame, 4000 / 2000 missing pictures",
                   "view_first_frame/4000_missing_pictures",
                   "view_first_frame/2000_missing_pictures");
    reporter.ratio("screen reader's pass, 40000 / 10000 sections (4 where each query is flat)",
                   "reader_pass/40000_sections", "reader_pass/10000_sections");

    g_laid_out.clear();
    g_read_aloud.clear();
    remove_pictures();
    g_clear_pointer(&config, config_free);
    benchmark::Shutdown();
    return 0;
}
