/*
 * Keeps a reading offset per document, and one view choice, in a key file that several running
 * instances may share. Loading fills `table`; noting a position writes to both `table` and
 * `changed`. Saving reads the file afresh, lays only `changed` over it, keeps the newest entries
 * and writes them back, so positions another instance saved meanwhile survive. Paths are canonical
 * in memory and escaped in the file.
 */
#include "reading_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <glib/gstdio.h>

namespace {

// Group and key names are part of the file's format; renaming one orphans what is already saved.
constexpr gchar group[] = "Positions";
/* Choices the reader makes in the view's context menu, kept with the positions. */
constexpr gchar view_group[] = "View";
constexpr gchar mark_changes_key[] = "mark_changes";

struct Position {
    gint offset;
    gint64 used; /* microseconds of the real-time clock when the reader last left it */
};

using PositionTable = std::unordered_map<std::string, Position>;

/* A path may hold anything, a key file key may not: keys are the path with URI escapes. */
std::string key_for(const std::string &path)
{
    // Slashes stay readable while '=', spaces, brackets and non-ASCII bytes are escaped: "/tmp/a
    // b=c.md" becomes "/tmp/a%20b%3Dc.md".
    g_autofree gchar *escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
    return escaped;
}

std::string path_for(const gchar *key)
{
    g_autofree gchar *path = g_uri_unescape_string(key, nullptr);
    // A malformed escape gives null, from which a std::string must not be built.
    return path != nullptr ? path : "";
}

/* The same document reached through a symbolic link is the same document. */
std::string canonical(const gchar *path)
{
    // Fails for a path that does not exist, among others. The fallback only makes the path
    // absolute and tidies its dots, without following links.
    gchar *resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        g_autofree gchar *tidy = g_canonicalize_filename(path, nullptr);
        return tidy;
    }
    std::string out(resolved);
    free(resolved);
    return out;
}

PositionTable read_table(const gchar *file)
{
    PositionTable table;
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_file(keys, file, G_KEY_FILE_NONE, nullptr))
        return table;
    // Null when the file has no such group, hence the test of `names` in the loop.
    g_auto(GStrv) names = g_key_file_get_keys(keys, group, nullptr, nullptr);
    for (gchar **name = names; name != nullptr && *name != nullptr; name++) {
        /* "offset;microseconds": a key file's own integers have 32 bits, too few for a time. */
        g_autofree gchar *value = g_key_file_get_value(keys, group, *name, nullptr);
        gchar *end = nullptr;
        // In "120;1700000000000000" parsing stops at the ';', giving 120 and leaving `end` there
        // for the time. "120" alone has no ';' and is skipped, as is an offset beyond gint, which
        // the cast below would mangle.
        const gint64 offset = value != nullptr ? g_ascii_strtoll(value, &end, 10) : -1;
        if (offset < 0 || offset > G_MAXINT || end == nullptr || *end != ';')
            continue;
        // A time that cannot be read becomes 0, so that entry ranks as the oldest.
        const gint64 used = g_ascii_strtoll(end + 1, nullptr, 10);
        table[path_for(*name)] = {static_cast<gint>(offset), used};
    }
    return table;
}

} // namespace

struct ReadingPositions {
    PositionTable table;
    PositionTable changed; /* what this instance noted since the load */
    gboolean mark_changes;
    gboolean mark_changes_set; /* by this instance since the load */
};

namespace {

// Both a stored false and a failed read return FALSE, so only `error` tells them apart. A missing
// file, a missing key or an unreadable value all give the default, TRUE.
gboolean read_mark_changes(const gchar *file)
{
    g_autoptr(GKeyFile) keys = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(keys, file, G_KEY_FILE_NONE, nullptr))
        return TRUE;
    const gboolean value = g_key_file_get_boolean(keys, view_group, mark_changes_key, &error);
    return error != nullptr ? TRUE : value;
}

} // namespace

gboolean reading_state_get_mark_changes(ReadingPositions *positions)
{
    return positions == nullptr || positions->mark_changes;
}

void reading_state_set_mark_changes(ReadingPositions *positions, gboolean mark)
{
    if (positions == nullptr)
        return;
    // Changes memory only; the choice reaches the file with the next save.
    positions->mark_changes = mark;
    positions->mark_changes_set = TRUE;
}

gchar *reading_positions_file(void)
{
    const gchar *state = g_getenv("XDG_STATE_HOME");
    // An empty or relative value is ignored and the home directory used instead.
    if (state != nullptr && g_path_is_absolute(state))
        return g_build_filename(state, "orvane", "positions", nullptr);
    return g_build_filename(g_get_home_dir(), ".local", "state", "orvane", "positions", nullptr);
}

ReadingPositions *reading_positions_load(void)
{
    g_autofree gchar *file = reading_positions_file();
    return new ReadingPositions{read_table(file), {}, read_mark_changes(file), FALSE};
}

void reading_positions_free(ReadingPositions *positions)
{
    delete positions;
}

gint reading_positions_get(ReadingPositions *positions, const gchar *path)
{
    if (positions == nullptr || path == nullptr)
        return -1;
    const auto found = positions->table.find(canonical(path));
    return found != positions->table.end() ? found->second.offset : -1;
}

void reading_positions_set(ReadingPositions *positions, const gchar *path, gint offset)
{
    if (positions == nullptr || path == nullptr || *path == '\0' || offset < 0)
        return;
    /* Two notes in the same microsecond still keep their order. */
    static gint64 last_used = 0;
    // Also holds when the clock is set back: after 1000, a clock reading 990 gives 1001, so the
    // later note still ranks as newer.
    last_used = std::max(g_get_real_time(), last_used + 1);
    const Position position{offset, last_used};
    const std::string key = canonical(path);
    // `table` answers later lookups at once, while `changed` tells the save which entries may
    // override the file's.
    positions->table[key] = position;
    positions->changed[key] = position;
}

gboolean reading_positions_save(ReadingPositions *positions)
{
    if (positions == nullptr)
        return FALSE;
    g_autofree gchar *file = reading_positions_file();
    PositionTable merged = read_table(file);
    for (const auto &[path, position] : positions->changed)
        merged[path] = position;
    std::vector<std::pair<std::string, Position>> newest(merged.begin(), merged.end());
    // Newest first, so that cutting the tail drops the documents left longest ago: of 501 entries
    // the one with the smallest time goes.
    std::sort(newest.begin(), newest.end(),
              [](const auto &a, const auto &b) { return a.second.used > b.second.used; });
    if (newest.size() > READING_POSITIONS_MAX)
        newest.resize(READING_POSITIONS_MAX);

    // Built from nothing, so a save carries over only the two groups written here.
    g_autoptr(GKeyFile) keys = g_key_file_new();
    // Without a choice made here, the file's present value is taken, or this save would undo what
    // another instance chose since the load.
    if (!positions->mark_changes_set)
        positions->mark_changes = read_mark_changes(file);
    g_key_file_set_boolean(keys, view_group, mark_changes_key, positions->mark_changes);
    for (const auto &[path, position] : newest) {
        g_autofree gchar *value =
            g_strdup_printf("%d;%" G_GINT64_FORMAT, position.offset, position.used);
        g_key_file_set_value(keys, group, key_for(path).c_str(), value);
    }
    g_autofree gchar *dir = g_path_get_dirname(file);
    g_autoptr(GError) error = nullptr;
    gsize length = 0;
    g_autofree gchar *text = g_key_file_to_data(keys, &length, nullptr);
    /* g_file_set_contents writes a new file and renames it over the old one. */
    if (g_mkdir_with_parents(dir, 0700) != 0 ||
        !g_file_set_contents(file, text, static_cast<gssize>(length), &error)) {
        // `error` is set only by the file write; if making the directory failed it is null and
        // errno holds the reason.
        g_printerr("Orvane: could not save reading positions to '%s': %s\n", file,
                   error != nullptr ? error->message : g_strerror(errno));
        // `changed` is left filled, so the next save tries the same entries again.
        return FALSE;
    }
    // Memory now matches the file, including other instances' entries and without the trimmed
    // ones. mark_changes_set stays as it is, so a choice made here also wins over the file in
    // later saves.
    positions->table.clear();
    for (auto &[path, position] : newest)
        positions->table.emplace(std::move(path), position);
    positions->changed.clear();
    return TRUE;
}
