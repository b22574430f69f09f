// SPDX-License-Identifier: GPL-3.0-or-later
// The dash-line repair runs over every document before the parser sees it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <glib.h>

#include "markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gchar *source = g_strndup(reinterpret_cast<const gchar *>(data), size);
    gchar *normalized = markdown_normalize_source(source);
    // The repair only ever inserts line breaks: dropping some of them must give the source back.
    const gchar *in = source;
    for (const gchar *out = normalized; *out != '\0'; out++) {
        if (*out == *in)
            in++;
        else if (*out != '\n')
            __builtin_trap();
    }
    if (*in != '\0')
        __builtin_trap();
    // A rule that already stands apart needs no second repair.
    gchar *again = markdown_normalize_source(normalized);
    if (std::strcmp(again, normalized) != 0)
        __builtin_trap();
    g_free(again);
    g_free(normalized);
    g_free(source);
    return 0;
}
