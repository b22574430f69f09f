// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/mman.h>

#include <cstring>

#include "markdown-private.h"

/* The parse of a document, away from the main loop: md4c's callbacks are recorded, and the
 * render plays the record back through its own callbacks on the main thread, a slice at a time.
 * Nothing here calls GTK, and the record owns all it points to, so a thread may make it while
 * the main loop goes on. What md4c hands out points into the parsed input, which the record
 * keeps; the little it makes up (the attributes' pieces, a few texts) is copied. */

namespace orvane_md {
namespace {

struct Recording {
    ParseRecord *record;
    const gchar *input; /* what md4c parses now, the document's or a note's */
    size_t input_size;
    bool input_kept;    /* the document's, which the record keeps */
};

RecordedAttribute record_attribute(ParseRecord *record, const MD_ATTRIBUTE &from)
{
    RecordedAttribute to;
    if (from.text == nullptr || from.size == 0)
        return to;
    to.text = static_cast<guint32>(record->copied.size());
    to.size = from.size;
    record->copied.append(from.text, from.size);
    to.pieces = static_cast<guint32>(record->piece_types.size());
    while (from.substr_offsets[to.count] < from.size)
        to.count++;
    record->piece_types.insert(record->piece_types.end(), from.substr_types,
                               from.substr_types + to.count);
    /* One type more than there are pieces, so that both lists hold an attribute at one index. */
    record->piece_types.push_back(MD_TEXT_NORMAL);
    record->piece_offsets.insert(record->piece_offsets.end(), from.substr_offsets,
                                 from.substr_offsets + to.count + 1);
    return to;
}

/* The detail md4c hands for a block or span, copied; G_MAXUINT32 for none. */
guint32 record_detail(ParseRecord *record, bool block, int type, const void *detail)
{
    if (detail == nullptr)
        return G_MAXUINT32;
    RecordedDetail copy{};
    if (block) {
        switch (type) {
        case MD_BLOCK_UL: copy.detail.ul = *static_cast<const MD_BLOCK_UL_DETAIL *>(detail); break;
        case MD_BLOCK_OL: copy.detail.ol = *static_cast<const MD_BLOCK_OL_DETAIL *>(detail); break;
        case MD_BLOCK_LI: copy.detail.li = *static_cast<const MD_BLOCK_LI_DETAIL *>(detail); break;
        case MD_BLOCK_H: copy.detail.h = *static_cast<const MD_BLOCK_H_DETAIL *>(detail); break;
        case MD_BLOCK_TABLE:
            copy.detail.table = *static_cast<const MD_BLOCK_TABLE_DETAIL *>(detail);
            break;
        case MD_BLOCK_TH:
        case MD_BLOCK_TD: copy.detail.td = *static_cast<const MD_BLOCK_TD_DETAIL *>(detail); break;
        case MD_BLOCK_CODE: {
            const auto *code = static_cast<const MD_BLOCK_CODE_DETAIL *>(detail);
            copy.detail.fence_char = code->fence_char;
            copy.first = record_attribute(record, code->info);
            copy.second = record_attribute(record, code->lang);
            break;
        }
        default: break;
        }
    } else if (type == MD_SPAN_A) {
        const auto *link = static_cast<const MD_SPAN_A_DETAIL *>(detail);
        copy.first = record_attribute(record, link->href);
        copy.second = record_attribute(record, link->title);
    } else if (type == MD_SPAN_IMG) {
        const auto *image = static_cast<const MD_SPAN_IMG_DETAIL *>(detail);
        copy.first = record_attribute(record, image->src);
        copy.second = record_attribute(record, image->title);
    }
    record->details.push_back(copy);
    return static_cast<guint32>(record->details.size() - 1);
}

int record_event(void *data, ParseEvent::Kind kind, int type, const void *detail)
{
    ParseRecord *record = static_cast<Recording *>(data)->record;
    const bool block = kind == ParseEvent::kEnterBlock || kind == ParseEvent::kLeaveBlock;
    record->events.push_back({kind, type, record_detail(record, block, type, detail), 0});
    return 0;
}

/* md4c hands a paragraph's line as one text, however long: played whole, a line of 20 MB held
 * the window for a fifth of a second. Plain text and code go as pieces of at most this many
 * bytes, cut where a character starts and never inside a line break. */
constexpr MD_SIZE kTextPiece = 64 * 1024;

MD_SIZE text_piece(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size)
{
    if (size <= kTextPiece || (type != MD_TEXT_NORMAL && type != MD_TEXT_CODE))
        return size;
    MD_SIZE cut = kTextPiece;
    while (cut > 1 && ((static_cast<guchar>(text[cut]) & 0xC0) == 0x80 || text[cut - 1] == '\r'))
        cut--;
    return cut;
}

int on_record_text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *data)
{
    auto *recording = static_cast<Recording *>(data);
    ParseRecord *record = recording->record;
    if (recording->input_kept && text >= recording->input &&
        text + size <= recording->input + recording->input_size) {
        while (size > 0) {
            const MD_SIZE piece = text_piece(type, text, size);
            record->events.push_back(
                {ParseEvent::kText, type, static_cast<guint32>(text - recording->input), piece});
            text += piece;
            size -= piece;
        }
        return 0;
    }
    record->events.push_back(
        {ParseEvent::kCopiedText, type, static_cast<guint32>(record->copied.size()), size});
    record->copied.append(text, size);
    return 0;
}

constexpr MD_PARSER kRecordingParser = {
    .abi_version = 0,
    .flags = kParserFlags,
    .enter_block = [](MD_BLOCKTYPE type, void *detail, void *data) {
        return record_event(data, ParseEvent::kEnterBlock, type, detail);
    },
    .leave_block = [](MD_BLOCKTYPE type, void *detail, void *data) {
        return record_event(data, ParseEvent::kLeaveBlock, type, detail);
    },
    .enter_span = [](MD_SPANTYPE type, void *detail, void *data) {
        return record_event(data, ParseEvent::kEnterSpan, type, detail);
    },
    .leave_span = [](MD_SPANTYPE type, void *detail, void *data) {
        return record_event(data, ParseEvent::kLeaveSpan, type, detail);
    },
    .text = on_record_text,
    .debug_log = nullptr,
    .syntax = nullptr,
};

int parse_into(Recording *recording, const gchar *text, size_t size, MarkdownParseFunc parse)
{
    recording->input = text;
    recording->input_size = size;
    return parse(text, static_cast<MD_SIZE>(size), &kRecordingParser, recording);
}

/* The notes go under a rule at the end, each a parse of its own. */
int record_notes(Recording *recording, MarkdownParseFunc parse)
{
    ParseRecord *record = recording->record;
    if (!record->notes.active())
        return 0;
    record->events.push_back({ParseEvent::kEnterBlock, MD_BLOCK_HR, G_MAXUINT32, 0});
    record->events.push_back({ParseEvent::kLeaveBlock, MD_BLOCK_HR, G_MAXUINT32, 0});
    recording->input_kept = false;
    for (const Note *note : notes_in_order(record->notes)) {
        record->events.push_back({ParseEvent::kNote, static_cast<int>(note->number), 0, 0});
        const std::string item = note_item(*note);
        if (parse_into(recording, item.c_str(), item.size(), parse) != 0)
            return -1;
    }
    return 0;
}

MD_ATTRIBUTE played_attribute(const ParseRecord &record, const RecordedAttribute &attribute)
{
    if (attribute.size == 0)
        return {nullptr, 0, nullptr, nullptr};
    return {record.copied.data() + attribute.text, attribute.size,
            record.piece_types.data() + attribute.pieces,
            record.piece_offsets.data() + attribute.pieces};
}

} // namespace

void *map_record_block(size_t bytes)
{
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* As GLib's own allocations do when the memory runs out. */
    if (block == MAP_FAILED)
        g_error("failed to allocate %zu bytes", bytes);
    return block;
}

void unmap_record_block(void *block, size_t bytes)
{
    munmap(block, bytes);
}

void record_parse(ParseRecord *record, const std::string &source, MarkdownParseFunc parse)
{
    record->front = read_front_matter(source);
    record->input.reset(markdown_normalize_source(source.c_str() + record->front.length));
    record->notes = read_footnotes(record->input.get());
    if (record->notes.active())
        record->input.reset(g_strdup(record->notes.source.c_str()));
    record->notes.source = std::string();
    Recording recording{record, nullptr, 0, true};
    const gchar *input = record->input.get();
    record->result = parse_into(&recording, input, std::strlen(input), parse);
    if (record->result == 0)
        record->result = record_notes(&recording, parse);
}

void play_parse_event(RenderCtx *ctx, const ParseRecord &record, const ParseEvent &event)
{
    /* Made whole again, as md4c handed it. */
    union {
        MD_BLOCK_UL_DETAIL ul;
        MD_BLOCK_OL_DETAIL ol;
        MD_BLOCK_LI_DETAIL li;
        MD_BLOCK_H_DETAIL h;
        MD_BLOCK_CODE_DETAIL code;
        MD_BLOCK_TABLE_DETAIL table;
        MD_BLOCK_TD_DETAIL td;
        MD_SPAN_A_DETAIL a;
        MD_SPAN_IMG_DETAIL img;
    } played{};
    void *detail = nullptr;
    if (event.kind <= ParseEvent::kLeaveSpan && event.at != G_MAXUINT32) {
        const RecordedDetail &recorded = record.details[event.at];
        const MD_ATTRIBUTE first = played_attribute(record, recorded.first);
        const MD_ATTRIBUTE second = played_attribute(record, recorded.second);
        const bool block = event.kind <= ParseEvent::kLeaveBlock;
        if (block && event.type == MD_BLOCK_CODE)
            played.code = {first, second, recorded.detail.fence_char};
        else if (!block && event.type == MD_SPAN_A)
            played.a = {first, second};
        else if (!block && event.type == MD_SPAN_IMG)
            played.img = {first, second};
        else
            std::memcpy(&played, &recorded.detail, sizeof recorded.detail);
        detail = &played;
    }
    switch (event.kind) {
    case ParseEvent::kEnterBlock:
        on_enter_block(static_cast<MD_BLOCKTYPE>(event.type), detail, ctx);
        break;
    case ParseEvent::kLeaveBlock:
        on_leave_block(static_cast<MD_BLOCKTYPE>(event.type), detail, ctx);
        break;
    case ParseEvent::kEnterSpan:
        on_enter_span(static_cast<MD_SPANTYPE>(event.type), detail, ctx);
        break;
    case ParseEvent::kLeaveSpan:
        on_leave_span(static_cast<MD_SPANTYPE>(event.type), detail, ctx);
        break;
    case ParseEvent::kText:
        on_text(static_cast<MD_TEXTTYPE>(event.type), record.input.get() + event.at, event.size,
                ctx);
        break;
    case ParseEvent::kCopiedText:
        on_text(static_cast<MD_TEXTTYPE>(event.type), record.copied.data() + event.at,
                event.size, ctx);
        break;
    case ParseEvent::kNote: begin_note(ctx, static_cast<guint>(event.type)); break;
    }
}

} // namespace orvane_md
