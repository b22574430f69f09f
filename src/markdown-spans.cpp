// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "html_entities.h"
#include "markdown.h"
#include "markdown-private.h"

/* ---- Text conversion and entities ------------------------------------------------------ */

namespace {

// The key is the bare reference string bsearch was handed, while the entry is a table row, so the
// two arguments have different types. Byte order decides, which means html_entities has to be
// sorted by strcmp over its names.
int compare_entity_names(const void *key, const void *entry)
{
    return std::strcmp(static_cast<const gchar *>(key),
                       static_cast<const HtmlEntity *>(entry)->name);
}

} // namespace

// Returns a new string the caller frees with g_free. A numeric reference is worked out digit by
// digit: "&#x41;" gives 4, then 4 * 16 + 1 = 65, so "A". A named one is looked up whole, and one
// the table lacks comes back as written.
gchar *markdown_decode_entity(const gchar *text, gsize size)
{
    g_autofree gchar *ref = g_strndup(text, size);
    if (size > 2 && ref[1] == '#') {
        const bool hex = ref[2] == 'x' || ref[2] == 'X';
        const gchar *p = ref + (hex ? 3 : 2);
        guint64 value = 0;
        for (; *p != '\0'; p++) {
            // The closing ';' is no digit and yields -1, which ends the loop.
            const int digit = hex ? g_ascii_xdigit_value(*p) : g_ascii_digit_value(*p);
            if (digit < 0)
                break;
            /* Saturate: any value past the last code point is equally out of range. */
            if (value <= 0x10FFFF)
                value = value * (hex ? 16 : 10) + static_cast<guint64>(digit);
        }
        // Zero, surrogates and values past the last code point become U+FFFD. A reference without
        // digits stays at zero and ends up there too.
        const bool valid = value >= 1 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        // g_unichar_to_utf8 writes no terminator, so the zeroed array supplies it.
        gchar utf8[8] = {};
        g_unichar_to_utf8(valid ? static_cast<gunichar>(value) : 0xFFFD, utf8);
        return g_strdup(utf8);
    }
    const void *hit = std::bsearch(ref, html_entities, html_entities_count, sizeof(HtmlEntity),
                                   compare_entity_names);
    if (hit != nullptr)
        return g_strdup(static_cast<const HtmlEntity *>(hit)->utf8);
    // Hands the copy to the caller; without the steal, g_autofree would free it on return.
    return g_steal_pointer(&ref);
}

namespace orvane_md {
namespace {

// Text of these types is shown byte for byte, so on_text can view it in place. Breaks, NUL
// characters and entities need md_text_to_utf8 instead.
bool text_is_verbatim(MD_TEXTTYPE type)
{
    return type == MD_TEXT_NORMAL || type == MD_TEXT_CODE || type == MD_TEXT_HTML ||
           type == MD_TEXT_LATEXMATH;
}

gchar *md_text_to_utf8(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size)
{
    // Breaks are told by type alone, ahead of the empty check, so they give a line end whatever
    // text comes with them.
    if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR)
        return g_strdup("\n");
    if (text == nullptr || size == 0)
        return g_strdup("");
    if (type == MD_TEXT_NULLCHAR) {
        // U+FFFD takes three bytes in UTF-8, so two NUL characters need six.
        GString *out = g_string_sized_new(size * 3);
        for (MD_SIZE i = 0; i < size; i++)
            g_string_append_unichar(out, 0xFFFD);
        return g_string_free(out, FALSE);
    }
    if (type == MD_TEXT_ENTITY)
        return markdown_decode_entity(text, size);
    return g_strndup(text, size);
}

/* ---- Links and images ------------------------------------------------------------------ */

void enter_link(RenderCtx *ctx, const MD_SPAN_A_DETAIL *detail)
{
    gchar *destination = attr_to_string(detail != nullptr ? &detail->href : nullptr);
    GtkTextTag *tag = gtk_text_buffer_create_tag(ctx->buffer, nullptr, nullptr);
    g_ptr_array_add(ctx->render_state->link_tags, g_object_ref(tag));
    // The tag owns the address from here on; `destination` stays usable below because the tag
    // keeps it.
    g_object_set_data_full(G_OBJECT(tag), ORVANE_LINK_URL_DATA, destination, g_free);
    // Returning before a push leaves the span's count at zero, so closing this link pops nothing.
    if (ctx->links_on_line >= kMaxLinksPerLine)
        return;
    ctx->links_on_line++;
    // Both pushes go to the same counter, so closing the span takes off the shared "link" tag and
    // this link's own tag together.
    guint *counter = innermost_span_counter(ctx);
    push_active_tag_by_name(ctx, "link", counter);
    push_active_tag(ctx, tag, counter);
    note_link_entered(ctx, destination);
}

void enter_image(RenderCtx *ctx, const MD_SPAN_IMG_DETAIL *detail)
{
    g_autofree gchar *src = attr_to_string(detail != nullptr ? &detail->src : nullptr);
    ctx->image_src = src;
    ctx->image_alt.clear();
    ctx->in_image = TRUE;
}

void image_emit_anchor(RenderCtx *ctx)
{
    // A picture without a source leaves nothing in the text, not even its alternative text.
    if (ctx->buffer == nullptr || ctx->image_src.empty())
        return;
    GtkTextChildAnchor *anchor = insert_child_anchor(ctx);
    note_non_newline_output(ctx);
    g_object_set_data(G_OBJECT(anchor), ORVANE_IMAGE_ANCHOR_DATA, GINT_TO_POINTER(1));
    // Source and alternative text are copied because leave_image clears the context's strings
    // right after this.
    g_object_set_data_full(G_OBJECT(anchor), ORVANE_IMAGE_SRC_DATA,
                           g_strdup(ctx->image_src.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(anchor), ORVANE_IMAGE_ALT_DATA,
                           g_strdup(ctx->image_alt.c_str()), g_free);
    insert_cstr(ctx, "\n");
}

void leave_image(RenderCtx *ctx)
{
    if (!ctx->in_image)
        return;
    image_emit_anchor(ctx);
    ctx->in_image = FALSE;
    ctx->image_src.clear();
    ctx->image_alt.clear();
}

} // namespace

// Joins the pieces of an attribute, each converted by its own type. The offset after the last
// piece equals the size, which both ends the loop and closes that piece: "a&amp;b" has offsets 0,
// 1, 6, 7 and gives "a&b". The caller frees the result.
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

/* ---- Parser callbacks ------------------------------------------------------------------ */

int on_enter_span(MD_SPANTYPE type, void *detail, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    // Held text came before this span, so it has to go out before the span's tags are pushed, or
    // it would carry them.
    alert_release(ctx);
    // Pushed before the switch, so that the counter fetched below belongs to this span.
    ctx->span_stack.push_back({type, 0});
    // A cell takes markup instead of tags, and returning here also keeps in_image down, so a
    // picture's alternative text becomes cell text.
    if (ctx->table_cell_text) {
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

// The stack must not be empty. A picture emits its anchor before the tags pushed inside it are
// popped.
void close_innermost_span(RenderCtx *ctx)
{
    const SpanState span = ctx->span_stack.back();
    if (ctx->table_cell_text)
        table_capture_span_leave(ctx, span.type);
    else if (span.type == MD_SPAN_IMG)
        leave_image(ctx);
    pop_active_tags(ctx, span.pushed_tags);
    ctx->span_stack.pop_back();
}

// Spans close in nesting order, so the type is not needed to find the one that ends.
int on_leave_span(MD_SPANTYPE, void *, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    if (!ctx->span_stack.empty())
        close_innermost_span(ctx);
    return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size, void *user_data)
{
    auto *ctx = static_cast<RenderCtx *>(user_data);
    if (alert_hold_text(ctx, type, text, size))
        return 0;
    /* Most runs are shown as they are; only those need no copy. */
    g_autofree gchar *converted = nullptr;
    // May point into `converted`, which is why that is declared out here and lives until the
    // function returns.
    std::string_view piece;
    const bool in_code = !ctx->span_stack.empty() && ctx->span_stack.back().type == MD_SPAN_CODE;
    if (type == MD_TEXT_SOFTBR && ctx->join_soft_breaks && !in_code) {
        piece = " ";
    } else if (text_is_verbatim(type) && text != nullptr) {
        piece = std::string_view(text, size);
    } else {
        // A null pointer of a verbatim type also lands here and becomes an empty string.
        converted = md_text_to_utf8(type, text, size);
        piece = converted;
    }
    if (ctx->list_item_prefix_pending && !piece.empty())
        ctx->list_item_prefix_pending = FALSE;
    // The picture test comes first, so alternative text reaches neither the buffer nor the
    // heading's captured text.
    if (ctx->in_image) {
        ctx->image_alt.append(piece);
    } else if (ctx->table_cell_text) {
        table_capture_append(ctx, piece);
    } else {
        append_text(ctx, piece.data(), piece.size());
        if (ctx->in_heading)
            capture_heading_text(ctx, piece);
    }
    return 0;
}

} // namespace orvane_md
