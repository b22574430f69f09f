#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app.h"
#include "config.h"
#include "editor.h"
#include "markdown.h"

/* ---- Find in document ------------------------------------------------------------------- */

namespace {

/* What the buffer's text holds where a child anchor or a picture sits. */
constexpr gunichar object_char = 0xFFFC;
constexpr gsize object_char_bytes = 3;
constexpr gdouble search_scroll_margin = 0.2;
constexpr gdouble cell_scroll_left = 16.0;
constexpr gdouble cell_scroll_top_fraction = 0.25;
/* After the render idle, which places the table widgets the recompute marks. */
constexpr gint search_refresh_priority = G_PRIORITY_LOW + 1;
constexpr const gchar *search_target_mark = "orvane-search-target";
/* Every match run in a line makes the next one dearer, so a word repeated through one long line
 * held the window for the square of its count. Matches past this many in a line are still found
 * and visited, only not all marked at once. */
constexpr guint max_match_runs_per_line = 500;

struct FoldedChar {
    std::string text; /* case-folded, then canonically decomposed */
    gint chars;
    bool starter; /* its first character has combining class 0 */
};

/* Case folding the way GTK's text search does it: g_utf8_casefold, then NFD. Characters repeat
 * a lot in a document, so each is folded once. */
class CaseFolder {
public:
    const FoldedChar &fold(gunichar ch)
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

    /* How many characters GTK counts for `ch` once folded. */
    gint width(gunichar ch) { return ch < 0x80 ? 1 : fold(ch).chars; }

    static std::string fold_text(const gchar *text, gssize len)
    {
        g_autofree gchar *folded = g_utf8_casefold(text, len);
        g_autofree gchar *normal = g_utf8_normalize(folded, -1, G_NORMALIZE_NFD);
        return normal != nullptr ? std::string(normal) : std::string();
    }

private:
    std::unordered_map<gunichar, FoldedChar> cache_;
};

struct GFreeDeleter {
    void operator()(gchar *p) const { g_free(p); }
};

/* The buffer's whole text taken once, hidden text and object characters included. */
struct BufferText {
    std::unique_ptr<gchar, GFreeDeleter> text;
    gint length = 0;
    std::vector<gint> line_starts; /* first offset of every line, then `length` */
    std::vector<gint> objects;     /* offsets of child anchors and pictures, ascending */
};

/* A table whose hidden text the last recompute saw. */
struct SearchTable {
    /* One reference: a render deletes the anchor, and the pointer must still be safe to ask. */
    GtkTextChildAnchor *anchor;
    const OrvaneTableSearchIndex *index; /* owned by the anchor */
};

/* Where GTK's search would look from some offset on: the rest of a line without its objects.
 * Built once per line, so that every further match in a long line reuses the folded text. */
struct LineHaystack {
    gsize line = G_MAXSIZE;
    gint origin = 0;                 /* buffer offset of the first character */
    const gchar *line_end = nullptr; /* where the line ends in the buffer's text */
    std::string owned;               /* the text, when objects had to be cut out */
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

struct VeltoSearchState {
    guint refresh_id;          /* the recompute folded from one render */
    gboolean refresh_scrolls;  /* FALSE after a reload, whose scroll restore must win */
    std::vector<SearchTable> tables;
    CaseFolder folder;
};

static void release_search_tables(VeltoSearchState *state)
{
    for (const SearchTable &table : state->tables)
        g_object_unref(table.anchor);
    state->tables.clear();
}

static BufferText read_buffer_text(GtkTextBuffer *buffer, std::vector<SearchTable> *tables)
{
    BufferText bt;
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    bt.text.reset(gtk_text_buffer_get_slice(buffer, &start, &end, TRUE));
    bt.length = gtk_text_iter_get_offset(&end);

    /* GTK's own idea of lines: the search treats each line as one haystack. */
    GtkTextIter line = start;
    gint line_start = 0;
    do {
        bt.line_starts.push_back(line_start);
        line_start += gtk_text_iter_get_chars_in_line(&line);
    } while (gtk_text_iter_forward_line(&line));
    bt.line_starts.push_back(bt.length);

    const gchar *text = bt.text.get();
    const gchar *counted = text;
    gint offset = 0;
    for (const gchar *found = strstr(text, "\xEF\xBF\xBC"); found != nullptr;
         found = strstr(found + object_char_bytes, "\xEF\xBF\xBC")) {
        offset += static_cast<gint>(g_utf8_strlen(counted, found - counted));
        counted = found;
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&at);
        /* A U+FFFC typed into the document is text like any other. */
        if (anchor == nullptr && gtk_text_iter_get_pixbuf(&at) == nullptr)
            continue;
        bt.objects.push_back(offset);
        if (anchor == nullptr || tables == nullptr ||
            g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA) == nullptr)
            continue;
        auto *index = static_cast<const OrvaneTableSearchIndex *>(
            g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_SEARCH_INDEX_DATA));
        if (index != nullptr)
            tables->push_back({static_cast<GtkTextChildAnchor *>(g_object_ref(anchor)), index});
    }
    return bt;
}

static void build_line_haystack(LineHaystack &hay, const BufferText &bt, gsize line,
                                const TextCursor &at, CaseFolder &folder)
{
    hay.line = line;
    hay.origin = at.offset;
    const gint line_end = bt.line_starts[line + 1];
    const gchar *end = g_utf8_offset_to_pointer(at.p, line_end - at.offset);
    hay.line_end = end;
    auto first = std::lower_bound(bt.objects.begin(), bt.objects.end(), at.offset);
    auto last = std::lower_bound(first, bt.objects.end(), line_end);
    if (first == last) {
        hay.text = std::string_view(at.p, static_cast<gsize>(end - at.p));
    } else {
        hay.owned.clear();
        const gchar *from = at.p;
        gint from_offset = at.offset;
        for (auto object = first; object != last; ++object) {
            const gchar *p = g_utf8_offset_to_pointer(from, *object - from_offset);
            hay.owned.append(from, static_cast<gsize>(p - from));
            from = p + object_char_bytes;
            from_offset = *object + 1;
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
    hay.folded = CaseFolder::fold_text(hay.text.data(), static_cast<gssize>(hay.text.size()));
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
            const FoldedChar &f = folder.fold(ch);
            bytes += static_cast<gint>(f.text.size());
            chars += f.chars;
            hay.starter.push_back(f.starter);
        }
    }
    hay.text_bytes.push_back(static_cast<gint>(hay.text.size()));
    hay.folded_bytes.push_back(bytes);
    hay.folded_chars.push_back(chars);
}

static gboolean is_mark(gunichar ch)
{
    const GUnicodeType type = g_unichar_type(ch);
    return type == G_UNICODE_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK ||
           type == G_UNICODE_NON_SPACING_MARK;
}

/* Searches the haystack from its character `p` on. Returns how many of its characters precede
 * the match, counted as GTK counts them, or -1. */
static gint find_in_haystack(const LineHaystack &hay, gint p, std::string_view needle)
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
        refolded = CaseFolder::fold_text(rest, static_cast<gssize>(hay.text.size()) -
                                                   hay.text_bytes[p]);
        folded = refolded;
    }
    /* A match must not end inside a character: the one after it may not be a mark. */
    for (gsize at = folded.find(needle); at != std::string_view::npos;
         at = folded.find(needle, at + 1)) {
        const gsize after = at + needle.size();
        if (after == folded.size() || !is_mark(g_utf8_get_char(folded.data() + after))) {
            return hay.ascii ? static_cast<gint>(at)
                             : static_cast<gint>(g_utf8_strlen(folded.data(),
                                                               static_cast<gssize>(at)));
        }
    }
    return -1;
}

/* GTK moves from a folded position back to the text one character at a time, each counting
 * as many positions as its own fold has. */
static gint haystack_chars_before(const LineHaystack &hay, gint p, gint folded_index)
{
    if (hay.ascii)
        return folded_index;
    const auto length = static_cast<gint>(hay.text_bytes.size() - 1);
    gint q = p;
    for (gint left = folded_index; left > 0 && q < length; q++)
        left -= hay.folded_chars[q + 1] - hay.folded_chars[q];
    return q - p;
}

/* Steps over `count` characters of the buffer; object characters do not count. */
static void advance_text_chars(TextCursor &cursor, gint count, gint length)
{
    while (count > 0 && cursor.offset < length) {
        if (g_utf8_get_char(cursor.p) != object_char)
            count--;
        cursor.p = g_utf8_next_char(cursor.p);
        cursor.offset++;
    }
}

/* Steps over a match of `count` folded characters; each buffer character uses up its own
 * folded width, object characters none. */
static void advance_match_chars(TextCursor &cursor, gint count, gint length, CaseFolder &folder)
{
    while (count > 0 && cursor.offset < length) {
        const gunichar ch = g_utf8_get_char(cursor.p);
        if (ch != object_char)
            count -= folder.width(ch);
        cursor.p = g_utf8_next_char(cursor.p);
        cursor.offset++;
    }
}

static gint objects_between(const BufferText &bt, gint from, gint to)
{
    return static_cast<gint>(std::lower_bound(bt.objects.begin(), bt.objects.end(), to) -
                             std::lower_bound(bt.objects.begin(), bt.objects.end(), from));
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

/* The same hits as gtk_text_iter_forward_search from each match's end on, without its cost:
 * GTK takes and folds the rest of the line again for every match, which makes a table's hidden
 * text, one long line, quadratic. Here each line is taken and folded once. */
static std::vector<SearchHit> find_hits(const BufferText &bt, const gchar *query,
                                        CaseFolder &folder)
{
    std::vector<SearchHit> hits;
    const std::string needle = CaseFolder::fold_text(query, -1);
    if (needle.empty())
        return hits;
    const auto needle_chars = static_cast<gint>(g_utf8_strlen(needle.c_str(), -1));
    LineHaystack hay;
    TextCursor cursor{bt.text.get(), 0};
    gsize line = 0;
    while (cursor.offset < bt.length) {
        while (bt.line_starts[line + 1] <= cursor.offset)
            line++;
        if (hay.line != line)
            build_line_haystack(hay, bt, line, cursor, folder);
        const gint p = cursor.offset - hay.origin - objects_between(bt, hay.origin, cursor.offset);
        const gint folded_index = find_in_haystack(hay, p, needle);
        if (folded_index < 0) {
            cursor.p = hay.line_end;
            cursor.offset = bt.line_starts[line + 1];
            continue;
        }
        advance_text_chars(cursor, haystack_chars_before(hay, p, folded_index), bt.length);
        const gint start = cursor.offset;
        advance_match_chars(cursor, needle_chars, bt.length, folder);
        hits.push_back({start, cursor.offset});
    }
    return hits;
}

static std::vector<SearchHit> find_search_hits(GtkTextBuffer *buffer, const gchar *query,
                                               CaseFolder &folder,
                                               std::vector<SearchTable> *tables)
{
    BufferText bt = read_buffer_text(buffer, tables);
    if (strchr(query, '\n') != nullptr)
        return find_multiline_hits(buffer, query);
    return find_hits(bt, query, folder);
}

std::vector<SearchHit> velto_window_find_search_hits(GtkTextBuffer *buffer, const gchar *query)
{
    if (buffer == nullptr || query == nullptr || *query == '\0')
        return {};
    CaseFolder folder;
    return find_search_hits(buffer, query, folder, nullptr);
}

/* ---- Find: tags, cells and the bar ---- */

static GtkTextBuffer *search_buffer(VeltoWindow *self)
{
    return self != nullptr && self->editor != nullptr ? self->editor->buffer : nullptr;
}

static void ensure_search_tags(VeltoWindow *self)
{
    GtkTextBuffer *buffer = search_buffer(self);
    if (buffer == nullptr)
        return;
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    /* Created after the view's own vocabulary, and the current tag after the match tag, so
     * that their colours win where tags overlap. */
    for (const gchar *name : {"orvane_search_match", "orvane_search_current"}) {
        if (gtk_text_tag_table_lookup(table, name) == nullptr)
            gtk_text_buffer_create_tag(buffer, name, "weight", PANGO_WEIGHT_BOLD, nullptr);
    }
}

/* Removes a tag where it lies rather than over the whole buffer: removing a bold tag from a
 * range makes the view lay out that whole range again, whether the tag was there or not. */
static void remove_tag_everywhere(GtkTextBuffer *buffer, const gchar *name)
{
    GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
    if (tag == nullptr)
        return;
    std::vector<SearchHit> ranges;
    GtkTextIter iter;
    gtk_text_buffer_get_start_iter(buffer, &iter);
    if (!gtk_text_iter_starts_tag(&iter, tag) && !gtk_text_iter_forward_to_tag_toggle(&iter, tag))
        return;
    do {
        const gint start = gtk_text_iter_get_offset(&iter);
        gtk_text_iter_forward_to_tag_toggle(&iter, tag);
        ranges.push_back({start, gtk_text_iter_get_offset(&iter)});
    } while (gtk_text_iter_forward_to_tag_toggle(&iter, tag));
    /* Removing while walking would move the toggles under the walk. */
    for (const SearchHit &range : ranges) {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_offset(buffer, &start, range.start_offset);
        gtk_text_buffer_get_iter_at_offset(buffer, &end, range.end_offset);
        gtk_text_buffer_remove_tag(buffer, tag, &start, &end);
    }
}

static void apply_search_tag(GtkTextBuffer *buffer, const gchar *name, gint start_offset,
                             gint end_offset)
{
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, start_offset);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, end_offset);
    gtk_text_buffer_apply_tag_by_name(buffer, name, &start, &end);
}

/* The widget placed at a table anchor; NULL once the anchor left the buffer, because its widget
 * went with it. */
static GtkWidget *table_widget_of(GtkTextChildAnchor *anchor)
{
    if (anchor == nullptr || gtk_text_child_anchor_get_deleted(anchor))
        return nullptr;
    return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_WIDGET_DATA));
}

static std::vector<GtkWidget *> table_cells(GtkWidget *table_widget)
{
    std::vector<GtkWidget *> cells;
    if (!GTK_IS_CONTAINER(table_widget))
        return cells;
    GList *children = gtk_container_get_children(GTK_CONTAINER(table_widget));
    for (GList *l = children; l != nullptr; l = l->next) {
        /* The grid sits in a window of its own inside the table widget. */
        GtkWidget *grid = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data))
                                              : GTK_WIDGET(l->data);
        if (!GTK_IS_GRID(grid))
            continue;
        GList *grid_children = gtk_container_get_children(GTK_CONTAINER(grid));
        for (GList *c = grid_children; c != nullptr; c = c->next)
            cells.push_back(GTK_WIDGET(c->data));
        g_list_free(grid_children);
    }
    g_list_free(children);
    return cells;
}

static gint cell_data(GtkWidget *cell, const gchar *key)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(cell), key));
}

static GtkWidget *lookup_table_cell_widget(GtkWidget *table_widget, gint row, gint col)
{
    for (GtkWidget *cell : table_cells(table_widget)) {
        if (cell_data(cell, ORVANE_TABLE_CELL_ROW_DATA) == row &&
            cell_data(cell, ORVANE_TABLE_CELL_COL_DATA) == col)
            return cell;
    }
    return nullptr;
}

static void set_table_cell_highlight(GtkWidget *cell, gboolean match, gboolean current)
{
    if (cell == nullptr)
        return;
    GtkStyleContext *style = gtk_widget_get_style_context(cell);
    const struct {
        const gchar *name;
        gboolean on;
    } classes[] = {{"orvane-table-cell-match", match}, {"orvane-table-cell-current", current}};
    for (const auto &c : classes) {
        if (c.on)
            gtk_style_context_add_class(style, c.name);
        else
            gtk_style_context_remove_class(style, c.name);
    }
}

/* Only tables of the last recompute can carry the classes, so only they are visited. */
static void clear_table_search_highlight(VeltoWindow *self, gboolean clear_match,
                                         gboolean clear_current)
{
    if (self == nullptr || self->search_state == nullptr)
        return;
    for (const SearchTable &table : self->search_state->tables) {
        for (GtkWidget *cell : table_cells(table_widget_of(table.anchor))) {
            GtkStyleContext *style = gtk_widget_get_style_context(cell);
            if (clear_match)
                gtk_style_context_remove_class(style, "orvane-table-cell-match");
            if (clear_current)
                gtk_style_context_remove_class(style, "orvane-table-cell-current");
        }
    }
}

static gint64 cell_key(gint row, gint col)
{
    return (gint64{row} << 32) | static_cast<guint32>(col);
}

static void apply_table_search_match_highlight(VeltoWindow *self)
{
    if (self == nullptr || self->search_matches == nullptr)
        return;
    clear_table_search_highlight(self, TRUE, FALSE);
    /* Matches come in document order, so those of one table follow each other: its cells are
     * gathered once instead of searched once per match. */
    GtkTextChildAnchor *anchor = nullptr;
    std::unordered_map<gint64, GtkWidget *> cells;
    for (guint i = 0; i < self->search_matches->len; i++) {
        const auto &match = g_array_index(self->search_matches, SearchMatch, i);
        if (match.table_anchor == nullptr || match.table_row < 0 || match.table_col < 0)
            continue;
        if (match.table_anchor != anchor) {
            anchor = match.table_anchor;
            cells.clear();
            for (GtkWidget *cell : table_cells(table_widget_of(anchor))) {
                cells.try_emplace(cell_key(cell_data(cell, ORVANE_TABLE_CELL_ROW_DATA),
                                           cell_data(cell, ORVANE_TABLE_CELL_COL_DATA)),
                                  cell);
            }
        }
        if (auto found = cells.find(cell_key(match.table_row, match.table_col));
            found != cells.end())
            set_table_cell_highlight(found->second, TRUE, FALSE);
    }
}

static void resolve_table_match_location(VeltoWindow *self, gint start_offset, gint end_offset,
                                         GtkTextChildAnchor **out_anchor, gint *out_row,
                                         gint *out_col)
{
    if (self == nullptr || self->search_state == nullptr || start_offset >= end_offset)
        return;
    /* Hidden texts follow their anchors in document order and never overlap: the first one
     * ending after the match start is the only one the match can touch first. */
    const std::vector<SearchTable> &tables = self->search_state->tables;
    auto table = std::partition_point(tables.begin(), tables.end(), [&](const SearchTable &t) {
        return t.index->end_offset <= start_offset;
    });
    if (table == tables.end() || table->index->start_offset >= end_offset)
        return;
    *out_anchor = table->anchor;

    /* Cells lie in the hidden text in index order, one after another. */
    const GArray *cells = table->index->cells;
    const auto *first = reinterpret_cast<const OrvaneTableSearchCellRange *>(cells->data);
    const auto *last = first + cells->len;
    const auto *after_start =
        std::partition_point(first, last, [&](const OrvaneTableSearchCellRange &cell) {
            return cell.start_offset <= start_offset;
        });
    const OrvaneTableSearchCellRange *chosen = nullptr;
    if (after_start != first && start_offset < after_start[-1].end_offset) {
        chosen = after_start - 1;
    } else {
        const auto *after_end =
            std::partition_point(after_start, last, [&](const OrvaneTableSearchCellRange &cell) {
                return cell.start_offset < end_offset;
            });
        if (after_end != after_start)
            chosen = after_end - 1;
    }
    if (chosen != nullptr) {
        *out_row = chosen->row;
        *out_col = chosen->col;
    }
}

static void set_search_status(VeltoWindow *self, const gchar *text)
{
    if (self->lbl_search_status != nullptr)
        gtk_label_set_text(GTK_LABEL(self->lbl_search_status), text);
}

static void set_search_buttons_sensitive(VeltoWindow *self, gboolean sensitive)
{
    for (GtkWidget *button : {self->btn_search_prev, self->btn_search_next}) {
        if (button != nullptr)
            gtk_widget_set_sensitive(button, sensitive);
    }
}

/* Forgets the matches without touching the buffer, for when their text is already gone. */
static void forget_search_matches(VeltoWindow *self)
{
    if (self->search_matches != nullptr)
        g_array_set_size(self->search_matches, 0);
    self->search_current_index = -1;
    if (self->search_state != nullptr)
        release_search_tables(self->search_state);
    set_search_status(self, "");
    set_search_buttons_sensitive(self, FALSE);
}

static void clear_search_matches(VeltoWindow *self)
{
    GtkTextBuffer *buffer = search_buffer(self);
    if (buffer == nullptr)
        return;
    remove_tag_everywhere(buffer, "orvane_search_match");
    remove_tag_everywhere(buffer, "orvane_search_current");
    clear_table_search_highlight(self, TRUE, TRUE);
    forget_search_matches(self);
}

/* Scrolls through a mark: right after a render the lines are not measured yet, and a mark waits
 * for that where an iterator would use estimated heights. */
static void scroll_to_offset(VeltoWindow *self, gint offset)
{
    GtkTextBuffer *buffer = self->editor->buffer;
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_offset(buffer, &iter, offset);
    GtkTextMark *mark = gtk_text_buffer_get_mark(buffer, search_target_mark);
    if (mark == nullptr)
        mark = gtk_text_buffer_create_mark(buffer, search_target_mark, &iter, TRUE);
    else
        gtk_text_buffer_move_mark(buffer, mark, &iter);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(self->editor->text_view), mark,
                                 search_scroll_margin, FALSE, 0.0, 0.0);
}

static gboolean widget_is_allocated(GtkWidget *widget)
{
    /* GTK starts every widget at 1 x 1 until its first allocation; a cell is never that small. */
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    return allocation.width > 1 || allocation.height > 1;
}

static void scroll_adjustment_to(GtkAdjustment *adjustment, gdouble target)
{
    if (adjustment == nullptr)
        return;
    const gdouble max = std::max(0.0, gtk_adjustment_get_upper(adjustment) -
                                          gtk_adjustment_get_page_size(adjustment));
    gtk_adjustment_set_value(adjustment, std::clamp(target, 0.0, max));
}

static gboolean scroll_to_table_cell(VeltoWindow *self, GtkWidget *cell)
{
    if (self == nullptr || cell == nullptr || self->editor == nullptr ||
        self->editor->text_view == nullptr || self->scroll == nullptr)
        return FALSE;
    /* A cell whose line GTK has not laid out yet has no position to scroll to; the caller
     * then shows its table through a mark, which waits for the layout. */
    if (!widget_is_allocated(cell))
        return FALSE;
    gint x = 0;
    gint y = 0;
    if (!gtk_widget_translate_coordinates(cell, self->editor->text_view, 0, 0, &x, &y))
        return FALSE;
    auto *scroll = GTK_SCROLLED_WINDOW(self->scroll);
    GtkAdjustment *h = gtk_scrolled_window_get_hadjustment(scroll);
    GtkAdjustment *v = gtk_scrolled_window_get_vadjustment(scroll);
    if (h != nullptr)
        scroll_adjustment_to(h, gtk_adjustment_get_value(h) + x - cell_scroll_left);
    if (v != nullptr)
        scroll_adjustment_to(v, gtk_adjustment_get_value(v) + y -
                                    cell_scroll_top_fraction * gtk_adjustment_get_page_size(v));
    return TRUE;
}

static void jump_to_search_match(VeltoWindow *self, gint index, gboolean scroll_to_match)
{
    GtkTextBuffer *buffer = search_buffer(self);
    if (buffer == nullptr || self->search_matches == nullptr || index < 0 ||
        static_cast<guint>(index) >= self->search_matches->len)
        return;
    remove_tag_everywhere(buffer, "orvane_search_current");
    clear_table_search_highlight(self, FALSE, TRUE);

    const SearchMatch match = g_array_index(self->search_matches, SearchMatch, index);
    const gboolean has_cell = match.table_anchor != nullptr && match.table_row >= 0 &&
                              match.table_col >= 0;
    GtkWidget *cell = nullptr;
    if (has_cell) {
        cell = lookup_table_cell_widget(table_widget_of(match.table_anchor), match.table_row,
                                        match.table_col);
        set_table_cell_highlight(cell, TRUE, TRUE);
    } else {
        apply_search_tag(buffer, "orvane_search_current", match.start_offset, match.end_offset);
        GtkTextIter cursor;
        gtk_text_buffer_get_iter_at_offset(buffer, &cursor, match.start_offset);
        gtk_text_buffer_place_cursor(buffer, &cursor);
    }

    if (scroll_to_match && self->editor->text_view != nullptr) {
        if (match.table_anchor == nullptr) {
            scroll_to_offset(self, match.start_offset);
        } else if (cell == nullptr || !scroll_to_table_cell(self, cell)) {
            if (!gtk_text_child_anchor_get_deleted(match.table_anchor)) {
                GtkTextIter at;
                gtk_text_buffer_get_iter_at_child_anchor(buffer, &at, match.table_anchor);
                scroll_to_offset(self, gtk_text_iter_get_offset(&at));
            }
        }
    }

    self->search_current_index = index;
    g_autofree gchar *status = g_strdup_printf("%d/%u", index + 1, self->search_matches->len);
    set_search_status(self, status);
}

/* Every match gets the match tag. A table's hidden text is one line that is never drawn, and
 * GTK's cost per tag run grows with the runs already in a line, so the matches touching one
 * table share a single run from the first to the last. */
static void apply_match_tag(VeltoWindow *self)
{
    std::vector<SearchHit> runs;
    GtkTextChildAnchor *run_table = nullptr;
    for (guint i = 0; i < self->search_matches->len; i++) {
        const auto &match = g_array_index(self->search_matches, SearchMatch, i);
        if (match.table_anchor != nullptr && match.table_anchor == run_table)
            runs.back().end_offset = std::max(runs.back().end_offset, match.end_offset);
        else
            runs.push_back({match.start_offset, match.end_offset});
        run_table = match.table_anchor;
    }
    /* In document order, so that a crowded line keeps the marks of its start; one iterator
     * walks forward, since looking up each offset afresh would read a long line from its
     * start every time. */
    GtkTextBuffer *buffer = self->editor->buffer;
    std::vector<guint> runs_in_line(static_cast<gsize>(gtk_text_buffer_get_line_count(buffer)));
    std::vector<SearchHit> marked;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(buffer, &at);
    for (const SearchHit &run : runs) {
        gtk_text_iter_forward_chars(&at, run.start_offset - gtk_text_iter_get_offset(&at));
        guint &count = runs_in_line[static_cast<gsize>(gtk_text_iter_get_line(&at))];
        if (count < max_match_runs_per_line) {
            count++;
            marked.push_back(run);
        }
    }
    /* Back to front, which GTK takes less than half the time for in a long line. */
    for (auto run = marked.rbegin(); run != marked.rend(); ++run)
        apply_search_tag(buffer, "orvane_search_match", run->start_offset, run->end_offset);
}

static void recompute_search_matches(VeltoWindow *self, gboolean scroll_to_first)
{
    GtkTextBuffer *buffer = search_buffer(self);
    if (buffer == nullptr || self->search_entry == nullptr || self->search_matches == nullptr ||
        self->search_state == nullptr)
        return;
    g_autofree gchar *query = g_strdup(gtk_entry_get_text(GTK_ENTRY(self->search_entry)));
    clear_search_matches(self);
    if (query == nullptr || *query == '\0')
        return;
    ensure_search_tags(self);

    VeltoSearchState *state = self->search_state;
    const std::vector<SearchHit> hits =
        find_search_hits(buffer, query, state->folder, &state->tables);
    for (const SearchHit &hit : hits) {
        SearchMatch match{hit.start_offset, hit.end_offset, nullptr, -1, -1};
        resolve_table_match_location(self, hit.start_offset, hit.end_offset, &match.table_anchor,
                                     &match.table_row, &match.table_col);
        g_array_append_val(self->search_matches, match);
    }
    apply_match_tag(self);

    if (hits.empty()) {
        set_search_status(self, "0 matches");
        return;
    }
    set_search_buttons_sensitive(self, TRUE);
    apply_table_search_match_highlight(self);
    jump_to_search_match(self, 0, scroll_to_first);
}

static void update_search_matches(VeltoWindow *self)
{
    recompute_search_matches(self, TRUE);
}

static gboolean search_ui_revealed(VeltoWindow *self)
{
    return self->search_revealer != nullptr &&
           gtk_revealer_get_reveal_child(GTK_REVEALER(self->search_revealer));
}

static gboolean search_query_empty(VeltoWindow *self)
{
    const gchar *text = gtk_entry_get_text(GTK_ENTRY(self->search_entry));
    return text == nullptr || *text == '\0';
}

static gboolean on_search_refresh_idle(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    self->search_state->refresh_id = 0;
    if (search_ui_revealed(self) && !search_query_empty(self))
        recompute_search_matches(self, self->search_state->refresh_scrolls);
    else
        clear_search_matches(self);
    return G_SOURCE_REMOVE;
}

/* A render changes the buffer once per insertion; the matches follow once it is over. */
static void defer_search_refresh(VeltoWindow *self)
{
    VeltoSearchState *state = self->search_state;
    /* The matches point into text that is gone, and their anchors with it. */
    if (self->search_matches->len > 0 || !state->tables.empty())
        forget_search_matches(self);
    /* Set while the render runs; the restore of a reload comes before this idle and keeps
     * the reader where they were. */
    state->refresh_scrolls = !self->editor->preserve_scroll;
    if (state->refresh_id == 0)
        state->refresh_id =
            g_idle_add_full(search_refresh_priority, on_search_refresh_idle, self, nullptr);
}

static void show_search_ui(VeltoWindow *self)
{
    if (self == nullptr || self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), TRUE);
    gtk_widget_grab_focus(self->search_entry);
    gtk_editable_select_region(GTK_EDITABLE(self->search_entry), 0, -1);
    if (!search_query_empty(self))
        update_search_matches(self);
}

static void hide_search_ui(VeltoWindow *self)
{
    if (self == nullptr || self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
    gtk_entry_set_text(GTK_ENTRY(self->search_entry), "");
    clear_search_matches(self);
    velto_editor_focus(self->editor);
}

static void go_to_adjacent_match(VeltoWindow *self, gint step)
{
    if (self->search_matches == nullptr || self->search_matches->len == 0)
        return;
    const auto count = static_cast<gint>(self->search_matches->len);
    gint index = self->search_current_index + step;
    if (index < 0)
        index = count - 1;
    else if (index >= count)
        index = 0;
    jump_to_search_match(self, index, TRUE);
}

static void on_search_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    if (search_ui_revealed(self))
        hide_search_ui(self);
    else
        show_search_ui(self);
}

static void on_search_changed(GtkEditable *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        update_search_matches(self);
}

static void on_search_prev_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        go_to_adjacent_match(self, -1);
}

static void on_search_next_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        go_to_adjacent_match(self, 1);
}

static gboolean on_search_entry_key_press(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr || event == nullptr)
        return FALSE;
    /* Clearing 0x80 turns keypad Enter into Return. */
    if ((event->keyval & ~0x80u) == GDK_KEY_Return) {
        go_to_adjacent_match(self, (event->state & GDK_SHIFT_MASK) != 0 ? -1 : 1);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_Escape) {
        hide_search_ui(self);
        return TRUE;
    }
    return FALSE;
}

static void on_editor_buffer_changed(GtkTextBuffer *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr || self->editor == nullptr || self->search_state == nullptr ||
        !search_ui_revealed(self))
        return;
    if (self->editor->updating_tags)
        defer_search_refresh(self);
    else if (!search_query_empty(self))
        update_search_matches(self);
    else
        clear_search_matches(self);
}

static void free_search_state(VeltoWindow *self)
{
    if (self->search_state == nullptr)
        return;
    g_clear_handle_id(&self->search_state->refresh_id, g_source_remove);
    release_search_tables(self->search_state);
    delete self->search_state;
    self->search_state = nullptr;
}

/* ---- Theme stylesheet and zoom ------------------------------------------------------------ */

namespace {

struct Palette {
    const gchar *bg;
    const gchar *fg;
    const gchar *sel_bg;
    const gchar *search_match_bg;
    const gchar *search_match_fg;
    const gchar *search_current_bg;
    const gchar *search_current_fg;
};

constexpr Palette light_palette = {"#ffffff", "#111111", "#cfe3ff", "#fff3b0",
                                   "#111111", "#ffd166", "#111111"};
constexpr Palette dark_palette = {"#1e1e1e", "#e8e8e8", "#264f78", "#3e3a12",
                                  "#f4f4e8", "#66551f", "#f4f4e8"};
/* Follows the desktop theme through its named colours. */
constexpr Palette theme_palette = {"@theme_base_color",        "@theme_text_color",
                                   "@theme_selected_bg_color", "@theme_selected_bg_color",
                                   "@theme_selected_fg_color", "@theme_selected_bg_color",
                                   "@theme_selected_fg_color"};

#define STYLESHEET_TEMPLATE                                                                       \
    "textview {  font-family: '%s', 'Inter', 'Noto Sans', sans-serif;  font-size: %dpt;  "        \
    "padding: 0px;  background-color: %s;  color: %s;  caret-color: %s;}textview text {  "        \
    "background-color: %s;  color: %s;  caret-color: %s;}textview text selection {  "             \
    "background-color: %s;}scrolledwindow {  background-color: %s;  border: none;}window {  "    \
    "background-color: %s;}.orvane-table-cell {  background-color: %s;  border-style: solid;  "  \
    "border-width: 1px;  border-color: %s;}.orvane-table-header-cell {  background-color: %s;}"  \
    ".orvane-table-cell label {  color: %s;}.orvane-table-cell.orvane-table-cell-match {  "       \
    "background-color: %s;}.orvane-table-cell.orvane-table-cell-match label {  color: %s;}"       \
    ".orvane-table-cell.orvane-table-cell-current {  background-color: %s;}"                      \
    ".orvane-table-cell.orvane-table-cell-current label {  color: %s;}"

/* A size below 1 (an unparsable setting loads as 0) would make the text invisible. */
constexpr gint fallback_font_size = 16;
constexpr gint min_font_size = 8;
constexpr gint max_font_size = 48;

GtkCssProvider *css = nullptr;

const Palette &current_palette()
{
    if (g_strcmp0(config->theme, "light") == 0)
        return light_palette;
    if (g_strcmp0(config->theme, "dark") == 0)
        return dark_palette;
    return theme_palette;
}

/* Text tags take no "@name" references; those are looked up in the theme as the text view
 * sees it. NULL when the theme lacks the colour, which leaves the tag uncoloured. */
gchar *concrete_colour(GtkWidget *text_view, const gchar *colour)
{
    if (colour[0] != '@')
        return g_strdup(colour);
    GdkRGBA rgba;
    if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(text_view), colour + 1, &rgba))
        return nullptr;
    return gdk_rgba_to_string(&rgba);
}

} // namespace

static void update_search_tag_styles(VeltoWindow *self, const gchar *match_bg,
                                     const gchar *match_fg, const gchar *current_bg,
                                     const gchar *current_fg)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(self->editor->buffer);
    GtkWidget *text_view = self->editor->text_view;
    const struct {
        const gchar *tag;
        const gchar *bg;
        const gchar *fg;
    } styles[] = {{"orvane_search_match", match_bg, match_fg},
                  {"orvane_search_current", current_bg, current_fg}};
    for (const auto &style : styles) {
        GtkTextTag *tag = gtk_text_tag_table_lookup(table, style.tag);
        if (tag == nullptr)
            continue;
        g_autofree gchar *bg = concrete_colour(text_view, style.bg);
        g_autofree gchar *fg = concrete_colour(text_view, style.fg);
        g_object_set(tag, "background", bg, "foreground", fg, nullptr);
    }
}

gchar *velto_window_build_stylesheet(void)
{
    const Palette &p = current_palette();
    const gint size = config->font_size >= 1 ? config->font_size : fallback_font_size;
    /* The table roles share the view's colours and the border its selection colour. */
    return g_strdup_printf(STYLESHEET_TEMPLATE, config->font_family, size, p.bg, p.fg, p.fg, p.bg,
                           p.fg, p.fg, p.sel_bg, p.bg, p.bg, p.bg, p.sel_bg, p.bg, p.fg,
                           p.search_match_bg, p.search_match_fg, p.search_current_bg,
                           p.search_current_fg);
}

GtkCssProvider *velto_window_get_css_provider(void)
{
    return css;
}

void velto_window_apply_css(VeltoWindow *self)
{
    GdkScreen *screen = gdk_screen_get_default();
    if (css != nullptr) {
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
        g_clear_object(&css);
    }
    css = gtk_css_provider_new();
    g_autofree gchar *text = velto_window_build_stylesheet();
    gtk_css_provider_load_from_data(css, text, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    if (self == nullptr || self->editor == nullptr || self->editor->buffer == nullptr ||
        self->editor->text_view == nullptr)
        return;
    const Palette &p = current_palette();
    update_search_tag_styles(self, p.search_match_bg, p.search_match_fg, p.search_current_bg,
                             p.search_current_fg);
}

static gboolean on_text_view_scroll(GtkWidget *, GdkEventScroll *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return FALSE;
    if (event == nullptr || (event->state & GDK_CONTROL_MASK) == 0) {
        self->zoom_accumulator = 0.0;
        return FALSE;
    }
    gint step = 0;
    switch (event->direction) {
    case GDK_SCROLL_UP:
        step = 1;
        break;
    case GDK_SCROLL_DOWN:
        step = -1;
        break;
    case GDK_SCROLL_SMOOTH: {
        const gdouble acc = self->zoom_accumulator + event->delta_y;
        if (acc <= -1.0) {
            step = 1;
        } else if (acc >= 1.0) {
            step = -1;
        } else {
            self->zoom_accumulator = acc;
            return TRUE;
        }
        break;
    }
    default:
        return FALSE;
    }
    /* One event moves one point at most, however far a touchpad flicked. */
    self->zoom_accumulator = 0.0;
    /* Widened first: a font size read from the settings file can be anything. */
    const auto size = static_cast<gint>(
        std::clamp<gint64>(gint64{config->font_size} + step, min_font_size, max_font_size));
    if (size == config->font_size)
        return TRUE;
    config->font_size = size;
    velto_window_apply_css(self);
    return TRUE;
}

/* ---- Window geometry ---------------------------------------------------------------------- */

static gboolean geometry_debug_enabled(void)
{
    const gchar *value = g_getenv("ORVANE_DEBUG_GEOMETRY");
    if (value == nullptr)
        value = g_getenv("SOLLAN_DEBUG_GEOMETRY");
    return value != nullptr && *value != '\0' && g_strcmp0(value, "0") != 0;
}

/* The saved position is applied only when its corner lies on a monitor: a settings file from
 * another screen, or edited by hand, must not put the window where nobody can reach it. */
static void restore_saved_position(VeltoWindow *self)
{
    const gint x = config->window_x;
    const gint y = config->window_y;
    if (x < 0 || y < 0)
        return;
    GdkDisplay *display = gtk_widget_get_display(self->window);
    for (gint i = 0; i < gdk_display_get_n_monitors(display); i++) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (x >= area.x && x - area.x < area.width && y >= area.y && y - area.y < area.height) {
            gtk_window_move(GTK_WINDOW(self->window), x, y);
            return;
        }
    }
}

static gboolean on_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer)
{
    config->window_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    return FALSE;
}

static gboolean on_configure_event(GtkWidget *widget, GdkEventConfigure *event, gpointer)
{
    GdkWindow *gdk_window = gtk_widget_get_window(widget);
    const gboolean maximized =
        gdk_window != nullptr
            ? (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_MAXIMIZED) != 0
            : config->window_maximized;
    /* Keep the unmaximized geometry, the one to come back to. */
    if (maximized)
        return FALSE;

    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gint gtk_width = 0;
    gint gtk_height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &gtk_width, &gtk_height);
    config->window_x = x;
    config->window_y = y;
    config->window_width = gtk_width > 0 ? gtk_width : event->width;
    config->window_height = gtk_height > 0 ? gtk_height : event->height;

    if (!geometry_debug_enabled())
        return FALSE;
    if (gdk_window != nullptr) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk_window, &frame);
        g_printerr("Orvane configure: event=%dx%d gtk=%dx%d saved=%dx%d frame=%dx%d at (%d,%d)\n",
                   event->width, event->height, gtk_width, gtk_height, config->window_width,
                   config->window_height, frame.width, frame.height, x, y);
    } else {
        g_printerr("Orvane configure: event=%dx%d gtk=%dx%d saved=%dx%d at (%d,%d)\n", event->width,
                   event->height, gtk_width, gtk_height, config->window_width,
                   config->window_height, x, y);
    }
    g_printerr("Orvane saved: x=%d y=%d w=%d h=%d\n", config->window_x, config->window_y,
               config->window_width, config->window_height);
    return FALSE;
}

/* ---- Commands ----------------------------------------------------------------------------- */

static void show_error_dialog(VeltoWindow *self, const gchar *primary, const gchar *path)
{
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(self->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary);
    g_autofree gchar *name = g_filename_display_name(path);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", name);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

static void add_file_filter(GtkWidget *chooser, const gchar *name,
                            std::initializer_list<const gchar *> patterns)
{
    GtkFileFilter *filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name);
    for (const gchar *pattern : patterns)
        gtk_file_filter_add_pattern(filter, pattern);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
}

static void on_open_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr || self->window == nullptr)
        return;
    GtkWidget *chooser = gtk_file_chooser_dialog_new(
        "Open Markdown Document", GTK_WINDOW(self->window), GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    add_file_filter(chooser, "Markdown files (*.md, *.markdown)", {"*.md", "*.markdown"});
    add_file_filter(chooser, "All files", {"*"});
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        g_autofree gchar *filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (filename != nullptr && !velto_app_open_file(self->app, filename))
            show_error_dialog(self, "Failed to open document", filename);
    }
    gtk_widget_destroy(chooser);
}

static void on_refresh_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    const gchar *current = velto_app_get_current_path(self->app);
    if (current == nullptr || *current == '\0')
        return;
    /* Opening replaces the application's own string. */
    g_autofree gchar *path = g_strdup(current);
    if (!velto_app_open_file(self->app, path))
        show_error_dialog(self, "Failed to reload document", path);
}

void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris)
{
    if (self == nullptr || uris == nullptr)
        return;
    for (gchar **uri = uris; *uri != nullptr; uri++) {
        g_autofree gchar *filename = g_filename_from_uri(*uri, nullptr, nullptr);
        if (filename != nullptr)
            velto_app_open_file(self->app, filename);
    }
}

static void on_drag_data_received(GtkWidget *, GdkDragContext *context, gint, gint,
                                  GtkSelectionData *data, guint, guint time, gpointer user_data)
{
    g_auto(GStrv) uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) {
        gtk_drag_finish(context, FALSE, FALSE, time);
        return;
    }
    velto_window_open_dropped_uris(static_cast<VeltoWindow *>(user_data), uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

static void setup_file_drop_target(GtkWidget *widget, VeltoWindow *self)
{
    static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
    gtk_drag_dest_set(widget, GTK_DEST_DEFAULT_ALL, targets, G_N_ELEMENTS(targets),
                      GDK_ACTION_COPY);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), self);
}

static void close_toplevel(VeltoWindow *self)
{
    if (self->window != nullptr)
        gtk_window_close(GTK_WINDOW(self->window));
}

static void go_to_top(VeltoWindow *self)
{
    VeltoEditor *editor = self->editor;
    if (editor != nullptr && editor->buffer != nullptr && editor->text_view != nullptr) {
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(editor->buffer, &start);
        gtk_text_buffer_place_cursor(editor->buffer, &start);
        gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(editor->text_view), &start, 0.0, FALSE, 0.0,
                                     0.0);
    }
    if (self->scroll == nullptr)
        return;
    GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(self->scroll);
    for (GtkAdjustment *adjustment :
         {gtk_scrolled_window_get_hadjustment(scroll), gtk_scrolled_window_get_vadjustment(scroll)})
        gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
}

static gboolean on_key_press_event(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (event == nullptr || self == nullptr)
        return FALSE;
    if ((event->state & GDK_CONTROL_MASK) != 0) {
        /* Clearing 0x20 folds lower case onto upper case, so Shift makes no difference. */
        switch (event->keyval & ~0x20u) {
        case GDK_KEY_W:
        case GDK_KEY_Q:
            close_toplevel(self);
            return TRUE;
        case GDK_KEY_O:
            on_open_clicked(nullptr, self);
            return TRUE;
        case GDK_KEY_F:
            show_search_ui(self);
            return TRUE;
        default:
            break;
        }
    }
    switch (event->keyval) {
    case GDK_KEY_F5:
        on_refresh_clicked(nullptr, self);
        return TRUE;
    case GDK_KEY_Escape:
        if (search_ui_revealed(self))
            hide_search_ui(self);
        else
            close_toplevel(self);
        return TRUE;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        go_to_top(self);
        return TRUE;
    default:
        return FALSE;
    }
}

/* ---- Settings dialog ---------------------------------------------------------------------- */

namespace {

constexpr const gchar *theme_names[] = {"dark", "light", "system"};
constexpr const gchar *font_families[] = {"Cantarell", "Inter", "Noto Sans",
                                          "Ubuntu",    "Roboto", "Monospace"};
constexpr const gchar auto_reload_toggle_key[] = "orvane-auto-reload-toggle";

guint colour_byte(gdouble component)
{
    if (component > 1.0)
        return 255;
    /* Also catches NaN, which no cast may see. */
    if (!(component > 0.0))
        return 0;
    return static_cast<guint>(component * 255.0 + 0.5);
}

/* A combo box without an active entry gives NULL; the field then keeps its value. */
void replace_setting(gchar **field, gchar *value)
{
    if (value == nullptr)
        return;
    g_free(*field);
    *field = value;
}

GtkWidget *new_caption(const gchar *text)
{
    GtkWidget *label = gtk_label_new(text);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    return label;
}

/* The entry equal to `current` is selected, exactly and case-sensitively; a value not on the
 * list shows the first entry ("dark" for the theme, "Cantarell" for the font) while the record
 * keeps it. */
template <std::size_t N>
GtkWidget *new_text_combo(const gchar *const (&entries)[N], const gchar *current)
{
    GtkWidget *combo = gtk_combo_box_text_new();
    gint active = 0;
    for (gint i = 0; i < static_cast<gint>(N); i++) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), entries[i]);
        if (g_strcmp0(entries[i], current) == 0)
            active = i;
    }
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), active);
    gtk_widget_set_hexpand(combo, TRUE);
    return combo;
}

} // namespace

gchar *rgba_to_hex(const GdkRGBA *rgba)
{
    return g_strdup_printf("#%02X%02X%02X", colour_byte(rgba->red), colour_byte(rgba->green),
                           colour_byte(rgba->blue));
}

void init_color_button(GtkColorButton *button, const gchar *colour)
{
    GdkRGBA rgba;
    if (colour != nullptr && gdk_rgba_parse(&rgba, colour))
        gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(button), &rgba);
}

static void on_theme_changed(GtkComboBox *combo, gpointer)
{
    replace_setting(&config->theme, gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)));
}

static void on_font_family_changed(GtkComboBox *combo, gpointer)
{
    replace_setting(&config->font_family,
                    gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo)));
}

static void on_font_size_changed(GtkSpinButton *spin, gpointer)
{
    config->font_size = gtk_spin_button_get_value_as_int(spin);
}

static void on_color_set(GtkColorButton *button, gpointer user_data)
{
    GdkRGBA rgba;
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(button), &rgba);
    replace_setting(static_cast<gchar **>(user_data), rgba_to_hex(&rgba));
}

GtkWidget *create_settings_dialog(VeltoApp *app)
{
    GtkWindow *parent = app != nullptr && app->window != nullptr && app->window->window != nullptr
                            ? GTK_WINDOW(app->window->window)
                            : nullptr;
    GtkWidget *dialog = gtk_dialog_new_with_buttons(
        "Orvane Settings", parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "_Cancel",
        GTK_RESPONSE_CANCEL, "_Apply", GTK_RESPONSE_APPLY, nullptr);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 400, -1);

    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(content), 16);
    gtk_widget_set_margin_bottom(content, 12);
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 12);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    gtk_container_add(GTK_CONTAINER(content), grid);
    GtkGrid *rows = GTK_GRID(grid);

    /* Every initial value goes in before its handler is connected, so that opening the dialog
     * writes nothing into the settings. */
    GtkWidget *theme = new_text_combo(theme_names, config->theme);
    g_signal_connect(theme, "changed", G_CALLBACK(on_theme_changed), nullptr);
    gtk_grid_attach(rows, new_caption("Theme:"), 0, 0, 1, 1);
    gtk_grid_attach(rows, theme, 1, 0, 1, 1);

    GtkWidget *font = new_text_combo(font_families, config->font_family);
    g_signal_connect(font, "changed", G_CALLBACK(on_font_family_changed), nullptr);
    gtk_grid_attach(rows, new_caption("Font:"), 0, 1, 1, 1);
    gtk_grid_attach(rows, font, 1, 1, 1, 1);

    /* The spin button clamps what it shows; the record keeps an out-of-range size until the
     * user changes it. */
    GtkWidget *size = gtk_spin_button_new_with_range(8, 48, 1);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(size), 0);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(size), config->font_size);
    g_signal_connect(size, "value-changed", G_CALLBACK(on_font_size_changed), nullptr);
    gtk_grid_attach(rows, new_caption("Font Size:"), 0, 2, 1, 1);
    gtk_grid_attach(rows, size, 1, 2, 1, 1);

    /* Read only on Apply, so that Cancel discards it. */
    GtkWidget *auto_reload = gtk_check_button_new_with_label("Automatically reload changed files");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(auto_reload), config->auto_reload);
    g_object_set_data(G_OBJECT(dialog), auto_reload_toggle_key, auto_reload);
    gtk_grid_attach(rows, auto_reload, 0, 3, 2, 1);
    gtk_grid_attach(rows, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 0, 4, 2, 1);

    const struct {
        const gchar *caption;
        gchar **field;
    } colours[] = {{"Heading 1:", &config->h1_color},
                   {"Heading 2:", &config->h2_color},
                   {"Heading 3:", &config->h3_color},
                   {"List bullet:", &config->list_bullet_color}};
    gint row = 5;
    for (const auto &colour : colours) {
        GtkWidget *button = gtk_color_button_new();
        init_color_button(GTK_COLOR_BUTTON(button), *colour.field);
        gtk_widget_set_halign(button, GTK_ALIGN_START);
        g_signal_connect(button, "color-set", G_CALLBACK(on_color_set), colour.field);
        gtk_grid_attach(rows, new_caption(colour.caption), 0, row, 1, 1);
        gtk_grid_attach(rows, button, 1, row, 1, 1);
        row++;
    }
    return dialog;
}

static void apply_settings(VeltoWindow *self, GtkWidget *dialog)
{
    auto *auto_reload =
        static_cast<GtkToggleButton *>(g_object_get_data(G_OBJECT(dialog), auto_reload_toggle_key));
    config->auto_reload = gtk_toggle_button_get_active(auto_reload);
    velto_app_update_file_watch(self->app);
    config_save(config);
    velto_window_apply_css(self);
    if (self->editor != nullptr)
        markdown_update_accent_tags(self->editor->buffer);
    velto_editor_refresh(self->editor);
}

static void on_settings_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    GtkWidget *dialog = create_settings_dialog(self->app);
    gtk_widget_show_all(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_APPLY || response == GTK_RESPONSE_OK)
        apply_settings(self, dialog);
    gtk_widget_destroy(dialog);
}

/* ---- Construction and teardown ------------------------------------------------------------ */

/* Clearing the field must also drop the weak pointer: left behind, it would write into the
 * record whenever the toplevel goes, even once the record itself is gone. */
static void forget_toplevel(VeltoWindow *self)
{
    if (self->window == nullptr)
        return;
    g_object_remove_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    self->window = nullptr;
}

static void on_window_destroyed(GtkWidget *, gpointer user_data)
{
    forget_toplevel(static_cast<VeltoWindow *>(user_data));
}

static void disconnect_record_handlers(GtkWidget *widget, gpointer self)
{
    g_signal_handlers_disconnect_by_data(widget, self);
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), disconnect_record_handlers, self);
}

namespace {

struct CommandButton {
    GtkWidget *VeltoWindow::*field;
    const gchar *icon;
    const gchar *tooltip;
    const gchar *accessible_name;
    GCallback clicked;
};

const CommandButton command_buttons[] = {
    {&VeltoWindow::btn_open, "document-open-symbolic", "Open a markdown document (Ctrl+O)", "Open",
     G_CALLBACK(on_open_clicked)},
    {&VeltoWindow::btn_refresh, "view-refresh-symbolic", "Reload document (F5)", "Reload",
     G_CALLBACK(on_refresh_clicked)},
    {&VeltoWindow::btn_search, "edit-find-symbolic", "Find in document (Ctrl+F)", "Find",
     G_CALLBACK(on_search_clicked)},
    {&VeltoWindow::btn_settings, "emblem-system-symbolic", "Settings", "Settings",
     G_CALLBACK(on_settings_clicked)},
};

/* Icon-only buttons have no text a screen reader could speak: `accessible_name` is what it says. */
GtkWidget *new_icon_button(const gchar *icon, const gchar *tooltip, const gchar *accessible_name)
{
    GtkWidget *button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    atk_object_set_name(gtk_widget_get_accessible(button), accessible_name);
    return button;
}

void pack_fixed(GtkWidget *box, GtkWidget *child)
{
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
}

} // namespace

static void build_header_bar(VeltoWindow *self)
{
    self->header_bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(self->header_bar), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(self->window), self->header_bar);
    self->lbl_title = gtk_label_new("Orvane");
    gtk_widget_set_halign(self->lbl_title, GTK_ALIGN_CENTER);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(self->header_bar), self->lbl_title);

    GtkWidget *left_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    for (const CommandButton &command : command_buttons) {
        GtkWidget *button = new_icon_button(command.icon, command.tooltip, command.accessible_name);
        g_signal_connect(button, "clicked", command.clicked, self);
        pack_fixed(left_buttons, button);
        self->*command.field = button;
    }
    gtk_header_bar_pack_start(GTK_HEADER_BAR(self->header_bar), left_buttons);
}

static void build_search_bar(VeltoWindow *self, GtkWidget *main_box)
{
    self->search_revealer = gtk_revealer_new();
    gtk_revealer_set_transition_type(GTK_REVEALER(self->search_revealer),
                                     GTK_REVEALER_TRANSITION_TYPE_SLIDE_DOWN);
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
    pack_fixed(main_box, self->search_revealer);

    GtkWidget *search_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_margin_top(search_box, 6);
    gtk_widget_set_margin_bottom(search_box, 6);
    gtk_widget_set_margin_start(search_box, 8);
    gtk_widget_set_margin_end(search_box, 8);
    gtk_container_add(GTK_CONTAINER(self->search_revealer), search_box);

    self->search_entry = gtk_search_entry_new();
    gtk_widget_set_hexpand(self->search_entry, TRUE);
    gtk_widget_set_tooltip_text(self->search_entry, "Find in document");
    g_signal_connect(self->search_entry, "changed", G_CALLBACK(on_search_changed), self);
    g_signal_connect(self->search_entry, "key-press-event", G_CALLBACK(on_search_entry_key_press),
                     self);
    gtk_box_pack_start(GTK_BOX(search_box), self->search_entry, TRUE, TRUE, 0);

    self->btn_search_prev = new_icon_button("go-up-symbolic", "Previous Match", "Previous Match");
    g_signal_connect(self->btn_search_prev, "clicked", G_CALLBACK(on_search_prev_clicked), self);
    gtk_widget_set_sensitive(self->btn_search_prev, FALSE);
    pack_fixed(search_box, self->btn_search_prev);

    self->btn_search_next = new_icon_button("go-down-symbolic", "Next Match", "Next Match");
    g_signal_connect(self->btn_search_next, "clicked", G_CALLBACK(on_search_next_clicked), self);
    gtk_widget_set_sensitive(self->btn_search_next, FALSE);
    pack_fixed(search_box, self->btn_search_next);

    self->lbl_search_status = gtk_label_new("");
    gtk_widget_set_halign(self->lbl_search_status, GTK_ALIGN_END);
    pack_fixed(search_box, self->lbl_search_status);
}

VeltoWindow *velto_window_new(VeltoApp *app)
{
    auto *self = g_new0(VeltoWindow, 1);
    self->app = app;

    self->window = gtk_application_window_new(app->gtk_app);
    g_object_add_weak_pointer(G_OBJECT(self->window), reinterpret_cast<gpointer *>(&self->window));
    g_signal_connect(self->window, "destroy", G_CALLBACK(on_window_destroyed), self);
    GtkWindow *toplevel = GTK_WINDOW(self->window);
    gtk_window_set_title(toplevel, "Orvane");

    /* A size below 1 from the settings file means "natural size"; GTK rejects it otherwise. */
    gtk_window_set_default_size(toplevel, config->window_width >= 1 ? config->window_width : -1,
                                config->window_height >= 1 ? config->window_height : -1);
    restore_saved_position(self);
    if (geometry_debug_enabled())
        g_printerr("Orvane geometry init: x=%d y=%d w=%d h=%d maximized=%d\n", config->window_x,
                   config->window_y, config->window_width, config->window_height,
                   config->window_maximized);
    if (config->window_maximized)
        gtk_window_maximize(toplevel);

    g_signal_connect(self->window, "key-press-event", G_CALLBACK(on_key_press_event), self);
    g_signal_connect(self->window, "configure-event", G_CALLBACK(on_configure_event), self);
    g_signal_connect(self->window, "window-state-event", G_CALLBACK(on_window_state_event), self);
    setup_file_drop_target(self->window, self);

    build_header_bar(self);

    GtkWidget *main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(self->window), main_box);
    build_search_bar(self, main_box);

    self->scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(self->scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_box_pack_start(GTK_BOX(main_box), self->scroll, TRUE, TRUE, 0);

    self->editor = velto_editor_new(app);
    GtkWidget *text_view = velto_editor_get_widget(self->editor);
    gtk_container_add(GTK_CONTAINER(self->scroll), text_view);
    atk_object_set_name(gtk_widget_get_accessible(text_view), "Document");
    g_signal_connect(text_view, "scroll-event", G_CALLBACK(on_text_view_scroll), self);

    /* Files dropped anywhere over the document must reach the toplevel's target. */
    for (GtkWidget *widget : {text_view, self->scroll}) {
        if (gtk_drag_dest_get_target_list(widget) != nullptr)
            gtk_drag_dest_unset(widget);
    }

    self->search_matches = g_array_new(FALSE, FALSE, sizeof(SearchMatch));
    self->search_current_index = -1;
    self->search_state = new VeltoSearchState{};
    g_signal_connect(self->editor->buffer, "changed", G_CALLBACK(on_editor_buffer_changed), self);

    ensure_search_tags(self);
    velto_window_apply_css(self);
    gtk_widget_show_all(self->window);
    return self;
}

void velto_window_free(VeltoWindow *self)
{
    if (self == nullptr)
        return;
    free_search_state(self);
    g_clear_pointer(&self->search_matches, g_array_unref);
    /* Nothing of this record may run while the view goes away and the toplevel is destroyed. */
    if (self->window != nullptr)
        disconnect_record_handlers(self->window, self);
    GtkWidget *text_view = nullptr;
    if (self->editor != nullptr) {
        text_view = self->editor->text_view;
        if (self->editor->buffer != nullptr)
            g_signal_handlers_disconnect_by_data(self->editor->buffer, self);
        velto_editor_free(self->editor);
        self->editor = nullptr;
    }
    if (self->window != nullptr) {
        /* The view's own "destroy" handler went with the view record. Its text view sets a
         * target list on the drop site while it is destroyed, and construction removed that
         * site, so an empty one stands in. */
        if (text_view != nullptr)
            gtk_drag_dest_set(text_view, static_cast<GtkDestDefaults>(0), nullptr, 0,
                              static_cast<GdkDragAction>(0));
        GtkWidget *toplevel = self->window;
        forget_toplevel(self);
        gtk_widget_destroy(toplevel);
    }
    g_free(self);
}

void velto_window_show(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    gtk_widget_show(self->window);
    if (!config->window_maximized)
        restore_saved_position(self);
    gtk_window_present(GTK_WINDOW(self->window));
}

void velto_window_hide(VeltoWindow *self)
{
    if (self != nullptr && self->window != nullptr)
        gtk_widget_hide(self->window);
}

void velto_window_toggle(VeltoWindow *self)
{
    if (self == nullptr || self->window == nullptr)
        return;
    if (gtk_widget_get_visible(self->window))
        velto_window_hide(self);
    else
        velto_window_show(self);
}

gboolean velto_window_is_visible(VeltoWindow *self)
{
    return self != nullptr && self->window != nullptr && gtk_widget_get_visible(self->window);
}
