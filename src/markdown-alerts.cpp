// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>
#include <string_view>

#include "markdown.h"
#include "markdown-private.h"

/* A quote whose first line is "[!NOTE]" and its kin is an alert: the marker line gives way to a
 * title in the kind's colour, and the quote takes the kind's tint. The marker can only be known
 * once its line ends, so the first text of a quote's first paragraph is held back until then. */

namespace orvane_md {
namespace {

struct AlertKind {
    const gchar *marker; /* between "[!" and "]", upper case */
    const gchar *title;
    const gchar *block_tag;
    const gchar *title_tag;
    const gchar *tint;   /* the quote's background, dark as the quote's own */
    const gchar *colour; /* the title's, at least 4.5:1 against the tint and the dark page */
};

constexpr AlertKind kAlertKinds[] = {
    {"NOTE", "Note", "alert_note", "alert_note_title", "#243447", "#61AFEF"},
    {"TIP", "Tip", "alert_tip", "alert_tip_title", "#26352A", "#98C379"},
    {"IMPORTANT", "Important", "alert_important", "alert_important_title", "#342A40", "#D08AE8"},
    {"WARNING", "Warning", "alert_warning", "alert_warning_title", "#3A3424", "#E5C07B"},
    {"CAUTION", "Caution", "alert_caution", "alert_caution_title", "#3F2A2E", "#F47C84"},
};

/* "[!" and the longest marker, "]" and the spaces md4c may leave before the line's end. */
constexpr size_t kMaxMarkerLine = 32;

std::string_view trim_trailing_spaces(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

/* Whether `text` could still grow into a marker line. */
bool could_be_marker(std::string_view text)
{
    if (text.size() > kMaxMarkerLine)
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        const bool fits = i == 0   ? c == '['
                          : i == 1 ? c == '!'
                                   : g_ascii_isalpha(c) || c == ']' || c == ' ' || c == '\t';
        if (!fits)
            return false;
    }
    return true;
}

const AlertKind *marker_kind(std::string_view line)
{
    line = trim_trailing_spaces(line);
    if (line.size() < 4 || line.substr(0, 2) != "[!" || line.back() != ']')
        return nullptr;
    const std::string_view name = line.substr(2, line.size() - 3);
    for (const AlertKind &kind : kAlertKinds) {
        if (name.size() == std::char_traits<char>::length(kind.marker) &&
            g_ascii_strncasecmp(name.data(), kind.marker, name.size()) == 0)
            return &kind;
    }
    return nullptr;
}

void become_alert(RenderCtx *ctx, const AlertKind &kind)
{
    ctx->alert_probe = AlertProbe::kNone;
    ctx->alert_text.clear();
    /* The quote holds the paragraph, so the kind's tint goes with the quote's own tags and ends
     * with it. */
    const size_t depth = ctx->block_stack.size();
    guint *quote_counter = depth >= 2 ? &ctx->block_stack[depth - 2].pushed_tags : nullptr;
    GtkTextTag *tint = ensure_named_tag(ctx, kind.block_tag, "paragraph-background", kind.tint, nullptr);
    push_active_tag(ctx, tint, quote_counter);
    ensure_named_tag(ctx, kind.title_tag, "foreground", kind.colour, "weight", PANGO_WEIGHT_BOLD, "style",
               PANGO_STYLE_NORMAL, nullptr);
    const gint start = ctx->end_offset;
    insert_cstr(ctx, kind.title);
    record_tag_run(ctx, kind.title_tag, start, ctx->end_offset);
    insert_cstr(ctx, "\n");
}

} // namespace

GtkTextTag *ensure_named_tag(RenderCtx *ctx, const gchar *name, const gchar *first_property, ...)
{
    GtkTextTag *tag = lookup_tag(ctx->buffer, name);
    if (tag != nullptr)
        return tag;
    tag = gtk_text_tag_new(name);
    va_list properties;
    va_start(properties, first_property);
    g_object_set_valist(G_OBJECT(tag), first_property, properties);
    va_end(properties);
    gtk_text_tag_table_add(gtk_text_buffer_get_tag_table(ctx->buffer), tag);
    g_object_unref(tag);
    return tag;
}

void alert_block_entered(RenderCtx *ctx, MD_BLOCKTYPE type)
{
    const bool first_paragraph = ctx->alert_probe == AlertProbe::kQuoteOpened &&
                                 type == MD_BLOCK_P;
    alert_release(ctx);
    if (first_paragraph)
        ctx->alert_probe = AlertProbe::kHolding;
    else if (type == MD_BLOCK_QUOTE)
        ctx->alert_probe = AlertProbe::kQuoteOpened;
}

void alert_block_left(RenderCtx *ctx)
{
    const AlertKind *kind =
        ctx->alert_probe == AlertProbe::kHolding ? marker_kind(ctx->alert_text) : nullptr;
    if (kind != nullptr)
        become_alert(ctx, *kind);
    else
        alert_release(ctx);
}

void alert_release(RenderCtx *ctx)
{
    ctx->alert_probe = AlertProbe::kNone;
    const std::string held = std::move(ctx->alert_text);
    ctx->alert_text.clear();
    if (!held.empty())
        on_text(MD_TEXT_NORMAL, held.data(), static_cast<MD_SIZE>(held.size()), ctx);
}

bool alert_hold_text(RenderCtx *ctx, MD_TEXTTYPE type, const MD_CHAR *text, MD_SIZE size)
{
    if (ctx->alert_probe != AlertProbe::kHolding)
        return false;
    if (type == MD_TEXT_NORMAL && text != nullptr) {
        ctx->alert_text.append(text, size);
        if (!could_be_marker(ctx->alert_text))
            alert_release(ctx);
        return true;
    }
    if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) {
        if (const AlertKind *kind = marker_kind(ctx->alert_text)) {
            become_alert(ctx, *kind);
            return true;
        }
    }
    alert_release(ctx);
    return false;
}

} // namespace orvane_md
