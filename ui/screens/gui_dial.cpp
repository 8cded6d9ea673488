// The dial screen (mode 6): the number being typed, with the dial tone
// while it is empty.
#include "ui/core/gui_object.h"

int gui_object::key_dial(const str& key) {
    if (key == "ONHOOK") {
        hangup_all();
        update_mode(1);
        return 0;
    }
    if (is_dial_key(key)) {
        edit_insert(last_key_sec, last_key_usec, key, 0);
        return 1;
    }
    return 0;
}

void gui_object::draw_dial() {
    display(edit_text, str());
    synthesizer(edit_text.is_empty() ? 1 : 0, handsfree, headset_present, audio_path);
}

void gui_object::enter_dial() {}

void gui_object::leave_dial() {}

str gui_object::complete_number(const str& text, int) { return text; }
