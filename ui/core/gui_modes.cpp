// The user interface object: construction, the table of screen modes and
// their handlers, the change of mode, drawing and start-up.
#include "app/phone.h"
#include "ui/core/gui_object.h"
#include "ui/screens/ringer_table.h"

namespace {

#define GUI_MODE(name) \
    {&gui_object::key_##name, &gui_object::draw_##name, &gui_object::enter_##name, &gui_object::leave_##name}

// Mode number -> handlers. Modes 14 and 15 share theirs; mode 20 (the
// settings, entered by the menu) draws nothing of its own.
const gui_mode_handlers mode_table[gui_object::mode_count] = {
    GUI_MODE(menu),        // 0 settings menu
    GUI_MODE(lists),       // 1 call lists
    GUI_MODE(identities),  // 2 identities
    GUI_MODE(phonebook),   // 3 phone book
    GUI_MODE(confirm),     // 4 confirmation question
    GUI_MODE(wizard),      // 5 set-up wizard
    GUI_MODE(dial),        // 6 dial
    GUI_MODE(calling),     // 7 outgoing call
    GUI_MODE(completion_wait),  // 8 waiting for call completion
    GUI_MODE(incoming),    // 9 incoming call
    GUI_MODE(connected),   // 10 connected call
    GUI_MODE(transfer),    // 11 transfer
    GUI_MODE(held),        // 12 calls on hold
    GUI_MODE(closed),      // 13 ended or failed call
    GUI_MODE(onoff),       // 14 "Do not disturb?"
    GUI_MODE(onoff),       // 15 "Call Waiting Indication?"
    GUI_MODE(edit),        // 16 text entry
    GUI_MODE(enum),        // 17 ENUM
    GUI_MODE(volume),      // 18 volume and contrast
    GUI_MODE(ringer),      // 19 ringer melody
    // 20 settings: its keys go back to the menu
    {&gui_object::key_settings, nullptr, &gui_object::enter_settings, &gui_object::leave_settings},
    GUI_MODE(deny_list),   // 21 deny list
    GUI_MODE(mailbox),     // 22 mailbox
    GUI_MODE(sysinfo),     // 23 system information
    GUI_MODE(unplugged),   // 24 "Ethernet Cable Unplugged"
    GUI_MODE(idle),        // 25 idle
};

#undef GUI_MODE

const gui_mode_handlers no_handlers = {nullptr, nullptr, nullptr, nullptr};

}  // namespace

void gui_line::reset() {
    state = 4;
    registrar_text = str();
    dial_plan.clear();
    dial_plan_exp = str();
}

gui_object::gui_object() {
    default_ringer = ringer_program(0);
    for (int i = 0; i < line_count; i++) {
        lines[i].reset();
        lines[i].name = str(i, 0);
    }
    held_call = calls.end();
    dialed_pos = dialed_records.begin();
    missed_pos = missed_records.begin();
    received_pos = received_records.begin();
    tbook_pos = tbook_records.begin();
}

// A phone copied into the list of phones: the values and the lists come
// along, positions point to the first entries, timers start disarmed (the
// long-"#" timer keeps its state) and what belongs to a fetch in flight is
// left behind.
gui_object::gui_object(const gui_object& o)
    : config_url(), language(o.language), mode(o.mode), pickup_from(o.pickup_from), pickup_to(o.pickup_to),
      pickup_call_id(o.pickup_call_id), redirect_time_pending(o.redirect_time_pending), menu_page(o.menu_page),
      lists_list(o.lists_list), lists_view(o.lists_view), identity_state(o.identity_state),
      identity_line(o.identity_line), last_key_sec(o.last_key_sec), last_key_usec(o.last_key_usec),
      last_key(o.last_key), active_fkey(o.active_fkey), tap_count(o.tap_count), guess_number(o.guess_number),
      call_waiting_allowed(o.call_waiting_allowed), display_method(o.display_method),
      hangup_pending(o.hangup_pending), fkey_lamp_pending(o.fkey_lamp_pending),
      completion_ready(o.completion_ready), completion_subscription(o.completion_subscription),
      completion_background(o.completion_background), edit_title(o.edit_title), edit_setting(o.edit_setting),
      edit_return_mode(o.edit_return_mode), edit_kind(o.edit_kind), show_last_char(o.show_last_char),
      volume_item(o.volume_item), default_ringer(o.default_ringer), wizard_step(o.wizard_step),
      wizard_done(o.wizard_done), observers_registered(o.observers_registered), update_url(o.update_url),
      bootloader_url(o.bootloader_url), firmware_url(o.firmware_url), shown_line1(o.shown_line1),
      shown_line2(o.shown_line2), refresh_sec(o.refresh_sec), refresh_usec(o.refresh_usec),
      softkey1(o.softkey1), softkey2(o.softkey2), softkey3(o.softkey3), mwi(o.mwi), mwi_new(o.mwi_new),
      edit_text(o.edit_text), cursor(o.cursor), input_mode(o.input_mode), dial_text(o.dial_text),
      next_call_id(o.next_call_id), off_hook(o.off_hook), handsfree(o.handsfree),
      headset_present(o.headset_present), synth_device(o.synth_device), synth_device_shown(o.synth_device_shown),
      audio_path(o.audio_path), date_valid(o.date_valid), return_mode(o.return_mode), dial_tone(o.dial_tone),
      stutter_tone(o.stutter_tone), ringback_tone(o.ringback_tone), busy_tone(o.busy_tone),
      tone_flag(o.tone_flag), wizard_flag(o.wizard_flag), conference(o.conference), mic_muted(o.mic_muted),
      dnd(o.dnd), onoff_kind(o.onoff_kind), key_timer(o.key_timer), presence_state(o.presence_state),
      connected_text(o.connected_text), admin_mode_on(o.admin_mode_on), missed_count(o.missed_count),
      dialed_records(o.dialed_records), missed_records(o.missed_records), received_records(o.received_records),
      tbook_records(o.tbook_records), phonebook_view(o.phonebook_view), phonebook_new(o.phonebook_new),
      phonebook_step(o.phonebook_step), synth_kind(o.synth_kind), synth_speaker(o.synth_speaker), synth_headset(o.synth_headset),
      calls(o.calls), hold_pending(o.hold_pending), dst_start(o.dst_start), dst_end(o.dst_end),
      dst_offset(o.dst_offset), utc_offset(o.utc_offset), clock_offset(o.clock_offset) {
    for (int i = 0; i < led_count; i++) led_state[i] = o.led_state[i];
    for (int i = 0; i < line_count; i++) {
        lines[i].reset();
        lines[i] = o.lines[i];
    }
    held_call = calls.end();
    dialed_pos = dialed_records.begin();
    missed_pos = missed_records.begin();
    received_pos = received_records.begin();
    tbook_pos = tbook_records.begin();
}

const gui_mode_handlers& gui_object::handlers(int m) {
    return (m >= 0 && m < mode_count) ? mode_table[m] : no_handlers;
}

void gui_object::start() {
    dst_start = dst_end = 0;
    dst_offset = utc_offset = clock_offset = 0;
    next_call_id = 1;
    off_hook = 0;
    handsfree = 1;
    headset_present = 0;
    synth_device = synth_device_shown = 2;
    mwi_new = 0;
    edit_text = str();
    dial_text = str();
    date_valid = 1;
    // The last output counts as made on the loudspeaker.
    synth_speaker = 1;
    synth_headset = 0;
    hangup_pending = fkey_lamp_pending = 0;
    dialed_pos = dialed_records.begin();
    missed_pos = missed_records.begin();
    received_pos = received_records.begin();
    tbook_pos = tbook_records.begin();
    update_fkey_leds(1);
    set_speaker_destination(str("RINGER"), 0);
    // The idle screen is taken to be shown, so that entering the wizard
    // runs its leave function once.
    mode = mode_idle;
    set_mode(mode_wizard);
}

void gui_object::set_mode(screen_mode new_mode) {
    if (new_mode == mode) return;
    // A notice belongs to the screen it was shown over.
    clear_notice();
    // The idle screen belongs to a phone without calls (it resets the call
    // state and the media): a screen left for it during a call returns to
    // the call, where its sound, its keys and its hang-up are.
    if (new_mode == mode_idle && call_in_progress()) {
        update_mode(1);
        return;
    }
    const gui_mode_handlers& old_handlers = handlers(mode);
    if (old_handlers.leave) (this->*old_handlers.leave)();
    mode = new_mode;
    const gui_mode_handlers& new_handlers = handlers(mode);
    if (new_handlers.enter) (this->*new_handlers.enter)();
    draw();
    update_fkey_leds(0);
    publish_presence();
}

void gui_object::draw() {
    // Drawing sends requests on the connection of the phone being served;
    // outside any phone there is no display to draw on.
    if (!current_phone_or_null() || draw_notice()) return;
    const gui_mode_handlers& h = handlers(mode);
    if (h.draw) (this->*h.draw)();
}

bool gui_object::is_setting_mode(int m) const {
    if (m == mode_volume) return volume_item < 3 || volume_item > 5;
    return (m >= mode_menu && m <= mode_wizard) || m == mode_dnd_question || m == mode_call_waiting_question ||
           m == mode_edit || m == mode_enum || m == mode_ringer || m == mode_settings || m == mode_deny_list ||
           m == mode_sysinfo;
}
