// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <string>

#include "markdown.h"
#include "markdown-private.h"

namespace orvane_md {
namespace {

// Turns md4c's block callbacks into output text, tag runs and heading anchors. on_enter_block puts
// an entry on block_stack before it calls a handler, and tags pushed for the block are counted in
// that entry. on_leave_block closes leftover spans, runs the leaving handler and then pops the
// counted tags, so line breaks written while leaving still carry the block's tags. Positions are
// character offsets taken from end_offset, because the text reaches the GTK buffer later;
// create_pending_marks must wait for that.
constexpr const gchar *kRuleText = "──────";
// Counts characters, not bytes, and must change together with kRuleText: the six line characters
// take 18 bytes in UTF-8, but tag offsets count them as 6.
constexpr gint kRuleChars = 6;

struct ListLayoutSpec {
    gint left_margin;
    // Negative, which gives a hanging indent: lines that wrap start further right than the line
    // with the marker.
    gint indent;
};

/* Past this many levels of lists, or of quotes around a list, an item is laid out as at the
 * last of them: its text already starts halfway across a window of the default width. A level
 * of its own for every depth made a document of 50,000 nested items create as many tags, which
 * GTK sorted for every line it laid out and walked again when the view was closed. */
constexpr guint kMaxLayoutListDepth = 12;
constexpr guint kMaxLayoutQuoteDepth = 12;

/* ---- Headings and their anchors -------------------------------------------------------- */

void create_heading_anchor(RenderCtx *ctx)
{
    g_autofree gchar *slug = markdown_normalize_anchor_slug(ctx->heading_text.c_str());
    // A heading that leaves no slug gets no anchor.
    if (*slug == '\0')
        return;
    // A slug seen for the first time starts at zero. Three headings with the slug "setup" get the
    // names "setup", "setup-1" and "setup-2", each after the prefix.
    guint &count = ctx->anchor_counts[slug];
    const guint seen = count;
    std::string name = ORVANE_ANCHOR_MARK_PREFIX;
    if (seen == 0) {
        name += slug;
    } else {
        g_autofree gchar *numbered = g_strdup_printf("%s-%u", slug, seen);
        name += numbered;
    }
    count = seen + 1;
    /* Marks wait until the text is in; left gravity keeps them where they would have been. */
    ctx->pending_marks.push_back({std::move(name), ctx->heading_start_offset});
}

void enter_heading(RenderCtx *ctx, const MD_BLOCK_H_DETAIL *detail)
{
    ensure_newlines(ctx, 2);
    // Taken after the separating line breaks, so the anchor and the recorded range start at the
    // heading's first character.
    ctx->heading_start_offset = ctx->end_offset;
    ctx->in_heading = TRUE;
    // capture_heading_text only appends, so text of the previous heading would end up in this
    // one's slug.
    ctx->heading_text.clear();
    const unsigned level = detail != nullptr ? detail->level : 0;
    ctx->heading_level = static_cast<gint>(std::clamp(level, 1u, 6u));
    /* Levels 4 to 6 look like level 3; the render state still tells them apart. */
    const gchar *tag = level == 1 ? "h1" : level == 2 ? "h2" : "h3";
    push_active_tag_by_name(ctx, tag, innermost_block_counter(ctx));
}

void leave_heading(RenderCtx *ctx)
{
    create_heading_anchor(ctx);
    // An empty heading is left out of the list. The range is recorded before the closing line
    // break is written and so does not include it.
    if (ctx->heading_start_offset < ctx->end_offset)
        ctx->render_state->headings.push_back(
            {ctx->heading_start_offset, ctx->end_offset, ctx->heading_level});
    ctx->in_heading = FALSE;
    ensure_newlines(ctx, 1);
}

/* ---- Horizontal rules, quotes, paragraphs ---------------------------------------------- */

void insert_rule(RenderCtx *ctx)
{
    ensure_newlines(ctx, 2);
    const gint start = ctx->end_offset;
    insert_cstr(ctx, kRuleText);
    record_tag_run(ctx, "hrule", start, start + kRuleChars);
    ensure_newlines(ctx, 2);
}

void enter_paragraph(RenderCtx *ctx)
{
    // The first paragraph of a list item continues on the marker's line. Clearing the flag makes a
    // second paragraph of the same item start on a line of its own.
    if (ctx->list_item_prefix_pending) {
        ctx->list_item_prefix_pending = FALSE;
        return;
    }
    // Two line breaks leave a blank line between paragraphs; inside a list one is enough to start
    // a new line.
    ensure_newlines(ctx, ctx->list_stack.empty() ? 2 : 1);
}

/* ---- Lists ----------------------------------------------------------------------------- */

guint decimal_digits(guint value)
{
    // Starts at one so that 0 counts as one digit; 123 goes to 12 and then 1, which gives 3.
    guint digits = 1;
    for (; value >= 10; value /= 10)
        digits++;
    return digits;
}

// The pointer refers to an element of list_stack, so use it only until a list is next entered or
// left.
ListState *innermost_list(RenderCtx *ctx)
{
    if (ctx->list_stack.empty())
        return nullptr;
    return &ctx->list_stack.back();
}

// Counts the marker with its trailing space: a bullet or checkbox takes 2 columns, "9." takes 3
// and "10." takes 4. Call it before insert_list_marker, which moves next_index on to the following
// item.
guint list_marker_columns(RenderCtx *ctx, gboolean is_task)
{
    const ListState *list = innermost_list(ctx);
    if (is_task || list == nullptr || !list->ordered)
        return 2;
    return decimal_digits(list->next_index) + 2;
}

ListLayoutSpec compute_list_layout(guint depth, guint quote_depth, guint marker_cols)
{
    // Nine pixels a column within fixed bounds: 2 columns give 18, while 8 columns would give 72
    // and are held at 64.
    const gint width = std::clamp(static_cast<gint>(9 * marker_cols), 16, 64);
    // Depth 0 is treated as depth 1, since subtracting one from an unsigned zero would wrap
    // around.
    const gint levels = static_cast<gint>(std::max(depth, 1u)) - 1;
    // A second-level item outside quotes with a 3-column marker gets a margin of 20 + 22 + 27 = 69
    // and an indent of -27.
    return {20 + 22 * levels + 24 * static_cast<gint>(quote_depth) + width, -width};
}

GtkTextTag *ensure_list_layout_tag(RenderCtx *ctx, guint depth, guint quote_depth,
                                   guint marker_cols)
{
    // Both limits must be applied before the name is built, because the name decides which items
    // share a tag: a bullet at depth 30 outside quotes uses "list_layout_12_0_2".
    depth = std::min(depth, kMaxLayoutListDepth);
    quote_depth = std::min(quote_depth, kMaxLayoutQuoteDepth);
    g_autofree gchar *name =
        g_strdup_printf("list_layout_%u_%u_%u", depth, quote_depth, marker_cols);
    GtkTextTag *tag = lookup_tag(ctx->buffer, name);
    if (tag != nullptr)
        return tag;
    const ListLayoutSpec layout = compute_list_layout(depth, quote_depth, marker_cols);
    // The buffer's tag table owns the new tag, so callers must not release it.
    return gtk_text_buffer_create_tag(ctx->buffer, name, "left-margin", layout.left_margin,
                                      "indent", layout.indent, nullptr);
}

void insert_list_marker(RenderCtx *ctx, const MD_BLOCK_LI_DETAIL *detail)
{
    ListState *list = innermost_list(ctx);
    if (list == nullptr)
        return;
    const gint start = ctx->end_offset;
    if (detail != nullptr && detail->is_task) {
        const bool done = detail->task_mark == 'x' || detail->task_mark == 'X';
        insert_cstr(ctx, done ? "☑" : "☐");
    } else if (list->ordered) {
        g_autofree gchar *number = g_strdup_printf("%u.", list->next_index);
        insert_cstr(ctx, number);
    } else {
        insert_cstr(ctx, "•");
    }
    // Only the marker gets this tag; the space after it is written afterwards.
    record_tag_run(ctx, "list_bullet", start, ctx->end_offset);
    insert_cstr(ctx, " ");
    // Task items in an ordered list show a box instead of a number but still use one up, so a
    // plain item after a task in third place is numbered 4 when the list starts at 1.
    if (list->ordered)
        list->next_index++;
}

void enter_list(RenderCtx *ctx, MD_BLOCKTYPE type, const MD_BLOCK_OL_DETAIL *ordered)
{
    // Tested before this list is pushed, so an outermost list gets a blank line above it and a
    // nested one just a new line.
    ensure_newlines(ctx, ctx->list_stack.empty() ? 2 : 1);
    ListState list{FALSE, 1};
    // The detail is read only for ordered lists; for a bullet list the caller's cast pointer
    // refers to a different structure.
    if (type == MD_BLOCK_OL) {
        list.ordered = TRUE;
        list.next_index = ordered != nullptr && ordered->start != 0 ? ordered->start : 1;
    }
    ctx->list_stack.push_back(list);
}

void leave_list(RenderCtx *ctx)
{
    if (!ctx->list_stack.empty())
        ctx->list_stack.pop_back();
}

void enter_list_item(RenderCtx *ctx, const MD_BLOCK_LI_DETAIL *detail)
{
    const gboolean is_task = detail != nullptr && detail->is_task;
    // The list itself is already on the stack, so an item of an outermost list has depth 1.
    GtkTextTag *layout =
        ensure_list_layout_tag(ctx, static_cast<guint>(ctx->list_stack.size()), ctx->quote_depth,
                               list_marker_columns(ctx, is_task));
    ensure_newlines(ctx, 1);
    // Pushed after the line break and before the marker, so the layout covers the item's line from
    // its first character.
    push_active_tag(ctx, layout, innermost_block_counter(ctx));
    insert_list_marker(ctx, detail);
    ctx->list_item_prefix_pending = TRUE;
}

void leave_list_item(RenderCtx *ctx)
{
    // An item without a paragraph leaves the flag set, and the next paragraph after the list would
    // then skip its line breaks.
    ctx->list_item_prefix_pending = FALSE;
    ensure_newlines(ctx, 1);
}

} // namespace

/* ---- Heading text and anchor marks ----------------------------------------------------- */

void capture_heading_text(RenderCtx *ctx, std::string_view text)
{
    // A heading can span source lines; "Foo" and "bar" on two lines are collected as "Foo bar".
    for (char c : text)
        ctx->heading_text.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// Call this once all text is inserted: GTK moves an offset past the end of the buffer to the end,
// so marks made too early would land in the wrong place.
void create_pending_marks(RenderCtx *ctx)
{
    for (const PendingMark &pending : ctx->pending_marks) {
        GtkTextIter where;
        gtk_text_buffer_get_iter_at_offset(ctx->buffer, &where, pending.offset);
        GtkTextMark *mark =
            gtk_text_buffer_create_mark(ctx->buffer, pending.name.c_str(), &where, TRUE);
        // The buffer owns the mark it returns, so the list takes a reference of its own.
        if (mark != nullptr)
            g_ptr_array_add(ctx->render_state->anchor_marks, g_object_ref(mark));
    }
}

/* ---- Parser callbacks ------------------------------------------------------------------ */

int on_enter_block(MD_BLOCKTYPE type, void *detail, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    alert_block_entered(ctx, type);
    // Must come before the switch, since the handlers count their tags in this entry. The span
    // count lets on_leave_block tell which spans were opened inside the block.
    ctx->block_stack.push_back({type, 0, ctx->span_stack.size()});
    switch (type) {
    case MD_BLOCK_P: enter_paragraph(ctx); break;
    case MD_BLOCK_H: enter_heading(ctx, static_cast<MD_BLOCK_H_DETAIL *>(detail)); break;
    case MD_BLOCK_QUOTE:
        ensure_newlines(ctx, 2);
        // List items inside the quote read this depth for their left margin.
        ctx->quote_depth++;
        push_active_tag_by_name(ctx, "quote", innermost_block_counter(ctx));
        break;
    case MD_BLOCK_HR: insert_rule(ctx); break;
    case MD_BLOCK_CODE: enter_code_block(ctx, static_cast<MD_BLOCK_CODE_DETAIL *>(detail)); break;
    case MD_BLOCK_HTML: ensure_newlines(ctx, 2); break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: enter_list(ctx, type, static_cast<MD_BLOCK_OL_DETAIL *>(detail)); break;
    case MD_BLOCK_LI: enter_list_item(ctx, static_cast<MD_BLOCK_LI_DETAIL *>(detail)); break;
    case MD_BLOCK_TABLE: enter_table(ctx, static_cast<MD_BLOCK_TABLE_DETAIL *>(detail)); break;
    case MD_BLOCK_THEAD: ctx->in_table_head = TRUE; break;
    case MD_BLOCK_TBODY: ctx->in_table_head = FALSE; break;
    case MD_BLOCK_TR: table_start_row(ctx); break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: table_start_cell(ctx, static_cast<MD_BLOCK_TD_DETAIL *>(detail)); break;
    case MD_BLOCK_DOC: break;
    }
    // Zero tells md4c to go on; any other value would stop the parse.
    return 0;
}

int on_leave_block(MD_BLOCKTYPE type, void *, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    alert_block_left(ctx);
    /* md4c 0.4.8 leaves a span open when a bare URL inside it takes its closing delimiter
     * ("~~a http://x.y/~~b~~"), or when an autolink ends at a cell's closing pipe. Each such
     * span ends with its block: left open, it would hold the block's own tags under it, and a
     * cell's markup would be unreadable to its label. */
    if (!ctx->block_stack.empty()) {
        while (ctx->span_stack.size() > ctx->block_stack.back().span_depth)
            close_innermost_span(ctx);
    }
    switch (type) {
    case MD_BLOCK_H: leave_heading(ctx); break;
    case MD_BLOCK_QUOTE:
        if (ctx->quote_depth > 0)
            ctx->quote_depth--;
        break;
    case MD_BLOCK_CODE: leave_code_block(ctx); break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: leave_list(ctx); break;
    case MD_BLOCK_LI: leave_list_item(ctx); break;
    case MD_BLOCK_TABLE: leave_table(ctx); break;
    case MD_BLOCK_TR: table_finish_row(ctx); break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: table_finish_cell(ctx); break;
    default: break;
    }
    if (!ctx->block_stack.empty()) {
        // Must follow the handler and precede pop_back, which discards the counter.
        pop_active_tags(ctx, *innermost_block_counter(ctx));
        ctx->block_stack.pop_back();
    }
    return 0;
}

} // namespace orvane_md
