// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_dump.h"
#include "code_highlight.h"
#include "config.h"
#include "markdown.h"
#include "support.h"

namespace {

// These tests feed source lines to per-language line scanners, collect the tokens reported through
// a callback and compare them with the expected tags, character offsets and end state. The state
// is one flags word that says what a line leaves open; it must be carried from line to line in
// order, so the helpers either set it for a single line or thread it through a block. scan() is
// the common path: it finds the language, runs one line and returns its tokens. The last tests go
// through the Markdown render instead and read the tags back from a GtkTextBuffer, checking them
// against comment and string ranges worked out without the scanners.
struct Token {
    gint start;
    gint end;
    std::string tag;
    // Memberwise, with the tag compared by content because it is held as a std::string. Comparing
    // two Tokens vectors rests on this, so a test fails on an extra token, one fewer, or the same
    // tokens in another order.
    bool operator==(const Token &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Token;
// without it a failed comparison would print raw bytes instead of something like "code_kw_a 0-6".
std::ostream &operator<<(std::ostream &os, const Token &t)
{
    return os << t.tag << ' ' << t.start << '-' << t.end;
}

using Tokens = std::vector<Token>;

// The tag names expected from the callback, spelled exactly as the scanners pass them. The corpus
// test at the end looks up the same four names in the buffer's tag table, so renaming a tag means
// changing both places.
const std::string KA = "code_kw_a";
const std::string KB = "code_kw_b";
const std::string KC = "code_kw_c";
const std::string LIT = "code_literal";

void on_token(gint start, gint end, const gchar *tag_name, gpointer user_data)
{
    // user_data has to point to a Tokens, as the cast is unchecked. The tag name is copied into a
    // std::string, so it must not be null, and the vector keeps the order in which the scanner
    // reports.
    static_cast<Tokens *>(user_data)->push_back({start, end, tag_name});
}

/* A language by either table, as the code-block pass finds it. */
const VeltoLanguageHighlight *find_language(const char *name)
{
    const VeltoLanguageHighlight *language = velto_code_lookup_language(name);
    // The second table is asked only when the first has no entry, and the result is null when
    // neither has one. LookupExtraLanguageByName checks that the names it finds in the second
    // table are not in the first, so the order cannot hide one of those entries.
    return language != nullptr ? language : velto_code_lookup_extra_language(name);
}

/* The line sits in a buffer where its terminator is followed by more code (closing any comment
   first), so a scanner that steps past the end of the line reports a token from it or stretches a
   literal into it;
   the buffer is allocated to its exact size so the sanitizer build sees any read beyond that. */
Tokens scan(const char *language_name, const std::string &line, guint32 *flags)
{
    static const char trailer[] = " */ if 1 'x'";
    // sizeof counts the trailer's own NUL, so the buffer holds two terminators. For the line "int"
    // that is 3 + 1 + 13 = 17 bytes: the line, its NUL, then twelve characters and a NUL.
    const gsize size = line.size() + 1 + sizeof trailer;
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memcpy(buffer.get(), line.data(), line.size());
    // The terminator the scanner has to stop at. The array is not initialised by new, so this
    // write and the two copies around it must together fill every byte.
    buffer[line.size()] = '\0';
    std::memcpy(buffer.get() + line.size() + 1, trailer, sizeof trailer);

    const VeltoLanguageHighlight *language = find_language(language_name);
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value. An
    // unknown name therefore goes on with a null language, which velto_code_scan_line ignores, and
    // the caller sees no tokens and unchanged flags.
    EXPECT_NE(language, nullptr) << language_name;
    // Only the flags word goes in and comes back out through the pointer, so a caller that passes
    // the same variable again scans the next line of the same block.
    VeltoCodeScanState state{*flags};
    Tokens tokens;
    velto_code_scan_line(language, buffer.get(), &state, on_token, &tokens);
    *flags = state.flags;
    return tokens;
}

// One line on its own: the state it starts in, the tokens it must give and the state it must
// leave. Offsets count characters, not bytes, and start at 0 with the end excluded.
struct LineCase {
    const char *language;
    std::string line;
    guint32 state_in;
    Tokens tokens;
    guint32 state_out;
};

void check_lines(const std::vector<LineCase> &cases)
{
    for (const LineCase &c : cases) {
        // A copy, so that each case starts from its own state_in and a failure in one cannot
        // spread to the next. Cases here may be reordered or removed freely, unlike the lines of a
        // BlockCase.
        guint32 flags = c.state_in;
        const Tokens tokens = scan(c.language, c.line, &flags);
        EXPECT_EQ(tokens, c.tokens) << c.language << ": " << c.line;
        EXPECT_EQ(flags, c.state_out) << c.language << ": " << c.line;
    }
}

std::string literal(const std::string &number)
{
    // The prefix is four characters long, so the number starts at offset 4: "0x1fUL" must give the
    // token 4-10. The number tests compute their expected ends from this, so changing the prefix
    // means changing the 4 there too.
    return "n = " + number + ";";
}

TEST(CodeHighlight, LookupLanguageByName)
{
    struct Case {
        const char *name;
        const char *found;
    };
    const Case cases[] = {
        {"c", "c"},       {"C", "c"},           {"java", "java"},   {"Java", "java"},
        {"JAVA", "java"}, {"python", "python"}, {"PYTHON", "python"}, {"Python", "python"},
        {"py", "py"},     {"PY", "py"},         {nullptr, nullptr}, {"", nullptr},
        {"cpp", nullptr}, {"h", nullptr},       {"python3", nullptr}, {"py3", nullptr},
        {" python", nullptr}, {"python ", nullptr}, {"c++", nullptr}, {"javascript", nullptr},
    };
    for (const Case &c : cases) {
        const VeltoLanguageHighlight *language = velto_code_lookup_language(c.name);
        // A null found means that the lookup must fail. The case ends here, before the lines below
        // would dereference the null entry.
        if (!c.found) {
            EXPECT_EQ(language, nullptr) << (c.name ? c.name : "(null)");
            continue;
        }
        // Fatal, because the next two checks read through the pointer.
        ASSERT_NE(language, nullptr) << c.name;
        EXPECT_STREQ(language->language, c.found) << c.name;
        EXPECT_NE(language->scan_line, nullptr) << c.name;
    }

    const VeltoLanguageHighlight *python = velto_code_lookup_language("python");
    const VeltoLanguageHighlight *py = velto_code_lookup_language("py");
    // The two names have separate entries, each with its own language string, but they must share
    // one keyword table and one scanner, so a change to Python's colours reaches both.
    ASSERT_NE(python, py);
    EXPECT_EQ(py->groups, python->groups);
    EXPECT_EQ(py->group_count, python->group_count);
    EXPECT_EQ(py->scan_line, python->scan_line);
    EXPECT_NE(velto_code_lookup_language("c")->scan_line, velto_code_lookup_language("java")->scan_line);
}

/* The tokens for `words`, each found in `line` after the one before it (ASCII lines only, so
 * byte and character offsets agree). */
Tokens tokens_of(const std::string &line,
                 const std::vector<std::pair<std::string, std::string>> &words)
{
    Tokens tokens;
    // Moving on past each word lets a repeated word stand for successive places. In "fn
    // longest<'a>(x: &'a str)" the first 'a is found at 11-13, and the search from 13 finds the
    // second at 19-21. It is a plain substring search, so the first match after the previous word
    // has to be the coloured one, even when that match lies inside a longer word.
    std::string::size_type from = 0;
    for (const auto &[word, tag] : words) {
        const auto at = line.find(word, from);
        EXPECT_NE(at, std::string::npos) << word << " in " << line;
        // Stops before npos is turned into offsets. The failure is already recorded, and the
        // shortened list makes the caller's comparison fail as well.
        if (at == std::string::npos)
            break;
        tokens.push_back({static_cast<gint>(at), static_cast<gint>(at + word.size()), tag});
        from = at + word.size();
    }
    return tokens;
}

/* Lines as people write them: control flow takes one colour, declarations another, types and
 * constants a third; names that only look like keywords take none. */
TEST(CodeHighlight, KeywordsInRealCode)
{
    // The words are the complete list of tokens for their line, in order, so an empty list says
    // that nothing on it is coloured. The C line with bool, true and nullptr is such a case: those
    // words belong to C++ in CppLines, not to C.
    const struct {
        const char *language;
        std::string line;
        std::vector<std::pair<std::string, std::string>> words;
    } cases[] = {
        {"c", "static inline unsigned long hash(const char *s) {",
         {{"static", KB}, {"inline", KB}, {"unsigned", KC}, {"long", KC}, {"const", KB},
          {"char", KC}}},
        {"c", "    for (int i = 0; i < n; i++) if (s[i] == '\\0') break; else continue;",
         {{"for", KA}, {"int", KC}, {"0", LIT}, {"if", KA}, {"'\\0'", LIT}, {"break", KA},
          {"else", KA}, {"continue", KA}}},
        {"c", "typedef struct node { _Atomic int refs; } node_t; return sizeof(node_t);",
         {{"typedef", KB}, {"struct", KC}, {"_Atomic", KB}, {"int", KC}, {"return", KA},
          {"sizeof", KC}}},
        {"c", "_Thread_local _Bool flag; goto done;",
         {{"_Thread_local", KB}, {"_Bool", KC}, {"goto", KA}}},
        {"c", "bool done = true; int8_t *p = nullptr; constexpr While INT integer returned;", {}},
        {"java", "public final class Box<T> extends Base implements Runnable {",
         {{"public", KB}, {"final", KB}, {"class", KB}, {"extends", KB}, {"implements", KB}}},
        {"java",
         "  try { throw new IllegalStateException(); } catch (Exception e) { return; } finally "
         "{ this.x = null; }",
         {{"try", KA}, {"throw", KA}, {"new", KB}, {"catch", KA}, {"return", KA},
          {"finally", KA}, {"this", KB}}},
        {"java", "boolean ok = x instanceof String; var list = true; record yield;",
         {{"boolean", KC}, {"instanceof", KB}}},
        {"python", "async def fetch(self, url):", {{"async", KA}, {"def", KB}}},
        {"python", "    if x is not None and y in items: return True",
         {{"if", KA}, {"is", KA}, {"not", KA}, {"None", KC}, {"and", KA}, {"in", KA},
          {"return", KA}, {"True", KC}}},
        {"python", "from os import path as p; lambda: print(none, true, IF)",
         {{"from", KB}, {"import", KB}, {"as", KB}, {"lambda", KB}}},
        {"python", "match command:", {{"match", KA}}},
    };
    for (const auto &c : cases) {
        guint32 flags = 0;
        EXPECT_EQ(scan(c.language, c.line, &flags), tokens_of(c.line, c.words))
            << c.language << ": " << c.line;
    }
}

// The guards are tested at both entrances, the common velto_code_scan_line and the language's own
// scan_line pointer, because code holding an entry can call the pointer directly. With an argument
// null, neither may report a token or alter the state.
TEST(CodeHighlight, MissingArgumentsDoNothing)
{
    const VeltoLanguageHighlight *c = velto_code_lookup_language("c");
    const VeltoLanguageHighlight *python = velto_code_lookup_language("python");
    // An entry without a scanner function: the common entrance must check the pointer before
    // calling through it.
    const VeltoLanguageHighlight no_scanner = {"none", nullptr, 0, nullptr};
    Tokens tokens;
    VeltoCodeScanState state{0xf0};

    velto_code_scan_line(nullptr, "int", &state, on_token, &tokens);
    velto_code_scan_line(c, nullptr, &state, on_token, &tokens);
    velto_code_scan_line(c, "/* int", &state, nullptr, &tokens);
    velto_code_scan_line(&no_scanner, "int", &state, on_token, &tokens);
    c->scan_line(c, nullptr, &state, on_token, &tokens);
    c->scan_line(c, "/* int", &state, nullptr, &tokens);
    python->scan_line(nullptr, "'''x", &state, on_token, &tokens);
    python->scan_line(python, "'''x", &state, nullptr, &tokens);
    EXPECT_EQ(tokens, Tokens{});
    EXPECT_EQ(state.flags, 0xf0u);

    // A null state is refused rather than read as "nothing open": these lines hold a keyword, yet
    // no token may come back.
    velto_code_scan_line(c, "int", nullptr, on_token, &tokens);
    c->scan_line(c, "int", nullptr, on_token, &tokens);
    python->scan_line(python, "True", nullptr, on_token, &tokens);
    EXPECT_EQ(tokens, Tokens{});

    velto_code_scan_state_reset(nullptr);
    // A reset clears the whole word, including bits that the scanners of the first table would
    // pass through.
    velto_code_scan_state_reset(&state);
    EXPECT_EQ(state.flags, 0u);

    /* user_data is passed through untouched, NULL included. */
    static gint calls;
    // Static storage lets the lambda below use the counter without capturing it; a lambda with
    // captures could not become a plain function pointer, which the unary plus asks for. It is set
    // here rather than at its declaration because a static keeps its value when the test is
    // repeated in one process.
    calls = 0;
    velto_code_scan_line(c, "int x;", &state,
                         +[](gint, gint, const gchar *, gpointer data) { calls += data == nullptr; },
                         nullptr);
    // "int x;" holds one token, and the counter goes up only when the callback receives a null
    // user_data, so 1 proves both that it was called and what it was given.
    EXPECT_EQ(calls, 1);
}

TEST(CodeHighlight, CFamilyLines)
{
    check_lines({
        {"c", "return 1.5e3f + .5 + 1. + 1e10L + 0x1.8p3 + 0x.8p1 + 0b101u;", 0,
         {{0, 6, KA}, {7, 13, LIT}, {16, 18, LIT}, {21, 23, LIT}, {26, 31, LIT}, {34, 41, LIT},
          {44, 50, LIT}, {53, 59, LIT}},
         0},
        {"c", "int x = 0x1fUL; // int", 0, {{0, 3, KC}, {8, 14, LIT}}, 0},
        {"c", "x1 = y2 + _3 + 4_000 + 1a + x.5 + 1.5.3;", 0, {{34, 37, LIT}}, 0},
        {"c", "int8_t a; int_fast b;", 0, {}, 0},
        {"c", "#include <stdio.h>", 0, {}, 0},
        {"c", "caf\u00e9 int \u00e9int", 0, {{5, 8, KC}, {10, 13, KC}}, 0},
        {"c", "s = \"//\"; int", 0, {{4, 8, LIT}, {10, 13, KC}}, 0},
        {"c", "c = '\\'' + '\"'; char", 0, {{4, 8, LIT}, {11, 14, LIT}, {16, 20, KC}}, 0},
        {"c", "s = \"a\\\u00e9\" int", 0, {{4, 9, LIT}, {10, 13, KC}}, 0},
        /* C has no text blocks: three quotes are an empty string and the start of another. */
        {"c", "\"\"\" x \"\"\"", 0, {{0, 2, LIT}, {2, 7, LIT}, {7, 9, LIT}}, 0},
        /* A string cut by a trailing backslash ends with its line. */
        {"c", "s = \"abc\\", 0, {{4, 9, LIT}}, 0},
        {"c", "int y;", 0, {{0, 3, KC}}, 0},

        /* Block comments across lines. */
        {"c", "/* start comment int", 0, {}, 1},
        {"c", "", 1, {}, 1},
        {"c", "still comment */ int after;", 1, {{17, 20, KC}}, 0},
        {"c", "a /* inline */ int b; /*/ still", 0, {{15, 18, KC}}, 1},
        {"c", "\"x */ int", 1, {{6, 9, KC}}, 0},
        {"java", "/* c */ final /* open", 0, {{8, 13, KB}}, 1},
        {"java", "", 1, {}, 1},
        {"java", "x */ class", 1, {{5, 10, KB}}, 0},

        /* Java text blocks across lines. */
        {"java", "String s = \"\"\"", 0, {{11, 14, LIT}}, 2},
        {"java", "He said \"hi\" to int", 2, {{0, 19, LIT}}, 2},
        {"java", "", 2, {}, 2},
        {"java", "   end\"\"\"; int x = 1;", 2, {{0, 9, LIT}, {11, 14, KC}, {19, 20, LIT}}, 0},
        {"java", "String t = \"\"\"a\"\"\" + \"b\"; // c", 0, {{11, 18, LIT}, {21, 24, LIT}}, 0},
        {"java", "s = \"\"\"a\\\"\"\" + 1", 0, {{4, 12, LIT}, {15, 16, LIT}}, 0},
        {"java", "// \"\"\" int", 0, {}, 0},

        /* Bits that belong to another scanner pass through; C drops the text-block bit. */
        {"c", "x */ y", 1 | 8, {}, 8},
        {"c", "// c", 1 << 4, {}, 1 << 4},
        {"c", "", 2 | 1, {}, 1},
        {"c", "int", 2, {{0, 3, KC}}, 0},
        {"java", "", 2 | 4, {}, 2 | 4},
        {"java", "/* open", 8, {}, 8 | 1},
    });
}

// Each number is scanned for both C and Java, which must agree. An accepted one gives a single
// token over its whole length, suffix included; a rejected one gives no token, so "123e" may not
// be coloured as 123 with a stray letter after it.
TEST(CodeHighlight, CFamilyNumbers)
{
    const char *accepted[] = {
        "1.5e3f", ".5", "1.", "1e10L", "0x1.8p3", "0x.8p1", "0b101u", "0x1P+3", "0xDeadBEEF",
        "1E+5", "1e-5F", "1.5L", "2.f", "09", "0777", ".5E-2l", "10ULL", "10LLU", "10lL",
        "10LUL", "10Lu", "0x1fUL", "0",
    };
    const char *rejected[] = {
        "123e", "1.5e", "0x", "0x1p", "0b2", "0xg", "10uu", "10lll", "4_000", "1a",
    };
    for (const char *language : {"c", "java"}) {
        // Built afresh for each language, so the second round does not repeat the cases of the
        // first.
        std::vector<LineCase> cases;
        for (const char *number : accepted)
            cases.push_back({language, literal(number), 0,
                             {{4, 4 + static_cast<gint>(std::strlen(number)), LIT}}, 0});
        for (const char *number : rejected)
            cases.push_back({language, literal(number), 0, {}, 0});
        check_lines(cases);
    }
}

// In the state columns, 4 means inside a ''' string and 8 inside a """ string. The two are kept
// apart because only the same kind of quote closes a string: from state 4, x """ ''' is one
// literal up to 9, ended by the last three quotes. A prefix belongs to the literal only when all
// its letters form one, so in ubur'x' the token starts at the quote, at 4.
TEST(CodeHighlight, PythonLines)
{
    check_lines({
        {"python", "def f(x): return x if True else None  # comment if", 0,
         {{0, 3, KB}, {10, 16, KA}, {19, 21, KA}, {22, 26, KC}, {27, 31, KA}, {32, 36, KC}},
         0},
        {"py", "match _: case x: pass lambda nonlocal async await", 0,
         {{0, 5, KA}, {6, 7, KB}, {9, 13, KA}, {17, 21, KB}, {22, 28, KB}, {29, 37, KB},
          {38, 43, KA}, {44, 49, KA}},
         0},

        /* Prefixes are part of the literal; prefix letters without a quote are identifiers. */
        {"python", "rb'y' f'{x}' u'u' bur'q' br'\\n'", 0,
         {{0, 5, LIT}, {6, 12, LIT}, {13, 17, LIT}, {18, 24, LIT}, {25, 31, LIT}},
         0},
        {"python", "bar = bus + fr", 0, {}, 0},
        {"python", "ubur'x'", 0, {{4, 7, LIT}}, 0},
        {"python", "r'\\' + 'a\\'b'", 0, {{0, 4, LIT}, {7, 13, LIT}}, 0},
        {"python", "s = \"a # b\" # c", 0, {{4, 11, LIT}}, 0},
        {"python", "'\u00e9\u00e0' is", 0, {{0, 4, LIT}, {5, 7, KA}}, 0},
        {"python", "x = '' + \"\"\"\"\"\" + 1", 0, {{4, 6, LIT}, {9, 15, LIT}, {18, 19, LIT}}, 0},

        /* A rejected number is looked at again from its second character. */
        {"python", "x = 1_", 0, {{5, 6, KB}}, 0},
        {"python", "y = 1__0", 0, {}, 0},

        /* Triple-quoted strings across lines. */
        {"python", "doc = \"\"\"start", 0, {{6, 14, LIT}}, 8},
        {"python", "middle # not a comment", 8, {{0, 22, LIT}}, 8},
        {"python", "", 8, {}, 8},
        {"python", "end\"\"\" + 1", 8, {{0, 6, LIT}, {9, 10, LIT}}, 0},
        {"python", "t = '''one''' + '''two", 0, {{4, 13, LIT}, {16, 22, LIT}}, 4},
        {"python", "x \"\"\" '''", 4, {{0, 9, LIT}}, 0},
        {"python", "s = \"\"\"a\\\"\"\" + 1", 0, {{4, 12, LIT}, {15, 16, LIT}}, 0},
        {"python", "s = r'''\\", 0, {{4, 9, LIT}}, 4},

        /* Bits that belong to another scanner pass through. */
        {"python", "# c", 1 | 2, {}, 1 | 2},
        {"python", "a\"\"\" b", 8 | 1, {{0, 4, LIT}}, 1},
        {"python", "", 4 | 2, {}, 4 | 2},
    });
}

// The rejected numbers must give no token, and since scanning resumes at the second character,
// their tails must hold nothing that is coloured by itself. That is why "1_" is tested in
// PythonLines instead: its underscore is reported as a keyword.
TEST(CodeHighlight, PythonNumbers)
{
    const char *accepted[] = {
        "1_000", "0xff", "0o17", "0b101", "10j", "1.5", ".5", "1.", "1.5e3", ".5e3", ".5E-2",
        "1e-3j", ".5j", "1.e5", "1_0.0_1e1_0", "007", "0_7", "0", "0.0", "0XF_F", "1E+1_0J",
    };
    const char *rejected[] = {
        "0x_ff", "0o18", "0b12", "1__0", "0x1j", "1e", "1e+", "1._5", "1.5_x", "0x", "1e_1",
    };
    std::vector<LineCase> cases;
    for (const char *number : accepted)
        cases.push_back({"python", literal(number), 0,
                         {{4, 4 + static_cast<gint>(std::strlen(number)), LIT}}, 0});
    for (const char *number : rejected)
        cases.push_back({"python", literal(number), 0, {}, 0});
    check_lines(cases);
}

/* Lines ending in the middle of a construct; scan() puts code after each terminator. */
TEST(CodeHighlight, LineEndsInsideAConstruct)
{
    check_lines({
        {"c", "\"abc\\", 0, {{0, 5, LIT}}, 0},
        {"c", "'", 0, {{0, 1, LIT}}, 0},
        {"c", "\"\\", 0, {{0, 2, LIT}}, 0},
        {"c", "0x", 0, {}, 0},
        {"c", "1e", 0, {}, 0},
        {"c", "x = 1.5e+", 0, {}, 0},
        {"c", "/", 0, {}, 0},
        {"c", "/*", 0, {}, 1},
        {"c", "*", 1, {}, 1},
        {"java", "\"\"\"", 0, {{0, 3, LIT}}, 2},
        {"java", "\"\"", 2, {{0, 2, LIT}}, 2},
        {"python", "'\\", 0, {{0, 2, LIT}}, 0},
        {"python", "rb'", 0, {{0, 3, LIT}}, 0},
        {"python", "rb", 0, {}, 0},
        {"python", "''", 4, {{0, 2, LIT}}, 4},
        {"python", "0b", 0, {}, 0},
        {"python", "1e", 0, {}, 0},

        /* A three-byte sequence cut by the end of the line counts as one character. */
        {"c", "int \xe2", 0, {{0, 3, KC}}, 0},
        {"c", "'\xe2", 0, {{0, 2, LIT}}, 0},
        {"c", "\"\\\xe2", 0, {{0, 3, LIT}}, 0},
        {"c", "\xe2\x82", 1, {}, 1},
        {"java", "\"\"\"\xe2", 0, {{0, 4, LIT}}, 2},
        {"java", "\xe2", 2, {{0, 1, LIT}}, 2},
        {"python", "'\\\xe2", 0, {{0, 3, LIT}}, 0},
        {"python", "'''\xe2\x82", 0, {{0, 4, LIT}}, 4},
    });
}

TEST(CodeHighlight, LargeInputs)
{
    /* A megabyte-long line colours exactly like its repeated piece. */
    struct Case {
        const char *language;
        std::string piece;
    };
    // A piece must end outside any string, comment or nested code, and with a space, so that
    // copies can follow one another without changing how the next is read. The é makes the byte
    // and character lengths differ, so an offset counted in bytes would drift further with each
    // copy.
    const Case cases[] = {
        {"c", "int \u00e9 = 0x1fUL; /* c */ s = \"a\\\"b\" + 1.5e3f; "},
        {"java", "final \u00e9 = \"\"\"t\"\"\" + 'c'; "},
        {"python", "def \u00e9(): return b'x' + 1_0j; "},
        {"js", "const \u00e9 = `a ${b} c` + /re/g; "},
        {"sh", "echo \"$\u00e9 ${x}\" 'q'; "},
        {"rust", "let \u00e9: &'a str = r#\"x\"#; "},
        {"html", "<p class=\"\u00e9\">&amp;</p> "},
        {"css", "a { b: #fff 1px; } "},
    };
    for (const Case &c : cases) {
        guint32 flags = 0;
        const Tokens piece_tokens = scan(c.language, c.piece, &flags);
        // Guards against a hollow success: if a piece gave no tokens, the long line would be
        // compared with an empty list.
        ASSERT_GE(piece_tokens.size(), 3u) << c.language;
        const gint piece_chars = static_cast<gint>(g_utf8_strlen(c.piece.c_str(), -1));
        // Rounded up so that the line passes one megabyte. The CSS piece has 19 bytes, so 1048576
        // / 19 + 1 = 55189 copies make 1048591 bytes.
        const gsize copies = (1 << 20) / c.piece.size() + 1;
        std::string line;
        Tokens expected;
        for (gsize i = 0; i < copies; i++) {
            line += c.piece;
            // Copy i starts i times the piece's length in characters later, so its tokens are
            // those of the piece moved by that amount; for the CSS piece the third copy is moved
            // by 38.
            const gint shift = static_cast<gint>(i) * piece_chars;
            for (const Token &t : piece_tokens)
                expected.push_back({t.start + shift, t.end + shift, t.tag});
        }
        // flags goes on from the scan of the piece alone, so a piece that left something open
        // would start this line in the wrong state and fail here.
        EXPECT_EQ(scan(c.language, line, &flags), expected) << c.language;
        EXPECT_EQ(flags, 0u) << c.language;
    }

    /* One megabyte inside an unclosed string is one literal. */
    const std::string body(1 << 20, 'x');
    guint32 flags = 0;
    // The literal counts its opening quotes: 3 + 1048576 characters for Python, 1 + 1048576 for C
    // below. Only the Python string stays open after the line; the C one ends with it.
    EXPECT_EQ(scan("python", "'''" + body, &flags), (Tokens{{0, (1 << 20) + 3, LIT}}));
    EXPECT_EQ(flags, 4u);
    flags = 0;
    EXPECT_EQ(scan("c", "\"" + body, &flags), (Tokens{{0, (1 << 20) + 1, LIT}}));
    EXPECT_EQ(flags, 0u);

    /* A hundred thousand lines inside a comment that never closes. */
    const VeltoLanguageHighlight *c = velto_code_lookup_language("c");
    // One state is used for the whole run, as a long block would use it. Every second line is
    // empty and the others hold a keyword, a number and an opening quote, so losing the comment
    // bit on any of them would put tokens into the list.
    VeltoCodeScanState state{};
    Tokens tokens;
    velto_code_scan_line(c, "/* open", &state, on_token, &tokens);
    for (int i = 0; i < 100000; i++)
        velto_code_scan_line(c, i % 2 ? "int x = 1; \"open" : "", &state, on_token, &tokens);
    EXPECT_EQ(tokens, Tokens{});
    EXPECT_EQ(state.flags, 1u);
    velto_code_scan_line(c, "*/ int", &state, on_token, &tokens);
    EXPECT_EQ(tokens, (Tokens{{3, 6, KC}}));
    EXPECT_EQ(state.flags, 0u);
}

/* ---- The languages of the second table ----------------------------------------------------- */

TEST(CodeHighlight, LookupExtraLanguageByName)
{
    // found is the entry's own language string, which several aliases share: "cc" and "hpp" both
    // lead to "cpp". The test compares that string, not the name asked for.
    struct Case {
        const char *name;
        const char *found;
    };
    const Case cases[] = {
        {"cpp", "cpp"}, {"c++", "cpp"}, {"cxx", "cpp"}, {"cc", "cpp"}, {"hpp", "cpp"},
        {"CPP", "cpp"}, {"js", "javascript"}, {"javascript", "javascript"}, {"mjs", "javascript"},
        {"cjs", "javascript"}, {"jsx", "javascript"}, {"ts", "typescript"},
        {"typescript", "typescript"}, {"tsx", "typescript"}, {"sh", "shell"}, {"bash", "shell"},
        {"shell", "shell"}, {"zsh", "shell"}, {"console", "console"},
        {"shell-session", "console"}, {"json", "json"}, {"jsonc", "json"}, {"yaml", "yaml"},
        {"yml", "yaml"}, {"toml", "toml"}, {"rust", "rust"}, {"rs", "rust"}, {"go", "go"},
        {"css", "css"}, {"html", "html"}, {"xml", "html"}, {"svg", "html"}, {"diff", "diff"},
        {"patch", "diff"},
        /* Case and surrounding white space do not matter... */
        {" JS ", "javascript"}, {"\tBash\n", "shell"}, {"Shell-Session", "console"},
        {"HTML", "html"},
        /* ...but the names must be whole, and the first table's names are not in this one. */
        {"j s", nullptr}, {"jss", nullptr}, {"node", nullptr}, {"h", nullptr}, {"c", nullptr},
        {"java", nullptr}, {"python", nullptr}, {"py", nullptr}, {"", nullptr}, {"  ", nullptr},
        {nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const VeltoLanguageHighlight *language = velto_code_lookup_extra_language(c.name);
        const char *shown = c.name ? c.name : "(null)";
        // EXPECT_STREQ takes two null pointers as equal, so names that must not be found are
        // checked by the same line as the others.
        EXPECT_STREQ(language ? language->language : nullptr, c.found) << shown;
        if (language == nullptr)
            continue;
        EXPECT_NE(language->scan_line, nullptr) << shown;
        /* The first table keeps its answers: none of these names is in it. */
        EXPECT_EQ(velto_code_lookup_language(c.name), nullptr) << shown;
    }
}

/* A block's lines, each with the words coloured on it (found in order, ASCII only), and
 * whether the block leaves nothing open after its last line. */
struct BlockLine {
    std::string text;
    // Pairs of a word and its tag, turned into offsets by tokens_of. An empty list is a check too:
    // nothing on the line may be coloured.
    std::vector<std::pair<std::string, std::string>> words;
};
struct BlockCase {
    const char *language;
    std::vector<BlockLine> lines;
    // Compared only with whether the flags are zero, so the tests do not fix which bits a scanner
    // of the second table uses for what it leaves open.
    bool closed;
};

void check_blocks(const std::vector<BlockCase> &cases)
{
    for (const BlockCase &c : cases) {
        // Set once per block and then passed through its lines, so each line starts where the one
        // before it ended. The order of the lines matters, and after a failing line the following
        // ones may fail merely because of the state it left.
        guint32 flags = 0;
        for (const BlockLine &line : c.lines)
            EXPECT_EQ(scan(c.language, line.text, &flags), tokens_of(line.text, line.words))
                << c.language << ": " << line.text;
        EXPECT_EQ(flags == 0, c.closed) << c.language << ": " << c.lines.back().text;
    }
}

// scan() hands on only the flags word, so whatever the scanner needs to recognise a raw string's
// delimiter on a later line has to travel in it. The string opened by R"sql( passes )" and )sq"
// and an empty line, and closes only at )sql". The prefix counts only when it is complete: in
// LR"x" just the quoted part is a literal.
TEST(CodeHighlight, CppLines)
{
    check_blocks({
        {"cpp",
         {{"template <typename T> class Box final { public: constexpr T get() const noexcept;",
           {{"template", KB}, {"typename", KB}, {"class", KB}, {"final", KB}, {"public", KB},
            {"constexpr", KB}, {"const", KB}, {"noexcept", KB}}},
          {"  if (p == nullptr) throw std::bad_alloc(); // if true",
           {{"if", KA}, {"nullptr", KC}, {"throw", KA}}},
          {"bool ok = true; auto n = 0x1fULL; /* int */ return sizeof(int);",
           {{"bool", KC}, {"true", KC}, {"auto", KB}, {"0x1fULL", LIT}, {"return", KA},
            {"sizeof", KC}, {"int", KC}}}},
         true},
        /* Raw strings: quotes and keywords inside, delimiters, and over lines. */
        {"cpp",
         {{"auto s = R\"(say \"if\" )\" + u8R\"(x)\"; int",
           {{"auto", KB}, {"R\"(say \"if\" )\"", LIT}, {"u8R\"(x)\"", LIT}, {"int", KC}}},
          {"auto t = R\"sql(select if", {{"auto", KB}, {"R\"sql(select if", LIT}}},
          {"  )\" and )sq\" still if", {{"  )\" and )sq\" still if", LIT}}},
          {"", {}},
          {"done)sql\"; int x;", {{"done)sql\"", LIT}, {"int", KC}}}},
         true},
        /* A prefix without its parenthesis is a name and a string; R alone is a name. */
        {"cpp", {{"R \"if\" LR\"x\" R", {{"\"if\"", LIT}, {"\"x\"", LIT}}}}, true},
        {"cpp", {{"/* open", {}}, {"x */ int", {{"int", KC}}}}, true},
        {"cpp", {{"s = R\"(open", {{"R\"(open", LIT}}}}, false},
    });
}

// A backquoted string goes on over lines and takes a backslash as plain text. The quotes inside it
// do not matter either, so the first "if" of the second line is part of the literal while the last
// one is a string of its own. The empty line of the second block must not end the open string.
TEST(CodeHighlight, GoLines)
{
    check_blocks({
        {"go",
         {{"package main", {{"package", KB}}},
          {"func main() { for i := range 10 { fmt.Println(i, nil, 1_000, 0o17) } } // if",
           {{"func", KB}, {"for", KA}, {"range", KA}, {"10", LIT}, {"nil", KC}, {"1_000", LIT},
            {"0o17", LIT}}},
          {"var s string = `raw \\ if", {{"var", KB}, {"string", KC}, {"`raw \\ if", LIT}}},
          {"still \"if\"` + 'x' + \"if\" // if",
           {{"still \"if\"`", LIT}, {"'x'", LIT}, {"\"if\"", LIT}}}},
         true},
        {"go", {{"x := `open", {{"`open", LIT}}}, {"", {}}}, false},
    });
}

// Two decisions need context. A slash divides after a value, as in a[1] / b or x++ / 3, and opens
// a pattern after "(" or return. Inside a template, ${ switches to code and its matching brace
// switches back, so braces have to be counted: in `${ { a: 1 }.a } and ${ the first closing brace
// ends the object and the second resumes the text, giving " and " as the next literal. The line
// ends inside code, so typeof on the following line is a keyword.
TEST(CodeHighlight, JavaScriptLines)
{
    check_blocks({
        {"js",
         {{"import { readFile } from 'node:fs'; // if",
           {{"import", KB}, {"from", KB}, {"'node:fs'", LIT}}},
          {"export async function load(path) { return await readFile(path, \"utf8\"); }",
           {{"export", KB}, {"async", KB}, {"function", KB}, {"return", KA}, {"await", KA},
            {"\"utf8\"", LIT}}},
          {"const $el = null, n = 10n, f = 1.5e3; let value = undefined;",
           {{"const", KB}, {"null", KC}, {"10n", LIT}, {"1.5e3", LIT}, {"let", KB},
            {"undefined", KC}}}},
         true},
        /* A slash after a value divides; after an operator or a keyword it opens a pattern. */
        {"js",
         {{"const ratio = total / count / 2; const re = /if\\/[/]x/gi;",
           {{"const", KB}, {"2", LIT}, {"const", KB}, {"/if\\/[/]x/gi", LIT}}},
          {"if (/^\\s*$/.test(line)) return /a/ ; x = a[1] / b",
           {{"if", KA}, {"/^\\s*$/", LIT}, {"return", KA}, {"/a/", LIT}, {"1", LIT}}},
          {"y = (a) / 2 / (b) /* if */ + c // if", {{"2", LIT}}},
          {"s = 'a' / 2; t = x++ / 3", {{"'a'", LIT}, {"2", LIT}, {"3", LIT}}}},
         true},
        /* Template strings: over lines, with code in ${}, nested, braces inside. */
        {"js",
         {{"const msg = `Hello ${user.name ?? \"if\"}, you have ${count} new if",
           {{"const", KB}, {"`Hello ", LIT}, {"\"if\"", LIT}, {", you have ", LIT},
            {" new if", LIT}}},
          {"messages ${ items.map(i => `<li>${i}</li>`).join('') } if`; return msg;",
           {{"messages ", LIT}, {"`<li>", LIT}, {"</li>`", LIT}, {"''", LIT}, {" if`", LIT},
            {"return", KA}}},
          {"const o = `${ { a: 1 }.a } and ${",
           {{"const", KB}, {"`", LIT}, {"1", LIT}, {" and ", LIT}}},
          {"  typeof x", {{"typeof", KA}}},
          {"} end`", {{" end`", LIT}}}},
         true},
        /* Comments over lines, and what looks like them inside strings. */
        {"js",
         {{"let a = '/* not' + \"// not\"; /* if",
           {{"let", KB}, {"'/* not'", LIT}, {"\"// not\"", LIT}}},
          {"still if */ while (true) {}", {{"while", KA}, {"true", KC}}}},
         true},
        {"js", {{"const t = `open", {{"const", KB}, {"`open", LIT}}}}, false},
        /* TypeScript adds its declarations and types; JavaScript leaves them plain. */
        {"ts",
         {{"export interface User { id: number; name: string; tags?: readonly string[] }",
           {{"export", KB}, {"interface", KB}, {"number", KC}, {"string", KC}, {"readonly", KB},
            {"string", KC}}},
          {"type Id = keyof User; enum Color { Red } // type",
           {{"type", KB}, {"keyof", KB}, {"enum", KB}}}},
         true},
        {"js", {{"type Id = keyof User; let n: number", {{"let", KB}}}}, true},
    });
}

// A double-quoted string is reported in pieces around its expansions: "$HOME" gives a quote, the
// variable and a quote. The rest of a line that opens a here-document is still read as a command;
// the body starts on the next line and ends only at the exact word, so " EOF" and "EOFX" are body
// text. Quoting the word turns expansion off in the body, "<<-" allows tabs before the closing
// word, and "<<<" opens no here-document.
TEST(CodeHighlight, ShellLines)
{
    check_blocks({
        {"bash",
         {{"#!/usr/bin/env bash", {}},
          {"# if this fails, then stop", {}},
          {"set -euo pipefail", {{"set", KB}}},
          {"for f in *.md; do echo \"file $f ${f%.md} done\" 'if $x'; done",
           {{"for", KA}, {"in", KA}, {"do", KA}, {"echo", KB}, {"\"file ", LIT}, {"$f", KC},
            {" ", LIT}, {"${f%.md}", KC}, {" done\"", LIT}, {"'if $x'", LIT}, {"done", KA}}},
          {"if [ -n \"$HOME\" ]; then export PATH=$HOME/bin:$PATH; fi # if",
           {{"if", KA}, {"\"", LIT}, {"$HOME", KC}, {"\"", LIT}, {"then", KA},
            {"export", KB}, {"$HOME", KC}, {"$PATH", KC}, {"fi", KA}}},
          /* Keywords count as commands only: arguments and parts of words stay plain. */
          {"echo if then done; grep -c while file#1 $# ${#a[@]}",
           {{"echo", KB}, {"$#", KC}, {"${#a[@]}", KC}}},
          {"CC=gcc make && cd build || exit 1", {{"cd", KB}, {"exit", KB}}},
          {"case $1 in start) run;; esac", {{"case", KA}, {"$1", KC}, {"in", KA}, {"esac", KA}}}},
         true},
        /* Quotes over lines. */
        {"sh",
         {{"echo 'one", {{"echo", KB}, {"'one", LIT}}},
          {"if two' done", {{"if two'", LIT}, {"done", KA}}},
          {"echo \"three $x", {{"echo", KB}, {"\"three ", LIT}, {"$x", KC}}},
          {"if\" fi", {{"if\"", LIT}, {"fi", KA}}}},
         true},
        {"zsh", {{"echo \"open", {{"echo", KB}, {"\"open", LIT}}}, {"", {}}}, false},
        /* Here-documents: expanding, quoted, and ended by a line indented with tabs. */
        {"bash",
         {{"cat <<EOF | grep if", {{"EOF", LIT}}},
          {"Hello $USER, if then", {{"Hello ", LIT}, {"$USER", KC}, {", if then", LIT}}},
          {"", {}},
          {" EOF", {{" EOF", LIT}}},
          {"EOF", {{"EOF", LIT}}},
          {"cat <<'END'", {{"'END'", LIT}}},
          {"no $expansion if", {{"no $expansion if", LIT}}},
          {"END", {{"END", LIT}}},
          {"\tcat <<-\"X\" # c", {{"\"X\"", LIT}}},
          {"\t\tbody if", {{"\t\tbody if", LIT}}},
          {"\tX", {{"X", LIT}}},
          {"cat <<< \"here $s\"; if true; then :; fi",
           {{"\"here ", LIT}, {"$s", KC}, {"\"", LIT}, {"if", KA}, {"true", KB}, {"then", KA},
            {"fi", KA}}}},
         true},
        {"shell", {{"cat <<EOF", {{"EOF", LIT}}}, {"EOFX", {{"EOFX", LIT}}}}, false},
    });
}

// A line is read as shell only behind a prompt or when the command before it goes on; anything
// else is output and stays plain even if it holds shell words. In the second block the open quote
// makes "> two'" a continuation, its trailing backslash makes "  && cd .." another one without any
// prompt, and after that "output cd" is output again.
TEST(CodeHighlight, ConsoleLines)
{
    check_blocks({
        {"console",
         {{"$ npm install --save-dev if", {{"$", KA}}},
          {"added 12 packages in 3s; if then export", {}},
          {"$ export NODE_ENV=\"prod\" && echo $NODE_ENV",
           {{"$", KA}, {"export", KB}, {"\"prod\"", LIT}, {"echo", KB}, {"$NODE_ENV", KC}}},
          {"# apt-get install -y git", {{"#", KA}}},
          {"me@box:~/src$ cd build && make", {{"me@box:~/src$", KA}, {"cd", KB}}},
          {"a$ echo not a prompt", {}},
          {"$", {{"$", KA}}}},
         true},
        /* A command that goes on: a backslash, an open quote or a here-document. */
        {"shell-session",
         {{"$ echo 'one \\", {{"$", KA}, {"echo", KB}, {"'one \\", LIT}}},
          {"> two' \\", {{">", KA}, {"two'", LIT}}},
          {"  && cd ..", {{"cd", KB}}},
          {"output cd", {}},
          {"$ cat <<EOF", {{"$", KA}, {"EOF", LIT}}},
          {"> if $HOME", {{">", KA}, {"if ", LIT}, {"$HOME", KC}}},
          {"> EOF", {{">", KA}, {"EOF", LIT}}},
          {"if", {}}},
         true},
    });
}

// Keys are told from values by the colon that follows: in JSON "files" is a key despite the space
// before its colon, while the colon inside "a \" b: c" changes nothing. In YAML the indentation
// ends a block scalar: after "run: |" at column 6 the lines at column 10 are literal, an empty
// line between them is skipped over, and "- name" back at column 6 is a key again. In TOML the
// same word can be both, as in inf = +inf.
TEST(CodeHighlight, DataLines)
{
    check_blocks({
        {"json",
         {{"{\"name\": \"orvane\", \"version\": -1.5e3, \"private\": true, \"main\": null,",
           {{"\"name\"", KA}, {"\"orvane\"", LIT}, {"\"version\"", KA}, {"-1.5e3", LIT},
            {"\"private\"", KA}, {"true", KC}, {"\"main\"", KA}, {"null", KC}}},
          {"  \"files\" : [\"true\", 2, false] }", {{"\"files\"", KA}, {"\"true\"", LIT},
                                                 {"2", LIT}, {"false", KC}}}},
         true},
        {"jsonc",
         {{"{ // true", {}},
          {"  /* \"key\": null", {}},
          {"  */ \"key\": \"a \\\" b: c\" }", {{"\"key\"", KA}, {"\"a \\\" b: c\"", LIT}}}},
         true},
        {"yaml",
         {{"---", {{"---", KB}}},
          {"# if: true", {}},
          {"name: CI  # true", {{"name", KA}}},
          {"on: [push, pull_request]", {{"on", KA}}},
          {"jobs:", {{"jobs", KA}}},
          {"  test:", {{"test", KA}}},
          {"    runs-on: \"ubuntu: latest\"", {{"runs-on", KA}, {"\"ubuntu: latest\"", LIT}}},
          {"    env: {CI: true, RETRIES: 3, ok: yes}",
           {{"env", KA}, {"CI", KA}, {"true", KC}, {"RETRIES", KA}, {"3", LIT}, {"ok", KA},
            {"yes", KC}}},
          {"    steps:", {{"steps", KA}}},
          {"      - uses: actions/checkout@v4", {{"uses", KA}}},
          {"      - run: |", {{"run", KA}}},
          {"          make test: if true", {{"make test: if true", LIT}}},
          {"", {}},
          {"          echo # done", {{"echo # done", LIT}}},
          {"      - name: 'It''s'", {{"name", KA}, {"'It'", LIT}, {"'s'", LIT}}},
          {"        base: &base", {{"base", KA}, {"&base", KB}}},
          {"        url: http://example.com:80/x", {{"url", KA}}},
          {"        <<: *base", {{"<<", KA}, {"*base", KB}}},
          {"        n: -1.5  # x", {{"n", KA}, {"-1.5", LIT}}},
          {"...", {{"...", KB}}}},
         true},
        {"yml", {{"text: >-", {{"text", KA}}}, {"  folded", {{"folded", LIT}}}}, false},
        {"toml",
         {{"# if = true", {}},
          {"[package]", {{"[package]", KB}}},
          {"name = \"orvane\" # true", {{"name", KA}, {"\"orvane\"", LIT}}},
          {"authors = ['A <a@x>', \"B\"]", {{"authors", KA}, {"'A <a@x>'", LIT}, {"\"B\"", LIT}}},
          {"dob = 1979-05-27T07:32:00Z", {{"dob", KA}, {"1979-05-27T07:32:00Z", LIT}}},
          {"ratio = -3.5e2 ; inf = +inf", {{"ratio", KA}, {"-3.5e2", LIT}, {"inf", KA},
                                           {"+inf", KC}}},
          {"[[bin]]", {{"[[bin]]", KB}}},
          {"\"quoted key\" = true", {{"\"quoted key\"", KA}, {"true", KC}}},
          {"point = { x = 1, y.z = false }", {{"point", KA}, {"x", KA}, {"1", LIT}, {"y.z", KA},
                                               {"false", KC}}},
          {"desc = \"\"\"", {{"desc", KA}, {"\"\"\"", LIT}}},
          {"if = true # not a comment", {{"if = true # not a comment", LIT}}},
          {"end\"\"\" # c", {{"end\"\"\"", LIT}}},
          {"lit = '''one''' + 1", {{"lit", KA}, {"'''one'''", LIT}, {"1", LIT}}}},
         true},
        {"toml", {{"s = '''", {{"s", KA}, {"'''", LIT}}}, {"", {}}}, false},
    });
}

TEST(CodeHighlight, RustLines)
{
    check_blocks({
        {"rust",
         {{"fn longest<'a>(x: &'a str) -> &'a str { if x.is_empty() { x } else { x } }",
           {{"fn", KB}, {"'a", KB}, {"'a", KB}, {"str", KC}, {"'a", KB}, {"str", KC}, {"if", KA},
            {"else", KA}}},
          {"let c = 'x'; let n = '\\n'; let u = '\\u{e9}'; let s: &'static str = \"if\";",
           {{"let", KB}, {"'x'", LIT}, {"let", KB}, {"'\\n'", LIT}, {"let", KB},
            {"'\\u{e9}'", LIT}, {"let", KB}, {"'static", KB}, {"str", KC}, {"\"if\"", LIT}}},
          {"let v: Vec<u32> = vec![1_000u32, 0xffu8, 1.5e3f64]; // if",
           {{"let", KB}, {"Vec", KC}, {"u32", KC}, {"1_000u32", LIT}, {"0xffu8", LIT},
            {"1.5e3f64", LIT}}},
          {"impl<T> Trait for S<T> where T: Clone { pub fn new() -> Self { Self::default() } }",
           {{"impl", KB}, {"for", KA}, {"where", KB}, {"pub", KB}, {"fn", KB}, {"Self", KC},
            {"Self", KC}}},
          {"let b = b'x'; let bs = b\"if\"; let t = (1, 2);",
           {{"let", KB}, {"b'x'", LIT}, {"let", KB}, {"b\"if\"", LIT}, {"let", KB}, {"1", LIT},
            {"2", LIT}}}},
         true},
        /* Comments nest; strings and raw strings go on over lines. */
        {"rust",
         {{"/* outer /* inner if */ still if", {}},
          {"", {}},
          {"if */ return /* x */ loop", {{"return", KA}, {"loop", KA}}},
          {"let raw = r#\"a \"quoted\" if\"#; let m = \"multi", {{"let", KB},
                                                          {"r#\"a \"quoted\" if\"#", LIT},
                                                          {"let", KB}, {"\"multi", LIT}}},
          {"line if\"; let r2 = br##\"open", {{"line if\"", LIT}, {"let", KB},
                                             {"br##\"open", LIT}}},
          {"still \"# if \"## + 1;", {{"still \"# if \"##", LIT}, {"1", LIT}}}},
         true},
        {"rs", {{"/* a /* b */", {}}, {"*/ fn", {{"fn", KB}}}}, true},
        {"rs", {{"let s = \"open\\", {{"let", KB}, {"\"open\\", LIT}}}}, false},
    });
}

// The same characters change meaning with their place. In CSS, #main is a selector before the
// brace and #fff a value inside it. In HTML, &amp; is coloured in text while the &b in an
// attribute value belongs to the string, and a tag left open lets the next line start with an
// attribute, as alt does. In a diff, "---" and "+++" headers must be recognised before the single
// "-" and "+" of changed lines.
TEST(CodeHighlight, StyleAndMarkupLines)
{
    check_blocks({
        {"css",
         {{"/* if color: red */", {}},
          {"@media (max-width: 600px) {", {{"@media", KA}, {"600px", LIT}}},
          {"  .nav > a:hover, #main { color: #fff; margin: 0 auto !important; }",
           {{".nav", KC}, {"#main", KC}, {"color", KB}, {"#fff", LIT}, {"margin", KB},
            {"0", LIT}, {"!important", KA}}},
          {"}", {}},
          {"body {", {}},
          {"  font-family: \"if\", sans-serif; /* margin:", {{"font-family", KB}, {"\"if\"", LIT}}},
          {"  still */ width: calc(100% - 2.5em);", {{"width", KB}, {"100%", LIT},
                                                  {"2.5em", LIT}}},
          {"  --accent: rgb(1, 2, 3);", {{"--accent", KB}, {"1", LIT}, {"2", LIT}, {"3", LIT}}},
          {"}", {}}},
         true},
        {"html",
         {{"<!DOCTYPE html>", {{"!DOCTYPE", KC}, {"html", KB}}},
          {"<!-- <p class=\"if\"> -->", {}},
          {"<html lang=\"en\"><meta charset=utf-8 />", {{"html", KA}, {"lang", KB},
                                                      {"\"en\"", LIT}, {"meta", KA},
                                                      {"charset", KB}, {"utf-8", LIT}}},
          {"<body class=\"main", {{"body", KA}, {"class", KB}, {"\"main", LIT}}},
          {" wide\" data-x='1'>", {{" wide\"", LIT}, {"data-x", KB}, {"'1'", LIT}}},
          {"  <p>body &amp; p &#169; <a href=\"/x?a=1&b=2\">link</a></p>",
           {{"p", KA}, {"&amp;", KC}, {"&#169;", KC}, {"a", KA}, {"href", KB},
            {"\"/x?a=1&b=2\"", LIT}, {"a", KA}, {"p", KA}}},
          {"  <!-- open", {}},
          {"  still <b> -->", {}},
          {"  <img src=\"a.png\"", {{"img", KA}, {"src", KB}, {"\"a.png\"", LIT}}},
          {"       alt=\"A\">", {{"alt", KB}, {"\"A\"", LIT}}},
          {"</body>", {{"body", KA}}}},
         true},
        {"xml",
         {{"<?xml version=\"1.0\"?><![CDATA[ if <x>", {{"?xml", KC}, {"version", KB},
                                                     {"\"1.0\"", LIT},
                                                     {"<![CDATA[ if <x>", LIT}}},
          {"<y> ]]><svg:rect x=\"1\"/>", {{"<y> ]]>", LIT}, {"svg:rect", KA}, {"x", KB},
                                          {"\"1\"", LIT}}}},
         true},
        {"svg", {{"<g", {{"g", KA}}}}, false},
        {"diff",
         {{"diff --git a/x b/x", {{"diff --git a/x b/x", KC}}},
          {"index 1..2 100644", {{"index 1..2 100644", KC}}},
          {"--- a/x", {{"--- a/x", KC}}},
          {"+++ b/x", {{"+++ b/x", KC}}},
          {"@@ -1,3 +1,4 @@ int main()", {{"@@ -1,3 +1,4 @@", KB}}},
          {" context if", {}},
          {"-removed", {{"-removed", KA}}},
          {"+added", {{"+added", LIT}}},
          {"+", {{"+", LIT}}},
          {"", {}},
          {"\\ No newline at end of file", {}}},
         true},
    });
}

/* Every scanner of the second table keeps the bits that the first table's scanners own, and
 * those scanners keep the bits above them. */
TEST(CodeHighlight, ExtraScannersKeepTheOtherBits)
{
    // C++ and Go are left out because they use the comment bit of the C scanner, which the end of
    // this test covers.
    const char *keep_low[] = {"js", "ts", "sh", "console", "json", "yaml", "toml", "rust", "css",
                              "html", "diff"};
    for (const char *language : keep_low)
        for (const char *line : {"", "x = \"open", "<!-- /* ''' \"\"\" # open", "$ echo '"}) {
            // The four low bits are the ones the first table's scanners use: 1, 2, 4 and 8. With
            // all of them set, a scanner that cleared any would be caught. The lines mostly open
            // something, so the scanners have a reason to write their own bits.
            guint32 flags = 0xf;
            scan(language, line, &flags);
            EXPECT_EQ(flags & 0xf, 0xfu) << language << ": " << line;
        }
    for (const char *language : {"c", "java", "python"})
        for (const char *line : {"", "/* open", "'''open", "x"}) {
            // Ones and zeros are mixed in the upper bits, so both setting and clearing a foreign
            // bit would show. Only the low four bits are masked out, as the C, Java and Python
            // scanners may change those.
            guint32 flags = 0xabcdef00u;
            scan(language, line, &flags);
            EXPECT_EQ(flags & ~0xfu, 0xabcdef00u) << language << ": " << line;
        }
    /* C++ and Go are C's scanner: its comment bit is theirs too. */
    for (const char *language : {"cpp", "go"}) {
        guint32 flags = 1;
        EXPECT_EQ(scan(language, "x */ int", &flags), (Tokens{{5, 8, KC}})) << language;
        EXPECT_EQ(flags, 0u) << language;
    }
}

TEST(CodeHighlight, ExtraScannersWithMissingArguments)
{
    for (const char *name : {"cpp", "go", "js", "sh", "console", "json", "yaml", "toml", "rust",
                             "css", "html", "diff"}) {
        const VeltoLanguageHighlight *language = velto_code_lookup_extra_language(name);
        ASSERT_NE(language, nullptr) << name;
        Tokens tokens;
        // The value must come through unchanged. The scanners are called through their own
        // pointer, without the common entrance in front, so each has to make these checks itself.
        VeltoCodeScanState state{0xf0};
        language->scan_line(nullptr, "$ if", &state, on_token, &tokens);
        language->scan_line(language, nullptr, &state, on_token, &tokens);
        language->scan_line(language, "$ if", &state, nullptr, &tokens);
        language->scan_line(language, "$ if", nullptr, on_token, &tokens);
        EXPECT_EQ(tokens, Tokens{}) << name;
        EXPECT_EQ(state.flags, 0xf0u) << name;
    }
}

/* Lines cut in the middle of a construct, with code after their terminator (scan() puts it
 * there): nothing is reported past the line's end. */
TEST(CodeHighlight, ExtraLinesEndInsideAConstruct)
{
    const std::pair<const char *, const char *> cases[] = {
        {"cpp", "R\""}, {"cpp", "R\"abc"}, {"cpp", "R\"(x)"}, {"cpp", "u8R"},
        /* A delimiter counted in bytes would carry the literal past the line's end. */
        {"cpp", "R\"\xc3\xa9\xc3\xa9\xc3\xa9(x)"}, {"cpp", "R\"\xc3\xa9(x)\xc3\xa9\""},
        {"go", "`"}, {"js", "`${"}, {"js", "/"}, {"js", "/[\\"}, {"js", "x = /a\\"},
        {"js", "`\\"}, {"sh", "$"}, {"sh", "${"}, {"sh", "<<"}, {"sh", "<<-"}, {"sh", "\"\\"},
        {"sh", "echo \\"}, {"console", "$"}, {"console", "me@x:~#"}, {"json", "\"\\"},
        {"json", "-"}, {"yaml", "- \"a\\"}, {"yaml", "&"}, {"yaml", "a: |"}, {"toml", "["},
        {"toml", "[a"}, {"toml", "\"\"\"\\"}, {"rust", "'"}, {"rust", "'\\"}, {"rust", "r#"},
        {"rust", "br##\"x\"#"}, {"rust", "b'"}, {"rust", "'\xe2"}, {"css", "#"}, {"css", "@"},
        {"css", "a { b:"}, {"css", "!"}, {"html", "<"}, {"html", "<a b=\""}, {"html", "<a b="},
        {"html", "&"}, {"html", "&#"}, {"html", "<!--"}, {"diff", "@@"}, {"diff", "@@ -1 @"},
    };
    for (const auto &[language, line] : cases) {
        guint32 flags = 0;
        const Tokens tokens = scan(language, line, &flags);
        const gint length = static_cast<gint>(g_utf8_strlen(line, -1));
        // Only the end of each token is checked, not which tokens there are, so the cases need no
        // expected lists. Most of these lines stop right after an opener or an escape, where a
        // scanner that skips a fixed number of characters would step over the terminator.
        for (const Token &t : tokens)
            EXPECT_LE(t.end, length) << language << ": " << line << ": " << t;
    }
}

/* ---- The code-block pass with both tables ------------------------------------------------ */

class CodeBlockPass : public orvane_test::TaggedBuffer {};

/* A block named by the second table is coloured in the render; one named by neither is not. */
TEST_F(CodeBlockPass, ColoursABlockOfTheSecondTable)
{
    // The fences are gone from the rendered text, so the first block starts at 6, right after
    // "Run:" and two newlines, and const, behind the six characters of the comment line, is at 12.
    // The capital JS shows that the lookup ignores case on this path too. The block with the
    // unknown name still gets code_block, but no token tag.
    markdown_apply_tags(buffer, "Run:\n\n```JS\n// if\nconst re = /if/g, s = `a ${b} if`;\n```\n\n"
                                "```nolang\nconst x;\n```\n");
    EXPECT_EQ(orvane_test::dump_buffer(buffer),
              R"d(text "Run:\n\n// if\nconst re = /if/g, s = `a ${b} if`;\n\nconst x;\n"
tag code_block [6,47) "// if\nconst re = /if/g, s = `a ${b} if`;\n"
tag code_kw_b [12,17) "const"
tag code_literal [23,28) "/if/g"
tag code_literal [34,37) "`a "
tag code_literal [41,45) " if`"
tag code_block [48,57) "const x;\n"
)d");
}

/* What a reader can tell without the scanners: where each language's comments and strings are,
 * found by their delimiters alone. The corpus is written so that this is exact for it: strings
 * end on their line, and "#" comments start a line or follow white space. */
struct Delimiters {
    std::vector<std::string> line_comments;
    std::vector<std::pair<std::string, std::string>> block_comments;
    // Each character is a quote that is closed by the same character; an empty string means that
    // quotes are not looked for.
    std::string quotes;
};

const Delimiters &delimiters_of(const std::string &language)
{
    // Static, like the table, because the function returns a reference into one of them.
    static const Delimiters c_like{{"//"}, {{"/*", "*/"}}, "\"'"};
    // Keyed by the entry's own language string rather than by an alias: a block named "sh" is
    // looked up here as "shell". A language added to the second table needs a row here once the
    // corpus has a block of it.
    static const std::vector<std::pair<std::string, Delimiters>> table = {
        {"cpp", c_like},
        {"javascript", {{"//"}, {{"/*", "*/"}}, "\"'`"}},
        {"typescript", {{"//"}, {{"/*", "*/"}}, "\"'`"}},
        {"go", {{"//"}, {{"/*", "*/"}}, "\"'`"}},
        {"rust", {{"//"}, {{"/*", "*/"}}, "\""}}, /* a quote also opens lifetimes */
        {"shell", {{"#"}, {}, "\"'"}},
        {"console", {{}, {}, "\"'"}}, /* "#" begins a prompt */
        {"json", {{"//"}, {{"/*", "*/"}}, "\""}},
        {"yaml", {{"#"}, {}, "\"'"}},
        {"toml", {{"#"}, {}, "\"'"}},
        {"css", {{}, {{"/*", "*/"}}, "\"'"}},
        {"html", {{}, {{"<!--", "-->"}}, ""}}, /* quotes in text are text */
        {"diff", {{}, {}, ""}},
    };
    for (const auto &[name, delimiters] : table)
        if (name == language)
            return delimiters;
    // Records the failure but still returns something valid, since the caller uses the reference
    // at once.
    ADD_FAILURE() << "no delimiters for " << language;
    return c_like;
}

/* The [start, end) byte ranges of the comments and strings of a block's text. */
std::vector<std::pair<std::size_t, std::size_t>> protected_ranges(const std::string &text,
                                                                  const Delimiters &d)
{
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t i = 0;
    // The offset of the newline that ends the line holding `from`, or the size of the text on the
    // last line. Ranges that stop here leave the newline out.
    auto line_end = [&](std::size_t from) {
        const std::size_t nl = text.find('\n', from);
        return nl == std::string::npos ? text.size() : nl;
    };
    while (i < text.size()) {
        // npos means that no range starts at i. The checks below run in turn and the later ones
        // apply only while it is still npos, so a block comment wins over a line comment, and both
        // over a quote.
        std::size_t end = std::string::npos;
        for (const auto &[open, close] : d.block_comments)
            if (text.compare(i, open.size(), open) == 0) {
                const std::size_t at = text.find(close, i + open.size());
                end = at == std::string::npos ? text.size() : at + close.size();
            }
        for (const std::string &leader : d.line_comments)
            if (end == std::string::npos && text.compare(i, leader.size(), leader) == 0 &&
                (leader != "#" || i == 0 || std::isspace(static_cast<unsigned char>(text[i - 1]))))
                end = line_end(i);
        if (end == std::string::npos && d.quotes.find(text[i]) != std::string::npos) {
            std::size_t j = i + 1;
            while (j < line_end(i) && text[j] != text[i])
                j += text[j] == '\\' ? 2 : 1;
            end = std::min(j + 1, line_end(i));
        }
        if (end == std::string::npos) {
            i++;
            continue;
        }
        ranges.push_back({i, end});
        // Going on from the end of the range keeps the ranges in order and disjoint, and means
        // that a comment opener inside a string, or a quote inside a comment, is not seen as a
        // start. The end is always beyond i, so the loop moves on.
        i = end;
    }
    return ranges;
}

struct FencedBlock {
    // Whatever follows the three backquotes on the opening line, unchanged, so it must be just the
    // language name for the lookups to succeed.
    std::string name;
    std::string text;
};

/* The fenced blocks of the corpus, as its plain layout lets a test read them. */
std::vector<FencedBlock> fenced_blocks(const std::string &source)
{
    std::vector<FencedBlock> blocks;
    bool inside = false;
    std::size_t pos = 0;
    while (pos < source.size()) {
        std::size_t nl = source.find('\n', pos);
        // A last line without a newline ends at the end of the source; pos then passes the size
        // and the loop stops.
        nl = nl == std::string::npos ? source.size() : nl;
        const std::string line = source.substr(pos, nl - pos);
        pos = nl + 1;
        // rfind with position 0 tests for a prefix only. Any line that starts with three
        // backquotes toggles between inside and outside, so the corpus cannot show a fence within
        // a block or indent one.
        if (line.rfind("```", 0) == 0) {
            if (!inside)
                blocks.push_back({line.substr(3), ""});
            inside = !inside;
        } else if (inside) {
            // Each line gets its newline back, so the text can be compared as it stands with what
            // the render puts under code_block.
            blocks.back().text += line + "\n";
        }
    }
    return blocks;
}

/* The names the languages of the second table are asked for in READMEs. */
const char *const listed_names[] = {
    "cpp", "c++", "cxx", "cc", "hpp", "js", "javascript", "mjs", "cjs", "jsx", "ts",
    "typescript", "tsx", "sh", "bash", "shell", "zsh", "console", "shell-session", "json",
    "jsonc", "yaml", "yml", "toml", "rust", "rs", "go", "css", "html", "xml", "svg", "diff",
    "patch",
};

/* Over real snippets: every block is coloured through the render, and no keyword is coloured
 * inside a comment or a string, although the corpus puts keywords there. */
TEST_F(CodeBlockPass, CorpusOfRealSnippets)
{
    const std::string source = orvane_test::read_file(orvane_test::fixture_path("code-corpus.md"));
    ASSERT_FALSE(source.empty());
    const std::vector<FencedBlock> blocks = fenced_blocks(source);
    // Makes the corpus cover the aliases as well as the languages. The loop over the blocks checks
    // the other direction: a block whose name is not in the second table fails the test.
    for (const char *name : listed_names)
        EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                                [name](const FencedBlock &b) { return b.name == name; }))
            << "no block in " << name;
    markdown_apply_tags(buffer, source.c_str());

    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    GtkTextTag *code_block = gtk_text_tag_table_lookup(table, "code_block");
    const char *const token_tags[] = {"code_kw_a", "code_kw_b", "code_kw_c", "code_literal"};
    /* Keywords outside comments and strings, and the words inside them, by language. */
    std::map<std::string, std::set<std::string>> coloured, hidden;
    GtkTextIter at;
    // The iterator moves through the buffer once, in step with the blocks read from the source, so
    // both must have the same blocks in the same order.
    gtk_text_buffer_get_start_iter(buffer, &at);
    for (const FencedBlock &block : blocks) {
        SCOPED_TRACE(block.name + ": " + block.text.substr(0, block.text.find('\n')));
        const VeltoLanguageHighlight *language =
            velto_code_lookup_extra_language(block.name.c_str());
        ASSERT_NE(language, nullptr);
        // GTK looks for a toggle strictly after the iterator. From the end of one block this finds
        // the start of the next, which works only while some text lies between two blocks and
        // before the first; blocks that touched would have no toggle between them.
        ASSERT_TRUE(gtk_text_iter_forward_to_tag_toggle(&at, code_block));
        const gint start = gtk_text_iter_get_offset(&at);
        GtkTextIter end = at;
        gtk_text_iter_forward_to_tag_toggle(&end, code_block);
        g_autofree gchar *shown = gtk_text_buffer_get_text(buffer, &at, &end, TRUE);
        // Shows that the block read from the source and the tagged range are the same one. It is
        // fatal because the byte offsets used below would otherwise point into different text.
        ASSERT_EQ(std::string(shown), block.text);
        at = end;

        /* The tag over each byte of the block (the corpus is ASCII), or none. */
        std::vector<const char *> tag_at(block.text.size(), nullptr);
        for (std::size_t i = 0; i < block.text.size(); i++) {
            GtkTextIter c;
            // Adding a byte index to a character offset is right only for ASCII text; a multi-byte
            // character in the corpus would shift the tags behind it.
            gtk_text_buffer_get_iter_at_offset(buffer, &c, start + static_cast<gint>(i));
            for (const char *name : token_tags)
                if (gtk_text_iter_has_tag(&c, gtk_text_tag_table_lookup(table, name)))
                    tag_at[i] = name;
        }
        // At least one token in each block: a block that the pass left plain would otherwise
        // satisfy the checks that follow.
        EXPECT_TRUE(std::any_of(tag_at.begin(), tag_at.end(), [](const char *t) { return t; }));

        const auto ranges = protected_ranges(block.text, delimiters_of(language->language));
        // The range that holds byte i, or a pair of npos when it lies outside them. The ranges do
        // not overlap, so the first match is the only one.
        auto inside = [&](std::size_t i) {
            for (const auto &[from, to] : ranges)
                if (i >= from && i < to)
                    return std::pair{from, to};
            return std::pair{std::string::npos, std::string::npos};
        };
        for (std::size_t i = 0; i < block.text.size();) {
            std::size_t run_end = i + 1;
            // Extends the run while the tag stays the same, untagged stretches included. Two
            // tokens of one tag without a gap between them are therefore judged as a single run.
            while (run_end < block.text.size() && tag_at[run_end] == tag_at[i])
                run_end++;
            const std::string run = block.text.substr(i, run_end - i);
            // Literal runs are left out, since strings are where they belong; only the three
            // keyword tags must stay out of the protected ranges.
            if (tag_at[i] != nullptr && std::strcmp(tag_at[i], "code_literal") != 0) {
                const auto [from, to] = inside(i);
                /* A key may be a whole string; the shell expands "$" inside double quotes. */
                const bool whole = from == i && to == run_end;
                // The run passes when it starts outside the ranges, when it covers one exactly, as
                // a JSON key does with its quotes, or when it is a shell expansion. The substr in
                // the message is evaluated only on failure, when from is a real offset.
                EXPECT_TRUE(from == std::string::npos || whole || run[0] == '$')
                    << tag_at[i] << " over \"" << run << "\" inside \""
                    << block.text.substr(from, to - from) << "\"";
                coloured[language->language].insert(run);
            }
            i = run_end;
        }
        for (const auto &[from, to] : ranges) {
            std::string word;
            // Goes one step past the last byte so that a word touching the end of the range is
            // stored as well: for "// if" the word is completed at step 5. The test i < to comes
            // first, so the byte at `to` itself is never taken into a word.
            for (std::size_t i = from; i <= to; i++) {
                if (i < to && (g_ascii_isalnum(block.text[i]) || block.text[i] == '_')) {
                    word += block.text[i];
                } else if (!word.empty()) {
                    hidden[language->language].insert(word);
                    word.clear();
                }
            }
        }
    }
    /* The check above could have failed: each language's comments or strings hold a word that
     * its code colours. */
    for (const auto &[language, words] : coloured) {
        // A diff has neither comments nor strings in the table above, so it has no hidden words to
        // compare.
        if (language == "diff")
            continue;
        // The index operator adds an empty set for a language without hidden words, and the check
        // below then fails, as it should for a corpus that puts nothing to the test.
        const std::set<std::string> &in_hiding = hidden[language];
        EXPECT_TRUE(std::any_of(words.begin(), words.end(),
                                [&](const std::string &w) { return in_hiding.count(w) > 0; }))
            << language;
    }
}

} // namespace
