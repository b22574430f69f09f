// SPDX-License-Identifier: GPL-3.0-or-later
// What a reader of an open document sees, timed in the program's own window with its own file
// watch: reload latency from the write of the file to the new text in the buffer and, for a
// reader scrolled to the middle, until a frame shows that position again, with every frame
// drawn between the render and the end of the restore that showed another; scrolling from top
// to bottom of a laid-out document in page steps, each step drawn; and a launch: the first frame
// of the document and the longest main-loop iteration after it, until the layout is quiet.
// A reload prints the absolute times of the write and of the quiet after it, so that the pings
// bench/ping_window sent the window meanwhile tell how long it went unanswered.
// The renderer alone on a fresh buffer is the reference the other figures are held against.
//   e2e_view render|reload|scroll|launch FILE RUNS
// Prints one JSON object per run on standard output. Needs a display: run it through
// tools/test-wrapper (bench/run-e2e does, through bench/e2e.py).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "app.h"
#include "config.h"
#include "editor-private.h"
#include "editor.h"
#include "markdown.h"
#include "window.h"

namespace {

gint64 now_us()
{
    return g_get_monotonic_time();
}

double ms(gint64 us)
{
    return static_cast<double>(us) / 1000.0;
}

struct Frame {
    gint64 at;
    double value;
    VeltoTopPlace place; /* what the reader saw */
};

/* Every draw of the text view with the scroll position and the place it showed. */
struct Frames {
    std::vector<Frame> drawn;
};

gboolean on_draw(GtkWidget *widget, cairo_t *, gpointer data)
{
    auto *frames = static_cast<Frames *>(data);
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(widget));
    frames->drawn.push_back(
        {now_us(), gtk_adjustment_get_value(vadj), velto_editor_top_place(GTK_TEXT_VIEW(widget))});
    return FALSE;
}

/* Runs the main loop until it has spent under 3 % of the last `quiet_ms` dispatching: GTK's
 * layout idles of a big document keep it busy for seconds after the render, while the pings of
 * bench/ping_window, each answered in some microseconds, never stop. */
void settle(int quiet_ms)
{
    const gint64 window = gint64{quiet_ms} * 1000;
    std::deque<std::pair<gint64, gint64>> dispatched; /* (when it ended, how long it took) */
    gint64 busy = 0;
    for (const gint64 start = now_us();;) {
        const gint64 before = now_us();
        if (g_main_context_iteration(nullptr, FALSE)) {
            const gint64 after = now_us();
            dispatched.emplace_back(after, after - before);
            busy += after - before;
        } else {
            g_usleep(1000);
        }
        const gint64 now = now_us();
        for (; !dispatched.empty() && dispatched.front().first < now - window; dispatched.pop_front())
            busy -= dispatched.front().second;
        if (now - start >= window && busy * 100 < window * 3)
            return;
    }
}

template <typename Done> bool iterate_until(Done done, int timeout_ms)
{
    const gint64 deadline = now_us() + gint64{timeout_ms} * 1000;
    while (!done()) {
        if (now_us() > deadline)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

VeltoApp *start_app(const char *path)
{
    VeltoApp *self = velto_app_new();
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(self->gtk_app), nullptr, &error)) {
        std::fprintf(stderr, "e2e_view: cannot register: %s\n", error->message);
        std::exit(1);
    }
    g_application_activate(G_APPLICATION(self->gtk_app));
    if (!velto_app_open_file(self, path))
        std::exit(1);
    return self;
}

GtkAdjustment *vadjustment(VeltoApp *self)
{
    return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->editor->text_view));
}

/* The peak resident set of this process so far, the benchmark's copy of the text included. */
double peak_rss_mb()
{
    g_autofree gchar *status = nullptr;
    if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr))
        return 0.0;
    const gchar *line = std::strstr(status, "VmHWM:");
    return line == nullptr ? 0.0 : g_ascii_strtod(line + std::strlen("VmHWM:"), nullptr) / 1024.0;
}

bool write_file(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

/* One reload of the document with a paragraph appended, the reader in the middle. */
void reload_run(VeltoApp *self, const std::string &path, std::string &text, int run)
{
    VeltoEditor *editor = self->editor;
    GtkAdjustment *vadj = vadjustment(self);
    const double middle =
        (gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj)) / 2.0;
    gtk_adjustment_set_value(vadj, middle);
    settle(300);
    const double saved = gtk_adjustment_get_value(vadj);
    const VeltoTopPlace saved_place =
        velto_editor_top_place(GTK_TEXT_VIEW(editor->text_view));

    Frames frames;
    const gulong handler = g_signal_connect_after(editor->text_view, "draw", G_CALLBACK(on_draw),
                                                  &frames);
    text += "\n\nReload " + std::to_string(run) + " appended this paragraph.\n";
    const gint64 written = now_us();
    if (!write_file(path, text))
        std::exit(1);

    /* The render is the one iteration that dispatches the render idle; nothing else of its
     * priority is pending then. */
    gint64 render_us = 0;
    gint64 in_buffer = 0;
    const gint64 deadline = written + 60'000'000;
    while (in_buffer == 0 && now_us() < deadline) {
        const gint64 before = now_us();
        g_main_context_iteration(nullptr, TRUE);
        if (std::strcmp(editor->source_content, text.c_str()) == 0 &&
            editor->markdown_idle_id == 0) {
            in_buffer = now_us();
            render_us = in_buffer - before;
        }
    }
    gint64 restored = 0;
    iterate_until([&] {
        if (editor->scroll_restore_id != 0 || editor->preserve_scroll)
            return false;
        restored = now_us();
        return true;
    }, 120'000);
    /* Make sure a frame after the restore is in the record as well. */
    iterate_until([&] { return !frames.drawn.empty() && frames.drawn.back().at > restored; },
                  60'000);
    constexpr int kQuietMs = 300;
    settle(kQuietMs);
    const gint64 quiet = now_us() - kQuietMs * 1000;
    g_signal_handler_disconnect(editor->text_view, handler);

    /* Shown: the first frame after the render that shows the reader's place. */
    gint64 shown = 0;
    int frames_elsewhere = 0;
    double first_elsewhere = -1.0;
    gint64 elsewhere_us = 0;
    for (const auto &[at, value, place] : frames.drawn) {
        if (at <= in_buffer)
            continue;
        const bool at_place = place.offset == saved_place.offset &&
                              std::fabs(place.into_line - saved_place.into_line) <= 2.0;
        if (at_place && shown == 0)
            shown = at;
        if (!at_place && at <= restored) {
            if (frames_elsewhere++ == 0)
                first_elsewhere = value;
            elsewhere_us = at - in_buffer;
        }
    }
    /* The absolute times let the pings of the window be matched against the reload. */
    std::printf("{\"run\": %d, \"render_ms\": %.1f, \"write_to_buffer_ms\": %.1f, \"write_to_restore_ms\": %.1f, "
                "\"write_to_shown_ms\": %.1f, \"write_to_quiet_ms\": %.1f, \"saved_value\": %.1f, "
                "\"final_value\": %.1f, \"frames_elsewhere\": %d, \"first_elsewhere_value\": %.1f, "
                "\"elsewhere_ms\": %.1f, \"peak_rss_mb\": %.1f, \"written_at_us\": %" G_GINT64_FORMAT
                ", \"quiet_at_us\": %" G_GINT64_FORMAT "}\n",
                run, ms(render_us), ms(in_buffer - written), ms(restored - written), ms(shown - written),
                ms(quiet - written), saved, gtk_adjustment_get_value(vadj), frames_elsewhere,
                first_elsewhere, ms(elsewhere_us), peak_rss_mb(), written, quiet);
    std::fflush(stdout);
}

/* Top to bottom in page steps, every step drawn before the next. */
void scroll_run(VeltoApp *self, int run)
{
    GtkAdjustment *vadj = vadjustment(self);
    gtk_adjustment_set_value(vadj, 0.0);
    settle(300);
    Frames frames;
    const gulong handler = g_signal_connect_after(self->editor->text_view, "draw",
                                                  G_CALLBACK(on_draw), &frames);
    const double bottom = gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj);
    const gint64 start = now_us();
    int steps = 0;
    gint64 slowest = 0;
    while (gtk_adjustment_get_value(vadj) < bottom) {
        const gint64 step_start = now_us();
        const std::size_t drawn = frames.drawn.size();
        gtk_adjustment_set_value(vadj, gtk_adjustment_get_value(vadj) +
                                           gtk_adjustment_get_page_increment(vadj));
        iterate_until([&] { return frames.drawn.size() > drawn; }, 10'000);
        slowest = std::max(slowest, now_us() - step_start);
        steps++;
    }
    const gint64 total = now_us() - start;
    g_signal_handler_disconnect(self->editor->text_view, handler);
    std::printf("{\"run\": %d, \"steps\": %d, \"total_ms\": %.1f, \"per_step_ms\": %.2f, "
                "\"slowest_step_ms\": %.1f, \"height_px\": %.0f}\n",
                run, steps, ms(total), ms(total) / steps, ms(slowest),
                gtk_adjustment_get_upper(vadj));
    std::fflush(stdout);
}

/* From the opening of the document to its first frame, then the longest iteration of the main
 * loop (the longest the window could not answer) until nothing has run for a second. */
void launch_run(const char *path, int run)
{
    gint64 first_frame = 0;
    const gint64 start = now_us();
    VeltoApp *self = start_app(path);
    GtkWidget *view = self->editor->text_view;
    struct Watch {
        VeltoEditor *editor;
        gint64 *first_frame;
    } watch{self->editor, &first_frame};
    const gulong handler = g_signal_connect_after(
        view, "draw", G_CALLBACK(+[](GtkWidget *, cairo_t *, gpointer data) -> gboolean {
            auto *w = static_cast<Watch *>(data);
            if (*w->first_frame == 0 && w->editor->markdown_idle_id == 0 &&
                gtk_text_buffer_get_char_count(w->editor->buffer) > 0)
                *w->first_frame = now_us();
            return FALSE;
        }),
        &watch);
    iterate_until([&] { return first_frame != 0; }, 300'000);
    gint64 longest = 0;
    gint64 quiet_since = now_us();
    while (now_us() - quiet_since < 1'000'000) {
        const gint64 before = now_us();
        if (g_main_context_iteration(nullptr, FALSE)) {
            quiet_since = now_us();
            longest = std::max(longest, quiet_since - before);
        } else {
            g_usleep(1000);
        }
    }
    g_signal_handler_disconnect(view, handler);
    std::printf("{\"run\": %d, \"first_frame_ms\": %.1f, \"longest_after_first_ms\": %.1f, "
                "\"quiet_ms\": %.1f, \"bottom_margin\": %d}\n",
                run, ms(first_frame - start), ms(longest), ms(quiet_since - start),
                gtk_text_view_get_bottom_margin(GTK_TEXT_VIEW(view)));
    std::fflush(stdout);
    gtk_widget_destroy(self->window->window);
    velto_app_free(self);
}

/* The renderer alone, into a fresh buffer as when a document is opened. */
void render_run(const std::string &text, int run)
{
    GtkTextBuffer *buffer = gtk_text_buffer_new(nullptr);
    markdown_init_tags(buffer);
    const gint64 start = now_us();
    markdown_apply_tags(buffer, text.c_str());
    const gint64 took = now_us() - start;
    g_object_unref(buffer);
    std::printf("{\"run\": %d, \"render_ms\": %.1f}\n", run, ms(took));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc == 4 ? std::atoi(argv[3]) : 0;
    const std::string mode = argc == 4 ? argv[1] : "";
    if (runs < 1 || (mode != "render" && mode != "reload" && mode != "scroll" &&
                     mode != "launch")) {
        std::fprintf(stderr, "usage: e2e_view render|reload|scroll|launch FILE RUNS\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    g_unlink(config_get_path());
    g_autofree gchar *canonical = g_canonicalize_filename(argv[2], nullptr);
    std::string text;
    {
        g_autofree gchar *contents = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(canonical, &contents, &length, nullptr))
            return 1;
        text.assign(contents, length);
    }
    if (mode == "render") {
        config = config_new();
        for (int run = 0; run < runs; run++)
            render_run(text, run);
        g_clear_pointer(&config, config_free);
        return 0;
    }
    if (mode == "launch") {
        /* One launch per process: a second would find GTK's caches warm. */
        launch_run(canonical, 0);
        return 0;
    }
    VeltoApp *self = start_app(canonical);
    /* The whole document laid out first, as for a reader who has been reading it a while. */
    settle(1000);
    for (int run = 0; run < runs; run++) {
        if (mode == "reload")
            reload_run(self, canonical, text, run);
        else
            scroll_run(self, run);
    }
    gtk_widget_destroy(self->window->window);
    velto_app_free(self);
    return 0;
}
