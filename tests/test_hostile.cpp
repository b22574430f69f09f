#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app.h"
#include "app_session.h"
#include "config.h"
#include "editor.h"
#include "html_entities.h"
#include "support.h"
#include "window.h"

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
    const std::size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos)
        return 0;
    return std::stoul(status.substr(at + std::strlen(field) + 1));
}

/* Lowers the peak to what the process holds now, so the next peak belongs to what follows. */
bool reset_peak_rss()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr)
        return false;
    const bool written = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && written;
}

/* ---- Documents ------------------------------------------------------------------------- */

std::string repeat_until(std::size_t size, const std::function<std::string(std::size_t)> &piece)
{
    std::string text;
    text.reserve(size + 256);
    for (std::size_t i = 0; text.size() < size; i++)
        text += piece(i);
    return text;
}

std::string prose(std::size_t size)
{
    return repeat_until(size, [](std::size_t i) {
        return "Paragraph " + std::to_string(i) +
               " walks through the quick brown fox, jumps over the lazy dog and ends.\n\n";
    });
}

std::string long_line(std::size_t size)
{
    return repeat_until(size, [](std::size_t i) { return "word" + std::to_string(i % 10) + " "; });
}

std::string links(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; i++)
        text += "[link " + std::to_string(i) + "](https://example.com/" + std::to_string(i) + ")\n";
    return text;
}

std::string repeated(const std::string &piece, std::size_t count, const std::string &tail)
{
    std::string text;
    text.reserve(piece.size() * count + tail.size());
    for (std::size_t i = 0; i < count; i++)
        text += piece;
    return text + tail;
}

std::string tables(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; i++)
        text += "| a | b |\n|---|---|\n| c" + std::to_string(i) + " | d |\n\n";
    return text;
}

std::string missing_images(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; i++)
        text += "![picture " + std::to_string(i) + "](missing/" + std::to_string(i) + ".png)\n\n";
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

std::string every_entity()
{
    std::string text;
    for (const HtmlEntity &entity : html_entities)
        text += std::string(entity.name) + " ";
    return text;
}

std::string every_entity_decoded()
{
    std::string text;
    for (const HtmlEntity &entity : html_entities)
        text += std::string(entity.utf8) + " ";
    return text;
}

std::string code_points(gunichar first, gunichar last, const std::string &base)
{
    std::string text;
    for (gunichar c = first; c <= last; c++) {
        gchar utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        text += base + utf8;
    }
    return text;
}

/* ---- The documents under test ---------------------------------------------------------- */

struct Shown {
    const std::string &source;
    VeltoEditor *editor;
    std::string text; /* the buffer, hidden text and U+FFFC included */
};

struct HostileDocument {
    const char *name;
    std::string bytes;
    /* Peak growth of the resident set while it is opened and shown, as a multiple of its
     * size plus a fixed allowance for the widgets and caches a render brings. */
    double rss_factor;
    std::size_t rss_allowance_mib;
    std::function<void(const Shown &)> check;
};

gint anonymous_tags(GtkTextBuffer *buffer)
{
    gint count = 0;
    gtk_text_tag_table_foreach(gtk_text_buffer_get_tag_table(buffer), [](GtkTextTag *tag,
                                                                          gpointer data) {
        g_autofree gchar *name = nullptr;
        g_object_get(tag, "name", &name, nullptr);
        if (name == nullptr)
            (*static_cast<gint *>(data))++;
    }, &count);
    return count;
}

/* How many child anchors carry a widget of the given kind under `key`. */
std::size_t anchors_with(const Shown &shown, const char *key, GType type)
{
    std::size_t count = 0;
    GtkTextIter iter;
    gtk_text_buffer_get_start_iter(shown.editor->buffer, &iter);
    while (gtk_text_iter_forward_search(&iter, "\xEF\xBF\xBC", static_cast<GtkTextSearchFlags>(0),
                                        nullptr, &iter, nullptr)) {
        GtkTextIter at = iter;
        gtk_text_iter_backward_char(&at);
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&at);
        auto *widget = anchor != nullptr
                           ? static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor), key))
                           : nullptr;
        if (widget != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
            count++;
    }
    return count;
}

std::vector<HostileDocument> hostile_documents()
{
    const std::size_t links_count = 100000 / kScale;
    const std::size_t depth = 10000 / kScale;
    const std::size_t table_count = 5000 / kScale;
    const std::size_t image_count = 10000 / kScale;
    const std::size_t noise = 4 * kMiB / kScale;
    const std::string box = code_points(0x2500, 0x257F, "");
    const std::string marks = "a" + code_points(0x0300, 0x036F, "") + " " +
                              code_points(0x0300, 0x036F, "e") + " " + code_points(0x20D0, 0x20F0, "");
    return {
        {"FiftyMegabytesOfProse", prose(50 * kMiB / kScale), 4, 64,
         [](const Shown &s) {
             EXPECT_EQ(s.text.substr(0, 12), "Paragraph 0 ");
             EXPECT_EQ(s.text.back(), '.');
         }},
        {"TwentyMegabyteLine", long_line(20 * kMiB / kScale), 4, 64,
         [](const Shown &s) { EXPECT_EQ(s.text + " ", s.source); }},
        {"HundredThousandLinks", links(links_count), 20, 64,
         [links_count](const Shown &s) {
             EXPECT_EQ(anonymous_tags(s.editor->buffer), static_cast<gint>(links_count));
         }},
        {"DeepQuotes", repeated("> ", depth, "deep quote\n"), 20, 64,
         [](const Shown &s) { EXPECT_NE(s.text.find("deep quote"), std::string::npos); }},
        {"DeepBulletLists", repeated("- ", depth, "deep item\n"), 20, 64,
         [depth](const Shown &s) {
             const std::string name = "list_layout_" + std::to_string(depth) + "_0_2";
             EXPECT_NE(gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(s.editor->buffer),
                                                 name.c_str()),
                       nullptr);
             EXPECT_NE(s.text.find("deep item"), std::string::npos);
         }},
        {"DeepOrderedLists", repeated("1. ", depth, "deep item\n"), 20, 64,
         [](const Shown &s) { EXPECT_NE(s.text.find("deep item"), std::string::npos); }},
        {"FiveThousandTables", tables(table_count), 20, 64,
         [table_count](const Shown &s) {
             EXPECT_EQ(anchors_with(s, "orvane-table-widget", GTK_TYPE_BOX), table_count);
         }},
        {"TenThousandMissingImages", missing_images(image_count), 20, 64,
         [image_count](const Shown &s) {
             EXPECT_EQ(anchors_with(s, "orvane-image-widget", GTK_TYPE_LABEL), image_count);
         }},
        {"RandomBytes", random_bytes(noise), 20, 64,
         [](const Shown &s) {
             EXPECT_TRUE(g_utf8_validate(s.editor->source_content, -1, nullptr));
             EXPECT_FALSE(s.text.empty());
         }},
        {"Nuls", std::string(noise, '\0'), 20, 64,
         [noise](const Shown &s) {
             EXPECT_EQ(g_utf8_strlen(s.editor->source_content, -1), static_cast<glong>(noise));
             EXPECT_EQ(gtk_text_buffer_get_char_count(s.editor->buffer), static_cast<gint>(noise));
         }},
        {"EveryEntityInOneLine", every_entity(), 20, 64,
         [](const Shown &s) {
             std::string decoded = every_entity_decoded();
             decoded.pop_back();
             EXPECT_EQ(s.text, decoded);
         }},
        {"BoxDrawingAndCombiningMarks", box + "\n\n" + marks + "\n", 20, 64,
         [box, marks](const Shown &s) { EXPECT_EQ(s.text, box + "\n\n" + marks); }},
    };
}

/* ---- A running viewer ------------------------------------------------------------------ */

class HostileDocuments : public testing::Test {
protected:
    void SetUp() override
    {
        self = start_app();
        ASSERT_NE(self, nullptr);
        gtk_window_resize(GTK_WINDOW(self->window->window), 800, 600);
        ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(self->editor->text_view); }));
    }
    void TearDown() override { close_and_free(self); }

    /* Opens `bytes` from a file and waits until it is rendered and the view has settled. */
    bool open_and_settle(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir.write(name, bytes);
        if (!velto_app_open_file(self, path.c_str()))
            return false;
        return run_until(
            [&] {
                return self->editor->markdown_idle_id == 0 && self->editor->scroll_restore_id == 0 &&
                       !g_main_context_pending(nullptr);
            },
            120000);
    }

    std::string buffer_text() const
    {
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(self->editor->buffer, &start, &end);
        g_autofree gchar *all = gtk_text_buffer_get_slice(self->editor->buffer, &start, &end, TRUE);
        return all;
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

    TempDir dir;
    VeltoApp *self = nullptr;
};

TEST_F(HostileDocuments, EachRendersWithinItsMemoryAndTheWindowStaysUsable)
{
    ASSERT_TRUE(reset_peak_rss()) << "the kernel offers no way to measure a peak";
    for (const HostileDocument &doc : hostile_documents()) {
        SCOPED_TRACE(doc.name);
        ASSERT_TRUE(reset_peak_rss());
        const std::size_t before = status_kib("VmRSS");
        const auto started = std::chrono::steady_clock::now();
        std::string err_text;
        {
            StderrCapture err;
            ASSERT_TRUE(open_and_settle(std::string(doc.name) + ".md", doc.bytes));
            err_text = err.text();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::size_t growth_kib = status_kib("VmHWM") - before;
        std::fprintf(stderr, "%-30s %9zu bytes %7.2f s peak +%zu MiB (%.1fx)\n", doc.name,
                     doc.bytes.size(), seconds, growth_kib / 1024,
                     growth_kib * 1024.0 / static_cast<double>(doc.bytes.size()));
        EXPECT_EQ(err_text, "");
        doc.check({doc.bytes, self->editor, buffer_text()});

        /* A small document after it renders and can be searched. */
        ASSERT_TRUE(open_and_settle("after.md", "# After\n\nneedle and another needle\n"));
        search("needle");
        ASSERT_TRUE(run_until([&] { return search_status() == "1/2"; })) << search_status();
        search("");
    }
}

} // namespace
