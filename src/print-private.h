// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

/* What the parts of print and export share, and what their tests reach directly. */

#include <string>
#include <vector>

#include <md4c.h>

#include "print.h"

/* The view's parser flags: an export that parsed otherwise would show another document. */
inline constexpr unsigned kPrintParserFlags =
    MD_FLAG_PERMISSIVEATXHEADERS | MD_FLAG_PERMISSIVEURLAUTOLINKS |
    MD_FLAG_PERMISSIVEEMAILAUTOLINKS | MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH |
    MD_FLAG_PERMISSIVEWWWAUTOLINKS | MD_FLAG_TASKLISTS;

/* How long one slice of an export's work may hold the main loop. */
inline constexpr gint64 kPrintSliceMicroseconds = 30'000;

/* ---- print-files.cpp: where exports are written ---- */

/* A new empty file beside `out_path` to write into, so that the rename over `out_path` stays on
 * one filesystem; NULL with `error` set when the folder takes no file. */
gchar *print_temp_beside(const gchar *out_path, GError **error);
/* Moves the finished temporary file over `out_path`; on failure removes it and leaves
 * `out_path` as it was. */
gboolean print_commit_temp(const gchar *temp_path, const gchar *out_path, GError **error);
/* The document's name with another extension, for the chooser; "document" without one. */
gchar *print_suggested_name(const gchar *document_path, const gchar *extension);
/* The local file a picture source names, resolved against the document's folder (the working
 * folder without one); NULL for anything not local. */
gchar *print_resolve_picture(const gchar *src, const gchar *document_path);

/* ---- print-html.cpp ---- */

/* The colours and font an HTML export is styled with, as CSS values. */
struct PrintHtmlStyle {
    std::string background;
    std::string foreground;
    std::string font_family;
    gint font_size_pt;
    /* Tag name -> colour, for the headings, links and the code colour classes. */
    std::vector<std::pair<std::string, std::string>> tag_colours;
    std::string code_background;
};

/* The colours of `themed_view` (NULL: a light page) and of its buffer's tags (NULL: the
 * renderer's own). */
PrintHtmlStyle print_html_style(GtkTextView *themed_view);
/* The whole HTML file for `source`; picture references are made relative to `out_dir`. */
std::string print_html_document(const gchar *source, const gchar *document_path,
                                const gchar *out_dir, gboolean embed_pictures,
                                const PrintHtmlStyle &style);
gboolean print_html_write(const gchar *source, const gchar *document_path, const gchar *out_path,
                          gboolean embed_pictures, const PrintHtmlStyle &style, GError **error);

/* ---- print-paper.cpp: the document laid out for paper ---- */

struct PaperView;

/* One heading of the paper layout, for the PDF's outline and its internal links. */
struct PaperHeading {
    gint level;
    std::string title;
    std::string mark_name; /* empty when the heading has no anchor */
    gdouble y;             /* in the paper view's pixels */
};

/* One link of the paper layout: its destination and the boxes it covers, one per line. */
struct PaperLink {
    std::string target;
    std::vector<GdkRectangle> boxes; /* in the paper view's pixels */
};

/* Paper pixels per point: the text is laid out at twice the size it is printed at, so that
 * pictures keep detail and glyph positions do not snap to a coarse grid. */
inline constexpr gdouble kPaperPixelsPerPoint = 2.0;

/* Lays `source` out for a page `width` by `height` points in an offscreen view; `ready` runs
 * from the main loop once text, tables and pictures are in place. */
PaperView *paper_view_new(const gchar *source, const gchar *document_path, gdouble width,
                          gdouble height, void (*ready)(gpointer data), gpointer data);
/* Takes the view apart from the main loop a slice at a time; `paper` is no more to be used. */
void paper_view_free(PaperView *paper);
GtkTextView *paper_view_text(PaperView *paper);
/* Pixel sizes of the page's text area. */
gint paper_view_page_width(PaperView *paper);
gint paper_view_page_height(PaperView *paper);
/* Scrolls the view, unless the band `height` pixels from `y` already shows, so that `y` is at
 * its top, and lays out what then shows. */
void paper_view_show(PaperView *paper, gint y, gint height);
/* The total height laid out so far. */
gint paper_view_height(PaperView *paper);
/* Adds the headings of a run of lines from `line` on to `headings`; returns the line to go on
 * from, or -1 once the text is done. */
gint paper_view_next_headings(PaperView *paper, gint line, std::vector<PaperHeading> *headings);
/* Adds the first link that starts at character `offset` or after it to `links`; returns where
 * to look for the next, or -1 once there is none. Links come in the order of the text, which is
 * the order of their boxes down the paper view. */
gint paper_view_next_link(PaperView *paper, gint offset, std::vector<PaperLink> *links);

/* ---- print-pages.cpp: page breaks ---- */

/* A band of the paper view, `height` pixels from `from`, drawn `at` pixels below a page's top. */
struct PageSlice {
    gint from;
    gint height;
    gint at;
};

struct PaperPage {
    std::vector<PageSlice> slices;
};

struct Paginator;

Paginator *paginator_new(PaperView *paper);
void paginator_free(Paginator *pages);
/* Breaks the next page; FALSE once the document is all in pages. */
gboolean paginator_step(Paginator *pages);
const std::vector<PaperPage> &paginator_pages(Paginator *pages);
/* The page a pixel row of the paper view lands on, and where on it. */
gint paginator_page_of(Paginator *pages, gdouble y, gdouble *y_on_page);
/* Draws one page at the origin of `cr`, in points. */
void paginator_draw_page(Paginator *pages, cairo_t *cr, gint page);
