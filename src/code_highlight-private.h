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

const gchar *lookup_keyword_tag(const VeltoLanguageHighlight *language, const gchar *token,
                                gsize token_len);
void advance_utf8_char(const gchar **pos, gint *index);
void advance(LineScan *scan);
void skip_ascii(LineScan *scan, gsize bytes);
void skip_to_end(LineScan *scan);
/* Moves on by characters up to `stop`, never past the end of the line. */
void advance_to(LineScan *scan, const gchar *stop);
/* Inside a block comment: moves past the comment's end or by one character; whether the position
   is still inside. */
gboolean skip_in_block_comment(LineScan *scan);
/* Reports [start, index) unless it is empty. */
void report(const LineScan *scan, gint start, const gchar *tag);
void report_literal(const LineScan *scan, gint start);
void store_state_bits(VeltoCodeScanState *state, guint32 first, gboolean first_set,
                      guint32 second, gboolean second_set);

gboolean is_identifier_start(gunichar c);
gboolean is_identifier_char(gunichar c);
gboolean is_ascii_identifier_char(gchar c);
gboolean is_dec_digit_char(gchar c);
gboolean is_hex_digit_char(gchar c);
gboolean is_oct_digit_char(gchar c);
gboolean is_bin_digit_char(gchar c);
gboolean is_blank(gchar c);
gboolean holds_three(const gchar *p, gchar quote);
gboolean starts_number(const gchar *line, const gchar *p);
const gchar *skip_digits(const gchar *s, gboolean (*is_digit)(gchar));
const gchar *skip_sign(const gchar *s);

void skip_quoted_literal(LineScan *scan, gchar quote, gboolean backslash_escapes);
gboolean skip_past_triple_quote(LineScan *scan, gchar quote);
gboolean scan_identifier(LineScan *scan);
void scan_number_or_advance(LineScan *scan, gsize (*read_number)(const gchar *));
gsize number_length(const gchar *start, const gchar *body_end);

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
