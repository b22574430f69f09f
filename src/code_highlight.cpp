#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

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

/* Walks the keyword only while it agrees with the token, so most keywords are turned away at
   their first byte; measuring every keyword first cost more than all the rest of the scan. */
static gboolean keyword_equals(const gchar *keyword, const gchar *token, gsize token_len)
{
    for (gsize i = 0; i < token_len; i++)
        if (keyword[i] == '\0' || keyword[i] != token[i])
            return FALSE;
    return keyword[token_len] == '\0';
}

const gchar *lookup_keyword_tag(const VeltoLanguageHighlight *language, const gchar *token,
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
void advance_utf8_char(const gchar **pos, gint *index)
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
gboolean is_identifier_start(gunichar c)
{
    return c == '_' || (c < 128 && g_ascii_isalpha(static_cast<gchar>(c)));
}

gboolean is_identifier_char(gunichar c)
{
    return c == '_' || (c < 128 && g_ascii_isalnum(static_cast<gchar>(c)));
}

gboolean is_ascii_identifier_char(gchar c)
{
    return c == '_' || g_ascii_isalnum(c);
}

gboolean is_dec_digit_char(gchar c)
{
    return c >= '0' && c <= '9';
}

gboolean is_hex_digit_char(gchar c)
{
    return g_ascii_isxdigit(c);
}

gboolean is_oct_digit_char(gchar c)
{
    return c >= '0' && c <= '7';
}

gboolean is_bin_digit_char(gchar c)
{
    return c == '0' || c == '1';
}

/* Short-circuits at the terminator, so it is safe one or two bytes before the end. */
gboolean holds_three(const gchar *p, gchar quote)
{
    return p[0] == quote && p[1] == quote && p[2] == quote;
}

/* C and Python write numbers alike: a digit, or a point before one, not inside a name. */
gboolean starts_number(const gchar *line, const gchar *p)
{
    if (!is_dec_digit_char(p[0]) && !(p[0] == '.' && is_dec_digit_char(p[1])))
        return FALSE;
    return p == line || !(is_ascii_identifier_char(p[-1]) || p[-1] == '.');
}

void skip_ascii(LineScan *scan, gsize bytes)
{
    scan->pos += bytes;
    scan->index += static_cast<gint>(bytes);
}

void report_literal(const LineScan *scan, gint start)
{
    scan->on_token(start, scan->index, literal_tag, scan->user_data);
}

/* Writes back one scanner's two bits; the bits of the other scanner stay as the caller left them. */
void store_state_bits(VeltoCodeScanState *state, guint32 first, gboolean first_set,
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
void skip_quoted_literal(LineScan *scan, gchar quote, gboolean backslash_escapes)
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
gboolean skip_past_triple_quote(LineScan *scan, gchar quote)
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

gboolean scan_identifier(LineScan *scan)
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
void scan_number_or_advance(LineScan *scan, gsize (*read_number)(const gchar *))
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
gsize number_length(const gchar *start, const gchar *body_end)
{
    if (!body_end || is_ascii_identifier_char(*body_end))
        return 0;
    return static_cast<gsize>(body_end - start);
}

const gchar *skip_digits(const gchar *s, gboolean (*is_digit)(gchar))
{
    while (is_digit(*s))
        s++;
    return s;
}

const gchar *skip_sign(const gchar *s)
{
    return (*s == '+' || *s == '-') ? s + 1 : s;
}

void advance(LineScan *scan)
{
    advance_utf8_char(&scan->pos, &scan->index);
}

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

gboolean skip_in_block_comment(LineScan *scan)
{
    if (scan->pos[0] == '*' && scan->pos[1] == '/') {
        skip_ascii(scan, 2);
        return FALSE;
    }
    advance(scan);
    return TRUE;
}

void report(const LineScan *scan, gint start, const gchar *tag)
{
    if (scan->index > start)
        scan->on_token(start, scan->index, tag, scan->user_data);
}

gboolean is_blank(gchar c)
{
    return c == ' ' || c == '\t';
}

void skip_blanks(LineScan *scan)
{
    while (is_blank(*scan->pos))
        skip_ascii(scan, 1);
}

gsize word_length(const gchar *p, const gchar *extra)
{
    const gchar *s = p;
    while (*s != '\0' && (is_ascii_identifier_char(*s) || std::strchr(extra, *s) != nullptr))
        s++;
    return static_cast<gsize>(s - p);
}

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
    if (s[0] == '0' && g_ascii_isalpha(s[1]) && std::strchr("xXoObB", s[1]) != nullptr &&
        is_loose_digit(s[2])) {
        s = skip_digits(s + 2, is_loose_digit);
    } else {
        s = skip_digits(s, is_dec_digit_or_underscore);
        if (s[0] == '.' && is_dec_digit_char(s[1]))
            s = skip_digits(s + 1, is_dec_digit_or_underscore);
        if ((s[0] == 'e' || s[0] == 'E') && is_dec_digit_char(*skip_sign(s + 1)))
            s = skip_digits(skip_sign(s + 1), is_dec_digit_or_underscore);
    }
    while (is_ascii_identifier_char(*s))
        s++;
    return static_cast<gsize>(s - start);
}

guint32 delimiter_hash(const gchar *p, gsize len, guint32 bits)
{
    guint32 hash = 0;
    for (gsize i = 0; i < len; i++)
        hash = hash * 31 + static_cast<guchar>(p[i]);
    return hash & ((1u << bits) - 1);
}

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



/* Every name a language goes by in fenced blocks, for the table after the first. */
struct ExtraName {
    const gchar *name;
    const VeltoLanguageHighlight *language;
};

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
    gsize len = std::strlen(language);
    while (len > 0 && g_ascii_isspace(language[len - 1]))
        len--;
    for (const ExtraName &entry : extra_names)
        if (std::strlen(entry.name) == len && g_ascii_strncasecmp(entry.name, language, len) == 0)
            return entry.language;
    return nullptr;
}
