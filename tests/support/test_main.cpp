// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstdio>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    /* A missing display is a broken test environment, never a reason to skip. */
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "cannot open a display: run the tests through meson test\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
