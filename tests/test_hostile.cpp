// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app.h"
#include "app_session.h"
#include "config.h"
#include "editor-private.h"
#include "editor.h"
#include "html_entities.h"
#include "markdown-private.h"
#include "markdown.h"
#include "support.h"
#include "window-private.h"
#include "window.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
/* The sanitizers make every allocation and every step several times dearer. */
constexpr std::size_t kScale = kSanitized ? 10 : 1;
constexpr std::size_t kMiB = 1024 * 1024;

/* ---- Memory ---------------------------------------------------------------------------- */

std::size_t status_kib(const char *field)
{
    const std::string status = read_file("/proc/self/status");
    const std::size_t at = status.find(std::string("\n") + field + ":");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + std::strlen(field) + 2));
}

/* Lowers the recorded peak to what the process holds now, so the next peak is what follows. */
bool reset_peak_rss()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return false;
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

/* ---- Documents ------------------------------------------------------------------------- */

std::string repeated(const std::string &piece, std::size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; i++)
        text += piece;
    return text;
}

std::string numbered(std::size_t count, const std::function<std::string(const std::string &)> &piece)
{
    std::string text;
    for (std::size_t i = 0; i < count; i++)
        text += piece(std::to_string(i));
    return text;
}

std::string prose(std::size_t size)
{
    std::string text;
    text.reserve(size + 128);
    for (std::size_t i = 0; text.size() < size; i++)
        text += "Paragraph " + std::to_string(i) +
                " walks through the quick brown fox, jumps over the lazy dog and ends.\n\n";
    return text;
}

/* Words separated by single spaces, `words` of them, ending in a space. */
std::string long_line(std::size_t words)
{
    std::string text;
    text.reserve(words * 6);
    for (std::size_t i = 0; i < words; i++)
        text += "word" + std::to_string(i % 10) + " ";
    return text;
}

std::string random_bytes(std::size_t size)
{
    g_autoptr(GRand) rand = g_rand_new_with_seed(20240611);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(g_rand_int_range(rand, 0, 256));
    return bytes;
}

std::string entity_line(bool decoded)
{
    std::string text;
    for (const HtmlEntity &entity : html_entities)
        text += std::string(decoded ? entity.utf8 : entity.name) + " ";
    return text;
}

std::string code_points(gunichar first, gunichar last, const std::string &before_each)
{
    std::string text;
    for (gunichar c = first; c <= last; c++) {
        gchar utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        text += before_each + utf8;
    }
    return text;
}

std::string without_last(const std::string &text, std::size_t count)
{
    return text.substr(0, text.size() - count);
}

/* ---- What a shown document holds -------------------------------------------------------- */

struct Shown {
    const std::string &source;
    VeltoWindow *window;
    VeltoEditor *editor;
    std::string text; /* the whole buffer, hidden text and U+FFFC included */
};

gint anonymous_tags(GtkTextBuffer *buffer)
{
    gint count = 0;
    gtk_text_tag_table_foreach(
        gtk_text_buffer_get_tag_table(buffer),
        [](GtkTextTag *tag, gpointer data) {
            g_autofree gchar *name = nullptr;
            g_object_get(tag, "name", &name, nullptr);
            if (name == nullptr)
                (*static_cast<gint *>(data))++;
        },
        &count);
    return count;
}

/* Every line of `text` short enough for GTK to lay out in good time, and its text that of
 * `whole` but for the line breaks the renderer put in. */
void expect_lines_broken(const std::string &text, const std::string &whole)
{
    std::string joined;
    joined.reserve(text.size());
    std::size_t longest = 0;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        longest = std::max(longest, static_cast<std::size_t>(g_utf8_strlen(
                                        text.data() + start, static_cast<gssize>(end - start))));
        joined.append(text, start, end - start);
        start = end + 1;
    }
    std::string expected;
    for (char c : whole)
        if (c != '\n')
            expected += c;
    EXPECT_TRUE(joined == expected);
    EXPECT_LE(longest, static_cast<std::size_t>(orvane_md::kMaxLineChars + orvane_md::kMaxWordChars));
}

std::size_t occurrences(const std::string &text, const std::string &piece)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        count++;
    return count;
}

/* No list layout tag of the buffer's table names a list or quote level past the twelfth. */
void expect_layout_levels_bounded(GtkTextBuffer *buffer)
{
    std::pair<guint, guint> deepest{0, 0};
    gtk_text_tag_table_foreach(
        gtk_text_buffer_get_tag_table(buffer),
        [](GtkTextTag *tag, gpointer data) {
            auto *levels = static_cast<std::pair<guint, guint> *>(data);
            g_autofree gchar *name = nullptr;
            g_object_get(tag, "name", &name, nullptr);
            guint depth = 0, quotes = 0, cols = 0;
            if (name != nullptr && std::sscanf(name, "list_layout_%u_%u_%u", &depth, &quotes, &cols) == 3)
                *levels = {std::max(levels->first, depth), std::max(levels->second, quotes)};
        },
        &deepest);
    EXPECT_LE(deepest.first, 12u);
    EXPECT_LE(deepest.second, 12u);
}

bool has_tag_at(GtkTextBuffer *buffer, gint offset, const char *name)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
    GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
    return tag != nullptr && gtk_text_iter_has_tag(&at, tag);
}

/* The widgets of the given type placed at child anchors under `key`. */
std::size_t placed_widgets(const Shown &shown, const char *key, GType type)
{
    std::size_t count = 0;
    gint offset = 0;
    for (const gchar *p = shown.text.c_str(); *p != '\0'; p = g_utf8_next_char(p), offset++) {
        if (g_utf8_get_char(p) != 0xFFFC)
            continue;
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(shown.editor->buffer, &at, offset);
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&at);
        auto *widget = anchor != nullptr
                           ? static_cast<GTypeInstance *>(g_object_get_data(G_OBJECT(anchor), key))
                           : nullptr;
        if (widget != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
            count++;
    }
    return count;
}

struct HostileDocument {
    const char *name;
    std::string bytes;
    /* Bound on the growth of the peak resident set while the document is opened, rendered and
     * drawn: this many times its size, plus room for the caches and widgets any render brings. */
    double rss_factor;
    std::function<void(const Shown &)> check;
    /* Written beside the document before it is opened, by name. */
    std::vector<std::pair<std::string, std::string>> files = {};
    /* Room for decoded pictures, on top of the bound above. */
    std::size_t picture_allowance = 0;
};

/* The longest the window may go unanswered while a document opens: far above what any takes
 * even on a loaded machine with two cores, so that only a gross regression trips it. Under the
 * sanitizers every step is dearer by a factor that varies too much to bound. */
constexpr gint64 kStallGuardMs = 5000;

constexpr std::size_t kRssAllowanceMiB = 64;
/* A table's widgets take about 24 KiB for some 35 bytes of source. */
constexpr double kTableRssFactor = 1500;
/* Pango lays a paragraph out as a whole, at about a hundred bytes per character of it. */
constexpr double kOneLineRssFactor = 150;

/* Text, lines, links and nesting come at the sizes a hostile file may well have. Tables and
 * pictures come at such counts only in the full checks: each is a few widgets in the text, and
 * GTK allocates every one of them again in each frame of its layout, so the time until the
 * layout is done grows faster than their number. */
std::size_t widget_count(std::size_t full)
{
    return (g_getenv("ORVANE_HOSTILE_FULL") != nullptr ? full : full / 5) / kScale;
}

/* ---- Pictures --------------------------------------------------------------------------- */

/* A black picture as PNG: some kilobytes on disk, while decoding it takes the memory its size
 * asks for. */
std::string black_png(int width, int height)
{
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x000000ff);
    gchar *data = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, "compression",
                                          "9", nullptr));
    std::string png(data, size);
    g_free(data);
    return png;
}

/* The widget at every picture's anchor, in the order of the text. */
std::vector<GtkWidget *> picture_widgets(const Shown &shown)
{
    std::vector<GtkWidget *> widgets;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(shown.editor->buffer, &at);
    const GtkTextCharPredicate is_anchor = [](gunichar c, gpointer) -> gboolean {
        return c == 0xFFFC;
    };
    bool found = gtk_text_iter_get_char(&at) == 0xFFFC;
    for (found = found || gtk_text_iter_forward_find_char(&at, is_anchor, nullptr, nullptr); found;
         found = gtk_text_iter_forward_find_char(&at, is_anchor, nullptr, nullptr)) {
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&at);
        if (anchor != nullptr && g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_ANCHOR_DATA))
            widgets.push_back(static_cast<GtkWidget *>(
                g_object_get_data(G_OBJECT(anchor), ORVANE_IMAGE_WIDGET_DATA)));
    }
    return widgets;
}

GdkPixbuf *decoded_copy(GtkWidget *widget)
{
    return static_cast<GdkPixbuf *>(g_object_get_data(G_OBJECT(widget),
                                                      ORVANE_IMAGE_ORIG_PIXBUF_DATA));
}

/* Files whose few bytes decode to gigabytes when every reference decodes its own copy, or that
 * take seconds to draw at the size they declare. */
std::vector<HostileDocument> picture_documents()
{
    const std::string blur_svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='16000' height='6000'>"
        "<filter id='b'><feGaussianBlur stdDeviation='50'/></filter>"
        "<rect width='16000' height='6000' fill='red' filter='url(#b)'/></svg>";
    auto references = [](const char *name, std::size_t count) {
        return numbered(count, [name](const std::string &i) {
            return "Picture " + i + ":\n\n![picture " + i + "](" + name + ")\n\n";
        });
    };
    return {
        {"OneLargePictureNamed200Times", references("16mp.png", 200), 20,
         [](const Shown &s) {
             const std::vector<GtkWidget *> widgets = picture_widgets(s);
             ASSERT_EQ(widgets.size(), 200u);
             for (GtkWidget *widget : widgets) {
                 ASSERT_TRUE(GTK_IS_EVENT_BOX(widget));
                 EXPECT_EQ(decoded_copy(widget), decoded_copy(widgets[0]));
             }
             EXPECT_NE(decoded_copy(widgets[0]), nullptr);
         },
         {{"16mp.png", black_png(4000, 4000)}}, kPictureBudgetBytes},
        {"PictureOfTenToTheEightPixelsNamed40Times", references("1e8.png", 40), 20,
         [](const Shown &s) {
             const std::vector<GtkWidget *> widgets = picture_widgets(s);
             ASSERT_EQ(widgets.size(), 40u);
             for (GtkWidget *widget : widgets)
                 EXPECT_TRUE(GTK_IS_LABEL(widget));
         },
         {{"1e8.png", black_png(10000, 10000)}}, kPictureBudgetBytes},
        {"BlurredVectorPicture16000x6000", "![blur](blur.svg)\n\nAfter the picture.\n", 20,
         [](const Shown &s) {
             const std::vector<GtkWidget *> widgets = picture_widgets(s);
             ASSERT_EQ(widgets.size(), 1u);
             ASSERT_TRUE(GTK_IS_EVENT_BOX(widgets[0]));
             GdkPixbuf *decoded = decoded_copy(widgets[0]);
             ASSERT_NE(decoded, nullptr);
             EXPECT_EQ(gdk_pixbuf_get_width(decoded), kMaxVectorSide);
         },
         {{"blur.svg", blur_svg}}, kPictureBudgetBytes},
    };
}

/* Whether the view shows its text without scrolling sideways: every line wrapped. */
bool fits_the_width(const Shown &s)
{
    GtkAdjustment *across =
        gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(s.window->scroll));
    return gtk_adjustment_get_upper(across) <= gtk_adjustment_get_page_size(across);
}

/* One line with many break opportunities, or none: Pango took from seconds to minutes to lay
 * each out as one paragraph, and the longest ran off the right edge. Broken into lines of a
 * bounded length, each takes no longer than a frame or two. */
void add_long_line_documents(std::vector<HostileDocument> &docs)
{
    const std::string bidi = code_points(0x202A, 0x202E, "") + code_points(0x2066, 0x2069, "");
    /* Pango wraps no run of tabs, so they scroll sideways as before. */
    const struct {
        const char *name;
        std::string bytes;
        bool wraps;
    } rows[] = {
        {"LineOfTabs", "x" + std::string(100000, '\t') + "x", false},
        {"LineOfAmp", repeated("&amp", 100000 / kScale), true},
        {"LineOfAmp40k", repeated("&amp", 40000 / kScale), true},
        {"LineOfBrackets", std::string(100000 / kScale, '[') + "x" + std::string(100000 / kScale, ']'),
         true},
        {"LineOfBidiControls", repeated(bidi, 1800000 / bidi.size() / kScale), true},
    };
    for (const auto &row : rows)
        docs.push_back({row.name, row.bytes, kOneLineRssFactor, [wraps = row.wraps](const Shown &s) {
                            /* What the view keeps of the text: a line of bidi controls keeps
                             * those the text layout can take. */
                            g_autofree gchar *kept = velto_editor_repair_text(
                                s.source.data(), static_cast<gssize>(s.source.size()));
                            expect_lines_broken(s.text, kept);
                            if (wraps) {
                                EXPECT_TRUE(fits_the_width(s));
                            }
                        }});
}

/* A paragraph written as one line of a hundred thousand links, and a word of 10 MB. Each
 * renders in a fifth of a second; once long lines were broken, each piece tagged its own links
 * and the window stood still for up to half a minute. */
void add_one_line_link_documents(std::vector<HostileDocument> &docs)
{
    const std::size_t links = 100000 / kScale;
    std::string references = numbered(links, [](const std::string &i) { return "[r" + i + "] "; });
    references += "\n\n" + numbered(links, [](const std::string &i) {
        return "[r" + i + "]: /u" + i + "\n";
    });
    const struct {
        const char *name;
        std::string bytes;
        std::size_t links;
    } rows[] = {
        {"LineOfEmailAddresses", repeated("a@b.cd ", links), links},
        {"LineOfReferenceLinks", references, links},
        {"LineOfLinksToNothing", repeated("[x](#nothing) ", links), links},
        {"Word10MB", std::string(10 * kMiB / kScale, 'a'), 0},
    };
    for (const auto &row : rows)
        docs.push_back({row.name, row.bytes, kOneLineRssFactor,
                        [links = row.links](const Shown &s) {
                            EXPECT_EQ(anonymous_tags(s.editor->buffer), static_cast<gint>(links));
                            if (links > 0) {
                                EXPECT_TRUE(has_tag_at(s.editor->buffer, 0, "link"));
                            }
                            EXPECT_TRUE(fits_the_width(s));
                        }});
}

/* Nesting a file may well have; past the twelfth level, lists and quotes around them are laid
 * out as at the twelfth, so the buffer gains a handful of layout tags and no more. */
void add_nesting_documents(std::vector<HostileDocument> &docs)
{
    const struct {
        const char *name;
        const char *piece;
        std::size_t depth;
        const char *marker;
        const char *innermost_tag;
    } rows[] = {
        {"NestedOrderedLists10k", "1. ", 10000, "1.", "list_layout_12_0_3"},
        {"NestedOrderedLists50k", "1. ", 50000, "1.", "list_layout_12_0_3"},
        {"QuotedLists10k", "> - ", 10000, "•", "list_layout_12_12_2"},
        {"QuotedLists50k", "> - ", 50000, "•", "list_layout_12_12_2"},
    };
    for (const auto &row : rows)
        docs.push_back({row.name, repeated(row.piece, row.depth) + "end\n", 20, [row](const Shown &s) {
                            EXPECT_EQ(occurrences(s.text, row.marker), row.depth);
                            ASSERT_EQ(s.text.substr(s.text.size() - 4), "end\n");
                            expect_layout_levels_bounded(s.editor->buffer);
                            const gint end = static_cast<gint>(g_utf8_strlen(s.text.c_str(), -1)) - 2;
                            EXPECT_TRUE(has_tag_at(s.editor->buffer, end, row.innermost_tag));
                        }});
}

std::vector<HostileDocument> hostile_documents()
{
    const std::size_t line_words = 20 * kMiB / 6 / kScale;
    const std::size_t span_groups = kMiB / 34 / kScale;
    const std::size_t code_statements = kMiB / 17 / kScale;
    const std::size_t links = 100000 / kScale;
    const std::size_t depth = 10000;
    const std::size_t tables = widget_count(5000);
    /* 20,000 show their first frame as soon, but GTK's allocation of every child in every
     * frame makes their layout take a quarter of an hour. */
    const std::size_t small_tables = widget_count(5000);
    const std::size_t images = widget_count(10000);
    const std::size_t noise = 2 * kMiB / kScale;
    const std::string box = code_points(0x2500, 0x257F, "");
    const std::string marks = "a" + code_points(0x0300, 0x036F, "") + " " +
                              code_points(0x0300, 0x036F, "e") + " " +
                              code_points(0x20D0, 0x20F0, "");
    std::vector<HostileDocument> docs = {
        {"Prose", prose(50 * kMiB / kScale), 12,
         [](const Shown &s) { EXPECT_TRUE(s.text == without_last(s.source, 2)); }},
        {"OneLongLine", long_line(line_words), kOneLineRssFactor,
         [](const Shown &s) { expect_lines_broken(s.text, without_last(s.source, 1)); }},
        {"OneLineOfSpans", repeated("*em* **strong** [link](#x) `code` ", span_groups),
         kOneLineRssFactor,
         [span_groups](const Shown &s) {
             expect_lines_broken(s.text, without_last(repeated("em strong link code ", span_groups), 1));
             EXPECT_TRUE(has_tag_at(s.editor->buffer, 0, "italic"));
             EXPECT_TRUE(has_tag_at(s.editor->buffer, 3, "bold"));
         }},
        {"OneLineOfCode", "```c\n" + repeated("if (x) return 1; ", code_statements) + "\n```\n",
         kOneLineRssFactor,
         [code_statements](const Shown &s) {
             expect_lines_broken(s.text, repeated("if (x) return 1; ", code_statements) + "\n");
             EXPECT_TRUE(has_tag_at(s.editor->buffer, 0, "code_kw_a"));
         }},
        {"Links", numbered(links, [](const std::string &i) {
             return "[link " + i + "](https://example.com/" + i + ")\n";
         }),
         20,
         [links](const Shown &s) {
             EXPECT_EQ(anonymous_tags(s.editor->buffer), static_cast<gint>(links));
         }},
        {"DeepQuotes", repeated("> ", depth) + "deep quote\n", 20,
         [](const Shown &s) {
             const std::size_t at = s.text.find("deep quote");
             ASSERT_NE(at, std::string::npos);
             EXPECT_TRUE(has_tag_at(s.editor->buffer, static_cast<gint>(g_utf8_strlen(
                                                          s.text.c_str(), static_cast<gssize>(at))),
                                    "quote"));
         }},
        {"DeepLists", repeated("- ", depth) + "deep item\n", 20,
         [depth](const Shown &s) {
             EXPECT_NE(s.text.find("deep item"), std::string::npos);
             EXPECT_EQ(occurrences(s.text, "•"), depth);
             expect_layout_levels_bounded(s.editor->buffer);
             EXPECT_TRUE(has_tag_at(s.editor->buffer,
                                    static_cast<gint>(g_utf8_strlen(s.text.c_str(), -1)) - 2,
                                    "list_layout_12_0_2"));
         }},
        {"Tables", numbered(tables, [](const std::string &i) {
             return "| a | b |\n|---|---|\n| c" + i + " | d |\n\n";
         }),
         kTableRssFactor,
         [tables](const Shown &s) {
             EXPECT_EQ(placed_widgets(s, "orvane-table-widget", GTK_TYPE_BOX), tables);
         }},
        {"SmallTables", numbered(small_tables, [](const std::string &i) {
             return "| a" + i + " | b |\n|---|---|\n\n";
         }),
         kTableRssFactor,
         [small_tables](const Shown &s) {
             EXPECT_EQ(placed_widgets(s, "orvane-table-widget", GTK_TYPE_BOX), small_tables);
         }},
        {"MissingImages", numbered(images, [](const std::string &i) {
             return "![picture " + i + "](missing/" + i + ".png)\n\n";
         }),
         20,
         [images](const Shown &s) {
             EXPECT_EQ(placed_widgets(s, "orvane-image-widget", GTK_TYPE_LABEL), images);
         }},
        {"RandomBytes", random_bytes(noise), 20,
         [](const Shown &s) {
             g_autofree gchar *repaired = g_utf8_make_valid(s.source.data(),
                                                            static_cast<gssize>(s.source.size()));
             EXPECT_STREQ(s.editor->source_content, repaired);
             EXPECT_FALSE(s.text.empty());
         }},
        {"Nuls", std::string(noise, '\0'), kOneLineRssFactor,
         [noise](const Shown &s) { expect_lines_broken(s.text, repeated("\xEF\xBF\xBD", noise)); }},
        {"EveryEntityInOneLine", entity_line(false), 20,
         [](const Shown &s) { expect_lines_broken(s.text, without_last(entity_line(true), 1)); }},
        {"BoxDrawingAndCombiningMarks", box + "\n\n" + marks + "\n", 20,
         [](const Shown &s) { EXPECT_EQ(s.text, without_last(s.source, 1)); }},
    };
    /* The long lines and deep nesting go next to the other deep documents. */
    std::vector<HostileDocument> bounded;
    add_long_line_documents(bounded);
    add_one_line_link_documents(bounded);
    add_nesting_documents(bounded);
    const auto deep_lists = std::find_if(docs.begin(), docs.end(), [](const HostileDocument &doc) {
        return std::string_view(doc.name) == "DeepLists";
    });
    docs.insert(deep_lists + 1, std::make_move_iterator(bounded.begin()),
                std::make_move_iterator(bounded.end()));
    return docs;
}

/* ---- A running viewer ------------------------------------------------------------------ */

class Viewer : public AppSession {
protected:
    void SetUp() override
    {
        AppSession::SetUp();
        ASSERT_NE(self, nullptr);
        gtk_window_resize(GTK_WINDOW(self->window->window), 800, 600);
        ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(self->editor->text_view); }));
        count_draws(self->editor->text_view, &draws);
    }

    /* Opens `bytes` from a file and waits until it is rendered, with every embedded widget
     * in place, and drawn. The view goes on laying out the rest of a long document in the
     * background, between other events; that is not waited for. */
    bool open_and_draw(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir.write(name, bytes);
        if (!velto_app_open_file(self, path.c_str()))
            return false;
        if (!timed_run_until([&] {
                return self->editor->markdown_idle_id == 0 &&
                       !velto_editor_widget_placement_pending(self->editor);
            }))
            return false;
        const guint drawn = draws;
        return timed_run_until([&] { return draws > drawn; }) &&
               timed_run_until([&] { return !velto_editor_pictures_pending(self->editor); });
    }

    /* As run_until, noting the longest the main loop took over one iteration: as long as the
     * window could answer nothing. */
    bool timed_run_until(const std::function<bool()> &done)
    {
        const gint64 deadline = g_get_monotonic_time() + gint64{600000} * 1000;
        while (!done()) {
            const gint64 start = g_get_monotonic_time();
            if (start >= deadline)
                return done();
            const gboolean dispatched = g_main_context_iteration(nullptr, FALSE);
            longest_iteration_us = std::max(longest_iteration_us, g_get_monotonic_time() - start);
            if (!dispatched)
                g_usleep(1000);
        }
        return true;
    }

    void search(const gchar *query)
    {
        VeltoWindow *window = self->window;
        if (!gtk_revealer_get_reveal_child(GTK_REVEALER(window->search_revealer)))
            gtk_button_clicked(GTK_BUTTON(window->btn_search));
        gtk_entry_set_text(GTK_ENTRY(window->search_entry), query);
    }

    std::string search_status() const
    {
        return gtk_label_get_text(GTK_LABEL(self->window->lbl_search_status));
    }

    guint draws = 0;
    gint64 longest_iteration_us = 0;
};

/* Every hostile document, made once in each process: the largest take a while to build, and
 * the cases need their names before any of them runs. */
const std::vector<HostileDocument> &all_hostile_documents()
{
    static const std::vector<HostileDocument> documents = [] {
        std::vector<HostileDocument> docs = hostile_documents();
        for (HostileDocument &doc : picture_documents())
            docs.push_back(std::move(doc));
        return docs;
    }();
    return documents;
}

/* One case for each document, named after it, in a viewer of its own. */
class HostileDocuments : public Viewer, public testing::WithParamInterface<std::size_t> {};

TEST_P(HostileDocuments, RenderWithinTheirMemoryAndLeaveTheWindowUsable)
{
    const HostileDocument &doc = all_hostile_documents().at(GetParam());
    for (const auto &[name, bytes] : doc.files)
        dir.write(name, bytes);
    /* What the last document freed goes back to the system first, or this one's peak
     * could hide in memory the allocator kept. */
    malloc_trim(0);
    ASSERT_TRUE(reset_peak_rss()) << "the kernel cannot reset the peak of the resident set";
    const std::size_t before_kib = status_kib("VmHWM");
    std::string errors;
    longest_iteration_us = 0;
    {
        StderrCapture err;
        ASSERT_TRUE(open_and_draw(std::string(doc.name) + ".md", doc.bytes));
        errors = err.text();
    }
    EXPECT_EQ(errors, "");
    if (!kSanitized) {
        EXPECT_LE(longest_iteration_us / 1000, kStallGuardMs);
    }
    const std::size_t peak_kib = status_kib("VmHWM");
    std::printf("%-44s longest main-loop iteration %7.1f ms, peak grew %7.1f MiB\n", doc.name,
                static_cast<double>(longest_iteration_us) / 1000,
                (static_cast<double>(peak_kib) - before_kib) / 1024);
    std::fflush(stdout);
    /* Shadow memory and the quarantine of freed blocks would swamp what is measured. */
    if (!kSanitized) {
        const double growth = (static_cast<double>(status_kib("VmHWM")) - before_kib) * 1024;
        EXPECT_LE(growth, doc.rss_factor * doc.bytes.size() + kRssAllowanceMiB * kMiB +
                              doc.picture_allowance)
            << "peak grew by " << growth / kMiB << " MiB for " << doc.bytes.size() << " bytes";
    }
    doc.check({doc.bytes, self->window, self->editor, buffer_text(self->editor->buffer)});

    ASSERT_TRUE(open_and_draw("after.md", "# After\n\nneedle and another needle\n"));
    search("needle");
    EXPECT_TRUE(run_until([&] { return search_status() == "1/2"; })) << search_status();
    search("");
}

INSTANTIATE_TEST_SUITE_P(Viewer, HostileDocuments,
                         testing::Range<std::size_t>(0, all_hostile_documents().size()),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                             return std::string(all_hostile_documents().at(info.param).name);
                         });

/* Matches past the per-line limit of marked runs are still counted and visited. The long line
 * is broken into lines of its bound, each holding about twice as many matches as that limit. */
TEST_F(Viewer, FindInCrowdedLinesVisitsEveryMatch)
{
    const std::size_t matches = 100000 / kScale;
    ASSERT_TRUE(open_and_draw("line.md", repeated("a ", matches)));
    const auto lines = static_cast<std::size_t>(gtk_text_buffer_get_line_count(self->editor->buffer));
    ASSERT_GT(lines, 1u);
    search("a");
    /* The count comes once find has gone through every line, in slices between frames. */
    ASSERT_TRUE(run_until([&] { return search_status() == "1/" + std::to_string(matches); },
                          120000))
        << search_status();

    GtkTextBuffer *buffer = self->editor->buffer;
    GtkTextTag *marked =
        gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "orvane_search_match");
    ASSERT_NE(marked, nullptr);
    GtkTextIter iter;
    gtk_text_buffer_get_start_iter(buffer, &iter);
    std::size_t runs = gtk_text_iter_starts_tag(&iter, marked) ? 1 : 0;
    while (gtk_text_iter_forward_to_tag_toggle(&iter, marked))
        runs += gtk_text_iter_starts_tag(&iter, marked) ? 1 : 0;
    EXPECT_EQ(runs, 500u * lines);
    EXPECT_TRUE(has_tag_at(buffer, 0, "orvane_search_match"));

    /* Back from the first match wraps to the last, which lies far past the marked ones. */
    gtk_button_clicked(GTK_BUTTON(self->window->btn_search_prev));
    EXPECT_EQ(search_status(), std::to_string(matches) + "/" + std::to_string(matches));
    const gint last = gtk_text_buffer_get_char_count(buffer) - 1;
    EXPECT_TRUE(has_tag_at(buffer, last, "orvane_search_current"));
    EXPECT_FALSE(has_tag_at(buffer, last, "orvane_search_match"));
}

/* ---- The outline and quitting ------------------------------------------------------------ */

std::string sha256(const std::string &bytes)
{
    g_autofree gchar *sum = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    return sum;
}

std::string headings(std::size_t count)
{
    return numbered(count, [](const std::string &i) {
        return "# Heading " + i + "\n\nText " + i + ".\n\n";
    });
}

/* Each of 40,000 headings once gave the list a row, and GTK walked every row before it at each;
 * now the window answers between slices while the headings are read, and the filter works at
 * once. */
TEST_F(Viewer, TheOutlineOfFortyThousandHeadingsOpensWithoutAStall)
{
    const std::size_t count = 40000 / kScale;
    const std::string bytes = headings(count);
    ASSERT_TRUE(open_and_draw("headings.md", bytes));
    /* GTK's layout of the new text finishes first: what it stalls is the view's, not the
     * outline's (a frame drawn while it runs takes seconds here). */
    ASSERT_TRUE(timed_run_until([] { return !g_main_context_pending(nullptr); }));
    VeltoOutline *outline = self->window->outline;
    GtkTreeModel *model = nullptr;
    longest_iteration_us = 0;
    const gint64 pressed = g_get_monotonic_time();
    EXPECT_TRUE(press_key(self->window->window, GDK_KEY_F9));
    const gint64 answered = g_get_monotonic_time() - pressed;
    ASSERT_TRUE(timed_run_until([&] { return outline->read_id == 0; }));
    std::printf("%-44s F9 answered in %7.1f ms, longest main-loop iteration %7.1f ms\n",
                "OutlineOfFortyThousandHeadings", static_cast<double>(answered) / 1000,
                static_cast<double>(std::max(longest_iteration_us, answered)) / 1000);
    std::fflush(stdout);
    model = gtk_tree_view_get_model(GTK_TREE_VIEW(outline->list));
    EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), static_cast<gint>(count));

    const std::string last = std::to_string(count - 1);
    gtk_entry_set_text(GTK_ENTRY(outline->entry), last.c_str());
    model = gtk_tree_view_get_model(GTK_TREE_VIEW(outline->list));
    ASSERT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 1);
    g_signal_emit_by_name(outline->entry, "activate");
    EXPECT_TRUE(run_until([&] { return !gtk_widget_get_visible(outline->popover); }));
    g_autofree gchar *mark_name = markdown_anchor_mark_name(("heading-" + last).c_str());
    GtkTextIter cursor;
    GtkTextIter heading;
    GtkTextBuffer *buffer = self->editor->buffer;
    gtk_text_buffer_get_iter_at_mark(buffer, &cursor, gtk_text_buffer_get_insert(buffer));
    gtk_text_buffer_get_iter_at_mark(buffer, &heading, gtk_text_buffer_get_mark(buffer, mark_name));
    EXPECT_TRUE(gtk_text_iter_equal(&cursor, &heading));
    EXPECT_EQ(sha256(read_file(dir.file("headings.md"))), sha256(bytes));
}

/* The moment a close has hidden the window and saved the settings, told by a handler that runs
 * after the application's own. */
gboolean note_answer(GtkWidget *toplevel, GdkEvent *, gpointer data)
{
    auto *answer = static_cast<std::pair<gint64, bool> *>(data);
    answer->first = g_get_monotonic_time();
    answer->second = !gdk_window_is_visible(gtk_widget_get_window(toplevel)) &&
                     g_file_test(config_get_path(), G_FILE_TEST_IS_REGULAR);
    return FALSE;
}

/* A close is answered, the window hidden and the settings written, before anything of the
 * document goes; the program leaves the rest to its exit, and the teardown a test does no longer
 * deletes marks or widgets in time that grows with the square of their number. */
TEST_F(Viewer, QuittingAnswersAtOnceWhateverTheDocument)
{
    const std::size_t changes = 65536 / kScale;
    const auto kept_and = [](const char *word) {
        return [word](const std::string &i) {
            return "Kept " + i + ".\n\n" + word + " " + i + ".\n\n";
        };
    };
    const struct {
        const char *name;
        std::string bytes;
        std::string saved_after; /* written once it is shown, so that a reload marks changes */
        bool copy_all;
    } cases[] = {
        {"Quit5MBProse", prose(5 * kMiB / kScale), "", false},
        {"QuitAfter65536Changes", numbered(changes, kept_and("Line")),
         numbered(changes, kept_and("Edited")), false},
        {"QuitAfterCopying5000Tables", numbered(widget_count(5000), [](const std::string &i) {
             return "| a | b |\n|---|---|\n| c" + i + " | d |\n\n";
         }), "", true},
        {"Quit64MiBProse", prose(63 * kMiB / kScale), "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (self == nullptr) {
            self = start_app();
            ASSERT_NE(self, nullptr);
            ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(self->editor->text_view); }));
            count_draws(self->editor->text_view, &draws);
        }
        const std::string name = std::string(c.name) + ".md";
        ASSERT_TRUE(open_and_draw(name, c.bytes));
        const std::string shown = c.saved_after.empty() ? c.bytes : c.saved_after;
        if (!c.saved_after.empty()) {
            dir.write(name, c.saved_after);
            ASSERT_TRUE(timed_run_until([&] {
                return velto_editor_count_changes(self->editor) == static_cast<gint>(changes);
            }));
        }
        if (c.copy_all) {
            g_signal_emit_by_name(self->editor->text_view, "select-all", TRUE);
            g_signal_emit_by_name(self->editor->text_view, "copy-clipboard");
        }
        ASSERT_FALSE(g_file_test(config_get_path(), G_FILE_TEST_EXISTS));

        GtkWidget *toplevel = self->window->window;
        std::pair<gint64, bool> answer{0, false};
        g_signal_connect(toplevel, "delete-event", G_CALLBACK(note_answer), &answer);
        StderrCapture err;
        const gint64 closed = g_get_monotonic_time();
        gtk_window_close(GTK_WINDOW(toplevel));
        /* Outside a run, the close goes on to destroy the window, as a test frees what the
         * program leaves to its exit. */
        ASSERT_TRUE(timed_run_until([&] { return self->window->window == nullptr; }));
        velto_app_free(self);
        self = nullptr;
        const gint64 freed = g_get_monotonic_time();
        EXPECT_TRUE(answer.second) << "the window still showed or the settings were not written";
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(sha256(read_file(dir.file(name))), sha256(shown));
        std::printf("%-44s answered in %7.1f ms, all freed in %7.1f ms\n", c.name,
                    static_cast<double>(answer.first - closed) / 1000,
                    static_cast<double>(freed - closed) / 1000);
        std::fflush(stdout);
    }
}

/* ---- Renderer findings, in a buffer of their own ---------------------------------------- */

class RendererFindings : public orvane_test::TaggedBuffer {
protected:
    /* Offsets within line `line` where `name` starts or ends. */
    std::size_t toggles_in_line(gint line, const char *name) const
    {
        GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
        GtkTextIter iter, end;
        gtk_text_buffer_get_iter_at_line(buffer, &iter, line);
        end = iter;
        gtk_text_iter_forward_to_line_end(&end);
        std::size_t count = gtk_text_iter_toggles_tag(&iter, tag) ? 1 : 0;
        while (gtk_text_iter_forward_to_tag_toggle(&iter, tag) && gtk_text_iter_compare(&iter, &end) <= 0)
            count++;
        return count;
    }
};

/* The text each cell's label shows, at row * 2 + column. */
void collect_cell_texts(GtkWidget *widget, std::vector<std::string> &texts)
{
    if (gtk_style_context_has_class(gtk_widget_get_style_context(widget), "orvane-table-cell")) {
        const gint row = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "orvane-table-cell-row"));
        const gint col = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "orvane-table-cell-col"));
        GtkWidget *label = gtk_bin_get_child(GTK_BIN(widget));
        texts.at(static_cast<std::size_t>(row * 2 + col)) = gtk_label_get_text(GTK_LABEL(label));
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget *child, gpointer data) {
                collect_cell_texts(child, *static_cast<std::vector<std::string> *>(data));
            },
            &texts);
}

/* md4c 0.4.8 never closes an autolink that ends right at a cell's closing pipe. */
TEST_F(RendererFindings, AutolinkAtTheEndOfATableCellIsClosed)
{
    const std::string source = read_file(fixture_path("hostile-table-autolinks.md"));
    ASSERT_FALSE(source.empty());
    markdown_apply_tags(buffer, source.c_str());
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&start);
    ASSERT_NE(anchor, nullptr);

    StderrCapture err;
    GtkWidget *table = g_object_ref_sink(markdown_create_table_widget(anchor));
    ASSERT_NE(table, nullptr);
    std::vector<std::string> shown(6);
    collect_cell_texts(table, shown);
    EXPECT_EQ(shown, (std::vector<std::string>{"ftp://x.y", "a www.b.c", "http://d.e", "f",
                                               "g http://h.i/j", "k www.l.m"}));
    EXPECT_EQ(err.text(), "");
    g_object_unref(table);

    /* The spans left open do not reach past the table. */
    markdown_apply_tags(buffer, (source + "\nafter *it*\n").c_str());
    EXPECT_EQ(anonymous_tags(buffer), 0);
    EXPECT_TRUE(has_tag_at(buffer, gtk_text_buffer_get_char_count(buffer) - 2, "italic"));
}

/* A line keeps all its text; past a thousand tag boundaries it keeps only the styling of its
 * start, and every line, also each of those the renderer cut a long one into, and the next
 * paragraph have a budget of their own. */
TEST_F(RendererFindings, DenseLinesKeepTheirTextAndTheStylingOfTheirStart)
{
    const struct {
        const char *tag;
        std::string source;
        std::string text; /* but for the breaks the renderer put in */
        gint dense_lines;
        gint next_from_end; /* where the next paragraph's styled text is, from the end */
    } cases[] = {
        {"italic", repeated("*a* ", 3000) + "\n\n*b*", without_last(repeated("a ", 3000), 1) + "\n\nb",
         3, 1},
        {"code_kw_a", "```c\n" + repeated("if ", 4000) + "\nif\n```\n", repeated("if ", 4000) + "\nif\n",
         6, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        markdown_apply_tags(buffer, c.source.c_str());
        expect_lines_broken(buffer_text(buffer), c.text);
        GtkTextTag *tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), c.tag);
        for (gint line = 0; line < c.dense_lines; line++) {
            SCOPED_TRACE(line);
            EXPECT_EQ(toggles_in_line(line, c.tag), 1000u);
            GtkTextIter at;
            gtk_text_buffer_get_iter_at_line(buffer, &at, line);
            EXPECT_TRUE(gtk_text_iter_has_tag(&at, tag));
            gtk_text_iter_forward_to_line_end(&at);
            while (gtk_text_iter_backward_char(&at) && gtk_text_iter_get_char(&at) == ' ') {
            }
            EXPECT_FALSE(gtk_text_iter_has_tag(&at, tag));
        }
        EXPECT_TRUE(has_tag_at(buffer, gtk_text_buffer_get_char_count(buffer) - c.next_from_end, c.tag));
    }
}

/* ---- Files under fault ------------------------------------------------------------------ */

/* A file that opens but fails to read; as root, permissions cannot make one. */
constexpr const char *kUnreadable = "/proc/self/mem";

TEST_F(Viewer, DocumentThatFailsToReadLeavesTheLastGoodOneShown)
{
    const std::string good = dir.write("doc.md", "# Good\n");
    ASSERT_TRUE(velto_app_open_file(self, good.c_str()));
    const std::string broken = dir.file("broken.md");
    ASSERT_EQ(symlink(kUnreadable, broken.c_str()), 0);
    {
        StderrCapture err;
        EXPECT_FALSE(velto_app_open_file(self, broken.c_str()));
        EXPECT_EQ(err.text(), "Failed to load markdown file '" + broken +
                                  "': Failed to read from file “" + broken +
                                  "”: Input/output error\n");
    }
    EXPECT_STREQ(velto_app_get_current_path(self), good.c_str());
    EXPECT_STREQ(self->editor->source_content, "# Good\n");

    /* The same put in the document's place: the reload finds nothing to show and says nothing. */
    StderrCapture err;
    ASSERT_EQ(g_unlink(good.c_str()), 0);
    ASSERT_EQ(symlink(kUnreadable, good.c_str()), 0);
    ASSERT_TRUE(run_until([&] { return self->watch_reload_id != 0; }));
    ASSERT_TRUE(run_until([&] { return self->watch_reload_id == 0; }));
    EXPECT_STREQ(self->editor->source_content, "# Good\n");
    EXPECT_FALSE(self->editor->preserve_scroll);

    ASSERT_EQ(g_unlink(good.c_str()), 0);
    dir.write("doc.md", "# Better\n");
    EXPECT_TRUE(run_until([&] { return g_strcmp0(self->editor->source_content, "# Better\n") == 0; }));
    EXPECT_EQ(err.text(), "");
}

/* ---- Settings under fault ---------------------------------------------------------------- */

std::string settings_dir()
{
    g_autofree gchar *dir = g_path_get_dirname(config_get_path());
    return dir;
}

bool one_save_failure(const std::string &message)
{
    const std::string prefix = "Failed to save config: ";
    return message.size() > prefix.size() + 1 && message.compare(0, prefix.size(), prefix) == 0 &&
           message.find('\n') == message.size() - 1;
}

/* Every start reads the settings and every end writes them, with a file where the directory
 * should be as much as with a good one. */
TEST(SettingsUnderFault, AFileInPlaceOfTheDirectory)
{
    const std::string dir = settings_dir();
    g_unlink(config_get_path());
    ASSERT_EQ(g_rmdir(dir.c_str()), 0);
    const std::string blocker = "not a directory\n";
    ASSERT_TRUE(g_file_set_contents(dir.c_str(), blocker.c_str(), -1, nullptr));

    std::string message;
    {
        StderrCapture err;
        VeltoApp *self = start_app();
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(config->font_size, 16);
        TempDir docs;
        EXPECT_TRUE(velto_app_open_file(self, docs.write("doc.md", "# Doc\n").c_str()));
        config->font_size = 20;
        close_and_free(self);
        message = err.text();
    }
    EXPECT_TRUE(one_save_failure(message)) << message;
    EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
    EXPECT_EQ(read_file(dir), blocker);

    ASSERT_EQ(g_unlink(dir.c_str()), 0);
    ASSERT_EQ(g_mkdir(dir.c_str(), 0755), 0);
}

/* One save attempt on a faulty directory, described: what it returned and printed, whether
 * the previous file survived and what the directory holds afterwards. */
std::string attempt_save(const char *what, const std::string &previous)
{
    VeltoConfig *changed = config_new();
    changed->window_width = 4321;
    std::string message;
    gboolean saved;
    {
        StderrCapture err;
        saved = config_save(changed);
        message = err.text();
    }
    config_free(changed);
    return std::string(what) + ": " + (saved ? "saved" : "refused") +
           (one_save_failure(message) ? ", one line" : ", printed '" + message + "'") +
           (read_file(config_get_path()) == previous ? ", previous file intact" : ", file changed") +
           ", holds " + directory_entries(settings_dir()) + "\n";
}

TEST(SettingsUnderFault, FullOrReadOnlyDirectoryKeepsThePreviousFile)
{
    const std::string dir = settings_dir();
    const std::optional<std::string> report = with_private_mounts([&]() -> std::string {
        if (mount("orvane-test", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(kNoPrivateMounts);
        VeltoConfig *previous = config_new();
        previous->window_width = 1234;
        const bool first = config_save(previous);
        config_free(previous);
        if (!first)
            return "the first save failed\n";
        const std::string saved = read_file(config_get_path());

        const std::string filler = dir + "/filler";
        const int fd = g_open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        std::string described = attempt_save("full", saved);

        g_unlink(filler.c_str());
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return described + "no read-only remount\n";
        return described + attempt_save("read-only", saved);
    });
    if (!report)
        GTEST_SKIP() << "this system lets no test process mount a filesystem";
    EXPECT_EQ(*report, "full: refused, one line, previous file intact, holds config.ini filler\n"
                       "read-only: refused, one line, previous file intact, holds config.ini\n");
}

} // namespace
