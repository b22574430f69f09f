// SPDX-License-Identifier: GPL-3.0-or-later
#include "markdown.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "config.h"
#include "markdown-private.h"

/* The render pass: the parser's entry, the pass over its callbacks and what it leaves on the
 * buffer; the public entry points and the tag vocabulary. The callbacks live with their blocks,
 * spans, tables and code blocks in the other markdown-*.cpp files. */

namespace orvane_md {
namespace {


// The buffer carries its single RenderState under this key; reset_render_state stores it and
// markdown_rendered_anchors reads it back.
constexpr const gchar *kRenderStateKey = "orvane-render-state";

/* ---- Render state ---------------------------------------------------------------------- */

void release_child_anchors(RenderState *state)
{
    // Each entry owns one reference. The list is cleared in the same step, or the next reset would
    // drop the same references again.
    for (const OrvaneRenderedAnchor &rendered : state->child_anchors)
        g_object_unref(rendered.anchor);
    state->child_anchors.clear();
}

/* What the render state says of the text, once that text is gone: its link tags go, newest
 * first, the reverse of the order they were first applied in, so that the tag table renumbers
 * no priorities and finds each tag near the head of its lists. */
void forget_render(GtkTextBuffer *buffer, RenderState *state)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    for (guint i = state->link_tags->len; i > 0; i--)
        gtk_text_tag_table_remove(table, GTK_TEXT_TAG(g_ptr_array_index(state->link_tags, i - 1)));
    g_ptr_array_set_size(state->link_tags, 0);
    release_child_anchors(state);
    state->inserted_breaks.clear();
    state->links.clear();
    state->headings.clear();
}

// Destroy notify for the object data, run when the buffer goes away. It only drops references and
// never touches the buffer, which is already being torn down by then.
void render_state_free(gpointer data)
{
    auto *state = static_cast<RenderState *>(data);
    g_ptr_array_unref(state->link_tags);
    g_ptr_array_unref(state->anchor_marks);
    release_child_anchors(state);
    delete state;
}

/* The marks go while they still lie along the text: emptied, the buffer gathers them all on its
 * one line, where deleting each one, and each tag removal after, walks all the others. */
void delete_anchor_marks(GtkTextBuffer *buffer, RenderState *state)
{
    for (guint i = 0; i < state->anchor_marks->len; i++) {
        auto *mark = GTK_TEXT_MARK(g_ptr_array_index(state->anchor_marks, i));
        if (!gtk_text_mark_get_deleted(mark))
            gtk_text_buffer_delete_mark(buffer, mark);
    }
    g_ptr_array_set_size(state->anchor_marks, 0);
}

RenderState *reset_render_state(GtkTextBuffer *buffer)
{
    auto *state = static_cast<RenderState *>(g_object_get_data(G_OBJECT(buffer), kRenderStateKey));
    if (state != nullptr)
        delete_anchor_marks(buffer, state);
    /* Emptied before the tag table lets go of the last render's link tags: a tag removed while
     * it still tags text is first taken off every range it covers, which made dropping 16,000
     * link tags cost three times as much. */
    gtk_text_buffer_set_text(buffer, "", 0);
    if (state == nullptr) {
        state = new RenderState{};
        state->link_tags = g_ptr_array_new_with_free_func(g_object_unref);
        state->anchor_marks = g_ptr_array_new_with_free_func(g_object_unref);
        g_object_set_data_full(G_OBJECT(buffer), kRenderStateKey, state, render_state_free);
        return state;
    }
    forget_render(buffer, state);
    return state;
}

/* ---- Source normalisation -------------------------------------------------------------- */

bool line_is_blank(std::string_view line)
{
    // An empty line counts as blank, because all_of holds for an empty range. '\r' is accepted so
    // that the blank lines of a CRLF file, which arrive here as "\r", count too.
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Spaces and tabs are skipped without an upper limit. A line of nothing else comes back empty,
// which both callers check for.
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
    // For "  ````cpp" the indent is gone and the run is 4; whatever follows the run is not looked
    // at.
    size_t run = 0;
    while (run < rest.size() && rest[run] == rest[0])
        run++;
    // Two backticks are inline code, not a fence. fence_char is written only on the way to a
    // nonzero result, so a caller may read it only then.
    if (run < 3)
        return 0;
    *fence_char = rest[0];
    return run;
}

// Holds for three or more dashes with nothing but blanks between them: "---", "- - -" and "---\r"
// pass, while "--", "--- x" and a table's "---|---" do not.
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

/* ---- Tag vocabulary -------------------------------------------------------------------- */

struct AccentRow {
    const gchar *tag;
    // A pointer to member rather than a colour, so the table stays constant while the value is
    // read from the settings at each call.
    gchar *VeltoConfig::*colour;
};

/* The tags whose foreground is a colour of the settings: set when the tags are made and again
 * whenever the settings change, both from this table. */
constexpr AccentRow kAccentTags[] = {
    {"h1", &VeltoConfig::h1_color},          {"h2", &VeltoConfig::h2_color},
    {"h3", &VeltoConfig::h3_color},          {"list_bullet", &VeltoConfig::list_bullet_color},
    {"code_kw_a", &VeltoConfig::h1_color},   {"code_kw_b", &VeltoConfig::h2_color},
    {"code_kw_c", &VeltoConfig::h3_color},   {"code_literal", &VeltoConfig::h3_color},
    {"table_header", &VeltoConfig::h1_color},
};

// cfg must not be null. A tag the buffer lacks is passed over, so a buffer without the vocabulary
// is left unchanged.
void apply_accent_colours(GtkTextBuffer *buffer, const VeltoConfig *cfg)
{
    for (const AccentRow &row : kAccentTags) {
        GtkTextTag *tag = lookup_tag(buffer, row.tag);
        if (tag != nullptr)
            g_object_set(tag, "foreground", cfg->*row.colour, nullptr);
    }
}

} // namespace

size_t source_line_fence(std::string_view line, char *fence_char)
{
    return line_is_fence(line, fence_char);
}

} // namespace orvane_md

using namespace orvane_md;

/* ---- Public entry points --------------------------------------------------------------- */

gchar *markdown_normalize_source(const gchar *source)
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

/* A render of one source into one buffer, kept between its steps. Every member owns what it
 * holds; `ctx` borrows the notes, so the record never moves once made. */
/* What the render shares with the thread that records its parse; either may let go first. */
struct ParseJob {
    GMutex lock;
    GCond recorded;
    bool done = false; /* under the lock */
    std::string source;
    MarkdownParseFunc parse = nullptr;
    ParseRecord record; /* the thread's until `done`, then the render's */
    ParseJob()
    {
        g_mutex_init(&lock);
        g_cond_init(&recorded);
    }
    ~ParseJob()
    {
        g_mutex_clear(&lock);
        g_cond_clear(&recorded);
    }
    ParseJob(const ParseJob &) = delete;
    ParseJob &operator=(const ParseJob &) = delete;
};

/* A render of one source into one buffer, kept between its steps. `ctx` borrows the record's
 * notes, which the job keeps until the render goes. */
struct MarkdownRender {
    enum class Phase { kParse, kPlay, kText, kCode, kRuns, kMarks, kDone };
    std::shared_ptr<ParseJob> job;
    bool parsing = false; /* a thread records the parse */
    RenderCtx ctx{};
    Phase phase = Phase::kParse;
    size_t next = 0;          /* the next event, code block or run of the phase */
    size_t next_detail = 0;   /* the first detail of the record not played yet */
    std::vector<TagRun> runs; /* in the order they go in */
    CodeColouring colouring;  /* the code block under way */
};

namespace {

gpointer record_parse_thread(gpointer data)
{
    auto *job = static_cast<std::shared_ptr<ParseJob> *>(data);
    record_parse(&(*job)->record, (*job)->source, (*job)->parse);
    g_mutex_lock(&(*job)->lock);
    (*job)->done = true;
    g_cond_signal(&(*job)->recorded);
    g_mutex_unlock(&(*job)->lock);
    delete job;
    return nullptr;
}

/* Whether the parse is recorded, waiting for it until `until`. */
bool parse_recorded(MarkdownRender *render, gint64 until)
{
    ParseJob *job = render->job.get();
    if (!render->parsing && until != G_MAXINT64) {
        auto *shared = new std::shared_ptr<ParseJob>(render->job);
        if (GThread *thread = g_thread_try_new("orvane-parse", record_parse_thread, shared, nullptr)) {
            g_thread_unref(thread);
            render->parsing = true;
        } else {
            delete shared;
        }
    }
    /* A render with all the time it needs, or one for which no thread could be made, records
     * the parse here. */
    if (!render->parsing) {
        record_parse(&job->record, job->source, job->parse);
        return true;
    }
    g_mutex_lock(&job->lock);
    while (!job->done && g_cond_wait_until(&job->recorded, &job->lock, until)) {
    }
    const bool done = job->done;
    g_mutex_unlock(&job->lock);
    /* What the parse's thread freed while it grew the record stays with that thread's heap,
     * where nothing the render builds can use it, until it is handed back. */
    if (done)
        malloc_trim(0);
    return done;
}

void start_render(MarkdownRender *render)
{
    RenderCtx &ctx = render->ctx;
    ctx.join_soft_breaks = markdown_get_join_wrapped_lines(ctx.buffer);
    ctx.render_state = reset_render_state(ctx.buffer);
    ctx.current_code_start_offset = -1;
    ctx.heading_start_offset = 0;
    ctx.current_code_language = nullptr;
    ctx.has_output = FALSE;
    ctx.trailing_newlines = 0;
    gtk_text_buffer_get_start_iter(ctx.buffer, &ctx.iter);
}

/* A parse that failed leaves the document as its text. */
void fall_back(MarkdownRender *render)
{
    reset_render_state(render->ctx.buffer);
    gtk_text_buffer_set_text(render->ctx.buffer, render->job->source.c_str(), -1);
    render->phase = MarkdownRender::Phase::kDone;
}

/* How many pieces of a phase go in between two looks at the clock. */
constexpr size_t kPiecesPerLook = 64;

} // namespace

MarkdownRender *markdown_render_new_with_parser(GtkTextBuffer *buffer, const gchar *source,
                                                MarkdownParseFunc parse)
{
    auto *render = new MarkdownRender{};
    render->job = std::make_shared<ParseJob>();
    render->job->parse = parse;
    render->job->source = source != nullptr ? source : "";
    render->ctx.buffer = buffer;
    return render;
}

MarkdownRender *markdown_render_new(GtkTextBuffer *buffer, const gchar *source)
{
    return markdown_render_new_with_parser(buffer, source, md_parse);
}

gboolean markdown_render_step(MarkdownRender *render, gint64 until)
{
    using Phase = MarkdownRender::Phase;
    if (render == nullptr || render->ctx.buffer == nullptr)
        return TRUE;
    RenderCtx &ctx = render->ctx;
    ParseRecord &record = render->job->record;
    auto in_time = [until] { return g_get_monotonic_time() < until; };
    if (render->phase == Phase::kParse) {
        if (!render->parsing)
            start_render(render);
        if (!parse_recorded(render, until))
            return FALSE;
        if (record.result != 0) {
            fall_back(render);
            return TRUE;
        }
        render->job->source = std::string();
        ctx.pending_text.reserve(std::strlen(record.input.get()) + 64);
        render_front_matter(&ctx, record.front);
        ctx.footnotes = &record.notes;
        render->phase = Phase::kPlay;
    }
    while (render->phase == Phase::kPlay) {
        for (size_t n = 0; n < 4 * kPiecesPerLook && render->next < record.events.size(); n++) {
            const ParseEvent &event = record.events[render->next++];
            play_parse_event(&ctx, record, event);
            if (event.kind <= ParseEvent::kLeaveSpan && event.at != G_MAXUINT32)
                render->next_detail = event.at + 1;
        }
        /* What was played goes while the render grows. */
        record.events.drop_before(render->next);
        record.details.drop_before(render->next_detail);
        if (render->next < record.events.size() && !in_time())
            return FALSE;
        if (render->next >= record.events.size()) {
            record.events.clear();
            record.details.clear();
            record.copied = {};
            record.piece_types = {};
            record.piece_offsets = {};
            record.input.reset();
            render->next = 0;
            render->phase = Phase::kText;
        }
    }
    if (render->phase == Phase::kText) {
        if (!insert_pending_text(&ctx, until))
            return FALSE;
        ctx.pending_text = std::string();
        render->phase = Phase::kCode;
    }
    if (render->phase == Phase::kCode) {
        for (; render->next < ctx.code_blocks.size(); render->next++) {
            if (!apply_code_highlighting(ctx.buffer, ctx.code_blocks[render->next],
                                         &render->colouring, until))
                return FALSE;
        }
        render->runs = order_recorded_runs(&ctx);
        render->next = 0;
        render->phase = Phase::kRuns;
        if (!in_time())
            return FALSE;
    }
    while (render->phase == Phase::kRuns) {
        for (size_t n = 0; n < kPiecesPerLook && render->next < render->runs.size(); n++)
            apply_tag_run(ctx.buffer, render->runs[render->next++]);
        if (render->next < render->runs.size() && !in_time())
            return FALSE;
        if (render->next >= render->runs.size())
            render->phase = Phase::kMarks;
    }
    if (render->phase == Phase::kMarks) {
        create_pending_marks(&ctx);
        render->phase = Phase::kDone;
    }
    return TRUE;
}

void markdown_render_free(MarkdownRender *render)
{
    delete render;
}

gboolean markdown_empty_step(GtkTextBuffer *buffer, gint64 until)
{
    /* Lines at a time from the end: each deletion then leaves the marks and toggles before it
     * alone, and no piece takes long whatever the lines hold. */
    constexpr gint kLinesPerPiece = 500;
    if (buffer == nullptr)
        return TRUE;
    auto *state = static_cast<RenderState *>(g_object_get_data(G_OBJECT(buffer), kRenderStateKey));
    if (state != nullptr)
        delete_anchor_marks(buffer, state);
    do {
        GtkTextIter start, end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        if (gtk_text_iter_is_start(&end))
            break;
        gtk_text_buffer_get_iter_at_line(buffer, &start,
                                         std::max(gtk_text_iter_get_line(&end) - kLinesPerPiece, 0));
        if (gtk_text_iter_equal(&start, &end))
            gtk_text_buffer_get_start_iter(buffer, &start);
        gtk_text_buffer_delete(buffer, &start, &end);
    } while (g_get_monotonic_time() < until);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    if (!gtk_text_iter_is_start(&end))
        return FALSE;
    if (state == nullptr)
        return TRUE;
    /* The link tags go newest first too, as many as the time allows. */
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(buffer);
    while (state->link_tags->len > 0) {
        for (guint n = 0; n < 256 && state->link_tags->len > 0; n++) {
            gtk_text_tag_table_remove(table, GTK_TEXT_TAG(g_ptr_array_index(
                                                 state->link_tags, state->link_tags->len - 1)));
            g_ptr_array_set_size(state->link_tags, state->link_tags->len - 1);
        }
        if (g_get_monotonic_time() >= until && state->link_tags->len > 0)
            return FALSE;
    }
    forget_render(buffer, state);
    return TRUE;
}

void markdown_apply_tags_with_parser(GtkTextBuffer *buffer, const gchar *source,
                                     MarkdownParseFunc parse)
{
    if (buffer == nullptr)
        return;
    MarkdownRender *render = markdown_render_new_with_parser(buffer, source, parse);
    markdown_render_step(render, G_MAXINT64);
    markdown_render_free(render);
}

/* What the buffer's last render left; an empty state for a buffer never rendered. */
static const orvane_md::RenderState &rendered_state(GtkTextBuffer *buffer)
{
    static const orvane_md::RenderState none{};
    const auto *state = buffer != nullptr
                            ? static_cast<const orvane_md::RenderState *>(g_object_get_data(
                                  G_OBJECT(buffer), orvane_md::kRenderStateKey))
                            : nullptr;
    return state != nullptr ? *state : none;
}

const std::vector<OrvaneRenderedAnchor> &markdown_rendered_anchors(GtkTextBuffer *buffer)
{
    return rendered_state(buffer).child_anchors;
}

const std::vector<gint> &markdown_inserted_breaks(GtkTextBuffer *buffer)
{
    return rendered_state(buffer).inserted_breaks;
}

const std::vector<OrvaneRenderedLink> &markdown_rendered_links(GtkTextBuffer *buffer)
{
    return rendered_state(buffer).links;
}

const std::vector<OrvaneRenderedHeading> &markdown_rendered_headings(GtkTextBuffer *buffer)
{
    return rendered_state(buffer).headings;
}

void markdown_apply_tags(GtkTextBuffer *buffer, const gchar *source)
{
    markdown_apply_tags_with_parser(buffer, source, md_parse);
}

void markdown_init_tags(GtkTextBuffer *buffer)
{
    if (buffer == nullptr)
        return;
    // Adds the terminating null itself. The values pass through C varargs, so each must have
    // exactly the type its property reads: "scale" needs the double 2.0, and an int 2 would be
    // misread.
    auto create = [buffer](const gchar *name, auto... properties) {
        gtk_text_buffer_create_tag(buffer, name, properties..., nullptr);
    };
    // A tag created later has the higher priority, so the order matters: the code_kw tags follow
    // code_block and therefore win over its foreground. Names must be unique in the tag table, so
    // this runs once per table.
    create("invisible", "invisible", TRUE);
    create("h1", "weight", PANGO_WEIGHT_BOLD, "scale", 2.0, "pixels-below-lines", 12);
    create("h2", "weight", PANGO_WEIGHT_BOLD, "scale", 1.6, "pixels-below-lines", 10);
    create("h3", "weight", PANGO_WEIGHT_BOLD, "scale", 1.3, "pixels-below-lines", 8);
    create("bold", "weight", PANGO_WEIGHT_BOLD);
    create("italic", "style", PANGO_STYLE_ITALIC);
    create("strike", "strikethrough", TRUE);
    create("code", "family", "Monospace", "background", "#3E4451", "foreground", "#E06C75");
    create("code_block", "family", "Monospace", "foreground", "#ABB2BF", "paragraph-background",
           "#2C313A", "left-margin", 24, "right-margin", 16);
    create("code_kw_a", "family", "Monospace", "weight", PANGO_WEIGHT_BOLD);
    create("code_kw_b", "family", "Monospace", "weight", PANGO_WEIGHT_BOLD);
    create("code_kw_c", "family", "Monospace", "weight", PANGO_WEIGHT_BOLD);
    create("code_literal", "family", "Monospace");
    create("quote", "left-margin", 24, "style", PANGO_STYLE_ITALIC, "foreground", "#5C6370",
           "paragraph-background", "#2C313A");
    create("list", "left-margin", 28);
    create("list_bullet");
    create("link", "foreground", "#61AFEF", "underline", PANGO_UNDERLINE_SINGLE);
    create("hrule", "foreground", "#5C6370", "justification", GTK_JUSTIFY_CENTER,
           "pixels-above-lines", 6, "pixels-below-lines", 6);
    create("table", "family", "Monospace", "left-margin", 20, "right-margin", 12,
           "paragraph-background", "#2C313A");
    create("table_header", "family", "Monospace", "weight", PANGO_WEIGHT_BOLD);
    create("table_separator", "family", "Monospace", "foreground", "#5C6370");
    // Has to follow the creations, because tags not found are skipped and would stay without their
    // accent colour.
    apply_accent_colours(buffer, config);
}

// Changes the existing tags in place, so text already rendered takes the new colours without
// another render.
void markdown_update_accent_tags(GtkTextBuffer *buffer)
{
    if (buffer == nullptr || config == nullptr)
        return;
    apply_accent_colours(buffer, config);
}

// Letters and digits are lowercased, runs of spaces, hyphens and underscores become one hyphen,
// and other characters vanish: "Hello,  World!" gives "hello-world". Letters outside ASCII are
// kept. The caller frees the result.
gchar *markdown_normalize_anchor_slug(const gchar *text)
{
    if (text == nullptr)
        return g_strdup("");
    // A malformed escape, as in "100% sure", makes this null, and the text is then walked
    // undecoded.
    g_autofree gchar *decoded = g_uri_unescape_string(text, nullptr);
    /* Escapes such as "%FF" decode to bytes that are no UTF-8; such a decoding counts as
     * failed, or the walk below would step past the end of the string. */
    const gchar *walk = decoded != nullptr && g_utf8_validate(decoded, -1, nullptr) ? decoded : text;
    GString *slug = g_string_new(nullptr);
    // Starting as true drops leading separators, just as it drops repeated ones later.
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
    // "Title -" has become "title-" by now; the hyphen at the end goes.
    while (slug->len > 0 && slug->str[slug->len - 1] == '-')
        g_string_truncate(slug, slug->len - 1);
    return g_string_free(slug, FALSE);
}

// "Getting%20Started" gives the prefix followed by "getting-started". A null or empty fragment
// gives the bare prefix.
gchar *markdown_anchor_mark_name(const gchar *fragment)
{
    g_autofree gchar *slug = markdown_normalize_anchor_slug(fragment);
    return g_strdup_printf("%s%s", ORVANE_ANCHOR_MARK_PREFIX, slug);
}

namespace {

constexpr gchar kJoinWrappedLinesData[] = "orvane-join-wrapped-lines";

} // namespace

void markdown_set_join_wrapped_lines(GtkTextBuffer *buffer, gboolean join)
{
    if (buffer != nullptr)
        g_object_set_data(G_OBJECT(buffer), kJoinWrappedLinesData, GINT_TO_POINTER(join ? 1 : 0));
}

gboolean markdown_get_join_wrapped_lines(GtkTextBuffer *buffer)
{
    return buffer != nullptr &&
           g_object_get_data(G_OBJECT(buffer), kJoinWrappedLinesData) != nullptr;
}
