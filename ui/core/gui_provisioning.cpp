// Provisioning and firmware update checks.
#include "ui/core/gui_object.h"

void gui_object::check_for_update() {}

void gui_object::start_update() {}
