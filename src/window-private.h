#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct OrvaneTableSearchIndex;
struct ReadingPositions;
struct VeltoApp;
struct VeltoWindow;

/* The stylesheet text for the current settings; the caller frees it. */
gchar *velto_window_build_stylesheet(void);

/* The one provider velto_window_apply_css has installed, or NULL before its first call. */
GtkCssProvider *velto_window_get_css_provider(void);

/* What a drop of a URI list does once GTK has delivered the list. */
void velto_window_open_dropped_uris(VeltoWindow *self, gchar **uris);

/* The settings dialog for the current settings, not yet shown; its parent is the main window. */
GtkWidget *create_settings_dialog(VeltoApp *app);

/* "#RRGGBB" for a colour; components outside 0 to 1 are clamped. The caller frees it. */
gchar *rgba_to_hex(const GdkRGBA *rgba);

/* Shows `colour` in the button when it parses; otherwise the button keeps what it shows. */
void init_color_button(GtkColorButton *button, const gchar *colour);

G_END_DECLS

/* One occurrence of the find bar's query; `search_matches` holds them in document order. */
struct SearchMatch {
    gint start_offset;
    gint end_offset;
    GtkTextChildAnchor *table_anchor; /* borrowed from the buffer; NULL outside tables */
    gint table_row;
    gint table_col;
};

struct SearchHit {
    gint start_offset;
    gint end_offset;
};

/* Every non-overlapping occurrence of `query` in the buffer, hidden text included, exactly where
 * repeated case-insensitive, text-only gtk_text_iter_forward_search calls would find them. */
std::vector<SearchHit> velto_window_find_search_hits(GtkTextBuffer *buffer, const gchar *query);

/* ---- What the window's parts share ------------------------------------------------------- */

/* The text search (window-search.cpp). */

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

/* A table whose hidden text the last recompute saw. */
struct SearchTable {
    /* One reference: a render deletes the anchor, and the pointer must still be safe to ask. */
    GtkTextChildAnchor *anchor;
    const OrvaneTableSearchIndex *index; /* owned by the anchor */
};

/* The buffer's text as the search reads it. The view's buffer changes only when it renders,
 * so the find bar takes it once per render and searches it for every query typed. */
struct SearchText;
struct SearchTextDeleter {
    void operator()(SearchText *text) const;
};
using SearchTextPtr = std::unique_ptr<SearchText, SearchTextDeleter>;

/* `tables`, when given, gains a reference to every table of the buffer that has a search index,
 * in document order. */
SearchTextPtr read_search_text(GtkTextBuffer *buffer, std::vector<SearchTable> *tables);
/* GTK's line number of a character offset, and how many lines GTK counts. */
gint search_text_line_at(const SearchText &text, gint offset);
gint search_text_line_count(const SearchText &text);

/* The hits of one query in document order, found one at a time, so that a large document can be
 * searched a slice at a time between frames. The text, the buffer and the folder must outlive it. */
class SearchScan {
public:
    SearchScan(GtkTextBuffer *buffer, const SearchText &text, const gchar *query,
               CaseFolder &folder);
    ~SearchScan();
    SearchScan(const SearchScan &) = delete;
    SearchScan &operator=(const SearchScan &) = delete;
    /* The next hit; false once there is none left. */
    bool next(SearchHit *hit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/* velto_window_find_search_hits with the find bar's folding cache. `tables` as for
 * read_search_text. */
std::vector<SearchHit> find_search_hits(GtkTextBuffer *buffer, const gchar *query,
                                        CaseFolder &folder, std::vector<SearchTable> *tables);

/* The find bar (window-find.cpp). */

/* The find state, the match tags and the handler that keeps the matches in step with the buffer;
 * for velto_window_new once the view exists. free_search_state releases the state. */
void init_search_state(VeltoWindow *self);
void free_search_state(VeltoWindow *self);
gboolean search_ui_revealed(VeltoWindow *self);
void show_search_ui(VeltoWindow *self);
void hide_search_ui(VeltoWindow *self);
void on_search_clicked(GtkButton *, gpointer user_data);
void on_search_changed(GtkEditable *, gpointer user_data);
void on_search_prev_clicked(GtkButton *, gpointer user_data);
void on_search_next_clicked(GtkButton *, gpointer user_data);
gboolean on_search_entry_key_press(GtkWidget *, GdkEventKey *event, gpointer user_data);

/* Matches inside tables (window-find-cells.cpp). */

GtkWidget *table_widget_of(GtkTextChildAnchor *anchor);
GtkWidget *lookup_table_cell_widget(GtkWidget *table_widget, gint row, gint col);
/* Sets or takes off a cell's match and current classes; nothing for a NULL cell. */
void set_table_cell_highlight(GtkWidget *cell, gboolean match, gboolean current);
void clear_table_search_highlight(const std::vector<SearchTable> &tables, gboolean clear_match,
                                  gboolean clear_current);
/* Gives every cell holding one of `matches` (SearchMatch) the match class. */
void apply_table_search_match_highlight(const std::vector<SearchTable> &tables,
                                        const GArray *matches);
/* The table and cell of `tables` that a match over the offsets falls in; the outputs stay as
 * they are where it falls in none. */
void resolve_table_match_location(const std::vector<SearchTable> &tables, gint start_offset,
                                  gint end_offset, GtkTextChildAnchor **out_anchor, gint *out_row,
                                  gint *out_col);

/* Zoom (window-style.cpp). */

gboolean on_text_view_scroll(GtkWidget *, GdkEventScroll *event, gpointer user_data);
/* `step` points larger (smaller when negative), within 8 to 48; the settings keep the size. */
void zoom_text(VeltoWindow *self, gint step);
void zoom_text_to(VeltoWindow *self, gint size);
/* Back to the normal 16 points. */
void zoom_text_to_normal(VeltoWindow *self);

/* Window geometry (window-geometry.cpp). */

gboolean geometry_debug_enabled(void);
void restore_saved_size(VeltoWindow *self);
void restore_saved_position(VeltoWindow *self);
gboolean on_window_state_event(GtkWidget *, GdkEventWindowState *event, gpointer);
gboolean on_configure_event(GtkWidget *widget, GdkEventConfigure *event, gpointer);

/* The settings dialog (window-settings.cpp). */

void on_settings_clicked(GtkButton *, gpointer user_data);

/* ---- Reading: history, outline, reading places ------------------------------------------- */

/* A place the reader was at: the document (empty for none) and the character at the top of the
 * view, with how far the view's top lay below the top of that character's line. */
struct ReadingPlace {
    std::string document;
    gint offset;
    gdouble into_line;
};

struct VeltoReadingState {
    /* History (window-history.cpp). */
    std::vector<ReadingPlace> back;
    std::vector<ReadingPlace> forward;
    /* What the document being opened shows once it is rendered: the heading, when named, or
     * else the place at `pending_offset` (-1: none). */
    std::string pending_heading;
    gint pending_offset;
    gdouble pending_into_line;
    guint pending_id;
    /* Set while a jump opens a document: the pending place is the jump's, not the one the
     * reader left the document at. */
    gboolean place_requested;
    ReadingPositions *positions; /* owned */
    std::vector<std::string> recent_pending; /* opened, not yet added to the recent files */
    guint recent_id;

    /* The view's context menu (window-menu.cpp): where the click that opens it was. */
    gboolean menu_at_pointer;
    gint menu_x;
    gint menu_y;

    /* Outline (window-outline.cpp). */
    GtkWidget *outline; /* the popover, one reference */
    GtkWidget *outline_entry;
    GtkWidget *outline_list;      /* a tree view of the headings */
    GtkTreeModel *outline_model;  /* its rows, one reference */
    gboolean outline_stale;
    gboolean outline_follows_reader; /* until the reader types or moves the selection */
    guint outline_refresh_id;
    guint outline_read_id;        /* reads the headings a slice at a time */

    /* What a reload changed (window-changes.cpp): the notice of how much, made when first
     * needed; a weak pointer. */
    GtkWidget *change_notice;
    guint change_notice_id;
};

/* History (window-history.cpp); setup_history once the view exists, free_history before it
 * goes. */
void setup_history(VeltoWindow *self);
void free_history(VeltoWindow *self);
/* Notes in the reading positions where the reader is in the document shown. */
void remember_reading_position(VeltoWindow *self);
/* Notes where the reader is, right before a jump takes them elsewhere in the document. */
void note_jump(VeltoWindow *self);
gboolean can_go_back(VeltoWindow *self);
gboolean can_go_forward(VeltoWindow *self);
void go_back(VeltoWindow *self);
void go_forward(VeltoWindow *self);

/* Outline (window-outline.cpp): a popover of the document's headings. */
void setup_outline(VeltoWindow *self);
void free_outline(VeltoWindow *self);
void show_outline(VeltoWindow *self);
gboolean outline_shown(VeltoWindow *self);

/* What a reload changed (window-changes.cpp); setup once the reading state is loaded. */
void setup_change_marks(VeltoWindow *self);
void free_change_marks(VeltoWindow *self);
/* After a render: tells how many changes a reload marked, for a moment, if it marked any. */
void announce_changes(VeltoWindow *self);
/* Alt+Down and Alt+Up; FALSE for any other key. */
gboolean change_key(VeltoWindow *self, const GdkEventKey *event);
void add_change_menu_items(VeltoWindow *self, GtkMenuShell *menu, gint *position);

/* Copy (window-copy.cpp): tables in a copied selection become tab-separated lines. */
void setup_copy(VeltoWindow *self);

/* The view's context menu (window-menu.cpp). */
void setup_view_menu(VeltoWindow *self);
