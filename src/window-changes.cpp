// SPDX-License-Identifier: GPL-3.0-or-later
/* The notice over the view: how much a reload changed, and the failures a reader must hear of. */
#include "window.h"
#include "window-private.h"

#include <algorithm>

#include "editor.h"
#include "markdown.h"
#include "reading_state.h"
#include "report.h"

namespace {

/* Long enough to read three words, short enough to be gone before the reader looks again. */
constexpr guint kNoticeSeconds = 2;
constexpr guint kFailureSeconds = 6;
constexpr gchar kNoticeXData[] = "orvane-notice-x";
/* Room left between a long notice and the sides of the view. */
constexpr gint kNoticeMargin = 16;

} // namespace

static void show_failure(const gchar *line, gpointer data);
static void centre_notice(GtkWidget *text_view, GdkRectangle *, gpointer data);

void velto_window_setup_change_marks(VeltoWindow *self)
{
    self->notice = new VeltoNotice{};
    /* Unset by velto_window_free_change_marks. */
    velto_report_set_sink(show_failure, self);
    markdown_set_join_wrapped_lines(
        self->editor->buffer, reading_state_get_choice(self->positions, READING_CHOICE_JOIN_LINES));
    velto_editor_set_mark_changes(
        self->editor, reading_state_get_choice(self->positions, READING_CHOICE_MARK_CHANGES));
}

void velto_window_free_change_marks(VeltoWindow *self)
{
    velto_report_set_sink(nullptr, nullptr);
    VeltoNotice *notice = self->notice;
    if (notice == nullptr)
        return;
    g_clear_handle_id(&notice->hide_id, g_source_remove);
    if (self->editor != nullptr && self->editor->text_view != nullptr)
        g_signal_handlers_disconnect_by_func(self->editor->text_view,
                                             reinterpret_cast<gpointer>(centre_notice), self);
    if (notice->revealer != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(notice->revealer),
                                     reinterpret_cast<gpointer *>(&notice->revealer));
    delete notice;
    self->notice = nullptr;
}

static gboolean hide_notice(gpointer data)
{
    auto *self = static_cast<VeltoWindow *>(data);
    self->notice->hide_id = 0;
    if (self->notice->revealer != nullptr)
        gtk_revealer_set_reveal_child(GTK_REVEALER(self->notice->revealer), FALSE);
    return G_SOURCE_REMOVE;
}

/* The notice floats over the top of the view, centred: it takes no height, so the page does not
 * move when it comes and goes. The view gives a floating child no more than its minimum size,
 * which for a label that wraps is a word wide: its width is asked for outright, as wide as its
 * text or the view allows. GTK lays the view out again whenever a child moves or changes its
 * request, so both change only when they differ. */
static void centre_notice(GtkWidget *text_view, GdkRectangle *, gpointer data)
{
    GtkWidget *notice = static_cast<VeltoWindow *>(data)->notice->revealer;
    if (notice == nullptr)
        return;
    GtkWidget *label = gtk_bin_get_child(GTK_BIN(notice));
    const gint room = gtk_widget_get_allocated_width(text_view) - 2 * kNoticeMargin;
    /* A request no wider than the text leaves the natural width the text's own. */
    gint requested = 0;
    gtk_widget_get_size_request(label, &requested, nullptr);
    gint natural = 0;
    gtk_widget_get_preferred_width(label, nullptr, &natural);
    const gint width = std::max(1, std::min(natural, room));
    if (width != requested)
        gtk_widget_set_size_request(label, width, -1);
    const gint x = std::max(0, (gtk_widget_get_allocated_width(text_view) - width) / 2);
    /* Stored one up, so that no data at all reads as a position never set. */
    const gint placed = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(notice), kNoticeXData)) - 1;
    if (placed == x)
        return;
    g_object_set_data(G_OBJECT(notice), kNoticeXData, GINT_TO_POINTER(x + 1));
    gtk_text_view_move_child(GTK_TEXT_VIEW(text_view), notice, x, 0);
}

/* Made the first time there is something to tell, so the window at rest is as it always was. */
static GtkWidget *notice_widget(VeltoWindow *self)
{
    VeltoNotice *notice = self->notice;
    if (notice->revealer != nullptr)
        return notice->revealer;
    GtkWidget *text_view = self->editor->text_view;
    notice->revealer = gtk_revealer_new();
    gtk_revealer_set_transition_type(GTK_REVEALER(notice->revealer),
                                     GTK_REVEALER_TRANSITION_TYPE_CROSSFADE);
    /* It goes with the view, which may go before the record does. */
    g_object_add_weak_pointer(G_OBJECT(notice->revealer),
                              reinterpret_cast<gpointer *>(&notice->revealer));
    GtkWidget *label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "orvane-notice");
    /* A screen reader tells a notification as it appears. */
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
    gtk_container_add(GTK_CONTAINER(notice->revealer), label);
    gtk_widget_show(label);
    gtk_widget_show(notice->revealer);
    gtk_text_view_add_child_in_window(GTK_TEXT_VIEW(text_view), notice->revealer,
                                      GTK_TEXT_WINDOW_WIDGET, 0, 0);
    /* Disconnected by velto_window_free_change_marks. */
    g_signal_connect(text_view, "size-allocate", G_CALLBACK(centre_notice), self);
    return notice->revealer;
}

void velto_window_show_notice(VeltoWindow *self, const gchar *text, guint seconds)
{
    if (self == nullptr || self->notice == nullptr || self->editor == nullptr ||
        self->editor->text_view == nullptr)
        return;
    GtkWidget *notice = notice_widget(self);
    GtkWidget *label = gtk_bin_get_child(GTK_BIN(notice));
    gtk_label_set_text(GTK_LABEL(label), text);
    /* Measured afresh: a shorter text must not keep the width of the one before. */
    gtk_widget_set_size_request(label, -1, -1);
    atk_object_set_name(gtk_widget_get_accessible(label), text);
    centre_notice(self->editor->text_view, nullptr, self);
    gtk_revealer_set_reveal_child(GTK_REVEALER(notice), TRUE);
    g_clear_handle_id(&self->notice->hide_id, g_source_remove);
    /* Cleared by velto_window_free_change_marks. */
    self->notice->hide_id = g_timeout_add_seconds(seconds, hide_notice, self);
}

/* A failure stays up long enough to read a path. */
static void show_failure(const gchar *line, gpointer data)
{
    velto_window_show_notice(static_cast<VeltoWindow *>(data), line, kFailureSeconds);
}

void velto_window_announce_changes(VeltoWindow *self)
{
    const gint count = velto_editor_take_new_changes(self->editor);
    if (count <= 0)
        return;
    g_autofree gchar *text = g_strdup_printf(count == 1 ? "%d change" : "%d changes", count);
    velto_window_show_notice(self, text, kNoticeSeconds);
}
