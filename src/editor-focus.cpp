// SPDX-License-Identifier: GPL-3.0-or-later
/* Links by keyboard: Tab and Shift+Tab step a visible focus from link to link, Enter follows
 * it; and where a link goes, told when the pointer rests on it or Tab reaches it. */
#include <algorithm>
#include <cstring>

#include "editor-private.h"
#include "markdown.h"

namespace {

constexpr gchar kFocusData[] = "orvane-link-focus";
/* The view's own tag: renders never create or apply it, and the text it covers goes with the
 * next render's clearing of the buffer. */
constexpr gchar kFocusTag[] = "orvane_link_focus";
/* Every link carries the renderer's style tag as well as its own: the style tag's toggles lead
 * from one link to the next without looking at the text between. */
constexpr gchar kLinkStyleTag[] = "link";
/* The colour the theme selects text with, which its text reads on; this until a theme says. */
constexpr GdkRGBA kFallbackFocus = {0.21, 0.52, 0.89, 0.6};

/* Room left between the bubble and the far side of the view. */
constexpr gint kBubbleMargin = 16;
constexpr gint kBubbleChars = 100;

struct LinkFocus {
    gint start = -1; /* character offsets of the focused link; -1 when none has the focus */
    gint end = -1;
    /* Where the focused link goes, at the bottom of the view as browsers show it; a child of
     * the view, made at the first focus; cleared by a weak pointer. */
    GtkWidget *bubble = nullptr;
    gint bubble_y = -1; /* where it was last put, at the left edge */
};

void free_focus(gpointer data)
{
    auto *focus = static_cast<LinkFocus *>(data);
    if (focus->bubble != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(focus->bubble),
                                     reinterpret_cast<gpointer *>(&focus->bubble));
    delete focus;
}

/* A link's range in the buffer. */
struct LinkRange {
    GtkTextIter start;
    GtkTextIter end;
};

LinkFocus *focus_of(VeltoEditor *self)
{
    return self->text_view != nullptr
               ? static_cast<LinkFocus *>(g_object_get_data(G_OBJECT(self->text_view), kFocusData))
               : nullptr;
}

/* The tag of the link a character belongs to, whatever its target; NULL outside links. */
GtkTextTag *link_tag_at(const GtkTextIter *at, const gchar **target)
{
    GSList *tags = gtk_text_iter_get_tags(at);
    GtkTextTag *found = nullptr;
    for (GSList *l = tags; l != nullptr && found == nullptr; l = l->next) {
        auto *url = static_cast<const gchar *>(g_object_get_data(G_OBJECT(l->data),
                                                                 ORVANE_LINK_URL_DATA));
        if (url != nullptr) {
            found = GTK_TEXT_TAG(l->data);
            *target = url;
        }
    }
    g_slist_free(tags);
    return found;
}

GtkTextTag *style_tag(GtkTextBuffer *buffer)
{
    return gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), kLinkStyleTag);
}

/* The first link with a target that begins at or after `from`. */
gboolean next_link(GtkTextBuffer *buffer, const GtkTextIter *from, LinkRange *link)
{
    GtkTextTag *style = style_tag(buffer);
    if (style == nullptr)
        return FALSE;
    GtkTextIter at = *from;
    while (!gtk_text_iter_is_end(&at)) {
        const gchar *target = nullptr;
        GtkTextTag *tag = link_tag_at(&at, &target);
        if (tag == nullptr) {
            if (!gtk_text_iter_forward_to_tag_toggle(&at, style))
                return FALSE;
            continue;
        }
        const gboolean begins = gtk_text_iter_starts_tag(&at, tag);
        GtkTextIter end = at;
        gtk_text_iter_forward_to_tag_toggle(&end, tag);
        if (begins && *target != '\0') {
            *link = {at, end};
            return TRUE;
        }
        at = end;
    }
    return FALSE;
}

/* The last link with a target that begins before `before`. */
gboolean previous_link(GtkTextBuffer *buffer, const GtkTextIter *before, LinkRange *link)
{
    GtkTextTag *style = style_tag(buffer);
    if (style == nullptr)
        return FALSE;
    GtkTextIter at = *before;
    while (gtk_text_iter_backward_char(&at)) {
        const gchar *target = nullptr;
        GtkTextTag *tag = link_tag_at(&at, &target);
        if (tag == nullptr) {
            /* To the end of the link before, or the start of the buffer: from after this
             * character, as a toggle right where it starts counts too. */
            gtk_text_iter_forward_char(&at);
            gtk_text_iter_backward_to_tag_toggle(&at, style);
            continue;
        }
        GtkTextIter start = at;
        if (!gtk_text_iter_starts_tag(&start, tag))
            gtk_text_iter_backward_to_tag_toggle(&start, tag);
        if (*target != '\0') {
            GtkTextIter end = start;
            gtk_text_iter_forward_to_tag_toggle(&end, tag);
            *link = {start, end};
            return TRUE;
        }
        at = start;
    }
    return FALSE;
}

GtkTextTag *focus_tag(VeltoEditor *self)
{
    GtkTextTagTable *table = gtk_text_buffer_get_tag_table(self->buffer);
    if (GtkTextTag *tag = gtk_text_tag_table_lookup(table, kFocusTag))
        return tag;
    return gtk_text_buffer_create_tag(self->buffer, kFocusTag, nullptr);
}

/* Taken afresh at every focus: the theme may have changed since the last. */
void colour_focus(VeltoEditor *self, GtkTextTag *tag)
{
    GdkRGBA colour = kFallbackFocus;
    GtkStyleContext *style = gtk_widget_get_style_context(self->text_view);
    if (!gtk_style_context_lookup_color(style, "orvane_selection_bg", &colour))
        gtk_style_context_lookup_color(style, "theme_selected_bg_color", &colour);
    g_object_set(tag, "background-rgba", &colour, nullptr);
}

/* The view gives a child of its own no more than its minimum width, which for a label that
 * shortens its text is three dots: the width is asked for outright. A move or a new request lays
 * the view out again, so each is made only when it changes. */
void place_bubble(GtkWidget *view, GdkRectangle *, gpointer data)
{
    LinkFocus *focus = static_cast<LinkFocus *>(data);
    GtkWidget *bubble = focus->bubble;
    if (bubble == nullptr || !gtk_widget_get_visible(bubble))
        return;
    /* A request no wider than the text leaves the natural width the text's own. */
    gint natural = 0;
    gtk_widget_get_preferred_width(bubble, nullptr, &natural);
    const gint width =
        std::max(1, std::min(natural, gtk_widget_get_allocated_width(view) - kBubbleMargin));
    gint requested = 0;
    gtk_widget_get_size_request(bubble, &requested, nullptr);
    if (width != requested)
        gtk_widget_set_size_request(bubble, width, -1);
    gint height = 0;
    gtk_widget_get_preferred_height_for_width(bubble, width, nullptr, &height);
    const gint y = std::max(0, gtk_widget_get_allocated_height(view) - height);
    if (focus->bubble_y == y)
        return;
    focus->bubble_y = y;
    gtk_text_view_move_child(GTK_TEXT_VIEW(view), bubble, 0, y);
}

GtkWidget *bubble_of(VeltoEditor *self, LinkFocus *focus)
{
    if (focus->bubble != nullptr)
        return focus->bubble;
    GtkWidget *label = gtk_label_new(nullptr);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), kBubbleChars);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    GtkStyleContext *style = gtk_widget_get_style_context(label);
    gtk_style_context_add_class(style, "orvane-notice");
    gtk_style_context_add_class(style, "orvane-link-target");
    /* A screen reader says it as it appears: the link Tab reached and where it goes. */
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
    focus->bubble = label;
    g_object_add_weak_pointer(G_OBJECT(label), reinterpret_cast<gpointer *>(&focus->bubble));
    gtk_text_view_add_child_in_window(GTK_TEXT_VIEW(self->text_view), label,
                                      GTK_TEXT_WINDOW_WIDGET, 0, 0);
    /* `focus` is the view's own data, which outlasts the view's handlers. */
    g_signal_connect(self->text_view, "size-allocate", G_CALLBACK(place_bubble), focus);
    return label;
}

void show_bubble(VeltoEditor *self, LinkFocus *focus, const LinkRange &link)
{
    g_autofree gchar *tip = velto_editor_link_tip(self, &link.start);
    if (tip == nullptr)
        return;
    GtkWidget *bubble = bubble_of(self, focus);
    gtk_label_set_text(GTK_LABEL(bubble), tip);
    /* Measured afresh: a shorter target must not keep the width of the one before. */
    gtk_widget_set_size_request(bubble, -1, -1);
    g_autofree gchar *text = gtk_text_iter_get_visible_text(&link.start, &link.end);
    g_autofree gchar *name = g_strdup_printf("Link %s: %s", g_strstrip(text), tip);
    atk_object_set_name(gtk_widget_get_accessible(bubble), name);
    gtk_widget_show(bubble);
    place_bubble(self->text_view, nullptr, focus);
}

void unmark_focus(VeltoEditor *self, LinkFocus *focus)
{
    if (focus->bubble != nullptr)
        gtk_widget_hide(focus->bubble);
    if (focus->start >= 0 && self->buffer != nullptr) {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_offset(self->buffer, &start, focus->start);
        gtk_text_buffer_get_iter_at_offset(self->buffer, &end, focus->end);
        gtk_text_buffer_remove_tag(self->buffer, focus_tag(self), &start, &end);
    }
    focus->start = -1;
    focus->end = -1;
}

/* The cursor goes with the focus, so that the context menu's link commands are about the
 * focused link, and the view scrolls to it as to the cursor. */
void focus_link(VeltoEditor *self, LinkFocus *focus, const LinkRange &link)
{
    unmark_focus(self, focus);
    focus->start = gtk_text_iter_get_offset(&link.start);
    focus->end = gtk_text_iter_get_offset(&link.end);
    GtkTextTag *tag = focus_tag(self);
    colour_focus(self, tag);
    gtk_text_buffer_apply_tag(self->buffer, tag, &link.start, &link.end);
    gtk_text_buffer_place_cursor(self->buffer, &link.start);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(self->text_view),
                                 gtk_text_buffer_get_insert(self->buffer), 0.0, FALSE, 0.0, 0.0);
    show_bubble(self, focus, link);
}

/* The first and the last character position the view shows, from the start of its top display
 * line to the end of its bottom one. */
void shown_range(GtkTextView *view, GtkTextIter *top, GtkTextIter *bottom)
{
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    gtk_text_view_get_iter_at_location(view, top, visible.x, visible.y);
    gtk_text_view_backward_display_line_start(view, top);
    gtk_text_view_get_iter_at_location(view, bottom, visible.x + visible.width,
                                       visible.y + std::max(0, visible.height - 1));
    if (!gtk_text_iter_ends_line(bottom))
        gtk_text_view_forward_display_line_end(view, bottom);
}

/* A focused link the reader has scrolled away from no longer says where the next Tab goes:
 * what the view shows does. */
gboolean focus_in_view(const LinkFocus *focus, const GtkTextIter *top, const GtkTextIter *bottom)
{
    return focus->start >= 0 && focus->end > gtk_text_iter_get_offset(top) &&
           focus->start <= gtk_text_iter_get_offset(bottom);
}

/* FALSE when there is no link that way: the key then moves the focus out of the view. */
gboolean step_focus(VeltoEditor *self, gboolean backward)
{
    LinkFocus *focus = focus_of(self);
    if (focus == nullptr || self->buffer == nullptr)
        return FALSE;
    GtkTextIter top;
    GtkTextIter bottom;
    shown_range(GTK_TEXT_VIEW(self->text_view), &top, &bottom);
    GtkTextIter from;
    if (focus_in_view(focus, &top, &bottom))
        gtk_text_buffer_get_iter_at_offset(self->buffer, &from,
                                           backward ? focus->start : focus->end);
    else
        from = backward ? bottom : top;
    LinkRange link;
    const gboolean found = backward ? previous_link(self->buffer, &from, &link)
                                    : next_link(self->buffer, &from, &link);
    if (!found) {
        unmark_focus(self, focus);
        return FALSE;
    }
    focus_link(self, focus, link);
    return TRUE;
}

gboolean on_focus_key_press(GtkWidget *, GdkEventKey *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0)
        return FALSE;
    switch (event->keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
    case GDK_KEY_ISO_Left_Tab:
        return step_focus(self, event->keyval == GDK_KEY_ISO_Left_Tab ||
                                    (event->state & GDK_SHIFT_MASK) != 0);
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: {
        g_autofree gchar *target = velto_editor_focused_link(self);
        if (target == nullptr)
            return FALSE;
        velto_editor_follow_link(self, target);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

gboolean on_focus_button_press(GtkWidget *, GdkEventButton *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (LinkFocus *focus = focus_of(self))
        unmark_focus(self, focus);
    return FALSE;
}

/* Only when the focus goes to another widget: a window put behind another keeps its focus. */
void on_is_focus_changed(GtkWidget *widget, GParamSpec *, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    LinkFocus *focus = focus_of(self);
    if (focus != nullptr && !gtk_widget_is_focus(widget))
        unmark_focus(self, focus);
}

/* Only a render changes the text, and it brings a new buffer: the focused link went with the
 * old one. */
void on_buffer_replaced(GtkWidget *view, GParamSpec *, gpointer)
{
    if (auto *focus = static_cast<LinkFocus *>(g_object_get_data(G_OBJECT(view), kFocusData))) {
        focus->start = -1;
        focus->end = -1;
        if (focus->bubble != nullptr)
            gtk_widget_hide(focus->bubble);
    }
}

gchar *heading_text(GtkTextBuffer *buffer, const gchar *fragment)
{
    g_autofree gchar *name = markdown_anchor_mark_name(fragment);
    GtkTextMark *mark = gtk_text_buffer_get_mark(buffer, name);
    if (mark == nullptr)
        return nullptr;
    GtkTextIter start;
    gtk_text_buffer_get_iter_at_mark(buffer, &start, mark);
    GtkTextIter end = start;
    if (!gtk_text_iter_ends_line(&end))
        gtk_text_iter_forward_to_line_end(&end);
    g_autofree gchar *text = gtk_text_iter_get_visible_text(&start, &end);
    return g_strstrip(g_strdup(text));
}

/* The rectangle, in widget coordinates, of the line of `at`, for the tooltip to stay on. */
void line_area(GtkTextView *view, const GtkTextIter *at, GdkRectangle *area)
{
    gtk_text_view_get_iter_location(view, at, area);
    gint y = 0;
    gint height = 0;
    gtk_text_view_get_line_yrange(view, at, &y, &height);
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, area->x, y, &area->x,
                                          &area->y);
    area->height = height;
    area->width = std::max(1, area->width);
}

gboolean on_query_tooltip(GtkWidget *widget, gint x, gint y, gboolean keyboard, GtkTooltip *tip,
                          gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (self->buffer == nullptr)
        return FALSE;
    auto *view = GTK_TEXT_VIEW(widget);
    GtkTextIter at;
    if (keyboard) {
        const LinkFocus *focus = focus_of(self);
        if (focus == nullptr || focus->start < 0)
            return FALSE;
        gtk_text_buffer_get_iter_at_offset(self->buffer, &at, focus->start);
    } else {
        gint buffer_x = 0;
        gint buffer_y = 0;
        gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_WIDGET, x, y, &buffer_x,
                                              &buffer_y);
        gtk_text_view_get_iter_at_location(view, &at, buffer_x, buffer_y);
    }
    g_autofree gchar *text = velto_editor_link_tip(self, &at);
    if (text == nullptr)
        return FALSE;
    gtk_tooltip_set_text(tip, text);
    /* Off this character the pointer may be on another link: GTK asks again. */
    GdkRectangle area;
    line_area(view, &at, &area);
    gtk_tooltip_set_tip_area(tip, &area);
    return TRUE;
}

} // namespace

gchar *velto_editor_focused_link(VeltoEditor *self)
{
    const LinkFocus *focus = self != nullptr ? focus_of(self) : nullptr;
    if (focus == nullptr || focus->start < 0 || self->buffer == nullptr)
        return nullptr;
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(self->buffer, &at, focus->start);
    const gchar *target = nullptr;
    return link_tag_at(&at, &target) != nullptr ? g_strdup(target) : nullptr;
}

gchar *velto_editor_link_tip(VeltoEditor *self, const GtkTextIter *at)
{
    g_autofree gchar *target = velto_editor_link_at(at);
    if (target == nullptr || self == nullptr || self->buffer == nullptr)
        return nullptr;
    if (target[0] != '#')
        return g_strdup(target);
    const gchar *after_hash = target + 1;
    g_autofree gchar *fragment = g_strndup(after_hash, strcspn(after_hash, " \t"));
    if (*fragment == '\0')
        return g_strdup("Top of the document");
    g_autofree gchar *heading = heading_text(self->buffer, fragment);
    if (heading == nullptr)
        return g_strdup_printf("%s (no such heading)", target);
    return g_strdup_printf("Heading: %s", heading);
}

void velto_editor_connect_link_focus(VeltoEditor *self)
{
    g_object_set_data_full(G_OBJECT(self->text_view), kFocusData, new LinkFocus{}, free_focus);
    gtk_widget_set_has_tooltip(self->text_view, TRUE);
    /* The view's handlers with the record go in velto_editor_free (disconnect by data). */
    g_signal_connect(self->text_view, "key-press-event", G_CALLBACK(on_focus_key_press), self);
    g_signal_connect(self->text_view, "button-press-event", G_CALLBACK(on_focus_button_press),
                     self);
    g_signal_connect(self->text_view, "notify::is-focus", G_CALLBACK(on_is_focus_changed), self);
    g_signal_connect(self->text_view, "query-tooltip", G_CALLBACK(on_query_tooltip), self);
    g_signal_connect(self->text_view, "notify::buffer", G_CALLBACK(on_buffer_replaced), nullptr);
}
