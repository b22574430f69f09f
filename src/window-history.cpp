/* The reader's way through documents: links to documents of their own, and going back and
 * forward over the jumps. */
#include "window.h"
#include "window-private.h"

#include "app.h"
#include "editor-private.h"
#include "editor.h"
#include "markdown.h"

static gboolean show_pending_heading(gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    VeltoReadingState *state = self->reading;
    state->heading_id = 0;
    const std::string fragment = std::move(state->pending_heading);
    state->pending_heading.clear();
    VeltoEditor *editor = self->editor;
    g_autofree gchar *name = markdown_anchor_mark_name(fragment.c_str());
    GtkTextMark *mark =
        editor->buffer != nullptr ? gtk_text_buffer_get_mark(editor->buffer, name) : nullptr;
    if (mark == nullptr) {
        g_printerr("Anchor not found: '#%s'\n", fragment.c_str());
        return G_SOURCE_REMOVE;
    }
    /* GTK has laid out nothing of the new text yet: a scroll to the heading now would be
     * measured against estimates, and the heading would drift away as the real heights came. */
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(editor->buffer, &at, mark);
    velto_editor_hold_place_at(editor, gtk_text_iter_get_offset(&at), 0.0);
    return G_SOURCE_REMOVE;
}

/* A document opened from a link shows the heading the link names as soon as it is rendered:
 * the idle has the render's priority and comes after it. */
static void open_linked_document(VeltoWindow *self, const gchar *document, const gchar *fragment)
{
    VeltoReadingState *state = self->reading;
    g_clear_handle_id(&state->heading_id, g_source_remove);
    state->pending_heading.clear();
    if (!velto_app_open_file(self->app, document) || fragment == nullptr || *fragment == '\0')
        return;
    state->pending_heading = fragment;
    state->heading_id =
        g_idle_add_full(VELTO_EDITOR_RENDER_PRIORITY, show_pending_heading, self, nullptr);
}

static void on_link_followed(VeltoEditor *, const gchar *document, const gchar *fragment,
                             gpointer user_data)
{
    auto *self = static_cast<VeltoWindow *>(user_data);
    if (document != nullptr)
        open_linked_document(self, document, fragment);
}

void setup_history(VeltoWindow *self)
{
    velto_editor_set_link_handler(self->editor, on_link_followed, self);
}

void free_history(VeltoWindow *self)
{
    VeltoReadingState *state = self->reading;
    if (state == nullptr)
        return;
    g_clear_handle_id(&state->heading_id, g_source_remove);
    velto_editor_set_link_handler(self->editor, nullptr, nullptr);
}
