// SPDX-License-Identifier: GPL-3.0-or-later
#include "support.h"

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <utility>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "config.h"
#include "markdown.h"

namespace orvane_test {

namespace {

/* A wait's timeout only guards against a hang; the sanitizers make every step several times
 * dearer, and a slow machine with one core runs the layout of a long test document for longer
 * than the plain build's guard. */
#if defined(__SANITIZE_ADDRESS__)
constexpr gint64 kGuardScale = 5;
#else
constexpr gint64 kGuardScale = 1;
#endif

} // namespace

// The condition is tested before the loop is iterated, so one that already holds returns at once
// and dispatches nothing. It is tested again on every round and may have side effects, since the
// loop stops at its first true result.
bool run_until(const std::function<bool()> &done, int timeout_ms)
{
    // The monotonic clock counts microseconds: the default 5000 ms becomes 5,000,000, or
    // 25,000,000 with the scale of five.
    const gint64 deadline = g_get_monotonic_time() + kGuardScale * timeout_ms * 1000;
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return done();
        /* Never block: a timer may be the only thing that can make `done` true. */
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

// `last` starts empty, so a probe that returns values needs at least two rounds, about 80 ms. A
// probe that returns an empty vector can settle in the first.
bool run_until_stable(const std::function<std::vector<double>()> &probe, int timeout_ms)
{
    std::vector<double> last;
    return run_until(
        [&] {
            // Runs the loop inside a round of run_until, which looks at its deadline only between
            // rounds; a wait can therefore overrun by a round.
            run_for(40);
            std::vector<double> now = probe();
            /* A slow machine may not lay out a step between two probes: nothing may be left
             * to do either. */
            const bool stable = now == last && !g_main_context_pending(nullptr);
            last = std::move(now);
            return stable;
        },
        timeout_ms);
}

void run_for(int ms, const std::function<void()> &each)
{
    // Not scaled for the sanitizers, because here the time is a duration the caller asked for.
    // Widening `ms` first keeps the product out of int, which would overflow from 2,147,484 ms on.
    const gint64 deadline = g_get_monotonic_time() + gint64{ms} * 1000;
    while (g_get_monotonic_time() < deadline) {
        if (each)
            each();
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
}

// Returns only when nothing is ready, so a source that stays ready, such as an idle that keeps
// itself installed, would hold it here forever.
void flush_queue()
{
    while (gtk_events_pending() || g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

// Redirects the descriptor, not the stdio stream, so output that bypasses stdio is collected too.
// Captures that overlap must end in reverse order, as each restores what it found.
StderrCapture::StderrCapture()
{
    gchar *name = nullptr;
    int fd = g_file_open_tmp("orvane-stderr-XXXXXX", &name, nullptr);
    g_assert(fd >= 0);
    path_ = name;
    g_free(name);
    // Text buffered before the capture belongs to the old destination; without the flush it would
    // land in the file.
    fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    // The mirror of the constructor's flush: what is still buffered must reach the file before the
    // descriptor is switched back.
    fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    g_unlink(path_.c_str());
}

// Reads through a descriptor of its own, so the write position does not move and a later call
// returns the earlier text again, with the new text after it.
std::string StderrCapture::text()
{
    fflush(stderr);
    return read_file(path_);
}

TempDir::TempDir()
{
    gchar *dir = g_dir_make_tmp("orvane-test-XXXXXX", nullptr);
    g_assert(dir != nullptr);
    path_ = dir;
    g_free(dir);
}

static void remove_tree(const std::string &path)
{
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir != nullptr) {
        while (const gchar *name = g_dir_read_name(dir)) {
            std::string child = path + G_DIR_SEPARATOR_S + name;
            // The directory test follows links, so the link test must go with it: a link to a
            // directory is unlinked, and the tree it points to is left alone.
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(child);
            else
                g_unlink(child.c_str());
        }
        g_dir_close(dir);
    }
    g_chmod(path.c_str(), 0700);
    g_rmdir(path.c_str());
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

// Only builds the path. Nothing is created or checked, so tests also use it to name files that
// must be missing.
std::string TempDir::file(const std::string &name) const
{
    return path_ + G_DIR_SEPARATOR_S + name;
}

std::string TempDir::write(const std::string &name, const std::string &contents) const
{
    std::string path = file(name);
    g_assert(g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                 nullptr));
    return path;
}

std::string buffer_text(GtkTextBuffer *buffer)
{
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // A slice, unlike plain text, keeps a character for each anchor, so positions in the result
    // agree with buffer offsets.
    g_autofree gchar *text = gtk_text_buffer_get_slice(buffer, &start, &end, TRUE);
    return text;
}

static gboolean on_counted_draw(GtkWidget *, cairo_t *, gpointer draws)
{
    (*static_cast<guint *>(draws))++;
    // FALSE lets the emission go on, so the widget still draws itself.
    return FALSE;
}

void count_draws(GtkWidget *widget, guint *draws)
{
    g_signal_connect(widget, "draw", G_CALLBACK(on_counted_draw), draws);
}

// A file that cannot be read gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr))
        return {};
    std::string out(data, len);
    g_free(data);
    return out;
}

std::string directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    g_autoptr(GDir) listing = g_dir_open(dir.c_str(), 0, nullptr);
    while (const gchar *name = listing != nullptr ? g_dir_read_name(listing) : nullptr)
        names.emplace_back(name);
    // The directory is read in no defined order; sorting makes the result comparable. Entries "b"
    // and "a" give "a b", and a missing directory gives an empty string.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string &name : names)
        joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

std::string fixture_path(const std::string &name)
{
    const gchar *dir = g_getenv("ORVANE_TEST_FIXTURES");
    return std::string(dir != nullptr ? dir : "tests/fixtures") + G_DIR_SEPARATOR_S + name;
}

std::optional<std::string> with_private_mounts(const std::function<std::string()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::string("no pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kNoPrivateMounts);
        // Expectations that fail in here are counted in the child's memory and lost with it; only
        // the returned report reaches the test.
        const std::string report = body();
        const bool sent = write(fds[1], report.data(), report.size()) ==
                          static_cast<ssize_t>(report.size());
        _exit(sent ? 0 : 1);
    }
    // The child must hold the only write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    std::string report;
    gchar chunk[4096];
    // The pipe is drained before the child is waited for: a report larger than the pipe holds
    // would otherwise block the child in write and the parent in waitpid.
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        report.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoPrivateMounts)
        return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return report;
}


// Draws the widget afresh into an image of its allocated size. The point must lie inside that
// size, as it is used to index the pixels unchecked.
std::string pixel_of(GtkWidget *widget, gint x, gint y)
{
    const gint width = gtk_widget_get_allocated_width(widget);
    const gint height = gtk_widget_get_allocated_height(widget);
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t *cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char *row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    // A pixel is one native 32-bit number with red in bits 16 to 23, so the shifts work in either
    // byte order: 0xff8000 gives "rgb(255,128,0)".
    const guint32 pixel = reinterpret_cast<const guint32 *>(row)[x];
    cairo_surface_destroy(surface);
    return "rgb(" + std::to_string((pixel >> 16) & 0xff) + "," +
           std::to_string((pixel >> 8) & 0xff) + "," + std::to_string(pixel & 0xff) + ")";
}

static double luminance(const std::string &colour)
{
    GdkRGBA rgba;
    EXPECT_TRUE(gdk_rgba_parse(&rgba, colour.c_str())) << colour;
    auto linear = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgba.red) + 0.7152 * linear(rgba.green) + 0.0722 * linear(rgba.blue);
}

double contrast_ratio(const std::string &a, const std::string &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // Sorting by lightness makes the argument order irrelevant. White on black is (1 + 0.05) / (0
    // + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void TaggedBuffer::SetUp()
{
    config = config_new();
    buffer = gtk_text_buffer_new(nullptr);
    markdown_init_tags(buffer);
}

void TaggedBuffer::TearDown()
{
    g_clear_object(&buffer);
    g_clear_pointer(&config, config_free);
}

} // namespace orvane_test
