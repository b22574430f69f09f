// SPDX-License-Identifier: GPL-3.0-or-later
/* The reader's way through documents: links to documents of their own, and going back and
 * forward over the jumps. */
#include "window.h"
#include "window-private.h"

#include <algorithm>

#include "app.h"
#include "editor.h"
#include "markdown.h"
#include "reading_state.h"
#include "report.h"

/* A place the reader was at: the document (empty for none) and the character at the top of the
 * view, with how far the view's top lay below the top of that character's line. */
struct ReadingPlace {
    std::string document;
    gint offset;
    gdouble into_line;
};

struct VeltoHistory {
    std::vector<ReadingPlace> back;
    std::vector<ReadingPlace> forward;
    /* What the document being opened shows once it is rendered: the heading, when named, or
     * else the place at `pending_offset` (-1: none). */
    std::string pending_heading;
    gint pending_offset;
    gdouble pending_into_line;
    guint pending_id;
    /* Set while a jump opens a document: the pending place is the jump's, not the one the
     * reader left the document at. */
    gboolean place_requested;
    std::vector<std::string> recent_pending; /* opened, not yet added to the recent files */
    guint recent_id;
};

/* Where the reader is: the document and the character at the top of the view. */
static ReadingPlace current_place(VeltoWindow *self)
{
    const gchar *document = velto_app_get_current_path(self->app);
    ReadingPlace place{document != nullptr ? document : "", 0, 0.0};
    if (self->editor != nullptr && self->editor->text_view != nullptr) {
        const VeltoTopPlace top = velto_editor_top_place(GTK_TEXT_VIEW(self->editor->text_view));
        place.offset = top.offset;
        place.into_line = top.into_line;
    }
    return place;
}

static gboolean show_pending_place(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoHistory *history = self->history;
    VeltoEditor *editor = self->editor;
    /* The new text is still being built; this runs again right after the view shows it. */
    if (editor->markdown_idle_id != 0 && editor->buffer != nullptr)
        return G_SOURCE_CONTINUE;
    history->pending_id = 0;
    if (editor->buffer == nullptr)
        return G_SOURCE_REMOVE;
    gint offset = history->pending_offset;
    gdouble into_line = history->pending_into_line;
    if (!history->pending_heading.empty()) {
        g_autofree gchar *name = markdown_anchor_mark_name(history->pending_heading.c_str());
        GtkTextMark *mark = gtk_text_buffer_get_mark(editor->buffer, name);
        if (mark != nullptr) {
            GtkTextIter at;
            gtk_text_buffer_get_iter_at_mark(editor->buffer, &at, mark);
            offset = gtk_text_iter_get_offset(&at);
            into_line = 0.0;
        } else {
            g_autofree gchar *quoted = velto_report_excerpt(history->pending_heading.c_str());
            velto_report("Anchor not found: '#%s'\n", quoted);
        }
    }
    /* GTK has laid out nothing of the new text yet: a scroll now would be measured against
     * estimates, and the place would drift away as the real heights came. The top needs no
     * holding, only the scroll value the last document left undone. */
    if (offset > 0 || into_line != 0.0) {
        velto_editor_hold_place_at(editor, offset, into_line);
    } else if (self->scroll != nullptr) {
        GtkScrolledWindow *scroll = GTK_SCROLLED_WINDOW(self->scroll);
        for (GtkAdjustment *adjustment : {gtk_scrolled_window_get_hadjustment(scroll),
                                          gtk_scrolled_window_get_vadjustment(scroll)})
            gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
    }
    return G_SOURCE_REMOVE;
}

/* Opens `document` to show `heading` (when not empty) or the place `at` once it is rendered:
 * the idle has the render's priority and comes after it, so the first frame shows it. */
static gboolean open_document_at(VeltoWindow *self, const gchar *document,
                                 const std::string &heading, const ReadingPlace &at)
{
    VeltoHistory *history = self->history;
    history->pending_heading = heading;
    history->pending_offset = at.offset;
    history->pending_into_line = at.into_line;
    history->place_requested = TRUE;
    const gboolean opened = velto_app_open_file(self->app, document);
    history->place_requested = FALSE;
    return opened;
}

void velto_window_remember_reading_position(VeltoWindow *self)
{
    const gchar *document = velto_app_get_current_path(self->app);
    if (self->positions == nullptr || document == nullptr || self->editor == nullptr ||
        self->editor->text_view == nullptr || !g_file_test(document, G_FILE_TEST_IS_REGULAR))
        return;
    reading_state_set_position(
        self->positions, document,
        velto_editor_top_place(GTK_TEXT_VIEW(self->editor->text_view)).offset);
}

void velto_window_save_reading_place(VeltoWindow *self)
{
    if (self == nullptr || self->positions == nullptr)
        return;
    velto_window_remember_reading_position(self);
    reading_state_save(self->positions);
}

static gboolean add_to_recent_files(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoHistory *history = self->history;
    history->recent_id = 0;
    for (const std::string &path : history->recent_pending) {
        g_autofree gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri != nullptr)
            gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
    }
    history->recent_pending.clear();
    return G_SOURCE_REMOVE;
}

/* The desktop's list of recent files is read whole the first time it is used: that waits
 * until the document is on screen. */
static void queue_recent_file(VeltoWindow *self, const gchar *path)
{
    VeltoHistory *history = self->history;
    history->recent_pending.emplace_back(path);
    /* Run at once and cleared by velto_window_free_history. */
    if (history->recent_id == 0)
        history->recent_id = g_idle_add_full(G_PRIORITY_LOW, add_to_recent_files, self, nullptr);
}

void velto_window_show_document(VeltoWindow *self, const gchar *path, const gchar *text)
{
    if (self == nullptr || self->editor == nullptr || self->history == nullptr)
        return;
    VeltoHistory *history = self->history;
    /* The view still shows the document being left, and the application still names it. */
    velto_window_remember_reading_position(self);
    reading_state_save(self->positions);
    velto_editor_set_content(self->editor, text);
    /* A pipe named on the command line has no place to come back to. */
    const gboolean is_file = g_file_test(path, G_FILE_TEST_IS_REGULAR);
    if (!history->place_requested) {
        history->pending_heading.clear();
        history->pending_offset =
            is_file ? std::max(reading_state_get_position(self->positions, path), 0) : 0;
        /* The character at the top of the view lies below the view's top margin: kept there, it
         * is the character at the top again the next time the document is left. */
        history->pending_into_line =
            history->pending_offset > 0 && self->editor->text_view != nullptr
                ? gtk_text_view_get_top_margin(GTK_TEXT_VIEW(self->editor->text_view))
                : 0.0;
    }
    g_clear_handle_id(&history->pending_id, g_source_remove);
    /* Cleared by velto_window_free_history. */
    history->pending_id =
        g_idle_add_full(VELTO_EDITOR_RENDER_PRIORITY, show_pending_place, self, nullptr);
    if (is_file)
        queue_recent_file(self, path);
}

void velto_window_note_jump(VeltoWindow *self)
{
    VeltoHistory *history = self->history;
    history->back.push_back(current_place(self));
    history->forward.clear();
}

/* Takes the reader to the last place of `from`, noting the place they leave on `to`. */
static void travel(VeltoWindow *self, std::vector<ReadingPlace> &from,
                   std::vector<ReadingPlace> &to)
{
    if (from.empty() || self->editor == nullptr)
        return;
    const ReadingPlace here = current_place(self);
    const ReadingPlace there = from.back();
    if (there.document == here.document) {
        velto_editor_hold_place_at(self->editor, there.offset, there.into_line);
    } else if (there.document.empty() ||
               !open_document_at(self, there.document.c_str(), std::string(), there)) {
        /* The welcome text cannot be brought back, and a document that is gone stays gone. */
        from.pop_back();
        return;
    }
    from.pop_back();
    to.push_back(here);
}

gboolean velto_window_can_go_back(VeltoWindow *self)
{
    return self->history != nullptr && !self->history->back.empty();
}

gboolean velto_window_can_go_forward(VeltoWindow *self)
{
    return self->history != nullptr && !self->history->forward.empty();
}

void velto_window_go_back(VeltoWindow *self)
{
    if (self->history != nullptr)
        travel(self, self->history->back, self->history->forward);
}

void velto_window_go_forward(VeltoWindow *self)
{
    if (self->history != nullptr)
        travel(self, self->history->forward, self->history->back);
}

static void on_link_followed(VeltoEditor *, const gchar *document, const gchar *fragment,
                             gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (document == nullptr) {
        velto_window_note_jump(self);
        return;
    }
    const ReadingPlace here = current_place(self);
    if (!open_document_at(self, document, fragment != nullptr ? fragment : "",
                          ReadingPlace{document, 0, 0.0}))
        return;
    self->history->back.push_back(here);
    self->history->forward.clear();
}

/* The mouse's own back and forward buttons. */
static gboolean on_view_button_press(GtkWidget *, GdkEventButton *event, gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    if (event->button == 8)
        velto_window_go_back(self);
    else if (event->button == 9)
        velto_window_go_forward(self);
    else
        return FALSE;
    return TRUE;
}

void velto_window_setup_history(VeltoWindow *self)
{
    self->history = new VeltoHistory{};
    self->history->pending_offset = -1;
    /* Both are undone by velto_window_free_history. */
    velto_editor_set_link_handler(self->editor, on_link_followed, self);
    g_signal_connect(self->editor->text_view, "button-press-event",
                     G_CALLBACK(on_view_button_press), self);
}

void velto_window_free_history(VeltoWindow *self)
{
    VeltoHistory *history = self->history;
    if (history == nullptr)
        return;
    g_clear_handle_id(&history->pending_id, g_source_remove);
    if (history->recent_id != 0) {
        g_clear_handle_id(&history->recent_id, g_source_remove);
        add_to_recent_files(self);
    }
    velto_editor_set_link_handler(self->editor, nullptr, nullptr);
    if (self->editor != nullptr && self->editor->text_view != nullptr)
        g_signal_handlers_disconnect_by_func(
            self->editor->text_view, reinterpret_cast<gpointer>(on_view_button_press), self);
    velto_window_remember_reading_position(self);
    reading_state_save(self->positions);
    delete history;
    self->history = nullptr;
}
