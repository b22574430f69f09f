// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app.h"
#include "editor.h"
#include "window.h"

namespace orvane_test {

/* An event as GDK would deliver it to `window`, sent by `device` unless that is NULL. */
GdkEvent *new_event(GdkEventType type, GdkWindow *window, GdkDevice *device);

GdkSeat *seat();

/* A key press for `toplevel`, with the hardware code GTK's key bindings match on. */
GdkEvent *new_key_event(GtkWidget *toplevel, guint keyval, guint state = 0);

/* A key press delivered to the toplevel as GTK delivers one: its own handlers first, then the
 * focused widget. */
gboolean press_key(GtkWidget *toplevel, guint keyval, guint state = 0);

/* A press and release of `button` on the character at `offset`, through GTK's own dispatch;
 * `release` FALSE sends the press alone. */
void click_at(GtkTextView *view, gint offset, guint button = GDK_BUTTON_PRIMARY,
              gboolean release = TRUE);

void set_text(gchar **field, const char *value);

/* A registered application with the default settings; its window appears only when the test
 * calls show(), so that a test may change the settings first. */
class WindowTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Shows the window as "activate" does and waits until it takes events. */
    VeltoWindow *show();

    GtkWidget *text_view() const { return win_->editor->text_view; }
    std::string shown() const { return win_->editor->source_content; }
    bool closed() const { return win_->window == nullptr; }

    VeltoApp *app_ = nullptr;
    VeltoWindow *win_ = nullptr;
};

} // namespace orvane_test
