// SPDX-License-Identifier: GPL-3.0-or-later
// Reload latency: from the save of an open document to its new text rendered in the view, through
// the real directory monitor, the 150 ms debounce and the main loop. Needs a display: run it
// through bench/run-benchmarks or tools/test-wrapper.
//
// Counters per run, in milliseconds, which add up to the latency with the 150 ms debounce:
// "delivery" from the save to the last event that reached the watch (the save itself and GIO's
// monitor backend), "watch" from the end of the debounce to the hand-over of the text (the
// timer's slack, the read, the repair and the comparison), "render" from the hand-over to the
// text in the buffer. The target, latency <= 150 ms + render + 30 ms, is delivery + watch <= 30.
#include <cstdio>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "app.h"
#include "config.h"
#include "docgen.h"
#include "editor.h"
#include "viewer_session.h"
#include "window.h"

namespace {

constexpr std::uint64_t kSeed = 20240611;
constexpr double kDebounceMs = 150.0;

struct Timeline {
    double last_event_ms = 0.0;  // the last event that armed the reload timer
    double handed_over_ms = 0.0; // the watch gave the new text to the view
};

// Runs the loop until the watch has handed a new text to the view (which marks it for the scroll
// restore) and the view has rendered it.
bool wait_for_reload(VeltoApp *viewer, Timeline *timeline)
{
    VeltoEditor *editor = viewer->editor;
    guint armed = 0;
    bool handed_over = false;
    return iterate_until([&] {
        // Every counted event replaces the timer, so a new id means a new event.
        if (!handed_over && viewer->watch_reload_id != 0 && viewer->watch_reload_id != armed) {
            armed = viewer->watch_reload_id;
            timeline->last_event_ms = now_ms();
        }
        if (!handed_over && editor->preserve_scroll) {
            handed_over = true;
            timeline->handed_over_ms = now_ms();
        }
        return handed_over && editor->markdown_idle_id == 0;
    });
}

// Lets the scroll restore and GTK's layout of the new text finish, so that the next save does not
// wait behind them.
void settle(VeltoEditor *editor)
{
    iterate_until([&] { return editor->scroll_restore_id == 0; });
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

// Written to a temporary file and renamed over the document, as most editors save.
void save_by_rename(const gchar *path, const std::string &text)
{
    g_file_set_contents(path, text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

// Truncated and written in place.
void save_in_place(const gchar *path, const std::string &text)
{
    FILE *file = g_fopen(path, "wb");
    if (file == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

struct SaveStyle {
    const char *label;
    void (*save)(const gchar *path, const std::string &text);
};
constexpr SaveStyle kSaveStyles[] = {
    {"rename", save_by_rename},
    {"in_place", save_in_place},
};

void bm_reload(benchmark::State &state, VeltoApp *viewer, const std::string &doc,
               const SaveStyle &style)
{
    g_autofree gchar *dir = g_dir_make_tmp("orvane-bench-XXXXXX", nullptr);
    g_autofree gchar *path = g_build_filename(dir, "doc.md", nullptr);
    g_file_set_contents(path, doc.c_str(), -1, nullptr);
    VeltoEditor *editor = viewer->editor;
    // Rendered, and the check that follows every open is over before the first save.
    if (!velto_app_open_file(viewer, path) ||
        !iterate_until(
            [&] { return editor->markdown_idle_id == 0 && viewer->watch_reload_id == 0; })) {
        state.SkipWithError("the document did not open");
        return;
    }
    settle(editor);

    double delivery_total = 0.0;
    double watch_total = 0.0;
    double render_total = 0.0;
    int edit = 0;
    for (auto _ : state) {
        const std::string text = doc + "\n\nEdit " + std::to_string(++edit) + "\n";
        const double saved = now_ms();
        style.save(path, text);
        Timeline timeline;
        if (!wait_for_reload(viewer, &timeline) || text != editor->source_content) {
            state.SkipWithError("no reload of the saved text within 10 s");
            break;
        }
        const double done = now_ms();
        state.SetIterationTime((done - saved) / 1000.0);
        delivery_total += timeline.last_event_ms - saved;
        watch_total += timeline.handed_over_ms - timeline.last_event_ms - kDebounceMs;
        render_total += done - timeline.handed_over_ms;
        settle(editor);
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations > 0) {
        state.counters["delivery"] = delivery_total / iterations;
        state.counters["watch"] = watch_total / iterations;
        state.counters["render"] = render_total / iterations;
    }
    g_unlink(path);
    g_rmdir(dir);
}

} // namespace

int main(int argc, char **argv)
{
    VeltoApp *viewer = start_viewer(&argc, &argv);
    if (viewer == nullptr) {
        std::fprintf(stderr, "bench_reload: the viewer did not start; it needs a display, so "
                             "run it through bench/run-benchmarks or tools/test-wrapper\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const std::pair<const char *, std::size_t> sizes[] = {{"100KB", 100 * 1024},
                                                          {"1MB", 1024 * 1024}};
    for (const auto &[label, bytes] : sizes) {
        const std::string doc = docgen::generate({.size_bytes = bytes, .seed = kSeed});
        for (const auto &style : kSaveStyles) {
            const std::string name = std::string("reload_") + style.label + "/" + label;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [viewer, doc, &style](benchmark::State &state) {
                                             bm_reload(state, viewer, doc, style);
                                         })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Closed first, as a run of the program ends.
    gtk_widget_destroy(viewer->window->window);
    velto_app_free(viewer);
    return 0;
}
