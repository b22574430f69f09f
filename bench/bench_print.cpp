// SPDX-License-Identifier: GPL-3.0-or-later
/* What an export costs beside what the view costs for the same document: the view laid out
 * until quiet, against the document broken into pages and written as a PDF. The longest gap
 * between the ticks of a 5 ms timer while it runs is the longest the window waits. */
#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "config.h"
#include "docgen.h"
#include "editor.h"
#include "print.h"

namespace {

std::string document(benchmark::State &state)
{
    return docgen::generate({.size_bytes = static_cast<std::size_t>(state.range(0)) << 20,
                             .seed = 7, .variant = docgen::Variant::mixed});
}

struct GapWatch {
    gint64 last = 0;
    gint64 longest = 0;
    guint id = 0;
    GapWatch()
    {
        last = g_get_monotonic_time();
        id = g_timeout_add(5, on_tick, this);
    }
    ~GapWatch() { g_source_remove(id); }
    static gboolean on_tick(gpointer data)
    {
        auto *watch = static_cast<GapWatch *>(data);
        const gint64 now = g_get_monotonic_time();
        watch->longest = std::max(watch->longest, now - watch->last);
        watch->last = now;
        return G_SOURCE_CONTINUE;
    }
};

void drain()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

void BM_ViewLayoutUntilQuiet(benchmark::State &state)
{
    const std::string text = document(state);
    for (auto _ : state) {
        GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
        GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
        VeltoEditor *editor = velto_editor_new(nullptr);
        gtk_container_add(GTK_CONTAINER(scroll), velto_editor_get_widget(editor));
        gtk_container_add(GTK_CONTAINER(window), scroll);
        gtk_widget_show_all(window);
        drain();
        gboolean rendered = FALSE;
        velto_editor_set_rendered_callback(
            editor, [](VeltoEditor *, gpointer data) { *static_cast<gboolean *>(data) = TRUE; },
            &rendered);
        const gint64 start = g_get_monotonic_time();
        velto_editor_set_content(editor, text.c_str());
        while (!rendered)
            g_main_context_iteration(nullptr, TRUE);
        drain();
        state.SetIterationTime((g_get_monotonic_time() - start) / 1e6);
        gtk_widget_destroy(window);
        velto_editor_free(editor);
        drain();
    }
}

void BM_ExportPdf(benchmark::State &state)
{
    const std::string text = document(state);
    g_autofree gchar *dir = g_dir_make_tmp("orvane-bench-XXXXXX", nullptr);
    g_autofree gchar *out = g_build_filename(dir, "out.pdf", nullptr);
    gint64 longest = 0;
    for (auto _ : state) {
        GapWatch watch;
        const gint64 start = g_get_monotonic_time();
        if (!velto_export_pdf_to_file(text.c_str(), nullptr, out, nullptr))
            state.SkipWithError("export failed");
        state.SetIterationTime((g_get_monotonic_time() - start) / 1e6);
        /* The paper view is taken apart once the file is written, and the window waits on
         * that as well. */
        drain();
        longest = std::max(longest, watch.longest);
    }
    state.counters["longest_wait_ms"] = static_cast<double>(longest) / 1000.0;
    g_unlink(out);
    g_rmdir(dir);
}

} // namespace

/* Three runs each, of which the median counts. */
BENCHMARK(BM_ViewLayoutUntilQuiet)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_ExportPdf)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    config = config_new();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    config_free(config);
    return 0;
}
