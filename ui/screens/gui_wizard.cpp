// The set-up wizard (mode 5): at every start of a phone it shows the start
// screen while the configuration is checked, then gives way to the idle
// screen. Its first entry registers the settings observers.
#include "ui/core/gui_object.h"

namespace {

constexpr int check_screen_ms = 5500;

}  // namespace

int gui_object::key_wizard(const str&) { return 0; }

void gui_object::draw_wizard() {
    if (wizard_step == 0) display(str("drux 710"), str("Checking Configuration.."));
}

void gui_object::enter_wizard() {
    if (!wizard_done) {
        wizard_step = 0;
        wizard_done = 1;
        action_url(str("setip_finished"));
        register_observers();
        wizard_timer.call<gui_object, &gui_object::wizard_timeout>(check_screen_ms, this);
        return;
    }
    // Later entries ask for what is missing; with nothing to ask the phone
    // goes back to the idle screen rather than stay on an empty one.
    if (wizard_timer.armed()) return;
    wizard_step = next_wizard_step();
    if (!wizard_step) set_mode(25);
}

void gui_object::leave_wizard() { start_dialog_subscriptions(); }

int gui_object::next_wizard_step() { return 0; }

void gui_object::wizard_timeout() {
    wizard_step = next_wizard_step();
    if (wizard_step)
        draw_wizard();
    else
        set_mode(25);
}
