// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>
#include <string_view>

#include <gtk/gtk-a11y.h>

#include "markdown.h"
#include "markdown-private.h"

namespace orvane_md {
namespace {

/* A cell is a label, so its spans become Pango markup; one row per span keeps each opening
 * and its closing together. Spans without a row (pictures) add nothing. */
struct CellSpanMarkup {
    MD_SPANTYPE type;
    const gchar *open;
    const gchar *close;
};

// A link is merely underlined: the capture functions receive the span's type and not its
// destination, so a cell keeps no address.
constexpr CellSpanMarkup kCellSpanMarkup[] = {
    {MD_SPAN_EM, "<i>", "</i>"},
    {MD_SPAN_STRONG, "<b>", "</b>"},
    {MD_SPAN_A, "<u>", "</u>"},
    {MD_SPAN_CODE, "<span font_family='monospace'>", "</span>"},
    {MD_SPAN_DEL, "<s>", "</s>"},
};

// Null means the span has no markup. Entering and leaving both ask here, so such a span writes
// neither half and the markup stays balanced.
const CellSpanMarkup *cell_span_markup(MD_SPANTYPE type)
{
    for (const CellSpanMarkup &row : kCellSpanMarkup) {
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

// Free function of the model's row array; the cell array in turn frees its strings with g_free.
void orvane_table_row_free(gpointer data)
{
    auto *row = static_cast<OrvaneTableRow *>(data);
    if (row == nullptr)
        return;
    g_ptr_array_unref(row->cells);
    g_free(row);
}

// The alignments are filled in up front, one per column, so that table_start_cell can write to a
// column by index.
OrvaneTable *orvane_table_new(guint col_count)
{
    auto *table = g_new0(OrvaneTable, 1);
    table->col_count = col_count;
    table->aligns = g_array_sized_new(FALSE, FALSE, sizeof(MD_ALIGN), col_count);
    // g_array_append_val takes the address of its value, so the constant needs a variable.
    const MD_ALIGN fallback = MD_ALIGN_DEFAULT;
    for (guint i = 0; i < col_count; i++)
        g_array_append_val(table->aligns, fallback);
    table->rows = g_ptr_array_new_with_free_func(orvane_table_row_free);
    return table;
}

void table_search_index_free(gpointer data)
{
    auto *index = static_cast<OrvaneTableSearchIndex *>(data);
    if (index == nullptr)
        return;
    g_array_unref(index->cells);
    g_free(index);
}

/* Newly allocated plain text of a cell, as the markup shows it. */
gchar *table_cell_markup_to_plain(const gchar *markup)
{
    if (markup == nullptr || *markup == '\0')
        return g_strdup("");
    /* Without tags or references the markup is its own text, but for the line ends that
     * Pango's parser turns into '\n' as the label does ("\r", "\r\n"); most cells take this
     * path. */
    if (std::strpbrk(markup, "<&\r") == nullptr)
        return g_strdup(markup);
    gchar *text = nullptr;
    // Markup that does not parse comes back as it stands, so the caller gets a string either way.
    if (!pango_parse_markup(markup, -1, 0, nullptr, &text, nullptr, nullptr))
        return g_strdup(markup);
    return text;
}

// Writes the table's text behind its anchor, hidden, and records which character range belongs to
// which cell. With rows "ab", "c" and "d", "e" starting at offset 10, the text is "ab c d e": the
// cells lie at 10-12, 13-14, 15-16 and 17-18, and the index ends at 18.
void table_emit_hidden_search_text(RenderCtx *ctx, GtkTextChildAnchor *anchor,
                                   const OrvaneTable *table)
{
    auto *index = g_new0(OrvaneTableSearchIndex, 1);
    index->start_offset = ctx->end_offset;
    index->cells = g_array_new(FALSE, FALSE, sizeof(OrvaneTableSearchCellRange));
    for (guint r = 0; r < table->rows->len; r++) {
        auto *row = static_cast<OrvaneTableRow *>(g_ptr_array_index(table->rows, r));
        for (guint c = 0; c < table->col_count; c++) {
            // A row shorter than the column count yields null here, which turns into empty text
            // below.
            const gchar *markup =
                c < row->cells->len ? static_cast<const gchar *>(g_ptr_array_index(row->cells, c))
                                    : nullptr;
            g_autofree gchar *plain = table_cell_markup_to_plain(markup);
            // Taken before the append, which moves end_offset on.
            const gint start = ctx->end_offset;
            // An empty cell gets no range, though its separator is still written, so the index can
            // hold fewer entries than the table has cells.
            if (append_untagged(ctx, plain) > 0) {
                OrvaneTableSearchCellRange cell{static_cast<gint>(r), static_cast<gint>(c), start,
                                                ctx->end_offset};
                g_array_append_val(index->cells, cell);
            }
            // The space keeps neighbours apart, so that "ab" and "c" do not read as "abc". The
            // last cell of the last row has none after it.
            if (r + 1 < table->rows->len || c + 1 < table->col_count)
                append_untagged(ctx, " ");
        }
    }
    index->end_offset = ctx->end_offset;
    // A table of one empty cell writes no text at all; its index is freed here and the anchor
    // carries none.
    if (index->end_offset > index->start_offset) {
        record_tag_run(ctx, "invisible", index->start_offset, index->end_offset);
        g_object_set_data_full(G_OBJECT(anchor), ORVANE_TABLE_SEARCH_INDEX_DATA, index,
                               table_search_index_free);
    } else {
        table_search_index_free(index);
    }
}

// The anchor goes in first, so the hidden text follows it in the buffer.
void table_emit_anchor(RenderCtx *ctx)
{
    GtkTextChildAnchor *anchor = insert_child_anchor(ctx);
    note_non_newline_output(ctx);
    // Ownership passes from the context to the anchor two lines down. The raw pointer stays good
    // for the search text because the anchor then keeps the model, and leave_table finds nothing
    // left to free.
    OrvaneTable *table = ctx->table_model.release();
    g_object_set_data(G_OBJECT(anchor), ORVANE_TABLE_ANCHOR_DATA, GINT_TO_POINTER(1));
    g_object_set_data_full(G_OBJECT(anchor), ORVANE_TABLE_MODEL_DATA, table, orvane_table_free);
    table_emit_hidden_search_text(ctx, anchor, table);
}

} // namespace

void orvane_table_free(gpointer data)
{
    auto *table = static_cast<OrvaneTable *>(data);
    if (table == nullptr)
        return;
    g_array_unref(table->aligns);
    // Dropping the array runs orvane_table_row_free on the rows.
    g_ptr_array_unref(table->rows);
    g_free(table);
}

void enter_table(RenderCtx *ctx, const MD_BLOCK_TABLE_DETAIL *detail)
{
    ensure_newlines(ctx, 2);
    // Replacing the model frees one left over from before. Without a detail the table has no
    // columns, and leave_table then emits nothing for it.
    ctx->table_model.reset(orvane_table_new(detail != nullptr ? detail->col_count : 0));
    // This pointer is borrowed from the model just replaced, so it must not outlive it.
    ctx->table_current_row = nullptr;
    ctx->in_table_head = FALSE;
}

void table_start_row(RenderCtx *ctx)
{
    if (ctx->table_model == nullptr)
        return;
    auto *row = g_new0(OrvaneTableRow, 1);
    row->is_header = ctx->in_table_head;
    row->cells = g_ptr_array_new_with_free_func(g_free);
    // The model owns the row from the moment it starts, so a parse that stops halfway through a
    // row leaks nothing; table_current_row merely borrows it.
    g_ptr_array_add(ctx->table_model->rows, row);
    ctx->table_current_row = row;
    ctx->table_current_col = 0;
}

void table_start_cell(RenderCtx *ctx, const MD_BLOCK_TD_DETAIL *detail)
{
    if (ctx->table_current_row == nullptr)
        return;
    // An empty but present string is what marks a cell as open: from here until table_finish_cell,
    // the span and text callbacks write into it instead of the buffer.
    ctx->table_cell_text.emplace();
    GArray *aligns = ctx->table_model->aligns;
    // Alignment belongs to the column, so a later row's cell overwrites what an earlier one set.
    // Cells past the declared columns have no slot and are skipped.
    if (ctx->table_current_col < aligns->len)
        g_array_index(aligns, MD_ALIGN, ctx->table_current_col) =
            detail != nullptr ? detail->align : MD_ALIGN_DEFAULT;
}

// Needs an open cell. Escaping keeps the document's own characters from being read as markup:
// "a<b" is stored as "a&lt;b". The length is passed because a view need not end in a NUL.
void table_capture_append(RenderCtx *ctx, std::string_view text)
{
    g_autofree gchar *escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    ctx->table_cell_text->append(escaped);
}

void table_capture_span_enter(RenderCtx *ctx, MD_SPANTYPE type)
{
    if (const CellSpanMarkup *markup = cell_span_markup(type))
        ctx->table_cell_text->append(markup->open);
}

void table_capture_span_leave(RenderCtx *ctx, MD_SPANTYPE type)
{
    if (const CellSpanMarkup *markup = cell_span_markup(type))
        ctx->table_cell_text->append(markup->close);
}

// Stores the finished markup and moves on to the next column.
void table_finish_cell(RenderCtx *ctx)
{
    if (ctx->table_current_row == nullptr || !ctx->table_cell_text)
        return;
    // g_strstrip trims in place and returns the pointer it was given, so the array ends up owning
    // the copy. Just the outer ends are trimmed: a space inside a tag, as in "<b> x</b>", stays.
    g_ptr_array_add(ctx->table_current_row->cells,
                    g_strstrip(g_strdup(ctx->table_cell_text->c_str())));
    // Closes the capture, which sends later text back to the buffer.
    ctx->table_cell_text.reset();
    ctx->table_current_col++;
}

// Pads a short row with empty cells: one cell in a table of three columns gets two more. A longer
// row keeps its extra cells, but the readers below stop at col_count.
void table_finish_row(RenderCtx *ctx)
{
    if (ctx->table_current_row == nullptr || ctx->table_model == nullptr)
        return;
    GPtrArray *cells = ctx->table_current_row->cells;
    while (cells->len < ctx->table_model->col_count)
        g_ptr_array_add(cells, g_strdup(""));
    ctx->table_current_row = nullptr;
}

void leave_table(RenderCtx *ctx)
{
    // Closes a row still open; after a row that ended normally this does nothing.
    table_finish_row(ctx);
    const OrvaneTable *table = ctx->table_model.get();
    // A model without rows or columns gets no anchor and is freed by the reset below. After
    // table_emit_anchor the pointer is already empty, so the same reset has no effect.
    if (table != nullptr && table->rows->len > 0 && table->col_count > 0)
        table_emit_anchor(ctx);
    ctx->table_model.reset();
    ensure_newlines(ctx, 2);
}

} // namespace orvane_md

namespace {

/* A cell takes no input of its own, so it goes without the input-only window a windowless
 * event box makes when realized: a GdkWindow for every cell, moved at every allocation of its
 * table, for events nothing handles (a sixth of what a cell costs). */
struct OrvaneTableCell {
    // The parent's struct has to come first, since GObject casts between the two types by address.
    GtkEventBox parent_instance;
};
struct OrvaneTableCellClass {
    GtkEventBoxClass parent_class;
};
// Generates orvane_table_cell_get_type and declares the class and instance init functions defined
// further down.
G_DEFINE_TYPE(OrvaneTableCell, orvane_table_cell, GTK_TYPE_EVENT_BOX)

/* What a windowless event box does when realized, but for its input window. */
void orvane_table_cell_realize(GtkWidget *widget)
{
    // The parent's realize is deliberately not called, as that is what would make the input
    // window.
    gtk_widget_set_realized(widget, TRUE);
    // The cell shares its parent's window. gtk_widget_set_window takes over a reference while
    // gtk_widget_get_parent_window lends its result, hence the extra one.
    gtk_widget_set_window(widget, GDK_WINDOW(g_object_ref(gtk_widget_get_parent_window(widget))));
}

/* ---- What a screen reader is told of a table ---- */

/* The grid keeps its cells in reading order for its accessible: GTK's own lists a grid's
 * children last first, and a reader would read a table from its last cell. */
struct OrvaneTableGrid {
    GtkGrid parent_instance;
    GPtrArray *cells; /* borrowed: the grid's own children, row by row; emptied at dispose */
    // Set from the model before the cells are added; `cols` is what turns a row and column into an
    // index in `cells` and back.
    gint rows;
    gint cols;
};
struct OrvaneTableGridClass {
    GtkGridClass parent_class;
};

/* The accessibles are made only when a screen reader asks, so a table costs nothing more
 * without one. */
struct OrvaneTableAccessible {
    GtkContainerAccessible parent_instance;
};
struct OrvaneTableAccessibleClass {
    GtkContainerAccessibleClass parent_class;
};
struct OrvaneTableCellAccessible {
    GtkContainerAccessible parent_instance;
};
struct OrvaneTableCellAccessibleClass {
    GtkContainerAccessibleClass parent_class;
};

// Declared ahead because the type macros below name both functions.
void orvane_table_accessible_table_init(AtkTableIface *iface);
void orvane_table_cell_accessible_cell_init(AtkTableCellIface *iface);

G_DEFINE_TYPE(OrvaneTableGrid, orvane_table_grid, GTK_TYPE_GRID)
G_DEFINE_TYPE_WITH_CODE(OrvaneTableAccessible, orvane_table_accessible,
                        GTK_TYPE_CONTAINER_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TABLE, orvane_table_accessible_table_init))
G_DEFINE_TYPE_WITH_CODE(OrvaneTableCellAccessible, orvane_table_cell_accessible,
                        GTK_TYPE_CONTAINER_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TABLE_CELL,
                                              orvane_table_cell_accessible_cell_init))

OrvaneTableGrid *grid_of(gpointer accessible)
{
    // Null once the widget is gone, while a screen reader may still hold the accessible; the
    // callers then answer as for an empty table.
    GtkWidget *widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    // The cast holds because this accessible type is installed on the grid's class.
    return widget != nullptr ? reinterpret_cast<OrvaneTableGrid *>(widget) : nullptr;
}

// Lets go of the borrowed list before the parent's dispose destroys the children, so no lookup can
// return a cell that is gone. Dispose may run more than once, which g_clear_pointer allows for by
// leaving null behind.
void orvane_table_grid_dispose(GObject *object)
{
    auto *grid = reinterpret_cast<OrvaneTableGrid *>(object);
    g_clear_pointer(&grid->cells, g_ptr_array_unref);
    G_OBJECT_CLASS(orvane_table_grid_parent_class)->dispose(object);
}

void orvane_table_grid_class_init(OrvaneTableGridClass *klass)
{
    G_OBJECT_CLASS(klass)->dispose = orvane_table_grid_dispose;
    // GTK makes an accessible of this type when the grid is first asked for one.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass),
                                         orvane_table_accessible_get_type());
}

void orvane_table_grid_init(OrvaneTableGrid *grid)
{
    // No free function: the cells belong to the grid as its children.
    grid->cells = g_ptr_array_new();
}

// Callers hold the outer box, and this key leads from it to the grid inside.
constexpr gchar kTableGridData[] = "orvane-table-grid";

// Null for a position outside the table or a grid already disposed. In a table of three columns,
// row 1, column 2 is entry 1 * 3 + 2 = 5.
GtkWidget *table_cell_at(OrvaneTableGrid *grid, gint row, gint col)
{
    if (grid == nullptr || grid->cells == nullptr || row < 0 || col < 0 || row >= grid->rows ||
        col >= grid->cols)
        return nullptr;
    const guint index = static_cast<guint>(row * grid->cols + col);
    // The length can lag behind rows * cols while the table is still being filled.
    return index < grid->cells->len ? GTK_WIDGET(g_ptr_array_index(grid->cells, index)) : nullptr;
}

// The caller receives a reference of its own, which the ATK calls that end here promise;
// gtk_widget_get_accessible merely lends its result.
AtkObject *ref_cell(OrvaneTableGrid *grid, gint row, gint col)
{
    GtkWidget *cell = table_cell_at(grid, row, col);
    return cell != nullptr ? ATK_OBJECT(g_object_ref(gtk_widget_get_accessible(cell))) : nullptr;
}

// Counts from the ordered list, so the indexes below this number are the ones
// table_accessible_ref_child resolves.
gint table_accessible_n_children(AtkObject *object)
{
    OrvaneTableGrid *grid = grid_of(object);
    return grid != nullptr && grid->cells != nullptr ? static_cast<gint>(grid->cells->len) : 0;
}

AtkObject *table_accessible_ref_child(AtkObject *object, gint index)
{
    OrvaneTableGrid *grid = grid_of(object);
    // `cols` is zero until the table is built, and the division below must not see that.
    if (grid == nullptr || grid->cols == 0)
        return nullptr;
    // Index 5 in three columns is row 1, column 2. A negative index gives a negative row or
    // column, which table_cell_at refuses.
    return ref_cell(grid, index / grid->cols, index % grid->cols);
}

void table_accessible_initialize(AtkObject *object, gpointer data)
{
    // The parent goes first, so that nothing it sets up replaces the role given here.
    ATK_OBJECT_CLASS(orvane_table_accessible_parent_class)->initialize(object, data);
    object->role = ATK_ROLE_TABLE;
}

void orvane_table_accessible_class_init(OrvaneTableAccessibleClass *klass)
{
    AtkObjectClass *atk = ATK_OBJECT_CLASS(klass);
    atk->initialize = table_accessible_initialize;
    atk->get_n_children = table_accessible_n_children;
    atk->ref_child = table_accessible_ref_child;
}

void orvane_table_accessible_init(OrvaneTableAccessible *) {}

void orvane_table_accessible_table_init(AtkTableIface *iface)
{
    // These lambdas capture nothing, so they convert to the plain function pointers the interface
    // holds. Like ref_child, this one returns a new reference.
    iface->ref_at = [](AtkTable *table, gint row, gint col) {
        return ref_cell(grid_of(table), row, col);
    };
    iface->get_n_rows = [](AtkTable *table) {
        OrvaneTableGrid *grid = grid_of(table);
        return grid != nullptr ? grid->rows : 0;
    };
    iface->get_n_columns = [](AtkTable *table) {
        OrvaneTableGrid *grid = grid_of(table);
        return grid != nullptr ? grid->cols : 0;
    };
    iface->get_index_at = [](AtkTable *table, gint row, gint col) {
        OrvaneTableGrid *grid = grid_of(table);
        // `grid` is followed only when a cell was found, and a null grid never yields one.
        return table_cell_at(grid, row, col) != nullptr ? row * grid->cols + col : -1;
    };
    iface->get_row_at_index = [](AtkTable *table, gint index) {
        OrvaneTableGrid *grid = grid_of(table);
        return grid != nullptr && grid->cols > 0 ? index / grid->cols : -1;
    };
    iface->get_column_at_index = [](AtkTable *table, gint index) {
        OrvaneTableGrid *grid = grid_of(table);
        return grid != nullptr && grid->cols > 0 ? index % grid->cols : -1;
    };
    // Cells are never merged, so extents here and spans in the cell interface are all one.
    iface->get_column_extent_at = [](AtkTable *, gint, gint) { return 1; };
    iface->get_row_extent_at = [](AtkTable *, gint, gint) { return 1; };
    /* The first head row names the columns; a table without one has no column headers. */
    iface->get_column_header = [](AtkTable *table, gint col) -> AtkObject * {
        // Looking at row 0 is enough because the model keeps head rows first.
        GtkWidget *cell = table_cell_at(grid_of(table), 0, col);
        if (cell == nullptr ||
            !gtk_style_context_has_class(gtk_widget_get_style_context(cell),
                                         "orvane-table-header-cell"))
            return nullptr;
        // Borrowed, unlike the result of ref_cell: ATK expects no new reference for a header.
        return gtk_widget_get_accessible(cell);
    };
}

// The role is read from the style class once, when the accessible is made, so the class has to be
// on the cell by then.
void cell_accessible_initialize(AtkObject *object, gpointer data)
{
    ATK_OBJECT_CLASS(orvane_table_cell_accessible_parent_class)->initialize(object, data);
    GtkWidget *cell = GTK_WIDGET(data);
    object->role = gtk_style_context_has_class(gtk_widget_get_style_context(cell),
                                               "orvane-table-header-cell")
                       ? ATK_ROLE_COLUMN_HEADER
                       : ATK_ROLE_TABLE_CELL;
}

/* A cell is read by its text, which its label holds. */
const gchar *cell_accessible_name(AtkObject *object)
{
    const gchar *own = ATK_OBJECT_CLASS(orvane_table_cell_accessible_parent_class)->get_name(object);
    // A name set explicitly wins over the label's text.
    if (own != nullptr)
        return own;
    GtkWidget *cell = gtk_accessible_get_widget(GTK_ACCESSIBLE(object));
    GtkWidget *label = cell != nullptr ? gtk_bin_get_child(GTK_BIN(cell)) : nullptr;
    // The text is the label's own string, without markup, and is lent to the caller. The type
    // check also turns away a missing label.
    return GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : nullptr;
}

void orvane_table_cell_accessible_class_init(OrvaneTableCellAccessibleClass *klass)
{
    ATK_OBJECT_CLASS(klass)->initialize = cell_accessible_initialize;
    ATK_OBJECT_CLASS(klass)->get_name = cell_accessible_name;
}

void orvane_table_cell_accessible_init(OrvaneTableCellAccessible *) {}

void orvane_table_cell_accessible_cell_init(AtkTableCellIface *iface)
{
    iface->get_position = [](AtkTableCell *cell, gint *row, gint *col) -> gboolean {
        GtkWidget *widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(cell));
        // Row and column are left untouched when the widget is gone, so the caller must look at
        // the result first.
        if (widget == nullptr)
            return FALSE;
        *row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), ORVANE_TABLE_CELL_ROW_DATA));
        *col = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), ORVANE_TABLE_CELL_COL_DATA));
        return TRUE;
    };
    iface->get_column_span = [](AtkTableCell *) { return 1; };
    iface->get_row_span = [](AtkTableCell *) { return 1; };
    iface->get_table = [](AtkTableCell *cell) -> AtkObject * {
        // The cell is a direct child of the grid, so its parent is the table's accessible. It
        // comes borrowed and is handed on with a reference.
        AtkObject *parent = atk_object_get_parent(ATK_OBJECT(cell));
        return parent != nullptr ? ATK_OBJECT(g_object_ref(parent)) : nullptr;
    };
}

void orvane_table_cell_class_init(OrvaneTableCellClass *klass)
{
    // This realize relies on orvane_table_cell_init having turned the visible window off, as it
    // gives the cell none of its own.
    GTK_WIDGET_CLASS(klass)->realize = orvane_table_cell_realize;
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass),
                                         orvane_table_cell_accessible_get_type());
}

void orvane_table_cell_init(OrvaneTableCell *cell)
{
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(cell), FALSE);
}

/* A cell paints its own background and frame. With a window of its own it would get them from
 * GTK, but then every draw of the grid looks each cell's window up among all its siblings, which
 * costs the square of the cell count per frame. */
gboolean on_table_cell_draw(GtkWidget *cell, cairo_t *cr, gpointer)
{
    // Runs before the widget's own draw handler, so background and frame lie beneath the label.
    // The origin is the cell's corner because GTK has already moved the cairo context there.
    GtkStyleContext *style = gtk_widget_get_style_context(cell);
    const gint width = gtk_widget_get_allocated_width(cell);
    const gint height = gtk_widget_get_allocated_height(cell);
    gtk_render_background(style, cr, 0, 0, width, height);
    gtk_render_frame(style, cr, 0, 0, width, height);
    // FALSE lets drawing go on to the label; TRUE would stop it here.
    return FALSE;
}

gfloat align_to_xalign(MD_ALIGN align)
{
    switch (align) {
    case MD_ALIGN_CENTER: return 0.5f;
    case MD_ALIGN_RIGHT: return 1.0f;
    // Left and unspecified alignment both start at the left edge.
    default: return 0.0f;
    }
}

} // namespace

// Builds the widget from the model the anchor owns: a box, in it a pane with its own window, then
// the grid, then a cell with a label for each position. Null when there is no model or it is
// empty. The inner widgets are shown here, while the outer box is left for the caller to show.
GtkWidget *markdown_create_table_widget(GtkTextChildAnchor *anchor)
{
    if (anchor == nullptr)
        return nullptr;
    const auto *table = static_cast<const OrvaneTable *>(
        g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_MODEL_DATA));
    if (table == nullptr || table->col_count == 0 || table->rows->len == 0)
        return nullptr;

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "orvane-table");
    gtk_widget_set_halign(box, GTK_ALIGN_START);

    auto *table_grid =
        static_cast<OrvaneTableGrid *>(g_object_new(orvane_table_grid_get_type(), nullptr));
    /* Borrowed: the grid lives inside the box and goes with it. */
    g_object_set_data(G_OBJECT(box), kTableGridData, table_grid);
    // Both sizes must be in place for table_cell_at to find the cells appended further down.
    table_grid->rows = static_cast<gint>(table->rows->len);
    table_grid->cols = static_cast<gint>(table->col_count);
    GtkWidget *grid = GTK_WIDGET(table_grid);
    gtk_style_context_add_class(gtk_widget_get_style_context(grid), "orvane-table-grid");
    /* The space around the table belongs to the grid, not to the box the text view holds: on
     * every scroll GtkTextView re-allocates its anchored children with their own allocation,
     * which has already lost the margins, so a box with margins shrinks by them at each step
     * until it is allocated a negative size. */
    gtk_widget_set_margin_top(grid, 6);
    gtk_widget_set_margin_bottom(grid, 6);
    gtk_widget_set_margin_start(grid, 8);
    gtk_widget_set_margin_end(grid, 8);
    gtk_grid_set_row_spacing(GTK_GRID(grid), 0);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 0);
    gtk_widget_show(grid);
    /* While it lays a document out, GtkTextView re-allocates every anchored child whenever a
     * line changes height. In a window of its own a table that merely moves costs one window
     * move; without one, every cell is allocated again, for every table, on every line. */
    GtkWidget *pane = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(pane), TRUE);
    gtk_container_add(GTK_CONTAINER(pane), grid);
    gtk_widget_show(pane);
    gtk_box_pack_start(GTK_BOX(box), pane, TRUE, TRUE, 0);

    for (guint r = 0; r < table->rows->len; r++) {
        const auto *row = static_cast<const OrvaneTableRow *>(g_ptr_array_index(table->rows, r));
        for (guint c = 0; c < table->col_count; c++) {
            const gchar *markup = c < row->cells->len
                                      ? static_cast<const gchar *>(g_ptr_array_index(row->cells, c))
                                      : "";
            auto *cell =
                static_cast<GtkWidget *>(g_object_new(orvane_table_cell_get_type(), nullptr));
            g_signal_connect(cell, "draw", G_CALLBACK(on_table_cell_draw), nullptr);
            GtkStyleContext *style = gtk_widget_get_style_context(cell);
            gtk_style_context_add_class(style, "orvane-table-cell");
            if (row->is_header)
                gtk_style_context_add_class(style, "orvane-table-header-cell");
            // The cell's accessible reads its position back from these two values.
            g_object_set_data(G_OBJECT(cell), ORVANE_TABLE_CELL_ROW_DATA, GINT_TO_POINTER(r));
            g_object_set_data(G_OBJECT(cell), ORVANE_TABLE_CELL_COL_DATA, GINT_TO_POINTER(c));
            gtk_widget_set_hexpand(cell, FALSE);
            gtk_widget_set_vexpand(cell, FALSE);

            GtkWidget *label = gtk_label_new(nullptr);
            gtk_style_context_add_class(gtk_widget_get_style_context(label), "orvane-table-label");
            const MD_ALIGN align = c < table->aligns->len
                                       ? g_array_index(table->aligns, MD_ALIGN, c)
                                       : MD_ALIGN_DEFAULT;
            // This places the text within the label's allotted width, which shows when another
            // cell makes the column wider.
            gtk_label_set_xalign(GTK_LABEL(label), align_to_xalign(align));
            gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
            // Without wrapping, a column is as wide as its longest line asks for.
            gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
            gtk_label_set_selectable(GTK_LABEL(label), FALSE);
            gtk_widget_set_margin_start(label, 8);
            gtk_widget_set_margin_end(label, 8);
            const gint vertical = row->is_header ? 6 : 5;
            gtk_widget_set_margin_top(label, vertical);
            gtk_widget_set_margin_bottom(label, vertical);
            if (row->is_header) {
                // The cell's markup is already escaped and balanced, so it can be wrapped as it
                // is: "<i>x</i>" becomes "<b><i>x</i></b>".
                g_autofree gchar *bold = g_strdup_printf("<b>%s</b>", markup);
                gtk_label_set_markup(GTK_LABEL(label), bold);
            } else {
                gtk_label_set_markup(GTK_LABEL(label), markup);
            }
            gtk_container_add(GTK_CONTAINER(cell), label);
            /* Shown while still unparented: showing a child of a filled grid makes its parent
             * recount every sibling, which made big tables quadratic. */
            gtk_widget_show(label);
            gtk_widget_show(cell);
            // The grid takes the column before the row.
            gtk_grid_attach(GTK_GRID(grid), cell, static_cast<gint>(c), static_cast<gint>(r), 1,
                            1);
            // Appending in loop order, row by row, is what makes row * cols + col the right index.
            // The grid holds the cell through the attach above, so no reference is taken.
            g_ptr_array_add(table_grid->cells, cell);
        }
    }
    return box;
}

// Takes the box that markdown_create_table_widget returned; null for a null widget or one without
// the key.
static OrvaneTableGrid *grid_of_table(GtkWidget *table_widget)
{
    return table_widget != nullptr ? static_cast<OrvaneTableGrid *>(g_object_get_data(
                                         G_OBJECT(table_widget), kTableGridData))
                                   : nullptr;
}

GtkWidget *markdown_table_cell(GtkWidget *table_widget, gint row, gint col)
{
    return table_cell_at(grid_of_table(table_widget), row, col);
}

// Lists the cells in reading order, so a table of two rows and three columns gives six, with the
// first row's three in front. The widgets are borrowed from the table.
std::vector<GtkWidget *> markdown_table_cells(GtkWidget *table_widget)
{
    std::vector<GtkWidget *> cells;
    const OrvaneTableGrid *grid = grid_of_table(table_widget);
    if (grid == nullptr || grid->cells == nullptr)
        return cells;
    for (guint i = 0; i < grid->cells->len; i++)
        cells.push_back(GTK_WIDGET(g_ptr_array_index(grid->cells, i)));
    return cells;
}

// Works from the anchor's model, so no widget has to exist. Cells are parted by tabs and rows by
// line breaks, with none at the end: rows "a", "b" and "c", "d" give "a\tb\nc\td". An anchor
// without a model gives an empty string.
std::string markdown_table_text(GtkTextChildAnchor *anchor)
{
    const auto *table = anchor != nullptr ? static_cast<const OrvaneTable *>(g_object_get_data(
                                                G_OBJECT(anchor), ORVANE_TABLE_MODEL_DATA))
                                          : nullptr;
    std::string lines;
    if (table == nullptr)
        return lines;
    for (guint r = 0; r < table->rows->len; r++) {
        const auto *row = static_cast<const OrvaneTableRow *>(g_ptr_array_index(table->rows, r));
        if (r > 0)
            lines += '\n';
        for (guint c = 0; c < table->col_count; c++) {
            if (c > 0)
                lines += '\t';
            // A missing cell adds no text but its tab is already written, so the columns stay
            // lined up.
            if (c < row->cells->len) {
                g_autofree gchar *plain = orvane_md::table_cell_markup_to_plain(
                    static_cast<const gchar *>(g_ptr_array_index(row->cells, c)));
                lines += plain;
            }
        }
    }
    return lines;
}
