#include "app.h"

VeltoApp *app = nullptr;

const gchar *velto_app_get_current_path(VeltoApp *self)
{
    return self != nullptr ? self->current_file_path : nullptr;
}
