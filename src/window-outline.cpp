/* The outline: a popover listing the document's headings, to go to one of them. */
#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <cstring>

#include "editor-private.h"
#include "editor.h"
#include "markdown.h"

namespace {

// Shows the document's headings in a popover with a filter entry above a list, and moves the view
// to the heading picked. Headings come from the buffer's tags and named marks; a row keeps its
// mark and a folded copy of its text, which the filter, the search for the reader's heading and
// the jump work from. A buffer change merely marks the rows stale: they are rebuilt in
// show_outline, or in an idle while the popover is open. The list's selection is what Enter and
// the arrow keys act on. setup_outline comes first, and free_outline ends it.
constexpr gint indent_per_level = 16;
constexpr gint list_width = 320;
constexpr gint list_max_height = 420;

/* Object data on each row: the heading's mark (one reference) and its folded text. */
constexpr gchar row_mark_key[] = "orvane-outline-mark";
constexpr gchar row_folded_key[] = "orvane-outline-folded";

// The index plus one is the level: "h2" at index 1 is level 2. The scan takes its number of levels
// from this array.
constexpr const gchar *heading_tags[] = {"h1", "h2", "h3"};

// A heading as one scan found it. The offset is a snapshot used for sorting; later lookups go
// through the mark, which follows the text as it is edited.
struct Heading {
    GtkTextMark *mark; /* borrowed from the buffer */
    gint offset;
    gint level;
};

// Case folding goes further than lower-casing: "Straße" and "STRASSE" both become "strasse". The
// text must not be null.
std::string fold(const gchar *text)
{
    g_autofree gchar *folded = g_utf8_casefold(text, -1);
    return folded;
}

/* The headings of the render, in document order, from the marks it puts at their starts. Every
 * heading line starts a run of its level's tag, and GTK finds a tag's runs without walking the
 * text in between. */
/* The heading marks at the start of the line `at` is on. */
void add_heading_marks(std::vector<Heading> &headings, const GtkTextIter *at, gint level)
{
    GtkTextIter line_start = *at;
    gtk_text_iter_set_line_offset(&line_start, 0);
    // The list cells are freed here, but the marks in them still belong to the buffer.
    g_autoptr(GSList) marks = gtk_text_iter_get_marks(&line_start);
    for (GSList *l = marks; l != nullptr; l = l->next) {
        const gchar *name = gtk_text_mark_get_name(GTK_TEXT_MARK(l->data));
        // Other marks can sit at a line start too, such as the cursor's, which has a name of its
        // own, or marks with no name at all.
        if (name != nullptr && g_str_has_prefix(name, ORVANE_ANCHOR_MARK_PREFIX))
            headings.push_back(
                {GTK_TEXT_MARK(l->data), gtk_text_iter_get_offset(&line_start), level});
    }
}

// Makes one pass per level, hopping between the places where that level's tag goes on or off. A
// level whose tag is not in the table adds nothing.
std::vector<Heading> collect_headings(GtkTextBuffer *buffer)
{
    std::vector<Heading> headings;
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    for (gint level = 1; level <= static_cast<gint>(G_N_ELEMENTS(heading_tags)); level++) {
        GtkTextTag *tag = gtk_text_tag_table_lookup(table, heading_tags[level - 1]);
        if (tag == nullptr)
            continue;
        GtkTextIter at;
        gtk_text_buffer_get_start_iter(buffer, &at);
        /* A picture or hidden text in a heading splits its tag's run: one line, one heading. */
        gint last_line = -1;
        // The test comes before the first move because the search for a toggle starts after the
        // iterator: a heading at offset 0 would otherwise be missed.
        do {
            // Toggles include the ends of runs, which are passed over here. In a do-while,
            // continue goes to the condition, so the iterator still moves on.
            if (!gtk_text_iter_starts_tag(&at, tag) || gtk_text_iter_get_line(&at) == last_line)
                continue;
            last_line = gtk_text_iter_get_line(&at);
            add_heading_marks(headings, &at, level);
        } while (gtk_text_iter_forward_to_tag_toggle(&at, tag));
    }
    // The passes leave the headings grouped by level: h1 at 0 and 300 with h2 at 120 arrive as 0,
    // 300, 120 and become 0, 120, 300. row_at_reader relies on this order.
    std::sort(headings.begin(), headings.end(),
              [](const Heading &a, const Heading &b) { return a.offset < b.offset; });
    return headings;
}

gchar *heading_text(GtkTextBuffer *buffer, GtkTextMark *mark)
{
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_mark(buffer, &start, mark);
    GtkTextIter end = start;
    // From a line's end, GTK would move on to the end of the next line, and an empty heading would
    // show the text below it.
    if (!gtk_text_iter_ends_line(&end))
        gtk_text_iter_forward_to_line_end(&end);
    // Text hidden by a tag is left out, so the row reads as the heading does on screen. The caller
    // frees the string.
    return gtk_text_iter_get_visible_text(&start, &end);
}

GtkWidget *new_heading_row(GtkTextBuffer *buffer, const Heading &heading)
{
    g_autofree gchar *text = heading_text(buffer, heading.mark);
    GtkWidget *label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    // Level 1 starts at 8 pixels, level 2 at 24 and level 3 at 40.
    gtk_widget_set_margin_start(label, 8 + (heading.level - 1) * indent_per_level);
    gtk_widget_set_margin_end(label, 8);
    gtk_widget_set_margin_top(label, 4);
    gtk_widget_set_margin_bottom(label, 4);
    GtkWidget *row = gtk_list_box_row_new();
    gtk_container_add(GTK_CONTAINER(row), label);
    /* A screen reader speaks the heading, not "row 3". */
    atk_object_set_name(gtk_widget_get_accessible(row), text);
    // With its own reference the row can still ask the mark whether it was deleted after a render
    // has removed it from the buffer.
    g_object_set_data_full(G_OBJECT(row), row_mark_key, g_object_ref(heading.mark), g_object_unref);
    g_object_set_data_full(G_OBJECT(row), row_folded_key, g_strdup(fold(text).c_str()), g_free);
    gtk_widget_show_all(row);
    return row;
}

// Accepts a null row, as the list has no selection when the filter matches nothing. The mark
// returned is still the row's.
GtkTextMark *row_mark(GtkListBoxRow *row)
{
    return row != nullptr ? GTK_TEXT_MARK(g_object_get_data(G_OBJECT(row), row_mark_key))
                          : nullptr;
}

// The list asks this for its rows when the filter is invalidated. The query may match anywhere in
// the heading: "set" finds both "Setup" and "Reset". An empty query lets all rows through.
gboolean row_matches(GtkListBoxRow *row, gpointer user_data)
{
    auto *entry = static_cast<GtkEntry *>(user_data);
    const std::string query = fold(gtk_entry_get_text(entry));
    const auto *folded =
        static_cast<const gchar *>(g_object_get_data(G_OBJECT(row), row_folded_key));
    return query.empty() || (folded != nullptr && strstr(folded, query.c_str()) != nullptr);
}

/* The rows the filter lets through, in order. */
std::vector<GtkListBoxRow *> shown_rows(GtkWidget *list)
{
    std::vector<GtkListBoxRow *> rows;
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(list));
    for (GList *l = children; l != nullptr; l = l->next) {
        // The list box hides filtered rows through the child-visible flag; their ordinary visible
        // property stays set and would tell nothing here.
        if (gtk_widget_get_child_visible(GTK_WIDGET(l->data)))
            rows.push_back(GTK_LIST_BOX_ROW(l->data));
    }
    return rows;
}

} // namespace

// Selecting null clears the selection and calls off a pending scroll. The scroll cannot happen
// here, since new or newly filtered rows may have no valid position yet; the queued resize makes
// sure an allocation follows, even when no size changes.
static void select_row(VeltoWindow *self, GtkListBoxRow *row)
{
    VeltoReadingState *state = self->reading;
    gtk_list_box_select_row(GTK_LIST_BOX(state->outline_list), row);
    state->outline_scroll_pending = row != nullptr;
    gtk_widget_queue_resize(state->outline_list);
}

/* Brings the selected row into the list's view once the list knows where its rows are. */
static void on_list_allocated(GtkWidget *list, GdkRectangle *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoReadingState *state = self->reading;
    GtkListBoxRow *row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
    if (!state->outline_scroll_pending || row == nullptr)
        return;
    // Cleared so that later allocations do not pull the list back after the reader has scrolled
    // it.
    state->outline_scroll_pending = FALSE;
    GtkAllocation at;
    gtk_widget_get_allocation(GTK_WIDGET(row), &at);
    GtkAdjustment *vadj =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(state->outline_scroll));
    // Moves no further than needed: with a page of 420 at 0, a row from 600 to 630 scrolls the
    // list to 210, and a row already in full view moves nothing.
    gtk_adjustment_clamp_page(vadj, at.y, at.y + at.height);
}

// Destroying the rows also drops the selection and their references to the marks, so callers
// select a row again afterwards.
static void rebuild_outline(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    state->outline_stale = FALSE;
    GtkContainer *list = GTK_CONTAINER(state->outline_list);
    g_autoptr(GList) old_rows = gtk_container_get_children(list);
    for (GList *l = old_rows; l != nullptr; l = l->next)
        gtk_widget_destroy(GTK_WIDGET(l->data));
    GtkTextBuffer *buffer = self->editor->buffer;
    if (buffer == nullptr)
        return;
    for (const Heading &heading : collect_headings(buffer))
        gtk_container_add(list, new_heading_row(buffer, heading));
}

/* The heading the reader is in: the last one at or above the top of the view. */
static GtkListBoxRow *row_at_reader(VeltoWindow *self)
{
    VeltoEditor *editor = self->editor;
    const gint top = velto_editor_top_place(GTK_TEXT_VIEW(editor->text_view)).offset;
    GtkListBoxRow *found = nullptr;
    for (GtkListBoxRow *row : shown_rows(self->reading->outline_list)) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_mark(editor->buffer, &at, row_mark(row));
        // The first shown row is taken even when it lies below the top, so text before the first
        // heading still gets a selection. With headings at 0, 120 and 300 and the top at 200, the
        // loop stops at 300 and returns 120.
        if (found != nullptr && gtk_text_iter_get_offset(&at) > top)
            break;
        found = row;
    }
    return found;
}

static void go_to_row(VeltoWindow *self, GtkListBoxRow *row)
{
    GtkTextMark *mark = row_mark(row);
    // A render may have deleted the mark since the row was built.
    if (mark == nullptr || gtk_text_mark_get_deleted(mark))
        return;
    gtk_popover_popdown(GTK_POPOVER(self->reading->outline));
    // Must come before the view moves: it records the place on screen as the one to go back to.
    note_jump(self);
    velto_editor_show_heading_mark(self->editor, mark);
}

static void on_row_activated(GtkListBox *, GtkListBoxRow *row, gpointer user_data)
{
    go_to_row(static_cast<VeltoWindow *>(user_data), row);
}

static void on_filter_changed(GtkEditable *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    GtkListBox *list = GTK_LIST_BOX(self->reading->outline_list);
    // The filter runs at once, so the visibility read below already fits the new query. A
    // selection that is still shown is kept; otherwise the first shown row takes over.
    gtk_list_box_invalidate_filter(list);
    GtkListBoxRow *selected = gtk_list_box_get_selected_row(list);
    if (selected == nullptr || !gtk_widget_get_child_visible(GTK_WIDGET(selected))) {
        const std::vector<GtkListBoxRow *> rows = shown_rows(self->reading->outline_list);
        select_row(self, rows.empty() ? nullptr : rows.front());
    }
}

// Enter in the entry. With no row selected, go_to_row gets null and does nothing.
static void on_filter_activate(GtkEntry *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    go_to_row(self, gtk_list_box_get_selected_row(GTK_LIST_BOX(self->reading->outline_list)));
}

// The search entry sends this on Escape.
static void on_filter_stop(GtkSearchEntry *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    gtk_popover_popdown(GTK_POPOVER(self->reading->outline));
}

/* The arrows move through the headings while the typing goes on in the entry. */
static gboolean on_filter_key_press(GtkWidget *, GdkEventKey *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    gint step = 0;
    switch (event->keyval) {
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
        step = 1;
        break;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
        step = -1;
        break;
    default:
        return FALSE;
    }
    const std::vector<GtkListBoxRow *> rows = shown_rows(self->reading->outline_list);
    // The key counts as handled even with nothing to move to, so it does not carry the focus out
    // of the entry. The clamp below also needs at least one row.
    if (rows.empty())
        return TRUE;
    GtkListBoxRow *selected =
        gtk_list_box_get_selected_row(GTK_LIST_BOX(self->reading->outline_list));
    const auto at = std::find(rows.begin(), rows.end(), selected);
    // A selection that is not among the shown rows starts again at the first, whichever arrow was
    // pressed. At the ends the selection stays: Down on the last of 5 rows gives 5, clamped to 4.
    gint index = at == rows.end() ? 0 : static_cast<gint>(at - rows.begin()) + step;
    index = std::clamp(index, 0, static_cast<gint>(rows.size()) - 1);
    select_row(self, rows[static_cast<gsize>(index)]);
    return TRUE;
}

static gboolean refresh_outline_idle(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    // The source ends with this call. Clearing its id lets the next change queue another and keeps
    // free_outline from removing one that is gone.
    self->reading->outline_refresh_id = 0;
    rebuild_outline(self);
    // Called directly to filter the new rows and select one, as the entry's text has not changed.
    on_filter_changed(nullptr, self);
    return G_SOURCE_REMOVE;
}

/* A render replaces the text: the rows are rebuilt when the outline next opens, or right after
 * the render while it is open. */
static void on_buffer_changed(GtkTextBuffer *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoReadingState *state = self->reading;
    // A render can emit many changes in a row; the id check lets them share one rebuild, which
    // runs after they are done.
    state->outline_stale = TRUE;
    if (outline_shown(self) && state->outline_refresh_id == 0)
        state->outline_refresh_id = g_idle_add_full(VELTO_EDITOR_RENDER_PRIORITY,
                                                    refresh_outline_idle, self, nullptr);
}

gboolean outline_shown(VeltoWindow *self)
{
    return self->reading != nullptr && self->reading->outline != nullptr &&
           gtk_widget_get_visible(self->reading->outline);
}

void show_outline(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    VeltoEditor *editor = self->editor;
    if (state == nullptr || state->outline == nullptr || editor == nullptr ||
        editor->text_view == nullptr || editor->buffer == nullptr)
        return;
    if (state->outline_stale)
        rebuild_outline(self);
    gtk_entry_set_text(GTK_ENTRY(state->outline_entry), "");
    // Clearing an entry that was already empty emits no "changed", so the filter is run here as
    // well. row_at_reader looks at shown rows and needs it up to date.
    gtk_list_box_invalidate_filter(GTK_LIST_BOX(state->outline_list));
    // A single pixel in the middle of the view's top edge, at x=400 for a view 800 wide; the
    // popover hangs below it.
    const GdkRectangle top_middle = {gtk_widget_get_allocated_width(editor->text_view) / 2, 0, 1,
                                     1};
    gtk_popover_set_pointing_to(GTK_POPOVER(state->outline), &top_middle);
    select_row(self, row_at_reader(self));
    gtk_popover_popup(GTK_POPOVER(state->outline));
    gtk_widget_grab_focus(state->outline_entry);
}

void setup_outline(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    GtkWidget *popover = gtk_popover_new(self->editor->text_view);
    // The state holds its own reference, so the pointer stays valid until free_outline drops it.
    state->outline = GTK_WIDGET(g_object_ref_sink(popover));
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    atk_object_set_name(gtk_widget_get_accessible(popover), "Outline");

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    gtk_container_add(GTK_CONTAINER(popover), box);

    state->outline_entry = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(state->outline_entry), "Filter headings");
    atk_object_set_name(gtk_widget_get_accessible(state->outline_entry), "Filter headings");
    /* "changed", not "search-changed": a heading list needs no pause for the typing to end. */
    g_signal_connect(state->outline_entry, "changed", G_CALLBACK(on_filter_changed), self);
    g_signal_connect(state->outline_entry, "activate", G_CALLBACK(on_filter_activate), self);
    g_signal_connect(state->outline_entry, "stop-search", G_CALLBACK(on_filter_stop), self);
    g_signal_connect(state->outline_entry, "key-press-event", G_CALLBACK(on_filter_key_press),
                     self);
    gtk_box_pack_start(GTK_BOX(box), state->outline_entry, FALSE, FALSE, 0);

    state->outline_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    auto *scroll = GTK_SCROLLED_WINDOW(state->outline_scroll);
    // No sideways scrolling, as long headings are ellipsized. The list takes the height of its
    // rows up to the maximum: 300 pixels of rows get 300, and 600 get 420 and a scroll bar.
    gtk_scrolled_window_set_policy(scroll, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(scroll, TRUE);
    gtk_scrolled_window_set_max_content_height(scroll, list_max_height);
    gtk_scrolled_window_set_min_content_width(scroll, list_width);
    gtk_box_pack_start(GTK_BOX(box), state->outline_scroll, TRUE, TRUE, 0);

    state->outline_list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(state->outline_list), GTK_SELECTION_BROWSE);
    // The entry is passed as user data, so row_matches reads the query as it stands at each run.
    gtk_list_box_set_filter_func(GTK_LIST_BOX(state->outline_list), row_matches,
                                 state->outline_entry, nullptr);
    atk_object_set_name(gtk_widget_get_accessible(state->outline_list), "Headings");
    g_signal_connect(state->outline_list, "row-activated", G_CALLBACK(on_row_activated), self);
    // By then the list has placed its rows, and on_list_allocated reads positions from the new
    // layout.
    g_signal_connect_after(state->outline_list, "size-allocate", G_CALLBACK(on_list_allocated),
                           self);
    gtk_container_add(GTK_CONTAINER(scroll), state->outline_list);
    gtk_widget_show_all(box);

    // No rows exist yet; this makes the first show_outline build them.
    state->outline_stale = TRUE;
    g_signal_connect(self->editor->buffer, "changed", G_CALLBACK(on_buffer_changed), self);
}

void free_outline(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    if (state == nullptr || state->outline == nullptr)
        return;
    // A rebuild still queued would run on widgets that are about to go.
    g_clear_handle_id(&state->outline_refresh_id, g_source_remove);
    // Taking the widgets apart can emit signals of its own; with the handlers gone, none of them
    // reaches code that reads the outline's state.
    for (GtkWidget *widget : {state->outline_entry, state->outline_list})
        g_signal_handlers_disconnect_by_data(widget, self);
    gtk_widget_destroy(state->outline);
    // The null pointer also makes outline_shown return FALSE, and show_outline return early.
    g_clear_object(&state->outline);
}
