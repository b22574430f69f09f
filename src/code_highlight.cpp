// SPDX-License-Identifier: GPL-3.0-or-later
#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

// Turns the name of a programming language into its highlighter and runs that highlighter over a
// line, with keyword tables for C, Java and Python and small helpers for stepping through text. A
// caller looks a name up in one of two tables, resets a VeltoCodeScanState at the start of a
// block, then passes the lines in order to velto_code_scan_line, which hands each one to the
// language's own function. Tokens come back through the callback, and the state is what links one
// line to the next. The lookups return pointers to shared static records, which callers must not
// free.
const gchar literal_tag[] = "code_literal";
const gchar kw_a_tag[] = "code_kw_a";
const gchar kw_b_tag[] = "code_kw_b";
const gchar kw_c_tag[] = "code_kw_c";
static const gchar *const c_keywords_a[] = {
    "break", "case", "continue", "default", "do", "else",
    "for", "goto", "if", "return", "switch", "while",
};
static const gchar *const c_keywords_b[] = {
    "auto", "const", "extern", "inline", "register", "restrict", "static",
    "typedef", "volatile", "_Alignas", "_Atomic", "_Noreturn", "_Static_assert", "_Thread_local",
};
static const gchar *const c_keywords_c[] = {
    "char", "double", "enum", "float", "int", "long", "short", "signed", "sizeof",
    "struct", "union", "unsigned", "void", "_Alignof", "_Bool", "_Complex", "_Generic", "_Imaginary",
};

static const gchar *const java_keywords_a[] = {
    "assert", "break", "case", "catch", "continue", "default", "do", "else", "finally",
    "for", "if", "return", "switch", "throw", "throws", "try", "while",
};
static const gchar *const java_keywords_b[] = {
    "abstract", "class", "const", "enum", "extends", "final", "goto",
    "implements", "import", "instanceof", "interface", "native", "new", "package",
    "private", "protected", "public", "static", "strictfp", "super", "synchronized",
    "this", "transient", "volatile", "_",
};
static const gchar *const java_keywords_c[] = {
    "boolean", "byte", "char", "double", "float", "int", "long", "short", "void",
};

// "match", "case" and "_" are keywords in Python only in certain places; the table cannot tell
// those places apart.
static const gchar *const py_keywords_a[] = {
    "and", "assert", "async", "await", "break", "case", "continue", "elif",
    "else", "except", "finally", "for", "if", "in", "is", "match",
    "not", "or", "raise", "return", "try", "while", "with", "yield",
};
static const gchar *const py_keywords_b[] = {
    "as", "class", "def", "del", "from", "global", "import", "lambda", "nonlocal", "pass", "_",
};
static const gchar *const py_keywords_c[] = {
    "False", "None", "True",
};

// The tag strings repeat the values of kw_a_tag, kw_b_tag and kw_c_tag, so a renamed tag must
// change in both places. The keyword arrays have no closing nullptr: the count is their only
// bound, and word_in cannot walk them.
static const VeltoKeywordGroup c_groups[] = {
    {"code_kw_a", c_keywords_a, G_N_ELEMENTS(c_keywords_a)},
    {"code_kw_b", c_keywords_b, G_N_ELEMENTS(c_keywords_b)},
    {"code_kw_c", c_keywords_c, G_N_ELEMENTS(c_keywords_c)},
};
static const VeltoKeywordGroup java_groups[] = {
    {"code_kw_a", java_keywords_a, G_N_ELEMENTS(java_keywords_a)},
    {"code_kw_b", java_keywords_b, G_N_ELEMENTS(java_keywords_b)},
    {"code_kw_c", java_keywords_c, G_N_ELEMENTS(java_keywords_c)},
};
static const VeltoKeywordGroup py_groups[] = {
    {"code_kw_a", py_keywords_a, G_N_ELEMENTS(py_keywords_a)},
    {"code_kw_b", py_keywords_b, G_N_ELEMENTS(py_keywords_b)},
    {"code_kw_c", py_keywords_c, G_N_ELEMENTS(py_keywords_c)},
};

void skip_to_end(LineScan *scan)
{
    while (*scan->pos != '\0')
        advance(scan);
}

void advance_to(LineScan *scan, const gchar *stop)
{
    while (scan->pos < stop && *scan->pos != '\0')
        advance(scan);
}

// Takes one step inside a comment: FALSE once the closing mark has been consumed, TRUE otherwise.
// TRUE is also the result at the end of the line, so a loop over this needs its own test for that.
gboolean skip_in_block_comment(LineScan *scan)
{
    if (scan->pos[0] == '*' && scan->pos[1] == '/') {
        skip_ascii(scan, 2);
        return FALSE;
    }
    advance(scan);
    return TRUE;
}

void skip_blanks(LineScan *scan)
{
    while (is_blank(*scan->pos))
        skip_ascii(scan, 1);
}

gsize word_length(const gchar *p, const gchar *extra)
{
    const gchar *s = p;
    // The test for the terminator must come first, because strchr finds '\0' in any string and the
    // loop would run past the end.
    while (*s != '\0' && (is_ascii_identifier_char(*s) || std::strchr(extra, *s) != nullptr))
        s++;
    return static_cast<gsize>(s - p);
}

// `words` must end with nullptr. The check at [len] demands a whole word: "for" with length 3 does
// not match "fork", whose fourth character is 'k'.
gboolean word_in(const gchar *p, gsize len, const gchar *const *words)
{
    for (; *words != nullptr; words++)
        if (std::strncmp(*words, p, len) == 0 && (*words)[len] == '\0')
            return TRUE;
    return FALSE;
}

static gboolean is_loose_digit(gchar c)
{
    return is_hex_digit_char(c) || c == '_';
}

static gboolean is_dec_digit_or_underscore(gchar c)
{
    return is_dec_digit_char(c) || c == '_';
}

/* Reads more than any one of these languages allows, which only colours a few wrong numbers as
   numbers: what matters is that a number is one token with its suffix. */
gsize scan_number_loose(const gchar *start)
{
    const gchar *s = start;
    // g_ascii_isalpha keeps a terminator away from strchr, which would find it, and so makes s[2]
    // readable. Hex digits are accepted after any of the prefixes.
    if (s[0] == '0' && g_ascii_isalpha(s[1]) && std::strchr("xXoObB", s[1]) != nullptr &&
        is_loose_digit(s[2])) {
        s = skip_digits(s + 2, is_loose_digit);
    } else {
        s = skip_digits(s, is_dec_digit_or_underscore);
        // The point counts only with a digit after it, so "1..2" gives 1 and leaves the range or
        // member dots alone.
        if (s[0] == '.' && is_dec_digit_char(s[1]))
            s = skip_digits(s + 1, is_dec_digit_or_underscore);
        if ((s[0] == 'e' || s[0] == 'E') && is_dec_digit_char(*skip_sign(s + 1)))
            s = skip_digits(skip_sign(s + 1), is_dec_digit_or_underscore);
    }
    // Takes the suffix: "1.5e-3f" is read as "1", ".5", "e-3" and "f", 7 characters in one token.
    while (is_ascii_identifier_char(*s))
        s++;
    return static_cast<gsize>(s - start);
}

// `bits` must be below 32, as a wider shift is undefined. For "AB" the sum is 65 * 31 + 66 = 2081,
// and 8 bits keep 33, which is also the hash of "!": equal hashes do not prove equal delimiters.
guint32 delimiter_hash(const gchar *p, gsize len, guint32 bits)
{
    guint32 hash = 0;
    for (gsize i = 0; i < len; i++)
        hash = hash * 31 + static_cast<guchar>(p[i]);
    return hash & ((1u << bits) - 1);
}

// Passes a token on to the wrapped callback with that callback's own user_data. With a shift of 2,
// a token at 0 to 3 is reported at 2 to 5.
void on_shifted_token(gint start, gint end, const gchar *tag_name, gpointer user_data)
{
    const auto *shifted = static_cast<const ShiftedTokens *>(user_data);
    shifted->on_token(start + shifted->shift, end + shifted->shift, tag_name, shifted->user_data);
}

} // namespace orvane_code

using namespace orvane_code;

static const VeltoLanguageHighlight languages[] = {
    {"c", c_groups, G_N_ELEMENTS(c_groups), scan_line_c},
    {"java", java_groups, G_N_ELEMENTS(java_groups), scan_line_java},
    {"python", py_groups, G_N_ELEMENTS(py_groups), scan_line_python},
    {"py", py_groups, G_N_ELEMENTS(py_groups), scan_line_python},
};

// Ignores case but does not trim, unlike the extra lookup: "C" is found, " c" is not.
const VeltoLanguageHighlight *velto_code_lookup_language(const gchar *language)
{
    if (!language || !*language)
        return nullptr;
    for (const VeltoLanguageHighlight &entry : languages)
        if (g_ascii_strcasecmp(entry.language, language) == 0)
            return &entry;
    return nullptr;
}

// Needed before the first line of each block, or the flags of the block before would carry over.
void velto_code_scan_state_reset(VeltoCodeScanState *state)
{
    if (state)
        state->flags = 0;
}

void velto_code_scan_line(const VeltoLanguageHighlight *language, const gchar *line,
                          VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                          gpointer user_data)
{
    // On a missing argument no token is reported and the state stays as it was; user_data may be
    // NULL.
    if (!language || !line || !state || !on_token || !language->scan_line)
        return;
    language->scan_line(language, line, state, on_token, user_data);
}



/* Every name a language goes by in fenced blocks, for the table after the first. */
struct ExtraName {
    const gchar *name;
    const VeltoLanguageHighlight *language;
};

// Names must be stored without surrounding white space, since only the requested name is trimmed.
// The first match wins.
static const ExtraName extra_names[] = {
    {"cpp", &cpp_language},           {"c++", &cpp_language},
    {"cxx", &cpp_language},           {"cc", &cpp_language},
    {"hpp", &cpp_language},           {"go", &go_language},
    {"js", &javascript_language},     {"javascript", &javascript_language},
    {"mjs", &javascript_language},    {"cjs", &javascript_language},
    {"jsx", &javascript_language},    {"ts", &typescript_language},
    {"typescript", &typescript_language}, {"tsx", &typescript_language},
    {"sh", &shell_language},          {"bash", &shell_language},
    {"shell", &shell_language},       {"zsh", &shell_language},
    {"console", &console_language},   {"shell-session", &console_language},
    {"json", &json_language},         {"jsonc", &json_language},
    {"yaml", &yaml_language},         {"yml", &yaml_language},
    {"toml", &toml_language},         {"rust", &rust_language},
    {"rs", &rust_language},           {"css", &css_language},
    {"html", &markup_language},       {"xml", &markup_language},
    {"svg", &markup_language},        {"diff", &diff_language},
    {"patch", &diff_language},
};

const VeltoLanguageHighlight *velto_code_lookup_extra_language(const gchar *language)
{
    if (!language)
        return nullptr;
    while (g_ascii_isspace(*language))
        language++;
    // Trimming the end only shortens `len`, as the text is not ours to cut: " TSX\n" starts at 'T'
    // and goes from 4 to 3.
    gsize len = std::strlen(language);
    while (len > 0 && g_ascii_isspace(language[len - 1]))
        len--;
    // Without the length test a request for "c" would match "cpp", and a blank one, with length 0,
    // would match the first row.
    for (const ExtraName &entry : extra_names)
        if (std::strlen(entry.name) == len && g_ascii_strncasecmp(entry.name, language, len) == 0)
            return entry.language;
    return nullptr;
}
