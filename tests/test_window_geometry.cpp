// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config.h"
#include "support.h"
#include "window.h"
#include "window_session.h"

using namespace orvane_test;

namespace {

/* ---- Geometry --------------------------------------------------------------------------- */

TEST_F(WindowTest, ConfigureEventsKeepTheGeometry)
{
    show();
    gtk_window_move(GTK_WINDOW(win_->window), 120, 90);
    gtk_window_resize(GTK_WINDOW(win_->window), 520, 430);
    // The window system answers a move and a resize later, by events, so the four settings are
    // polled together until they all hold the requested numbers.
    EXPECT_TRUE(run_until([] {
        return config->window_x == 120 && config->window_y == 90 && config->window_width == 520 &&
               config->window_height == 430;
    })) << config->window_x << "," << config->window_y << " " << config->window_width << "x"
        << config->window_height;

    /* While maximized the last unmaximized geometry stays. */
    GdkEvent *state = new_event(GDK_WINDOW_STATE, gtk_widget_get_window(win_->window), nullptr);
    state->window_state.new_window_state = GDK_WINDOW_STATE_MAXIMIZED;
    state->window_state.changed_mask = GDK_WINDOW_STATE_MAXIMIZED;
    gtk_widget_event(win_->window, state);
    EXPECT_TRUE(config->window_maximized);
    // The changed mask still names the maximized bit while the new state lacks it, which is how
    // GDK reports that a window stopped being maximized.
    state->window_state.new_window_state = GDK_WINDOW_STATE_FOCUSED;
    gtk_widget_event(win_->window, state);
    EXPECT_FALSE(config->window_maximized);
    gdk_event_free(state);
}

/* A saved size larger than the screen gives a window that fits it, and that size is what the
 * settings then hold; a size below 1 asks for the natural size. */
TEST_F(WindowTest, SavedSizeFitsTheScreen)
{
    GdkMonitor *monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The largest gint: a fit that added to this width before limiting it would overflow.
    config->window_width = 2147483647;
    config->window_height = area.height * 3;
    show();
    gint width = 0;
    gint height = 0;
    // The lambda writes `width` and `height` by reference, so the checks below use the sizes of
    // the last poll, those the settings agreed with.
    ASSERT_TRUE(run_until([&] {
        gtk_window_get_size(GTK_WINDOW(win_->window), &width, &height);
        return config->window_width == width && config->window_height == height;
    })) << width << "x" << height << " saved " << config->window_width << "x"
        << config->window_height;
    EXPECT_LE(width, area.width);
    EXPECT_LE(height, area.height);
    // The lower bound rules out a fit that falls back to some small size.
    EXPECT_GT(width, area.width / 2);
}

// The made-up event carries 7x9, which the window does not have. The number must show up after
// "event=" and nowhere else: the other sizes come from the window and its frame.
TEST_F(WindowTest, GeometryDebugLines)
{
    show();
    gtk_window_move(GTK_WINDOW(win_->window), 40, 30);
    ASSERT_TRUE(run_until([] { return config->window_x == 40 && config->window_y == 30; }));
    // Events left from the move would print lines of their own into the capture.
    flush_queue();

    // The window exists already, so the lines appear only if the variable is looked up after
    // construction.
    g_setenv("ORVANE_DEBUG_GEOMETRY", "1", TRUE);
    GdkWindow *gdk_window = gtk_widget_get_window(win_->window);
    GdkEvent *event = new_event(GDK_CONFIGURE, gdk_window, nullptr);
    event->configure.width = 7;
    event->configure.height = 9;
    StderrCapture err;
    gtk_widget_event(win_->window, event);
    gdk_event_free(event);
    g_unsetenv("ORVANE_DEBUG_GEOMETRY");

    gint width = 0;
    gint height = 0;
    gtk_window_get_size(GTK_WINDOW(win_->window), &width, &height);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    g_autofree gchar *expected = g_strdup_printf(
        "Orvane configure: event=7x9 gtk=%dx%d saved=%dx%d frame=%dx%d at (40,30)\n"
        "Orvane saved: x=40 y=30 w=%d h=%d\n",
        width, height, width, height, frame.width, frame.height, width, height);
    EXPECT_EQ(err.text(), expected);
}

// A variable that is set decides, even when empty: "" with "1" in the second gives no output, and
// "false" gives some, since only "" and "0" count as off here. The second variable is asked when
// the first is unset.
TEST_F(WindowTest, GeometryDebugSwitch)
{
    const char *init = "Orvane geometry init: x=-1 y=-1 w=600 h=700 maximized=0\n";
    const struct {
        const char *orvane; /* nullptr: not set */
        const char *sollan;
        bool on;
    } cases[] = {
        {nullptr, nullptr, false}, {"1", nullptr, true},       {"false", nullptr, true},
        {"0", "1", false},         {"", "1", false},           {nullptr, "1", true},
        {nullptr, "0", false},     {nullptr, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.orvane ? c.orvane : "(unset)") + " / " +
                     (c.sollan ? c.sollan : "(unset)"));
        for (const auto &[name, value] : {std::pair{"ORVANE_DEBUG_GEOMETRY", c.orvane},
                                          std::pair{"SOLLAN_DEBUG_GEOMETRY", c.sollan}}) {
            if (value != nullptr)
                g_setenv(name, value, TRUE);
            else
                g_unsetenv(name);
        }
        StderrCapture err;
        VeltoWindow *window = velto_window_new(app_);
        velto_window_free(window);
        EXPECT_EQ(err.text(), c.on ? init : "");
    }
    // The environment belongs to the whole process, so later tests would inherit the last case.
    g_unsetenv("ORVANE_DEBUG_GEOMETRY");
    g_unsetenv("SOLLAN_DEBUG_GEOMETRY");
}

// The x is far off any screen while the y is fine, and neither size is usable.
TEST_F(WindowTest, AbsurdSavedGeometryStillGivesAUsableWindow)
{
    config->window_x = 1000000;
    config->window_y = 5;
    config->window_width = -5;
    config->window_height = 0;
    show();
    run_for(200);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(win_->window), &frame);
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    EXPECT_TRUE(gdk_rectangle_intersect(&frame, &screen, nullptr))
        << "window at " << frame.x << "," << frame.y;
    // A widget that was not laid out yet reports an allocation of 1, hence the bound.
    EXPECT_GT(gtk_widget_get_allocated_width(win_->window), 1);
    EXPECT_GT(gtk_widget_get_allocated_height(win_->window), 1);
}

TEST_F(WindowTest, SavedPositionIsRestoredOnlyWhenItIsOnScreen)
{
    const struct {
        gint x, y;
        bool applied;
    } cases[] = {{200, 150, true}, {-1, 300, false}, {300, -40, false}, {1000000, 5, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // The saved position must be in the settings before the window is shown, so each case
        // rebuilds the fixture. Taking down first matches the setup gtest already did.
        TearDown();
        SetUp();
        config->window_x = c.x;
        config->window_y = c.y;
        show();
        run_for(100);
        gint x = -1;
        gint y = -1;
        gtk_window_get_position(GTK_WINDOW(win_->window), &x, &y);
        EXPECT_EQ(x == c.x && y == c.y, c.applied) << "window at " << x << "," << y;
    }
}

} // namespace
