// The volume and contrast (mode 18) and ringer melody (mode 19) screens.
//
// Mode 18 sets one value with a bar of 15 cells: a speaker volume (items 0
// to 2 from the settings menu, with a dial tone on the device concerned, or
// the conversation there while one goes on; items 3 to 5 during a call, by
// the audio path) or the display contrast (item 6). The volume follows the
// bar at once; CANCEL puts the stored one back. Mode 19 chooses the default
// ringer's melody, playing each as it is highlighted (outside a
// conversation).
#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/translation.h"
#include "ui/core/gui_object.h"
#include "ui/screens/ringer_table.h"

namespace {

constexpr int bar_cells = 15;
constexpr char full_block = '\xff';

// The setting of a volume item (0 and 3 handset, 1 and 4 headset, 2 and 5
// loudspeaker); -1 for the contrast.
int volume_setting(int item) {
    switch (item) {
    case 0:
    case 3:
        return setting_id::vol_handset;
    case 1:
    case 4:
        return setting_id::vol_headset;
    case 2:
    case 5:
        return setting_id::vol_speaker;
    default:
        return -1;
    }
}

// The title text of an item.
int volume_title(int item) {
    switch (item) {
    case 0:
    case 3:
        return 244;
    case 1:
    case 4:
        return 243;
    case 2:
    case 5:
        return 245;
    default:
        return 246;
    }
}

bool is_contrast(int item) { return item >= 6; }

}  // namespace

void gui_object::enter_volume() {
    if (headset_present) {
        if (volume_item == 0) volume_item = 1;
        if (volume_item == 3) volume_item = 4;
    }
    if (is_contrast(volume_item)) {
        cursor = get_setting(setting_id::contrast).value() / 2;
        synthesizer(0, handsfree, headset_present, 3);
        return;
    }
    cursor = get_setting(volume_setting(volume_item)).value();
    if (volume_item > 2) return;
    // From the menu the dial tone plays on the device whose volume is set;
    // during a conversation the conversation itself does: the daemon's
    // mixer carries either the synthesizer or the call, and a dial tone
    // would stop the call's media both ways.
    const list_gui_call::iterator talking = find_call2(0, 2);
    synthesizer(talking != calls.end() ? call_sound(talking) : 1, volume_item == 2, volume_item == 1, 3);
}

void gui_object::draw_volume() {
    const bool contrast = is_contrast(volume_item);
    const int bar = contrast ? (cursor - 8) * 3 : cursor;
    str line("    ");
    const int full = bar < 1 ? 0 : (bar >= bar_cells ? bar_cells : bar);
    line += str(full_block, full);
    line += str('_', bar_cells - full);
    if (contrast) {
        synthesizer(0, handsfree, headset_present, 3);
        set_contrast(2 * cursor);
    } else {
        set_speaker_volume(str(cursor, 0));
    }
    display(translate_display(volume_title(volume_item), language), line);
    if (volume_item != 3 && volume_item != 5) return;
    int kind = 3;
    if (synth_kind == 4) {
        kind = 4;
    } else if (find_call(3) != calls.end()) {
        kind = get_setting(setting_id::call_waiting) == "on" ? 9 : 3;
    } else {
        const list_gui_call::iterator remote_ringing = find_call(8);
        if (remote_ringing != calls.end() && remote_ringing->local_tone) kind = 2;
    }
    synthesizer(kind, handsfree, headset_present, audio_path);
}

void gui_object::leave_volume() { set_contrast(get_setting(setting_id::contrast).value()); }

int gui_object::key_volume(const str& key) {
    const int item = volume_item;
    const bool contrast = is_contrast(item);
    // Leaving the screen, with or without putting the stored volume back.
    auto leave = [&](bool restore) {
        if (restore && item <= 5) set_speaker_volume(get_setting(volume_setting(item)));
        if (item >= 3 && item <= 5) {
            update_mode(1);
            return 1;
        }
        if (item == 6 || is_setting_mode(return_mode))
            set_mode(mode_menu);
        else
            update_mode(1);
        return 0;
    };
    if (key == "CANCEL") return leave(true);
    if (key == "ENTER") {
        settings_store* s = current_settings();
        if (s) {
            if (contrast)
                s->set(setting_id::contrast, str(2 * cursor, 0), false);
            else
                s->set(volume_setting(item), str(cursor, 0), false);
        }
        return leave(false);
    }
    if (key == "RIGHT" || key == "F_RIGHT" || key == "VOLUME_UP") {
        const int top = contrast ? 13 : 15;
        if (cursor < top) cursor++;
        return 1;
    }
    if (key == "LEFT" || key == "F_LEFT" || key == "VOLUME_DOWN") {
        const int bottom = contrast ? 9 : 1;
        if (cursor > bottom) cursor--;
        return 1;
    }
    if (key == "SPEAKER") {
        if (item <= 2) {
            // Handset, then loudspeaker, then headset.
            volume_item = item == 0 ? 2 : (item == 2 ? 1 : 0);
            enter_volume();
            return 1;
        }
        if (item <= 5) {
            const str device = get_setting(setting_id::headset_device);
            const bool headset = device == "headset_rj" || device == "external" || headset_present;
            if (audio_path == 1)
                audio_path = 0;
            else if (audio_path == 2)
                audio_path = headset ? 1 : 0;
            else if (audio_path == 0 && off_hook)
                audio_path = 2;
            else if (audio_path == 0 && headset)
                audio_path = 1;
            return leave(true);
        }
        return 0;
    }
    if (key == "OFFHOOK") {
        const list_gui_call::iterator ringing = find_call(3);
        if (ringing != calls.end()) answer(ringing, 2);
        return 0;
    }
    // During a call the hook reaches the call's screen instead (key).
    if (key == "ONHOOK") return leave(true);
    if (is_fkey(key)) return fkey_on_timed_screen(key);
    return 0;
}

str gui_object::centered_choice(const str& text) {
    static const str frame = str('\x1b', 1) + str(' ', 22) + str('\x1a', 1);
    const str shown = text.substr(0, 22);
    const int n = shown.length();
    const int p = 12 - n / 2;
    return frame.substr(0, p) + shown + frame.substr(p + n, -1);
}

void gui_object::enter_ringer() {
    wizard_choice = 0;
    const str sound = get_setting(setting_id::ring_sound);
    for (int row = ringer_count() - 1; row >= 1; row--)
        if (sound == ringer_name(row)) {
            wizard_choice = row;
            break;
        }
}

void gui_object::draw_ringer() {
    // During a conversation the melodies are named, not played: the ringer
    // would take the call's media both ways and the handset's place.
    const list_gui_call::iterator talking = find_call2(0, 2);
    if (talking != calls.end())
        synthesizer(call_sound(talking), handsfree, headset_present, audio_path);
    else
        synthesizer(5, handsfree, headset_present, audio_path);
    int title = 0;
    if (ringer_kind == 1) title = 227;
    if (ringer_kind == 2) title = 228;
    if (!title) return;
    display(translate_display(title, language), centered_choice(translate_display(ringer_text_id(wizard_choice), language)));
}

void gui_object::leave_ringer() {}

int gui_object::key_ringer(const str& key) {
    const int rows = ringer_count();
    if (key == "RIGHT" || key == "F_RIGHT" || key == "LEFT" || key == "F_LEFT") {
        const bool right = key == "RIGHT" || key == "F_RIGHT";
        wizard_choice = (wizard_choice + (right ? 1 : rows - 1)) % rows;
        default_ringer = ringer_program(wizard_choice);
        return 1;
    }
    if (key == "ENTER" || key == "KEY_F_OK") {
        settings_store* s = current_settings();
        if (s) s->set(setting_id::ring_sound, ringer_name(wizard_choice), false);
        wizard_choice = 0;
        set_mode(mode_menu);
        return 0;
    }
    if (key == "CANCEL" || key == "F_CANCEL") {
        const int row = ringer_row(get_setting(setting_id::ring_sound));
        if (row >= 0) default_ringer = ringer_program(row);
        set_mode(mode_menu);
        return 0;
    }
    if (key == "CLEAR") {
        wizard_choice = 0;
        return 1;
    }
    if (key == "SPEAKER") return 1;
    if (key == "OFFHOOK") {
        const list_gui_call::iterator ringing = find_call(3);
        if (ringing != calls.end()) answer(ringing, 2);
        return 0;
    }
    if (is_fkey(key)) return fkey_on_timed_screen(key);
    return 0;
}
