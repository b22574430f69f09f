// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <glib/gstdio.h>

#include "app.h"
#include "config.h"
#include "editor-private.h"
#include "editor.h"
#include "markdown.h"
#include "support.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

/* Where the URI handler installed for this test program records what it was asked to open. */
std::string g_uri_record;

/* Installs a desktop handler for the schemes the link tests open. GIO reads the application
 * directories once, so this has to happen before any test asks it for a handler. */
void install_uri_handler()
{
    const std::string data_dir = g_get_user_data_dir();
    const std::string config_dir = g_get_user_config_dir();
    g_mkdir_with_parents((data_dir + "/applications").c_str(), 0700);
    g_mkdir_with_parents(config_dir.c_str(), 0700);

    g_uri_record = data_dir + "/opened-uris.txt";
    const std::string script = data_dir + "/record-uri.sh";
    // The script appends its first argument as a line of its own, and the closing newline is what
    // recorded() uses to tell a whole URI from the beginning of a longer one.
    const std::string body = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + g_uri_record + "'\n";
    ASSERT_TRUE(g_file_set_contents(script.c_str(), body.c_str(), -1, nullptr));
    // The file is created without execute permission, and the desktop entry below starts it
    // directly, so without this mode no link would reach the record.
    g_chmod(script.c_str(), 0755);

    /* The schemes, and the kinds of local file a link hands to the desktop. */
    const char *types[] = {"x-scheme-handler/https", "x-scheme-handler/mailto",
                           "x-scheme-handler/localhost", "image/png", "inode/directory"};
    // Both lists are built from the same types so that they cannot drift apart: "image/png"
    // becomes "image/png;" in the desktop entry and "image/png=orvane-test-opener.desktop" among
    // the defaults.
    std::string mime_types;
    std::string defaults = "[Default Applications]\n";
    for (const char *type : types) {
        mime_types += std::string(type) + ";";
        defaults += std::string(type) + "=orvane-test-opener.desktop\n";
    }
    // %u makes GIO start the script with a single target, which arrives as its $1. The MimeType
    // line declares what the entry can open; the defaults file written next makes it the chosen
    // one.
    const std::string desktop = "[Desktop Entry]\nType=Application\nName=Record URI\nExec=" +
                                script + " %u\nMimeType=" + mime_types + "\nNoDisplay=true\n";
    ASSERT_TRUE(g_file_set_contents((data_dir + "/applications/orvane-test-opener.desktop").c_str(),
                                    desktop.c_str(), -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((config_dir + "/mimeapps.list").c_str(), defaults.c_str(), -1,
                                    nullptr));
}

// Holds what the whole program needs once: gtest calls SetUp before the first test and TearDown
// after the last, so the configuration outlives the views the tests create.
class EditorEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        /* Launching an application looks for a session bus; without one GIO would start a
         * bus daemon of its own that outlives the test. */
        g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", TRUE);
        // The global configuration is made first and released in TearDown through g_clear_pointer,
        // which also sets it back to null.
        config = config_new();
        install_uri_handler();
    }
    void TearDown() override { g_clear_pointer(&config, config_free); }
};

// Runs during static initialisation, so the environment is registered before main starts the
// tests. gtest takes ownership of the object; deleting it here as well would free it twice.
// Nothing reads the pointer, hence the attribute.
[[maybe_unused]] testing::Environment *const g_environment =
    testing::AddGlobalTestEnvironment(new EditorEnvironment);

/* A view packed the way the main window packs it: a scrolled window in a shown toplevel. */
struct ShownView {
    // The editor keeps the address of this member, and tests change current_file_path after the
    // editor exists. That is why the struct can be neither copied nor moved.
    VeltoApp app{};
    VeltoEditor *editor = nullptr;
    // Becomes null by itself when the window is destroyed, through the weak pointer set in the
    // constructor, so the destructor can tell whether a test has already torn the window down.
    GtkWidget *window = nullptr;

    // Returns once the view has its real width, so that tests can work out picture sizes from it.
    // gtest's ASSERT macros cannot be used in a constructor; the waiting is therefore a method of
    // its own, and a failure there ends that method without stopping the construction.
    explicit ShownView(int width = 600, int height = 400)
    {
        editor = velto_editor_new(&app);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK owns the toplevel, and some tests destroy it themselves. Without this registration
        // the field would dangle and the destructor would destroy the window a second time.
        g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer *>(&window));
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
        // A text view scrolls natively, so it goes into the scrolled window without a viewport and
        // shares its adjustments; vadj() depends on that.
        gtk_container_add(GTK_CONTAINER(scroll), velto_editor_get_widget(editor));
        gtk_container_add(GTK_CONTAINER(window), scroll);
        gtk_widget_show_all(window);
        wait_for_width(width);
    }
    // The window goes first, while the record still exists, so that the view's "destroy" handler
    // has a live record to clear. A test that freed the record itself must set editor to null,
    // which turns the second free into a no-op.
    ~ShownView()
    {
        if (window != nullptr)
            gtk_widget_destroy(window);
        velto_editor_free(editor);
        // The path is released with g_free, so a test using this struct has to assign a g_strdup
        // copy and not a literal. Null, the initial value, is fine.
        g_free(app.current_file_path);
    }
    ShownView(const ShownView &) = delete;
    ShownView &operator=(const ShownView &) = delete;

    // Read from the record on each call, because destroying the window sets text_view to null; a
    // pointer stored at construction would then be stale.
    GtkTextView *view() const { return GTK_TEXT_VIEW(editor->text_view); }
    GtkAdjustment *vadj() const { return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view())); }

    void wait_for_width(int width)
    {
        ASSERT_TRUE(run_until(
            [&] { return gtk_widget_get_allocated_width(editor->text_view) == width; }))
            << "view allocated " << gtk_widget_get_allocated_width(editor->text_view);
    }
    void resize(int width)
    {
        gtk_window_resize(GTK_WINDOW(window), width, 400);
        wait_for_width(width);
        settle();
    }
    /* Both idles have run, every widget is placed, the layout stopped changing the scroll range
     * and any animated scroll has come to rest. */
    void settle()
    {
        ASSERT_TRUE(run_until([&] {
            return editor->markdown_idle_id == 0 && editor->scroll_restore_id == 0 &&
                   !velto_editor_widget_placement_pending(editor);
        }));
        ASSERT_TRUE(run_until_stable([&] {
            return std::vector<double>{gtk_adjustment_get_upper(vadj()),
                                       gtk_adjustment_get_value(vadj())};
        }));
    }
    void show(const std::string &markdown)
    {
        velto_editor_set_content(editor, markdown.c_str());
        settle();
    }
    void scroll_to(double value)
    {
        gtk_adjustment_set_value(vadj(), value);
        settle();
    }
};

// Numbered from 1 with an empty line after each, so paragraphs(2) is "Paragraph 1\n\nParagraph
// 2\n\n". A larger count only adds at the end, which makes paragraphs(201) a grown version of
// paragraphs(200).
std::string paragraphs(int count)
{
    std::string text;
    for (int i = 1; i <= count; i++)
        text += "Paragraph " + std::to_string(i) + "\n\n";
    return text;
}

// Disposes of a view that was never put into a container. Such a widget still has its floating
// reference; sinking it makes it ours, so the object survives its own destruction until the final
// unref drops it. Callers save the pointer before they free the record.
void destroy_unpacked(GtkWidget *widget)
{
    g_object_ref_sink(widget);
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

} // namespace

/* ---- Record and deferred rendering ---- */

TEST(EditorRecord, NullRecordIsIgnored)
{
    // These calls have to accept a null record. ShownView's destructor relies on that for the free
    // when a test has already released the record.
    velto_editor_set_content(nullptr, "x");
    velto_editor_reload_content(nullptr, "x");
    velto_editor_refresh(nullptr);
    velto_editor_focus(nullptr);
    velto_editor_free(nullptr);
    // The result belongs to the caller even here, so it is an allocated empty string and not null.
    g_autofree gchar *content = velto_editor_get_content(nullptr);
    EXPECT_STREQ(content, "");
}

// Also shows that a view can be made without an application record. The margin of 16 enters the
// width sums of the picture tests, which take 2 * 16 off the view's width.
TEST(EditorRecord, NewViewIsConfiguredAndEmptyUntilContentArrives)
{
    VeltoEditor *editor = velto_editor_new(nullptr);
    auto *view = GTK_TEXT_VIEW(editor->text_view);
    EXPECT_EQ(velto_editor_get_widget(editor), editor->text_view);
    EXPECT_EQ(editor->buffer, gtk_text_view_get_buffer(view));
    EXPECT_STREQ(editor->source_content, "");
    EXPECT_EQ(gtk_text_view_get_wrap_mode(view), GTK_WRAP_WORD_CHAR);
    EXPECT_FALSE(gtk_text_view_get_editable(view));
    EXPECT_FALSE(gtk_text_view_get_cursor_visible(view));
    for (gint margin : {gtk_text_view_get_left_margin(view), gtk_text_view_get_right_margin(view),
                        gtk_text_view_get_top_margin(view), gtk_text_view_get_bottom_margin(view)})
        EXPECT_EQ(margin, 16);
    // Link handling needs these three kinds of event: motion for the hand cursor, release to
    // follow a link and leave to reset the cursor. GDK delivers only what the widget's mask asks
    // for.
    const gint events = gtk_widget_get_events(editor->text_view);
    EXPECT_TRUE(events & GDK_POINTER_MOTION_MASK);
    EXPECT_TRUE(events & GDK_BUTTON_RELEASE_MASK);
    EXPECT_TRUE(events & GDK_LEAVE_NOTIFY_MASK);
    // Creating the view schedules nothing; the first render comes with the first content.
    EXPECT_EQ(editor->markdown_idle_id, 0u);
    EXPECT_EQ(gtk_text_buffer_get_char_count(editor->buffer), 0);

    // The record is gone after the free, so the widget pointer has to be taken out of it
    // beforehand.
    GtkWidget *widget = editor->text_view;
    velto_editor_free(editor);
    destroy_unpacked(widget);
}

TEST(EditorRecord, ContentIsRepairedAndCopied)
{
    struct Case {
        const char *content;
        const char *stored;
    };
    // A byte that is not valid UTF-8 becomes U+FFFD, and so does the lead byte cut off at the end
    // of the last text. The literal is split after \xff because the b that follows is a hex digit
    // and would be read as part of the escape.
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"caf\xC3\xA9 \xC3", "caf\xC3\xA9 \xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        ShownView shown;
        // Something is on screen first, so that null and empty content are seen to clear the view
        // and not merely to leave an empty one empty.
        shown.show("old text");
        velto_editor_set_content(shown.editor, c.content);
        g_autofree gchar *copy = velto_editor_get_content(shown.editor);
        EXPECT_STREQ(copy, c.stored);
        // The pointers must differ: the copy is freed by the caller, and freeing the record's own
        // string would break the record.
        EXPECT_NE(copy, shown.editor->source_content);
        shown.settle();
        EXPECT_EQ(buffer_text(shown.editor->buffer).find("old"), std::string::npos);
        if (*c.stored == '\0') {
            // Null and "" both end as an empty buffer; the other two cases contain a repaired
            // byte, which has to reach the screen as well as the stored text.
            EXPECT_EQ(gtk_text_buffer_get_char_count(shown.editor->buffer), 0);
        } else {
            EXPECT_NE(buffer_text(shown.editor->buffer).find("\xEF\xBF\xBD"), std::string::npos);
        }
    }
}

TEST(EditorRecord, ChangesBeforeTheRenderCostOneRenderOfTheLatestText)
{
    ShownView shown;
    /* Every render the view shows brings it a buffer of its own. */
    guint shown_renders = 0;
    g_signal_connect(shown.editor->text_view, "notify::buffer",
                     G_CALLBACK(+[](GtkWidget *, GParamSpec *, gpointer data) {
                         ++*static_cast<guint *>(data);
                     }),
                     &shown_renders);
    velto_editor_set_content(shown.editor, "alpha");
    const guint first_id = shown.editor->markdown_idle_id;
    velto_editor_set_content(shown.editor, "beta");
    EXPECT_NE(first_id, 0u);
    EXPECT_EQ(shown.editor->markdown_idle_id, first_id);
    shown.settle();
    EXPECT_EQ(shown_renders, 1u);
    EXPECT_NE(buffer_text(shown.editor->buffer).find("beta"), std::string::npos);
    g_signal_handlers_disconnect_by_data(shown.editor->text_view, &shown_renders);
}

/* A render of a big document takes many steps, and the view shows the old text until the new
 * one is complete; a change in the middle of them starts the render of the newer text, and the
 * one it overtook is never shown. */
TEST(EditorRecord, AChangeDuringARenderDropsIt)
{
    ShownView shown;
    shown.show("first");
    std::vector<std::string> shown_texts;
    g_signal_connect(shown.editor->text_view, "notify::buffer",
                     G_CALLBACK(+[](GtkWidget *view, GParamSpec *, gpointer data) {
                         static_cast<std::vector<std::string> *>(data)->push_back(
                             buffer_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view))));
                     }),
                     &shown_texts);
    std::string big = "```c\n";
    for (int i = 0; i < 100000; i++)
        big += "int value_" + std::to_string(i) + " = " + std::to_string(i) + "; /* note */\n";
    big += "```\n";
    for (int i = 0; i < 20000; i++)
        big += "[link " + std::to_string(i) + "](https://example.org/" + std::to_string(i) + ")\n";
    velto_editor_set_content(shown.editor, big.c_str());
    for (int i = 0; i < 5; i++) {
        g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(buffer_text(shown.editor->buffer), "first");
    }
    ASSERT_NE(shown.editor->markdown_idle_id, 0u) << "the render took no more than five steps";
    velto_editor_set_content(shown.editor, "second");
    shown.settle();
    ASSERT_EQ(shown_texts.size(), 1u);
    EXPECT_EQ(shown_texts[0], "second");
    g_signal_handlers_disconnect_by_data(shown.editor->text_view, &shown_texts);
}

/* GTK goes on laying out a long text in the background after showing its start; the next
 * document must not wait for that to reach the end of the old one. */
TEST(EditorRecord, NextRenderDoesNotWaitForTheLayoutOfTheLastDocument)
{
    ShownView shown;
    const std::string long_document = paragraphs(2000);
    shown.show(long_document);
    const double laid_out = gtk_adjustment_get_upper(shown.vadj());
    shown.show("short");

    guint draws = 0;
    count_draws(shown.editor->text_view, &draws);
    velto_editor_set_content(shown.editor, long_document.c_str());
    ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0 && draws > 0; }));

    struct Probe {
        GtkAdjustment *vadj;
        double upper_when_cleared = -1;
    } probe{shown.vadj()};
    g_signal_connect(shown.editor->text_view, "notify::buffer",
                     G_CALLBACK(+[](GtkWidget *, GParamSpec *, gpointer data) {
                         auto *p = static_cast<Probe *>(data);
                         if (p->upper_when_cleared < 0)
                             p->upper_when_cleared = gtk_adjustment_get_upper(p->vadj);
                     }),
                     &probe);
    const double upper_when_asked = gtk_adjustment_get_upper(shown.vadj());
    ASSERT_LT(upper_when_asked, laid_out) << "the old text was laid out before it could be replaced";
    velto_editor_set_content(shown.editor, "short");
    ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
    /* GTK's own first layout of the visible lines may still come first (a line or two on a slow
     * build); its layout of the rest goes in steps of 2,000 pixels, none of which may. */
    EXPECT_GE(probe.upper_when_cleared, upper_when_asked);
    EXPECT_LT(probe.upper_when_cleared - upper_when_asked,
              gtk_adjustment_get_page_size(shown.vadj()));
    EXPECT_EQ(buffer_text(shown.editor->buffer), "short");
    g_signal_handlers_disconnect_by_data(shown.editor->text_view, &probe);
    g_signal_handlers_disconnect_by_data(shown.editor->text_view, &draws);
}

TEST(EditorRecord, RenderRequestsDuringARenderAreDropped)
{
    ShownView shown;
    struct Probe {
        VeltoEditor *editor;
        bool saw_guard = false;
    } probe{shown.editor};
    g_signal_connect(shown.editor->text_view, "notify::buffer",
                     G_CALLBACK(+[](GtkWidget *, GParamSpec *, gpointer data) {
                         auto *p = static_cast<Probe *>(data);
                         p->saw_guard = p->saw_guard || p->editor->updating_tags;
                         velto_editor_refresh(p->editor);
                     }),
                     &probe);
    velto_editor_set_content(shown.editor, "text");
    ASSERT_TRUE(
        run_until([&] { return gtk_text_buffer_get_char_count(shown.editor->buffer) > 0; }));
    EXPECT_TRUE(probe.saw_guard);
    EXPECT_FALSE(shown.editor->updating_tags);
    EXPECT_EQ(shown.editor->markdown_idle_id, 0u);
    g_signal_handlers_disconnect_by_data(shown.editor->text_view, &probe);
}

namespace {

// The states differ in three fields: whether a render idle is pending, whether it belongs to a
// reload (preserve_scroll), and whether a scroll restore is pending. BothPending is a restore left
// over from a reload with a new render already scheduled on top.
enum class Start { Quiet, RenderPending, ReloadPending, RestorePending, BothPending };
// The first three are calls on a live view; Destroy takes the window away under the record, and
// Free takes the record away under the window.
enum class Action { Set, Reload, Refresh, Destroy, Free };

// Brings a view into one of the states by real calls, without setting fields by hand. It starts
// scrolled to 300, so that a reload has a position to keep.
void enter_state(ShownView &shown, Start start)
{
    VeltoEditor *editor = shown.editor;
    shown.show(paragraphs(100));
    shown.scroll_to(300);
    switch (start) {
    case Start::Quiet:
        break;
    case Start::RenderPending:
        velto_editor_set_content(editor, paragraphs(101).c_str());
        break;
    case Start::ReloadPending:
        velto_editor_reload_content(editor, paragraphs(101).c_str());
        break;
    case Start::RestorePending:
    case Start::BothPending:
        velto_editor_reload_content(editor, paragraphs(101).c_str());
        // The loop is stopped as soon as the render has run. The restore that a reload leaves
        // behind is then still waiting, which the next line checks; settling would consume it.
        ASSERT_TRUE(run_until([&] { return editor->markdown_idle_id == 0; }));
        ASSERT_NE(editor->scroll_restore_id, 0u);
        if (start == Start::BothPending)
            velto_editor_refresh(editor);
        break;
    }
}

// An id of 0 means nothing is scheduled and counts as correct. Any other id must name a source the
// default context still knows, so a field that kept the id of a finished source is caught.
bool attached(guint id)
{
    return id == 0 || g_main_context_find_source_by_id(nullptr, id) != nullptr;
}

} // namespace

/* Every entry point from every scheduling state: what is pending right after the call, and that
 * the loop then renders (or, after teardown, touches nothing). */
TEST(EditorScheduling, StateTable)
{
    struct Case {
        Start start;
        Action action;
        bool render_pending;
        bool restore_pending;
        bool preserve;
    };
    // Set drops a waiting restore and the wish to keep the place. Reload drops the old restore
    // too, but captures the place anew. Refresh changes neither: after a pending reload the flag
    // stays true, and after a reload's render the waiting restore survives.
    const Case cases[] = {
        {Start::Quiet, Action::Set, true, false, false},
        {Start::Quiet, Action::Reload, true, false, true},
        {Start::Quiet, Action::Refresh, true, false, false},
        {Start::RenderPending, Action::Set, true, false, false},
        {Start::RenderPending, Action::Reload, true, false, true},
        {Start::RenderPending, Action::Refresh, true, false, false},
        {Start::ReloadPending, Action::Set, true, false, false},
        {Start::ReloadPending, Action::Reload, true, false, true},
        {Start::ReloadPending, Action::Refresh, true, false, true},
        {Start::RestorePending, Action::Set, true, false, false},
        {Start::RestorePending, Action::Reload, true, false, true},
        {Start::RestorePending, Action::Refresh, true, true, false},
        {Start::BothPending, Action::Set, true, false, false},
        {Start::BothPending, Action::Reload, true, false, true},
        {Start::BothPending, Action::Refresh, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << static_cast<int>(c.start) << " action "
                                        << static_cast<int>(c.action));
        ShownView shown;
        VeltoEditor *editor = shown.editor;
        enter_state(shown, c.start);
        const guint render_before = editor->markdown_idle_id;
        // Written straight into the buffer, behind the editor's back. It can only disappear if a
        // render replaces the buffer, which proves that a refresh with unchanged text rendered
        // too.
        gtk_text_buffer_insert_at_cursor(editor->buffer, "UNRENDERED", -1);

        switch (c.action) {
        case Action::Set:
            velto_editor_set_content(editor, "set text");
            break;
        case Action::Reload:
            velto_editor_reload_content(editor, paragraphs(102).c_str());
            break;
        case Action::Refresh:
            velto_editor_refresh(editor);
            break;
        case Action::Destroy:
        case Action::Free:
            // Keeps the switch complete; the table holds no teardown rows, because the fields
            // checked below would be cleared or gone.
            FAIL() << "teardown has its own test";
        }
        EXPECT_EQ(editor->markdown_idle_id != 0, c.render_pending);
        EXPECT_EQ(editor->scroll_restore_id != 0, c.restore_pending);
        EXPECT_EQ(editor->preserve_scroll, c.preserve);
        // A non-zero id alone would not show that anything will happen, so the source behind it is
        // looked up as well.
        EXPECT_TRUE(attached(editor->markdown_idle_id) && attached(editor->scroll_restore_id));
        if (render_before != 0) {
            EXPECT_EQ(editor->markdown_idle_id, render_before) << "a pending render is reused";
        }

        shown.settle();
        // The render consumes the flag. Left set, it would make the next ordinary document inherit
        // a scroll position.
        EXPECT_FALSE(editor->preserve_scroll);
        EXPECT_EQ(buffer_text(editor->buffer).find("UNRENDERED"), std::string::npos);
    }
}

TEST(EditorScheduling, ReloadCapturesTheOffsetsBeforeTheTextChanges)
{
    ShownView shown;
    shown.show(paragraphs(100));
    shown.scroll_to(300);
    // The offsets have to be taken inside this call. Once "short" is rendered the scroll range
    // shrinks, the adjustment is clamped and 300 could no longer be read back.
    velto_editor_reload_content(shown.editor, "short");
    EXPECT_TRUE(shown.editor->preserve_scroll);
    EXPECT_DOUBLE_EQ(shown.editor->reload_vscroll, 300.0);
    EXPECT_DOUBLE_EQ(shown.editor->reload_hscroll, 0.0);

    /* A newly opened document does not inherit the offsets. */
    velto_editor_set_content(shown.editor, paragraphs(100).c_str());
    // Waits for the render alone. settle() would also wait until the restore id is 0, and the next
    // check could then not tell whether a restore had been scheduled.
    ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
    EXPECT_EQ(shown.editor->scroll_restore_id, 0u);
    EXPECT_FALSE(shown.editor->preserve_scroll);
}

// Runs the five scheduling states against both orders of teardown. The waiting times matter: they
// give a source that was left behind the chance to fire.
TEST(EditorScheduling, TeardownInEveryStateLeavesNothingBehind)
{
    for (Start start : {Start::Quiet, Start::RenderPending, Start::ReloadPending,
                        Start::RestorePending, Start::BothPending}) {
        for (Action action : {Action::Destroy, Action::Free}) {
            SCOPED_TRACE(testing::Message() << "start " << static_cast<int>(start) << " action "
                                            << static_cast<int>(action));
            // Held by pointer so that the moment of destruction can be chosen, with the loop run
            // once more afterwards.
            auto shown = std::make_unique<ShownView>();
            enter_state(*shown, start);
            if (action == Action::Destroy) {
                // Destroying the window destroys the view inside it, whose "destroy" handler
                // clears the fields checked next. The weak pointer sets window to null, so the
                // destructor does not repeat this.
                gtk_widget_destroy(shown->window);
                EXPECT_EQ(shown->editor->text_view, nullptr);
                EXPECT_EQ(shown->editor->buffer, nullptr);
                EXPECT_EQ(shown->editor->markdown_idle_id, 0u);
                EXPECT_EQ(shown->editor->scroll_restore_id, 0u);
                /* Calls after the view went find nothing to do. */
                velto_editor_refresh(shown->editor);
                run_for(50);
                // Unlike a refresh, a reload would read the scroll position, and the adjustments
                // went with the view.
                velto_editor_reload_content(shown->editor, "later");
                velto_editor_focus(shown->editor);
                EXPECT_EQ(shown->editor->scroll_restore_id, 0u);
            } else {
                // The other order: the record goes while its view stays on screen and goes on
                // receiving events. Setting the field to null keeps the destructor from freeing it
                // again.
                velto_editor_free(shown->editor);
                shown->editor = nullptr;
            }
            /* Under the sanitizer build any idle left behind would touch freed memory here. */
            run_for(200);
            shown.reset();
            run_for(20);
        }
    }
}

/* Once the "destroy" handler has cleared the field, nothing may write to it again: the owner may
 * free the record from its own later "destroy" handler, and a weak pointer left registered would
 * then write into freed memory when the view's dispose finishes. */
TEST(EditorScheduling, DestroyedViewLeavesNoWeakPointerBehind)
{
    // Lends a recognisable address that is neither null nor the view's, so that a late write to
    // the field would be noticed.
    static int stand_in;
    VeltoEditor *editor = velto_editor_new(nullptr);
    // A reference of our own keeps the object's memory valid through its destruction until the
    // unref at the end.
    GtkWidget *view = GTK_WIDGET(g_object_ref_sink(editor->text_view));
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                         auto *record = static_cast<VeltoEditor *>(data);
                         EXPECT_EQ(record->text_view, nullptr);
                         record->text_view = reinterpret_cast<GtkWidget *>(&stand_in);
                     }),
                     editor);
    velto_editor_reload_content(editor, "text");
    gtk_widget_destroy(view);
    EXPECT_EQ(editor->text_view, reinterpret_cast<GtkWidget *>(&stand_in));
    editor->text_view = nullptr;
    velto_editor_free(editor);
    g_object_unref(view);
}

TEST(EditorScroll, ReloadRestoresTheScrollPosition)
{
    // The counts are paragraphs before and after the reload. With to_end the view starts at the
    // bottom, and the new text is too short for the old offset.
    struct Case {
        int before;
        int after;
        bool to_end;
    };
    const Case cases[] = {
        {200, 201, false}, /* grown: the offset comes back */
        {200, 200, false}, /* same length */
        {200, 60, true},   /* shrunk below the offset: ends at the bottom */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after);
        ShownView shown;
        shown.show(paragraphs(c.before));
        const double target = c.to_end ? gtk_adjustment_get_upper(shown.vadj()) -
                                             gtk_adjustment_get_page_size(shown.vadj())
                                       : 400.0;
        shown.scroll_to(target);
        // Makes sure the old text was long enough for the starting position; a clamped start would
        // make the comparison after the reload meaningless.
        ASSERT_NEAR(gtk_adjustment_get_value(shown.vadj()), target, 0.5);

        const std::string text = paragraphs(c.after);
        velto_editor_reload_content(shown.editor, text.c_str());
        shown.settle();
        EXPECT_STREQ(shown.editor->source_content, text.c_str());
        EXPECT_EQ(shown.editor->scroll_restore_id, 0u);
        const double value = gtk_adjustment_get_value(shown.vadj());
        if (c.to_end) {
            // Measured again, because the range now belongs to the new, shorter text. The first
            // check confirms that the old offset lies beyond it, so the value really had to be
            // clamped.
            const double bottom = gtk_adjustment_get_upper(shown.vadj()) -
                                  gtk_adjustment_get_page_size(shown.vadj());
            EXPECT_LT(bottom, target);
            EXPECT_NEAR(value, bottom, 2.0);
        } else {
            EXPECT_NEAR(value, 400.0, 2.0);
        }
    }
}

TEST(EditorScroll, FocusGrabsAndShowsTheInsertPosition)
{
    ShownView shown;
    shown.show(paragraphs(200));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(shown.editor->buffer, &end);
    // Placing the cursor does not scroll. The view is still at its top, 200 paragraphs away, so
    // the position found below comes from the focus call.
    gtk_text_buffer_place_cursor(shown.editor->buffer, &end);
    velto_editor_focus(shown.editor);
    shown.settle();
    EXPECT_TRUE(gtk_widget_is_focus(shown.editor->text_view));
    GdkRectangle rect;
    gtk_text_view_get_iter_location(shown.view(), &end, &rect);
    const double value = gtk_adjustment_get_value(shown.vadj());
    EXPECT_GE(rect.y, value);
    EXPECT_LE(rect.y + rect.height, value + gtk_adjustment_get_page_size(shown.vadj()));
}

/* ---- What each frame shows ---- */

namespace {

struct Timing {
    VeltoEditor *editor;
    gint64 start = 0;
    gint64 took = 0;
};

gboolean rendered(const Timing *t)
{
    return t->editor->markdown_idle_id == 0 &&
           gtk_text_buffer_get_char_count(t->editor->buffer) > 0;
}

/* How long the view's own draw of the first frame after a render takes. */
gint64 first_draw_us(ShownView &shown, const std::string &markdown)
{
    Timing timing{shown.editor};
    const gulong before = g_signal_connect(
        shown.editor->text_view, "draw",
        G_CALLBACK(+[](GtkWidget *, cairo_t *, Timing *t) -> gboolean {
            if (t->start == 0 && rendered(t))
                t->start = g_get_monotonic_time();
            return FALSE;
        }),
        &timing);
    const gulong after = g_signal_connect_data(
        shown.editor->text_view, "draw",
        G_CALLBACK(+[](GtkWidget *, cairo_t *, Timing *t) -> gboolean {
            if (t->took == 0 && t->start != 0)
                t->took = g_get_monotonic_time() - t->start;
            return FALSE;
        }),
        &timing, nullptr, static_cast<GConnectFlags>(G_CONNECT_AFTER));
    velto_editor_set_content(shown.editor, markdown.c_str());
    EXPECT_TRUE(run_until([&] { return timing.took != 0; }));
    g_signal_handler_disconnect(shown.editor->text_view, before);
    g_signal_handler_disconnect(shown.editor->text_view, after);
    return timing.took;
}

} // namespace

/* GTK draws the text of an area below the view, and lays out in that draw every line down to the
 * end of the buffer when the area reaches below what is laid out: the first frame of a long
 * document then cost as much as laying it all out. The first frame of a document a hundred times
 * longer costs about what that of a short one costs; the guard only trips on the whole document
 * laid out in the draw. At rest the view has its bottom margin. */
TEST(EditorFrames, TheFirstFrameLaysOutOnlyWhatItShows)
{
    ShownView shown;
    const auto margin_returns = [&] {
        shown.settle();
        return run_until([&] { return gtk_text_view_get_bottom_margin(shown.view()) == 16; });
    };
    const gint64 short_us = first_draw_us(shown, paragraphs(200));
    EXPECT_TRUE(margin_returns());
    const gint64 long_us = first_draw_us(shown, paragraphs(20000));
    EXPECT_LT(long_us, 10 * short_us + 50'000) << "short " << short_us << " us";
    EXPECT_TRUE(margin_returns());
    shown.settle();
    /* The margin is below the last line, at the end of the scroll range. */
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(shown.editor->buffer, &end);
    gint last_y = 0;
    gint last_height = 0;
    gtk_text_view_get_line_yrange(shown.view(), &end, &last_y, &last_height);
    EXPECT_NEAR(gtk_adjustment_get_upper(shown.vadj()), last_y + last_height + 16 + 16, 1.0);
}

/* Cairo cannot hold a coordinate past 2^23 pixels: on a taller document the page keeps its
 * background far down. The lines are made tall by the view's own spacing, so that a few
 * thousand of them reach that height. */
TEST(EditorFrames, AVeryTallDocumentKeepsItsBackground)
{
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    ASSERT_TRUE(gtk_css_provider_load_from_data(
        css, "textview, textview text { background-color: #1e1e1e; }", -1, nullptr));
    GdkScreen *screen = gdk_screen_get_default();
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    {
        ShownView shown;
        gtk_text_view_set_pixels_below_lines(shown.view(), 2000);
        std::string lines;
        for (int i = 0; i < 4700; i++)
            lines += "A short line.\n";
        gtk_text_buffer_set_text(shown.editor->buffer, lines.c_str(), -1);
        shown.settle();
        ASSERT_GT(gtk_adjustment_get_upper(shown.vadj()), 8'388'608.0);
        GdkWindow *text = gtk_text_view_get_window(shown.view(), GTK_TEXT_WINDOW_TEXT);
        for (double share : {0.5, 0.9}) {
            SCOPED_TRACE(share);
            shown.scroll_to(share * gtk_adjustment_get_upper(shown.vadj()));
            run_for(100);
            /* Right of the text, in the margin no line reaches. */
            g_autoptr(GdkPixbuf) pixel =
                gdk_pixbuf_get_from_window(text, gdk_window_get_width(text) - 8, 100, 1, 1);
            ASSERT_NE(pixel, nullptr);
            const guchar *rgb = gdk_pixbuf_get_pixels(pixel);
            EXPECT_EQ((rgb[0] << 16) | (rgb[1] << 8) | rgb[2], 0x1e1e1e);
        }
    }
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(css));
}

/* ---- Embedded images and tables ---- */

namespace {

// Walks the buffer character by character and keeps the anchors that carry the key, in document
// order, so an index into the result names the nth picture or table. The anchors are borrowed from
// the buffer: after another render the list has to be built again.
std::vector<GtkTextChildAnchor *> anchors_with(GtkTextBuffer *buffer, const char *key)
{
    std::vector<GtkTextChildAnchor *> found;
    GtkTextIter iter;
    gtk_text_buffer_get_start_iter(buffer, &iter);
    do {
        GtkTextChildAnchor *anchor = gtk_text_iter_get_child_anchor(&iter);
        if (anchor != nullptr && g_object_get_data(G_OBJECT(anchor), key) != nullptr)
            found.push_back(anchor);
    } while (gtk_text_iter_forward_char(&iter));
    return found;
}

// Finds the first anchor whose source is spelled exactly as in the document and returns its
// widget, a picture or a label. Null means that there is no such anchor or that its widget has not
// been placed yet. When a source occurs twice only the first is found, so the budget test goes by
// position.
GtkWidget *image_widget_for(GtkTextBuffer *buffer, const std::string &src)
{
    for (GtkTextChildAnchor *anchor : anchors_with(buffer, "orvane-image-anchor")) {
        auto *anchor_src = static_cast<const char *>(g_object_get_data(G_OBJECT(anchor),
                                                                       ORVANE_IMAGE_SRC_DATA));
        if (src == anchor_src)
            return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                              "orvane-image-widget"));
    }
    return nullptr;
}

// The picture now on screen, borrowed from the widget. It is null while the decode is still
// running, and also for a label, which has no image child.
GdkPixbuf *shown_pixbuf(GtkWidget *widget)
{
    auto *image = g_object_get_data(G_OBJECT(widget), "orvane-image-widget-child");
    return GTK_IS_IMAGE(image) ? gtk_image_get_pixbuf(GTK_IMAGE(image)) : nullptr;
}

// The picture as decoded, before it was fitted to the view. Its size can differ from the file's: a
// large SVG is already drawn smaller.
GdkPixbuf *original_pixbuf(GtkWidget *widget)
{
    return static_cast<GdkPixbuf *>(g_object_get_data(G_OBJECT(widget),
                                                      "orvane-image-orig-pixbuf"));
}

/* Noise, so that scaling from a scaled copy gives other pixels than scaling the original. */
std::string write_picture(const TempDir &dir, const std::string &name, int width, int height)
{
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    // The seed comes from the size, so the same size yields the same picture on every run: 300 by
    // 100 gives 300 * 7919 + 100 = 2375800.
    GRand *rand = g_rand_new_with_seed(static_cast<guint32>(width * 7919 + height));
    // Rows start a stride apart, which can be more than three bytes per pixel times the width
    // because of padding; writing the rows back to back would skew the picture.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width * 3; x++)
            pixels[y * stride + x] = static_cast<guchar>(g_rand_int_range(rand, 0, 256));
    g_rand_free(rand);
    const std::string path = dir.file(name);
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr))
        << (error != nullptr ? error->message : "");
    return path;
}

// The checksum PNG requires, computed bit by bit from the low end. Subtracting the lowest bit from
// 0 gives a mask of all ones when the bit is set and 0 otherwise, so the polynomial is mixed in
// without a branch. A wrong checksum would get the file refused for the wrong reason.
guint32 png_crc(const std::string &bytes)
{
    guint32 crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// PNG stores its numbers with the highest byte first: 16385, or 0x4001, is written as 00 00 40 01.
void append_be32(std::string &out, guint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone while the checksum covers the type as well, so the two are
// joined before it is taken. For the header chunk the length is 13: two sizes of 4 bytes and 5
// bytes of settings.
void append_png_chunk(std::string &out, const char *type, const std::string &data)
{
    append_be32(out, static_cast<guint32>(data.size()));
    const std::string typed = type + data;
    out += typed;
    append_be32(out, png_crc(typed));
}

/* A 1-bit greyscale PNG of the size given, with `pixels` (deflated rows) as its data, or with
 * none at all. */
std::string write_png(const TempDir &dir, const std::string &name, guint32 width, guint32 height,
                      const std::string *pixels)
{
    std::string header;
    append_be32(header, width);
    append_be32(header, height);
    // One bit per pixel, greyscale, and the standard compression, filter and no interlacing. The
    // length has to be given, since the zero bytes would otherwise end the string after the first
    // one.
    header += std::string("\x01\x00\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    append_png_chunk(png, "IHDR", header);
    // Without this chunk the file has a correct header and nothing to decode.
    if (pixels != nullptr)
        append_png_chunk(png, "IDAT", *pixels);
    append_png_chunk(png, "IEND", "");
    const std::string path = dir.file(name);
    EXPECT_TRUE(g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()),
                                    nullptr));
    return path;
}

/* A valid black 1-bit greyscale PNG: tiny on disk at any size, while decoding it takes the
 * memory its size asks for. */
std::string write_large_png(const TempDir &dir, const std::string &name, guint32 width,
                            guint32 height)
{
    // Each row is a filter byte followed by the pixels packed eight to a byte and rounded up: a
    // width of 16385 needs 1 + 2049 = 2050 bytes.
    const gsize row = 1 + (width + 7) / 8;
    // Zero serves both purposes: as the filter byte it means no filter, and as a pixel it means
    // black.
    std::string raw(row * height, '\0');
    g_autoptr(GZlibCompressor) zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
    // The conversion is done in a single call, so the output has to fit at once. Zeros shrink far
    // below a hundredth of their size, and the constant covers small pictures; the result code
    // shows whether the space was enough.
    std::string deflated(raw.size() / 100 + 4096, '\0');
    gsize read = 0;
    gsize written = 0;
    EXPECT_EQ(g_converter_convert(G_CONVERTER(zlib), raw.data(), raw.size(), deflated.data(),
                                  deflated.size(), G_CONVERTER_INPUT_AT_END, &read, &written,
                                  nullptr),
              G_CONVERTER_FINISHED);
    deflated.resize(written);

    return write_png(dir, name, width, height, &deflated);
}

// Null is checked with ASSERT so that the size calls are not reached without a picture. It ends
// this helper only, and the calling test goes on.
void expect_size(GdkPixbuf *pixbuf, int width, int height)
{
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), width);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), height);
}

/* Decoding and scaling run off the main thread; a picture is shown once they are done. */
void wait_for_pictures(ShownView &shown)
{
    ASSERT_TRUE(run_until([&] { return !velto_editor_pictures_pending(shown.editor); }, 30000));
    shown.settle();
}

// Pictures with different strides count as different, since their bytes could not be compared
// position by position.
bool same_pixels(GdkPixbuf *a, GdkPixbuf *b)
{
    g_autoptr(GBytes) left = gdk_pixbuf_read_pixel_bytes(a);
    g_autoptr(GBytes) right = gdk_pixbuf_read_pixel_bytes(b);
    return gdk_pixbuf_get_rowstride(a) == gdk_pixbuf_get_rowstride(b) &&
           g_bytes_equal(left, right);
}

} // namespace

/* Every picture follows the width of the view, never grows past its own size and is always
 * scaled from the picture as loaded. */
TEST(EditorImages, PicturesFitTheViewWidth)
{
    TempDir dir;
    const std::string wide = write_picture(dir, "wide.png", 2000, 1000);
    const std::string small = write_picture(dir, "small.png", 300, 100);
    const std::string line = write_picture(dir, "line.png", 1000, 1);
    ShownView shown(856);
    shown.show("![wide](" + wide + ")\n\n![small](" + small + ")\n\n![line](" + line + ")\n");
    wait_for_pictures(shown);
    GtkTextBuffer *buffer = shown.editor->buffer;
    EXPECT_EQ(velto_editor_get_image_max_width(shown.editor), 800);

    struct Step {
        int view_width;
        int wide_w, wide_h;
        int small_w;
        int line_w, line_h;
    };
    const Step steps[] = {
        {856, 800, 400, 300, 800, 1},
        {456, 400, 200, 300, 400, 1},
        {100, 64, 32, 64, 64, 1}, /* narrower than 120: never below 64 */
        {856, 800, 400, 300, 800, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.view_width);
        shown.resize(step.view_width);
        wait_for_pictures(shown);
        GtkWidget *wide_widget = image_widget_for(buffer, wide);
        ASSERT_TRUE(GTK_IS_EVENT_BOX(wide_widget));
        expect_size(original_pixbuf(wide_widget), 2000, 1000);
        expect_size(shown_pixbuf(wide_widget), step.wide_w, step.wide_h);
        expect_size(shown_pixbuf(image_widget_for(buffer, small)), step.small_w,
                    step.small_w == 300 ? 100 : 21);
        expect_size(shown_pixbuf(image_widget_for(buffer, line)), step.line_w, step.line_h);
        GtkWidget *small_widget = image_widget_for(buffer, small);
        if (step.small_w == 300) {
            EXPECT_EQ(shown_pixbuf(small_widget), original_pixbuf(small_widget));
        }
    }

    /* The 400-pixel copy made after 800 must be the full-size picture scaled once. */
    shown.resize(456);
    wait_for_pictures(shown);
    GtkWidget *wide_widget = image_widget_for(buffer, wide);
    GdkPixbuf *original = original_pixbuf(wide_widget);
    g_autoptr(GdkPixbuf) direct = gdk_pixbuf_scale_simple(original, 400, 200, GDK_INTERP_BILINEAR);
    g_autoptr(GdkPixbuf) via_800 = gdk_pixbuf_scale_simple(original, 800, 400, GDK_INTERP_BILINEAR);
    g_autoptr(GdkPixbuf) twice = gdk_pixbuf_scale_simple(via_800, 400, 200, GDK_INTERP_BILINEAR);
    ASSERT_FALSE(same_pixels(direct, twice));
    EXPECT_TRUE(same_pixels(shown_pixbuf(wide_widget), direct));
    EXPECT_TRUE(GTK_IS_IMAGE(gtk_bin_get_child(GTK_BIN(wide_widget))));
    EXPECT_EQ(gtk_widget_get_halign(wide_widget), GTK_ALIGN_START);
    EXPECT_FALSE(gtk_event_box_get_visible_window(GTK_EVENT_BOX(wide_widget)));
}

/* A resize rescales the pictures after GTK has laid out the lines at the new width; each line
 * holding a picture must be laid out again at the picture's new size, or what follows it stays
 * where the old size put it. */
TEST(EditorImages, ContentAfterARescaledPictureMovesWithIt)
{
    TempDir dir;
    const std::string big = write_picture(dir, "big.png", 2000, 1000);
    const std::string small = write_picture(dir, "small.png", 100, 50);
    ShownView shown(800);
    shown.show("![big](" + big + ")\n\n![small](" + small + ")\n\nText after the pictures.\n");
    wait_for_pictures(shown);
    GtkTextBuffer *buffer = shown.editor->buffer;
    GtkTextView *view = shown.view();
    /* Last, back to the full size, whose copy is at hand at once. */
    for (int width : {1000, 500, 2100}) {
        SCOPED_TRACE(width);
        shown.resize(width);
        wait_for_pictures(shown);
        GtkWidget *big_widget = image_widget_for(buffer, big);
        GtkWidget *small_widget = image_widget_for(buffer, small);
        ASSERT_TRUE(GTK_IS_EVENT_BOX(big_widget) && GTK_IS_EVENT_BOX(small_widget));
        // The expected height by hand: a width of 1000 gives (1000 - 32 - 24) / 2 = 472 and 500
        // gives 222, while 2100 would give 1022 and is held at the picture's own 1000.
        const int big_height = std::min(1000, (width - 2 * 16 - 24) / 2);
        expect_size(shown_pixbuf(big_widget), 2 * big_height, big_height);

        GtkAllocation big_at;
        GtkAllocation small_at;
        gtk_widget_get_allocation(big_widget, &big_at);
        gtk_widget_get_allocation(small_widget, &small_at);
        EXPECT_EQ(big_at.height, big_height);
        EXPECT_GE(small_at.y, big_at.y + big_at.height) << "the small picture is behind the big one";

        /* Where the small picture's anchor lies in the text, in the allocation's coordinates. */
        GtkTextIter at;
        // The anchors come in document order, so index 1 is the small picture.
        gtk_text_buffer_get_iter_at_child_anchor(buffer, &at, anchors_with(buffer,
                                                 "orvane-image-anchor")[1]);
        GdkRectangle place;
        gtk_text_view_get_iter_location(view, &at, &place);
        gint x = 0;
        gint y = 0;
        // The text layout answers in buffer coordinates while allocations are relative to the text
        // window, so the position has to be converted before the two can be compared.
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, place.x, place.y, &x, &y);
        EXPECT_EQ(small_at.x, x);
        EXPECT_EQ(small_at.y, y);

        /* The text after the pictures starts below the small one. */
        GtkTextIter text;
        gtk_text_buffer_get_end_iter(buffer, &text);
        gint text_top = 0;
        gint text_height = 0;
        // The end of the buffer lies in the line of text that follows the pictures, and this gives
        // the top of that line.
        gtk_text_view_get_line_yrange(view, &text, &text_top, &text_height);
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, 0, text_top, nullptr,
                                              &y);
        EXPECT_GE(y, small_at.y + small_at.height);

        // The content must not be wider than the page. A line still measured with the picture's
        // old, larger width would show up here as horizontal scrolling.
        GtkAdjustment *hadj = gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(view));
        EXPECT_LE(gtk_adjustment_get_upper(hadj), gtk_adjustment_get_page_size(hadj));
    }
}

namespace {

/* The top of every line of the buffer, as the view has laid it out. */
std::vector<gint> line_tops(GtkTextView *view)
{
    std::vector<gint> tops;
    GtkTextIter line;
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(view), &line);
    do {
        gint y = 0;
        gint height = 0;
        gtk_text_view_get_line_yrange(view, &line, &y, &height);
        tops.push_back(y);
    } while (gtk_text_iter_forward_line(&line));
    return tops;
}

/* What the text area shows on the screen, left of where an overlay scroll bar may be drawn. */
GdkPixbuf *text_area_pixels(ShownView &shown)
{
    GdkWindow *text = gtk_text_view_get_window(shown.view(), GTK_TEXT_WINDOW_TEXT);
    return gdk_pixbuf_get_from_window(text, 0, 0, gdk_window_get_width(text) - 16,
                                      gdk_window_get_height(text));
}

void scroll_wheel_down(ShownView &shown, int steps)
{
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    for (int i = 0; i < steps; i++) {
        GdkEvent *event = gdk_event_new(GDK_SCROLL);
        event->any.window =
            GDK_WINDOW(g_object_ref(gtk_text_view_get_window(shown.view(), GTK_TEXT_WINDOW_TEXT)));
        event->any.send_event = TRUE;
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        event->scroll.direction = GDK_SCROLL_DOWN;
        gtk_main_do_event(event);
        gdk_event_free(event);
        run_for(30);
    }
}

} // namespace

/* A window narrowed step by step, as a window manager narrows it, then scrolled: each picture
 * takes its size for the new width after the view has laid its line out at that width. That
 * line is laid out again, and the view shows what a window opened at the narrow size shows at
 * the same place. */
TEST(EditorImages, ANarrowedWindowShowsWhatANewOneShows)
{
    TempDir dir;
    const std::string banner = write_picture(dir, "banner.png", 720, 240);
    std::string markdown = "![banner](" + banner + ")\n\n";
    for (int i = 1; i <= 40; i++)
        markdown += "Paragraph " + std::to_string(i) +
                    " has words enough to wrap onto more lines as the window narrows.\n\n";
    ShownView narrowed(600, 700);
    narrowed.show(markdown);
    wait_for_pictures(narrowed);
    for (int width = 580; width >= 360; width -= 20) {
        gtk_window_resize(GTK_WINDOW(narrowed.window), width, 700);
        run_for(20);
    }
    narrowed.wait_for_width(360);
    scroll_wheel_down(narrowed, 5);
    wait_for_pictures(narrowed);
    run_for(300);
    /* Read before the second window covers it. */
    g_autoptr(GdkPixbuf) shown = text_area_pixels(narrowed);

    ShownView fresh(360, 700);
    fresh.show(markdown);
    wait_for_pictures(fresh);
    fresh.scroll_to(gtk_adjustment_get_value(narrowed.vadj()));
    run_for(300);
    ASSERT_EQ(gtk_adjustment_get_value(fresh.vadj()), gtk_adjustment_get_value(narrowed.vadj()));
    EXPECT_EQ(line_tops(narrowed.view()), line_tops(fresh.view()));
    g_autoptr(GdkPixbuf) expected = text_area_pixels(fresh);
    EXPECT_TRUE(same_pixels(shown, expected));
}

TEST(EditorImages, SourcesResolveToLocalPaths)
{
    struct Case {
        const char *document;
        const char *src;
        const char *path; /* nullptr: no local path */
    };
    const Case cases[] = {
        {nullptr, "https://example.org/a.png", nullptr},
        {nullptr, "data:image/png;base64,AAAA", nullptr},
        {nullptr, "file:///pictures/a%20b.png", "/pictures/a b.png"},
        {nullptr, "FILE:///pictures/a.png", nullptr},
        {nullptr, "file:relative.png", nullptr},
        {"/docs/readme.md", "/abs/a.png", "/abs/a.png"},
        {"/docs/readme.md", "img/a.png", "/docs/img/a.png"},
        {"/docs/readme.md", "../a.png", "/docs/../a.png"},
        {"/docs/readme.md", "~/a.png", "/docs/~/a.png"},
        {nullptr, "img/a.png", "img/a.png"},
        {"", "img/a.png", "img/a.png"},
        {nullptr, "", nullptr},
    };
    VeltoApp app{};
    VeltoEditor *editor = velto_editor_new(&app);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        app.current_file_path = const_cast<gchar *>(c.document);
        gchar *path = nullptr;
        EXPECT_EQ(velto_editor_resolve_image_source_path(editor, c.src, &path), c.path != nullptr);
        EXPECT_STREQ(path, c.path);
        g_free(path);
    }
    app.current_file_path = nullptr;
    GtkWidget *widget = editor->text_view;
    velto_editor_free(editor);
    destroy_unpacked(widget);
}

/* A PNG that is all header: it claims a size and holds no pixels, so only the claim decides. */
std::string write_png_claiming(const TempDir &dir, const std::string &name, guint32 width,
                               guint32 height)
{
    return write_png(dir, name, width, height, nullptr);
}

/* A picture is decoded only when its header's size is within what the view will decode, one
 * side at most 16384 pixels and at most 10^8 pixels in all; past that the reader sees the
 * alternative text, however little the file holds. */
TEST(EditorImages, APictureClaimingTooLargeASizeGetsItsLabel)
{
    TempDir dir;
    struct Case {
        const char *alt;
        std::string path;
        bool picture;
    };
    // The limits are met from both sides: 16384 is accepted on either side and 16385 is not, and
    // 10000 by 10001 stays well within the side limit but is 10,000 pixels over 10^8 in total.
    const std::vector<Case> cases = {
        {"widest", write_large_png(dir, "widest.png", 16384, 1), true},
        {"tallest", write_large_png(dir, "tallest.png", 1, 16384), true},
        /* Whole pictures, which would decode: only their size turns them away. */
        {"one too wide", write_large_png(dir, "wide.png", 16385, 1), false},
        {"one too tall", write_large_png(dir, "tall.png", 1, 16385), false},
        {"one row too many", write_large_png(dir, "many.png", 10000, 10001), false},
        /* All header, no pixels: turned away before anything is read. */
        {"no width", write_png_claiming(dir, "empty.png", 0, 10), false},
        {"both sides too long", write_png_claiming(dir, "square.png", 20000, 20000), false},
    };
    std::string markdown;
    // The alternative text is the case's name, so a refused picture can be recognised by its
    // label.
    for (const Case &c : cases)
        markdown += std::string("![") + c.alt + "](" + c.path + ")\n\n";
    ShownView shown;
    shown.show(markdown);
    wait_for_pictures(shown);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alt);
        GtkWidget *widget = image_widget_for(shown.editor->buffer, c.path);
        ASSERT_NE(widget, nullptr);
        if (c.picture) {
            ASSERT_TRUE(GTK_IS_EVENT_BOX(widget));
            EXPECT_NE(shown_pixbuf(widget), nullptr);
            continue;
        }
        ASSERT_TRUE(GTK_IS_LABEL(widget));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget)), c.alt);
    }
}

/* What every image source becomes: a picture, or a dimmed label with the alternative text (the
 * source when there is none). Nothing here may block or exhaust the view. */
TEST(EditorImages, EachSourceGetsAPictureOrALabel)
{
    TempDir dir;
    const std::string picture = write_picture(dir, "pic.png", 40, 20);
    g_mkdir(dir.file("sub").c_str(), 0700);
    write_picture(dir, "sub/rel.png", 30, 10);
    const std::string fifo = dir.file("pipe.png");
    // Opening a pipe for reading blocks until something writes to it, and nothing ever does here;
    // a loader that simply opened it would hang the view.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string too_wide = write_large_png(dir, "wide.png", 16385, 2);
    const std::string too_many = write_large_png(dir, "many.png", 10001, 10000);
    const std::string not_picture = dir.write("text.png", "not a picture");
    /* Its header reads well; its pixels stop half way, and what was read is shown. */
    const std::string whole = read_file(write_picture(dir, "whole.png", 64, 64));
    const std::string truncated = dir.write("truncated.png", whole.substr(0, whole.size() / 2));
    const std::string missing = dir.file("missing.png");

    struct Case {
        std::string src;
        std::string alt;
        const char *label; /* nullptr: a picture */
    };
    // A remote address and an upper-case scheme are not local paths, so they get a label.
    // /dev/zero never ends, so it must be turned away before it is read. The case without
    // alternative text borrows its label from the string "missing", which has to outlive the
    // table.
    const std::vector<Case> cases = {
        {picture, "abs", nullptr},
        {"sub/rel.png", "relative", nullptr},
        {"file://" + picture, "uri", nullptr},
        {"FILE://" + picture, "upper", "upper"},
        {"https://example.org/p.png", "Remote", "Remote"},
        {"https://example.org/q.png", "", "https://example.org/q.png"},
        {missing, "", missing.c_str()},
        {not_picture, "broken", "broken"},
        {truncated, "truncated", nullptr},
        {fifo, "fifo", "fifo"},
        {"/dev/zero", "zero", "zero"},
        {dir.file("sub"), "directory", "directory"},
        {too_wide, "too wide", "too wide"},
        {too_many, "too many", "too many"},
    };
    std::string markdown;
    for (const Case &c : cases)
        markdown += "![" + c.alt + "](" + c.src + ")\n\n";

    ShownView shown;
    // Has to be set before the text is shown, as "sub/rel.png" is resolved against this document's
    // directory during the render. doc.md itself is never created; only its directory counts.
    shown.app.current_file_path = g_strdup(dir.file("doc.md").c_str());
    shown.show(markdown);
    wait_for_pictures(shown);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        GtkWidget *widget = image_widget_for(shown.editor->buffer, c.src);
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(gtk_widget_get_visible(widget));
        if (c.label == nullptr) {
            ASSERT_TRUE(GTK_IS_EVENT_BOX(widget));
            EXPECT_NE(shown_pixbuf(widget), nullptr);
            EXPECT_TRUE(gtk_widget_get_visible(gtk_bin_get_child(GTK_BIN(widget))));
            continue;
        }
        EXPECT_TRUE(GTK_IS_LABEL(widget));
        // Goes on to the next case instead of ending the test, so one wrong widget does not hide
        // the others.
        if (!GTK_IS_LABEL(widget))
            continue;
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget)), c.label);
        EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(widget), "dim-label"));
        EXPECT_EQ(gtk_widget_get_halign(widget), GTK_ALIGN_START);
    }
}

/* However often a file is named, and under whatever spelling of its path, a render decodes it
 * once: every reference shows the same copy. */
TEST(EditorImages, EveryReferenceToAFileSharesOneCopy)
{
    TempDir dir;
    const std::string wide = write_picture(dir, "wide.png", 1600, 400);
    const std::string small = write_picture(dir, "small.png", 40, 30);
    // The directory has to exist, or the system could not resolve the spelling that leads through
    // "sub/..".
    g_mkdir(dir.file("sub").c_str(), 0700);
    const std::vector<std::string> wide_names = {wide, dir.path() + "/./wide.png",
                                                 dir.path() + "/sub/../wide.png",
                                                 "file://" + wide};
    std::string markdown;
    for (int i = 0; i < 30; i++)
        markdown += "![w](" + wide_names[i % wide_names.size()] + ") ![s](" + small + ")\n\n";
    ShownView shown;
    shown.show(markdown);
    wait_for_pictures(shown);

    // Index 0 collects the wide picture and index 1 the small one, told apart by the alternative
    // text because the wide one appears under four different sources.
    std::vector<GdkPixbuf *> originals[2];
    std::vector<GdkPixbuf *> shown_copies[2];
    for (GtkTextChildAnchor *anchor : anchors_with(shown.editor->buffer, "orvane-image-anchor")) {
        auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                                  "orvane-image-widget"));
        ASSERT_TRUE(GTK_IS_EVENT_BOX(widget));
        const int which = g_strcmp0(static_cast<const char *>(g_object_get_data(
                                        G_OBJECT(anchor), ORVANE_IMAGE_ALT_DATA)),
                                    "w") == 0 ? 0 : 1;
        originals[which].push_back(original_pixbuf(widget));
        shown_copies[which].push_back(shown_pixbuf(widget));
    }
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        ASSERT_EQ(originals[which].size(), 30u);
        EXPECT_NE(originals[which][0], nullptr);
        // Compares pointers, not pixels: all 30 references have to hold the same object as the
        // first.
        EXPECT_EQ(std::count(originals[which].begin(), originals[which].end(), originals[which][0]),
                  30);
        EXPECT_EQ(std::count(shown_copies[which].begin(), shown_copies[which].end(),
                             shown_copies[which][0]),
                  30);
    }
    // A view of 600 leaves 600 - 32 - 24 = 544 pixels, and 400 scaled by the same 544 / 1600 is
    // 136. The small picture fits as it is, so its shown copy is the original itself.
    expect_size(shown_copies[0][0], 544, 136);
    expect_size(originals[0][0], 1600, 400);
    EXPECT_EQ(shown_copies[1][0], originals[1][0]);
}

/* The decoded pictures of one render share one budget, taken in the order the document names
 * them; a file named again costs nothing more, and what no longer fits gets its label. */
TEST(EditorImages, PicturesShareOneMemoryBudget)
{
    TempDir dir;
    /* Each takes three fifths of the budget once decoded, at four bytes a pixel. */
    const auto side = static_cast<guint32>(std::sqrt(kPictureBudgetBytes * 0.6 / 4));
    const std::string first = write_large_png(dir, "first.png", side, side);
    const std::string second = write_large_png(dir, "second.png", side, side);
    const std::string small = write_picture(dir, "small.png", 30, 20);
    const std::string huge = write_large_png(dir, "huge.png", 10000, 10000);
    struct Case {
        std::string src;
        bool picture;
    };
    // The first picture takes 0.6 of the budget, so the second would bring it to 1.2 and is
    // refused. The repeated first costs nothing, and the small one still fits, so a refusal does
    // not end the loading. The huge one has exactly 10^8 pixels, which the size limit allows; its
    // 400 million bytes are what the budget turns away.
    const std::vector<Case> cases = {
        {first, true}, {second, false}, {first, true}, {small, true}, {huge, false},
    };
    std::string markdown;
    for (std::size_t i = 0; i < cases.size(); i++)
        markdown += "![" + std::to_string(i) + "](" + cases[i].src + ")\n\n";
    ShownView shown;
    shown.show(markdown);
    wait_for_pictures(shown);
    // Looked up by position, since the first picture's source occurs twice and a search by source
    // would find only one of them.
    const auto anchors = anchors_with(shown.editor->buffer, "orvane-image-anchor");
    ASSERT_EQ(anchors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        auto *widget = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchors[i]),
                                                                  "orvane-image-widget"));
        if (cases[i].picture) {
            ASSERT_TRUE(GTK_IS_EVENT_BOX(widget));
            EXPECT_NE(shown_pixbuf(widget), nullptr);
        } else {
            ASSERT_TRUE(GTK_IS_LABEL(widget));
            EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget)), std::to_string(i));
        }
    }
}

/* The size of a picture is known from its header: its widget has its final size as soon as the
 * render is done, and the picture comes into it once decoded, off the main thread. A picture
 * that scales (SVG) is drawn no larger than a bounded size, so drawing it is bounded too. */
TEST(EditorImages, WidgetsHaveTheirSizeBeforeTheirPicturesAreDecoded)
{
    TempDir dir;
    const std::string wide = write_picture(dir, "wide.png", 1200, 300);
    const std::string svg = dir.write(
        "blur.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='16000' height='6000'>"
                    "<filter id='b'><feGaussianBlur stdDeviation='400'/></filter>"
                    "<rect width='16000' height='6000' fill='#36c' filter='url(#b)'/></svg>");
    const std::string tall = dir.write(
        "tall.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='8000'>"
                    "<rect width='100' height='8000' fill='#c63'/></svg>");
    struct Case {
        std::string src;
        int width, height;           /* shown in a 600-pixel view */
        int decoded_w, decoded_h;
    };
    const Case cases[] = {
        {wide, 544, 136, 1200, 300},
        {svg, 544, 204, 2048, 768},
        {tall, 26, 2048, 26, 2048},
    };
    std::string markdown;
    for (const Case &c : cases)
        markdown += "![p](" + c.src + ")\n\n";
    ShownView shown;
    velto_editor_set_content(shown.editor, markdown.c_str());
    /* A slow build may place the widgets over several slices; each is looked at after every
     * one, and the size it had when first seen without its picture is the one checked. */
    std::vector<std::optional<std::pair<gint, gint>>> size_while_empty(std::size(cases));
    ASSERT_TRUE(run_until([&] {
        for (std::size_t i = 0; i < std::size(cases); i++) {
            GtkWidget *widget = image_widget_for(shown.editor->buffer, cases[i].src);
            if (size_while_empty[i] || !GTK_IS_EVENT_BOX(widget) || shown_pixbuf(widget) != nullptr)
                continue;
            auto *image = static_cast<GtkWidget *>(
                g_object_get_data(G_OBJECT(widget), "orvane-image-widget-child"));
            gint width = 0;
            gint height = 0;
            gtk_widget_get_size_request(image, &width, &height);
            size_while_empty[i] = std::pair{width, height};
        }
        return shown.editor->markdown_idle_id == 0 &&
               !velto_editor_widget_placement_pending(shown.editor);
    }));
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].src);
        EXPECT_TRUE(GTK_IS_EVENT_BOX(image_widget_for(shown.editor->buffer, cases[i].src)));
        EXPECT_EQ(size_while_empty[i], std::pair(cases[i].width, cases[i].height));
    }
    wait_for_pictures(shown);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        GtkWidget *widget = image_widget_for(shown.editor->buffer, c.src);
        expect_size(shown_pixbuf(widget), c.width, c.height);
        expect_size(original_pixbuf(widget), c.decoded_w, c.decoded_h);
    }
}

/* Decodes still running when their render is replaced, or when the view or its record goes,
 * end without touching what is gone; the next render shows its own pictures. */
TEST(EditorImages, DecodesInFlightOutliveNothing)
{
    TempDir dir;
    const std::string big = write_large_png(dir, "big.png", 6000, 6000);
    const std::string small = write_picture(dir, "small.png", 20, 10);
    const std::string doc = "![big](" + big + ")\n\n![small](" + small + ")\n";
    struct Case {
        const char *what;
        std::function<void(ShownView &)> end;
    };
    const Case cases[] = {
        {"render replaced",
         [&](ShownView &shown) {
             velto_editor_set_content(shown.editor, ("![small](" + small + ")\n").c_str());
             ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
             wait_for_pictures(shown);
             EXPECT_NE(shown_pixbuf(image_widget_for(shown.editor->buffer, small)), nullptr);
         }},
        {"view destroyed",
         [](ShownView &shown) {
             ASSERT_TRUE(run_until([&] { return !velto_editor_layout_is_paced(shown.editor); }));
             ASSERT_TRUE(velto_editor_pictures_pending(shown.editor));
             gtk_widget_destroy(shown.window);
         }},
        {"record freed first",
         [](ShownView &shown) {
             velto_editor_free(shown.editor);
             shown.editor = nullptr;
             gtk_window_resize(GTK_WINDOW(shown.window), 300, 400);
             run_for(300);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture errors;
        {
            ShownView shown;
            velto_editor_set_content(shown.editor, doc.c_str());
            ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
            ASSERT_TRUE(velto_editor_pictures_pending(shown.editor));
            c.end(shown);
        }
        /* The cancelled decode's result comes back and is let go. */
        run_for(1000);
        EXPECT_EQ(errors.text(), "");
    }
}

TEST(EditorImages, RelativeSourceWithoutDocumentUsesTheWorkingDirectory)
{
    TempDir dir;
    write_picture(dir, "here.png", 20, 20);
    // The working directory belongs to the whole process, so it has to be put back for the tests
    // that follow. The inner block ends the view before that happens.
    g_autofree gchar *saved = g_get_current_dir();
    ASSERT_EQ(g_chdir(dir.path().c_str()), 0);
    {
        ShownView shown;
        shown.show("![here](here.png)\n");
        wait_for_pictures(shown);
        EXPECT_TRUE(GTK_IS_EVENT_BOX(image_widget_for(shown.editor->buffer, "here.png")));
    }
    ASSERT_EQ(g_chdir(saved), 0);
}

TEST(EditorImages, EveryRenderPlacesOneWidgetPerAnchor)
{
    TempDir dir;
    const std::string picture = write_picture(dir, "pic.png", 50, 50);
    ShownView shown;
    shown.show("![a](" + picture + ")\n\n| h |\n|---|\n| c |\n\n![b](https://x/b.png)\n");
    for (int render = 0; render < 3; render++) {
        SCOPED_TRACE(render);
        if (render > 0) {
            velto_editor_refresh(shown.editor);
            shown.settle();
        }
        GtkTextBuffer *buffer = shown.editor->buffer;
        const auto images = anchors_with(buffer, "orvane-image-anchor");
        const auto tables = anchors_with(buffer, "orvane-table-anchor");
        ASSERT_EQ(images.size(), 2u);
        ASSERT_EQ(tables.size(), 1u);
        std::vector<GtkTextChildAnchor *> all = images;
        all.insert(all.end(), tables.begin(), tables.end());
        for (GtkTextChildAnchor *anchor : all) {
            GList *widgets = gtk_text_child_anchor_get_widgets(anchor);
            EXPECT_EQ(g_list_length(widgets), 1u);
            g_list_free(widgets);
        }
        GtkWidget *table = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(tables[0]),
                                                                      "orvane-table-widget"));
        EXPECT_TRUE(GTK_IS_WIDGET(table) && gtk_widget_get_visible(table));
        /* Widgets of earlier renders are gone with their anchors. */
        GList *children = gtk_container_get_children(GTK_CONTAINER(shown.editor->text_view));
        EXPECT_EQ(g_list_length(children), 3u);
        g_list_free(children);
    }
}

/* GtkTextView moves anchored children on every scroll by handing them their own allocation
 * again; a table must come out of that the size it went in, or it shrinks at each step. */
TEST(EditorImages, TablesKeepTheirSizeWhileScrolling)
{
    ShownView shown;
    shown.show("| head | other |\n|---|---|\n| cell | cell |\n\n" + paragraphs(200));
    const auto tables = anchors_with(shown.editor->buffer, "orvane-table-anchor");
    ASSERT_EQ(tables.size(), 1u);
    auto *table = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(tables[0]),
                                                             "orvane-table-widget"));
    ASSERT_TRUE(GTK_IS_WIDGET(table));
    const gint width = gtk_widget_get_allocated_width(table);
    const gint height = gtk_widget_get_allocated_height(table);
    ASSERT_GT(width, 0);
    for (int step = 1; step <= 4; step++) {
        SCOPED_TRACE(step);
        // Set directly, without scroll_to(): its settling could give the table a fresh layout and
        // so hide a size that the scroll itself had spoiled.
        gtk_adjustment_set_value(shown.vadj(), 3.0 * step);
        EXPECT_EQ(gtk_widget_get_allocated_width(table), width);
        EXPECT_EQ(gtk_widget_get_allocated_height(table), height);
    }
}

/* A reload scrolls a view whose new tables are not laid out yet. */
TEST(EditorImages, ReloadOfAScrolledViewWithTablesWarnsOfNothing)
{
    std::string doc;
    for (int i = 0; i < 40; i++)
        doc += paragraphs(5) + "| head | other |\n|---|---|\n| cell | cell |\n\n";
    ShownView shown;
    shown.show(doc);
    // The middle of the range, with tables both above and below, so that the reload has to restore
    // a position among widgets that are new.
    shown.scroll_to((gtk_adjustment_get_upper(shown.vadj()) -
                     gtk_adjustment_get_page_size(shown.vadj())) / 2.0);
    // The capture starts only now, so it covers the reload and not the first display.
    StderrCapture capture;
    velto_editor_reload_content(shown.editor, (doc + "One more paragraph.\n").c_str());
    shown.settle();
    EXPECT_EQ(capture.text(), "");
}

/* ---- Pacing the layout around embedded widgets ---- */

namespace {

/* Each table whose widget or whose place in the text lies on screen, checked in every frame:
 * the widget must be where its anchor is. */
struct AnchorCheck {
    GtkTextView *view;
    std::vector<GtkTextChildAnchor *> tables;
    // Counts draws, while the next field counts tables: one table out of place in two frames adds
    // 2 to it.
    int frames = 0;
    int misplaced = 0;
};

// Connected to run after the view's own drawing, so it sees the positions that were just painted.
// It returns FALSE to let the "draw" emission go on.
gboolean check_anchors(GtkWidget *, cairo_t *, gpointer data)
{
    auto *check = static_cast<AnchorCheck *>(data);
    check->frames++;
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(check->view, &visible);
    GtkTextBuffer *buffer = gtk_text_view_get_buffer(check->view);
    for (GtkTextChildAnchor *anchor : check->tables) {
        auto *table = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(anchor),
                                                                 "orvane-table-widget"));
        /* Not placed yet: its place in the text is an empty character until then. */
        if (table == nullptr)
            continue;
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_child_anchor(buffer, &at, anchor);
        GdkRectangle place;
        gtk_text_view_get_iter_location(check->view, &at, &place);
        GtkAllocation shown;
        gtk_widget_get_allocation(table, &shown);
        gint x = 0;
        gint y = 0;
        gtk_text_view_buffer_to_window_coords(check->view, GTK_TEXT_WINDOW_TEXT, place.x, place.y,
                                              &x, &y);
        // Only the size of the visible rectangle is used. Allocations are relative to the text
        // window, so the visible part starts at 0, 0 there.
        const GdkRectangle window = {0, 0, visible.width, visible.height};
        const GdkRectangle expected = {x, y, shown.width, shown.height};
        // A table is skipped only when both its widget and its anchor's place are off screen. One
        // that is drawn in view while its anchor is elsewhere, or missing from where its anchor
        // is, still counts.
        if (!gdk_rectangle_intersect(&shown, &window, nullptr) &&
            !gdk_rectangle_intersect(&expected, &window, nullptr))
            continue;
        if (shown.x != x || shown.y != y)
            check->misplaced++;
    }
    return FALSE;
}

} // namespace

/* Many tables: the layout takes many frames, and GTK's own work on each of its steps is held
 * back. Every table on screen sits at its anchor in every frame, before and after a scroll, and
 * the view keeps its focus and its accessible object through the render. */
TEST(EditorPacing, WidgetsSitAtTheirAnchorsInEveryFrame)
{
    std::string doc;
    for (int i = 0; i < 300; i++)
        doc += "Text before table " + std::to_string(i) + ".\n\n| a | b |\n|---|---|\n| " +
               std::to_string(i) + " | cell |\n\n";
    ShownView shown;
    shown.show(paragraphs(3));
    gtk_widget_grab_focus(shown.editor->text_view);
    AtkObject *accessible = gtk_widget_get_accessible(shown.editor->text_view);

    velto_editor_set_content(shown.editor, doc.c_str());
    ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
    EXPECT_TRUE(velto_editor_layout_is_paced(shown.editor)) << "the text layout was not found";
    AnchorCheck check{shown.view(), anchors_with(shown.editor->buffer, "orvane-table-anchor")};
    ASSERT_EQ(check.tables.size(), 300u);
    g_signal_connect_after(shown.editor->text_view, "draw", G_CALLBACK(check_anchors), &check);
    ASSERT_TRUE(run_until([&] { return check.frames > 0; }));
    /* Half way down while the layout is still going on, then to the end of it. */
    gtk_adjustment_set_value(shown.vadj(), gtk_adjustment_get_upper(shown.vadj()) / 2.0);
    ASSERT_TRUE(run_until([&] { return !velto_editor_layout_is_paced(shown.editor); }, 60000));
    shown.settle();
    gtk_widget_queue_draw(shown.editor->text_view);
    const int frames = check.frames;
    ASSERT_TRUE(run_until([&] { return check.frames > frames; }));
    g_signal_handlers_disconnect_by_data(shown.editor->text_view, &check);

    EXPECT_GT(check.frames, 2);
    EXPECT_EQ(check.misplaced, 0);
    for (GtkTextChildAnchor *anchor : check.tables)
        EXPECT_NE(g_object_get_data(G_OBJECT(anchor), "orvane-table-widget"), nullptr);
    EXPECT_TRUE(gtk_widget_is_focus(shown.editor->text_view));
    EXPECT_EQ(gtk_widget_get_accessible(shown.editor->text_view), accessible);
}

/* A render places the widgets around the reader at once and the rest in later slices; it counts
 * as done, for the view's owner, once the last one is in. What replaces it or tears the view
 * down meanwhile leaves nothing behind. */
TEST(EditorPacing, WidgetsBeyondTheFirstScreenArriveInSlices)
{
    std::string doc;
    for (int i = 0; i < 2000; i++)
        doc += "| a | b | c | d |\n|---|---|---|---|\n| " + std::to_string(i) +
               " | cell | cell | cell |\n\n";
    // One round replaces the document while widgets are still missing, the other destroys the view
    // at the same point.
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "view destroyed meanwhile" : "replaced meanwhile");
        auto shown = std::make_unique<ShownView>();
        int rendered = 0;
        velto_editor_set_rendered_callback(
            shown->editor, +[](VeltoEditor *, gpointer count) { ++*static_cast<int *>(count); },
            &rendered);
        velto_editor_set_content(shown->editor, doc.c_str());
        // The text is complete here with all its anchors, but not the widgets: the first table has
        // one and the last does not, so the callback must not have been called yet.
        ASSERT_TRUE(run_until([&] { return shown->editor->markdown_idle_id == 0; }));
        const auto tables = anchors_with(shown->editor->buffer, "orvane-table-anchor");
        ASSERT_EQ(tables.size(), 2000u);
        EXPECT_NE(g_object_get_data(G_OBJECT(tables.front()), "orvane-table-widget"), nullptr);
        EXPECT_EQ(g_object_get_data(G_OBJECT(tables.back()), "orvane-table-widget"), nullptr);
        EXPECT_EQ(rendered, 0);

        if (destroy) {
            gtk_widget_destroy(shown->window);
            // Gives the remaining slices time to run if one was left scheduled; the callback would
            // then report a render of a view that is gone.
            run_for(200);
            EXPECT_EQ(rendered, 0);
            continue;
        }
        velto_editor_set_content(shown->editor, "| x |\n|---|\n| y |\n");
        shown->settle();
        // One call for two renders: the replaced one never finished, so it is not reported.
        EXPECT_EQ(rendered, 1);
        const auto now = anchors_with(shown->editor->buffer, "orvane-table-anchor");
        ASSERT_EQ(now.size(), 1u);
        EXPECT_NE(g_object_get_data(G_OBJECT(now[0]), "orvane-table-widget"), nullptr);
    }
}

/* Widgets arrive hidden and are shown a slice at a time; pictures take their size only as
 * their slice places them. Every one, from the first screen to the last slice, ends up shown,
 * pictures at their size and tables at theirs. */
TEST(EditorPacing, EveryWidgetOfEverySliceIsShownAtItsSize)
{
    TempDir dir;
    const std::string picture = write_picture(dir, "small.png", 40, 30);
    std::string doc;
    for (int i = 0; i < 300; i++)
        doc += "Paragraph " + std::to_string(i) + " says enough to push the next ones further "
               "down the document.\n\n![p](" + picture + ")\n\n| a | b |\n|---|---|\n| c | d |\n\n";
    ShownView shown;
    velto_editor_set_content(shown.editor, doc.c_str());
    ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
    const auto pictures = anchors_with(shown.editor->buffer, "orvane-image-anchor");
    const auto tables = anchors_with(shown.editor->buffer, "orvane-table-anchor");
    ASSERT_EQ(pictures.size(), 300u);
    ASSERT_EQ(tables.size(), 300u);
    EXPECT_EQ(g_object_get_data(G_OBJECT(tables.back()), "orvane-table-widget"), nullptr)
        << "everything was placed with the render: no slice was tested";
    wait_for_pictures(shown);

    for (const auto &[anchors, key] : {std::pair{&pictures, "orvane-image-widget"},
                                       std::pair{&tables, "orvane-table-widget"}}) {
        for (std::size_t i = 0; i < anchors->size(); i++) {
            SCOPED_TRACE(std::string(key) + " " + std::to_string(i));
            auto *widget = static_cast<GtkWidget *>(
                g_object_get_data(G_OBJECT((*anchors)[i]), key));
            ASSERT_NE(widget, nullptr);
            EXPECT_TRUE(gtk_widget_get_mapped(widget));
            GtkRequisition natural;
            gtk_widget_get_preferred_size(widget, nullptr, &natural);
            EXPECT_EQ(gtk_widget_get_allocated_width(widget), natural.width);
            EXPECT_EQ(gtk_widget_get_allocated_height(widget), natural.height);
            if (key == std::string("orvane-image-widget")) {
                EXPECT_EQ(natural.width, 40);
                EXPECT_EQ(natural.height, 30);
            }
        }
    }
}

/* The pacing reaches GTK's text layout through names internal to GTK; if this GTK no longer has
 * them, the pacing has switched itself off, and this says so. */
TEST(EditorPacing, TheTextLayoutIsFound)
{
    ShownView shown;
    shown.show("| a |\n|---|\n| b |\n");
    const auto tables = anchors_with(shown.editor->buffer, "orvane-table-anchor");
    ASSERT_EQ(tables.size(), 1u);
    auto *table = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(tables[0]),
                                                             "orvane-table-widget"));
    GObject *layout = velto_editor_find_text_layout(table);
    ASSERT_NE(layout, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(layout), "GtkTextLayout");
    const guint changed = g_signal_lookup("changed", G_OBJECT_TYPE(layout));
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    EXPECT_NE(g_signal_handler_find(layout, match, changed, 0, nullptr, nullptr,
                                    shown.editor->text_view),
              0u);
    GtkWidget *label = gtk_label_new("not anchored");
    g_object_ref_sink(label);
    EXPECT_EQ(velto_editor_find_text_layout(label), nullptr);
    g_object_unref(label);
}

namespace {

// Gathers the windows at every depth below the one given, without that window itself. The list
// returned by GDK is the caller's to free, the windows are not.
void collect_windows(GdkWindow *window, std::vector<GdkWindow *> *windows)
{
    GList *children = gdk_window_get_children(window);
    for (GList *child = children; child != nullptr; child = child->next) {
        windows->push_back(GDK_WINDOW(child->data));
        collect_windows(GDK_WINDOW(child->data), windows);
    }
    g_list_free(children);
}

/* How many of the embedded widgets' windows GDK has hooked to the display, out of how many. */
std::pair<size_t, size_t> embedded_windows_hooked(ShownView &shown)
{
    std::vector<GdkWindow *> windows;
    collect_windows(gtk_text_view_get_window(shown.view(), GTK_TEXT_WINDOW_TEXT), &windows);
    GdkDisplay *display = gtk_widget_get_display(shown.editor->text_view);
    const guint seat_removed = g_signal_lookup("seat-removed", GDK_TYPE_DISPLAY);
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    size_t hooked = 0;
    // Each window adds 1 if the display has a "seat-removed" handler with that window as its data,
    // and 0 otherwise.
    for (GdkWindow *window : windows)
        hooked += g_signal_handler_find(display, match, seat_removed, 0, nullptr, nullptr,
                                        window) != 0;
    return {hooked, windows.size()};
}

} // namespace

/* Old widgets' windows are taken off the display's list before they go, so that thousands go
 * fast; the windows that stay must keep their place on it, or a removed seat would leave them
 * pointing at its devices. Fails too if GDK stops hooking its windows there: the shortcut is
 * then of no use. */
TEST(EditorWidgets, LiveWindowsStayHookedToTheDisplay)
{
    ShownView shown;
    const std::string table = "| a | b |\n|---|---|\n| c | d |\n\n";
    shown.show(table + "text\n\n" + table);
    const auto [first_hooked, first_windows] = embedded_windows_hooked(shown);
    EXPECT_GE(first_windows, 2u); /* a pane for each table; its cells have none */
    EXPECT_EQ(first_hooked, first_windows);

    // Replaces two tables by three. The windows of the old ones are taken off the display's list
    // in bulk, and the new ones must not be taken off with them.
    shown.show(table + "other text\n\n" + table + table);
    const auto [hooked, windows] = embedded_windows_hooked(shown);
    EXPECT_GE(windows, 3u);
    EXPECT_EQ(hooked, windows);

    // Unrealizing destroys the windows while the widgets stay, and showing the window creates them
    // again. The new windows have to be hooked anew, in the same number as before.
    gtk_widget_hide(shown.window);
    gtk_widget_unrealize(shown.window);
    gtk_widget_show(shown.window);
    shown.wait_for_width(600);
    shown.settle();
    const auto [shown_again_hooked, shown_again] = embedded_windows_hooked(shown);
    EXPECT_EQ(shown_again, windows);
    EXPECT_EQ(shown_again_hooked, shown_again);
}

/* ---- The reader's place across a reload ---- */

namespace {

// Notes which place is at the top of the view in the frame just drawn, and returns FALSE so that
// drawing goes on.
gboolean record_place(GtkWidget *widget, cairo_t *, gpointer data)
{
    auto *frames = static_cast<std::vector<VeltoTopPlace> *>(data);
    frames->push_back(velto_editor_top_place(GTK_TEXT_VIEW(widget)));
    return FALSE;
}

/* Paragraphs of one length, so that the same offset in two of these documents falls at the
 * same point of a line. */
std::string even_paragraphs(int first, int count)
{
    // Five digits give every line the same 15 characters, so even_paragraphs(400, n) has its line
    // breaks at the same offsets as even_paragraphs(0, n).
    std::string text;
    for (int i = first; i < first + count; i++) {
        g_autofree gchar *line = g_strdup_printf("Paragraph %05d\n\n", i);
        text += line;
    }
    return text;
}

} // namespace

/* GTK lays a long refilled text out over many frames, from the top down, while the scroll
 * range grows; every one of those frames shows the place the reader was reading. */
TEST(EditorPlace, ReloadShowsTheReadersPlaceInEveryFrame)
{
    TempDir dir;
    // A picture and a table above the reader, present in both texts, so that the place has to hold
    // while widgets above it receive their sizes.
    const std::string above = "![wide](" + write_picture(dir, "wide.png", 900, 300) +
                              ")\n\n| head | other |\n|---|---|\n| cell | cell |\n\n";
    struct Case {
        const char *name;
        int first_after; /* the first paragraph of the new text */
    };
    // In the second case 400 paragraphs disappear from the top. What is kept is the offset in the
    // text, so the reader ends at the same offset and height, although another paragraph stands
    // there.
    for (const Case &c : {Case{"text appended", 0}, Case{"text above removed", 400}}) {
        SCOPED_TRACE(c.name);
        ShownView shown;
        shown.show(above + even_paragraphs(0, 4000));
        shown.scroll_to(gtk_adjustment_get_upper(shown.vadj()) / 2.0 + 7.0);
        const double saved = gtk_adjustment_get_value(shown.vadj());
        const VeltoTopPlace before = velto_editor_top_place(shown.view());

        const std::string next = above + even_paragraphs(c.first_after, 4000 - c.first_after) +
                                 "One more paragraph.\n";
        velto_editor_reload_content(shown.editor, next.c_str());
        // The handler can only be connected now: the frames of interest begin with the new text,
        // and a frame of the old one would prove nothing.
        ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
        std::vector<VeltoTopPlace> frames;
        g_signal_connect_after(shown.editor->text_view, "draw", G_CALLBACK(record_place),
                               &frames);
        ASSERT_TRUE(run_until([&] { return shown.editor->scroll_restore_id == 0; }, 60000));
        // The vector is local to this round of the loop, so the handler must not outlive it.
        g_signal_handlers_disconnect_by_data(shown.editor->text_view, &frames);

        EXPECT_GE(frames.size(), 2u) << "the layout took several frames";
        for (std::size_t i = 0; i < frames.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].offset, before.offset);
            EXPECT_NEAR(frames[i].into_line, before.into_line, 2.0);
        }
        EXPECT_NEAR(gtk_adjustment_get_value(shown.vadj()), saved, 2.0);
    }
}

/* A reader at the very end of a growing document sees what is added, like `tail -f`; one line
 * above the end the place is kept, and a document that fits the view keeps its top. */
TEST(EditorPlace, AReaderAtTheEndFollowsAGrowingDocument)
{
    ShownView shown;
    std::string text = even_paragraphs(0, 200);
    shown.show(text);
    // A function and not a value, because the bottom moves with each reload and has to be read
    // again.
    const auto bottom = [&] {
        return gtk_adjustment_get_upper(shown.vadj()) - gtk_adjustment_get_page_size(shown.vadj());
    };
    shown.scroll_to(bottom());
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        // The numbering continues without a gap: round 0 adds 200 to 202 and round 1 adds 203 to
        // 205.
        text += even_paragraphs(200 + 3 * i, 3);
        const double before = gtk_adjustment_get_value(shown.vadj());
        velto_editor_reload_content(shown.editor, text.c_str());
        shown.settle();
        EXPECT_NEAR(gtk_adjustment_get_value(shown.vadj()), bottom(), 1.0);
        // The bottom also has to have moved. Otherwise a view that had ignored the new text would
        // satisfy the line above.
        EXPECT_GT(gtk_adjustment_get_value(shown.vadj()), before + 20.0);
    }

    shown.scroll_to(bottom() - 60.0);
    const double kept = gtk_adjustment_get_value(shown.vadj());
    velto_editor_reload_content(shown.editor, (text + even_paragraphs(900, 3)).c_str());
    shown.settle();
    EXPECT_NEAR(gtk_adjustment_get_value(shown.vadj()), kept, 2.0);

    // With three paragraphs there is nothing to scroll, so 0 is the top and the bottom at once. It
    // has to count as the top, or opening a short file that then grows would throw the reader to
    // its end.
    shown.show(even_paragraphs(0, 3));
    velto_editor_reload_content(shown.editor, even_paragraphs(0, 200).c_str());
    shown.settle();
    EXPECT_NEAR(gtk_adjustment_get_value(shown.vadj()), 0.0, 1.0);
}

/* Once the reader scrolls, the place is theirs: the layout and the restore leave it alone. */
TEST(EditorPlace, TheReadersOwnScrollEndsTheKeeping)
{
    ShownView shown;
    shown.show(even_paragraphs(0, 4000));
    shown.scroll_to(gtk_adjustment_get_upper(shown.vadj()) / 2.0);
    const double saved = gtk_adjustment_get_value(shown.vadj());
    velto_editor_reload_content(shown.editor, even_paragraphs(0, 4001).c_str());
    // Stops between the render and the end of the restore, the span in which the reader's scroll
    // has to win.
    ASSERT_TRUE(run_until([&] { return shown.editor->markdown_idle_id == 0; }));
    ASSERT_NE(shown.editor->scroll_restore_id, 0u);

    GdkWindow *text = gtk_text_view_get_window(shown.view(), GTK_TEXT_WINDOW_TEXT);
    GdkEvent *event = gdk_event_new(GDK_SCROLL);
    // gdk_event_free drops a reference to the window, so the event needs one of its own.
    event->any.window = GDK_WINDOW(g_object_ref(text));
    event->any.send_event = TRUE;
    GdkSeat *seat = gdk_display_get_default_seat(gdk_display_get_default());
    // GTK looks up the event's device while handling it, and an event made by hand has none until
    // it is set.
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    event->scroll.direction = GDK_SCROLL_UP;
    // Takes the event through GTK's normal dispatch, as if it came from the display, and returns
    // when it has been handled. The next check can therefore follow without running the loop.
    gtk_main_do_event(event);
    gdk_event_free(event);

    EXPECT_EQ(shown.editor->scroll_restore_id, 0u);
    shown.settle();
    // The scroll went upwards, so the value has to be below the saved one; a restore still at work
    // would have put it back.
    EXPECT_LT(gtk_adjustment_get_value(shown.vadj()), saved - 2.0);
}

/* While GTK lays out the new text of a reload, the view's own work over the embedded widgets
 * is held back; every frame drawn meanwhile still shows each table where its anchor is, never
 * where the old text had it or in a corner before its line was laid out. */
TEST(EditorPacing, EveryFrameOfAReloadShowsEachTableAtItsAnchor)
{
    std::string document;
    for (int i = 0; i < 400; i++)
        document += "Paragraph " + std::to_string(i) +
                    " has a few words before its table.\n\n| a | b |\n|---|---|\n| " +
                    std::to_string(i) + " | x |\n\n";
    ShownView shown(800, 700);
    shown.show(document);
    shown.scroll_to(gtk_adjustment_get_upper(shown.vadj()) / 2.0);

    struct Frames {
        ShownView *shown;
        int drawn = 0;
        std::vector<std::string> misplaced;
    } frames{&shown, 0, {}};
    const auto check = +[](GtkWidget *, cairo_t *, Frames *f) -> gboolean {
        f->drawn++;
        GtkTextView *view = f->shown->view();
        const int height = gtk_widget_get_allocated_height(f->shown->editor->text_view);
        for (const EmbeddedAnchor &embedded :
             velto_editor_find_child_anchors(f->shown->editor->buffer)) {
            auto *table = static_cast<GtkWidget *>(
                g_object_get_data(G_OBJECT(embedded.anchor), ORVANE_TABLE_WIDGET_DATA));
            if (table == nullptr || !gtk_widget_is_drawable(table))
                continue;
            /* Read first: asking for the anchor's place may move the table there. */
            GtkAllocation drawn;
            gtk_widget_get_allocation(table, &drawn);
            if (drawn.y + drawn.height <= 0 || drawn.y >= height)
                continue;
            GtkTextIter at;
            gtk_text_buffer_get_iter_at_child_anchor(f->shown->editor->buffer, &at,
                                                     embedded.anchor);
            GdkRectangle location;
            gtk_text_view_get_iter_location(view, &at, &location);
            gint x = 0;
            gint y = 0;
            gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, location.x,
                                                  location.y, &x, &y);
            if (x != drawn.x || y != drawn.y)
                f->misplaced.push_back("frame " + std::to_string(f->drawn) + ": drawn at " +
                                       std::to_string(drawn.x) + "," + std::to_string(drawn.y) +
                                       ", anchor at " + std::to_string(x) + "," +
                                       std::to_string(y));
        }
        return FALSE;
    };
    const gulong handler =
        g_signal_connect(shown.editor->text_view, "draw", G_CALLBACK(check), &frames);
    std::string edited = document;
    edited.insert(edited.size() / 2, "\n\nAn edited paragraph.\n\n");
    velto_editor_reload_content(shown.editor, edited.c_str());
    shown.settle();
    g_signal_handler_disconnect(shown.editor->text_view, handler);
    EXPECT_GT(frames.drawn, 0);
    EXPECT_EQ(frames.misplaced, std::vector<std::string>{});
}

/* ---- What a reload changed ---- */

namespace {

/* The text of every buffer line that carries the change tint, in order. */
std::vector<std::string> tinted_lines(GtkTextBuffer *buffer)
{
    // A tag table without this tag means that no line has been marked, which gives an empty list
    // and not a failure.
    GtkTextTag *tint =
        gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "orvane_changed");
    std::vector<std::string> lines;
    if (tint == nullptr)
        return lines;
    for (gint line = 0; line < gtk_text_buffer_get_line_count(buffer); line++) {
        GtkTextIter start;
        gtk_text_buffer_get_iter_at_line(buffer, &start, line);
        // Looks only at the beginning of the line, which is enough because whole blocks are
        // tinted.
        if (!gtk_text_iter_has_tag(&start, tint))
            continue;
        GtkTextIter end = start;
        // On an empty line the iterator already stands at the end, and moving it on would take it
        // to the end of the next line.
        if (!gtk_text_iter_ends_line(&end))
            gtk_text_iter_forward_to_line_end(&end);
        // A slice keeps the character that stands for an embedded widget, whereas plain text would
        // leave it out; the expected table line starts with it.
        g_autofree gchar *text = gtk_text_iter_get_slice(&start, &end);
        lines.emplace_back(text);
    }
    return lines;
}

} // namespace

/* A reload marks what it changed, block by block, and nothing else. */
TEST(EditorChanges, AReloadTintsWhatItChanged)
{
    const std::string base = "# Title\n\nFirst paragraph.\n\n- one\n- two\n\n"
                             "| a | b |\n|---|---|\n| x | y |\n\nLast paragraph.\n";
    struct Case {
        const char *name;
        std::string after;
        std::vector<std::string> tinted;
        std::vector<gint> deleted_above;
    };
    const std::string table_line = "\xEF\xBF\xBC" "a b x z";
    const Case cases[] = {
        {"paragraph edited", "# Title\n\nFirst paragraph, edited.\n\n- one\n- two\n\n"
                             "| a | b |\n|---|---|\n| x | y |\n\nLast paragraph.\n",
         {"First paragraph, edited."}, {}},
        {"list item inserted", "# Title\n\nFirst paragraph.\n\n- one\n- one and a half\n- two\n\n"
                               "| a | b |\n|---|---|\n| x | y |\n\nLast paragraph.\n",
         {"• one and a half"}, {}},
        {"table cell changed", "# Title\n\nFirst paragraph.\n\n- one\n- two\n\n"
                               "| a | b |\n|---|---|\n| x | z |\n\nLast paragraph.\n",
         {table_line}, {}},
        {"heading changed", "# Another title\n\nFirst paragraph.\n\n- one\n- two\n\n"
                            "| a | b |\n|---|---|\n| x | y |\n\nLast paragraph.\n",
         {"Another title"}, {}},
        {"paragraph deleted", "# Title\n\n- one\n- two\n\n"
                              "| a | b |\n|---|---|\n| x | y |\n\nLast paragraph.\n",
         {}, {2}},
        {"unchanged", base, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShownView shown;
        shown.show(base);
        velto_editor_reload_content(shown.editor, c.after.c_str());
        shown.settle();
        EXPECT_EQ(tinted_lines(shown.editor->buffer), c.tinted);
        EXPECT_EQ(velto_editor_deletion_lines(shown.editor), c.deleted_above);
        EXPECT_EQ(velto_editor_count_changes(shown.editor),
                  static_cast<gint>(c.tinted.size() + c.deleted_above.size()));
    }
}

/* The marks stay through a restyle's render, go with the next reload, the next document or
 * Clear, and none come while marking is off; stepping goes round like find. */
TEST(EditorChanges, MarksLastUntilTheNextReloadAndStepRound)
{
    ShownView shown;
    std::string text = even_paragraphs(0, 300);
    shown.show(text);
    std::string edited = text;
    for (int at : {10, 150, 290}) {
        g_autofree gchar *line = g_strdup_printf("Paragraph %05d", at);
        // The zero-padded number makes the search exact: an unpadded "Paragraph 10" would also
        // match the start of "Paragraph 100".
        edited.replace(edited.find(line), std::strlen(line), std::string(line) + " changed");
    }
    velto_editor_reload_content(shown.editor, edited.c_str());
    shown.settle();
    ASSERT_EQ(velto_editor_count_changes(shown.editor), 3);

    std::vector<gint> visited;
    for (int step = 0; step < 4; step++) {
        ASSERT_TRUE(velto_editor_go_to_change(shown.editor, 1));
        shown.settle();
        GtkTextIter cursor;
        gtk_text_buffer_get_iter_at_mark(shown.editor->buffer, &cursor,
                                         gtk_text_buffer_get_insert(shown.editor->buffer));
        visited.push_back(gtk_text_iter_get_line(&cursor));
        GdkRectangle visible;
        gtk_text_view_get_visible_rect(shown.view(), &visible);
        GdkRectangle at;
        gtk_text_view_get_iter_location(shown.view(), &cursor, &at);
        EXPECT_TRUE(at.y >= visible.y && at.y < visible.y + visible.height) << step;
    }
    EXPECT_EQ(visited, (std::vector<gint>{20, 300, 580, 20}));
    // Going back from the first change comes round to the last.
    ASSERT_TRUE(velto_editor_go_to_change(shown.editor, -1));
    GtkTextIter cursor;
    gtk_text_buffer_get_iter_at_mark(shown.editor->buffer, &cursor,
                                     gtk_text_buffer_get_insert(shown.editor->buffer));
    EXPECT_EQ(gtk_text_iter_get_line(&cursor), 580);

    velto_editor_refresh(shown.editor);
    shown.settle();
    EXPECT_EQ(tinted_lines(shown.editor->buffer).size(), 3u);

    velto_editor_clear_changes(shown.editor);
    // Checked without running the loop: clearing removes the tint at once and needs no render.
    EXPECT_EQ(tinted_lines(shown.editor->buffer).size(), 0u);
    EXPECT_FALSE(velto_editor_go_to_change(shown.editor, 1));

    velto_editor_set_mark_changes(shown.editor, FALSE);
    // This reload undoes all three edits, so with marking on it would have reported three changes.
    velto_editor_reload_content(shown.editor, text.c_str());
    shown.settle();
    EXPECT_EQ(velto_editor_count_changes(shown.editor), 0);
    velto_editor_set_mark_changes(shown.editor, TRUE);
    velto_editor_reload_content(shown.editor, edited.c_str());
    shown.settle();
    EXPECT_EQ(velto_editor_count_changes(shown.editor), 3);
    velto_editor_set_content(shown.editor, text.c_str());
    shown.settle();
    EXPECT_EQ(velto_editor_count_changes(shown.editor), 0);
}

/* ---- Links ---- */

namespace {

// Gives a point inside the character at the offset, in the coordinates a pointer event uses. The
// sideways step is at least one pixel, because a narrow character would otherwise give 0 and leave
// the point on its edge.
void point_at_offset(GtkTextView *view, gint offset, gint *x, gint *y)
{
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_offset(gtk_text_view_get_buffer(view), &iter, offset);
    GdkRectangle rect;
    gtk_text_view_get_iter_location(view, &iter, &rect);
    /* The leading part of the character: a point in its trailing half names the next one. */
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT,
                                          rect.x + std::max(1, rect.width / 4),
                                          rect.y + rect.height / 2, x, y);
}

// Builds an event aimed at one character. Its window gets a reference that gdk_event_free later
// drops; it stays null for a view that was never shown, as in the failure test. Types other than
// motion are filled in as button events, so only those two kinds may be passed.
GdkEvent *pointer_event(GdkEventType type, GtkTextView *view, gint offset)
{
    GdkEvent *event = gdk_event_new(type);
    GdkWindow *window = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
    gint x = 0;
    gint y = 0;
    point_at_offset(view, offset, &x, &y);
    if (type == GDK_MOTION_NOTIFY) {
        event->motion.window = window != nullptr ? GDK_WINDOW(g_object_ref(window)) : nullptr;
        event->motion.x = x;
        event->motion.y = y;
    } else {
        event->button.window = window != nullptr ? GDK_WINDOW(g_object_ref(window)) : nullptr;
        event->button.x = x;
        event->button.y = y;
    }
    return event;
}

// Emits the signal on the view directly, which works without a realized window and hands back
// whether a handler took the event. The button defaults to the primary one.
gboolean release_at(GtkTextView *view, gint offset, guint button = 1)
{
    GdkEvent *event = pointer_event(GDK_BUTTON_RELEASE, view, offset);
    event->button.button = button;
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "button-release-event", event, &handled);
    gdk_event_free(event);
    return handled;
}

// Searches the rendered text, not the Markdown, and returns the first occurrence, so callers pick
// words that do not appear earlier.
gint offset_of(GtkTextBuffer *buffer, const char *text)
{
    GtkTextIter start;
    GtkTextIter match;
    gtk_text_buffer_get_start_iter(buffer, &start);
    EXPECT_TRUE(gtk_text_iter_forward_search(&start, text, GTK_TEXT_SEARCH_TEXT_ONLY, &match,
                                             nullptr, nullptr))
        << text;
    return gtk_text_iter_get_offset(&match);
}

gint cursor_offset(GtkTextBuffer *buffer)
{
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_mark(buffer, &iter, gtk_text_buffer_get_insert(buffer));
    return gtk_text_iter_get_offset(&iter);
}

// Asks the Markdown code for the mark's name, so the test does not depend on how names are built.
// It returns -1 when the heading has no mark.
gint mark_offset(GtkTextBuffer *buffer, const char *fragment)
{
    g_autofree gchar *name = markdown_anchor_mark_name(fragment);
    GtkTextMark *mark = gtk_text_buffer_get_mark(buffer, name);
    EXPECT_NE(mark, nullptr) << name;
    if (mark == nullptr)
        return -1;
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_mark(buffer, &iter, mark);
    return gtk_text_iter_get_offset(&iter);
}

bool recorded(const std::string &uri)
{
    return read_file(g_uri_record).find(uri + "\n") != std::string::npos;
}

} // namespace

TEST(EditorLinks, ReleaseNearALinkFollowsIt)
{
    ShownView shown;
    // The link stands at the very bottom and leads to the top, so following it moves both the
    // cursor and the scroll position by a long way.
    shown.show(paragraphs(100) + "Start [go](#) end\n");
    GtkTextBuffer *buffer = shown.editor->buffer;
    const gint link = offset_of(buffer, "go end");
    struct Case {
        gint offset;
        guint button;
        gboolean handled;
    };
    // The link's two characters are at 0 and 1 from its start. A release one character outside on
    // either side still follows it, so -1 and +2 are taken while -2 and +3 are not.
    const Case cases[] = {
        {link, 1, TRUE},      /* on the link */
        {link + 2, 1, TRUE},  /* just after its last character */
        {link - 1, 1, TRUE},  /* just before its first */
        {link + 3, 1, FALSE}, /* two after */
        {link - 2, 1, FALSE},
        {link, 3, FALSE}, /* secondary button */
        {link, 2, FALSE}, /* middle button */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset - link << " button " << c.button);
        GtkTextIter far;
        gtk_text_buffer_get_iter_at_offset(buffer, &far, link);
        // Puts the cursor on the link again before each case, as a followed link leaves it at
        // offset 0 and the next case would start from there.
        gtk_text_buffer_place_cursor(buffer, &far);
        shown.scroll_to(gtk_adjustment_get_upper(shown.vadj()));
        const double before = gtk_adjustment_get_value(shown.vadj());
        ASSERT_GT(before, 0.0);

        StderrCapture errors;
        EXPECT_EQ(release_at(shown.view(), c.offset, c.button), c.handled);
        shown.settle();
        EXPECT_EQ(errors.text(), "");
        if (c.handled) {
            EXPECT_EQ(cursor_offset(buffer), 0);
            EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(shown.vadj()), 0.0);
        } else {
            EXPECT_EQ(cursor_offset(buffer), link);
            EXPECT_DOUBLE_EQ(gtk_adjustment_get_value(shown.vadj()), before);
        }
    }
}

TEST(EditorLinks, FragmentsScrollToTheirHeading)
{
    struct Case {
        const char *target;
        const char *heading; /* fragment of the heading reached; "" the top, nullptr nowhere */
    };
    // Upper and lower case do not matter, and the fragment ends at the first blank or tab, so
    // "#target and more words" means "target". What remains empty leads to the top. An unknown
    // fragment still counts as handled, but moves nothing and reports the target in full.
    const Case cases[] = {
        {"#far-away", "far-away"},
        {"#Far-Away", "far-away"},
        {"#target and more words", "target"},
        {"#target\tmore", "target"},
        {"#", ""},
        {"# ", ""},
        {"#nowhere", nullptr},
        {"#nowhere at all", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        ShownView shown;
        // The angle brackets allow a link target to contain spaces.
        shown.show("# Top\n\n[jump](<" + std::string(c.target) + ">)\n\n" + paragraphs(100) +
                   "# Target\n\n" + paragraphs(100) + "# Far away\n\n" + paragraphs(30));
        GtkTextBuffer *buffer = shown.editor->buffer;
        const gint link = offset_of(buffer, "jump");
        shown.scroll_to(120);
        const double before = gtk_adjustment_get_value(shown.vadj());
        GtkTextIter at_link;
        gtk_text_buffer_get_iter_at_offset(buffer, &at_link, link);
        gtk_text_buffer_place_cursor(buffer, &at_link);

        StderrCapture errors;
        EXPECT_TRUE(release_at(shown.view(), link + 1));
        shown.settle();
        const double value = gtk_adjustment_get_value(shown.vadj());
        if (c.heading == nullptr) {
            EXPECT_EQ(errors.text(), std::string("Anchor not found: '") + c.target + "'\n");
            EXPECT_EQ(cursor_offset(buffer), link);
            EXPECT_DOUBLE_EQ(value, before);
        } else if (*c.heading == '\0') {
            EXPECT_EQ(errors.text(), "");
            EXPECT_EQ(cursor_offset(buffer), 0);
            EXPECT_DOUBLE_EQ(value, 0.0);
        } else {
            EXPECT_EQ(errors.text(), "");
            const gint heading = mark_offset(buffer, c.heading);
            EXPECT_EQ(cursor_offset(buffer), heading);
            GtkTextIter iter;
            gtk_text_buffer_get_iter_at_offset(buffer, &iter, heading);
            GdkRectangle rect;
            gtk_text_view_get_iter_location(shown.view(), &iter, &rect);
            // With a page of 400 pixels the heading has to lie between 80 and 320 from the top of
            // the view.
            const double page = gtk_adjustment_get_page_size(shown.vadj());
            /* Brought inside the middle of the page, a fifth of it kept free on each side. */
            EXPECT_GE(rect.y, value + page * 0.2 - 1);
            EXPECT_LE(rect.y + rect.height, value + page * 0.8 + 1);
        }
    }
}

TEST(EditorLinks, OtherTargetsGoToTheDesktopHandler)
{
    struct Case {
        const char *target;
        const char *uri;
    };
    const Case cases[] = {
        {"docs/guide.html", "https://docs/guide.html"},
        {"example.org", "https://example.org"},
        {"https://example.org/page?q=1", "https://example.org/page?q=1"},
        {"mailto:someone@example.org", "mailto:someone@example.org"},
        {"localhost:8080", "localhost:8080"}, /* the host counts as a scheme */
    };
    ShownView shown;
    std::string markdown;
    for (const Case &c : cases)
        markdown += std::string("[") + c.uri + " link](" + c.target + ")\n\n";
    shown.show(markdown);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        StderrCapture errors;
        EXPECT_TRUE(release_at(shown.view(), offset_of(shown.editor->buffer,
                                                       (std::string(c.uri) + " link").c_str())));
        EXPECT_TRUE(run_until([&] { return recorded(c.uri); }))
            << "recorded: " << read_file(g_uri_record);
        EXPECT_EQ(errors.text(), "");
    }
}

/* A link to a file beside the document goes to the desktop as that file. One written as a file
 * but naming none, or naming what is not a regular file or a real folder, or a file of another
 * computer, goes nowhere and says why: handed on, the first would reach a stranger's host and
 * the others a program that cannot read them. */
TEST(EditorLinks, LocalTargetsGoToTheDesktopAsFilesOrSayWhyNot)
{
    TempDir dir;
    g_mkdir(dir.file("folder").c_str(), 0700);
    g_mkdir(dir.file("sub dir").c_str(), 0700);
    /* The signature is all GIO reads to tell a picture from text. */
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    dir.write("pic.png", png);
    dir.write("sub dir/pic two.png", png);
    ASSERT_EQ(symlink("loop.md", dir.file("loop.md").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.md").c_str(), 0600), 0);
    g_mkdir(dir.file("dir.md").c_str(), 0700);
    /* The desktop's handler takes paths: GIO turns a file:// URI back into one for it. */
    const std::string pic = dir.file("pic.png");
    const std::string folder = dir.file("folder");
    const std::string spaced = dir.file("sub dir/pic two.png");
    struct Case {
        std::string target;
        std::string uri;  /* handed to the desktop as this, or */
        std::string line = ""; /* said, with nothing handed on */
    };
    const Case cases[] = {
        {"pic.png", pic},
        {"folder", folder},
        {"./folder/", folder},
        {"sub%20dir/pic%20two.png", spaced},
        {"pic.png#part", pic},
        {"pic.png?size=2#part", pic},
        {dir.file("pic.png"), pic},
        /* Nothing by that name, and not written as a file: a host name, as before. */
        {"folder/missing.png", "https://folder/missing.png"},
        /* Written as files but naming none, or what cannot be opened: said, nothing handed on. */
        {"missing-document.md", "", "No such document: " + dir.file("missing-document.md")},
        {"./missing", "", "No such document: " + dir.file("missing")},
        {"loop.md", "", "No such document: " + dir.file("loop.md")},
        {"a.md%00.png", "", "No such document: a.md%00.png"},
        {"pipe.md", "", "Cannot open " + dir.file("pipe.md") + ": not a regular file"},
        {"/dev/zero", "", "Cannot open /dev/zero: not a regular file"},
        {"file:///dev/zero", "", "Cannot open /dev/zero: not a regular file"},
        {"file://otherhost/etc/passwd", "",
         "Cannot open file://otherhost/etc/passwd: the file is on another computer"},
        {"file:///nowhere/at/all.md", "", "No such document: /nowhere/at/all.md"},
        /* A real folder, whatever its name: the desktop's file manager. */
        {"dir.md", dir.file("dir.md"), ""},
    };
    ShownView shown;
    shown.app.current_file_path = g_strdup(dir.file("doc.md").c_str());
    std::string markdown;
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++)
        markdown += "[case" + std::to_string(i) + " link](<" + cases[i].target + ">)\n\n";
    shown.show(markdown);
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        SCOPED_TRACE(cases[i].target);
        const std::string text = "case" + std::to_string(i) + " link";
        StderrCapture errors;
        EXPECT_TRUE(release_at(shown.view(), offset_of(shown.editor->buffer, text.c_str())));
        if (cases[i].line.empty()) {
            EXPECT_TRUE(run_until([&] { return recorded(cases[i].uri); }))
                << "recorded: " << read_file(g_uri_record);
            EXPECT_EQ(errors.text(), "");
        } else {
            flush_queue();
            EXPECT_EQ(errors.text(), cases[i].line + "\n");
            EXPECT_EQ(read_file(g_uri_record), "");
        }
        g_unlink(g_uri_record.c_str());
    }
}

/* Without a window to launch from, GTK reports the failure to the caller. */
TEST(EditorLinks, FailureToOpenIsReported)
{
    // The view is never put into a window. Its render is scheduled and runs all the same.
    VeltoEditor *editor = velto_editor_new(nullptr);
    velto_editor_set_content(editor, "[nothing handles this](orvane-unhandled:thing)\n");
    ASSERT_TRUE(run_until([&] { return editor->markdown_idle_id == 0; }));
    const std::string uri = "orvane-unhandled:thing";
    StderrCapture errors;
    // Offset 1 is the second character of the link's text, with which the document begins.
    EXPECT_TRUE(release_at(GTK_TEXT_VIEW(editor->text_view), 1));
    const std::string text = errors.text();
    const std::string prefix = "Failed to open link '" + uri + "': ";
    // Only the beginning is compared, since the reason after it comes from GTK. The checks that
    // follow require that there is a reason and that the message is a single line.
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    EXPECT_GT(text.size(), prefix.size() + 1);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    GtkWidget *widget = editor->text_view;
    velto_editor_free(editor);
    destroy_unpacked(widget);
}

TEST(EditorLinks, HoverShowsThePointingHand)
{
    ShownView shown;
    shown.show("plain words [link](https://example.org) more plain words\n");
    GtkTextBuffer *buffer = shown.editor->buffer;
    GdkWindow *text_window = gtk_text_view_get_window(shown.view(), GTK_TEXT_WINDOW_TEXT);
    ASSERT_NE(text_window, nullptr);
    // Starts from TRUE so that the FALSE found afterwards must have come from the emission: the
    // handler changes the cursor but leaves the motion to GTK.
    auto move_to = [&](gint offset) {
        GdkEvent *event = pointer_event(GDK_MOTION_NOTIFY, shown.view(), offset);
        gboolean handled = TRUE;
        g_signal_emit_by_name(shown.view(), "motion-notify-event", event, &handled);
        gdk_event_free(event);
        EXPECT_FALSE(handled);
    };

    move_to(offset_of(buffer, "link") + 1);
    GdkCursor *cursor = gdk_window_get_cursor(text_window);
    ASSERT_NE(cursor, nullptr);
    const GdkCursorType type = gdk_cursor_get_cursor_type(cursor);
    // A cursor taken from the theme by name reports itself as a pixmap, while the built-in hand
    // reports its own type; which one it is depends on the theme installed.
    EXPECT_TRUE(type == GDK_CURSOR_IS_PIXMAP || type == GDK_HAND2) << type;

    move_to(offset_of(buffer, "plain words") + 2);
    // Null means that the window has no cursor of its own and shows its parent's again.
    EXPECT_EQ(gdk_window_get_cursor(text_window), nullptr);

    // The hand has to be showing again first, or the leave event would have nothing to reset.
    move_to(offset_of(buffer, "link"));
    EXPECT_NE(gdk_window_get_cursor(text_window), nullptr);
    GdkEvent *leave = gdk_event_new(GDK_LEAVE_NOTIFY);
    leave->crossing.window = GDK_WINDOW(g_object_ref(text_window));
    gboolean handled = TRUE;
    g_signal_emit_by_name(shown.view(), "leave-notify-event", leave, &handled);
    gdk_event_free(leave);
    EXPECT_FALSE(handled);
    EXPECT_EQ(gdk_window_get_cursor(text_window), nullptr);
}

namespace {

/* The text the view's focus tag covers, "" when it covers none. */
std::string focus_shown(GtkTextBuffer *buffer)
{
    GtkTextTag *tag =
        gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), "orvane_link_focus");
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    if (tag == nullptr ||
        (!gtk_text_iter_has_tag(&start, tag) && !gtk_text_iter_forward_to_tag_toggle(&start, tag)))
        return "";
    GtkTextIter end = start;
    gtk_text_iter_forward_to_tag_toggle(&end, tag);
    g_autofree gchar *text = gtk_text_iter_get_text(&start, &end);
    /* One range only: a second would be a focus left behind. */
    GtkTextIter after = end;
    EXPECT_FALSE(gtk_text_iter_forward_to_tag_toggle(&after, tag));
    return text;
}

bool offset_shown(GtkTextView *view, gint offset)
{
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_offset(gtk_text_view_get_buffer(view), &iter, offset);
    GdkRectangle at;
    gtk_text_view_get_iter_location(view, &iter, &at);
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    return at.y >= visible.y && at.y + at.height <= visible.y + visible.height;
}

/* What the bubble over the bottom of the view says; "" while it is hidden or not made yet. */
std::string bubble_text(GtkTextView *view)
{
    std::string text;
    auto each = [](GtkWidget *child, gpointer data) {
        if (GTK_IS_LABEL(child) && gtk_widget_get_visible(child) &&
            gtk_style_context_has_class(gtk_widget_get_style_context(child), "orvane-link-target"))
            *static_cast<std::string *>(data) = gtk_label_get_text(GTK_LABEL(child));
    };
    gtk_container_forall(GTK_CONTAINER(view), each, &text);
    return text;
}

/* A shown view with a button after it, where Tab goes once it leaves the view. */
struct ViewBeforeButton : ShownView {
    GtkWidget *button = nullptr;
    ViewBeforeButton()
    {
        GtkWidget *scroll = gtk_bin_get_child(GTK_BIN(window));
        g_object_ref(scroll);
        gtk_container_remove(GTK_CONTAINER(window), scroll);
        GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
        g_object_unref(scroll);
        button = gtk_button_new_with_label("After");
        gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(window);
        settle();
    }
    GtkWidget *focus() const { return gtk_window_get_focus(GTK_WINDOW(window)); }
    std::string focused() const
    {
        g_autofree gchar *target = velto_editor_focused_link(editor);
        return target != nullptr ? target : "";
    }
};

} // namespace

TEST(EditorLinks, TabStepsThroughTheLinksFromWhatIsShown)
{
    ViewBeforeButton shown;
    shown.show("[first](https://first.example)\n\n" + paragraphs(60) +
               "[second](https://second.example) and [third](#part-two)[fourth](https://fourth.example)"
               /* A link that goes nowhere is passed over. */
               " [empty]()\n\n" +
               paragraphs(60) + "## Part two\n\n[last](https://last.example)\n");
    GtkTextBuffer *buffer = shown.editor->buffer;
    GtkTextIter second;
    gtk_text_buffer_get_iter_at_offset(buffer, &second, offset_of(buffer, "second"));
    GdkRectangle at;
    gtk_text_view_get_iter_location(shown.view(), &second, &at);
    shown.scroll_to(at.y - 40);
    gtk_widget_grab_focus(shown.editor->text_view);

    struct Step {
        guint keyval;
        const char *focused; /* the link's text; nullptr when the focus has left the view */
        const char *target;
        const char *shown = target; /* what the bubble says */
    };
    const Step forward[] = {
        {GDK_KEY_Tab, "second", "https://second.example"},
        {GDK_KEY_Tab, "third", "#part-two", "Heading: Part two"},
        {GDK_KEY_Tab, "fourth", "https://fourth.example"},
        {GDK_KEY_Tab, "last", "https://last.example"},
        {GDK_KEY_Tab, nullptr, ""},
    };
    const Step backward[] = {
        {GDK_KEY_ISO_Left_Tab, "last", "https://last.example"},
        {GDK_KEY_ISO_Left_Tab, "fourth", "https://fourth.example"},
        {GDK_KEY_ISO_Left_Tab, "third", "#part-two", "Heading: Part two"},
    };
    auto run = [&](const Step &step) {
        SCOPED_TRACE(step.target);
        press_key(shown.window, step.keyval,
                  step.keyval == GDK_KEY_ISO_Left_Tab ? GDK_SHIFT_MASK : 0);
        shown.settle();
        EXPECT_EQ(shown.focused(), step.target);
        EXPECT_EQ(bubble_text(shown.view()), step.shown);
        if (step.focused == nullptr) {
            EXPECT_EQ(shown.focus(), shown.button);
            EXPECT_EQ(focus_shown(buffer), "");
            return;
        }
        EXPECT_EQ(shown.focus(), shown.editor->text_view);
        EXPECT_EQ(focus_shown(buffer), step.focused);
        const gint link = offset_of(buffer, step.focused);
        EXPECT_EQ(cursor_offset(buffer), link);
        EXPECT_TRUE(offset_shown(shown.view(), link));
    };
    for (const Step &step : forward)
        run(step);
    /* Back into the view, which still shows the last link. */
    gtk_widget_grab_focus(shown.editor->text_view);
    for (const Step &step : backward)
        run(step);

    /* Enter follows the focused link: this one to its heading. */
    EXPECT_TRUE(press_key(shown.window, GDK_KEY_Return));
    shown.settle();
    EXPECT_EQ(cursor_offset(buffer), mark_offset(buffer, "part-two"));
    /* The focused link is out of sight now: Shift+Tab starts from the bottom of what is shown. */
    run({GDK_KEY_ISO_Left_Tab, "last", "https://last.example"});
    EXPECT_TRUE(press_key(shown.window, GDK_KEY_KP_Enter));
    EXPECT_TRUE(run_until([&] { return recorded("https://last.example"); }));

    /* A click anywhere takes the focus off the link; the next Tab starts from what is shown. */
    click_at(shown.view(), offset_of(buffer, "Part two") + 2);
    shown.settle();
    EXPECT_EQ(shown.focused(), "");
    EXPECT_EQ(focus_shown(buffer), "");
    EXPECT_EQ(bubble_text(shown.view()), "");
    shown.scroll_to(0.0);
    gtk_widget_grab_focus(shown.editor->text_view);
    run({GDK_KEY_Tab, "first", "https://first.example"});
    /* Before the first link the focus leaves the view the other way. */
    press_key(shown.window, GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK);
    shown.settle();
    EXPECT_NE(shown.focus(), shown.editor->text_view);
    EXPECT_EQ(shown.focused(), "");

    /* Leaving the view takes the focus off the link; so does the next render. */
    gtk_widget_grab_focus(shown.editor->text_view);
    run({GDK_KEY_Tab, "first", "https://first.example"});
    gtk_widget_grab_focus(shown.button);
    EXPECT_EQ(focus_shown(buffer), "");
    gtk_widget_grab_focus(shown.editor->text_view);
    run({GDK_KEY_Tab, "first", "https://first.example"});
    shown.show("[other](https://other.example)\n");
    EXPECT_EQ(shown.focused(), "");
    EXPECT_EQ(focus_shown(shown.editor->buffer), "");
}

TEST(EditorLinks, TheTooltipSaysWhereALinkGoes)
{
    ShownView shown;
    shown.show("# Part *one*\n\n[out](https://example.org/a) [in](#part-one) [top](#) "
               "[lost](#nowhere) [file](notes/b.md) plain\n");
    EXPECT_TRUE(gtk_widget_get_has_tooltip(shown.editor->text_view));
    GtkTextBuffer *buffer = shown.editor->buffer;
    const struct {
        const char *on;
        const char *tip;
    } cases[] = {
        {"out", "https://example.org/a"},
        {"in", "Heading: Part one"},
        {"top", "Top of the document"},
        {"lost", "#nowhere (no such heading)"},
        {"file", "notes/b.md"},
        {"plain", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on);
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(buffer, &at, offset_of(buffer, c.on) + 1);
        g_autofree gchar *tip = velto_editor_link_tip(shown.editor, &at);
        if (c.tip == nullptr)
            EXPECT_EQ(tip, nullptr);
        else
            EXPECT_STREQ(tip, c.tip);

        /* GTK asks the view with the pointer's place in the widget. */
        GdkRectangle rect;
        gtk_text_view_get_iter_location(shown.view(), &at, &rect);
        gint x = 0;
        gint y = 0;
        gtk_text_view_buffer_to_window_coords(shown.view(), GTK_TEXT_WINDOW_WIDGET, rect.x + 1,
                                              rect.y + rect.height / 2, &x, &y);
        GtkTooltip *tooltip = GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
        gboolean shows = FALSE;
        g_signal_emit_by_name(shown.view(), "query-tooltip", x, y, FALSE, tooltip, &shows);
        g_object_unref(tooltip);
        EXPECT_EQ(shows, c.tip != nullptr);
    }
}

/* The text layout cannot take a line nested deeper than the bidirectional algorithm allows: a
 * line keeps its first hundred explicit embeddings and isolates, every other character stays. */
TEST(EditorRecord, RepairLeavesOutTheBidiControlsALineCannotTake)
{
    std::string mixed;
    for (gunichar c : {0x202Au, 0x202Bu, 0x202Cu, 0x202Du, 0x202Eu, 0x2066u, 0x2067u, 0x2068u,
                       0x2069u}) {
        gchar utf8[6];
        mixed.append(utf8, g_unichar_to_utf8(c, utf8));
    }
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += s;
        return out;
    };
    auto controls = [](const std::string &s) {
        gint n = 0;
        for (const gchar *p = s.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
            const gunichar c = g_utf8_get_char(p);
            n += (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        }
        return n;
    };
    const std::string eleven_lines = repeat(repeat(mixed, 10) + "x\n", 11); /* 90 a line */
    const struct {
        std::string in;
        std::string out; /* empty: `in` unchanged */
        gint controls;
    } cases[] = {
        {"a\xff" "b", "a\xEF\xBF\xBD" "b", 0},
        {eleven_lines, "", 990},
        {"one " + repeat(mixed, 100) + " two\nthree " + mixed + "\n", "", 109},
    };
    for (const auto &c : cases) {
        g_autofree gchar *repaired = velto_editor_repair_text(c.in.data(),
                                                              static_cast<gssize>(c.in.size()));
        const std::string text = repaired;
        EXPECT_EQ(controls(text), c.controls);
        if (!c.out.empty()) {
            EXPECT_EQ(text, c.out);
        } else if (controls(c.in) == c.controls) {
            EXPECT_EQ(text, c.in);
        }
    }
    g_autofree gchar *dense = velto_editor_repair_text(cases[2].in.c_str(), -1);
    EXPECT_TRUE(g_str_has_prefix(dense, "one ")) << dense;
    EXPECT_NE(std::string(dense).find(" two\nthree "), std::string::npos);
}

/* A footnote's number leads to its note and the note's ↩ back to the reference, through marks
 * of their own that no heading's name can take: a heading "fn 1" keeps its anchor. */
TEST(EditorLinks, FootnoteLinksGoToTheNoteAndBack)
{
    ShownView shown;
    shown.show("Claim[^a] here.\n\n" + paragraphs(120) + "# fn 1\n\n[^a]: The note.\n");
    GtkTextBuffer *buffer = shown.editor->buffer;
    auto mark_at = [&](const char *name) {
        GtkTextMark *mark = gtk_text_buffer_get_mark(buffer, name);
        EXPECT_NE(mark, nullptr) << name;
        GtkTextIter at;
        if (mark != nullptr)
            gtk_text_buffer_get_iter_at_mark(buffer, &at, mark);
        return mark != nullptr ? gtk_text_iter_get_offset(&at) : -1;
    };
    const struct {
        const char *target;
        const char *mark;
    } cases[] = {
        {"#fn-1", ORVANE_NOTE_MARK_PREFIX "fn-1"},
        {"#fnref-1", ORVANE_NOTE_MARK_PREFIX "fnref-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        StderrCapture errors;
        velto_editor_follow_link(shown.editor, c.target);
        EXPECT_EQ(errors.text(), "");
        EXPECT_EQ(cursor_offset(buffer), mark_at(c.mark));
    }
    /* The heading keeps its own anchor beside the note's. */
    g_autofree gchar *heading = markdown_anchor_mark_name("fn-1");
    EXPECT_NE(gtk_text_buffer_get_mark(buffer, heading), nullptr);
}

/* ---- The document as a screen reader meets it ---- */

namespace {

AtkObject *document_accessible(const ShownView &shown)
{
    return gtk_widget_get_accessible(shown.editor->text_view);
}

/* The first and the last character of `text` in the buffer, as a link's range. */
std::pair<gint, gint> range_of(GtkTextBuffer *buffer, const char *first, const char *last)
{
    const gint start = offset_of(buffer, first);
    GtkTextIter from;
    gtk_text_buffer_get_iter_at_offset(buffer, &from, start);
    GtkTextIter match;
    GtkTextIter end;
    EXPECT_TRUE(gtk_text_iter_forward_search(&from, last, GTK_TEXT_SEARCH_TEXT_ONLY, &match, &end,
                                             nullptr))
        << last;
    return {start, gtk_text_iter_get_offset(&end)};
}

} // namespace

TEST(EditorAccessible, LinksAreListedInDocumentOrderAndFollowedLikeEnter)
{
    ShownView shown;
    shown.show("Read [the site](https://example.org/a) and <https://example.org/b>.\n\n"
               "[no target]() is only text.\n\n"
               "[see ![pic](missing.png) here](https://example.org/c)[next](#far-away)\n\n" +
               paragraphs(60) + "# Far away\n");
    GtkTextBuffer *buffer = shown.editor->buffer;
    AtkObject *document = document_accessible(shown);
    ASSERT_TRUE(ATK_IS_HYPERTEXT(document));
    auto *hypertext = ATK_HYPERTEXT(document);
    struct Expected {
        const char *first;
        const char *last;
        const char *uri;
    };
    /* A link around a picture is one link; one that goes nowhere is none. */
    const Expected expected[] = {
        {"the site", "the site", "https://example.org/a"},
        {"https://example.org/b", "https://example.org/b", "https://example.org/b"},
        {"see", "here", "https://example.org/c"},
        {"next", "next", "#far-away"},
    };
    ASSERT_EQ(atk_hypertext_get_n_links(hypertext), static_cast<gint>(std::size(expected)));
    for (gint i = 0; i < static_cast<gint>(std::size(expected)); i++) {
        SCOPED_TRACE(expected[i].uri);
        const auto [start, end] = range_of(buffer, expected[i].first, expected[i].last);
        AtkHyperlink *link = atk_hypertext_get_link(hypertext, i);
        ASSERT_NE(link, nullptr);
        g_autofree gchar *uri = atk_hyperlink_get_uri(link, 0);
        EXPECT_STREQ(uri, expected[i].uri);
        EXPECT_EQ(atk_hyperlink_get_start_index(link), start);
        EXPECT_EQ(atk_hyperlink_get_end_index(link), end);
        EXPECT_TRUE(atk_hyperlink_is_valid(link));
        EXPECT_EQ(atk_hyperlink_get_n_anchors(link), 1);
        EXPECT_EQ(atk_hyperlink_get_object(link, 0), document);
        EXPECT_EQ(atk_hypertext_get_link(hypertext, i), link) << "one object per link";
        EXPECT_EQ(atk_hypertext_get_link_index(hypertext, start), i);
        EXPECT_EQ(atk_hypertext_get_link_index(hypertext, end - 1), i);
    }
    for (const char *off_links : {"Read", " and", "no target", "is only"}) {
        SCOPED_TRACE(off_links);
        EXPECT_EQ(atk_hypertext_get_link_index(hypertext, offset_of(buffer, off_links)), -1);
    }
    EXPECT_EQ(atk_hypertext_get_link(hypertext, std::size(expected)), nullptr);

    /* Tab puts the caret on a link; the reader hears which. */
    std::vector<gint> selected;
    auto on_selected = +[](AtkHypertext *, gint index, gpointer data) {
        static_cast<std::vector<gint> *>(data)->push_back(index);
    };
    g_signal_connect(document, "link-selected", G_CALLBACK(on_selected), &selected);
    gtk_widget_grab_focus(shown.editor->text_view);
    press_key(shown.window, GDK_KEY_Tab, 0);
    press_key(shown.window, GDK_KEY_Tab, 0);
    EXPECT_EQ(selected, (std::vector<gint>{0, 1}));
    g_signal_handlers_disconnect_by_data(document, &selected);

    AtkHyperlink *next = atk_hypertext_get_link(hypertext, 3);
    ASSERT_TRUE(ATK_IS_ACTION(next));
    EXPECT_EQ(atk_action_get_n_actions(ATK_ACTION(next)), 1);
    EXPECT_STREQ(atk_action_get_name(ATK_ACTION(next), 0), "click");
    EXPECT_TRUE(atk_action_do_action(ATK_ACTION(next), 0));
    EXPECT_EQ(cursor_offset(buffer), mark_offset(buffer, "far-away"));
    StderrCapture errors;
    EXPECT_TRUE(atk_action_do_action(ATK_ACTION(atk_hypertext_get_link(hypertext, 2)), 0));
    EXPECT_TRUE(run_until([] { return recorded("https://example.org/c"); }));
    EXPECT_EQ(errors.text(), "");

    /* The next render's links replace these; one still held says it is gone. */
    g_object_ref(next);
    shown.show("Only [one](https://example.org/d).\n");
    EXPECT_FALSE(atk_hyperlink_is_valid(next));
    g_autofree gchar *gone = atk_hyperlink_get_uri(next, 0);
    EXPECT_STREQ(gone, "");
    EXPECT_FALSE(atk_action_do_action(ATK_ACTION(next), 0));
    g_object_unref(next);
    ASSERT_EQ(atk_hypertext_get_n_links(hypertext), 1);
    g_autofree gchar *uri = atk_hyperlink_get_uri(atk_hypertext_get_link(hypertext, 0), 0);
    EXPECT_STREQ(uri, "https://example.org/d");
    EXPECT_EQ(atk_hyperlink_get_start_index(atk_hypertext_get_link(hypertext, 0)),
              offset_of(shown.editor->buffer, "one"));
}

/* The window frees the record before it destroys the view. */
TEST(EditorAccessible, ALinkOutlivingItsRecordGoesNowhere)
{
    ShownView shown;
    shown.show("[away](#)\n");
    AtkHyperlink *link = atk_hypertext_get_link(ATK_HYPERTEXT(document_accessible(shown)), 0);
    ASSERT_NE(link, nullptr);
    velto_editor_free(shown.editor);
    shown.editor = nullptr;
    EXPECT_FALSE(atk_action_do_action(ATK_ACTION(link), 0));
}

TEST(EditorAccessible, HeadingsCarryTheirLevelInTheirTextsAttributes)
{
    ShownView shown;
    shown.show("# One\n\nUnderlined\n===\n\nText *between* them.\n\n### Three\n#### Four\n"
               "## Two\n###### Six **bold**\n\nLast words.\n");
    GtkTextBuffer *buffer = shown.editor->buffer;
    auto *text = ATK_TEXT(document_accessible(shown));
    struct Heading {
        const char *first;
        const char *last;
        const char *style;
    };
    const Heading headings[] = {
        {"One", "One", "Heading 1"},   {"Underlined", "Underlined", "Heading 1"},
        {"Three", "Three", "Heading 3"}, {"Four", "Four", "Heading 4"},
        {"Two", "Two", "Heading 2"},   {"Six", "bold", "Heading 6"},
    };
    std::vector<std::pair<gint, gint>> ranges;
    for (const Heading &h : headings)
        ranges.push_back(range_of(buffer, h.first, h.last));
    /* Every character says whether it belongs to a heading and which, in a run that stays
     * inside that heading, or outside every heading. */
    for (gint offset = 0; offset < gtk_text_buffer_get_char_count(buffer); offset++) {
        SCOPED_TRACE(offset);
        gint start = -1;
        gint end = -1;
        AtkAttributeSet *attributes = atk_text_get_run_attributes(text, offset, &start, &end);
        std::string style;
        for (GSList *l = attributes; l != nullptr; l = l->next) {
            const auto *attribute = static_cast<AtkAttribute *>(l->data);
            if (g_strcmp0(attribute->name, "paragraph-style") == 0)
                style = attribute->value;
        }
        atk_attribute_set_free(attributes);
        EXPECT_LE(start, offset);
        EXPECT_GT(end, offset);
        std::string expected;
        for (size_t i = 0; i < ranges.size(); i++) {
            const auto [first, last] = ranges[i];
            if (offset >= first && offset < last)
                expected = headings[i].style;
            EXPECT_TRUE(offset >= first && offset < last ? start >= first && end <= last
                                                         : end <= first || start >= last)
                << headings[i].first << " [" << start << ", " << end << ")";
        }
        EXPECT_EQ(style, expected);
    }
}
