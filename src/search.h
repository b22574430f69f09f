// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/* Finding text in a GtkTextBuffer: every non-overlapping occurrence of a query, case-insensitive,
   in the text as the reader sees it. It searches the tables' hidden text too, steps over child
   anchors and pictures as GTK's own text search does, and reads across the line breaks the
   renderer put into overlong lines, which are not the document's. No window in it: the find bar
   drives it a slice at a time. C++ only. */

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>

struct OrvaneTableSearchIndex;

/* One occurrence, in character offsets of the buffer; [start_offset, end_offset) may hold
   anchors and inserted line breaks that the query did not spell. */
struct SearchHit {
    gint start_offset;
    gint end_offset;
};

/* Case folding the way GTK's text search does it: g_utf8_casefold, then NFD. Characters repeat
   a lot in a document, so each is folded once. */
class SearchCaseFolder {
public:
    struct Folded {
        std::string text; /* case-folded, then canonically decomposed */
        gint chars;
        bool starter; /* its first character has combining class 0 */
    };

    const Folded &fold(gunichar ch);
    /* How many characters GTK counts for `ch` once folded. */
    gint width(gunichar ch) { return ch < 0x80 ? 1 : fold(ch).chars; }
    static std::string fold_text(const gchar *text, gssize len);

private:
    std::unordered_map<gunichar, Folded> cache_;
};

/* A table whose hidden text a read of the buffer saw. */
struct SearchTable {
    /* One reference: a render deletes the anchor, and the pointer must still be safe to ask. */
    GtkTextChildAnchor *anchor;
    const OrvaneTableSearchIndex *index; /* owned by the anchor */
};

/* The buffer's text as the search reads it. The view's buffer changes only when it renders,
   so the find bar takes it once per render and searches it for every query typed. */
struct SearchText;
struct SearchTextDeleter {
    void operator()(SearchText *text) const;
};
using SearchTextPtr = std::unique_ptr<SearchText, SearchTextDeleter>;

/* `tables`, when given, gains a reference to every table of the buffer that has a search index,
   in document order; the caller drops them. */
SearchTextPtr search_read_text(GtkTextBuffer *buffer, std::vector<SearchTable> *tables);
/* GTK's line number of a character offset, and how many lines GTK counts. */
gint search_text_line_at(const SearchText &text, gint offset);
gint search_text_line_count(const SearchText &text);

/* The hits of one query in document order, found one at a time, so that a large document can be
   searched a slice at a time between frames. The text, the buffer and the folder must outlive
   it. */
class SearchScan {
public:
    SearchScan(GtkTextBuffer *buffer, const SearchText &text, const gchar *query,
               SearchCaseFolder &folder);
    ~SearchScan();
    SearchScan(const SearchScan &) = delete;
    SearchScan &operator=(const SearchScan &) = delete;
    /* The next hit; false once there is none left. */
    bool next(SearchHit *hit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/* Every hit of `query` in the buffer at once; none for an empty query or a NULL buffer. */
std::vector<SearchHit> search_find_hits(GtkTextBuffer *buffer, const gchar *query);
