// SPDX-License-Identifier: GPL-3.0-or-later
/* Find in document: recompute cost against document size, long hidden table lines against short
 * lines, a reload with the find bar open against a render plus a recompute, and what typing into
 * the bar costs the window key by key.
 * Needs a display: run it under tools/test-wrapper. */

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "app.h"
#include "config.h"
#include "docgen.h"
#include "editor.h"
#include "window.h"

namespace {

constexpr gsize kMiB = 1024 * 1024;

struct Viewer {
    VeltoApp *app;
    VeltoWindow *window;
    VeltoEditor *editor;
};

/* Everything the main loop has ready, layout included, until nothing is left. */
void run_until_idle()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

Viewer &viewer()
{
    static Viewer v = [] {
        config = config_new();
        auto *app = g_new0(VeltoApp, 1);
        app->gtk_app = gtk_application_new("io.orvane.Viewer.BenchFind", G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(app->gtk_app), nullptr, nullptr);
        VeltoWindow *window = velto_window_new(app);
        gtk_window_resize(GTK_WINDOW(window->window), 1000, 800);
        gtk_widget_show(window->window);
        while (!gtk_widget_get_mapped(window->editor->text_view))
            g_main_context_iteration(nullptr, TRUE);
        return Viewer{app, window, window->editor};
    }();
    return v;
}

gboolean bar_open()
{
    return gtk_revealer_get_reveal_child(GTK_REVEALER(viewer().window->search_revealer));
}

void set_bar(gboolean open)
{
    if (bar_open() != open)
        gtk_button_clicked(GTK_BUTTON(viewer().window->btn_search));
    /* The bar slides in on frame-clock timers, which g_main_context_pending does not count. */
    auto *revealer = GTK_REVEALER(viewer().window->search_revealer);
    while (gtk_revealer_get_child_revealed(revealer) != open)
        g_main_context_iteration(nullptr, TRUE);
    run_until_idle();
}

void set_query(const gchar *query)
{
    gtk_entry_set_text(GTK_ENTRY(viewer().window->search_entry), query);
}

void show(const std::string &markdown)
{
    velto_editor_set_content(viewer().editor, markdown.c_str());
    run_until_idle();
}

/* Deterministic words; "needle" every `every` words, "unique" once in the middle. */
std::string prose(gsize bytes, guint every, guint64 seed)
{
    static const char *const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "tempor",
                                        "magna", "aliqua", "veniam", "nostrud", "ullamco",
                                        "laboris", "commodo", "consequat", "aute", "irure"};
    std::string text;
    text.reserve(bytes + 64);
    guint64 state = seed;
    guint count = 0;
    bool placed_unique = false;
    while (text.size() < bytes) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        count++;
        if (!placed_unique && text.size() >= bytes / 2) {
            text += "unique";
            placed_unique = true;
        } else {
            text += count % every == 0 ? "needle" : words[(state >> 33) % G_N_ELEMENTS(words)];
        }
        text += count % 14 == 0 ? "\n\n" : " ";
    }
    return text;
}

gdouble seconds_since(gint64 start)
{
    return static_cast<gdouble>(g_get_monotonic_time() - start) / 1e6;
}

/* Times typing `query` into the open bar: the recompute alone, or with `settled` also the
 * layout it causes. */
void time_query(benchmark::State &state, const gchar *query, bool settled)
{
    set_bar(TRUE);
    for (auto _ : state) {
        set_query("");
        run_until_idle();
        const gint64 start = g_get_monotonic_time();
        set_query(query);
        if (settled)
            run_until_idle();
        state.SetIterationTime(seconds_since(start));
        run_until_idle();
    }
    state.counters["matches"] = viewer().window->search_matches->len;
    set_query("");
    set_bar(FALSE);
}

/* Times a new render of one of two documents in turn until the main loop has nothing left to
 * do; a reload keeps the bar open with `query` in it. */
void time_renders(benchmark::State &state, const gchar *query)
{
    const std::string documents[] = {prose(kMiB, 12, 1), prose(kMiB, 12, 2)};
    show(documents[0]);
    const bool reload = query != nullptr;
    if (reload) {
        set_bar(TRUE);
        set_query(query);
        run_until_idle();
    }
    guint turn = 0;
    for (auto _ : state) {
        const gint64 start = g_get_monotonic_time();
        const gchar *next = documents[++turn % 2].c_str();
        if (reload)
            velto_editor_reload_content(viewer().editor, next);
        else
            velto_editor_set_content(viewer().editor, next);
        run_until_idle();
        state.SetIterationTime(seconds_since(start));
    }
    if (reload) {
        state.counters["matches"] = viewer().window->search_matches->len;
        set_query("");
        set_bar(FALSE);
    }
}

void BM_Recompute(benchmark::State &state, const gchar *query, bool settled)
{
    show(prose(static_cast<gsize>(state.range(0)) * kMiB, 12, 1));
    time_query(state, query, settled);
}

/* The bare GTK search loop over what the view shows, for comparison. */
void time_gtk_search(benchmark::State &state, const gchar *query)
{
    GtkTextBuffer *buffer = viewer().editor->buffer;
    const auto flags = static_cast<GtkTextSearchFlags>(GTK_TEXT_SEARCH_TEXT_ONLY |
                                                       GTK_TEXT_SEARCH_CASE_INSENSITIVE);
    guint found = 0;
    for (auto _ : state) {
        const gint64 start = g_get_monotonic_time();
        GtkTextIter from;
        GtkTextIter limit;
        GtkTextIter match_start;
        GtkTextIter match_end;
        gtk_text_buffer_get_bounds(buffer, &from, &limit);
        found = 0;
        while (gtk_text_iter_forward_search(&from, query, flags, &match_start, &match_end, &limit)) {
            found++;
            from = match_end;
        }
        state.SetIterationTime(seconds_since(start));
    }
    state.counters["matches"] = found;
}

void BM_GtkSearchLoop(benchmark::State &state, const gchar *query)
{
    show(prose(static_cast<gsize>(state.range(0)) * kMiB, 12, 1));
    time_gtk_search(state, query);
}

/* 1000 cells of 200 bytes with five matches each: as one table, its hidden text is one line
 * of 200 KB; as paragraphs of 40 bytes, 5000 short lines. */
constexpr guint kRows = 200;
constexpr guint kCols = 5;

std::string cell_text(guint row, guint col)
{
    std::string text;
    for (guint piece = 0; piece < 5; piece++) {
        std::string chunk = "needle r" + std::to_string(row) + "c" + std::to_string(col) + "p" +
                            std::to_string(piece) + " ";
        chunk.resize(40, 'x');
        chunk.back() = ' ';
        text += chunk;
    }
    return text;
}

std::string table_document()
{
    std::string text = "|";
    for (guint col = 0; col < kCols; col++)
        text += " head" + std::to_string(col) + " |";
    text += "\n|";
    for (guint col = 0; col < kCols; col++)
        text += "---|";
    text += "\n";
    for (guint row = 0; row < kRows; row++) {
        text += "|";
        for (guint col = 0; col < kCols; col++)
            text += " " + cell_text(row, col) + "|";
        text += "\n";
    }
    return text;
}

std::string short_lines_document()
{
    std::string text;
    for (guint row = 0; row < kRows; row++) {
        for (guint col = 0; col < kCols; col++) {
            const std::string cell = cell_text(row, col);
            for (gsize at = 0; at < cell.size(); at += 40)
                text += cell.substr(at, 40) + "\n\n";
        }
    }
    return text;
}

void BM_RecomputeLines(benchmark::State &state, bool as_table, bool settled)
{
    show(as_table ? table_document() : short_lines_document());
    time_query(state, "needle", settled);
}

void BM_GtkSearchLines(benchmark::State &state, bool as_table)
{
    show(as_table ? table_document() : short_lines_document());
    time_gtk_search(state, "needle");
}

/* With a query, a reload with the bar open; without, a render with the bar closed. */
void BM_Render(benchmark::State &state, const gchar *query)
{
    time_renders(state, query);
}

/* ---- Typing into the bar ---- */

/* What one keystroke costs the reader: how long GTK's dispatch of the key itself holds the main
 * loop, the longest single dispatch after it until the loop is idle again (slices of ours and
 * GTK's own layout and drawing alike), the time until the first frame that shows the current
 * match, and until the count is in the status label. */
struct KeystrokeTimes {
    gdouble key = 0;
    gdouble longest_after = 0;
    gdouble first_match_drawn = 0;
    gdouble counted = 0;
};

struct DrawWatch {
    VeltoWindow *window;
    gint64 drawn_at; /* the first draw that showed a current match, 0 before it */
};

gboolean on_watched_draw(GtkWidget *, cairo_t *, gpointer data)
{
    auto *watch = static_cast<DrawWatch *>(data);
    if (watch->drawn_at == 0 && watch->window->search_current_index >= 0)
        watch->drawn_at = g_get_monotonic_time();
    return FALSE;
}

bool status_is_final(VeltoWindow *window)
{
    const gchar *text = gtk_label_get_text(GTK_LABEL(window->lbl_search_status));
    return g_str_has_suffix(text, "matches") ||
           (strchr(text, '/') != nullptr && strstr(text, "…") == nullptr);
}

void press_key(VeltoWindow *window, gunichar ch)
{
    GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window->window)));
    event->key.keyval = gdk_unicode_to_keyval(ch);
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

gboolean on_wake(gpointer)
{
    return G_SOURCE_CONTINUE;
}

KeystrokeTimes type_last_key(const gchar *typed)
{
    VeltoWindow *window = viewer().window;
    g_autofree gchar *before = g_strndup(typed, strlen(typed) - 1);
    set_query(before);
    /* GTK leaves the cursor at the start of a text set from outside; typing goes on at the end. */
    gtk_editable_set_position(GTK_EDITABLE(window->search_entry), -1);
    run_until_idle();
    DrawWatch watch{window, 0};
    const gulong draw_id = g_signal_connect_after(window->editor->text_view, "draw",
                                                  G_CALLBACK(on_watched_draw), &watch);
    /* Frames come from the frame clock's timers, which g_main_context_pending does not see. */
    const guint wake_id = g_timeout_add(5, on_wake, nullptr);
    KeystrokeTimes times;
    const gint64 start = g_get_monotonic_time();
    press_key(window, g_utf8_get_char(g_utf8_offset_to_pointer(typed, g_utf8_strlen(typed, -1) - 1)));
    times.key = seconds_since(start);
    const gint64 deadline = start + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline &&
           (watch.drawn_at == 0 || times.counted == 0 || g_main_context_pending(nullptr))) {
        const gint64 before_iteration = g_get_monotonic_time();
        g_main_context_iteration(nullptr, TRUE);
        times.longest_after = std::max(times.longest_after, seconds_since(before_iteration));
        if (times.counted == 0 && status_is_final(window))
            times.counted = seconds_since(start);
    }
    if (times.counted == 0 && status_is_final(window))
        times.counted = seconds_since(start);
    times.first_match_drawn =
        watch.drawn_at != 0 ? static_cast<gdouble>(watch.drawn_at - start) / 1e6 : -1.0;
    g_source_remove(wake_id);
    g_signal_handler_disconnect(window->editor->text_view, draw_id);
    return times;
}

/* The generator's mixed document of the argument's MiB, in the bar "t", "th" or "the" typed one
 * key at a time: each case times the last key. The reported time is the key's own dispatch; the
 * counters give the longest dispatch after it, the first match drawn and the count shown, all in
 * milliseconds. */
void BM_Keystroke(benchmark::State &state, const gchar *typed)
{
    const auto size = static_cast<gsize>(state.range(0)) * kMiB;
    static std::map<gsize, std::string> documents;
    auto [document, made] = documents.try_emplace(size);
    if (made)
        document->second =
            docgen::generate({.size_bytes = size, .seed = 1, .variant = docgen::Variant::mixed});
    show(document->second);
    set_bar(TRUE);
    std::vector<KeystrokeTimes> runs;
    for (auto _ : state) {
        const KeystrokeTimes times = type_last_key(typed);
        state.SetIterationTime(times.key);
        runs.push_back(times);
    }
    KeystrokeTimes worst;
    for (const KeystrokeTimes &t : runs) {
        worst.longest_after = std::max(worst.longest_after, t.longest_after);
        worst.first_match_drawn = std::max(worst.first_match_drawn, t.first_match_drawn);
        worst.counted = std::max(worst.counted, t.counted);
    }
    state.counters["longest_after_ms"] = worst.longest_after * 1e3;
    state.counters["first_match_drawn_ms"] = worst.first_match_drawn * 1e3;
    state.counters["counted_ms"] = worst.counted * 1e3;
    state.counters["matches"] = viewer().window->search_matches->len;
    set_query("");
    set_bar(FALSE);
}

constexpr int kRepetitions = 5;

#define FIND_BENCH(...)                                                                           \
    BENCHMARK_CAPTURE(__VA_ARGS__)                                                                \
        ->UseManualTime()                                                                         \
        ->Unit(benchmark::kMillisecond)                                                           \
        ->Iterations(1)                                                                           \
        ->Repetitions(kRepetitions)                                                               \
        ->ReportAggregatesOnly(true)

FIND_BENCH(BM_Recompute, many, "needle", false)->Arg(1)->Arg(5);
FIND_BENCH(BM_Recompute, single, "unique", false)->Arg(1)->Arg(5);
FIND_BENCH(BM_GtkSearchLoop, many, "needle")->Arg(1)->Arg(5);
FIND_BENCH(BM_GtkSearchLoop, single, "unique")->Arg(1)->Arg(5);
/* Settled counts for the comparison: a cell match restyles its cells and scrolls at once, which
 * makes GTK restyle and reallocate them right away, while a text match leaves that work and an
 * animated scroll to the frames that follow. */
FIND_BENCH(BM_RecomputeLines, table_line, true, false);
FIND_BENCH(BM_RecomputeLines, short_lines, false, false);
FIND_BENCH(BM_RecomputeLines, table_line_settled, true, true);
FIND_BENCH(BM_RecomputeLines, short_lines_settled, false, true);
/* GTK folds the rest of the line again for every match: seconds per run here. */
FIND_BENCH(BM_GtkSearchLines, table_line, true)->Repetitions(3);
FIND_BENCH(BM_GtkSearchLines, short_lines, false);
/* A reload with the bar open against a render plus a recompute with its layout, at 1 MiB. */
FIND_BENCH(BM_Render, bar_closed, nullptr);
FIND_BENCH(BM_Recompute, many_settled, "needle", true)->Arg(1);
FIND_BENCH(BM_Render, reload_bar_open, "needle");
/* Typing "the" into the bar over the mixed megabyte and five, key by key. */
FIND_BENCH(BM_Keystroke, t, "t")->Arg(1)->Arg(5);
FIND_BENCH(BM_Keystroke, th, "th")->Arg(1)->Arg(5);
FIND_BENCH(BM_Keystroke, the, "the")->Arg(1)->Arg(5);

} // namespace

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
