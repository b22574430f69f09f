#include "code_highlight.h"

/* Bits of VeltoCodeScanState.flags. Each scanner touches only its own. */
static constexpr guint32 STATE_C_BLOCK_COMMENT = 1u << 0;
static constexpr guint32 STATE_JAVA_TEXT_BLOCK = 1u << 1;
static constexpr guint32 STATE_PY_TRIPLE_SINGLE = 1u << 2;
static constexpr guint32 STATE_PY_TRIPLE_DOUBLE = 1u << 3;

static const gchar literal_tag[] = "code_literal";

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

static void scan_line_c(const VeltoLanguageHighlight *language, const gchar *line,
                        VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                        gpointer user_data);
static void scan_line_java(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data);
static void scan_line_python(const VeltoLanguageHighlight *language, const gchar *line,
                             VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                             gpointer user_data);

static const VeltoLanguageHighlight languages[] = {
    {"c", c_groups, G_N_ELEMENTS(c_groups), scan_line_c},
    {"java", java_groups, G_N_ELEMENTS(java_groups), scan_line_java},
    {"python", py_groups, G_N_ELEMENTS(py_groups), scan_line_python},
    {"py", py_groups, G_N_ELEMENTS(py_groups), scan_line_python},
};

const VeltoLanguageHighlight *velto_code_lookup_language(const gchar *language)
{
    if (!language || !*language)
        return nullptr;
    for (const VeltoLanguageHighlight &entry : languages)
        if (g_ascii_strcasecmp(entry.language, language) == 0)
            return &entry;
    return nullptr;
}

void velto_code_scan_state_reset(VeltoCodeScanState *state)
{
    if (state)
        state->flags = 0;
}

void velto_code_scan_line(const VeltoLanguageHighlight *language, const gchar *line,
                          VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                          gpointer user_data)
{
    if (!language || !line || !state || !on_token || !language->scan_line)
        return;
    language->scan_line(language, line, state, on_token, user_data);
}

/* Walks the keyword only while it agrees with the token, so most keywords are turned away at
   their first byte; measuring every keyword first cost more than all the rest of the scan. */
static gboolean keyword_equals(const gchar *keyword, const gchar *token, gsize token_len)
{
    for (gsize i = 0; i < token_len; i++)
        if (keyword[i] == '\0' || keyword[i] != token[i])
            return FALSE;
    return keyword[token_len] == '\0';
}

static const gchar *lookup_keyword_tag(const VeltoLanguageHighlight *language, const gchar *token,
                                       gsize token_len)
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
static void advance_utf8_char(const gchar **pos, gint *index)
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
static gboolean is_identifier_start(gunichar c)
{
    return c == '_' || (c < 128 && g_ascii_isalpha(static_cast<gchar>(c)));
}

static gboolean is_identifier_char(gunichar c)
{
    return c == '_' || (c < 128 && g_ascii_isalnum(static_cast<gchar>(c)));
}

static gboolean is_ascii_identifier_char(gchar c)
{
    return c == '_' || g_ascii_isalnum(c);
}

static gboolean is_dec_digit_char(gchar c)
{
    return c >= '0' && c <= '9';
}

static gboolean is_hex_digit_char(gchar c)
{
    return g_ascii_isxdigit(c);
}

static gboolean is_oct_digit_char(gchar c)
{
    return c >= '0' && c <= '7';
}

static gboolean is_bin_digit_char(gchar c)
{
    return c == '0' || c == '1';
}

/* Short-circuits at the terminator, so it is safe one or two bytes before the end. */
static gboolean holds_three(const gchar *p, gchar quote)
{
    return p[0] == quote && p[1] == quote && p[2] == quote;
}

static gboolean starts_with_triple_quote(const gchar *p)
{
    return holds_three(p, '"');
}

/* C and Python write numbers alike: a digit, or a point before one, not inside a name. */
static gboolean starts_number(const gchar *line, const gchar *p)
{
    if (!is_dec_digit_char(p[0]) && !(p[0] == '.' && is_dec_digit_char(p[1])))
        return FALSE;
    return p == line || !(is_ascii_identifier_char(p[-1]) || p[-1] == '.');
}

/* Position and callback of one scanner call, handed to the helpers both scanners share. */
struct LineScan {
    const VeltoLanguageHighlight *language;
    const gchar *line;
    const gchar *pos;
    gint index;
    VeltoCodeTokenCallback on_token;
    gpointer user_data;
};

static void skip_ascii(LineScan *scan, gsize bytes)
{
    scan->pos += bytes;
    scan->index += static_cast<gint>(bytes);
}

static void report_literal(const LineScan *scan, gint start)
{
    scan->on_token(start, scan->index, literal_tag, scan->user_data);
}

/* Writes back one scanner's two bits; the bits of the other scanner stay as the caller left them. */
static void store_state_bits(VeltoCodeScanState *state, guint32 first, gboolean first_set,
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
static void skip_quoted_literal(LineScan *scan, gchar quote, gboolean backslash_escapes)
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
static gboolean skip_past_triple_quote(LineScan *scan, gchar quote)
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

static gboolean scan_identifier(LineScan *scan)
{
    if (!is_identifier_start(static_cast<guchar>(*scan->pos)))
        return FALSE;
    const gchar *begin = scan->pos;
    const gint start = scan->index;
    /* Every identifier character is a single ASCII byte, so bytes and characters advance together. */
    while (is_identifier_char(static_cast<guchar>(*scan->pos)))
        skip_ascii(scan, 1);
    const gchar *tag = lookup_keyword_tag(scan->language, begin, static_cast<gsize>(scan->pos - begin));
    if (tag)
        scan->on_token(start, scan->index, tag, scan->user_data);
    return TRUE;
}

/* A rejected number moves the scan on by one character only, so whatever follows its first
   character is looked at again. */
static void scan_number_or_advance(LineScan *scan, gsize (*read_number)(const gchar *))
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
static gsize number_length(const gchar *start, const gchar *body_end)
{
    if (!body_end || is_ascii_identifier_char(*body_end))
        return 0;
    return static_cast<gsize>(body_end - start);
}

static const gchar *skip_digits(const gchar *s, gboolean (*is_digit)(gchar))
{
    while (is_digit(*s))
        s++;
    return s;
}

static const gchar *skip_sign(const gchar *s)
{
    return (*s == '+' || *s == '-') ? s + 1 : s;
}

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

static void scan_line_c_like(const VeltoLanguageHighlight *language, const gchar *line,
                             VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                             gpointer user_data, gboolean allow_java_text_blocks)
{
    if (!language || !line || !state || !on_token)
        return;
    gboolean in_block_comment = (state->flags & STATE_C_BLOCK_COMMENT) != 0;
    gboolean in_java_text_block =
        allow_java_text_blocks && (state->flags & STATE_JAVA_TEXT_BLOCK) != 0;
    LineScan scan{language, line, line, 0, on_token, user_data};

    while (*scan.pos != '\0') {
        const gchar *p = scan.pos;
        const gint start = scan.index;
        if (in_java_text_block) {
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
            /* Neither flag can be set here, so the common store below clears both bits. */
            break;
        } else if (p[0] == '/' && p[1] == '*') {
            skip_ascii(&scan, 2);
            in_block_comment = TRUE;
        } else if (allow_java_text_blocks && starts_with_triple_quote(p)) {
            skip_ascii(&scan, 3);
            in_java_text_block = !skip_past_triple_quote(&scan, '"');
            report_literal(&scan, start);
        } else if (*p == '"' || *p == '\'') {
            skip_ascii(&scan, 1);
            skip_quoted_literal(&scan, *p, TRUE);
            report_literal(&scan, start);
        } else if (!scan_identifier(&scan)) {
            scan_number_or_advance(&scan, scan_number_c);
        }
    }

    store_state_bits(state, STATE_C_BLOCK_COMMENT, in_block_comment, STATE_JAVA_TEXT_BLOCK,
                     in_java_text_block);
}

static void scan_line_c(const VeltoLanguageHighlight *language, const gchar *line,
                        VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                        gpointer user_data)
{
    scan_line_c_like(language, line, state, on_token, user_data, FALSE);
}

static void scan_line_java(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data)
{
    scan_line_c_like(language, line, state, on_token, user_data, TRUE);
}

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

static void scan_line_python(const VeltoLanguageHighlight *language, const gchar *line,
                             VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                             gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    gboolean in_triple_single = (state->flags & STATE_PY_TRIPLE_SINGLE) != 0;
    gboolean in_triple_double = (state->flags & STATE_PY_TRIPLE_DOUBLE) != 0;
    LineScan scan{language, line, line, 0, on_token, user_data};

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
