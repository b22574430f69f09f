// Every scanner over multi-line input, with the block state carried from line to line.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <glib.h>

#include "code_highlight.h"

static void on_token(gint start, gint end, const gchar *tag_name, gpointer user_data)
{
    auto *last_end = static_cast<gint *>(user_data);
    // Tokens must be non-empty, ordered and non-overlapping along the line.
    if (start >= end || start < *last_end || tag_name == nullptr)
        __builtin_trap();
    *last_end = end;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The renderer only ever hands over valid UTF-8 lines without their terminator.
    gchar *text = g_utf8_make_valid(reinterpret_cast<const gchar *>(data), static_cast<gssize>(size));
    gchar **lines = g_strsplit(text, "\n", -1);
    for (const char *name : {"c", "java", "python"}) {
        const VeltoLanguageHighlight *language = velto_code_lookup_language(name);
        VeltoCodeScanState state{};
        velto_code_scan_state_reset(&state);
        for (gchar **line = lines; *line != nullptr; line++) {
            gint last_end = 0;
            velto_code_scan_line(language, *line, &state, on_token, &last_end);
            if (last_end > static_cast<gint>(g_utf8_strlen(*line, -1)))
                __builtin_trap();
        }
    }
    g_strfreev(lines);
    g_free(text);
    return 0;
}
