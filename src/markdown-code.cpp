// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>

#include "code_highlight.h"
#include "markdown-private.h"

namespace orvane_md {
namespace {

// Notes where each code block lies while the document is parsed, then colours it once its text is
// in the buffer. enter_code_block and leave_code_block queue a range with its language, and
// apply_code_highlighting scans that range line by line, handing each token to on_code_scan_token
// to be tagged. The work can stop when its time is up and resume later, with its position and
// scanner state kept in CodeColouring.
struct CodeTagApplyContext {
    GtkTextBuffer *buffer;
    gint line_offset;
    guint line_tokens; /* tokens tagged in the current line */
};

// Returns a string the caller must free, or null when the block names no language. The lang
// attribute wins; otherwise the first word of the info string is used, so "python numbered" gives
// "python".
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

void on_code_scan_token(gint start_char_offset, gint end_char_offset, const gchar *tag_name,
                        gpointer user_data)
{
    auto *apply = static_cast<CodeTagApplyContext *>(user_data);
    // Every token adds two tag boundaries to its line, so a limit of 100 would admit 50 tokens;
    // the rest of the line stays uncoloured.
    if (apply == nullptr || apply->buffer == nullptr || tag_name == nullptr ||
        start_char_offset >= end_char_offset || 2 * apply->line_tokens >= kMaxTogglesPerLine)
        return;
    apply->line_tokens++;
    // The scanner counts from the start of the line: a token at 4 to 9 on a line starting at 120
    // is tagged from 124 to 129.
    apply_tag_by_name_offsets(apply->buffer, tag_name, apply->line_offset + start_char_offset,
                              apply->line_offset + end_char_offset);
}

} // namespace

// Returns TRUE when the range is finished or needs no colouring, and FALSE when time ran out; call
// again with the same `at` to continue.
gboolean apply_code_highlighting(GtkTextBuffer *buffer, const CodeBlockRange &range,
                                 CodeColouring *at, gint64 until)
{
    if (range.language == nullptr || range.start_offset >= range.end_offset)
        return TRUE;
    // Null text means a fresh start. Later calls go on reading this copy, so the buffer's text
    // must not change between them.
    if (at->text == nullptr) {
        GtkTextIter start, end;
        gtk_text_buffer_get_iter_at_offset(buffer, &start, range.start_offset);
        gtk_text_buffer_get_iter_at_offset(buffer, &end, range.end_offset);
        at->text.reset(gtk_text_buffer_get_text(buffer, &start, &end, FALSE));
        at->line = at->text.get();
        at->line_offset = range.start_offset;
        velto_code_scan_state_reset(&at->state);
    }
    // The time is checked after a line, so each call gets at least one line done even when `until`
    // has already passed.
    do {
        const gchar *newline = std::strchr(at->line, '\n');
        const gsize len =
            newline != nullptr ? static_cast<gsize>(newline - at->line) : std::strlen(at->line);
        g_autofree gchar *copy = g_strndup(at->line, len);
        CodeTagApplyContext apply{buffer, at->line_offset, 0};
        // The state passes from one line to the next, so lines must be scanned in order.
        velto_code_scan_line(range.language, copy, &at->state, on_code_scan_token, &apply);
        if (newline == nullptr) {
            at->text.reset();
            return TRUE;
        }
        // Offsets count characters: "é = 1" has 6 bytes but 5 characters, so the next line starts
        // 6 further on, line break included.
        at->line_offset += static_cast<gint>(g_utf8_strlen(copy, -1)) + 1;
        at->line = newline + 1;
    } while (g_get_monotonic_time() < until);
    return FALSE;
}

/* ---- Code blocks ----------------------------------------------------------------------- */

void enter_code_block(RenderCtx *ctx, const MD_BLOCK_CODE_DETAIL *detail)
{
    // Taken before the separating line breaks, so the range can begin with up to two of them.
    ctx->current_code_start_offset = ctx->end_offset;
    g_autofree gchar *language = extract_code_language_from_detail(detail);
    /* The first table answers for its own names exactly as it always has; the names it does not
       know are asked of the second. */
    ctx->current_code_language = velto_code_lookup_language(language);
    if (ctx->current_code_language == nullptr)
        ctx->current_code_language = velto_code_lookup_extra_language(language);
    ensure_newlines(ctx, 2);
    push_active_tag_by_name(ctx, "code_block", innermost_block_counter(ctx));
}

void leave_code_block(RenderCtx *ctx)
{
    // A start of -1 means no code block is open. Blocks without a known language are queued too,
    // and apply_code_highlighting returns at once for them.
    if (ctx->current_code_start_offset >= 0 && ctx->end_offset > ctx->current_code_start_offset)
        ctx->code_blocks.push_back(
            {ctx->current_code_start_offset, ctx->end_offset, ctx->current_code_language});
    ctx->current_code_start_offset = -1;
    ctx->current_code_language = nullptr;
}

} // namespace orvane_md
