// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of the render pass against two floors on the same input (md4c alone, and one plain insert
// of the rendered text), and cost of building and laying out table widgets. Needs a display:
// run it through bench/run-benchmarks or tools/test-wrapper.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <md4c.h>

#include "config.h"
#include "docgen.h"
#include "markdown.h"
#include "parser_input.h"

namespace {

constexpr std::uint64_t kSeed = 20240611;

struct SizeCase {
    const char *label;
    std::size_t bytes;
};
constexpr SizeCase kSizes[] = {
    {"100KB", 100 * 1024},
    {"1MB", 1024 * 1024},
    {"5MB", 5 * 1024 * 1024},
};

// Ten columns, so the cell counts are whole rows and md4c's 128-column limit is far away.
constexpr unsigned kTableCols = 10;
constexpr unsigned kTableCells[] = {1000, 10000, 50000};

GtkTextBuffer *new_render_buffer()
{
    GtkTextBuffer *buffer = gtk_text_buffer_new(nullptr);
    markdown_init_tags(buffer);
    return buffer;
}

// Times `fill(buffer)` on a new buffer per iteration; making and freeing the buffer is not timed.
// A rendered buffer is emptied by a render first, as the view does before it lets one go: GTK
// frees a buffer that still holds tens of thousands of link tags in time that grows with their
// square, which would make the benchmarks of many links take minutes between iterations.
template <typename Fill> void time_on_fresh_buffers(benchmark::State &state, bool tags, Fill fill)
{
    for (auto _ : state) {
        state.PauseTiming();
        GtkTextBuffer *buffer = tags ? new_render_buffer() : gtk_text_buffer_new(nullptr);
        state.ResumeTiming();
        fill(buffer);
        state.PauseTiming();
        if (tags)
            markdown_apply_tags(buffer, "");
        g_object_unref(buffer);
        state.ResumeTiming();
    }
}

// Opening a document: the view's buffer has its tags and nothing else yet.
void bm_render(benchmark::State &state, const std::string &doc)
{
    time_on_fresh_buffers(state, true,
                          [&](GtkTextBuffer *buffer) { markdown_apply_tags(buffer, doc.c_str()); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// The render as the view runs it, in steps of 8 ms into a buffer no view shows, and the emptying
// of that buffer in steps of 4 ms once the next render is shown: the time is both, and
// `longest_step_ms` / `longest_empty_step_ms` the longest step of each, which is how long the
// window goes unanswered while a render or an emptying is under way.
void bm_render_steps(benchmark::State &state, const std::string &doc)
{
    gint64 longest = 0;
    gint64 longest_empty = 0;
    auto in_steps = [](gint64 step_us, gint64 *longest_step, auto &&step) {
        for (bool done = false; !done;) {
            const gint64 start = g_get_monotonic_time();
            done = step(start + step_us);
            *longest_step = std::max(*longest_step, g_get_monotonic_time() - start);
        }
    };
    time_on_fresh_buffers(state, true, [&](GtkTextBuffer *buffer) {
        MarkdownRender *render = markdown_render_new(buffer, doc.c_str());
        in_steps(8000, &longest, [render](gint64 until) { return markdown_render_step(render, until); });
        markdown_render_free(render);
        in_steps(4000, &longest_empty,
                 [buffer](gint64 until) { return markdown_empty_step(buffer, until); });
    });
    state.counters["longest_step_ms"] = static_cast<double>(longest) / 1000.0;
    state.counters["longest_empty_step_ms"] = static_cast<double>(longest_empty) / 1000.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Reloading: every pass replaces a full rendering of the same document. The buffer lives across
// repetitions, as the view's does across reloads, so later passes see what earlier ones left.
// It is made on first use, so that the other benchmarks run without it in memory.
void bm_rerender(benchmark::State &state, const std::string &doc, GtkTextBuffer **buffer)
{
    if (*buffer == nullptr) {
        *buffer = new_render_buffer();
        markdown_apply_tags(*buffer, doc.c_str());
    }
    for (auto _ : state)
        markdown_apply_tags(*buffer, doc.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

int on_block(MD_BLOCKTYPE, void *, void *)
{
    return 0;
}
int on_span(MD_SPANTYPE, void *, void *)
{
    return 0;
}
int on_text(MD_TEXTTYPE, const MD_CHAR *, MD_SIZE, void *)
{
    return 0;
}

// md4c alone over the text the renderer parses, with its flags (0x0F0E) and empty callbacks.
void bm_parse_floor(benchmark::State &state, const std::string &doc)
{
    const bench::ParserInput input = bench::renderer_parser_input(doc);
    const bench::ParserCallbacks callbacks{on_block, on_block, on_span, on_span, on_text};
    for (auto _ : state) {
        int rc = bench::parse(input, callbacks, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// What the render puts into the buffer, hidden table text included, without tags or anchors.
std::string rendered_text(const std::string &doc)
{
    GtkTextBuffer *buffer = new_render_buffer();
    markdown_apply_tags(buffer, doc.c_str());
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    g_autofree gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    g_object_unref(buffer);
    return text;
}

void bm_insert_floor(benchmark::State &state, const std::string &doc)
{
    const std::string text = rendered_text(doc);
    time_on_fresh_buffers(state, false, [&](GtkTextBuffer *buffer) {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert(buffer, &end, text.data(), static_cast<gint>(text.size()));
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

GtkTextChildAnchor *find_table_anchor(GtkTextBuffer *buffer)
{
    GtkTextIter it;
    gtk_text_buffer_get_start_iter(buffer, &it);
    do {
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&it);
        if (anchor != nullptr && g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA))
            return anchor;
    } while (gtk_text_iter_forward_char(&it));
    return nullptr;
}

struct Layout {
    bool allocated = false;
    bool settled = false;
};

void on_size_allocate(GtkWidget *, GdkRectangle *, gpointer data)
{
    static_cast<Layout *>(data)->allocated = true;
}

// The frame clock repeats its layout phase until no resize is queued before it paints, so the
// first paint after the table's allocation is where its layout has settled.
void on_after_paint(GdkFrameClock *, gpointer data)
{
    auto *layout = static_cast<Layout *>(data);
    if (layout->allocated)
        layout->settled = true;
}

gboolean on_wake(gpointer)
{
    return G_SOURCE_CONTINUE;
}

bool wait_until_settled(const Layout &layout, double seconds)
{
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    // The main loop may sleep with nothing due; a periodic source lets it see the deadline.
    guint wake = g_timeout_add(100, on_wake, nullptr);
    while (!layout.settled && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return layout.settled;
}

void bm_table_widget(benchmark::State &state, unsigned cells)
{
    const std::string doc = docgen::table(cells / kTableCols, kTableCols, kSeed);
    GtkTextBuffer *buffer = new_render_buffer();
    markdown_apply_tags(buffer, doc.c_str());
    GtkTextChildAnchor *anchor = find_table_anchor(buffer);

    // A document view scrolls; a toplevel as tall as 5,000 rows is beyond what X11 allows.
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);
    GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget *viewport = gtk_viewport_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scrolled), viewport);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
    gtk_widget_show_all(window);

    Layout layout;
    GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
    gulong paint_handler = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint),
                                            &layout);
    if (anchor == nullptr)
        state.SkipWithError("the table document rendered no table anchor");
    for (auto _ : state) {
        layout = Layout{};
        GtkWidget *table = markdown_create_table_widget(anchor);
        if (table == nullptr) {
            state.SkipWithError("markdown_create_table_widget returned NULL");
            break;
        }
        g_signal_connect(table, "size-allocate", G_CALLBACK(on_size_allocate), &layout);
        gtk_container_add(GTK_CONTAINER(viewport), table);
        gtk_widget_show_all(table);
        bool settled = wait_until_settled(layout, 300);
        state.PauseTiming();
        gtk_widget_destroy(table);
        state.ResumeTiming();
        if (!settled) {
            state.SkipWithError("the table's layout did not settle within 300 s");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cells));
    g_signal_handler_disconnect(clock, paint_handler);
    gtk_widget_destroy(window);
    g_object_unref(buffer);
}

// Reloading a document of many links: each render removes the previous render's link tags from
// the tag table. Every iteration renders the same document into one new buffer kTenth times and
// reports the first and the last of those renders, whose ratio shows whether a render gets
// dearer with the renders before it, then the render of an empty document that only drops them.
constexpr int kTenth = 10;

std::string many_links(unsigned links)
{
    std::string doc;
    for (unsigned i = 0; i < links; i++)
        doc += "[link " + std::to_string(i) + "](https://example.com/" + std::to_string(i) + ")\n";
    return doc;
}

void bm_link_rerender(benchmark::State &state, unsigned links)
{
    const std::string doc = many_links(links);
    double first_ms = 0, tenth_ms = 0, drop_ms = 0;
    for (auto _ : state) {
        GtkTextBuffer *buffer = new_render_buffer();
        for (int pass = 1; pass <= kTenth; pass++) {
            const gint64 start = g_get_monotonic_time();
            markdown_apply_tags(buffer, doc.c_str());
            const double ms = static_cast<double>(g_get_monotonic_time() - start) / 1000.0;
            if (pass == 1)
                first_ms += ms;
            if (pass == kTenth)
                tenth_ms += ms;
        }
        const gint64 start = g_get_monotonic_time();
        markdown_apply_tags(buffer, "");
        drop_ms += static_cast<double>(g_get_monotonic_time() - start) / 1000.0;
        state.PauseTiming();
        g_object_unref(buffer);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["drop_ms"] = drop_ms / n;
    state.counters["first_ms"] = first_ms / n;
    state.counters["tenth_ms"] = tenth_ms / n;
    state.counters["tenth_over_first"] = tenth_ms / first_ms;
}

// Paragraphs written as one line, which once held the window for seconds or minutes: a
// hundred thousand links of three kinds (bare e-mail addresses, reference links with their
// definitions, links to a fragment no heading has) and a word of 10 MB. The long-line breaks
// once let each piece of such a line tag its own links, and the render took from 2.9 s to
// 29 s; a line as written now keeps the tags of its first links only, as before the breaks.
constexpr unsigned kLineLinks = 100000;

std::string repeated(std::string_view piece, unsigned count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (unsigned i = 0; i < count; i++)
        text += piece;
    return text;
}

std::string reference_links(unsigned links)
{
    std::string doc;
    for (unsigned i = 0; i < links; i++)
        doc += "[r" + std::to_string(i) + "] ";
    doc += "\n\n";
    for (unsigned i = 0; i < links; i++)
        doc += "[r" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
    return doc;
}

const std::vector<std::pair<const char *, std::string>> &one_line_documents()
{
    static const std::vector<std::pair<const char *, std::string>> docs = {
        {"email_addresses", repeated("a@b.cd ", kLineLinks)},
        {"reference_links", reference_links(kLineLinks)},
        {"links_to_nothing", repeated("[x](#nothing) ", kLineLinks)},
        {"word_10MB", std::string(10 * 1024 * 1024, 'a')},
    };
    return docs;
}

// A list of N links, one per item, each with a tag of its own. GTK's first application of each
// tag walks the list of every tag applied to the buffer before it, so the render grows with the
// square of N; read the ratio of 40,000 to 20,000 (4 where that walk is all the cost).
constexpr unsigned kListLinks[] = {5000, 10000, 20000, 40000};

std::string link_list(unsigned links)
{
    std::string doc;
    for (unsigned i = 0; i < links; i++)
        doc += "- [link " + std::to_string(i) + "](https://example.com/" + std::to_string(i) + ")\n";
    return doc;
}

// How long GTK holds the window laying out one buffer line of N characters, by what the line
// is made of: from putting the text into a shown view (600 px wide, wrapping as the viewer
// does) to the view's next draw. The time is Pango laying the paragraph out, which grows about
// with the square of its length; the renderer's bound on a buffer line comes from these.
struct LineKind {
    const char *name;
    std::vector<std::string> pieces; // repeated in turn until the line has N characters
};

const std::vector<LineKind> &line_kinds()
{
    static const std::vector<LineKind> kinds = {
        {"prose", {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "a ", "lazy ", "dog, "}},
        {"tabs", {"\t"}},
        {"amp_text", {"&", "a", "m", "p"}},  // "&amp" without ';' is shown as written
        {"amp_decoded", {"&"}},              // "&amp;" is shown as '&'
        {"brackets", {"["}},                 // half '[', an 'x', half ']', as in "[[[x]]]"
        {"bidi_controls", {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067",
                           "\u2068", "\u2069"}},
        {"one_word", {"a"}},
    };
    return kinds;
}

std::string line_of(const LineKind &kind, unsigned chars)
{
    std::string line;
    if (std::string_view(kind.name) == "brackets")
        return std::string(chars / 2, '[') + "x" + std::string(chars - chars / 2 - 1, ']');
    for (unsigned i = 0; i < chars; i++)
        line += kind.pieces[i % kind.pieces.size()];
    return line;
}

struct LineView {
    GtkWidget *window = nullptr;
    GtkWidget *view = nullptr;
    guint draws = 0;
};

gboolean on_line_view_draw(GtkWidget *, cairo_t *, gpointer data)
{
    static_cast<LineView *>(data)->draws++;
    return FALSE;
}

// One shown view for every line case, made on first use.
LineView &line_view()
{
    static LineView shown;
    if (shown.window != nullptr)
        return shown;
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "textview { font-family: Cantarell; font-size: 16pt; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    shown.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(shown.window), 600, 700);
    GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    // As the viewer's: a line that cannot wrap scrolls sideways instead of widening the window.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    shown.view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(shown.view), GTK_WRAP_WORD_CHAR);
    gtk_container_add(GTK_CONTAINER(scrolled), shown.view);
    gtk_container_add(GTK_CONTAINER(shown.window), scrolled);
    g_signal_connect_after(shown.view, "draw", G_CALLBACK(on_line_view_draw), &shown);
    gtk_widget_show_all(shown.window);
    while (!gtk_widget_get_mapped(shown.view))
        g_main_context_iteration(nullptr, TRUE);
    return shown;
}

// Puts `text` into the view and returns once the view has drawn it.
void show_text(LineView &shown, const std::string &text)
{
    const guint drawn = shown.draws;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(shown.view)), text.data(),
                             static_cast<gint>(text.size()));
    const guint wake = g_timeout_add(100, on_wake, nullptr);
    while (shown.draws == drawn)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
}

void bm_line_layout(benchmark::State &state, const LineKind &kind, unsigned chars)
{
    LineView &shown = line_view();
    const std::string line = line_of(kind, chars);
    for (auto _ : state) {
        show_text(shown, line);
        state.PauseTiming();
        show_text(shown, "");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chars));
}

constexpr unsigned kLineChars[] = {1000, 2000, 3000, 4000, 6000, 10000, 20000};

struct Workload {
    const char *label;
    std::string doc;
    GtkTextBuffer *reload_buffer = nullptr;
};

// The same code-heavy document with its fences' info strings removed: every block is still
// recorded, but none names a language, so the difference is the highlighting pass alone.
std::string without_fence_languages(const std::string &doc)
{
    std::string out;
    out.reserve(doc.size());
    std::size_t pos = 0;
    while (pos < doc.size()) {
        std::size_t end = doc.find('\n', pos);
        end = end == std::string::npos ? doc.size() : end + 1;
        const std::string_view line(doc.data() + pos, end - pos);
        const std::size_t fence = line.find_first_not_of(' ');
        if (fence != std::string_view::npos && (line.substr(fence, 3) == "```" ||
                                                line.substr(fence, 3) == "~~~")) {
            const std::size_t run = line.find_first_not_of(line[fence], fence);
            out.append(line.substr(0, run == std::string_view::npos ? line.size() : run));
            if (line.back() == '\n')
                out.push_back('\n');
        } else {
            out.append(line);
        }
        pos = end;
    }
    return out;
}

void register_code_pass_benchmarks()
{
    static const std::string highlighted = docgen::generate(
        {.size_bytes = 1 << 20, .seed = kSeed, .variant = docgen::Variant::code_heavy});
    static const std::string unlabelled = without_fence_languages(highlighted);
    for (const auto &[name, doc] : {std::pair{"code_pass/highlighted/1MB", &highlighted},
                                    std::pair{"code_pass/unlabelled/1MB", &unlabelled}})
        benchmark::RegisterBenchmark(name, [doc](benchmark::State &state) { bm_render(state, *doc); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

void register_benchmarks(std::vector<Workload> &workloads)
{
    using Fn = void (*)(benchmark::State &, const std::string &);
    const struct {
        const char *name;
        Fn fn;
    } kinds[] = {
        {"render", bm_render},
        {"render_steps", bm_render_steps},
        {"parse_floor", bm_parse_floor},
        {"insert_floor", bm_insert_floor},
    };
    auto add = [](const std::string &name, auto &&fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    for (const auto &kind : kinds)
        for (const auto &w : workloads)
            add(std::string(kind.name) + "/" + w.label,
                [&w, fn = kind.fn](benchmark::State &state) { fn(state, w.doc); });
    for (unsigned cells : kTableCells)
        add("table_widget/" + std::to_string(cells),
            [cells](benchmark::State &state) { bm_table_widget(state, cells); });
    for (const LineKind &kind : line_kinds())
        for (unsigned chars : kLineChars)
            add(std::string("line_layout/") + kind.name + "/" + std::to_string(chars),
                [&kind, chars](benchmark::State &state) { bm_line_layout(state, kind, chars); });
    add("link_rerender/16000", [](benchmark::State &state) { bm_link_rerender(state, 16000); });
    for (const auto &[name, doc] : one_line_documents())
        add(std::string("one_line/") + name, [&doc](benchmark::State &state) { bm_render(state, doc); });
    for (unsigned links : kListLinks)
        add("link_list/" + std::to_string(links), [links](benchmark::State &state) {
            bm_render(state, link_list(links));
        });
    for (auto &w : workloads)
        add(std::string("rerender/") + w.label,
            [&w](benchmark::State &state) { bm_rerender(state, w.doc, &w.reload_buffer); });
}

} // namespace

int main(int argc, char **argv)
{
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_render: cannot open a display; run it through "
                             "bench/run-benchmarks or tools/test-wrapper\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    config = config_new();
    std::vector<Workload> workloads;
    for (const auto &size : kSizes)
        workloads.push_back({size.label, docgen::generate({.size_bytes = size.bytes, .seed = kSeed})});
    register_benchmarks(workloads);
    register_code_pass_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto &w : workloads)
        g_clear_object(&w.reload_buffer);
    config_free(config);
    config = nullptr;
    return 0;
}
