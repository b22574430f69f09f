// SPDX-License-Identifier: GPL-3.0-or-later
#include "app.h"

// Runs the application once, keeping its status past velto_app_exit as the process's exit code.
int main(int argc, char **argv)
{
    VeltoApp *application = velto_app_new();
    const int status = velto_app_run(application, argc, argv);
    velto_app_exit(application);
    return status;
}
