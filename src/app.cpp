// SPDX-License-Identifier: GPL-3.0-or-later
#include "app.h"
#include "app-private.h"

#include <string>
#include <vector>

#include "config.h"
#include "editor.h"
#include "window.h"

VeltoApp *app = nullptr;

void velto_app_update_window_title(VeltoApp *self)
{
    if (self->window == nullptr || self->window->window == nullptr)
        return;
    GtkWindow *toplevel = GTK_WINDOW(self->window->window);
    const gchar *path = self->current_file_path;
    if (path == nullptr || *path == '\0') {
        gtk_window_set_title(toplevel, "Orvane");
        return;
    }
    /* File names need not be UTF-8; a window title must be. */
    g_autofree gchar *name = g_filename_display_basename(path);
    g_autofree gchar *title = g_strdup_printf("Orvane - %s", name);
    gtk_window_set_title(toplevel, title);
}

namespace {

constexpr gchar welcome_document[] = "# Orvane\n\nUse the Open button to load a markdown document.";

/* A close is answered at once: the window leaves the screen (now, not when the display next
 * hears from us) and the reader's place and the settings are written. In a run, the run then
 * ends and the window stays for the end of the process: destroying a document of thousands of
 * tables and pictures takes seconds. The settings are final here: a withdrawn window may be
 * reported as no longer maximized. */
gboolean on_window_delete(GtkWidget *toplevel, GdkEvent *, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    /* The display's window only: hiding the widget would unmap every widget of the document,
     * one by one. */
    if (GdkWindow *window = gtk_widget_get_window(toplevel)) {
        gdk_window_hide(window);
        gdk_display_flush(gdk_window_get_display(window));
    }
    velto_window_save_reading_place(self->window);
    config_save(config);
    self->settings_saved = TRUE;
    if (!self->running)
        return FALSE;
    g_application_quit(G_APPLICATION(self->gtk_app));
    return TRUE;
}

void velto_app_ensure_window(VeltoApp *self)
{
    if (self->window != nullptr)
        return;
    self->window = velto_window_new(self);
    /* Goes with the toplevel, which velto_app_free destroys through velto_window_free. */
    g_signal_connect(self->window->window, "delete-event", G_CALLBACK(on_window_delete), self);
    self->editor = self->window->editor;
    velto_editor_set_content(self->editor, welcome_document);
    velto_app_update_window_title(self);
}

void on_activate(GApplication *, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    velto_app_ensure_window(self);
    velto_window_show(self->window);
}

void on_open(GApplication *, gpointer files, gint n_files, const gchar *, gpointer user_data)
{
    auto *self = static_cast<VeltoApp *>(user_data);
    auto **file_list = static_cast<GFile **>(files);
    velto_app_ensure_window(self);
    velto_app_cancel_pipe_read(self);
    std::vector<VeltoFileRef> request;
    for (gint i = 0; i < n_files; i++)
        request.emplace_back(G_FILE(g_object_ref(file_list[i])));
    velto_app_open_files_from(self, std::move(request), 0);
    velto_window_show(self->window);
}

/* The arguments as GApplication should see them. After "--" every argument is a file, but
 * GOption leaves the "--" itself among the files when one after it starts with '-'; here the
 * first "--" goes and such names get a "./" so that no option is read from them. An empty
 * argument becomes velto_app_empty_argument_uri. */
std::vector<std::string> command_line_for_gapplication(int argc, char **argv)
{
    std::vector<std::string> args;
    gboolean only_files = FALSE;
    for (int i = 0; i < argc; i++) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (i == 0) {
            args.push_back(arg);
        } else if (!only_files && arg == "--") {
            only_files = TRUE;
        } else if (arg.empty()) {
            args.emplace_back(velto_app_empty_argument_uri);
        } else if (only_files && arg[0] == '-') {
            args.push_back("./" + arg);
        } else {
            args.push_back(arg);
        }
    }
    return args;
}

/* --version is the one option of the program's own; every other argument stays a file. */
const GOptionEntry option_entries[] = {
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr,
     "Show the version of the program and exit", nullptr},
    {},
};

/* Runs in the process that was started, before any window: -1 goes on to "activate" or
 * "open". */
gint on_handle_local_options(GApplication *, GVariantDict *options, gpointer)
{
    if (!g_variant_dict_contains(options, "version"))
        return -1;
    g_print("orvane %s\n", ORVANE_VERSION);
    return 0;
}

void velto_app_add_options(GApplication *application)
{
    g_application_add_main_option_entries(application, option_entries);
    g_application_set_option_context_parameter_string(application, "[FILE…]");
    g_application_set_option_context_summary(application,
                                             "Show Markdown documents as styled, read-only text.");
    g_signal_connect(application, "handle-local-options", G_CALLBACK(on_handle_local_options),
                     nullptr);
}

} // namespace

VeltoApp *velto_app_new(void)
{
    auto *self = g_new0(VeltoApp, 1);
    config = config_new();
    config_load(config);
    self->gtk_app = gtk_application_new(ORVANE_APP_ID,
                                        static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN |
                                                                       G_APPLICATION_NON_UNIQUE));
    velto_app_add_options(G_APPLICATION(self->gtk_app));
    /* Every window, the dialogs' too, shows the icon the desktop knows the program by. */
    gtk_window_set_default_icon_name(ORVANE_APP_ID);
    /* Both disconnected by velto_app_free. */
    g_signal_connect(self->gtk_app, "activate", G_CALLBACK(on_activate), self);
    g_signal_connect(self->gtk_app, "open", G_CALLBACK(on_open), self);
    app = self;
    return self;
}

int velto_app_run(VeltoApp *self, int argc, char **argv)
{
    if (self == nullptr)
        return 1;
    std::vector<std::string> args = command_line_for_gapplication(argc, argv);
    std::vector<char *> pointers;
    for (std::string &arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    self->running = TRUE;
    const int status = g_application_run(G_APPLICATION(self->gtk_app),
                                         static_cast<int>(args.size()), pointers.data());
    self->running = FALSE;
    return status;
}

void velto_app_free(VeltoApp *self)
{
    if (self == nullptr)
        return;
    /* The GtkApplication may outlive this record (a window or GIO can still hold it), and an
     * "activate" or "open" from then on must not reach the record. */
    if (self->gtk_app != nullptr)
        g_signal_handlers_disconnect_by_data(self->gtk_app, self);
    velto_app_finish_pipe_read(self);
    velto_app_free_file_watch(self);
    if (self->window != nullptr) {
        velto_window_free(self->window);
        self->window = nullptr;
        self->editor = nullptr;
    }
    g_clear_pointer(&self->current_file_path, g_free);
    g_clear_object(&self->gtk_app);
    if (!self->settings_saved)
        config_save(config);
    g_clear_pointer(&config, config_free);
    g_free(self);
    app = nullptr;
}

void velto_app_exit(VeltoApp *self)
{
    if (self == nullptr)
        return;
    if (!self->settings_saved || self->window == nullptr || self->window->window == nullptr) {
        velto_app_free(self);
        return;
    }
    /* Once the close has saved everything, freeing the document's objects one by one would
     * only keep a process alive that has nothing left to do; the system takes them back. The
     * settings go, as the record of what they were when last saved lives in a container that
     * the exit destroys. */
    g_clear_pointer(&config, config_free);
}

const gchar *velto_app_get_current_path(VeltoApp *self)
{
    return self != nullptr ? self->current_file_path : nullptr;
}

