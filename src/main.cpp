#include "app.h"

int main(int argc, char **argv)
{
    VeltoApp *application = velto_app_new();
    const int status = velto_app_run(application, argc, argv);
    /* The settings are written here, after the window is gone. */
    velto_app_free(application);
    return status;
}
