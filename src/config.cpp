// SPDX-License-Identifier: GPL-3.0-or-later
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gdk/gdk.h>
#include <glib/gstdio.h>

#include "files.h"
#include "report.h"

VeltoConfig *config = nullptr;

namespace {

enum class SettingType {
    integer,
    boolean,
    /* A boolean whose unparsable value keeps the field as it was instead of clearing it. */
    boolean_keep_invalid,
    string,
    /* A string GDK must parse as a colour; one it cannot keeps the field as it was. */
    colour,
    /* An integer that sizes something: above 0 it is held between `lowest` and `highest`,
     * 0 or below (or unparsable) it loads as 0, which the window reads as "not set". */
    size,
};

/* One row per stored key; its order is the order of the groups and keys in the file. Integer and
 * boolean rows use `number` (gboolean is a gint), string rows use `text`. */
struct Setting {
    const gchar *group;
    const gchar *key;
    SettingType type;
    gint VeltoConfig::*number = nullptr;
    gchar *VeltoConfig::*text = nullptr;
    gint number_default = 0;
    const gchar *text_default = nullptr;
    gint lowest = 1;
    gint highest = G_MAXINT;
};

constexpr bool is_text(SettingType type)
{
    return type == SettingType::string || type == SettingType::colour;
}

/* Twice a 4K screen. GDK refuses a native window of 32767 pixels once its frame is added, and
 * at 16384 a quit while X still sizes the window raced into a GTK warning now and then. */
constexpr gint max_window_size = 8192;

constexpr Setting settings[] = {
    {.group = "Window", .key = "x", .type = SettingType::integer,
     .number = &VeltoConfig::window_x, .number_default = -1},
    {.group = "Window", .key = "y", .type = SettingType::integer,
     .number = &VeltoConfig::window_y, .number_default = -1},
    {.group = "Window", .key = "width", .type = SettingType::size,
     .number = &VeltoConfig::window_width, .number_default = 600, .highest = max_window_size},
    {.group = "Window", .key = "height", .type = SettingType::size,
     .number = &VeltoConfig::window_height, .number_default = 700, .highest = max_window_size},
    {.group = "Window", .key = "maximized", .type = SettingType::boolean,
     .number = &VeltoConfig::window_maximized, .number_default = FALSE},
    {.group = "Appearance", .key = "font_family", .type = SettingType::string,
     .text = &VeltoConfig::font_family, .text_default = "Cantarell"},
    /* As it stands: what uses it holds it within the font range. */
    {.group = "Appearance", .key = "font_size", .type = SettingType::integer,
     .number = &VeltoConfig::font_size, .number_default = 16},
    {.group = "Appearance", .key = "theme", .type = SettingType::string,
     .text = &VeltoConfig::theme, .text_default = "dark"},
    {.group = "Markdown", .key = "h1_color", .type = SettingType::colour,
     .text = &VeltoConfig::h1_color, .text_default = "#61AFEF"},
    {.group = "Markdown", .key = "h2_color", .type = SettingType::colour,
     .text = &VeltoConfig::h2_color, .text_default = "#C678DD"},
    {.group = "Markdown", .key = "h3_color", .type = SettingType::colour,
     .text = &VeltoConfig::h3_color, .text_default = "#E5C07B"},
    {.group = "Markdown", .key = "list_bullet_color", .type = SettingType::colour,
     .text = &VeltoConfig::list_bullet_color, .text_default = "#61AFEF"},
    {.group = "Editor", .key = "word_wrap", .type = SettingType::boolean,
     .number = &VeltoConfig::word_wrap, .number_default = TRUE},
    {.group = "Editor", .key = "auto_reload", .type = SettingType::boolean_keep_invalid,
     .number = &VeltoConfig::auto_reload, .number_default = TRUE},
};

/* Far more than fourteen keys need; a file this large is not one we wrote. */
constexpr gsize settings_size_limit = 1024 * 1024;

/* Overlays the value of `s` from `key_file`, if it has one. A value the program cannot use is
 * reported naming the file `report_path`; NULL reads quietly (a save merging the file). */
void read_setting(GKeyFile *key_file, const Setting &s, VeltoConfig *cfg,
                  const gchar *report_path)
{
    if (!g_key_file_has_key(key_file, s.group, s.key, nullptr))
        return;
    switch (s.type) {
    case SettingType::integer:
        cfg->*s.number = g_key_file_get_integer(key_file, s.group, s.key, nullptr);
        break;
    case SettingType::size: {
        /* 64 bits, so that a value past G_MAXINT is held at the top rather than refused. */
        g_autoptr(GError) error = nullptr;
        const gint64 value = g_key_file_get_int64(key_file, s.group, s.key, &error);
        cfg->*s.number = error != nullptr || value <= 0
                             ? 0
                             : static_cast<gint>(std::clamp<gint64>(value, s.lowest, s.highest));
        break;
    }
    case SettingType::colour: {
        g_autofree gchar *value = g_key_file_get_string(key_file, s.group, s.key, nullptr);
        GdkRGBA rgba;
        if (value != nullptr && gdk_rgba_parse(&rgba, value)) {
            g_free(cfg->*s.text);
            cfg->*s.text = g_steal_pointer(&value);
        } else if (report_path != nullptr) {
            /* Escaped: the value may hold a line break, and the message is one line. */
            g_autofree gchar *shown = value != nullptr ? g_strescape(value, nullptr)
                                                       : g_strdup("(not UTF-8)");
            g_printerr("Config file '%s': %s '%s' is not a colour; using '%s'\n", report_path,
                       s.key, shown, cfg->*s.text);
        }
        break;
    }
    case SettingType::boolean:
        cfg->*s.number = g_key_file_get_boolean(key_file, s.group, s.key, nullptr);
        break;
    case SettingType::boolean_keep_invalid: {
        g_autoptr(GError) error = nullptr;
        const gboolean value = g_key_file_get_boolean(key_file, s.group, s.key, &error);
        if (error == nullptr)
            cfg->*s.number = value;
        break;
    }
    case SettingType::string:
        /* NULL means the value is not UTF-8; the field must keep a usable string. */
        if (gchar *value = g_key_file_get_string(key_file, s.group, s.key, nullptr)) {
            g_free(cfg->*s.text);
            cfg->*s.text = value;
        }
        break;
    }
}

/* NULL when the text does not parse as a key file. */
GKeyFile *parse(const std::string &contents)
{
    GKeyFile *key_file = g_key_file_new();
    if (!g_key_file_load_from_data(key_file, contents.data(), contents.size(), G_KEY_FILE_NONE,
                                   nullptr))
        g_clear_pointer(&key_file, g_key_file_unref);
    return key_file;
}

void write_setting(GKeyFile *key_file, const Setting &s, const VeltoConfig *cfg)
{
    switch (s.type) {
    case SettingType::integer:
    case SettingType::size:
        g_key_file_set_integer(key_file, s.group, s.key, cfg->*s.number);
        break;
    case SettingType::boolean:
    case SettingType::boolean_keep_invalid:
        g_key_file_set_boolean(key_file, s.group, s.key, cfg->*s.number);
        break;
    case SettingType::string:
    case SettingType::colour:
        g_key_file_set_string(key_file, s.group, s.key, cfg->*s.text);
        break;
    }
}

/* rename() that never replaces what `to` names. FALSE with errno set, EEXIST when it exists. */
gboolean rename_without_replacing(const gchar *from, const gchar *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return TRUE;
    if (errno != EINVAL && errno != ENOSYS)
        return FALSE;
    /* A filesystem without RENAME_NOREPLACE: a hard link fails just as well on a taken name. */
    if (link(from, to) == 0)
        return g_unlink(from) == 0;
    if (errno == EEXIST || errno == ENOENT)
        return FALSE;
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return FALSE;
    }
    return g_rename(from, to) == 0;
}

/* Far more than anyone keeps; past them a missing name means something else is wrong. */
constexpr int max_backups = 1000;

/* Moves the file that could not be used to `<path>.bak`, or `.bak.1`, `.bak.2` … when that is
 * taken: an earlier backup may be the only copy of what the user wrote. `why` completes "Config
 * file …". FALSE, with the message in `error`, when it stays in place: then it must not be
 * overwritten. */
gboolean move_unused_file_aside(const gchar *path, const gchar *why, gchar **error)
{
    for (int n = 0; n < max_backups; n++) {
        g_autofree gchar *backup = n == 0 ? g_strconcat(path, ".bak", nullptr)
                                          : g_strdup_printf("%s.bak.%d", path, n);
        if (rename_without_replacing(path, backup)) {
            g_printerr("Config file %s; kept it as '%s'\n", why, backup);
            return TRUE;
        }
        const int saved_errno = errno;
        if (saved_errno == EEXIST)
            continue;
        /* Gone since it was read: nothing left to keep. */
        if (saved_errno == ENOENT)
            return TRUE;
        *error = g_strdup_printf("cannot move '%s' to '%s': %s", path, backup,
                                 g_strerror(saved_errno));
        return FALSE;
    }
    *error = g_strdup_printf("cannot move '%s' aside: '%s.bak' to '%s.bak.%d' are all taken", path,
                             path, path, max_backups - 1);
    return FALSE;
}

/* Why a file that is there is not what the save starts from, completing "Config file …"; NULL
 * when it is missing or was read. */
const gchar *why_unused(FileReadOutcome found, GKeyFile *parsed)
{
    switch (found) {
    case FileReadOutcome::read:
        return parsed == nullptr ? "could not be parsed" : nullptr;
    case FileReadOutcome::too_large:
        return "is larger than 1 MiB";
    case FileReadOutcome::open_failed:
    case FileReadOutcome::read_failed:
        return "could not be read";
    case FileReadOutcome::missing:
    case FileReadOutcome::not_regular:
        break;
    }
    return nullptr;
}

VeltoConfig *copy_record(const VeltoConfig *cfg)
{
    auto *copy = g_new0(VeltoConfig, 1);
    *copy = *cfg;
    for (const Setting &s : settings) {
        if (is_text(s.type))
            copy->*s.text = g_strdup(cfg->*s.text);
    }
    return copy;
}

gboolean same_value(const Setting &s, const VeltoConfig *a, const VeltoConfig *b)
{
    return is_text(s.type) ? g_strcmp0(a->*s.text, b->*s.text) == 0
                                         : a->*s.number == b->*s.number;
}

/* What each record held when it last met the file (its load or its last save). A save tells
 * the keys this process changed from those another process may have changed since, so one
 * window's exit does not undo another's zoom. A record never loaded has no entry: all of its
 * values are its own. */
struct Snapshot {
    const VeltoConfig *record; /* borrowed; the entry goes with config_free */
    VeltoConfig *values;       /* owned */
};
/* Never destroyed: a process that ends by exit() (GLib's --help does) runs the destructors of
 * statics first, and a record still loaded must stay reachable, not turn into a leak. */
std::vector<Snapshot> &snapshots = *new std::vector<Snapshot>;

Snapshot *find_snapshot(const VeltoConfig *cfg)
{
    for (Snapshot &snapshot : snapshots) {
        if (snapshot.record == cfg)
            return &snapshot;
    }
    return nullptr;
}

void remember_values(const VeltoConfig *cfg)
{
    VeltoConfig *values = copy_record(cfg);
    if (Snapshot *snapshot = find_snapshot(cfg)) {
        config_free(snapshot->values);
        snapshot->values = values;
    } else {
        snapshots.push_back({cfg, values});
    }
}

void forget_values(const VeltoConfig *cfg)
{
    for (auto it = snapshots.begin(); it != snapshots.end(); ++it) {
        if (it->record == cfg) {
            config_free(it->values);
            snapshots.erase(it);
            return;
        }
    }
}

/* The values to write: the file as it is now, with the keys this process changed since it last
 * met the file put in, and any key the file lacks taken from this process. */
VeltoConfig *merge_with_file(const VeltoConfig *cfg, GKeyFile *on_disk)
{
    VeltoConfig *merged = copy_record(cfg);
    const Snapshot *snapshot = find_snapshot(cfg);
    if (on_disk == nullptr || snapshot == nullptr)
        return merged;
    for (const Setting &s : settings) {
        if (same_value(s, cfg, snapshot->values))
            read_setting(on_disk, s, merged, nullptr);
    }
    return merged;
}

gchar *serialize(const VeltoConfig *cfg, gsize *length, GError **error)
{
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    for (const Setting &s : settings)
        write_setting(key_file, s, cfg);
    return g_key_file_to_data(key_file, length, error);
}

} // namespace

VeltoConfig *config_new(void)
{
    auto *cfg = g_new0(VeltoConfig, 1);
    for (const Setting &s : settings) {
        if (is_text(s.type))
            cfg->*s.text = g_strdup(s.text_default);
        else
            cfg->*s.number = s.number_default;
    }
    cfg->line_numbers = FALSE;
    return cfg;
}

void config_free(VeltoConfig *cfg)
{
    if (cfg == nullptr)
        return;
    forget_values(cfg);
    for (const Setting &s : settings) {
        if (is_text(s.type))
            g_free(cfg->*s.text);
    }
    g_free(cfg);
}

namespace {

gchar *build_config_path()
{
    g_autofree gchar *dir = g_build_filename(g_get_user_config_dir(), "orvane", nullptr);
    /* A failure shows later: the load finds no file and every save reports its error. */
    g_mkdir_with_parents(dir, 0755);
    return g_build_filename(dir, "config.ini", nullptr);
}

} // namespace

const gchar *config_get_path(void)
{
    /* Built on the first call and kept until the process ends, since callers hold on to the
     * pointer; the static's destructor frees it then. */
    static const std::unique_ptr<gchar, decltype(&g_free)> path{build_config_path(), g_free};
    return path.get();
}

gboolean config_load(VeltoConfig *cfg)
{
    if (cfg == nullptr)
        return FALSE;
    const gchar *path = config_get_path();
    std::string contents;
    const FileReadOutcome found = files_read_within(path, settings_size_limit, &contents).outcome;
    /* Whatever the file held, what the record holds now is what it last met. */
    g_autoptr(GKeyFile) key_file = nullptr;
    const gboolean loaded =
        found == FileReadOutcome::read && (key_file = parse(contents)) != nullptr;
    if (loaded) {
        for (const Setting &s : settings)
            read_setting(key_file, s, cfg, path);
    }
    remember_values(cfg);
    switch (found) {
    case FileReadOutcome::read:
        break;
    case FileReadOutcome::not_regular:
        g_printerr("Config file '%s' is not a regular file; using the default settings\n", path);
        return FALSE;
    case FileReadOutcome::too_large:
        g_printerr("Config file '%s' is larger than 1 MiB; using the default settings\n", path);
        return FALSE;
    case FileReadOutcome::missing:
    case FileReadOutcome::open_failed:
    case FileReadOutcome::read_failed:
        return FALSE;
    }
    return loaded;
}

gboolean config_save(VeltoConfig *cfg)
{
    if (cfg == nullptr)
        return FALSE;
    const gchar *path = config_get_path();
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *target = files_resolve_links(path, &error);
    if (target == nullptr) {
        velto_report("Failed to save config: %s\n", error->message);
        return FALSE;
    }
    /* Read again now, in turn with any other window saving: another may have saved since this
     * one loaded. */
    const FilesSaveLockHeld lock = files_save_lock_take();
    std::string contents;
    const FileReadOutcome found = files_read_within(target, settings_size_limit, &contents).outcome;
    if (found == FileReadOutcome::not_regular) {
        velto_report("Failed to save config: '%s' is not a regular file\n", path);
        return FALSE;
    }
    g_autoptr(GKeyFile) on_disk = found == FileReadOutcome::read ? parse(contents) : nullptr;

    VeltoConfig *merged = merge_with_file(cfg, on_disk);
    gsize length = 0;
    g_autofree gchar *data = serialize(merged, &length, &error);
    config_free(merged);
    if (data == nullptr) {
        velto_report("Failed to serialize config: %s\n",
                   error != nullptr ? error->message : "no text produced");
        return FALSE;
    }
    /* A file that is there but could not be used may hold what the user wrote by hand. */
    if (const gchar *why = why_unused(found, on_disk)) {
        g_autofree gchar *move_error = nullptr;
        if (!move_unused_file_aside(target, why, &move_error)) {
            velto_report("Failed to save config: %s\n", move_error);
            return FALSE;
        }
    }
    /* Written beside the target and renamed over it, so the link stays and a crash leaves
     * either the old file or the new one. */
    if (!files_replace_contents(target, data, length, lock.get(), &error)) {
        velto_report("Failed to save config: %s\n", error->message);
        return FALSE;
    }
    remember_values(cfg);
    return TRUE;
}
