// SPDX-License-Identifier: GPL-3.0-or-later
// The outline of a document with many headings: from F9 to the first frame that shows it, right
// after the document was rendered (so its headings are still to be read), and from a letter typed
// into its filter to the frame that shows the rows left. Counter "all_read": from F9 until every
// heading is in the list, read a slice at a time between frames. Documents of 1,000, 10,000 and
// 100,000 headings. Target: F9 at 100,000 headings <= 50 ms. Needs a display: run it through
// bench/run-benchmarks or tools/test-wrapper.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "app.h"
#include "editor.h"
#include "viewer_session.h"
#include "window-private.h"
#include "window.h"

namespace {

std::string headings(int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += "# Heading " + std::to_string(i) + "\n\nText " + std::to_string(i) + ".\n\n";
    return text;
}

gboolean count_draw(GtkWidget *, cairo_t *, gpointer data)
{
    (*static_cast<guint *>(data))++;
    return FALSE;
}

// Drains what is due, GTK's layout of the new text included, so that it does not run inside the
// time measured.
void settle()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

// A key as the display delivers it to the toplevel.
void press(VeltoApp *viewer, guint keyval)
{
    GtkWidget *toplevel = viewer->window->window;
    GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
    event->key.keyval = keyval;
    event->key.time = GDK_CURRENT_TIME;
    GdkSeat *seat = gdk_display_get_default_seat(gtk_widget_get_display(toplevel));
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

void bm_outline(benchmark::State &state, VeltoApp *viewer, const std::string &path)
{
    VeltoOutline *outline = viewer->window->outline;
    guint draws = 0;
    const gulong drawn = g_signal_connect(outline->list, "draw", G_CALLBACK(count_draw), &draws);
    double all_read = 0.0;
    double filtered = 0.0;
    for (auto _ : state) {
        if (!velto_app_open_file(viewer, path.c_str()) ||
            !iterate_until([&] { return viewer->editor->markdown_idle_id == 0; })) {
            state.SkipWithError("the document did not open");
            break;
        }
        settle();
        const guint before = draws;
        const double pressed = now_ms();
        press(viewer, GDK_KEY_F9);
        if (!iterate_until([&] { return draws > before; })) {
            state.SkipWithError("no frame showed the outline");
            break;
        }
        state.SetIterationTime((now_ms() - pressed) / 1000.0);
        iterate_until([&] { return outline->read_id == 0; });
        all_read += now_ms() - pressed;

        const guint unfiltered = draws;
        const double typed = now_ms();
        press(viewer, GDK_KEY_9);
        iterate_until([&] { return draws > unfiltered; });
        filtered += now_ms() - typed;
        press(viewer, GDK_KEY_Escape);
        iterate_until([&] { return !gtk_widget_get_visible(outline->popover); });
    }
    g_signal_handler_disconnect(outline->list, drawn);
    const double iterations = static_cast<double>(state.iterations());
    if (iterations > 0) {
        state.counters["all_read"] = all_read / iterations;
        state.counters["filter"] = filtered / iterations;
    }
}

} // namespace

int main(int argc, char **argv)
{
    VeltoApp *viewer = start_viewer(&argc, &argv);
    if (viewer == nullptr) {
        std::fprintf(stderr, "bench_outline: the viewer did not start; it needs a display, so "
                             "run it through bench/run-benchmarks or tools/test-wrapper\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_autofree gchar *dir = g_dir_make_tmp("orvane-bench-XXXXXX", nullptr);
    std::vector<std::string> paths;
    for (int count : {1000, 10000, 100000}) {
        g_autofree gchar *name = g_strdup_printf("headings-%d.md", count);
        g_autofree gchar *path = g_build_filename(dir, name, nullptr);
        g_file_set_contents(path, headings(count).c_str(), -1, nullptr);
        paths.emplace_back(path);
        benchmark::RegisterBenchmark(("outline/" + std::to_string(count)).c_str(),
                                     [viewer, path = paths.back()](benchmark::State &state) {
                                         bm_outline(state, viewer, path);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string &path : paths)
        g_unlink(path.c_str());
    g_rmdir(dir);
    // Closed first, as a run of the program ends.
    gtk_widget_destroy(viewer->window->window);
    velto_app_free(viewer);
    return 0;
}
