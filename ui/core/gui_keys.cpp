// Key entry, the Ethernet link, the choice of the screen that fits the
// calls, the presence state published on every screen change, and the
// settings accessors of the screens.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

phone* this_phone() { return current_phone_or_null(); }

void send_presence(const str& state) {
    phone* p = this_phone();
    if (p) p->agent.command(str("PRESENCE"), state, str(), str(), str(), str(), str());
}

}  // namespace

int gui_object::key(const str& name, int pressed) {
    str k(name);
    // The keys of a password being typed are not written to the log.
    str logged = mode == mode_edit && edit_kind == 8 && is_dial_key(name) ? str("*") : k;
    debug_log(6, "gui_object::key: %s %s\n", logged.c_str(), pressed ? "pressed" : "released");
    if (pressed && input_mode == 0 && k == "#")
        key_timer.call<gui_object, &gui_object::key_timeout>(500, this);
    else
        key_timer.clear();

    if (k == "ONHOOK") {
        off_hook = 0;
        action_url(str("onhook"));
    } else if (k == "OFFHOOK") {
        audio_path = 2;
        off_hook = 1;
        action_url(str("offhook"));
    } else if (k == "SPEAKER" && pressed) {
        handsfree = !handsfree;
    }

    if (k == "F1")
        k = key_name(softkey1);
    else if (k == "F2")
        k = key_name(softkey2);
    else if (k == "F3")
        k = key_name(softkey3);

    if (!pressed) return 0;
    // The screen under a notice comes back: drawn by the key, or after it
    // when the key draws nothing (the notice's text would stay).
    const bool notice_shown = !notice_title.is_empty();
    clear_notice();
    // What the key changes is the user's own change on the keys.
    phone* p = this_phone();
    const settings_writer_scope writer(p ? &p->settings : nullptr, settings_writer::keys);
    // The hook acts on the calls from every screen: one opened beside a
    // call gives way to the call's screen, which takes the hook as it does
    // there (the call ends, or moves to the loudspeaker).
    if (k == "ONHOOK" && beside_calls(mode) && find_call3(0, 1, 2) != calls.end()) update_mode(1);
    const gui_mode_handlers& h = handlers(mode);
    const int redraw = h.key ? (this->*h.key)(k) : 0;
    return redraw || notice_shown ? 1 : 0;
}

// "#" held for 500 ms in digit entry: the screen takes it back and gets ".".
void gui_object::key_timeout() {
    key(str("F_BACK"), 1);
    key(str("."), 1);
    draw();
}

void gui_object::link_state(int up) {
    if (!up) {
        set_mode(mode_unplugged);
        return;
    }
    phone* p = this_phone();
    if (p && get_setting(setting_id::ethernet_replug) == "reboot") {
        p->schedule_quit(0);
        return;
    }
    update_mode(1);
}

bool gui_object::follows_calls(int m) {
    return m == mode_calling || m == mode_completion_wait || m == mode_incoming || m == mode_connected ||
           m == mode_held || m == mode_closed || m == mode_idle;
}

bool gui_object::beside_calls(int m) {
    return (m >= mode_menu && m <= mode_wizard) || (m >= mode_dnd_question && m <= mode_sysinfo);
}

bool gui_object::call_in_progress() {
    // Exactly the states for which update_mode chooses a screen of its own,
    // never the idle one.
    return find_call3(0, 1, 2) != calls.end() || find_call3(3, 6, 7) != calls.end() || find_call(8) != calls.end();
}

void gui_object::update_mode(int force) {
    if (!force && !follows_calls(mode) && !(mode == mode_transfer && transfer_call_ended())) return;
    screen_mode next = mode_idle;
    if (find_call(6) != calls.end()) {
        next = mode_dial;
    } else if (find_call2(7, 8) != calls.end()) {
        next = mode_calling;
    } else if (find_call2(0, 2) != calls.end()) {
        next = mode_connected;
        if (find_call2(4, 5) != calls.end()) hangup_states(4, 5);
    } else if (find_call(3) != calls.end()) {
        ringer_audio_path();
        next = mode_incoming;
    } else if (find_call(4) != calls.end()) {
        next = mode_closed;
    } else if (find_call(1) != calls.end()) {
        next = mode_held;
        if (find_call2(4, 5) != calls.end()) hangup_states(4, 5);
    } else if (find_call(5) != calls.end() && mode != mode_idle) {
        next = mode_closed;
    } else if (off_hook) {
        hangup_all();
        edit_text = str();
        dial_text = str();
        next = mode_dial;
    } else if (completion_ready) {
        next = mode_completion_wait;
    }
    set_mode(next);
}

void gui_object::ringer_audio_path() {
    const str device = get_setting(setting_id::ringer_headset_device);
    if (device.compare_sensitiv("headset")) {
        audio_path_for_call();
    } else if (device.compare_sensitiv("speaker")) {
        audio_path = off_hook ? 2 : 0;
        handsfree = !off_hook;
    }
}

void gui_object::publish_presence() {
    const str before = presence_state;
    const int minutes = get_setting(setting_id::presence_timeout).value();
    if (minutes == 0) {
        presence_state = str("closed");
        return;
    }
    if (dnd) return;
    presence_state = str("open");
    if (presence_state != before) send_presence(presence_state);
    presence_timer.call<gui_object, &gui_object::presence_timeout>(minutes * 60000, this);
}

void gui_object::presence_timeout() {
    const str before = presence_state;
    presence_state = str("closed");
    if (presence_state != before) send_presence(presence_state);
}

str gui_object::get_setting(int id) const {
    const settings_store* s = current_settings();
    if (!s || id < 0 || id >= settings_store::scalar_count) return str();
    return s->get(id);
}

str gui_object::get_indexed_setting(int id, int index) const {
    const settings_store* s = current_settings();
    if (!s || id < 0 || id >= settings_store::indexed_count) return str();
    return s->get_indexed(id, index);
}

int gui_object::current_line() const {
    str choice = get_setting(setting_id::outgoing_identity);
    if (choice.is_empty()) choice = get_setting(setting_id::active_line);
    const int n = choice.value() - 1;
    return (n >= 0 && n < line_count) ? n : 0;
}

void gui_object::speed_dial(str& text) const {
    if (text.length() > 3) return;
    const int v = text.value();
    int element = -1;
    if (v < 10) {
        const char c = text.at(0);
        if (c >= '0' && c <= '9')
            element = c - '0';
        else if (c == '#')
            element = 10;
        else if (c == '*')
            element = 11;
    } else if (v < 30) {
        element = v + 2;
    }
    if (element < 0) return;
    const str entry = get_indexed_setting(setting_id::speed, element).strip_whitespace(str(" \t\r\n"));
    if (!entry.is_empty()) text = entry;
}

void gui_object::set_outgoing_identity(const str& uri) {
    settings_store* s = current_settings();
    if (!s) return;
    if (!uri.is_empty()) {
        for (int i = 0; i < line_count; i++) {
            if (lines[i].uri == uri) {
                s->set(setting_id::outgoing_identity, str(i + 1, 0), false);
                return;
            }
        }
    } else if (!get_setting(setting_id::outgoing_identity).is_empty()) {
        return;
    }
    s->set(setting_id::outgoing_identity, get_setting(setting_id::active_line), false);
}

int gui_object::leave_on_cancel(const str& key) {
    if (key == "CANCEL" || key == "F_CANCEL" || key == "ONHOOK" || key == "OFFHOOK") update_mode(1);
    return 0;
}
