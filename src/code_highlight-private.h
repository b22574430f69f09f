// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/* What the parts of the highlighter share: the state word's layout, the position of one scanner
   call and the lexical helpers every family uses. */

#include "code_highlight.h"

namespace orvane_code {

/* The state word (VeltoCodeScanState.flags).
 *
 *   bit 0       inside a block comment: C, Java, C++ and Go
 *   bit 1       inside a Java text block
 *   bit 2, 3    inside a Python string opened with ''' or """
 *   bits 4-31   the field of the family that scans the block, laid out in its own part:
 *                 C++ raw string    4 open, 5-9 delimiter length, 10-17 delimiter hash
 *                 Go raw string     4 open
 *                 JavaScript        4 comment, 5-6 template depth, 7-18 one 4-bit slot a level
 *                 shell             4-7 open quote or here-document, 8-12 word length, 13-24 hash
 *                 console           the shell's field, plus 25 command goes on
 *                 JSON              4 comment
 *                 YAML              4 block scalar, 5-12 its parent's indentation
 *                 TOML              4, 5 inside a string opened with ''' or """
 *                 Rust              4-7 comment depth, 8 string, 9 raw string, 10-17 its hashes
 *                 CSS               4 comment, 5-7 brace depth
 *                 HTML and XML      4 comment, 5 tag, 6 ", 7 ', 8 CDATA
 *                 diff              none
 *
 * One block is scanned by one family, so the families share bits 4-31; each keeps bits 0-3 as it
 * found them (C++ and Go own bit 0 as C does), and C, Java and Python keep bits 4-31. */
constexpr guint32 STATE_C_BLOCK_COMMENT = 1u << 0;
constexpr guint32 STATE_JAVA_TEXT_BLOCK = 1u << 1;
constexpr guint32 STATE_PY_TRIPLE_SINGLE = 1u << 2;
constexpr guint32 STATE_PY_TRIPLE_DOUBLE = 1u << 3;
constexpr int FAMILY_SHIFT = 4;
constexpr guint32 FAMILY_MASK = ~0u << FAMILY_SHIFT;

inline guint32 family_field(const VeltoCodeScanState *state)
{
    return state->flags >> FAMILY_SHIFT;
}

inline void store_family_field(VeltoCodeScanState *state, guint32 field)
{
    state->flags = (state->flags & ~FAMILY_MASK) | (field << FAMILY_SHIFT);
}

extern const gchar literal_tag[];
extern const gchar kw_a_tag[];
extern const gchar kw_b_tag[];
extern const gchar kw_c_tag[];

/* Position and callback of one scanner call. */
struct LineScan {
    const VeltoLanguageHighlight *language;
    const gchar *line;
    const gchar *pos;
    gint index;
    VeltoCodeTokenCallback on_token;
    gpointer user_data;
};

inline LineScan line_scan(const VeltoLanguageHighlight *language, const gchar *line,
                          VeltoCodeTokenCallback on_token, gpointer user_data)
{
    return LineScan{language, line, line, 0, on_token, user_data};
}

/* The helpers of every scanner's inner loop, here so that each part can inline them. */

/* Walks the keyword only while it agrees with the token, so most keywords are turned away at
   their first byte; measuring every keyword first cost more than all the rest of the scan. */
inline gboolean keyword_equals(const gchar *keyword, const gchar *token, gsize token_len)
{
    for (gsize i = 0; i < token_len; i++)
        if (keyword[i] == '\0' || keyword[i] != token[i])
            return FALSE;
    return keyword[token_len] == '\0';
}

inline const gchar *lookup_keyword_tag(const VeltoLanguageHighlight *language,
                                       const gchar *token, gsize token_len)
{
    if (!token || token_len == 0 || !language)
        return nullptr;
    for (gsize g = 0; g < language->group_count; g++) {
        const VeltoKeywordGroup &group = language->groups[g];
        for (gsize k = 0; k < group.keyword_count; k++) {
            if (keyword_equals(group.keywords[k], token, token_len))
                return group.tag_name;
        }
    }
    return nullptr;
}

/* Never called at the terminator. The caller promises valid UTF-8, but a sequence cut short by
   the terminator must still stop there rather than carry the position past the end of the line. */
inline void advance_utf8_char(const gchar **pos, gint *index)
{
    const gchar *p = *pos;
    const gint length = g_utf8_skip[static_cast<guchar>(*p)];
    p++;
    for (gint i = 1; i < length && *p != '\0'; i++)
        p++;
    *pos = p;
    (*index)++;
}

/* Only ASCII code points are identifier material, so callers may pass the lead byte of a
   multi-byte sequence: like the code point it starts, it is above 127 and classifies as neither. */
inline gboolean is_identifier_start(gunichar c)
{
    return c == '_' || (c < 128 && g_ascii_isalpha(static_cast<gchar>(c)));
}

inline gboolean is_identifier_char(gunichar c)
{
    return c == '_' || (c < 128 && g_ascii_isalnum(static_cast<gchar>(c)));
}

inline gboolean is_ascii_identifier_char(gchar c)
{
    return c == '_' || g_ascii_isalnum(c);
}

inline gboolean is_dec_digit_char(gchar c)
{
    return c >= '0' && c <= '9';
}

inline gboolean is_hex_digit_char(gchar c)
{
    return g_ascii_isxdigit(c);
}

inline gboolean is_oct_digit_char(gchar c)
{
    return c >= '0' && c <= '7';
}

inline gboolean is_bin_digit_char(gchar c)
{
    return c == '0' || c == '1';
}

/* Short-circuits at the terminator, so it is safe one or two bytes before the end. */
inline gboolean holds_three(const gchar *p, gchar quote)
{
    return p[0] == quote && p[1] == quote && p[2] == quote;
}

/* C and Python write numbers alike: a digit, or a point before one, not inside a name. */
inline gboolean starts_number(const gchar *line, const gchar *p)
{
    if (!is_dec_digit_char(p[0]) && !(p[0] == '.' && is_dec_digit_char(p[1])))
        return FALSE;
    return p == line || !(is_ascii_identifier_char(p[-1]) || p[-1] == '.');
}

inline void skip_ascii(LineScan *scan, gsize bytes)
{
    scan->pos += bytes;
    scan->index += static_cast<gint>(bytes);
}

inline void report_literal(const LineScan *scan, gint start)
{
    scan->on_token(start, scan->index, literal_tag, scan->user_data);
}

/* Writes back one scanner's two bits; the bits of the others stay as the caller left them. */
inline void store_state_bits(VeltoCodeScanState *state, guint32 first, gboolean first_set,
                      guint32 second, gboolean second_set)
{
    guint32 flags = state->flags & ~(first | second);
    if (first_set)
        flags |= first;
    if (second_set)
        flags |= second;
    state->flags = flags;
}

/* Skips the body of a quoted literal whose opening quote is already behind the position, up to
   and including the closing quote or to the end of the line. */
inline void skip_quoted_literal(LineScan *scan, gchar quote, gboolean backslash_escapes)
{
    while (*scan->pos != '\0') {
        const gchar c = *scan->pos;
        advance_utf8_char(&scan->pos, &scan->index);
        if (c == '\\' && backslash_escapes) {
            if (*scan->pos != '\0')
                advance_utf8_char(&scan->pos, &scan->index);
        } else if (c == quote) {
            return;
        }
    }
}

/* Triple-quoted bodies know no escapes: the first three quotes in a row close them. Returns
   whether they closed on this line. */
inline gboolean skip_past_triple_quote(LineScan *scan, gchar quote)
{
    while (*scan->pos != '\0') {
        if (holds_three(scan->pos, quote)) {
            skip_ascii(scan, 3);
            return TRUE;
        }
        advance_utf8_char(&scan->pos, &scan->index);
    }
    return FALSE;
}

inline gboolean scan_identifier(LineScan *scan)
{
    if (!is_identifier_start(static_cast<guchar>(*scan->pos)))
        return FALSE;
    const gchar *begin = scan->pos;
    const gint start = scan->index;
    /* Every identifier character is a single ASCII byte, so bytes and characters advance
       together. */
    while (is_identifier_char(static_cast<guchar>(*scan->pos)))
        skip_ascii(scan, 1);
    const gchar *tag =
        lookup_keyword_tag(scan->language, begin, static_cast<gsize>(scan->pos - begin));
    if (tag)
        scan->on_token(start, scan->index, tag, scan->user_data);
    return TRUE;
}

/* A rejected number moves the scan on by one character only, so whatever follows its first
   character is looked at again. */
inline void scan_number_or_advance(LineScan *scan, gsize (*read_number)(const gchar *))
{
    const gsize length = starts_number(scan->line, scan->pos) ? read_number(scan->pos) : 0;
    if (length == 0) {
        advance_utf8_char(&scan->pos, &scan->index);
        return;
    }
    const gint start = scan->index;
    skip_ascii(scan, length);
    report_literal(scan, start);
}

/* A literal glued to a letter, digit or underscore (1a, 4_000) is no literal at all. */
inline gsize number_length(const gchar *start, const gchar *body_end)
{
    if (!body_end || is_ascii_identifier_char(*body_end))
        return 0;
    return static_cast<gsize>(body_end - start);
}

inline const gchar *skip_digits(const gchar *s, gboolean (*is_digit)(gchar))
{
    while (is_digit(*s))
        s++;
    return s;
}

inline const gchar *skip_sign(const gchar *s)
{
    return (*s == '+' || *s == '-') ? s + 1 : s;
}

inline void advance(LineScan *scan)
{
    advance_utf8_char(&scan->pos, &scan->index);
}

inline void report(const LineScan *scan, gint start, const gchar *tag)
{
    if (scan->index > start)
        scan->on_token(start, scan->index, tag, scan->user_data);
}

inline gboolean is_blank(gchar c)
{
    return c == ' ' || c == '\t';
}

void skip_to_end(LineScan *scan);
/* Moves on by characters up to `stop`, never past the end of the line. */
void advance_to(LineScan *scan, const gchar *stop);
/* Inside a block comment: moves past the comment's end or by one character; whether the position
   is still inside. */
gboolean skip_in_block_comment(LineScan *scan);


/* Numbers of the languages that write them loosely: digits with underscores, a base prefix, a
   fraction, an exponent and any suffix of letters (1_000u32, 0xffn, 1.5e3f64, 10px). */
gsize scan_number_loose(const gchar *start);
/* The word of identifier characters at the position, with `extra` also taken; its length. */
gsize word_length(const gchar *p, const gchar *extra);
/* Whether the `len` bytes at p are one of the words of the NULL-terminated list. */
gboolean word_in(const gchar *p, gsize len, const gchar *const *words);
/* Skips spaces and tabs. */
void skip_blanks(LineScan *scan);

/* A delimiter carried to later lines as its length and a hash of its bytes. */
guint32 delimiter_hash(const gchar *p, gsize len, guint32 bits);

/* Hands the tokens of a scanner on to the caller's callback shifted by `shift` characters. */
struct ShiftedTokens {
    VeltoCodeTokenCallback on_token;
    gpointer user_data;
    gint shift;
};
void on_shifted_token(gint start, gint end, const gchar *tag_name, gpointer user_data);

/* The scanners of the families. */
void scan_line_c(const VeltoLanguageHighlight *, const gchar *, VeltoCodeScanState *,
                 VeltoCodeTokenCallback, gpointer);
void scan_line_java(const VeltoLanguageHighlight *, const gchar *, VeltoCodeScanState *,
                    VeltoCodeTokenCallback, gpointer);
void scan_line_python(const VeltoLanguageHighlight *, const gchar *, VeltoCodeScanState *,
                      VeltoCodeTokenCallback, gpointer);

/* The descriptors of the languages found by velto_code_lookup_more_language. */
extern const VeltoLanguageHighlight cpp_language;
extern const VeltoLanguageHighlight go_language;
extern const VeltoLanguageHighlight javascript_language;
extern const VeltoLanguageHighlight typescript_language;
extern const VeltoLanguageHighlight shell_language;
extern const VeltoLanguageHighlight console_language;
extern const VeltoLanguageHighlight json_language;
extern const VeltoLanguageHighlight yaml_language;
extern const VeltoLanguageHighlight toml_language;
extern const VeltoLanguageHighlight rust_language;
extern const VeltoLanguageHighlight css_language;
extern const VeltoLanguageHighlight markup_language;
extern const VeltoLanguageHighlight diff_language;

} // namespace orvane_code
