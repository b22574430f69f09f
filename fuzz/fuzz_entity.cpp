// SPDX-License-Identifier: GPL-3.0-or-later
// Character references straight from documents, in the shapes md4c reports and in any other.
#include <cstddef>
#include <cstdint>

#include <glib.h>

#include "markdown.h"

// "&#" then 1 to 7 decimal digits, or "&#x" then 1 to 6 hex digits, then ";".
static bool is_numeric_reference(const gchar *text, gsize size)
{
    if (size < 4 || text[0] != '&' || text[1] != '#' || text[size - 1] != ';')
        return false;
    const bool hex = text[2] == 'x' || text[2] == 'X';
    const gsize first = hex ? 3 : 2;
    const gsize digits = size - 1 - first;
    if (digits < 1 || digits > (hex ? 6u : 7u))
        return false;
    for (gsize i = first; i < size - 1; i++)
        if (!(hex ? g_ascii_isxdigit(text[i]) : g_ascii_isdigit(text[i])))
            return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *text = reinterpret_cast<const gchar *>(data);
    gchar *decoded = markdown_decode_entity(text, size);
    if (decoded == nullptr)
        __builtin_trap();
    // Whatever goes into the buffer must be UTF-8 whenever the document was.
    if (g_utf8_validate(text, static_cast<gssize>(size), nullptr) &&
        !g_utf8_validate(decoded, -1, nullptr))
        __builtin_trap();
    // A numeric reference is always one character: the one it names or U+FFFD.
    if (is_numeric_reference(text, size) && g_utf8_strlen(decoded, -1) != 1)
        __builtin_trap();
    g_free(decoded);
    return 0;
}
