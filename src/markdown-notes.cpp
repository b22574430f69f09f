// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown.h"
#include "markdown-private.h"

/* Footnotes, which md4c does not know: before it parses the source, each "[^label]: text"
 * definition gives way to blank lines and each "[^label]" of a defined note to a link to the
 * note; once it has parsed the document, the notes are rendered after it, under a rule, each
 * with a link back to its first reference. */

namespace orvane_md {
namespace {

constexpr size_t kMaxLabelBytes = 256;
constexpr const gchar *kNoteFragment = "fn-";
constexpr const gchar *kBackFragment = "fnref-";

struct Line {
    size_t start;
    size_t end; /* before its '\n' */
};

std::vector<Line> split_lines(std::string_view text)
{
    std::vector<Line> lines;
    for (size_t pos = 0; pos < text.size();) {
        const size_t newline = text.find('\n', pos);
        const size_t end = newline == std::string_view::npos ? text.size() : newline;
        lines.push_back({pos, end});
        pos = end + 1;
    }
    return lines;
}

size_t leading_spaces(std::string_view line)
{
    size_t n = 0;
    while (n < line.size() && line[n] == ' ')
        n++;
    return n;
}

bool is_blank(std::string_view line)
{
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string fold_label(std::string_view label)
{
    std::string folded(label);
    for (char &c : folded)
        c = g_ascii_tolower(c);
    return folded;
}

/* The length of the "[^label]" at the start of `text`, its label in `label`; 0 for none. */
size_t reference_at(std::string_view text, std::string_view *label)
{
    if (text.size() < 4 || text[0] != '[' || text[1] != '^')
        return 0;
    for (size_t i = 2; i < text.size() && i < kMaxLabelBytes + 2; i++) {
        const char c = text[i];
        if (c == ']') {
            if (i == 2)
                return 0;
            *label = text.substr(2, i - 2);
            return i + 1;
        }
        if (c == '[' || c == ' ' || c == '\t' || c == '\r' || c == '\\')
            return 0;
    }
    return 0;
}

/* A definition's first line: up to three spaces, "[^label]:", its text after one space. */
bool definition_at(std::string_view line, std::string_view *label, std::string_view *text)
{
    const size_t indent = leading_spaces(line);
    if (indent > 3)
        return false;
    line.remove_prefix(indent);
    const size_t n = reference_at(line, label);
    if (n == 0 || n >= line.size() || line[n] != ':')
        return false;
    std::string_view rest = line.substr(n + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    *text = rest;
    return true;
}

struct Definition {
    std::string label;
    std::string markdown; /* its text, continuation lines without their four spaces */
};

/* What lines are code: fenced blocks, and indented ones that follow a blank line. */
std::vector<bool> code_lines(std::string_view text, const std::vector<Line> &lines)
{
    std::vector<bool> code(lines.size(), false);
    char fence_char = 0;
    size_t fence_len = 0;
    bool after_blank = true;
    bool indented_code = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string_view line = text.substr(lines[i].start, lines[i].end - lines[i].start);
        char run_char = 0;
        const size_t run = source_line_fence(line, &run_char);
        if (fence_len > 0) {
            code[i] = true;
            if (run >= fence_len && run_char == fence_char)
                fence_len = 0;
            continue;
        }
        if (run > 0) {
            fence_char = run_char;
            fence_len = run;
            code[i] = true;
            continue;
        }
        const bool blank = is_blank(line);
        indented_code = !blank && leading_spaces(line) >= 4 && (after_blank || indented_code);
        code[i] = indented_code;
        after_blank = blank;
    }
    return code;
}

/* Takes the definitions out of `text`, leaving a blank line for each line they took. */
std::vector<Definition> take_definitions(std::string &text)
{
    std::vector<Definition> definitions;
    const std::vector<Line> lines = split_lines(text);
    const std::vector<bool> code = code_lines(text, lines);
    const auto line_at = [&](size_t i) {
        return std::string_view(text).substr(lines[i].start, lines[i].end - lines[i].start);
    };
    const auto blank_out = [&](size_t i) {
        for (size_t b = lines[i].start; b < lines[i].end; b++)
            text[b] = ' ';
    };
    for (size_t i = 0; i < lines.size(); i++) {
        std::string_view label, first;
        if (code[i] || !definition_at(line_at(i), &label, &first))
            continue;
        Definition definition{fold_label(label), std::string(first)};
        blank_out(i);
        /* Continuation lines are indented by four spaces; blank lines between them belong to
         * the note only when an indented line follows. */
        size_t last = i;
        for (size_t j = i + 1; j < lines.size(); j++) {
            const std::string_view line = line_at(j);
            if (is_blank(line))
                continue;
            if (leading_spaces(line) < 4)
                break;
            for (size_t k = last + 1; k < j; k++)
                definition.markdown += '\n';
            definition.markdown += '\n';
            definition.markdown.append(line.substr(4));
            last = j;
        }
        for (size_t k = i + 1; k <= last; k++)
            blank_out(k);
        i = last;
        definitions.push_back(std::move(definition));
    }
    return definitions;
}

} // namespace

/* Numbers the notes and rewrites the references in `text` (the document or a note) into links,
 * leaving code and what names no note as written. */
void FootnotePass::link_references(std::string &text)
{
    const std::vector<Line> lines = split_lines(text);
    const std::vector<bool> code = code_lines(text, lines);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (code[i])
            continue;
        const std::string_view line =
            std::string_view(text).substr(lines[i].start, lines[i].end - lines[i].start);
        size_t backticks = 0; /* the run that opened the code span we are in, 0 outside one */
        for (size_t p = 0; p < line.size(); p++) {
            if (line[p] == '`') {
                size_t run = 1;
                while (p + run < line.size() && line[p + run] == '`')
                    run++;
                if (backticks == 0)
                    backticks = run;
                else if (backticks == run)
                    backticks = 0;
                p += run - 1;
                continue;
            }
            if (line[p] == '\\' && backticks == 0) {
                p++;
                continue;
            }
            std::string_view label;
            const size_t n = backticks == 0 ? reference_at(line.substr(p), &label) : 0;
            if (n == 0)
                continue;
            const auto found = index_of.find(fold_label(label));
            if (found == index_of.end())
                continue;
            Note &note = notes[found->second];
            if (note.number == 0)
                note.number = ++numbered;
            out.append(text, copied, lines[i].start + p - copied);
            /* After a '!' the link would be a picture; the '!' escaped stays what it was. */
            if (p > 0 && line[p - 1] == '!' && (p < 2 || line[p - 2] != '\\')) {
                out.back() = '\\';
                out += '!';
            }
            g_autofree gchar *link = g_strdup_printf("[%u](#%s%u)", note.number, kNoteFragment,
                                                     note.number);
            out += link;
            copied = lines[i].start + p + n;
            p += n - 1;
        }
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

FootnotePass read_footnotes(std::string_view source)
{
    FootnotePass pass;
    if (source.find("[^") == std::string_view::npos)
        return pass;
    pass.source = std::string(source);
    for (Definition &definition : take_definitions(pass.source)) {
        if (pass.index_of.count(definition.label) > 0)
            continue; /* the first definition of a label is the one that counts */
        pass.index_of.emplace(definition.label, pass.notes.size());
        pass.notes.push_back({std::move(definition.markdown), 0, FALSE});
    }
    if (pass.notes.empty())
        return pass;
    pass.link_references(pass.source);
    for (Note &note : pass.notes)
        note.referenced = note.number != 0;
    /* A reference inside a note counts after those of the document, and makes no new
     * back link: the reader came from the document. */
    for (size_t i = 0; i < pass.notes.size(); i++)
        pass.link_references(pass.notes[i].markdown);
    for (Note &note : pass.notes) {
        if (note.number == 0)
            note.number = ++pass.numbered;
    }
    return pass;
}

bool FootnotePass::active() const
{
    return !notes.empty();
}

gboolean note_link_entered(RenderCtx *ctx, const gchar *destination)
{
    const FootnotePass *pass = ctx->footnotes;
    if (pass == nullptr || !pass->active() || !g_str_has_prefix(destination, "#") ||
        !g_str_has_prefix(destination + 1, kNoteFragment))
        return FALSE;
    const gchar *digits = destination + 1 + std::strlen(kNoteFragment);
    gchar *end = nullptr;
    const guint64 number = g_ascii_strtoull(digits, &end, 10);
    if (end == digits || *end != '\0' || number == 0 || number > pass->numbered)
        return FALSE;
    push_active_tag(ctx, ensure_named_tag(ctx, "footnote_ref", "rise", 4 * PANGO_SCALE, "scale",
                                          PANGO_SCALE_SMALL, nullptr),
                    innermost_span_counter(ctx));
    std::vector<bool> &seen = ctx->notes_referenced;
    seen.resize(pass->numbered + 1, false);
    if (!seen[number]) {
        seen[number] = true;
        g_autofree gchar *fragment = g_strdup_printf("%s%" G_GUINT64_FORMAT, kBackFragment, number);
        g_autofree gchar *name = markdown_note_mark_name(fragment);
        ctx->pending_marks.push_back({name, ctx->end_offset});
    }
    return TRUE;
}

std::vector<const Note *> notes_in_order(const FootnotePass &pass)
{
    std::vector<const Note *> ordered(pass.active() ? pass.numbered : 0, nullptr);
    for (const Note &note : pass.notes)
        if (pass.active())
            ordered[note.number - 1] = &note;
    return ordered;
}

std::string note_item(const Note &note)
{
    /* Each note is a list of one numbered item, the mark at its number. */
    g_autofree gchar *marker = g_strdup_printf("%u. ", note.number);
    const std::string indent(std::strlen(marker), ' ');
    std::string item = marker;
    for (const char c : note.markdown) {
        item += c;
        if (c == '\n')
            item += indent;
    }
    if (note.referenced) {
        g_autofree gchar *back = g_strdup_printf(" [↩](#%s%u)", kBackFragment, note.number);
        item += back;
    }
    return item;
}

void begin_note(RenderCtx *ctx, guint number)
{
    ensure_newlines(ctx, 2);
    g_autofree gchar *fragment = g_strdup_printf("%s%u", kNoteFragment, number);
    g_autofree gchar *name = markdown_note_mark_name(fragment);
    ctx->pending_marks.push_back({name, ctx->end_offset});
}

} // namespace orvane_md

gchar *markdown_note_mark_name(const gchar *fragment)
{
    if (fragment == nullptr)
        return nullptr;
    const gchar *digits = nullptr;
    if (g_str_has_prefix(fragment, orvane_md::kNoteFragment))
        digits = fragment + std::strlen(orvane_md::kNoteFragment);
    else if (g_str_has_prefix(fragment, orvane_md::kBackFragment))
        digits = fragment + std::strlen(orvane_md::kBackFragment);
    if (digits == nullptr || *digits == '\0' || *digits == '0' ||
        std::strspn(digits, "0123456789") != std::strlen(digits))
        return nullptr;
    return g_strdup_printf("%s%s", ORVANE_NOTE_MARK_PREFIX, fragment);
}
