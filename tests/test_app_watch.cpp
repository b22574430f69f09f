// SPDX-License-Identifier: GPL-3.0-or-later
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app.h"
#include "app_session.h"
#include "config.h"
#include "editor.h"
#include "support.h"
#include "window.h"

namespace {

/* Set by the one test that needs the system to be out of inotify instances. */
bool inotify_refused = false;

} // namespace

/* GIO reaches these through the dynamic linker, which finds the program's own definitions
 * first; that is how a test makes the creation of a directory monitor fail. */
extern "C" int inotify_init1(int flags)
{
    if (inotify_refused) {
        errno = EMFILE;
        return -1;
    }
    return static_cast<int>(syscall(SYS_inotify_init1, flags));
}

extern "C" int inotify_init(void)
{
    return inotify_init1(0);
}

namespace {

using orvane_test::run_until;
using orvane_test::StderrCapture;

void write_in_place(const std::string &path, const std::string &text)
{
    const int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

/* A temporary file renamed over the document, as most editors save. */
void save_by_rename(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                    nullptr));
}

std::string paragraphs(int count)
{
    std::string text;
    for (int i = 1; i <= count; i++)
        text += "Paragraph " + std::to_string(i) + "\n\n";
    return text;
}

/* What the main loop did while a test waited. */
struct Activity {
    bool reached = false;   /* the awaited state came */
    int reloads = 0;        /* texts handed to the view by the watch */
    bool checked = false;   /* a reload timer was armed at some point */
};

class Watch : public orvane_test::AppSession {
protected:
    /* Every render the view completes passes here on its way to the window's own callback: one
     * that keeps the reader's place is a reload. */
    void SetUp() override
    {
        AppSession::SetUp();
        ASSERT_NE(editor(), nullptr);
        window_rendered_ = editor()->rendered;
        window_rendered_data_ = editor()->rendered_data;
        velto_editor_set_rendered_callback(editor(), on_rendered, this);
    }
    static void on_rendered(VeltoEditor *editor, gpointer data)
    {
        auto *watch = static_cast<Watch *>(data);
        if (velto_editor_keeps_place(editor))
            watch->reload_renders_++;
        if (watch->window_rendered_ != nullptr)
            watch->window_rendered_(editor, watch->window_rendered_data_);
    }

    VeltoEditor *editor() const { return self->editor; }
    std::string shown() const { return editor()->source_content; }
    GtkAdjustment *vadj() const
    {
        return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(editor()->text_view));
    }

    /* Runs the loop until `until` holds, then `quiet_ms` longer to catch anything that follows. */
    Activity run(const std::function<bool()> &until, int quiet_ms = 400)
    {
        Activity seen;
        const int renders_before = reload_renders_;
        auto sample = [&] { seen.checked = seen.checked || self->watch_reload_id != 0; };
        seen.reached = run_until([&] {
            sample();
            return until();
        });
        orvane_test::run_for(quiet_ms, sample);
        seen.reloads = reload_renders_ - renders_before;
        return seen;
    }
    Activity run_until_shown(const std::string &text, int quiet_ms = 400)
    {
        return run(
            [&] {
                return shown() == text && editor()->markdown_idle_id == 0 &&
                       editor()->scroll_restore_id == 0;
            },
            quiet_ms);
    }
    Activity run_quiet(int ms) { return run([] { return true; }, ms); }

    /* Opens `text` as `name` and lets the check that follows every open pass. */
    std::string open(const std::string &name, const std::string &text)
    {
        const std::string path = dir.write(name, text);
        EXPECT_TRUE(velto_app_open_file(self, path.c_str()));
        EXPECT_EQ(run_until_shown(text, 0).reloads, 0);
        EXPECT_TRUE(run_until([&] { return self->watch_reload_id == 0; }));
        return path;
    }

    /* The layout has taken the document and the scroll value has come to rest. */
    void settle()
    {
        ASSERT_TRUE(orvane_test::run_until_stable([&] {
            return std::vector{gtk_adjustment_get_upper(vadj()), gtk_adjustment_get_value(vadj())};
        }));
    }

private:
    VeltoEditorRenderedFunc window_rendered_ = nullptr;
    gpointer window_rendered_data_ = nullptr;
    int reload_renders_ = 0;
};

/* ---- Saves of every kind ---- */

struct SaveStyle {
    const char *name;
    void (*save)(const std::string &path, const std::string &text);
};

class WatchSaves : public Watch, public testing::WithParamInterface<SaveStyle> {};

const SaveStyle save_styles[] = {
    {"InPlaceBurst",
     [](const std::string &path, const std::string &text) {
         /* Three truncate-and-writes, each sooner after the last than the reload delay:
          * only the last text may show. The drafts are as long as the document, so that a
          * draft a slow machine shows after all leaves the scroll position where it was. */
         write_in_place(path, text + "# draft 1\n");
         orvane_test::run_for(100);
         write_in_place(path, text + "# draft 2\n");
         orvane_test::run_for(100);
         write_in_place(path, text);
     }},
    {"RenameOver", save_by_rename},
    {"DeleteThenRecreate",
     [](const std::string &path, const std::string &text) {
         ASSERT_EQ(g_unlink(path.c_str()), 0);
         write_in_place(path, text);
     }},
    {"BackupRename",
     [](const std::string &path, const std::string &text) {
         ASSERT_EQ(g_rename(path.c_str(), (path + "~").c_str()), 0);
         write_in_place(path, text);
     }},
};

TEST_P(WatchSaves, EachSaveReloadsOnceWithTheNewTextAtTheOldScrollPosition)
{
    const std::string path = open("doc.md", paragraphs(200));
    settle();
    for (int extra = 1; extra <= 2; extra++) {
        SCOPED_TRACE("save " + std::to_string(extra));
        gtk_adjustment_set_value(vadj(), 400.0);
        settle();
        ASSERT_DOUBLE_EQ(gtk_adjustment_get_value(vadj()), 400.0);

        const std::string text = paragraphs(200 + extra);
        GetParam().save(path, text);
        const Activity seen = run_until_shown(text);
        EXPECT_TRUE(seen.reached) << "shown: " << shown().size() << " bytes";
        EXPECT_EQ(seen.reloads, 1);
        settle();
        EXPECT_NEAR(gtk_adjustment_get_value(vadj()), 400.0, 2.0);
        EXPECT_EQ(editor()->scroll_restore_id, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Styles, WatchSaves, testing::ValuesIn(save_styles),
                         [](const testing::TestParamInfo<SaveStyle> &info) {
                             return std::string(info.param.name);
                         });

/* ---- What reloads nothing ---- */

TEST_F(Watch, OtherFilesAndUnchangedBytesReloadNothing)
{
    const std::string path = open("doc.md", "# Same\n");

    dir.write("other.md", "# Other\n");
    write_in_place(dir.file("notes.txt"), "notes");
    EXPECT_FALSE(run_quiet(400).checked) << "an event about another file counted";
    ASSERT_EQ(g_chmod(path.c_str(), 0600), 0);
    EXPECT_FALSE(run_quiet(400).checked) << "a change of attributes counted";

    write_in_place(path, "# Same\n");
    Activity seen = run_quiet(400);
    EXPECT_TRUE(seen.checked);
    EXPECT_EQ(seen.reloads, 0);
    save_by_rename(path, "# Same\n");
    seen = run_quiet(400);
    EXPECT_TRUE(seen.checked);
    EXPECT_EQ(seen.reloads, 0);

    write_in_place(path, "");
    EXPECT_EQ(run_until_shown("").reloads, 1);
}

TEST_F(Watch, DeletedDocumentStaysShownUntilItComesBack)
{
    const std::string path = open("doc.md", "# Kept\n");
    ASSERT_EQ(g_unlink(path.c_str()), 0);
    const Activity seen = run_quiet(350);
    EXPECT_TRUE(seen.checked);
    EXPECT_EQ(seen.reloads, 0);
    EXPECT_EQ(shown(), "# Kept\n");
    EXPECT_STREQ(velto_app_get_current_path(self), path.c_str());

    write_in_place(path, "# Back\n");
    EXPECT_EQ(run_until_shown("# Back\n").reloads, 1);
}

/* The repaired text is what is compared, so a document with a NUL byte is not reloaded again
 * and again by writes that change nothing. */
TEST_F(Watch, NulBytesAreRepairedWithoutCuttingTheText)
{
    const std::string path = open("doc.md", "# Start\n");
    const std::string with_nul("before\0after\n", 13);
    write_in_place(path, with_nul);
    EXPECT_EQ(run_until_shown("before\xEF\xBF\xBD" "after\n").reloads, 1);

    write_in_place(path, with_nul);
    const Activity seen = run_quiet(400);
    EXPECT_TRUE(seen.checked);
    EXPECT_EQ(seen.reloads, 0);
}

/* ---- Watch lifecycle ---- */

TEST_F(Watch, OpeningAnotherDocumentDropsThePendingReload)
{
    const std::string first = open("first.md", "# First\n");
    write_in_place(first, "# First, edited\n");
    ASSERT_TRUE(run_until([&] { return self->watch_reload_id != 0; }));

    const std::string second = open("second.md", "# Second\n");
    EXPECT_EQ(run_quiet(400).reloads, 0);
    EXPECT_EQ(shown(), "# Second\n");

    write_in_place(first, "# First, edited again\n");
    EXPECT_EQ(run_quiet(400).reloads, 0);
    EXPECT_EQ(shown(), "# Second\n");

    write_in_place(second, "# Second, edited\n");
    EXPECT_EQ(run_until_shown("# Second, edited\n").reloads, 1);
}

TEST_F(Watch, MonitorIsKeptAcrossReopensAndFailedOpens)
{
    const std::string path = open("doc.md", "# One\n");
    ASSERT_NE(self->file_monitor, nullptr);
    /* Held, so that no later monitor can be given its address. */
    g_autoptr(GFileMonitor) monitor = G_FILE_MONITOR(g_object_ref(self->file_monitor));

    write_in_place(path, "# Two\n");
    ASSERT_TRUE(velto_app_open_file(self, path.c_str()));
    EXPECT_EQ(self->file_monitor, monitor);
    EXPECT_EQ(shown(), "# Two\n");
    {
        StderrCapture err;
        EXPECT_FALSE(velto_app_open_file(self, dir.file("missing.md").c_str()));
    }
    EXPECT_EQ(self->file_monitor, monitor);

    EXPECT_FALSE(g_file_monitor_is_cancelled(monitor));

    open("other.md", "# Other\n");
    EXPECT_NE(self->file_monitor, nullptr);
    EXPECT_NE(self->file_monitor, monitor);
    EXPECT_TRUE(g_file_monitor_is_cancelled(monitor)) << "the old monitor still runs";
}

TEST_F(Watch, AutoReloadOffStopsAtOnceAndOnCatchesUp)
{
    const std::string path = open("doc.md", "# One\n");
    write_in_place(path, "# Two\n");
    ASSERT_TRUE(run_until([&] { return self->watch_reload_id != 0; }));

    config->auto_reload = FALSE;
    velto_app_update_file_watch(self);
    EXPECT_EQ(self->file_monitor, nullptr);
    EXPECT_EQ(self->watched_file, nullptr);
    EXPECT_EQ(self->watch_reload_id, 0u);
    write_in_place(path, "# Three\n");
    EXPECT_EQ(run_quiet(400).reloads, 0);
    EXPECT_EQ(shown(), "# One\n");

    config->auto_reload = TRUE;
    velto_app_update_file_watch(self);
    EXPECT_NE(self->file_monitor, nullptr);
    EXPECT_EQ(run_until_shown("# Three\n").reloads, 1);
}

TEST_F(Watch, ExplicitOpenWithAutoReloadOffReadsButDoesNotWatch)
{
    config->auto_reload = FALSE;
    const std::string path = dir.write("doc.md", "# Now\n");
    ASSERT_TRUE(velto_app_open_file(self, path.c_str()));
    EXPECT_EQ(self->file_monitor, nullptr);
    EXPECT_EQ(self->watch_reload_id, 0u);
    EXPECT_TRUE(run_until_shown("# Now\n", 0).reached);
}

TEST_F(Watch, FreeingTheApplicationRemovesThePendingReload)
{
    const std::string path = open("doc.md", "# One\n");
    write_in_place(path, "# Two\n");
    ASSERT_TRUE(run_until([&] { return self->watch_reload_id != 0; }));
    const guint pending = self->watch_reload_id;

    orvane_test::close_and_free(self);
    self = nullptr;
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, pending), nullptr);
    orvane_test::run_for(300);
}

TEST_F(Watch, MonitorThatCannotBeCreatedIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config->auto_reload = FALSE;
    const std::string path = open("doc.md", "# Unwatched\n");
    /* The child runs this test afresh, in a directory of its own; it checks the whole line
     * against its own path and passes it on for the parent to see. */
    EXPECT_EXIT(
        {
            /* Only this child process runs out of inotify instances. */
            inotify_refused = true;
            config->auto_reload = TRUE;
            std::string message;
            {
                StderrCapture err;
                velto_app_update_file_watch(self);
                message = err.text();
            }
            const std::string prefix = "Orvane: could not watch '" + path + "': ";
            const bool reported = message.size() > prefix.size() + 1 &&
                                  message.compare(0, prefix.size(), prefix) == 0 &&
                                  message.find('\n') == message.size() - 1;
            const bool kept = self->file_monitor == nullptr && self->watched_file != nullptr &&
                              shown() == "# Unwatched\n";
            fputs(message.c_str(), stderr);
            fflush(stderr);
            _exit(reported && kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Orvane: could not watch '.*/doc\\.md': .+");
}

/* ---- Where the document lives ---- */

/* Opened through a link into another directory: the edits happen beside the target. */
TEST_F(Watch, DocumentBehindASymbolicLinkReloadsWhenItsTargetChanges)
{
    g_mkdir(dir.file("notes").c_str(), 0755);
    g_mkdir(dir.file("view").c_str(), 0755);
    const std::string target = dir.write("notes/real.md", "# One\n");
    const std::string other = dir.write("notes/other.md", "# Other\n");
    const std::string link = dir.file("view/doc.md");
    ASSERT_EQ(symlink("../notes/real.md", link.c_str()), 0);
    ASSERT_TRUE(velto_app_open_file(self, link.c_str()));
    ASSERT_TRUE(run_until_shown("# One\n", 0).reached);

    write_in_place(target, "# Two\n");
    EXPECT_EQ(run_until_shown("# Two\n").reloads, 1);
    save_by_rename(target, "# Three\n");
    EXPECT_EQ(run_until_shown("# Three\n").reloads, 1);

    /* The link pointed elsewhere: the new target's text, and then its edits. */
    const std::string temporary_link = dir.file("view/doc.md.new");
    ASSERT_EQ(symlink(other.c_str(), temporary_link.c_str()), 0);
    ASSERT_EQ(g_rename(temporary_link.c_str(), link.c_str()), 0);
    EXPECT_EQ(run_until_shown("# Other\n").reloads, 1);
    write_in_place(other, "# Other, edited\n");
    EXPECT_EQ(run_until_shown("# Other, edited\n").reloads, 1);
    EXPECT_STREQ(velto_app_get_current_path(self), link.c_str());
}

/* The document's directory goes away and comes back; the watch must follow the new one. */
struct DirectoryLoss {
    const char *name;
    void (*lose)(const std::string &directory);
};

class WatchDirectoryLoss : public Watch, public testing::WithParamInterface<DirectoryLoss> {};

const DirectoryLoss directory_losses[] = {
    {"Deleted",
     [](const std::string &d) {
         ASSERT_EQ(g_unlink((d + "/doc.md").c_str()), 0);
         ASSERT_EQ(g_rmdir(d.c_str()), 0);
     }},
    {"Renamed", [](const std::string &d) { ASSERT_EQ(g_rename(d.c_str(), (d + ".old").c_str()), 0); }},
};

TEST_P(WatchDirectoryLoss, ReCreatedDirectoryIsWatchedAgain)
{
    const std::string sub = dir.file("sub");
    ASSERT_EQ(g_mkdir(sub.c_str(), 0755), 0);
    const std::string path = dir.write("sub/doc.md", "# One\n");
    ASSERT_TRUE(velto_app_open_file(self, path.c_str()));
    ASSERT_TRUE(run_until_shown("# One\n", 0).reached);
    ASSERT_TRUE(run_until([&] { return self->watch_reload_id == 0; }));

    GetParam().lose(sub);
    run_quiet(300);
    EXPECT_EQ(shown(), "# One\n");
    ASSERT_EQ(g_mkdir(sub.c_str(), 0755), 0);
    run_quiet(300);
    write_in_place(path, "# Two\n");
    EXPECT_TRUE(run_until_shown("# Two\n").reached) << "shown: " << shown();
    /* And the directory that took the old one's place stays watched. */
    write_in_place(path, "# Three\n");
    EXPECT_EQ(run_until_shown("# Three\n").reloads, 1);
}

INSTANTIATE_TEST_SUITE_P(Losses, WatchDirectoryLoss, testing::ValuesIn(directory_losses),
                         [](const testing::TestParamInfo<DirectoryLoss> &info) {
                             return std::string(info.param.name);
                         });

/* A log appended to faster than the quiet spell still shows its new text while it grows. */
TEST_F(Watch, FileAppendedToWithoutPauseStillReloads)
{
    const std::string path = open("log.md", "start\n");
    std::string text = "start\n";
    int reloads_while_writing = 0;
    for (int i = 0; i < 30; i++) {
        text += "line " + std::to_string(i) + "\n";
        write_in_place(path, text);
        reloads_while_writing += run_quiet(100).reloads;
    }
    /* Thirty writes a tenth of a second apart last three seconds: a reload at the latest one
     * second after the first unhandled change gives at least two while they go on. */
    EXPECT_GE(reloads_while_writing, 2);
    EXPECT_TRUE(run_until_shown(text).reached);
}

/* ---- While a dialog is open ---- */

struct DialogVisit {
    std::function<void(GtkDialog *)> inside;
    gint response;
    guint poll_id;
    bool ran;
};

gboolean on_dialog_poll(gpointer data)
{
    auto *visit = static_cast<DialogVisit *>(data);
    GtkDialog *dialog = nullptr;
    g_autoptr(GList) toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l != nullptr && dialog == nullptr; l = l->next) {
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            dialog = GTK_DIALOG(l->data);
    }
    if (dialog == nullptr)
        return G_SOURCE_CONTINUE;
    visit->poll_id = 0;
    visit->inside(dialog);
    visit->ran = true;
    gtk_dialog_response(dialog, visit->response);
    return G_SOURCE_REMOVE;
}

/* Runs `bring_up`, which returns once the dialog it runs is answered: `inside` runs from that
 * dialog's own main loop, and then the dialog gets `response`. False when no dialog showed. */
bool inside_dialog(const std::function<void()> &bring_up,
                   std::function<void(GtkDialog *)> inside, gint response)
{
    DialogVisit visit{std::move(inside), response, 0, false};
    visit.poll_id = g_timeout_add(20, on_dialog_poll, &visit);
    bring_up();
    g_clear_handle_id(&visit.poll_id, g_source_remove);
    return visit.ran;
}

/* The window's dialogs run a main loop of their own (gtk_dialog_run) for as long as they are
 * open; the watch must go on working inside it. */
struct DialogCase {
    const char *name;
    GtkWidget *VeltoWindow::*button; /* the command that brings the dialog up */
    GType (*kind)();
    bool deleted_first; /* the document is gone, so that Reload fails and says so in a dialog */
    GtkResponseType answer;
};

class WatchUnderDialog : public Watch, public testing::WithParamInterface<DialogCase> {};

const DialogCase dialog_cases[] = {
    {"OpenChooser", &VeltoWindow::btn_open, gtk_file_chooser_dialog_get_type, false,
     GTK_RESPONSE_CANCEL},
    {"ReloadFailedMessage", &VeltoWindow::btn_refresh, gtk_message_dialog_get_type, true,
     GTK_RESPONSE_CLOSE},
};

TEST_P(WatchUnderDialog, ChangeReloadsWhileTheDialogIsOpen)
{
    const DialogCase &c = GetParam();
    const std::string path = open("doc.md", "# Before\n");
    StderrCapture err;
    if (c.deleted_first) {
        ASSERT_EQ(g_unlink(path.c_str()), 0);
        ASSERT_TRUE(run_until([&] { return self->watch_reload_id != 0; }));
        ASSERT_TRUE(run_until([&] { return self->watch_reload_id == 0; }));
    }

    Activity inside;
    const bool showed = inside_dialog(
        [&] { gtk_button_clicked(GTK_BUTTON(self->window->*c.button)); },
        [&](GtkDialog *dialog) {
            EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(dialog, c.kind()))
                << G_OBJECT_TYPE_NAME(dialog);
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
            write_in_place(path, "# After\n");
            inside = run_until_shown("# After\n");
        },
        c.answer);
    ASSERT_TRUE(showed) << "no dialog showed";
    EXPECT_TRUE(inside.reached) << "shown: " << shown();
    EXPECT_EQ(inside.reloads, 1);

    /* Answered and gone, the dialog leaves the document and its watch as they were. */
    EXPECT_EQ(shown(), "# After\n");
    EXPECT_STREQ(velto_app_get_current_path(self), path.c_str());
    write_in_place(path, "# Later\n");
    EXPECT_EQ(run_until_shown("# Later\n").reloads, 1);
    EXPECT_EQ(err.text(), c.deleted_first ? "Failed to load markdown file '" + path +
                                                "': Failed to open file “" + path +
                                                "”: No such file or directory\n"
                                          : "");
}

INSTANTIATE_TEST_SUITE_P(Dialogs, WatchUnderDialog, testing::ValuesIn(dialog_cases),
                         [](const testing::TestParamInfo<DialogCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- Bad replacements ---- */

/* A regular file that not even root may open for reading: the kernel's write-only settings check
 * their mode bits for root as well, which a file of mode 0 does not. */
constexpr const char *refused_to_everyone = "/proc/sys/vm/drop_caches";

struct Replacement {
    const char *name;
    void (*replace)(const std::string &path);
    /* What is said, once: only the growth, as the others pass within a save. */
    const char *said = "";
};

class WatchBadInput : public Watch, public testing::WithParamInterface<Replacement> {};

const Replacement replacements[] = {
    {"Directory",
     [](const std::string &path) {
         ASSERT_EQ(g_unlink(path.c_str()), 0);
         ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
     }},
    {"Fifo",
     [](const std::string &path) {
         ASSERT_EQ(g_unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     }},
    {"DeviceBehindSymlink",
     [](const std::string &path) {
         ASSERT_EQ(g_unlink(path.c_str()), 0);
         ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
     }},
    {"DanglingSymlink",
     [](const std::string &path) {
         ASSERT_EQ(g_unlink(path.c_str()), 0);
         ASSERT_EQ(symlink((path + ".gone").c_str(), path.c_str()), 0);
     }},
    /* Sparse, so the test writes almost nothing to disk. */
    {"GrownTo100MB",
     [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 100 * 1024 * 1024), 0); },
     "file is 100.0 MiB (104857600 bytes), over the 64 MiB limit"},
    {"Unreadable",
     [](const std::string &path) {
         ASSERT_EQ(g_unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(refused_to_everyone, path.c_str()), 0);
         /* Checked, not assumed: a system that let this user read it would test nothing. */
         const int fd = g_open(path.c_str(), O_RDONLY, 0);
         const int saved_errno = errno;
         ASSERT_EQ(fd, -1);
         ASSERT_EQ(saved_errno, EACCES);
     }},
};

TEST_P(WatchBadInput, LastGoodTextStaysAndTheWatchRecovers)
{
    const std::string path = open("doc.md", "# Good\n");
    StderrCapture err;
    GetParam().replace(path);
    const Activity seen = run_quiet(400);
    EXPECT_TRUE(seen.checked);
    EXPECT_EQ(seen.reloads, 0);
    EXPECT_EQ(shown(), "# Good\n");
    const std::string said = *GetParam().said == '\0'
                                 ? std::string()
                                 : "Failed to load markdown file '" + path + "': " +
                                       GetParam().said + "\n";
    EXPECT_EQ(err.text(), said);
    if (!said.empty()) {
        /* Growing on, it is not said again. */
        ASSERT_EQ(truncate(path.c_str(), 110 * 1024 * 1024), 0);
        EXPECT_TRUE(orvane_test::run_until([&] { return self->watch_reload_id != 0; }));
        run_quiet(400);
        EXPECT_EQ(err.text(), said);
    }

    /* The replacement goes and a document takes its place again. */
    ASSERT_TRUE(g_rmdir(path.c_str()) == 0 || g_unlink(path.c_str()) == 0);
    write_in_place(path, "# Better\n");
    EXPECT_EQ(run_until_shown("# Better\n").reloads, 1);
}

INSTANTIATE_TEST_SUITE_P(Replacements, WatchBadInput, testing::ValuesIn(replacements),
                         [](const testing::TestParamInfo<Replacement> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
