// SPDX-License-Identifier: GPL-3.0-or-later
#include <vector>

#include "editor-private.h"
#include "markdown.h"

/* A render fills a buffer that no view shows, a few milliseconds at a time, while the view
 * goes on showing the text before it; the finished buffer then takes the old one's place at
 * once, so that no frame shows part of a document. The buffers share the view's tag table, so
 * that every tag the settings styled, and every tag other parts of the view made, is there. A
 * buffer left behind is emptied in the background before it goes, as is the buffer of a render
 * that a newer change overtook. */

struct VeltoEditorRender {
    MarkdownRender *job;  /* NULL while none runs */
    GtkTextBuffer *buffer; /* the one the job fills, owned */
    gint64 started;        /* when the job began, for the launch timing */
    std::vector<GtkTextBuffer *> leaving; /* owned, emptied oldest first */
    guint empty_id;
};

namespace {

/* What a step of the render may take: the frame it lies in keeps time for its own work. */
constexpr gint64 kBuildSliceUs = 8000;
/* What an emptying step may take; it runs only when nothing else is due. */
constexpr gint64 kEmptySliceUs = 4000;

gboolean empty_leaving_idle(gpointer data)
{
    auto *render = static_cast<VeltoEditorRender *>(data);
    while (!render->leaving.empty()) {
        GtkTextBuffer *buffer = render->leaving.front();
        if (!markdown_empty_step(buffer, g_get_monotonic_time() + kEmptySliceUs))
            return G_SOURCE_CONTINUE;
        render->leaving.erase(render->leaving.begin());
        g_object_unref(buffer);
    }
    render->empty_id = 0;
    return G_SOURCE_REMOVE;
}

void leave_behind(VeltoEditorRender *render, GtkTextBuffer *buffer)
{
    render->leaving.push_back(buffer);
    if (render->empty_id == 0)
        render->empty_id =
            g_idle_add_full(G_PRIORITY_LOW, empty_leaving_idle, render, nullptr);
}

} // namespace

VeltoEditorRender *velto_editor_render_new(void)
{
    return new VeltoEditorRender{};
}

void velto_editor_render_free(VeltoEditorRender *render)
{
    if (render == nullptr)
        return;
    markdown_render_free(render->job);
    g_clear_object(&render->buffer);
    g_clear_handle_id(&render->empty_id, g_source_remove);
    for (GtkTextBuffer *buffer : render->leaving)
        g_object_unref(buffer);
    delete render;
}

gboolean velto_editor_render_build(VeltoEditor *self)
{
    VeltoEditorRender *render = self->rendering;
    if (render->job == nullptr) {
        render->started = g_get_monotonic_time();
        render->buffer = gtk_text_buffer_new(gtk_text_buffer_get_tag_table(self->buffer));
        markdown_set_join_wrapped_lines(render->buffer,
                                        markdown_get_join_wrapped_lines(self->buffer));
        render->job = markdown_render_new(render->buffer, self->source_content != nullptr
                                                              ? self->source_content
                                                              : "");
    }
    return markdown_render_step(render->job, g_get_monotonic_time() + kBuildSliceUs);
}

void velto_editor_render_drop(VeltoEditor *self)
{
    VeltoEditorRender *render = self->rendering;
    if (render == nullptr || render->job == nullptr)
        return;
    g_clear_pointer(&render->job, markdown_render_free);
    leave_behind(render, render->buffer);
    render->buffer = nullptr;
}

gint64 velto_editor_render_show(VeltoEditor *self)
{
    VeltoEditorRender *render = self->rendering;
    g_clear_pointer(&render->job, markdown_render_free);
    GtkTextBuffer *old = GTK_TEXT_BUFFER(g_object_ref(self->buffer));
    /* The new text starts at its top, as a refilled buffer would, and whoever keeps a place
     * moves it from there. Moved there while the old text is still in: the view finds the line
     * at a scroll value by the heights it has laid out, and a new buffer has none yet, so a
     * scroll made after the swap and before its first layout would anchor it to a line far down. */
    auto *scrollable = GTK_SCROLLABLE(self->text_view);
    for (GtkAdjustment *adjustment : {gtk_scrollable_get_hadjustment(scrollable),
                                      gtk_scrollable_get_vadjustment(scrollable)})
        gtk_adjustment_set_value(adjustment, gtk_adjustment_get_lower(adjustment));
    /* The view gives its drop site the new buffer's paste targets, which GTK refuses with a
     * warning where the window took that site away for its own: a stand-in takes them. */
    const gboolean drop_site = gtk_drag_dest_get_target_list(self->text_view) != nullptr;
    if (!drop_site)
        gtk_drag_dest_set(self->text_view, static_cast<GtkDestDefaults>(0), nullptr, 0,
                          static_cast<GdkDragAction>(0));
    gtk_text_view_set_buffer(GTK_TEXT_VIEW(self->text_view), render->buffer);
    if (!drop_site)
        gtk_drag_dest_unset(self->text_view);
    g_clear_object(&render->buffer);
    self->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(self->text_view));
    leave_behind(render, old);
    return render->started;
}
