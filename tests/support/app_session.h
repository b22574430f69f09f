// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include "support.h"

struct VeltoApp;

namespace orvane_test {

/* An application object as a start without arguments leaves it: default settings, registered,
 * its window shown with the welcome document. No GtkApplication main loop runs; the test
 * iterates the default main context itself. NULL (and a test failure) when it cannot start. */
VeltoApp *start_app();

/* The order of a real run: the window is closed, the main loop ends, the object is freed. */
void close_and_free(VeltoApp *self);

/* A running application for each test, and a directory of its own for the test's documents. */
class AppSession : public testing::Test {
protected:
    TempDir dir;
    VeltoApp *self = nullptr;

    void SetUp() override;
    void TearDown() override;
};

} // namespace orvane_test
