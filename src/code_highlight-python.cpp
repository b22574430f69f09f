// SPDX-License-Identifier: GPL-3.0-or-later
/* Python's scanner: prefixed and triple-quoted strings, numbers with underscores. */

#include "code_highlight-private.h"

namespace orvane_code {

static gboolean is_python_string_prefix_char(gchar c)
{
    switch (c) {
    case 'b': case 'B': case 'f': case 'F': case 'r': case 'R': case 'u': case 'U':
        return TRUE;
    default:
        return FALSE;
    }
}

struct PythonStringStart {
    gsize prefix_length;
    gchar quote;
    gboolean triple;
    gboolean raw;
};

/* Any mix of up to three prefix letters is taken; telling valid combinations apart would not
   change the colouring of real code. */
static gboolean parse_python_string_start(const gchar *p, PythonStringStart *start)
{
    gsize n = 0;
    gboolean raw = FALSE;
    while (n < 3 && is_python_string_prefix_char(p[n])) {
        raw = raw || p[n] == 'r' || p[n] == 'R';
        n++;
    }
    const gchar quote = p[n];
    if (quote != '\'' && quote != '"')
        return FALSE;
    start->prefix_length = n;
    start->quote = quote;
    start->triple = p[n + 1] == quote && p[n + 2] == quote;
    start->raw = raw;
    return TRUE;
}

/* A run of digits of one class with single underscores between digits; NULL when the run breaks
   that rule, which fails the whole number. */
static const gchar *consume_digits_with_underscores(const gchar *s, gboolean (*is_digit)(gchar))
{
    if (!is_digit(*s))
        return nullptr;
    for (;;) {
        s = skip_digits(s, is_digit);
        if (*s != '_')
            return s;
        s++;
        if (!is_digit(*s))
            return nullptr;
    }
}

/* Returns the end of the literal's body, or NULL when the number fails. */
static const gchar *read_number_body_python(const gchar *s)
{
    if (s[0] == '0') {
        gboolean (*is_digit)(gchar) = nullptr;
        if (s[1] == 'x' || s[1] == 'X')
            is_digit = is_hex_digit_char;
        else if (s[1] == 'o' || s[1] == 'O')
            is_digit = is_oct_digit_char;
        else if (s[1] == 'b' || s[1] == 'B')
            is_digit = is_bin_digit_char;
        /* An imaginary "j" after these is a letter, which the check after the literal rejects. */
        if (is_digit)
            return consume_digits_with_underscores(s + 2, is_digit);
    }
    if (s[0] == '.') {
        s = consume_digits_with_underscores(s + 1, is_dec_digit_char);
    } else {
        s = consume_digits_with_underscores(s, is_dec_digit_char);
        if (s && *s == '.') {
            s++;
            if (is_dec_digit_char(*s))
                s = consume_digits_with_underscores(s, is_dec_digit_char);
        }
    }
    if (s && (*s == 'e' || *s == 'E'))
        s = consume_digits_with_underscores(skip_sign(s + 1), is_dec_digit_char);
    if (s && (*s == 'j' || *s == 'J'))
        s++;
    return s;
}

static gsize scan_number_python(const gchar *start)
{
    return number_length(start, read_number_body_python(start));
}

void scan_line_python(const VeltoLanguageHighlight *language, const gchar *line,
                      VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                      gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    gboolean in_triple_single = (state->flags & STATE_PY_TRIPLE_SINGLE) != 0;
    gboolean in_triple_double = (state->flags & STATE_PY_TRIPLE_DOUBLE) != 0;
    LineScan scan = line_scan(language, line, on_token, user_data);

    while (*scan.pos != '\0') {
        const gint start = scan.index;
        PythonStringStart string{};
        if (in_triple_single || in_triple_double) {
            if (skip_past_triple_quote(&scan, in_triple_single ? '\'' : '"'))
                in_triple_single = in_triple_double = FALSE;
            report_literal(&scan, start);
        } else if (*scan.pos == '#') {
            /* No string is open here, so the common store below clears both bits. */
            break;
        } else if (parse_python_string_start(scan.pos, &string)) {
            skip_ascii(&scan, string.prefix_length + 1);
            if (string.triple) {
                skip_ascii(&scan, 2);
                if (!skip_past_triple_quote(&scan, string.quote)) {
                    in_triple_single = string.quote == '\'';
                    in_triple_double = string.quote == '"';
                }
            } else {
                skip_quoted_literal(&scan, string.quote, !string.raw);
            }
            report_literal(&scan, start);
        } else if (!scan_identifier(&scan)) {
            scan_number_or_advance(&scan, scan_number_python);
        }
    }

    store_state_bits(state, STATE_PY_TRIPLE_SINGLE, in_triple_single, STATE_PY_TRIPLE_DOUBLE,
                     in_triple_double);
}

} // namespace orvane_code
