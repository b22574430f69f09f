// SPDX-License-Identifier: GPL-3.0-or-later
/* The C family: C and Java as they always were, C++ with its raw strings and Go with its raw
   strings, all one scanner that differs by keywords and by the literals it knows. */

#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

static const gchar *skip_float_suffix_c(const gchar *s)
{
    return (*s == 'f' || *s == 'F' || *s == 'l' || *s == 'L') ? s + 1 : s;
}

static const gchar *consume_integer_suffix_c(const gchar *s)
{
    gboolean took_u = FALSE;
    gint l_count = 0;
    while (*s != '\0') {
        if (*s == 'u' || *s == 'U') {
            if (took_u)
                break;
            s++;
            if (*s == '\0' || *s == 'u' || *s == 'U')
                break;
            took_u = TRUE;
            continue;
        }
        if ((*s != 'l' && *s != 'L') || l_count >= 2)
            break;
        if (s[1] == s[0]) {
            s += 2;
            l_count += 2;
        } else {
            s++;
            l_count++;
        }
    }
    return s;
}

/* An "e" without digits is left in place, so the check after the literal turns it away. */
static const gchar *consume_exponent_c(const gchar *s)
{
    if (*s != 'e' && *s != 'E')
        return skip_float_suffix_c(s);
    const gchar *digits = skip_sign(s + 1);
    if (!is_dec_digit_char(*digits))
        return s;
    return skip_float_suffix_c(skip_digits(digits, is_dec_digit_char));
}

static const gchar *read_hex_number_c(const gchar *s)
{
    if (is_hex_digit_char(*s)) {
        s = skip_digits(s, is_hex_digit_char);
        if (*s == '.')
            s = skip_digits(s + 1, is_hex_digit_char);
    } else if (*s == '.' && is_hex_digit_char(s[1])) {
        s = skip_digits(s + 1, is_hex_digit_char);
    } else {
        return nullptr;
    }
    if (*s != 'p' && *s != 'P')
        return consume_integer_suffix_c(s);
    s = skip_sign(s + 1);
    if (!is_dec_digit_char(*s))
        return nullptr;
    return skip_float_suffix_c(skip_digits(s, is_dec_digit_char));
}

/* Returns the end of the literal's body, or NULL when there is none at s. */
static const gchar *read_number_body_c(const gchar *s)
{
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return read_hex_number_c(s + 2);
    if (s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        if (!is_bin_digit_char(s[2]))
            return nullptr;
        return consume_integer_suffix_c(skip_digits(s + 2, is_bin_digit_char));
    }
    if (s[0] == '.') {
        if (!is_dec_digit_char(s[1]))
            return nullptr;
        return consume_exponent_c(skip_digits(s + 1, is_dec_digit_char));
    }
    /* Octal constants are plain digit runs here: they colour the same. */
    s = skip_digits(s, is_dec_digit_char);
    if (*s == '.')
        return consume_exponent_c(skip_digits(s + 1, is_dec_digit_char));
    if (*s == 'e' || *s == 'E')
        return consume_exponent_c(s);
    return consume_integer_suffix_c(s);
}

static gsize scan_number_c(const gchar *start)
{
    return number_length(start, read_number_body_c(start));
}

struct CFamily {
    gboolean java_text_blocks;
    gboolean cpp_raw_strings;
    gboolean go_raw_strings;
    gboolean loose_numbers; /* Go's: underscores, 0o and suffixes */
};

/* C++ raw strings: bit 0 of the family field is set while one is open, bits 1-5 hold its
   delimiter's length, bits 6-13 a hash of it; later lines close at ")", a delimiter of that
   length and hash, and a quote. */
constexpr guint32 RAW_OPEN = 1u << 0;
constexpr int RAW_LENGTH_SHIFT = 1;
constexpr guint32 RAW_LENGTH_MASK = 0x1f;
constexpr int RAW_HASH_SHIFT = 6;
constexpr guint32 RAW_HASH_BITS = 8;
constexpr gsize RAW_DELIMITER_MAX = 16;

/* Delimiters are ASCII, so that their bytes count as characters. */
static gboolean is_raw_delimiter_char(gchar c)
{
    return c > ' ' && c < 0x7f && c != '(' && c != ')' && c != '\\' && c != '"';
}

/* Whether the `length` bytes at p could be a delimiter: the terminator is never among them. */
static gboolean holds_raw_delimiter(const gchar *p, guint32 length)
{
    for (guint32 i = 0; i < length; i++)
        if (!is_raw_delimiter_char(p[i]))
            return FALSE;
    return TRUE;
}

/* The delimiter of a raw string whose prefix ends at p (at its quote): its length, or -1 when
   this is no raw string. */
static gint raw_delimiter_length(const gchar *p)
{
    if (*p != '"')
        return -1;
    for (gsize n = 0; n <= RAW_DELIMITER_MAX; n++) {
        const gchar c = p[1 + n];
        if (c == '(')
            return static_cast<gint>(n);
        if (!is_raw_delimiter_char(c))
            return -1;
    }
    return -1;
}

/* The prefixes R, LR, uR, UR and u8R before a quote; their length, or 0. */
static gsize raw_prefix_length(const gchar *p)
{
    static const gchar *const prefixes[] = {"u8R\"", "LR\"", "uR\"", "UR\"", "R\""};
    if (*p != 'R' && *p != 'L' && *p != 'u' && *p != 'U')
        return 0;
    for (const gchar *prefix : prefixes) {
        const gsize n = std::strlen(prefix);
        if (std::strncmp(p, prefix, n) == 0)
            return n - 1;
    }
    return 0;
}

/* Moves on to just after the raw string's closing ")delimiter\"", or to the end of the line;
   whether it closed. */
static gboolean skip_raw_body(LineScan *scan, guint32 length, guint32 hash)
{
    while (*scan->pos != '\0') {
        if (*scan->pos == ')' && holds_raw_delimiter(scan->pos + 1, length) &&
            scan->pos[1 + length] == '"' &&
            delimiter_hash(scan->pos + 1, length, RAW_HASH_BITS) == hash) {
            skip_ascii(scan, length + 2);
            return TRUE;
        }
        advance(scan);
    }
    return FALSE;
}

static guint32 raw_field(guint32 length, guint32 hash)
{
    return RAW_OPEN | length << RAW_LENGTH_SHIFT | hash << RAW_HASH_SHIFT;
}

/* A raw string of C++ opening at the position: skips it, or its part on this line, and gives
   the family field it leaves (0 when closed); FALSE when there is none here. */
static gboolean scan_cpp_raw_string(LineScan *scan, guint32 *field)
{
    const gsize prefix = raw_prefix_length(scan->pos);
    const gint length = prefix > 0 ? raw_delimiter_length(scan->pos + prefix) : -1;
    if (length < 0)
        return FALSE;
    const gint start = scan->index;
    const guint32 hash =
        delimiter_hash(scan->pos + prefix + 1, static_cast<gsize>(length), RAW_HASH_BITS);
    skip_ascii(scan, prefix + 2 + static_cast<gsize>(length));
    const gboolean closed = skip_raw_body(scan, static_cast<guint32>(length), hash);
    *field = closed ? 0 : raw_field(static_cast<guint32>(length), hash);
    report_literal(scan, start);
    return TRUE;
}

/* Go's raw strings know no escapes: the next backquote closes them. */
static gboolean skip_past_backquote(LineScan *scan)
{
    while (*scan->pos != '\0') {
        const gchar c = *scan->pos;
        advance(scan);
        if (c == '`')
            return TRUE;
    }
    return FALSE;
}

/* The multi-line literal that the family field says is open goes on at the line's start. */
template <CFamily family>
static void continue_family_literal(LineScan *scan, guint32 *field)
{
    const gint start = scan->index;
    const gboolean closed =
        family.cpp_raw_strings
            ? skip_raw_body(scan, (*field >> RAW_LENGTH_SHIFT) & RAW_LENGTH_MASK,
                            *field >> RAW_HASH_SHIFT)
            : skip_past_backquote(scan);
    if (closed)
        *field = 0;
    report_literal(scan, start);
}

/* The family's choices are constants, so each of its languages compiles to its own loop. */
template <CFamily family>
static void scan_line_c_family(const VeltoLanguageHighlight *language, const gchar *line,
                               VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                               gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    constexpr gboolean own_field = family.cpp_raw_strings || family.go_raw_strings;
    gboolean in_block_comment = (state->flags & STATE_C_BLOCK_COMMENT) != 0;
    gboolean in_java_text_block =
        family.java_text_blocks && (state->flags & STATE_JAVA_TEXT_BLOCK) != 0;
    guint32 field = own_field ? family_field(state) : 0;
    LineScan scan = line_scan(language, line, on_token, user_data);

    while (*scan.pos != '\0') {
        const gchar *p = scan.pos;
        const gint start = scan.index;
        if (field != 0) {
            continue_family_literal<family>(&scan, &field);
        } else if (in_java_text_block) {
            in_java_text_block = !skip_past_triple_quote(&scan, '"');
            report_literal(&scan, start);
        } else if (in_block_comment) {
            if (p[0] == '*' && p[1] == '/') {
                skip_ascii(&scan, 2);
                in_block_comment = FALSE;
            } else {
                advance_utf8_char(&scan.pos, &scan.index);
            }
        } else if (p[0] == '/' && p[1] == '/') {
            /* Nothing can be open here, so the common store below clears every bit. */
            break;
        } else if (p[0] == '/' && p[1] == '*') {
            skip_ascii(&scan, 2);
            in_block_comment = TRUE;
        } else if (family.java_text_blocks && holds_three(p, '"')) {
            skip_ascii(&scan, 3);
            in_java_text_block = !skip_past_triple_quote(&scan, '"');
            report_literal(&scan, start);
        } else if (*p == '"' || *p == '\'') {
            skip_ascii(&scan, 1);
            skip_quoted_literal(&scan, *p, TRUE);
            report_literal(&scan, start);
        } else if (family.go_raw_strings && *p == '`') {
            skip_ascii(&scan, 1);
            field = skip_past_backquote(&scan) ? 0 : RAW_OPEN;
            report_literal(&scan, start);
        } else if (family.cpp_raw_strings && scan_cpp_raw_string(&scan, &field)) {
            continue;
        } else if (!scan_identifier(&scan)) {
            scan_number_or_advance(&scan, family.loose_numbers ? scan_number_loose : scan_number_c);
        }
    }

    store_state_bits(state, STATE_C_BLOCK_COMMENT, in_block_comment, STATE_JAVA_TEXT_BLOCK,
                     in_java_text_block);
    if (own_field)
        store_family_field(state, field);
}

void scan_line_c(const VeltoLanguageHighlight *language, const gchar *line,
                 VeltoCodeScanState *state, VeltoCodeTokenCallback on_token, gpointer user_data)
{
    scan_line_c_family<CFamily{FALSE, FALSE, FALSE, FALSE}>(language, line, state,
                                                                     on_token, user_data);
}

void scan_line_java(const VeltoLanguageHighlight *language, const gchar *line,
                    VeltoCodeScanState *state, VeltoCodeTokenCallback on_token, gpointer user_data)
{
    scan_line_c_family<CFamily{TRUE, FALSE, FALSE, FALSE}>(language, line, state,
                                                                    on_token, user_data);
}

static void scan_line_cpp(const VeltoLanguageHighlight *language, const gchar *line,
                          VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                          gpointer user_data)
{
    scan_line_c_family<CFamily{FALSE, TRUE, FALSE, FALSE}>(language, line, state,
                                                                    on_token, user_data);
}

static void scan_line_go(const VeltoLanguageHighlight *language, const gchar *line,
                         VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                         gpointer user_data)
{
    scan_line_c_family<CFamily{FALSE, FALSE, TRUE, TRUE}>(language, line, state,
                                                                        on_token, user_data);
}

/* Statements and control flow; declarations and qualifiers; types, built-in names and constants. */
static const gchar *const cpp_keywords_a[] = {
    "break", "case", "catch", "co_await", "co_return", "co_yield", "continue", "default", "do",
    "else", "for", "goto", "if", "return", "switch", "throw", "try", "while",
};
static const gchar *const cpp_keywords_b[] = {
    "alignas", "alignof", "auto", "class", "concept", "const", "const_cast", "consteval",
    "constexpr", "constinit", "decltype", "delete", "dynamic_cast", "explicit", "export",
    "extern", "final", "friend", "inline", "mutable", "namespace", "new", "noexcept",
    "operator", "override", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "static", "static_assert", "static_cast", "template", "this", "thread_local",
    "typedef", "typeid", "typename", "using", "virtual", "volatile",
};
static const gchar *const cpp_keywords_c[] = {
    "bool", "char", "char8_t", "char16_t", "char32_t", "double", "enum", "false", "float", "int",
    "long", "nullptr", "short", "signed", "size_t", "sizeof", "struct", "true", "union",
    "unsigned", "void", "wchar_t",
};
static const VeltoKeywordGroup cpp_groups[] = {
    {kw_a_tag, cpp_keywords_a, G_N_ELEMENTS(cpp_keywords_a)},
    {kw_b_tag, cpp_keywords_b, G_N_ELEMENTS(cpp_keywords_b)},
    {kw_c_tag, cpp_keywords_c, G_N_ELEMENTS(cpp_keywords_c)},
};
const VeltoLanguageHighlight cpp_language = {"cpp", cpp_groups, G_N_ELEMENTS(cpp_groups),
                                             scan_line_cpp};

static const gchar *const go_keywords_a[] = {
    "break", "case", "continue", "default", "defer", "else", "fallthrough", "for", "go",
    "goto", "if", "range", "return", "select", "switch",
};
static const gchar *const go_keywords_b[] = {
    "chan", "const", "func", "import", "interface", "map", "package", "struct", "type", "var",
};
static const gchar *const go_keywords_c[] = {
    "any", "append", "bool", "byte", "cap", "close", "complex128", "complex64", "copy",
    "delete", "error", "false", "float32", "float64", "int", "int16", "int32", "int64", "int8",
    "iota", "len", "make", "new", "nil", "panic", "print", "println", "recover", "rune",
    "string", "true", "uint", "uint16", "uint32", "uint64", "uint8", "uintptr",
};
static const VeltoKeywordGroup go_groups[] = {
    {kw_a_tag, go_keywords_a, G_N_ELEMENTS(go_keywords_a)},
    {kw_b_tag, go_keywords_b, G_N_ELEMENTS(go_keywords_b)},
    {kw_c_tag, go_keywords_c, G_N_ELEMENTS(go_keywords_c)},
};
const VeltoLanguageHighlight go_language = {"go", go_groups, G_N_ELEMENTS(go_groups),
                                            scan_line_go};

} // namespace orvane_code
