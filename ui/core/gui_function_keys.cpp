// The programmable function keys: their lamps and presses.
#include "ui/core/gui_object.h"

// With all_off every lamp is asked to go off; the lamps of the function
// keys' own states follow with the function keys.
void gui_object::update_fkey_leds(int all_off) {
    if (all_off)
        for (int slot = 0; slot < led_count; slot++) set_led(slot, 0);
}

int gui_object::fkey_pressed(const str&) { return 0; }

void gui_object::subscribe_dialog(int, int, const str&, void*, void*) {}
