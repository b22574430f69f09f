// SPDX-License-Identifier: GPL-3.0-or-later
/* A document as one HTML file: md4c's HTML with the view's heading anchors and code colours,
 * its pictures carried inside, and nothing of the document's own markup let through. */
#include <glib/gstdio.h>
#include <md4c-html.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "code_highlight.h"
#include "config.h"
#include "markdown.h"
#include "print-private.h"

namespace {

/* No picture larger than this goes into the file: a data: URI of it would stall a browser. */
constexpr gsize kMaxEmbeddedPicture = gsize{32} << 20;

/* ---- Heading anchors, named as the view names them ---- */

struct HeadingScan {
    std::vector<std::string> ids; /* one per heading, empty for a heading without an anchor */
    // How many headings so far had each slug; this is also the number the next repeat gets.
    std::unordered_map<std::string, guint> seen;
    std::string text;
    gboolean in_heading;
    // A depth, not a flag, because an image's description may itself hold an image.
    guint in_image;
};

// Starts a heading with empty text, so nothing of the previous one enters its slug. Returning 0,
// as these callbacks do, lets md4c go on; another value would stop the parse.
int on_scan_enter_block(MD_BLOCKTYPE type, void *, void *data)
{
    auto *scan = static_cast<HeadingScan *>(data);
    if (type == MD_BLOCK_H) {
        scan->in_heading = TRUE;
        scan->text.clear();
    }
    return 0;
}

// Turns the text gathered since on_scan_enter_block into one entry of ids. A heading with an empty
// slug still adds an empty entry, because rewrite_markup pairs headings with ids by position;
// leaving one out would shift the later ids.
int on_scan_leave_block(MD_BLOCKTYPE type, void *, void *data)
{
    auto *scan = static_cast<HeadingScan *>(data);
    if (type != MD_BLOCK_H)
        return 0;
    scan->in_heading = FALSE;
    g_autofree gchar *slug = markdown_normalize_anchor_slug(scan->text.c_str());
    if (*slug == '\0') {
        scan->ids.emplace_back();
        return 0;
    }
    // Three headings with the slug "setup" get "setup", "setup-1" and "setup-2": the lookup
    // creates a missing count at 0, and the increment yields the old value.
    const guint repeats = scan->seen[slug]++;
    g_autofree gchar *id = repeats == 0 ? g_strdup(slug) : g_strdup_printf("%s-%u", slug, repeats);
    scan->ids.emplace_back(id);
    return 0;
}

// Serves both span callbacks: the lambdas in heading_ids pass 1 on entering and -1 on leaving.
// Adding -1 to the unsigned counter wraps round to a plain decrement.
int on_scan_span(MD_SPANTYPE type, void *, void *data, int step)
{
    if (type == MD_SPAN_IMG)
        static_cast<HeadingScan *>(data)->in_image += step;
    return 0;
}

// Collects a heading's text without picture descriptions. A change in what is gathered changes the
// ids, and fragment links written for the view's names would miss their headings.
int on_scan_text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *data)
{
    auto *scan = static_cast<HeadingScan *>(data);
    if (!scan->in_heading || scan->in_image > 0)
        return 0;
    switch (type) {
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR: scan->text += ' '; break;
    // A NUL byte becomes U+FFFD, since a NUL kept in the string would end it early at c_str() in
    // on_scan_leave_block.
    case MD_TEXT_NULLCHAR:
        for (MD_SIZE i = 0; i < size; i++)
            scan->text += "\xEF\xBF\xBD";
        break;
    case MD_TEXT_ENTITY: {
        g_autofree gchar *decoded = markdown_decode_entity(text, size);
        scan->text += decoded;
        break;
    }
    default:
        for (MD_SIZE i = 0; i < size; i++)
            scan->text += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
        break;
    }
    return 0;
}

// Runs a parse of its own to get the ids in document order. It must see the same text and flags as
// the md_html call in print_html_document; otherwise the two could disagree on the headings and
// ids would land on the wrong ones.
std::vector<std::string> heading_ids(const std::string &normalized)
{
    // The braces zero the flag and the counter, which on_scan_text reads before any heading has
    // been entered.
    HeadingScan scan{};
    const MD_PARSER parser = {
        .abi_version = 0,
        .flags = kPrintParserFlags,
        .enter_block = on_scan_enter_block,
        .leave_block = on_scan_leave_block,
        .enter_span = [](MD_SPANTYPE t, void *d, void *u) { return on_scan_span(t, d, u, 1); },
        .leave_span = [](MD_SPANTYPE t, void *d, void *u) { return on_scan_span(t, d, u, -1); },
        .text = on_scan_text,
        .debug_log = nullptr,
        .syntax = nullptr,
    };
    md_parse(normalized.data(), static_cast<MD_SIZE>(normalized.size()), &parser, &scan);
    return scan.ids;
}

/* ---- md4c's output, with the document's own markup made text ---- */

void append_escaped(std::string &out, std::string_view text)
{
    // Going byte by byte is enough for UTF-8, as no byte of a multibyte character is ASCII. Double
    // quotes are escaped too, because rewrite_markup writes picture sources through here into an
    // attribute.
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
}

// State for md4c's output callback. The input must view the very buffer given to md_html, not a
// copy, as on_html_output tells the document's bytes from md4c's by address.
struct HtmlOutput {
    std::string_view input;
    std::string out;
};

/* md4c hands its own markup from its own strings, and the document's text either as runs of
 * the input that need no escaping or through escapes of its own; what it takes from the input
 * with a character that needed escaping is the document's raw HTML, which is escaped here, so
 * it shows as the text the view shows. Escaping leaves every other run of the input as it was. */
void on_html_output(const MD_CHAR *text, MD_SIZE size, void *data)
{
    auto *html = static_cast<HtmlOutput *>(data);
    const std::string_view piece(text, size);
    const auto *begin = html->input.data();
    // A "<b>" typed in the document starts inside the input and becomes "&lt;b&gt;"; md4c's own
    // "<p>" lies elsewhere in memory and passes unchanged.
    if (text >= begin && text < begin + html->input.size())
        append_escaped(html->out, piece);
    else
        html->out.append(piece);
}

/* ---- Passes over md4c's markup ---- */

std::string unescape(std::string_view text)
{
    // The view need not end in a NUL, which the loop and the prefix test rely on, hence the copy.
    g_autofree gchar *plain = g_strndup(text.data(), text.size());
    std::string out;
    // One pass from left to right, so the result of a replacement is not read again: "&amp;lt;"
    // gives "&lt;", not "<".
    for (const gchar *p = plain; *p != '\0'; p++) {
        constexpr struct {
            const gchar *entity;
            gchar c;
        } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
        bool replaced = false;
        for (const auto &e : entities) {
            if (g_str_has_prefix(p, e.entity)) {
                out += e.c;
                // The loop's own p++ takes the last step, so "&lt;" adds 3 here, not 4.
                p += std::strlen(e.entity) - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += *p;
    }
    return out;
}

// The tokens of one line as start, end and tag name, in the order reported. The names are kept as
// pointers, not copied, so they must stay valid until the line is written.
struct TokenSink {
    std::vector<std::pair<gint, std::pair<gint, const gchar *>>> tokens;
};

void on_code_token(gint start, gint end, const gchar *tag_name, gpointer data)
{
    static_cast<TokenSink *>(data)->tokens.push_back({start, {end, tag_name}});
}

/* One line of code with its tokens in spans whose classes are the view's tag names. */
void append_highlighted_line(std::string &out, const std::string &line,
                             const VeltoLanguageHighlight *language, VeltoCodeScanState *state)
{
    TokenSink sink;
    velto_code_scan_line(language, line.c_str(), state, on_code_token, &sink);
    gint at = 0;
    const gchar *bytes = line.c_str();
    // Token offsets count characters while substr counts bytes: in "é=1" the 1 is character 2 but
    // byte 3. The line must be valid UTF-8 and the offset must lie within it.
    auto byte_of = [&](gint chars) {
        return static_cast<size_t>(g_utf8_offset_to_pointer(bytes, chars) - bytes);
    };
    const gint length = static_cast<gint>(g_utf8_strlen(bytes, -1));
    for (const auto &[start, rest] : sink.tokens) {
        const auto [end, tag] = rest;
        // Skips a token that is empty, overlaps the one before or runs past the line. Its
        // characters are not lost: with tokens 0 to 4 and 2 to 6, the second is dropped and the
        // text from 4 on comes out plain.
        if (start < at || end > length || end <= start)
            continue;
        append_escaped(out, std::string_view(line).substr(byte_of(at), byte_of(start) - byte_of(at)));
        out += "<span class=\"";
        out += tag;
        out += "\">";
        append_escaped(out, std::string_view(line).substr(byte_of(start), byte_of(end) - byte_of(start)));
        out += "</span>";
        at = end;
    }
    append_escaped(out, std::string_view(line).substr(byte_of(at)));
}

// Takes code as md4c escaped it. Without a known language it goes out as it came; otherwise it is
// unescaped, so that the scanner sees the real characters, and append_highlighted_line escapes
// each part again.
void append_highlighted_code(std::string &out, std::string_view escaped_code,
                             const std::string &language_name)
{
    const VeltoLanguageHighlight *language =
        language_name.empty() ? nullptr : velto_code_lookup_language(language_name.c_str());
    if (language == nullptr) {
        out.append(escaped_code);
        return;
    }
    const std::string code = unescape(escaped_code);
    // One state serves the whole block, so a construct that spans lines can carry on. It is reset
    // before the first line, and the lines must be scanned in order.
    VeltoCodeScanState state;
    velto_code_scan_state_reset(&state);
    size_t pos = 0;
    // Newlines are written here, outside the spans. The code "a\nb\n" gives the lines "a" and "b";
    // pos then equals the size, so no empty last line is scanned.
    while (pos < code.size()) {
        const size_t newline = code.find('\n', pos);
        const size_t end = newline == std::string::npos ? code.size() : newline;
        append_highlighted_line(out, code.substr(pos, end - pos), language, &state);
        if (newline == std::string::npos)
            break;
        out += '\n';
        pos = newline + 1;
    }
}

// Returns the file's bytes as base64 and sets mime, or returns an empty string and leaves mime
// alone when the file is not a regular one, is over the limit, cannot be read or is not recognised
// as an image.
std::string base64_file(const gchar *path, std::string *mime)
{
    GStatBuf file;
    // The size is checked before reading, so a file over the limit is refused before any of it is
    // loaded; one of exactly the limit still passes.
    if (g_stat(path, &file) != 0 || !S_ISREG(file.st_mode) ||
        static_cast<gsize>(file.st_size) > kMaxEmbeddedPicture)
        return {};
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, nullptr))
        return {};
    g_autofree gchar *owned = contents;
    // The contents go in with the path, so the guess need not rest on the file's extension alone.
    g_autofree gchar *type = g_content_type_guess(path, reinterpret_cast<const guchar *>(owned),
                                                  length, nullptr);
    g_autofree gchar *mime_type = g_content_type_get_mime_type(type);
    if (mime_type == nullptr || !g_str_has_prefix(mime_type, "image/"))
        return {};
    *mime = mime_type;
    g_autofree gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(owned), length);
    return encoded;
}

/* A path from `dir` to `path`, both absolute, with "/" between its parts. */
std::string relative_path(const gchar *dir, const gchar *path)
{
    // An absolute path splits with an empty first part, which both share. From /a/out to
    // /a/img/x.png the common count is 2, "out" gives one "../", and the result is "../img/x.png".
    g_auto(GStrv) from = g_strsplit(dir, "/", -1);
    g_auto(GStrv) to = g_strsplit(path, "/", -1);
    guint common = 0;
    while (from[common] != nullptr && to[common] != nullptr &&
           g_strcmp0(from[common], to[common]) == 0)
        common++;
    std::string out;
    // An empty part is no directory to climb out of: "/" splits into two of them, and from there
    // /a/b is reached as "a/b".
    for (guint i = common; from[i] != nullptr; i++)
        if (*from[i] != '\0')
            out += "../";
    for (guint i = common; to[i] != nullptr; i++) {
        out += to[i];
        if (to[i + 1] != nullptr)
            out += '/';
    }
    return out;
}

/* The src a picture gets in the file: its bytes, a path from where the file is written, or
 * nothing at all when the reader asked for a file that needs no other. */
std::string picture_src(std::string_view escaped_src, const gchar *document_path,
                        const gchar *out_dir, gboolean embed)
{
    // The HTML escapes are undone first, then the percent escapes, so "a%20b.png" names the file
    // "a b.png". When decoding fails, as for "100%.png", the src is used as written.
    const std::string src = unescape(escaped_src);
    g_autofree gchar *decoded = g_uri_unescape_string(src.c_str(), nullptr);
    g_autofree gchar *path = print_resolve_picture(decoded != nullptr ? decoded : src.c_str(),
                                                   document_path);
    if (embed) {
        std::string mime;
        // A web address resolves to no path, so with embedding on its src ends up empty, just as
        // for an unreadable file.
        const std::string data = path != nullptr ? base64_file(path, &mime) : std::string();
        return data.empty() ? std::string() : "data:" + mime + ";base64," + data;
    }
    if (path == nullptr)
        return src;
    // Both sides are made absolute and rid of "." and ".." first, because relative_path compares
    // them part by part. The result is percent-encoded with "/" kept, so "a b.png" becomes
    // "a%20b.png".
    g_autofree gchar *canonical = g_canonicalize_filename(path, nullptr);
    g_autofree gchar *dir = g_canonicalize_filename(out_dir, nullptr);
    g_autofree gchar *escaped = g_uri_escape_string(relative_path(dir, canonical).c_str(),
                                                    "/", TRUE);
    return escaped;
}

/* A link that would run code in the page when followed; it keeps its text, not its target. */
bool runs_script(const std::string &href)
{
    // Surrounding blanks are stripped before the scheme is read, and case is ignored, so "
    // JavaScript:x" matches as well. An address without a scheme, such as "notes.md", gives NULL
    // and does not match.
    g_autofree gchar *trimmed = g_strstrip(g_strdup(href.c_str()));
    g_autofree gchar *scheme = g_uri_parse_scheme(trimmed);
    return scheme != nullptr && (g_ascii_strcasecmp(scheme, "javascript") == 0 ||
                                 g_ascii_strcasecmp(scheme, "vbscript") == 0 ||
                                 g_ascii_strcasecmp(scheme, "data") == 0);
}

// What rewrite_markup needs beside the markup. The ids are held by reference, so the vector must
// outlive the call; out_dir matters only for pictures that are not embedded.
struct Rewrite {
    const std::vector<std::string> &ids;
    const gchar *document_path;
    const gchar *out_dir;
    gboolean embed;
};

/* Heading ids, code colours and picture sources go into md4c's markup in one pass. The markup
 * is md4c's alone by now, so its constructs are found by their literal text. */
std::string rewrite_markup(const std::string &html, const Rewrite &rewrite)
{
    constexpr std::string_view code_open = "<pre><code";
    constexpr std::string_view code_close = "</code></pre>";
    constexpr std::string_view img_open = "<img src=\"";
    constexpr std::string_view link_open = "<a href=\"";
    constexpr std::string_view language_attr = " class=\"language-";
    /* md4c writes a task's box as HTML even when asked for XHTML. */
    constexpr std::string_view task_box =
        "<input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled";
    std::string out;
    out.reserve(html.size() + html.size() / 8);
    // Index of the next heading; it advances for headings without an id too, to keep step with
    // ids.
    size_t heading = 0;
    size_t pos = 0;
    // Each round copies the text up to the next "<" and handles what starts there. A branch leaves
    // pos after what it wrote, or on an attribute's closing quote, so that later rounds copy the
    // rest of the tag.
    while (pos < html.size()) {
        const size_t lt = html.find('<', pos);
        if (lt == std::string::npos) {
            out.append(html, pos, std::string::npos);
            break;
        }
        out.append(html, pos, lt - pos);
        const std::string_view rest = std::string_view(html).substr(lt);
        // Matches "<h1>" to "<h6>" but not "<hr />", whose third character is no digit.
        if (rest.size() >= 4 && rest[1] == 'h' && rest[2] >= '1' && rest[2] <= '6' &&
            rest[3] == '>') {
            const std::string id = heading < rewrite.ids.size() ? rewrite.ids[heading] : "";
            heading++;
            out.append(rest.substr(0, 3));
            if (!id.empty())
                out += " id=\"" + id + "\"";
            out += '>';
            pos = lt + 4;
        } else if (rest.starts_with(code_open)) {
            // A class attribute may follow, so the tag's end is searched for. A "<" in the code
            // itself is "&lt;" by now, so the first closing pair found is the block's own.
            const size_t tag_end = html.find('>', lt + code_open.size());
            const size_t close = html.find(code_close, tag_end);
            // An incomplete block is copied unchanged and ends the pass, as the substr calls below
            // need both positions.
            if (tag_end == std::string::npos || close == std::string::npos) {
                out.append(rest);
                break;
            }
            const std::string_view tag = std::string_view(html).substr(lt, tag_end + 1 - lt);
            std::string language;
            const size_t attr = tag.find(language_attr);
            if (attr != std::string_view::npos) {
                const size_t value = attr + language_attr.size();
                // The value runs to the next quote, so class="language-c" gives "c". It is
                // unescaped because the lookup wants the name as the document wrote it.
                language = unescape(tag.substr(value, tag.find('"', value) - value));
            }
            out.append(tag);
            append_highlighted_code(out, std::string_view(html).substr(tag_end + 1,
                                                                       close - tag_end - 1),
                                    language);
            out.append(code_close);
            pos = close + code_close.size();
        } else if (rest.starts_with(task_box)) {
            // The tag is written anew because XHTML allows neither bare attributes nor an unclosed
            // input; whether the box is checked must be read from the old tag first.
            const size_t end = html.find('>', lt);
            const bool checked =
                std::string_view(html).substr(lt, end - lt).find(" checked") != std::string::npos;
            out += "<input type=\"checkbox\" class=\"task-list-item-checkbox\" "
                   "disabled=\"disabled\"";
            out += checked ? " checked=\"checked\" />" : " />";
            pos = end + 1;
        } else if (rest.starts_with(link_open)) {
            const size_t value = lt + link_open.size();
            const size_t quote = html.find('"', value);
            const std::string href = unescape(std::string_view(html).substr(value, quote - value));
            out += link_open;
            // The escaped original is copied, as href serves the test alone. A refused target
            // leaves the attribute empty, and the closing quote at pos completes it either way.
            if (!runs_script(href))
                out.append(html, value, quote - value);
            pos = quote;
        } else if (rest.starts_with(img_open)) {
            const size_t value = lt + img_open.size();
            const size_t quote = html.find('"', value);
            // picture_src returns plain text, so it is escaped again on writing; the attributes
            // after the quote are still escaped and are copied as they stand.
            const std::string src =
                picture_src(std::string_view(html).substr(value, quote - value),
                            rewrite.document_path, rewrite.out_dir, rewrite.embed);
            out += "<img src=\"";
            append_escaped(out, src);
            pos = quote;
        } else {
            // Stepping past this one character keeps the next search from finding the same tag
            // again.
            out += '<';
            pos = lt + 1;
        }
    }
    return out;
}

std::string rgba_css(const GdkRGBA &rgba)
{
    // Channels run from 0 to 1, and adding 0.5 rounds to the nearest step: 0.5 gives 128, written
    // 80. Alpha is dropped.
    g_autofree gchar *text = g_strdup_printf("#%02x%02x%02x",
                                             static_cast<guint>(rgba.red * 255.0 + 0.5),
                                             static_cast<guint>(rgba.green * 255.0 + 0.5),
                                             static_cast<guint>(rgba.blue * 255.0 + 0.5));
    return text;
}

/* A tag's colour as CSS, empty when the tag sets none. */
std::string tag_colour(GtkTextTagTable *table, const gchar *name, const gchar *property)
{
    GtkTextTag *tag = gtk_text_tag_table_lookup(table, name);
    if (tag == nullptr)
        return {};
    g_autofree gchar *set_name = g_strconcat(property, "-set", nullptr);
    g_autofree gchar *rgba_name = g_strconcat(property, "-rgba", nullptr);
    gboolean set = FALSE;
    GdkRGBA *rgba = nullptr;
    // The colour comes back as a copy, which is freed below. For "foreground" this reads
    // foreground-set and foreground-rgba; with the flag off the result is empty whatever colour is
    // stored.
    g_object_get(tag, set_name, &set, rgba_name, &rgba, nullptr);
    std::string css = set && rgba != nullptr ? rgba_css(*rgba) : std::string();
    if (rgba != nullptr)
        gdk_rgba_free(rgba);
    return css;
}

std::string stylesheet(const PrintHtmlStyle &style)
{
    std::string family;
    append_escaped(family, style.font_family);
    // The arguments must keep the order of the placeholders, and a literal percent sign is
    // doubled, as in the img rule.
    g_autofree gchar *base = g_strdup_printf(
        "body { background: %s; color: %s; font-family: '%s', sans-serif; font-size: %dpt;"
        " max-width: 48em; margin: 2em auto; padding: 0 1em; line-height: 1.45; }\n"
        "pre { background: %s; padding: 0.6em 1em; overflow-x: auto; }\n"
        "code { font-family: monospace; }\n"
        "img { max-width: 100%%; }\n"
        "table { border-collapse: collapse; }\n"
        "th, td { border: 1px solid currentColor; padding: 0.2em 0.5em; }\n"
        "blockquote { margin-left: 0; padding-left: 1em; border-left: 3px solid currentColor;"
        " font-style: italic; }\n",
        style.background.c_str(), style.foreground.c_str(), family.c_str(), style.font_size_pt,
        style.code_background.c_str());
    std::string css = base;
    for (const auto &[tag, colour] : style.tag_colours) {
        // Heading tags double as element names, and names without a case of their own become
        // classes, so "code_kw_a" gives ".code_kw_a", matching the spans of
        // append_highlighted_line. Any name starting with h is taken as an element. Inline code
        // excludes code inside pre, which would otherwise take its colour.
        const std::string selector = tag[0] == 'h'      ? tag
                                     : tag == "link"    ? std::string("a")
                                     : tag == "code"    ? std::string(":not(pre) > code")
                                     : tag == "code_block" ? std::string("pre")
                                                        : "." + tag;
        css += selector + " { color: " + colour + "; }\n";
    }
    return css;
}

} // namespace

// Returns the picture's local path as a new string, or NULL when src is empty or names no local
// file. A relative src starts from the document's directory, so "img/a.png" in /d/n.md gives
// /d/img/a.png; without a document path it starts from the current directory. Whether the file
// exists is not checked.
gchar *print_resolve_picture(const gchar *src, const gchar *document_path)
{
    if (src == nullptr || *src == '\0')
        return nullptr;
    g_autofree gchar *scheme = g_uri_parse_scheme(src);
    if (scheme != nullptr)
        return g_str_has_prefix(src, "file://") ? g_filename_from_uri(src, nullptr, nullptr)
                                                : nullptr;
    if (g_path_is_absolute(src))
        return g_strdup(src);
    g_autofree gchar *dir = document_path != nullptr && *document_path != '\0'
                                ? g_path_get_dirname(document_path)
                                : g_get_current_dir();
    return g_build_filename(dir, src, nullptr);
}

// With a view, the page colours come from its style and the rest from its tags. Without one, the
// default page colours stay and a scratch buffer supplies the tags. The font comes from the
// configuration in both cases.
PrintHtmlStyle print_html_style(GtkTextView *themed_view)
{
    PrintHtmlStyle style{};
    style.background = "#ffffff";
    style.foreground = "#111111";
    style.font_family = config != nullptr && config->font_family != nullptr ? config->font_family
                                                                           : "Cantarell";
    style.font_size_pt = config != nullptr && config->font_size > 0 ? config->font_size : 16;
    GtkTextBuffer *scratch = nullptr;
    GtkTextTagTable *table = nullptr;
    if (themed_view != nullptr) {
        GtkStyleContext *context = gtk_widget_get_style_context(GTK_WIDGET(themed_view));
        GdkRGBA fg;
        gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &fg);
        GdkRGBA *bg = nullptr;
        gtk_style_context_get(context, GTK_STATE_FLAG_NORMAL, "background-color", &bg, nullptr);
        style.foreground = rgba_css(fg);
        // A fully transparent background shows no colour of its own, so the white default stays.
        if (bg != nullptr && bg->alpha > 0.0)
            style.background = rgba_css(*bg);
        if (bg != nullptr)
            gdk_rgba_free(bg);
        table = gtk_text_buffer_get_tag_table(gtk_text_view_get_buffer(themed_view));
    } else {
        scratch = gtk_text_buffer_new(nullptr);
        markdown_init_tags(scratch);
        table = gtk_text_buffer_get_tag_table(scratch);
    }
    for (const gchar *tag : {"h1", "h2", "h3", "link", "code", "code_block", "code_kw_a",
                             "code_kw_b", "code_kw_c", "code_literal"}) {
        // A tag that is missing or sets no colour gets no entry, and so no rule in the stylesheet.
        std::string colour = tag_colour(table, tag, "foreground");
        if (!colour.empty())
            style.tag_colours.emplace_back(tag, colour);
    }
    /* h4 to h6 look as the view shows them, which is as its third level. */
    for (const gchar *tag : {"h4", "h5", "h6"})
        for (const auto &[name, colour] : std::vector(style.tag_colours))
            if (name == "h3")
                style.tag_colours.emplace_back(tag, colour);
    style.code_background = tag_colour(table, "code_block", "paragraph-background");
    if (style.code_background.empty())
        style.code_background = "#f2f2f2";
    // The tag table belongs to the scratch buffer, so the buffer goes only after the last
    // tag_colour call.
    if (scratch != nullptr)
        g_object_unref(scratch);
    return style;
}

// The order matters: the source is made valid UTF-8 and normalized, md4c renders that text, the
// ids are taken from the same text, and rewrite_markup edits the result before the head and body
// go round it. A NULL source counts as empty text.
std::string print_html_document(const gchar *source, const gchar *document_path,
                                const gchar *out_dir, gboolean embed_pictures,
                                const PrintHtmlStyle &style)
{
    g_autofree gchar *repaired = g_utf8_make_valid(source != nullptr ? source : "", -1);
    g_autofree gchar *normalized_text = markdown_normalize_source(repaired);
    const std::string normalized = normalized_text;
    HtmlOutput html{normalized, {}};
    md_html(normalized.data(), static_cast<MD_SIZE>(normalized.size()), on_html_output, &html,
            kPrintParserFlags, MD_HTML_FLAG_XHTML);
    const std::vector<std::string> ids = heading_ids(normalized);
    /* md4c encodes a reference to a surrogate as such, which is no UTF-8. */
    g_autofree gchar *valid = g_utf8_make_valid(html.out.c_str(), static_cast<gssize>(html.out.size()));
    const std::string body = rewrite_markup(valid, {ids, document_path, out_dir, embed_pictures});

    g_autofree gchar *base = document_path != nullptr ? g_path_get_basename(document_path)
                                                       : g_strdup("document");
    std::string title;
    // A file name may hold "<" or "&", which would break the page when it is read as XHTML.
    append_escaped(title, base);
    // The policy admits pictures from data:, file: and network addresses and the inline style, and
    // blocks other loads and scripts. A new kind of resource in the page would need an entry of
    // its own.
    return "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
           "<meta charset=\"utf-8\" />\n<title>" + title + "</title>\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "img-src data: file: *; style-src 'unsafe-inline'\" />\n<style>\n" +
           stylesheet(style) + "</style>\n</head>\n<body>\n" + body + "</body>\n</html>\n";
}

// Linked pictures are addressed from the output's directory, so a page moved later loses them
// unless they move along; embedded ones travel with it. Returns FALSE with error set when writing
// fails.
gboolean print_html_write(const gchar *source, const gchar *document_path, const gchar *out_path,
                          gboolean embed_pictures, const PrintHtmlStyle &style, GError **error)
{
    g_autofree gchar *out_dir = g_path_get_dirname(out_path);
    const std::string html =
        print_html_document(source, document_path, out_dir, embed_pictures, style);
    /* GLib writes a file beside it and renames that over it. */
    return g_file_set_contents(out_path, html.data(), static_cast<gssize>(html.size()), error);
}

// Exports without a view: the NULL given to print_html_style selects the default page colours and
// the scratch buffer's tags.
gboolean velto_export_html_to_file(const gchar *source, const gchar *document_path,
                                   const gchar *out_path, gboolean embed_pictures, GError **error)
{
    return print_html_write(source, document_path, out_path, embed_pictures,
                            print_html_style(nullptr), error);
}
