// The settings menu (mode 0): a ring of pages, each a title between arrows
// over three soft keys that change a setting, open the text entry on one,
// open another screen or start an action. Administrator mode adds the
// network, system and VLAN pages to the ring. The settings screen (mode 20)
// keeps the menu's page and gives its keys back to the menu.
#include "app/phone.h"
#include "app/translation.h"
#include "ui/core/gui_object.h"

namespace {

constexpr int screen_ms = 60000;
constexpr int page_count = 14;

// The pages: title text and soft keys (by code; 0 none). Page 10 does not
// exist. Keys that mark the choice in force are set where the page is drawn.
struct menu_page_row {
    int title;
    int keys[3];
};
const menu_page_row pages[page_count] = {
    {173, {40, 51, 53}},   // 0 call forwarding: Off, Time, Always
    {174, {0, 55, 0}},     // 1 forwarding options: Busy
    {175, {58, 57, 59}},   // 2 configuration: Reset, Reboot, DHCP (administrator)
    {176, {100, 102, 104}},  // 3 headset device: RJ, None, Chinch
    {177, {60, 61, 62}},   // 4 volumes: handset, headset, speaker
    {178, {64, 65, 66}},   // 5 general: contrast, language, ringer
    {180, {92, 93, 94}},   // 6 web interface: server type, HTTP, HTTPS
    {179, {108, 0, 95}},   // 7 phone behaviour: call waiting, function keys
    {181, {67, 44, 68}},   // 8 other: time zone, identities, dial tone
    {182, {90, 0, 91}},    // 9 system information: network, memory
    {0, {0, 0, 0}},        // 10 none
    {184, {0, 85, 0}},     // 11 software update: not available
    {183, {87, 88, 89}},   // 12 VLAN: ID, priority, reset
    {186, {72, 73, 74}},   // 13 information: address, MAC, version
};

const int admin_ring[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 12, 11, 7, 13};
const int user_ring[] = {0, 1, 2, 3, 4, 5, 11, 7, 13};

// The page `step` places along the ring from `page` (a page outside the
// ring counts as page 0).
int ring_step(int page, int step, bool admin) {
    const int* ring = admin ? admin_ring : user_ring;
    const int n = admin ? static_cast<int>(sizeof admin_ring / sizeof admin_ring[0])
                        : static_cast<int>(sizeof user_ring / sizeof user_ring[0]);
    int at = 0;
    for (int i = 0; i < n; i++)
        if (ring[i] == page) at = i;
    return ring[(at + step + n) % n];
}

void store(int id, const str& value) {
    settings_store* s = current_settings();
    if (s) s->set(id, value, false);
}

const char* const version_text = "drux710-SIP 3.56y";
constexpr int build_number = 6154;

}  // namespace

bool gui_object::answer_ringing(const str& key) {
    const list_gui_call::iterator ringing = find_call(3);
    if (ringing == calls.end()) return false;
    answer(ringing, key == "OFFHOOK" ? 2 : key == "SPEAKER" ? 0 : -1);
    return true;
}

void gui_object::enter_menu() {
    update_started = 0;
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
    if (confirm_kind != 0) return;
    // The password question is answered once: whatever came back, the next
    // entry of the menu is an ordinary one.
    confirm_kind = 1;
    const str password = get_setting(setting_id::admin_mode_password);
    const bool confirmed = edit_setting == "admin_mode_login" && edit_kind == 8 && !edit_text.is_empty();
    if (!confirmed || password.is_empty() || edit_text != password) return;
    if (settings_store* s = current_settings()) s->reset_in_daemon();
    edit_text = str();
    key_menu(str("F_CONFIRM_REBOOT"));
}

void gui_object::leave_menu() { screen_timer.clear(); }

void gui_object::enter_settings() { screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this); }

void gui_object::leave_settings() { screen_timer.clear(); }

// Every key returns to the menu, whose handler then takes it: CANCEL and
// the hook leave as they do there, a ringing call can be answered and the
// soft keys still on the display do what their labels say.
int gui_object::key_settings(const str& key) {
    set_mode(mode_menu);
    return key_menu(key);
}

void gui_object::ask_redirect_time() {
    redirect_time_pending = 0;
    open_text_entry(get_setting(setting_id::redirect_time), translate_display(221, language), str("redirect_time"), 1,
                    mode_menu);
}

void gui_object::draw_menu() {
    if (update_started) {
        show_screen(translate_display(290, language), 0, 0, 0, str());
        return;
    }
    if (menu_page == 0 && redirect_time_pending) {
        ask_redirect_time();
    } else {
        const int page = (menu_page >= 0 && menu_page < page_count && pages[menu_page].title) ? menu_page : 0;
        const str event = get_setting(setting_id::redirect_event);
        const str device = get_setting(setting_id::headset_device);
        int k[3] = {pages[page].keys[0], pages[page].keys[1], pages[page].keys[2]};
        // The choice in force is marked ("DEF" keys, labels with "*").
        if (page == 0) {
            if (event != "all" && event != "time" && event != "busy") k[0] = 42;
            if (event == "time") k[1] = 52;
            if (event == "all") k[2] = 54;
        }
        if (page == 1 && event == "busy") k[1] = 56;
        if (page == 2 && !admin_mode_on) k[2] = 0;
        if (page == 3) {
            if (device == "headset_rj") k[0] = 101;
            if (device == "none") k[1] = 103;
            if (device == "external") k[2] = 105;
        }
        if (page == 11 && (!firmware_url.is_empty() || !bootloader_url.is_empty())) k[1] = 84;
        // The title texts carry their arrows.
        show_screen(translate_display(pages[page].title, language), k[0], k[1], k[2], str());
    }
    synthesizer(0, handsfree, headset_present, audio_path);
}

int gui_object::key_menu(const str& key) {
    screen_timer.call<gui_object, &gui_object::screen_timeout>(screen_ms, this);
    const bool connected = find_call(0) != calls.end();

    if (key == "CANCEL" || key == "F_CANCEL" || key == "F_UPDATE_NA") {
        update_mode(1);
        return 0;
    }
    if (key == "CLEAR") return 0;
    if (key == "ENTER" || key == "OFFHOOK" || key == "SPEAKER") {
        answer_ringing(key);
        return 0;
    }
    // During a call the hook reaches the call's screen instead (key).
    if (key == "ONHOOK") return key_menu(str("CANCEL"));
    if (key == "RIGHT" || key == "F_NEXT_WIN" || key == "LEFT") {
        menu_page = ring_step(menu_page, key == "LEFT" ? -1 : 1, admin_mode_on != 0);
        return 1;
    }
    if (key == "F_OFF" || key == "F_DEF_OFF") {
        store(setting_id::redirect_event, str("none"));
        update_mode(1);
        return 1;
    }
    if (key == "F_RED_TIME" || key == "F_DEF_RED_TIME" || key == "F_RED_ALWAYS" || key == "F_DEF_RED_ALWAYS") {
        const bool timed = key == "F_RED_TIME" || key == "F_DEF_RED_TIME";
        store(setting_id::redirect_event, str(timed ? "time" : "all"));
        if (timed) redirect_time_pending = 1;
        open_text_entry(get_setting(setting_id::redirect_number), translate_display(222, language),
                        str("redirect_number"), 4, mode_menu);
        return 1;
    }
    if (key == "F_RED_BUSY" || key == "F_DEF_RED_BUSY") {
        store(setting_id::redirect_event, str("busy"));
        open_text_entry(get_setting(setting_id::redirect_busy_number), translate_display(223, language),
                        str("redirect_busy_number"), 4, mode_menu);
        return 1;
    }
    if (key == "F_CONFIRM_REBOOT" || key == "F_CONFIRM_RESET") {
        if (connected) return 0;
        confirm_kind = key == "F_CONFIRM_REBOOT" ? 1 : 0;
        set_mode(mode_confirm);
        return 0;
    }
    if (key == "F_DHCP") {
        if (connected) return 0;
        wizard_step = 13;
        set_mode(mode_wizard);
        return 0;
    }
    if (key == "F_HEADSET_RJ" || key == "F_DEF_HEADSET_RJ" || key == "F_HEADSET_NONE" ||
        key == "F_DEF_HEADSET_NONE" || key == "F_HEADSET_CHINCH" || key == "F_DEF_HEADSET_CHINCH") {
        const char* device = (key == "F_HEADSET_RJ" || key == "F_DEF_HEADSET_RJ")       ? "headset_rj"
                             : (key == "F_HEADSET_NONE" || key == "F_DEF_HEADSET_NONE") ? "none"
                                                                                        : "external";
        store(setting_id::headset_device, str(device));
        update_mode(1);
        return 1;
    }
    if (key == "F_VOL_HANDSET" || key == "F_VOL_HEADSET" || key == "F_VOL_SPEAKER" || key == "F_CONTRAST") {
        volume_item = key == "F_VOL_HANDSET" ? 0 : key == "F_VOL_HEADSET" ? 1 : key == "F_VOL_SPEAKER" ? 2 : 6;
        return_mode = mode_menu;
        set_mode(mode_volume);
        return 0;
    }
    if (key == "F_LANGUAGE" || key == "F_WEBSERVER_TYPE" || key == "F_FUNCTION_KEY") {
        wizard_step = key == "F_LANGUAGE" ? 10 : key == "F_WEBSERVER_TYPE" ? 14 : 15;
        set_mode(mode_wizard);
        return 0;
    }
    if (key == "F_RINGTONE") {
        ringer_kind = 1;
        set_mode(mode_ringer);
        return 0;
    }
    if (key == "F_TIMEZONE" || key == "F_DIALTONE") {
        const bool zone = key == "F_TIMEZONE";
        if (!connected) {
            wizard_step = zone ? 12 : 11;
            set_mode(mode_wizard);
            return 0;
        }
        // During a call only the value in force is shown.
        open_text_entry(get_setting(zone ? setting_id::timezone : setting_id::tone_scheme),
                        translate_display(zone ? 140 : 139, language), edit_setting, 10, mode_menu);
        return 0;
    }
    if (key == "F_HTTP_PORT" || key == "F_HTTPS_PORT") {
        const bool plain = key == "F_HTTP_PORT";
        open_text_entry(get_setting(plain ? setting_id::http_port : setting_id::https_port),
                        translate_display(plain ? 536 : 537, language) + str(":"),
                        str(plain ? "http_port" : "https_port"), 1, mode_menu);
        return 1;
    }
    if (key == "F_VLAN_ID" || key == "F_VLAN_QOS") {
        const bool id = key == "F_VLAN_ID";
        const str vlan = get_setting(setting_id::vlan);
        store(id ? setting_id::vlan_id : setting_id::vlan_qos, id ? vlan.get_field(0, ' ') : vlan.get_rest(1, ' '));
        open_text_entry(get_setting(id ? setting_id::vlan_id : setting_id::vlan_qos),
                        translate_display(id ? 238 : 239, language) + str(":"), str(id ? "vlan_id" : "vlan_qos"), 1,
                        mode_menu);
        return 1;
    }
    if (key == "F_VLAN_RESET") {
        store(setting_id::vlan_id, str());
        store(setting_id::vlan_qos, str());
        store(setting_id::vlan, str());
        update_mode(1);
        return 0;
    }
    if (key == "F_ALARM") {
        open_text_entry(get_setting(setting_id::alarm), translate_display(217, language), str("alarm"), 4, mode_menu);
        return 1;
    }
    if (key == "F_UPDATE_A") {
        update_started = 1;
        start_update();
        return 1;
    }
    if (key == "F_IPADR" || key == "F_MAC") {
        const bool address = key == "F_IPADR";
        open_text_entry(get_setting(address ? setting_id::ip_adr : setting_id::mac),
                        translate_display(address ? 133 : 134, language), edit_setting, 10, mode_menu);
        return 0;
    }
    if (key == "F_VERSION") {
        open_text_entry(str(version_text) + str(" ") + str(build_number, 0), translate_display(135, language), str(),
                        10, mode_menu);
        return 0;
    }
    if (key == "F_DND") {
        if (dnd) {
            dnd = 0;
            store(setting_id::dnd_mode, str("off"));
            set_mode(mode_idle);
        } else {
            onoff_kind = 0;
            set_mode(mode_dnd_question);
        }
        return 0;
    }
    if (key == "F_CWI") {
        onoff_kind = 1;
        set_mode(mode_call_waiting_question);
        return 0;
    }
    if (key == "F_REGS") {
        const str type = get_setting(setting_id::phone_type);
        if (type == "drux720-H323" || type == "drux610-H323" || type == "drux615-H323") return 0;
        identity_state = identity_line = 0;
        set_mode(mode_identities);
        return 0;
    }
    if (key == "F_ADR_BOOK") {
        tbook_pos = tbook_records.begin();
        phonebook_new = phonebook_view = phonebook_step = 0;
        set_mode(mode_phonebook);
        return 0;
    }
    if (key == "F_CALL_LIST" || key == "F_LIST_DIALED" || key == "F_LIST_MISSED" || key == "F_LIST_TAKEN") {
        lists_list = key == "F_CALL_LIST" ? 0 : key == "F_LIST_DIALED" ? 1 : key == "F_LIST_MISSED" ? 2 : 3;
        lists_view = 0;
        set_mode(mode_lists);
        return 0;
    }
    if (key == "F_DENY_LIST") {
        phonebook_new = phonebook_view = phonebook_step = 0;
        set_mode(mode_deny_list);
        return 0;
    }
    if (key == "F_USER_MODE") {
        settings_store* s = current_settings();
        if (s) s->set_bool(setting_id::admin_mode, false, false);
        set_mode(mode_idle);
        return 0;
    }
    if (key == "F_ADMIN_MODE") {
        open_text_entry(str(), translate_display(581, language), str("admin_mode_login"), 8, mode_idle);
        return 0;
    }
    if (key == "F_NET_INFO" || key == "F_MEM_INFO" || key == "F_NAT_INFO") {
        info_kind = key == "F_NET_INFO" ? 0 : key == "F_MEM_INFO" ? 1 : 2;
        set_mode(mode_sysinfo);
        return 0;
    }
    if (key == "F_SETTINGS") {
        set_mode(mode_settings);
        return 0;
    }
    if (key == "F_REBOOT" || key == "F_LOGOFF_ALL") {
        confirm_kind = key == "F_REBOOT" ? 1 : 2;
        set_mode(mode_confirm);
        return 0;
    }
    if (is_fkey(key)) {
        screen_timer.clear();
        return fkey_pressed(key);
    }
    return 0;
}
