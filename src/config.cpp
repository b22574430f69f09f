#include "config.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

VeltoConfig *config = nullptr;

namespace {

enum class SettingType {
    integer,
    boolean,
    /* A boolean whose unparsable value keeps the field as it was instead of clearing it. */
    boolean_keep_invalid,
    string,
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
};

constexpr Setting settings[] = {
    {.group = "Window", .key = "x", .type = SettingType::integer,
     .number = &VeltoConfig::window_x, .number_default = -1},
    {.group = "Window", .key = "y", .type = SettingType::integer,
     .number = &VeltoConfig::window_y, .number_default = -1},
    {.group = "Window", .key = "width", .type = SettingType::integer,
     .number = &VeltoConfig::window_width, .number_default = 600},
    {.group = "Window", .key = "height", .type = SettingType::integer,
     .number = &VeltoConfig::window_height, .number_default = 700},
    {.group = "Window", .key = "maximized", .type = SettingType::boolean,
     .number = &VeltoConfig::window_maximized, .number_default = FALSE},
    {.group = "Appearance", .key = "font_family", .type = SettingType::string,
     .text = &VeltoConfig::font_family, .text_default = "Cantarell"},
    {.group = "Appearance", .key = "font_size", .type = SettingType::integer,
     .number = &VeltoConfig::font_size, .number_default = 16},
    {.group = "Appearance", .key = "theme", .type = SettingType::string,
     .text = &VeltoConfig::theme, .text_default = "dark"},
    {.group = "Markdown", .key = "h1_color", .type = SettingType::string,
     .text = &VeltoConfig::h1_color, .text_default = "#61AFEF"},
    {.group = "Markdown", .key = "h2_color", .type = SettingType::string,
     .text = &VeltoConfig::h2_color, .text_default = "#C678DD"},
    {.group = "Markdown", .key = "h3_color", .type = SettingType::string,
     .text = &VeltoConfig::h3_color, .text_default = "#E5C07B"},
    {.group = "Markdown", .key = "list_bullet_color", .type = SettingType::string,
     .text = &VeltoConfig::list_bullet_color, .text_default = "#61AFEF"},
    {.group = "Editor", .key = "word_wrap", .type = SettingType::boolean,
     .number = &VeltoConfig::word_wrap, .number_default = TRUE},
    {.group = "Editor", .key = "auto_reload", .type = SettingType::boolean_keep_invalid,
     .number = &VeltoConfig::auto_reload, .number_default = TRUE},
};

/* Computed once; never freed. */
gchar *config_path = nullptr;

/* Set when the last load met a file that was there but did not parse. The next save moves that
 * file aside first, so a hand-edited file with one typo is not silently replaced by defaults. */
gboolean config_unparsed_file_pending = FALSE;

/* Far more than fourteen keys need; a file this large is not one we wrote. */
constexpr gsize settings_size_limit = 1024 * 1024;

enum class FileRead {
    read,
    missing,
    /* A device, FIFO or directory: reading it could block start-up or never end. */
    not_regular,
    too_large,
    /* There, but unreadable for another reason (permissions, I/O). */
    failed,
};

/* Reads the settings file only when it is a regular file within the size limit. */
FileRead read_settings_file(const gchar *path, std::string *bytes)
{
    /* Checked before opening as well: opening some devices has effects of its own. */
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return FileRead::not_regular;
    /* Without blocking: a FIFO put in place since the check must not stall the open. */
    const int fd = g_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? FileRead::missing : FileRead::failed;
    FileRead outcome = FileRead::read;
    if (fstat(fd, &st) != 0)
        outcome = FileRead::failed;
    else if (!S_ISREG(st.st_mode))
        outcome = FileRead::not_regular;
    else if (st.st_size > static_cast<off_t>(settings_size_limit))
        outcome = FileRead::too_large;
    gchar chunk[16 * 1024];
    while (outcome == FileRead::read) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                outcome = FileRead::failed;
            break;
        }
        /* It may have grown since the check. */
        if (bytes->size() + static_cast<gsize>(n) > settings_size_limit)
            outcome = FileRead::too_large;
        else
            bytes->append(chunk, static_cast<gsize>(n));
    }
    close(fd);
    return outcome;
}

void read_setting(GKeyFile *key_file, const Setting &s, VeltoConfig *cfg)
{
    if (!g_key_file_has_key(key_file, s.group, s.key, nullptr))
        return;
    switch (s.type) {
    case SettingType::integer:
        cfg->*s.number = g_key_file_get_integer(key_file, s.group, s.key, nullptr);
        break;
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

void write_setting(GKeyFile *key_file, const Setting &s, const VeltoConfig *cfg)
{
    switch (s.type) {
    case SettingType::integer:
        g_key_file_set_integer(key_file, s.group, s.key, cfg->*s.number);
        break;
    case SettingType::boolean:
    case SettingType::boolean_keep_invalid:
        g_key_file_set_boolean(key_file, s.group, s.key, cfg->*s.number);
        break;
    case SettingType::string:
        g_key_file_set_string(key_file, s.group, s.key, cfg->*s.text);
        break;
    }
}

/* Moves the file that failed to parse to `<path>.bak`, replacing an older backup. FALSE, with
 * the message in `error`, when it stays in place: then it must not be overwritten. */
gboolean move_unparsed_file_aside(const gchar *path, gchar **error)
{
    g_autofree gchar *backup = g_strconcat(path, ".bak", nullptr);
    if (g_rename(path, backup) != 0) {
        const int saved_errno = errno;
        /* Gone since the load: nothing left to keep. */
        if (saved_errno == ENOENT)
            return TRUE;
        *error = g_strdup_printf("cannot move '%s' to '%s': %s", path, backup,
                                 g_strerror(saved_errno));
        return FALSE;
    }
    g_printerr("Config file could not be parsed; kept it as '%s'\n", backup);
    return TRUE;
}

} // namespace

VeltoConfig *config_new(void)
{
    auto *cfg = g_new0(VeltoConfig, 1);
    for (const Setting &s : settings) {
        if (s.type == SettingType::string)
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
    for (const Setting &s : settings) {
        if (s.type == SettingType::string)
            g_free(cfg->*s.text);
    }
    g_free(cfg);
}

const gchar *config_get_path(void)
{
    if (config_path == nullptr) {
        g_autofree gchar *dir = g_build_filename(g_get_user_config_dir(), "orvane", nullptr);
        /* A failure shows later: the load finds no file and every save reports its error. */
        g_mkdir_with_parents(dir, 0755);
        config_path = g_build_filename(dir, "config.ini", nullptr);
    }
    return config_path;
}

gboolean config_load(VeltoConfig *cfg)
{
    if (cfg == nullptr)
        return FALSE;
    const gchar *path = config_get_path();
    /* Reading apart from parsing tells a missing or unreadable file from one that does not
     * parse; only the latter is moved aside before the next save. */
    std::string contents;
    config_unparsed_file_pending = FALSE;
    switch (read_settings_file(path, &contents)) {
    case FileRead::read:
        break;
    case FileRead::not_regular:
        g_printerr("Config file '%s' is not a regular file; using the default settings\n", path);
        return FALSE;
    case FileRead::too_large:
        g_printerr("Config file '%s' is larger than 1 MiB; using the default settings\n", path);
        /* Not ours, and perhaps someone's: kept aside rather than replaced. */
        config_unparsed_file_pending = TRUE;
        return FALSE;
    case FileRead::missing:
    case FileRead::failed:
        return FALSE;
    }
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    config_unparsed_file_pending = !g_key_file_load_from_data(
        key_file, contents.data(), contents.size(), G_KEY_FILE_NONE, nullptr);
    if (config_unparsed_file_pending)
        return FALSE;
    for (const Setting &s : settings)
        read_setting(key_file, s, cfg);
    return TRUE;
}

gboolean config_save(VeltoConfig *cfg)
{
    if (cfg == nullptr)
        return FALSE;
    g_autoptr(GKeyFile) key_file = g_key_file_new();
    const gchar *path = config_get_path();
    for (const Setting &s : settings)
        write_setting(key_file, s, cfg);

    g_autoptr(GError) error = nullptr;
    gsize length = 0;
    g_autofree gchar *data = g_key_file_to_data(key_file, &length, &error);
    if (data == nullptr) {
        g_printerr("Failed to serialize config: %s\n",
                   error != nullptr ? error->message : "no text produced");
        return FALSE;
    }
    /* Whatever stands there now, a device or a FIFO is not ours to replace. */
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        g_printerr("Failed to save config: '%s' is not a regular file\n", path);
        return FALSE;
    }
    if (config_unparsed_file_pending) {
        g_autofree gchar *move_error = nullptr;
        if (!move_unparsed_file_aside(path, &move_error)) {
            g_printerr("Failed to save config: %s\n", move_error);
            return FALSE;
        }
        config_unparsed_file_pending = FALSE;
    }
    if (!g_file_set_contents(path, data, static_cast<gssize>(length), &error)) {
        g_printerr("Failed to save config: %s\n", error->message);
        return FALSE;
    }
    return TRUE;
}
