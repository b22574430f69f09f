// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_state.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files.h"
#include "report.h"

namespace {

constexpr gchar group[] = "Positions";
/* Choices the reader makes in the view's context menu, kept with the positions. */
constexpr gchar view_group[] = "View";
struct ChoiceKey {
    const gchar *key;
    gboolean initial;
};
constexpr ChoiceKey choice_keys[READING_CHOICE_COUNT] = {
    {"mark_changes", TRUE}, {"readable_width", FALSE}, {"join_wrapped_lines", FALSE}};
using Choices = std::array<std::optional<gboolean>, READING_CHOICE_COUNT>;

/* Five hundred long paths with their places come to some 100 KiB; a file past this is not one
 * we wrote, and reading it would cost the start-up its time and memory. */
constexpr gsize positions_size_limit = 1024 * 1024;

struct Position {
    gint offset;
    gint64 used; /* microseconds of the real-time clock when the reader last left it */
};

using PositionTable = std::unordered_map<std::string, Position>;

/* What is wrong with the file, each said once in a session: a window saves at every change of
 * document, and one line at each would bury whatever else goes to standard error. */
enum Problem : guint {
    problem_none = 0,
    problem_not_regular = 1 << 0,
    problem_unreadable = 1 << 1,
    problem_too_large = 1 << 2,
    problem_unparsable = 1 << 3,
    problem_unsaved = 1 << 4,
};

/* How what is said of a bad file ends: what becomes of it. */
constexpr gchar kept_as_it_is[] =
    "; leaving it as it is, so places are kept only until Orvane quits";
constexpr gchar replaced_at_save[] = "; the next save replaces it";

/* What one read of the file found. */
struct OnDisk {
    /* FALSE when the file is there but must be left as it is: not a regular file, or one that
     * cannot be read. Places then live in memory until the process ends. */
    gboolean writable = TRUE;
    PositionTable table;
    Choices choices;
    Problem problem = problem_none;
    std::string message; /* the line that says `problem` */
};

/* A path may hold anything, a key file key may not: keys are the path with URI escapes. */
std::string key_for(const std::string &path)
{
    // Slashes stay readable while '=', spaces, brackets and non-ASCII bytes are escaped: "/tmp/a
    // b=c.md" becomes "/tmp/a%20b%3Dc.md".
    g_autofree gchar *escaped = g_uri_escape_string(path.c_str(), "/", FALSE);
    return escaped;
}

/* Nothing for a key that does not decode (a stray "%zz", an escaped NUL): it names no document
 * we could have written, and put back it would make an empty key. */
std::optional<std::string> path_for(const gchar *key)
{
    g_autofree gchar *path = g_uri_unescape_string(key, nullptr);
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    return std::string(path);
}

/* The same document reached through a symbolic link is the same document. */
std::string canonical(const gchar *path)
{
    g_autofree gchar *resolved = files_resolve_links(path, nullptr);
    g_autofree gchar *tidy =
        g_canonicalize_filename(resolved != nullptr ? resolved : path, nullptr);
    return tidy;
}

/* The newest READING_POSITIONS_MAX places, the newest first. */
std::vector<std::pair<std::string, Position>> newest_of(const PositionTable &table)
{
    std::vector<std::pair<std::string, Position>> newest(table.begin(), table.end());
    std::sort(newest.begin(), newest.end(), [](const auto &a, const auto &b) {
        return a.second.used != b.second.used ? a.second.used > b.second.used : a.first < b.first;
    });
    if (newest.size() > READING_POSITIONS_MAX)
        newest.resize(READING_POSITIONS_MAX);
    return newest;
}

PositionTable pruned(const PositionTable &table)
{
    if (table.size() <= READING_POSITIONS_MAX)
        return table;
    PositionTable kept;
    for (auto &[path, position] : newest_of(table))
        kept.emplace(std::move(path), position);
    return kept;
}

/* A clock that was wrong once must not make its places outlive every new one: a time later than
 * now counts as `future_as`, the moment this window first read the file, so that a place it
 * notes afterwards is newer. */
PositionTable read_places(GKeyFile *keys, gint64 future_as)
{
    PositionTable table;
    const gint64 now = g_get_real_time();
    g_auto(GStrv) names = g_key_file_get_keys(keys, group, nullptr, nullptr);
    for (gchar **name = names; name != nullptr && *name != nullptr; name++) {
        const std::optional<std::string> path = path_for(*name);
        /* "offset;microseconds": a key file's own integers have 32 bits, too few for a time. */
        g_autofree gchar *value = g_key_file_get_value(keys, group, *name, nullptr);
        gchar *end = nullptr;
        const gint64 offset = value != nullptr ? g_ascii_strtoll(value, &end, 10) : -1;
        if (!path || offset < 0 || offset > G_MAXINT || end == nullptr || *end != ';')
            continue;
        const gint64 used = g_ascii_strtoll(end + 1, nullptr, 10);
        const Position position{static_cast<gint>(offset), used > now ? future_as : used};
        /* Two keys may decode to one path; the later place wins. */
        const auto [known, added] = table.emplace(*path, position);
        if (!added && known->second.used < position.used)
            known->second = position;
    }
    return pruned(table);
}

OnDisk unusable(Problem problem, gboolean writable, std::string message)
{
    OnDisk found;
    found.writable = writable;
    found.problem = problem;
    found.message = std::move(message);
    return found;
}

/* Reads the file at `target` once; `shown` names it in what is said. */
OnDisk read_on_disk(const gchar *target, const gchar *shown, gint64 future_as)
{
    const std::string name = shown;
    std::string bytes;
    const FileRead read = files_read_within(target, positions_size_limit, &bytes);
    switch (read.outcome) {
    case FileReadOutcome::read:
        break;
    case FileReadOutcome::missing:
        return {};
    case FileReadOutcome::not_regular:
        return unusable(problem_not_regular, FALSE,
                        "Orvane: reading positions file '" + name + "' is not a regular file" +
                            kept_as_it_is);
    case FileReadOutcome::open_failed:
    case FileReadOutcome::read_failed:
        return unusable(problem_unreadable, FALSE,
                        "Orvane: could not read reading positions file '" + name +
                            "': " + g_strerror(read.error_number) + kept_as_it_is);
    case FileReadOutcome::too_large:
        return unusable(problem_too_large, TRUE,
                        "Orvane: reading positions file '" + name + "' is larger than 1 MiB" +
                            replaced_at_save);
    }
    g_autoptr(GKeyFile) keys = g_key_file_new();
    if (!g_key_file_load_from_data(keys, bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr))
        return unusable(problem_unparsable, TRUE,
                        "Orvane: reading positions file '" + name + "' could not be parsed" +
                            replaced_at_save);
    OnDisk found;
    found.table = read_places(keys, future_as);
    for (gsize i = 0; i < READING_CHOICE_COUNT; i++) {
        g_autoptr(GError) error = nullptr;
        const gboolean on = g_key_file_get_boolean(keys, view_group, choice_keys[i].key, &error);
        if (error == nullptr)
            found.choices[i] = on;
    }
    return found;
}

gchar *serialize(const std::vector<std::pair<std::string, Position>> &places,
                 const std::array<gboolean, READING_CHOICE_COUNT> &choices, gsize *length)
{
    g_autoptr(GKeyFile) keys = g_key_file_new();
    for (gsize i = 0; i < READING_CHOICE_COUNT; i++)
        g_key_file_set_boolean(keys, view_group, choice_keys[i].key, choices[i]);
    for (const auto &[path, position] : places) {
        g_autofree gchar *value =
            g_strdup_printf("%d;%" G_GINT64_FORMAT, position.offset, position.used);
        g_key_file_set_value(keys, group, key_for(path).c_str(), value);
    }
    return g_key_file_to_data(keys, length, nullptr);
}

} // namespace

struct ReadingPositions {
    PositionTable table;
    PositionTable changed; /* what this instance noted since it last saved */
    std::array<gboolean, READING_CHOICE_COUNT> choices;
    std::array<gboolean, READING_CHOICE_COUNT> choices_set; /* by this instance since the load */
    gboolean choices_saved;      /* what was set has been written */
    guint said;                  /* the problems already reported */
    gint64 loaded_at;            /* real-time clock, microseconds */
};

namespace {

void say_once(ReadingPositions *positions, Problem problem, const std::string &message)
{
    if (problem == problem_none || (positions->said & problem) != 0)
        return;
    positions->said |= problem;
    velto_report("%s\n", message.c_str());
}

/* What `file` leads to through its links; NULL, said, when the chain loops. */
gchar *positions_target(ReadingPositions *positions, const gchar *file)
{
    g_autoptr(GError) error = nullptr;
    gchar *target = files_resolve_links(file, &error);
    if (target == nullptr)
        say_once(positions, problem_unreadable,
                 std::string("Orvane: could not read reading positions file: ") + error->message +
                     kept_as_it_is);
    return target;
}

} // namespace

gboolean reading_state_get_choice(ReadingPositions *positions, ReadingChoice choice)
{
    return positions == nullptr ? choice_keys[choice].initial : positions->choices[choice];
}

void reading_state_set_choice(ReadingPositions *positions, ReadingChoice choice, gboolean on)
{
    if (positions == nullptr)
        return;
    positions->choices[choice] = on;
    positions->choices_set[choice] = TRUE;
    positions->choices_saved = FALSE;
}

gchar *reading_state_file(void)
{
    return files_state_file("positions");
}

ReadingPositions *reading_state_load(void)
{
    auto *positions = new ReadingPositions{{}, {}, {}, {}, TRUE, 0, g_get_real_time()};
    g_autofree gchar *file = reading_state_file();
    g_autofree gchar *target = positions_target(positions, file);
    if (target == nullptr)
        return positions;
    OnDisk found = read_on_disk(target, file, positions->loaded_at);
    say_once(positions, found.problem, found.message);
    positions->table = std::move(found.table);
    for (gsize i = 0; i < READING_CHOICE_COUNT; i++)
        positions->choices[i] = found.choices[i].value_or(choice_keys[i].initial);
    return positions;
}

void reading_state_free(ReadingPositions *positions)
{
    delete positions;
}

gint reading_state_get_position(ReadingPositions *positions, const gchar *path)
{
    if (positions == nullptr || path == nullptr)
        return -1;
    const auto found = positions->table.find(canonical(path));
    return found != positions->table.end() ? found->second.offset : -1;
}

void reading_state_set_position(ReadingPositions *positions, const gchar *path, gint offset)
{
    if (positions == nullptr || path == nullptr || *path == '\0' || offset < 0)
        return;
    /* Two notes in the same microsecond still keep their order. */
    static gint64 last_used = 0;
    last_used = std::max(g_get_real_time(), last_used + 1);
    const Position position{offset, last_used};
    const std::string key = canonical(path);
    positions->table[key] = position;
    positions->changed[key] = position;
}

gboolean reading_state_save(ReadingPositions *positions)
{
    if (positions == nullptr)
        return FALSE;
    /* A window saves at every change of document, the first one included: with nothing new the
     * file is neither read nor written again. */
    if (positions->changed.empty() && positions->choices_saved)
        return TRUE;
    g_autofree gchar *file = reading_state_file();
    g_autofree gchar *target = positions_target(positions, file);
    if (target == nullptr)
        return FALSE;
    /* Read, merged and replaced in turn with every other window, so that none loses a place
     * another saved in between. */
    const FilesSaveLockHeld lock = files_save_lock_take();
    OnDisk found = read_on_disk(target, file, positions->loaded_at);
    say_once(positions, found.problem, found.message);
    if (!found.writable)
        return FALSE;
    /* A file that is there but unusable holds nothing to keep: what this window knows goes in
     * its place. */
    PositionTable merged =
        found.problem == problem_none ? std::move(found.table) : positions->table;
    for (const auto &[path, position] : positions->changed)
        merged[path] = position;
    auto newest = newest_of(merged);
    std::array<gboolean, READING_CHOICE_COUNT> choices;
    for (gsize i = 0; i < READING_CHOICE_COUNT; i++)
        choices[i] = positions->choices_set[i] ? positions->choices[i]
                                               : found.choices[i].value_or(positions->choices[i]);

    gsize length = 0;
    g_autofree gchar *text = serialize(newest, choices, &length);
    g_autoptr(GError) error = nullptr;
    if (!files_replace_contents(target, text, length, lock.get(), &error)) {
        say_once(positions, problem_unsaved,
                 std::string("Orvane: could not save reading positions to '") + file +
                     "': " + error->message);
        return FALSE;
    }
    positions->table.clear();
    for (auto &[path, position] : newest)
        positions->table.emplace(std::move(path), position);
    positions->changed.clear();
    positions->choices = choices;
    positions->choices_saved = TRUE;
    return TRUE;
}
