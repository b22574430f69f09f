// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include "config.h"
#include "editor.h"
#include "markdown.h"
#include "print-private.h"
#include "print.h"
#include "support.h"

using orvane_test::TempDir;

namespace {

/* Whether `word` stands in `text` as a word of its own, not inside a longer one. */
bool has_word(const std::string &text, const std::string &word)
{
    // An underscore counts as part of a word, as letters and digits do; the check is ASCII only,
    // so it does not change with the locale.
    const auto part_of_word = [](char c) {
        return g_ascii_isalnum(c) || c == '_';
    };
    // After a rejected hit the search resumes one character on, so a longer word does not hide a
    // later match. In "row10 row1", "row1" is first found at 0, where text[4] is '0' and rules it
    // out; the next hit, at 6, ends at the text's end and counts.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t end = at + word.size();
        if ((at == 0 || !part_of_word(text[at - 1])) &&
            (end == text.size() || !part_of_word(text[end])))
            return true;
    }
    return false;
}

/* The value pdfinfo gives for `key`, spaces around it dropped; empty when it gives none. */
std::string info_value(const std::string &info, const std::string &key)
{
    std::stringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon belongs to the comparison: for "Title" the first six characters must be
        // "Title:", so a longer key that merely starts the same is passed over.
        if (line.compare(0, key.size() + 1, key + ":") != 0)
            continue;
        // g_strstrip works in place and returns the pointer it was given, so the g_strdup copy is
        // what g_autofree releases, after the returned string has been built from it.
        g_autofree gchar *value = g_strstrip(g_strdup(line.c_str() + key.size() + 1));
        return value;
    }
    return "";
}

// Owns the global `config` for the whole run: it is made before the first suite is set up and
// released after the last is torn down, so fixtures and tests can export without making one of
// their own.
class PrintEnvironment : public testing::Environment {
public:
    void SetUp() override { config = config_new(); }
    void TearDown() override { g_clear_pointer(&config, config_free); }
};

// The registration has to happen before the tests are started, so it runs as the initialiser of a
// constant nobody reads. Googletest takes ownership of the environment, which is why nothing
// deletes it here.
[[maybe_unused]] testing::Environment *const g_environment =
    testing::AddGlobalTestEnvironment(new PrintEnvironment);

// Document places its headings, link, pictures, tasks and code at fixed paragraph numbers, up to
// 12 for the code block. A count below that would silently drop content the tests look for.
constexpr int kParagraphs = 40;
// Must be enough rows for the table to run past one page; the table test asserts this before it
// checks the repeated head.
constexpr int kTableRows = 150;

// The result is void because ASSERT_TRUE needs that. A failed save returns from this helper only;
// the caller carries on with the failure recorded.
void write_picture(const std::string &path, int width, int height)
{
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // A new pixbuf's pixels are uninitialised, so it is filled. The colour is given as RGBA, and
    // its last byte has no effect as this pixbuf has no alpha channel.
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
}

/* A document with every kind of content that a page break could cut. */
struct Document {
    TempDir dir;
    std::string path;
    std::string source;
    // Heading texts of both levels in document order. The PDF outline is compared with this list,
    // and the HTML export's heading count with its size.
    std::vector<std::string> headings;

    Document()
    {
        // The second picture, 4000 pixels high, is the hard case: it has to be fitted to a page to
        // be drawn whole.
        write_picture(dir.file("wide.png"), 600, 300);
        write_picture(dir.file("tall.png"), 200, 4000);
        std::ostringstream md;
        for (int p = 1; p <= kParagraphs; p++) {
            // True for paragraphs 1, 11, 21 and 31, where p / 10 + 1 gives 1 to 4. Paragraph 11
            // thus opens with "Section 2" and "Part 2 detail", and the document has eight
            // headings.
            if (p % 10 == 1) {
                headings.push_back("Section " + std::to_string(p / 10 + 1));
                md << "# " << headings.back() << "\n\n";
                headings.push_back("Part " + std::to_string(p / 10 + 1) + " detail");
                md << "## " << headings.back() << "\n\n";
            }
            // The space after the number matters to the order test, which looks for "Paragraph1 "
            // so that it does not stop at "Paragraph10".
            md << "Paragraph" << p << " tells of things worth reading, long enough to wrap over"
               << " more than one line of the page at the size paper takes.\n\n";
            // One link leads outside and one to a heading that comes only at paragraph 11, so its
            // target is not yet known when the link is met.
            if (p == 5)
                md << "See [the site](https://example.com/orvane) and [back](#section-2).\n\n";
            // The names are relative, so the exporters need the document's path to find the files.
            if (p == 8)
                md << "![wide](wide.png)\n\n![tall](tall.png)\n\n";
            if (p == 10)
                md << "- [ ] a task to do\n- [x] a task done\n\n";
            // The keywords, the string and the number give the code colouring something to mark;
            // the HTML test compares the resulting classes with the view's.
            if (p == 12)
                md << "```c\nint main(void)\n{\n    return \"text\" != 0;\n}\n```\n\n";
        }
        md << "| Head-A | Head-B |\n|---|---|\n";
        for (int r = 1; r <= kTableRows; r++)
            md << "| row" << r << " | value" << r << " |\n";
        // Markup that must not reach the HTML export as live elements: a script, a frame, a
        // javascript: link and an event handler. The last reference names a surrogate, which XML
        // does not allow as a character, so the strict parser would reject it if it were passed
        // through.
        md << "\nClosing paragraph.\n\n<script>alert('x')</script>\n\n<iframe src=\"x\"></iframe>\n\n"
           << "A [trap](<javascript:alert(1)>), <span onclick=\"x\">y</span> and &#xD800;.\n";
        source = md.str();
        path = dir.write("doc.md", source);
    }
};

// Runs a program found through PATH and returns its standard output. A failed start or a non-zero
// exit is recorded as a test failure, yet the call still returns whatever text there is, so
// callers need no error path of their own.
std::string run(const std::vector<std::string> &argv)
{
    std::vector<gchar *> args;
    // g_spawn_sync wants mutable pointers. They point into the strings of `argv`, which outlive
    // the call, so nothing is copied or freed.
    for (const std::string &arg : argv)
        args.push_back(const_cast<gchar *>(arg.c_str()));
    // The argument vector is ended by a null pointer, as g_spawn_sync takes no length.
    args.push_back(nullptr);
    gchar *out = nullptr;
    gint status = 0;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &out, nullptr, &status, &error))
        << (error != nullptr ? error->message : "");
    // The spawn succeeding says only that the program started; its exit status is checked on its
    // own.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << argv[0];
    // `out` is still null when the program could not be started, and a std::string must not be
    // built from null.
    std::string text = out != nullptr ? out : "";
    g_free(out);
    return text;
}

// Splits pdftotext output at the form feed it puts after each page. Index i is page i + 1, and the
// final form feed adds no extra page: "a\fb\f" gives "a" and "b". A blank page between others
// keeps its place as an empty string.
std::vector<std::string> pages_of(const std::string &text)
{
    std::vector<std::string> pages;
    std::stringstream all(text);
    std::string page;
    while (std::getline(all, page, '\f'))
        pages.push_back(page);
    return pages;
}

// Turns each line break into one space, so that a phrase wrapped over two lines can still be
// found. Runs of spaces are not collapsed, and the length stays the same.
std::string squeeze(std::string text)
{
    for (char &c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// Exports one Document for the whole suite and shares the file and its extracted text between the
// tests, which only read them. A test that changed them would affect those that run after it.
class PdfExport : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        document = new Document();
        pdf = new std::string(document->dir.file("doc.pdf"));
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(velto_export_pdf_to_file(document->source.c_str(), document->path.c_str(),
                                             pdf->c_str(), &error))
            << error->message;
        // With -raw the words come in the order they were drawn, not in a reconstructed layout,
        // which is what the order and table row checks rely on.
        text = new std::string(run({"pdftotext", "-raw", *pdf, "-"}));
    }
    static void TearDownTestSuite()
    {
        delete text;
        delete pdf;
        delete document;
    }
    static Document *document;
    static std::string *pdf;
    static std::string *text;
};

// Plain pointers, filled in by SetUpTestSuite, because the export needs `config`, and that does
// not exist yet when static objects are initialised.
Document *PdfExport::document = nullptr;
std::string *PdfExport::pdf = nullptr;
std::string *PdfExport::text = nullptr;

// Each search starts where the last match ended, so a paragraph that is present but too early
// fails just like a missing one.
TEST_F(PdfExport, HoldsEveryParagraphInOrder)
{
    const std::string flat = squeeze(*text);
    size_t at = 0;
    for (int p = 1; p <= kParagraphs; p++) {
        const std::string marker = "Paragraph" + std::to_string(p) + " ";
        const size_t found = flat.find(marker, at);
        ASSERT_NE(found, std::string::npos) << marker;
        at = found + marker.size();
    }
    EXPECT_NE(flat.find("Closing paragraph.", at), std::string::npos);
}

// Collects the pages that hold a row while counting on how many pages each row appears, then looks
// for the head on each page collected.
TEST_F(PdfExport, KeepsEachTableRowOnOnePageWithItsHeadRepeated)
{
    const auto pages = pages_of(*text);
    std::set<size_t> table_pages;
    for (int r = 1; r <= kTableRows; r++) {
        const std::string row = "row" + std::to_string(r);
        const std::string value = "value" + std::to_string(r);
        int seen = 0;
        for (size_t i = 0; i < pages.size(); i++) {
            // Whole words only: a plain search for "row1" would also hit "row10" to "row19" and
            // "row100" to "row150", and the count would be wrong.
            const bool has_row = has_word(pages[i], row);
            if (has_row) {
                seen++;
                table_pages.insert(i);
                // Both cells of a row must be on the same page; a row cut between its cells would
                // have its name on one page and its value on the next.
                EXPECT_TRUE(has_word(pages[i], value)) << "row " << r << " split";
            }
        }
        EXPECT_EQ(seen, 1) << "row " << r;
    }
    // On a single page the head would be there without being repeated, and the loop below would
    // prove nothing.
    ASSERT_GT(table_pages.size(), 1u) << "the table is meant to be taller than a page";
    for (const size_t page : table_pages)
        EXPECT_NE(pages[page].find("Head-A"), std::string::npos) << "page " << page + 1;
}

TEST_F(PdfExport, DrawsEachPictureWholeOnOnePage)
{
    /* A picture cut by a page break would be drawn on both pages. */
    const std::string list = run({"pdfimages", "-list", *pdf});
    std::stringstream lines(list);
    std::string line;
    int images = 0;
    while (std::getline(lines, line)) {
        /* A row of the list: the page, the image's number, its type. */
        int page = 0;
        int number = 0;
        char type[16] = {};
        // The list's heading and ruling lines do not start with a number, so they fail the scan.
        // Asking for the type "image" leaves out rows of other types, such as masks. The width of
        // 15 leaves room for the terminator in the 16 bytes.
        if (std::sscanf(line.c_str(), "%d %d %15s", &page, &number, type) == 3 &&
            std::string(type) == "image")
            images++;
    }
    // One row for the wide picture and one for the tall one.
    EXPECT_EQ(images, 2) << list;
}

// Reads the outline from the raw bytes of the file, so it depends on the outline's objects being
// written uncompressed, with titles as plain literals and in document order.
TEST_F(PdfExport, ListsTheHeadingsAsItsOutlineAndTitle)
{
    const std::string bytes = orvane_test::read_file(*pdf);
    std::vector<std::string> titles;
    size_t pos = 0;
    // Outline entries and pages both have a /Parent, so it serves only to find candidates; those
    // without a /Title are dropped below. The object around each hit is cut out from its "obj" to
    // its "endobj".
    while ((pos = bytes.find("/Parent", pos)) != std::string::npos) {
        const size_t begin = bytes.rfind("obj", pos);
        const size_t end = bytes.find("endobj", pos);
        const std::string object = bytes.substr(begin, end - begin);
        const size_t title = object.find("/Title (");
        // The title is taken up to the first closing parenthesis, so headings in the test document
        // must not contain one. With no title, npos is carried over and the entry is skipped.
        const size_t title_end = title != std::string::npos ? object.find(')', title) : title;
        // "/Title (" is eight characters long, hence the 8 in both the start and the length.
        if (title_end != std::string::npos)
            titles.push_back(object.substr(title + 8, title_end - title - 8));
        // Going on from the object's end keeps one object from being counted twice.
        pos = end;
    }
    EXPECT_EQ(titles, document->headings);
    const std::string info = run({"pdfinfo", *pdf});
    // The document's title is its first heading.
    EXPECT_EQ(info_value(info, "Title"), "Section 1") << info;
}

TEST_F(PdfExport, KeepsLinksAsLinks)
{
    const std::string bytes = orvane_test::read_file(*pdf);
    EXPECT_NE(bytes.find("(https://example.com/orvane)"), std::string::npos);
    size_t links = 0;
    for (size_t pos = 0; (pos = bytes.find("/Subtype /Link", pos)) != std::string::npos; pos++)
        links++;
    // A lower bound, as a link that wraps may be written as more than one annotation.
    EXPECT_GE(links, 2u) << "the outside link and the one to a heading";
}

/* Headings and short code blocks at every distance from a page's end: groups of a growing
 * number of one-line paragraphs, each followed by a heading, a line of text and code. */
TEST(PdfPages, EndNoPageWithAHeadingAndKeepShortCodeWhole)
{
    TempDir dir;
    std::ostringstream md;
    std::vector<std::string> headings;
    // Group n puts n paragraphs before its heading, 465 in total, so the heading and code block
    // land at a different height each time and meet page ends in many positions.
    for (int group = 1; group <= 30; group++) {
        for (int line = 0; line < group; line++)
            md << "Filler " << group << "." << line << "\n\n";
        headings.push_back("Heading " + std::to_string(group));
        md << "## " << headings.back() << "\n\nText " << group << ".\n\n```\nopen" << group
           << "\n";
        // Eight lines between "open" and "close" make a block of ten, short enough to fit on one
        // page whole.
        for (int line = 0; line < 8; line++)
            md << "    step " << line << "\n";
        md << "close" << group << "\n```\n\n";
    }
    const std::string pdf = dir.file("pages.pdf");
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(velto_export_pdf_to_file(md.str().c_str(), nullptr, pdf.c_str(), &error));
    const auto pages = pages_of(run({"pdftotext", "-raw", pdf, "-"}));
    // With only a few pages there would be too few page ends for the checks to mean much.
    ASSERT_GT(pages.size(), 5u);
    for (size_t i = 0; i < pages.size(); i++) {
        std::stringstream lines(pages[i]);
        std::string line;
        std::string last;
        // Leaves `last` as the final line with text on it, so empty lines at the foot of a page do
        // not hide a stranded heading.
        while (std::getline(lines, line))
            if (!line.empty())
                last = line;
        for (const std::string &heading : headings) {
            // The last page is exempt, since no text could follow there.
            if (i + 1 < pages.size()) {
                EXPECT_NE(last, heading) << "page " << i + 1;
            }
        }
        for (int group = 1; group <= 30; group++) {
            // Each page must have both ends of a block or neither. A block cut by a page break has
            // "open" on one page and "close" on a later one, so both pages report it.
            const bool opens = has_word(pages[i], "open" + std::to_string(group));
            const bool closes = has_word(pages[i], "close" + std::to_string(group));
            EXPECT_EQ(opens, closes) << "code block " << group << " split at page " << i + 1;
        }
    }
}

/* Prints each link of a PDF as "link PAGE TARGET LEFT TOP RIGHT BOTTOM" (a link inside the
 * document has "page:N" as its target, the page its named place is on) and each word pdftotext finds as "word PAGE TEXT LEFT TOP
 * RIGHT BOTTOM", in points from the top left of the page. */
constexpr const char *kPdfLinkProbe = R"PY(
import re, subprocess, sys
data = open(sys.argv[1], 'rb').read().decode('latin-1')
objects = {m.group(1): m.group(2) for m in re.finditer(r'(\d+) 0 obj(.*?)endobj', data, re.S)}
kids = re.search(r'/Type /Pages.*?/Kids \[([^\]]*)\]', data, re.S).group(1)
pages = {ref: n for n, ref in enumerate(re.findall(r'(\d+) 0 R', kids), 1)}
height = float(re.search(r'/MediaBox \[ *[\d.]+ [\d.]+ [\d.]+ ([\d.]+)', data).group(1))
for number, body in objects.items():
    if number not in pages:
        continue
    refs = re.search(r'/Annots \[([^\]]*)\]', body)
    for ref in re.findall(r'(\d+) 0 R', refs.group(1) if refs else ''):
        link = objects[ref]
        x1, y1, x2, y2 = map(float, re.search(r'/Rect \[ *([-\d.]+) ([-\d.]+) ([-\d.]+) ([-\d.]+)', link).groups())
        uri = re.search(r'/URI \((.*?)\)', link)
        dest = re.search(r'/Dest \((.*?)\)', link)
        place = dest and re.search(r'\(' + re.escape(dest.group(1)) + r'\) *\[(\d+) 0 R', data)
        target = uri.group(1) if uri else 'page:%d' % pages[place.group(1)] if place else 'nowhere'

        print('link', pages[number], target, x1, height - y2, x2, height - y1)
out = subprocess.run(['pdftotext', '-bbox', sys.argv[1], '-'], capture_output=True, text=True).stdout
for page, body in enumerate(re.findall(r'<page [^>]*>(.*?)</page>', out, re.S), 1):
    for w in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>', body):
        print('word', page, w.group(5), *w.group(1, 2, 3, 4))
)PY";

// One row of the probe's output. Pages count from 1 and `top` is less than `bottom`, because the
// probe turns PDF's upward y axis over for links to match the word boxes.
struct PdfBox {
    int page;
    std::string name; /* the link's target, or the word */
    double left, top, right, bottom;
};

/* Links on pages well down a document, one of them over two lines, and one to a heading some
 * pages further on: each link is on the page of its words and covers every one of them. */
TEST(PdfLinks, LieOverTheirWordsOnTheirPages)
{
    // The target "heading" is a placeholder: the page it leads to is known only from the finished
    // PDF, so it is replaced by "page:N" further down.
    struct Expected {
        std::string target;
        std::vector<std::string> words;
    };
    const std::vector<Expected> expected = {
        {"https://example.com/near", {"nearA", "nearB"}},
        {"https://example.com/far", {"farA", "farB"}},
        {"https://example.com/wrapped",
         {"wrapA", "wrapB", "wrapC", "wrapD", "wrapE", "wrapF", "wrapG", "wrapH", "wrapI",
          "wrapJ", "wrapK", "wrapL", "wrapM", "wrapN", "wrapO", "wrapP", "wrapQ", "wrapR"}},
        {"heading", {"jumpA", "jumpB"}},
    };
    std::ostringstream md;
    // The links come after paragraphs 3, 50 and 180, so an error in position that grows from page
    // to page would show on the later ones.
    for (int p = 1; p <= 200; p++) {
        md << "Filler" << p << " runs on for long enough to wrap over more than one line of the"
           << " page at the size paper takes.\n\n";
        if (p == 3)
            md << "Go [nearA nearB](https://example.com/near) and [jumpA jumpB](#far-heading) here.\n\n";
        // Eighteen words of link text, so that the link has to go on to a second line.
        if (p == 50)
            md << "Text before [wrapA wrapB wrapC wrapD wrapE wrapF wrapG wrapH wrapI wrapJ wrapK"
               << " wrapL wrapM wrapN wrapO wrapP wrapQ wrapR](https://example.com/wrapped) here.\n\n";
        if (p == 180)
            md << "Then [farA farB](https://example.com/far) here.\n\n## Far heading\n\n";
    }
    TempDir dir;
    const std::string pdf = dir.file("links.pdf");
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(velto_export_pdf_to_file(md.str().c_str(), nullptr, pdf.c_str(), &error));

    std::vector<PdfBox> links;
    std::vector<PdfBox> words;
    // Each row is seven fields parted by white space, so neither targets nor words may contain
    // any. A row that does not fit this form ends the loop, and the words after it would then be
    // reported as missing.
    std::stringstream out(run({"python3", "-c", kPdfLinkProbe, pdf}));
    std::string kind;
    PdfBox box{};
    while (out >> kind >> box.page >> box.name >> box.left >> box.top >> box.right >> box.bottom)
        (kind == "link" ? links : words).push_back(box);
    // Gives the page of the first word equal to `name`, or 0 when there is none; real pages start
    // at 1, so 0 cannot be mistaken for one.
    const auto page_of = [&](const std::string &name) {
        const auto word = std::find_if(words.begin(), words.end(),
                                       [&](const PdfBox &w) { return w.name == name; });
        return word != words.end() ? word->page : 0;
    };
    // The comparison is exact, so "Far" matches the heading's first word and neither "farA" nor
    // the "far-heading" of the link's target.
    const int heading_page = page_of("Far");
    // At least two pages on: with the link on page 1, the heading has to be on page 3 or later.
    ASSERT_GT(heading_page, page_of("jumpB") + 1) << "a link to a heading pages further on";

    for (const Expected &link : expected) {
        const std::string target = link.target == "heading"
                                       ? "page:" + std::to_string(heading_page)
                                       : link.target;
        for (const std::string &name : link.words) {
            const auto word = std::find_if(words.begin(), words.end(),
                                           [&](const PdfBox &w) { return w.name == name; });
            ASSERT_NE(word, words.end()) << name;
            // The middle of the word is tested, not its whole box, so small differences between
            // font box and link area do not matter. A word from 100 to 130 across and 200 to 212
            // down is tested at (115, 206).
            const double x = (word->left + word->right) / 2;
            const double y = (word->top + word->bottom) / 2;
            // One link may have several rectangles, one for each line it covers, so it is enough
            // that any of them with the right target and page holds the point.
            const bool covered = std::any_of(links.begin(), links.end(), [&](const PdfBox &l) {
                return l.name == target && l.page == word->page && l.left <= x && x <= l.right &&
                       l.top <= y && y <= l.bottom;
            });
            EXPECT_TRUE(covered) << name << " on page " << word->page << " outside " << target;
        }
    }
}

/* The paper view goes once the file is written, a part at a time from the main loop: headings
 * with their marks, tables and pictures, over more than one part. */
TEST(PdfTeardown, LetsGoOfThePaperViewAfterwards)
{
    TempDir dir;
    write_picture(dir.file("dot.png"), 40, 40);
    std::ostringstream md;
    // Part n links to part 99 - n, so the first half of the links lead forward and the second half
    // back. A hundred parts give the teardown enough to need several turns of the main loop.
    for (int part = 0; part < 100; part++)
        md << "## Part " << part << "\n\nSee ![dot](dot.png) and [the other](#part-" << 99 - part
           << ").\n\n| a | b |\n|---|---|\n| " << part << " | x |\n\n";
    const std::string path = dir.write("doc.md", md.str());
    // Counts the toplevel windows there are. The list belongs to the caller but the windows in it
    // do not, so only the list is freed.
    const auto windows = [] {
        GList *all = gtk_window_list_toplevels();
        const guint count = g_list_length(all);
        g_list_free(all);
        return count;
    };
    // Taken before the export, so that windows left by earlier tests do not count against this
    // one.
    const guint before = windows();
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(velto_export_pdf_to_file(md.str().c_str(), path.c_str(),
                                         dir.file("doc.pdf").c_str(), &error));
    // The export returns before its view is gone, so the main loop has to run until the count is
    // back where it was.
    EXPECT_TRUE(orvane_test::run_until([&] { return windows() == before; }, 10000));
}

/* Runs python's strict XML parser over the file and prints what the checks need. */
constexpr const char *kHtmlProbe = R"PY(
import sys, xml.etree.ElementTree as ET
ns = '{http://www.w3.org/1999/xhtml}'
root = ET.parse(sys.argv[1]).getroot()
for e in root.iter():
    tag = e.tag.replace(ns, '')
    if tag in ('h1','h2','h3','h4','h5','h6'):
        print('heading', e.get('id', ''))
    elif tag == 'span' and e.get('class'):
        print('class', e.get('class'))
    elif tag == 'img':
        print('img', e.get('src', ''))
    elif tag == 'a':
        print('href', e.get('href', ''))
    elif tag == 'input':
        print('task', e.get('checked', '-'))
    elif tag in ('script', 'iframe', 'object', 'embed'):
        print('active', tag)
text = ''.join(root.itertext())
print('shows-script', '<script>' in text)
)PY";

// Gives the probe's rows as pairs of kind and value, in document order. When the file is not
// well-formed XML, python exits with an error, `run` records the failure, and the rows stay empty.
std::vector<std::pair<std::string, std::string>> probe_html(const std::string &path)
{
    std::stringstream out(run({"python3", "-c", kHtmlProbe, path}));
    std::vector<std::pair<std::string, std::string>> rows;
    std::string kind;
    // Reading the kind stops before the space that follows it, so the rest of the line starts with
    // that space and substr(1) drops it. "href " with nothing after it gives an empty value, which
    // the check of the disarmed link needs.
    while (out >> kind) {
        std::string value;
        std::getline(out, value);
        rows.push_back({kind, value.empty() ? value : value.substr(1)});
    }
    return rows;
}

// Keeps order and duplicates; a caller that wants neither makes a set of the result.
std::vector<std::string> values(const std::vector<std::pair<std::string, std::string>> &rows,
                                const std::string &kind)
{
    std::vector<std::string> found;
    for (const auto &[k, v] : rows)
        if (k == kind)
            found.push_back(v);
    return found;
}

TEST(HtmlExport, MatchesTheViewAndCarriesItsPictures)
{
    Document document;
    /* What the view makes of the same text: its anchors and its code colours. */
    GtkTextBuffer *buffer = gtk_text_buffer_new(nullptr);
    markdown_init_tags(buffer);
    markdown_apply_tags(buffer, document.source.c_str());
    std::set<std::string> view_classes;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(buffer, &at);
    // The start is looked at before the first move, as a tag may begin at offset 0 and the
    // iterator only goes to later toggles.
    do {
        // Asks only for tags that begin here. The list is the caller's to free, the tags are not.
        GSList *tags = gtk_text_iter_get_toggled_tags(&at, TRUE);
        for (GSList *t = tags; t != nullptr; t = t->next) {
            gchar *name = nullptr;
            // g_object_get hands back a copy of the name to be freed, or null for an anonymous
            // tag.
            g_object_get(t->data, "name", &name, nullptr);
            if (name != nullptr && (g_str_has_prefix(name, "code_kw") ||
                                    g_strcmp0(name, "code_literal") == 0))
                view_classes.insert(name);
            g_free(name);
        }
        g_slist_free(tags);
    } while (gtk_text_iter_forward_to_tag_toggle(&at, nullptr));
    // Without this, an export with no code colours would match a view with none and the comparison
    // would pass.
    ASSERT_FALSE(view_classes.empty());

    // Embedded pictures are tested with the file beside the document, referenced ones from two
    // folders below it, where the relative paths have to climb.
    struct Case {
        gboolean embed;
        const char *folder; /* where the file goes, within the document's */
    } cases[] = {{TRUE, ""}, {FALSE, "out/deeper"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.embed ? "embedded" : "referenced");
        const std::string folder = document.dir.file(c.folder);
        g_mkdir_with_parents(folder.c_str(), 0700);
        const std::string html = folder + "/doc.html";
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(velto_export_html_to_file(document.source.c_str(), document.path.c_str(),
                                              html.c_str(), c.embed, &error));
        const std::string written = orvane_test::read_file(html);
        // The page is to use the font family set in `config`, as the view does.
        EXPECT_NE(written.find(std::string("font-family: '") + config->font_family + "'"),
                  std::string::npos);
        const auto rows = probe_html(html);
        const auto ids = values(rows, "heading");
        ASSERT_EQ(ids.size(), document.headings.size());
        for (const std::string &id : ids) {
            // Each heading's id must also name a mark in the view's buffer, so that one anchor
            // leads to the same heading in both.
            const std::string mark = ORVANE_ANCHOR_MARK_PREFIX + id;
            EXPECT_NE(gtk_text_buffer_get_mark(buffer, mark.c_str()), nullptr) << id;
        }
        const auto classes = values(rows, "class");
        // Compared as sets, since a class occurs once for each coloured piece of code.
        EXPECT_EQ(std::set<std::string>(classes.begin(), classes.end()), view_classes);
        EXPECT_TRUE(values(rows, "active").empty());
        // The two real links keep their targets; the javascript: one is still a link but leads
        // nowhere.
        EXPECT_EQ(values(rows, "href"),
                  (std::vector<std::string>{"https://example.com/orvane", "#section-2", ""}));
        // "-" is what the probe prints for a box without the checked attribute, so this is the
        // open task followed by the done one.
        EXPECT_EQ(values(rows, "task"), (std::vector<std::string>{"-", "checked"}));
        // The script has to be shown as text, not dropped. "True" is how python prints the
        // boolean.
        EXPECT_EQ(values(rows, "shows-script"), std::vector<std::string>{"True"});
        const auto pictures = values(rows, "img");
        ASSERT_EQ(pictures.size(), 2u);
        for (const std::string &src : pictures) {
            if (c.embed) {
                EXPECT_TRUE(g_str_has_prefix(src.c_str(), "data:image/png;base64,")) << src;
                continue;
            }
            // The reference is followed as a browser would: unescaped, then taken from the HTML
            // file's folder. Canonicalising removes the ".." steps, so from out/deeper a
            // "../../wide.png" comes out as wide.png in the document's folder.
            g_autofree gchar *unescaped = g_uri_unescape_string(src.c_str(), nullptr);
            g_autofree gchar *target = g_build_filename(folder.c_str(), unescaped, nullptr);
            g_autofree gchar *resolved = g_canonicalize_filename(target, nullptr);
            EXPECT_TRUE(g_str_has_prefix(resolved, document.dir.path().c_str())) << src;
            EXPECT_TRUE(g_file_test(resolved, G_FILE_TEST_IS_REGULAR)) << src;
        }
    }
    g_object_unref(buffer);
}

/* A failed export says why and leaves what was at the place it was to go. */
TEST(ExportFailure, LeavesWhatWasThere)
{
    TempDir dir;
    const std::string kept = dir.write("kept.pdf", "the reader's own file");
    // A regular file where the target needs a folder, so nothing can be created below it.
    const std::string blocker = dir.write("not-a-folder", "x");
    // A folder with something in it, at the very place the export should go: a file cannot be
    // moved over it.
    g_mkdir(dir.file("taken").c_str(), 0700);
    dir.write("taken/inside", "y");
    const struct {
        std::string target;
        const char *named; /* what the message names */
    } cases[] = {{blocker + "/out.pdf", "not-a-folder"}, {dir.file("taken"), "taken"}};
    for (const auto &[target, named] : cases) {
        // Both exporters have to fail in the same way for both targets, which makes four runs over
        // the same folder.
        for (const gboolean html : {gboolean{FALSE}, gboolean{TRUE}}) {
            SCOPED_TRACE(target + (html ? " html" : " pdf"));
            g_autoptr(GError) error = nullptr;
            const gboolean written =
                html ? velto_export_html_to_file("# A\n\ntext\n", nullptr, target.c_str(), TRUE,
                                                 &error)
                     : velto_export_pdf_to_file("# A\n\ntext\n", nullptr, target.c_str(), &error);
            EXPECT_FALSE(written);
            ASSERT_NE(error, nullptr);
            EXPECT_NE(std::string(error->message).find(named), std::string::npos) << error->message;
        }
    }
    EXPECT_EQ(orvane_test::read_file(kept), "the reader's own file");
    EXPECT_EQ(orvane_test::read_file(dir.file("taken/inside")), "y");
    /* No temporary file is left behind. */
    g_autoptr(GDir) listing = g_dir_open(dir.path().c_str(), 0, nullptr);
    int entries = 0;
    while (g_dir_read_name(listing) != nullptr)
        entries++;
    // The three are kept.pdf, not-a-folder and taken; g_dir_read_name leaves out "." and "..".
    EXPECT_EQ(entries, 3);
}

} // namespace

namespace {

// What the callback reported. `told` tells a cancelled dialog, which reports neither path nor
// error, from one that has not answered yet.
struct Outcome {
    bool told = false;
    std::string path;
    std::string error;
};

// Null arguments become empty strings, so tests can compare without checking for null. `data` must
// point to an Outcome that lives until this has been called.
void on_done(const gchar *path, const gchar *error, gpointer data)
{
    auto *outcome = static_cast<Outcome *>(data);
    outcome->told = true;
    outcome->path = path != nullptr ? path : "";
    outcome->error = error != nullptr ? error : "";
}

// Runs the main loop until a visible toplevel passes `check`, and returns null if none does in
// time. Requiring it to be visible keeps a dialog that was answered and hidden, but not yet
// destroyed, from being taken for the new one.
template <typename Check> GtkWidget *find_toplevel(Check check)
{
    GtkWidget *found = nullptr;
    orvane_test::run_until([&] {
        GList *toplevels = gtk_window_list_toplevels();
        for (GList *item = toplevels; item != nullptr && found == nullptr; item = item->next)
            if (check(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_WIDGET(item->data);
        g_list_free(toplevels);
        return found != nullptr;
    });
    return found;
}

/* A view showing a document, in a window to be the dialogs' parent. */
struct ShownDocument {
    TempDir dir;
    std::string path;
    // The editor and the window are made before the constructor's body runs, which puts the
    // editor's widget into the window.
    VeltoEditor *editor = velto_editor_new(nullptr);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);

    ShownDocument()
    {
        const std::string text = "# Shown\n\nThe text that was shown.\n";
        path = dir.write("notes.md", text);
        gtk_container_add(GTK_CONTAINER(window), velto_editor_get_widget(editor));
        gtk_widget_show_all(window);
        velto_editor_set_content(editor, text.c_str());
    }
    ~ShownDocument()
    {
        // The window goes first, while the editor whose widget it holds still exists.
        gtk_widget_destroy(window);
        velto_editor_free(editor);
    }
    /* What a reload would show once the export has begun: never what is written. */
    void change() { velto_editor_set_content(editor, "# Changed\n\nThe text of a later change.\n"); }
};

/* The chooser answers Export only once it has read the folder, which it tells no one: Export is
 * pressed again until the chooser is gone. */
/* Accepts the chooser once it shows `folder`: it moves there asynchronously, and until then it
 * may still name the folder the last chooser was left in. */
void accept_when_ready(GtkWidget *dialog, const std::string &folder)
{
    // Sets the local `dialog` to null when the chooser is finalised, so the loop below can tell
    // that it is gone without touching freed memory.
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer *>(&dialog));
    // Starting from 0 leaves the first press without a wait; later ones are spaced by it.
    gint64 pressed = 0;
    /* Answered, the chooser hides, and goes a moment later. */
    const auto answered = [&] { return dialog == nullptr || !gtk_widget_get_visible(dialog); };
    orvane_test::run_until([&] {
        // The chooser is asked for its folder only while it is still there and visible. The answer
        // may be null, which counts as not ready.
        g_autofree gchar *shown =
            answered() ? nullptr : gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        // The clock is in microseconds, so presses are at least a tenth of a second apart.
        if (shown != nullptr && shown == folder && g_get_monotonic_time() - pressed > 100'000) {
            pressed = g_get_monotonic_time();
            gtk_button_clicked(GTK_BUTTON(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
        }
        return answered();
    }, 20000);
    // After a timeout the chooser still exists and would later write null through the address of
    // this function's parameter, which is gone by then.
    if (dialog != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer *>(&dialog));
}

// An HTML file is returned with its markup, so searches in it see the tags as well as the text.
std::string text_of(const std::string &path, bool pdf)
{
    return pdf ? run({"pdftotext", path, "-"}) : orvane_test::read_file(path);
}

TEST(ExportDialog, OffersTheDocumentsNameAndWritesWhatWasShown)
{
    for (const bool pdf : {true, false}) {
        SCOPED_TRACE(pdf ? "pdf" : "html");
        ShownDocument shown;
        // `outcome` is filled in by the callback later, so it has to outlive the dialog, not just
        // this call.
        auto open = [&](Outcome *outcome) {
            (pdf ? velto_export_pdf_dialog : velto_export_html_dialog)(
                GTK_WINDOW(shown.window), shown.editor, shown.path.c_str(), on_done, outcome);
            return find_toplevel([](gpointer w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
        };
        /* Cancelled: said so, nothing written. */
        Outcome cancelled;
        GtkWidget *dialog = open(&cancelled);
        ASSERT_NE(dialog, nullptr);
        /* Answered once it shows the document's folder, as a reader would: GTK's chooser
         * destroyed while it still moves there reaches a tree view that is gone. */
        EXPECT_TRUE(orvane_test::run_until([&] {
            g_autofree gchar *folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            return folder != nullptr && shown.dir.path() == folder;
        }));
        orvane_test::run_for(100);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        // Checked without running the main loop again: cancelling must report back from within the
        // response itself.
        EXPECT_TRUE(cancelled.told);
        EXPECT_EQ(cancelled.path + cancelled.error, "");
        EXPECT_FALSE(g_file_test(shown.dir.file(pdf ? "notes.pdf" : "notes.html").c_str(),
                                 G_FILE_TEST_EXISTS));

        Outcome outcome;
        dialog = open(&outcome);
        ASSERT_NE(dialog, nullptr);
        auto *chooser = GTK_FILE_CHOOSER(dialog);
        // The offered name is the document's own with its extension replaced: notes.md gives
        // notes.pdf or notes.html.
        g_autofree gchar *name = gtk_file_chooser_get_current_name(chooser);
        EXPECT_STREQ(name, pdf ? "notes.pdf" : "notes.html");
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
        // Only the HTML dialog has an extra widget looked at here, the choice to embed pictures,
        // and it has to start switched on.
        if (!pdf) {
            GtkWidget *embed = gtk_file_chooser_get_extra_widget(chooser);
            ASSERT_TRUE(GTK_IS_TOGGLE_BUTTON(embed));
            EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(embed)));
        }
        /* Accepted as offered: the file goes beside the document. */
        const std::string target = shown.dir.file(name);
        // Done while the chooser is open, so the file can hold the first text only if it was taken
        // when the dialog was opened, not when it was accepted.
        shown.change();
        accept_when_ready(dialog, shown.dir.path());
        // The chooser going away does not mean the file is written; the callback does.
        ASSERT_TRUE(orvane_test::run_until([&] { return outcome.told; }, 20000));
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.path, target);
        const std::string written = text_of(target, pdf);
        EXPECT_NE(written.find("The text that was shown."), std::string::npos) << written;
        EXPECT_EQ(written.find("later change"), std::string::npos);
    }
}

TEST(PrintDialog, HidesPreviewAndPrintsWhatWasShownToAFile)
{
    ShownDocument shown;
    Outcome outcome;
    velto_print_document(GTK_WINDOW(shown.window), shown.editor, shown.path.c_str(), on_done,
                         &outcome);
    GtkWidget *dialog = find_toplevel([](gpointer w) { return GTK_IS_PRINT_UNIX_DIALOG(w); });
    ASSERT_NE(dialog, nullptr);
    // GTK's print dialog gives its Preview button the APPLY response, which is how the button is
    // found.
    GtkWidget *preview = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_APPLY);
    ASSERT_NE(preview, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(preview));

    const std::string target = shown.dir.file("printed.pdf");
    g_autofree gchar *uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    g_autoptr(GtkPrintSettings) settings = gtk_print_settings_new();
    // Choosing GTK's file printer, with a target and format set in advance, lets the print run
    // without a real printer.
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

    auto *print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_settings(print_dialog, settings);
    /* The reader picks another paper. */
    g_autoptr(GtkPageSetup) a5 = gtk_page_setup_new();
    GtkPaperSize *a5_size = gtk_paper_size_new(GTK_PAPER_NAME_A5);
    gtk_page_setup_set_paper_size_and_default_margins(a5, a5_size);
    // The page setup keeps a copy of the size, so this one can be freed at once.
    gtk_paper_size_free(a5_size);
    gtk_print_unix_dialog_set_page_setup(print_dialog, a5);
    // Printers are listed asynchronously, so the selection asked for takes effect only once the
    // file printer has turned up. Accepting sooner could print to another or to none.
    ASSERT_TRUE(orvane_test::run_until([&] {
        GtkPrinter *printer = gtk_print_unix_dialog_get_selected_printer(print_dialog);
        return printer != nullptr && g_strcmp0(gtk_printer_get_name(printer), "Print to File") == 0;
    }, 20000));
    /* Another printer appearing later must not take the place of the file. */
    EXPECT_FALSE(gtk_widget_get_visible(preview));
    shown.change();
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_TRUE(orvane_test::run_until([&] { return outcome.told; }, 20000));
    EXPECT_EQ(outcome.error, "");
    // The file is waited for separately, as it may appear only after the callback has reported.
    ASSERT_TRUE(orvane_test::run_until(
        [&] { return g_file_test(target.c_str(), G_FILE_TEST_EXISTS); }, 5000));
    const std::string written = text_of(target, true);
    EXPECT_NE(written.find("The text that was shown."), std::string::npos) << written;
    EXPECT_EQ(written.find("later change"), std::string::npos);

    /* The paper picked for the print is the paper of the exports after it. */
    const std::string exported = shown.dir.file("exported.pdf");
    // No paper is passed in, so an A5 result can come only from what the print before it left
    // behind.
    ASSERT_TRUE(velto_export_pdf_to_file("text", nullptr, exported.c_str(), nullptr));
    const std::string info = run({"pdfinfo", exported});
    /* A5, in points. */
    double width = 0;
    double height = 0;
    // The value has the form "419.5 x 595.3 pts". Only the two numbers count towards sscanf's
    // result; the unit after them does not.
    EXPECT_EQ(std::sscanf(info_value(info, "Page size").c_str(), "%lf x %lf pts", &width, &height),
              2)
        << info;
    // A5 is 148 by 210 mm: 148 / 25.4 * 72 is about 419.5 points and 210 / 25.4 * 72 about 595.3.
    // The tolerance allows for rounding in what pdfinfo prints.
    EXPECT_NEAR(width, 419.5, 0.1);
    EXPECT_NEAR(height, 595.3, 0.1);
}

} // namespace
