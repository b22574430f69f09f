/*
 * Checks the line scanners behind velto_code_scan_line by comparing the tokens they report, and
 * the state flags they leave, with expectations written by hand for C, Java and Python. Most cases
 * are rows of a table that check_lines passes to scan, which copies the line into a buffer of its
 * own, collects the tokens through on_token and hands the flags back. The flags carry an open
 * comment or string from one line to the next, so a construct spanning several lines appears as
 * separate rows, each with its own incoming state. Offsets count characters, not bytes.
 */
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "code_highlight.h"

namespace {

// Start is inclusive and end exclusive, so "int" at the start of a line is 0 to 3. The tag is
// copied into a string so that tokens compare by text and not by pointer.
struct Token {
    gint start;
    gint end;
    std::string tag;
    bool operator==(const Token &) const = default;
};

// gtest picks this up when a comparison fails, so a mismatch reads "code_literal 4-8" instead of a
// dump of bytes.
std::ostream &operator<<(std::ostream &os, const Token &t)
{
    return os << t.tag << ' ' << t.start << '-' << t.end;
}

using Tokens = std::vector<Token>;

// Some words fall in groups one might not expect: sizeof, None and True count as KC, Python's
// from, import and as are KB, and its word operators such as is, not, and, in are KA.
const std::string KA = "code_kw_a";
const std::string KB = "code_kw_b";
const std::string KC = "code_kw_c";
const std::string LIT = "code_literal";

// Appending keeps the order of the calls, so a scanner that reports the right tokens in the wrong
// order fails too. user_data must point to a Tokens vector.
void on_token(gint start, gint end, const gchar *tag_name, gpointer user_data)
{
    static_cast<Tokens *>(user_data)->push_back({start, end, tag_name});
}

/* The line sits in a buffer where its terminator is followed by more code (closing any comment
   first), so a scanner that steps past the end of the line reports a token from it or stretches a
   literal into it;
   the buffer is allocated to its exact size so the sanitizer build sees any read beyond that. */
Tokens scan(const char *language_name, const std::string &line, guint32 *flags)
{
    static const char trailer[] = " */ if 1 'x'";
    // The 1 is for the line's own terminator; sizeof trailer already includes the one that ends
    // the trailer.
    const gsize size = line.size() + 1 + sizeof trailer;
    std::unique_ptr<char[]> buffer(new char[size]);
    std::memcpy(buffer.get(), line.data(), line.size());
    buffer[line.size()] = '\0';
    std::memcpy(buffer.get() + line.size() + 1, trailer, sizeof trailer);

    const VeltoLanguageHighlight *language = velto_code_lookup_language(language_name);
    // gtest's ASSERT macros need a function returning void, so this one only records the failure.
    // A null language then simply yields no tokens, which MissingArgumentsDoNothing checks.
    EXPECT_NE(language, nullptr) << language_name;
    // The scan starts from the caller's flags and the result is written back to them, so one
    // variable can be passed along from line to line.
    VeltoCodeScanState state{*flags};
    Tokens tokens;
    velto_code_scan_line(language, buffer.get(), &state, on_token, &tokens);
    *flags = state.flags;
    return tokens;
}

// The states are bit sets: 1 is an open block comment in C or Java, 2 an open Java text block, 4
// an open ''' and 8 an open """ in Python. A row can combine them, as in 1 | 8, to show which bits
// a scanner leaves alone.
struct LineCase {
    const char *language;
    std::string line;
    guint32 state_in;
    Tokens tokens;
    guint32 state_out;
};

// Rows are independent: each starts from its own state_in and not from what the row before it
// left. Nothing here stops at a failure, so one bad row does not hide the others.
void check_lines(const std::vector<LineCase> &cases)
{
    for (const LineCase &c : cases) {
        guint32 flags = c.state_in;
        const Tokens tokens = scan(c.language, c.line, &flags);
        EXPECT_EQ(tokens, c.tokens) << c.language << ": " << c.line;
        EXPECT_EQ(flags, c.state_out) << c.language << ": " << c.line;
    }
}

// The prefix "n = " puts the number at character 4, and the number tests rely on that: "0x1fUL" is
// expected at 4 to 10. The semicolon ends the number without being part of any token.
std::string literal(const std::string &number)
{
    return "n = " + number + ";";
}

// Names match without regard to letter case but otherwise exactly: "PY" is found, while "python3",
// " python" and "python " are not. A null in found marks a name that must have no entry, null and
// the empty string among them.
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
        if (!c.found) {
            EXPECT_EQ(language, nullptr) << (c.name ? c.name : "(null)");
            continue;
        }
        // The next lines dereference the entry, so a failed lookup has to end the test here.
        ASSERT_NE(language, nullptr) << c.name;
        EXPECT_STREQ(language->language, c.found) << c.name;
        EXPECT_NE(language->scan_line, nullptr) << c.name;
    }

    const VeltoLanguageHighlight *python = velto_code_lookup_language("python");
    const VeltoLanguageHighlight *py = velto_code_lookup_language("py");
    // The alias is an entry of its own that keeps its own name, but it shares the group table and
    // the scanner with the full name, so a block tagged either way is coloured alike.
    ASSERT_NE(python, py);
    EXPECT_EQ(py->groups, python->groups);
    EXPECT_EQ(py->group_count, python->group_count);
    EXPECT_EQ(py->scan_line, python->scan_line);
    // The two need different scanners because a triple quote opens a text block in Java only;
    // CFamilyLines has rows for both readings.
    EXPECT_NE(velto_code_lookup_language("c")->scan_line, velto_code_lookup_language("java")->scan_line);
}

/* The tokens for `words`, each found in `line` after the one before it (ASCII lines only, so
 * byte and character offsets agree). */
Tokens tokens_of(const std::string &line,
                 const std::vector<std::pair<std::string, std::string>> &words)
{
    // Searching on from the end of the previous word lets the same word be listed more than once.
    // The search also hits inside identifiers, so the words must be listed in order and without
    // gaps: in "    for (int i = 0;" the search for "0" starts at 12 and finds 17, giving 17 to
    // 18.
    Tokens tokens;
    std::string::size_type from = 0;
    for (const auto &[word, tag] : words) {
        const auto at = line.find(word, from);
        EXPECT_NE(at, std::string::npos) << word << " in " << line;
        // The check above has already failed the test; going on would compute offsets from npos.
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
    // Whole vectors are compared, so the words of a line not listed must give no token at all.
    // That is the point of the row with an empty list: bool, true, int8_t, nullptr, constexpr,
    // While and INT are all plain text to the C scanner.
    for (const auto &c : cases) {
        guint32 flags = 0;
        EXPECT_EQ(scan(c.language, c.line, &flags), tokens_of(c.line, c.words))
            << c.language << ": " << c.line;
    }
}

TEST(CodeHighlight, MissingArgumentsDoNothing)
{
    const VeltoLanguageHighlight *c = velto_code_lookup_language("c");
    const VeltoLanguageHighlight *python = velto_code_lookup_language("python");
    // An entry whose scan_line is null: velto_code_scan_line has to notice this before calling
    // through it.
    const VeltoLanguageHighlight no_scanner = {"none", nullptr, 0, nullptr};
    Tokens tokens;
    VeltoCodeScanState state{0xf0};

    velto_code_scan_line(nullptr, "int", &state, on_token, &tokens);
    velto_code_scan_line(c, nullptr, &state, on_token, &tokens);
    velto_code_scan_line(c, "/* int", &state, nullptr, &tokens);
    velto_code_scan_line(&no_scanner, "int", &state, on_token, &tokens);
    // The scanners are called directly as well, since they make these checks themselves and do not
    // count on velto_code_scan_line having made them.
    c->scan_line(c, nullptr, &state, on_token, &tokens);
    c->scan_line(c, "/* int", &state, nullptr, &tokens);
    python->scan_line(nullptr, "'''x", &state, on_token, &tokens);
    python->scan_line(python, "'''x", &state, nullptr, &tokens);
    EXPECT_EQ(tokens, Tokens{});
    EXPECT_EQ(state.flags, 0xf0u);

    // Without a state nothing is reported, not even a keyword that could be recognised without
    // one.
    velto_code_scan_line(c, "int", nullptr, on_token, &tokens);
    c->scan_line(c, "int", nullptr, on_token, &tokens);
    python->scan_line(python, "True", nullptr, on_token, &tokens);
    EXPECT_EQ(tokens, Tokens{});

    velto_code_scan_state_reset(nullptr);
    // A reset clears every bit, including those no scanner here uses, unlike a scan, which passes
    // foreign bits through.
    velto_code_scan_state_reset(&state);
    EXPECT_EQ(state.flags, 0u);

    /* user_data is passed through untouched, NULL included. */
    static gint calls;
    // A lambda without captures is needed to get a plain function pointer, so the counter is
    // static, and it is zeroed here because it outlives a run of the test. The line holds one
    // token, hence one call.
    calls = 0;
    velto_code_scan_line(c, "int x;", &state,
                         +[](gint, gint, const gchar *, gpointer data) { calls += data == nullptr; },
                         nullptr);
    EXPECT_EQ(calls, 1);
}

// In "café int éint" the é takes two bytes but one position, so the keywords are at 5 to 8 and 10
// to 13; the second is found because a non-ASCII letter does not join an identifier.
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

// A number is coloured whole or not at all: "123e" gives no token, not even for its valid start
// "123".
TEST(CodeHighlight, CFamilyNumbers)
{
    // The suffixes u and l may come in either order and either case, with at most one u and two l:
    // "10LLU" and "10lL" pass, "10uu" and "10lll" do not.
    const char *accepted[] = {
        "1.5e3f", ".5", "1.", "1e10L", "0x1.8p3", "0x.8p1", "0b101u", "0x1P+3", "0xDeadBEEF",
        "1E+5", "1e-5F", "1.5L", "2.f", "09", "0777", ".5E-2l", "10ULL", "10LLU", "10lL",
        "10LUL", "10Lu", "0x1fUL", "0",
    };
    const char *rejected[] = {
        "123e", "1.5e", "0x", "0x1p", "0b2", "0xg", "10uu", "10lll", "4_000", "1a",
    };
    // Both languages share these rules, so the Java scanner also takes C suffixes such as LLU.
    for (const char *language : {"c", "java"}) {
        std::vector<LineCase> cases;
        for (const char *number : accepted)
            cases.push_back({language, literal(number), 0,
                             {{4, 4 + static_cast<gint>(std::strlen(number)), LIT}}, 0});
        for (const char *number : rejected)
            cases.push_back({language, literal(number), 0, {}, 0});
        check_lines(cases);
    }
}

// In "ubur'x'" the letters form an identifier and not a prefix, so only the quoted part, 4 to 7,
// is a literal. In a raw string a backslash does not protect the quote: r'\' ends at 4, while
// 'a\'b' runs on from 7 to 13.
TEST(CodeHighlight, PythonLines)
{
    // For "x = 1_" the second look finds a lone underscore, which is a keyword as in "match _",
    // hence KB at 5 to 6. In "1__0" the rest is the identifier "__0", which gives nothing.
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

TEST(CodeHighlight, PythonNumbers)
{
    // A single underscore may stand between digits or after a leading zero, and j may end a
    // decimal number but not a hexadecimal one.
    const char *accepted[] = {
        "1_000", "0xff", "0o17", "0b101", "10j", "1.5", ".5", "1.", "1.5e3", ".5e3", ".5E-2",
        "1e-3j", ".5j", "1.e5", "1_0.0_1e1_0", "007", "0_7", "0", "0.0", "0XF_F", "1E+1_0J",
    };
    // Each entry must also yield nothing when it is looked at again from its second character.
    // "1_" would not fit in this list, as its underscore is reported as a keyword.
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
    // Tokens have to stop at the length of the line. In the first row the backslash is the fifth
    // character, so the literal is 0 to 5; a scanner that skipped the character after the
    // backslash without looking would pass the terminator and run into the trailer.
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
    const Case cases[] = {
        {"c", "int \u00e9 = 0x1fUL; /* c */ s = \"a\\\"b\" + 1.5e3f; "},
        {"java", "final \u00e9 = \"\"\"t\"\"\" + 'c'; "},
        {"python", "def \u00e9(): return b'x' + 1_0j; "},
    };
    for (const Case &c : cases) {
        guint32 flags = 0;
        const Tokens piece_tokens = scan(c.language, c.piece, &flags);
        // Guards against a comparison that proves nothing: if the piece gave no tokens, the long
        // line would match by giving none either.
        ASSERT_GE(piece_tokens.size(), 3u) << c.language;
        // The shift between copies must be in characters. The Java piece is 26 bytes but 25
        // characters, so its second "final" is expected at 25 to 30.
        const gint piece_chars = static_cast<gint>(g_utf8_strlen(c.piece.c_str(), -1));
        // The division rounds down, so the extra copy takes the line past one mebibyte: for 26
        // bytes that is 40330 copies, 1048580 bytes.
        const gsize copies = (1 << 20) / c.piece.size() + 1;
        std::string line;
        Tokens expected;
        for (gsize i = 0; i < copies; i++) {
            line += c.piece;
            const gint shift = static_cast<gint>(i) * piece_chars;
            for (const Token &t : piece_tokens)
                expected.push_back({t.start + shift, t.end + shift, t.tag});
        }
        // flags still holds what the single piece left. The expectation works because each piece
        // closes what it opens and ends in a space, so no token spans two copies.
        EXPECT_EQ(scan(c.language, line, &flags), expected) << c.language;
        EXPECT_EQ(flags, 0u) << c.language;
    }

    /* One megabyte inside an unclosed string is one literal. */
    const std::string body(1 << 20, 'x');
    guint32 flags = 0;
    // The three quotes count too, so the end is 1048579. The string stays open and leaves bit 4
    // set, while the C string below ends with its line and leaves nothing.
    EXPECT_EQ(scan("python", "'''" + body, &flags), (Tokens{{0, (1 << 20) + 3, LIT}}));
    EXPECT_EQ(flags, 4u);
    flags = 0;
    EXPECT_EQ(scan("c", "\"" + body, &flags), (Tokens{{0, (1 << 20) + 1, LIT}}));
    EXPECT_EQ(flags, 0u);

    /* A hundred thousand lines inside a comment that never closes. */
    const VeltoLanguageHighlight *c = velto_code_lookup_language("c");
    VeltoCodeScanState state{};
    Tokens tokens;
    velto_code_scan_line(c, "/* open", &state, on_token, &tokens);
    // Empty lines alternate with one holding a keyword, a number and an unclosed quote; inside the
    // comment none of these may be reported or change the state.
    for (int i = 0; i < 100000; i++)
        velto_code_scan_line(c, i % 2 ? "int x = 1; \"open" : "", &state, on_token, &tokens);
    EXPECT_EQ(tokens, Tokens{});
    EXPECT_EQ(state.flags, 1u);
    // Scanning resumes right after the closing mark, so the keyword at 3 to 6 is the first token
    // of the whole run.
    velto_code_scan_line(c, "*/ int", &state, on_token, &tokens);
    EXPECT_EQ(tokens, (Tokens{{3, 6, KC}}));
    EXPECT_EQ(state.flags, 0u);
}

} // namespace
