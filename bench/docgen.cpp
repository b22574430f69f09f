// SPDX-License-Identifier: GPL-3.0-or-later
#include "docgen.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace docgen {
namespace {

// splitmix64: tiny, fast, and defined by its arithmetic alone, unlike the standard
// distributions, whose results differ between library implementations.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next()
    {
        // The unsigned sum wraps at 64 bits by definition, so the state can never overflow into
        // undefined behaviour. The shifts and products below mix a copy, and the stored state
        // moves by the same step on each call.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Yields 0 to n - 1. An empty range yields 0 without drawing, so it leaves the sequence where
    // it was.
    unsigned below(std::size_t n) { return n == 0 ? 0 : static_cast<unsigned>(next() % n); }
    // Both ends are included: between(2, 6) is 2 + below(5), so 2 to 6. `lo` must not exceed `hi`,
    // because the subtraction is unsigned and would wrap to a huge range.
    unsigned between(unsigned lo, unsigned hi) { return lo + below(hi - lo + 1); }
    // 0 never succeeds and 100 always does, yet either still consumes one draw.
    bool percent(unsigned p) { return below(100) < p; }
    // The list must not be empty: below(0) gives 0, and index 0 would then be out of range. The
    // result refers into the list itself.
    template <typename T> const T &pick(std::span<const T> list) { return list[below(list.size())]; }

private:
    std::uint64_t state_;
};

// Lower-case ASCII letters only. Headings, filler() and quoted strings rely on this: a byte is a
// character, and no quote mark can turn up. Adding or removing a word changes what each draw maps
// to, and with it the document a seed gives.
constexpr const char *kWords[] = {
    "the", "a", "of", "to", "and", "in", "is", "for", "that", "with", "on", "as", "by", "it",
    "this", "from", "be", "are", "or", "at", "an", "not", "when", "each", "which", "its", "one",
    "document", "viewer", "buffer", "render", "heading", "table", "column", "row", "cell", "image",
    "link", "anchor", "window", "theme", "colour", "font", "size", "settings", "file", "reload",
    "parser", "token", "keyword", "literal", "scanner", "line", "block", "quote", "list", "item",
    "marker", "text", "style", "tag", "mark", "offset", "character", "width", "layout", "scroll",
    "position", "widget", "label", "grid", "source", "path", "directory", "event", "signal",
    "handler", "callback", "record", "field", "value", "default", "option", "section", "chapter",
    "reader", "user", "program", "library", "module", "function", "result", "error", "message",
    "quickly", "slowly", "always", "never", "often", "rarely", "simply", "usually", "again",
    "open", "close", "show", "hide", "find", "match", "select", "copy", "paste", "draw", "load",
    "save", "read", "write", "keep", "change", "update", "replace", "insert", "remove", "scale",
    "small", "large", "wide", "narrow", "plain", "bold", "light", "dark", "fast", "careful",
    "local", "remote", "hidden", "visible", "nested", "inner", "outer", "first", "last", "next",
    "previous", "whole", "empty", "full", "stable", "fresh", "old", "new", "simple", "complex",
};
// Multi-byte text keeps byte and character offsets apart, as real documents do.
constexpr const char *kRareWords[] = {
    "naïve", "café", "Zürich", "façade", "über", "résumé", "coöperate", "Ελληνικά", "東京",
    "日本語", "Привет", "→", "—", "π", "😀", "✓", "½", "“quoted”",
};
// Named, decimal and hexadecimal references, each complete with its semicolon.
constexpr const char *kEntities[] = {
    "&amp;", "&copy;", "&mdash;", "&nbsp;", "&lt;", "&gt;", "&quot;", "&#169;", "&#x2014;",
    "&hellip;", "&frac12;", "&NotEqualTilde;", "&euro;", "&rarr;",
};
// These go unescaped into identifiers, URLs, file names and code, so each must stay a plain
// lower-case word.
constexpr const char *kIdParts[] = {
    "buffer", "text", "line", "count", "index", "offset", "len", "size", "node", "state", "cursor",
    "item", "value", "key", "name", "path", "width", "tag", "cache", "result", "total", "next",
};
constexpr const char *kHosts[] = {
    "https://example.org", "https://www.example.com", "http://docs.example.net",
    "https://gitlab.example.io", "https://en.wikipedia.example",
};
// Each entry ends in a slash or is empty, since image_path() appends the file name directly.
constexpr const char *kImageDirs[] = {"images/", "img/", "./figures/", "../assets/", ""};
constexpr const char *kImageExts[] = {".png", ".jpg", ".svg", ".gif", ".webp"};
// A row of dashes directly under a paragraph would turn that paragraph into a heading. The blank
// line generate() puts between blocks keeps these as rules.
constexpr const char *kRules[] = {"---", "***", "___", "- - -", "* * *", "-----", "_____"};

// The values index both Mix::weights and kBlockWriters, so the three must keep the same order.
// `block_kinds` stays last, as it is the count of the others.
enum Block {
    heading,
    paragraph,
    bullet_list,
    ordered_list,
    task_list,
    block_quote,
    fenced_code,
    indented_code,
    table_block,
    image_block,
    rule,
    block_kinds,
};

struct Mix {
    unsigned weights[block_kinds]; // relative frequency of each top-level block kind
    unsigned list_depth;           // deepest nesting level a list reaches (1 = flat)
    // Nesting follows one "spine" child per list or quote, taken with `nest_percent`, plus rare
    // side branches; fewer than one nested child on average keeps a block's size bounded.
    unsigned nest_percent;
    unsigned branch_percent; // per list item besides the spine
    // Deepest level of quote inside quote, counted like `list_depth`, so 1 means no nesting.
    unsigned quote_depth;
    // At least 2 wherever tables can be picked, as write_table() draws from 2 up to this.
    unsigned table_cols_max;
    // Body rows only, at least 1. The head and delimiter rows come on top.
    unsigned table_rows_max;
    // At least 3 wherever a code kind has a weight, as write_code_lines() draws from 3 up to this.
    // It bounds the target and not the result: the unit under way is always finished.
    unsigned code_lines_max;
    unsigned inline_image_percent; // per paragraph
    unsigned cell_image_percent;   // per table cell
    unsigned decorated_percent = 12; // of the words of a paragraph: emphasis, links, code...
};

//                    head para bull ord task quot fenc ind tabl img rule
constexpr Mix kMixed{{12, 40, 7, 4, 3, 4, 8, 2, 4, 3, 2}, 3, 40, 10, 2, 6, 12, 30, 5, 1};
// Weights are relative and need not add up to 100. Here they total 95, so a table comes up in 60
// of 95 picks.
constexpr Mix kTableHeavy{{8, 15, 3, 2, 1, 1, 3, 0, 60, 1, 1}, 2, 30, 5, 1, 10, 40, 20, 3, 3};
constexpr Mix kImageHeavy{{10, 30, 4, 2, 2, 2, 4, 0, 4, 35, 2}, 2, 30, 5, 1, 5, 10, 20, 40, 15};
// The depth limits, 12 for lists and 8 for quotes, are what ends the recursion when the 85 percent
// roll keeps succeeding.
constexpr Mix kDeeplyNested{{6, 14, 30, 15, 10, 20, 2, 0, 1, 1, 1}, 12, 85, 5, 8, 5, 8, 20, 5, 1};
constexpr Mix kCodeHeavy{{8, 15, 3, 2, 1, 2, 60, 8, 2, 1, 1}, 2, 30, 5, 1, 5, 8, 80, 2, 0};
// With only headings and paragraphs weighted, the list, table and code limits are never read.
// Giving code a weight here also means raising `code_lines_max` to 3 or more. The final 0 switches
// off decorated words, which the other mixes leave at their default.
constexpr Mix kProse{{4, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0, 0, 1, 2, 2, 1, 0, 0, 0};

// The references are to constants that live as long as the program, so a Gen may hold on to one.
const Mix &mix_for(Variant variant)
{
    switch (variant) {
    case Variant::table_heavy:
        return kTableHeavy;
    case Variant::image_heavy:
        return kImageHeavy;
    case Variant::deeply_nested:
        return kDeeplyNested;
    case Variant::code_heavy:
        return kCodeHeavy;
    case Variant::prose:
        return kProse;
    case Variant::mixed:
        break;
    }
    return kMixed;
}

using Tokens = std::vector<std::string>;

// The one state that all writers share. Each draw moves `rng` on, so an extra roll in one writer
// changes everything generated after it.
struct Gen {
    Gen(std::uint64_t seed, const Mix &m) : rng(seed), mix(m) {}

    Rng rng;
    // Held by reference, so the mix must outlive the generator.
    const Mix &mix;
    std::vector<std::string> slugs; // of the headings so far, targets for "#" links
    unsigned serial = 0;            // numbers image files and URLs so they differ
    // Counts blocks made, including those generate() throws away for not fitting.
    unsigned blocks = 0;
    // Fenced blocks made so far; write_fenced_code() takes the next language from it.
    unsigned code_blocks = 0;
    // Kind of the block made last, which next_block() needs to keep indented code from following a
    // list.
    Block previous = paragraph;
};

// Taking the array by reference keeps its length, so the range of the draw follows the table when
// entries are added.
template <typename T, std::size_t N> const T &pick(Gen &g, const T (&list)[N])
{
    return g.rng.pick(std::span<const T>(list));
}

std::string word(Gen &g, bool ascii_only = false)
{
    // For ASCII text the test stops before the roll, so such a word costs one draw and any other
    // costs two.
    if (!ascii_only && g.rng.percent(3))
        return pick(g, kRareWords);
    return pick(g, kWords);
}

std::string words(Gen &g, unsigned n, bool ascii_only = false)
{
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        if (i > 0)
            s += ' ';
        s += word(g, ascii_only);
    }
    return s;
}

std::string capitalised(std::string s)
{
    // Only a first byte from a to z changes. The lead byte of a multi-byte character, as in
    // "über", or a marker such as * passes through untouched.
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

std::string identifier(Gen &g)
{
    std::string id = pick(g, kIdParts);
    if (g.rng.percent(60)) {
        id += '_';
        id += pick(g, kIdParts);
    }
    return id;
}

std::string type_name(Gen &g)
{
    return capitalised(pick(g, kIdParts)) + capitalised(pick(g, kIdParts));
}

std::string web_url(Gen &g)
{
    std::string url = pick(g, kHosts);
    url += '/';
    url += pick(g, kIdParts);
    url += '/';
    // Incremented before use, so the first number is 1. Images take theirs from the same counter,
    // so no address or path repeats a number.
    url += std::to_string(++g.serial);
    if (g.rng.percent(20))
        url += "?page=" + std::to_string(g.rng.between(1, 40)) + "&amp;sort=asc";
    return url;
}

std::string image_path(Gen &g)
{
    // Gives for example "images/text-7.png", or "text-7.png" when the empty directory is picked.
    std::string path = pick(g, kImageDirs);
    path += pick(g, kIdParts);
    path += '-';
    path += std::to_string(++g.serial);
    path += pick(g, kImageExts);
    return path;
}

std::string image(Gen &g)
{
    // One image in ten has no alternative text, leaving "![](...)".
    std::string alt = g.rng.percent(10) ? "" : words(g, g.rng.between(1, 4));
    std::string s = "![" + alt + "](" + image_path(g);
    // The title uses ASCII words because none of them holds a double quote that would end it
    // early.
    if (g.rng.percent(25))
        s += " \"" + capitalised(words(g, g.rng.between(1, 3), true)) + "\"";
    return s + ")";
}

std::string fragment(Gen &g)
{
    // Some fragments name no heading at all, as stale links in real documents do.
    if (g.slugs.empty() || g.rng.percent(10))
        return "missing-" + std::string(pick(g, kIdParts));
    // Not empty here, as the test above has returned in that case. A title that came up twice is
    // listed twice and is the likelier target.
    return g.slugs[g.rng.below(g.slugs.size())];
}

// One decorated unit of inline text: never starts with a character that could open a block
// when it lands at the start of a wrapped line.
std::string inline_unit(Gen &g, bool allow_image)
{
    // Rolls 0 to 10 have a case of their own and 11 falls to the default. Where images are not
    // allowed, roll 10 ends there too, which doubles the share of entities from 1 in 12 to 2 in
    // 12.
    switch (g.rng.below(12)) {
    case 0:
        return "*" + words(g, g.rng.between(1, 3)) + "*";
    case 1:
        return "_" + words(g, g.rng.between(1, 2)) + "_";
    case 2:
        return "**" + words(g, g.rng.between(1, 3)) + "**";
    case 3:
        return "~~" + words(g, g.rng.between(1, 3)) + "~~";
    case 4:
        return "`" + identifier(g) + (g.rng.percent(50) ? "()" : "") + "`";
    case 5:
        return "[" + words(g, g.rng.between(1, 4)) + "](" + web_url(g) + ")";
    case 6:
        return "[" + words(g, g.rng.between(1, 3)) + "](#" + fragment(g) + ")";
    case 7:
        // The same kind of address either in angle brackets or bare, where the parser has to find
        // its end by itself.
        return g.rng.percent(50) ? "<" + web_url(g) + ">" : web_url(g);
    case 8:
        return g.rng.percent(50) ? std::string("www.example.com/") + pick(g, kIdParts)
                                 : std::string(pick(g, kIdParts)) + "@example.org";
    case 9:
        return "***" + words(g, g.rng.between(1, 2)) + "***";
    case 10:
        if (allow_image)
            return image(g);
        [[fallthrough]];
    default:
        return pick(g, kEntities);
    }
}

// Appends to `tokens`, so several sentences wrap together as one paragraph. `n_words` must be at
// least 1, because the closing mark is added to the last token.
void add_sentence(Gen &g, Tokens &tokens, unsigned n_words, unsigned decorate_percent,
                  bool allow_image)
{
    for (unsigned i = 0; i < n_words; i++) {
        // A decorated unit counts as one word and stays one token even with spaces inside. fill()
        // breaks only between tokens, so a link or emphasis is never split over two lines.
        std::string t = g.rng.percent(decorate_percent) ? inline_unit(g, allow_image) : word(g);
        if (i == 0)
            t = capitalised(t);
        tokens.push_back(std::move(t));
    }
    // The mark joins the last token, so no space or line break can come before it. Full stops take
    // 85 percent; question marks and colons share the rest equally.
    tokens.back() += g.rng.percent(85) ? "." : (g.rng.percent(50) ? "?" : ":");
}

// Writes the tokens as one block of lines: `first` before the first line, `next` before every
// continuation line, wrapping at `width` columns (0: one long line).
void fill(Gen &g, std::string &out, const Tokens &tokens, const std::string &first,
          const std::string &next, std::size_t width)
{
    std::size_t line_start = out.size();
    out += first;
    // Says whether the current line has a token yet; the prefix does not count. A token wider than
    // `width` is therefore still placed on a line of its own and never leaves an empty one.
    bool line_empty = true;
    for (const auto &t : tokens) {
        // Counts bytes, prefix included, plus one for the space. With a width of 64 and 60 bytes
        // on the line, a token of 3 bytes fits at exactly 64 and one of 4 wraps.
        if (!line_empty && width > 0 && out.size() - line_start + 1 + t.size() > width) {
            // Two trailing spaces or a backslash before the newline make a hard line break, so
            // some wrapped lines carry one.
            if (g.rng.percent(4))
                out += g.rng.percent(50) ? "  " : "\\";
            out += '\n';
            // Taken after the newline and before the prefix, so that the prefix counts towards the
            // width of the new line.
            line_start = out.size();
            out += next;
            line_empty = true;
        }
        if (!line_empty)
            out += ' ';
        out += t;
        line_empty = false;
    }
    // Every block of lines ends in exactly one newline, which callers rely on when they append the
    // next item or a blank line.
    out += '\n';
}

// Half of the texts wrap at 64 to 100 columns, the others stay on one long line.
std::size_t wrap_width(Gen &g)
{
    return g.rng.percent(50) ? g.rng.between(64, 100) : 0;
}

std::string rtrim(std::string s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// `prefix` goes before every line, which keeps the paragraph inside the list item or quote it
// belongs to.
void write_paragraph(Gen &g, std::string &out, const std::string &prefix)
{
    Tokens tokens;
    bool images = g.rng.percent(g.mix.inline_image_percent);
    unsigned sentences = g.rng.between(1, 5);
    // Images are decided once per paragraph and allowed only in its first sentence, and even there
    // one appears only if a decorated unit happens to pick it.
    for (unsigned i = 0; i < sentences; i++)
        add_sentence(g, tokens, g.rng.between(5, 18), g.mix.decorated_percent, images && i == 0);
    fill(g, out, tokens, prefix, prefix, wrap_width(g));
}

// `level` 0 picks one at random.
void write_heading(Gen &g, std::string &out, unsigned level)
{
    // Must add up to 100, the range of the roll, or the loop could run past level 6. A roll of 40
    // loses 5 and then 30, and the remaining 5 is below 35, so the level is 3.
    static constexpr unsigned kLevelWeights[] = {5, 30, 35, 15, 8, 7};
    if (level == 0) {
        unsigned roll = g.rng.below(100);
        level = 1;
        for (unsigned w : kLevelWeights) {
            if (roll < w)
                break;
            roll -= w;
            level++;
        }
    }
    std::string title = capitalised(words(g, g.rng.between(1, 6), true));
    // Only titles of bare words get a slug, because the conversion below handles nothing but
    // spaces and capitals.
    bool plain = true;
    if (g.rng.percent(10)) {
        title += " `" + identifier(g) + "`";
        plain = false;
    } else if (g.rng.percent(5)) {
        title += " &amp; " + words(g, 1, true);
        plain = false;
    }
    if (plain) {
        // "Fresh buffer text" becomes "fresh-buffer-text". Working byte by byte is enough because
        // the title is ASCII.
        std::string slug = title;
        std::replace(slug.begin(), slug.end(), ' ', '-');
        std::transform(slug.begin(), slug.end(), slug.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        g.slugs.push_back(slug);
    }
    // The underlined form, with at least three equals signs. It is used for level 1 only, as this
    // underline can express no other level.
    if (level == 1 && g.rng.percent(30)) {
        out += title + "\n" + std::string(std::max<std::size_t>(3, title.size()), '=') + "\n";
        return;
    }
    out += std::string(level, '#') + " " + title;
    // An optional closing run of # signs, which is not part of the title.
    if (g.rng.percent(5))
        out += " " + std::string(level, '#');
    out += "\n";
}

// write_list() and write_quote() cast below(3) to this type, so a new kind needs those ranges
// changed as well.
enum ListKind { bullet, ordered, task };

// Writes one item after another and calls itself for nested lists, passing the item's indentation
// as the new prefix. That way a list inside a quote keeps its ">" on every line.
void write_list(Gen &g, std::string &out, const std::string &prefix, unsigned depth, ListKind kind)
{
    static constexpr const char *kBullets[] = {"-", "*", "+"};
    // Picked once for the whole list, like the delimiter, since a change of marker would start a
    // new list in Markdown.
    std::string bullet_char = pick(g, kBullets);
    const char *delimiter = g.rng.percent(85) ? "." : ")";
    // Only a list starting at 1 may interrupt the paragraph of its parent item.
    unsigned number = depth == 1 && g.rng.percent(15) ? g.rng.between(2, 20) : 1;
    unsigned items = g.rng.between(2, 6);
    // The one item that nests with `nest_percent`; its siblings use the lower `branch_percent`.
    unsigned spine = g.rng.below(items);
    for (unsigned i = 0; i < items; i++) {
        std::string marker = kind == ordered ? std::to_string(number++) + delimiter : bullet_char;
        // Continuation lines must line up with the text after the marker. The width is worked out
        // per item because it grows with the number: 3 columns for "9.", 4 for "10.".
        std::string inner = prefix + std::string(marker.size() + 1, ' ');
        std::string first = prefix + marker + " ";
        // The box belongs to the text of the item and not to the marker, so `inner` leaves it out.
        if (kind == task)
            first += g.rng.percent(40) ? "[x] " : "[ ] ";
        Tokens tokens;
        add_sentence(g, tokens, g.rng.between(3, 14), 10, false);
        fill(g, out, tokens, first, inner, wrap_width(g));
        if (g.rng.percent(5)) {
            // The blank line that makes a second paragraph. Only spaces are trimmed, so inside a
            // quote the ">" stays and the quote goes on.
            out += rtrim(inner) + "\n";
            write_paragraph(g, out, inner);
        }
        unsigned nest = i == spine ? g.mix.nest_percent : g.mix.branch_percent;
        // At the depth limit no roll is made. A nested list starts right under its parent's text,
        // with no blank line between.
        if (depth < g.mix.list_depth && g.rng.percent(nest))
            write_list(g, out, inner, depth + 1, static_cast<ListKind>(g.rng.below(3)));
    }
}

void write_quote(Gen &g, std::string &out, const std::string &outer, unsigned depth)
{
    // Prefixes add up, so the second level writes "> > " before each line.
    std::string prefix = outer + "> ";
    unsigned parts = g.rng.between(1, 3);
    unsigned spine = g.rng.below(parts);
    for (unsigned i = 0; i < parts; i++) {
        if (i > 0)
            out += rtrim(prefix) + "\n";
        // At most one part per quote nests deeper. A list in a quote starts again at depth 1, so
        // its nesting is limited separately from that of the quote.
        if (i == spine && depth < g.mix.quote_depth && g.rng.percent(g.mix.nest_percent))
            write_quote(g, out, prefix, depth + 1);
        else if (g.rng.percent(25))
            write_list(g, out, prefix, 1, static_cast<ListKind>(g.rng.below(3)));
        else
            write_paragraph(g, out, prefix);
    }
}

// Patterns for one language, put together by write_code_lines() and filled in by expand().
// `statements` must not be empty, as it is picked from unchecked; the other parts may be.
struct CodeStyle {
    const char *info;
    const char *prologue;                    // always first, "" for none
    std::span<const char *const> preamble;   // may follow the prologue
    std::span<const char *const> openers;    // first line of a unit (function, method)
    std::span<const char *const> statements; // body lines, already indented
    const char *closer;                      // last line of a unit, "" for none
    const char *epilogue;                    // after the last unit, "" for none
};

constexpr const char *kCPreamble[] = {
    "#include <stdio.h>", "#include <string.h>", "#define MAX_$I 128", "/* $w */",
};
constexpr const char *kCOpeners[] = {
    "static int $i(int $i, const char *$i)\n{", "void $i(struct $T *$i)\n{",
    "size_t $i(const char *$i, size_t $i)\n{",
};
// A placeholder is one letter long, so text can follow it directly: "$n.5e-3" gives something like
// 12.5e-3. A pattern may span several lines.
constexpr const char *kCStatements[] = {
    "    int $i = $n;", "    char *$i = NULL;", "    /* $w */", "    // $w",
    "    if ($i > $n) {\n        return -1;\n    }", "    printf(\"$s: %d\\n\", $i);",
    "    for (size_t i = 0; i < $i; i++)\n        $i[i] = '\\0';", "    return $i + $n;",
    "    while ($i != NULL && *$i == 'x')\n        $i++;", "    $i = strlen($i) * 0x$n;",
    "    const double $i = $n.5e-3;", "    switch ($i) {\n    case $n:\n        break;\n    }",
};
constexpr const char *kJavaPreamble[] = {
    "    /** $w */", "    private static final int $I = $n;", "    // $w",
};
constexpr const char *kJavaOpeners[] = {
    "    public static int $i(String $i, int $i) {", "    @Override\n    public String toString() {",
    "    private List<String> $i(Map<String, Integer> $i) {",
};
// Indented by eight spaces to sit in a method of the class that the prologue opens.
constexpr const char *kJavaStatements[] = {
    "        int $i = $n;", "        // $w", "        String $i = \"$s\";",
    "        if ($i == null) {\n            return null;\n        }",
    "        for (int i = 0; i < $n; ++i) {\n            $i += i * 0x$n;\n        }",
    "        return $i.size() > $n ? true : false;", "        final long $i = $nL;",
    "        throw new IllegalStateException(\"$s\");", "        /* $w */",
};
constexpr const char *kPythonPreamble[] = {
    "import os", "import sys", "from collections import defaultdict", "# $w",
};
constexpr const char *kPythonOpeners[] = {
    "def $i($i, $i=None):", "class $T(object):\n    def __init__(self, $i):",
    "async def $i(self, *args, **kwargs):", "@staticmethod\ndef $i($i):",
};
constexpr const char *kPythonStatements[] = {
    "    $i = $n", "    # $w", "    \"\"\"$s.\"\"\"", "    if $i is None:\n        return []",
    "    for item in $i:\n        yield f\"{item}: $s\"", "    return {'$i': True, '$i': False}",
    "    $i = [x * $n for x in range($n) if x % 2 == 0]", "    raise ValueError('$s')",
    "    while not $i:\n        $i = $i or $n.25", "    print(\"$s\", $i, sep=', ')",
};
// A dollar sign before a space is no placeholder, so expand() copies the shell prompt as it
// stands.
constexpr const char *kPlainStatements[] = {
    "$ make -C build $i", "$ ./$i --$i=$n", "    $w", "$i = $n", "export $I=$n",
    "Error: $s at line $n", "[$n] $w",
};

// The order is the one in which fenced blocks take turns. The last style has no language, no
// openers and no closers, only loose lines.
constexpr CodeStyle kCodeStyles[] = {
    {"c", "", kCPreamble, kCOpeners, kCStatements, "}", ""},
    {"java", "import java.util.List;\nimport java.util.Map;\n\npublic final class $T {",
     kJavaPreamble, kJavaOpeners, kJavaStatements, "    }", "}"},
    {"python", "", kPythonPreamble, kPythonOpeners, kPythonStatements, "", ""},
    {"", "", {}, {}, kPlainStatements, "", ""},
};

// Expands $i (identifier), $I (upper-case identifier), $T (type name), $n (number), $w (comment
// words) and $s (string words).
void expand(Gen &g, std::string &out, const char *pattern)
{
    for (const char *p = pattern; *p != '\0'; p++) {
        // A dollar sign at the very end is copied as text, which keeps the step below from running
        // past the terminator.
        if (*p != '$' || p[1] == '\0') {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'i':
            // Drawn afresh each time, so two $i in one pattern usually name different things.
            out += identifier(g);
            break;
        case 'I': {
            std::string id = identifier(g);
            std::transform(id.begin(), id.end(), id.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
            out += id;
            break;
        }
        case 'T':
            out += type_name(g);
            break;
        case 'n':
            out += std::to_string(g.rng.between(1, 4096));
            break;
        case 'w':
            out += words(g, g.rng.between(2, 9));
            break;
        case 's':
            out += capitalised(words(g, g.rng.between(1, 5), true));
            break;
        // An unknown letter is kept together with its dollar sign.
        default:
            out += '$';
            out += *p;
            break;
        }
    }
}

// Builds prologue, optional preamble, whole units and epilogue, with `indent` before each line.
void write_code_lines(Gen &g, std::string &out, const CodeStyle &style, const std::string &indent)
{
    unsigned target = g.rng.between(3, g.mix.code_lines_max);
    unsigned lines = 0;
    std::string body;
    auto emit = [&](const char *pattern) {
        std::string text;
        expand(g, text, pattern);
        text += '\n';
        for (std::size_t pos = 0; pos < text.size();) {
            // Always finds a newline, since one was just appended to the text. Adding 1 takes the
            // newline along with the line.
            std::size_t end = text.find('\n', pos) + 1;
            body += indent;
            body.append(text, pos, end - pos);
            pos = end;
            // Counts real lines and not patterns, so an `if` written over three lines adds 3
            // towards the target.
            lines++;
        }
    };
    // An empty pattern has to be skipped here, as emit() would turn it into a blank line.
    if (*style.prologue != '\0')
        emit(style.prologue);
    if (!style.preamble.empty() && g.rng.percent(60))
        emit(g.rng.pick(style.preamble));
    // Only whole units are added, so the last may overshoot the target. The Java prologue alone is
    // 4 lines, so with a target of 3 or 4 the class has no methods.
    while (lines < target) {
        if (!style.openers.empty())
            emit(g.rng.pick(style.openers));
        unsigned statements = g.rng.between(1, 8);
        for (unsigned i = 0; i < statements; i++)
            emit(g.rng.pick(style.statements));
        if (*style.closer != '\0')
            emit(style.closer);
    }
    if (*style.epilogue != '\0')
        emit(style.epilogue);
    out += body;
}

void write_fenced_code(Gen &g, std::string &out)
{
    // In turn rather than at random, so that even a short document has every language.
    const CodeStyle &style = kCodeStyles[g.code_blocks++ % std::size(kCodeStyles)];
    std::string fence = g.rng.percent(85) ? "```" : "~~~";
    // Repeats the fence's own character, and the same string closes the block, so both ends match
    // in kind and length.
    if (g.rng.percent(10))
        fence += fence[0];
    std::string info = style.info;
    if (info == "python" && g.rng.percent(25))
        info = "py";
    out += fence + info + "\n";
    write_code_lines(g, out, style, "");
    out += fence + "\n";
}

void write_indented_code(Gen &g, std::string &out)
{
    // The four spaces alone make this a code block. The style is random here and does not use up a
    // turn of the fenced ones.
    write_code_lines(g, out, g.rng.pick(std::span<const CodeStyle>(kCodeStyles)), "    ");
}

// Nothing that can be drawn here holds a pipe or a newline, so cells go into a row without
// escaping.
std::string cell(Gen &g)
{
    if (g.rng.percent(4))
        return "";
    if (g.rng.percent(g.mix.cell_image_percent))
        return image(g);
    std::string s;
    unsigned n = g.rng.between(1, 4);
    for (unsigned i = 0; i < n; i++) {
        if (i > 0)
            s += ' ';
        s += g.rng.percent(15) ? inline_unit(g, false) : word(g);
    }
    return s;
}

// Head row, delimiter row, then the body; with no body rows the first two still make a table.
void write_table_rows(Gen &g, std::string &out, unsigned cols, unsigned body_rows)
{
    static constexpr const char *kDelimiters[] = {"---", ":---", ":---:", "---:"};
    // Rolled once, so all rows of a table agree on having outer pipes.
    bool pipes = g.rng.percent(85);
    auto row = [&](auto &&make_cell) {
        std::string line = pipes ? "| " : "";
        for (unsigned c = 0; c < cols; c++) {
            if (c > 0)
                line += " | ";
            line += make_cell();
        }
        // Trimming stops an empty last cell from leaving a double space: cells "a" and "" give "|
        // a | ", trimmed to "| a |", then closed as "| a | |".
        out += rtrim(line) + (pipes ? " |\n" : "\n");
    };
    row([&] { return capitalised(words(g, g.rng.between(1, 3), true)); });
    // Each column draws its own alignment.
    row([&] { return std::string(pick(g, kDelimiters)); });
    for (unsigned r = 0; r < body_rows; r++)
        row([&] { return cell(g); });
}

void write_table(Gen &g, std::string &out)
{
    write_table_rows(g, out, g.rng.between(2, g.mix.table_cols_max),
                     g.rng.between(1, g.mix.table_rows_max));
}

void write_image_block(Gen &g, std::string &out)
{
    switch (g.rng.below(4)) {
    case 0:
        // An image wrapped in a link, which nests one pair of brackets in another.
        out += "[" + image(g) + "](" + web_url(g) + ")\n";
        break;
    case 1:
        out += image(g) + " " + image(g) + "\n";
        break;
    default:
        out += image(g) + "\n";
        break;
    }
}

Block pick_block(Gen &g)
{
    unsigned total = 0;
    for (unsigned w : g.mix.weights)
        total += w;
    // At least one weight must be above 0. In kMixed the total is 89: a roll of 55 loses 12 for
    // headings and 40 for paragraphs, and the remaining 3 is below 7, so it is a bullet list.
    unsigned roll = g.rng.below(total);
    unsigned kind = 0;
    // A kind with weight 0 can never stop the loop, and as the roll is below the total, the loop
    // ends before the index leaves the array.
    while (roll >= g.mix.weights[kind]) {
        roll -= g.mix.weights[kind];
        kind++;
    }
    return static_cast<Block>(kind);
}

using BlockWriter = void (*)(Gen &g, std::string &out);

// Indexed by Block.
constexpr BlockWriter kBlockWriters[block_kinds] = {
    [](Gen &g, std::string &out) { write_heading(g, out, g.blocks == 1 ? 1 : 0); },
    [](Gen &g, std::string &out) { write_paragraph(g, out, ""); },
    [](Gen &g, std::string &out) { write_list(g, out, "", 1, bullet); },
    [](Gen &g, std::string &out) { write_list(g, out, "", 1, ordered); },
    [](Gen &g, std::string &out) { write_list(g, out, "", 1, task); },
    [](Gen &g, std::string &out) { write_quote(g, out, "", 1); },
    write_fenced_code,
    write_indented_code,
    write_table,
    write_image_block,
    [](Gen &g, std::string &out) { out += std::string(pick(g, kRules)) + "\n"; },
};

std::string next_block(Gen &g)
{
    std::string out;
    // A document opens with its title.
    Block kind = g.blocks++ == 0 ? heading : pick_block(g);
    // Indented lines right after a list continue its last item instead of forming code.
    if (kind == indented_code && (g.previous == bullet_list || g.previous == ordered_list ||
                                  g.previous == task_list))
        kind = fenced_code;
    // `blocks` has already been raised at this point, which is why the heading writer sees 1 for
    // the title and gives it level 1.
    kBlockWriters[kind](g, out);
    // Stores the kind really written, after a possible switch from indented to fenced code.
    g.previous = kind;
    return out;
}

// Plain ASCII words cut to exactly `n` bytes, so cutting never splits a character.
std::string filler(Gen &g, std::size_t n)
{
    std::string s = words(g, 1, true);
    // Runs until there are at least `n` bytes, so the resize below only ever cuts.
    while (s.size() < n) {
        s += ' ';
        s += words(g, 1, true);
    }
    s.resize(n);
    // `n` must be at least 1 for this; generate() calls only with room left. Replacing the space
    // keeps the length exact without ending the line in a blank.
    if (s.back() == ' ')
        s.back() = 'x';
    return s;
}

} // namespace

std::string generate(const Options &options)
{
    Gen g(options.seed, mix_for(options.variant));
    std::string out;
    // The result never grows past this size, so one allocation is enough.
    out.reserve(options.size_bytes);
    // Blocks are separated by one blank line. When a block does not fit into what is left, a few
    // others get a chance before a plain paragraph fills the rest exactly.
    constexpr int kAttempts = 16;
    // Misses add up over the whole run and a block that fits does not reset them. Every other pass
    // adds bytes, so the loop always ends.
    for (int misses = 0; misses < kAttempts;) {
        std::string block = next_block(g);
        std::size_t need = block.size() + (out.empty() ? 0 : 1);
        // Keeps the text within the limit at all times, so the subtraction after the loop cannot
        // wrap.
        if (out.size() + need > options.size_bytes) {
            // The block is dropped, but its draws and counters stay used, so the next attempt
            // differs.
            misses++;
            continue;
        }
        if (!out.empty())
            out += '\n';
        out += block;
    }
    std::size_t left = options.size_bytes - out.size();
    std::size_t frame = out.empty() ? 1 : 2; // the blank line before it and its own newline
    // No room for even one letter of filler, so newlines alone make up the size. A requested size
    // of 0 also ends here and gives an empty string.
    if (left <= frame) {
        out.append(left, '\n');
    } else {
        if (!out.empty())
            out += '\n';
        // With 10 bytes left after other blocks, the frame takes 2 and the filler 8: newline, 8
        // letters, newline.
        out += filler(g, left - frame) + "\n";
    }
    return out;
}

std::string table(unsigned rows, unsigned cols, std::uint64_t seed)
{
    Gen g(seed, kMixed);
    std::string out;
    // The head counts as a row, so 3 rows mean 2 body rows and, with the delimiter, 4 lines. Zero
    // rows or columns give an empty string.
    if (rows > 0 && cols > 0)
        write_table_rows(g, out, cols, rows - 1);
    return out;
}

std::string link_list(unsigned count, std::uint64_t seed)
{
    Gen g(seed, kMixed);
    std::string out;
    // The index makes each target different, from "/0" up; a count of 0 gives an empty string.
    for (unsigned i = 0; i < count; i++)
        out += "- [" + word(g, true) + "](/" + std::to_string(i) + ")\n";
    return out;
}

bool parse_variant(const char *name, Variant *out)
{
    static constexpr struct {
        const char *name;
        Variant variant;
    } kNames[] = {
        {"mixed", Variant::mixed},
        {"table-heavy", Variant::table_heavy},
        {"image-heavy", Variant::image_heavy},
        {"deeply-nested", Variant::deeply_nested},
        {"code-heavy", Variant::code_heavy},
        {"prose", Variant::prose},
    };
    for (const auto &entry : kNames) {
        // The match is exact, case included. A null name matches nothing, and `out` is written
        // only on success, so a caller's default survives a failure.
        if (name != nullptr && std::strcmp(name, entry.name) == 0) {
            *out = entry.variant;
            return true;
        }
    }
    return false;
}

} // namespace docgen
