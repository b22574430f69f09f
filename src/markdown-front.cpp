// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "markdown.h"
#include "markdown-private.h"

/* Front matter: the block of metadata a static-site generator reads from the top of a page,
 * between "---" lines (YAML) or "+++" lines (TOML). Parsed as Markdown it becomes a rule and
 * headings, so it is shown instead as a table of its keys and values. Only a block whose every
 * line reads as metadata counts, so that "---", a line of text and "---" stays a heading between
 * rules. */

namespace orvane_md {
namespace {

/* The closing line must come within the document's first lines. */
constexpr size_t kMaxFrontMatterLines = 200;
/* Longer lines of a value are cut, and values of more lines too: the table is a summary. */
constexpr glong kMaxValueLineChars = 80;
constexpr size_t kMaxValueLines = 8;

enum class Syntax { kYaml, kToml };

std::string_view without_cr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_key_char(char c)
{
    return g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ';
}

/* The length of the key a line starts with, quoted or bare, or 0 when it starts with none. */
size_t key_length(std::string_view line)
{
    if (line.empty())
        return 0;
    if (line[0] == '"' || line[0] == '\'') {
        const size_t close = line.find(line[0], 1);
        return close == std::string_view::npos ? 0 : close + 1;
    }
    if (!g_ascii_isalnum(line[0]) && line[0] != '_')
        return 0;
    size_t n = 1;
    while (n < line.size() && is_key_char(line[n]))
        n++;
    while (n > 0 && line[n - 1] == ' ')
        n--;
    return n;
}

std::string unquoted(std::string_view key)
{
    if (key.size() >= 2 && (key[0] == '"' || key[0] == '\'') && key.back() == key[0])
        key = key.substr(1, key.size() - 2);
    return std::string(key);
}

/* A "key: value" or "key = value" line: its key and where its value starts. */
bool split_key_line(std::string_view line, Syntax syntax, std::string *key, std::string_view *value)
{
    const size_t n = key_length(line);
    if (n == 0)
        return false;
    std::string_view rest = line.substr(n);
    if (syntax == Syntax::kYaml) {
        if (rest.empty() || rest[0] != ':')
            return false;
        if (rest.size() > 1 && rest[1] != ' ' && rest[1] != '\t')
            return false;
        rest.remove_prefix(1);
    } else {
        rest = trim(rest);
        if (rest.empty() || rest[0] != '=')
            return false;
        rest.remove_prefix(1);
    }
    *key = unquoted(line.substr(0, n));
    *value = trim(rest);
    return true;
}

/* The value's text as the table shows it: every line cut to a width, and no more lines than a
 * few, an ellipsis saying where something was left out. */
std::string cut_value(const std::vector<std::string_view> &lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i == kMaxValueLines) {
            out += "\n…";
            break;
        }
        if (i > 0)
            out += '\n';
        const std::string_view line = lines[i];
        const glong chars = g_utf8_strlen(line.data(), static_cast<gssize>(line.size()));
        if (chars <= kMaxValueLineChars) {
            out.append(line);
            continue;
        }
        const gchar *cut = g_utf8_offset_to_pointer(line.data(), kMaxValueLineChars - 1);
        out.append(line.data(), static_cast<size_t>(cut - line.data()));
        out += "…";
    }
    return out;
}

struct Entry {
    std::string key;
    std::vector<std::string_view> lines;
};

/* The indentation every continuation line of an entry shares, taken off so that a nested value
 * reads from its left edge. */
void dedent(std::vector<std::string_view> &lines, size_t first)
{
    size_t common = std::string_view::npos;
    for (size_t i = first; i < lines.size(); i++) {
        const size_t indent = lines[i].find_first_not_of(" \t");
        if (indent != std::string_view::npos)
            common = std::min(common, indent);
    }
    if (common == std::string_view::npos)
        return;
    for (size_t i = first; i < lines.size(); i++)
        lines[i].remove_prefix(std::min(common, lines[i].size()));
}

/* The name of a TOML table header, "[name]" or "[[name]]". */
std::string_view table_name(std::string_view header)
{
    for (int i = 0; i < 2 && !header.empty() && header.front() == '['; i++)
        header.remove_prefix(1);
    for (int i = 0; i < 2 && !header.empty() && header.back() == ']'; i++)
        header.remove_suffix(1);
    return trim(header);
}

} // namespace

FrontMatter read_front_matter(std::string_view source)
{
    FrontMatter none;
    const size_t first_end = source.find('\n');
    if (first_end == std::string_view::npos)
        return none;
    const std::string_view opening = without_cr(source.substr(0, first_end));
    Syntax syntax;
    if (opening == "---")
        syntax = Syntax::kYaml;
    else if (opening == "+++")
        syntax = Syntax::kToml;
    else
        return none;

    std::vector<Entry> entries;
    std::string section;
    size_t pos = first_end + 1;
    for (size_t line_no = 1; line_no < kMaxFrontMatterLines && pos < source.size(); line_no++) {
        const size_t newline = source.find('\n', pos);
        const size_t next = newline == std::string_view::npos ? source.size() : newline + 1;
        const size_t line_end = newline == std::string_view::npos ? next : newline;
        const std::string_view line = without_cr(source.substr(pos, line_end - pos));
        pos = next;
        const bool closes =
            syntax == Syntax::kYaml ? line == "---" || line == "..." : line == "+++";
        if (closes) {
            if (entries.empty())
                return none;
            FrontMatter found;
            found.length = pos;
            for (Entry &entry : entries) {
                /* The first line is what follows the key; a nested value starts below it. */
                dedent(entry.lines, 1);
                if (entry.lines[0].empty())
                    entry.lines.erase(entry.lines.begin());
                /* A quoted scalar shows its text, as a nested value shows its YAML. */
                std::string single;
                if (entry.lines.size() == 1) {
                    single = unquoted(entry.lines[0]);
                    entry.lines[0] = single;
                }
                found.rows.push_back({std::move(entry.key), cut_value(entry.lines)});
            }
            return found;
        }
        const std::string_view content = trim(line);
        if (content.empty() || content[0] == '#')
            continue;
        std::string key;
        std::string_view value;
        const bool indented = line[0] == ' ' || line[0] == '\t';
        if (!indented && split_key_line(line, syntax, &key, &value)) {
            entries.push_back({section + key, {value}});
        } else if (syntax == Syntax::kToml && !indented && content.front() == '[' &&
                   content.back() == ']') {
            section = std::string(table_name(content)) + '.';
        } else if (!entries.empty() && (indented || content[0] == '-' ||
                                        (syntax == Syntax::kToml && content[0] == ']'))) {
            entries.back().lines.push_back(line);
        } else {
            return none;
        }
    }
    return none;
}

void render_front_matter(RenderCtx *ctx, const FrontMatter &front)
{
    if (front.rows.empty())
        return;
    MD_BLOCK_TABLE_DETAIL table{};
    table.col_count = 2;
    table.body_row_count = static_cast<unsigned>(front.rows.size());
    enter_table(ctx, &table);
    MD_BLOCK_TD_DETAIL cell{};
    cell.align = MD_ALIGN_LEFT;
    for (const auto &[key, value] : front.rows) {
        table_start_row(ctx);
        table_start_cell(ctx, &cell);
        table_capture_span_enter(ctx, MD_SPAN_STRONG);
        table_capture_append(ctx, key);
        table_capture_span_leave(ctx, MD_SPAN_STRONG);
        table_finish_cell(ctx);
        table_start_cell(ctx, &cell);
        table_capture_append(ctx, value);
        table_finish_cell(ctx);
        table_finish_row(ctx);
    }
    leave_table(ctx);
}

} // namespace orvane_md
