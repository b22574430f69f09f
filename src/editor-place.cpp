// SPDX-License-Identifier: GPL-3.0-or-later
/* The reader's place across a reload. */
#include <algorithm>
#include <utility>
#include <vector>

#include "editor-private.h"

/* GTK lays a refilled text out in idles, from the top down, for seconds on a large document;
 * the saved scroll value means the same place again only once that is done, which is when the
 * restore idle runs. Until then the place is held by the character that was at the top of the
 * view: every time the scroll range grows it goes back to the same distance above the view's
 * top, so no frame shows the document anywhere else. */
struct VeltoEditorPlace {
    gint offset;         /* the character at the top-left of the view before the reload */
    gdouble into_line;   /* the scroll value less the top of that character's display line */
    gboolean at_end;     /* the reader was at the very end: the view follows the end instead */
    GtkTextMark *mark;   /* on that character in the new text, while the place is held */
    GtkAdjustment *vadj; /* a reference while the place is held */
    gulong range_changed_id;
    /* Where the reader's input is seen first, each with a reference while the place is held. */
    std::vector<std::pair<GtkWidget *, gulong>> input_watches;
    guint pin_id;
    /* The next render shows the same text again (a restyle): it keeps the place noted. */
    gboolean for_restyle;
};

VeltoTopPlace velto_editor_top_place(GtkTextView *view)
{
    gint x = 0;
    gint y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, 0, 0, &x, &y);
    GtkTextIter top;
    gtk_text_view_get_iter_at_location(view, &top, x, y);
    GdkRectangle line;
    gtk_text_view_get_iter_location(view, &top, &line);
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    return {gtk_text_iter_get_offset(&top), gtk_adjustment_get_value(vadj) - line.y};
}

static gdouble bottom_of(GtkAdjustment *vadj)
{
    return gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj);
}

/* Like `tail -f`: a reader who scrolled a document to its very end, within its last line, and
 * sees it grow wants to see what came, not stay where the end was. A document that fits the
 * window has no end to follow. */
static gboolean reader_is_at_end(GtkTextView *view)
{
    GtkAdjustment *vadj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
    const gdouble bottom = bottom_of(vadj);
    if (bottom <= gtk_adjustment_get_lower(vadj))
        return FALSE;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(gtk_text_view_get_buffer(view), &end);
    GdkRectangle last;
    gtk_text_view_get_iter_location(view, &end, &last);
    return gtk_adjustment_get_value(vadj) >= bottom - std::max(last.height, 1);
}

static void pin_place(VeltoEditor *self)
{
    VeltoEditorPlace *place = self->place;
    if (place->mark == nullptr || self->text_view == nullptr)
        return;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_mark(self->buffer, &at, place->mark);
    GdkRectangle line;
    gtk_text_view_get_iter_location(view, &at, &line);
    /* Not animated: an animation would show the frames on the way. */
    gtk_adjustment_set_value(place->vadj, place->at_end ? bottom_of(place->vadj)
                                                        : line.y + place->into_line);
    gtk_adjustment_set_value(gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view)),
                             self->reload_hscroll);
}

static void on_range_changed(GtkAdjustment *, gpointer data)
{
    pin_place(static_cast<VeltoEditor *>(data));
}

/* Runs right after GTK's first layout of the new text, before its first frame. */
static gboolean pin_place_idle(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->place->pin_id = 0;
    pin_place(self);
    return G_SOURCE_REMOVE;
}

/* Once the reader scrolls, types or clicks, the place is theirs: neither the pin nor the
 * restore may take it back. "event" comes before the handlers of the event's own signal. */
static gboolean on_reader_input(GtkWidget *, GdkEvent *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_KEY_PRESS || type == GDK_SCROLL || type == GDK_BUTTON_PRESS) {
        g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
        velto_editor_release_place(self);
    }
    return FALSE;
}

void velto_editor_hold_place(VeltoEditor *self)
{
    VeltoEditorPlace *place = self->place;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(self->buffer, &at, place->offset);
    place->mark = GTK_TEXT_MARK(g_object_ref(gtk_text_buffer_create_mark(self->buffer, nullptr,
                                                                         &at, TRUE)));
    /* The cursor goes where the reader is, so that nothing showing it takes them away. */
    gtk_text_buffer_place_cursor(self->buffer, &at);
    /* Makes GTK's first layout of the new text the lines around the place, not the top. */
    gtk_text_view_scroll_to_mark(view, place->mark, 0.0, TRUE, 0.0, 0.0);
    /* Cleared by velto_editor_release_place, which velto_editor_free runs. */
    place->pin_id = g_idle_add_full(GTK_PRIORITY_RESIZE - 1, pin_place_idle, self, nullptr);
    place->vadj = GTK_ADJUSTMENT(
        g_object_ref(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(self->text_view))));
    /* This and the input watches are disconnected by velto_editor_release_place. */
    place->range_changed_id =
        g_signal_connect(place->vadj, "changed", G_CALLBACK(on_range_changed), self);
    /* Keys reach the toplevel before any widget in it; the wheel and the pointer reach the
     * text or the scroll bars. */
    std::vector<GtkWidget *> watched = {self->text_view};
    GtkWidget *toplevel = gtk_widget_get_toplevel(self->text_view);
    if (gtk_widget_is_toplevel(toplevel))
        watched.push_back(toplevel);
    GtkWidget *parent = gtk_widget_get_parent(self->text_view);
    if (GTK_IS_SCROLLED_WINDOW(parent)) {
        watched.push_back(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(parent)));
        watched.push_back(gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(parent)));
    }
    for (GtkWidget *widget : watched) {
        if (widget == nullptr)
            continue;
        const gulong id = g_signal_connect(widget, "event", G_CALLBACK(on_reader_input), self);
        place->input_watches.emplace_back(GTK_WIDGET(g_object_ref(widget)), id);
    }
}

void velto_editor_release_place(VeltoEditor *self)
{
    VeltoEditorPlace *place = self->place;
    if (place == nullptr)
        return;
    place->for_restyle = FALSE;
    if (place->mark == nullptr)
        return;
    g_clear_handle_id(&place->pin_id, g_source_remove);
    g_clear_signal_handler(&place->range_changed_id, place->vadj);
    g_clear_object(&place->vadj);
    for (auto &[widget, id] : place->input_watches) {
        velto_editor_disconnect_if_connected(widget, &id);
        g_object_unref(widget);
    }
    place->input_watches.clear();
    if (GtkTextBuffer *buffer = gtk_text_mark_get_buffer(place->mark))
        gtk_text_buffer_delete_mark(buffer, place->mark);
    g_clear_object(&place->mark);
}

/* GTK's layout of the text is done: the held place is where it belongs for good. */
static gboolean settle_held_place(gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    self->scroll_restore_id = 0;
    pin_place(self);
    velto_editor_release_place(self);
    return G_SOURCE_REMOVE;
}

void velto_editor_hold_place_at(VeltoEditor *self, gint offset, gdouble into_line)
{
    if (self == nullptr || self->text_view == nullptr || self->buffer == nullptr)
        return;
    g_clear_handle_id(&self->scroll_restore_id, g_source_remove);
    velto_editor_release_place(self);
    self->place->offset = offset;
    self->place->into_line = into_line;
    self->reload_hscroll = 0.0;
    velto_editor_hold_place(self);
    /* Where the restore of a reload runs too: after every idle of GTK's layout. */
    /* Cleared by velto_editor_free. */
    self->scroll_restore_id = g_idle_add_full(G_PRIORITY_LOW, settle_held_place, self, nullptr);
}

VeltoEditorPlace *velto_editor_place_new(void)
{
    return new VeltoEditorPlace{};
}

void velto_editor_place_free(VeltoEditorPlace *place)
{
    delete place;
}

void velto_editor_remember_place(VeltoEditor *self)
{
    if (self->text_view == nullptr)
        return;
    const VeltoTopPlace top = velto_editor_top_place(GTK_TEXT_VIEW(self->text_view));
    self->place->offset = top.offset;
    self->place->into_line = top.into_line;
    self->place->at_end = reader_is_at_end(GTK_TEXT_VIEW(self->text_view));
}

gboolean velto_editor_place_follows_end(VeltoEditor *self)
{
    return self->place->at_end;
}

gint velto_editor_remembered_offset(VeltoEditor *self)
{
    return self->place->offset;
}

gboolean velto_editor_place_is_held(VeltoEditor *self)
{
    return self->place != nullptr && self->place->mark != nullptr;
}

static void remember_place_and_column(VeltoEditor *self)
{
    velto_editor_remember_place(self);
    self->reload_hscroll = gtk_adjustment_get_value(
        gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(self->text_view)));
}

void velto_editor_remember_place_for_restyle(VeltoEditor *self)
{
    remember_place_and_column(self);
    self->place->for_restyle = TRUE;
}

void velto_editor_keep_place(VeltoEditor *self)
{
    /* A render to come or a place held already decides where the reader ends up. */
    if (self == nullptr || self->text_view == nullptr || self->buffer == nullptr ||
        self->markdown_idle_id != 0 || self->preserve_scroll || velto_editor_place_is_held(self))
        return;
    remember_place_and_column(self);
    velto_editor_hold_place(self);
}

gboolean velto_editor_place_kept_for_restyle(VeltoEditor *self)
{
    return self->place != nullptr && self->place->for_restyle;
}
