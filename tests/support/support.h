// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace orvane_test {

/* A fresh buffer with the renderer's tags and the default settings, for tests that render. */
class TaggedBuffer : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    GtkTextBuffer *buffer = nullptr;
};

/* Iterates the default main context until `done` holds or `timeout_ms` passes (longer under
 * the sanitizers: it guards against a hang and measures nothing); returns `done()`. */
bool run_until(const std::function<bool()> &done, int timeout_ms = 5000);

/* Iterates until `probe` gives the same values twice in a row, 40 ms apart, with nothing left
 * ready to run, or `timeout_ms` passes; returns whether they settled. For layout that takes
 * several frames to come to rest. */
bool run_until_stable(const std::function<std::vector<double>()> &probe, int timeout_ms = 10000);

/* Dispatches everything that is ready, idles of every priority included, for at least `ms`,
 * calling `each` before every iteration. */
void run_for(int ms, const std::function<void()> &each = {});

/* Drains all pending events and idles without waiting for timers. */
void flush_queue();

/* Collects what the program writes to standard error while it lives. */
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    /* Everything written so far; capture goes on. */
    std::string text();

private:
    int saved_fd_;
    std::string path_;
};

/* A fresh directory removed with its contents at scope end. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const;
    /* Writes `contents` to `name` inside the directory and returns its path. */
    std::string write(const std::string &name, const std::string &contents) const;

private:
    std::string path_;
};

/* The whole buffer, hidden text and U+FFFC of anchors included. */
std::string buffer_text(GtkTextBuffer *buffer);

/* Counts into `*draws` every time `widget` draws, until disconnected by that pointer. */
void count_draws(GtkWidget *widget, guint *draws);

std::string read_file(const std::string &path);

/* The colour `widget` draws at (x, y) of its allocation, as "rgb(r,g,b)". */
std::string pixel_of(GtkWidget *widget, gint x, gint y);

/* The contrast ratio of two colours (any form gdk_rgba_parse reads) as readability guidelines
 * define it: 1 for the same colour, 21 for black on white. */
double contrast_ratio(const std::string &a, const std::string &b);

/* The names in `dir`, sorted and joined by single spaces. */
std::string directory_entries(const std::string &dir);

/* What a body running in a private mount namespace ends with when the system lets it mount
 * nothing: the caller gets no report then, and the test skips. */
inline constexpr int kNoPrivateMounts = 77;

/* Runs `body` in a child process with mounts of its own, so that what it mounts goes with it
 * however it ends. Returns what the body reports, or nothing when the system does not let a
 * process mount a filesystem. */
std::optional<std::string> with_private_mounts(const std::function<std::string()> &body);
std::string fixture_path(const std::string &name);

} // namespace orvane_test
