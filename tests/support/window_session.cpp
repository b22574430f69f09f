// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_session.h"

#include <glib/gstdio.h>

#include "config.h"
#include "support.h"

namespace orvane_test {

// Drives an application and its window from inside the test process: it builds GDK events by hand,
// hands them to GTK and wraps the application's life around each test. Key presses and clicks
// share one constructor, which takes the reference on the target window that freeing the event
// gives back. Events need a realised window to aim at, so a test calls show() before it presses
// keys or clicks.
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

GdkEvent *new_key_event(GtkWidget *toplevel, guint keyval, guint state)
{
    GdkEvent *event = new_event(GDK_KEY_PRESS, gtk_widget_get_window(toplevel),
                                gdk_seat_get_keyboard(seat()));
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.time = GDK_CURRENT_TIME;
    GdkKeymapKey *keys = nullptr;
    gint n_keys = 0;
    // Takes the first key that produces the symbol. For a symbol the keymap lacks, the hardware
    // code and group are left as the new event had them.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &n_keys)) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    return event;
}

gboolean press_key(GtkWidget *toplevel, guint keyval, guint state)
{
    GdkEvent *event = new_key_event(toplevel, keyval, state);
    const gboolean handled = gtk_widget_event(toplevel, event);
    gdk_event_free(event);
    return handled;
}

void click_at(GtkTextView *view, gint offset, guint button, gboolean release)
{
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_offset(gtk_text_view_get_buffer(view), &iter, offset);
    GdkRectangle rect;
    gtk_text_view_get_iter_location(view, &iter, &rect);
    gint x = 0;
    gint y = 0;
    /* The leading part of the character: a point in its trailing half names the next one. */
    gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, rect.x + 1,
                                          rect.y + rect.height / 2, &x, &y);
    GdkWindow *window = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        if (type == GDK_BUTTON_RELEASE && !release)
            break;
        GdkEvent *event = new_event(type, window, gdk_seat_get_pointer(seat()));
        event->button.button = button;
        event->button.x = x;
        event->button.y = y;
        event->button.time = GDK_CURRENT_TIME;
        // Dispatch is synchronous, so the handlers have run when click_at returns. The event stays
        // the caller's to free.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

void set_text(gchar **field, const char *value)
{
    // The old string goes before the copy is made, so `value` must not point into it.
    g_free(*field);
    *field = g_strdup(value);
}

void WindowTest::SetUp()
{
    g_unlink(config_get_path());
    app_ = velto_app_new();
    // GApplication can be activated only once it is registered.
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
    // The window record exists only after activation. A window that is not mapped in time fails
    // the test without ending it, and is still returned.
    EXPECT_TRUE(run_until([&] { return gtk_widget_get_mapped(win_->window); }));
    flush_queue();
    return win_;
}

} // namespace orvane_test
