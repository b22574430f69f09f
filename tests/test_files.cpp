// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "files.h"
#include "support.h"

using namespace orvane_test;

namespace {

// The target text goes into the link as given, without a check that it exists, so dangling links
// and loops can be made in any order. A failed assertion returns from this helper alone; the
// calling test goes on.
void link_at(const std::string &target, const std::string &where)
{
    ASSERT_EQ(symlink(target.c_str(), where.c_str()), 0) << where;
}

/* ---- Links --------------------------------------------------------------------------------- */

TEST(ResolveLinks, FollowsEveryLinkToTheFileAtTheEnd)
{
    TempDir dir;
    // The temporary directory may itself be reached through a link. Expected results are therefore
    // built on its real path, while the inputs keep the path as the directory object gives it.
    g_autofree gchar *real_dir = realpath(dir.path().c_str(), nullptr);
    const std::string root = real_dir;
    const std::string file = dir.write("file.ini", "x");
    ASSERT_EQ(g_mkdir(dir.file("sub").c_str(), 0755), 0);
    dir.write("sub/inner.ini", "y");
    link_at(file, dir.file("absolute"));
    link_at("file.ini", dir.file("relative"));
    link_at("relative", dir.file("chain"));
    link_at("not-made-yet.ini", dir.file("dangling"));
    // Gives one directory two names, so a case can put the link in the middle of a path instead of
    // at its end.
    link_at("sub", dir.file("linked-dir"));
    /* Relative to the directory the link is really in: ".." from sub is the top, not the
     * directory the linked name was reached through. */
    link_at("../file.ini", dir.file("sub/up"));
    // The two links point at each other, so following either one comes back to where it began and
    // no file is ever reached.
    link_at("loop-b", dir.file("loop-a"));
    link_at("loop-a", dir.file("loop-b"));
    /* Forty links are the kernel's limit: the 40th still resolves, the 41st does not. */
    for (int i = 1; i <= 41; i++)
        link_at(i == 1 ? "file.ini" : "hop" + std::to_string(i - 1),
                dir.file("hop" + std::to_string(i)));

    // Each resolved path is on the real root except for the missing directory: there the path is
    // expected back just as it was passed in, since it is built from dir.file on both sides.
    const struct {
        const char *what;
        std::string path;
        std::string resolved; /* empty: refused as a loop */
    } cases[] = {
        {"a plain file", file, root + "/file.ini"},
        {"an absolute link", dir.file("absolute"), root + "/file.ini"},
        {"a relative link", dir.file("relative"), root + "/file.ini"},
        {"a chain of links", dir.file("chain"), root + "/file.ini"},
        {"a dangling link", dir.file("dangling"), root + "/not-made-yet.ini"},
        {"a missing file", dir.file("missing.ini"), root + "/missing.ini"},
        {"a linked directory", dir.file("linked-dir/inner.ini"), root + "/sub/inner.ini"},
        {"a relative link in a linked directory", dir.file("linked-dir/up"), root + "/file.ini"},
        {"a missing directory", dir.file("gone/x.ini"), dir.file("gone/x.ini")},
        {"forty links", dir.file("hop40"), root + "/file.ini"},
        {"forty-one links", dir.file("hop41"), ""},
        {"a loop", dir.file("loop-a"), ""},
        {"the root", "/", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that every case starts with no error set; GLib expects the
        // error pointer to be null when a call begins.
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *resolved = files_resolve_links(c.path.c_str(), &error);
        if (c.resolved.empty()) {
            EXPECT_EQ(resolved, nullptr);
            EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_LOOP));
        } else {
            EXPECT_STREQ(resolved, c.resolved.c_str());
            EXPECT_EQ(error, nullptr);
        }
    }
}

/* ---- Reading within a limit ---------------------------------------------------------------- */

struct Read {
    FileRead found;
    std::string bytes;
};

Read read_within(const std::string &path, gsize limit)
{
    Read r{};
    // Filled beforehand so that the cases expecting empty bytes prove something: a read that is
    // refused or fails has to clear the caller's buffer, not just leave it alone.
    r.bytes = "left from before";
    r.found = files_read_within(path.c_str(), limit, &r.bytes);
    return r;
}

// The limit is inclusive. Ten bytes pass with a limit of 10, but with 9 they are refused as too
// large, with no bytes handed over and the real size of 10 reported. The other cases expect a size
// of 0, a successful read included.
TEST(ReadWithin, ReadsOnlyARegularFileWithinTheLimit)
{
    TempDir dir;
    const std::string ten = dir.write("ten", "0123456789");
    const std::string empty = dir.write("empty", "");
    link_at(ten, dir.file("link"));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    link_at(fifo, dir.file("link-to-fifo"));
    // A device that supplies bytes without end, so it has to be refused for its kind; reading
    // until end of file would not finish.
    link_at("/dev/zero", dir.file("zero"));
    /* Opens, then fails to read; as root, permissions cannot make such a file. */
    link_at("/proc/self/mem", dir.file("mem"));
    const struct {
        const char *what;
        std::string path;
        gsize limit;
        FileReadOutcome outcome;
        std::string bytes;
        // These defaults let a row name a size or an errno value just where one is expected; the
        // remaining rows check that both stay 0.
        goffset size = 0;
        int error_number = 0;
    } cases[] = {
        {"a file within the limit", ten, 100, FileReadOutcome::read, "0123456789"},
        {"a file exactly at the limit", ten, 10, FileReadOutcome::read, "0123456789"},
        {"a file one byte over", ten, 9, FileReadOutcome::too_large, "", 10},
        {"an empty file", empty, 0, FileReadOutcome::read, ""},
        {"a link to a file", dir.file("link"), 100, FileReadOutcome::read, "0123456789"},
        {"a missing file", dir.file("missing"), 100, FileReadOutcome::missing, "", 0, ENOENT},
        {"a file as a directory", ten + "/below", 100, FileReadOutcome::missing, "", 0, ENOTDIR},
        /* No writer ever comes: a blocking open would never return. */
        {"a FIFO", fifo, 100, FileReadOutcome::not_regular, ""},
        {"a link to a FIFO", dir.file("link-to-fifo"), 100, FileReadOutcome::not_regular, ""},
        {"a device", dir.file("zero"), 100, FileReadOutcome::not_regular, ""},
        {"a directory", dir.path(), 100, FileReadOutcome::not_regular, ""},
        {"a file that fails to read", dir.file("mem"), 100, FileReadOutcome::read_failed, "", 0,
         EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = read_within(c.path, c.limit);
        EXPECT_EQ(r.found.outcome, c.outcome);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_EQ(r.found.size, c.size);
        EXPECT_EQ(r.found.error_number, c.error_number);
    }
}

/* ---- Saving -------------------------------------------------------------------------------- */

class Saving : public testing::Test {
protected:
    // Both directories exist before this runs and outlive TearDown, so the variable does not point
    // at a removed directory. State has a directory of its own, which keeps whatever is stored
    // there out of the listings the tests make of dir.
    void SetUp() override { g_setenv("XDG_STATE_HOME", state.path().c_str(), TRUE); }
    void TearDown() override { g_unsetenv("XDG_STATE_HOME"); }
    TempDir state;
    TempDir dir;
};

TEST_F(Saving, ReplacesTheFileAndLeavesNothingBeside)
{
    const std::string target = dir.write("settings.ini", "old\n");
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "without the lock");
        // Starts empty, and in the second round stays so: the save then gets a null lock and must
        // still succeed. Being local to the loop, the lock from the first round is released before
        // the second begins.
        FilesSaveLockHeld lock(nullptr, files_save_lock_release);
        if (locked)
            lock = files_save_lock_take();
        ASSERT_EQ(lock != nullptr, locked);
        // The text differs between rounds, so the second cannot pass on what the first one wrote.
        const std::string text = locked ? "new\n" : "newer\n";
        g_autoptr(GError) error = nullptr;
        EXPECT_TRUE(
            files_replace_contents(target.c_str(), text.data(), text.size(), lock.get(), &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(read_file(target), text);
        EXPECT_EQ(directory_entries(dir.path()), "settings.ini");
    }
    g_autoptr(GError) error = nullptr;
    const std::string nowhere = dir.file("gone/settings.ini");
    EXPECT_FALSE(files_replace_contents(nowhere.c_str(), "x", 1, nullptr, &error));
    ASSERT_NE(error, nullptr);
    // Finding the text at position 0 makes this a prefix test. It stops at the dot after the
    // target's name because the rest of the temporary file's name varies.
    EXPECT_EQ(std::string(error->message).rfind("Failed to create file “" + nowhere + ".", 0), 0u)
        << error->message;
    EXPECT_EQ(directory_entries(dir.path()), "settings.ini");
}

/* One process at a time holds the lock; another waits a moment for it and then goes on
 * without it rather than freeze. */
TEST_F(Saving, TheLockIsHeldByOneProcessAtATime)
{
    FilesSaveLockHeld held = files_save_lock_take();
    ASSERT_NE(held, nullptr);
    // Carries the child's verdict back, since a failed expectation in the forked child would not
    // be counted in this process.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        const gint64 start = g_get_monotonic_time();
        FilesSaveLockHeld second = files_save_lock_take();
        const gint64 waited_ms = (g_get_monotonic_time() - start) / 1000;
        // GLib's clock counts microseconds, hence the division by 1000 above. Giving up after 500
        // ms yields 'y'; giving up after 100 ms, or getting the lock at all, yields 'n'.
        const char verdict = second == nullptr && waited_ms >= 400 && waited_ms < 3000 ? 'y' : 'n';
        // Leaves without running destructors, so the child's copies of the held lock and the
        // temporary directories are not cleaned up under the parent.
        _exit(write(report[1], &verdict, 1) == 1 ? 0 : 1);
    }
    char verdict = 0;
    EXPECT_EQ(read(report[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y') << "the lock was had twice, or the wait was not bounded";
    waitpid(child, nullptr, 0);
    // Released only once the child has finished, so the lock was held for the whole of its wait.
    held.reset();
    EXPECT_NE(files_save_lock_take(), nullptr) << "released, it is free again";
    close(report[0]);
    close(report[1]);
}

/* A save killed in the middle leaves its temporary file; the next save removes it, and only it:
 * files of the user's that merely look like one stay. */
TEST_F(Saving, TheNextSaveRemovesWhatAKilledSaveLeft)
{
    const std::string target = dir.write("settings.ini", "old\n");
    const std::vector<std::string> users = {"settings.ini.backup", "settings.ini.Ab12Cd",
                                            "settings.ini.bak"};
    for (const std::string &name : users)
        dir.write(name, "the user's " + name + "\n");
    // Names are in byte order: the capital A sorts before the small b, and "backup" before "bak"
    // because c comes before k.
    const std::string expected =
        "settings.ini settings.ini.Ab12Cd settings.ini.backup settings.ini.bak";
    /* Large enough that a kill a few milliseconds in finds the save under way. */
    const std::string big(8 << 20, 'x');
    int killed_mid_save = 0;
    for (int round = 0; round < 20; round++) {
        // Empties the stdio buffers first, so the child does not inherit a copy of output still
        // waiting to be written.
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            // Saves over and over until killed, so the child never returns into the test's own
            // code.
            for (;;) {
                FilesSaveLockHeld lock = files_save_lock_take();
                files_replace_contents(target.c_str(), big.data(), big.size(), lock.get(),
                                       nullptr);
            }
        }
        // Picks a delay from 2 ms to just under 30 ms, so the kills land at different points of a
        // save.
        g_usleep(static_cast<gulong>(g_random_int_range(2000, 30000)));
        kill(child, SIGKILL);
        // Waits until the child is really gone; before that it could still hold the lock or change
        // the directory being listed.
        waitpid(child, nullptr, 0);
        // Any name beyond the expected four is a temporary file left by the kill. A kill that
        // falls between saves leaves none and is not counted.
        if (directory_entries(dir.path()) != expected)
            killed_mid_save++;

        // Held until the end of the round and then released, so the next child can take it.
        FilesSaveLockHeld lock = files_save_lock_take();
        ASSERT_NE(lock, nullptr) << "a killed process keeps no lock";
        ASSERT_TRUE(files_replace_contents(target.c_str(), "new\n", 4, lock.get(), nullptr));
        EXPECT_EQ(directory_entries(dir.path()), expected) << "round " << round;
        const std::string text = read_file(target);
        EXPECT_EQ(text, "new\n");
    }
    // Without this the test would also pass if every kill had missed, as there would have been
    // nothing to remove.
    EXPECT_GT(killed_mid_save, 0) << "no kill landed in a save: the test proved nothing";
    // The listings above compare names alone; this shows that the contents were left as they were
    // too.
    for (const std::string &name : users)
        EXPECT_EQ(read_file(dir.file(name)), "the user's " + name + "\n");
}

} // namespace
