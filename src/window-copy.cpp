// SPDX-License-Identifier: GPL-3.0-or-later
/* Copying from the view: tables come along as lines of tab-separated cells, and lines the
 * renderer broke because they were too long come whole. */
#include "window.h"
#include "window-private.h"

#include <algorithm>
#include <string>
#include <vector>

#include "editor.h"
#include "markdown.h"

namespace {


gboolean is_ORVANE_ANCHOR_CHAR(gunichar ch, gpointer)
{
    return ch == ORVANE_ANCHOR_CHAR;
}

std::string visible_piece(const GtkTextIter *start, const GtkTextIter *end)
{
    g_autofree gchar *text = gtk_text_iter_get_visible_text(start, end);
    return text;
}

/* The inserted breaks of the buffer's last render that lie in [from, to). */
std::pair<std::vector<gint>::const_iterator, std::vector<gint>::const_iterator>
breaks_between(GtkTextBuffer *buffer, gint from, gint to)
{
    const std::vector<gint> &breaks = markdown_inserted_breaks(buffer);
    const auto first = std::lower_bound(breaks.begin(), breaks.end(), from);
    return {first, std::lower_bound(first, breaks.end(), to)};
}

/* What GTK's copy gives for the range, less the line breaks the renderer inserted. */
std::string visible_text(const GtkTextIter *start, const GtkTextIter *end)
{
    GtkTextBuffer *buffer = gtk_text_iter_get_buffer(start);
    const auto [first, last] =
        breaks_between(buffer, gtk_text_iter_get_offset(start), gtk_text_iter_get_offset(end));
    std::string text;
    GtkTextIter piece = *start;
    for (auto at = first; at != last; ++at) {
        GtkTextIter line_break;
        gtk_text_buffer_get_iter_at_offset(buffer, &line_break, *at);
        /* A buffer changed since its render no longer holds the break there. */
        if (gtk_text_iter_get_char(&line_break) != '\n')
            continue;
        text += visible_piece(&piece, &line_break);
        piece = line_break;
        gtk_text_iter_forward_char(&piece);
    }
    return text + visible_piece(&piece, end);
}

/* The table whose anchor stands at `at`, or NULL. */
GtkTextChildAnchor *table_at(const GtkTextIter *at)
{
    GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(at);
    return anchor != nullptr && g_object_get_data(G_OBJECT(anchor), ORVANE_TABLE_MODEL_DATA)
               ? anchor
               : nullptr;
}

} // namespace

/* A table is a widget at an anchor, which GTK's copy leaves out, and an inserted break is not the
 * document's; a selection with either is copied here, with each table where its anchor stands.
 * Without them, GTK's copy keeps its rich text. */
static void on_copy_clipboard(GtkTextView *view, gpointer)
{
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start;
    GtkTextIter end;
    if (!gtk_text_buffer_get_selection_bounds(buffer, &start, &end))
        return;
    std::string text;
    gboolean has_table = FALSE;
    GtkTextIter piece = start;
    GtkTextIter at = start;
    /* The search goes over the selection only, from one anchor to the next. */
    while (gtk_text_iter_get_char(&at) == ORVANE_ANCHOR_CHAR ||
           gtk_text_iter_forward_find_char(&at, is_ORVANE_ANCHOR_CHAR, nullptr, &end)) {
        if (gtk_text_iter_compare(&at, &end) >= 0)
            break;
        if (GtkTextChildAnchor *table = table_at(&at)) {
            text += visible_text(&piece, &at);
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            text += markdown_table_text(table);
            has_table = TRUE;
            piece = at;
            gtk_text_iter_forward_char(&piece);
        }
        if (!gtk_text_iter_forward_char(&at))
            break;
    }
    const auto [first_break, last_break] = breaks_between(
        buffer, gtk_text_iter_get_offset(&start), gtk_text_iter_get_offset(&end));
    if (!has_table && first_break == last_break)
        return;
    text += visible_text(&piece, &end);
    gtk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD),
                           text.c_str(), static_cast<gint>(text.size()));
    g_signal_stop_emission_by_name(view, "copy-clipboard");
}

void velto_window_setup_copy(VeltoWindow *self)
{
    /* Disconnected by velto_window_free, with the record's other handlers on the window. */
    g_signal_connect(self->editor->text_view, "copy-clipboard", G_CALLBACK(on_copy_clipboard),
                     self);
}
