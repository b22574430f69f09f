#include "markdown.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "code_highlight.h"
#include "config.h"
#include "html_entities.h"
#include "markdown-private.h"

namespace {

constexpr unsigned kParserFlags = MD_FLAG_PERMISSIVEATXHEADERS | MD_FLAG_PERMISSIVEURLAUTOLINKS |
                                  MD_FLAG_PERMISSIVEEMAILAUTOLINKS | MD_FLAG_TABLES |
                                  MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEWWWAUTOLINKS |
                                  MD_FLAG_TASKLISTS;
static_assert(kParserFlags == 0x0F0E);

constexpr const gchar *kRenderStateKey = "orvane-render-state";
constexpr const gchar *kLinkUrlKey = "orvane-link-url";
constexpr const gchar *kAnchorPrefix = "orvane-anchor-";
constexpr const gchar *kRuleText = "──────";
constexpr gint kRuleChars = 6;
/* GTK walks every segment of a line whenever a tag changes in it, so a line with n tag runs
 * costs n squared: one paragraph of a few hundred kilobytes of links or emphasis held the
 * window for minutes. A line keeps all its text but no more tag boundaries than this. */
constexpr guint kMaxTogglesPerLine = 1000;

struct RenderState {
    GPtrArray *link_tags;    /* GtkTextTag*, one reference each */
    GPtrArray *anchor_marks; /* GtkTextMark*, one reference each */
};

struct BlockState {
    MD_BLOCKTYPE type;
    guint pushed_tags;
};

struct SpanState {
    MD_SPANTYPE type;
    guint pushed_tags;
};

struct ListState {
    gboolean ordered;
    guint next_index;
};

struct ListLayoutSpec {
    gint left_margin;
    gint indent;
};

struct CodeBlockRange {
    gint start_offset;
    gint end_offset;
    const VeltoLanguageHighlight *language;
};

struct CodeTagApplyContext {
    GtkTextBuffer *buffer;
    gint line_offset;
    guint line_tokens; /* tokens tagged in the current line */
};

/* A tag over [start, end) in character offsets, applied once the text is in the buffer. */
struct TagRun {
    GtkTextTag *tag;
    gint start;
    gint end;
};

struct CharSpan {
    gint start;
    gint end;
};

struct PendingMark {
    std::string name;
    gint offset;
};

struct RenderCtx {
    GtkTextBuffer *buffer;       /* borrowed */
    RenderState *render_state;   /* borrowed from the buffer */
    GtkTextIter iter;
    GPtrArray *active_tags;      /* borrowed GtkTextTag* in push order */
    GArray *block_stack;         /* BlockState */
    GArray *span_stack;          /* SpanState */
    GArray *list_stack;          /* ListState */
    GHashTable *anchor_counts;   /* slug -> count */
    GString *heading_text;
    gint heading_start_offset;
    gboolean in_heading;
    gboolean list_item_prefix_pending;
    guint quote_depth;
    gboolean in_table_head;
    OrvaneTable *table_model;
    OrvaneTableRow *table_current_row; /* owned by table_model */
    GString *table_cell_text;
    guint table_current_col;
    guint table_cell_span_depth; /* spans open when the cell began */
    gboolean in_image;
    gchar *image_src;
    GString *image_alt;
    GArray *code_blocks; /* CodeBlockRange */
    gint current_code_start_offset;
    const VeltoLanguageHighlight *current_code_language;
    gboolean has_output;
    guint trailing_newlines;

    /* Inserting every text run and tagging it on the spot costs far more than the parse itself,
     * so text collects in `pending_text` and goes into the buffer in large pieces; tags are
     * recorded as runs over character offsets and applied once the text is in. `end_offset`
     * counts every character written so far, in the buffer or still pending. */
    GString *pending_text;
    gint end_offset;
    std::vector<gint> run_starts;        /* where each entry of active_tags began its run */
    std::vector<TagRun> active_runs;     /* runs of pushed tags, untagged spans still inside */
    std::vector<TagRun> direct_runs;     /* tags applied over exact ranges */
    std::vector<CharSpan> untagged_spans; /* anchors and hidden text: no active tag reaches them */
    std::vector<PendingMark> pending_marks;
    std::vector<gint> newline_offsets; /* of every line break written, in order */
};

/* ---- Render state ---------------------------------------------------------------------- */

void render_state_free(gpointer data)
{
    auto *state = static_cast<RenderState *>(data);
    g_ptr_array_unref(state->link_tags);
    g_ptr_array_unref(state->anchor_marks);
    g_free(state);
}

RenderState *reset_render_state(GtkTextBuffer *buffer)
{
    auto *state = static_cast<RenderState *>(g_object_get_data(G_OBJECT(buffer), kRenderStateKey));
    if (state == nullptr) {
        state = g_new0(RenderState, 1);
        state->link_tags = g_ptr_array_new_with_free_func(g_object_unref);
        state->anchor_marks = g_ptr_array_new_with_free_func(g_object_unref);
        g_object_set_data_full(G_OBJECT(buffer), kRenderStateKey, state, render_state_free);
        return state;
    }
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    /* Newest first, the reverse of the order they were first applied in: the tag table then
     * renumbers no priorities and finds each tag near the head of its lists. */
    for (guint i = state->link_tags->len; i > 0; i--)
        gtk_text_tag_table_remove(table, GTK_TEXT_TAG(g_ptr_array_index(state->link_tags, i - 1)));
    g_ptr_array_set_size(state->link_tags, 0);
    for (guint i = 0; i < state->anchor_marks->len; i++) {
        auto *mark = GTK_TEXT_MARK(g_ptr_array_index(state->anchor_marks, i));
        if (!gtk_text_mark_get_deleted(mark))
            gtk_text_buffer_delete_mark(buffer, mark);
    }
    g_ptr_array_set_size(state->anchor_marks, 0);
    return state;
}

/* ---- Source normalisation -------------------------------------------------------------- */

bool line_is_blank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

std::string_view skip_indent(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
    return line.substr(i);
}

/* Returns the run length of a fence ("```" or "~~~" and longer), 0 for any other line. */
size_t line_is_fence(std::string_view line, char *fence_char)
{
    std::string_view rest = skip_indent(line);
    if (rest.empty() || (rest[0] != '`' && rest[0] != '~'))
        return 0;
    size_t run = 0;
    while (run < rest.size() && rest[run] == rest[0])
        run++;
    if (run < 3)
        return 0;
    *fence_char = rest[0];
    return run;
}

bool line_is_dash_rule(std::string_view line)
{
    std::string_view rest = skip_indent(line);
    if (rest.empty())
        return false;
    size_t dashes = 0;
    for (char c : rest) {
        if (c == '-')
            dashes++;
        else if (c != ' ' && c != '\t' && c != '\r')
            return false;
    }
    return dashes >= 3;
}

/* ---- Text conversion and entities ------------------------------------------------------ */

int compare_entity_names(const void *key, const void *entry)
{
    return std::strcmp(static_cast<const gchar *>(key),
                       static_cast<const HtmlEntity *>(entry)->name);
}

} // namespace

gchar *decode_entity(const gchar *text, gsize size)
{
    g_autofree gchar *ref = g_strndup(text, size);
    if (size > 2 && ref[1] == '#') {
        const bool hex = ref[2] == 'x' || ref[2] == 'X';
        const gchar *p = ref + (hex ? 3 : 2);
        guint64 value = 0;
        for (; *p != '\0'; p++) {
            const int digit = hex ? g_ascii_xdigit_value(*p) : g_ascii_digit_value(*p);
            if (digit < 0)
                break;
            /* Saturate: any value past the last code point is equally out of range. */
            if (value <= 0x10FFFF)
                value = value * (hex ? 16 : 10) + static_cast<guint64>(digit);
        }
        const bool valid = value >= 1 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        gchar utf8[8] = {};
        g_unichar_to_utf8(valid ? static_cast<gunichar>(value) : 0xFFFD, utf8);
        return g_strdup(utf8);
    }
    const void *hit = std::bsearch(ref, html_entities, html_entities_count, sizeof(HtmlEntity),
                                   compare_entity_names);
    if (hit != nullptr)
        return g_strdup(static_cast<const HtmlEntity *>(hit)->utf8);
    return g_steal_pointer(&ref);
}

namespace {

bool text_is_verbatim(MD_TEXTTYPE type)
{
    return type == MD_TEXT_NORMAL || type == MD_TEXT_CODE || type == MD_TEXT_HTML ||
           type == MD_TEXT_LATEXMATH;
}

gchar *md_text_to_utf8(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size)
{
    if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR)
        return g_strdup("\n");
    if (text == nullptr || size == 0)
        return g_strdup("");
    if (type == MD_TEXT_NULLCHAR) {
        GString *out = g_string_sized_new(size * 3);
        for (MD_SIZE i = 0; i < size; i++)
            g_string_append_unichar(out, 0xFFFD);
        return g_string_free(out, FALSE);
    }
    if (type == MD_TEXT_ENTITY)
        return decode_entity(text, size);
    return g_strndup(text, size);
}

gchar *attr_to_string(const MD_ATTRIBUTE *attr)
{
    if (attr == nullptr || attr->text == nullptr || attr->size == 0)
        return g_strdup("");
    GString *out = g_string_sized_new(attr->size);
    for (guint i = 0; attr->substr_offsets[i] < attr->size; i++) {
        const MD_OFFSET start = attr->substr_offsets[i];
        g_autofree gchar *piece = md_text_to_utf8(attr->substr_types[i], attr->text + start,
                                                  attr->substr_offsets[i + 1] - start);
        g_string_append(out, piece);
    }
    return g_string_free(out, FALSE);
}

/* ---- Insertion and the newline bookkeeping --------------------------------------------- */

GtkTextTag *lookup_tag(GtkTextBuffer *buffer, const gchar *name)
{
    return gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
}

void flush_pending_text(RenderCtx *ctx)
{
    if (ctx->pending_text->len == 0)
        return;
    gtk_text_buffer_insert(ctx->buffer, &ctx->iter, ctx->pending_text->str,
                           static_cast<gint>(ctx->pending_text->len));
    g_string_truncate(ctx->pending_text, 0);
}

/* Appends to the output without touching tags or the newline bookkeeping; returns the number
 * of characters written. */
gint append_output(RenderCtx *ctx, const gchar *text, gsize len)
{
    g_string_append_len(ctx->pending_text, text, static_cast<gssize>(len));
    gint chars = 0;
    for (const gchar *p = text, *end = text + len;;) {
        const auto *newline = static_cast<const gchar *>(std::memchr(p, '\n', end - p));
        chars += static_cast<gint>(g_utf8_strlen(p, (newline != nullptr ? newline : end) - p));
        if (newline == nullptr)
            break;
        ctx->newline_offsets.push_back(ctx->end_offset + chars);
        chars++;
        p = newline + 1;
    }
    ctx->end_offset += chars;
    return chars;
}

void mark_untagged(RenderCtx *ctx, gint start)
{
    if (start >= ctx->end_offset)
        return;
    if (!ctx->untagged_spans.empty() && ctx->untagged_spans.back().end == start)
        ctx->untagged_spans.back().end = ctx->end_offset;
    else
        ctx->untagged_spans.push_back({start, ctx->end_offset});
}

/* Text that carries no active tags: the hidden table text. */
gint append_untagged(RenderCtx *ctx, const gchar *text)
{
    const gint start = ctx->end_offset;
    const gint chars = append_output(ctx, text, std::strlen(text));
    mark_untagged(ctx, start);
    return chars;
}

void update_newline_state(RenderCtx *ctx, const gchar *text, gsize len)
{
    ctx->has_output = TRUE;
    gsize tail = 0;
    while (tail < len && text[len - 1 - tail] == '\n')
        tail++;
    if (tail == len)
        ctx->trailing_newlines += static_cast<guint>(len);
    else
        ctx->trailing_newlines = static_cast<guint>(tail);
}

void insert_text(RenderCtx *ctx, const gchar *text, gsize len)
{
    if (len == 0)
        return;
    append_output(ctx, text, len);
    update_newline_state(ctx, text, len);
}

void insert_cstr(RenderCtx *ctx, const gchar *text)
{
    if (text != nullptr)
        insert_text(ctx, text, std::strlen(text));
}

void note_non_newline_output(RenderCtx *ctx)
{
    ctx->has_output = TRUE;
    ctx->trailing_newlines = 0;
}

void ensure_newlines(RenderCtx *ctx, guint min_newlines)
{
    if (!ctx->has_output)
        return;
    while (ctx->trailing_newlines < min_newlines)
        insert_cstr(ctx, "\n");
}

GtkTextChildAnchor *insert_child_anchor(RenderCtx *ctx)
{
    flush_pending_text(ctx);
    GtkTextChildAnchor *anchor = gtk_text_buffer_create_child_anchor(ctx->buffer, &ctx->iter);
    gtk_text_buffer_get_end_iter(ctx->buffer, &ctx->iter);
    const gint start = ctx->end_offset;
    ctx->end_offset += 1;
    mark_untagged(ctx, start);
    return anchor;
}

/* ---- Active tags ----------------------------------------------------------------------- */

guint *innermost_block_counter(RenderCtx *ctx)
{
    if (ctx->block_stack->len == 0)
        return nullptr;
    return &g_array_index(ctx->block_stack, BlockState, ctx->block_stack->len - 1).pushed_tags;
}

guint *innermost_span_counter(RenderCtx *ctx)
{
    if (ctx->span_stack->len == 0)
        return nullptr;
    return &g_array_index(ctx->span_stack, SpanState, ctx->span_stack->len - 1).pushed_tags;
}

void push_active_tag(RenderCtx *ctx, GtkTextTag *tag, guint *counter)
{
    if (tag == nullptr)
        return;
    g_ptr_array_add(ctx->active_tags, tag);
    ctx->run_starts.push_back(ctx->end_offset);
    if (counter != nullptr)
        (*counter)++;
}

void push_active_tag_by_name(RenderCtx *ctx, const gchar *name, guint *counter)
{
    push_active_tag(ctx, lookup_tag(ctx->buffer, name), counter);
}

void pop_active_tags(RenderCtx *ctx, guint count)
{
    for (; count > 0 && ctx->active_tags->len > 0; count--) {
        const guint last = ctx->active_tags->len - 1;
        auto *tag = GTK_TEXT_TAG(g_ptr_array_index(ctx->active_tags, last));
        const gint start = ctx->run_starts.back();
        if (start < ctx->end_offset)
            ctx->active_runs.push_back({tag, start, ctx->end_offset});
        g_ptr_array_remove_index(ctx->active_tags, last);
        ctx->run_starts.pop_back();
    }
}

void record_tag_run(RenderCtx *ctx, const gchar *name, gint start, gint end)
{
    GtkTextTag *tag = lookup_tag(ctx->buffer, name);
    if (tag != nullptr && start < end)
        ctx->direct_runs.push_back({tag, start, end});
}

void apply_tag_offsets(GtkTextBuffer *buffer, GtkTextTag *tag, gint start_offset, gint end_offset)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, start_offset);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, end_offset);
    gtk_text_buffer_apply_tag(buffer, tag, &start, &end);
}

void apply_tag_by_name_offsets(GtkTextBuffer *buffer, const gchar *name, gint start_offset,
                               gint end_offset)
{
    if (buffer == nullptr || name == nullptr || start_offset >= end_offset)
        return;
    if (GtkTextTag *tag = lookup_tag(buffer, name))
        apply_tag_offsets(buffer, tag, start_offset, end_offset);
}

/* Sorts runs by tag and start and joins the ones of one tag that touch or overlap. */
std::vector<TagRun> merge_runs(std::vector<TagRun> runs)
{
    std::sort(runs.begin(), runs.end(), [](const TagRun &a, const TagRun &b) {
        if (a.tag != b.tag)
            return a.tag < b.tag;
        return a.start < b.start;
    });
    std::vector<TagRun> merged;
    for (const TagRun &run : runs) {
        if (!merged.empty() && merged.back().tag == run.tag && run.start <= merged.back().end)
            merged.back().end = std::max(merged.back().end, run.end);
        else
            merged.push_back(run);
    }
    return merged;
}

/* Cuts a pushed tag's run around the anchors and hidden text, which no active tag reaches. */
void split_active_run(const RenderCtx *ctx, const TagRun &run, std::vector<TagRun> &pieces)
{
    const auto &spans = ctx->untagged_spans;
    auto it = std::upper_bound(spans.begin(), spans.end(), run.start,
                               [](gint offset, const CharSpan &span) { return offset < span.end; });
    gint start = run.start;
    for (; it != spans.end() && it->start < run.end; ++it) {
        if (start < it->start)
            pieces.push_back({run.tag, start, it->start});
        start = std::max(start, it->end);
    }
    if (start < run.end)
        pieces.push_back({run.tag, start, run.end});
}

/* The buffer line that holds the tag boundary at `offset`. */
gsize line_at_offset(const RenderCtx *ctx, gint offset)
{
    const auto &breaks = ctx->newline_offsets;
    return static_cast<gsize>(std::lower_bound(breaks.begin(), breaks.end(), offset) - breaks.begin());
}

/* Drops the pieces that would bring a line past its budget of tag boundaries, taking them in
 * document order so that such a line keeps the styling of its beginning. */
void keep_within_line_budget(const RenderCtx *ctx, std::vector<TagRun> &pieces)
{
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const TagRun &a, const TagRun &b) { return a.start < b.start; });
    std::vector<guint> toggles(ctx->newline_offsets.size() + 1);
    std::vector<TagRun> kept;
    kept.reserve(pieces.size());
    for (const TagRun &piece : pieces) {
        guint &first = toggles[line_at_offset(ctx, piece.start)];
        guint &last = toggles[line_at_offset(ctx, piece.end)];
        if (first >= kMaxTogglesPerLine || last >= kMaxTogglesPerLine)
            continue;
        first++;
        last++;
        kept.push_back(piece);
    }
    pieces = std::move(kept);
}

void apply_recorded_runs(RenderCtx *ctx)
{
    std::vector<TagRun> pieces = merge_runs(std::move(ctx->direct_runs));
    for (const TagRun &run : merge_runs(std::move(ctx->active_runs)))
        split_active_run(ctx, run, pieces);
    keep_within_line_budget(ctx, pieces);
    /* Tag by tag in creation order: the buffer keeps what it knows of each applied tag in a
     * list, newest first, so a tag's runs find it at the head and the next render removes the
     * link tags newest first from the head too. Within a tag, back to front is cheaper for the
     * buffer to split its segments. */
    std::vector<std::pair<gint, TagRun>> ordered;
    ordered.reserve(pieces.size());
    for (const TagRun &piece : pieces)
        ordered.emplace_back(gtk_text_tag_get_priority(piece.tag), piece);
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : a.second.start > b.second.start;
    });
    for (const auto &[priority, piece] : ordered)
        apply_tag_offsets(ctx->buffer, piece.tag, piece.start, piece.end);
}

/* ---- Headings and their anchors -------------------------------------------------------- */

void capture_heading_text(RenderCtx *ctx, std::string_view text)
{
    for (char c : text)
        g_string_append_c(ctx->heading_text, c == '\n' || c == '\r' ? ' ' : c);
}

void create_heading_anchor(RenderCtx *ctx)
{
    g_autofree gchar *slug = markdown_normalize_anchor_slug(ctx->heading_text->str);
    if (*slug == '\0')
        return;
    const guint seen = GPOINTER_TO_UINT(g_hash_table_lookup(ctx->anchor_counts, slug));
    std::string name = kAnchorPrefix;
    if (seen == 0) {
        name += slug;
    } else {
        g_autofree gchar *numbered = g_strdup_printf("%s-%u", slug, seen);
        name += numbered;
    }
    g_hash_table_insert(ctx->anchor_counts, g_strdup(slug), GUINT_TO_POINTER(seen + 1));
    /* Marks wait until the text is in; left gravity keeps them where they would have been. */
    ctx->pending_marks.push_back({std::move(name), ctx->heading_start_offset});
}

void create_pending_marks(RenderCtx *ctx)
{
    for (const PendingMark &pending : ctx->pending_marks) {
        GtkTextIter where;
        gtk_text_buffer_get_iter_at_offset(ctx->buffer, &where, pending.offset);
        GtkTextMark *mark =
            gtk_text_buffer_create_mark(ctx->buffer, pending.name.c_str(), &where, TRUE);
        if (mark != nullptr)
            g_ptr_array_add(ctx->render_state->anchor_marks, g_object_ref(mark));
    }
}

void enter_heading(RenderCtx *ctx, const MD_BLOCK_H_DETAIL *detail)
{
    ensure_newlines(ctx, 2);
    ctx->heading_start_offset = ctx->end_offset;
    ctx->in_heading = TRUE;
    if (ctx->heading_text == nullptr)
        ctx->heading_text = g_string_new(nullptr);
    g_string_truncate(ctx->heading_text, 0);
    const unsigned level = detail != nullptr ? detail->level : 0;
    const gchar *tag = level == 1 ? "h1" : level == 2 ? "h2" : "h3";
    push_active_tag_by_name(ctx, tag, innermost_block_counter(ctx));
}

void leave_heading(RenderCtx *ctx)
{
    create_heading_anchor(ctx);
    ctx->in_heading = FALSE;
    ensure_newlines(ctx, 1);
}

/* ---- Code blocks ----------------------------------------------------------------------- */

gchar *extract_code_language_from_detail(const MD_BLOCK_CODE_DETAIL *code)
{
    if (code == nullptr)
        return nullptr;
    gchar *lang = g_strstrip(attr_to_string(&code->lang));
    if (*lang != '\0')
        return lang;
    g_free(lang);
    gchar *info = g_strstrip(attr_to_string(&code->info));
    for (gchar *p = info; *p != '\0'; p++) {
        if (g_ascii_isspace(*p)) {
            *p = '\0';
            break;
        }
    }
    if (*info != '\0')
        return info;
    g_free(info);
    return nullptr;
}

void enter_code_block(RenderCtx *ctx, const MD_BLOCK_CODE_DETAIL *detail)
{
    ctx->current_code_start_offset = ctx->end_offset;
    g_autofree gchar *language = extract_code_language_from_detail(detail);
    ctx->current_code_language = velto_code_lookup_language(language);
    ensure_newlines(ctx, 2);
    push_active_tag_by_name(ctx, "code_block", innermost_block_counter(ctx));
}

void leave_code_block(RenderCtx *ctx)
{
    if (ctx->code_blocks != nullptr && ctx->current_code_start_offset >= 0 &&
        ctx->end_offset > ctx->current_code_start_offset) {
        CodeBlockRange range{ctx->current_code_start_offset, ctx->end_offset,
                             ctx->current_code_language};
        g_array_append_val(ctx->code_blocks, range);
    }
    ctx->current_code_start_offset = -1;
    ctx->current_code_language = nullptr;
}

void on_code_scan_token(gint start_char_offset, gint end_char_offset, const gchar *tag_name,
                        gpointer user_data)
{
    auto *apply = static_cast<CodeTagApplyContext *>(user_data);
    if (apply == nullptr || apply->buffer == nullptr || tag_name == nullptr ||
        start_char_offset >= end_char_offset || 2 * apply->line_tokens >= kMaxTogglesPerLine)
        return;
    apply->line_tokens++;
    apply_tag_by_name_offsets(apply->buffer, tag_name, apply->line_offset + start_char_offset,
                              apply->line_offset + end_char_offset);
}

void apply_code_highlighting_for_block(GtkTextBuffer *buffer, const CodeBlockRange &range)
{
    if (range.language == nullptr || range.start_offset >= range.end_offset)
        return;
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, range.start_offset);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, range.end_offset);
    g_autofree gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    VeltoCodeScanState state{};
    velto_code_scan_state_reset(&state);
    CodeTagApplyContext apply{buffer, range.start_offset, 0};
    const gchar *line = text;
    while (true) {
        const gchar *newline = std::strchr(line, '\n');
        const gsize len = newline != nullptr ? static_cast<gsize>(newline - line) : std::strlen(line);
        g_autofree gchar *copy = g_strndup(line, len);
        velto_code_scan_line(range.language, copy, &state, on_code_scan_token, &apply);
        if (newline == nullptr)
            break;
        apply.line_offset += static_cast<gint>(g_utf8_strlen(copy, -1)) + 1;
        apply.line_tokens = 0;
        line = newline + 1;
    }
}

void apply_code_highlighting(GtkTextBuffer *buffer, GArray *code_blocks)
{
    for (guint i = 0; i < code_blocks->len; i++)
        apply_code_highlighting_for_block(buffer, g_array_index(code_blocks, CodeBlockRange, i));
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
    if (ctx->list_item_prefix_pending) {
        ctx->list_item_prefix_pending = FALSE;
        return;
    }
    ensure_newlines(ctx, ctx->list_stack->len == 0 ? 2 : 1);
}

/* ---- Lists ----------------------------------------------------------------------------- */

guint decimal_digits(guint value)
{
    guint digits = 1;
    for (; value >= 10; value /= 10)
        digits++;
    return digits;
}

ListState *innermost_list(RenderCtx *ctx)
{
    if (ctx->list_stack->len == 0)
        return nullptr;
    return &g_array_index(ctx->list_stack, ListState, ctx->list_stack->len - 1);
}

guint list_marker_columns(RenderCtx *ctx, gboolean is_task)
{
    const ListState *list = innermost_list(ctx);
    if (is_task || list == nullptr || !list->ordered)
        return 2;
    return decimal_digits(list->next_index) + 2;
}

ListLayoutSpec compute_list_layout(guint depth, guint quote_depth, guint marker_cols)
{
    const gint width = std::clamp(static_cast<gint>(9 * marker_cols), 16, 64);
    const gint levels = static_cast<gint>(std::max(depth, 1u)) - 1;
    return {20 + 22 * levels + 24 * static_cast<gint>(quote_depth) + width, -width};
}

GtkTextTag *ensure_list_layout_tag(RenderCtx *ctx, guint depth, guint quote_depth,
                                   guint marker_cols)
{
    g_autofree gchar *name =
        g_strdup_printf("list_layout_%u_%u_%u", depth, quote_depth, marker_cols);
    GtkTextTag *tag = lookup_tag(ctx->buffer, name);
    if (tag != nullptr)
        return tag;
    const ListLayoutSpec layout = compute_list_layout(depth, quote_depth, marker_cols);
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
    record_tag_run(ctx, "list_bullet", start, ctx->end_offset);
    insert_cstr(ctx, " ");
    if (list->ordered)
        list->next_index++;
}

void enter_list(RenderCtx *ctx, MD_BLOCKTYPE type, const MD_BLOCK_OL_DETAIL *ordered)
{
    ensure_newlines(ctx, ctx->list_stack->len == 0 ? 2 : 1);
    ListState list{FALSE, 1};
    if (type == MD_BLOCK_OL) {
        list.ordered = TRUE;
        list.next_index = ordered != nullptr && ordered->start != 0 ? ordered->start : 1;
    }
    g_array_append_val(ctx->list_stack, list);
}

void leave_list(RenderCtx *ctx)
{
    if (ctx->list_stack->len > 0)
        g_array_set_size(ctx->list_stack, ctx->list_stack->len - 1);
}

void enter_list_item(RenderCtx *ctx, const MD_BLOCK_LI_DETAIL *detail)
{
    const gboolean is_task = detail != nullptr && detail->is_task;
    GtkTextTag *layout =
        ensure_list_layout_tag(ctx, ctx->list_stack->len, ctx->quote_depth,
                               list_marker_columns(ctx, is_task));
    ensure_newlines(ctx, 1);
    push_active_tag(ctx, layout, innermost_block_counter(ctx));
    insert_list_marker(ctx, detail);
    ctx->list_item_prefix_pending = TRUE;
}

void leave_list_item(RenderCtx *ctx)
{
    ctx->list_item_prefix_pending = FALSE;
    ensure_newlines(ctx, 1);
}

/* ---- Tables ---------------------------------------------------------------------------- */

void orvane_table_row_free(gpointer data)
{
    auto *row = static_cast<OrvaneTableRow *>(data);
    if (row == nullptr)
        return;
    g_ptr_array_unref(row->cells);
    g_free(row);
}

OrvaneTable *orvane_table_new(guint col_count)
{
    auto *table = g_new0(OrvaneTable, 1);
    table->col_count = col_count;
    table->aligns = g_array_sized_new(FALSE, FALSE, sizeof(MD_ALIGN), col_count);
    const MD_ALIGN fallback = MD_ALIGN_DEFAULT;
    for (guint i = 0; i < col_count; i++)
        g_array_append_val(table->aligns, fallback);
    table->rows = g_ptr_array_new_with_free_func(orvane_table_row_free);
    return table;
}

void orvane_table_free(gpointer data)
{
    auto *table = static_cast<OrvaneTable *>(data);
    if (table == nullptr)
        return;
    g_array_unref(table->aligns);
    g_ptr_array_unref(table->rows);
    g_free(table);
}

void table_search_index_free(gpointer data)
{
    auto *index = static_cast<OrvaneTableSearchIndex *>(data);
    if (index == nullptr)
        return;
    g_array_unref(index->cells);
    g_free(index);
}

void enter_table(RenderCtx *ctx, const MD_BLOCK_TABLE_DETAIL *detail)
{
    ensure_newlines(ctx, 2);
    orvane_table_free(ctx->table_model);
    ctx->table_model = orvane_table_new(detail != nullptr ? detail->col_count : 0);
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
    g_ptr_array_add(ctx->table_model->rows, row);
    ctx->table_current_row = row;
    ctx->table_current_col = 0;
}

void table_start_cell(RenderCtx *ctx, const MD_BLOCK_TD_DETAIL *detail)
{
    if (ctx->table_current_row == nullptr)
        return;
    if (ctx->table_cell_text != nullptr)
        g_string_free(ctx->table_cell_text, TRUE);
    ctx->table_cell_text = g_string_new(nullptr);
    ctx->table_cell_span_depth = ctx->span_stack->len;
    GArray *aligns = ctx->table_model->aligns;
    if (ctx->table_current_col < aligns->len)
        g_array_index(aligns, MD_ALIGN, ctx->table_current_col) =
            detail != nullptr ? detail->align : MD_ALIGN_DEFAULT;
}

void table_capture_append(RenderCtx *ctx, std::string_view text)
{
    g_autofree gchar *escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    g_string_append(ctx->table_cell_text, escaped);
}

void table_capture_span_enter(RenderCtx *ctx, MD_SPANTYPE type)
{
    switch (type) {
    case MD_SPAN_EM: g_string_append(ctx->table_cell_text, "<i>"); break;
    case MD_SPAN_STRONG: g_string_append(ctx->table_cell_text, "<b>"); break;
    case MD_SPAN_A: g_string_append(ctx->table_cell_text, "<u>"); break;
    case MD_SPAN_CODE:
        g_string_append(ctx->table_cell_text, "<span font_family='monospace'>");
        break;
    case MD_SPAN_DEL: g_string_append(ctx->table_cell_text, "<s>"); break;
    default: break;
    }
}

void table_capture_span_leave(RenderCtx *ctx, MD_SPANTYPE type)
{
    switch (type) {
    case MD_SPAN_EM: g_string_append(ctx->table_cell_text, "</i>"); break;
    case MD_SPAN_STRONG: g_string_append(ctx->table_cell_text, "</b>"); break;
    case MD_SPAN_A: g_string_append(ctx->table_cell_text, "</u>"); break;
    case MD_SPAN_CODE: g_string_append(ctx->table_cell_text, "</span>"); break;
    case MD_SPAN_DEL: g_string_append(ctx->table_cell_text, "</s>"); break;
    default: break;
    }
}

void table_finish_cell(RenderCtx *ctx)
{
    if (ctx->table_current_row == nullptr || ctx->table_cell_text == nullptr)
        return;
    /* md4c never closes an autolink that ends at the cell's closing pipe; left open, its markup
     * would make the whole cell unreadable to the label. */
    while (ctx->span_stack->len > ctx->table_cell_span_depth) {
        const guint last = ctx->span_stack->len - 1;
        table_capture_span_leave(ctx, g_array_index(ctx->span_stack, SpanState, last).type);
        g_array_set_size(ctx->span_stack, last);
    }
    g_ptr_array_add(ctx->table_current_row->cells,
                    g_strstrip(g_strdup(ctx->table_cell_text->str)));
    g_string_free(ctx->table_cell_text, TRUE);
    ctx->table_cell_text = nullptr;
    ctx->table_current_col++;
}

void table_finish_row(RenderCtx *ctx)
{
    if (ctx->table_current_row == nullptr || ctx->table_model == nullptr)
        return;
    GPtrArray *cells = ctx->table_current_row->cells;
    while (cells->len < ctx->table_model->col_count)
        g_ptr_array_add(cells, g_strdup(""));
    ctx->table_current_row = nullptr;
}

/* Newly allocated plain text of a cell, as the markup shows it. */
gchar *table_cell_markup_to_plain(const gchar *markup)
{
    if (markup == nullptr || *markup == '\0')
        return g_strdup("");
    /* Without tags or references the markup is its own text; most cells take this path. */
    if (std::strpbrk(markup, "<&") == nullptr)
        return g_strdup(markup);
    gchar *text = nullptr;
    if (!pango_parse_markup(markup, -1, 0, nullptr, &text, nullptr, nullptr))
        return g_strdup(markup);
    return text;
}

void table_emit_hidden_search_text(RenderCtx *ctx, GtkTextChildAnchor *anchor,
                                   const OrvaneTable *table)
{
    auto *index = g_new0(OrvaneTableSearchIndex, 1);
    index->start_offset = ctx->end_offset;
    index->cells = g_array_new(FALSE, FALSE, sizeof(OrvaneTableSearchCellRange));
    for (guint r = 0; r < table->rows->len; r++) {
        auto *row = static_cast<OrvaneTableRow *>(g_ptr_array_index(table->rows, r));
        for (guint c = 0; c < table->col_count; c++) {
            const gchar *markup =
                c < row->cells->len ? static_cast<const gchar *>(g_ptr_array_index(row->cells, c))
                                    : nullptr;
            g_autofree gchar *plain = table_cell_markup_to_plain(markup);
            const gint start = ctx->end_offset;
            if (append_untagged(ctx, plain) > 0) {
                OrvaneTableSearchCellRange cell{static_cast<gint>(r), static_cast<gint>(c), start,
                                                ctx->end_offset};
                g_array_append_val(index->cells, cell);
            }
            if (r + 1 < table->rows->len || c + 1 < table->col_count)
                append_untagged(ctx, " ");
        }
    }
    index->end_offset = ctx->end_offset;
    if (index->end_offset > index->start_offset) {
        record_tag_run(ctx, "invisible", index->start_offset, index->end_offset);
        g_object_set_data_full(G_OBJECT(anchor), "orvane-table-search-index", index,
                               table_search_index_free);
    } else {
        table_search_index_free(index);
    }
}

void table_emit_anchor(RenderCtx *ctx)
{
    GtkTextChildAnchor *anchor = insert_child_anchor(ctx);
    note_non_newline_output(ctx);
    OrvaneTable *table = g_steal_pointer(&ctx->table_model);
    g_object_set_data(G_OBJECT(anchor), "orvane-table-anchor", GINT_TO_POINTER(1));
    g_object_set_data_full(G_OBJECT(anchor), "orvane-table-model", table, orvane_table_free);
    table_emit_hidden_search_text(ctx, anchor, table);
}

void leave_table(RenderCtx *ctx)
{
    table_finish_row(ctx);
    OrvaneTable *table = ctx->table_model;
    if (table != nullptr && table->rows->len > 0 && table->col_count > 0)
        table_emit_anchor(ctx);
    else
        orvane_table_free(table);
    ctx->table_model = nullptr;
    ensure_newlines(ctx, 2);
}

/* A cell paints its own background and frame. With a window of its own it would get them from
 * GTK, but then every draw of the grid looks each cell's window up among all its siblings, which
 * costs the square of the cell count per frame. */
gboolean on_table_cell_draw(GtkWidget *cell, cairo_t *cr, gpointer)
{
    GtkStyleContext *style = gtk_widget_get_style_context(cell);
    const gint width = gtk_widget_get_allocated_width(cell);
    const gint height = gtk_widget_get_allocated_height(cell);
    gtk_render_background(style, cr, 0, 0, width, height);
    gtk_render_frame(style, cr, 0, 0, width, height);
    return FALSE;
}

gfloat align_to_xalign(MD_ALIGN align)
{
    switch (align) {
    case MD_ALIGN_CENTER: return 0.5f;
    case MD_ALIGN_RIGHT: return 1.0f;
    default: return 0.0f;
    }
}

/* ---- Links and images ------------------------------------------------------------------ */

void enter_link(RenderCtx *ctx, const MD_SPAN_A_DETAIL *detail)
{
    gchar *destination = attr_to_string(detail != nullptr ? &detail->href : nullptr);
    GtkTextTag *tag = gtk_text_buffer_create_tag(ctx->buffer, nullptr, nullptr);
    g_ptr_array_add(ctx->render_state->link_tags, g_object_ref(tag));
    g_object_set_data_full(G_OBJECT(tag), kLinkUrlKey, destination, g_free);
    guint *counter = innermost_span_counter(ctx);
    push_active_tag_by_name(ctx, "link", counter);
    push_active_tag(ctx, tag, counter);
}

void enter_image(RenderCtx *ctx, const MD_SPAN_IMG_DETAIL *detail)
{
    g_free(ctx->image_src);
    ctx->image_src = attr_to_string(detail != nullptr ? &detail->src : nullptr);
    if (ctx->image_alt == nullptr)
        ctx->image_alt = g_string_new(nullptr);
    g_string_truncate(ctx->image_alt, 0);
    ctx->in_image = TRUE;
}

void image_emit_anchor(RenderCtx *ctx)
{
    if (ctx->buffer == nullptr || ctx->image_src == nullptr || *ctx->image_src == '\0')
        return;
    GtkTextChildAnchor *anchor = insert_child_anchor(ctx);
    note_non_newline_output(ctx);
    g_object_set_data(G_OBJECT(anchor), "orvane-image-anchor", GINT_TO_POINTER(1));
    g_object_set_data_full(G_OBJECT(anchor), ORVANE_IMAGE_SRC_DATA, g_strdup(ctx->image_src),
                           g_free);
    g_object_set_data_full(G_OBJECT(anchor), ORVANE_IMAGE_ALT_DATA,
                           g_strdup(ctx->image_alt != nullptr ? ctx->image_alt->str : ""), g_free);
    insert_cstr(ctx, "\n");
}

void leave_image(RenderCtx *ctx)
{
    if (!ctx->in_image)
        return;
    image_emit_anchor(ctx);
    ctx->in_image = FALSE;
    g_clear_pointer(&ctx->image_src, g_free);
    if (ctx->image_alt != nullptr)
        g_string_truncate(ctx->image_alt, 0);
}

/* ---- Parser callbacks ------------------------------------------------------------------ */

int on_enter_block(MD_BLOCKTYPE type, void *detail, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    BlockState block{type, 0};
    g_array_append_val(ctx->block_stack, block);
    switch (type) {
    case MD_BLOCK_P: enter_paragraph(ctx); break;
    case MD_BLOCK_H: enter_heading(ctx, static_cast<MD_BLOCK_H_DETAIL *>(detail)); break;
    case MD_BLOCK_QUOTE:
        ensure_newlines(ctx, 2);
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
    return 0;
}

int on_leave_block(MD_BLOCKTYPE type, void *, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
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
    if (ctx->block_stack->len > 0) {
        pop_active_tags(ctx, *innermost_block_counter(ctx));
        g_array_set_size(ctx->block_stack, ctx->block_stack->len - 1);
    }
    return 0;
}

int on_enter_span(MD_SPANTYPE type, void *detail, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    SpanState span{type, 0};
    g_array_append_val(ctx->span_stack, span);
    if (ctx->table_cell_text != nullptr) {
        table_capture_span_enter(ctx, type);
        return 0;
    }
    guint *counter = innermost_span_counter(ctx);
    switch (type) {
    case MD_SPAN_EM: push_active_tag_by_name(ctx, "italic", counter); break;
    case MD_SPAN_STRONG: push_active_tag_by_name(ctx, "bold", counter); break;
    case MD_SPAN_CODE: push_active_tag_by_name(ctx, "code", counter); break;
    case MD_SPAN_DEL: push_active_tag_by_name(ctx, "strike", counter); break;
    case MD_SPAN_A: enter_link(ctx, static_cast<MD_SPAN_A_DETAIL *>(detail)); break;
    case MD_SPAN_IMG: enter_image(ctx, static_cast<MD_SPAN_IMG_DETAIL *>(detail)); break;
    default: break;
    }
    return 0;
}

int on_leave_span(MD_SPANTYPE, void *, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    if (ctx->span_stack->len == 0)
        return 0;
    const SpanState span = g_array_index(ctx->span_stack, SpanState, ctx->span_stack->len - 1);
    if (ctx->table_cell_text != nullptr)
        table_capture_span_leave(ctx, span.type);
    else if (span.type == MD_SPAN_IMG)
        leave_image(ctx);
    pop_active_tags(ctx, span.pushed_tags);
    g_array_set_size(ctx->span_stack, ctx->span_stack->len - 1);
    return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    /* Most runs are shown as they are; only those need no copy. */
    g_autofree gchar *converted = nullptr;
    std::string_view piece;
    if (text_is_verbatim(type) && text != nullptr) {
        piece = std::string_view(text, size);
    } else {
        converted = md_text_to_utf8(type, text, size);
        piece = converted;
    }
    if (ctx->list_item_prefix_pending && !piece.empty())
        ctx->list_item_prefix_pending = FALSE;
    if (ctx->in_image) {
        if (ctx->image_alt == nullptr)
            ctx->image_alt = g_string_new(nullptr);
        g_string_append_len(ctx->image_alt, piece.data(), static_cast<gssize>(piece.size()));
    } else if (ctx->table_cell_text != nullptr) {
        table_capture_append(ctx, piece);
    } else {
        insert_text(ctx, piece.data(), piece.size());
        if (ctx->in_heading)
            capture_heading_text(ctx, piece);
    }
    return 0;
}

void free_render_ctx(RenderCtx *ctx)
{
    if (ctx->table_cell_text != nullptr)
        g_string_free(ctx->table_cell_text, TRUE);
    g_free(ctx->image_src);
    if (ctx->image_alt != nullptr)
        g_string_free(ctx->image_alt, TRUE);
    orvane_table_free(ctx->table_model);
    if (ctx->heading_text != nullptr)
        g_string_free(ctx->heading_text, TRUE);
    g_hash_table_unref(ctx->anchor_counts);
    g_array_unref(ctx->block_stack);
    g_array_unref(ctx->span_stack);
    g_array_unref(ctx->list_stack);
    g_array_unref(ctx->code_blocks);
    g_ptr_array_unref(ctx->active_tags);
    g_string_free(ctx->pending_text, TRUE);
}

/* ---- Tag vocabulary -------------------------------------------------------------------- */

struct AccentRow {
    const gchar *tag;
    gchar *VeltoConfig::*colour;
};

constexpr AccentRow kAccentTags[] = {
    {"h1", &VeltoConfig::h1_color},          {"h2", &VeltoConfig::h2_color},
    {"h3", &VeltoConfig::h3_color},          {"list_bullet", &VeltoConfig::list_bullet_color},
    {"code_kw_a", &VeltoConfig::h1_color},   {"code_kw_b", &VeltoConfig::h2_color},
    {"code_kw_c", &VeltoConfig::h3_color},   {"code_literal", &VeltoConfig::h3_color},
    {"table_header", &VeltoConfig::h1_color},
};

} // namespace

/* ---- Public entry points --------------------------------------------------------------- */

gchar *normalize_markdown_source(const gchar *source)
{
    if (source == nullptr)
        return g_strdup("");
    const std::string_view text(source);
    GString *out = g_string_sized_new(text.size() + 16);
    bool in_fence = false;
    char fence_char = 0;
    size_t fence_len = 0;
    bool prev_nonblank = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t newline = text.find('\n', pos);
        const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        const std::string_view line =
            text.substr(pos, (newline == std::string_view::npos ? text.size() : newline) - pos);
        char run_char = 0;
        const size_t run = line_is_fence(line, &run_char);
        if (run > 0) {
            if (!in_fence) {
                in_fence = true;
                fence_char = run_char;
                fence_len = run;
            } else if (run_char == fence_char && run >= fence_len) {
                in_fence = false;
            }
        } else if (!in_fence && prev_nonblank && line_is_dash_rule(line)) {
            g_string_append_c(out, '\n');
        }
        g_string_append_len(out, text.data() + pos, static_cast<gssize>(next - pos));
        prev_nonblank = !line_is_blank(line);
        pos = next;
    }
    return g_string_free(out, FALSE);
}

void markdown_apply_tags_with_parser(GtkTextBuffer *buffer, const gchar *source,
                                     MarkdownParseFunc parse)
{
    if (buffer == nullptr)
        return;
    RenderCtx ctx{};
    ctx.buffer = buffer;
    ctx.render_state = reset_render_state(buffer);
    gtk_text_buffer_set_text(buffer, "", 0);
    g_autofree gchar *normalized = normalize_markdown_source(source);
    const gchar *fallback = source != nullptr ? source : "";

    ctx.active_tags = g_ptr_array_new();
    ctx.block_stack = g_array_new(FALSE, FALSE, sizeof(BlockState));
    ctx.span_stack = g_array_new(FALSE, FALSE, sizeof(SpanState));
    ctx.list_stack = g_array_new(FALSE, FALSE, sizeof(ListState));
    ctx.code_blocks = g_array_new(FALSE, FALSE, sizeof(CodeBlockRange));
    ctx.anchor_counts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ctx.current_code_start_offset = -1;
    ctx.heading_start_offset = 0;
    ctx.current_code_language = nullptr;
    ctx.has_output = FALSE;
    ctx.trailing_newlines = 0;
    ctx.pending_text = g_string_sized_new(std::strlen(normalized) + 64);
    gtk_text_buffer_get_start_iter(buffer, &ctx.iter);

    const MD_PARSER parser = {
        .abi_version = 0,
        .flags = kParserFlags,
        .enter_block = on_enter_block,
        .leave_block = on_leave_block,
        .enter_span = on_enter_span,
        .leave_span = on_leave_span,
        .text = on_text,
        .debug_log = nullptr,
        .syntax = nullptr,
    };
    if (parse(normalized, static_cast<MD_SIZE>(std::strlen(normalized)), &parser, &ctx) != 0) {
        reset_render_state(buffer);
        gtk_text_buffer_set_text(buffer, fallback, -1);
    } else {
        flush_pending_text(&ctx);
        apply_code_highlighting(buffer, ctx.code_blocks);
        apply_recorded_runs(&ctx);
        create_pending_marks(&ctx);
    }
    free_render_ctx(&ctx);
}

void markdown_apply_tags(GtkTextBuffer *buffer, const gchar *source)
{
    markdown_apply_tags_with_parser(buffer, source, md_parse);
}

void markdown_init_tags(GtkTextBuffer *buffer)
{
    if (buffer == nullptr)
        return;
    const VeltoConfig *cfg = config;
    auto create = [buffer](const gchar *name, const gchar *first_property, auto... rest) {
        gtk_text_buffer_create_tag(buffer, name, first_property, rest..., nullptr);
    };
    create("invisible", "invisible", TRUE);
    create("h1", "weight", PANGO_WEIGHT_BOLD, "scale", 2.0, "foreground", cfg->h1_color,
           "pixels-below-lines", 12);
    create("h2", "weight", PANGO_WEIGHT_BOLD, "scale", 1.6, "foreground", cfg->h2_color,
           "pixels-below-lines", 10);
    create("h3", "weight", PANGO_WEIGHT_BOLD, "scale", 1.3, "foreground", cfg->h3_color,
           "pixels-below-lines", 8);
    create("bold", "weight", PANGO_WEIGHT_BOLD);
    create("italic", "style", PANGO_STYLE_ITALIC);
    create("strike", "strikethrough", TRUE);
    create("code", "family", "Monospace", "background", "#3E4451", "foreground", "#E06C75");
    create("code_block", "family", "Monospace", "foreground", "#ABB2BF", "paragraph-background",
           "#2C313A", "left-margin", 24, "right-margin", 16);
    create("code_kw_a", "family", "Monospace", "foreground", cfg->h1_color, "weight",
           PANGO_WEIGHT_BOLD);
    create("code_kw_b", "family", "Monospace", "foreground", cfg->h2_color, "weight",
           PANGO_WEIGHT_BOLD);
    create("code_kw_c", "family", "Monospace", "foreground", cfg->h3_color, "weight",
           PANGO_WEIGHT_BOLD);
    create("code_literal", "family", "Monospace", "foreground", cfg->h3_color);
    create("quote", "left-margin", 24, "style", PANGO_STYLE_ITALIC, "foreground", "#5C6370",
           "paragraph-background", "#2C313A");
    create("list", "left-margin", 28);
    create("list_bullet", "foreground", cfg->list_bullet_color);
    create("link", "foreground", "#61AFEF", "underline", PANGO_UNDERLINE_SINGLE);
    create("hrule", "foreground", "#5C6370", "justification", GTK_JUSTIFY_CENTER,
           "pixels-above-lines", 6, "pixels-below-lines", 6);
    create("table", "family", "Monospace", "left-margin", 20, "right-margin", 12,
           "paragraph-background", "#2C313A");
    create("table_header", "family", "Monospace", "weight", PANGO_WEIGHT_BOLD, "foreground",
           cfg->h1_color);
    create("table_separator", "family", "Monospace", "foreground", "#5C6370");
}

void markdown_update_accent_tags(GtkTextBuffer *buffer)
{
    if (buffer == nullptr || config == nullptr)
        return;
    for (const AccentRow &row : kAccentTags) {
        GtkTextTag *tag = lookup_tag(buffer, row.tag);
        if (tag != nullptr)
            g_object_set(tag, "foreground", config->*row.colour, nullptr);
    }
}

gchar *markdown_normalize_anchor_slug(const gchar *text)
{
    if (text == nullptr)
        return g_strdup("");
    g_autofree gchar *decoded = g_uri_unescape_string(text, nullptr);
    /* Escapes such as "%FF" decode to bytes that are no UTF-8; such a decoding counts as
     * failed, or the walk below would step past the end of the string. */
    const gchar *walk = decoded != nullptr && g_utf8_validate(decoded, -1, nullptr) ? decoded : text;
    GString *slug = g_string_new(nullptr);
    bool after_separator = true;
    for (const gchar *p = walk; *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (g_unichar_isalnum(c)) {
            g_string_append_unichar(slug, g_unichar_tolower(c));
            after_separator = false;
        } else if ((c == ' ' || c == '-' || c == '_') && !after_separator) {
            g_string_append_c(slug, '-');
            after_separator = true;
        }
    }
    while (slug->len > 0 && slug->str[slug->len - 1] == '-')
        g_string_truncate(slug, slug->len - 1);
    return g_string_free(slug, FALSE);
}

gchar *markdown_anchor_mark_name(const gchar *fragment)
{
    g_autofree gchar *slug = markdown_normalize_anchor_slug(fragment);
    return g_strdup_printf("%s%s", kAnchorPrefix, slug);
}

GtkWidget *markdown_create_table_widget(GtkTextChildAnchor *anchor)
{
    if (anchor == nullptr)
        return nullptr;
    const auto *table =
        static_cast<const OrvaneTable *>(g_object_get_data(G_OBJECT(anchor), "orvane-table-model"));
    if (table == nullptr || table->col_count == 0 || table->rows->len == 0)
        return nullptr;

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "orvane-table");
    gtk_widget_set_halign(box, GTK_ALIGN_START);

    GtkWidget *grid = gtk_grid_new();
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
            GtkWidget *cell = gtk_event_box_new();
            gtk_event_box_set_visible_window(GTK_EVENT_BOX(cell), FALSE);
            g_signal_connect(cell, "draw", G_CALLBACK(on_table_cell_draw), nullptr);
            GtkStyleContext *style = gtk_widget_get_style_context(cell);
            gtk_style_context_add_class(style, "orvane-table-cell");
            if (row->is_header)
                gtk_style_context_add_class(style, "orvane-table-header-cell");
            g_object_set_data(G_OBJECT(cell), "orvane-table-cell-row", GINT_TO_POINTER(r));
            g_object_set_data(G_OBJECT(cell), "orvane-table-cell-col", GINT_TO_POINTER(c));
            gtk_widget_set_hexpand(cell, FALSE);
            gtk_widget_set_vexpand(cell, FALSE);

            GtkWidget *label = gtk_label_new(nullptr);
            gtk_style_context_add_class(gtk_widget_get_style_context(label), "orvane-table-label");
            const MD_ALIGN align = c < table->aligns->len
                                       ? g_array_index(table->aligns, MD_ALIGN, c)
                                       : MD_ALIGN_DEFAULT;
            gtk_label_set_xalign(GTK_LABEL(label), align_to_xalign(align));
            gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
            gtk_label_set_line_wrap(GTK_LABEL(label), FALSE);
            gtk_label_set_selectable(GTK_LABEL(label), FALSE);
            gtk_widget_set_margin_start(label, 8);
            gtk_widget_set_margin_end(label, 8);
            const gint vertical = row->is_header ? 6 : 5;
            gtk_widget_set_margin_top(label, vertical);
            gtk_widget_set_margin_bottom(label, vertical);
            if (row->is_header) {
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
            gtk_grid_attach(GTK_GRID(grid), cell, static_cast<gint>(c), static_cast<gint>(r), 1,
                            1);
        }
    }
    return box;
}
