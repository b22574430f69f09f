// SPDX-License-Identifier: GPL-3.0-or-later
/* Data and style sheets: JSON, YAML, TOML and CSS. Their keys take the first colour, the words
   they reserve for true, false and nothing the third, and strings and numbers (dates in TOML)
   the literal's; YAML's anchors, aliases, tags and document markers and TOML's table heads
   take the second. */

#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

/* Whether the text after p, past blanks, is `sign` (":" or "="), for telling keys from values. */
static gboolean followed_by(const gchar *p, gchar sign)
{
    // The look goes no further than the line: at its terminator nothing matches `sign`, so a ":"
    // or "=" on the next line does not make a key.
    while (is_blank(*p))
        p++;
    return *p == sign;
}

/* A quoted string at the position, reported as a key when `key_sign` follows it. */
static void scan_key_or_string(LineScan *scan, gboolean escapes, gchar key_sign)
{
    const gint start = scan->index;
    const gchar quote = *scan->pos;
    // The string is skipped before anything is reported, because only what stands after its
    // closing quote tells a key from a value: in JSON, "a" in {"a": "b"} is a key and "b" a
    // literal.
    skip_ascii(scan, 1);
    skip_quoted_literal(scan, quote, escapes);
    report(scan, start, followed_by(scan->pos, key_sign) ? kw_a_tag : literal_tag);
}

/* Skips a run of bytes of which `is_part` approves; its length. */
static gsize skip_run(LineScan *scan, gboolean (*is_part)(gchar))
{
    const gchar *begin = scan->pos;
    while (*scan->pos != '\0' && is_part(*scan->pos))
        advance(scan);
    // The length is in bytes, as the callers' pointer arithmetic and `word_in` need it, while
    // `scan->index` has moved on along with the position.
    return static_cast<gsize>(scan->pos - begin);
}

/* ---- JSON ---------------------------------------------------------------------------------- */

/* The family field: bit 0 inside a block comment, which JSON with comments allows. */
constexpr guint32 JSON_COMMENT = 1u << 0;

// No nullptr ends this list, unlike the YAML and TOML ones: its group below carries the count.
static const gchar *const json_constants[] = {"false", "null", "true"};
static const VeltoKeywordGroup json_groups[] = {
    {kw_c_tag, json_constants, G_N_ELEMENTS(json_constants)},
};

// Only an open block comment passes from one line to the next. Strings are tried before
// identifiers and numbers, so that a word such as "true" inside quotes is never met as a constant.
static void scan_line_json(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    gboolean in_comment = (family_field(state) & JSON_COMMENT) != 0;
    LineScan scan = line_scan(language, line, on_token, user_data);
    while (*scan.pos != '\0') {
        const gchar *p = scan.pos;
        if (in_comment) {
            in_comment = skip_in_block_comment(&scan);
        } else if (p[0] == '/' && p[1] == '/') {
            // `in_comment` is FALSE here, so the store after the loop leaves nothing open for the
            // next line.
            break;
        } else if (p[0] == '/' && p[1] == '*') {
            skip_ascii(&scan, 2);
            in_comment = TRUE;
        } else if (*p == '"') {
            scan_key_or_string(&scan, TRUE, ':');
        } else if (*p == '-' && is_dec_digit_char(p[1])) {
            const gint start = scan.index;
            // The minus is taken together with its number to make one token: "-12" is 1 plus 2
            // bytes, reported from the minus on.
            skip_ascii(&scan, 1 + scan_number_loose(p + 1));
            report(&scan, start, literal_tag);
        } else if (!scan_identifier(&scan)) {
            scan_number_or_advance(&scan, scan_number_loose);
        }
    }
    store_family_field(state, in_comment ? JSON_COMMENT : 0);
}

const VeltoLanguageHighlight json_language = {"json", json_groups, G_N_ELEMENTS(json_groups),
                                              scan_line_json};

/* ---- YAML ---------------------------------------------------------------------------------- */

/* The family field: bit 0 inside a block scalar ("|" or ">"), bits 1-8 the indentation of the
   line that opened it; its body is every line indented deeper, and blank lines. */
constexpr guint32 YAML_BLOCK = 1u << 0;
constexpr int YAML_INDENT_SHIFT = 1;
// The largest value that fits the eight bits; `scan_line_yaml` caps the indentation to it before
// shifting.
constexpr guint32 YAML_INDENT_MAX = 255;

// The nullptr ends the list for `word_in`, which is given no count.
static const gchar *const yaml_constants[] = {
    "~", "false", "False", "FALSE", "no", "No", "NO", "null", "Null", "NULL", "off", "Off", "OFF",
    "on", "On", "ON", "true", "True", "TRUE", "yes", "Yes", "YES", nullptr,
};

static gboolean ends_yaml_scalar(const gchar *p, gboolean in_flow)
{
    return *p == '\0' || (*p == ':' && (p[1] == '\0' || is_blank(p[1]))) ||
           (is_blank(*p) && p[1] == '#') || (in_flow && std::strchr(",[]{}", *p) != nullptr);
}

// The number must reach the scalar's end, sign included: "-12" has sign 1 and two digits, equal to
// its length of 3, while "12 apples" is longer than its number and stays plain text.
static gboolean is_yaml_number(const gchar *p, gsize len)
{
    const gsize sign = (*p == '-' || *p == '+') ? 1 : 0;
    return starts_number(p + sign, p + sign) && sign + scan_number_loose(p + sign) == len;
}

/* A plain scalar: a key when ":" follows it, else a constant, a number or plain text. */
static void scan_yaml_plain(LineScan *scan, gboolean in_flow)
{
    const gchar *begin = scan->pos;
    const gint start = scan->index;
    // `end` follows the last character that is not a blank, so blanks inside a scalar count but
    // trailing ones do not: for "yes  # note" the scan stops at the second blank, yet `len` is 3
    // and the word matches as a constant.
    const gchar *end = begin;
    gint end_index = start;
    while (!ends_yaml_scalar(scan->pos, in_flow)) {
        const gboolean blank = is_blank(*scan->pos);
        advance(scan);
        if (!blank) {
            end = scan->pos;
            end_index = scan->index;
        }
    }
    const gsize len = static_cast<gsize>(end - begin);
    const gchar *tag = nullptr;
    // The key test comes first, so that a key named "on" or "12" is coloured as a key and not by
    // its value. Text that matches nothing gets no token.
    if (*scan->pos == ':')
        tag = kw_a_tag;
    else if (word_in(begin, len, yaml_constants))
        tag = kw_c_tag;
    else if (is_yaml_number(begin, len))
        tag = literal_tag;
    // The callback is called directly because the token ends at `end_index`, which may lie before
    // the scan's position.
    if (tag)
        scan->on_token(start, end_index, tag, scan->user_data);
}

static gboolean is_yaml_property_char(gchar c)
{
    // strchr also finds the terminator, so '\0' is refused here, and an "&" that ends the line
    // names no anchor.
    return !is_blank(c) && std::strchr(",[]{}", c) == nullptr;
}

/* "|" or ">" with its indicators, then nothing but a comment. */
static gboolean opens_block_scalar(const gchar *p)
{
    if (*p != '|' && *p != '>')
        return FALSE;
    p++;
    while (*p == '-' || *p == '+' || is_dec_digit_char(*p))
        p++;
    while (is_blank(*p))
        p++;
    return *p == '\0' || *p == '#';
}

// A line is first tried as the body of an open block scalar. Otherwise it is read token by token,
// and the field is written anew at the end, which closes the old block unless this line opens
// another.
static void scan_line_yaml(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    const guint32 field = family_field(state);
    LineScan scan = line_scan(language, line, on_token, user_data);
    skip_blanks(&scan);
    const guint32 indent = MIN(static_cast<guint32>(scan.index), YAML_INDENT_MAX);
    if (field & YAML_BLOCK) {
        // Returning without a store keeps the block open across blank lines, whatever their
        // indentation.
        if (*scan.pos == '\0')
            return;
        // With the opening line indented by 2 the field is 1 | 2 << 1 = 5, and 5 >> 1 gives 2
        // again: lines indented by 3 or more are body, and the first one at 2 or less is read as
        // ordinary YAML.
        if (indent > field >> YAML_INDENT_SHIFT) {
            const gint start = scan.index;
            skip_to_end(&scan);
            report(&scan, start, literal_tag);
            return;
        }
    }
    guint32 next = 0;
    gint flow = 0;
    if ((std::strncmp(line, "---", 3) == 0 || std::strncmp(line, "...", 3) == 0) &&
        (line[3] == '\0' || is_blank(line[3]))) {
        // The marker matched at the line's very start, so no blanks were skipped and the token
        // begins at 0.
        skip_ascii(&scan, 3);
        report(&scan, 0, kw_b_tag);
    }
    while (*scan.pos != '\0') {
        const gchar *p = scan.pos;
        const gint start = scan.index;
        if (is_blank(*p)) {
            skip_ascii(&scan, 1);
        } else if (*p == '#' && (p == line || is_blank(p[-1]))) {
            // A "#" opens a comment only at the line's start or after a blank. Testing `p == line`
            // first keeps `p[-1]` within the line.
            break;
        } else if (*p == '"' || *p == '\'') {
            // Backslash escapes are for double quotes only; in single quotes a backslash is plain
            // text.
            scan_key_or_string(&scan, *p == '"', ':');
        } else if ((*p == '&' || *p == '*' || *p == '!') && is_yaml_property_char(p[1])) {
            skip_run(&scan, is_yaml_property_char);
            report(&scan, start, kw_b_tag);
        } else if (opens_block_scalar(p)) {
            // The indentation stored is that of the line, not the column of the "|" or ">". The
            // rest of the line can only be indicators and a comment, so the scan ends here.
            next = YAML_BLOCK | indent << YAML_INDENT_SHIFT;
            break;
        } else if ((*p == '-' || *p == '?' || *p == ':') && (p[1] == '\0' || is_blank(p[1]))) {
            // These are indicators only when a blank or the line's end follows; "-5" goes on to
            // the plain scalar below and is coloured as a number.
            skip_ascii(&scan, 1);
        } else if (std::strchr("[{", *p) != nullptr) {
            flow++;
            skip_ascii(&scan, 1);
        } else if (std::strchr("]},", *p) != nullptr) {
            // A comma leaves the depth alone and a closing bracket lowers it, never below 0: "[a,
            // b]" goes 1, 1, 0.
            flow = MAX(flow - (*p != ',' ? 1 : 0), 0);
            skip_ascii(&scan, 1);
        } else {
            scan_yaml_plain(&scan, flow > 0);
            // Keeps the loop moving: a scalar of no length would otherwise be tried again at the
            // same place for ever.
            if (scan.pos == p)
                advance(&scan);
        }
    }
    store_family_field(state, next);
}

// There are no keyword groups, because constants are matched against entire scalars by `word_in`:
// "no" is a constant, "no news" is not.
const VeltoLanguageHighlight yaml_language = {"yaml", nullptr, 0, scan_line_yaml};

/* ---- TOML ---------------------------------------------------------------------------------- */

/* The family field: bit 0 inside a string opened with ''', bit 1 one opened with """. */
constexpr guint32 TOML_TRIPLE_SINGLE = 1u << 0;
constexpr guint32 TOML_TRIPLE_DOUBLE = 1u << 1;

static const gchar *const toml_constants[] = {"false", "inf", "nan", "true", nullptr};

static gboolean is_toml_bare_char(gchar c)
{
    return is_ascii_identifier_char(c) || c == '-' || c == '.' || c == ':' || c == '+';
}

// Takes keys, constants, numbers and dates as one run and sorts them afterwards. Since "-", ":"
// and "." belong to the run, "1979-05-27" is a single literal and "a.b" a single key.
static void scan_toml_bare(LineScan *scan)
{
    const gchar *begin = scan->pos;
    const gint start = scan->index;
    const gsize len = skip_run(scan, is_toml_bare_char);
    // A sign is set aside for the comparisons but stays in the token: "-inf" is looked up as
    // "inf", with length 3, and reported with its minus.
    const gchar *unsigned_begin = (*begin == '+' || *begin == '-') ? begin + 1 : begin;
    const gsize unsigned_len = len - static_cast<gsize>(unsigned_begin - begin);
    if (followed_by(scan->pos, '='))
        report(scan, start, kw_a_tag);
    else if (word_in(unsigned_begin, unsigned_len, toml_constants))
        report(scan, start, kw_c_tag);
    else if (is_dec_digit_char(*unsigned_begin))
        report(scan, start, literal_tag);
}

/* Goes on with a multi-line string; the field it leaves. */
static guint32 scan_toml_triple(LineScan *scan, gint start, guint32 open)
{
    // Only the kind of quote that opened the string closes it; three of the other kind are text.
    if (skip_past_triple_quote(scan, open == TOML_TRIPLE_SINGLE ? '\'' : '"'))
        open = 0;
    report(scan, start, literal_tag);
    return open;
}

static void scan_line_toml(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    guint32 open = family_field(state) & (TOML_TRIPLE_SINGLE | TOML_TRIPLE_DOUBLE);
    LineScan scan = line_scan(language, line, on_token, user_data);
    if (open != 0)
        open = scan_toml_triple(&scan, 0, open);
    else {
        skip_blanks(&scan);
        if (*scan.pos == '[') {
            /* A table's head, [name] or [[name]]. */
            const gint start = scan.index;
            // For "[[a]]" the first "]" is at 3, the walk stops just past it at 4, and the test
            // after it takes the second one, so the token runs from 0 to 5.
            const gchar *close = std::strchr(scan.pos, ']');
            while (*scan.pos != '\0' && scan.pos <= close)
                advance(&scan);
            if (*scan.pos == ']')
                skip_ascii(&scan, 1);
            report(&scan, start, kw_b_tag);
        }
    }
    // A string still open has used up the line, so the loop runs only with `open` at 0.
    while (open == 0 && *scan.pos != '\0') {
        const gchar *p = scan.pos;
        const gint start = scan.index;
        if (*p == '#') {
            break;
        } else if (holds_three(p, '\'') || holds_three(p, '"')) {
            // Three quotes are tested before one, or the first two would pass for an empty string.
            // `p` stays at the opening quotes, so `*p` still tells their kind after the skip, and
            // `start` puts them in the token.
            skip_ascii(&scan, 3);
            open = scan_toml_triple(&scan, start, *p == '\'' ? TOML_TRIPLE_SINGLE
                                                              : TOML_TRIPLE_DOUBLE);
        } else if (*p == '"' || *p == '\'') {
            scan_key_or_string(&scan, *p == '"', '=');
        } else if (is_toml_bare_char(*p)) {
            scan_toml_bare(&scan);
        } else {
            advance(&scan);
        }
    }
    store_family_field(state, open);
}

const VeltoLanguageHighlight toml_language = {"toml", nullptr, 0, scan_line_toml};

/* ---- CSS ----------------------------------------------------------------------------------- */

/* The family field: bit 0 inside a comment, bits 1-3 how many braces are open. At-rules and
   "!important" take the first colour, property names the second, the class and id names of
   selectors the third, and strings, numbers with their units and colours the literal's. */
constexpr guint32 CSS_COMMENT = 1u << 0;
constexpr int CSS_DEPTH_SHIFT = 1;
constexpr guint32 CSS_DEPTH_MAX = 7;

static gboolean is_css_name_char(gchar c)
{
    return is_ascii_identifier_char(c) || c == '-';
}

static gboolean is_css_name_start(gchar c)
{
    // Digits are left out, so that ".5em" is read as a number and not as a class name.
    return g_ascii_isalpha(c) || c == '_' || c == '-';
}

/* A property's name starts a declaration; a selector inside a block is told from it by the
   brace that comes before any ";" or "}". */
static gboolean starts_declaration(const gchar *p)
{
    while (is_css_name_char(*p))
        p++;
    if (!followed_by(p, ':'))
        return FALSE;
    // In "a:hover { color: red }" the first stop is "{", which makes a selector; in "color: red;"
    // it is ";", which makes a declaration. Reaching the line's end without a stop counts as a
    // declaration too.
    p += std::strcspn(p, ";{}");
    return *p != '{';
}

// The state of one line's scan. Only `depth` is stored for the next line, along with the comment
// bit that `scan_line_css` keeps; the two flags start afresh.
struct CssLine {
    LineScan scan;
    guint32 depth;
    // TRUE from the line's start, or from a brace or ";", until something other than blanks is met
    // that could not precede a property name.
    gboolean declaration_start;
    gboolean in_value;
};

// `skip_first` is the length of a leading mark such as "@", "." or "#", which is no name character
// but belongs to the token. With a null `tag` the name is passed over without a token.
static void scan_css_name(CssLine *css, const gchar *tag, gsize skip_first)
{
    const gint start = css->scan.index;
    skip_ascii(&css->scan, skip_first);
    skip_run(&css->scan, is_css_name_char);
    if (tag)
        report(&css->scan, start, tag);
}

// Takes one token and moves past it. The order of the tests matters: strings come first, so that
// braces and semicolons inside them change neither the depth nor the flags.
static void scan_css_code(CssLine *css)
{
    LineScan *scan = &css->scan;
    const gchar *p = scan->pos;
    const gint start = scan->index;
    if (*p == '"' || *p == '\'') {
        skip_ascii(scan, 1);
        skip_quoted_literal(scan, *p, TRUE);
        report(scan, start, literal_tag);
    } else if (*p == '{' || *p == '}' || *p == ';') {
        if (*p == '{')
            css->depth = MIN(css->depth + 1, CSS_DEPTH_MAX);
        else if (*p == '}' && css->depth > 0)
            css->depth--;
        css->declaration_start = TRUE;
        css->in_value = FALSE;
        skip_ascii(scan, 1);
    } else if ((*p == '@' && is_css_name_start(p[1])) ||
               (*p == '!' && g_ascii_strncasecmp(p + 1, "important", 9) == 0)) {
        scan_css_name(css, kw_a_tag, 1);
    } else if (css->depth > 0 && css->declaration_start && is_css_name_start(*p) &&
               starts_declaration(p)) {
        scan_css_name(css, kw_b_tag, 0);
        css->declaration_start = FALSE;
        // From here to the next ";" or brace a "#" with a hex digit is a colour: "#fff" is a
        // literal in "color: #fff", but an id in a selector.
        css->in_value = TRUE;
    } else if (css->in_value && *p == '#' && is_hex_digit_char(p[1])) {
        scan_css_name(css, literal_tag, 1);
    } else if (!css->in_value && (*p == '.' || *p == '#') && is_css_name_start(p[1])) {
        scan_css_name(css, kw_c_tag, 1);
    } else if (is_css_name_start(*p)) {
        // Element names and the words of values get no colour, but are taken whole, so that the
        // "1" of "h1" is not met as a number.
        scan_css_name(css, nullptr, 0);
        css->declaration_start = FALSE;
    } else if (starts_number(scan->line, p)) {
        skip_ascii(scan, scan_number_loose(p));
        // The percent sign joins the number's token, so "50%" is reported as 3 characters.
        if (*scan->pos == '%')
            skip_ascii(scan, 1);
        report(scan, start, literal_tag);
    } else {
        if (!is_blank(*p))
            css->declaration_start = FALSE;
        // Blanks leave `declaration_start` set, so an indented property is still recognised.
        advance(scan);
    }
}

static void scan_line_css(const VeltoLanguageHighlight *language, const gchar *line,
                          VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                          gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    const guint32 field = family_field(state);
    gboolean in_comment = (field & CSS_COMMENT) != 0;
    CssLine css{line_scan(language, line, on_token, user_data),
                (field >> CSS_DEPTH_SHIFT) & CSS_DEPTH_MAX, TRUE, FALSE};
    while (*css.scan.pos != '\0') {
        const gchar *p = css.scan.pos;
        if (in_comment) {
            in_comment = skip_in_block_comment(&css.scan);
        } else if (p[0] == '/' && p[1] == '*') {
            skip_ascii(&css.scan, 2);
            in_comment = TRUE;
        } else {
            scan_css_code(&css);
        }
    }
    // A comment left open at depth 2 gives 1 | 2 << 1 = 5; the next line reads bit 0 as the
    // comment and 5 >> 1 & 7 = 2 as the depth.
    store_family_field(state, (in_comment ? CSS_COMMENT : 0) | css.depth << CSS_DEPTH_SHIFT);
}

const VeltoLanguageHighlight css_language = {"css", nullptr, 0, scan_line_css};

} // namespace orvane_code
