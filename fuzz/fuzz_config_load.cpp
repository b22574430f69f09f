// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as the settings file: loading must never crash and must leave usable strings.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <glib.h>

#include "config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gchar *dir = g_dir_make_tmp("orvane-fuzz-XXXXXX", nullptr);
    // Set before the first input, because GLib remembers the user configuration directory once it
    // has looked it up.
    g_setenv("XDG_CONFIG_HOME", dir, TRUE);
    g_free(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The explicit length lets NUL bytes reach the file too.
    if (!g_file_set_contents(config_get_path(), reinterpret_cast<const gchar *>(data),
                             static_cast<gssize>(size), nullptr))
        return 0;
    VeltoConfig *cfg = config_new();
    config_load(cfg);
    for (const gchar *s : {cfg->font_family, cfg->theme, cfg->h1_color, cfg->h2_color, cfg->h3_color,
                           cfg->list_bullet_color}) {
        // Holds for rejected input as well: each string must be non-null, valid UTF-8, or the trap
        // stops the run on this input.
        if (s == nullptr || !g_utf8_validate(s, -1, nullptr))
            __builtin_trap();
    }
    config_free(cfg);
    return 0;
}
