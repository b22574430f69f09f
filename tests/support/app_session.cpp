// SPDX-License-Identifier: GPL-3.0-or-later
#include "app_session.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "app.h"
#include "config.h"
#include "window.h"

namespace orvane_test {

VeltoApp *start_app()
{
    /* Without a reachable bus GIO would start a daemon of its own that outlives the test. */
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", TRUE);
    /* Whatever an earlier test saved at exit must not reach this one. */
    g_unlink(config_get_path());
    VeltoApp *self = velto_app_new();
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(self->gtk_app), nullptr, &error)) {
        ADD_FAILURE() << "registering the application: " << error->message;
        velto_app_free(self);
        return nullptr;
    }
    g_application_activate(G_APPLICATION(self->gtk_app));
    return self;
}

void close_and_free(VeltoApp *self)
{
    if (self != nullptr && self->window != nullptr && self->window->window != nullptr)
        gtk_widget_destroy(self->window->window);
    velto_app_free(self);
}

void AppSession::SetUp()
{
    self = start_app();
    ASSERT_NE(self, nullptr);
}

void AppSession::TearDown()
{
    close_and_free(self);
}

} // namespace orvane_test
