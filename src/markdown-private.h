// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/* Renderer internals: what the parts of the renderer share with each other, and what the tests
 * and their buffer dump read. */

#include <gtk/gtk.h>
#include <md4c.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "code_highlight.h"
#include "markdown.h"

struct VeltoLanguageHighlight;

/* ---- Shared with the tests ------------------------------------------------------------- */

struct OrvaneTableRow {
    gboolean is_header;
    GPtrArray *cells; /* gchar* Pango markup, trimmed */
};

/* A captured table; the table anchor owns it under ORVANE_TABLE_MODEL_DATA. */
struct OrvaneTable {
    guint col_count;
    GArray *aligns; /* MD_ALIGN, one per column */
    GPtrArray *rows; /* OrvaneTableRow*, head rows first */
};

/* The render pass with the parse entry replaced, so tests can make the parser fail. */
using MarkdownParseFunc = int (*)(const MD_CHAR *text, MD_SIZE size, const MD_PARSER *parser,
                                  void *user_data);
void markdown_apply_tags_with_parser(GtkTextBuffer *buffer, const gchar *source,
                                     MarkdownParseFunc parse);
MarkdownRender *markdown_render_new_with_parser(GtkTextBuffer *buffer, const gchar *source,
                                                MarkdownParseFunc parse);

/* ---- Shared between the renderer's parts ----------------------------------------------- */

namespace orvane_md {

inline constexpr unsigned kParserFlags =
    MD_FLAG_PERMISSIVEATXHEADERS | MD_FLAG_PERMISSIVEURLAUTOLINKS |
    MD_FLAG_PERMISSIVEEMAILAUTOLINKS | MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH |
    MD_FLAG_PERMISSIVEWWWAUTOLINKS | MD_FLAG_TASKLISTS;
static_assert(kParserFlags == 0x0F0E);

struct GFreeDeleter {
    void operator()(gchar *text) const { g_free(text); }
};

/* GTK walks every segment of a line whenever a tag changes in it, so a line with n tag runs
 * costs n squared: one paragraph of a few hundred kilobytes of links or emphasis held the
 * window for minutes. A line keeps all its text but no more tag boundaries than this. */
constexpr guint kMaxTogglesPerLine = 1000;

/* The first time GTK applies a tag to a buffer it walks the list of every tag applied there
 * before, so the render's link tags, one per link, cost the square of their number. A line as
 * the document writes it keeps the tags of this many links; the links after them are shown as
 * text, as the tags past a line's budget are. The lines the renderer breaks a long one into
 * share their line's count: a paragraph of 100,000 e-mail addresses on one line took half a
 * minute once its breaks let each piece tag its links, and takes a tenth of a second with the
 * links of its first quarter thousand. */
constexpr guint kMaxLinksPerLine = kMaxTogglesPerLine / 4;

/* GTK lays each buffer line out as one Pango paragraph, at a cost that grows with the square
 * of its length where it has few break opportunities: a line of 100,000 '&amp' held the window
 * for minutes. A line of shown text breaks after its first space or tab past kMaxLineChars
 * characters, and a run of kMaxWordChars characters with neither is cut where no grapheme
 * cluster is split, so no line gets longer than the two together. At 2,000 characters the
 * slowest kind of line measured (bench_render's line_layout) is laid out and drawn within the
 * frame it is shown in; at 4,000 the slowest took 50 ms. Hidden text is never laid out and keeps
 * its lines whole. */
constexpr gint kMaxLineChars = 2000;
constexpr gint kMaxWordChars = 2000;

struct RenderState {
    GPtrArray *link_tags;    /* GtkTextTag*, one reference each */
    GPtrArray *anchor_marks; /* GtkTextMark*, one reference each */
    std::vector<OrvaneRenderedAnchor> child_anchors; /* one reference each, document order */
    std::vector<gint> inserted_breaks;               /* ascending */
    std::vector<OrvaneRenderedLink> links;           /* document order */
    std::vector<OrvaneRenderedHeading> headings;     /* document order */
};

struct BlockState {
    MD_BLOCKTYPE type;
    guint pushed_tags;
    gsize span_depth; /* spans open when the block began */
};

struct SpanState {
    MD_SPANTYPE type;
    guint pushed_tags;
};

struct ListState {
    gboolean ordered;
    guint next_index;
};

/* How far the render is in telling whether a quote is an alert. */
enum class AlertProbe {
    kNone,
    kQuoteOpened, /* a quote began; its first paragraph may open with a marker */
    kHolding,     /* the first line of that paragraph is held back in alert_text */
};

struct CodeBlockRange {
    gint start_offset;
    gint end_offset;
    const VeltoLanguageHighlight *language;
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

/* Frees a captured table with its rows; also the anchor's destroy function for its model. */
void orvane_table_free(gpointer data);

struct OrvaneTableDeleter {
    void operator()(OrvaneTable *table) const { orvane_table_free(table); }
};
using OrvaneTablePtr = std::unique_ptr<OrvaneTable, OrvaneTableDeleter>;

/* One render pass; every member owns what it holds, so the pass ends with nothing to free. */
struct RenderCtx {
    GtkTextBuffer *buffer;       /* borrowed */
    RenderState *render_state;   /* borrowed from the buffer */
    GtkTextIter iter;
    std::vector<GtkTextTag *> active_tags; /* borrowed, in push order */
    std::vector<BlockState> block_stack;
    std::vector<SpanState> span_stack;
    std::vector<ListState> list_stack;
    std::unordered_map<std::string, guint> anchor_counts; /* slug -> headings seen with it */
    std::string heading_text;
    gint heading_start_offset;
    gint heading_level;
    gboolean in_heading;
    gboolean list_item_prefix_pending;
    guint quote_depth;
    gboolean in_table_head;
    OrvaneTablePtr table_model;
    OrvaneTableRow *table_current_row; /* owned by table_model */
    std::optional<std::string> table_cell_text; /* Pango markup; set while a cell is captured */
    guint table_current_col;
    gboolean in_image;
    std::string image_src;
    std::string image_alt;
    std::vector<CodeBlockRange> code_blocks;
    gint current_code_start_offset;
    const VeltoLanguageHighlight *current_code_language;
    gboolean has_output;
    guint trailing_newlines;

    /* Inserting every text run and tagging it on the spot costs far more than the parse itself,
     * so the text collects in `pending_text`, with the anchors that go between its bytes, and
     * goes into the buffer in large pieces once the parse is done; tags are recorded as runs
     * over character offsets and applied once the text is in. `end_offset` counts every
     * character written so far. */
    std::string pending_text;
    std::vector<std::pair<size_t, GtkTextChildAnchor *>> pending_anchors; /* borrowed */
    size_t inserted_bytes;    /* of pending_text, in the buffer */
    size_t next_anchor;       /* the first of pending_anchors not in the buffer */
    gint end_offset;
    std::vector<gint> run_starts;        /* where each entry of active_tags began its run */
    std::vector<TagRun> active_runs;     /* runs of pushed tags, untagged spans still inside */
    std::vector<TagRun> direct_runs;     /* tags applied over exact ranges */
    std::vector<CharSpan> untagged_spans; /* anchors and hidden text: no active tag reaches them */
    std::vector<PendingMark> pending_marks;
    std::vector<gint> newline_offsets; /* of every line break written, in order */
    gint line_chars;           /* written since the last '\n' */
    gint word_chars;           /* written since the last '\n', space or tab */
    gboolean line_break_due;   /* the line is past kMaxLineChars and has just had a space */
    gunichar last_char;        /* the last character written */
    guint links_on_line;       /* links begun since the last line break of the document's own */
    gboolean join_soft_breaks; /* a soft line break shows as a space (Join Wrapped Lines) */
    AlertProbe alert_probe;
    std::string alert_text;
    const struct FootnotePass *footnotes; /* borrowed; NULL without notes */
    std::vector<bool> notes_referenced;   /* by number: its back mark is made */
};

/* Text flow (markdown-flow.cpp): pending text, the newline bookkeeping, active tags and the
 * recorded runs they leave. */
GtkTextTag *lookup_tag(GtkTextBuffer *buffer, const gchar *name);
/* Puts the text and anchors of the parse in, a piece at a time until the monotonic time
 * `until`; TRUE once all are in. */
gboolean insert_pending_text(RenderCtx *ctx, gint64 until);
gint append_untagged(RenderCtx *ctx, const gchar *text);
void append_text(RenderCtx *ctx, const gchar *text, gsize len);
void insert_cstr(RenderCtx *ctx, const gchar *text);
void note_non_newline_output(RenderCtx *ctx);
void ensure_newlines(RenderCtx *ctx, guint min_newlines);
GtkTextChildAnchor *insert_child_anchor(RenderCtx *ctx);
guint *innermost_block_counter(RenderCtx *ctx);
guint *innermost_span_counter(RenderCtx *ctx);
void push_active_tag(RenderCtx *ctx, GtkTextTag *tag, guint *counter);
void push_active_tag_by_name(RenderCtx *ctx, const gchar *name, guint *counter);
void pop_active_tags(RenderCtx *ctx, guint count);
void record_tag_run(RenderCtx *ctx, const gchar *name, gint start, gint end);
void apply_tag_by_name_offsets(GtkTextBuffer *buffer, const gchar *name, gint start_offset,
                               gint end_offset);
/* The recorded runs, merged, cut to the line budget and in the order they go in. */
std::vector<TagRun> order_recorded_runs(RenderCtx *ctx);
void apply_tag_run(GtkTextBuffer *buffer, const TagRun &run);

/* Blocks (markdown-blocks.cpp). */
void capture_heading_text(RenderCtx *ctx, std::string_view text);
void create_pending_marks(RenderCtx *ctx);
int on_enter_block(MD_BLOCKTYPE type, void *detail, void *user_data);
int on_leave_block(MD_BLOCKTYPE type, void *detail, void *user_data);

/* Spans and text (markdown-spans.cpp). */
gchar *attr_to_string(const MD_ATTRIBUTE *attr);
/* Ends the innermost open span as its closing would; for the spans md4c leaves open. */
void close_innermost_span(RenderCtx *ctx);
int on_enter_span(MD_SPANTYPE type, void *detail, void *user_data);
int on_leave_span(MD_SPANTYPE type, void *detail, void *user_data);
int on_text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *user_data);

/* Tables (markdown-table.cpp); orvane_table_free is declared above RenderCtx. */
void enter_table(RenderCtx *ctx, const MD_BLOCK_TABLE_DETAIL *detail);
void table_start_row(RenderCtx *ctx);
void table_start_cell(RenderCtx *ctx, const MD_BLOCK_TD_DETAIL *detail);
void table_capture_append(RenderCtx *ctx, std::string_view text);
void table_capture_span_enter(RenderCtx *ctx, MD_SPANTYPE type);
void table_capture_span_leave(RenderCtx *ctx, MD_SPANTYPE type);
void table_finish_cell(RenderCtx *ctx);
void table_finish_row(RenderCtx *ctx);
void leave_table(RenderCtx *ctx);

/* Footnotes (markdown-notes.cpp). */
struct Note {
    std::string markdown;
    guint number;       /* in order of first reference, then of definition; 0 until numbered */
    gboolean referenced; /* from the document, so that it links back */
};
struct FootnotePass {
    std::string source; /* the document, definitions blanked and references made links */
    std::vector<Note> notes; /* in order of definition */
    std::unordered_map<std::string, size_t> index_of; /* folded label -> index in notes */
    guint numbered = 0;
    bool active() const;
    void link_references(std::string &text);
};
/* Inactive (no notes) when the source defines none. */
FootnotePass read_footnotes(std::string_view source);
/* For a link the render enters: whether it is a reference to a note, which it then marks. */
gboolean note_link_entered(RenderCtx *ctx, const gchar *destination);
/* The notes go under a rule at the end, in the order of their numbers, each parsed from its
 * item text and begun with begin_note. */
std::vector<const Note *> notes_in_order(const FootnotePass &pass);
std::string note_item(const Note &note);
void begin_note(RenderCtx *ctx, guint number);

/* A tag made on first use, so that the tags every buffer starts with stay those it had. */
GtkTextTag *ensure_named_tag(RenderCtx *ctx, const gchar *name, const gchar *first_property, ...)
    G_GNUC_NULL_TERMINATED;

/* The length of the fence run a source line opens or closes with, 0 for none. */
size_t source_line_fence(std::string_view line, char *fence_char);

/* Alerts (markdown-alerts.cpp): the block, span and text callbacks tell them what comes. */
void alert_block_entered(RenderCtx *ctx, MD_BLOCKTYPE type);
void alert_block_left(RenderCtx *ctx);
/* Gives back the text held as a possible marker, as the paragraph's own text. */
void alert_release(RenderCtx *ctx);
/* Whether the text was taken: held as a possible marker, or the line break that ends one. */
bool alert_hold_text(RenderCtx *ctx, MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size);

/* Front matter (markdown-front.cpp). */
struct FrontMatter {
    size_t length = 0; /* bytes of the source it takes, closing line included; 0 for none */
    std::vector<std::pair<std::string, std::string>> rows; /* key, value as shown */
};
FrontMatter read_front_matter(std::string_view source);
/* Its table, at the top of the render. */
void render_front_matter(RenderCtx *ctx, const FrontMatter &front);

/* Code blocks (markdown-code.cpp). */
void enter_code_block(RenderCtx *ctx, const MD_BLOCK_CODE_DETAIL *detail);
void leave_code_block(RenderCtx *ctx);
/* A code block's colours go in a line at a time, so that a render can stop between lines: one
 * line of code a few megabytes long, broken into thousands, took seconds to colour. */
struct CodeColouring {
    std::unique_ptr<gchar, GFreeDeleter> text; /* of the block under way; NULL between blocks */
    const gchar *line = nullptr;               /* the next line to colour, in `text` */
    gint line_offset = 0;
    VeltoCodeScanState state{};
};
/* Colours the lines of `code_block` from where `at` left off until the monotonic time `until`;
 * TRUE once the block is done. */
gboolean apply_code_highlighting(GtkTextBuffer *buffer, const CodeBlockRange &code_block,
                                 CodeColouring *at, gint64 until);

/* The parse, recorded (markdown-parse.cpp). */
struct ParseEvent {
    enum Kind : guint8 {
        kEnterBlock, kLeaveBlock, kEnterSpan, kLeaveSpan,
        kText,      /* text of the parsed input, at `at` */
        kCopiedText, /* text md4c made up, copied into the record at `at` */
        kNote,      /* a note begins; `type` is its number */
    } kind;
    int type;    /* the block's, span's or text's type */
    guint32 at;  /* the detail's index (G_MAXUINT32 for none), or where the text is */
    guint32 size; /* of the text */
};
/* An attribute md4c handed, its text and pieces kept in the record. */
struct RecordedAttribute {
    guint32 text = 0;   /* in the record's copied text */
    guint32 size = 0;
    guint32 pieces = 0; /* the first of its pieces' types and offsets */
    guint32 count = 0;  /* how many pieces */
};
/* A block's or span's detail; one with attributes (a code block's, a link's, a picture's)
 * keeps them in `first` and `second`, and its own fields (a fence) in the union. */
struct RecordedDetail {
    union {
        MD_BLOCK_UL_DETAIL ul;
        MD_BLOCK_OL_DETAIL ol;
        MD_BLOCK_LI_DETAIL li;
        MD_BLOCK_H_DETAIL h;
        MD_BLOCK_TABLE_DETAIL table;
        MD_BLOCK_TD_DETAIL td;
        MD_CHAR fence_char;
    } detail{};
    RecordedAttribute first, second;
};
/* Items kept in blocks of pages of their own, which go back to the system as soon as they are
 * let go of. The parse is recorded on a thread of its own, and what that thread allocates from
 * the heap stays with its own allocator once freed, where the render, which the main thread
 * builds while it plays the record back, can never reuse it: in plain vectors a record of 100,000
 * links kept its tens of megabytes in use until the end. The items are trivially copyable. */
void *map_record_block(size_t bytes);
void unmap_record_block(void *block, size_t bytes);
template <typename T> class RecordLog {
public:
    RecordLog() = default;
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;
    ~RecordLog() { clear(); }
    void push_back(const T &item)
    {
        if (count_ % kPerBlock == 0)
            blocks_.push_back(static_cast<T *>(map_record_block(kBlockBytes)));
        blocks_.back()[count_ % kPerBlock] = item;
        count_++;
    }
    const T &operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
    size_t size() const { return count_; }
    /* The blocks that hold only items before `i` go. */
    void drop_before(size_t i)
    {
        for (; dropped_ < i / kPerBlock; dropped_++)
            unmap_record_block(std::exchange(blocks_[dropped_], nullptr), kBlockBytes);
    }
    void clear()
    {
        for (T *block : blocks_)
            if (block != nullptr)
                unmap_record_block(block, kBlockBytes);
        blocks_.clear();
        count_ = 0;
        dropped_ = 0;
    }

private:
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    static constexpr size_t kPerBlock = kBlockBytes / sizeof(T);
    std::vector<T *> blocks_;
    size_t count_ = 0;
    size_t dropped_ = 0;
};

struct ParseRecord {
    FrontMatter front;
    FootnotePass notes;
    std::unique_ptr<gchar, GFreeDeleter> input; /* what md4c parsed, normalized */
    RecordLog<ParseEvent> events;
    RecordLog<RecordedDetail> details;
    std::vector<MD_TEXTTYPE> piece_types; /* of the attributes' pieces, one after another */
    std::vector<MD_OFFSET> piece_offsets; /* of each piece, and of each attribute's end */
    std::string copied;                   /* text that is not in `input` */
    int result = 0;                       /* non-zero when a parse failed */
};
/* Reads the front matter and the notes of `source` and records its parse and its notes'; calls
 * no GTK. */
void record_parse(ParseRecord *record, const std::string &source, MarkdownParseFunc parse);
/* Hands one recorded event to the render's callbacks, which never stop a parse. */
void play_parse_event(RenderCtx *ctx, const ParseRecord &record, const ParseEvent &event);

} // namespace orvane_md
