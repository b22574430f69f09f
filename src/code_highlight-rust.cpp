// SPDX-License-Identifier: GPL-3.0-or-later
/* Rust: comments that nest, strings that span lines, raw strings with their hashes, and
   lifetimes, whose quote opens no character. */

#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

/* The family field: bits 0-3 how deep the comments are nested, bit 4 inside a string, bit 5
   inside a raw string and bits 6-13 the number of its hashes. */
constexpr guint32 RUST_DEPTH_MAX = 15;
constexpr guint32 RUST_STRING = 1u << 4;
constexpr guint32 RUST_RAW = 1u << 5;
constexpr int RUST_HASHES_SHIFT = 6;
constexpr guint32 RUST_HASHES_MAX = 255;

struct RustState {
    guint32 depth;
    gboolean in_string;
    gboolean in_raw;
    guint32 hashes;
};

/* Moves past the string's closing quote, escapes skipped; whether it closed on this line. */
static gboolean skip_rust_string(LineScan *scan)
{
    while (*scan->pos != '\0') {
        const gchar c = *scan->pos;
        advance(scan);
        if (c == '\\' && *scan->pos != '\0')
            advance(scan);
        else if (c == '"')
            return TRUE;
    }
    return FALSE;
}

/* Moves past a quote and `hashes` hashes; whether they came on this line. */
static gboolean skip_rust_raw(LineScan *scan, guint32 hashes)
{
    while (*scan->pos != '\0') {
        if (*scan->pos == '"') {
            guint32 n = 0;
            while (n < hashes && scan->pos[1 + n] == '#')
                n++;
            if (n == hashes) {
                skip_ascii(scan, 1 + hashes);
                return TRUE;
            }
        }
        advance(scan);
    }
    return FALSE;
}

/* The hashes of a raw string whose "r" is at p ("r\"", "r#\"", "br##\""), or -1. */
static gint raw_hashes(const gchar *p)
{
    if (*p != 'r')
        return -1;
    gint n = 0;
    while (p[1 + n] == '#')
        n++;
    return p[1 + n] == '"' ? n : -1;
}

/* A quote that opens a character ('a', '\n', '\u{e9}') rather than a lifetime ('a, 'static). */
static gboolean opens_rust_char(const gchar *p)
{
    if (p[1] == '\\')
        return TRUE;
    if (p[1] == '\0' || p[1] == '\'')
        return FALSE;
    const gint length = g_utf8_skip[static_cast<guchar>(p[1])];
    for (gint i = 0; i < length; i++)
        if (p[1 + i] == '\0')
            return FALSE;
    return p[1 + length] == '\'';
}

/* Strings, raw strings, characters and lifetimes at the position, with the prefixes b and c;
   FALSE when there is none. */
static gboolean scan_rust_literal(LineScan *scan, RustState *rust)
{
    const gchar *p = scan->pos;
    const gint start = scan->index;
    const gboolean prefixed =
        (p[0] == 'b' || p[0] == 'c') && (p[1] == '"' || p[1] == '\'' || p[1] == 'r');
    const gsize prefix = prefixed ? 1 : 0;
    const gint hashes = raw_hashes(p + prefix);
    if (hashes >= 0) {
        skip_ascii(scan, prefix + 2 + static_cast<gsize>(hashes));
        rust->hashes = MIN(static_cast<guint32>(hashes), RUST_HASHES_MAX);
        rust->in_raw = !skip_rust_raw(scan, rust->hashes);
    } else if (p[prefix] == '"') {
        skip_ascii(scan, prefix + 1);
        rust->in_string = !skip_rust_string(scan);
    } else if (p[prefix] == '\'' && opens_rust_char(p + prefix)) {
        skip_ascii(scan, prefix + 1);
        skip_quoted_literal(scan, '\'', TRUE);
    } else if (prefix == 0 && p[0] == '\'' && is_identifier_start(static_cast<guchar>(p[1]))) {
        skip_ascii(scan, 1 + word_length(p + 1, ""));
        report(scan, start, kw_b_tag);
        return TRUE;
    } else {
        return FALSE;
    }
    report(scan, start, literal_tag);
    return TRUE;
}

static void scan_line_rust(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    const guint32 field = family_field(state);
    RustState rust{field & RUST_DEPTH_MAX, (field & RUST_STRING) != 0, (field & RUST_RAW) != 0,
                   (field >> RUST_HASHES_SHIFT) & RUST_HASHES_MAX};
    LineScan scan = line_scan(language, line, on_token, user_data);
    while (*scan.pos != '\0') {
        const gchar *p = scan.pos;
        const gint start = scan.index;
        if (rust.depth > 0) {
            if (p[0] == '/' && p[1] == '*') {
                rust.depth = MIN(rust.depth + 1, RUST_DEPTH_MAX);
                skip_ascii(&scan, 2);
            } else if (p[0] == '*' && p[1] == '/') {
                rust.depth--;
                skip_ascii(&scan, 2);
            } else {
                advance(&scan);
            }
        } else if (rust.in_string || rust.in_raw) {
            const gboolean closed =
                rust.in_raw ? skip_rust_raw(&scan, rust.hashes) : skip_rust_string(&scan);
            rust.in_string = rust.in_string && !closed;
            rust.in_raw = rust.in_raw && !closed;
            report(&scan, start, literal_tag);
        } else if (p[0] == '/' && p[1] == '/') {
            break;
        } else if (p[0] == '/' && p[1] == '*') {
            rust.depth = 1;
            skip_ascii(&scan, 2);
        } else if (!scan_rust_literal(&scan, &rust) && !scan_identifier(&scan)) {
            scan_number_or_advance(&scan, scan_number_loose);
        }
    }
    store_family_field(state, rust.depth | (rust.in_string ? RUST_STRING : 0) |
                                  (rust.in_raw ? RUST_RAW | rust.hashes << RUST_HASHES_SHIFT : 0));
}

/* Control flow; declarations and qualifiers; types and the values every program names. */
static const gchar *const rust_keywords_a[] = {
    "async", "await", "break", "continue", "else", "for", "if", "in", "loop", "match",
    "return", "while", "yield",
};
static const gchar *const rust_keywords_b[] = {
    "as", "const", "crate", "dyn", "enum", "extern", "fn", "impl", "let", "mod", "move", "mut",
    "pub", "ref", "self", "static", "struct", "super", "trait", "type", "unsafe", "use", "where",
};
static const gchar *const rust_keywords_c[] = {
    "bool", "Box", "char", "Err", "f32", "f64", "false", "i128", "i16", "i32", "i64", "i8",
    "isize", "None", "Ok", "Option", "Result", "Self", "Some", "str", "String", "true", "u128",
    "u16", "u32", "u64", "u8", "usize", "Vec",
};
static const VeltoKeywordGroup rust_groups[] = {
    {kw_a_tag, rust_keywords_a, G_N_ELEMENTS(rust_keywords_a)},
    {kw_b_tag, rust_keywords_b, G_N_ELEMENTS(rust_keywords_b)},
    {kw_c_tag, rust_keywords_c, G_N_ELEMENTS(rust_keywords_c)},
};
const VeltoLanguageHighlight rust_language = {"rust", rust_groups, G_N_ELEMENTS(rust_groups),
                                              scan_line_rust};

} // namespace orvane_code
