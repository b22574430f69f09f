#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "editor.h"
#include "markdown.h"

/* ---- Find in document: tags, table cells and the bar ------------------------------------ */

namespace {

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
    return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor), "orvane-table-widget"));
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
        if (cell_data(cell, "orvane-table-cell-row") == row &&
            cell_data(cell, "orvane-table-cell-col") == col)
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
                cells.try_emplace(cell_key(cell_data(cell, "orvane-table-cell-row"),
                                           cell_data(cell, "orvane-table-cell-col")),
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

gboolean search_ui_revealed(VeltoWindow *self)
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

void show_search_ui(VeltoWindow *self)
{
    if (self == nullptr || self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), TRUE);
    gtk_widget_grab_focus(self->search_entry);
    gtk_editable_select_region(GTK_EDITABLE(self->search_entry), 0, -1);
    if (!search_query_empty(self))
        update_search_matches(self);
}

void hide_search_ui(VeltoWindow *self)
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

void on_search_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    if (search_ui_revealed(self))
        hide_search_ui(self);
    else
        show_search_ui(self);
}

void on_search_changed(GtkEditable *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        update_search_matches(self);
}

void on_search_prev_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        go_to_adjacent_match(self, -1);
}

void on_search_next_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        go_to_adjacent_match(self, 1);
}

gboolean on_search_entry_key_press(GtkWidget *, GdkEventKey *event, gpointer user_data)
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

void free_search_state(VeltoWindow *self)
{
    if (self->search_state == nullptr)
        return;
    g_clear_handle_id(&self->search_state->refresh_id, g_source_remove);
    release_search_tables(self->search_state);
    delete self->search_state;
    self->search_state = nullptr;
}
void init_search_state(VeltoWindow *self)
{
    self->search_state = new VeltoSearchState{};
    g_signal_connect(self->editor->buffer, "changed", G_CALLBACK(on_editor_buffer_changed), self);
    ensure_search_tags(self);
}
