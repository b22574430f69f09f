// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtkunixprint.h>

#include "app.h"
#include "config.h"
#include "editor-private.h"
#include "editor.h"
#include "support.h"
#include "window-private.h"
#include "window.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

/* The tests get no session bus; GLib would otherwise autolaunch one and leave it behind. */
const bool no_session_bus = g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);

/* Answers modal dialogs from inside their own main loop. `answer` returns the response for a
 * dialog, or 0 to look again later (a file chooser loads its folder asynchronously). */
class DialogResponder {
public:
    explicit DialogResponder(std::function<gint(GtkDialog *)> answer) : answer_(std::move(answer))
    {
        // The timer keeps a bare pointer to this object, so the responder must stay at one address
        // for as long as the timer lives. That is why copying is deleted and the destructor
        // removes the source.
        source_ = g_timeout_add(20, on_tick, this);
    }
    // The id is still valid here because on_tick returns G_SOURCE_CONTINUE on both of its paths.
    // If it ended the source itself, this call would be given the id of a source that is gone.
    ~DialogResponder() { g_source_remove(source_); }
    DialogResponder(const DialogResponder &) = delete;
    DialogResponder &operator=(const DialogResponder &) = delete;
    // Counts the dialogs that got a response. A tick on which `answer` returned 0 adds nothing, so
    // a chooser that needed several looks still counts as one.
    int answered() const { return answered_; }

private:
    // Answers at most one dialog per tick. If an error stands over a chooser, the error goes on
    // this tick and the chooser is looked at again on a later one.
    static gboolean on_tick(gpointer data)
    {
        auto *self = static_cast<DialogResponder *>(data);
        /* An error dialog runs on top of the chooser that led to it: answer it first. */
        GtkDialog *dialog = nullptr;
        GList *toplevels = gtk_window_list_toplevels();
        for (GList *l = toplevels; l != nullptr; l = l->next) {
            // Dialogs that exist but are hidden are passed over, so one kept for later use is not
            // answered by mistake.
            if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
                continue;
            // The first visible dialog is taken, and a message dialog replaces whatever was found
            // before it. With a chooser and an error both open, the error wins whichever of the
            // two comes first in the list.
            if (dialog == nullptr || GTK_IS_MESSAGE_DIALOG(l->data))
                dialog = GTK_DIALOG(l->data);
        }
        // Only the list belongs to the caller, not the windows in it, so the dialog found above
        // can still be used after this.
        g_list_free(toplevels);
        if (dialog == nullptr)
            return G_SOURCE_CONTINUE;
        const gint response = self->answer_(dialog);
        // With 0 the dialog is left open and untouched, and the next tick, 20 ms later, asks about
        // it again.
        if (response != 0) {
            // Counted before the response is sent, because the response can end the dialog's loop
            // and destroy the dialog. Nothing after it touches `dialog`.
            self->answered_++;
            gtk_dialog_response(dialog, response);
        }
        return G_SOURCE_CONTINUE;
    }

    std::function<gint(GtkDialog *)> answer_;
    guint source_ = 0;
    int answered_ = 0;
};

// What one error dialog said. `secondary` is empty if the dialog had no secondary text.
struct MessageSeen {
    std::string text;
    std::string secondary;
};

/* Closes error dialogs, noting what they said. */
std::function<gint(GtkDialog *)> close_messages(std::vector<MessageSeen> &seen)
{
    // The returned function holds a reference to `seen`, so the vector has to outlive the
    // responder. The tests declare the vector first, which makes it the last to be destroyed.
    return [&seen](GtkDialog *dialog) {
        g_autofree gchar *text = nullptr;
        g_autofree gchar *secondary = nullptr;
        GtkMessageType type = GTK_MESSAGE_OTHER;
        // g_object_get hands out new copies of the two strings, which the g_autofree variables
        // release. The type starts as GTK_MESSAGE_OTHER, so a value that was never filled in would
        // not pass for an error.
        g_object_get(dialog, "text", &text, "secondary-text", &secondary, "message-type", &type,
                     nullptr);
        // These are EXPECT and not ASSERT because the ASSERT macros return without a value, which
        // a function returning gint cannot do. The dialog is therefore still closed when a check
        // fails, and the test does not hang in it.
        EXPECT_EQ(type, GTK_MESSAGE_ERROR);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        seen.push_back({text, secondary != nullptr ? secondary : ""});
        return static_cast<gint>(GTK_RESPONSE_CLOSE);
    };
}

/* ---- Construction --------------------------------------------------------------------- */

TEST_F(WindowTest, HeaderBarCommandsAndSearchBar)
{
    // Each button in the header is clicked and judged by its effect, and then the shortcut its
    // tooltip names is pressed and must have the same effect. The document is opened first, so
    // that reloading has something to read.
    TempDir dir;
    const std::string doc = dir.write("doc.md", "# Before\n");
    show();
    ASSERT_TRUE(velto_app_open_file(app_, doc.c_str()));

    /* What a command did: the dialog it opened, or what changed in the window. */
    std::string dialog_seen;
    // Each dialog is noted and cancelled, so a command that opens one leaves the document as it
    // was.
    DialogResponder responder([&](GtkDialog *dialog) {
        dialog_seen = GTK_IS_FILE_CHOOSER(dialog) ? "file chooser" : "other dialog";
        return static_cast<gint>(GTK_RESPONSE_CANCEL);
    });
    // Runs a command from a known state and puts its effect into words. The file on disk is
    // changed without being opened, so the window shows "# After" only if the command read it
    // again. For the find button no dialog is seen, the text stays "# Before" and the revealer
    // flips, which gives "find bar". Two effects at once would join into a string that matches no
    // entry of the list.
    auto effect_of = [&](const std::function<void()> &command) {
        dialog_seen.clear();
        dir.write("doc.md", "# After\n");
        const bool revealed = gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer));
        command();
        std::string effect = dialog_seen;
        if (shown() == "# After\n")
            effect += "reloaded";
        if (gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer)) != revealed)
            effect += "find bar";
        // Puts back the file, the shown text and the hidden find bar, so that the next command
        // starts from the same state.
        dir.write("doc.md", "# Before\n");
        velto_app_open_file(app_, doc.c_str());
        gtk_revealer_set_reveal_child(GTK_REVEALER(win_->search_revealer), FALSE);
        return effect;
    };

    /* Left to right as the reader meets them; the settings open a dialog of their own. */
    const char *effects[] = {"file chooser", "reloaded", "find bar", "other dialog"};
    // The buttons are found through the box that holds them and not by their fields, so a button
    // added to the box without an entry in `effects` makes the count below fail.
    GtkWidget *box = gtk_widget_get_parent(win_->btn_open);
    g_autoptr(GList) packed = gtk_container_get_children(GTK_CONTAINER(box));
    // An ASSERT, because the loop steps through `child` alongside `effects` and would run off the
    // end of a shorter list.
    ASSERT_EQ(g_list_length(packed), G_N_ELEMENTS(effects));
    std::vector<std::string> names;
    GList *child = packed;
    for (const char *effect : effects) {
        SCOPED_TRACE(effect);
        GtkWidget *button = GTK_WIDGET(child->data);
        child = child->next;
        EXPECT_EQ(effect_of([&] { gtk_button_clicked(GTK_BUTTON(button)); }), effect);

        /* An icon the theme can draw, and words for those who cannot see it. */
        const gchar *icon = nullptr;
        // The icon name still belongs to the image, so unlike the tooltip below it is not freed.
        gtk_image_get_icon_name(GTK_IMAGE(gtk_button_get_image(GTK_BUTTON(button))), &icon,
                                nullptr);
        ASSERT_NE(icon, nullptr);
        EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon)) << icon;
        const std::string name = atk_object_get_name(gtk_widget_get_accessible(button));
        EXPECT_FALSE(name.empty());
        names.push_back(name);
        g_autofree gchar *tooltip = gtk_widget_get_tooltip_text(button);
        ASSERT_NE(tooltip, nullptr);

        /* A shortcut the tooltip names does what the button does. */
        const std::string text = tooltip;
        // The last " (" is looked for, so earlier brackets in the text do no harm. A tooltip that
        // does not end in a bracketed part names no shortcut, and the rest of the round is
        // skipped.
        const auto open = text.rfind(" (");
        if (open == std::string::npos || text.back() != ')')
            continue;
        // Takes what stands between the brackets. For a tooltip "Open (Ctrl+O)", `open` is 4 and
        // the size 13, so 6 characters from position 6 give "Ctrl+O". Below, the prefix becomes
        // the control modifier and "O" remains.
        std::string shortcut = text.substr(open + 2, text.size() - open - 3);
        guint state = 0;
        if (shortcut.rfind("Ctrl+", 0) == 0) {
            state = GDK_CONTROL_MASK;
            shortcut = shortcut.substr(5);
        }
        // Lowered because a key pressed without Shift arrives as the small letter. Only a leading
        // "Ctrl+" is understood above: "Ctrl+Shift+E" would leave "Shift+E", which is no key name,
        // and the assertion below would stop the test.
        const guint keyval = gdk_keyval_to_lower(gdk_keyval_from_name(shortcut.c_str()));
        ASSERT_NE(keyval, static_cast<guint>(GDK_KEY_VoidSymbol)) << shortcut;
        EXPECT_EQ(effect_of([&] { press_key(win_->window, keyval, state); }), effect)
            << tooltip;
    }
    // std::unique finds only equal neighbours, so the names have to be sorted before it can show
    // that no two are alike.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "two buttons sound alike";
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(win_->window)), win_->header_bar);
    EXPECT_EQ(gtk_header_bar_get_custom_title(GTK_HEADER_BAR(win_->header_bar)), win_->lbl_title);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(win_->lbl_title)), "Orvane");

    // effect_of left the find bar hidden and no search text was ever entered, so there is no
    // current hit and nothing to step to.
    EXPECT_FALSE(gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer)));
    EXPECT_FALSE(gtk_widget_get_sensitive(win_->btn_search_prev));
    EXPECT_FALSE(gtk_widget_get_sensitive(win_->btn_search_next));
    EXPECT_EQ(win_->search_current_index, -1);
    EXPECT_EQ(gtk_widget_get_parent(text_view()), win_->scroll);

    /* Only the toplevel takes drops, so a file dropped over the text lands there. */
    GtkTargetList *targets = gtk_drag_dest_get_target_list(win_->window);
    ASSERT_NE(targets, nullptr);
    EXPECT_TRUE(gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"),
                                     nullptr));
    // A null list means the widget takes no drops of its own, which would otherwise catch the file
    // before the toplevel sees it.
    EXPECT_EQ(gtk_drag_dest_get_target_list(text_view()), nullptr);
    EXPECT_EQ(gtk_drag_dest_get_target_list(win_->scroll), nullptr);

    /* The find button opens and closes the bar. */
    gtk_button_clicked(GTK_BUTTON(win_->btn_search));
    EXPECT_TRUE(gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer)));
    gtk_button_clicked(GTK_BUTTON(win_->btn_search));
    EXPECT_FALSE(gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer)));
}

/* ---- Keyboard and commands ------------------------------------------------------------- */

TEST_F(WindowTest, CloseShortcuts)
{
    // Each of these keys closes the window, so every row needs a new one.
    const struct {
        guint keyval;
        guint state;
    } keys[] = {{GDK_KEY_w, GDK_CONTROL_MASK},
                {GDK_KEY_q, GDK_CONTROL_MASK},
                {GDK_KEY_Q, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
                {GDK_KEY_Escape, 0}};
    for (const auto &k : keys) {
        SCOPED_TRACE(gdk_keyval_name(k.keyval));
        // The framework has already called SetUp once and will call TearDown once more at the end.
        // Tearing down before setting up keeps the calls in pairs, for the first row as well as
        // the last.
        TearDown();
        SetUp();
        show();
        EXPECT_TRUE(press_key(win_->window, k.keyval, k.state));
        EXPECT_TRUE(run_until([&] { return closed(); }));
    }
}

TEST_F(WindowTest, EscapeFirstClosesTheSearchBar)
{
    show();
    EXPECT_TRUE(press_key(win_->window, GDK_KEY_f, GDK_CONTROL_MASK));
    EXPECT_TRUE(gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer)));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(win_->window)), win_->search_entry);
    // Gives the entry some text, so that the check for an empty entry further down shows that
    // Escape cleared it.
    gtk_entry_set_text(GTK_ENTRY(win_->search_entry), "word");

    EXPECT_TRUE(press_key(win_->window, GDK_KEY_Escape));
    EXPECT_FALSE(gtk_revealer_get_reveal_child(GTK_REVEALER(win_->search_revealer)));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(win_->search_entry)), "");
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(win_->window)), text_view());
    // Closing may come later from the main loop, as the wait at the end of the test allows for.
    // Checking at once could miss a close that was already under way.
    run_for(100);
    EXPECT_FALSE(closed());

    EXPECT_TRUE(press_key(win_->window, GDK_KEY_Escape));
    EXPECT_TRUE(run_until([&] { return closed(); }));
}

// Opening must not depend on the case of the letter. Caps Lock or Shift turns the key into a
// capital, and both together turn it back into a small letter, so all these forms are pressed.
TEST_F(WindowTest, OpenShortcutShowsTheChooser)
{
    show();
    const struct {
        guint keyval;
        guint state;
    } keys[] = {{GDK_KEY_o, GDK_CONTROL_MASK},
                {GDK_KEY_O, GDK_CONTROL_MASK | GDK_LOCK_MASK},
                {GDK_KEY_O, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
                {GDK_KEY_o, GDK_CONTROL_MASK | GDK_SHIFT_MASK}};
    for (const auto &k : keys) {
        SCOPED_TRACE(gdk_keyval_name(k.keyval));
        std::string title;
        std::vector<std::string> filters;
        std::string current_filter;
        // Made anew for each key, so that its count starts at 0 and it is gone before the
        // variables it writes to. They are declared above it and so are destroyed after it.
        DialogResponder responder([&](GtkDialog *dialog) {
            title = gtk_window_get_title(GTK_WINDOW(dialog));
            GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
            EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
            // The list is the caller's but the filters in it are the chooser's, so only the list
            // is freed.
            g_autoptr(GSList) list = gtk_file_chooser_list_filters(chooser);
            for (GSList *l = list; l != nullptr; l = l->next)
                filters.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
            if (GtkFileFilter *filter = gtk_file_chooser_get_filter(chooser))
                current_filter = gtk_file_filter_get_name(filter);
            return static_cast<gint>(GTK_RESPONSE_CANCEL);
        });
        EXPECT_TRUE(press_key(win_->window, k.keyval, k.state));
        // Checked straight after the key press, which works because the press returns only once
        // the chooser has been answered. Exactly 1 also rules out a second chooser opened by the
        // same key.
        EXPECT_EQ(responder.answered(), 1);
        EXPECT_EQ(title, "Open Markdown Document");
        EXPECT_EQ(filters,
                  (std::vector<std::string>{"Markdown files (*.md, *.markdown)", "All files"}));
        EXPECT_EQ(current_filter, "Markdown files (*.md, *.markdown)");
        EXPECT_EQ(velto_app_get_current_path(app_), nullptr);
    }
}

/* Picks `path` in the chooser; `before_accept` runs once it is selected. */
std::function<gint(GtkDialog *)> choose_file(const std::string &path,
                                             std::function<void()> before_accept,
                                             std::vector<MessageSeen> &messages)
{
    auto close_message = close_messages(messages);
    // Works over several ticks. The first one selects the file and returns 0, later ones return 0
    // until the chooser reports that file, and then it is accepted. `path` and the callbacks are
    // copied into the function, but `messages` is reached by reference and must outlive it.
    // `selected` is never reset, so each function made here serves a single chooser.
    return [=, selected = false](GtkDialog *dialog) mutable -> gint {
        // The function also meets the error dialog that may follow the chooser, and closes it
        // after noting its text.
        if (!GTK_IS_FILE_CHOOSER(dialog))
            return close_message(dialog);
        GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
        if (!selected) {
            gtk_file_chooser_set_filename(chooser, path.c_str());
            selected = true;
            return 0;
        }
        g_autofree gchar *current = gtk_file_chooser_get_filename(chooser);
        // The chooser returns null as long as it has nothing selected, which g_strcmp0 accepts and
        // treats as different from any path.
        if (g_strcmp0(current, path.c_str()) != 0)
            return 0;
        // Runs on the same tick that accepts, so what it does to the file happens after the
        // selection and before the program reads it.
        before_accept();
        return GTK_RESPONSE_ACCEPT;
    };
}

TEST_F(WindowTest, OpenCommandOpensTheChosenFile)
{
    TempDir dir;
    const std::string doc = dir.write("chosen.md", "# Chosen\n");
    show();
    std::vector<MessageSeen> messages;
    DialogResponder responder(choose_file(doc, [] {}, messages));
    // The click returns after the chooser has been answered and the file opened, so the results
    // can be checked without waiting.
    gtk_button_clicked(GTK_BUTTON(win_->btn_open));
    EXPECT_STREQ(velto_app_get_current_path(app_), doc.c_str());
    EXPECT_EQ(shown(), "# Chosen\n");
    EXPECT_TRUE(messages.empty());
}

TEST_F(WindowTest, OpenCommandReportsAFileThatCannotBeRead)
{
    TempDir dir;
    const std::string doc = dir.write("vanishing.md", "# Gone soon\n");
    show();
    std::vector<MessageSeen> messages;
    StderrCapture err;
    // The file has to exist while the chooser selects it and be gone when the program reads it, so
    // it is deleted between the two.
    DialogResponder responder(
        choose_file(doc, [&] { g_unlink(doc.c_str()); }, messages));
    gtk_button_clicked(GTK_BUTTON(win_->btn_open));
    // An ASSERT, because the lines below read the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Failed to open document");
    EXPECT_EQ(messages[0].secondary, doc);
    EXPECT_EQ(velto_app_get_current_path(app_), nullptr);
    EXPECT_NE(err.text().find("Failed to load markdown file '" + doc + "'"), std::string::npos);
}

TEST_F(WindowTest, ReloadReadsTheDocumentAgain)
{
    TempDir dir;
    const std::string doc = dir.write("doc.md", "# One\n");
    show();
    std::vector<MessageSeen> messages;
    DialogResponder responder(close_messages(messages));

    /* Without a document there is nothing to reload and nothing to complain about. */
    EXPECT_TRUE(press_key(win_->window, GDK_KEY_F5));
    gtk_button_clicked(GTK_BUTTON(win_->btn_refresh));
    // Gives a late dialog time to appear. The responder looks every 20 ms, so it gets several
    // chances in this time to find one and note it.
    run_for(100);
    EXPECT_TRUE(messages.empty());

    ASSERT_TRUE(velto_app_open_file(app_, doc.c_str()));
    const struct {
        const char *what;
        std::function<void()> reload;
    } ways[] = {
        {"F5", [&] { EXPECT_TRUE(press_key(win_->window, GDK_KEY_F5)); }},
        {"Ctrl+F5", [&] { EXPECT_TRUE(press_key(win_->window, GDK_KEY_F5, GDK_CONTROL_MASK)); }},
        {"button", [&] { gtk_button_clicked(GTK_BUTTON(win_->btn_refresh)); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        // Each way of reloading gets a text of its own, such as "# F5", so what an earlier round
        // left on show cannot pass for a reload.
        const std::string text = std::string("# ") + way.what + "\n";
        dir.write("doc.md", text);
        way.reload();
        EXPECT_EQ(shown(), text);
        EXPECT_STREQ(velto_app_get_current_path(app_), doc.c_str());
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(WindowTest, FailedReloadKeepsTheDocumentAndSaysSo)
{
    TempDir dir;
    const std::string doc = dir.write("doc.md", "# Kept\n");
    show();
    ASSERT_TRUE(velto_app_open_file(app_, doc.c_str()));
    // The document is already open when its file goes, so only the reload fails. The text and the
    // path must both survive that.
    g_unlink(doc.c_str());
    std::vector<MessageSeen> messages;
    StderrCapture err;
    DialogResponder responder(close_messages(messages));
    EXPECT_TRUE(press_key(win_->window, GDK_KEY_F5));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Failed to reload document");
    EXPECT_EQ(messages[0].secondary, doc);
    EXPECT_EQ(shown(), "# Kept\n");
    EXPECT_STREQ(velto_app_get_current_path(app_), doc.c_str());
}

TEST_F(WindowTest, HomeFromTheSearchEntryGoesToTheTopOfTheDocument)
{
    TempDir dir;
    std::string long_text;
    for (int i = 0; i < 300; i++)
        long_text += "Paragraph " + std::to_string(i) + "\n\n";
    show();
    ASSERT_TRUE(velto_app_open_file(app_, dir.write("long.md", long_text).c_str()));
    GtkAdjustment *vadj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(win_->scroll));
    // The view lays out its text bit by bit in the main loop. Until there are more than 1000
    // pixels to scroll, a value of 800 could be cut down to a smaller one.
    ASSERT_TRUE(run_until([&] {
        return gtk_adjustment_get_upper(vadj) - gtk_adjustment_get_page_size(vadj) > 1000;
    }));
    gtk_adjustment_set_value(vadj, 800);

    press_key(win_->window, GDK_KEY_f, GDK_CONTROL_MASK);
    gtk_entry_set_text(GTK_ENTRY(win_->search_entry), "Para");
    // -1 stands for the end of the entry, which is position 4 after "Para". The loop expects the
    // caret still there, since Home in an entry would move it to 0.
    gtk_editable_set_position(GTK_EDITABLE(win_->search_entry), -1);
    GtkTextBuffer *buffer = win_->editor->buffer;
    GtkTextIter middle;
    // Places the document's cursor well away from the top, so that finding it at 0 afterwards
    // shows that Home moved it and did not merely scroll.
    gtk_text_buffer_get_iter_at_offset(buffer, &middle, 500);
    gtk_text_buffer_place_cursor(buffer, &middle);

    for (guint key : {GDK_KEY_Home, GDK_KEY_KP_Home}) {
        SCOPED_TRACE(gdk_keyval_name(key));
        // Scrolled down again for each key, or the second would find the page already at the top
        // and prove nothing.
        gtk_adjustment_set_value(vadj, 800);
        EXPECT_TRUE(press_key(win_->window, key));
        EXPECT_EQ(gtk_adjustment_get_value(vadj), gtk_adjustment_get_lower(vadj));
        EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(win_->search_entry)), 4)
            << "the entry's caret moved";
        GtkTextIter cursor;
        gtk_text_buffer_get_iter_at_mark(buffer, &cursor, gtk_text_buffer_get_insert(buffer));
        EXPECT_EQ(gtk_text_iter_get_offset(&cursor), 0);
    }
}

TEST_F(WindowTest, DroppedUris)
{
    TempDir dir;
    const std::string first = dir.write("first.md", "# First\n");
    const std::string second = dir.write("second.md", "# Second\n");
    const std::string missing = dir.file("missing.md");
    show();
    auto uri = [](const std::string &path) {
        g_autofree gchar *text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        return std::string(text);
    };
    // The whole line is compared, including the reason, which is the untranslated wording of GLib
    // and the C library. The test therefore expects messages in English.
    const std::string missing_line = "Failed to load markdown file '" + missing +
                                     "': Failed to open file “" + missing +
                                     "”: No such file or directory\n";
    // The rows share one window and depend on their order. The second and third open nothing, and
    // so expect the document that the first row left open.
    const struct {
        const char *what;
        std::vector<std::string> uris;
        std::string path;
        std::string text;
        std::string err;
    } cases[] = {
        {"two files: the last stays", {uri(first), uri(second)}, second, "# Second\n", ""},
        {"not local files", {"http://example.invalid/x.md", "mailto:someone@example.invalid"},
         second, "# Second\n", ""},
        {"a file that cannot be read", {uri(missing)}, second, "# Second\n", missing_line},
        {"the first one that can be read", {uri(missing), uri(first)}, first, "# First\n",
         missing_line},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The array only borrows the strings of the row, which live through the call. It has to
        // end with a null pointer, as that is how the end of a GLib string array is found.
        std::vector<gchar *> uris;
        for (const std::string &u : c.uris)
            uris.push_back(const_cast<gchar *>(u.c_str()));
        uris.push_back(nullptr);
        StderrCapture err;
        velto_window_open_dropped_uris(win_, uris.data());
        EXPECT_STREQ(velto_app_get_current_path(app_), c.path.c_str());
        EXPECT_EQ(shown(), c.text);
        // Compared in full, so a row with an empty `err` also checks that nothing was printed.
        EXPECT_EQ(err.text(), c.err);
    }
}

/* The window's own drop handler, given selection data as GTK hands it over: real uri-list
 * data, fetched through the clipboard (GTK makes none any other public way), and a drag
 * context from GDK. A true drag between windows cannot be driven under Xvfb without a window
 * manager and pointer grabs, so the drop itself is the one signal GTK would emit. */
GtkSelectionData *uri_list_selection(const std::vector<std::string> &uris)
{
    // The callback below is turned into a plain C function pointer, so it cannot capture anything.
    // The list reaches it through this static variable, which every call replaces.
    static std::vector<std::string> offered;
    offered = uris;
    // A selection with a name of its own, so the ordinary clipboard is left alone.
    GtkClipboard *clipboard = gtk_clipboard_get(gdk_atom_intern_static_string("ORVANE_TEST"));
    static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
    EXPECT_TRUE(gtk_clipboard_set_with_data(
        clipboard, targets, G_N_ELEMENTS(targets),
        +[](GtkClipboard *, GtkSelectionData *data, guint, gpointer) {
            std::vector<gchar *> list;
            for (const std::string &u : offered)
                list.push_back(const_cast<gchar *>(u.c_str()));
            list.push_back(nullptr);
            // The data is encoded into `data` during the call, so the pointer array may go when
            // the callback returns.
            gtk_selection_data_set_uris(data, list.data());
        },
        nullptr, nullptr));
    // Runs the main loop until the contents arrive, calling the function above to supply them. The
    // result is null if none came. Otherwise it belongs to the caller, who frees it with
    // gtk_selection_data_free.
    GtkSelectionData *data =
        gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"));
    // Must come after the contents were fetched, as clearing gives up the offer. The fetched data
    // stays valid.
    gtk_clipboard_clear(clipboard);
    return data;
}

TEST_F(WindowTest, DropOnTheWindowOpensTheFile)
{
    TempDir dir;
    const std::string dropped = dir.write("dropped.md", "# Dropped\n");
    show();
    g_autofree gchar *uri = g_filename_to_uri(dropped.c_str(), nullptr, nullptr);
    GtkSelectionData *data = uri_list_selection({uri});
    ASSERT_NE(data, nullptr);
    // Shows that the data really holds a list before it is used, so a clipboard that failed is not
    // taken for a fault in the window's handler.
    g_auto(GStrv) carried = gtk_selection_data_get_uris(data);
    ASSERT_NE(carried, nullptr) << "the clipboard carried no uri list";

    GList *atoms = g_list_append(nullptr, gdk_atom_intern_static_string("text/uri-list"));
    GdkDragContext *context = gdk_drag_begin(gtk_widget_get_window(win_->window), atoms);
    g_list_free(atoms);
    ASSERT_NE(context, nullptr);
    // The arguments pass through a variable argument list, where nothing converts them to the
    // types of the signal. The info and the time have to be unsigned already, hence 0u and the
    // cast.
    g_signal_emit_by_name(win_->window, "drag-data-received", context, 0, 0, data, 0u,
                          static_cast<guint>(GDK_CURRENT_TIME));
    EXPECT_STREQ(velto_app_get_current_path(app_), dropped.c_str());
    EXPECT_EQ(shown(), "# Dropped\n");
    gdk_drag_drop_done(context, FALSE);
    g_object_unref(context);
    gtk_selection_data_free(data);
}

} // namespace

/* ---- Commands ------------------------------------------------------------------------- */

/* Every key the window binds runs an action the window has, and the header buttons and the
 * view's menu reach the same actions: a name spelled two ways would leave a key dead. */
TEST_F(WindowTest, EveryKeyAndButtonRunsAnActionOfTheWindow)
{
    // Only names are compared here: the table and the buttons refer to actions by string, which
    // the compiler cannot check. No action is run.
    show();
    GActionGroup *actions = G_ACTION_GROUP(win_->window);
    for (gsize i = 0; i < velto_window_key_count; i++) {
        const VeltoKeyBinding &key = velto_window_keys[i];
        SCOPED_TRACE(gdk_keyval_name(key.keyval));
        EXPECT_TRUE(g_action_group_has_action(actions, key.action)) << key.action;
        // The modifiers a row asks for must lie within its mask. With Ctrl and Shift asked for but
        // only Ctrl in the mask, a masked key state could never equal them.
        EXPECT_EQ(key.mods & ~key.mask, 0u);
    }
    for (GtkWidget *button : {win_->btn_open, win_->btn_refresh, win_->btn_search,
                              win_->btn_settings}) {
        // Buttons name their actions with the "win." prefix, while the group knows them without
        // it. Once the prefix is confirmed, skipping its 4 characters gives the bare name.
        const gchar *name = gtk_actionable_get_action_name(GTK_ACTIONABLE(button));
        ASSERT_TRUE(g_str_has_prefix(name, "win.")) << name;
        EXPECT_TRUE(g_action_group_has_action(actions, name + 4)) << name;
    }
}

/* A key press with one row's modifiers finds that row, and the order decides between rows
 * that both could take a key. */
TEST_F(WindowTest, KeysFindTheirCommandInOrderOfPrecedence)
{
    show();
    // Some rows carry an extra modifier that must not matter, such as Caps Lock with f or Ctrl
    // with F5. With the space it does matter: alone it pages down, with Shift it pages up, and
    // with Ctrl it is no key of the window.
    const struct {
        guint keyval;
        guint state;
        const char *action; /* nullptr: not one of the window's keys */
    } cases[] = {
        {GDK_KEY_o, GDK_CONTROL_MASK, "open"},
        {GDK_KEY_O, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "open"},
        {GDK_KEY_f, GDK_CONTROL_MASK | GDK_LOCK_MASK, "find"},
        {GDK_KEY_F5, GDK_CONTROL_MASK, "reload"},
        {GDK_KEY_Down, GDK_MOD1_MASK | GDK_CONTROL_MASK, "next-change"},
        {GDK_KEY_Home, GDK_MOD1_MASK, "top"},
        {GDK_KEY_space, 0, "page-down"},
        {GDK_KEY_space, GDK_SHIFT_MASK, "page-up"},
        {GDK_KEY_space, GDK_CONTROL_MASK, nullptr},
        {GDK_KEY_o, 0, nullptr},
        {GDK_KEY_Left, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(gdk_keyval_name(c.keyval)) + " " + std::to_string(c.state));
        GdkEvent *event = new_key_event(win_->window, c.keyval, c.state);
        const VeltoKeyBinding *key = velto_window_key_binding(win_, &event->key);
        gdk_event_free(event);
        // EXPECT_STREQ takes two null pointers as equal and a null and a string as different, so
        // rows that expect no binding need no check of their own.
        EXPECT_STREQ(key != nullptr ? key->action : nullptr, c.action);
    }
    /* With the find bar's entry focused the space is text. */
    gtk_widget_grab_focus(win_->search_entry);
    GdkEvent *event = new_key_event(win_->window, GDK_KEY_space);
    EXPECT_EQ(velto_window_key_binding(win_, &event->key), nullptr);
    gdk_event_free(event);
}

/* ---- Notices -------------------------------------------------------------------------- */

/* The notice floats over the top of the view: the page neither moves nor shrinks when it
 * comes and goes, and it sits centred within the view. */
TEST_F(WindowTest, ANoticeDoesNotMoveThePage)
{
    TempDir dir;
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "Paragraph " + std::to_string(i) + " of the notice test.\n\n";
    show();
    ASSERT_TRUE(velto_app_open_file(app_, dir.write("long.md", text).c_str()));
    GtkAdjustment *vadj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(win_->scroll));
    // Enough of the text must be laid out before the page is moved, as the adjustment cuts a value
    // down to what can be scrolled at that moment.
    ASSERT_TRUE(run_until([&] { return gtk_adjustment_get_upper(vadj) > 2000; }));
    gtk_adjustment_set_value(vadj, 600);
    // The scroll position with the top and height of the view. Together they show both a page that
    // scrolled and a view that was pushed down or made smaller.
    auto page = [&] {
        GtkAllocation at;
        gtk_widget_get_allocation(text_view(), &at);
        return std::vector<double>{gtk_adjustment_get_value(vadj), double(at.y),
                                   double(at.height)};
    };
    // Layout may still be going on after the scroll. Without waiting for it to settle, a late
    // change would be blamed on the notice.
    ASSERT_TRUE(run_until_stable(page));
    const std::vector<double> before = page();

    velto_window_show_notice(win_, "Something to say", 1);
    GtkWidget *notice = win_->notice->revealer;
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_mapped(notice); }));
    ASSERT_TRUE(run_until_stable(page));
    EXPECT_EQ(page(), before);
    GtkAllocation at;
    gtk_widget_get_allocation(notice, &at);
    const gint width = gtk_widget_get_allocated_width(text_view());
    // Both halves are integer divisions and may each lose half a pixel, so a difference of 1 is
    // allowed. A notice 301 wide at x 250 has its middle at 400, which is also the middle of a
    // view 801 wide.
    EXPECT_LE(std::abs(at.x + at.width / 2 - width / 2), 1);
    EXPECT_EQ(at.y, 0);
    // Waits for the child to be fully hidden and not just for the order to hide it, so the page is
    // compared after the closing movement too.
    ASSERT_TRUE(run_until([&] { return !gtk_revealer_get_child_revealed(GTK_REVEALER(notice)); },
                          5000));
    EXPECT_EQ(page(), before);
}

/* A failure a terminal would show is shown in the window too, for a reader who started the
 * program from the desktop; a fragment as long as a document is quoted by its start. */
TEST_F(WindowTest, FailuresAreToldInTheWindowAsOnStandardError)
{
    TempDir dir;
    show();
    ASSERT_TRUE(velto_app_open_file(app_, dir.write("doc.md", "# Only\n\nText.\n").c_str()));
    ASSERT_TRUE(run_until([&] { return gtk_text_buffer_get_char_count(win_->editor->buffer) > 0; }));
    // Far longer than a notice should show. The expected quote is the '#' and 199 letters, 200
    // characters in all, followed by an ellipsis.
    const std::string long_name(100000, 'x');
    const struct {
        std::string target;
        std::string line;
    } cases[] = {
        {"#nowhere", "Anchor not found: '#nowhere'"},
        {"#" + long_name, "Anchor not found: '#" + long_name.substr(0, 199) + "…'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // A new capture for each row, so that its text holds only what this link caused.
        StderrCapture err;
        velto_editor_follow_link(win_->editor, c.target.c_str());
        EXPECT_EQ(err.text(), c.line + "\n");
        ASSERT_NE(win_->notice->revealer, nullptr);
        GtkWidget *label = gtk_bin_get_child(GTK_BIN(win_->notice->revealer));
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), c.line);
        EXPECT_TRUE(gtk_revealer_get_reveal_child(GTK_REVEALER(win_->notice->revealer)));
    }
    /* A document that cannot be read, named on the command line or opened later. */
    StderrCapture err;
    EXPECT_FALSE(velto_app_open_file(app_, dir.file("missing.md").c_str()));
    // Copied into a string of its own, as the label's text belongs to the label and may be
    // replaced. The notice must then equal the line on standard error without its newline.
    const std::string said =
        gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(win_->notice->revealer))));
    EXPECT_EQ(said + "\n", err.text());
    EXPECT_TRUE(g_str_has_prefix(said.c_str(), "Failed to load markdown file")) << said;
}

/* ---- The desktop's habits ------------------------------------------------------------- */

namespace {

// Walks down the widget tree and adds the title and accelerators of every shortcut it meets to the
// vector behind `data`. It has the form of a GtkCallback so that it can pass itself on.
// gtk_container_forall also reaches internal children, which gtk_container_foreach would leave
// out.
void collect_shortcuts(GtkWidget *widget, gpointer data)
{
    auto *found = static_cast<std::vector<std::pair<std::string, std::string>> *>(data);
    if (GTK_IS_SHORTCUTS_SHORTCUT(widget)) {
        g_autofree gchar *title = nullptr;
        g_autofree gchar *accelerator = nullptr;
        g_object_get(widget, "title", &title, "accelerator", &accelerator, nullptr);
        found->emplace_back(title, accelerator);
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collect_shortcuts, data);
}

} // namespace

/* The shortcuts window is made from the key table: every key the toplevel answers is listed,
 * under a title, and nothing else is. */
TEST_F(WindowTest, TheShortcutsWindowListsEveryKeyOfTheTable)
{
    show();
    EXPECT_TRUE(press_key(win_->window, GDK_KEY_question, GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    GtkWidget *shortcuts = velto_window_shortcuts_window(win_);
    EXPECT_TRUE(gtk_widget_get_visible(shortcuts));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shortcuts)), GTK_WINDOW(win_->window));
    std::vector<std::pair<std::string, std::string>> found;
    // The strings are copied out while the window is still open. Closing it must only hide it, as
    // the widget is used again below.
    collect_shortcuts(shortcuts, &found);
    gtk_window_close(GTK_WINDOW(shortcuts));
    flush_queue();
    EXPECT_FALSE(gtk_widget_get_visible(shortcuts));
    std::vector<std::pair<guint, guint>> listed;
    for (const auto &[title, accelerators] : found) {
        EXPECT_FALSE(title.empty()) << accelerators;
        // One entry may hold several accelerators separated by spaces. An entry "<Ctrl>o F5", for
        // example, would count as two keys.
        g_auto(GStrv) each = g_strsplit(accelerators.c_str(), " ", -1);
        for (gchar **accelerator = each; *accelerator != nullptr; accelerator++) {
            guint keyval = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(*accelerator, &keyval, &mods);
            EXPECT_NE(keyval, 0u) << *accelerator;
            // Parsing gives the small letter, so the key is raised to its capital. The table's
            // values are compared as they stand, which means its letters have to be capitals.
            listed.emplace_back(gdk_keyval_to_upper(keyval), mods);
        }
    }
    std::vector<std::pair<guint, guint>> bound;
    for (gsize i = 0; i < velto_window_key_count; i++)
        bound.emplace_back(velto_window_keys[i].keyval, velto_window_keys[i].mods);
    // Sorted because the two lists need not be in the same order. Their lengths still count, so a
    // key listed twice or left out makes them differ.
    std::sort(listed.begin(), listed.end());
    std::sort(bound.begin(), bound.end());
    EXPECT_EQ(listed, bound);
}

/* F11 takes the window full screen: the header bar goes and the text keeps to a readable
 * column; Escape then leaves full screen instead of closing the window. The window manager's
 * answer is played by a state event, as Xvfb has none. */
TEST_F(WindowTest, FullScreenHidesTheHeaderBarAndKeepsTheTextToAColumn)
{
    show();
    gtk_window_resize(GTK_WINDOW(win_->window), 1200, 700);
    ASSERT_TRUE(run_until([&] { return gtk_widget_get_allocated_width(text_view()) > 1000; }));
    auto *view = GTK_TEXT_VIEW(text_view());
    /* The window manager says `state` changed, to on or off. */
    auto state_event = [&](GdkWindowState state, gboolean on) {
        GdkEvent *event = gdk_event_new(GDK_WINDOW_STATE);
        // Freeing the event also drops a reference to its window, so the event is given one of its
        // own. Without it the toplevel's window would lose a reference with every event.
        event->window_state.window =
            GDK_WINDOW(g_object_ref(gtk_widget_get_window(win_->window)));
        // The mask says which state changed and the new state whether it is now on. No other bit
        // is set, so each event tells the window about one change alone.
        event->window_state.changed_mask = state;
        event->window_state.new_window_state = on ? state : static_cast<GdkWindowState>(0);
        // Delivers the event at once instead of queueing it, so the header bar can be checked
        // right after the call.
        gtk_main_do_event(event);
        gdk_event_free(event);
    };
    EXPECT_TRUE(press_key(win_->window, GDK_KEY_F11));
    state_event(GDK_WINDOW_STATE_FULLSCREEN, TRUE);
    EXPECT_FALSE(gtk_widget_get_visible(win_->header_bar));
    // The margins are waited for, as they may follow the new state only from the main loop. Equal
    // margins then show that the column stands in the middle.
    ASSERT_TRUE(run_until([&] { return gtk_text_view_get_left_margin(view) > 100; }));
    EXPECT_EQ(gtk_text_view_get_left_margin(view), gtk_text_view_get_right_margin(view));

    EXPECT_TRUE(press_key(win_->window, GDK_KEY_Escape));
    flush_queue();
    // Comes after the queue was emptied, so that a close requested by Escape would have shown by
    // now.
    EXPECT_FALSE(closed());
    state_event(GDK_WINDOW_STATE_FULLSCREEN, FALSE);
    EXPECT_TRUE(gtk_widget_get_visible(win_->header_bar));
    ASSERT_TRUE(run_until([&] { return gtk_text_view_get_left_margin(view) == 16; }));
    EXPECT_EQ(gtk_text_view_get_right_margin(view), 16);

    /* Maximised, the column is the reader's choice, kept with the reading places. */
    state_event(GDK_WINDOW_STATE_MAXIMIZED, TRUE);
    flush_queue();
    // Being maximised is not enough to narrow the text: the margin stays at 16 until the action
    // below is switched on.
    EXPECT_EQ(gtk_text_view_get_left_margin(view), 16);
    g_action_group_change_action_state(G_ACTION_GROUP(win_->window), "readable-width",
                                       g_variant_new_boolean(TRUE));
    ASSERT_TRUE(run_until([&] { return gtk_text_view_get_left_margin(view) > 100; }));
    EXPECT_TRUE(gtk_widget_get_visible(win_->header_bar));
    state_event(GDK_WINDOW_STATE_MAXIMIZED, FALSE);
    ASSERT_TRUE(run_until([&] { return gtk_text_view_get_left_margin(view) == 16; }));
    // Switches the choice off again, so the test leaves the option as it found it.
    g_action_group_change_action_state(G_ACTION_GROUP(win_->window), "readable-width",
                                       g_variant_new_boolean(FALSE));
}

/* About Orvane tells the version the build was made with; the "dark" and "light" themes ask
 * GTK for the matching variant of the decorations, any other gives back what GTK said. */
TEST_F(WindowTest, AboutAndTheVariantOfTheDecorations)
{
    show();
    GtkWidget *about = nullptr;
    g_action_group_activate_action(G_ACTION_GROUP(win_->window), "about", nullptr);
    ASSERT_TRUE(run_until([&] {
        // The list is fetched again at each look, since the dialog may not be there yet at the
        // first one, and freed each time. The dialog itself is kept in `about`.
        g_autoptr(GList) toplevels = gtk_window_list_toplevels();
        for (GList *l = toplevels; l != nullptr; l = l->next)
            if (GTK_IS_ABOUT_DIALOG(l->data))
                about = GTK_WIDGET(l->data);
        return about != nullptr;
    }));
    EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), ORVANE_VERSION);
    EXPECT_EQ(gtk_about_dialog_get_license_type(GTK_ABOUT_DIALOG(about)), GTK_LICENSE_GPL_3_0);
    /* Closed as its own button closes it: the window keeps it for the next time. */
    gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);

    GtkSettings *settings = gtk_settings_get_default();
    gboolean initial = FALSE;
    // Starts from "system", so that `initial` is what GTK says without a theme of the program's
    // own. The last row expects this value back after "dark" and "light" have each been applied.
    set_text(&config->theme, "system");
    velto_window_apply_css(win_);
    g_object_get(settings, "gtk-application-prefer-dark-theme", &initial, nullptr);
    const struct {
        const char *theme;
        gboolean dark;
    } cases[] = {{"dark", TRUE}, {"light", FALSE}, {"system", initial}};
    for (const auto &[theme, dark] : cases) {
        SCOPED_TRACE(theme);
        set_text(&config->theme, theme);
        velto_window_apply_css(win_);
        // Starts as the opposite of what is expected, so the check fails if the property is never
        // read.
        gboolean now = !dark;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
        EXPECT_EQ(now, dark);
    }
    set_text(&config->theme, "dark");
}

/* Print and the two exports are keys and menu items of the window: each key opens its dialog,
 * the exports' with the document's name and the new extension. */
TEST_F(WindowTest, PrintAndExportKeysOpenTheirDialogs)
{
    TempDir dir;
    show();
    ASSERT_TRUE(velto_app_open_file(app_, dir.write("notes.md", "# Notes\n").c_str()));
    // Returns the first visible dialog or null. Unlike the open command's chooser, these dialogs
    // do not hold up the key press, so the test finds and answers them itself without a responder.
    auto shown_dialog = [&]() -> GtkWidget * {
        g_autoptr(GList) toplevels = gtk_window_list_toplevels();
        for (GList *l = toplevels; l != nullptr; l = l->next)
            if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
                return GTK_WIDGET(l->data);
        return nullptr;
    };
    const struct {
        guint keyval;
        guint state;
        const char *name; /* nullptr: the print dialog */
    } cases[] = {
        {GDK_KEY_E, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "notes.pdf"},
        {GDK_KEY_H, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "notes.html"},
        {GDK_KEY_p, GDK_CONTROL_MASK, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(gdk_keyval_name(c.keyval));
        EXPECT_TRUE(press_key(win_->window, c.keyval, c.state));
        GtkWidget *dialog = nullptr;
        // Assigns and compares in one step: once the wait succeeds, `dialog` holds the widget that
        // ended it.
        ASSERT_TRUE(run_until([&] { return (dialog = shown_dialog()) != nullptr; }));
        if (c.name != nullptr) {
            ASSERT_TRUE(GTK_IS_FILE_CHOOSER(dialog));
            auto *chooser = GTK_FILE_CHOOSER(dialog);
            EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
            g_autofree gchar *name = gtk_file_chooser_get_current_name(chooser);
            EXPECT_STREQ(name, c.name);
            /* Answered only once it shows the document's folder, as a reader would: GTK's
             * chooser destroyed while it still moves there reaches a tree view that is gone. */
            EXPECT_TRUE(run_until([&] {
                // The folder may still be null while the chooser loads, which counts as not there
                // yet.
                g_autofree gchar *folder = gtk_file_chooser_get_current_folder(chooser);
                return folder != nullptr && dir.path() == folder;
            }));
            run_for(100);
        } else {
            EXPECT_TRUE(GTK_IS_PRINT_UNIX_DIALOG(dialog));
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        // The dialog must be gone before the next key is pressed, or shown_dialog would return the
        // old one for the new row.
        ASSERT_TRUE(run_until([&] { return shown_dialog() == nullptr; }));
    }
}
