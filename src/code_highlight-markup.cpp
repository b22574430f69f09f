// SPDX-License-Identifier: GPL-3.0-or-later
/* Markup and patches: HTML, XML and SVG, and unified diffs. */

#include "code_highlight-private.h"

#include <cstring>

namespace orvane_code {

/* ---- HTML and XML -------------------------------------------------------------------------- */

/* The family field: bit 0 inside a comment, bit 1 inside a tag (its attributes may go on over
   lines), bits 2 and 3 inside an attribute value quoted with " or ', bit 4 inside a CDATA
   section. Tag names take the first colour, attribute names the second, declarations
   (<!DOCTYPE>, <?xml?>) and character references the third, attribute values and CDATA the
   literal's. */
constexpr guint32 MARKUP_COMMENT = 1u << 0;
constexpr guint32 MARKUP_TAG = 1u << 1;
constexpr guint32 MARKUP_DOUBLE = 1u << 2;
constexpr guint32 MARKUP_SINGLE = 1u << 3;
constexpr guint32 MARKUP_CDATA = 1u << 4;

static gboolean is_markup_name_char(gchar c)
{
    return is_ascii_identifier_char(c) || c == '-' || c == ':' || c == '.';
}

static gboolean is_attribute_char(gchar c)
{
    return c != '\0' && !g_ascii_isspace(c) && std::strchr("\"'=<>/?", c) == nullptr;
}

/* Moves past the first `end` on the line, or to its end; whether it was found. */
static gboolean skip_past(LineScan *scan, const gchar *end)
{
    const gchar *found = std::strstr(scan->pos, end);
    advance_to(scan, found != nullptr ? found + std::strlen(end)
                                      : scan->pos + std::strlen(scan->pos));
    return found != nullptr;
}

/* A quoted attribute value from the position; the field bit it leaves open, or 0. */
static guint32 scan_attribute_value(LineScan *scan, gchar quote, gint start)
{
    const gchar close[] = {quote, '\0'};
    const gboolean closed = skip_past(scan, close);
    report(scan, start, literal_tag);
    return closed ? 0 : (quote == '"' ? MARKUP_DOUBLE : MARKUP_SINGLE);
}

/* Inside a tag, after its name: attributes up to the tag's end; the field it leaves. */
static guint32 scan_tag_inside(LineScan *scan)
{
    while (*scan->pos != '\0') {
        const gchar *p = scan->pos;
        const gint start = scan->index;
        if (*p == '>') {
            skip_ascii(scan, 1);
            return 0;
        }
        if ((*p == '/' || *p == '?') && p[1] == '>') {
            skip_ascii(scan, 2);
            return 0;
        }
        if (*p == '"' || *p == '\'') {
            skip_ascii(scan, 1);
            const guint32 open = scan_attribute_value(scan, *p, start);
            if (open != 0)
                return MARKUP_TAG | open;
        } else if (*p == '=' && is_attribute_char(p[1])) {
            skip_ascii(scan, 1);
            while (is_attribute_char(*scan->pos) || *scan->pos == '/' || *scan->pos == '=')
                advance(scan);
            report(scan, start + 1, literal_tag);
        } else if (is_attribute_char(*p)) {
            while (is_attribute_char(*scan->pos))
                advance(scan);
            report(scan, start, kw_b_tag);
        } else {
            advance(scan);
        }
    }
    return MARKUP_TAG;
}

/* Text between tags: tags, comments, CDATA and character references; the field it leaves. */
static guint32 scan_markup_text(LineScan *scan)
{
    while (*scan->pos != '\0') {
        const gchar *p = scan->pos;
        const gint start = scan->index;
        if (std::strncmp(p, "<!--", 4) == 0) {
            skip_ascii(scan, 4);
            if (!skip_past(scan, "-->"))
                return MARKUP_COMMENT;
        } else if (std::strncmp(p, "<![CDATA[", 9) == 0) {
            const gboolean closed = skip_past(scan, "]]>");
            report(scan, start, literal_tag);
            if (!closed)
                return MARKUP_CDATA;
        } else if (*p == '<' && (g_ascii_isalpha(p[1]) || std::strchr("/!?", p[1]) != nullptr)) {
            skip_ascii(scan, p[1] == '/' ? 2 : 1);
            const gint name = scan->index;
            const gboolean declaration = *scan->pos == '!' || *scan->pos == '?';
            if (declaration)
                skip_ascii(scan, 1);
            while (is_markup_name_char(*scan->pos))
                skip_ascii(scan, 1);
            report(scan, name, declaration ? kw_c_tag : kw_a_tag);
            const guint32 open = scan_tag_inside(scan);
            if (open != 0)
                return open;
        } else if (*p == '&' && (g_ascii_isalpha(p[1]) || p[1] == '#')) {
            const gsize len = 1 + (p[1] == '#') + word_length(p + 1 + (p[1] == '#'), "");
            if (p[len] == ';') {
                skip_ascii(scan, len + 1);
                report(scan, start, kw_c_tag);
            } else {
                skip_ascii(scan, 1);
            }
        } else {
            advance(scan);
        }
    }
    return 0;
}

static void scan_line_markup(const VeltoLanguageHighlight *language, const gchar *line,
                             VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                             gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    guint32 field = family_field(state);
    LineScan scan = line_scan(language, line, on_token, user_data);
    if (field & MARKUP_COMMENT) {
        if (skip_past(&scan, "-->"))
            field = 0;
    } else if (field & MARKUP_CDATA) {
        if (skip_past(&scan, "]]>"))
            field = 0;
        report(&scan, 0, literal_tag);
    } else if (field & (MARKUP_DOUBLE | MARKUP_SINGLE)) {
        field = MARKUP_TAG | scan_attribute_value(&scan, field & MARKUP_DOUBLE ? '"' : '\'', 0);
    }
    if (field == MARKUP_TAG)
        field = scan_tag_inside(&scan);
    if (field == 0)
        field = scan_markup_text(&scan);
    store_family_field(state, field);
}

const VeltoLanguageHighlight markup_language = {"html", nullptr, 0, scan_line_markup};

/* ---- Diff ---------------------------------------------------------------------------------- */

/* Whole lines: removed ones take the first colour, hunk heads the second, file heads the
   third, added ones the literal's. Context lines stay plain. No state. */
static void scan_line_diff(const VeltoLanguageHighlight *language, const gchar *line,
                           VeltoCodeScanState *state, VeltoCodeTokenCallback on_token,
                           gpointer user_data)
{
    if (!language || !line || !state || !on_token)
        return;
    static const gchar *const file_heads[] = {"diff ", "index ", "--- ", "+++ ", "new file",
                                              "deleted file", "similarity", "rename ", "old mode",
                                              "new mode", "Only in ", "Binary files "};
    const gchar *tag = nullptr;
    LineScan scan = line_scan(language, line, on_token, user_data);
    for (const gchar *head : file_heads)
        if (std::strncmp(line, head, std::strlen(head)) == 0)
            tag = kw_c_tag;
    if (tag == nullptr && std::strncmp(line, "@@", 2) == 0) {
        /* The head alone: what follows its closing "@@" is the enclosing function, as context. */
        const gchar *close = std::strstr(line + 2, "@@");
        advance_to(&scan, close != nullptr ? close + 2 : line + std::strlen(line));
        report(&scan, 0, kw_b_tag);
        return;
    }
    if (tag == nullptr && (*line == '+' || *line == '>'))
        tag = literal_tag;
    if (tag == nullptr && (*line == '-' || *line == '<'))
        tag = kw_a_tag;
    if (tag == nullptr)
        return;
    skip_to_end(&scan);
    report(&scan, 0, tag);
}

const VeltoLanguageHighlight diff_language = {"diff", nullptr, 0, scan_line_diff};

} // namespace orvane_code
