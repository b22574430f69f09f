// SPDX-License-Identifier: GPL-3.0-or-later
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "app-private.h"
#include "app.h"
#include "config.h"
#include "editor.h"
#include "support.h"
#include "window-private.h"
#include "window.h"

using namespace orvane_test;

namespace {

/* The tests get no session bus. Without this GLib would autolaunch one for the display and
 * leave it behind; with it every application stands alone, as NON_UNIQUE makes it anyway. */
const bool no_session_bus = g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);

// Compared with the editor's content character by character, so a change to the program's welcome
// text has to be made here too.
constexpr const char welcome[] = "# Orvane\n\nUse the Open button to load a markdown document.";

// The part after the second colon is GLib's own message, typographic quotes included, so the
// comparison depends on messages being untranslated.
std::string missing_line(const std::string &path)
{
    return "Failed to load markdown file '" + path + "': Failed to open file “" + path +
           "”: No such file or directory\n";
}

std::string not_regular_line(const std::string &path)
{
    return "Failed to load markdown file '" + path + "': not a regular file\n";
}

/* 64 MiB and one byte: the smallest document refused for its size. */
constexpr off_t over_the_limit = 64 * 1024 * 1024 + 1;

/* A sparse file, so a document past the size limit costs no disk. */
std::string sparse_file(const TempDir &dir, const std::string &name, off_t size)
{
    const std::string path = dir.write(name, "");
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
}

// The numbers are fixed for a file of exactly over_the_limit bytes: 64 * 1024 * 1024 + 1 =
// 67108865, which still rounds to 64.0 MiB. A file of another size needs another line.
std::string too_large_line(const std::string &path)
{
    return "Failed to load markdown file '" + path +
           "': file is 64.0 MiB (67108865 bytes), over the 64 MiB limit\n";
}

/* ---- The real program, started the way a user starts it -------------------------------- */

struct ViewerRun {
    bool window_seen = false;
    std::string stderr_text;
    // Stays -1 when the program could not be started, and is set to -1 when a signal ended it, so
    // it never passes for a normal exit.
    int exit_status = -1;
};

// Returns the first matching window id, or an empty string while there is none, which lets
// run_viewer poll it.
std::string find_window(GPid pid, const std::string &title_pattern)
{
    const std::string pid_text = std::to_string(pid);
    // With --all a window must match both the process and the title; otherwise a window of another
    // viewer with the same title would do.
    const gchar *argv[] = {"xdotool", "search", "--all", "--onlyvisible", "--pid",
                           pid_text.c_str(), "--name", title_pattern.c_str(), nullptr};
    g_autofree gchar *out = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, nullptr, nullptr))
        return {};
    std::string id = out != nullptr ? out : "";
    // The output has one id per line: "123\n456\n" gives "123". Without a newline, find returns
    // npos and the whole text is kept.
    return id.substr(0, id.find('\n'));
}

void xdotool(const std::vector<std::string> &args)
{
    std::vector<const gchar *> argv{"xdotool"};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    // The outcome is ignored on purpose of the callers' flow: the key press may end in an error
    // when its window disappears, and run_viewer judges by the viewer's exit instead.
    g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                 static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL),
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Polls without blocking, so the main loop goes on. The successful call also reaps the child, and
// run_until stops there, so the status is collected once. After a timeout the child is still the
// caller's to reap.
bool wait_for_exit(GPid pid, int *status, int timeout_ms)
{
    return run_until([&] { return waitpid(pid, status, WNOHANG) == pid; }, timeout_ms);
}

/* Runs `argv` (the viewer, or a shell that starts it), waits for a visible window whose title
 * matches, closes it with Ctrl+Q and collects what the program wrote to standard error. */
ViewerRun run_viewer(const std::vector<std::string> &args, const std::string &title_pattern,
                     const std::function<void(const std::string &settings_dir)> &prepare = {},
                     const gchar *working_dir = nullptr)
{
    // Each run gets its own settings directory, which lives until the viewer has ended. Neither
    // the user's settings nor those of an earlier run can change the result.
    TempDir settings;
    // The program's own subdirectory is made only for a caller that wants to put something in it;
    // otherwise the viewer starts with an empty settings root.
    if (prepare) {
        g_mkdir(settings.file("orvane").c_str(), 0700);
        prepare(settings.file("orvane"));
    }
    // The variable is set in a copy of the environment, so the test process keeps its own value.
    // The copy passes through the call and is freed once, at scope end.
    g_auto(GStrv) env = g_environ_setenv(g_get_environ(), "XDG_CONFIG_HOME",
                                         settings.path().c_str(), TRUE);
    std::vector<gchar *> argv;
    // The pointers borrow from `args`, which outlives the spawn; nothing here is freed.
    for (const std::string &arg : args)
        argv.push_back(const_cast<gchar *>(arg.c_str()));
    argv.push_back(nullptr);

    GPid pid = 0;
    gint err_fd = -1;
    g_autoptr(GError) error = nullptr;
    ViewerRun run;
    // The child is left unreaped because wait_for_exit needs its status, and the path is searched
    // because a case may name just "bash".
    if (!g_spawn_async_with_pipes(working_dir, argv.data(), env,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                           G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid, nullptr, nullptr, &err_fd, &error)) {
        ADD_FAILURE() << error->message;
        return run;
    }
    std::string window;
    run.window_seen = run_until(
        [&] {
            // The search goes by the spawned process id, so a shell that starts the viewer has to
            // `exec` it: that keeps the id.
            window = find_window(pid, title_pattern);
            return !window.empty();
        },
        15000);
    if (run.window_seen) {
        xdotool({"key", "--window", window, "ctrl+q"});
        /* xdotool dies of the window vanishing before it has released the keys; a held Ctrl+Q
         * would autorepeat into the next viewer's window and close it at once. */
        xdotool({"keyup", "ctrl+q"});
    }
    int status = 0;
    if (!wait_for_exit(pid, &status, 15000)) {
        ADD_FAILURE() << "the viewer did not end after Ctrl+Q";
        // After the kill, waitpid may block, as the end is certain. It leaves no zombie, and the
        // status now names a signal, so exit_status becomes -1.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    gchar chunk[4096];
    // Read until the end of the pipe, which comes once no process holds its write end.
    for (ssize_t n; (n = read(err_fd, chunk, sizeof chunk)) > 0;)
        run.stderr_text.append(chunk, static_cast<size_t>(n));
    close(err_fd);
    g_spawn_close_pid(pid);
    return run;
}

// Each case starts the program separately and checks three things: the title of the window, which
// tells the document chosen, the exact text on standard error, and the exit status.
TEST(Program, StartsWithArgumentsAsAUserGivesThem)
{
    TempDir dir;
    const std::string binary = g_getenv("ORVANE_BINARY");
    const std::string readable = dir.write("readable.md", "# Readable\n");
    const std::string other = dir.write("other.md", "# Other\n");
    const std::string missing = dir.file("missing.md");
    const std::string also_missing = dir.file("also-missing.md");
    const std::string subdir = dir.file("folder");
    g_mkdir(subdir.c_str(), 0700);
    const std::string huge = sparse_file(dir, "huge.md", over_the_limit);

    const struct {
        const char *what;
        std::vector<std::string> args;
        // A regular expression, hence the escaped dots. The anchors matter: a bare "Orvane" would
        // also match "Orvane - readable.md".
        std::string title;
        std::string stderr_text;
    } cases[] = {
        {"no arguments", {binary}, "^Orvane$", ""},
        {"a missing file, then readable ones",
         {binary, missing, readable, other},
         "^Orvane - readable\\.md$",
         missing_line(missing)},
        /* The directory after the first readable file would print a line if it were read. */
        {"later arguments are never read", {binary, readable, subdir}, "^Orvane - readable\\.md$",
         ""},
        {"only files that cannot be opened",
         {binary, missing, subdir, also_missing, "http://example.invalid/remote.md"},
         "^Orvane$",
         missing_line(missing) + not_regular_line(subdir) + missing_line(also_missing) +
             "Orvane: unable to open provided file(s)\n"},
        {"a file over the size limit, then a readable one",
         {binary, huge, readable},
         "^Orvane - readable\\.md$",
         too_large_line(huge)},
        {"a pipe from process substitution",
         {"bash", "-c", "exec \"$0\" <(printf '# Piped\\n')", binary},
         "^Orvane - [0-9]+$",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ViewerRun run = run_viewer(c.args, c.title);
        EXPECT_TRUE(run.window_seen) << "no window titled " << c.title;
        // The whole output is compared, so a stray warning from GTK or GLib fails the case just as
        // a wrong message does.
        EXPECT_EQ(run.stderr_text, c.stderr_text);
        // Files that cannot be opened do not make the program fail: it shows its window and ends
        // with 0 all the same.
        EXPECT_EQ(run.exit_status, 0);
    }
}

/* "--" ends the options: what follows is a file, whatever it looks like. An empty name is not
 * the working directory. */
TEST(Program, DoubleDashAndEmptyNames)
{
    TempDir dir;
    const std::string binary = g_getenv("ORVANE_BINARY");
    dir.write("--help", "# Help\n");
    dir.write("readable.md", "# Readable\n");
    const std::string empty_line = "Failed to load markdown file '': the file name is empty\n";
    const std::string unable = "Orvane: unable to open provided file(s)\n";
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string title;
        std::string stderr_text;
    } cases[] = {
        {"a file named like an option", {binary, "--", "--help"}, "^Orvane - --help$", ""},
        {"a missing file named like an option",
         {binary, "--", "-x.md", "readable.md"},
         "^Orvane - readable\\.md$",
         missing_line(dir.file("-x.md"))},
        {"a file named --", {binary, "--", "--"}, "^Orvane$", missing_line(dir.file("--")) + unable},
        {"an empty name", {binary, ""}, "^Orvane$", empty_line + unable},
        {"an empty name after --, then a readable file",
         {binary, "--", "", "readable.md"},
         "^Orvane - readable\\.md$",
         empty_line},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The viewer starts inside the temporary directory, so the cases can use bare names such
        // as "-x.md". The expected messages still carry the full path, because the program reports
        // it that way.
        const ViewerRun run = run_viewer(c.args, c.title, {}, dir.path().c_str());
        EXPECT_TRUE(run.window_seen) << "no window titled " << c.title;
        EXPECT_EQ(run.stderr_text, c.stderr_text);
        EXPECT_EQ(run.exit_status, 0);
    }
}

/* Start-up must neither block on nor fill the memory from a settings file that never ends, and
 * values GTK cannot use are caught when read, named, instead of warnings from deep in GTK. */
TEST(Program, StartsWithAnyKindOfSettingsFile)
{
    const std::string binary = g_getenv("ORVANE_BINARY");
    // Two lines are expected from one run: the first from reading the settings at the start, the
    // second from the attempt to save them at the end.
    auto not_regular = [](const std::string &p) {
        return "Config file '" + p + "' is not a regular file; using the default settings\n" +
               "Failed to save config: '" + p + "' is not a regular file\n";
    };
    const struct {
        const char *what;
        // Puts the settings file in place before the viewer starts. It returns nothing, as the
        // ASSERT macros require, and a failed one leaves only this function.
        void (*make)(const std::string &config_ini);
        std::function<std::string(const std::string &config_ini)> stderr_text;
    } cases[] = {
        {"symlink to /dev/zero",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         not_regular},
        {"symlink to /dev/urandom",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/urandom", p.c_str()), 0); },
         not_regular},
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         not_regular},
        {"values out of range",
         [](const std::string &p) {
             // The excessive size and dimensions are expected to pass without a message; only the
             // two colours are named, each with the value used in its place.
             ASSERT_TRUE(g_file_set_contents(
                 p.c_str(),
                 "[Appearance]\nfont_size=2147483647\n[Window]\nwidth=99999\nheight=99999\n"
                 "[Markdown]\nh1_color=blurple\nlist_bullet_color=#12\n",
                 -1, nullptr));
         },
         [](const std::string &p) {
             return "Config file '" + p + "': h1_color 'blurple' is not a colour; using '#61AFEF'\n" +
                    "Config file '" + p +
                    "': list_bullet_color '#12' is not a colour; using '#61AFEF'\n";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled in by the callback, because the settings directory gets its name inside
        // run_viewer. The string is needed after the run to build the expected messages, when the
        // directory itself is gone.
        std::string config_ini;
        const ViewerRun run = run_viewer({binary}, "^Orvane$", [&](const std::string &dir) {
            config_ini = dir + "/config.ini";
            c.make(config_ini);
        });
        EXPECT_TRUE(run.window_seen);
        EXPECT_EQ(run.stderr_text, c.stderr_text(config_ini));
        EXPECT_EQ(run.exit_status, 0);
    }
}

/* ---- In process ---------------------------------------------------------------------- */

class AppTest : public testing::Test {
protected:
    void SetUp() override
    {
        /* Settings written by an earlier test must not leak into this one. */
        g_unlink(config_get_path());
        self_ = velto_app_new();
        // Activation and open requests need a registered application, so this comes before
        // anything a test does. No window exists yet.
        ASSERT_TRUE(g_application_register(G_APPLICATION(self_->gtk_app), nullptr, nullptr));
    }

    void TearDown() override
    {
        // Some tests free the application themselves and set self_ to null, so this also runs with
        // null.
        velto_app_free(self_);
        // Dispatches what the closing window left queued, so that it does not run during the next
        // test.
        flush_queue();
    }

    void activate() { g_application_activate(G_APPLICATION(self_->gtk_app)); }

    // Like shown(), valid only after an activation or open request has created the window and
    // editor.
    std::string title() const { return gtk_window_get_title(GTK_WINDOW(self_->window->window)); }
    std::string shown() const { return self_->editor->source_content; }

    VeltoApp *self_ = nullptr;
};

TEST_F(AppTest, ActivationShowsTheWelcomeDocumentOnce)
{
    {
        StderrCapture err;
        // The file would be readable; the refusal comes from the missing view and is silent, as
        // the next line checks.
        EXPECT_FALSE(velto_app_open_file(self_, "/etc/hostname")) << "no view exists yet";
        EXPECT_EQ(err.text(), "");
    }
    activate();
    ASSERT_NE(self_->window, nullptr);
    VeltoWindow *first = self_->window;
    EXPECT_EQ(self_->editor, first->editor);
    EXPECT_EQ(shown(), welcome);
    EXPECT_EQ(title(), "Orvane");
    EXPECT_EQ(velto_app_get_current_path(self_), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(first->window));

    // A second activation has to bring back the same window rather than build another.
    activate();
    EXPECT_EQ(self_->window, first);
}

TEST_F(AppTest, RelativePathsAreCanonicalAndTheTitleShowsTheName)
{
    TempDir dir;
    dir.write("doc.md", "# Doc\n");
    g_mkdir(dir.file("sub").c_str(), 0700);
    g_autofree gchar *cwd = g_get_current_dir();
    ASSERT_EQ(g_chdir(dir.path().c_str()), 0);
    activate();
    const gboolean opened = velto_app_open_file(self_, "sub/..//./doc.md");
    // The old directory is restored before any assertion that could leave the test, since the
    // temporary directory is removed at scope end and later tests rely on the working directory.
    g_chdir(cwd);

    ASSERT_TRUE(opened);
    // "sub/..//./doc.md" comes out as the temporary directory plus "doc.md": the parent step, the
    // doubled separator and the dot are all resolved.
    EXPECT_STREQ(velto_app_get_current_path(self_), dir.file("doc.md").c_str());
    EXPECT_EQ(title(), "Orvane - doc.md");
    EXPECT_EQ(shown(), "# Doc\n");
    // Only the window's title takes the document's name; the label inside the window keeps the
    // program's name.
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(self_->window->lbl_title)), "Orvane");
}

TEST_F(AppTest, AFailedOpenChangesNothing)
{
    TempDir dir;
    const std::string doc = dir.write("doc.md", "# Kept\n");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir.file("missing.md");
    activate();
    // Gives the failures something to spoil: after every case the path, text and title must still
    // be those of this document.
    ASSERT_TRUE(velto_app_open_file(self_, doc.c_str()));

    /* The FIFO has no writer: reading it would block the window for good. /dev/zero never
     * ends. Neither may be read. */
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {missing, missing_line(missing)},
        {dir.path(), not_regular_line(dir.path())},
        {fifo, not_regular_line(fifo)},
        {"/dev/zero", not_regular_line("/dev/zero")},
        {sparse_file(dir, "huge.md", over_the_limit), too_large_line(dir.file("huge.md"))},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A new capture for each case, since the text of one accumulates and would carry the
        // previous message along.
        StderrCapture err;
        EXPECT_FALSE(velto_app_open_file(self_, c.path.c_str()));
        // The empty path is the exception in the table: it is refused like the others but prints
        // nothing.
        EXPECT_EQ(err.text(), c.line);
        EXPECT_STREQ(velto_app_get_current_path(self_), doc.c_str());
        EXPECT_EQ(shown(), "# Kept\n");
        EXPECT_EQ(title(), "Orvane - doc.md");
    }
}

TEST_F(AppTest, UnreadableFileIsReported)
{
    TempDir dir;
    /* A kernel setting that is write-only checks its mode bits for root as well; a file of
     * mode 0 would not stop root. */
    const std::string locked = dir.file("locked.md");
    ASSERT_EQ(symlink("/proc/sys/vm/drop_caches", locked.c_str()), 0);
    activate();
    StderrCapture err;
    EXPECT_FALSE(velto_app_open_file(self_, locked.c_str()));
    // The message names the link that was opened, not the file it leads to.
    EXPECT_EQ(err.text(), "Failed to load markdown file '" + locked + "': Failed to open file “" +
                              locked + "”: Permission denied\n");
}

TEST_F(AppTest, ContentIsRepairedWithItsRealLength)
{
    TempDir dir;
    activate();
    const struct {
        const char *name;
        // The case with a NUL byte passes its length of 3 explicitly; built from the bare literal,
        // the string would end after "a".
        std::string bytes;
        // Each byte that is not valid text becomes the three bytes of U+FFFD. The literal is split
        // before the last "b" because "\xBDb" would be read as a single escape.
        std::string shown;
    } cases[] = {
        {"nul.md", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
        {"latin1.md", "caf\xE9\n", "caf\xEF\xBF\xBD\n"},
        {"empty.md", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(velto_app_open_file(self_, dir.write(c.name, c.bytes).c_str()));
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(title(), std::string("Orvane - ") + c.name);
    }
}

TEST_F(AppTest, TitleOfAFileNameThatIsNotUtf8)
{
    TempDir dir;
    const std::string path = dir.write("caf\xE9.md", "# Caf\n");
    activate();
    ASSERT_TRUE(velto_app_open_file(self_, path.c_str()));
    EXPECT_EQ(title(), "Orvane - caf\xEF\xBF\xBD.md");
    // Only the title is repaired. The path keeps its raw byte, for with the replacement character
    // in it the name would no longer lead to the file.
    EXPECT_STREQ(velto_app_get_current_path(self_), path.c_str());
}

TEST_F(AppTest, OpenRequestShowsTheFirstReadableFile)
{
    TempDir dir;
    const std::string first = dir.write("first.md", "# First\n");
    const std::string missing = dir.file("missing.md");
    // The order is the test: a remote address and a missing file come before the readable one, and
    // a directory after it, which would print its own line if it were tried.
    GFile *files[] = {g_file_new_for_uri("http://example.invalid/remote.md"),
                      g_file_new_for_path(missing.c_str()), g_file_new_for_path(first.c_str()),
                      g_file_new_for_path(dir.path().c_str())};
    StderrCapture err;
    g_application_open(G_APPLICATION(self_->gtk_app), files, G_N_ELEMENTS(files), "");
    for (GFile *file : files)
        g_object_unref(file);

    // The remote address leaves no line of its own, and as a later file opens, the closing "unable
    // to open" line is absent too.
    EXPECT_EQ(err.text(), missing_line(missing));
    EXPECT_STREQ(velto_app_get_current_path(self_), first.c_str());
    EXPECT_EQ(shown(), "# First\n");
    EXPECT_TRUE(gtk_widget_get_visible(self_->window->window));
}

TEST_F(AppTest, OpenRequestWithNothingOpenableShowsTheWelcomeDocument)
{
    GFile *remote = g_file_new_for_uri("http://example.invalid/remote.md");
    StderrCapture err;
    g_application_open(G_APPLICATION(self_->gtk_app), &remote, 1, "");
    g_object_unref(remote);
    // With no file to fall back on, the remote address leads to the general line alone.
    EXPECT_EQ(err.text(), "Orvane: unable to open provided file(s)\n");
    EXPECT_EQ(shown(), welcome);
    EXPECT_EQ(title(), "Orvane");
    EXPECT_TRUE(gtk_widget_get_visible(self_->window->window));
}

/* The Open dialog and the refresh button call velto_app_open_file; a drop and the command line
 * have ways of their own, which must refuse a huge file before reading it just the same. */
TEST_F(AppTest, EveryWayInRefusesADocumentOverTheSizeLimit)
{
    TempDir dir;
    const std::string doc = dir.write("doc.md", "# Kept\n");
    const std::string huge = sparse_file(dir, "huge.md", over_the_limit);
    activate();
    // The document already open is the yardstick: a refused file must leave its path and text in
    // place, whichever way it came.
    ASSERT_TRUE(velto_app_open_file(self_, doc.c_str()));

    const struct {
        const char *way;
        void (*open)(VeltoApp *, const std::string &);
        // Only an open request adds a closing line when none of its files could be shown; the
        // other two ways print just the reason.
        std::string extra_line;
    } ways[] = {
        {"open", [](VeltoApp *a, const std::string &p) { velto_app_open_file(a, p.c_str()); }, ""},
        {"drop",
         [](VeltoApp *a, const std::string &p) {
             g_autofree gchar *uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
             // The list ends with a null pointer, as lists of URIs do in GLib.
             gchar *uris[] = {uri, nullptr};
             velto_window_open_dropped_uris(a->window, uris);
         },
         ""},
        {"command line",
         [](VeltoApp *a, const std::string &p) {
             GFile *file = g_file_new_for_path(p.c_str());
             g_application_open(G_APPLICATION(a->gtk_app), &file, 1, "");
             g_object_unref(file);
         },
         "Orvane: unable to open provided file(s)\n"},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        StderrCapture err;
        w.open(self_, huge);
        EXPECT_EQ(err.text(), too_large_line(huge) + w.extra_line);
        EXPECT_STREQ(velto_app_get_current_path(self_), doc.c_str());
        EXPECT_EQ(shown(), "# Kept\n");
    }
}

/* A named FIFO on the command line is read like `cat` reads it: once a writer has come and
 * gone. The same FIFO is refused anywhere else (see AFailedOpenChangesNothing). */
TEST_F(AppTest, OpenRequestReadsAPipe)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so the writer needs a
    // thread while this one sends the open request.
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        const char text[] = "# From a pipe\n";
        // One less than the array's size, so that the literal's closing NUL is not sent as text.
        EXPECT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        close(fd);
    });
    GFile *file = g_file_new_for_path(fifo.c_str());
    g_application_open(G_APPLICATION(self_->gtk_app), &file, 1, "");
    g_object_unref(file);
    writer.join();
    // The text is delivered through the main loop, so it may not be there when the request
    // returns, even though the writer has finished.
    EXPECT_TRUE(run_until([&] { return shown() == "# From a pipe\n"; })) << shown();
    EXPECT_EQ(title(), "Orvane - fifo");
    EXPECT_EQ(self_->pipe_read, nullptr);
}

/* A pipe whose writer holds it open (`orvane <(command)` with a slow command, /dev/stdin from
 * a program still running) must not keep the window from showing. */
class PipeOnTheCommandLine : public AppTest {
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        ASSERT_EQ(pipe(fds_), 0);
        // Opening this path yields a further descriptor for the same pipe, so the application's
        // read end and the test's own can be closed independently.
        pipe_path_ = "/proc/self/fd/" + std::to_string(fds_[0]);
    }
    void TearDown() override
    {
        // The application goes first, while the pipe is still open, so a read that is under way is
        // ended by the application and not by the end of the pipe.
        AppTest::TearDown();
        for (int fd : fds_) {
            // Tests that close an end early set it to -1. Closing the old number again could hit
            // an unrelated descriptor that has since taken it.
            if (fd >= 0)
                close(fd);
        }
    }

    void open_request(const std::vector<std::string> &paths)
    {
        std::vector<GFile *> files;
        for (const std::string &p : paths)
            files.push_back(g_file_new_for_path(p.c_str()));
        g_application_open(G_APPLICATION(self_->gtk_app), files.data(),
                           static_cast<gint>(files.size()), "");
        // The request borrows the files; the references made above are dropped here.
        for (GFile *f : files)
            g_object_unref(f);
    }
    void send(const std::string &text) const
    {
        // Made for short texts, which fit into the pipe's buffer and need no reader at that
        // moment. A failed assertion leaves only this function, not the test.
        ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closes the only write end the test has, which is what lets the application see the end of
    // the pipe.
    void end_pipe()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};
    std::string pipe_path_;
};

TEST_F(PipeOnTheCommandLine, WindowShowsAtOnceAndTheTextWhenThePipeEnds)
{
    send("# First part\n");
    open_request({pipe_path_});
    ASSERT_NE(self_->window, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(self_->window->window));
    // Gives the application time to read the first part, so that the check below would notice if
    // it were shown too early.
    run_for(200);
    EXPECT_EQ(shown(), welcome) << "a part of the pipe was shown before it ended";
    EXPECT_EQ(title(), "Orvane");

    send("\nSecond part\n");
    end_pipe();
    EXPECT_TRUE(run_until([&] { return shown() == "# First part\n\nSecond part\n"; })) << shown();
    // The title takes the last part of the path, which is the descriptor's number: for
    // /proc/self/fd/7 it is "Orvane - 7".
    EXPECT_EQ(title(), "Orvane - " + std::to_string(fds_[0]));
    EXPECT_STREQ(velto_app_get_current_path(self_), pipe_path_.c_str());
    EXPECT_EQ(self_->pipe_read, nullptr);
}

/* What the user opens meanwhile wins; the pipe's text, when it comes, is dropped. */
TEST_F(PipeOnTheCommandLine, AnOpenWhileThePipeIsReadWins)
{
    TempDir dir;
    const std::string doc = dir.write("doc.md", "# Chosen\n");
    open_request({pipe_path_});
    ASSERT_TRUE(velto_app_open_file(self_, doc.c_str()));
    // The read is given up within the open call itself, before the loop runs again.
    EXPECT_EQ(self_->pipe_read, nullptr);
    // The test still holds its own read end, so this write succeeds although the application has
    // stopped reading.
    send("# Too late\n");
    end_pipe();
    // Lets a late result arrive if one were still on its way; without this the checks would pass
    // before it had the chance.
    run_for(200);
    EXPECT_EQ(shown(), "# Chosen\n");
    EXPECT_STREQ(velto_app_get_current_path(self_), doc.c_str());
}

/* A pipe that fails passes the turn to the files after it, as a missing file does. */
TEST_F(PipeOnTheCommandLine, APipeOverTheLimitPassesOnToTheNextFile)
{
    TempDir dir;
    const std::string next = dir.write("next.md", "# Next\n");
    open_request({pipe_path_, next});
    // Writing to a pipe without readers would otherwise kill the whole test process. Ignored, the
    // signal turns into an error from write, which ends the writer's loop. The setting lasts
    // beyond this test.
    signal(SIGPIPE, SIG_IGN);
    // The pipe holds far less than this amount, so writing from the main thread would block the
    // very loop that empties it.
    std::thread writer([this] {
        const std::string block(1 << 20, 'x');
        // 65 blocks of 1 MiB make 65 MiB, one block past the limit of 64.
        for (int i = 0; i < 65; i++) {
            if (write(fds_[1], block.data(), block.size()) < 0)
                break;
        }
    });
    StderrCapture err;
    // Kept in a variable and checked after the join: leaving the test with the thread still
    // joinable would terminate the process.
    const bool shown_next = run_until([&] { return shown() == "# Next\n"; }, 20000);
    /* The writer's last block waits for a reader; with the last read end gone it fails. */
    close(fds_[0]);
    fds_[0] = -1;
    writer.join();
    EXPECT_TRUE(shown_next);
    // The wording differs from the one for regular files and gives no size: only the limit is
    // named.
    EXPECT_EQ(err.text(), "Failed to load markdown file '" + pipe_path_ +
                              "': input larger than 64 MiB\n");
    EXPECT_STREQ(velto_app_get_current_path(self_), next.c_str());
}

/* Freed while its pipe is read: the read goes with the application, its descriptor closed
 * before velto_app_free returns, and nothing reaches the freed application afterwards. */
TEST_F(PipeOnTheCommandLine, FreeingTheApplicationEndsTheRead)
{
    open_request({pipe_path_});
    ASSERT_NE(self_->pipe_read, nullptr);
    /* From here on only the application's own descriptor reads the pipe. */
    close(fds_[0]);
    fds_[0] = -1;
    signal(SIGPIPE, SIG_IGN);
    send("# Before\n");

    velto_app_free(self_);
    // A new application takes the place of the freed one, so TearDown has a live one to free, and
    // the record is not left dangling in self_.
    self_ = velto_app_new();
    // Writing fails only when no read end is left anywhere. The test closed its own above, so this
    // shows that the application's was closed as well.
    EXPECT_EQ(write(fds_[1], "x", 1), -1) << "a reader of the pipe is still open";
    // Read straight after the write, before another call can change it.
    EXPECT_EQ(errno, EPIPE);
    // Runs the loop so that a callback still queued for the freed application would fire here and
    // show itself within this test.
    run_for(100);
}

/* Something else may hold the GtkApplication past the record (a window not yet finalised, GIO):
 * an "activate" or "open" it emits then must find nothing of the freed record connected. */
TEST_F(AppTest, FreeingTheApplicationDisconnectsItsHandlers)
{
    g_autoptr(GtkApplication) held = GTK_APPLICATION(g_object_ref(self_->gtk_app));
    // Kept only to be compared with the handlers' user data; after the free it is never
    // dereferenced.
    const gpointer record = self_;
    const auto connected = [&] {
        // Finds a handler by its user data alone, whatever its signal or function, and returns 0
        // when there is none.
        return g_signal_handler_find(held, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, record);
    };
    // Without this check the one after the free would prove nothing, as it would also pass if the
    // handlers were never connected with the record.
    ASSERT_NE(connected(), 0u);
    velto_app_free(self_);
    // Keeps TearDown from freeing the same record a second time.
    self_ = nullptr;
    EXPECT_EQ(connected(), 0u);
}

TEST_F(AppTest, SettingsAreSavedWhenTheApplicationIsFreed)
{
    activate();
    // Changes the shared settings directly, with no call to save them, so that the values can
    // reach the file only through the free below.
    config->font_size = 21;
    config->window_width = 640;
    config->window_maximized = TRUE;
    velto_app_free(self_);
    self_ = nullptr;
    // Freeing also clears the program's two global pointers, so nothing can go on using the old
    // application or its settings.
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(config, nullptr);

    g_autoptr(GKeyFile) saved = g_key_file_new();
    // The file is parsed with GLib instead of the program's own loader, so a mistake made alike in
    // saving and loading would still be noticed.
    ASSERT_TRUE(g_key_file_load_from_file(saved, config_get_path(), G_KEY_FILE_NONE, nullptr));
    EXPECT_EQ(g_key_file_get_integer(saved, "Appearance", "font_size", nullptr), 21);
    EXPECT_EQ(g_key_file_get_integer(saved, "Window", "width", nullptr), 640);
    EXPECT_TRUE(g_key_file_get_boolean(saved, "Window", "maximized", nullptr));
}

} // namespace
