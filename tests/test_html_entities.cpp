// SPDX-License-Identifier: GPL-3.0-or-later
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "html_entities.h"
#include "support.h"

// Checks the table of HTML entity names from three sides: the shape of each row, the text of a few
// known names, and whether running the Python generator again gives the committed header
// unchanged. The tests do not depend on each other. The last one needs its surroundings:
// ORVANE_SOURCE_ROOT must name the source tree and python3 must be on the search path.
TEST(HtmlEntities, TableHasEveryTerminatedNameInByteOrder)
{
    ASSERT_EQ(html_entities_count, 2125u);
    // Strictly less, so a duplicate name fails as well as one that is out of order.
    for (gsize i = 1; i < html_entities_count; i++)
        ASSERT_LT(std::strcmp(html_entities[i - 1].name, html_entities[i].name), 0) << html_entities[i].name;
    for (const HtmlEntity &e : html_entities) {
        const gsize len = std::strlen(e.name);
        ASSERT_GE(len, 3u);
        ASSERT_EQ(e.name[0], '&');
        ASSERT_EQ(e.name[len - 1], ';');
        ASSERT_TRUE(g_utf8_validate(e.utf8, -1, nullptr)) << e.name;
    }
}

TEST(HtmlEntities, KnownRows)
{
    struct Case {
        const char *name;
        const char *utf8;
    };
    const Case cases[] = {
        {"&AMP;", "&"},
        {"&amp;", "&"},
        {"&copy;", "\u00a9"},
        {"&NotEqualTilde;", "\u2242\u0338"},
        {"&Afr;", "\U0001D504"},
        {"&CounterClockwiseContourIntegral;", "\u2233"},
        {"&nbsp;", "\u00a0"},
    };
    for (const Case &c : cases) {
        const HtmlEntity *found = nullptr;
        for (const HtmlEntity &e : html_entities)
            if (std::strcmp(e.name, c.name) == 0)
                found = &e;
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_STREQ(found->utf8, c.utf8) << c.name;
    }
}

TEST(HtmlEntities, CommittedHeaderIsWhatTheGeneratorWrites)
{
    const gchar *src = g_getenv("ORVANE_SOURCE_ROOT");
    ASSERT_NE(src, nullptr);
    orvane_test::TempDir dir;
    const std::string out = dir.file("html_entities.h");
    const std::string script = std::string(src) + "/tools/gen_html_entities.py";
    // GLib wants a mutable argv that ends in nullptr; the strings still belong to script and out,
    // which outlive the call.
    gchar *argv[] = {const_cast<gchar *>("python3"), const_cast<gchar *>(script.c_str()),
                     const_cast<gchar *>(out.c_str()), nullptr};
    gint status = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                             nullptr, &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
    EXPECT_EQ(orvane_test::read_file(out),
              orvane_test::read_file(std::string(src) + "/src/html_entities.h"));
}
