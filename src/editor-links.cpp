// SPDX-License-Identifier: GPL-3.0-or-later
/* Links: following them and the pointer over them. */
#include <cstring>
#include <sys/stat.h>

#include <glib/gstdio.h>

#include "app.h"
#include "editor-private.h"
#include "markdown.h"
#include "report.h"

namespace {

/* Files a link opens in this window instead of handing them to the desktop. */
constexpr const gchar *kDocumentExtensions[] = {".md", ".markdown", ".mdown", ".mkd", ".txt"};

constexpr gchar kLinkHandlerKey[] = "orvane-link-handler";

// Allocated with new for each registration and owned by the text view's object data, which frees
// it through free_link_handler. The data pointer inside stays the caller's and is not freed here.
struct LinkHandler {
    VeltoEditorLinkFunc func;
    gpointer data;
};

void free_link_handler(gpointer handler)
{
    delete static_cast<LinkHandler *>(handler);
}

} // namespace

// Storing under the same key drops the previous handler, and GLib then runs free_link_handler on
// it, so a second call replaces the first without a leak. A null func stores NULL, which removes
// the entry; links to documents then go to velto_app_open_file again.
void velto_editor_set_link_handler(VeltoEditor *self, VeltoEditorLinkFunc func, gpointer user_data)
{
    if (self == nullptr || self->text_view == nullptr)
        return;
    g_object_set_data_full(G_OBJECT(self->text_view), kLinkHandlerKey,
                           func != nullptr ? new LinkHandler{func, user_data} : nullptr,
                           free_link_handler);
}

/* Gives the owner the followed link; FALSE when it has not asked for them. */
static gboolean tell_link_handler(VeltoEditor *self, const gchar *document, const gchar *fragment)
{
    const auto *handler = self->text_view != nullptr
                              ? static_cast<const LinkHandler *>(
                                    g_object_get_data(G_OBJECT(self->text_view), kLinkHandlerKey))
                              : nullptr;
    if (handler == nullptr)
        return FALSE;
    // A NULL document stands for the one already shown, as follow_fragment_link passes it. The
    // TRUE returned below says only that a handler was called, not what it did with the link.
    handler->func(self, document, fragment, handler->data);
    return TRUE;
}

// Pointer events count from the corner of the visible text area, while iterators are found in
// buffer coordinates, which include the scroll offset. Without the conversion a scrolled view
// would look up the wrong line.
static void iter_at_pointer(GtkWidget *widget, gdouble x, gdouble y, GtkTextIter *iter)
{
    auto *view = GTK_TEXT_VIEW(widget);
    gint buffer_x = 0;
    gint buffer_y = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, static_cast<gint>(x),
                                          static_cast<gint>(y), &buffer_x, &buffer_y);
    gtk_text_view_get_iter_at_location(view, iter, buffer_x, buffer_y);
}

// The URL hangs on the tag as object data, so tags that only style the text are passed over. The
// first non-empty URL ends the loop. The result is a copy the caller must free; g_slist_free
// releases just the list, as the tags still belong to the buffer.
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
    // Tries the position itself, then one character back, then one forward. For a link on
    // characters 10 to 13, position 14 is caught by the step back and position 9 by the step
    // forward. A step that fails at either end of the buffer skips its lookup.
    GtkTextIter probe = *at;
    *out_url = get_url_from_iter_tags(&probe);
    if (*out_url == nullptr && gtk_text_iter_backward_char(&probe))
        *out_url = get_url_from_iter_tags(&probe);
    // The step back moved the probe, so it has to start from the original position again;
    // otherwise the step forward would only return to where the search began.
    probe = *at;
    if (*out_url == nullptr && gtk_text_iter_forward_char(&probe))
        *out_url = get_url_from_iter_tags(&probe);
    return *out_url != nullptr;
}

// The caller owns the returned string and frees it with g_free; NULL means no link at or beside
// the position.
gchar *velto_editor_link_at(const GtkTextIter *at)
{
    gchar *url = nullptr;
    return get_link_url_at_iter(at, &url) ? url : nullptr;
}

void velto_editor_show_heading_mark(VeltoEditor *self, GtkTextMark *mark)
{
    if (self == nullptr || self->text_view == nullptr || self->buffer == nullptr)
        return;
    GtkTextIter target;
    if (mark != nullptr)
        gtk_text_buffer_get_iter_at_mark(self->buffer, &target, mark);
    else
        gtk_text_buffer_get_start_iter(self->buffer, &target);
    gtk_text_buffer_place_cursor(self->buffer, &target);
    /* A mark waits for the layout of its line; an iterator does not, and the top needs none. */
    if (mark != nullptr)
        gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(self->text_view), mark, VELTO_EDITOR_SCROLL_MARGIN,
                                     FALSE, 0.0, 0.0);
    else
        gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(self->text_view), &target,
                                     VELTO_EDITOR_SCROLL_MARGIN, FALSE, 0.0, 0.0);
}

/* The mark of the heading `fragment` names; NULL for the top ("") and for no heading. */
static GtkTextMark *heading_mark(VeltoEditor *self, const gchar *fragment, gboolean *found)
{
    *found = TRUE;
    if (*fragment == '\0')
        return nullptr;
    GtkTextMark *mark = nullptr;
    if (self->buffer != nullptr) {
        /* A footnote's link, or the link back from it, goes to the note's own mark first. */
        g_autofree gchar *note = markdown_note_mark_name(fragment);
        if (note != nullptr)
            mark = gtk_text_buffer_get_mark(self->buffer, note);
        if (mark == nullptr) {
            g_autofree gchar *name = markdown_anchor_mark_name(fragment);
            mark = gtk_text_buffer_get_mark(self->buffer, name);
        }
    }
    *found = mark != nullptr;
    return mark;
}

static void follow_fragment_link(VeltoEditor *self, const gchar *target)
{
    const gchar *after_hash = target + 1;
    g_autofree gchar *fragment = g_strndup(after_hash, strcspn(after_hash, " \t"));
    gboolean found = FALSE;
    GtkTextMark *mark = heading_mark(self, fragment, &found);
    if (!found) {
        g_autofree gchar *quoted = velto_report_excerpt(target);
        velto_report("Anchor not found: '%s'\n", quoted);
        return;
    }
    /* Told while the view still shows where the reader was. */
    tell_link_handler(self, nullptr, fragment);
    velto_editor_show_heading_mark(self, mark);
}

static void show_uri(GtkWidget *view, const gchar *uri)
{
    GtkWidget *toplevel = gtk_widget_get_toplevel(view);
    GtkWindow *parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    g_autoptr(GError) error = nullptr;
    if (!gtk_show_uri_on_window(parent, uri, GDK_CURRENT_TIME, &error) && error != nullptr)
        velto_report("Failed to open link '%s': %s\n", uri, error->message);
}

/* The file a target without a scheme names: its path part, percent-decoded, taken from the
 * document's directory unless it is absolute. */
static gchar *local_target_path(VeltoEditor *self, const gchar *target)
{
    // Cut before decoding, so that an escaped "%23" in a file name is not taken for the start of a
    // fragment. "My%20Notes.md?x#top" becomes "My%20Notes.md" and then "My Notes.md".
    g_autofree gchar *written = g_strndup(target, strcspn(target, "#?"));
    g_autofree gchar *decoded = g_uri_unescape_string(written, nullptr);
    // Decoding yields NULL for a malformed escape, and the path part is empty for a target such as
    // "?x". The caller handles NULL like a file that does not exist.
    if (decoded == nullptr || *decoded == '\0')
        return nullptr;
    if (g_path_is_absolute(decoded))
        return g_canonicalize_filename(decoded, nullptr);
    // From a document at /a/b/index.md, "../c.md" resolves to /a/c.md. With no current document
    // the working directory serves as the base.
    const gchar *document = velto_app_get_current_path(self->app);
    g_autofree gchar *dir = document != nullptr && *document != '\0'
                                ? g_path_get_dirname(document)
                                : g_get_current_dir();
    return g_canonicalize_filename(decoded, dir);
}

/* Markdown or plain text: by its name, or else by what it holds. */
static gboolean is_readable_document(const gchar *path)
{
    // Lower-cased so that "README.MD" matches too. A match by name returns before the file query
    // below, which blocks while it reads from disk.
    g_autofree gchar *name = g_utf8_strdown(path, -1);
    for (const gchar *extension : kDocumentExtensions) {
        if (g_str_has_suffix(name, extension))
            return TRUE;
    }
    g_autoptr(GFile) file = g_file_new_for_path(path);
    g_autoptr(GFileInfo) info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                                  G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    const gchar *type = info != nullptr ? g_file_info_get_content_type(info) : nullptr;
    // Types derived from text/plain count as well, not just that exact type.
    return type != nullptr && g_content_type_is_a(type, "text/plain");
}

/* The heading part of a target, decoded; NULL when it names none. */
static gchar *target_fragment(const gchar *target)
{
    const gchar *hash = strchr(target, '#');
    if (hash == nullptr || hash[1] == '\0')
        return nullptr;
    // An escape that cannot be decoded leaves the fragment as written instead of losing it. In
    // both cases the caller frees the string.
    gchar *decoded = g_uri_unescape_string(hash + 1, nullptr);
    return decoded != nullptr ? decoded : g_strdup(hash + 1);
}

/* What a target names on this computer decides where it goes: a regular file, a real folder,
 * or nothing the viewer may hand on. */
enum class LocalKind { Missing, Document, File, Folder, Other };

static LocalKind local_kind(const gchar *path)
{
    GStatBuf st;
    /* A link that leads nowhere (a loop, a dangling link) names no document either. */
    if (path == nullptr || g_stat(path, &st) != 0)
        return LocalKind::Missing;
    if (S_ISDIR(st.st_mode))
        return LocalKind::Folder;
    if (!S_ISREG(st.st_mode))
        return LocalKind::Other;
    return is_readable_document(path) ? LocalKind::Document : LocalKind::File;
}

/* Whether a target without a scheme is meant as a file even when nothing has that name: a
 * document's name, or a path that says where it starts. Anything else that names nothing here
 * is a host name, as it always was. */
static gboolean names_a_file(const gchar *target)
{
    g_autofree gchar *written = g_strndup(target, strcspn(target, "#?"));
    g_autofree gchar *name = g_utf8_strdown(written, -1);
    for (const gchar *extension : kDocumentExtensions) {
        if (g_str_has_suffix(name, extension))
            return TRUE;
    }
    return g_str_has_prefix(written, "/") || g_str_has_prefix(written, "./") ||
           g_str_has_prefix(written, "../");
}

/* Hands a local file or folder to the desktop, or says why it does not. */
static void show_local(GtkWidget *view, const gchar *path, LocalKind kind, const gchar *uri)
{
    g_autofree gchar *shown = g_filename_display_name(path);
    g_autofree gchar *quoted = velto_report_excerpt(shown);
    if (kind == LocalKind::Missing)
        velto_report("No such document: %s\n", quoted);
    else if (kind == LocalKind::Other)
        velto_report("Cannot open %s: not a regular file\n", quoted);
    else
        show_uri(view, uri);
}

/* A target without a scheme is a file of the document's own when one exists by that name, or
 * when it is written as one; a host name otherwise. */
static void follow_local_link(VeltoEditor *self, GtkWidget *view, const gchar *target)
{
    g_autofree gchar *path = local_target_path(self, target);
    GStatBuf st;
    /* An escape that decodes to nothing a path can hold (a NUL) names no file. */
    if (path == nullptr && strchr(target, '%') != nullptr) {
        g_autofree gchar *quoted = velto_report_excerpt(target);
        velto_report("No such document: %s\n", quoted);
        return;
    }
    if (path == nullptr || (g_lstat(path, &st) != 0 && !names_a_file(target))) {
        g_autofree gchar *uri = g_strdup_printf("https://%s", target);
        show_uri(view, uri);
        return;
    }
    const LocalKind kind = local_kind(path);
    if (kind == LocalKind::Document) {
        g_autofree gchar *fragment = target_fragment(target);
        if (!tell_link_handler(self, path, fragment))
            velto_app_open_file(self->app, path);
        return;
    }
    g_autofree gchar *uri = g_filename_to_uri(path, nullptr, nullptr);
    show_local(view, path, kind, uri);
}

/* A file:// link is a file of this computer's or it is refused: handed to the desktop, one
 * naming another host would be read as a local path. */
static void follow_file_uri(GtkWidget *view, const gchar *target)
{
    g_autofree gchar *host = nullptr;
    g_autofree gchar *path = g_filename_from_uri(target, &host, nullptr);
    if (host != nullptr && *host != '\0' && g_ascii_strcasecmp(host, "localhost") != 0) {
        g_autofree gchar *quoted = velto_report_excerpt(target);
        velto_report("Cannot open %s: the file is on another computer\n", quoted);
        return;
    }
    if (path == nullptr) {
        g_autofree gchar *quoted = velto_report_excerpt(target);
        velto_report("No such document: %s\n", quoted);
        return;
    }
    show_local(view, path, local_kind(path), target);
}

void velto_editor_follow_link(VeltoEditor *self, const gchar *target)
{
    if (self == nullptr || self->text_view == nullptr || target == nullptr || *target == '\0')
        return;
    g_autofree gchar *scheme = g_uri_parse_scheme(target);
    if (target[0] == '#')
        follow_fragment_link(self, target);
    else if (scheme == nullptr)
        follow_local_link(self, self->text_view, target);
    else if (g_ascii_strcasecmp(scheme, "file") == 0)
        follow_file_uri(self->text_view, target);
    else
        show_uri(self->text_view, target);
}

static gboolean on_button_release(GtkWidget *widget, GdkEventButton *event, gpointer data)
{
    auto *self = static_cast<VeltoEditor *>(data);
    if (event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    GtkTextIter iter;
    iter_at_pointer(widget, event->x, event->y, &iter);
    // A copy of the tag's URL, so it stays valid even if following the link replaces the text and
    // its tags.
    g_autofree gchar *target = nullptr;
    if (self->buffer == nullptr || !get_link_url_at_iter(&iter, &target))
        return FALSE;
    velto_editor_follow_link(self, target);
    // TRUE ends the handling of this release; releases away from a link return FALSE and reach the
    // text view as usual.
    return TRUE;
}

static void set_link_cursor(VeltoEditor *self, gboolean active)
{
    if (self->text_view == nullptr)
        return;
    GdkWindow *window = gtk_text_view_get_window(GTK_TEXT_VIEW(self->text_view),
                                                 GTK_TEXT_WINDOW_TEXT);
    // The text window does not exist until the view is realized.
    if (window == nullptr)
        return;
    if (!active) {
        // A null cursor makes the window use its parent's cursor again.
        gdk_window_set_cursor(window, nullptr);
        return;
    }
    GdkDisplay *display = gdk_window_get_display(window);
    g_autoptr(GdkCursor) cursor = gdk_cursor_new_from_name(display, "pointer");
    // Cursor themes may lack the "pointer" name, so the built-in hand stands in. The window keeps
    // its own reference, which lets the local one go at the end of the scope.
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
    // Uses the same lookup as a click, so the hand appears exactly where a click would follow a
    // link. The URL itself is not needed here and is freed on return.
    set_link_cursor(self, self->buffer != nullptr && get_link_url_at_iter(&iter, &target));
    return FALSE;
}

static gboolean on_leave_notify(GtkWidget *widget, GdkEventCrossing *, gpointer)
{
    // No more motion events arrive once the pointer has left, so the hand would otherwise stay set
    // on the window.
    GdkWindow *window = gtk_text_view_get_window(GTK_TEXT_VIEW(widget), GTK_TEXT_WINDOW_TEXT);
    if (window != nullptr)
        gdk_window_set_cursor(window, nullptr);
    return FALSE;
}

void velto_editor_connect_link_handlers(VeltoEditor *self)
{
    gtk_widget_add_events(self->text_view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK |
                                               GDK_LEAVE_NOTIFY_MASK);
    /* The view's handlers with the record go in velto_editor_free (disconnect by data). */
    g_signal_connect(self->text_view, "button-release-event", G_CALLBACK(on_button_release), self);
    g_signal_connect(self->text_view, "motion-notify-event", G_CALLBACK(on_motion_notify), self);
    g_signal_connect(self->text_view, "leave-notify-event", G_CALLBACK(on_leave_notify), self);
    velto_editor_connect_link_focus(self);
    velto_editor_connect_document_accessible(self);
}
