// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <vector>

#include "editor-private.h"
#include "markdown.h"

/* A render fills a buffer that no view shows, a few milliseconds at a time, while the view
 * goes on showing the text before it; the finished buffer then takes the old one's place at
 * once, so that no frame shows part of a document. A buffer left behind is emptied in the
 * background before it goes, as is the buffer of a render that a newer change overtook.
 *
 * Each buffer has a tag table of its own, with copies of the named tags of the one shown (the
 * renderer's, as the settings styled them, and those other parts of the view made). Buffers of
 * one table cost each other dearly: a buffer that goes, and every tag removed, makes GTK look
 * each tag of the table up in the list of tags each buffer has ever applied, which for two
 * renders of 64,000 links held the window for twenty seconds. */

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
    const gint64 until = g_get_monotonic_time() + kEmptySliceUs;
    while (!render->leaving.empty()) {
        GtkTextBuffer *buffer = render->leaving.front();
        if (!markdown_empty_step(buffer, until))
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

/* GLib compares boxed values by their address; the colours and fonts of two tags are copies. */
bool same_value(const GParamSpec *spec, const GValue *a, const GValue *b)
{
    if (G_VALUE_HOLDS(a, GDK_TYPE_RGBA)) {
        const auto *x = static_cast<const GdkRGBA *>(g_value_get_boxed(a));
        const auto *y = static_cast<const GdkRGBA *>(g_value_get_boxed(b));
        return x == y || (x != nullptr && y != nullptr && gdk_rgba_equal(x, y));
    }
    if (G_VALUE_HOLDS(a, PANGO_TYPE_FONT_DESCRIPTION)) {
        const auto *x = static_cast<const PangoFontDescription *>(g_value_get_boxed(a));
        const auto *y = static_cast<const PangoFontDescription *>(g_value_get_boxed(b));
        return x == y || (x != nullptr && y != nullptr && pango_font_description_equal(x, y));
    }
    return g_param_values_cmp(const_cast<GParamSpec *>(spec), a, b) == 0;
}

/* Values first, then whether each is set: setting a value marks it set. A value that is no
 * value at all (no tab stops, no colour) is left out, since GTK would copy it; the flag that
 * follows says it is unset. */
void copy_tag_properties(GtkTextTag *from, GtkTextTag *to)
{
    guint count = 0;
    g_autofree GParamSpec **specs =
        g_object_class_list_properties(G_OBJECT_GET_CLASS(from), &count);
    for (const bool flags : {false, true}) {
        for (guint i = 0; i < count; i++) {
            const GParamSpec *spec = specs[i];
            if ((spec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE ||
                (spec->flags & (G_PARAM_CONSTRUCT_ONLY | G_PARAM_DEPRECATED)) != 0 ||
                g_str_has_suffix(spec->name, "-set") != flags)
                continue;
            GValue value = G_VALUE_INIT;
            GValue had = G_VALUE_INIT;
            g_value_init(&value, spec->value_type);
            g_value_init(&had, spec->value_type);
            g_object_get_property(G_OBJECT(from), spec->name, &value);
            g_object_get_property(G_OBJECT(to), spec->name, &had);
            const bool none = (G_VALUE_HOLDS_BOXED(&value) && g_value_get_boxed(&value) == nullptr) ||
                              (G_VALUE_HOLDS_OBJECT(&value) && g_value_get_object(&value) == nullptr) ||
                              (G_VALUE_HOLDS_STRING(&value) && g_value_get_string(&value) == nullptr);
            /* A tag that changes has GTK lay out again all the text it covers. */
            if (!none && !same_value(spec, &value, &had))
                g_object_set_property(G_OBJECT(to), spec->name, &value);
            g_value_unset(&had);
            g_value_unset(&value);
        }
    }
}

void add_named_tag(GtkTextTag *tag, gpointer data)
{
    g_autofree gchar *name = nullptr;
    g_object_get(tag, "name", &name, nullptr);
    if (name != nullptr)
        static_cast<std::vector<GtkTextTag *> *>(data)->push_back(tag);
}

/* The named tags of `table`, lowest priority first. */
std::vector<GtkTextTag *> named_tags(GtkTextTagTable *table)
{
    std::vector<GtkTextTag *> tags;
    gtk_text_tag_table_foreach(table, add_named_tag, &tags);
    std::sort(tags.begin(), tags.end(), [](GtkTextTag *a, GtkTextTag *b) {
        return gtk_text_tag_get_priority(a) < gtk_text_tag_get_priority(b);
    });
    return tags;
}

/* The named tags of `from` into `to`, made there in the same order of priority where it lacks
 * them: when a render starts, and when it is shown, for what was styled or made in the shown
 * table while it ran. */
void copy_named_tags(GtkTextTagTable *from, GtkTextTagTable *to)
{
    for (GtkTextTag *tag : named_tags(from)) {
        g_autofree gchar *name = nullptr;
        g_object_get(tag, "name", &name, nullptr);
        GtkTextTag *copy = gtk_text_tag_table_lookup(to, name);
        if (copy == nullptr) {
            g_autoptr(GtkTextTag) made = gtk_text_tag_new(name);
            gtk_text_tag_table_add(to, made);
            copy = made;
        }
        copy_tag_properties(tag, copy);
    }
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
    if (render->buffer != nullptr)
        render->leaving.push_back(render->buffer);
    g_clear_handle_id(&render->empty_id, g_source_remove);
    /* Emptied first even now: GTK drops a buffer by looking each tag of its table up in the
     * list of every tag it ever applied, which the emptying keeps short. */
    for (GtkTextBuffer *buffer : render->leaving) {
        markdown_empty_step(buffer, G_MAXINT64);
        g_object_unref(buffer);
    }
    delete render;
}

gboolean velto_editor_render_build(VeltoEditor *self)
{
    VeltoEditorRender *render = self->rendering;
    if (render->job == nullptr) {
        render->started = g_get_monotonic_time();
        g_autoptr(GtkTextTagTable) table = gtk_text_tag_table_new();
        copy_named_tags(gtk_text_buffer_get_tag_table(self->buffer), table);
        render->buffer = gtk_text_buffer_new(table);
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
    copy_named_tags(gtk_text_buffer_get_tag_table(old),
                    gtk_text_buffer_get_tag_table(render->buffer));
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
