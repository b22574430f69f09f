// SPDX-License-Identifier: GPL-3.0-or-later
#include "search.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "markdown.h"

namespace {

/* What the buffer's text holds where a child anchor or a picture sits. */

struct GFreeDeleter {
    void operator()(gchar *p) const { g_free(p); }
};

} // namespace

const SearchCaseFolder::Folded &SearchCaseFolder::fold(gunichar ch)
{
    auto [it, inserted] = cache_.try_emplace(ch);
    if (inserted) {
        gchar utf8[6];
        it->second.text = fold_text(utf8, g_unichar_to_utf8(ch, utf8));
        it->second.chars = static_cast<gint>(g_utf8_strlen(it->second.text.c_str(), -1));
        it->second.starter =
            g_unichar_combining_class(g_utf8_get_char(it->second.text.c_str())) == 0;
    }
    return it->second;
}

std::string SearchCaseFolder::fold_text(const gchar *text, gssize len)
{
    g_autofree gchar *folded = g_utf8_casefold(text, len);
    g_autofree gchar *normal = g_utf8_normalize(folded, -1, G_NORMALIZE_NFD);
    return normal != nullptr ? std::string(normal) : std::string();
}

/* The buffer's whole text taken once, hidden text and object characters included. */
struct SearchText {
    std::unique_ptr<gchar, GFreeDeleter> text;
    gint length = 0;
    std::vector<gint> line_starts; /* first offset of every line, then `length` */
    /* The search reads a line and those that follow it across inserted breaks as one stretch:
     * the first offset of every stretch, then `length`. */
    std::vector<gint> stretch_starts;
    std::vector<gint> breaks;  /* the inserted line breaks, ascending */
    std::vector<gint> skipped; /* those and the child anchors and pictures, ascending */
};

namespace {

/* Where GTK's search would look from some offset on: the rest of a stretch without its objects
 * and inserted breaks. Built once per stretch, so that every further match in a long one reuses
 * the folded text. */
struct Haystack {
    gsize stretch = G_MAXSIZE;
    gint origin = 0;                    /* buffer offset of the first character */
    const gchar *stretch_end = nullptr; /* where the stretch ends in the buffer's text */
    std::string owned;                  /* the text, when characters had to be cut out */
    std::string_view text;
    bool ascii = true;
    std::string folded;              /* the whole haystack folded */
    /* Only for text beyond ASCII, one entry per character plus one: */
    std::vector<gint> text_bytes;    /* byte offset in `text` */
    std::vector<gint> folded_bytes;  /* byte offset in `folded` where the character's fold starts */
    std::vector<gint> folded_chars;  /* character offset in `folded`, likewise */
    std::vector<bool> starter;
};

struct TextCursor {
    const gchar *p;
    gint offset;
};

} // namespace

void SearchTextDeleter::operator()(SearchText *text) const
{
    delete text;
}

gint search_text_line_at(const SearchText &text, gint offset)
{
    auto after = std::upper_bound(text.line_starts.begin(), text.line_starts.end() - 1, offset);
    return static_cast<gint>(after - text.line_starts.begin()) - 1;
}

gint search_text_line_count(const SearchText &text)
{
    return static_cast<gint>(text.line_starts.size()) - 1;
}

/* GTK's lines end after "\n", "\r\n", a lone "\r" and U+2029, the paragraph boundaries Pango
 * finds when the text goes in. One pass over the bytes finds them, the object characters and
 * which of the breaks the renderer reported hold the "\n" it put in; walking GTK's own lines
 * took longer than reading the text. */
static void index_text(SearchText &bt, std::vector<gint> &object_chars,
                       const std::vector<gint> &reported_breaks)
{
    const auto *p = reinterpret_cast<const guchar *>(bt.text.get());
    auto reported = reported_breaks.begin();
    bt.line_starts.assign(1, 0);
    for (gint offset = 0; *p != 0; offset++) {
        if (*p < 0x80) {
            if (*p == '\n' || (*p == '\r' && p[1] != '\n'))
                bt.line_starts.push_back(offset + 1);
            if (*p == '\n') {
                reported = std::lower_bound(reported, reported_breaks.end(), offset);
                if (reported != reported_breaks.end() && *reported == offset)
                    bt.breaks.push_back(offset);
            }
            p++;
            continue;
        }
        if (p[0] == 0xE2 && p[1] == 0x80 && p[2] == 0xA9)
            bt.line_starts.push_back(offset + 1);
        else if (p[0] == 0xEF && p[1] == 0xBF && p[2] == 0xBC)
            object_chars.push_back(offset);
        p += g_utf8_skip[*p];
    }
    bt.line_starts.push_back(bt.length);
}

/* GTK's own idea of lines, one line at a time: for a buffer whose lines the pass above does not
 * count as GTK does. */
static void index_lines_with_gtk(SearchText &bt, GtkTextBuffer *buffer)
{
    GtkTextIter line;
    gtk_text_buffer_get_start_iter(buffer, &line);
    bt.line_starts.clear();
    gint line_start = 0;
    do {
        bt.line_starts.push_back(line_start);
        line_start += gtk_text_iter_get_chars_in_line(&line);
    } while (gtk_text_iter_forward_line(&line));
    bt.line_starts.push_back(bt.length);
}

static bool is_inserted_break(const SearchText &bt, gint offset)
{
    return std::binary_search(bt.breaks.begin(), bt.breaks.end(), offset);
}

/* A line that follows an inserted break goes on the stretch before it. */
static void join_stretches(SearchText &bt)
{
    bt.stretch_starts.clear();
    for (auto start = bt.line_starts.begin(); start + 1 != bt.line_starts.end(); ++start) {
        if (start == bt.line_starts.begin() || !is_inserted_break(bt, *start - 1))
            bt.stretch_starts.push_back(*start);
    }
    bt.stretch_starts.push_back(bt.length);
}

SearchTextPtr search_read_text(GtkTextBuffer *buffer, std::vector<SearchTable> *tables)
{
    SearchTextPtr owned(new SearchText);
    SearchText &bt = *owned;
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    bt.text.reset(gtk_text_buffer_get_slice(buffer, &start, &end, TRUE));
    bt.length = gtk_text_iter_get_offset(&end);

    /* The search treats each stretch of lines as one haystack. */
    std::vector<gint> object_chars;
    index_text(bt, object_chars, markdown_inserted_breaks(buffer));
    if (search_text_line_count(bt) != gtk_text_buffer_get_line_count(buffer))
        index_lines_with_gtk(bt, buffer);
    join_stretches(bt);

    /* GTK's search skips anchors and pictures, so the haystacks leave them out; a U+FFFC typed
     * into the document is text like any other. The pass above found the characters anyway,
     * and the buffer need not have been rendered. */
    std::vector<gint> objects;
    for (const gint offset : object_chars) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
        if (gtk_text_iter_get_child_anchor(&at) != nullptr ||
            gtk_text_iter_get_pixbuf(&at) != nullptr)
            objects.push_back(offset);
    }
    std::merge(objects.begin(), objects.end(), bt.breaks.begin(), bt.breaks.end(),
               std::back_inserter(bt.skipped));
    if (tables == nullptr)
        return owned;
    for (const OrvaneRenderedAnchor &rendered : markdown_rendered_anchors(buffer)) {
        GtkTextChildAnchor *anchor = rendered.anchor;
        if (gtk_text_child_anchor_get_deleted(anchor) ||
            g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) == nullptr)
            continue;
        auto *index = static_cast<const OrvaneTableSearchIndex *>(
            g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_SEARCH_INDEX_DATA));
        if (index != nullptr)
            tables->push_back({static_cast<GtkTextChildAnchor *>(g_object_ref(anchor)), index});
    }
    return owned;
}

static void build_haystack(Haystack &hay, const SearchText &bt, gsize stretch, const TextCursor &at,
                           SearchCaseFolder &folder)
{
    hay.stretch = stretch;
    hay.origin = at.offset;
    const gint stretch_end = bt.stretch_starts[stretch + 1];
    const gchar *end = g_utf8_offset_to_pointer(at.p, stretch_end - at.offset);
    hay.stretch_end = end;
    auto first = std::lower_bound(bt.skipped.begin(), bt.skipped.end(), at.offset);
    auto last = std::lower_bound(first, bt.skipped.end(), stretch_end);
    if (first == last) {
        hay.text = std::string_view(at.p, static_cast<gsize>(end - at.p));
    } else {
        hay.owned.clear();
        const gchar *from = at.p;
        gint from_offset = at.offset;
        for (auto skip = first; skip != last; ++skip) {
            const gchar *p = g_utf8_offset_to_pointer(from, *skip - from_offset);
            hay.owned.append(from, static_cast<gsize>(p - from));
            from = g_utf8_next_char(p);
            from_offset = *skip + 1;
        }
        hay.owned.append(from, static_cast<gsize>(end - from));
        hay.text = hay.owned;
    }

    hay.ascii = std::all_of(hay.text.begin(), hay.text.end(),
                            [](gchar c) { return static_cast<guchar>(c) < 0x80; });
    if (hay.ascii) {
        hay.folded.assign(hay.text);
        for (gchar &c : hay.folded) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<gchar>(c - 'A' + 'a');
        }
        return;
    }
    hay.folded = SearchCaseFolder::fold_text(hay.text.data(), static_cast<gssize>(hay.text.size()));
    hay.text_bytes.clear();
    hay.folded_bytes.clear();
    hay.folded_chars.clear();
    hay.starter.clear();
    gint bytes = 0;
    gint chars = 0;
    for (const gchar *p = hay.text.data(), *stop = p + hay.text.size(); p < stop;
         p = g_utf8_next_char(p)) {
        hay.text_bytes.push_back(static_cast<gint>(p - hay.text.data()));
        hay.folded_bytes.push_back(bytes);
        hay.folded_chars.push_back(chars);
        const gunichar ch = g_utf8_get_char(p);
        if (ch < 0x80) {
            bytes++;
            chars++;
            hay.starter.push_back(true);
        } else {
            const SearchCaseFolder::Folded &f = folder.fold(ch);
            bytes += static_cast<gint>(f.text.size());
            chars += f.chars;
            hay.starter.push_back(f.starter);
        }
    }
    hay.text_bytes.push_back(static_cast<gint>(hay.text.size()));
    hay.folded_bytes.push_back(bytes);
    hay.folded_chars.push_back(chars);
}

/* Searches the haystack from its character `p` on. Returns how many of its characters precede
 * the match, counted as GTK counts them, or -1. */
static gint find_in_haystack(const Haystack &hay, gint p, std::string_view needle)
{
    const auto length = static_cast<gint>(hay.ascii ? hay.text.size() : hay.text_bytes.size() - 1);
    if (p >= length)
        return -1;
    std::string_view folded;
    std::string refolded;
    if (hay.ascii) {
        folded = std::string_view(hay.folded).substr(static_cast<gsize>(p));
    } else if (hay.starter[static_cast<gsize>(p)]) {
        /* Decomposition cannot reorder marks across a base character, so from one on the
         * folded rest of the line is a tail of the folded line. */
        folded = std::string_view(hay.folded).substr(static_cast<gsize>(hay.folded_bytes[p]));
    } else {
        const gchar *rest = hay.text.data() + hay.text_bytes[p];
        refolded = SearchCaseFolder::fold_text(rest, static_cast<gssize>(hay.text.size()) -
                                                         hay.text_bytes[p]);
        folded = refolded;
    }
    /* A match must not end inside a character: the one after it may not be a mark. */
    for (gsize at = folded.find(needle); at != std::string_view::npos;
         at = folded.find(needle, at + 1)) {
        const gsize after = at + needle.size();
        if (after == folded.size() || !g_unichar_ismark(g_utf8_get_char(folded.data() + after))) {
            return hay.ascii ? static_cast<gint>(at)
                             : static_cast<gint>(g_utf8_strlen(folded.data(),
                                                               static_cast<gssize>(at)));
        }
    }
    return -1;
}

/* GTK moves from a folded position back to the text one character at a time, each counting
 * as many positions as its own fold has. */
static gint haystack_chars_before(const Haystack &hay, gint p, gint folded_index)
{
    if (hay.ascii)
        return folded_index;
    const auto length = static_cast<gint>(hay.text_bytes.size() - 1);
    gint q = p;
    for (gint left = folded_index; left > 0 && q < length; q++)
        left -= hay.folded_chars[q + 1] - hay.folded_chars[q];
    return q - p;
}

/* Whether the search reads past the character at the cursor as if it were not there. */
static bool steps_over(const SearchText &bt, const TextCursor &cursor, gunichar ch)
{
    return ch == ORVANE_ANCHOR_CHAR || (ch == '\n' && is_inserted_break(bt, cursor.offset));
}

static void step(TextCursor &cursor)
{
    cursor.p = g_utf8_next_char(cursor.p);
    cursor.offset++;
}

/* Steps over `count` characters of the buffer; object characters and inserted breaks do not
 * count. A match starts after the breaks in front of it, on the text the reader sees. */
static void advance_text_chars(const SearchText &bt, TextCursor &cursor, gint count)
{
    while (count > 0 && cursor.offset < bt.length) {
        if (!steps_over(bt, cursor, g_utf8_get_char(cursor.p)))
            count--;
        step(cursor);
    }
    while (cursor.offset < bt.length && *cursor.p == '\n' && is_inserted_break(bt, cursor.offset))
        step(cursor);
}

/* Steps over a match of `count` folded characters; each buffer character uses up its own
 * folded width, object characters and inserted breaks none. */
static void advance_match_chars(const SearchText &bt, TextCursor &cursor, gint count,
                                SearchCaseFolder &folder)
{
    while (count > 0 && cursor.offset < bt.length) {
        const gunichar ch = g_utf8_get_char(cursor.p);
        if (!steps_over(bt, cursor, ch))
            count -= folder.width(ch);
        step(cursor);
    }
}

static gint skipped_between(const SearchText &bt, gint from, gint to)
{
    return static_cast<gint>(std::lower_bound(bt.skipped.begin(), bt.skipped.end(), to) -
                             std::lower_bound(bt.skipped.begin(), bt.skipped.end(), from));
}

/* A query over several lines matches line by line; GTK's own search does that, and no one
 * types such a query into a one-line entry often enough to need anything faster. */
static std::vector<SearchHit> find_multiline_hits(GtkTextBuffer *buffer, const gchar *query)
{
    std::vector<SearchHit> hits;
    const auto flags =
        static_cast<GtkTextSearchFlags>(GTK_TEXT_SEARCH_TEXT_ONLY | GTK_TEXT_SEARCH_CASE_INSENSITIVE);
    GtkTextIter from;
    GtkTextIter limit;
    GtkTextIter match_start;
    GtkTextIter match_end;
    gtk_text_buffer_get_bounds(buffer, &from, &limit);
    while (gtk_text_iter_forward_search(&from, query, flags, &match_start, &match_end, &limit)) {
        hits.push_back({gtk_text_iter_get_offset(&match_start), gtk_text_iter_get_offset(&match_end)});
        from = match_end;
    }
    return hits;
}

/* The same hits as gtk_text_iter_forward_search from each match's end on, in the text without
 * its inserted breaks, and without GTK's cost: GTK takes and folds the rest of the line again for
 * every match, which makes a table's hidden text, one long line, quadratic. Here each stretch is
 * taken and folded once. */
struct SearchScan::State {
    const SearchText &bt;
    SearchCaseFolder &folder;
    std::string needle;
    gint needle_chars = 0;
    Haystack hay;
    TextCursor cursor;
    gsize stretch = 0;
    /* A query over several lines is searched by GTK at once; its hits wait here. */
    std::vector<SearchHit> multiline;
    gsize next_multiline = 0;
    bool use_multiline = false;

    State(const SearchText &text, SearchCaseFolder &f)
        : bt(text), folder(f), cursor{text.text.get(), 0} {}

    bool next(SearchHit *hit);
};

bool SearchScan::State::next(SearchHit *hit)
{
    if (use_multiline) {
        if (next_multiline >= multiline.size())
            return false;
        *hit = multiline[next_multiline++];
        return true;
    }
    if (needle.empty())
        return false;
    while (cursor.offset < bt.length) {
        while (bt.stretch_starts[stretch + 1] <= cursor.offset)
            stretch++;
        if (hay.stretch != stretch)
            build_haystack(hay, bt, stretch, cursor, folder);
        const gint p = cursor.offset - hay.origin - skipped_between(bt, hay.origin, cursor.offset);
        const gint folded_index = find_in_haystack(hay, p, needle);
        if (folded_index < 0) {
            cursor.p = hay.stretch_end;
            cursor.offset = bt.stretch_starts[stretch + 1];
            continue;
        }
        advance_text_chars(bt, cursor, haystack_chars_before(hay, p, folded_index));
        const gint start = cursor.offset;
        advance_match_chars(bt, cursor, needle_chars, folder);
        *hit = {start, cursor.offset};
        return true;
    }
    return false;
}

SearchScan::SearchScan(GtkTextBuffer *buffer, const SearchText &text, const gchar *query,
                       SearchCaseFolder &folder)
    : state_(std::make_unique<State>(text, folder))
{
    if (strchr(query, '\n') != nullptr) {
        state_->use_multiline = true;
        state_->multiline = find_multiline_hits(buffer, query);
        return;
    }
    state_->needle = SearchCaseFolder::fold_text(query, -1);
    state_->needle_chars = static_cast<gint>(g_utf8_strlen(state_->needle.c_str(), -1));
}

SearchScan::~SearchScan() = default;

bool SearchScan::next(SearchHit *hit)
{
    return state_->next(hit);
}

std::vector<SearchHit> search_find_hits(GtkTextBuffer *buffer, const gchar *query)
{
    if (buffer == nullptr || query == nullptr || *query == '\0')
        return {};
    SearchCaseFolder folder;
    const SearchTextPtr text = search_read_text(buffer, nullptr);
    std::vector<SearchHit> hits;
    SearchScan scan(buffer, *text, query, folder);
    for (SearchHit hit; scan.next(&hit);)
        hits.push_back(hit);
    return hits;
}
