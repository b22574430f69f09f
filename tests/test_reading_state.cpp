// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "reading_state.h"
#include "support.h"

using namespace orvane_test;

namespace {

using Positions = std::unique_ptr<ReadingPositions, decltype(&reading_state_free)>;

Positions load()
{
    return Positions(reading_state_load(), reading_state_free);
}

/* The places the file holds, by key, as "offset;time". */
std::map<std::string, std::string> places_in(const std::string &file)
{
    std::map<std::string, std::string> places;
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr))
        return places;
    g_auto(GStrv) names = g_key_file_get_keys(keys, "Positions", nullptr, nullptr);
    for (gchar **name = names; name != nullptr && *name != nullptr; name++) {
        g_autofree gchar *value = g_key_file_get_value(keys, "Positions", *name, nullptr);
        places[*name] = value;
    }
    return places;
}

class ReadingState : public testing::Test {
protected:
    void SetUp() override
    {
        g_setenv("XDG_STATE_HOME", state.path().c_str(), TRUE);
        ASSERT_EQ(g_mkdir(state.file("orvane").c_str(), 0700), 0);
    }
    void TearDown() override { g_unsetenv("XDG_STATE_HOME"); }

    std::string file() const { return state.file("orvane/positions"); }
    void write(const std::string &text) const { state.write("orvane/positions", text); }

    TempDir state;
};

TEST_F(ReadingState, PlacesAreKeptAcrossASaveAndALoad)
{
    Positions first = load();
    EXPECT_EQ(reading_state_get_position(first.get(), "/docs/a.md"), -1);
    reading_state_set_position(first.get(), "/docs/a.md", 120);
    reading_state_set_position(first.get(), "/docs/b.md", 7);
    reading_state_set_position(first.get(), "/docs/a.md", 130);
    EXPECT_EQ(reading_state_get_position(first.get(), "/docs/a.md"), 130);
    ASSERT_TRUE(reading_state_save(first.get()));
    EXPECT_EQ(places_in(file()).size(), 2u);

    Positions second = load();
    EXPECT_EQ(reading_state_get_position(second.get(), "/docs/a.md"), 130);
    EXPECT_EQ(reading_state_get_position(second.get(), "/docs/b.md"), 7);

    /* A save with nothing new, as at the first document of a window, leaves the file alone. */
    struct stat before, after;
    ASSERT_EQ(stat(file().c_str(), &before), 0);
    EXPECT_TRUE(reading_state_save(second.get()));
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    reading_state_set_choice(second.get(), READING_CHOICE_MARK_CHANGES, FALSE);
    EXPECT_TRUE(reading_state_save(second.get()));
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "a choice of the reader's is new";
    EXPECT_FALSE(reading_state_get_choice(load().get(), READING_CHOICE_MARK_CHANGES));
}

/* Each choice starts as the file holds it (or its default), and a save writes the choices this
 * window made over the file's and leaves the others as another window wrote them. */
TEST_F(ReadingState, ChoicesAreKeptEachAsTheWindowThatMadeItSetIt)
{
    Positions fresh = load();
    EXPECT_TRUE(reading_state_get_choice(fresh.get(), READING_CHOICE_MARK_CHANGES));
    EXPECT_FALSE(reading_state_get_choice(fresh.get(), READING_CHOICE_READABLE_WIDTH));
    Positions one = load();
    Positions other = load();
    reading_state_set_choice(one.get(), READING_CHOICE_READABLE_WIDTH, TRUE);
    reading_state_set_choice(other.get(), READING_CHOICE_MARK_CHANGES, FALSE);
    EXPECT_TRUE(reading_state_save(one.get()));
    EXPECT_TRUE(reading_state_save(other.get()));
    Positions after = load();
    EXPECT_FALSE(reading_state_get_choice(after.get(), READING_CHOICE_MARK_CHANGES));
    EXPECT_TRUE(reading_state_get_choice(after.get(), READING_CHOICE_READABLE_WIDTH));
}

/* A clock that was wrong once dated 500 places in 2300: they count as now, so a place noted
 * later is newer than all of them and is kept, and one of them goes. */
TEST_F(ReadingState, PlacesDatedInTheFutureCountAsNow)
{
    std::string text = "[Positions]\n";
    for (int i = 0; i < READING_POSITIONS_MAX; i++)
        text += "/old/doc" + std::to_string(i) + ".md=" + std::to_string(i) +
                ";10413792000000000\n";
    write(text);
    Positions positions = load();
    EXPECT_EQ(reading_state_get_position(positions.get(), "/old/doc3.md"), 3);
    reading_state_set_position(positions.get(), "/new.md", 42);
    ASSERT_TRUE(reading_state_save(positions.get()));

    const auto places = places_in(file());
    EXPECT_EQ(places.size(), static_cast<gsize>(READING_POSITIONS_MAX));
    ASSERT_EQ(places.count("/new.md"), 1u);
    const gint64 now = g_get_real_time();
    for (const auto &[key, value] : places) {
        const gint64 used = g_ascii_strtoll(value.substr(value.find(';') + 1).c_str(), nullptr, 10);
        EXPECT_LE(used, now) << key;
    }
    EXPECT_EQ(reading_state_get_position(load().get(), "/new.md"), 42);
}

/* Only the newest five hundred of a larger file are kept, when read as well as when written. */
TEST_F(ReadingState, AtMostFiveHundredPlacesTheNewestKept)
{
    std::string text = "[Positions]\n";
    for (int i = 1; i <= 600; i++)
        text += "/doc" + std::to_string(i) + ".md=" + std::to_string(i) + ";" +
                std::to_string(1000 + i) + "\n";
    write(text);
    Positions positions = load();
    EXPECT_EQ(reading_state_get_position(positions.get(), "/doc100.md"), -1);
    EXPECT_EQ(reading_state_get_position(positions.get(), "/doc101.md"), 101);
    reading_state_set_position(positions.get(), "/new.md", 1);
    ASSERT_TRUE(reading_state_save(positions.get()));
    const auto places = places_in(file());
    EXPECT_EQ(places.size(), static_cast<gsize>(READING_POSITIONS_MAX));
    for (const char *gone : {"/doc100.md", "/doc101.md"})
        EXPECT_EQ(places.count(gone), 0u) << gone;
    for (const char *kept : {"/doc102.md", "/doc600.md", "/new.md"})
        EXPECT_EQ(places.count(kept), 1u) << kept;
}

/* A key that does not decode names no document: it is dropped when read, and the save writes
 * neither it nor an empty key (which GLib refuses with a critical). */
TEST_F(ReadingState, KeysThatDoNotDecodeAreDropped)
{
    write("[Positions]\nbad%zz=1;2\nnul%00byte=3;4\n%=5;6\n/good%20one.md=9;10\n");
    StderrCapture err;
    Positions positions = load();
    EXPECT_EQ(reading_state_get_position(positions.get(), "/good one.md"), 9);
    reading_state_set_position(positions.get(), "/another.md", 1);
    ASSERT_TRUE(reading_state_save(positions.get()));
    const std::map<std::string, std::string> expected_keys = {{"/another.md", ""},
                                                              {"/good%20one.md", ""}};
    std::map<std::string, std::string> keys = places_in(file());
    for (auto &[key, value] : keys)
        value.clear();
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(err.text(), "");
}

/* What stands in the file's place decides what is read, what is said (once, however many saves
 * follow) and what becomes of it; the places of the session are kept in memory either way. */
TEST_F(ReadingState, AFileThatCannotBeUsedIsSaidOnceAndLeftOrReplaced)
{
    enum class Fate { left, replaced };
    const auto not_regular = [](const std::string &f) {
        return "Orvane: reading positions file '" + f +
               "' is not a regular file; leaving it as it is, so places are kept only until Orvane "
               "quits";
    };
    const struct {
        const char *what;
        std::function<void(const std::string &file)> make;
        std::function<std::string(const std::string &file)> line; /* empty: nothing is said */
        Fate fate;
    } cases[] = {
        /* No writer ever comes: a blocking open would stop the start for ever. */
        {"a FIFO", [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
         not_regular,
         Fate::left},
        {"a link to a device",
         [](const std::string &f) { ASSERT_EQ(symlink("/dev/zero", f.c_str()), 0); },
         not_regular,
         Fate::left},
        {"a directory", [](const std::string &f) { ASSERT_EQ(g_mkdir(f.c_str(), 0700), 0); },
         not_regular,
         Fate::left},
        /* Opens, then fails to read; as root, permissions cannot make such a file. */
        {"a file that cannot be read",
         [](const std::string &f) { ASSERT_EQ(symlink("/proc/self/mem", f.c_str()), 0); },
         [](const std::string &f) {
             return "Orvane: could not read reading positions file '" + f +
                    "': Input/output error; leaving it as it is, so places are kept only until "
                    "Orvane quits";
         },
         Fate::left},
        {"a loop of links",
         [](const std::string &f) { ASSERT_EQ(symlink(f.c_str(), f.c_str()), 0); },
         [](const std::string &f) {
             return "Orvane: could not read reading positions file: '" + f +
                    "': Too many levels of symbolic links; leaving it as it is, so places are "
                    "kept only until Orvane quits";
         },
         Fate::left},
        /* Sparse: two mebibytes of nothing cost no disk. */
        {"a file over 1 MiB",
         [](const std::string &f) {
             ASSERT_TRUE(g_file_set_contents(f.c_str(), "[Positions]\n/x.md=1;2\n", -1, nullptr));
             ASSERT_EQ(truncate(f.c_str(), 2 * 1024 * 1024), 0);
         },
         [](const std::string &f) {
             return "Orvane: reading positions file '" + f +
                    "' is larger than 1 MiB; the next save replaces it";
         },
         Fate::replaced},
        {"garbage",
         [](const std::string &f) {
             ASSERT_TRUE(g_file_set_contents(f.c_str(), "\x7f" "ELF\n[Positions\n", -1, nullptr));
         },
         [](const std::string &f) {
             return "Orvane: reading positions file '" + f +
                    "' could not be parsed; the next save replaces it";
         },
         Fate::replaced},
        {"nothing at all", [](const std::string &) {}, nullptr, Fate::replaced},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string f = file();
        c.make(f);
        struct stat before;
        const bool existed = lstat(f.c_str(), &before) == 0;
        {
            StderrCapture err;
            Positions positions = load();
            EXPECT_EQ(reading_state_get_position(positions.get(), "/x.md"), -1);
            reading_state_set_position(positions.get(), "/doc.md", 11);
            EXPECT_EQ(reading_state_save(positions.get()), c.fate == Fate::replaced);
            reading_state_set_position(positions.get(), "/other.md", 22);
            EXPECT_EQ(reading_state_save(positions.get()), c.fate == Fate::replaced);
            EXPECT_EQ(reading_state_get_position(positions.get(), "/doc.md"), 11);
            EXPECT_EQ(reading_state_get_position(positions.get(), "/other.md"), 22);
            EXPECT_EQ(err.text(), c.line ? c.line(f) + "\n" : "");
        }
        struct stat after;
        ASSERT_EQ(lstat(f.c_str(), &after) == 0, existed || c.fate == Fate::replaced);
        if (c.fate == Fate::left) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was replaced";
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            const auto places = places_in(f);
            EXPECT_EQ(places.size(), 2u);
            EXPECT_EQ(places.count("/doc.md"), 1u);
            EXPECT_EQ(places.count("/other.md"), 1u);
        }
        /* Whatever it was, it goes before the next case. */
        g_autofree gchar *quoted = g_shell_quote(f.c_str());
        ASSERT_EQ(system(("rm -rf " + std::string(quoted)).c_str()), 0);
    }
}

/* A dotfile manager may link the file elsewhere: the save goes to the file at the end of the
 * links, which stay links. */
TEST_F(ReadingState, ALinkedFileIsWrittenThroughToItsTarget)
{
    TempDir elsewhere;
    const std::string target = elsewhere.file("places");
    ASSERT_EQ(symlink("../hop", file().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), state.file("hop").c_str()), 0);
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "the target exists" : "the link dangles");
        if (exists)
            elsewhere.write("places", "[Positions]\n/kept.md=5;10\n");
        StderrCapture err;
        Positions positions = load();
        reading_state_set_position(positions.get(), "/doc.md", 3);
        ASSERT_TRUE(reading_state_save(positions.get()));
        EXPECT_EQ(err.text(), "");
        g_autofree gchar *link = g_file_read_link(file().c_str(), nullptr);
        EXPECT_STREQ(link, "../hop");
        const auto places = places_in(target);
        EXPECT_EQ(places.count("/doc.md"), 1u);
        EXPECT_EQ(places.count("/kept.md"), exists ? 1u : 0u);
    }
}

/* Two windows closed at the same moment, each with a place of its own: both are kept. */
TEST_F(ReadingState, TwoProcessesSavingAtOnceLoseNoPlace)
{
    constexpr int rounds = 30;
    for (int round = 0; round < rounds; round++) {
        int ready[2], go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        pid_t children[2];
        for (int who = 0; who < 2; who++) {
            children[who] = fork();
            if (children[who] == 0) {
                close(go[1]);
                ReadingPositions *positions = reading_state_load();
                const std::string doc = "/round" + std::to_string(round) + "/" + "ab"[who] + ".md";
                reading_state_set_position(positions, doc.c_str(), round * 10 + who);
                char c = 'r';
                char wait_for = 0;
                /* Both have read the file before either saves. */
                if (::write(ready[1], &c, 1) != 1 || read(go[0], &wait_for, 1) != 0)
                    _exit(2);
                _exit(reading_state_save(positions) ? 0 : 1);
            }
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        /* Closed, the pipe wakes both at once. */
        close(go[1]);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        for (int fd : {ready[0], ready[1], go[0]})
            close(fd);
        Positions positions = load();
        for (int who = 0; who < 2; who++) {
            const std::string doc = "/round" + std::to_string(round) + "/" + "ab"[who] + ".md";
            EXPECT_EQ(reading_state_get_position(positions.get(), doc.c_str()), round * 10 + who)
                << doc << " was lost";
        }
    }
    EXPECT_EQ(places_in(file()).size(), 2u * rounds);
}

} // namespace
