// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app.h"
#include "editor.h"
#include "support.h"
#include "window_session.h"
#include "window-private.h"
#include "window.h"

using orvane_test::flush_queue;
using orvane_test::run_until;

namespace {

/* ---- The find bar in a real window ---- */

constexpr gchar table_row_cells[] = "| alpha | beta | gamma |\n|---|---|---|\n| delta | beta "
                                    "| zeta |\n";

/* GTK's warnings and criticals, collected instead of aborting the test, for a test that shows
 * which of them an action causes. */
class GtkMessages {
public:
    // The always-fatal mask is replaced by one that leaves only errors fatal, and the old mask is
    // kept for the destructor. Only the "Gtk" domain is caught, so a message from GDK or GLib goes
    // its usual way.
    GtkMessages()
        : saved_fatal_(g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK))),
          handler_(g_log_set_handler("Gtk",
                                     static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING |
                                                                 G_LOG_LEVEL_CRITICAL),
                                     on_message, this))
    {
    }
    ~GtkMessages()
    {
        // The handler goes first: it holds a pointer to this object, and a message arriving after
        // the object is gone would write into freed memory. Then the mask that the constructor
        // saved comes back, for the tests that follow in the same process.
        g_log_remove_handler("Gtk", handler_);
        g_log_set_always_fatal(saved_fatal_);
    }
    // GLib holds the address of this very object, and a copy's destructor would remove the same
    // handler a second time.
    GtkMessages(const GtkMessages &) = delete;
    GtkMessages &operator=(const GtkMessages &) = delete;

    // The text of each message in the order logged, without level or domain. A test compares it
    // with an empty list, so a failure prints what was logged.
    std::vector<std::string> lines;

private:
    // Static because GLib calls it as a plain C function; the object comes back through the user
    // data given at registration.
    static void on_message(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
    {
        static_cast<GtkMessages *>(data)->lines.emplace_back(message);
    }

    GLogLevelFlags saved_fatal_;
    guint handler_;
};

// Each test gets its own application, window and editor. The helpers fall into two groups: those
// that act and turn the main loop until the result has settled, and const ones that only read the
// state. Helpers that use ASSERT_TRUE return void because the macro needs that, and a failure
// there leaves the helper, not the test that called it.
class FindBar : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = velto_app_new();
        // GApplication must be registered before it can be activated, and the window and editor
        // pointers are picked up only after both have run.
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_->gtk_app), nullptr, nullptr));
        g_application_activate(G_APPLICATION(app_->gtk_app));
        window_ = app_->window;
        editor_ = window_->editor;
        // A small fixed size, so that documents padded with filler paragraphs are taller than the
        // page and have room to scroll.
        gtk_window_resize(GTK_WINDOW(window_->window), 640, 480);
        ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(editor_->text_view); }));
    }

    void TearDown() override
    {
        // Freeing may leave sources queued; flushing them here keeps them from running inside the
        // next test.
        velto_app_free(app_);
        flush_queue();
    }

    /* Hands the view a document and waits until its render, its widgets, its layout and any
     * recompute it causes are all done. */
    void show_document(const std::string &markdown, bool reload = false)
    {
        // The two calls differ in what happens to the scroll position: the reload test expects the
        // view to stay where the reader was, while the tests that set content expect a jump to the
        // first match.
        if (reload)
            velto_editor_reload_content(editor_, markdown.c_str());
        else
            velto_editor_set_content(editor_, markdown.c_str());
        settle();
    }

    /* Each query replaces the one before without waiting for its slices; `step` presses Enter
     * right after the last, before its slices are done. Then waits until all is done. */
    void type_queries(const std::vector<const gchar *> &typed, bool step)
    {
        for (const gchar *query : typed)
            gtk_entry_set_text(GTK_ENTRY(window_->search_entry), query);
        // The key is dispatched before the main loop turns again, so Enter meets the last query
        // with its marking still under way.
        if (step)
            press_in_entry(GDK_KEY_Return);
        settle();
    }

    void settle()
    {
        // All three conditions have to hold at the same moment. The two ids cover the render and
        // the restored scroll position; an empty default context covers the rest, such as a
        // recompute queued by the render. Animated scrolling is driven by frames and can have
        // nothing pending between two of them, which is why settle_scroll() follows.
        ASSERT_TRUE(run_until([&] {
            return editor_->markdown_idle_id == 0 && editor_->scroll_restore_id == 0 &&
                   !g_main_context_pending(nullptr);
        }));
        settle_scroll();
    }

    void search(const gchar *query)
    {
        // The button is clicked only while the bar is closed, so a test may call this repeatedly
        // to change the query. The text is set after the bar has fully slid in, because the scroll
        // target depends on the page height that is left.
        if (!gtk_revealer_get_reveal_child(GTK_REVEALER(window_->search_revealer))) {
            gtk_button_clicked(GTK_BUTTON(window_->btn_search));
            /* The bar slides in and takes its height from the document's page. */
            ASSERT_TRUE(run_until(
                [&] { return gtk_revealer_get_child_revealed(GTK_REVEALER(window_->search_revealer)); }));
        }
        gtk_entry_set_text(GTK_ENTRY(window_->search_entry), query);
        settle_scroll();
    }

    /* Scrolling to a text position is animated; waits until both adjustments stand still. */
    void settle_scroll()
    {
        // No real position equals this start value, so the first sample never counts as still.
        // Three repeats are needed, which takes at least four samples: still goes 0, 1, 2, 3. Any
        // movement sets it back to 0.
        std::pair<gdouble, gdouble> last{-1.0, -1.0};
        int still = 0;
        ASSERT_TRUE(run_until([&] {
            orvane_test::run_for(20);
            const std::pair<gdouble, gdouble> now{gtk_adjustment_get_value(hadjustment()),
                                                  gtk_adjustment_get_value(vadjustment())};
            still = now == last ? still + 1 : 0;
            last = now;
            return still >= 3;
        }));
    }

    std::string status() const
    {
        // Copied out of the label, whose own string is replaced when the status changes.
        return gtk_label_get_text(GTK_LABEL(window_->lbl_search_status));
    }

    std::vector<SearchMatch> matches() const
    {
        // A snapshot: a later search refills the array but leaves the returned vector alone. The
        // anchors inside are still the document's, so they are good only until the next render. An
        // empty array gives an empty vector.
        const GArray *array = window_->search_matches;
        const auto *first = reinterpret_cast<const SearchMatch *>(array->data);
        return {first, first + array->len};
    }

    /* Ranges a tag covers, as offsets. */
    std::vector<std::pair<gint, gint>> tag_ranges(const gchar *name) const
    {
        // A name missing from the tag table gives an empty list, the same as a tag that is nowhere
        // applied, so a test expecting no ranges does not notice a misspelt name.
        std::vector<std::pair<gint, gint>> ranges;
        GtkTextTag *tag =
            gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(editor_->buffer), name);
        GtkTextIter iter;
        gtk_text_buffer_get_start_iter(editor_->buffer, &iter);
        // The search for a toggle looks past the iterator's own position, so a tag that begins at
        // offset 0 has to be asked for separately.
        if (tag == nullptr ||
            (!gtk_text_iter_starts_tag(&iter, tag) && !gtk_text_iter_forward_to_tag_toggle(&iter, tag)))
            return ranges;
        // Each round starts at an opening toggle, steps to the closing one and then on to the next
        // opening. With the tag on 0 to 4 and 9 to 13, the iterator stops at 0, 4, 9 and 13,
        // giving two pairs. The inner result is not needed: a run that reaches the end of the
        // buffer leaves the iterator there.
        do {
            const gint start = gtk_text_iter_get_offset(&iter);
            gtk_text_iter_forward_to_tag_toggle(&iter, tag);
            ranges.emplace_back(start, gtk_text_iter_get_offset(&iter));
        } while (gtk_text_iter_forward_to_tag_toggle(&iter, tag));
        return ranges;
    }

    bool tag_covers(const gchar *name, gint start, gint end) const
    {
        // Looser than tag_ranges(): the run may go on past `end`, because a neighbouring match can
        // extend it. With the tag on 20 to 24, asking for 20 to 22 finds the next toggle at 24 and
        // succeeds.
        GtkTextTag *tag =
            gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(editor_->buffer), name);
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(editor_->buffer, &iter, start);
        if (tag == nullptr || !gtk_text_iter_has_tag(&iter, tag))
            return false;
        gtk_text_iter_forward_to_tag_toggle(&iter, tag);
        return gtk_text_iter_get_offset(&iter) >= end;
    }

    /* Adjacent matches make one run of the tag. */
    static std::vector<std::pair<gint, gint>> merged(std::vector<std::pair<gint, gint>> ranges)
    {
        // Takes ranges in ascending order and turns them into what tag_ranges() can report, since
        // a tag does not remember where one match ended and the next began. {20, 22} and {22, 24}
        // become {20, 24}; {0, 4} and {9, 13} have a gap and stay two.
        std::vector<std::pair<gint, gint>> runs;
        for (const auto &range : ranges) {
            if (!runs.empty() && runs.back().second == range.first)
                runs.back().second = range.second;
            else
                runs.push_back(range);
        }
        return runs;
    }

    std::vector<std::pair<gint, gint>> match_ranges() const
    {
        // Kept in the order of the window's array, so comparing it with an expected list checks
        // the order of the matches too.
        std::vector<std::pair<gint, gint>> ranges;
        for (const SearchMatch &m : matches())
            ranges.emplace_back(m.start_offset, m.end_offset);
        return ranges;
    }

    gint cursor_offset() const
    {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_mark(editor_->buffer, &iter,
                                         gtk_text_buffer_get_insert(editor_->buffer));
        return gtk_text_iter_get_offset(&iter);
    }

    void press_in_entry(guint keyval, GdkModifierType state = static_cast<GdkModifierType>(0))
    {
        // The key goes to the toplevel, so the window's own key handling sees it first; the entry
        // gets it only if it has the focus. Flushing afterwards runs what the key queued.
        send_key(keyval, state);
        flush_queue();
    }

    /* A key as the window receives it from the display, main loop left alone. */
    void send_key(guint keyval, GdkModifierType state = static_cast<GdkModifierType>(0))
    {
        GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
        // The event owns a reference to its window and drops it in gdk_event_free(), so one is
        // taken here for it to drop.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_->window)));
        event->key.keyval = keyval;
        event->key.state = state;
        event->key.time = GDK_CURRENT_TIME;
        // An event built by hand has no device, and GDK warns when a key event is asked for one it
        // does not hold.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(
                                        gdk_display_get_default())));
        // Dispatch is synchronous: the handlers have run when this returns, but idles and frames
        // they asked for have not.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }

    /* The table anchors of the document, in order. */
    std::vector<GtkTextChildAnchor *> table_anchors() const
    {
        std::vector<GtkTextChildAnchor *> anchors;
        GtkTextIter iter;
        gtk_text_buffer_get_start_iter(editor_->buffer, &iter);
        do {
            // Anchors without the table data belong to other widgets and are skipped. The position
            // in the returned list is the table number that cells_with_class() reports.
            GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&iter);
            if (anchor != nullptr && g_object_get_data(G_OBJECT(anchor), "orvane-table-widget"))
                anchors.push_back(anchor);
        } while (gtk_text_iter_forward_char(&iter));
        return anchors;
    }

    static GtkWidget *cell_at(GtkTextChildAnchor *anchor, gint row, gint col)
    {
        auto *box = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                               "orvane-table-widget"));
        // The list is a copy to be freed, while the widgets in it stay owned by their containers,
        // so the returned cell is borrowed. The grid sits inside the first child of the box.
        // GtkGrid takes the column before the row, the reverse of this function's parameters; a
        // place with no cell gives null.
        GList *children = gtk_container_get_children(GTK_CONTAINER(box));
        GtkWidget *grid = gtk_bin_get_child(GTK_BIN(children->data));
        GtkWidget *cell = gtk_grid_get_child_at(GTK_GRID(grid), col, row);
        g_list_free(children);
        return cell;
    }

    static bool has_class(GtkWidget *widget, const gchar *name)
    {
        return gtk_style_context_has_class(gtk_widget_get_style_context(widget), name);
    }

    /* Every cell of every table that carries `name`, as (table, row, col). */
    std::vector<std::tuple<int, int, int>> cells_with_class(const gchar *name) const
    {
        std::vector<std::tuple<int, int, int>> found;
        const auto anchors = table_anchors();
        for (gsize t = 0; t < anchors.size(); t++) {
            // Eight by eight is more than any table in these tests has; cells beyond that would
            // not be seen. Results come sorted by table, then row, then column, and expected lists
            // must be written in that order.
            for (gint row = 0; row < 8; row++) {
                for (gint col = 0; col < 8; col++) {
                    GtkWidget *cell = cell_at(anchors[t], row, col);
                    if (cell != nullptr && has_class(cell, name))
                        found.emplace_back(static_cast<int>(t), row, col);
                }
            }
        }
        return found;
    }

    GtkAdjustment *vadjustment() const
    {
        return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(window_->scroll));
    }

    GtkAdjustment *hadjustment() const
    {
        return gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(window_->scroll));
    }

    /* Whether the character at `offset` lies inside the visible part of the document. */
    bool offset_visible(gint offset) const
    {
        GtkTextIter iter;
        gtk_text_buffer_get_iter_at_offset(editor_->buffer, &iter, offset);
        GdkRectangle location;
        GdkRectangle visible;
        // Both rectangles are in buffer coordinates, so they compare directly whatever the scroll
        // position. Only the vertical extent counts, and the character must fit in full; one
        // scrolled off sideways still passes.
        gtk_text_view_get_iter_location(GTK_TEXT_VIEW(editor_->text_view), &iter, &location);
        gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(editor_->text_view), &visible);
        return location.y >= visible.y && location.y + location.height <= visible.y + visible.height;
    }

    // Owned by the fixture and freed in TearDown(). The two pointers below are borrowed from it
    // and become invalid when the window is freed.
    VeltoApp *app_ = nullptr;
    VeltoWindow *window_ = nullptr;
    VeltoEditor *editor_ = nullptr;
};

/* Paragraphs without a single space, so that only the table has spaces in its hidden text. */
std::string filler(int paragraphs, const std::string &word = "filler")
{
    // filler(2) gives "filler0", a blank line, "filler1" and a blank line. The trailing blank line
    // lets a table follow directly as a block of its own.
    std::string text;
    for (int i = 0; i < paragraphs; i++)
        text += word + std::to_string(i) + "\n\n";
    return text;
}

TEST_F(FindBar, QueriesMarkEveryMatchAndMakeTheFirstCurrent)
{
    show_document("Word one word WORD\n\naaaa\n");
    // Matching ignores case, so "word" finds all three spellings. The first paragraph ends at 18
    // and the second starts at 20. Matches do not overlap: "aa" in "aaaa" gives 20 to 22 and 22 to
    // 24, not 21 to 23, and the tag then shows a single run from 20 to 24. An empty query has an
    // empty status, unlike one that finds nothing.
    const struct {
        const gchar *query;
        std::string status;
        std::vector<std::pair<gint, gint>> ranges;
    } cases[] = {
        {"", "", {}},
        {"nothing", "0 matches", {}},
        {"word", "1/3", {{0, 4}, {9, 13}, {14, 18}}},
        {"aa", "1/2", {{20, 22}, {22, 24}}},
    };
    for (const auto &c : cases) {
        search(c.query);
        EXPECT_EQ(status(), c.status) << c.query;
        EXPECT_EQ(match_ranges(), c.ranges) << c.query;
        EXPECT_EQ(tag_ranges("orvane_search_match"), merged(c.ranges)) << c.query;
        // Without a match there is nothing to step to, so both buttons are insensitive and the
        // index is -1, not 0.
        const bool any = !c.ranges.empty();
        EXPECT_EQ(gtk_widget_get_sensitive(window_->btn_search_next), any) << c.query;
        EXPECT_EQ(gtk_widget_get_sensitive(window_->btn_search_prev), any) << c.query;
        EXPECT_EQ(window_->search_current_index, any ? 0 : -1) << c.query;
        if (any) {
            EXPECT_EQ(tag_ranges("orvane_search_current"),
                      (std::vector<std::pair<gint, gint>>{c.ranges.front()}));
            EXPECT_EQ(cursor_offset(), c.ranges.front().first);
        } else {
            EXPECT_TRUE(tag_ranges("orvane_search_current").empty()) << c.query;
        }
    }
}

TEST_F(FindBar, NextAndPreviousWrapAroundByButtonAndKey)
{
    show_document("one two one three one\n");
    search("one");
    ASSERT_EQ(status(), "1/3");
    // Each row starts from the state the previous one left, so the order matters. Both ends are
    // crossed in both manners: "prev" goes from 1/3 to 3/3 and "next" back to 1/3, later Return
    // wraps from 3/3 to 1/3 and Shift+Return back to 3/3.
    const struct {
        const char *step;
        std::string status;
    } steps[] = {
        {"prev", "3/3"}, {"next", "1/3"}, {"Return", "2/3"}, {"KP_Enter", "3/3"},
        {"Return", "1/3"}, {"Shift+Return", "3/3"}, {"Shift+KP_Enter", "2/3"}, {"next", "3/3"},
    };
    for (const auto &s : steps) {
        const std::string step = s.step;
        if (step == "prev")
            gtk_button_clicked(GTK_BUTTON(window_->btn_search_prev));
        else if (step == "next")
            gtk_button_clicked(GTK_BUTTON(window_->btn_search_next));
        else
            press_in_entry(step.ends_with("KP_Enter") ? GDK_KEY_KP_Enter : GDK_KEY_Return,
                           step.starts_with("Shift") ? GDK_SHIFT_MASK
                                                     : static_cast<GdkModifierType>(0));
        EXPECT_EQ(status(), s.status) << "after " << s.step;
        // The index, the status and the tag are kept separately, so the tag is checked against the
        // match the index names.
        const SearchMatch current = matches()[static_cast<gsize>(window_->search_current_index)];
        EXPECT_EQ(tag_ranges("orvane_search_current"),
                  (std::vector<std::pair<gint, gint>>{{current.start_offset, current.end_offset}}));
    }
    /* The entry itself keeps its text and the window stays open. */
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(window_->search_entry)), "one");
    EXPECT_NE(window_->window, nullptr);
}

TEST_F(FindBar, EnterWithoutMatchesIsConsumedAndChangesNothing)
{
    show_document("one two\n");
    search("zzz");
    gboolean activated = FALSE;
    // GtkEntry emits "activate" when Return reaches it. The flag staying FALSE therefore shows
    // that the key was consumed before the entry handled it, even with no match to step to.
    g_signal_connect_swapped(window_->search_entry, "activate",
                             G_CALLBACK(+[](gboolean *flag) { *flag = TRUE; }), &activated);
    press_in_entry(GDK_KEY_Return);
    press_in_entry(GDK_KEY_Return, GDK_SHIFT_MASK);
    EXPECT_FALSE(activated);
    EXPECT_EQ(status(), "0 matches");
    EXPECT_EQ(window_->search_current_index, -1);
}

TEST_F(FindBar, CellMatchesCarryClassesAndTheCurrentCellScrollsIntoPlace)
{
    /* Wide columns around the matches to scroll sideways, and the table far down the page. */
    const std::string wide(300, 'w');
    // There is room on both sides in both directions. The last wide column lets the view scroll
    // until the matching cell is near the left edge, and the filler below lets it rise to a
    // quarter of the page; at an end of the document the scroll would be clamped short of that.
    show_document(filler(80) + "| " + wide + " | beta | " + wide + " |\n|---|---|---|\n| x | beta | y |\n\n" +
                  filler(80));
    search("BETA");
    ASSERT_EQ(status(), "1/2");
    const auto anchors = table_anchors();
    ASSERT_EQ(anchors.size(), 1u);
    for (const SearchMatch &m : matches()) {
        EXPECT_EQ(m.table_anchor, anchors[0]);
        EXPECT_EQ(m.table_col, 1);
        // The text of the cell in the buffer gets the tag as well, besides the class on the cell's
        // widget.
        EXPECT_TRUE(tag_covers("orvane_search_match", m.start_offset, m.end_offset));
    }
    EXPECT_EQ(cells_with_class("orvane-table-cell-match"),
              (std::vector<std::tuple<int, int, int>>{{0, 0, 1}, {0, 1, 1}}));
    EXPECT_EQ(cells_with_class("orvane-table-cell-current"),
              (std::vector<std::tuple<int, int, int>>{{0, 0, 1}}));
    /* A cell match moves neither the current tag nor the cursor. */
    EXPECT_TRUE(tag_ranges("orvane_search_current").empty());

    gtk_button_clicked(GTK_BUTTON(window_->btn_search_next));
    settle_scroll();
    EXPECT_EQ(cells_with_class("orvane-table-cell-current"),
              (std::vector<std::tuple<int, int, int>>{{0, 1, 1}}));
    // The current class is added to the match class and does not replace it, so both cells still
    // count as matches.
    EXPECT_EQ(cells_with_class("orvane-table-cell-match").size(), 2u);
    gint x = 0;
    gint y = 0;
    // Maps the cell's top left corner into the text view, so x and y are what the reader sees
    // after scrolling. The cell should stand 16 pixels from the left and a quarter of the page
    // down, for example at 100 on a page of 400; the tolerance of 1 allows for rounding.
    ASSERT_TRUE(gtk_widget_translate_coordinates(cell_at(anchors[0], 1, 1), editor_->text_view, 0,
                                                 0, &x, &y));
    EXPECT_GT(gtk_adjustment_get_value(hadjustment()), 0.0);
    EXPECT_GT(gtk_adjustment_get_value(vadjustment()), 0.0);
    EXPECT_EQ(x, 16);
    EXPECT_NEAR(y, 0.25 * gtk_adjustment_get_page_size(vadjustment()), 1.0);
}

TEST_F(FindBar, CellScrollIsClampedAtTheDocumentStart)
{
    show_document("| a | needle |\n|---|---|\n\n" + filler(80));
    // Scrolled away first, so that the 0 expected below shows a scroll that took place and not a
    // view that never moved. The cell is closer to the top than a quarter of the page, so the
    // position aimed at is negative and ends at 0.
    gtk_adjustment_set_value(vadjustment(), 300.0);
    flush_queue();
    search("needle");
    ASSERT_EQ(status(), "1/1");
    EXPECT_EQ(gtk_adjustment_get_value(vadjustment()), 0.0);
    EXPECT_EQ(gtk_adjustment_get_value(hadjustment()), 0.0);
}

TEST_F(FindBar, MatchesAreAttributedToTheirCells)
{
    show_document(table_row_cells);
    // The first row reads "alpha beta gamma" in the hidden text, with one space between cells. "
    // beta g" begins on a separator, and both beta and gamma begin inside it, so the later one,
    // column 2, is taken. Each query occurs once in the whole table, which lets the loop look at
    // the first match alone.
    const struct {
        const gchar *query;
        gint row;
        gint col;
    } cases[] = {
        {"lph", 0, 0},      /* inside one cell */
        {"ha be", 0, 0},    /* from one cell into the next: where it starts */
        {" beta g", 0, 2},  /* from a separator on: the last cell that begins inside it */
        {"zeta", 1, 2},
    };
    for (const auto &c : cases) {
        search(c.query);
        ASSERT_EQ(matches().size(), 1u) << c.query;
        EXPECT_NE(matches()[0].table_anchor, nullptr) << c.query;
        EXPECT_EQ(matches()[0].table_row, c.row) << c.query;
        EXPECT_EQ(matches()[0].table_col, c.col) << c.query;
        EXPECT_EQ(cells_with_class("orvane-table-cell-current"),
                  (std::vector<std::tuple<int, int, int>>{{0, c.row, c.col}}))
            << c.query;
    }
}

/* Front matter is shown as a table of its keys and values, and found as one. */
TEST_F(FindBar, FrontMatterValuesAreFoundInTheirCells)
{
    show_document("---\ntitle: Orvane\nauthors:\n  - Ada\n---\nBody\n");
    // Each key is a row, with its name in column 0 and its value in column 1. A list item belongs
    // to the row of its key, so "Ada" is in row 1 with "authors".
    for (const auto &[query, row] : {std::pair{"Orvane", 0}, std::pair{"Ada", 1}}) {
        search(query);
        ASSERT_EQ(matches().size(), 1u) << query;
        EXPECT_EQ(matches()[0].table_row, row) << query;
        EXPECT_EQ(matches()[0].table_col, 1) << query;
    }
}

TEST_F(FindBar, HitBetweenCellsGetsTheTagAndTheCursorAndShowsTheTable)
{
    show_document(filler(120) + "| a | b |\n|---|---|\n\n" + filler(120));
    // A table with one row of two cells has a single separator, and the filler has no spaces, so
    // exactly one match exists.
    search(" ");
    ASSERT_EQ(status(), "1/1");
    const SearchMatch hit = matches()[0];
    EXPECT_NE(hit.table_anchor, nullptr);
    // The match has a table but no cell: no cell contains its start and none begins inside it.
    // Without a cell to highlight, it is shown as a match in plain text is, by tag and cursor.
    EXPECT_EQ(hit.table_row, -1);
    EXPECT_EQ(hit.table_col, -1);
    EXPECT_EQ(tag_ranges("orvane_search_current"),
              (std::vector<std::pair<gint, gint>>{{hit.start_offset, hit.end_offset}}));
    EXPECT_EQ(cursor_offset(), hit.start_offset);
    EXPECT_TRUE(cells_with_class("orvane-table-cell-current").empty());
    GtkTextIter at;
    // The matched text is hidden and has no place of its own on screen, so visibility is checked
    // at the table's anchor.
    gtk_text_buffer_get_iter_at_child_anchor(editor_->buffer, &at, hit.table_anchor);
    EXPECT_GT(gtk_adjustment_get_value(vadjustment()), 0.0);
    EXPECT_TRUE(offset_visible(gtk_text_iter_get_offset(&at)));
}

TEST_F(FindBar, NewDocumentWithTheBarOpenScrollsToItsFirstMatch)
{
    show_document("nothing here\n");
    search("target");
    ASSERT_EQ(status(), "0 matches");
    // Nothing is typed here: the query still in the entry is searched again because of the render,
    // and the view goes to the new first match.
    show_document(filler(150) + "target\n\n" + filler(150) + "target\n");
    EXPECT_EQ(status(), "1/2");
    EXPECT_EQ(tag_ranges("orvane_search_match"), merged(match_ranges()));
    EXPECT_GT(gtk_adjustment_get_value(vadjustment()), 0.0);
    EXPECT_TRUE(offset_visible(matches()[0].start_offset));

    /* The same with the first match in a table placed by that render. */
    show_document(filler(150) + "| x | target |\n|---|---|\n\n" + filler(150));
    EXPECT_EQ(status(), "1/1");
    EXPECT_EQ(cells_with_class("orvane-table-cell-current"),
              (std::vector<std::tuple<int, int, int>>{{0, 0, 1}}));
    gint x = 0;
    gint y = 0;
    // The anchors are fetched afresh, since the render has replaced the document they belong to.
    ASSERT_TRUE(gtk_widget_translate_coordinates(cell_at(table_anchors()[0], 0, 1),
                                                 editor_->text_view, 0, 0, &x, &y));
    EXPECT_NEAR(y, 0.25 * gtk_adjustment_get_page_size(vadjustment()), 1.0);
}

TEST_F(FindBar, ReloadWithTheBarOpenRecomputesAndKeepsTheReaderInPlace)
{
    const std::string body = filler(200, "para");
    show_document(body + "| k | keep |\n|---|---|\n");
    search("keep");
    ASSERT_EQ(status(), "1/1");
    // Set only after the search has settled, because finding "keep" in the table at the end
    // scrolls there by itself.
    gtk_adjustment_set_value(vadjustment(), 400.0);
    flush_queue();

    // The new text adds a match at the very top and one in the table, so the count goes from 1 to
    // 3. The current match is again the first, yet the view must stay near 400 and not jump up to
    // it. Only two of the three are in cells, in row 0, column 1 and row 1, column 0.
    show_document("keep\n\n" + body + "| k | keep |\n|---|---|\n| keep | x |\n", true);
    EXPECT_EQ(status(), "1/3");
    EXPECT_EQ(window_->search_current_index, 0);
    for (const SearchMatch &m : matches())
        EXPECT_TRUE(tag_covers("orvane_search_match", m.start_offset, m.end_offset));
    EXPECT_EQ(cells_with_class("orvane-table-cell-match"),
              (std::vector<std::tuple<int, int, int>>{{0, 0, 1}, {0, 1, 0}}));
    EXPECT_NEAR(gtk_adjustment_get_value(vadjustment()), 400.0, 2.0);
}

TEST_F(FindBar, HidingClearsEverythingAndFocusesTheDocument)
{
    // One match in the text and two in the table, so both kinds of marking, tags and cell classes,
    // are there to be cleared.
    show_document("beta text\n\n" + std::string(table_row_cells));
    search("beta");
    ASSERT_EQ(status(), "1/3");
    ASSERT_FALSE(cells_with_class("orvane-table-cell-match").empty());
    press_in_entry(GDK_KEY_Escape);
    EXPECT_FALSE(gtk_revealer_get_reveal_child(GTK_REVEALER(window_->search_revealer)));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(window_->search_entry)), "");
    EXPECT_EQ(status(), "");
    EXPECT_TRUE(matches().empty());
    EXPECT_EQ(window_->search_current_index, -1);
    EXPECT_TRUE(tag_ranges("orvane_search_match").empty());
    EXPECT_TRUE(tag_ranges("orvane_search_current").empty());
    EXPECT_TRUE(cells_with_class("orvane-table-cell-match").empty());
    EXPECT_TRUE(cells_with_class("orvane-table-cell-current").empty());
    EXPECT_FALSE(gtk_widget_get_sensitive(window_->btn_search_next));
    EXPECT_TRUE(gtk_widget_has_focus(editor_->text_view));

    /* Opening again with a query in the entry searches at once. */
    gtk_entry_set_text(GTK_ENTRY(window_->search_entry), "zeta");
    // The status is read with no wait after the click, so the search has to happen within the
    // handler.
    gtk_button_clicked(GTK_BUTTON(window_->btn_search));
    EXPECT_EQ(status(), "1/1");
    EXPECT_TRUE(gtk_widget_has_focus(window_->search_entry));
}

TEST_F(FindBar, KeysTypedRightAfterCtrlFReachTheEntry)
{
    show_document("alpha beta\n\nbeta gamma\n");
    {
        /* The bar has not had a frame to slide in yet when the keys arrive. */
        GtkMessages messages;
        // send_key() is used and not press_in_entry(), as flushing the queue between keys would
        // give the bar time to appear. The block ends with GTK's messages handled as before.
        send_key(GDK_KEY_f, GDK_CONTROL_MASK);
        for (const guint keyval : {GDK_KEY_b, GDK_KEY_e, GDK_KEY_t, GDK_KEY_a})
            send_key(keyval);
        EXPECT_EQ(messages.lines, std::vector<std::string>{});
    }
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(window_->search_entry)), "beta");
    EXPECT_TRUE(gtk_widget_has_focus(window_->search_entry));
    // Still no turn of the main loop: the count is known as soon as the last key is handled,
    // before the marking has to be complete.
    EXPECT_EQ(status(), "1/2");
    flush_queue();
}

TEST_F(FindBar, TypingOverALongDocumentEndsWithTheLastQuerysMatchesOnly)
{
    /* Long enough that a letter's matches take GTK more than a keystroke's share to mark, so
     * that each query typed drops the slices of the one before. */
    std::string text;
    // Each paragraph holds eight letters t in either case, so "t" has 16,000 matches, "th" and
    // "the" 6,000 each and "te" 2,000. The bar in a line is plain text, as no delimiter row
    // follows it.
    for (int i = 0; i < 2000; i++)
        text += "Then the tide turned at " + std::to_string(i) + " | the tent\n\n";
    show_document(text);
    // Opens the bar and waits for it with nothing to mark, so that the cases below start from a
    // settled window.
    search("");
    const struct {
        std::vector<const gchar *> typed;
        bool step; /* Enter right after the last query, before its slices are done */
    } cases[] = {
        {{"t", "th", "the"}, false},
        {{"t", "th", "the"}, true},
        {{"the", "th"}, true},
        {{"te", ""}, false},
    };
    for (const auto &c : cases) {
        type_queries(c.typed, c.step);
        const gchar *last = c.typed.back();
        std::vector<std::pair<gint, gint>> expected;
        // The expected ranges come from the program's own search, so this test is about which
        // marks remain and not about what counts as a match.
        for (const SearchHit &hit : search_find_hits(editor_->buffer, last))
            expected.emplace_back(hit.start_offset, hit.end_offset);
        EXPECT_EQ(match_ranges(), expected) << last;
        EXPECT_EQ(tag_ranges("orvane_search_match"), merged(expected)) << last;
        if (expected.empty()) {
            EXPECT_EQ(status(), "") << last;
            continue;
        }
        // Enter pressed once moves from the first match to the second, index 0 to 1. This must
        // hold even when the marks of the last query were incomplete at that moment.
        const gsize current = c.step ? 1 : 0;
        EXPECT_EQ(status(), std::to_string(current + 1) + "/" + std::to_string(expected.size()))
            << last;
        EXPECT_EQ(tag_ranges("orvane_search_current"),
                  (std::vector<std::pair<gint, gint>>{expected[current]}))
            << last;
    }
}

/* Cells are marked and unmarked in slices as tags are: whatever the keys typed before, the cells
 * carrying the classes at the end are those of the last query. */
TEST_F(FindBar, TypingOverManyTablesEndsWithTheLastQuerysCellsOnly)
{
    std::string text;
    for (int i = 0; i < 150; i++)
        text += "| beta | gamma |\n|---|---|\n| beta " + std::to_string(i) + " | delta |\n\n";
    show_document(text);
    search("");
    const auto cells_of = [](gint row, gint col) {
        std::vector<std::tuple<int, int, int>> cells;
        for (int t = 0; t < 150; t++)
            cells.emplace_back(t, row, col);
        return cells;
    };
    std::vector<std::tuple<int, int, int>> both_betas;
    // Ordered as cells_with_class() reports them: both cells of a table before the next table.
    for (int t = 0; t < 150; t++) {
        both_betas.emplace_back(t, 0, 0);
        both_betas.emplace_back(t, 1, 0);
    }
    // Enter moves to the second match, wherever that is. "beta" occurs twice in a table, so the
    // second is row 1 of table 0; "delta" occurs once, so the second is in table 1.
    const struct {
        std::vector<const gchar *> typed;
        bool step;
        std::vector<std::tuple<int, int, int>> matched;
        std::tuple<int, int, int> current;
    } cases[] = {
        {{"beta", "gamma"}, false, cells_of(0, 1), {0, 0, 1}},
        {{"gamma", "beta"}, true, both_betas, {0, 1, 0}},
        {{"beta", "del", "delta"}, true, cells_of(1, 1), {1, 1, 1}},
    };
    for (const auto &c : cases) {
        type_queries(c.typed, c.step);
        SCOPED_TRACE(c.typed.back());
        EXPECT_EQ(cells_with_class("orvane-table-cell-match"), c.matched);
        EXPECT_EQ(cells_with_class("orvane-table-cell-current"),
                  (std::vector<std::tuple<int, int, int>>{c.current}));
    }
    search("");
    // Removing the classes from so many cells also takes several slices, so the check has to wait
    // for them.
    settle();
    EXPECT_TRUE(cells_with_class("orvane-table-cell-match").empty());
    EXPECT_TRUE(cells_with_class("orvane-table-cell-current").empty());
}

/* ---- Across the line breaks of long lines ---- */

std::string words(const std::string &word, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += (i > 0 ? " " : "") + word;
    return out;
}

/* A line of more than 2,000 characters gets a line break after a space; find and copy read the
 * text without it, and the document's own breaks stay. */
TEST_F(FindBar, FindAndCopyGoAcrossTheBreaksOfLongLines)
{
    // The w's take 1,999 characters, and with " alpha " the text before the break is 2,006 long.
    // The break therefore falls between the two words of the query. In the last case the long line
    // is broken as well, but the blank line between alpha and beta is the document's own, so the
    // query must not match across it.
    const std::string long_line = words("w", 1000) + " alpha beta w w";
    const struct {
        const char *what;
        std::string markdown;
        const gchar *query;
        std::string status;
        const gchar *first;     /* where the first match starts in the buffer's text */
        std::string match_text; /* the buffer's text of the first match */
        std::string copied;     /* what copying the whole document gives */
    } cases[] = {
        {"across one inserted break", long_line, "alpha beta", "1/1", "alpha", "alpha \nbeta",
         long_line},
        {"across none", long_line, "beta", "1/1", "beta", "beta", long_line},
        {"a document break stays a break", words("w", 1000) + " x alpha\n\nbeta w", "alpha beta",
         "0 matches", nullptr, "", words("w", 1000) + " x alpha\n\nbeta w"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        search("");
        show_document(c.markdown);
        search(c.query);
        EXPECT_EQ(status(), c.status);
        const std::string text = orvane_test::buffer_text(editor_->buffer);
        // Without a break in the buffer the case would pass and prove nothing.
        ASSERT_NE(text.find(" \n"), std::string::npos) << "the line was not broken";
        if (c.first != nullptr) {
            const gsize at = text.find(c.first);
            // find() counts bytes and buffer offsets count characters, so the position is
            // converted. The match across the break is 11 characters long, one more than the
            // query, because the inserted break lies inside it.
            const auto start =
                static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(at)));
            const gint end = start + static_cast<gint>(g_utf8_strlen(c.match_text.c_str(), -1));
            ASSERT_EQ(match_ranges(), (std::vector<std::pair<gint, gint>>{{start, end}}));
            EXPECT_EQ(text.substr(at, c.match_text.size()), c.match_text);
            /* The marks span the break, one run each. */
            EXPECT_EQ(tag_ranges("orvane_search_match"),
                      (std::vector<std::pair<gint, gint>>{{start, end}}));
            EXPECT_EQ(tag_ranges("orvane_search_current"),
                      (std::vector<std::pair<gint, gint>>{{start, end}}));
            EXPECT_EQ(cursor_offset(), start);
        }

        /* Ctrl+A, Ctrl+C in the document. */
        gtk_widget_grab_focus(editor_->text_view);
        GtkClipboard *clipboard =
            gtk_widget_get_clipboard(editor_->text_view, GDK_SELECTION_CLIPBOARD);
        // Emptied for each case: two cases in a row expect the same text, and a copy that did
        // nothing would otherwise pass on what the previous one left.
        gtk_clipboard_set_text(clipboard, "", 0);
        for (const guint keyval : {GDK_KEY_a, GDK_KEY_c})
            EXPECT_TRUE(orvane_test::press_key(window_->window, keyval, GDK_CONTROL_MASK));
        // A newly allocated string, or null when the clipboard has no text; null is compared as an
        // empty string.
        g_autofree gchar *copied = gtk_clipboard_wait_for_text(clipboard);
        EXPECT_EQ(std::string(copied != nullptr ? copied : ""), c.copied);
    }
}

TEST_F(FindBar, WindowGoesWhileARecomputeIsPending)
{
    show_document("one\n");
    search("one");
    // Called directly and not through show_document(), which would wait until the recompute had
    // run as well.
    velto_editor_set_content(editor_, "one one\n");
    ASSERT_TRUE(run_until([&] { return editor_->markdown_idle_id == 0; }));
    /* The render ran and dropped the old matches; the recompute that follows it has not run. */
    ASSERT_EQ(status(), "");
    velto_window_free(window_);
    // The window is gone, so the application must not find stale pointers to it or its editor when
    // TearDown() frees it.
    app_->window = nullptr;
    app_->editor = nullptr;
    // Gives whatever was still scheduled time to fire. There is no check after it: a recompute
    // that outlived the window would use freed memory here.
    orvane_test::run_for(100);
}

} // namespace
