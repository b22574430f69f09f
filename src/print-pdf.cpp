// SPDX-License-Identifier: GPL-3.0-or-later
/* Paper out of the window: the PDF export, the print dialog and the export choosers. Layout,
 * page breaks and drawing each run in slices from idles, so the window keeps answering. */
#include <cairo-pdf.h>
#include <glib/gstdio.h>
#include <gtk/gtkunixprint.h>

#include <string>
#include <unordered_set>

#include "editor.h"
#include "markdown.h"
#include "print-private.h"

namespace {

/* Chosen once in the print dialog, kept for every print and export after it in the session. */
GtkPrintSettings *session_settings = nullptr;
GtkPageSetup *session_setup = nullptr;

GtkPageSetup *page_setup()
{
    if (session_setup == nullptr)
        session_setup = gtk_page_setup_new();
    return session_setup;
}

/* The paper the reader picked in the print dialog, which GTK leaves as the operation's page
 * setup, is the paper of every print and export after it. */
void keep_for_session(GtkPrintOperation *operation)
{
    g_set_object(&session_settings, gtk_print_operation_get_print_settings(operation));
    GtkPageSetup *picked = gtk_print_operation_get_default_page_setup(operation);
    if (picked == nullptr)
        return;
    GtkPageSetup *kept = gtk_page_setup_copy(picked);
    g_clear_object(&session_setup);
    session_setup = kept;
}

/* cairo's attribute strings quote with ' and escape with \. */
std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

struct PdfJob {
    PaperView *paper;
    Paginator *pages;
    gchar *source;
    gchar *document_path;
    gchar *out_path;
    gchar *temp_path;
    gdouble paper_width; /* points */
    gdouble paper_height;
    gdouble margin_left;
    gdouble margin_top;
    cairo_surface_t *surface;
    cairo_t *cr;
    std::vector<PaperHeading> headings;
    /* The headings' mark names, which name their places in the PDF for the links inside the
     * document: a link to a place given by its page lost its target when that page came after
     * the link's own, which cairo had not written yet. */
    std::unordered_set<std::string> heading_marks;
    std::size_t next_heading; /* the first heading whose place is not yet named */
    gint heading_line;        /* where the search for headings goes on; -1 once all are found */
    std::vector<std::pair<gint, gint>> outline_parents; /* level, outline id */
    /* Every link of the text, found once before the first page is drawn: looking them up page by
     * page laid out the lines they lie on again after each page's drawing. */
    std::vector<PaperLink> links;
    gint link_offset;   /* where the search for the next link goes on; -1 once all are found */
    std::size_t first_link; /* the first link that may still have a box on the next page */
    gint drawn;
    guint idle_id;
    gboolean finished;
    gboolean frees_itself; /* an export from the chooser, which no one waits for */
    VeltoPrintDoneFunc done;
    gpointer done_data;
    GError *error;
};

void job_free(PdfJob *job)
{
    g_clear_handle_id(&job->idle_id, g_source_remove);
    if (job->cr != nullptr)
        cairo_destroy(job->cr);
    if (job->surface != nullptr)
        cairo_surface_destroy(job->surface);
    if (job->temp_path != nullptr)
        g_unlink(job->temp_path);
    paginator_free(job->pages);
    paper_view_free(job->paper);
    g_free(job->source);
    g_free(job->document_path);
    g_free(job->out_path);
    g_free(job->temp_path);
    g_clear_error(&job->error);
    delete job;
}

void finish_job(PdfJob *job)
{
    job->finished = TRUE;
    if (job->done != nullptr)
        job->done(job->error == nullptr ? job->out_path : nullptr,
                  job->error != nullptr ? job->error->message : nullptr, job->done_data);
}

/* Where a pixel row of the paper view lands, as cairo names a place in the PDF. */
std::string destination(Paginator *pages, gdouble y, gdouble margin_left, gdouble margin_top)
{
    gdouble on_page = 0.0;
    const gint page = paginator_page_of(pages, y, &on_page);
    g_autofree gchar *text = g_strdup_printf("page=%d pos=[%.2f %.2f]", page + 1, margin_left,
                                             margin_top + on_page / kPaperPixelsPerPoint);
    return text;
}

/* The link annotations of one page, found over its own text only. */
std::vector<std::string> page_links(PdfJob *job, gint index)
{
    std::vector<std::string> found;
    const PaperPage &page = paginator_pages(job->pages)[index];
    const PageSlice &body = page.slices.back();
    const gint from = body.from;
    const gint to = body.from + body.height;
    /* A link wholly above this page is done with; one that goes on over the page's end is
     * looked at again for the next. */
    while (job->first_link < job->links.size() && job->links[job->first_link].boxes.back().y < from)
        job->first_link++;
    for (std::size_t i = job->first_link; i < job->links.size(); i++) {
        const PaperLink &link = job->links[i];
        if (link.boxes.front().y >= to)
            break;
        std::string target;
        if (link.target[0] == '#') {
            g_autofree gchar *mark = markdown_anchor_mark_name(link.target.c_str() + 1);
            if (!job->heading_marks.contains(mark))
                continue;
            target = "dest=" + quoted(mark);
        } else {
            target = "uri=" + quoted(link.target);
        }
        for (const GdkRectangle &box : link.boxes) {
            if (box.y < from || box.y >= to)
                continue;
            const gdouble on_page = body.at + (box.y - body.from);
            g_autofree gchar *rect = g_strdup_printf(
                " rect=[%.2f %.2f %.2f %.2f]", job->margin_left + box.x / kPaperPixelsPerPoint,
                job->margin_top + on_page / kPaperPixelsPerPoint, box.width / kPaperPixelsPerPoint,
                box.height / kPaperPixelsPerPoint);
            found.push_back(target + rect);
        }
    }
    return found;
}

/* The headings found since the last step, into the outline. */
void add_outline(PdfJob *job, std::size_t from)
{
    for (std::size_t i = from; i < job->headings.size(); i++) {
        const PaperHeading &heading = job->headings[i];
        auto &parents = job->outline_parents;
        while (!parents.empty() && parents.back().first >= heading.level)
            parents.pop_back();
        const gint parent = parents.empty() ? CAIRO_PDF_OUTLINE_ROOT : parents.back().second;
        const std::string place =
            destination(job->pages, heading.y, job->margin_left, job->margin_top);
        if (!heading.mark_name.empty())
            job->heading_marks.insert(heading.mark_name);
        const gint id = cairo_pdf_surface_add_outline(job->surface, parent, heading.title.c_str(),
                                                      place.c_str(),
                                                      CAIRO_PDF_OUTLINE_FLAG_OPEN);
        parents.push_back({heading.level, id});
    }
}

void set_title(PdfJob *job)
{
    g_autofree gchar *base = job->document_path != nullptr
                                 ? g_path_get_basename(job->document_path)
                                 : g_strdup("document");
    cairo_pdf_surface_set_metadata(job->surface, CAIRO_PDF_METADATA_TITLE,
                                   job->headings.empty() ? base : job->headings[0].title.c_str());
    cairo_pdf_surface_set_metadata(job->surface, CAIRO_PDF_METADATA_CREATOR, "Orvane");
}

gboolean start_surface(PdfJob *job)
{
    job->temp_path = print_temp_beside(job->out_path, &job->error);
    if (job->temp_path == nullptr)
        return FALSE;
    job->surface = cairo_pdf_surface_create(job->temp_path, job->paper_width, job->paper_height);
    job->cr = cairo_create(job->surface);
    return TRUE;
}

/* The places of the headings on the page just drawn, under their mark names. */
void name_heading_places(PdfJob *job)
{
    for (; job->next_heading < job->headings.size(); job->next_heading++) {
        const PaperHeading &heading = job->headings[job->next_heading];
        gdouble on_page = 0.0;
        if (paginator_page_of(job->pages, heading.y, &on_page) > job->drawn)
            break;
        if (heading.mark_name.empty())
            continue;
        g_autofree gchar *place =
            g_strdup_printf("name=%s x=%.2f y=%.2f", quoted(heading.mark_name).c_str(),
                            job->margin_left, job->margin_top + on_page / kPaperPixelsPerPoint);
        cairo_tag_begin(job->cr, CAIRO_TAG_DEST, place);
        cairo_tag_end(job->cr, CAIRO_TAG_DEST);
    }
}

void draw_next_page(PdfJob *job)
{
    cairo_t *cr = job->cr;
    cairo_save(cr);
    cairo_translate(cr, job->margin_left, job->margin_top);
    paginator_draw_page(job->pages, cr, job->drawn);
    cairo_restore(cr);
    for (const std::string &link : page_links(job, job->drawn)) {
        cairo_tag_begin(cr, CAIRO_TAG_LINK, link.c_str());
        cairo_tag_end(cr, CAIRO_TAG_LINK);
    }
    name_heading_places(job);
    cairo_show_page(cr);
    job->drawn++;
}

/* The surface writes as it goes; a full disk shows in its status, at the latest at the end. */
gboolean end_surface(PdfJob *job)
{
    cairo_destroy(job->cr);
    job->cr = nullptr;
    cairo_surface_finish(job->surface);
    const cairo_status_t status = cairo_surface_status(job->surface);
    cairo_surface_destroy(job->surface);
    job->surface = nullptr;
    if (status != CAIRO_STATUS_SUCCESS) {
        g_autofree gchar *shown = g_filename_display_name(job->out_path);
        g_set_error(&job->error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot write '%s': %s", shown,
                    cairo_status_to_string(status));
        return FALSE;
    }
    const gboolean committed = print_commit_temp(job->temp_path, job->out_path, &job->error);
    g_clear_pointer(&job->temp_path, g_free);
    return committed;
}

/* One step of the work: a page broken or drawn; FALSE once the file is written or failed. */
gboolean job_advance(PdfJob *job)
{
    if (job->surface == nullptr) {
        if (paginator_step(job->pages))
            return TRUE;
        return start_surface(job);
    }
    if (job->link_offset >= 0) {
        job->link_offset = paper_view_next_link(job->paper, job->link_offset, &job->links);
        return TRUE;
    }
    /* A run of lines at a time: the whole text at once took 70 ms at 5 MB, and more the longer
     * the text. */
    if (job->heading_line >= 0) {
        const std::size_t found = job->headings.size();
        job->heading_line = paper_view_next_headings(job->paper, job->heading_line, &job->headings);
        add_outline(job, found);
        if (job->heading_line < 0)
            set_title(job);
        return TRUE;
    }
    if (job->drawn < static_cast<gint>(paginator_pages(job->pages).size())) {
        draw_next_page(job);
        return TRUE;
    }
    end_surface(job);
    return FALSE;
}

gboolean on_job_slice(gpointer data)
{
    auto *job = static_cast<PdfJob *>(data);
    const gint64 until = g_get_monotonic_time() + kPrintSliceMicroseconds;
    gboolean more = TRUE;
    while (more && g_get_monotonic_time() < until)
        more = job_advance(job);
    if (more)
        return G_SOURCE_CONTINUE;
    job->idle_id = 0;
    finish_job(job);
    if (job->frees_itself)
        job_free(job);
    return G_SOURCE_REMOVE;
}

void on_paper_ready(gpointer data)
{
    auto *job = static_cast<PdfJob *>(data);
    job->pages = paginator_new(job->paper);
    job->idle_id = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_job_slice, job, nullptr);
}

PdfJob *start_pdf_job(const gchar *source, const gchar *document_path, const gchar *out_path,
                      VeltoPrintDoneFunc done, gpointer data)
{
    auto *job = new PdfJob{};
    job->source = g_strdup(source != nullptr ? source : "");
    job->document_path = g_strdup(document_path);
    job->out_path = g_strdup(out_path);
    job->done = done;
    job->done_data = data;
    GtkPageSetup *setup = page_setup();
    job->paper_width = gtk_page_setup_get_paper_width(setup, GTK_UNIT_POINTS);
    job->paper_height = gtk_page_setup_get_paper_height(setup, GTK_UNIT_POINTS);
    job->margin_left = gtk_page_setup_get_left_margin(setup, GTK_UNIT_POINTS);
    job->margin_top = gtk_page_setup_get_top_margin(setup, GTK_UNIT_POINTS);
    job->paper = paper_view_new(job->source, document_path,
                                gtk_page_setup_get_page_width(setup, GTK_UNIT_POINTS),
                                gtk_page_setup_get_page_height(setup, GTK_UNIT_POINTS),
                                on_paper_ready, job);
    return job;
}

/* ---- Export choosers ---- */

/* What a chooser's answer needs: taken when it opens, so that neither a reload nor the view's
 * end in the meantime changes what is written. */
struct ChooserRequest {
    gchar *source;
    gchar *document_path;
    PrintHtmlStyle style;
    GtkWidget *embed; /* the HTML chooser's option, owned by the chooser */
    gboolean html;
    gboolean answered;
    VeltoPrintDoneFunc done;
    gpointer done_data;
};

void request_free(gpointer data, GClosure *)
{
    auto *request = static_cast<ChooserRequest *>(data);
    /* A chooser closed with its parent gives no answer. */
    if (!request->answered && request->done != nullptr)
        request->done(nullptr, nullptr, request->done_data);
    g_free(request->source);
    g_free(request->document_path);
    delete request;
}

gboolean destroy_chooser(gpointer dialog)
{
    gtk_widget_destroy(GTK_WIDGET(dialog));
    return G_SOURCE_REMOVE;
}

void on_chooser_response(GtkDialog *dialog, gint response, gpointer data)
{
    auto *request = static_cast<ChooserRequest *>(data);
    /* Hidden, it waits to be destroyed, and answers nothing more. */
    if (request->answered)
        return;
    g_autofree gchar *path = response == GTK_RESPONSE_ACCEPT
                                 ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                                 : nullptr;
    const gboolean embed = request->embed != nullptr &&
                           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(request->embed));
    request->answered = TRUE;
    if (path == nullptr) {
        if (request->done != nullptr)
            request->done(nullptr, nullptr, request->done_data);
    } else if (request->html) {
        g_autoptr(GError) error = nullptr;
        const gboolean written = print_html_write(request->source, request->document_path, path,
                                                  embed, request->style, &error);
        if (request->done != nullptr)
            request->done(written ? path : nullptr, written ? nullptr : error->message,
                          request->done_data);
    } else {
        PdfJob *job = start_pdf_job(request->source, request->document_path, path, request->done,
                                    request->done_data);
        job->frees_itself = TRUE;
    }
    /* The request goes with the chooser, which goes once what it has under way has run: GTK 3's
     * chooser, destroyed while its folder still loads, has its own idles reach a tree view
     * that is gone. */
    gtk_widget_hide(GTK_WIDGET(dialog));
    g_idle_add_full(G_PRIORITY_LOW, destroy_chooser, g_object_ref(dialog), g_object_unref);
}

void export_dialog(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                   gboolean html, VeltoPrintDoneFunc done, gpointer data)
{
    if (editor == nullptr)
        return;
    GtkWidget *dialog = gtk_file_chooser_dialog_new(
        html ? "Export as HTML" : "Export as PDF", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Export", GTK_RESPONSE_ACCEPT, nullptr);
    auto *chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (document_path != nullptr) {
        g_autofree gchar *dir = g_path_get_dirname(document_path);
        gtk_file_chooser_set_current_folder(chooser, dir);
    }
    g_autofree gchar *name = print_suggested_name(document_path, html ? "html" : "pdf");
    gtk_file_chooser_set_current_name(chooser, name);
    GtkTextView *themed = editor->text_view != nullptr ? GTK_TEXT_VIEW(editor->text_view)
                                                       : nullptr;
    auto *request = new ChooserRequest{velto_editor_get_content(editor), g_strdup(document_path),
                                       print_html_style(themed), nullptr, html, FALSE, done,
                                       data};
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    if (html) {
        request->embed = gtk_check_button_new_with_mnemonic("_Embed pictures in the file");
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(request->embed), TRUE);
        gtk_widget_show(request->embed);
        gtk_file_chooser_set_extra_widget(chooser, request->embed);
    }
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_chooser_response), request,
                          request_free, static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
}

/* ---- Printing ---- */

struct PrintRequest {
    gchar *source;
    gchar *document_path;
    PaperView *paper;
    Paginator *pages;
    gboolean ready;
    gboolean cancelled;
    gchar *error;
    VeltoPrintDoneFunc done;
    gpointer done_data;
};

void on_print_paper_ready(gpointer data)
{
    auto *request = static_cast<PrintRequest *>(data);
    request->pages = paginator_new(request->paper);
    request->ready = TRUE;
}

void on_begin_print(GtkPrintOperation *, GtkPrintContext *context, gpointer data)
{
    auto *request = static_cast<PrintRequest *>(data);
    request->paper = paper_view_new(request->source, request->document_path,
                                    gtk_print_context_get_width(context),
                                    gtk_print_context_get_height(context), on_print_paper_ready,
                                    request);
}

/* GTK asks again from an idle for as long as this answers FALSE. */
gboolean on_paginate(GtkPrintOperation *operation, GtkPrintContext *, gpointer data)
{
    auto *request = static_cast<PrintRequest *>(data);
    if (!request->ready)
        return FALSE;
    const gint64 until = g_get_monotonic_time() + kPrintSliceMicroseconds;
    while (g_get_monotonic_time() < until)
        if (!paginator_step(request->pages)) {
            gtk_print_operation_set_n_pages(
                operation, static_cast<gint>(paginator_pages(request->pages).size()));
            return TRUE;
        }
    return FALSE;
}

void on_draw_page(GtkPrintOperation *, GtkPrintContext *context, gint page, gpointer data)
{
    auto *request = static_cast<PrintRequest *>(data);
    if (request->pages != nullptr)
        paginator_draw_page(request->pages, gtk_print_context_get_cairo_context(context), page);
}

void print_request_free(GtkPrintOperation *operation, PrintRequest *request)
{
    g_signal_handlers_disconnect_by_data(operation, request);
    paginator_free(request->pages);
    paper_view_free(request->paper);
    g_free(request->source);
    g_free(request->document_path);
    g_free(request->error);
    delete request;
    g_object_unref(operation);
}

/* Told once the job has left Orvane for good: to the printer's queue, or into its file. */
void report_print(GtkPrintOperation *operation, PrintRequest *request)
{
    if (request->done != nullptr && !request->cancelled)
        request->done(request->error == nullptr ? request->document_path : nullptr,
                      request->error, request->done_data);
    print_request_free(operation, request);
}

void on_print_status_changed(GtkPrintOperation *operation, gpointer data)
{
    auto *request = static_cast<PrintRequest *>(data);
    if (!gtk_print_operation_is_finished(operation))
        return;
    if (gtk_print_operation_get_status(operation) == GTK_PRINT_STATUS_FINISHED_ABORTED &&
        request->error == nullptr)
        request->error = g_strdup("The printer gave up on the document.");
    report_print(operation, request);
}

void on_print_done(GtkPrintOperation *operation, GtkPrintOperationResult result, gpointer data)
{
    auto *request = static_cast<PrintRequest *>(data);
    if (result == GTK_PRINT_OPERATION_RESULT_APPLY)
        keep_for_session(operation);
    request->cancelled = result == GTK_PRINT_OPERATION_RESULT_CANCEL;
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
        g_autoptr(GError) error = nullptr;
        gtk_print_operation_get_error(operation, &error);
        request->error = g_strdup(error != nullptr ? error->message : "Printing failed.");
    }
    if (result != GTK_PRINT_OPERATION_RESULT_APPLY || gtk_print_operation_is_finished(operation))
        report_print(operation, request);
    else
        g_signal_connect(operation, "status-changed", G_CALLBACK(on_print_status_changed),
                         request);
}

/* GTK's Preview would start a previewer of the desktop's; Orvane starts nothing. */
void hide_preview(GtkWindow *parent)
{
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *item = toplevels; item != nullptr; item = item->next) {
        if (!GTK_IS_PRINT_UNIX_DIALOG(item->data))
            continue;
        auto *dialog = GTK_PRINT_UNIX_DIALOG(item->data);
        if (parent != nullptr && gtk_window_get_transient_for(GTK_WINDOW(dialog)) != parent)
            continue;
        const auto capabilities = gtk_print_unix_dialog_get_manual_capabilities(dialog);
        gtk_print_unix_dialog_set_manual_capabilities(
            dialog, static_cast<GtkPrintCapabilities>(capabilities & ~GTK_PRINT_CAPABILITY_PREVIEW));
        if (GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog),
                                                                   GTK_RESPONSE_APPLY))
            gtk_widget_hide(button);
    }
    g_list_free(toplevels);
}

} // namespace

void velto_print_document(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                          VeltoPrintDoneFunc done, gpointer user_data)
{
    if (editor == nullptr)
        return;
    auto *request = new PrintRequest{velto_editor_get_content(editor), g_strdup(document_path),
                                     nullptr, nullptr, FALSE, FALSE, nullptr, done, user_data};
    GtkPrintOperation *operation = gtk_print_operation_new();
    gtk_print_operation_set_allow_async(operation, TRUE);
    gtk_print_operation_set_show_progress(operation, TRUE);
    gtk_print_operation_set_track_print_status(operation, TRUE);
    gtk_print_operation_set_unit(operation, GTK_UNIT_POINTS);
    gtk_print_operation_set_embed_page_setup(operation, TRUE);
    gtk_print_operation_set_default_page_setup(operation, page_setup());
    if (session_settings != nullptr)
        gtk_print_operation_set_print_settings(operation, session_settings);
    g_autofree gchar *name = document_path != nullptr ? g_path_get_basename(document_path)
                                                       : g_strdup("Orvane document");
    gtk_print_operation_set_job_name(operation, name);
    g_signal_connect(operation, "begin-print", G_CALLBACK(on_begin_print), request);
    g_signal_connect(operation, "paginate", G_CALLBACK(on_paginate), request);
    g_signal_connect(operation, "draw-page", G_CALLBACK(on_draw_page), request);
    g_signal_connect(operation, "done", G_CALLBACK(on_print_done), request);
    g_autoptr(GError) error = nullptr;
    const GtkPrintOperationResult result = gtk_print_operation_run(
        operation, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, &error);
    if (result == GTK_PRINT_OPERATION_RESULT_IN_PROGRESS)
        hide_preview(parent);
}

void velto_export_pdf_dialog(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                             VeltoPrintDoneFunc done, gpointer user_data)
{
    export_dialog(parent, editor, document_path, FALSE, done, user_data);
}

void velto_export_html_dialog(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                              VeltoPrintDoneFunc done, gpointer user_data)
{
    export_dialog(parent, editor, document_path, TRUE, done, user_data);
}

gboolean velto_export_pdf_to_file(const gchar *source, const gchar *document_path,
                                  const gchar *out_path, GError **error)
{
    PdfJob *job = start_pdf_job(source, document_path, out_path, nullptr, nullptr);
    while (!job->finished)
        g_main_context_iteration(nullptr, TRUE);
    const gboolean written = job->error == nullptr;
    if (!written)
        g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&job->error)));
    job_free(job);
    return written;
}
