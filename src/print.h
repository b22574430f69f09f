// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

struct VeltoEditor;

/* Told once an export ends: `path` the file written, or NULL with `error` the reason (NULL as
 * well when the reader cancelled). */
typedef void (*VeltoPrintDoneFunc)(const gchar *path, const gchar *error, gpointer user_data);

/* Opens the print dialog for what `editor` shows; `document_path` (may be NULL) names the job.
 * The page setup the reader picks is kept for the rest of the session. */
void velto_print_document(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                          VeltoPrintDoneFunc done, gpointer user_data);

/* Asks for a file name beside the document and writes what `editor` shows there. */
void velto_export_pdf_dialog(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                             VeltoPrintDoneFunc done, gpointer user_data);
void velto_export_html_dialog(GtkWindow *parent, VeltoEditor *editor, const gchar *document_path,
                              VeltoPrintDoneFunc done, gpointer user_data);

/* The exports without a dialog, on the session's page setup and the light paper colours. Both
 * write a temporary file beside `out_path` and rename it over, so a failure leaves what was
 * there. The PDF one runs the main loop until its pages are laid out and drawn. */
gboolean velto_export_pdf_to_file(const gchar *source, const gchar *document_path,
                                  const gchar *out_path, GError **error);
gboolean velto_export_html_to_file(const gchar *source, const gchar *document_path,
                                   const gchar *out_path, gboolean embed_pictures, GError **error);

G_END_DECLS
