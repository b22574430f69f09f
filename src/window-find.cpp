// SPDX-License-Identifier: GPL-3.0-or-later
#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <vector>

#include "editor.h"

/* ---- Find in document: tags and the bar -------------------------------------------------- */

namespace {

constexpr gdouble cell_scroll_left = 16.0;
constexpr gdouble cell_scroll_top_fraction = 0.25;
/* After the render idle, which places the table widgets the recompute marks, and after GTK has
 * laid them out, so that a cell can be scrolled to. */
constexpr gint search_refresh_priority = G_PRIORITY_LOW + 1;
/* Below the redraw, so that a frame already due is drawn between two slices; above GTK's layout
 * of the text (GDK_PRIORITY_REDRAW + 5), which every mark sends back over its line and which
 * would otherwise hold the marks back for as long as it takes to lay the document out. */
constexpr gint search_slice_priority = GDK_PRIORITY_REDRAW + 2;
/* How long one slice of a recompute may hold the main loop. Each mark costs GTK tens of
 * microseconds in a laid-out document, and a letter typed into the bar has tens of thousands of
 * matches in a megabyte. */
constexpr gint64 search_slice_us = 15 * G_TIME_SPAN_MILLISECOND;
/* A keystroke goes on with the recompute itself for this long after finding the first match,
 * so that a short document is done before the key returns and only a long one waits for slices. */
constexpr gint64 search_keystroke_us = 10 * G_TIME_SPAN_MILLISECOND;
constexpr const gchar *search_target_mark = "orvane-search-target";
/* Every match run in a line makes the next one dearer, so a word repeated through one long line
 * held the window for the square of its count. Matches past this many in a line are still found
 * and visited, only not all marked at once. */
constexpr guint max_match_runs_per_line = 500;
/* A cell's class costs little to change here and much more in the next frame, where GTK styles
 * and sizes the cell again; a slice changes no more cells than a frame can restyle in time. */
constexpr guint max_cells_per_slice = 200;

/* A run of a tag, in character offsets. */
struct OffsetRange {
    gint start_offset;
    gint end_offset;
};

/* Table cells, one reference each: a cell asked after its table went with a render is still an
 * object to ask. */
class CellRefs {
public:
    CellRefs() = default;
    CellRefs(const CellRefs &) = delete;
    CellRefs &operator=(const CellRefs &) = delete;
    ~CellRefs() { clear(); }

    void push(GtkWidget *cell) { cells_.push_back(GTK_WIDGET(g_object_ref(cell))); }
    /* Takes over all of `other`'s cells. */
    void take(CellRefs &other)
    {
        cells_.insert(cells_.end(), other.cells_.begin(), other.cells_.end());
        other.cells_.clear();
    }
    void clear()
    {
        for (GtkWidget *cell : cells_)
            g_object_unref(cell);
        cells_.clear();
    }
    bool empty() const { return cells_.empty(); }
    gsize size() const { return cells_.size(); }
    GtkWidget *operator[](gsize i) const { return cells_[i]; }
    /* Removes the last one; the caller owns its reference. */
    GtkWidget *pop()
    {
        GtkWidget *cell = cells_.back();
        cells_.pop_back();
        return cell;
    }

private:
    std::vector<GtkWidget *> cells_;
};

} // namespace

/* A recompute finds the first match and marks it at once; the other matches are found, counted
 * and marked in slices (search_slice_us each), tags and cell classes alike, and a new query or
 * render drops what is left. */
struct VeltoSearchState {
    guint refresh_id;          /* the recompute after a render */
    gboolean refresh_scrolls;  /* FALSE after a reload, whose scroll restore must win */
    guint slice_id;            /* the rest of the current recompute */
    gboolean first_scrolls;    /* whether going to the first match, once found, scrolls */
    std::vector<SearchTable> tables; /* every table of `text` with a search index */
    SearchTextPtr text;              /* the buffer's text since the last render, or NULL */
    SearchCaseFolder folder;
    std::unique_ptr<SearchScan> scan; /* the matches still to find, NULL once all are found */
    std::vector<OffsetRange> stale_runs; /* match-tag runs of an earlier query, still to remove */
    std::vector<OffsetRange> fresh_runs; /* the runs this query marks, in the order of marking */
    gboolean runs_planned;               /* fresh_runs and fresh_cells are complete */
    gsize fresh_done;                    /* how many of fresh_runs carry the tag */
    /* The same for the match class of table cells: each that has it is in marked_cells. */
    CellRefs stale_cells;
    CellRefs fresh_cells;
    gsize fresh_cells_done;
    CellRefs marked_cells;
    GtkWidget *current_cell; /* the cell with the current class, one reference, or NULL */
};

/* The tables of the last recompute; none before the find state exists or after it is gone. */
static const std::vector<SearchTable> &search_tables(VeltoWindow *self)
{
    static const std::vector<SearchTable> none;
    return self != nullptr && self->search_state != nullptr ? self->search_state->tables : none;
}

static void release_search_tables(VeltoSearchState *state)
{
    for (const SearchTable &table : state->tables)
        g_object_unref(table.anchor);
    state->tables.clear();
}

/* Takes the current class off its cell. */
static void clear_current_cell(VeltoSearchState *state)
{
    if (state->current_cell == nullptr)
        return;
    velto_window_set_table_cell_highlight(state->current_cell, TRUE, FALSE);
    g_clear_object(&state->current_cell);
}

/* Drops every piece of a recompute still to do, and with `text_gone` also what is known about
 * the text: a render has replaced it, tags, anchors and tables included. */
static void drop_search_work(VeltoSearchState *state, gboolean text_gone)
{
    g_clear_handle_id(&state->slice_id, g_source_remove);
    state->scan.reset();
    /* The runs and cells marked so far are what is left for the next query to unmark. */
    state->stale_runs.insert(state->stale_runs.end(), state->fresh_runs.begin(),
                             state->fresh_runs.begin() + static_cast<gssize>(state->fresh_done));
    state->fresh_runs.clear();
    state->fresh_done = 0;
    state->stale_cells.take(state->marked_cells);
    state->fresh_cells.clear();
    state->fresh_cells_done = 0;
    state->runs_planned = FALSE;
    if (!text_gone)
        return;
    g_clear_object(&state->current_cell);
    state->stale_runs.clear();
    state->stale_cells.clear();
    state->text.reset();
    release_search_tables(state);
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
static void remove_tag_where_it_lies(GtkTextBuffer *buffer, const gchar *name)
{
    GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
    if (tag == nullptr)
        return;
    std::vector<OffsetRange> ranges;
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
    for (const OffsetRange &range : ranges) {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_offset(buffer, &start, range.start_offset);
        gtk_text_buffer_get_iter_at_offset(buffer, &end, range.end_offset);
        gtk_text_buffer_remove_tag(buffer, tag, &start, &end);
    }
}

static void apply_search_tag(GtkTextBuffer *buffer, const gchar *name, gint start_offset,
                             gint end_offset, gboolean apply = TRUE)
{
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, start_offset);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, end_offset);
    if (apply)
        gtk_text_buffer_apply_tag_by_name(buffer, name, &start, &end);
    else
        gtk_text_buffer_remove_tag_by_name(buffer, name, &start, &end);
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
    set_search_status(self, "");
    set_search_buttons_sensitive(self, FALSE);
}

/* Takes the matches away. The current marks go at once; the match tag and class go run by run and
 * cell by cell in the slices of run_search_work, because a run costs GTK as much to remove as to
 * apply, and every cell whose class changes is styled again. */
static void clear_search_matches(VeltoWindow *self)
{
    GtkTextBuffer *buffer = search_buffer(self);
    if (buffer == nullptr || self->search_state == nullptr)
        return;
    drop_search_work(self->search_state, FALSE);
    remove_tag_where_it_lies(buffer, "orvane_search_current");
    clear_current_cell(self->search_state);
    forget_search_matches(self);
}

/* Whether slices of the recompute are still to come. */
static gboolean search_work_pending(VeltoWindow *self)
{
    const VeltoSearchState *state = self->search_state;
    return state->scan != nullptr || !state->stale_runs.empty() || !state->stale_cells.empty() ||
           (self->search_matches->len > 0 &&
            (!state->runs_planned || state->fresh_done < state->fresh_runs.size() ||
             state->fresh_cells_done < state->fresh_cells.size()));
}

/* "3/12" once the recompute is done, "3/…" until then: the count tells the reader that every
 * match is found and marked. */
static void show_search_position(VeltoWindow *self)
{
    g_autofree gchar *status =
        search_work_pending(self)
            ? g_strdup_printf("%d/\u2026", self->search_current_index + 1)
            : g_strdup_printf("%d/%u", self->search_current_index + 1, self->search_matches->len);
    set_search_status(self, status);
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
                                 VELTO_EDITOR_SCROLL_MARGIN, FALSE, 0.0, 0.0);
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
    if (buffer == nullptr || self->search_matches == nullptr || self->search_state == nullptr ||
        index < 0 || static_cast<guint>(index) >= self->search_matches->len)
        return;
    VeltoSearchState *state = self->search_state;
    remove_tag_where_it_lies(buffer, "orvane_search_current");
    clear_current_cell(state);

    const SearchMatch match = g_array_index(self->search_matches, SearchMatch, index);
    const gboolean has_cell = match.table_anchor != nullptr && match.table_row >= 0 &&
                              match.table_col >= 0;
    GtkWidget *cell = nullptr;
    if (has_cell) {
        cell = velto_window_lookup_table_cell_widget(
            velto_window_table_widget_of(match.table_anchor), match.table_row, match.table_col);
        if (cell != nullptr) {
            velto_window_set_table_cell_highlight(cell, TRUE, TRUE);
            state->marked_cells.push(cell);
            state->current_cell = GTK_WIDGET(g_object_ref(cell));
        }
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
    show_search_position(self);
}

/* Every match gets the match tag. A table's hidden text is one line that is never drawn, and
 * GTK's cost per tag run grows with the runs already in a line, so the matches touching one
 * table share a single run from the first to the last. */
static void plan_match_runs(VeltoWindow *self)
{
    VeltoSearchState *state = self->search_state;
    std::vector<OffsetRange> runs;
    GtkTextChildAnchor *run_table = nullptr;
    for (guint i = 0; i < self->search_matches->len; i++) {
        const auto &match = g_array_index(self->search_matches, SearchMatch, i);
        if (match.table_anchor != nullptr && match.table_anchor == run_table)
            runs.back().end_offset = std::max(runs.back().end_offset, match.end_offset);
        else
            runs.push_back({match.start_offset, match.end_offset});
        run_table = match.table_anchor;
    }
    /* A crowded line keeps the marks of its start. Lines are marked from the top down, the runs
     * of one line from its end back, which GTK takes less than half the time for in a long
     * line. */
    std::vector<guint> runs_in_line(static_cast<gsize>(search_text_line_count(*state->text)));
    std::vector<OffsetRange> &planned = state->fresh_runs;
    planned.clear();
    gint line_of_group = -1;
    gsize group_start = 0;
    for (const OffsetRange &run : runs) {
        const gint line = search_text_line_at(*state->text, run.start_offset);
        guint &count = runs_in_line[static_cast<gsize>(line)];
        if (count >= max_match_runs_per_line)
            continue;
        count++;
        if (line != line_of_group) {
            std::reverse(planned.begin() + static_cast<gssize>(group_start), planned.end());
            group_start = planned.size();
            line_of_group = line;
        }
        planned.push_back(run);
    }
    std::reverse(planned.begin() + static_cast<gssize>(group_start), planned.end());
    state->fresh_done = 0;
    for (GtkWidget *cell : velto_window_matched_cells(self->search_matches))
        state->fresh_cells.push(cell);
    state->fresh_cells_done = 0;
    state->runs_planned = TRUE;
}

static void append_match(VeltoWindow *self, const SearchHit &hit)
{
    SearchMatch match{hit.start_offset, hit.end_offset, nullptr, -1, -1};
    velto_window_resolve_table_match_location(search_tables(self), hit.start_offset, hit.end_offset,
                                              &match.table_anchor, &match.table_row,
                                              &match.table_col);
    g_array_append_val(self->search_matches, match);
    if (self->search_matches->len == 1) {
        set_search_buttons_sensitive(self, TRUE);
        jump_to_search_match(self, 0, self->search_state->first_scrolls);
    }
}

static gboolean search_query_empty(VeltoWindow *self)
{
    const gchar *text = gtk_entry_get_text(GTK_ENTRY(self->search_entry));
    return text == nullptr || *text == '\0';
}

static void show_final_status(VeltoWindow *self)
{
    if (self->search_matches->len > 0)
        show_search_position(self);
    else if (!search_query_empty(self))
        set_search_status(self, "0 matches");
}

/* Finds the rest of the matches now, for a step to the previous or next one. */
static void finish_scan(VeltoWindow *self)
{
    VeltoSearchState *state = self->search_state;
    if (state == nullptr || state->scan == nullptr)
        return;
    for (SearchHit hit; state->scan->next(&hit);)
        append_match(self, hit);
    state->scan.reset();
}

/* The pieces of a recompute in turn until `deadline`: the matches found and counted, the runs
 * of the previous query unmarked, then this query's marked. TRUE while some are left. */
static gboolean continue_search_work(VeltoWindow *self, gint64 deadline)
{
    VeltoSearchState *state = self->search_state;
    GtkTextBuffer *buffer = search_buffer(self);
    /* Nothing was searched or marked since the last render. */
    if (state->text == nullptr)
        return FALSE;
    if (state->scan != nullptr) {
        for (SearchHit hit; state->scan->next(&hit);) {
            append_match(self, hit);
            if (g_get_monotonic_time() >= deadline)
                return TRUE;
        }
        state->scan.reset();
    }
    /* A slice ends only between lines: GTK lays a line out again after every slice that
     * changed it, which for one long line costs more than all of its runs together. */
    const SearchText &text = *state->text;
    while (!state->stale_runs.empty()) {
        const OffsetRange run = state->stale_runs.back();
        state->stale_runs.pop_back();
        apply_search_tag(buffer, "orvane_search_match", run.start_offset, run.end_offset, FALSE);
        if (!state->stale_runs.empty() && g_get_monotonic_time() >= deadline &&
            search_text_line_at(text, state->stale_runs.back().start_offset) !=
                search_text_line_at(text, run.start_offset))
            return TRUE;
    }
    guint cells_changed = 0;
    while (!state->stale_cells.empty()) {
        /* The current cell of this query is already marked as its own. */
        GtkWidget *cell = state->stale_cells.pop();
        if (cell != state->current_cell)
            velto_window_set_table_cell_highlight(cell, FALSE, FALSE);
        g_object_unref(cell);
        if (++cells_changed >= max_cells_per_slice || g_get_monotonic_time() >= deadline)
            return TRUE;
    }
    if (self->search_matches->len == 0)
        return FALSE;
    if (!state->runs_planned)
        plan_match_runs(self);
    const std::vector<OffsetRange> &fresh = state->fresh_runs;
    while (state->fresh_done < fresh.size()) {
        const OffsetRange &run = fresh[state->fresh_done++];
        apply_search_tag(buffer, "orvane_search_match", run.start_offset, run.end_offset);
        if (state->fresh_done < fresh.size() && g_get_monotonic_time() >= deadline &&
            search_text_line_at(text, fresh[state->fresh_done].start_offset) !=
                search_text_line_at(text, run.start_offset))
            return TRUE;
    }
    /* A cell of this query that an earlier one unmarked meanwhile gets its class back here. */
    while (state->fresh_cells_done < state->fresh_cells.size()) {
        GtkWidget *cell = state->fresh_cells[state->fresh_cells_done++];
        velto_window_set_table_cell_highlight(cell, TRUE, cell == state->current_cell);
        state->marked_cells.push(cell);
        if (++cells_changed >= max_cells_per_slice || g_get_monotonic_time() >= deadline)
            return TRUE;
    }
    return FALSE;
}

static gboolean on_search_slice(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (continue_search_work(self, g_get_monotonic_time() + search_slice_us))
        return G_SOURCE_CONTINUE;
    self->search_state->slice_id = 0;
    show_final_status(self);
    return G_SOURCE_REMOVE;
}

static void run_search_work(VeltoWindow *self, gint64 deadline)
{
    VeltoSearchState *state = self->search_state;
    if (!continue_search_work(self, deadline))
        show_final_status(self);
    else if (state->slice_id == 0)
        /* Cleared by drop_search_work, which velto_window_free_search_state runs. */
        state->slice_id = g_idle_add_full(search_slice_priority, on_search_slice, self, nullptr);
}

/* Taking a megabyte of text out of GTK costs tens of milliseconds, once per render. */
static void read_text_once(VeltoWindow *self)
{
    VeltoSearchState *state = self->search_state;
    if (state->text == nullptr)
        state->text = search_read_text(self->editor->buffer, &state->tables);
}

static void recompute_search_matches(VeltoWindow *self, gboolean scroll_to_first)
{
    GtkTextBuffer *buffer = search_buffer(self);
    if (buffer == nullptr || self->search_entry == nullptr || self->search_matches == nullptr ||
        self->search_state == nullptr)
        return;
    g_autofree gchar *query = g_strdup(gtk_entry_get_text(GTK_ENTRY(self->search_entry)));
    clear_search_matches(self);
    VeltoSearchState *state = self->search_state;
    if (query != nullptr && *query != '\0') {
        ensure_search_tags(self);
        read_text_once(self);
        state->scan = std::make_unique<SearchScan>(buffer, *state->text, query, state->folder);
        state->first_scrolls = scroll_to_first;
        /* The first match is shown before anything else is done. */
        if (SearchHit first; state->scan->next(&first))
            append_match(self, first);
    }
    run_search_work(self, g_get_monotonic_time() + search_keystroke_us);
}

static void update_search_matches(VeltoWindow *self)
{
    recompute_search_matches(self, TRUE);
}

gboolean velto_window_search_ui_revealed(VeltoWindow *self)
{
    return self->search_revealer != nullptr &&
           gtk_revealer_get_reveal_child(GTK_REVEALER(self->search_revealer));
}

static gboolean on_search_refresh_idle(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    self->search_state->refresh_id = 0;
    if (velto_window_search_ui_revealed(self) && !search_query_empty(self))
        recompute_search_matches(self, self->search_state->refresh_scrolls &&
                                           !velto_editor_keeps_place(self->editor));
    return G_SOURCE_REMOVE;
}

/* The view's buffer changes only when it renders, and this follows every render: the matches,
 * the marks and the text they were found in went with the old text, and the new text is
 * searched once GTK has laid it out. */
static void on_editor_rendered(VeltoEditor *editor, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoSearchState *state = self->search_state;
    velto_window_announce_changes(self);
    drop_search_work(state, TRUE);
    forget_search_matches(self);
    if (!velto_window_search_ui_revealed(self))
        return;
    /* A reload brings the reader back to their place first; the matches must not move them. */
    state->refresh_scrolls = !velto_editor_keeps_place(editor);
    /* Cleared by velto_window_free_search_state. */
    if (state->refresh_id == 0)
        state->refresh_id =
            g_idle_add_full(search_refresh_priority, on_search_refresh_idle, self, nullptr);
}

void velto_window_show_search_ui(VeltoWindow *self)
{
    if (self == nullptr || self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), TRUE);
    /* The revealer maps the bar, and so realizes the entry, only on its first frame, which a
     * large document being laid out holds back; keys typed before would reach an entry
     * without a window, which GTK refuses with a critical. */
    if (gtk_widget_get_realized(gtk_widget_get_toplevel(self->search_entry)))
        gtk_widget_realize(self->search_entry);
    gtk_widget_grab_focus(self->search_entry);
    gtk_editable_select_region(GTK_EDITABLE(self->search_entry), 0, -1);
    /* Read while the bar slides in, so that the first key typed only searches. */
    if (search_buffer(self) != nullptr && self->search_state != nullptr)
        read_text_once(self);
    if (!search_query_empty(self))
        update_search_matches(self);
}

void velto_window_hide_search_ui(VeltoWindow *self)
{
    if (self == nullptr || self->search_revealer == nullptr || self->search_entry == nullptr)
        return;
    gtk_revealer_set_reveal_child(GTK_REVEALER(self->search_revealer), FALSE);
    gtk_entry_set_text(GTK_ENTRY(self->search_entry), "");
    clear_search_matches(self);
    if (self->search_state != nullptr)
        run_search_work(self, g_get_monotonic_time() + search_keystroke_us);
    velto_editor_focus(self->editor);
}

static void go_to_adjacent_match(VeltoWindow *self, gint step)
{
    /* Wrapping around needs the last match. */
    finish_scan(self);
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

void velto_window_on_search_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr)
        return;
    if (velto_window_search_ui_revealed(self))
        velto_window_hide_search_ui(self);
    else
        velto_window_show_search_ui(self);
}

void velto_window_on_search_changed(GtkEditable *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        update_search_matches(self);
}

void velto_window_on_search_prev_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        go_to_adjacent_match(self, -1);
}

void velto_window_on_search_next_clicked(GtkButton *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self != nullptr)
        go_to_adjacent_match(self, 1);
}

gboolean velto_window_on_search_entry_key_press(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (self == nullptr || event == nullptr)
        return FALSE;
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
        go_to_adjacent_match(self, (event->state & GDK_SHIFT_MASK) != 0 ? -1 : 1);
        return TRUE;
    }
    return FALSE;
}

void velto_window_free_search_state(VeltoWindow *self)
{
    if (self->search_state == nullptr)
        return;
    if (self->editor != nullptr)
        velto_editor_set_rendered_callback(self->editor, nullptr, nullptr);
    g_clear_handle_id(&self->search_state->refresh_id, g_source_remove);
    drop_search_work(self->search_state, TRUE);
    delete self->search_state;
    self->search_state = nullptr;
}

void velto_window_init_search_state(VeltoWindow *self)
{
    self->search_state = new VeltoSearchState{};
    velto_editor_set_rendered_callback(self->editor, on_editor_rendered, self);
    ensure_search_tags(self);
}
