#include "window_session.h"

#include <glib/gstdio.h>

#include "config.h"
#include "support.h"

namespace orvane_test {

GdkEvent *new_event(GdkEventType type, GdkWindow *window, GdkDevice *device)
{
    GdkEvent *event = gdk_event_new(type);
    event->any.window = GDK_WINDOW(g_object_ref(window));
    event->any.send_event = TRUE;
    if (device != nullptr)
        gdk_event_set_device(event, device);
    return event;
}

GdkSeat *seat()
{
    return gdk_display_get_default_seat(gdk_display_get_default());
}

void set_text(gchar **field, const char *value)
{
    g_free(*field);
    *field = g_strdup(value);
}

void WindowTest::SetUp()
{
    g_unlink(config_get_path());
    app_ = velto_app_new();
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_->gtk_app), nullptr, nullptr));
}

void WindowTest::TearDown()
{
    velto_app_free(app_);
    flush_queue();
}

VeltoWindow *WindowTest::show()
{
    g_application_activate(G_APPLICATION(app_->gtk_app));
    win_ = app_->window;
    EXPECT_TRUE(run_until([&] { return gtk_widget_get_mapped(win_->window); }));
    flush_queue();
    return win_;
}

} // namespace orvane_test
