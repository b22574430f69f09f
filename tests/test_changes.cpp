// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "changes.h"

/* Beside the record, where the assertions look for them. */
static bool operator==(const VeltoLineChange &x, const VeltoLineChange &y)
{
    return x.old_first == y.old_first && x.old_count == y.old_count &&
           x.new_first == y.new_first && x.new_count == y.new_count;
}

static std::ostream &operator<<(std::ostream &os, const VeltoLineChange &c)
{
    return os << "{old " << c.old_first << "+" << c.old_count << ", new " << c.new_first << "+"
              << c.new_count << "}";
}

namespace {

using Changes = std::vector<VeltoLineChange>;

/* Lines as the module counts them: each with its '\n', the last one without when it has none. */
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::size_t size = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

/* `before` with each change carried out by taking its lines from `after`; fails the test where
   the changes are out of order, touch, overlap, leave the texts or disagree on where the lines
   between them stand. */
std::string apply(std::string_view before, std::string_view after, const Changes &changes)
{
    const auto old_lines = split_lines(before);
    const auto new_lines = split_lines(after);
    std::string out;
    gint old_at = 0, new_at = 0;
    for (const VeltoLineChange &c : changes) {
        EXPECT_GE(c.old_count, 0) << c;
        EXPECT_GE(c.new_count, 0) << c;
        EXPECT_GT(c.old_count + c.new_count, 0) << "empty change " << c;
        EXPECT_GE(c.old_first, old_at) << "out of order " << c;
        EXPECT_EQ(c.old_first - old_at, c.new_first - new_at) << "unequal lines between " << c;
        if (old_at > 0 || new_at > 0) {
            EXPECT_GT(c.old_first, old_at) << "touches the previous change " << c;
        }
        EXPECT_LE(c.old_first + c.old_count, static_cast<gint>(old_lines.size())) << c;
        EXPECT_LE(c.new_first + c.new_count, static_cast<gint>(new_lines.size())) << c;
        if (::testing::Test::HasFailure())
            return out;
        for (gint i = old_at; i < c.old_first; i++)
            out += old_lines[static_cast<std::size_t>(i)];
        for (gint j = c.new_first; j < c.new_first + c.new_count; j++)
            out += new_lines[static_cast<std::size_t>(j)];
        old_at = c.old_first + c.old_count;
        new_at = c.new_first + c.new_count;
    }
    for (std::size_t i = static_cast<std::size_t>(old_at); i < old_lines.size(); i++)
        out += old_lines[i];
    return out;
}

gint changed_lines(const Changes &changes)
{
    gint total = 0;
    for (const VeltoLineChange &c : changes)
        total += c.old_count + c.new_count;
    return total;
}

/* The changes from `before` to `after`, checked to turn the one into the other. */
Changes diff(std::string_view before, std::string_view after)
{
    Changes changes{{9, 9, 9, 9}}; // anything left from before must go
    EXPECT_TRUE(velto_diff_lines(before, after, &changes));
    EXPECT_EQ(apply(before, after, changes), after);
    return changes;
}

struct Case {
    const char *name;
    std::string before;
    std::string after;
    Changes expected;
};

void check_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diff(c.before, c.after), c.expected);
    }
}

const std::string five = "one\ntwo\nthree\nfour\nfive\n";

TEST(Changes, EmptyAndIdentical)
{
    check_cases({
        {"both empty", "", "", {}},
        {"identical", five, five, {}},
        {"identical without final newline", "a\nb", "a\nb", {}},
        {"empty to text", "", "a\nb\n", {{0, 0, 0, 2}}},
        {"empty to one unterminated line", "", "a", {{0, 0, 0, 1}}},
        {"text to empty", "a\nb\n", "", {{0, 2, 0, 0}}},
        {"a lone newline to empty", "\n", "", {{0, 1, 0, 0}}},
    });
}

TEST(Changes, OneLineChanged)
{
    check_cases({
        {"at the start", five, "ONE\ntwo\nthree\nfour\nfive\n", {{0, 1, 0, 1}}},
        {"in the middle", five, "one\ntwo\nTHREE\nfour\nfive\n", {{2, 1, 2, 1}}},
        {"at the end", five, "one\ntwo\nthree\nfour\nFIVE\n", {{4, 1, 4, 1}}},
        {"only its last byte", "0123456789abcdef\n", "0123456789abcdeg\n", {{0, 1, 0, 1}}},
        {"past an embedded NUL", std::string("a\0b\nc\n", 6), std::string("a\0x\nc\n", 6),
         {{0, 1, 0, 1}}},
        {"a lone CR is not a line break", "a\rb\nc\n", "a\rB\nc\n", {{0, 1, 0, 1}}},
        {"one of several lines long and short", "x\n" + std::string(5000, 'y') + "\nz\n",
         "x\n" + std::string(4999, 'y') + "Y\nz\n", {{1, 1, 1, 1}}},
    });
}

TEST(Changes, LinesInsertedAndDeleted)
{
    check_cases({
        {"inserted at the start", five, "new\none\ntwo\nthree\nfour\nfive\n", {{0, 0, 0, 1}}},
        {"inserted in the middle", five, "one\ntwo\nnew\nnewer\nthree\nfour\nfive\n",
         {{2, 0, 2, 2}}},
        {"appended", five, five + "six\nseven\n", {{5, 0, 5, 2}}},
        {"deleted at the start", five, "two\nthree\nfour\nfive\n", {{0, 1, 0, 0}}},
        {"deleted in the middle", five, "one\nfour\nfive\n", {{1, 2, 1, 0}}},
        {"deleted at the end", five, "one\ntwo\nthree\n", {{3, 2, 3, 0}}},
        {"replaced by more lines", five, "one\nTWO\nTWO'\nTWO''\nthree\nfour\nfive\n",
         {{1, 1, 1, 3}}},
        {"apart from each other", five, "zero\none\ntwo\nfour\nFIVE\n",
         {{0, 0, 0, 1}, {2, 1, 3, 0}, {4, 1, 4, 1}}},
    });
}

TEST(Changes, BlocksMoved)
{
    check_cases({
        /* Three lines stay in order and two move past them: those two go and come back. */
        {"two lines to the end", "A\nB\nC\nD\nE\n", "C\nD\nE\nA\nB\n", {{0, 2, 0, 0}, {5, 0, 3, 2}}},
        {"one line to the start", "A\nB\nC\nD\nE\n", "E\nA\nB\nC\nD\n", {{0, 0, 0, 1}, {4, 1, 5, 0}}},
        /* h C D t is the longest run of unique lines in order; m and A go, and come back. */
        {"swapped with an edit inside", "h\nA\nB\nm\nC\nD\nt\n", "h\nC\nD\nm\nA\nb\nt\n",
         {{1, 3, 1, 0}, {6, 0, 3, 3}}},
    });
}

/* Blank lines and rules recur, so they cannot anchor; where a change among them could be placed
   on several equal lines, the first that differs is the one reported. */
TEST(Changes, RepeatedLines)
{
    const std::string rules = "---\n\n---\n\n---\n";
    check_cases({
        {"a paragraph between blank lines", "a\n\nb\n\nc\n", "a\n\nb\n\nx\n\nc\n", {{4, 0, 4, 2}}},
        {"one rule and blank fewer", rules, "---\n\n---\n", {{3, 2, 3, 0}}},
        {"one blank line more", "\n\n\n", "\n\n\n\n", {{3, 0, 3, 1}}},
        {"one blank line fewer", "\n\n\n", "\n\n", {{2, 1, 2, 0}}},
        {"text between rules changed", "x\n---\na\n---\ny\n", "X\n---\nb\n---\nY\n",
         {{0, 1, 0, 1}, {2, 1, 2, 1}, {4, 1, 4, 1}}},
    });

    /* Changes at both ends keep the head and tail from settling these, so they go to the search,
       which may take either of several equal lines: the sizes are exact, the places a choice. */
    struct SizeCase {
        const char *name;
        std::string before;
        std::string after;
        gint lines;
    };
    const SizeCase sized[] = {
        {"a blank line among blank lines", "A\n\n---\n\nB\n\n---\n\nC\n",
         "A2\n\n---\n\n\nB\n\n---\n\nC2\n", 5},
        {"a rule and blank removed", "A\n---\n\n---\n\n---\nC\n", "A2\n---\n\n---\nC2\n", 6},
        {"blank lines only", "x\n\n\n\n\ny\n", "X\n\n\nY\n", 6},
    };
    for (const SizeCase &c : sized) {
        SCOPED_TRACE(c.name);
        const Changes changes = diff(c.before, c.after);
        EXPECT_EQ(changed_lines(changes), c.lines);
        EXPECT_LE(changes.size(), 3u); // the first, the last and one among the equal lines
    }
}

TEST(Changes, LineEndingsAsWritten)
{
    check_cases({
        {"CRLF line changed", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n", {{1, 1, 1, 1}}},
        {"CRLF becomes LF on one line", "a\r\nb\r\n", "a\nb\r\n", {{0, 1, 0, 1}}},
        {"every line to LF", "a\r\nb\r\nc\r\n", "a\nb\nc\n", {{0, 3, 0, 3}}},
        {"CR added before LF at the end", "a\nb\n", "a\nb\r\n", {{1, 1, 1, 1}}},
        {"final newline added", "a\nb", "a\nb\n", {{1, 1, 1, 1}}},
        {"final newline removed", "a\nb\n", "a\nb", {{1, 1, 1, 1}}},
        {"appended to an unterminated line", "a\nb", "a\nb\nc", {{1, 1, 1, 2}}},
        {"unterminated line changed", "a\nb", "a\nc", {{1, 1, 1, 1}}},
        {"inserted before an unterminated line", "a\nb", "x\na\nb", {{0, 0, 0, 1}}},
        {"text after the last newline removed", "a\nb\nc", "a\nb\n", {{2, 1, 2, 0}}},
    });
}

/* splitmix64, so that a seed names the same documents everywhere. */
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    gint below(gint n) { return static_cast<gint>(next() % static_cast<std::uint64_t>(n)); }
};

std::string join(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

TEST(Changes, BoundExceededGivesNothing)
{
    /* Two unrelated orders of the same two lines: nothing is unique to anchor on, and a shortest
       edit has tens of thousands of lines, while the search's cost grows with its square. */
    Random random{42};
    std::vector<std::string> a, b;
    for (gint i = 0; i < 100000; i++) {
        a.push_back(random.below(2) ? "a" : "b");
        b.push_back(random.below(2) ? "a" : "b");
    }
    Changes changes{{1, 1, 1, 1}};
    EXPECT_FALSE(velto_diff_lines(join(a), join(b), &changes));
    EXPECT_TRUE(changes.empty());
}

TEST(Changes, ManyScatteredEditsWithinTheBound)
{
    /* A 100 000-line document with a paragraph and a blank line in turn, and every fifth
       paragraph (10 000 of them) edited: the reload the bound is sized for must not be refused. */
    std::vector<std::string> a, b;
    Changes expected;
    for (gint i = 0; i < 50000; i++) {
        const std::string line = "paragraph " + std::to_string(i) + " of the document";
        a.push_back(line);
        b.push_back(i % 5 == 0 ? line + ", edited" : line);
        a.push_back("");
        b.push_back("");
        if (i % 5 == 0)
            expected.push_back({2 * i, 1, 2 * i, 1});
    }
    EXPECT_EQ(diff(join(a), join(b)), expected);
}

/* A random document: numbered lines, which occur once, among blank lines, rules, list items and
   fences, which recur. */
struct Line {
    std::string text;
    bool kept; // from the old document, not brought by an edit
};

std::vector<Line> random_document(Random &random, gint size)
{
    static const char *const recurring[] = {"", "", "---", "- item", "```", "  code\r"};
    std::vector<Line> lines;
    for (gint i = 0; i < size; i++) {
        if (random.below(2))
            lines.push_back({"line " + std::to_string(i) + std::string(random.below(12), 'x'), true});
        else
            lines.push_back({recurring[random.below(G_N_ELEMENTS(recurring))], true});
    }
    return lines;
}

std::string render(const std::vector<Line> &lines, bool final_newline)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); i++) {
        text += lines[i].text;
        // An empty last line without its '\n' would be no line at all.
        if (i + 1 < lines.size() || final_newline || lines[i].text.empty())
            text += '\n';
    }
    return text;
}

/* One to four deletions, insertions or replacements of one to three lines each; the lines an
   edit brings are new text, or with `rules` a rule half of the time. */
void random_edits(Random &random, std::vector<Line> *lines, bool rules, gint *fresh)
{
    const gint edits = 1 + random.below(4);
    for (gint e = 0; e < edits; e++) {
        const gint size = static_cast<gint>(lines->size());
        const gint at = random.below(size + 1);
        const gint count = 1 + random.below(3);
        const gint kind = random.below(3);
        if (kind != 1) // deleted, or replaced
            lines->erase(lines->begin() + at, lines->begin() + std::min(size, at + count));
        if (kind == 0)
            continue;
        for (gint i = 0; i < count; i++) {
            std::string text = rules && random.below(2) ? "---" : "new " + std::to_string((*fresh)++);
            lines->insert(lines->begin() + at, {text, false});
        }
    }
}

TEST(Changes, RandomEditsOfRandomDocuments)
{
    gint fresh = 0;
    for (std::uint64_t seed = 1; seed <= 400; seed++) {
        Random random{seed};
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<Line> old_lines = random_document(random, random.below(80));
        std::vector<Line> new_lines = old_lines;
        const bool rules = seed % 4 == 0;
        random_edits(random, &new_lines, rules, &fresh);
        const bool final_newline = random.below(3) != 0;
        const std::string before = render(old_lines, final_newline);
        const std::string after = render(new_lines, final_newline);
        const Changes changes = diff(before, after);

        /* With new text only, no line an edit brought can pair with an old one, so every unique
           line the search anchors on is one the edit kept and the changes found are no larger than
           the edit. (A final line gaining or losing its '\n' is a change the edit did not count.) */
        if (!rules && final_newline) {
            gint kept = 0;
            for (const Line &line : new_lines)
                kept += line.kept;
            const gint edit = static_cast<gint>(old_lines.size() + new_lines.size()) - 2 * kept;
            EXPECT_LE(changed_lines(changes), edit) << before << "=>\n" << after;
        }
        if (HasFailure())
            return;
    }
}

TEST(Changes, OneLineEditOfRandomDocuments)
{
    for (std::uint64_t seed = 1; seed <= 300; seed++) {
        Random random{seed};
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<Line> lines = random_document(random, 1 + random.below(80));
        const std::string before = render(lines, true);
        const gint at = random.below(static_cast<gint>(lines.size()));

        std::vector<Line> replaced = lines;
        replaced[static_cast<std::size_t>(at)].text = "changed";
        EXPECT_EQ(diff(before, render(replaced, true)), (Changes{{at, 1, at, 1}}));

        std::vector<Line> inserted = lines;
        inserted.insert(inserted.begin() + at, {"inserted", false});
        EXPECT_EQ(diff(before, render(inserted, true)), (Changes{{at, 0, at, 1}}));

        /* The deleted line may equal the ones after it, and then any of them is the one gone. */
        std::vector<Line> deleted = lines;
        deleted.erase(deleted.begin() + at);
        const Changes gone = diff(before, render(deleted, true));
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_GE(gone[0].old_first, at);
        EXPECT_EQ(gone[0].old_first, gone[0].new_first);
        EXPECT_EQ(gone[0].old_count, 1);
        EXPECT_EQ(gone[0].new_count, 0);
        if (HasFailure())
            return;
    }
}

} // namespace
