/* Links: following them and the pointer over them. */
#include <cstring>

#include "editor-private.h"
#include "markdown.h"

namespace {

/* Bring a link target into view with a fifth of the visible area around it. */
constexpr gdouble kAnchorWithinMargin = 0.2;

} // namespace

static void iter_at_pointer(GtkWidget *widget, gdouble x, gdouble y, GtkTextIter *iter)
{
    auto *view = GTK_TEXT_VIEW(widget);
    gint buffer_x = 0;
    gint buffer_y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, static_cast<gint>(x),
                                          static_cast<gint>(y), &buffer_x, &buffer_y);
    gtk_text_view_get_iter_at_location(view, iter, buffer_x, buffer_y);
}

static gchar *get_url_from_iter_tags(const GtkTextIter *iter)
{
    GSList *tags = gtk_text_iter_get_tags(iter);
    gchar *url = nullptr;
    for (GSList *l = tags; l != nullptr && url == nullptr; l = l->next) {
        auto *target = static_cast<const gchar *>(g_object_get_data(G_OBJECT(l->data),
                                                                    ORVANE_LINK_URL_DATA));
        if (target != nullptr && *target != '\0')
            url = g_strdup(target);
    }
    g_slist_free(tags);
    return url;
}

/* The pointer often lands on the character just beside a link's edge; that still counts. */
static gboolean get_link_url_at_iter(const GtkTextIter *at, gchar **out_url)
{
    GtkTextIter probe = *at;
    *out_url = get_url_from_iter_tags(&probe);
    if (*out_url == nullptr && gtk_text_iter_backward_char(&probe))
        *out_url = get_url_from_iter_tags(&probe);
    probe = *at;
    if (*out_url == nullptr && gtk_text_iter_forward_char(&probe))
        *out_url = get_url_from_iter_tags(&probe);
    return *out_url != nullptr;
}

static gboolean scroll_to_markdown_anchor(VeltoEditor *self, const gchar *fragment)
{
    if (self->text_view == nullptr || self->buffer == nullptr)
        return FALSE;
    auto *view = GTK_TEXT_VIEW(self->text_view);
    GtkTextIter target;
    if (*fragment == '\0') {
        gtk_text_buffer_get_start_iter(self->buffer, &target);
        gtk_text_buffer_place_cursor(self->buffer, &target);
        gtk_text_view_scroll_to_iter(view, &target, kAnchorWithinMargin, FALSE, 0.0, 0.0);
        return TRUE;
    }
    g_autofree gchar *name = markdown_anchor_mark_name(fragment);
    GtkTextMark *mark = gtk_text_buffer_get_mark(self->buffer, name);
    if (mark == nullptr)
        return FALSE;
    gtk_text_buffer_get_iter_at_mark(self->buffer, &target, mark);
    gtk_text_buffer_place_cursor(self->buffer, &target);
    gtk_text_view_scroll_to_mark(view, mark, kAnchorWithinMargin, FALSE, 0.0, 0.0);
    return TRUE;
}

static void follow_fragment_link(VeltoEditor *self, const gchar *target)
{
    const gchar *after_hash = target + 1;
    g_autofree gchar *fragment = g_strndup(after_hash, strcspn(after_hash, " \t"));
    if (!scroll_to_markdown_anchor(self, fragment))
        g_printerr("Anchor not found: '%s'\n", target);
}

static void open_external_link(GtkWidget *view, const gchar *target)
{
    g_autofree gchar *scheme = g_uri_parse_scheme(target);
    g_autofree gchar *uri =
        scheme != nullptr ? g_strdup(target) : g_strdup_printf("https://%s", target);
    GtkWidget *toplevel = gtk_widget_get_toplevel(view);
    GtkWindow *parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    g_autoptr(GError) error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error) && error != nullptr)
        g_printerr("Failed to open link '%s': %s\n", uri, error->message);
}

static gboolean on_button_release(GtkWidget *widget, GdkEventButton *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    GtkTextIter iter;
    iter_at_pointer(widget, event->x, event->y, &iter);
    g_autofree gchar *target = nullptr;
    if (self->buffer == nullptr || !get_link_url_at_iter(&iter, &target))
        return FALSE;
    if (target[0] == '#')
        follow_fragment_link(self, target);
    else
        open_external_link(widget, target);
    return TRUE;
}

static void set_link_cursor(VeltoEditor *self, gboolean active)
{
    if (self->text_view == nullptr)
        return;
    GdkWindow *window = gtk_text_view_get_window(GTK_TEXT_VIEW(self->text_view),
                                                 GTK_TEXT_WINDOW_TEXT);
    if (window == nullptr)
        return;
    if (!active) {
        gdk_window_set_cursor(window, nullptr);
        return;
    }
    GdkDisplay *display = gdk_window_get_display(window);
    g_autoptr(GdkCursor) cursor = gdk_cursor_new_from_name(display, "pointer");
    if (cursor == nullptr)
        cursor = gdk_cursor_new_for_display(display, GDK_HAND2);
    gdk_window_set_cursor(window, cursor);
}

static gboolean on_motion_notify(GtkWidget *widget, GdkEventMotion *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    GtkTextIter iter;
    iter_at_pointer(widget, event->x, event->y, &iter);
    g_autofree gchar *target = nullptr;
    set_link_cursor(self, self->buffer != nullptr && get_link_url_at_iter(&iter, &target));
    return FALSE;
}

static gboolean on_leave_notify(GtkWidget *widget, GdkEventCrossing *, gpointer)
{
    GdkWindow *window = gtk_text_view_get_window(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_TEXT);
    if (window != nullptr)
        gdk_window_set_cursor(window, nullptr);
    return FALSE;
}

void connect_link_handlers(VeltoEditor *self)
{
    gtk_widget_add_events(self->text_view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK |
                                               GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(self->text_view, "button-release-event", G_CALLBACK(on_button_release), self);
    g_signal_connect(self->text_view, "motion-notify-event", G_CALLBACK(on_motion_notify), self);
    g_signal_connect(self->text_view, "leave-notify-event", G_CALLBACK(on_leave_notify), self);
}
