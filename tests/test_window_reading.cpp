// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "app.h"
#include "config.h"
#include "editor-private.h"
#include "editor.h"
#include "markdown.h"
#include "reading_state.h"
#include "support.h"
#include "window-private.h"
#include "window.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

// Initialised before main() runs, and so before GTK or GIO can look for a session bus. The socket
// path does not exist, so the tests cannot reach the bus of the desktop they run on.
const bool no_session_bus = g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);

// paragraphs(2) gives "Paragraph 1\n\nParagraph 2\n\n". The numbers make each paragraph distinct,
// but "Paragraph 1" is also the start of "Paragraph 10", which matters to callers that search for
// one.
std::string paragraphs(int count, const std::string &word = "Paragraph")
{
    std::string text;
    for (int i = 1; i <= count; i++)
        text += word + " " + std::to_string(i) + "\n\n";
    return text;
}

// One way to trigger something, with the name that a failure prints. The actions capture the
// fixture, so a Way must not outlive its test.
struct Way {
    const char *what;
    std::function<void()> act;
};

/* A shown window, a directory for its documents and the view's own measures. */
class Reading : public WindowTest {
protected:
    // gtest builds a new fixture object for each test, so names such as long.md can recur without
    // meeting. A test that calls TearDown() and SetUp() itself keeps the object, and with it this
    // directory and its files.
    TempDir dir;

    void SetUp() override
    {
        WindowTest::SetUp();
        show();
    }
    GtkTextView *view() const { return GTK_TEXT_VIEW(text_view()); }
    GtkTextBuffer *buffer() const { return win_->editor->buffer; }
    GtkAdjustment *vadj() const
    {
        return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(win_->scroll));
    }
    double value() const { return gtk_adjustment_get_value(vadj()); }
    // The largest value the adjustment accepts, the value being the top edge of the view: with an
    // upper of 5000 and a page of 600 it is 4400.
    double bottom() const
    {
        return gtk_adjustment_get_upper(vadj()) - gtk_adjustment_get_page_size(vadj());
    }

    /* The render and any restore have run and the layout no longer moves the view. */
    void settle()
    {
        // A source id of 0 means nothing is scheduled. This wait comes before the one for the
        // layout, because a layout that is still before the render runs is that of the previous
        // text. A failed assertion here leaves settle() alone, and the calling test goes on.
        ASSERT_TRUE(run_until([&] {
            return win_->editor->markdown_idle_id == 0 && win_->editor->scroll_restore_id == 0;
        }));
        // GTK measures a long text in pieces, so the height can still grow after the render and
        // move the value with it. Both are sampled until they stop changing.
        ASSERT_TRUE(run_until_stable([&] {
            return std::vector<double>{gtk_adjustment_get_upper(vadj()), value()};
        }));
    }
    // Writes the file, opens it and waits for the view to rest. It returns a value, so the check
    // has to be an EXPECT: gtest's ASSERT macros need a function returning void.
    std::string open(const std::string &name, const std::string &markdown)
    {
        const std::string path = dir.write(name, markdown);
        EXPECT_TRUE(velto_app_open_file(app_, path.c_str()));
        settle();
        return path;
    }
    // The adjustment clamps the value to its range, so callers that need the place reached read
    // value() afterwards.
    void scroll_to(double to)
    {
        gtk_adjustment_set_value(vadj(), to);
        settle();
    }
    gint cursor() const
    {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_mark(buffer(), &iter, gtk_text_buffer_get_insert(buffer()));
        return gtk_text_iter_get_offset(&iter);
    }
    // A character offset, unlike a pixel value, names the same place in the text when line heights
    // above it change.
    gint top_offset() const { return velto_editor_top_place(view()).offset; }
    /* Whether the character's line is in sight, `whole` or at least in part. */
    bool on_screen(gint offset, bool whole = true) const
    {
        // Both rectangles are in buffer coordinates, so scrolling changes only `visible`. With a
        // view from 0 to 600, a line at 580 with a height of 30 is partly in sight, since 580 <
        // 600, but not wholly, since it ends at 610.
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(buffer(), &iter, offset);
        GdkRectangle at;
        GdkRectangle visible;
        gtk_text_view_get_iter_location(view(), &iter, &at);
        gtk_text_view_get_visible_rect(view(), &visible);
        if (!whole)
            return at.y + at.height > visible.y && at.y < visible.y + visible.height;
        return at.y >= visible.y && at.y + at.height <= visible.y + visible.height;
    }
    /* What GTK follows by bringing the cursor into view. */
    std::vector<Way> cursor_showing_ways()
    {
        return {
            {"Ctrl+F, Escape",
             [&] {
                 press_key(win_->window, GDK_KEY_f, GDK_CONTROL_MASK);
                 press_key(win_->window, GDK_KEY_Escape);
             }},
            {"a letter", [&] { press_key(win_->window, GDK_KEY_x); }},
        };
    }
    // The offset of the first match from the start of the buffer, counted in characters of the
    // rendered text, so markup is not part of what is searched for.
    gint offset_of(const std::string &text) const
    {
        GtkTextIter start;
        GtkTextIter match;
        gtk_text_buffer_get_start_iter(buffer(), &start);
        EXPECT_TRUE(gtk_text_iter_forward_search(&start, text.c_str(), GTK_TEXT_SEARCH_TEXT_ONLY,
                                                 &match, nullptr, nullptr))
            << text;
        return gtk_text_iter_get_offset(&match);
    }
    // Looks a heading up by the mark the render left for its anchor, so it tells headings with
    // equal words apart. Without such a mark the test fails and the result is -1, which is no
    // valid offset.
    gint heading_offset(const char *fragment) const
    {
        g_autofree gchar *name = markdown_anchor_mark_name(fragment);
        GtkTextMark *mark = gtk_text_buffer_get_mark(buffer(), name);
        EXPECT_NE(mark, nullptr) << name;
        GtkTextIter iter;
        if (mark == nullptr)
            return -1;
        gtk_text_buffer_get_iter_at_mark(buffer(), &iter, mark);
        return gtk_text_iter_get_offset(&iter);
    }
    /* Clicks the link whose text is `text`. */
    void follow(const std::string &text) { click_at(view(), offset_of(text) + 1); }
    // The cursor ends up at `from` and the other end of the selection at `to`, as
    // gtk_text_buffer_select_range() takes the insertion point first.
    void select(gint from, gint to)
    {
        GtkTextIter a;
        GtkTextIter b;
        gtk_text_buffer_get_iter_at_offset(buffer(), &a, from);
        gtk_text_buffer_get_iter_at_offset(buffer(), &b, to);
        gtk_text_buffer_select_range(buffer(), &a, &b);
    }
};

/* ---- The cursor after a render and before anything scrolls to it --------------------- */

TEST_F(Reading, KeysAndClosingTheFindBarLeaveAFreshDocumentAtTheTop)
{
    std::vector<Way> ways = cursor_showing_ways();
    // The first click opens the bar and the second closes it, which leaves by another path than
    // Escape does.
    ways.push_back({"the find button twice", [&] {
                        gtk_button_clicked(GTK_BUTTON(win_->btn_search));
                        gtk_button_clicked(GTK_BUTTON(win_->btn_search));
                    }});
    int n = 0;
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        // Places are remembered by path, so each round opens a file of a new name that has no
        // place to return to.
        open("fresh" + std::to_string(n++) + ".md", paragraphs(200));
        // The document must be much taller than the view, or a scroll to the cursor would have
        // nowhere to go and the test would pass without showing anything.
        ASSERT_GT(bottom(), 1000.0);
        EXPECT_EQ(cursor(), 0) << "the render left the cursor elsewhere";
        EXPECT_EQ(value(), 0.0);
        way.act();
        settle();
        EXPECT_EQ(value(), 0.0);
        // One of the ways ends in Escape, which must be used up by the find bar and not reach the
        // window as a request to close.
        EXPECT_FALSE(closed());
    }
}

TEST_F(Reading, ACursorOutOfSightMovesToTheReaderInsteadOfTheView)
{
    open("long.md", paragraphs(200));
    for (const Way &way : cursor_showing_ways()) {
        SCOPED_TRACE(way.what);
        // The round before may have left the focus elsewhere, and the keys are meant to come from
        // someone reading the text.
        gtk_widget_grab_focus(text_view());
        GtkTextIter start;
        gtk_text_buffer_get_start_iter(buffer(), &start);
        // The cursor goes to the start first and the view is scrolled afterwards, which leaves the
        // cursor far above what is in sight. In the other order the view would already be in the
        // middle when the cursor moves.
        gtk_text_buffer_place_cursor(buffer(), &start);
        scroll_to(bottom() / 2);
        const double before = value();
        way.act();
        settle();
        // Compared exactly: the view must not move by even a pixel, and the cursor is what has to
        // come to it.
        EXPECT_EQ(value(), before);
        EXPECT_TRUE(on_screen(cursor())) << "cursor at " << cursor();
    }
}

TEST_F(Reading, ASelectionTheReaderMadeIsKept)
{
    open("long.md", paragraphs(200));
    scroll_to(bottom() / 2);
    const gint top = top_offset();
    // Six characters, starting two into the first line in view. Moving the cursor would collapse
    // this selection, so the rule that brings a hidden cursor to the reader has to leave a
    // selection alone.
    select(top + 2, top + 8);
    press_key(win_->window, GDK_KEY_x);
    settle();
    GtkTextIter a;
    GtkTextIter b;
    ASSERT_TRUE(gtk_text_buffer_get_selection_bounds(buffer(), &a, &b));
    EXPECT_EQ(gtk_text_iter_get_offset(&a), top + 2);
    EXPECT_EQ(gtk_text_iter_get_offset(&b), top + 8);
}

TEST_F(Reading, AfterAReloadTheCursorIsAtTheReadersPlace)
{
    const std::string path = open("reloaded.md", paragraphs(300));
    scroll_to(bottom() / 2);
    const double before = value();
    dir.write("reloaded.md", paragraphs(300) + "More\n");
    // Nothing here asks for the reload, so the program has to notice the write itself. settle()
    // alone could return before that, with the old text at rest.
    ASSERT_TRUE(run_until([&] { return shown() == paragraphs(300) + "More\n"; }));
    settle();
    EXPECT_NEAR(value(), before, 1.0);
    // Part of the line is enough, because a view scrolled to an arbitrary pixel may cut its top
    // line.
    EXPECT_TRUE(on_screen(cursor(), false)) << "cursor at " << cursor();
    // The key makes GTK bring the cursor into view. If the reload had left the cursor elsewhere,
    // this is where the view would jump.
    press_key(win_->window, GDK_KEY_x);
    settle();
    EXPECT_NEAR(value(), before, 1.0);
}

/* ---- Links to the document's own files ------------------------------------------------- */

TEST_F(Reading, LinksToDocumentsBesideItOpenInTheWindow)
{
    // A hundred paragraphs put the heading well below the first screen, so reaching it needs a
    // scroll, and the sixty after it leave room to scroll that far.
    const std::string sibling_text =
        "# Sibling\n\n" + paragraphs(100) + "## Far heading\n\n" + paragraphs(60);
    const std::string sibling = dir.write("sibling.md", sibling_text);
    g_mkdir(dir.file("docs").c_str(), 0700);
    const std::string install = dir.write("docs/install.md", "# Install\n");
    const std::string spaced = dir.write("docs/with space.markdown", "# Spaced\n");
    const std::string notes = dir.write("notes.txt", "plain notes\n");
    const std::string readme = dir.write("README", "A file of text without a name for it.\n");
    const std::string upper = dir.write("UPPER.MD", "# Upper\n");
    // The last rows name one heading in several spellings. In "docs/../sibling.md#far%2Dheading"
    // the path collapses to sibling.md and %2D decodes to "-"; in the row before it the query is
    // dropped and the capitals of the fragment do not matter.
    const struct {
        std::string target;
        std::string opened;
        const char *heading; /* nullptr: the top */
    } cases[] = {
        {"sibling.md", sibling, nullptr},
        {"docs/install.md", install, nullptr},
        {"./docs/with%20space.markdown", spaced, nullptr},
        {"notes.txt", notes, nullptr},
        {"README", readme, nullptr},
        {"UPPER.MD", upper, nullptr},
        {sibling, sibling, nullptr},
        {"sibling.md#far-heading", sibling, "far-heading"},
        {"sibling.md?plain=1#Far-Heading", sibling, "far-heading"},
        {"docs/../sibling.md#far%2Dheading", sibling, "far-heading"},
    };
    // Row 0 becomes "[link0](<sibling.md>)". The angle brackets keep a target whole whatever
    // characters the temporary directory's path brings into it.
    std::string links;
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++)
        links += "[link" + std::to_string(i) + "](<" + cases[i].target + ">)\n\n";
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        SCOPED_TRACE(cases[i].target);
        // Each round starts from the page of links again, since following a link replaced it in
        // the window.
        const std::string main_doc = open("main.md", links);
        // Made after the page is open, so that it holds just what following the link prints. A
        // link that opens its target must print nothing.
        StderrCapture errors;
        follow("link" + std::to_string(i));
        settle();
        EXPECT_STREQ(velto_app_get_current_path(app_), cases[i].opened.c_str());
        EXPECT_EQ(shown(), read_file(cases[i].opened));
        EXPECT_EQ(errors.text(), "");
        // A link without a fragment shows the top of its document. With one, the cursor goes to
        // the heading as well, so keys pressed next continue from there.
        if (cases[i].heading == nullptr) {
            EXPECT_EQ(value(), 0.0);
        } else {
            const gint heading = heading_offset(cases[i].heading);
            EXPECT_EQ(cursor(), heading);
            EXPECT_TRUE(on_screen(heading));
            EXPECT_GT(value(), 0.0);
        }
    }
}

/* ---- Outline ------------------------------------------------------------------------------ */

const std::string outlined = "# Guide\n\n" + paragraphs(40, "Intro") + "## Install *quickly*\n\n" +
                             paragraphs(40, "Steps") + "### From `source`\n\n" +
                             paragraphs(40, "Build") + "## Use\n\n" + paragraphs(40, "Use") +
                             "### Install\n\n" + paragraphs(40, "Again") + "## Last\n\nEnd.\n";

// Reads the outline the way the user meets it, through the tree view's current model, and drives
// it with keys sent to the window. The rows are asked for anew on each call, because typing and
// reloading change them.
class Outline : public Reading {
protected:
    VeltoOutline *state() const { return win_->outline; }
    GtkWidget *popover() const { return state()->popover; }
    bool open_now() const { return gtk_widget_get_visible(popover()); }
    GtkTreeView *list() const { return GTK_TREE_VIEW(state()->list); }
    GtkTreeModel *model() const { return gtk_tree_view_get_model(list()); }
    /* The rows the filter lets through, by their place in the list. */
    std::vector<gint> rows() const
    {
        // The model set on the view holds the rows that passed the filter, so its count shrinks as
        // the query narrows.
        const gint count = gtk_tree_model_iter_n_children(model(), nullptr);
        std::vector<gint> found(static_cast<size_t>(count));
        for (size_t i = 0; i < found.size(); i++)
            found[i] = static_cast<gint>(i);
        return found;
    }
    // Column 0 holds the heading's text without markup. A row past the end gives an empty string.
    std::string text_of(gint row) const
    {
        GtkTreeIter iter;
        if (!gtk_tree_model_iter_nth_child(model(), &iter, nullptr, row))
            return "";
        g_autofree gchar *text = nullptr;
        gtk_tree_model_get(model(), &iter, 0, &text, -1);
        return text;
    }
    /* Where the row's text starts, as its cell is drawn. */
    gint indent_of(gint row) const
    {
        GtkTreeViewColumn *column = gtk_tree_view_get_column(list(), 0);
        GtkTreeIter iter;
        EXPECT_TRUE(gtk_tree_model_iter_nth_child(model(), &iter, nullptr, row));
        // One renderer draws all the rows and holds the padding of the row it was last prepared
        // for. This prepares it for the wanted row; without it each row would report the same
        // indent.
        gtk_tree_view_column_cell_set_cell_data(column, model(), &iter, FALSE, FALSE);
        g_autoptr(GList) cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        gint xpad = 0;
        gtk_cell_renderer_get_padding(GTK_CELL_RENDERER(cells->data), &xpad, nullptr);
        return xpad;
    }
    /* What a screen reader hears for the row: its cell, after the column headers. */
    std::string accessible_name_of(gint row) const
    {
        AtkObject *table = gtk_widget_get_accessible(GTK_WIDGET(list()));
        // The view's accessible object lists the header of its single column as child 0, so row 0
        // is child 1. The object may be missing, which gives an empty name and not a crash.
        g_autoptr(AtkObject) cell = atk_object_ref_accessible_child(table, row + 1);
        const gchar *name = cell != nullptr ? atk_object_get_name(cell) : nullptr;
        return name != nullptr ? name : "";
    }
    std::vector<std::string> row_texts() const
    {
        std::vector<std::string> texts;
        for (gint row : rows())
            texts.push_back(text_of(row));
        return texts;
    }
    // An empty string stands for no selection, as when the filter lets no row through.
    std::string selected() const
    {
        GtkTreeIter iter;
        GtkTreeModel *shown = nullptr;
        if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(list()), &shown, &iter))
            return "";
        g_autofree gchar *text = nullptr;
        gtk_tree_model_get(shown, &iter, 0, &text, -1);
        return text;
    }
    void type(const std::string &text)
    {
        // Sends one key for each byte, so the text has to be ASCII: a letter of two bytes in UTF-8
        // would arrive as two wrong keys.
        for (char c : text)
            press_key(win_->window, gdk_unicode_to_keyval(static_cast<guchar>(c)));
        // The filter has to have run before the rows are compared.
        flush_queue();
    }
};

TEST_F(Outline, KeysOpenTheHeadingsInOrderIndentedByLevelAndEscapeClosesOnlyThem)
{
    open("guide.md", outlined);
    const struct {
        const char *what;
        guint keyval;
        guint state;
    } keys[] = {{"F9", GDK_KEY_F9, 0}};
    for (const auto &key : keys) {
        SCOPED_TRACE(key.what);
        EXPECT_TRUE(press_key(win_->window, key.keyval, key.state));
        // Mapped means on screen, which is later than visible being set; the checks on cells and
        // focus need the popover to be really there.
        ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover()); }));
        EXPECT_EQ(row_texts(), (std::vector<std::string>{"Guide", "Install quickly",
                                                         "From source", "Use", "Install",
                                                         "Last"}));
        // The levels of the six headings in document order. Each level below the first adds 16
        // pixels, so "From source" at level 3 starts (3 - 1) * 16 = 32 pixels to the right of
        // "Guide".
        const std::vector<gint> levels = {1, 2, 3, 2, 3, 2};
        std::vector<gint> all = rows();
        ASSERT_EQ(all.size(), levels.size());
        for (size_t i = 0; i < all.size(); i++) {
            EXPECT_EQ(indent_of(all[i]) - indent_of(all[0]), (levels[i] - 1) * 16);
            EXPECT_EQ(accessible_name_of(all[i]), text_of(all[i]));
        }
        EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(popover())), "Outline");
        // The focus is in the filter entry, so the reader can type at once without a click or Tab.
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(win_->window)), state()->entry);
        // The view is at the top, where "Guide" is the heading the reader is under.
        EXPECT_EQ(selected(), "Guide");

        press_key(win_->window, GDK_KEY_Escape);
        EXPECT_TRUE(run_until([&] { return !open_now(); }));
        // There is no event that says nothing more will happen, so a window that wrongly closes
        // gets a moment to do it.
        run_for(100);
        EXPECT_FALSE(closed()) << "Escape closed the window as well";
        EXPECT_EQ(value(), 0.0);
    }
}

TEST_F(Outline, TypingFiltersAndTheKeysGoToTheHeading)
{
    open("guide.md", outlined);
    press_key(win_->window, GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover()); }));
    // Capitals on purpose: both headings contain "Inst", so the match has to ignore case. "Guide",
    // "From source", "Use" and "Last" do not contain it.
    type("INST");
    EXPECT_EQ(row_texts(), (std::vector<std::string>{"Install quickly", "Install"}));
    EXPECT_EQ(selected(), "Install quickly");
    press_key(win_->window, GDK_KEY_Down);
    EXPECT_EQ(selected(), "Install");
    press_key(win_->window, GDK_KEY_Down);
    EXPECT_EQ(selected(), "Install") << "went past the last heading shown";
    press_key(win_->window, GDK_KEY_Up);
    press_key(win_->window, GDK_KEY_Down);
    // The query is now "INSTx", which no heading contains, so the list becomes empty with nothing
    // selected. Taking the letter away must bring back both rows, and the arrow keys must work
    // again after it.
    type("x");
    EXPECT_TRUE(row_texts().empty());
    press_key(win_->window, GDK_KEY_BackSpace);
    EXPECT_EQ(row_texts().size(), 2u);
    press_key(win_->window, GDK_KEY_Down);
    EXPECT_EQ(selected(), "Install");

    press_key(win_->window, GDK_KEY_Return);
    EXPECT_TRUE(run_until([&] { return !open_now(); }));
    settle();
    // The anchor "install" belongs to the later heading of that one word, since "Install quickly"
    // has the anchor "install-quickly". Landing on the earlier one would show that the jump went
    // by text and not by row.
    const gint heading = heading_offset("install");
    EXPECT_EQ(cursor(), heading);
    EXPECT_TRUE(on_screen(heading));
    EXPECT_GT(value(), 0.0);
}

TEST_F(Outline, OpensAtTheReadersHeadingAndAClickGoesToAnother)
{
    open("guide.md", outlined);
    scroll_to(0);
    const gint use = heading_offset("use");
    /* A little way into the section under "Use". */
    GtkTextIter at;
    // "Use" and its line break take four characters and each short paragraph a few more, so 40
    // lands several paragraphs below the heading.
    gtk_text_buffer_get_iter_at_offset(buffer(), &at, use + 40);
    GdkRectangle line;
    gtk_text_view_get_iter_location(view(), &at, &line);
    // This puts the line at the top edge and the heading itself above it, out of sight. The
    // outline has to pick the section the reader is in, not a heading in view.
    scroll_to(line.y);
    press_key(win_->window, GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover()); }));
    EXPECT_EQ(selected(), "Use");

    // Row 1 is "Install quickly", which is not the selected row, so the click has to choose it.
    g_autoptr(GtkTreePath) target = gtk_tree_path_new_from_indices(rows()[1], -1);
    GdkRectangle row = {};
    // Until the tree view is laid out its rows have no area, and a click there would hit nothing.
    // The rectangle is filled in by the poll and used below.
    ASSERT_TRUE(run_until([&] {
        gtk_tree_view_get_background_area(list(), target, nullptr, &row);
        return gtk_widget_get_allocated_width(GTK_WIDGET(list())) > 1 && row.height > 1;
    }));
    // A click is a press followed by a release. Both go to the bin window, whose coordinates are
    // the ones gtk_tree_view_get_background_area() returns, so no conversion is needed.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent *event = new_event(type, gtk_tree_view_get_bin_window(list()),
                                    gdk_seat_get_pointer(seat()));
        event->button.button = GDK_BUTTON_PRIMARY;
        event->button.x = row.x + 10;
        event->button.y = row.y + row.height / 2.0;
        // Goes through GTK's main dispatch, which finds the widget from the event's window, as
        // with a real pointer. The event remains ours and is freed below.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    EXPECT_TRUE(run_until([&] { return !open_now(); }));
    settle();
    EXPECT_EQ(cursor(), heading_offset("install-quickly"));
    EXPECT_TRUE(on_screen(cursor()));
}

TEST_F(Outline, EveryRenderRefreshesIt)
{
    // The first reload comes while the list is open, so the rows on screen have to change under
    // the reader.
    open("guide.md", "# One\n\n## Two\n");
    press_key(win_->window, GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover()); }));
    EXPECT_EQ(row_texts(), (std::vector<std::string>{"One", "Two"}));
    /* Saved in an editor: the file watch reloads it. */
    dir.write("guide.md", "# One\n\n## Two\n\n## Three\n");
    EXPECT_TRUE(run_until([&] { return row_texts().size() == 3; }));
    EXPECT_EQ(row_texts().back(), "Three");
    press_key(win_->window, GDK_KEY_Escape);
    ASSERT_TRUE(run_until([&] { return !open_now(); }));

    // This time the reload comes while the list is closed. Opened again, it must not show the
    // three headings of the text before.
    dir.write("guide.md", "No headings at all.\n");
    ASSERT_TRUE(run_until([&] { return shown() == "No headings at all.\n"; }));
    settle();
    press_key(win_->window, GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover()); }));
    EXPECT_TRUE(rows().empty());
}

/* ---- History ------------------------------------------------------------------------------ */

gboolean mouse_button(GtkWidget *text_view, guint button)
{
    // The buttons a mouse has for back and forward come as plain presses in the text window. The
    // event needs a window and a pointer device, and its position is just somewhere inside the
    // view.
    GdkEvent *event = new_event(GDK_BUTTON_PRESS,
                                gtk_text_view_get_window(GTK_TEXT_VIEW(text_view),
                                                         GTK_TEXT_WINDOW_TEXT),
                                gdk_seat_get_pointer(seat()));
    event->button.button = button;
    event->button.x = 40;
    event->button.y = 40;
    gtk_main_do_event(event);
    gdk_event_free(event);
    return TRUE;
}

TEST_F(Reading, BackAndForwardRetraceTheJumpsWithinADocument)
{
    open("jumps.md", "# Top\n\n[to the middle](#middle)\n\n" + paragraphs(120) +
                         "# Middle\n\n" + paragraphs(120) + "# End\n\n" + paragraphs(30));
    // The places in order of visit: 30, the middle heading, the end heading and 0. Each is read
    // after settle(), because a heading's pixel position is known only when the layout is done.
    std::vector<double> places;
    /* 30 pixels into the document, so that Home has somewhere to go from. */
    scroll_to(30);
    places.push_back(value());
    follow("to the middle");
    settle();
    places.push_back(value());
    // The places have to lie well apart, or the tolerance of one pixel below could not tell one
    // from the other.
    ASSERT_GT(places.back(), places.front() + 100);
    press_key(win_->window, GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(win_->outline->popover); }));
    // The text filters the list down to the heading, and Return then goes to the selected row.
    gtk_entry_set_text(GTK_ENTRY(win_->outline->entry), "End");
    press_key(win_->window, GDK_KEY_Return);
    settle();
    places.push_back(value());
    ASSERT_GT(places.back(), places[1] + 100);
    // Home counts as a jump too, so it adds a place to return from.
    press_key(win_->window, GDK_KEY_Home);
    settle();
    places.push_back(value());
    ASSERT_EQ(places.back(), 0.0);

    const struct {
        const char *what;
        std::function<void()> back;
        std::function<void()> forward;
    } ways[] = {
        {"Alt+Left, Alt+Right", [&] { press_key(win_->window, GDK_KEY_Left, GDK_MOD1_MASK); },
         [&] { press_key(win_->window, GDK_KEY_Right, GDK_MOD1_MASK); }},
        {"mouse buttons 8 and 9", [&] { mouse_button(text_view(), 8); },
         [&] { mouse_button(text_view(), 9); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        // Four places make three steps back: from index 3 to places 2, 1 and 0.
        for (size_t i = places.size() - 1; i > 0; i--) {
            way.back();
            settle();
            EXPECT_NEAR(value(), places[i - 1], 1.0) << "back to place " << i - 1;
        }
        // One step more than there are jumps. It must do nothing, and it must not spoil the way
        // forward, which the next loop walks from the first place to the last.
        way.back();
        settle();
        EXPECT_NEAR(value(), places.front(), 1.0) << "went back past the first jump";
        for (size_t i = 1; i < places.size(); i++) {
            way.forward();
            settle();
            EXPECT_NEAR(value(), places[i], 1.0) << "forward to place " << i;
        }
    }
    /* A new jump ends the way forward. */
    press_key(win_->window, GDK_KEY_Left, GDK_MOD1_MASK);
    settle();
    // The step back left the last place ahead of the reader. Following the link from here drops
    // it, while the places behind stay.
    follow("to the middle");
    settle();
    EXPECT_FALSE(velto_window_can_go_forward(win_));
    EXPECT_TRUE(velto_window_can_go_back(win_));
}

TEST_F(Reading, BackAndForwardCrossDocumentsOpenedFromLinks)
{
    const std::string other = dir.write("other.md", "# Other\n\n" + paragraphs(150));
    const std::string first = open("first.md", paragraphs(100) + "[the other](other.md)\n\n" +
                                                    paragraphs(100));
    // Half of the scroll range puts the middle of the document in the middle of the view: (upper -
    // page) / 2 + page / 2 = upper / 2. The link stands between two equal halves, so it is in
    // sight and the view need not move for the click.
    scroll_to(bottom() / 2);
    const double left_at = value();
    // Kept beside the pixel value, because going back renders the first document anew: the same
    // character has to be at the top, not just the same number in the adjustment.
    const gint left_offset = top_offset();
    follow("the other");
    settle();
    ASSERT_STREQ(velto_app_get_current_path(app_), other.c_str());
    EXPECT_EQ(value(), 0.0);
    // Leaves the second document somewhere other than its top, so that going forward has a place
    // to restore that a fresh opening would not give.
    scroll_to(500);

    press_key(win_->window, GDK_KEY_Left, GDK_MOD1_MASK);
    settle();
    EXPECT_STREQ(velto_app_get_current_path(app_), first.c_str());
    EXPECT_EQ(top_offset(), left_offset);
    EXPECT_NEAR(value(), left_at, 1.0);

    press_key(win_->window, GDK_KEY_Right, GDK_MOD1_MASK);
    settle();
    EXPECT_STREQ(velto_app_get_current_path(app_), other.c_str());
    EXPECT_NEAR(value(), 500.0, 1.0);
    EXPECT_FALSE(velto_window_can_go_forward(win_));

    /* A document that is gone is skipped, and the reader stays where they are. */
    g_unlink(first.c_str());
    // The failed load is expected to print its message, and the capture takes it up for the check
    // below. The entry is dropped although the load failed, so there is nothing further back to go
    // to.
    StderrCapture errors;
    press_key(win_->window, GDK_KEY_Left, GDK_MOD1_MASK);
    settle();
    EXPECT_STREQ(velto_app_get_current_path(app_), other.c_str());
    EXPECT_FALSE(velto_window_can_go_back(win_));
    EXPECT_NE(errors.text().find("Failed to load markdown file"), std::string::npos);
}

/* ---- Reading keys ------------------------------------------------------------------------- */

TEST_F(Reading, EndAndHomeGoToTheEdgesAndBackReturns)
{
    open("long.md", paragraphs(300));
    scroll_to(700);
    // Each round jumps twice, which leaves the visits 700, bottom, 0, bottom, 0. Four steps back
    // from the last one therefore end at 700.
    for (guint key : {GDK_KEY_End, GDK_KEY_KP_End}) {
        SCOPED_TRACE(gdk_keyval_name(key));
        EXPECT_TRUE(press_key(win_->window, key));
        settle();
        EXPECT_DOUBLE_EQ(value(), bottom());
        // The character count is the offset of the end of the buffer, one past the last character.
        EXPECT_EQ(cursor(), gtk_text_buffer_get_char_count(buffer()));
        EXPECT_TRUE(press_key(win_->window, GDK_KEY_Home));
        settle();
        EXPECT_EQ(value(), 0.0);
        EXPECT_EQ(cursor(), 0);
    }
    /* Home from the bottom, End from the top, Home from the bottom... back to the start. */
    for (int i = 0; i < 4; i++)
        press_key(win_->window, GDK_KEY_Left, GDK_MOD1_MASK);
    settle();
    EXPECT_NEAR(value(), 700.0, 1.0);
}

TEST_F(Reading, SpacePagesDownAndShiftSpaceUp)
{
    open("long.md", paragraphs(300));
    gtk_widget_grab_focus(text_view());
    // Taken from the adjustment and not from the window's height, so the steps below are the
    // view's own idea of a page.
    const double page = gtk_adjustment_get_page_increment(vadj());
    ASSERT_GT(page, 100.0);
    // Each row continues from the row before: down three pages, up three again, and once more at
    // the top, where the value has to stay 0 instead of going negative.
    const struct {
        guint keyval;
        guint state;
        double to;
    } steps[] = {{GDK_KEY_space, 0, page},
                 {GDK_KEY_space, 0, 2 * page},
                 {GDK_KEY_KP_Space, 0, 3 * page},
                 {GDK_KEY_space, GDK_SHIFT_MASK, 2 * page},
                 {GDK_KEY_space, GDK_SHIFT_MASK, page},
                 {GDK_KEY_space, GDK_SHIFT_MASK, 0},
                 {GDK_KEY_space, GDK_SHIFT_MASK, 0}};
    for (const auto &step : steps) {
        EXPECT_TRUE(press_key(win_->window, step.keyval, step.state));
        settle();
        EXPECT_NEAR(value(), step.to, 0.5);
    }
    // The same at the other edge: a space at the bottom must not go past it.
    press_key(win_->window, GDK_KEY_End);
    settle();
    press_key(win_->window, GDK_KEY_space);
    settle();
    EXPECT_DOUBLE_EQ(value(), bottom());

    /* In the find bar a space is part of the query. */
    press_key(win_->window, GDK_KEY_f, GDK_CONTROL_MASK);
    // The entry takes keys once it is on screen. Until then the space would still reach the text
    // and page down.
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(win_->search_entry); }));
    press_key(win_->window, GDK_KEY_a);
    press_key(win_->window, GDK_KEY_space);
    press_key(win_->window, GDK_KEY_b);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(win_->search_entry)), "a b");
}

TEST_F(Reading, ControlPlusMinusAndZeroZoom)
{
    // The size moves by one and is kept from 8 to 48. A start of 200, which the keys cannot reach,
    // steps to 199 and is then cut to 48, and both zero keys return to 16 from either side.
    const struct {
        gint start;
        guint keyval;
        gint size;
    } cases[] = {
        {16, GDK_KEY_plus, 17},      {16, GDK_KEY_equal, 17},      {16, GDK_KEY_KP_Add, 17},
        {16, GDK_KEY_minus, 15},     {16, GDK_KEY_KP_Subtract, 15}, {48, GDK_KEY_plus, 48},
        {8, GDK_KEY_minus, 8},       {200, GDK_KEY_minus, 48},     {30, GDK_KEY_0, 16},
        {9, GDK_KEY_KP_0, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(gdk_keyval_name(c.keyval)) + " from " + std::to_string(c.start));
        config->font_size = c.start;
        // Puts the start size into the style first, so that the check on the style sheet sees a
        // change the key made, except at the limits, where the size stays.
        velto_window_apply_css(win_);
        EXPECT_TRUE(press_key(win_->window, c.keyval, GDK_CONTROL_MASK));
        EXPECT_EQ(config->font_size, c.size);
        g_autofree gchar *css = gtk_css_provider_to_string(velto_window_get_css_provider());
        EXPECT_NE(std::string(css).find("font-size: " + std::to_string(c.size) + "pt"),
                  std::string::npos);
    }
    /* Kept like a zoom by the wheel: in the settings, which the exit writes. */
    config->font_size = 16;
    press_key(win_->window, GDK_KEY_plus, GDK_CONTROL_MASK);
    // Taking the fixture down is the exit that writes the settings. They are then read into a
    // separate object, so the value comes from the file and not from memory.
    TearDown();
    VeltoConfig *saved = config_new();
    config_load(saved);
    EXPECT_EQ(saved->font_size, 17);
    config_free(saved);
    // gtest calls TearDown() once more at the end of the test and needs a window to take down.
    SetUp();
}

/* ---- Reading positions ---------------------------------------------------------------- */

/* Each test keeps its positions in a state directory of its own, and leaves the one it was
 * given as it found it: unset, the program would fall back to the home's. */
class Positions : public Reading {
protected:
    TempDir state_home;
    // Read while the fixture object is built, before SetUp() replaces the variable. Read any later
    // it would give back the test's own directory.
    const std::optional<std::string> given_state_home = env_value("XDG_STATE_HOME");

    void SetUp() override
    {
        // Set before the base class makes the application and the window, so that whatever they
        // read or write at the start is already in this directory.
        g_setenv("XDG_STATE_HOME", state_home.path().c_str(), TRUE);
        Reading::SetUp();
    }
    void TearDown() override
    {
        // The exit writes the positions, so the variable must still name the test's directory
        // while it runs. It is put back after that.
        Reading::TearDown();
        if (given_state_home)
            g_setenv("XDG_STATE_HOME", given_state_home->c_str(), TRUE);
        else
            g_unsetenv("XDG_STATE_HOME");
    }
    // An optional keeps a variable that is unset apart from one that is empty, as the two are
    // restored by different calls.
    static std::optional<std::string> env_value(const char *name)
    {
        const gchar *value = g_getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    std::string positions_file() const { return state_home.file("orvane/positions"); }
    /* Leaves the document shown for the middle of `path`, noting the character at the top. */
    gint leave_in_the_middle(const std::string &path)
    {
        EXPECT_TRUE(velto_app_open_file(app_, path.c_str()));
        settle();
        // The document is still open when this returns. Its place is written when another document
        // is opened or the application ends.
        scroll_to(bottom() / 2);
        return top_offset();
    }
    /* The character at the top of the view when it first draws the document `act` opens. The
     * scroll value that shows it changes while GTK lays the text out; the character does not. */
    gint first_frame_top(const std::function<void()> &act)
    {
        // The handler holds a pointer to this local, so it has to be disconnected before the
        // function returns. The top starts at -1, which no character has, and so tells that no
        // frame was noted yet.
        FrameProbe probe{win_->editor, -1};
        const gulong id =
            g_signal_connect(text_view(), "draw", G_CALLBACK(note_first_frame), &probe);
        // The handler is connected before the action, because the first frame can be drawn as soon
        // as the main loop runs again.
        act();
        EXPECT_TRUE(run_until([&] { return probe.top >= 0; }));
        g_signal_handler_disconnect(text_view(), id);
        return probe.top;
    }
    struct FrameProbe {
        VeltoEditor *editor;
        gint top;
    };
    static gboolean note_first_frame(GtkWidget *widget, cairo_t *, gpointer data)
    {
        auto *probe = static_cast<FrameProbe *>(data);
        /* A frame already due when the document opened still shows the one before. */
        if (probe->top < 0 && probe->editor->markdown_idle_id == 0)
            probe->top = velto_editor_top_place(GTK_TEXT_VIEW(widget)).offset;
        // FALSE lets the drawing go on; TRUE would stop it and leave the view blank.
        return FALSE;
    }
};

TEST_F(Positions, ReopeningShowsTheDocumentWhereTheReaderLeftIt)
{
    const std::string a = dir.write("a.md", paragraphs(300, "Alpha"));
    const std::string b = dir.write("b.md", paragraphs(300, "Beta"));
    const gint left_a = leave_in_the_middle(a);
    ASSERT_GT(left_a, 0);
    // Opening the second document is what makes the program write the first one's place, as the
    // check on the file shows.
    const gint left_b = leave_in_the_middle(b);
    EXPECT_NE(read_file(positions_file()).find("a.md="), std::string::npos)
        << "opening another document did not write the positions";

    /* Reopened from anywhere: the first frame already shows the place. */
    EXPECT_EQ(first_frame_top([&] { velto_app_open_file(app_, a.c_str()); }), left_a);
    settle();
    EXPECT_EQ(top_offset(), left_a);

    /* Through the exit as well, and by way of a symbolic link. */
    TearDown();
    // TearDown() has put the variable back as it was, so it has to name the test's directory again
    // before the new window exists. The files stay, as the fixture object and its directories do.
    g_setenv("XDG_STATE_HOME", state_home.path().c_str(), TRUE);
    WindowTest::SetUp();
    show();
    // The position was saved under the path of the real file. Opened by the link's name it must be
    // found too, so the link is resolved before the lookup.
    ASSERT_EQ(symlink(b.c_str(), dir.file("link-to-b.md").c_str()), 0);
    ASSERT_TRUE(velto_app_open_file(app_, dir.file("link-to-b.md").c_str()));
    settle();
    EXPECT_EQ(top_offset(), left_b);
    ASSERT_TRUE(velto_app_open_file(app_, a.c_str()));
    settle();
    EXPECT_EQ(top_offset(), left_a);

    /* A document that became shorter opens at its end. */
    ASSERT_TRUE(velto_app_open_file(app_, b.c_str()));
    settle();
    dir.write("a.md", paragraphs(20, "Alpha"));
    ASSERT_TRUE(velto_app_open_file(app_, a.c_str()));
    settle();
    EXPECT_DOUBLE_EQ(value(), bottom());
    // With a text that fits the view the bottom is 0 and the check before it would also hold at
    // the top.
    EXPECT_GT(bottom(), 0.0);

    /* None of it goes into the settings. */
    TearDown();
    // Read after the exit, when the settings have been written.
    EXPECT_EQ(read_file(config_get_path()).find("a.md"), std::string::npos);
    g_setenv("XDG_STATE_HOME", state_home.path().c_str(), TRUE);
    WindowTest::SetUp();
    show();
}

TEST_F(Positions, AtMostFiveHundredDocumentsTheOldestDropped)
{
    // Fills the file to its limit. The first line is "/old/doc1.md=1;1001" and the second number
    // grows from line to line, so doc1 has the smallest one and is the entry to go.
    g_mkdir_with_parents(state_home.file("orvane").c_str(), 0700);
    std::string file = "[Positions]\n";
    for (int i = 1; i <= READING_POSITIONS_MAX; i++)
        file += "/old/doc" + std::to_string(i) + ".md=" + std::to_string(i) + ";" +
                std::to_string(1000 + i) + "\n";
    state_home.write("orvane/positions", file);
    // A new application and window start from the prepared file, not from anything the first ones
    // held in memory.
    TearDown();
    g_setenv("XDG_STATE_HOME", state_home.path().c_str(), TRUE);
    WindowTest::SetUp();
    show();

    const std::string fresh = dir.write("fresh.md", paragraphs(200));
    leave_in_the_middle(fresh);
    // Opening another document writes the place of fresh.md. That makes one entry more than the
    // limit, so exactly one old entry has to give way: doc1 goes and doc2 stays.
    open("next.md", "# Next\n");
    g_autoptr(GKeyFile) keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, positions_file().c_str(), G_KEY_FILE_NONE,
                                          nullptr));
    gsize count = 0;
    g_auto(GStrv) names = g_key_file_get_keys(keys, "Positions", &count, nullptr);
    EXPECT_EQ(count, static_cast<gsize>(READING_POSITIONS_MAX));
    EXPECT_TRUE(g_key_file_has_key(keys, "Positions", fresh.c_str(), nullptr));
    EXPECT_FALSE(g_key_file_has_key(keys, "Positions", "/old/doc1.md", nullptr));
    EXPECT_TRUE(g_key_file_has_key(keys, "Positions", "/old/doc2.md", nullptr));
}

TEST_F(Positions, EveryOpenedDocumentIsARecentFile)
{
    const std::string path = open("recent.md", "# Recent\n");
    // The recent files are kept by URI, not by path.
    g_autofree gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // The recent manager takes a new entry up later, from the main loop, so it is polled.
    EXPECT_TRUE(run_until(
        [&] { return gtk_recent_manager_has_item(gtk_recent_manager_get_default(), uri); }));
}

/* ---- Copy ----------------------------------------------------------------------------------- */

TEST_F(Reading, CopyKeepsTheTablesAsTabSeparatedLines)
{
    open("tables.md", "Before the *tables*\n\n| Name | Value |\n|:--|--:|\n| **one** | `1` |\n"
                      "| two | 2 &amp; more |\n\nBetween\n\n| Solo |\n|---|\n| cell |\n\n"
                      "After\n");
    gtk_widget_grab_focus(text_view());
    GtkClipboard *clipboard = gtk_widget_get_clipboard(text_view(), GDK_SELECTION_CLIPBOARD);
    // The clipboard is emptied first. A copy that did nothing would otherwise return the text of
    // the case before and could pass.
    auto copied = [&] {
        gtk_clipboard_set_text(clipboard, "", 0);
        EXPECT_TRUE(press_key(win_->window, GDK_KEY_c, GDK_CONTROL_MASK));
        g_autofree gchar *text = gtk_clipboard_wait_for_text(clipboard);
        return std::string(text != nullptr ? text : "");
    };
    const gint end = gtk_text_buffer_get_char_count(buffer());
    const gint between = offset_of("Between");
    // Cells are joined by tabs and rows by line breaks; the line of dashes under the header is
    // gone, markup is dropped and "&amp;" comes out as "&". In the second case the selection
    // starts in the text before the table and ends three letters into "Between", hence "Bet".
    const struct {
        const char *what;
        gint from;
        gint to;
        std::string text;
    } cases[] = {
        {"everything", 0, end,
         "Before the tables\n\nName\tValue\none\t1\ntwo\t2 & more\n\nBetween\n\nSolo\ncell\n\n"
         "After"},
        {"from a word into the text after the first table", offset_of("tables"), between + 3,
         "tables\n\nName\tValue\none\t1\ntwo\t2 & more\n\nBet"},
        /* Without a table, GTK's own copy. */
        {"text alone", between, between + 7, "Between"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        select(c.from, c.to);
        EXPECT_EQ(copied(), c.text);
    }
}

/* ---- The view's context menu ---------------------------------------------------------- */

class ViewMenu : public Reading {
protected:
    // The setting is shared by the whole process, so the value found is kept and put back in
    // TearDown().
    gint double_click_time = 0;

    /* Two right clicks in a row would otherwise count as a double click, which opens no menu. */
    void SetUp() override
    {
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_time,
                     nullptr);
        // One millisecond, which right_click() outlasts by waiting 10 before it clicks.
        g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 1, nullptr);
        Reading::SetUp();
    }
    void TearDown() override
    {
        Reading::TearDown();
        g_object_set(gtk_settings_get_default(), "gtk-double-click-time", double_click_time,
                     nullptr);
    }
    GtkMenu *shown_menu() const
    {
        // A widget can have several menus attached, among them ones that were closed but not yet
        // destroyed, so the mapped one is the menu on screen. The list belongs to GTK and is not
        // freed.
        for (GList *l = gtk_menu_get_for_attach_widget(text_view()); l != nullptr; l = l->next) {
            if (gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                return GTK_MENU(l->data);
        }
        return nullptr;
    }
    /* Opens the menu `how` and returns the labels of its items, "-" for a separator. */
    std::vector<std::string> open_menu(const std::function<void()> &how)
    {
        how();
        EXPECT_TRUE(run_until([&] { return shown_menu() != nullptr; }));
        std::vector<std::string> labels;
        // The failed wait is already reported. Returning no labels keeps the code below from
        // asking a missing menu for its items.
        if (shown_menu() == nullptr)
            return labels;
        // The list is a copy to free, while the items in it still belong to the menu.
        g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(shown_menu()));
        for (GList *l = items; l != nullptr; l = l->next) {
            const gchar *label = GTK_IS_SEPARATOR_MENU_ITEM(l->data)
                                     ? "-"
                                     : gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
            labels.emplace_back(label != nullptr ? label : "");
        }
        return labels;
    }
    // Labels are matched with their mnemonic underscores, as in "Zoom O_ut". Separators have no
    // label and are skipped.
    GtkWidget *item(const std::string &label) const
    {
        g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(shown_menu()));
        for (GList *l = items; l != nullptr; l = l->next) {
            if (!GTK_IS_SEPARATOR_MENU_ITEM(l->data) &&
                label == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)))
                return GTK_WIDGET(l->data);
        }
        ADD_FAILURE() << "no item " << label;
        return nullptr;
    }
    /* Chooses an item as a click does: the menu goes, then the item acts. */
    void choose(const std::string &label)
    {
        GtkWidget *chosen = item(label);
        // Leaves choose() when the item is missing, since the calls below need a widget.
        ASSERT_NE(chosen, nullptr);
        EXPECT_TRUE(gtk_widget_get_sensitive(chosen)) << label;
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown_menu()), chosen, TRUE);
        // Waiting for the menu to go keeps the next open_menu() from finding this one still
        // mapped.
        EXPECT_TRUE(run_until([&] { return shown_menu() == nullptr; }));
    }
    void right_click(gint offset)
    {
        run_for(10);
        click_at(view(), offset, GDK_BUTTON_SECONDARY, FALSE);
    }
    /* A key through GTK's own dispatch, which the menu takes as the event that opened it. */
    void menu_key(guint keyval, guint state = 0)
    {
        GdkEvent *event = new_key_event(win_->window, keyval, state);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
};

// The items at the head of the view's menu, in order and with the underscores that mark their
// mnemonics.
const std::vector<std::string> reading_items = {"_Back",      "_Forward",  "_Outline",
                                                "Zoom _In",   "Zoom O_ut", "_Normal Size"};

TEST_F(ViewMenu, ReadingCommandsComeFirstAndLinkCommandsOverALink)
{
    open("menu.md", "# Top\n\nSome words and [a link](#far) here.\n\n" + paragraphs(100) +
                        "# Far\n\n" + paragraphs(20));
    const gint link = offset_of("a link") + 2;
    const gint words = offset_of("Some words") + 2;

    std::vector<std::string> labels = open_menu([&] { right_click(words); });
    // Six reading items and a separator fill the places 0 to 6, so the label at 7 is the first
    // that depends on where the click was.
    ASSERT_GT(labels.size(), reading_items.size() + 1);
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 6), reading_items);
    EXPECT_EQ(labels[6], "-");
    EXPECT_NE(labels[7], "Copy Link Add_ress") << "link items away from a link";
    EXPECT_NE(std::find(labels.begin(), labels.end(), "_Copy"), labels.end())
        << "GTK's own items went";
    // Nothing was jumped from yet, so both directions have nowhere to go. The items are still
    // there, but greyed.
    EXPECT_FALSE(gtk_widget_get_sensitive(item("_Back")));
    EXPECT_FALSE(gtk_widget_get_sensitive(item("_Forward")));
    gtk_menu_popdown(shown_menu());
    ASSERT_TRUE(run_until([&] { return shown_menu() == nullptr; }));

    labels = open_menu([&] { right_click(link); });
    ASSERT_GT(labels.size(), 10u);
    // Over a link its two commands and a separator of their own take the places 7 to 9, ahead of
    // GTK's items.
    EXPECT_EQ(std::vector<std::string>(labels.begin() + 7, labels.begin() + 10),
              (std::vector<std::string>{"Copy Link Add_ress", "Open Lin_k", "-"}));
    choose("Copy Link Add_ress");
    g_autofree gchar *copied = gtk_clipboard_wait_for_text(
        gtk_widget_get_clipboard(text_view(), GDK_SELECTION_CLIPBOARD));
    // The address is copied as the document writes it, not turned into a full path.
    EXPECT_STREQ(copied, "#far");

    open_menu([&] { right_click(link); });
    choose("Open Lin_k");
    settle();
    EXPECT_EQ(cursor(), heading_offset("far"));
    const double far = value();
    EXPECT_GT(far, 0.0);

    /* Shift+F10 and the Menu key open the menu at the cursor, and the link items are the
     * cursor's: after the jump it is on the heading. */
    labels = open_menu([&] { menu_key(GDK_KEY_F10, GDK_SHIFT_MASK); });
    ASSERT_GT(labels.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 6), reading_items);
    EXPECT_NE(labels[7], "Copy Link Add_ress");
    EXPECT_TRUE(gtk_widget_get_sensitive(item("_Back")));
    choose("_Back");
    settle();
    EXPECT_EQ(value(), 0.0);
    GtkTextIter on_link;
    // Going back moved the view to the top. The cursor is placed inside the link by hand, as the
    // Menu key goes by the cursor and not by the pointer.
    gtk_text_buffer_get_iter_at_offset(buffer(), &on_link, link);
    gtk_text_buffer_place_cursor(buffer(), &on_link);
    labels = open_menu([&] { menu_key(GDK_KEY_Menu); });
    ASSERT_GT(labels.size(), 7u);
    EXPECT_EQ(labels[7], "Copy Link Add_ress");
    // Opening the menu and moving the cursor are not jumps, so the way forward is still there.
    choose("_Forward");
    settle();
    EXPECT_NEAR(value(), far, 1.0);
}

TEST_F(ViewMenu, ZoomAndOutlineFromTheMenu)
{
    open("menu.md", "# Top\n\n## Second\n\nText.\n");
    const gint text = offset_of("Text");
    // The sizes build on one another from the default of 16: 17, 18, back to 17, and then 16 again
    // by the last item.
    const struct {
        const char *label;
        gint size;
    } zooms[] = {{"Zoom _In", 17}, {"Zoom _In", 18}, {"Zoom O_ut", 17}, {"_Normal Size", 16}};
    for (const auto &zoom : zooms) {
        SCOPED_TRACE(zoom.label);
        open_menu([&] { right_click(text); });
        choose(zoom.label);
        EXPECT_EQ(config->font_size, zoom.size);
    }
    open_menu([&] { right_click(text); });
    choose("_Outline");
    EXPECT_TRUE(run_until([&] { return gtk_widget_get_mapped(win_->outline->popover); }));
    // The focus must end in the outline's entry, not go back to the text when the menu closes.
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(win_->window)), win_->outline->entry);
}

/* ---- The tour ------------------------------------------------------------------------------ */

/* What the tour tells the reader to do works as it says. */
TEST_F(Outline, TheToursOutlineJumpAndItsKeyGuide)
{
    // The tour is read from the source tree, whose root the environment variable has to name, so
    // the test follows the real document and fails when its headings or links change.
    g_autofree gchar *tour_dir =
        g_canonicalize_filename("data/tour", g_getenv("ORVANE_SOURCE_ROOT"));
    const std::string tour = std::string(tour_dir) + "/tour.md";
    ASSERT_TRUE(velto_app_open_file(app_, tour.c_str()));
    settle();
    press_key(win_->window, GDK_KEY_F9);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(popover()); }));
    // Typing alone has to select the heading, as Return is pressed next without an arrow key.
    type("tab");
    EXPECT_EQ(selected(), "Tables");
    press_key(win_->window, GDK_KEY_Return);
    settle();
    EXPECT_EQ(cursor(), heading_offset("tables"));
    press_key(win_->window, GDK_KEY_Left, GDK_MOD1_MASK);
    settle();
    EXPECT_EQ(value(), 0.0);

    follow("the key guide");
    settle();
    EXPECT_EQ(std::string(velto_app_get_current_path(app_)), std::string(tour_dir) + "/keys.md");
    EXPECT_NE(shown().find("# The keys of Orvane"), std::string::npos);
    follow("Back to the tour");
    settle();
    EXPECT_STREQ(velto_app_get_current_path(app_), tour.c_str());
}

} // namespace

/* ---- What a reload changed ---------------------------------------------------------------- */

/* A save on disk and F5 alike mark what changed and say how much, for a moment and to a screen
 * reader; Alt+Down and Alt+Up step round the changes; the menu turns the marking off, and that
 * choice is kept with the reading positions. */
TEST_F(ViewMenu, ChangesAreMarkedSteppedThroughAndCanBeTurnedOff)
{
    std::string text = "# Changes\n\n" + paragraphs(150);
    const std::string path = open("changes.md", text);
    std::string edited = text;
    // With 150 paragraphs there is no "Paragraph 200", so the first match for "Paragraph 20" is
    // the paragraph meant. The two edits lie far apart and count as two changes.
    for (const char *line : {"Paragraph 20", "Paragraph 120"})
        edited.replace(edited.find(line), std::strlen(line), std::string(line) + " edited");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), edited.c_str(), -1, nullptr));
    /* The notice is up from the end of the render for two seconds. */
    ASSERT_TRUE(run_until([&] { return win_->notice->revealer != nullptr; }));
    GtkWidget *notice = win_->notice->revealer;
    // Checked before settle(), because waiting for the layout could use up the time the notice is
    // shown.
    EXPECT_TRUE(gtk_revealer_get_reveal_child(GTK_REVEALER(notice)));
    settle();
    ASSERT_EQ(velto_editor_count_changes(win_->editor), 2);
    AtkObject *spoken = gtk_widget_get_accessible(gtk_bin_get_child(GTK_BIN(notice)));
    EXPECT_STREQ(atk_object_get_name(spoken), "2 changes");
    EXPECT_EQ(atk_object_get_role(spoken), ATK_ROLE_NOTIFICATION);
    // The limit is longer than the two seconds of the notice, to leave room for a slow machine.
    EXPECT_TRUE(run_until([&] { return !gtk_revealer_get_reveal_child(GTK_REVEALER(notice)); },
                          5000));

    const gint first = offset_of("Paragraph 20 edited");
    const gint second = offset_of("Paragraph 120 edited");
    // Two changes and three steps down: the third goes round from the last change to the first.
    for (gint expected : {first, second, first}) {
        EXPECT_TRUE(press_key(win_->window, GDK_KEY_Down, GDK_MOD1_MASK));
        settle();
        EXPECT_EQ(cursor(), expected);
        EXPECT_TRUE(on_screen(expected));
    }
    // From the first change a step up goes round to the last one.
    EXPECT_TRUE(press_key(win_->window, GDK_KEY_Up, GDK_MOD1_MASK));
    settle();
    EXPECT_EQ(cursor(), second);

    /* F5 after the file changed once more. */
    ASSERT_TRUE(g_file_set_contents(path.c_str(), (edited + "Added at the end.\n").c_str(), -1,
                                    nullptr));
    press_key(win_->window, GDK_KEY_F5);
    settle();
    // The count is against the text shown before this reload, so the two earlier edits no longer
    // count and the added line is the one change.
    EXPECT_EQ(velto_editor_count_changes(win_->editor), 1);

    open_menu([&] { right_click(first); });
    choose("_Mark Changes");
    EXPECT_EQ(velto_editor_count_changes(win_->editor), 0);
    g_autofree gchar *state_file = reading_state_file();
    g_autoptr(GKeyFile) keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, state_file, G_KEY_FILE_NONE, nullptr));
    EXPECT_FALSE(g_key_file_get_boolean(keys, "View", "mark_changes", nullptr));
    // This puts the original text back, which differs from the shown one in several places. With
    // the marking off none of them may be marked.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    ASSERT_TRUE(run_until([&] { return shown() == text; }));
    settle();
    EXPECT_EQ(velto_editor_count_changes(win_->editor), 0);
}

/* A changed block gets a bar in the left margin that stands out from the page in every theme
 * (the tint alone is meant to be read through); an unchanged block gets none. */
TEST_F(ViewMenu, ChangedBlocksAreMarkedInTheMargin)
{
    const std::string text = "# Bars\n\n" + paragraphs(20);
    const std::string path = open("bars.md", text);
    /* An earlier test may have turned the marking off, and the choice is kept. */
    velto_editor_set_mark_changes(win_->editor, TRUE);
    std::string edited = text;
    // 11 is the length of "Paragraph 3". With 20 paragraphs there is no "Paragraph 30" for the
    // search to confuse it with.
    edited.replace(edited.find("Paragraph 3"), 11, "Paragraph 3 edited");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), edited.c_str(), -1, nullptr));
    ASSERT_TRUE(run_until([&] { return velto_editor_count_changes(win_->editor) == 1; }));
    settle();
    auto *view = GTK_TEXT_VIEW(text_view());
    // Gives the height of a line's middle in the widget's own coordinates, which pixel_of() is
    // asked in. The iterator's location is in buffer coordinates, which differ from these by the
    // scroll and the margins.
    auto middle_of = [&](gint offset) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer(), &at, offset);
        GdkRectangle where;
        gtk_text_view_get_iter_location(view, &at, &where);
        gint x = 0;
        gint y = 0;
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, 0,
                                              where.y + where.height / 2, &x, &y);
        return y;
    };
    const gint changed = middle_of(offset_of("Paragraph 3 edited"));
    const gint unchanged = middle_of(offset_of("Paragraph 5"));
    for (const char *theme : {"dark", "light"}) {
        SCOPED_TRACE(theme);
        // The settings own the string, so the old one is freed and the new one is a copy on the
        // heap.
        g_free(config->theme);
        config->theme = g_strdup(theme);
        velto_window_apply_css(win_);
        // The new colours have to be applied before pixels are read, or the second theme would be
        // judged by the first one's.
        flush_queue();
        const std::string page = pixel_of(text_view(), 2, unchanged);
        // At x = 5, where a bar would be, an unchanged block has the same colour as the page at x
        // = 2.
        EXPECT_EQ(pixel_of(text_view(), 5, unchanged), page);
        const std::string bar = pixel_of(text_view(), 5, changed);
        EXPECT_GE(contrast_ratio(bar, page), 3.0) << bar << " on " << page;
    }
}

/* Join Wrapped Lines from the view's menu: the paragraphs flow, the reader stays at the same
 * words, and the choice is kept with the reading places. */
TEST_F(ViewMenu, JoinWrappedLinesFlowsTheTextWhereTheReaderIs)
{
    std::string text = "# Wrapped\n\n";
    for (int i = 0; i < 150; i++)
        text += "Paragraph " + std::to_string(i) + " wrapped\nat its source's width.\n\n";
    open("wrapped.md", text);
    gtk_adjustment_set_value(vadj(), gtk_adjustment_get_upper(vadj()) / 2);
    settle();
    // Joining puts one space where one line break was, as in "wrapped\nat" and "wrapped at". No
    // character is added or lost, so the same words keep the same offset and the two can be
    // compared directly.
    const gint top = velto_editor_top_place(GTK_TEXT_VIEW(text_view())).offset;
    open_menu([&] { right_click(offset_of("Paragraph 3 ")); });
    choose("_Join Wrapped Lines");
    settle();
    EXPECT_NE(buffer_text(buffer()).find("Paragraph 3 wrapped at its source's width."), std::string::npos);
    EXPECT_EQ(velto_editor_top_place(GTK_TEXT_VIEW(text_view())).offset, top);
    g_autofree gchar *state_file = reading_state_file();
    g_autoptr(GKeyFile) keys = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(keys, state_file, G_KEY_FILE_NONE, nullptr));
    EXPECT_TRUE(g_key_file_get_boolean(keys, "View", "join_wrapped_lines", nullptr));
    // The item is a switch: chosen a second time it brings the source's line breaks back.
    open_menu([&] { right_click(offset_of("Paragraph 3 ")); });
    choose("_Join Wrapped Lines");
    settle();
    EXPECT_NE(buffer_text(buffer()).find("Paragraph 3 wrapped\nat"), std::string::npos);
}
