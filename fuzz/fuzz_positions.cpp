// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as the reading positions file, then places noted, saved and read back: no GLib
// critical, never more than the file's limit of places, and every place noted is found again.
#include <cstddef>
#include <cstdint>
#include <string>

#include <glib.h>

#include "reading_state.h"

namespace {

gchar *state_dir = nullptr;

// Paths that need every escape a key can take: a space, a percent sign, a line break, the key
// file's own brackets and equals sign, a byte that is not UTF-8.
const struct {
    const gchar *path;
    gint offset;
} noted[] = {
    {"/fuzz/plain.md", 1},
    {"/fuzz/with space %zz.md", 22},
    {"/fuzz/[group]=value\nline.md", 333},
    {"/fuzz/\xff\xfe.md", 4444},
};

gsize places_in_file(const gchar *file)
{
    g_autoptr(GKeyFile) keys = g_key_file_new();
    // What a save wrote must read back as a key file.
    if (!g_key_file_load_from_file(keys, file, G_KEY_FILE_NONE, nullptr))
        __builtin_trap();
    gsize count = 0;
    g_strfreev(g_key_file_get_keys(keys, "Positions", &count, nullptr));
    return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    state_dir = g_dir_make_tmp("orvane-fuzz-XXXXXX", nullptr);
    g_setenv("XDG_STATE_HOME", state_dir, TRUE);
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL |
                                                       G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_autofree gchar *file = reading_state_file();
    g_autofree gchar *dir = g_path_get_dirname(file);
    g_mkdir_with_parents(dir, 0700);
    if (!g_file_set_contents(file, reinterpret_cast<const gchar *>(data),
                             static_cast<gssize>(size), nullptr))
        return 0;
    ReadingPositions *positions = reading_state_load();
    for (const auto &place : noted)
        reading_state_set_position(positions, place.path, place.offset);
    const gboolean saved = reading_state_save(positions);
    for (const auto &place : noted) {
        if (reading_state_get_position(positions, place.path) != place.offset)
            __builtin_trap();
    }
    reading_state_free(positions);
    if (!saved)
        __builtin_trap(); // a regular file of ours is always replaced
    if (places_in_file(file) > READING_POSITIONS_MAX)
        __builtin_trap();

    ReadingPositions *reloaded = reading_state_load();
    for (const auto &place : noted) {
        if (reading_state_get_position(reloaded, place.path) != place.offset)
            __builtin_trap();
    }
    reading_state_free(reloaded);
    return 0;
}
