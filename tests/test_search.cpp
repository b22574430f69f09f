// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "config.h"
#include "markdown.h"
#include "search.h"
#include "support.h"

namespace {

/* ---- The matcher against GTK's own search ---- */

/* Builds a buffer from `text`, where every '@' becomes a child anchor. */
GtkTextBuffer *buffer_with_anchors(const std::string &text)
{
    GtkTextBuffer *buffer = gtk_text_buffer_new(nullptr);
    GtkTextIter end;
    gsize from = 0;
    for (gsize at = text.find('@'); ; at = text.find('@', from)) {
        const gsize stop = at == std::string::npos ? text.size() : at;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert(buffer, &end, text.data() + from, static_cast<gint>(stop - from));
        if (at == std::string::npos)
            break;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_create_child_anchor(buffer, &end);
        from = at + 1;
    }
    return buffer;
}

/* The reference: GTK's own search, each time from the previous match's end. */
std::vector<std::pair<gint, gint>> gtk_hits(GtkTextBuffer *buffer, const gchar *query)
{
    constexpr auto flags = static_cast<GtkTextSearchFlags>(GTK_TEXT_SEARCH_TEXT_ONLY |
                                                           GTK_TEXT_SEARCH_CASE_INSENSITIVE);
    std::vector<std::pair<gint, gint>> hits;
    GtkTextIter at;
    GtkTextIter start;
    GtkTextIter end;
    for (gtk_text_buffer_get_start_iter(buffer, &at);
         gtk_text_iter_forward_search(&at, query, flags, &start, &end, nullptr); at = end)
        hits.emplace_back(gtk_text_iter_get_offset(&start), gtk_text_iter_get_offset(&end));
    return hits;
}

std::vector<std::pair<gint, gint>> our_hits(GtkTextBuffer *buffer, const gchar *query)
{
    std::vector<std::pair<gint, gint>> hits;
    for (const SearchHit &hit : search_find_hits(buffer, query))
        hits.emplace_back(hit.start_offset, hit.end_offset);
    return hits;
}

std::string repeat(const std::string &piece, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += piece;
    return out;
}

TEST(FindMatcher, AgreesWithGtkSearchOnTrickyText)
{
    const struct {
        std::string text;
        const gchar *query;
    } cases[] = {
        {"aaaa", "aa"},
        {"Hello HELLO hello", "hello"},
        {"caf\u00e9 cafe\u0301 CAF\u00c9", "caf\u00e9"},
        {"caf\u00e9 cafe\u0301", "cafe\u0301"},
        {"Stra\u00dfe strasse STRASSE", "strasse"},
        {"\u00dfx\u00dfs", "s"},
        {"\ufb01sh fish \ufb03x", "fi"},
        {"\ufb03x \ufb03x", "ix"},
        {"\u0130x ix i\u0307x", "i"},
        {"\u0130x ix i\u0307x", "\u0130"},
        {"\u212a k K", "k"},
        {"\u03a3\u03c3\u03c2 \u03c3", "\u03c3"},
        /* A match may not end in front of a mark. */
        {"\u00e9 e\u0301 e", "e"},
        {"a\u0301\u0323b a\u0323b", "a\u0323"},
        {"x\u20dd x\u0903 x", "x"},
        /* Queries that begin with a mark start their search inside a character. */
        {"\u00e9a\u00e9a e\u0301a", "\u0301a"},
        {"\u00e9\u00e9x\u00e9x\u00e9x", "\u00e9x"},
        {"\uac00 \u1100\u1161", "\u1100"},
        {"one\ntwo\r\nthree\rfour\u2029five one", "o"},
        {"ab\r\ncd", "\r"},
        /* Anchors are not text: a match runs across them and may start on one. */
        {"ab@cd", "cd"},
        {"ab@ cd", "b c"},
        {"@cd@@cd@", "cd"},
        {"x@x@x@x", "x"},
        /* A typed U+FFFC is text, yet GTK steps over it while counting. */
        {"ab\ufffccd ab", "cd"},
        {"a\ufffcb\ufffccd ab", "b"},
        {repeat("\u00c9t\u00e9 @ete\u0301 ", 300), "\u00e9t\u00e9"},
        {repeat("Na\u00efve na\u00efve ", 400), "A\u00cfV"},
        {"two\nlines two\nlines", "o\nl"},
    };
    for (const auto &c : cases) {
        GtkTextBuffer *buffer = buffer_with_anchors(c.text);
        EXPECT_EQ(our_hits(buffer, c.query), gtk_hits(buffer, c.query))
            << "text \"" << c.text << "\" query \"" << c.query << "\"";
        g_object_unref(buffer);
    }
}

/* ---- Across the line breaks the renderer puts into long lines ---- */

/* A rendered buffer, and the same text with the breaks the render inserted taken out. */
struct Rendered {
    GtkTextBuffer *buffer;
    std::string text;     /* the buffer's text */
    std::string unbroken; /* without the inserted breaks */
    std::vector<gint> breaks;

    explicit Rendered(const std::string &markdown) : buffer(gtk_text_buffer_new(nullptr))
    {
        markdown_init_tags(buffer);
        markdown_apply_tags(buffer, markdown.c_str());
        text = orvane_test::buffer_text(buffer);
        breaks = markdown_inserted_breaks(buffer);
        gint offset = 0;
        auto next = breaks.begin();
        for (const gchar *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p), offset++) {
            if (next != breaks.end() && *next == offset) {
                ++next;
                continue;
            }
            unbroken.append(p, static_cast<gsize>(g_utf8_next_char(p) - p));
        }
    }
    ~Rendered() { g_object_unref(buffer); }
    Rendered(const Rendered &) = delete;
    Rendered &operator=(const Rendered &) = delete;

    /* Where a character offset of the unbroken text lies in the buffer: past the breaks before
     * it, and for the end of a match past those before its last character. */
    gint buffer_offset(gint unbroken_offset, bool is_end) const
    {
        gint offset = unbroken_offset;
        for (gsize i = 0; i < breaks.size(); i++) {
            const gint unbroken_break = breaks[i] - static_cast<gint>(i);
            if (unbroken_break < unbroken_offset || (!is_end && unbroken_break == unbroken_offset))
                offset++;
        }
        return offset;
    }

    std::string slice(gint start, gint end) const
    {
        const gchar *from = g_utf8_offset_to_pointer(text.c_str(), start);
        const gchar *to = g_utf8_offset_to_pointer(text.c_str(), end);
        return std::string(from, static_cast<gsize>(to - from));
    }
};

/* The renderer takes its accent colours from the settings. */
class InsertedBreaks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { config = config_new(); }
    static void TearDownTestSuite()
    {
        config_free(config);
        config = nullptr;
    }
};

std::string words(const std::string &word, int count, const std::string &between = " ")
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += (i > 0 ? between : "") + word;
    return out;
}

TEST_F(InsertedBreaks, AreTheOnlyLineBreaksTheRenderAdds)
{
    const struct {
        std::string markdown;
        gsize breaks;
    } cases[] = {
        {words("w", 1000) + " alpha beta" + repeat(" w", 10), 1},
        {words("w", 2600), 2},
        /* A word too long for a line is cut inside. */
        {std::string(2500, 'x') + " end", 1},
        {"a short line", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.markdown.substr(0, 40));
        Rendered rendered(c.markdown);
        EXPECT_EQ(rendered.breaks.size(), c.breaks);
        for (const gint at : rendered.breaks)
            EXPECT_EQ(rendered.slice(at, at + 1), "\n");
        /* A paragraph renders as its own text: without the breaks, nothing else differs. */
        EXPECT_EQ(rendered.unbroken, c.markdown);
    }
}

TEST_F(InsertedBreaks, FindReadsAcrossThemAsIfTheyWereNotThere)
{
    const std::string long_line = words("w", 1000) + " alpha beta" + repeat(" w", 10);
    const struct {
        const char *what;
        std::string markdown;
        const gchar *query;
        std::vector<std::string> found; /* the buffer's text of each hit */
    } cases[] = {
        {"across one break", long_line, "alpha beta", {"alpha \nbeta"}},
        {"up to a break", long_line, "alpha ", {"alpha "}},
        {"from a break on", long_line, "beta", {"beta"}},
        {"from a space before it", long_line, " beta w", {" \nbeta w"}},
        {"across none", long_line, "alpha", {"alpha"}},
        {"a cut word", std::string(2500, 'x') + " end", "xx end", {"xx end"}},
        {"a document break stays", words("w", 1000) + " x alpha\n\nbeta w", "alpha beta", {}},
        {"a break in each of two lines", words("w", 1000) + " alpha beta\n\n" + words("w", 1000) +
                                            " alpha beta",
         "alpha beta", {"alpha \nbeta", "alpha \nbeta"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Rendered rendered(c.markdown);
        ASSERT_FALSE(rendered.breaks.empty());
        std::vector<std::string> found;
        for (const SearchHit &hit : search_find_hits(rendered.buffer, c.query))
            found.push_back(rendered.slice(hit.start_offset, hit.end_offset));
        EXPECT_EQ(found, c.found);
    }
}

/* Wherever a break falls, the hits are GTK's own in the text without the breaks. */
TEST_F(InsertedBreaks, HitsAreGtksInTheUnbrokenText)
{
    const std::string cases[] = {
        words("ab", 1500) + " Abba",
        words("caf\u00e9", 900, " ") + " \u00c9T\u00c9 " + words("cafe\u0301", 700),
        std::string(4100, 'a'),
        words("x y", 800, "\u00a0") + " " + words("x", 1200),
    };
    for (const std::string &markdown : cases) {
        Rendered rendered(markdown);
        ASSERT_FALSE(rendered.breaks.empty());
        GtkTextBuffer *unbroken = gtk_text_buffer_new(nullptr);
        gtk_text_buffer_set_text(unbroken, rendered.unbroken.c_str(), -1);
        for (const gchar *query :
             {"ab", "b a", "ba", "\u00e9", "e\u0301 c", "aaa", "x y", "y\u00a0x"}) {
            std::vector<std::pair<gint, gint>> expected;
            for (const auto &[start, end] : gtk_hits(unbroken, query))
                expected.emplace_back(rendered.buffer_offset(start, false),
                                      rendered.buffer_offset(end, true));
            EXPECT_EQ(our_hits(rendered.buffer, query), expected)
                << "text \"" << markdown.substr(0, 30) << "\" query \"" << query << "\"";
        }
        g_object_unref(unbroken);
    }
}

} // namespace
