// SPDX-License-Identifier: GPL-3.0-or-later
/* The outline: a popover listing the document's headings, to go to one of them.
 *
 * The headings are read from the text a slice at a time between frames, and a tree view shows
 * them: it lays out and draws only the rows in sight, so the outline of a hundred thousand
 * headings opens as soon as one of ten, and grows while the reader already types or moves. */
#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <string>
#include <vector>

#include "editor.h"
#include "markdown.h"

namespace {

constexpr gint indent_per_level = 16;
constexpr gint row_padding = 8;
constexpr gint list_width = 320;
constexpr gint list_max_height = 420;
/* How long one slice of reading headings may hold the window. */
constexpr gint64 slice_us = 6000;

constexpr const gchar *heading_tags[] = {"h1", "h2", "h3"};
constexpr gsize level_count = G_N_ELEMENTS(heading_tags);

enum { column_text, column_level, column_count };

struct Heading {
    GtkTextMark *mark; /* one reference */
    gint level;
    std::string text;
    std::string folded;
};

// Case folding goes further than lower-casing: "Straße" and "STRASSE" both become "strasse". The
// text must not be null.
std::string fold(const gchar *text)
{
    g_autofree gchar *folded = g_utf8_casefold(text, -1);
    return folded;
}

} // namespace

/* The headings read so far and those the filter lets through, as a list model. Iterators hold a
 * row's index in `shown`. */
struct OutlineRows {
    std::vector<Heading> headings;
    std::vector<guint> shown; /* indices into `headings`, in document order */
    std::string query;        /* folded */
    /* Where the reading has got to: per level, the line of the next heading of that level not
     * yet taken, -1 when there is none. Lines, not iterators: the find bar's and the change
     * marks' tags may change between two slices, which invalidates iterators; a new text
     * starts the reading again. */
    gint next_line[level_count];
};

struct OrvaneOutlineModel {
    GObject parent_instance;
    OutlineRows *rows;
    gint stamp;
};

struct OrvaneOutlineModelClass {
    GObjectClass parent_class;
};

static void orvane_outline_model_tree_model_init(GtkTreeModelIface *iface);

G_DEFINE_TYPE_WITH_CODE(OrvaneOutlineModel, orvane_outline_model, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_TREE_MODEL,
                                              orvane_outline_model_tree_model_init))

static OutlineRows *rows_of(GtkTreeModel *model)
{
    return reinterpret_cast<OrvaneOutlineModel *>(model)->rows;
}

static gboolean set_iter(GtkTreeModel *model, GtkTreeIter *iter, gsize index)
{
    if (index >= rows_of(model)->shown.size())
        return FALSE;
    iter->stamp = reinterpret_cast<OrvaneOutlineModel *>(model)->stamp;
    iter->user_data = GSIZE_TO_POINTER(index);
    return TRUE;
}

static gsize index_of(const GtkTreeIter *iter)
{
    return GPOINTER_TO_SIZE(iter->user_data);
}

static const Heading &heading_at(GtkTreeModel *model, const GtkTreeIter *iter)
{
    OutlineRows *rows = rows_of(model);
    return rows->headings[rows->shown[index_of(iter)]];
}

static GtkTreeModelFlags model_get_flags(GtkTreeModel *)
{
    return GTK_TREE_MODEL_LIST_ONLY;
}

static gint model_get_n_columns(GtkTreeModel *)
{
    return column_count;
}

static GType model_get_column_type(GtkTreeModel *, gint column)
{
    return column == column_text ? G_TYPE_STRING : G_TYPE_INT;
}

static gboolean model_get_iter(GtkTreeModel *model, GtkTreeIter *iter, GtkTreePath *path)
{
    gint depth = 0;
    const gint *indices = gtk_tree_path_get_indices_with_depth(path, &depth);
    return depth == 1 && indices[0] >= 0 && set_iter(model, iter, static_cast<gsize>(indices[0]));
}

static GtkTreePath *model_get_path(GtkTreeModel *, GtkTreeIter *iter)
{
    return gtk_tree_path_new_from_indices(static_cast<gint>(index_of(iter)), -1);
}

static void model_get_value(GtkTreeModel *model, GtkTreeIter *iter, gint column, GValue *value)
{
    const Heading &heading = heading_at(model, iter);
    if (column == column_text) {
        g_value_init(value, G_TYPE_STRING);
        g_value_set_string(value, heading.text.c_str());
    } else {
        g_value_init(value, G_TYPE_INT);
        g_value_set_int(value, heading.level);
    }
}

static gboolean model_iter_next(GtkTreeModel *model, GtkTreeIter *iter)
{
    return set_iter(model, iter, index_of(iter) + 1);
}

static gboolean model_iter_previous(GtkTreeModel *model, GtkTreeIter *iter)
{
    return index_of(iter) > 0 && set_iter(model, iter, index_of(iter) - 1);
}

static gboolean model_iter_nth_child(GtkTreeModel *model, GtkTreeIter *iter, GtkTreeIter *parent,
                                     gint n)
{
    return parent == nullptr && n >= 0 && set_iter(model, iter, static_cast<gsize>(n));
}

static gboolean model_iter_children(GtkTreeModel *model, GtkTreeIter *iter, GtkTreeIter *parent)
{
    return model_iter_nth_child(model, iter, parent, 0);
}

static gboolean model_iter_has_child(GtkTreeModel *, GtkTreeIter *)
{
    return FALSE;
}

static gint model_iter_n_children(GtkTreeModel *model, GtkTreeIter *iter)
{
    return iter == nullptr ? static_cast<gint>(rows_of(model)->shown.size()) : 0;
}

static gboolean model_iter_parent(GtkTreeModel *, GtkTreeIter *, GtkTreeIter *)
{
    return FALSE;
}

static void orvane_outline_model_tree_model_init(GtkTreeModelIface *iface)
{
    iface->get_flags = model_get_flags;
    iface->get_n_columns = model_get_n_columns;
    iface->get_column_type = model_get_column_type;
    iface->get_iter = model_get_iter;
    iface->get_path = model_get_path;
    iface->get_value = model_get_value;
    iface->iter_next = model_iter_next;
    iface->iter_previous = model_iter_previous;
    iface->iter_children = model_iter_children;
    iface->iter_has_child = model_iter_has_child;
    iface->iter_n_children = model_iter_n_children;
    iface->iter_nth_child = model_iter_nth_child;
    iface->iter_parent = model_iter_parent;
}

static void clear_headings(OutlineRows *rows)
{
    for (Heading &heading : rows->headings)
        g_object_unref(heading.mark);
    rows->headings.clear();
    rows->shown.clear();
}

static void orvane_outline_model_finalize(GObject *object)
{
    auto *model = reinterpret_cast<OrvaneOutlineModel *>(object);
    clear_headings(model->rows);
    delete model->rows;
    G_OBJECT_CLASS(orvane_outline_model_parent_class)->finalize(object);
}

static void orvane_outline_model_class_init(OrvaneOutlineModelClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = orvane_outline_model_finalize;
}

static void orvane_outline_model_init(OrvaneOutlineModel *model)
{
    model->rows = new OutlineRows{};
    model->stamp = 1;
}

/* ---- Reading the headings ------------------------------------------------------------------ */

namespace {

/* The first line at or after `from` on which a run of `tag` starts; -1 when there is none. A
 * picture or hidden text in a heading splits its tag's run: one line, one heading. */
gint next_heading_line(GtkTextBuffer *buffer, GtkTextTag *tag, gint from)
{
    if (tag == nullptr || from >= gtk_text_buffer_get_line_count(buffer))
        return -1;
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(buffer, &at, from);
    do {
        if (gtk_text_iter_starts_tag(&at, tag))
            return gtk_text_iter_get_line(&at);
    } while (gtk_text_iter_forward_to_tag_toggle(&at, tag));
    return -1;
}

GtkTextTag *heading_tag(GtkTextBuffer *buffer, gsize level_index)
{
    return gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer),
                                     heading_tags[level_index]);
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

bool matches(const OutlineRows *rows, const Heading &heading)
{
    return rows->query.empty() || heading.folded.find(rows->query) != std::string::npos;
}

gint heading_offset(GtkTextBuffer *buffer, const Heading &heading)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(buffer, &at, heading.mark);
    return gtk_text_iter_get_offset(&at);
}

} // namespace

/* Adds the headings whose marks the render put at the start of `line`; those the filter lets
 * through join the list shown. */
static void add_headings_at(VeltoOutline *outline, GtkTextBuffer *buffer, gint line, gint level)
{
    GtkTreeModel *model = outline->model;
    OutlineRows *rows = rows_of(model);
    GtkTextIter line_start;
    gtk_text_buffer_get_iter_at_line(buffer, &line_start, line);
    g_autoptr(GSList) marks = gtk_text_iter_get_marks(&line_start);
    for (GSList *l = marks; l != nullptr; l = l->next) {
        auto *mark = GTK_TEXT_MARK(l->data);
        const gchar *name = gtk_text_mark_get_name(mark);
        if (name == nullptr || !g_str_has_prefix(name, ORVANE_ANCHOR_MARK_PREFIX))
            continue;
        g_autofree gchar *text = heading_text(buffer, mark);
        rows->headings.push_back(
            {GTK_TEXT_MARK(g_object_ref(mark)), level, std::string(text), fold(text)});
        if (!matches(rows, rows->headings.back()))
            continue;
        rows->shown.push_back(static_cast<guint>(rows->headings.size() - 1));
        GtkTreeIter iter;
        set_iter(model, &iter, rows->shown.size() - 1);
        g_autoptr(GtkTreePath) path = gtk_tree_model_get_path(model, &iter);
        gtk_tree_model_row_inserted(model, path, &iter);
    }
}

/* Takes headings in document order, the next of the three levels each time, for one slice of
 * time; FALSE once every heading is in. */
static gboolean read_headings(VeltoOutline *outline, GtkTextBuffer *buffer)
{
    OutlineRows *rows = rows_of(outline->model);
    const gint64 deadline = g_get_monotonic_time() + slice_us;
    for (guint step = 1;; step++) {
        gsize level = level_count;
        for (gsize i = 0; i < level_count; i++) {
            if (rows->next_line[i] >= 0 &&
                (level == level_count || rows->next_line[i] < rows->next_line[level]))
                level = i;
        }
        if (level == level_count)
            return FALSE;
        const gint line = rows->next_line[level];
        add_headings_at(outline, buffer, line, static_cast<gint>(level) + 1);
        rows->next_line[level] = next_heading_line(buffer, heading_tag(buffer, level), line + 1);
        if (step % 32 == 0 && g_get_monotonic_time() >= deadline)
            return TRUE;
    }
}

/* ---- The list and its selection ------------------------------------------------------------ */

static GtkTreeView *outline_view(VeltoWindow *self)
{
    return GTK_TREE_VIEW(self->outline->list);
}

/* The selected row's place in the list shown; -1 for none. */
static gint selected_row(VeltoWindow *self)
{
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(outline_view(self)), &model,
                                         &iter))
        return -1;
    return static_cast<gint>(index_of(&iter));
}

static void select_row(VeltoWindow *self, gint row)
{
    GtkTreeView *view = outline_view(self);
    if (row < 0) {
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view));
        return;
    }
    g_autoptr(GtkTreePath) path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(view, path, nullptr, FALSE);
    gtk_tree_view_scroll_to_cell(view, path, nullptr, FALSE, 0.0f, 0.0f);
}

/* The heading the reader is in: the last one shown at or above the top of the view, or else the
 * first; -1 when none is shown. */
static gint row_at_reader(VeltoWindow *self)
{
    OutlineRows *rows = rows_of(self->outline->model);
    if (rows->shown.empty())
        return -1;
    GtkTextBuffer *buffer = self->editor->buffer;
    const gint top = velto_editor_top_place(GTK_TEXT_VIEW(self->editor->text_view)).offset;
    const auto after = std::upper_bound(
        rows->shown.begin(), rows->shown.end(), top,
        [&](gint offset, guint i) { return offset < heading_offset(buffer, rows->headings[i]); });
    return after == rows->shown.begin() ? 0 : static_cast<gint>(after - rows->shown.begin()) - 1;
}

/* The rows shown change all at once: the view lets go of the model meanwhile, or it would hear
 * of every row added or taken away one at a time. */
template <typename Change> static void change_rows(VeltoWindow *self, Change change)
{
    VeltoOutline *outline = self->outline;
    auto *model = reinterpret_cast<OrvaneOutlineModel *>(outline->model);
    gtk_tree_view_set_model(outline_view(self), nullptr);
    change(*model->rows);
    model->stamp++;
    gtk_tree_view_set_model(outline_view(self), outline->model);
}

/* After rows came or went: the reader's heading while the reader has not chosen another,
 * otherwise the one chosen while it is still shown, or else the first. */
static void update_selection(VeltoWindow *self, gint chosen_heading)
{
    VeltoOutline *outline = self->outline;
    const OutlineRows *rows = rows_of(outline->model);
    gint row = rows->shown.empty() ? -1 : 0;
    if (outline->follows_reader) {
        row = row_at_reader(self);
    } else if (chosen_heading >= 0) {
        const auto at = std::find(rows->shown.begin(), rows->shown.end(),
                                  static_cast<guint>(chosen_heading));
        if (at != rows->shown.end())
            row = static_cast<gint>(at - rows->shown.begin());
    }
    /* Selected again, it would be scrolled to again, away from where the reader scrolled. */
    if (row != selected_row(self) || row < 0)
        select_row(self, row);
}

static gint selected_heading(VeltoWindow *self)
{
    const gint row = selected_row(self);
    return row < 0 ? -1 : static_cast<gint>(rows_of(self->outline->model)->shown[row]);
}

static gboolean read_headings_idle(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoOutline *outline = self->outline;
    const gint chosen = selected_heading(self);
    const gboolean more = read_headings(outline, self->editor->buffer);
    if (velto_window_outline_shown(self))
        update_selection(self, chosen);
    if (!more)
        outline->read_id = 0;
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* Starts reading the headings of the text shown, with a first slice at once. */
static void restart_outline(VeltoWindow *self)
{
    VeltoOutline *outline = self->outline;
    outline->stale = FALSE;
    g_clear_handle_id(&outline->read_id, g_source_remove);
    GtkTextBuffer *buffer = self->editor->buffer;
    change_rows(self, [buffer](OutlineRows &rows) {
        clear_headings(&rows);
        for (gsize i = 0; i < level_count; i++)
            rows.next_line[i] = next_heading_line(buffer, heading_tag(buffer, i), 0);
    });
    /* Cleared by velto_window_free_outline. */
    if (read_headings(outline, buffer))
        outline->read_id =
            g_idle_add_full(VELTO_EDITOR_RENDER_PRIORITY, read_headings_idle, self, nullptr);
}

/* ---- Keys and clicks ----------------------------------------------------------------------- */

static void go_to_row(VeltoWindow *self, gint row)
{
    const OutlineRows *rows = rows_of(self->outline->model);
    if (row < 0 || static_cast<gsize>(row) >= rows->shown.size())
        return;
    GtkTextMark *mark = rows->headings[rows->shown[row]].mark;
    if (gtk_text_mark_get_deleted(mark))
        return;
    gtk_popover_popdown(GTK_POPOVER(self->outline->popover));
    velto_window_note_jump(self);
    velto_editor_show_heading_mark(self->editor, mark);
}

static void on_row_activated(GtkTreeView *, GtkTreePath *path, GtkTreeViewColumn *,
                             gpointer user_data)
{
    go_to_row(static_cast<VeltoWindow *>(user_data), gtk_tree_path_get_indices(path)[0]);
}

/* A click goes to the heading at once, without waiting for a second one or for the pointer to
 * have been seen over the row first. */
static gboolean on_list_button_release(GtkWidget *list, GdkEventButton *event, gpointer user_data)
{
    GtkTreePath *path = nullptr;
    if (event->button != GDK_BUTTON_PRIMARY ||
        event->window != gtk_tree_view_get_bin_window(GTK_TREE_VIEW(list)) ||
        !gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(list), static_cast<gint>(event->x),
                                       static_cast<gint>(event->y), &path, nullptr, nullptr,
                                       nullptr))
        return FALSE;
    const gint row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    go_to_row(static_cast<VeltoWindow *>(user_data), row);
    return TRUE;
}

static void on_filter_changed(GtkEditable *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoOutline *outline = self->outline;
    outline->follows_reader = FALSE;
    const gint chosen = selected_heading(self);
    const std::string query = fold(gtk_entry_get_text(GTK_ENTRY(outline->entry)));
    change_rows(self, [&query](OutlineRows &rows) {
        rows.query = query;
        rows.shown.clear();
        for (gsize i = 0; i < rows.headings.size(); i++) {
            if (matches(&rows, rows.headings[i]))
                rows.shown.push_back(static_cast<guint>(i));
        }
    });
    update_selection(self, chosen);
}

static void on_filter_activate(GtkEntry *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    go_to_row(self, selected_row(self));
}

static void on_filter_stop(GtkSearchEntry *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    gtk_popover_popdown(GTK_POPOVER(self->outline->popover));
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
    const auto count = static_cast<gint>(rows_of(self->outline->model)->shown.size());
    if (count == 0)
        return TRUE;
    self->outline->follows_reader = FALSE;
    const gint selected = selected_row(self);
    select_row(self, selected < 0 ? 0 : std::clamp(selected + step, 0, count - 1));
    return TRUE;
}

static gboolean refresh_outline_idle(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    self->outline->refresh_id = 0;
    /* The window's close empties the text too, and the view may be gone by now. */
    if (velto_window_outline_shown(self) && self->editor->text_view != nullptr) {
        restart_outline(self);
        update_selection(self, -1);
    } else {
        change_rows(self, [](OutlineRows &rows) { clear_headings(&rows); });
    }
    return G_SOURCE_REMOVE;
}

/* A render replaces the text: right after it, the headings are read again while the outline is
 * open, and otherwise the old ones go, so that the next F9 need not wait for them to go. */
static void on_buffer_replaced(GtkWidget *, GParamSpec *, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoOutline *outline = self->outline;
    outline->stale = TRUE;
    g_clear_handle_id(&outline->read_id, g_source_remove);
    /* Cleared by velto_window_free_outline. */
    if (outline->refresh_id == 0)
        outline->refresh_id =
            g_idle_add_full(VELTO_EDITOR_RENDER_PRIORITY, refresh_outline_idle, self, nullptr);
}

/* Rows with the heading's text, indented by its level. */
static void set_row_cell(GtkTreeViewColumn *, GtkCellRenderer *cell, GtkTreeModel *model,
                         GtkTreeIter *iter, gpointer)
{
    const Heading &heading = heading_at(model, iter);
    g_object_set(cell, "text", heading.text.c_str(), "xpad",
                 row_padding + (heading.level - 1) * indent_per_level, nullptr);
}

gboolean velto_window_outline_shown(VeltoWindow *self)
{
    return self->outline != nullptr && gtk_widget_get_visible(self->outline->popover);
}

void velto_window_show_outline(VeltoWindow *self)
{
    VeltoOutline *outline = self->outline;
    VeltoEditor *editor = self->editor;
    if (outline == nullptr || editor == nullptr || editor->text_view == nullptr ||
        editor->buffer == nullptr)
        return;
    if (outline->stale)
        restart_outline(self);
    gtk_entry_set_text(GTK_ENTRY(outline->entry), "");
    outline->follows_reader = TRUE;
    update_selection(self, -1);
    const GdkRectangle top_middle = {gtk_widget_get_allocated_width(editor->text_view) / 2, 0, 1,
                                     1};
    gtk_popover_set_pointing_to(GTK_POPOVER(outline->popover), &top_middle);
    gtk_popover_popup(GTK_POPOVER(outline->popover));
    gtk_widget_grab_focus(outline->entry);
}

static GtkWidget *new_heading_list(VeltoWindow *self)
{
    VeltoOutline *outline = self->outline;
    outline->model = GTK_TREE_MODEL(g_object_new(orvane_outline_model_get_type(), nullptr));
    GtkWidget *list = gtk_tree_view_new_with_model(outline->model);
    auto *view = GTK_TREE_VIEW(list);
    gtk_tree_view_set_headers_visible(view, FALSE);
    gtk_tree_view_set_enable_search(view, FALSE);
    /* The keys stay with the filter, which moves the selection itself. */
    gtk_widget_set_can_focus(list, FALSE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view), GTK_SELECTION_BROWSE);

    GtkCellRenderer *cell = gtk_cell_renderer_text_new();
    g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_END, "ypad", 4, nullptr);
    GtkTreeViewColumn *column = gtk_tree_view_column_new();
    gtk_tree_view_column_pack_start(column, cell, TRUE);
    gtk_tree_view_column_set_cell_data_func(column, cell, set_row_cell, nullptr, nullptr);
    /* Every row has the height of one line: the view measures one, not all. */
    gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(column, list_width);
    gtk_tree_view_append_column(view, column);
    gtk_tree_view_set_fixed_height_mode(view, TRUE);

    atk_object_set_name(gtk_widget_get_accessible(list), "Headings");
    g_signal_connect(list, "row-activated", G_CALLBACK(on_row_activated), self);
    g_signal_connect(list, "button-release-event", G_CALLBACK(on_list_button_release), self);
    return list;
}

void velto_window_setup_outline(VeltoWindow *self)
{
    self->outline = new VeltoOutline{};
    VeltoOutline *outline = self->outline;
    GtkWidget *popover = gtk_popover_new(self->editor->text_view);
    outline->popover = GTK_WIDGET(g_object_ref_sink(popover));
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    atk_object_set_name(gtk_widget_get_accessible(popover), "Outline");

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    gtk_container_add(GTK_CONTAINER(popover), box);

    outline->entry = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(outline->entry), "Filter headings");
    atk_object_set_name(gtk_widget_get_accessible(outline->entry), "Filter headings");
    /* "changed", not "search-changed": a heading list needs no pause for the typing to end. */
    g_signal_connect(outline->entry, "changed", G_CALLBACK(on_filter_changed), self);
    g_signal_connect(outline->entry, "activate", G_CALLBACK(on_filter_activate), self);
    g_signal_connect(outline->entry, "stop-search", G_CALLBACK(on_filter_stop), self);
    g_signal_connect(outline->entry, "key-press-event", G_CALLBACK(on_filter_key_press), self);
    gtk_box_pack_start(GTK_BOX(box), outline->entry, FALSE, FALSE, 0);

    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), list_max_height);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    outline->list = new_heading_list(self);
    gtk_container_add(GTK_CONTAINER(scroll), outline->list);
    gtk_widget_show_all(box);

    outline->stale = TRUE;
    /* Every render brings the view a new buffer, with its own headings. Disconnected by
     * velto_window_free_outline. */
    g_signal_connect(self->editor->text_view, "notify::buffer", G_CALLBACK(on_buffer_replaced),
                     self);
}

void velto_window_free_outline(VeltoWindow *self)
{
    VeltoOutline *outline = self->outline;
    if (outline == nullptr)
        return;
    g_clear_handle_id(&outline->refresh_id, g_source_remove);
    g_clear_handle_id(&outline->read_id, g_source_remove);
    if (self->editor != nullptr && self->editor->text_view != nullptr)
        g_signal_handlers_disconnect_by_func(self->editor->text_view,
                                             reinterpret_cast<gpointer>(on_buffer_replaced), self);
    for (GtkWidget *widget : {outline->entry, outline->list})
        g_signal_handlers_disconnect_by_data(widget, self);
    gtk_widget_destroy(outline->popover);
    g_clear_object(&outline->popover);
    g_clear_object(&outline->model);
    delete outline;
    self->outline = nullptr;
}
