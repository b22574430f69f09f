// SPDX-License-Identifier: GPL-3.0-or-later
// Every scanner over multi-line input, with the block state carried from line to line. The first
// byte picks the language; the rest is the block.
#include <cstddef>
#include <cstdint>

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

// One name of each row of both tables; seeds in fuzz/corpus/code_scan begin with the byte whose
// value modulo the count picks theirs.
static const char *const rows[] = {
    "c",    "java", "python", "cpp",  "go",   "js",  "ts",   "sh",
    "console", "json", "yaml", "toml", "rust", "css", "html", "diff",
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *name = rows[data[0] % G_N_ELEMENTS(rows)];
    const VeltoLanguageHighlight *language = velto_code_lookup_language(name);
    if (language == nullptr)
        language = velto_code_lookup_extra_language(name);
    if (language == nullptr)
        __builtin_trap();
    // The renderer only ever hands over valid UTF-8 lines without their terminator.
    gchar *text = g_utf8_make_valid(reinterpret_cast<const gchar *>(data + 1),
                                    static_cast<gssize>(size - 1));
    gchar **lines = g_strsplit(text, "\n", -1);
    VeltoCodeScanState state{};
    velto_code_scan_state_reset(&state);
    for (gchar **line = lines; *line != nullptr; line++) {
        gint last_end = 0;
        velto_code_scan_line(language, *line, &state, on_token, &last_end);
        if (last_end > static_cast<gint>(g_utf8_strlen(*line, -1)))
            __builtin_trap();
    }
    g_strfreev(lines);
    g_free(text);
    return 0;
}
