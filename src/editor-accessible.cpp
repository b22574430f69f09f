// SPDX-License-Identifier: GPL-3.0-or-later
/* The document as a screen reader meets it: its links through the hypertext interface, each
 * one followed as Enter follows it, and every heading's level among the attributes of its text.
 * Everything else is GTK's own text view accessible. */
#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <vector>

#include "editor-private.h"
#include "markdown.h"

namespace {

/* On the view: the record whose links its accessible follows, while both live. */
constexpr gchar kEditorData[] = "orvane-accessible-editor";

/* A heading's level goes where Orca reads it in a text: "paragraph-style" is among the
 * attributes its formatting command says by default, and LibreOffice names its headings there
 * the same way ("Heading 2"). Orca takes the heading role only from an object of its own, which
 * a line of a text view is not: objects beside the text would be read twice over in a flat
 * review, and never while the caret goes through the text. */
constexpr gchar kHeadingAttribute[] = "paragraph-style";

} // namespace

/* ---- One link ---- */

struct OrvaneDocumentLink {
    AtkHyperlink parent;
    AtkObject *document; /* borrowed; NULL once the render that made the link is gone */
    gint index;
    gint start;
    gint end;
};
struct OrvaneDocumentLinkClass {
    AtkHyperlinkClass parent_class;
};

struct OrvaneTextViewAccessible {
    GtkTextViewAccessible parent;
    /* The links handed out since the last render, by index; NULL where none was asked for. */
    std::vector<OrvaneDocumentLink *> *made;
    GtkTextBuffer *buffer; /* the view's, whose signals it follows; a reference */
};
struct OrvaneTextViewAccessibleClass {
    GtkTextViewAccessibleClass parent_class;
};

static void orvane_document_link_action_init(AtkActionIface *iface);
static void orvane_text_view_accessible_hypertext_init(AtkHypertextIface *iface);
static void orvane_text_view_accessible_text_init(AtkTextIface *iface);

G_DEFINE_TYPE_WITH_CODE(OrvaneDocumentLink, orvane_document_link, ATK_TYPE_HYPERLINK,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, orvane_document_link_action_init))
G_DEFINE_TYPE_WITH_CODE(OrvaneTextViewAccessible, orvane_text_view_accessible,
                        GTK_TYPE_TEXT_VIEW_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_HYPERTEXT,
                                              orvane_text_view_accessible_hypertext_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT,
                                                  orvane_text_view_accessible_text_init))

static AtkTextIface *parent_text_iface = nullptr;

static GtkTextBuffer *buffer_of(gpointer accessible)
{
    GtkWidget *view = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    return view != nullptr ? gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)) : nullptr;
}

static const std::vector<OrvaneRenderedLink> &links_of(gpointer accessible)
{
    static const std::vector<OrvaneRenderedLink> none;
    GtkTextBuffer *buffer = buffer_of(accessible);
    return buffer != nullptr ? markdown_rendered_links(buffer) : none;
}

static const OrvaneRenderedLink *rendered_link(OrvaneDocumentLink *link)
{
    if (link->document == nullptr)
        return nullptr;
    const auto &links = links_of(link->document);
    return link->index < static_cast<gint>(links.size()) ? &links[link->index] : nullptr;
}

static gchar *orvane_document_link_get_uri(AtkHyperlink *hyperlink, gint i)
{
    const OrvaneRenderedLink *link = rendered_link(reinterpret_cast<OrvaneDocumentLink *>(hyperlink));
    return g_strdup(i == 0 && link != nullptr ? link->target : "");
}

static AtkObject *orvane_document_link_get_object(AtkHyperlink *hyperlink, gint i)
{
    return i == 0 ? reinterpret_cast<OrvaneDocumentLink *>(hyperlink)->document : nullptr;
}

static gint orvane_document_link_get_start_index(AtkHyperlink *hyperlink)
{
    return reinterpret_cast<OrvaneDocumentLink *>(hyperlink)->start;
}

static gint orvane_document_link_get_end_index(AtkHyperlink *hyperlink)
{
    return reinterpret_cast<OrvaneDocumentLink *>(hyperlink)->end;
}

static gboolean orvane_document_link_is_valid(AtkHyperlink *hyperlink)
{
    return rendered_link(reinterpret_cast<OrvaneDocumentLink *>(hyperlink)) != nullptr;
}

static gint orvane_document_link_get_n_anchors(AtkHyperlink *)
{
    return 1;
}

static void orvane_document_link_class_init(OrvaneDocumentLinkClass *klass)
{
    AtkHyperlinkClass *link_class = ATK_HYPERLINK_CLASS(klass);
    link_class->get_uri = orvane_document_link_get_uri;
    link_class->get_object = orvane_document_link_get_object;
    link_class->get_start_index = orvane_document_link_get_start_index;
    link_class->get_end_index = orvane_document_link_get_end_index;
    link_class->is_valid = orvane_document_link_is_valid;
    link_class->get_n_anchors = orvane_document_link_get_n_anchors;
}

static void orvane_document_link_init(OrvaneDocumentLink *) {}

/* The one action, named as the screen reader's own click command looks for it. */
static gboolean orvane_document_link_do_action(AtkAction *action, gint i)
{
    auto *link = reinterpret_cast<OrvaneDocumentLink *>(action);
    const OrvaneRenderedLink *rendered = rendered_link(link);
    GtkWidget *view = rendered != nullptr
                          ? gtk_accessible_get_widget(GTK_ACCESSIBLE(link->document))
                          : nullptr;
    auto *editor = view != nullptr
                       ? static_cast<VeltoEditor *>(g_object_get_data(G_OBJECT(view), kEditorData))
                       : nullptr;
    if (i != 0 || editor == nullptr || !gtk_widget_is_sensitive(view))
        return FALSE;
    /* Following it may render another document, and the target goes with this render. */
    g_autofree gchar *target = g_strdup(rendered->target);
    velto_editor_follow_link(editor, target);
    return TRUE;
}

static gint orvane_document_link_get_n_actions(AtkAction *)
{
    return 1;
}

static const gchar *orvane_document_link_get_name(AtkAction *, gint i)
{
    return i == 0 ? "click" : nullptr;
}

/* What the bridge lists among the actions of the link: without it a reader sees no name. */
static const gchar *orvane_document_link_get_localized_name(AtkAction *, gint i)
{
    return i == 0 ? "Click" : nullptr;
}

static const gchar *orvane_document_link_get_description(AtkAction *, gint i)
{
    return i == 0 ? "Follows the link" : nullptr;
}

static void orvane_document_link_action_init(AtkActionIface *iface)
{
    iface->do_action = orvane_document_link_do_action;
    iface->get_n_actions = orvane_document_link_get_n_actions;
    iface->get_name = orvane_document_link_get_name;
    iface->get_localized_name = orvane_document_link_get_localized_name;
    iface->get_description = orvane_document_link_get_description;
}

/* ---- The document's links ---- */

/* The index of the link over `offset`; -1 off every link. */
static gint link_index_at(const std::vector<OrvaneRenderedLink> &links, gint offset)
{
    auto after = std::upper_bound(links.begin(), links.end(), offset,
                                  [](gint at, const OrvaneRenderedLink &link) {
                                      return at < link.start;
                                  });
    if (after == links.begin() || offset >= std::prev(after)->end)
        return -1;
    return static_cast<gint>(std::prev(after) - links.begin());
}

/* A render brings the view a new buffer (and the view's end empties the last one): the links
 * handed out before say they are gone, even to a reader that still holds one. */
static void drop_links(OrvaneTextViewAccessible *self)
{
    for (OrvaneDocumentLink *link : *self->made) {
        if (link == nullptr)
            continue;
        link->document = nullptr;
        g_object_unref(link);
    }
    self->made->clear();
}

static AtkHyperlink *orvane_text_view_accessible_get_link(AtkHypertext *hypertext, gint index)
{
    auto *self = reinterpret_cast<OrvaneTextViewAccessible *>(hypertext);
    const auto &links = links_of(self);
    if (index < 0 || index >= static_cast<gint>(links.size()))
        return nullptr;
    self->made->resize(links.size(), nullptr);
    OrvaneDocumentLink *&link = (*self->made)[index];
    if (link == nullptr) {
        link = static_cast<OrvaneDocumentLink *>(g_object_new(orvane_document_link_get_type(),
                                                              nullptr));
        link->document = ATK_OBJECT(self);
        link->index = index;
        link->start = links[index].start;
        link->end = links[index].end;
    }
    return ATK_HYPERLINK(link);
}

static gint orvane_text_view_accessible_get_n_links(AtkHypertext *hypertext)
{
    return static_cast<gint>(links_of(hypertext).size());
}

static gint orvane_text_view_accessible_get_link_index(AtkHypertext *hypertext, gint offset)
{
    return link_index_at(links_of(hypertext), offset);
}

static void orvane_text_view_accessible_hypertext_init(AtkHypertextIface *iface)
{
    iface->get_link = orvane_text_view_accessible_get_link;
    iface->get_n_links = orvane_text_view_accessible_get_n_links;
    iface->get_link_index = orvane_text_view_accessible_get_link_index;
}

static void on_range_deleted(GtkTextBuffer *, GtkTextIter *, GtkTextIter *, gpointer data)
{
    drop_links(static_cast<OrvaneTextViewAccessible *>(data));
}

/* The reader hears which link Tab focused: Tab puts the caret at its start. */
static void on_mark_set(GtkTextBuffer *buffer, GtkTextIter *at, GtkTextMark *mark, gpointer data)
{
    GtkWidget *view = gtk_accessible_get_widget(GTK_ACCESSIBLE(data));
    if (mark != gtk_text_buffer_get_insert(buffer) || view == nullptr ||
        !gtk_widget_is_focus(view))
        return;
    const auto &links = markdown_rendered_links(buffer);
    const gint offset = gtk_text_iter_get_offset(at);
    const gint index = link_index_at(links, offset);
    if (index >= 0 && links[index].start == offset)
        g_signal_emit_by_name(data, "link-selected", index);
}

/* ---- Headings ---- */

/* GTK's attributes of the run at `offset`, the run cut where a heading begins or ends, and the
 * heading's level added inside one. */
static AtkAttributeSet *orvane_text_view_accessible_get_run_attributes(AtkText *text, gint offset,
                                                                       gint *start, gint *end)
{
    AtkAttributeSet *attributes = parent_text_iface->get_run_attributes(text, offset, start, end);
    GtkTextBuffer *buffer = buffer_of(text);
    if (buffer == nullptr)
        return attributes;
    const auto &headings = markdown_rendered_headings(buffer);
    auto after = std::upper_bound(headings.begin(), headings.end(), offset,
                                  [](gint at, const OrvaneRenderedHeading &heading) {
                                      return at < heading.start;
                                  });
    const OrvaneRenderedHeading *before = after != headings.begin() ? &*std::prev(after) : nullptr;
    if (before != nullptr && offset < before->end) {
        *start = std::max(*start, before->start);
        *end = std::min(*end, before->end);
        auto *attribute = static_cast<AtkAttribute *>(g_malloc(sizeof(AtkAttribute)));
        attribute->name = g_strdup(kHeadingAttribute);
        attribute->value = g_strdup_printf("Heading %d", before->level);
        return g_slist_prepend(attributes, attribute);
    }
    if (before != nullptr)
        *start = std::max(*start, before->end);
    if (after != headings.end())
        *end = std::min(*end, after->start);
    return attributes;
}

static void orvane_text_view_accessible_text_init(AtkTextIface *iface)
{
    parent_text_iface = static_cast<AtkTextIface *>(g_type_interface_peek_parent(iface));
    iface->get_run_attributes = orvane_text_view_accessible_get_run_attributes;
}

/* ---- The document's accessible ---- */

static void let_go_of_buffer(OrvaneTextViewAccessible *self)
{
    drop_links(self);
    if (self->buffer != nullptr)
        g_signal_handlers_disconnect_by_data(self->buffer, self);
    g_clear_object(&self->buffer);
}

static void follow_buffer(OrvaneTextViewAccessible *self)
{
    let_go_of_buffer(self);
    self->buffer = buffer_of(self);
    if (self->buffer == nullptr)
        return;
    g_object_ref(self->buffer);
    g_signal_connect(self->buffer, "delete-range", G_CALLBACK(on_range_deleted), self);
    g_signal_connect_after(self->buffer, "mark-set", G_CALLBACK(on_mark_set), self);
}

static void on_buffer_replaced(GtkWidget *, GParamSpec *, gpointer data)
{
    follow_buffer(static_cast<OrvaneTextViewAccessible *>(data));
}

static void orvane_text_view_accessible_widget_set(GtkAccessible *accessible)
{
    GTK_ACCESSIBLE_CLASS(orvane_text_view_accessible_parent_class)->widget_set(accessible);
    auto *self = reinterpret_cast<OrvaneTextViewAccessible *>(accessible);
    follow_buffer(self);
    g_signal_connect(gtk_accessible_get_widget(accessible), "notify::buffer",
                     G_CALLBACK(on_buffer_replaced), self);
}

static void orvane_text_view_accessible_widget_unset(GtkAccessible *accessible)
{
    auto *self = reinterpret_cast<OrvaneTextViewAccessible *>(accessible);
    let_go_of_buffer(self);
    if (GtkWidget *view = gtk_accessible_get_widget(accessible))
        g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_buffer_replaced),
                                             self);
    GTK_ACCESSIBLE_CLASS(orvane_text_view_accessible_parent_class)->widget_unset(accessible);
}

static void orvane_text_view_accessible_finalize(GObject *object)
{
    auto *self = reinterpret_cast<OrvaneTextViewAccessible *>(object);
    let_go_of_buffer(self);
    delete self->made;
    G_OBJECT_CLASS(orvane_text_view_accessible_parent_class)->finalize(object);
}

static void orvane_text_view_accessible_class_init(OrvaneTextViewAccessibleClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = orvane_text_view_accessible_finalize;
    GTK_ACCESSIBLE_CLASS(klass)->widget_set = orvane_text_view_accessible_widget_set;
    GTK_ACCESSIBLE_CLASS(klass)->widget_unset = orvane_text_view_accessible_widget_unset;
}

static void orvane_text_view_accessible_init(OrvaneTextViewAccessible *self)
{
    self->made = new std::vector<OrvaneDocumentLink *>();
}

/* ---- The record behind it ---- */

static void on_view_destroy(GtkWidget *view, gpointer)
{
    g_object_set_data(G_OBJECT(view), kEditorData, nullptr);
}

static void forget_editor(gpointer view, GClosure *)
{
    g_object_set_data(G_OBJECT(view), kEditorData, nullptr);
}

/* The record may be freed while its view lives on, and it disconnects its handlers from the
 * view first: the record goes from the view with this one. */
void velto_editor_connect_document_accessible(VeltoEditor *self)
{
    g_object_set_data(G_OBJECT(self->text_view), kEditorData, self);
    GClosure *closure = g_cclosure_new(G_CALLBACK(on_view_destroy), self, nullptr);
    g_closure_add_invalidate_notifier(closure, self->text_view, forget_editor);
    g_signal_connect_closure(self->text_view, "destroy", closure, FALSE);
}
