// The confirmation question (mode 4: reboot, log off all users, or the
// administrator password that guards the factory reset), the deny list
// (mode 21) and the system information (mode 23: the interface's packet
// counters or the memory figures, read again every second).
#include "app/phone.h"
#include "app/translation.h"
#include "foundation/file_access.h"
#include "ui/core/gui_object.h"

namespace {

constexpr int screen_ms = 60000;
constexpr int tick_ms = 1000;

const str word_separators(" \t\r\n");

// Word n of a file (runs of blanks, tabs and line ends separate words).
str word_of(const str& text, int n) { return text.get_field(n, word_separators); }

// Received and transmitted packets of the first interface after loopback.
str network_line() {
    const str dev = read_file(str("/proc/net/dev"));
    return str("eth0: Rx") + word_of(dev, 39) + str(" Tx") + word_of(dev, 47);
}

// Total and free memory in kB: from the summary table of older kernels, or
// from the "MemTotal:" and "MemFree:" lines that newer ones begin with.
str memory_line() {
    const str info = read_file(str("/proc/meminfo"));
    const bool lines_first = word_of(info, 0) == "MemTotal:";
    return str("Total: ") + word_of(info, lines_first ? 1 : 18) + str(" Free: ") + word_of(info, lines_first ? 4 : 21);
}

}  // namespace

// ---- confirmation (mode 4) ------------------------------------------------------

void gui_object::draw_confirm() {
    if (confirm_kind == 0) {
        edit_text = str();
        edit_title = translate_display(581, language);
        edit_setting = str("admin_mode_login");
        cursor = 0;
        edit_return_mode = mode_menu;
        edit_kind = 8;
        set_mode(mode_edit);
    } else if (confirm_kind != 2) {
        show_screen(translate_display(250, language), 0, 0, 2, str());
    }
    synthesizer(0, handsfree, headset_present, audio_path);
}

void gui_object::enter_confirm() {}
void gui_object::leave_confirm() {}

void gui_object::log_off_all_users() {
    settings_store* s = current_settings();
    if (!s) return;
    bool all = true;
    for (int i = 1; i <= line_count; i++) {
        s->set_indexed(setting_id::user_name, i, str(), false);
        if (!s->get_indexed(setting_id::user_name, i).is_empty()) {
            all = false;
            break;
        }
    }
    if (all && wizard_flag) {
        wizard_step = 17;
        set_mode(mode_wizard);
    } else {
        set_mode(mode_idle);
    }
}

int gui_object::key_confirm(const str& key) {
    if (key == "CANCEL" || key == "F_CANCEL" || key == "CLEAR") {
        set_mode(mode_menu);
        return 0;
    }
    if (key == "ENTER" || key == "KEY_F_OK") {
        if (confirm_kind == 0) return 0;
        if (confirm_kind == 2) {
            log_off_all_users();
            return 0;
        }
        phone* p = current_phone_or_null();
        if (p) p->agent.command(str("REBOOT"), str("2000"), str(), str(), str(), str(), str());
        return 1;
    }
    if (key == "OFFHOOK" || key == "SPEAKER") {
        // The handset lifted here takes the call as ENTER does.
        answer_ringing(key == "OFFHOOK" ? str("ENTER") : key);
        return 0;
    }
    if (is_fkey(key)) {
        screen_timer.clear();
        return fkey_pressed(key);
    }
    return 0;
}

// ---- system information (mode 23) ---------------------------------------------

void gui_object::draw_sysinfo() {
    if (info_kind == 0)
        display(str("Net Info (packets)"), network_line());
    else if (info_kind == 1)
        display(str("Memory (kB)"), memory_line());
    synthesizer(0, handsfree, headset_present, 3);
}

void gui_object::enter_sysinfo() { tick_timer.call<gui_object, &gui_object::sysinfo_tick>(tick_ms, this); }

void gui_object::leave_sysinfo() { tick_timer.clear(); }

void gui_object::sysinfo_tick() {
    draw();  // a notice in place of the screen stays
    tick_timer.call<gui_object, &gui_object::sysinfo_tick>(tick_ms, this);
}

int gui_object::key_sysinfo(const str& key) {
    if (key == "CANCEL" || key == "F_CANCEL" || key == "CLEAR") {
        set_mode(mode_menu);
        return 0;
    }
    if (key == "ENTER" || key == "KEY_F_OK") {
        if (!answer_ringing(str("ENTER"))) set_mode(mode_menu);
        return 0;
    }
    if (key == "OFFHOOK") answer_ringing(key);
    return 0;
}

// ---- deny list (mode 21) ----------------------------------------------------------

void gui_object::draw_deny_list() {
    display(str(), str());
    synthesizer(0, handsfree, headset_present, audio_path);
}

void gui_object::enter_deny_list() { screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this); }

void gui_object::leave_deny_list() { screen_timer.clear(); }

int gui_object::key_deny_list(const str& key) {
    if (key == "CANCEL" || key == "F_CANCEL") {
        update_mode(1);
        return 0;
    }
    if (key == "ENTER" || key == "OFFHOOK" || key == "SPEAKER") answer_ringing(key);
    return 0;
}
