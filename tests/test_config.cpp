// SPDX-License-Identifier: GPL-3.0-or-later
#include <initializer_list>
#include <memory>
#include <string>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "config.h"
#include "support.h"

using namespace orvane_test;

namespace {

// What config_save writes for a record that still holds its defaults. Tests compare it byte for
// byte, so key order, the blank line between groups and the final newline all count. It has 5 + 3
// + 4 + 2 = 14 keys; line_numbers is a field of the record but has no key here.
constexpr const char default_file_text[] = "[Window]\n"
                                           "x=-1\n"
                                           "y=-1\n"
                                           "width=600\n"
                                           "height=700\n"
                                           "maximized=false\n"
                                           "\n"
                                           "[Appearance]\n"
                                           "font_family=Cantarell\n"
                                           "font_size=16\n"
                                           "theme=dark\n"
                                           "\n"
                                           "[Markdown]\n"
                                           "h1_color=#61AFEF\n"
                                           "h2_color=#C678DD\n"
                                           "h3_color=#E5C07B\n"
                                           "list_bullet_color=#61AFEF\n"
                                           "\n"
                                           "[Editor]\n"
                                           "word_wrap=true\n"
                                           "auto_reload=true\n";

using Config = std::unique_ptr<VeltoConfig, decltype(&config_free)>;

// The deleter's type is a plain function pointer, so each Config has to be handed config_free when
// it is built. Going through this helper keeps that in one place and ties the record's release to
// scope, also when a fatal assertion leaves a test early.
Config new_record()
{
    return Config(config_new(), config_free);
}

// Text fields own GLib heap memory. The old string is freed before the new one is copied, so value
// must not point into the field being replaced. Assigning a literal directly would make a later
// g_free release memory that was never allocated.
void set_text(gchar **field, const char *value)
{
    g_free(*field);
    *field = g_strdup(value);
}

/* Every field, so a comparison shows at once which one went wrong. */
std::string describe(const VeltoConfig *c)
{
    g_autofree gchar *text = g_strdup_printf(
        "window %d,%d %dx%d maximized=%d\nfont '%s' %d theme '%s'\n"
        "colours '%s' '%s' '%s' '%s'\nline_numbers=%d word_wrap=%d auto_reload=%d\n",
        c->window_x, c->window_y, c->window_width, c->window_height, c->window_maximized,
        c->font_family, c->font_size, c->theme, c->h1_color, c->h2_color, c->h3_color,
        c->list_bullet_color, c->line_numbers, c->word_wrap, c->auto_reload);
    // The returned std::string is built from the buffer before g_autofree releases it, so the
    // caller gets a copy of its own.
    return text;
}

/* A record whose stored fields all differ from the defaults; booleans that an unparsable value
 * would clear are TRUE so that clearing shows. */
Config previous_record()
{
    // Fields not set below keep what config_new gave them: word_wrap and auto_reload stay TRUE, as
    // in default_file_text, and line_numbers stays FALSE.
    Config c = new_record();
    c->window_x = 11;
    c->window_y = 22;
    c->window_width = 333;
    c->window_height = 444;
    c->window_maximized = TRUE;
    set_text(&c->font_family, "Previous Sans");
    c->font_size = 20;
    set_text(&c->theme, "system");
    set_text(&c->h1_color, "#010203");
    set_text(&c->h2_color, "#040506");
    set_text(&c->h3_color, "#070809");
    set_text(&c->list_bullet_color, "#0A0B0C");
    return c;
}

// Results are ignored on purpose of use: a missing entry is the normal case in reset(). A symbolic
// link to a file or device is unlinked itself and its target stays. g_rmdir removes a directory
// only when it is empty.
void remove_entry(const std::string &path)
{
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
        g_rmdir(path.c_str());
    else
        g_unlink(path.c_str());
}

// All tests here share the single path the module hands out, so they depend on reset() before and
// after each one. It also leaves the settings directory empty, which the ConfigPath test needs for
// its g_rmdir.
class ConfigFile : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    /* The path is fixed for the whole process, so every test starts from a missing file; the
     * load that finds none also clears what the module remembers of an earlier unparsable one. */
    void reset()
    {
        remove_entry(path);
        g_autofree gchar *dir = g_path_get_dirname(path.c_str());
        g_autoptr(GDir) listing = g_dir_open(dir, 0, nullptr);
        // Names are collected first and removed after the listing ends, since deleting entries
        // while a directory is being read may upset the iteration. A directory that cannot be
        // opened gives no names.
        std::vector<std::string> backups;
        while (const gchar *name = listing != nullptr ? g_dir_read_name(listing) : nullptr) {
            // The prefix covers config.ini.bak as well as the numbered config.ini.bak.1, .bak.2
            // and so on, whether the entry is a file or a directory.
            if (g_str_has_prefix(name, "config.ini.bak"))
                backups.push_back(std::string(dir) + "/" + name);
        }
        for (const std::string &entry : backups)
            remove_entry(entry);
        // The load must come after the removals, because only a missing file brings the module
        // back to its starting state. The scratch record is thrown away.
        Config scratch = new_record();
        ASSERT_FALSE(config_load(scratch.get()));
    }

    void write(const std::string &text) const { write_at(path, text); }
    static void write_at(const std::string &where, const std::string &text)
    {
        // The length is passed explicitly, so the bytes go to disk exactly as given, including
        // those that are not UTF-8. ASSERT_ macros return from the enclosing function without a
        // value, which is why these helpers return void.
        ASSERT_TRUE(g_file_set_contents(where.c_str(), text.data(),
                                        static_cast<gssize>(text.size()), nullptr));
    }

    // Members are initialised in the order they are declared, so path must stay above backup,
    // which is built from it.
    const std::string path = config_get_path();
    const std::string backup = path + ".bak";
};

TEST_F(ConfigFile, MissingFileKeepsDefaultsAndSaveWritesTheFourteenKeys)
{
    StderrCapture err;
    Config cfg = new_record();
    EXPECT_FALSE(config_load(cfg.get()));
    EXPECT_EQ(describe(cfg.get()), describe(new_record().get()));

    // line_numbers is not stored: with it set to TRUE the saved file must still equal the default
    // text.
    cfg->line_numbers = TRUE;
    EXPECT_TRUE(config_save(cfg.get()));
    EXPECT_EQ(read_file(path), default_file_text);
    EXPECT_EQ(err.text(), "");
}

// One row of the load table. expect edits a copy of the record as it was before the load, so it
// lists only the fields the file should change. It is a plain function pointer, so its lambdas
// cannot capture. Rows that expect silence leave complaints out.
struct LoadCase {
    const char *name;
    std::string file;
    void (*expect)(VeltoConfig *);
    /* Each printed as one line after "Config file '<path>': ". */
    std::vector<std::string> complaints = {};
};

TEST_F(ConfigFile, LoadOverlaysOnlyRecognisedKeysInTheirGroups)
{
    // Every row loads into previous_record() rather than a fresh record. A key that is absent or
    // ignored must therefore leave values such as 11 or 333 alone; falling back to the defaults
    // would show up as a difference.
    const LoadCase cases[] = {
        {"empty file", "", [](VeltoConfig *) {}},
        {"only theme", "[Appearance]\ntheme=light\n",
         [](VeltoConfig *c) { set_text(&c->theme, "light"); }},
        {"unparsable booleans",
         "[Editor]\nauto_reload=invalid\nword_wrap=invalid\n[Window]\nmaximized=yes\n",
         [](VeltoConfig *c) {
             // An unparsable boolean reads as FALSE, and "yes" counts as unparsable. auto_reload
             // is the exception: it is missing here because "invalid" must leave it at its earlier
             // TRUE.
             c->word_wrap = FALSE;
             c->window_maximized = FALSE;
         }},
        {"parsable booleans", "[Editor]\nauto_reload=false\nword_wrap=0\n",
         [](VeltoConfig *c) {
             // Only a value that really parses as false can turn auto_reload off, in contrast to
             // the row above. The digit 0 is accepted as false as well.
             c->auto_reload = FALSE;
             c->word_wrap = FALSE;
         }},
        {"font_size abc", "[Appearance]\nfont_size=abc\n", [](VeltoConfig *c) { c->font_size = 0; }},
        /* The size is kept as it stands, outside the zoom's range too: the stylesheet holds what
         * it uses within the range, and the first zoom step brings the size into it. */
        {"font_size 200", "[Appearance]\nfont_size=200\n",
         [](VeltoConfig *c) { c->font_size = 200; }},
        {"font_size past any integer", "[Appearance]\nfont_size=2147483647000\n",
         [](VeltoConfig *c) { c->font_size = 0; }},
        {"font_size 3", "[Appearance]\nfont_size=3\n", [](VeltoConfig *c) { c->font_size = 3; }},
        {"font_size 8", "[Appearance]\nfont_size=8\n", [](VeltoConfig *c) { c->font_size = 8; }},
        {"font_size 48", "[Appearance]\nfont_size=48\n", [](VeltoConfig *c) { c->font_size = 48; }},
        {"font_size -5", "[Appearance]\nfont_size=-5\n", [](VeltoConfig *c) { c->font_size = -5; }},
        {"other integers", "[Window]\nx=-5\ny=12abc\nwidth=99999999999\nheight=1080\n",
         [](VeltoConfig *c) {
             // Positions may be negative, so -5 stays. Trailing letters spoil the whole number:
             // 12abc gives 0, not 12. A width too big for an int ends at the upper bound of 8192,
             // whereas a font_size too big for an int becomes 0.
             c->window_x = -5;
             c->window_y = 0;
             c->window_width = 8192;
             c->window_height = 1080;
         }},
        {"window sizes out of range", "[Window]\nwidth=2147483647\nheight=-3\n",
         [](VeltoConfig *c) {
             // Sizes are held between 0 and 8192: 2147483647 fits an int but comes down to 8192,
             // and -3 comes up to 0.
             c->window_width = 8192;
             c->window_height = 0;
         }},
        {"colours GDK parses",
         "[Markdown]\nh1_color=red\nh2_color=rgb(10,20,30)\nh3_color=#abc\n"
         "list_bullet_color=rgba(1,2,3,0.5)\n",
         [](VeltoConfig *c) {
             // An accepted colour is kept as the text the user wrote, not turned into a common
             // form: "red" stays "red" and "#abc" is not expanded.
             set_text(&c->h1_color, "red");
             set_text(&c->h2_color, "rgb(10,20,30)");
             set_text(&c->h3_color, "#abc");
             set_text(&c->list_bullet_color, "rgba(1,2,3,0.5)");
         }},
        {"colours GDK cannot parse",
         "[Markdown]\nh1_color=blurple\nh2_color=#12\nh3_color=red\\nblue\n"
         "list_bullet_color=\xff\n",
         [](VeltoConfig *) {},
         {"h1_color 'blurple' is not a colour; using '#010203'",
          "h2_color '#12' is not a colour; using '#040506'",
          "h3_color 'red\\nblue' is not a colour; using '#070809'",
          "list_bullet_color '(not UTF-8)' is not a colour; using '#0A0B0C'"}},
        {"empty values",
         "[Window]\nx=\ny=\nwidth=\nheight=\nmaximized=\n"
         "[Appearance]\nfont_family=\nfont_size=\ntheme=\n"
         "[Markdown]\nh1_color=\nh2_color=\nh3_color=\nlist_bullet_color=\n"
         "[Editor]\nword_wrap=\nauto_reload=\n",
         [](VeltoConfig *c) {
             // A key with nothing after the equals sign is not the same as a missing key: numbers
             // become 0, booleans FALSE and plain text the empty string. The four colours and
             // auto_reload keep their earlier values, so they are not listed.
             c->window_x = c->window_y = c->window_width = c->window_height = 0;
             c->window_maximized = FALSE;
             c->font_size = 0;
             c->word_wrap = FALSE;
             for (gchar **s : {&c->font_family, &c->theme})
                 set_text(s, "");
         },
         {"h1_color '' is not a colour; using '#010203'",
          "h2_color '' is not a colour; using '#040506'",
          "h3_color '' is not a colour; using '#070809'",
          "list_bullet_color '' is not a colour; using '#0A0B0C'"}},
        {"keys in the wrong group",
         "[Window]\ntheme=light\nline_numbers=true\n[Editor]\nx=5\nline_numbers=true\n"
         "[Appearance]\nwidth=1\nauto_reload=false\n[Markdown]\nfont_size=9\n",
         [](VeltoConfig *) {}},
        {"comments and unknown keys",
         "# my notes\n[Window]\n# wide\nwidth=800\nbogus=1\n\n[Extra]\nk=v\n",
         [](VeltoConfig *c) { c->window_width = 800; }},
        {"escapes", "[Appearance]\nfont_family=\\sMono\\tA\\\\B\\n\n",
         [](VeltoConfig *c) { set_text(&c->font_family, " Mono\tA\\B\n"); }},
        {"string that is not UTF-8", "[Appearance]\ntheme=\xff\xfe\nfont_family=Fine\n",
         [](VeltoConfig *c) { set_text(&c->font_family, "Fine"); }},
    };
    for (const LoadCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        write(tc.file);
        Config cfg = previous_record();
        Config expected = previous_record();
        tc.expect(expected.get());

        // The colour after "using" in each complaint is the one from previous_record(), as a
        // refused value leaves the field alone. A line break inside a value is printed as \n, so
        // one complaint always takes one line here, and lines follow the order h1, h2, h3, bullet.
        std::string complaints;
        for (const std::string &line : tc.complaints)
            complaints += "Config file '" + path + "': " + line + "\n";

        StderrCapture err;
        // TRUE means the file as a whole was read. It holds for the empty file and for files whose
        // single values were refused.
        EXPECT_TRUE(config_load(cfg.get()));
        EXPECT_EQ(describe(cfg.get()), describe(expected.get()));
        EXPECT_EQ(err.text(), complaints);
    }
}

TEST_F(ConfigFile, SaveThenLoadRestoresEveryStoredField)
{
    Config changed = previous_record();
    changed->window_x = -40;
    changed->window_maximized = TRUE;
    changed->word_wrap = FALSE;
    changed->auto_reload = FALSE;
    changed->line_numbers = TRUE;
    // Leading and trailing blanks, tabs, line breaks, backslashes and group or comment characters
    // would be lost or misread if written raw, so this passes only when saving and loading escape
    // them alike.
    set_text(&changed->font_family, " Leading\tÜnïcødé and trailing  ");
    set_text(&changed->theme, "line\nbreak\\back#[x]=y\r");
    /* Colours only in forms GDK parses: any other is refused when read. */
    set_text(&changed->h1_color, "DarkSlateGray");
    set_text(&changed->h2_color, "rgba(10, 20, 30, 0.5)");
    set_text(&changed->h3_color, "#ABC");

    ASSERT_TRUE(config_save(changed.get()));
    Config loaded = new_record();
    ASSERT_TRUE(config_load(loaded.get()));
    // line_numbers was TRUE when saved, but no key carries it, so the loaded record still has the
    // default FALSE. The expectation is adjusted to that before comparing.
    changed->line_numbers = FALSE;
    EXPECT_EQ(describe(loaded.get()), describe(changed.get()));

    /* Back to the defaults in the same record: every field changes again, auto_reload to TRUE. */
    ASSERT_TRUE(config_save(new_record().get()));
    // The record saved just above never went through config_load, and its save puts every key back
    // to its default. A loaded record would write only what it changed since, as
    // EachSaveKeepsWhatAnotherProcessChangedSince shows.
    ASSERT_TRUE(config_load(loaded.get()));
    EXPECT_EQ(describe(loaded.get()), describe(new_record().get()));
    EXPECT_EQ(read_file(path), default_file_text);
}

TEST_F(ConfigFile, SaveDropsCommentsUnknownKeysAndGroups)
{
    write("# my notes\n[Extra]\nk=v\n[Window]\nbogus=1\n# wide\nwidth=800\n");
    Config cfg = new_record();
    ASSERT_TRUE(config_load(cfg.get()));
    ASSERT_TRUE(config_save(cfg.get()));

    std::string expected = default_file_text;
    // Both texts are nine characters long, and "width=600" occurs once in the default text, so
    // only that value changes.
    expected.replace(expected.find("width=600"), 9, "width=800");
    EXPECT_EQ(read_file(path), expected);
}

/* An earlier backup may be the only copy of what the user once wrote, so it is never replaced:
 * the file goes to the first free name. */
TEST_F(ConfigFile, UnparsableFileIsKeptUnderTheFirstFreeBackupNameBeforeTheFirstSave)
{
    // The last line is neither a group, a key nor a comment, so parsing fails for the whole file.
    // The valid width=900 before it must not reach the record either.
    const std::string malformed = "# tuned by hand\n[Window]\nwidth=900\nnot a key line\n";
    const struct {
        const char *name;
        std::vector<std::string> taken; /* suffixes after config.ini; a trailing '/' makes a directory */
        std::string chosen;
    } cases[] = {
        {"no backup yet", {}, ".bak"},
        {"an older backup", {".bak"}, ".bak.1"},
        {"two older backups", {".bak", ".bak.1"}, ".bak.2"},
        {"a gap", {".bak", ".bak.2"}, ".bak.1"},
        {"a directory in the way", {".bak/"}, ".bak.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own clean start: backups from the previous case would shift the
        // chosen name.
        reset();
        for (const std::string &suffix : c.taken) {
            if (suffix.back() == '/')
                ASSERT_EQ(g_mkdir((path + suffix).c_str(), 0755), 0);
            else
                write_at(path + suffix, "older backup " + suffix + "\n");
        }
        write(malformed);

        StderrCapture err;
        Config cfg = new_record();
        EXPECT_FALSE(config_load(cfg.get()));
        EXPECT_EQ(describe(cfg.get()), describe(new_record().get()));
        // Loading an unparsable file is silent and moves nothing; both the move and its message
        // wait for the first save.
        EXPECT_EQ(err.text(), "");

        const std::string kept_line =
            "Config file could not be parsed; kept it as '" + path + c.chosen + "'\n";
        EXPECT_TRUE(config_save(cfg.get()));
        EXPECT_EQ(err.text(), kept_line);
        EXPECT_EQ(read_file(path + c.chosen), malformed);
        EXPECT_EQ(read_file(path), default_file_text);
        for (const std::string &suffix : c.taken) {
            if (suffix.back() != '/') {
                EXPECT_EQ(read_file(path + suffix), "older backup " + suffix + "\n");
            }
        }

        /* Only the file that failed to parse is kept; later saves replace our own file. */
        cfg->window_width = 1000;
        EXPECT_TRUE(config_save(cfg.get()));
        // The capture accumulates, so an unchanged text means that the second save printed nothing
        // more.
        EXPECT_EQ(err.text(), kept_line);
        EXPECT_EQ(read_file(path + c.chosen), malformed);
        EXPECT_NE(read_file(path).find("width=1000\n"), std::string::npos);
    }
}

/* Both windows met the same unparsable file. The first exit keeps it and writes a fresh file;
 * the second must neither move that fresh file over the backup nor claim to have kept it. */
TEST_F(ConfigFile, TwoWindowsOnAnUnparsableFileKeepTheUsersOriginal)
{
    // The group header lacks its closing bracket, so nothing in the file parses.
    const std::string malformed = "[Window\nwidth=900\n";
    write(malformed);
    StderrCapture err;
    Config first = new_record();
    Config second = new_record();
    // Both loads have to come before the first save, so that each record has met the broken file.
    EXPECT_FALSE(config_load(first.get()));
    EXPECT_FALSE(config_load(second.get()));

    first->font_size = 20;
    second->window_width = 1024;
    EXPECT_TRUE(config_save(first.get()));
    EXPECT_TRUE(config_save(second.get()));
    EXPECT_EQ(err.text(), "Config file could not be parsed; kept it as '" + backup + "'\n");
    EXPECT_EQ(read_file(backup), malformed);
    EXPECT_FALSE(g_file_test((backup + ".1").c_str(), G_FILE_TEST_EXISTS));

    Config loaded = new_record();
    ASSERT_TRUE(config_load(loaded.get()));
    // first set only font_size and second only window_width. Finding both shows that the second
    // save merged its change into the file the first had just written, even though both loads had
    // failed.
    EXPECT_EQ(loaded->font_size, 20);
    EXPECT_EQ(loaded->window_width, 1024);
}

/* Two windows started on the same file; each exit keeps what the other changed. */
TEST_F(ConfigFile, EachSaveKeepsWhatAnotherProcessChangedSince)
{
    write("[Appearance]\ntheme=light\n");
    Config early = new_record();
    Config late = new_record();
    ASSERT_TRUE(config_load(early.get()));
    ASSERT_TRUE(config_load(late.get()));

    /* The later window zooms and closes first; the earlier one was only moved. */
    late->font_size = 30;
    set_text(&late->h1_color, "#112233");
    ASSERT_TRUE(config_save(late.get()));
    // early still holds the font size it loaded, not 30. As that field has not changed since its
    // load, the save leaves the 30 in the file and writes only window_x and h1_color.
    early->window_x = 50;
    set_text(&early->h1_color, "#445566");
    ASSERT_TRUE(config_save(early.get()));

    Config expected = new_record();
    set_text(&expected->theme, "light");
    expected->font_size = 30;
    expected->window_x = 50;
    /* Both changed it: the last save wins. */
    set_text(&expected->h1_color, "#445566");
    Config loaded = new_record();
    ASSERT_TRUE(config_load(loaded.get()));
    EXPECT_EQ(describe(loaded.get()), describe(expected.get()));

    /* A save remembers what it wrote: saving again without a change of its own keeps what the
     * other window saved in between. */
    set_text(&late->theme, "system");
    ASSERT_TRUE(config_save(late.get()));
    ASSERT_TRUE(config_save(early.get()));
    set_text(&expected->theme, "system");
    // late still holds #112233, but that is what it last saved itself, so it is no new change and
    // early's #445566 survives. In the same way early's unchanged theme does not undo "system".
    set_text(&expected->h1_color, "#445566");
    ASSERT_TRUE(config_load(loaded.get()));
    EXPECT_EQ(describe(loaded.get()), describe(expected.get()));

    /* Every key is written, those the file lacked included. */
    g_autoptr(GKeyFile) saved = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(saved, path.c_str(), G_KEY_FILE_NONE, nullptr));
    gsize groups = 0, keys = 0;
    g_auto(GStrv) names = g_key_file_get_groups(saved, &groups);
    for (gsize i = 0; i < groups; i++) {
        gsize n = 0;
        g_auto(GStrv) in_group = g_key_file_get_keys(saved, names[i], &n, nullptr);
        keys += n;
    }
    // The file began with a single key, theme; 5 + 3 + 4 + 2 keys are there after the saves.
    EXPECT_EQ(keys, 14u);
}

/* A dotfile manager links config.ini to a file of its own; that file must get the settings. */
TEST_F(ConfigFile, SaveWritesThroughASymbolicLinkToItsTarget)
{
    TempDir dotfiles;
    g_mkdir(dotfiles.file("orvane").c_str(), 0755);
    const std::string target = dotfiles.file("orvane/settings.ini");
    // In the chain, config.ini points to hop and hop to orvane/settings.ini. That relative text is
    // resolved from the directory holding hop, not from the settings directory or the working
    // directory.
    const std::string hop = dotfiles.file("current.ini");
    g_autofree gchar *settings_dir = g_path_get_dirname(path.c_str());
    const struct {
        const char *name;
        std::string first_link;   /* what config.ini points to */
        std::string second_link;  /* what `hop` points to, when it is a link */
        std::string target_text;  /* empty: the target does not exist yet */
        std::string target_backup; /* where a target that does not parse is kept */
    } cases[] = {
        {"absolute link", target, "", "[Window]\nwidth=800\n", ""},
        {"relative link through a chain", hop, "orvane/settings.ini", "[Window]\nwidth=800\n", ""},
        {"dangling link", target, "", "", ""},
        {"target that does not parse", target, "", "[Window\n", target + ".bak"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // reset() clears only the settings directory, so the target, its backup and hop have to be
        // removed here before the next case builds its own links.
        g_unlink(target.c_str());
        g_unlink((target + ".bak").c_str());
        g_unlink(hop.c_str());
        if (!c.target_text.empty())
            write_at(target, c.target_text);
        if (!c.second_link.empty()) {
            ASSERT_EQ(symlink(c.second_link.c_str(), hop.c_str()), 0);
        }
        ASSERT_EQ(symlink(c.first_link.c_str(), path.c_str()), 0);

        StderrCapture err;
        Config cfg = new_record();
        // The result differs by case, FALSE for a dangling link or a target that does not parse,
        // so it is not checked. The load is still needed, as the save builds on what it found.
        config_load(cfg.get());
        cfg->font_size = 22;
        ASSERT_TRUE(config_save(cfg.get()));
        EXPECT_EQ(err.text(), c.target_backup.empty()
                                  ? ""
                                  : "Config file could not be parsed; kept it as '" +
                                        c.target_backup + "'\n");

        // g_file_read_link gives the text of the link itself, and null if config.ini had been
        // replaced by a regular file; EXPECT_STREQ reports null as a mismatch.
        g_autofree gchar *link = g_file_read_link(path.c_str(), nullptr);
        EXPECT_STREQ(link, c.first_link.c_str()) << "config.ini is no longer the same link";
        const std::string written = read_file(target);
        EXPECT_NE(written.find("font_size=22\n"), std::string::npos) << written;
        // The record's own default width is 600, so 800 can only come from a target that parsed.
        // The dangling and unparsable cases must not show it.
        const bool kept_width = c.target_text == "[Window]\nwidth=800\n";
        EXPECT_EQ(written.find("width=800\n") != std::string::npos, kept_width) << written;
        if (!c.target_backup.empty()) {
            EXPECT_EQ(read_file(c.target_backup), c.target_text);
        }
        /* Nothing left behind by the write: no temporary file beside the target or the link. */
        g_autoptr(GDir) target_dir = g_dir_open(dotfiles.file("orvane").c_str(), 0, nullptr);
        int entries = 0;
        while (g_dir_read_name(target_dir) != nullptr)
            entries++;
        // g_dir_read_name leaves out "." and "..", so the count is settings.ini alone, or two with
        // its backup. The backup belongs beside the target, and the count of 1 below shows that
        // the link's directory holds only the link.
        EXPECT_EQ(entries, c.target_backup.empty() ? 1 : 2);
        g_autoptr(GDir) link_dir = g_dir_open(settings_dir, 0, nullptr);
        entries = 0;
        while (g_dir_read_name(link_dir) != nullptr)
            entries++;
        EXPECT_EQ(entries, 1);
    }
    reset();
}


TEST_F(ConfigFile, UnparsableFileThatCannotBeMovedIsNotOverwritten)
{
    const std::string malformed = "[Window\n";
    write(malformed);
    /* A file mounted over itself cannot be renamed: every backup name fails with EBUSY. */
    const std::optional<std::string> report = with_private_mounts([&]() -> std::string {
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        std::string message;
        gboolean saved;
        {
            // The inner scope ends the capture before the result is put together; the message is
            // copied out while the capture is still alive.
            StderrCapture err;
            Config cfg = new_record();
            config_load(cfg.get());
            saved = config_save(cfg.get());
            message = err.text();
        }
        // The file is read while the mount is still in place, and all findings travel back as one
        // string, checked outside the lambda.
        return std::string(saved ? "saved" : "refused") + "\n" + message + read_file(path);
    });
    if (!report)
        GTEST_SKIP() << "this system lets no test process mount a file";
    // The first backup name alone is reported, on one line, followed by the untouched file
    // content. The reason is the system's text for EBUSY.
    EXPECT_EQ(*report, "refused\nFailed to save config: cannot move '" + path + "' to '" + backup +
                           "': Device or resource busy\n" + malformed);
    EXPECT_EQ(read_file(path), malformed);
}

TEST_F(ConfigFile, UnwritableTargetReportsOneLineAndMovesNothing)
{
    /* Root ignores permissions, but nothing renames a file onto a directory. */
    ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);

    StderrCapture err;
    Config cfg = new_record();
    EXPECT_FALSE(config_load(cfg.get()));
    const std::string load_line =
        "Config file '" + path + "' is not a regular file; using the default settings\n";
    EXPECT_EQ(err.text(), load_line);

    EXPECT_FALSE(config_save(cfg.get()));
    // The capture still holds the line from the load, so its length is cut off the front to leave
    // what the save printed.
    const std::string message = err.text().substr(load_line.size());
    EXPECT_EQ(message.rfind("Failed to save config: ", 0), 0u) << message;
    // The first line break must be the last character, which makes it exactly one line. An empty
    // message would pass here, since size() - 1 wraps around to npos, so the prefix check above is
    // what rules that out.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_FALSE(g_file_test(backup.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(describe(cfg.get()), describe(new_record().get()));
}

/* A settings file that is a device or a FIFO would block start-up or fill the memory; one far
 * larger than any settings file is not ours. Either way the defaults apply and nothing of the
 * user's is overwritten at exit. */
TEST_F(ConfigFile, SettingsFileThatIsNoRegularFileOfSettingsSizeIsNotRead)
{
    const std::string not_regular_load =
        "Config file '" + path + "' is not a regular file; using the default settings\n";
    const std::string not_regular_save =
        "Failed to save config: '" + path + "' is not a regular file\n";
    const struct {
        const char *name;
        void (*make)(const std::string &path);
        std::string load_line;
        std::string save_line;
    } cases[] = {
        {"symlink to /dev/zero",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         not_regular_load, not_regular_save},
        {"symlink to /dev/urandom",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/urandom", p.c_str()), 0); },
         not_regular_load, not_regular_save},
        /* No writer ever comes: a blocking open or read would never return. */
        {"FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         not_regular_load, not_regular_save},
        /* Sparse: two mebibytes of nothing cost no disk. */
        {"2 MiB file",
         [](const std::string &p) {
             ASSERT_TRUE(g_file_set_contents(p.c_str(), "[Window]\nwidth=900\n", -1, nullptr));
             // Growing the file with truncate fills it with zero bytes up to 2 MiB, above the 1
             // MiB limit. It starts with a valid width=900, yet the record must keep the defaults.
             ASSERT_EQ(truncate(p.c_str(), 2 * 1024 * 1024), 0);
         },
         "Config file '" + path + "' is larger than 1 MiB; using the default settings\n",
         "Config file is larger than 1 MiB; kept it as '" + backup + "'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.make(path);
        struct stat before;
        // lstat describes the entry itself, so the symbolic links show up as links and not as the
        // devices behind them.
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        StderrCapture err;
        Config cfg = new_record();
        EXPECT_FALSE(config_load(cfg.get()));
        EXPECT_EQ(describe(cfg.get()), describe(new_record().get()));
        EXPECT_EQ(err.text(), c.load_line);

        // Only the 2 MiB file is a regular one. It can be moved aside and the save succeeds; for
        // the links and the FIFO the save must refuse and leave the entry in place.
        const bool kept_aside = S_ISREG(before.st_mode);
        EXPECT_EQ(config_save(cfg.get()), kept_aside);
        EXPECT_EQ(err.text(), c.load_line + c.save_line);
        struct stat after;
        if (kept_aside) {
            ASSERT_EQ(lstat(backup.c_str(), &after), 0);
            EXPECT_EQ(after.st_size, 2 * 1024 * 1024);
            EXPECT_EQ(read_file(path), default_file_text);
        } else {
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            // The same inode and mode show that the entry was neither replaced nor recreated under
            // the same name.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was replaced";
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
    reset();
}

TEST(ConfigPath, IsBuiltOnceAndNeverRecreated)
{
    const gchar *path = config_get_path();
    g_autofree gchar *expected =
        g_build_filename(g_get_user_config_dir(), "orvane", "config.ini", nullptr);
    EXPECT_STREQ(path, expected);
    g_autofree gchar *dir = g_path_get_dirname(path);
    ASSERT_TRUE(g_file_test(dir, G_FILE_TEST_IS_DIR));

    /* Later calls neither create the directory again nor look at the environment again. */
    ASSERT_EQ(g_rmdir(dir), 0);
    TempDir elsewhere;
    // The value is copied because changing the variable may invalidate the string g_getenv
    // returned. If the variable was unset the copy is null, which decides below between restoring
    // and unsetting it.
    g_autofree gchar *saved_home = g_strdup(g_getenv("XDG_CONFIG_HOME"));
    g_setenv("XDG_CONFIG_HOME", elsewhere.path().c_str(), TRUE);
    // This compares the pointers, not the text: the module must return the very same string again.
    EXPECT_EQ(config_get_path(), path);
    EXPECT_FALSE(g_file_test(dir, G_FILE_TEST_EXISTS));

    // Since asking for the path does not bring the directory back, the test creates it again so
    // that the save has somewhere to write.
    ASSERT_EQ(g_mkdir(dir, 0755), 0);
    EXPECT_TRUE(config_save(new_record().get()));
    EXPECT_EQ(read_file(path), default_file_text);
    EXPECT_FALSE(g_file_test(elsewhere.file("orvane").c_str(), G_FILE_TEST_EXISTS));

    if (saved_home != nullptr)
        g_setenv("XDG_CONFIG_HOME", saved_home, TRUE);
    else
        g_unsetenv("XDG_CONFIG_HOME");
    g_unlink(path);
}

} // namespace
