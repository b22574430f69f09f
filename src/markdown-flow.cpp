// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "markdown-private.h"

namespace orvane_md {

/* ---- Insertion and the newline bookkeeping --------------------------------------------- */

GtkTextTag *lookup_tag(GtkTextBuffer *buffer, const gchar *name)
{
    return gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
}

namespace {

/* The next place to end a piece of the text at, after `from` and at most at `to`: past a line
 * break near kTextPiece bytes on, or else at a character's start, never between a carriage
 * return and the line feed after it, which GTK takes for one line break only together. */
size_t text_piece_end(const std::string &text, size_t from, size_t to)
{
    constexpr size_t kTextPiece = 64 * 1024;
    if (to - from <= kTextPiece)
        return to;
    const size_t near = from + kTextPiece;
    const size_t newline = text.find('\n', near);
    if (newline != std::string::npos && newline < std::min(to, near + kTextPiece))
        return newline + 1;
    size_t cut = near;
    while (cut > from + 1 && ((static_cast<guchar>(text[cut]) & 0xC0) == 0x80 || text[cut - 1] == '\r'))
        cut--;
    return cut;
}

} // namespace

gboolean insert_pending_text(RenderCtx *ctx, gint64 until)
{
    const std::string &text = ctx->pending_text;
    auto &anchors = ctx->pending_anchors;
    do {
        while (ctx->next_anchor < anchors.size() &&
               anchors[ctx->next_anchor].first == ctx->inserted_bytes) {
            gtk_text_buffer_insert_child_anchor(ctx->buffer, &ctx->iter,
                                                anchors[ctx->next_anchor].second);
            ctx->next_anchor++;
        }
        if (ctx->inserted_bytes >= text.size())
            return TRUE;
        const size_t stop = ctx->next_anchor < anchors.size() ? anchors[ctx->next_anchor].first
                                                              : text.size();
        const size_t end = text_piece_end(text, ctx->inserted_bytes, stop);
        gtk_text_buffer_insert(ctx->buffer, &ctx->iter, text.data() + ctx->inserted_bytes,
                               static_cast<gint>(end - ctx->inserted_bytes));
        ctx->inserted_bytes = end;
    } while (g_get_monotonic_time() < until);
    return ctx->inserted_bytes >= text.size() && ctx->next_anchor >= anchors.size();
}

namespace {

/* Keeps the length of the last line and of its last word up to date after `text` was written,
 * `chars` characters of which came after its last line break (all of them when it has none). */
void note_line_lengths(RenderCtx *ctx, const gchar *text, gsize len, gint chars, bool new_line)
{
    if (len == 0)
        return;
    const gchar *end = text + len;
    ctx->line_chars = new_line ? chars : ctx->line_chars + chars;
    const gchar *space = end;
    while (space > text && space[-1] != ' ' && space[-1] != '\t' && space[-1] != '\n')
        space--;
    ctx->word_chars = space > text ? static_cast<gint>(g_utf8_strlen(space, end - space))
                                   : ctx->word_chars + chars;
    ctx->last_char = g_utf8_get_char(g_utf8_find_prev_char(text, end));
    if (new_line)
        ctx->line_break_due = FALSE;
}

/* Appends to the output without touching tags or the newline bookkeeping; returns the number
 * of characters written. */
gint append_output(RenderCtx *ctx, const gchar *text, gsize len)
{
    ctx->pending_text.append(text, len);
    gint chars = 0;
    gint last_line = 0;
    bool new_line = false;
    for (const gchar *p = text, *end = text + len;;) {
        const auto *newline = static_cast<const gchar *>(std::memchr(p, '\n', end - p));
        last_line = static_cast<gint>(g_utf8_strlen(p, (newline != nullptr ? newline : end) - p));
        chars += last_line;
        if (newline == nullptr)
            break;
        ctx->newline_offsets.push_back(ctx->end_offset + chars);
        chars++;
        new_line = true;
        p = newline + 1;
    }
    ctx->end_offset += chars;
    note_line_lengths(ctx, text, len, last_line, new_line);
    return chars;
}

/* Whether a line may be cut between two characters of a word without splitting a grapheme
 * cluster, as far as the two tell: marks, joiners and what they join, emoji modifiers, the
 * vowels and finals of Hangul syllables and the tags of flag sequences belong to what precedes
 * them, and two regional indicators may make one flag. */
bool may_cut_between(gunichar before, gunichar after)
{
    const auto in = [](gunichar c, gunichar first, gunichar last) { return c >= first && c <= last; };
    if (g_unichar_ismark(after) || after == 0x200D || before == 0x200D)
        return false;
    if (in(after, 0x1F3FB, 0x1F3FF) || in(after, 0x1160, 0x11FF) || in(after, 0xD7B0, 0xD7FF) ||
        in(after, 0xE0020, 0xE007F))
        return false;
    return !(in(before, 0x1F1E6, 0x1F1FF) && in(after, 0x1F1E6, 0x1F1FF));
}

/* A cluster longer than this (a letter under thousands of marks) is cut all the same. */
constexpr gint kMaxClusterChars = 32;

/* How many of the bytes from `p` on, at most `room`, are ASCII other than a space, a tab or a
 * line break: characters among which no line can break before a word reaches its bound. */
gsize plain_run(const gchar *p, const gchar *end, gint room)
{
    const gchar *stop = p + std::clamp<gssize>(room, 0, end - p);
    const gchar *q = p;
    /* Eight bytes at a time while none is outside ASCII, a space, a tab or a line break. */
    constexpr guint64 ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto has_byte = [](guint64 word, guchar byte) {
        const guint64 v = word ^ (byte * ones);
        return ((v - ones) & ~v & highs) != 0;
    };
    for (guint64 word; stop - q >= 8; q += 8) {
        std::memcpy(&word, q, sizeof word);
        if ((word & highs) != 0 || has_byte(word, ' ') || has_byte(word, '\t') ||
            has_byte(word, '\n'))
            break;
    }
    while (q < stop && static_cast<guchar>(*q) < 0x80 && *q != ' ' && *q != '\t' && *q != '\n')
        q++;
    return static_cast<gsize>(q - p);
}

/* Appends shown text, breaking a line that grows past the bounds of kMaxLineChars and
 * kMaxWordChars. A break goes in just before the character that would start the new line, so
 * the output never ends in one and the text after it is written with it. */
void append_breaking_lines(RenderCtx *ctx, const gchar *text, gsize len)
{
    /* Most pieces end far from either bound; no piece has fewer bytes than characters. */
    const gint at_most = static_cast<gint>(std::min<gsize>(len, kMaxLineChars + kMaxWordChars));
    if (!ctx->line_break_due && ctx->line_chars + at_most < kMaxLineChars &&
        ctx->word_chars + at_most < kMaxWordChars) {
        append_output(ctx, text, len);
        return;
    }
    const gchar *end = text + len;
    const gchar *written = text;
    gint line = ctx->line_chars;
    gint word = ctx->word_chars;
    gunichar before = ctx->last_char;
    bool due = ctx->line_break_due;
    for (const gchar *p = text; p < end; p = g_utf8_next_char(p)) {
        /* A word of megabytes goes through here; until it reaches its bound nothing can cut it. */
        if (const gsize plain = due ? 0 : plain_run(p, end, kMaxWordChars - word); plain > 1) {
            line += static_cast<gint>(plain - 1);
            word += static_cast<gint>(plain - 1);
            p += plain - 1;
            before = static_cast<guchar>(p[-1]);
        }
        const gunichar c = g_utf8_get_char(p);
        if (c == '\n') {
            line = word = 0;
            due = false;
            before = c;
            continue;
        }
        const bool between_clusters = may_cut_between(before, c);
        const bool space = c == ' ' || c == '\t';
        const bool cut_word = word >= kMaxWordChars && !space &&
                              (between_clusters || word >= kMaxWordChars + kMaxClusterChars);
        if ((due && between_clusters) || cut_word) {
            append_output(ctx, written, static_cast<gsize>(p - written));
            ctx->render_state->inserted_breaks.push_back(ctx->end_offset);
            append_output(ctx, "\n", 1);
            written = p;
            line = word = 0;
            due = false;
        }
        line++;
        word++;
        if (space) {
            word = 0;
            due = due || line > kMaxLineChars;
        }
        before = c;
    }
    append_output(ctx, written, static_cast<gsize>(end - written));
    ctx->line_break_due = due;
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

} // namespace

/* Text that carries no active tags: the hidden table text. */
gint append_untagged(RenderCtx *ctx, const gchar *text)
{
    const gint start = ctx->end_offset;
    const gint chars = append_output(ctx, text, std::strlen(text));
    mark_untagged(ctx, start);
    return chars;
}

void append_text(RenderCtx *ctx, const gchar *text, gsize len)
{
    if (len == 0)
        return;
    if (std::memchr(text, '\n', len) != nullptr)
        ctx->links_on_line = 0;
    append_breaking_lines(ctx, text, len);
    update_newline_state(ctx, text, len);
}

void insert_cstr(RenderCtx *ctx, const gchar *text)
{
    if (text != nullptr)
        append_text(ctx, text, std::strlen(text));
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
    GtkTextChildAnchor *anchor = gtk_text_child_anchor_new();
    ctx->pending_anchors.emplace_back(ctx->pending_text.size(), anchor);
    const gint start = ctx->end_offset;
    ctx->end_offset += 1;
    ctx->line_chars++;
    ctx->word_chars++;
    ctx->last_char = ORVANE_ANCHOR_CHAR;
    mark_untagged(ctx, start);
    ctx->render_state->child_anchors.push_back({anchor, start});
    return anchor;
}

/* ---- Active tags ----------------------------------------------------------------------- */

namespace {

void apply_tag_offsets(GtkTextBuffer *buffer, GtkTextTag *tag, gint start_offset, gint end_offset)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, start_offset);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, end_offset);
    gtk_text_buffer_apply_tag(buffer, tag, &start, &end);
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

} // namespace

guint *innermost_block_counter(RenderCtx *ctx)
{
    if (ctx->block_stack.empty())
        return nullptr;
    return &ctx->block_stack.back().pushed_tags;
}

guint *innermost_span_counter(RenderCtx *ctx)
{
    if (ctx->span_stack.empty())
        return nullptr;
    return &ctx->span_stack.back().pushed_tags;
}

void push_active_tag(RenderCtx *ctx, GtkTextTag *tag, guint *counter)
{
    if (tag == nullptr)
        return;
    /* A line break waiting for the next character goes in before a tag starts, so the tag's run
     * begins on the new line and counts against that line's budget of tag boundaries. */
    if (ctx->line_break_due) {
        append_output(ctx, "\n", 1);
        ctx->trailing_newlines = 1;
    }
    ctx->active_tags.push_back(tag);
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
    for (; count > 0 && !ctx->active_tags.empty(); count--) {
        GtkTextTag *tag = ctx->active_tags.back();
        const gint start = ctx->run_starts.back();
        if (start < ctx->end_offset)
            ctx->active_runs.push_back({tag, start, ctx->end_offset});
        ctx->active_tags.pop_back();
        ctx->run_starts.pop_back();
    }
}

void record_tag_run(RenderCtx *ctx, const gchar *name, gint start, gint end)
{
    GtkTextTag *tag = lookup_tag(ctx->buffer, name);
    if (tag != nullptr && start < end)
        ctx->direct_runs.push_back({tag, start, end});
}

void apply_tag_by_name_offsets(GtkTextBuffer *buffer, const gchar *name, gint start_offset,
                               gint end_offset)
{
    if (buffer == nullptr || name == nullptr || start_offset >= end_offset)
        return;
    if (GtkTextTag *tag = lookup_tag(buffer, name))
        apply_tag_offsets(buffer, tag, start_offset, end_offset);
}

std::vector<TagRun> order_recorded_runs(RenderCtx *ctx)
{
    std::vector<TagRun> pieces = merge_runs(std::move(ctx->direct_runs));
    for (const TagRun &run : merge_runs(std::move(ctx->active_runs)))
        split_active_run(ctx, run, pieces);
    keep_within_line_budget(ctx, pieces);
    /* For every run it applies, GTK reads the line from its start, and the lines before it in
     * the same node, for the tag's toggles, and then reads on past the run to the tag's next
     * toggle. Named tags therefore go in all together from the end of the text back to its
     * start: the text before a run holds no toggles yet, and the next run of the tag is close.
     * Link tags come last, in the order they were made: GTK keeps what it knows of each applied
     * tag in a list, newest first, that the first application of a tag walks whole, so a named
     * tag applied after the links would walk past all of them; and the next render removes the
     * link tags newest first, from the head of that list. */
    static const GQuark link_url = g_quark_from_static_string(ORVANE_LINK_URL_DATA);
    std::vector<std::pair<gint, TagRun>> ordered;
    ordered.reserve(pieces.size());
    for (const TagRun &piece : pieces) {
        const bool link = g_object_get_qdata(G_OBJECT(piece.tag), link_url) != nullptr;
        ordered.emplace_back(link ? gtk_text_tag_get_priority(piece.tag) : -1, piece);
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : a.second.start > b.second.start;
    });
    std::vector<OrvaneRenderedLink> &links = ctx->render_state->links;
    std::vector<TagRun> runs;
    runs.reserve(ordered.size());
    for (const auto &[priority, piece] : ordered) {
        runs.push_back(piece);
        const auto *target = priority >= 0 ? static_cast<const gchar *>(g_object_get_qdata(
                                                 G_OBJECT(piece.tag), link_url))
                                           : nullptr;
        if (target == nullptr || *target == '\0')
            continue;
        /* A link cut around a picture or hidden text is still one link, from its first piece
         * to its last; the pieces of one tag come one after another, last first. */
        if (!links.empty() && links.back().target == target)
            links.back().start = piece.start;
        else
            links.push_back({piece.start, piece.end, target});
    }
    std::sort(links.begin(), links.end(), [](const OrvaneRenderedLink &a,
                                             const OrvaneRenderedLink &b) {
        return a.start < b.start;
    });
    return runs;
}

void apply_tag_run(GtkTextBuffer *buffer, const TagRun &run)
{
    apply_tag_offsets(buffer, run.tag, run.start, run.end);
}

} // namespace orvane_md
