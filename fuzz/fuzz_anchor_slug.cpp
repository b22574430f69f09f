// SPDX-License-Identifier: GPL-3.0-or-later
// The slug function takes heading text and link fragments straight from documents.
#include <cstddef>
#include <cstdint>

#include <glib.h>

#include "markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input has no terminator and may hold any bytes; the copy is terminated, with invalid
    // bytes and embedded zeros replaced.
    gchar *text = g_utf8_make_valid(reinterpret_cast<const gchar *>(data), static_cast<gssize>(size));
    gchar *slug = markdown_normalize_anchor_slug(text);
    // A trap ends the process, which the fuzzer records as a crash.
    if (slug == nullptr || !g_utf8_validate(slug, -1, nullptr))
        __builtin_trap();
    gchar *name = markdown_anchor_mark_name(text);
    // The mark name must end in the same slug.
    if (!g_str_has_prefix(name, "orvane-anchor-") || !g_str_has_suffix(name, slug))
        __builtin_trap();
    g_free(name);
    g_free(slug);
    g_free(text);
    return 0;
}
