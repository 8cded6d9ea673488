// The programmable function keys: their lamps and presses.
#include "ui/core/gui_object.h"

void gui_object::update_fkey_leds(int all_off) {
    if (all_off)
        for (int slot = 1; slot < led_count; slot++) set_led(slot, 0);
}

int gui_object::fkey_pressed(const str&) { return 0; }

void gui_object::subscribe_dialog(int, int, const str&, void*, void*) {}
