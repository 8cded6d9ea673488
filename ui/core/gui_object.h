// The user interface of one phone: the screen-state machine that takes the
// daemon's keys, hook and link events and the SIP stack's reports, and drives
// the display, the LEDs, the speaker and the microphone with LPCP requests.
//
// Every phone holds exactly one `gui_object` (member `gui`); its timers and
// observers run in that phone's context (`current_phone`). The screen shown is
// `mode`, a `screen_mode`; each mode has a key, a draw, an enter and a leave
// handler, chosen from one fixed table (gui_modes.cpp), and a screen changes
// only through `set_mode`. Nothing here reports failures to callers: a word
// that no handler knows, a call id that names no call or a bad setting
// changes nothing and may leave a log line.
#ifndef UI_CORE_GUI_OBJECT_H
#define UI_CORE_GUI_OBJECT_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/time_format.h"
#include "foundation/timeout.h"

// One entry of the dialled, missed and received call lists, newest first.
struct call_list_entry {
    str local_uri;     // the local identity's address used by the call
    str remote;        // the remote party
    int time_sec = 0;  // when the entry was made
    int time_usec = 0;
    str time;      // " 9:05AM" or " 09:05"
    str date;      // "7/31/2026" or "31.7.2026"
    str duration;  // " 0:00" until the connected screen writes it
    int count = 1;  // misses of the same party on the same identity merged here
    str icon;       // the caller's icon URL
};
using list_call_list_entry = generic_list<call_list_entry>;

// One phone-book entry (the phone-book screen fills the list).
struct phonebook_entry {
    str name;
    str number;
    int index = 0;
    str reading;
    str contact_type;
};
using list_phonebook_entry = generic_list<phonebook_entry>;

// One message-waiting account or short message.
struct mwi_record {
    str account;
    str line;
    int new_count = 0;
    int old_count = 0;
    str text;
};
using list_mwi_record = generic_list<mwi_record>;

// One identity as the user interface sees it.
struct gui_line {
    int state = 4;  // 0 registered, 1 refused, 4 closed, others pending
    str registrar_text;
    str name;  // "0" to "6"
    list_str dial_plan;
    str dial_plan_exp;
    str desktop_type;
    str desktop;
    str uri;

    // Back to closed with no texts and no dial plan; name and URI stay.
    void reset();
    void set_uri(const str& address);
};

// One ringer fetched by URL.
struct ringer_cache_entry {
    str host;
    str path;
    str sound;
};

// The user interface's view of one call.
struct gui_call {
    int state = 6;      // 0 connected, 1 held, 2 held by remote, 3 ringing, 4 failed,
                        // 5 closed, 6 dialling, 7 calling, 8 remote ringing
    int direction = 2;  // 0 incoming, 1 outgoing, 2 not decided
    int call_id = 0;
    int line = -1;
    int identity = 0;
    str remote;
    str icon;
    str local_uri;
    str status;
    str billing;
    int local_tone = 1;
    str error_info;
    int tone_kind = 0;
    int start_sec = 0;
    int start_usec = 0;
    int answered = 0;
    timeout timer;
    // Armed when the call starts ringing: an incoming call that is neither
    // answered nor refused is refused at the ringing time after it arrived,
    // whether it rang or waited behind other calls.
    timeout ringing_timer;
    int hold_requested = 0;
    // The transfer key put the call on hold on the SIP side while its
    // target is typed (the call still counts as connected here); it is
    // taken back when the transfer is cancelled or the far end refuses it.
    int held_for_transfer = 0;
    // The request from outside that made the call, while its progress is
    // reported; emptied once the final report went.
    str start_info;
    str keymap_labels[3];
    str keymap_values[3];
    int keymap_active = 0;

    // The moment of answer, taken once: start time now, answered set.
    void note_answer();
};
using list_gui_call = generic_list<gui_call>;

// The length in bytes of the UTF-8 sequence that the text's first byte
// starts (0 for an empty text, 1 for a stray continuation byte).
int utf8_sequence_length(const str& text);

// The screen modes. The numbers are fixed: logs, the mode table and the
// saved return screens read the same with them.
enum screen_mode : int {
    mode_menu = 0,                    // settings menu
    mode_lists = 1,                   // call lists
    mode_identities = 2,              // identities
    mode_phonebook = 3,               // phone book
    mode_confirm = 4,                 // confirmation question
    mode_wizard = 5,                  // set-up wizard
    mode_dial = 6,                    // dial
    mode_calling = 7,                 // outgoing call
    mode_completion_wait = 8,         // waiting for call completion
    mode_incoming = 9,                // incoming call
    mode_connected = 10,              // connected call
    mode_transfer = 11,               // transfer
    mode_held = 12,                   // calls on hold
    mode_closed = 13,                 // ended or failed call
    mode_dnd_question = 14,           // "Do not disturb?"
    mode_call_waiting_question = 15,  // "Call Waiting Indication?"
    mode_edit = 16,                   // text entry
    mode_enum = 17,                   // ENUM
    mode_volume = 18,                 // volume and contrast
    mode_ringer = 19,                 // ringer melody
    mode_settings = 20,               // settings, entered by the menu
    mode_deny_list = 21,              // deny list
    mode_mailbox = 22,                // mailbox
    mode_sysinfo = 23,                // system information
    mode_unplugged = 24,              // "Ethernet Cable Unplugged"
    mode_idle = 25,                   // idle
};

class gui_object;
struct settings_answer;
using gui_key_handler = int (gui_object::*)(const str& key);
using gui_handler = void (gui_object::*)();

// The handlers of one screen mode; null where the mode has none.
struct gui_mode_handlers {
    gui_key_handler key;
    gui_handler draw;
    gui_handler enter;
    gui_handler leave;
};

class gui_object {
public:
    static constexpr int mode_count = 26;
    static constexpr int line_count = 7;
    static constexpr int led_count = 6;
    static constexpr int list_limit = 100;
    // Bytes a call list may hold: 100 entries of usual size (some 300 bytes)
    // fit many times over, 100 of callers whose address is as long as a
    // datagram allows would take 6 MB each list.
    static constexpr size_t list_bytes_limit = 256 * 1024;

    gui_object();
    gui_object(const gui_object& other);
    gui_object& operator=(const gui_object&) = delete;

    // ---- object and modes (gui_modes.cpp) ----------------------------------
    // Resets the audio state, switches the lamps off, routes the speaker to
    // the ringer and enters the set-up wizard (mode 5).
    void start();
    // Leave, enter, draw, function-key lamps and presence, in that order;
    // nothing at all when `new_mode` is the current mode. The idle screen
    // asked for while a call goes on gives way to the calls' screen
    // (update_mode with force 1).
    void set_mode(screen_mode new_mode);
    void draw();
    // True for the screens that belong to configuration.
    bool is_setting_mode(int m) const;
    // The handlers of a mode (all null outside 0..25).
    static const gui_mode_handlers& handlers(int m);

    // ---- keys, link, mode choice and settings (gui_keys.cpp) -------------
    // A key or hook word; for a pressed key the current screen's result
    // (non-zero: redraw; also when the key took a notice away), 0 for a
    // release.
    int key(const str& name, int pressed);
    void key_timeout();
    void link_state(int up);
    // True for the screens that change with the calls (calling, waiting for
    // completion, incoming, connected, held, closed, idle).
    static bool follows_calls(int m);
    // True for the screens opened beside the calls: the menu and the
    // screens it leads to, the lists, the phone book, the questions and
    // entries (modes 0 to 5 and 14 to 23).
    static bool beside_calls(int m);
    // True while a call is dialled, rings, talks or is held: a call that
    // only waits to be cleared away (failed, closed) does not count.
    bool call_in_progress();
    // Sets the mode that fits the calls; with force 0 a screen that does not
    // follow the calls stays, except the transfer screen whose call ended.
    void update_mode(int force);
    // The ringer's audio path by the setting ringer_headset_device.
    void ringer_audio_path();
    void publish_presence();
    void presence_timeout();
    str get_setting(int id) const;
    str get_indexed_setting(int id, int index) const;
    // The identity (0..6) of new actions.
    int current_line() const;
    void speed_dial(str& text) const;
    void set_outgoing_identity(const str& uri);
    // The key handler of a screen whose own keys are still to come: "CANCEL"
    // and the hook return to the screen that fits the calls.
    int leave_on_cancel(const str& key);

    // ---- display and soft keys (gui_display.cpp) ---------------------------
    // Sends what changed of the two lines (UTF-8), everything every 10 s.
    void display(const str& line1, const str& line2);
    // A title over three centred soft-key labels, or over `second_line`
    // when that is not empty (the soft keys then keep their functions).
    void show_screen(const str& title, int k1, int k2, int k3, const str& second_line);
    void set_softkeys(int k1, int k2, int k3);
    static str key_name(int code);
    str softkey_label(int code) const;
    void init_input_mode();
    void show_input_mode();
    void toggle_input_mode();
    int audio_path_for_call();
    void audio_path_for_dialing();

    // ---- LPCP writers (gui_requests.cpp) -----------------------------------
    void send_led(const str& body);
    // Slots 0..5; an unchanged state sends nothing, other slots are ignored.
    void set_led(int slot, int state);
    void send_synth(const str& program);
    void set_speaker_volume(const str& value);
    void set_speaker_destination(const str& word, int volume);
    void set_speaker_mixer(const str& value);
    void set_mic_gain(const str& value);
    void set_mic_source(const str& value);
    // 18..26 sent as they are, anything else as 19.
    void set_contrast(int value);
    void select_audio_device(int device);
    void rtp_reset();

    // ---- tones and function keys (gui_tones.cpp, gui_function_keys.cpp) ----
    // Kind 0, the silence that screens ask for, is what silence_kind makes
    // of it while calls go on.
    void synthesizer(int kind, int speaker, int headset, int path);
    // Two kinds beyond the screens' table: the sound left as it plays, and
    // quiet on the device (the silent program, no call audio mixed in)
    // with the audio path and the media channel left open.
    static constexpr int sound_kept = -1;
    static constexpr int quiet_on_device = -2;
    // What a screen's silence gives while calls go on: the talking call's
    // own sound (call_sound); sound_kept while a call rings, whose ringer
    // plays on; quiet_on_device beside held calls, whose media a resume
    // takes up again; 0 with no such call: the audio off ("NONE"), which
    // also closes the daemon's media channel.
    int silence_kind();
    void update_fkey_leds(int all_off);
    int fkey_pressed(const str& key);

    // ---- call records and the idle screen (ui/screens/gui_idle.cpp) -------
    list_gui_call::iterator new_call(int call_id, int line, const str& text1, const str& text2);
    int count_calls(int state) const;
    list_gui_call::iterator find_call(int state);
    list_gui_call::iterator find_last_call(int state);
    list_gui_call::iterator find_call2(int state1, int state2);
    list_gui_call::iterator find_call3(int state1, int state2, int state3);
    list_gui_call::iterator find_call_by_id(int call_id);
    list_gui_call::iterator find_call_on_line(int line);
    void clear_pickup_info();
    void idle_tick();
    // The idle screen's title (date, status, " NR" or the idle text).
    str idle_title(int year, int month, int day, int hour, int minute);

    // ---- ending and placing calls, party texts ----------------------------
    // Ends and removes every call in either state.
    void hangup_states(int state1, int state2);
    void hangup_all();
    void hangup_line(int line);
    int line_for_call(const str& text1, const str& text2);
    void dial_number(const str& key, const str& number, const str& uri);
    str party_text(const str& address);
    void unsubscribe_call_completion();
    void pickup(list_gui_call::iterator call, const str& pickup_id);
    // Dials the mailbox of the first message-waiting record and removes it.
    void dial_mailbox(const str& key);
    // The name-address of a typed target, always ending in ">".
    str complete_uri(const str& text) const;

    // ---- the web interface's entries ----------------------------------------
    // "DIAL" a number, "HANGUP" the connected calls, "ACCEPT" as ENTER.
    void remote_key(const str& word, const str& number);
    // Takes the firmware and bootloader URLs that the web pages stored.
    void start_update();
    // Adds an entry, or renames the entry that has the number; false when
    // the number is empty or the phone book is full.
    bool add_phonebook_entry(const str& name, const str& number, const str& reading, const str& contact_type);
    // 1 when the entry with that slot was removed (its slot is emptied).
    int delete_phonebook_entry(int index);
    void clear_phonebook();
    // Imports the rows of `phonebook_import` as the form's column choice says.
    void edit_phonebook(const str& form);

    // ---- lines (gui_lines.cpp) --------------------------------------------
    void on_registration(const str& kind, const str& outcome, const str& line_text, const str& uri,
                         const str& text);
    bool any_line_registered() const;
    str outgoing_uri() const;
    str line_uri(int index) const;
    int find_line(const str& text) const;
    void prompt_logon_password(const str& identity, const str& realm);
    void open_password_entry(int index, const str& realm);
    void store_logon_password();

    // ---- call lists (gui_call_lists.cpp) ----------------------------------
    void add_call_record(list_call_list_entry& list, const str& remote, const str& identity_uri, const str& icon);
    void find_call_record(const str& remote, const str& identity_uri, int start_time, const str& duration);
    void format_date(str& time_text, str& date_text) const;
    str rotate_text(str& text) const;
    str print_statistics() const;

    // ---- action URLs and party texts (gui_action_urls.cpp) ----------------
    void action_url(const str& event);
    static str address_text(const str& address);
    static str address_user(const str& address);
    bool use_headset() const;
    void on_web_accept() {}
    void ignore_result(const str&) {}

    // ---- input editors (gui_editors.cpp) ----------------------------------
    static bool is_dial_key(const str& key);
    static bool is_fkey(const str& key);
    static int fkey_index(const str& key);
    str fkey_type(int index) const;
    str fkey_value(int index) const;
    static str multitap(const str& key, int count, bool capitals);
    int edit_insert(int key_sec, int key_usec, const str& key, int completion);
    static int utf8_backspace(const str& text);
    // Takes the whole UTF-8 character before `cursor` out of `edit_text`
    // and moves the cursor onto its place; false at the start of the text.
    bool erase_before_cursor();
    static str mark_cursor(const str& text, int position);
    static str ip_edit_text(const str& address);
    static str ip_from_edit_text(const str& form);
    static void edit_ip_key(const str& key, str& form, int& cursor);
    static bool is_valid_ip(const str& text);
    bool check_address_entry(const str& text) const;
    bool check_mask_entry(const str& text) const;

    // ---- settings observers and daylight saving (ui/screens/gui_settings.cpp)
    // Registers the observers; the second and later calls do nothing.
    void register_observers();
    static void on_display_setting(int id, const str& value, void* gui, void* argument);
    static void set_utc_offset(int id, const str& value, void* gui, void* argument);
    static void set_timezone(int id, const str& value, void* gui, void* argument);
    static void update_dst(int id, const str& value, void* gui, void* argument);
    static void on_user_name(int id, int index, const str& value, void* gui, void* argument);
    static void on_dial_plan_setting(int id, int index, const str& value, void* gui, void* argument);
    static void subscribe_dialog(int id, int index, const str& value, void* gui, void* argument);
    phone_clock clock() const;

    // ---- a change the daemon did not keep (gui_settings_notice.cpp) -------
    // A change made on the keys that the daemon refused: "Not kept after
    // restart" (for a reset "Reset not saved") and the reason take the
    // display for notice_ms, in place of the screen, until a key is pressed
    // or the screen changes.
    void settings_not_saved(const settings_answer& answer);
    // The notice's time is up: the screen under it is drawn again.
    void notice_expired();
    // Ends a notice without drawing.
    void clear_notice();
    // True while the notice holds the display: draw() shows it.
    bool draw_notice();
    static constexpr int notice_ms = 5000;

    // ---- events of the daemon and the SIP stack ---------------------------
    void check_for_update();
    // The SIP side's events: the word, then the subject (call id, line or
    // sub-word) and the event's arguments, empty where it has fewer. Every
    // event is logged at level 5 as "Stack event: " and the word, subject
    // and arguments separated by '|'.
    void on_stack_command(const str& event, const str& a1 = str(), const str& a2 = str(), const str& a3 = str(),
                          const str& a4 = str(), const str& a5 = str(), const str& a6 = str(), const str& a7 = str());
    int next_wizard_step();
    void wizard_timeout();

    // ---- screens: mode 0 to 25 (one file per screen in ui/screens/) -------
#define GUI_SCREEN(name)        \
    int key_##name(const str&); \
    void draw_##name();         \
    void enter_##name();        \
    void leave_##name();
    GUI_SCREEN(menu)
    GUI_SCREEN(lists)
    GUI_SCREEN(identities)
    GUI_SCREEN(phonebook)
    GUI_SCREEN(confirm)
    GUI_SCREEN(wizard)
    GUI_SCREEN(dial)
    GUI_SCREEN(calling)
    GUI_SCREEN(completion_wait)
    GUI_SCREEN(incoming)
    GUI_SCREEN(connected)
    GUI_SCREEN(transfer)
    GUI_SCREEN(held)
    GUI_SCREEN(closed)
    GUI_SCREEN(onoff)
    GUI_SCREEN(edit)
    GUI_SCREEN(enum)
    GUI_SCREEN(volume)
    GUI_SCREEN(ringer)
    GUI_SCREEN(deny_list)
    GUI_SCREEN(mailbox)
    GUI_SCREEN(sysinfo)
    GUI_SCREEN(unplugged)
    GUI_SCREEN(idle)
#undef GUI_SCREEN
    // The settings screen (mode 20) leaves the menu's page on the display;
    // its keys go back to the menu, which handles them, and it ends after
    // the menu's time without a key. It draws nothing of its own.
    int key_settings(const str& key);
    void enter_settings();
    void leave_settings();

    // ---- configuration screens: wizard, menu, lists, phone book, ENUM,
    // identities, confirmation and information (ui/screens) --------------
    void ask_redirect_time();
    void draw_list_entry(list_call_list_entry::iterator entry);
    void draw_list_time(list_call_list_entry::iterator entry);
    // The entry the call-list screen shows; end of its list when none.
    list_call_list_entry::iterator current_list_entry(list_call_list_entry*& list);
    void store_phonebook_entry(const str& name, const str& number, int index, const str& reading,
                               const str& contact_type);
    // The name of the entry whose number matches, empty when none.
    str phonebook_lookup(const str& number) const;
    void edit_phonebook_number();
    void phonebook_letter(const str& letter, int hash);
    void load_phonebook();
    void edit_registrar();
    // Opens the text entry screen on a text, with its title, the setting it
    // writes (empty: none), its kind and the mode it returns to.
    void open_text_entry(const str& text, const str& title, const str& setting, int kind, screen_mode return_mode);
    // The arrows and CLEAR on the wizard's choice steps; 1 when a row moved.
    int wizard_choice_key(const str& key);
    void clamp_wizard_choice();
    void log_off_all_users();
    void sysinfo_tick();
    // A ringing call answered as the key says (ENTER, OFFHOOK, SPEAKER);
    // false when no call rings.
    bool answer_ringing(const str& key);

    // ---- calls by hand: placing, answering, holding, transferring, ending,
    // the SIP call events, tones and the screens of calls --------------------
    // Placing (gui_placing_calls.cpp).
    void call_number(list_gui_call::iterator call, const str& number, const str& uri);
    int line_for_uri(const str& uri);
    int free_line_key();
    // Actions on calls that exist (gui_call_actions.cpp).
    void accept(list_gui_call::iterator call);
    // Answers a ringing call; path 0 loudspeaker, 2 handset, -1 as the
    // call's audio choice says.
    void answer(list_gui_call::iterator call, int path);
    void answer_waiting_call();
    // The answer-after time of the call `auto_answer_call` ran out: it is
    // answered if it still rings, nothing happens otherwise.
    void auto_answer_timeout();
    // Refuses the first ringing call (reject_ringing) or the given one: it
    // goes to the missed calls, the screen follows.
    void reject_incoming();
    void reject_ringing(list_gui_call::iterator call);
    void redirect_call(const str& call_id, const str& reason);
    void no_answer_timeout(gui_call* record);
    void hold(list_gui_call::iterator call);
    void hold_other_calls(list_gui_call::iterator except);
    void conference_call(list_gui_call::iterator call);
    void apply_call_keymap(gui_call& call);
    void transfer(list_gui_call::iterator call, list_gui_call::iterator other);
    void refer(list_gui_call::iterator call, const str& target);
    void refer_and_hangup(list_gui_call::iterator call, const str& target);
    void finish_transfer();
    void mark_pickup(const str& index);
    void end_pickup();
    // Ends a call by its state; the record stays in `calls`.
    void hangup(list_gui_call::iterator call);
    void hangup_state(int state);
    // Takes the record out of `calls`, and out of the screens' positions.
    list_gui_call::iterator remove_call(list_gui_call::iterator call);
    // The progress of a call placed for a request from outside
    // (`start_info`), as a status line, reported to the requester: active
    // below 200; from 200 on the last report, after which the request's
    // record is closed and nothing more is reported.
    void report_to_starter(gui_call& call, const str& status_line);
    // A call placed for a request from outside (`start_info`) that leaves
    // before its final answer was reported: the requester gets the last
    // report, 487, and the request's record is closed.
    void report_unanswered_start(gui_call& call);
    // The call's identity's music-on-hold address.
    str music_on_hold(const gui_call& call) const;
    // SIP events of calls (gui_sip_events.cpp).
    void admit_ring(const str& a1, const str& a2, const str& a4, const str& a6);
    bool admit_intrusion(const str& a1, const str& a2, const str& a4);
    void start_call_from_outside(const str& a1, const str& a2, const str& a4, const str& a5);
    void answer_now(list_gui_call::iterator call);
    void read_keymap(list_gui_call::iterator call, const str& xml);
    // Tones (gui_tones.cpp).
    void stutter_expired();
    void mwi_reminder();
    void hold_reminder();
    // Dial screen (ui/screens/gui_dial.cpp).
    void dial_timeout();
    void dial_hint_timeout();
    void auto_dial_timeout();
    void edit_timer_expired();
    void request_completion();
    void directory_lookup_guess();
    void directory_lookup_address();
    static void directory_reply_guess(void* gui, const str& host, const str& path, int status, const str& body);
    void directory_lookup(const str& kind);
    str directory_url(const str& kind) const;
    void arm_auto_dial_timer();
    str complete_number(const str& text, int enabled, int next);
    // Outgoing call and call completion (ui/screens/gui_calling.cpp).
    void subscribe_call_completion(const str& uri);
    void rotate_audio_path();
    int volume_item_for_path() const;
    // Incoming call (ui/screens/gui_incoming.cpp).
    // The ringing time of that call ran out: refused if it still rings.
    void ringing_expired(gui_call* record);
    void incoming_tick();
    // Held, closed and transfer (ui/screens/gui_held.cpp).
    void screen_timeout();
    void closed_tick();
    void transfer_auto_dial();
    void resume_held(list_gui_call::iterator call);
    // A new call record and the dial screen with the key typed; hands_free
    // -1 chooses the dialling path and puts the preselection in front.
    void start_new_number(const str& key, int hands_free);
    void drop_closed_transfer_calls();
    // The call the transfer screen hands on has ended (hung up, failed, or
    // handed on by an earlier transfer): the screen has nothing left to do.
    bool transfer_call_ended();
    // Connected call (ui/screens/gui_connected.cpp).
    // The kind of the talking call's sound: its tone, the stream of a call
    // held by the far end, the beeps of a waiting call, or its audio.
    int call_sound(list_gui_call::iterator call);
    void tick_connected();
    void next_headset_device();
    void hold_connected_calls();
    void cmc_dtmf(bool start);
    void cmc_code(const str& text);
    int connected_cancel();
    int connected_onhook();
    bool headset_usable() const;

    timeout dial_timer, dial_idle_timer, auto_dial_timer, edit_timer, lookup_delay_timer, lookup_timer;
    int dial_hint = 0, dial_fresh = 1;
    str lookup_tag, lookup_result, lookup_url;
    str lookup_letter;  // the phone book's letter for its directory look-up
    int phonebook_found = 0;  // the phone book shows the directory's answer (in dial_text)
    int lookup_pending = 0;
    int completion_offset = 0;
    timeout incoming_timer2;
    str alert_info_host, alert_info_file;
    list_gui_call::iterator transfer_held, transfer_active, transfer_target;
    int transfer_typing = 0;
    timeout closed_timer;
    int completion_offer = 0;
    str completion_state;
    int completion_count = 1000;
    str completion_uri;
    int remote_softkeys[3] = {10, 10, 10};
    str remote_softkey_urls[3];
    int keymap_flag = 0;
    str call_info;
    int answer_after = -1;
    str stream_url, playing_stream_url;
    timeout stutter_timer;
    int synth_mic_muted = 0;  // the microphone-muted flag of the last tone output
    int connected_tick = 0;
    int fkey_dialog_state[5] = {};
    int fkey_timer_armed = 0;
    timeout fkey_timer;

    // ---- fields -------------------------------------------------------------
    str config_url;
    int language = 0;  // display language: a column of the display text table
    screen_mode mode = mode_idle;
    timeout tick_timer;
    timeout screen_timer;
    str pickup_from, pickup_to, pickup_call_id;
    int redirect_time_pending = 0, menu_page = 0;
    int lists_list = 0, lists_view = 0;
    int identity_state = 0, identity_line = 0;
    int last_key_sec = 0, last_key_usec = 0;
    str last_key;
    // The key the dial screen starts from (empty for none), stamped now.
    void note_last_key(const str& key);
    str active_fkey;
    int tap_count = 0;
    int guess_number = 0;
    int call_waiting_allowed = 1;
    int display_method = 1;
    timeout hold_reminder_timer;
    list_gui_call::iterator held_call;
    int hangup_pending = 0, fkey_lamp_pending = 0;
    int completion_ready = 0;
    str completion_subscription;
    int completion_background = 0;
    str edit_title, edit_setting;
    screen_mode edit_return_mode = mode_menu;
    int edit_kind = 0, show_last_char = 1;
    int volume_item = 0;
    str default_ringer;
    int wizard_step = 0;
    timeout wizard_timer;
    int wizard_done = 0;
    int observers_registered = 0;
    str update_url, bootloader_url, firmware_url;
    // The address:port of an update part's server, kept as its lookup
    // answers, beside the URL it was found for: an answer of TTL 0 is not
    // in the cache when the other part's answer comes. Forgotten when the
    // part's URL changes, when a lookup of the update fails and when the
    // update is stored.
    struct update_server {
        str url;
        str host_port;
    };
    update_server bootloader_server, firmware_server;
    // The update's lookups are under way: their callbacks go on with it.
    bool update_resolving = false;
    // Times the running update check started over for a new settings
    // server; past max_start_overs the check goes on to the firmware.
    int provisioning_start_overs = 0;
    static constexpr int max_start_overs = 3;
    str shown_line1, shown_line2;
    int refresh_sec = 0, refresh_usec = 0;
    int softkey1 = 0, softkey2 = 0, softkey3 = 0;
    list_mwi_record mwi;
    int mwi_new = 0;
    timeout mwi_timer;
    str edit_text;
    int cursor = 0;
    int input_mode = 0;
    str dial_text;
    int next_call_id = 0;
    int off_hook = 0;
    int handsfree = 0;
    int headset_present = 0;
    int synth_device = 0, synth_device_shown = 2;
    int audio_path = 3;
    int date_valid = 1;
    screen_mode return_mode = mode_menu;
    str dial_tone, stutter_tone, ringback_tone, busy_tone;
    int tone_flag = 0;
    int wizard_flag = 1;
    int conference = 0;
    int mic_muted = 0;
    int dnd = 0;
    int onoff_kind = 0;
    timeout key_timer;
    str presence_state;
    timeout presence_timer;
    str connected_text;
    int admin_mode_on = 1;
    int missed_count = 0;
    list_call_list_entry dialed_records;
    list_call_list_entry::iterator dialed_pos;
    list_call_list_entry missed_records;
    list_call_list_entry::iterator missed_pos;
    list_call_list_entry received_records;
    list_call_list_entry::iterator received_pos;
    generic_list<list_str> phonebook_import;  // rows of an uploaded phone-book file
    list_phonebook_entry tbook_records;
    list_phonebook_entry::iterator tbook_pos;
    int phonebook_view = 0, phonebook_new = 0, phonebook_step = 0;
    int synth_kind = 11;  // tone kind last played
    int synth_speaker = 0, synth_headset = 0;
    int led_state[led_count] = {};
    gui_line lines[line_count];
    list_gui_call calls;
    // Armed for the call whose id is `auto_answer_call` when the call
    // control asked to answer it after a time; cleared when that call's
    // record leaves the list.
    timeout auto_answer_timer;
    int auto_answer_call = 0;
    int hold_pending = 0;
    // The clock: daylight-saving window (UTC seconds; both 0 without
    // daylight saving), seconds added during it, the zone's UTC offset and
    // the SNTP correction of the system clock. Read by every local time.
    long long dst_start = 0;
    long long dst_end = 0;
    int dst_offset = 0;
    int utc_offset = 0;
    int clock_offset = 0;
    // ---- function keys, SIP events, ringers, volume and entry screens,
    // provisioning (gui_function_keys.cpp, gui_line_events.cpp,
    // gui_ringers.cpp, gui_provisioning.cpp, ui/screens/gui_volume.cpp,
    // ui/screens/gui_entry.cpp) -----------------------------------------
    static constexpr int fkey_count = 5;
    // The actions of one function-key type; each returns 1 when the press
    // was taken.
    int fkey_dest(const str& key);
    int fkey_mult(const str& key);
    int fkey_line(const str& key);
    int fkey_recorder(const str& key);
    // A "dtmf" key: its value's tones go into the connected call as INFO
    // requests, one per tone; without a connected call it is a line key.
    int fkey_dtmf(const str& key);
    void send_record_info(const str& call_id, const str& on_off);
    // A function key pressed on a screen with a time-out: the time-out ends.
    int fkey_on_timed_screen(const str& key);
    void fkey_timer_expired();
    // The lamp state of function key `index` (0 off, 1 on, 3 fast, 4 slow
    // blink); `ringing` is set when the key makes the phone count as ringing.
    int fkey_lamp(int index, bool& ringing);

    // The events about messages, idle texts, announced settings files,
    // shared lines, challenges, charges and pick-up offers; false for any
    // other word. CHALLENGE answers false after it acted, so that the call
    // events see it too.
    bool on_line_event(const str& event, const str& a1, const str& a2, const str& a3, const str& a4,
                       const str& a5, const str& a6, const str& a7);
    // A message summary for identity `line_text` (MWI).
    void on_message_summary(const str& line_text, const str& account, const str& summary);
    // Registers the `fkey` observer once and subscribes each key's party.
    void start_dialog_subscriptions();
    // The text entry screen's storing on ENTER.
    int store_edit();

    // Ringers: the choice for the ringing call, a distinctive ring, a
    // sound fetched by URL (from the cache of the last five when it can).
    static constexpr int ringer_cache_size = 5;
    // Largest ringer download (about 30 s of the daemon's samples).
    static constexpr int max_ringer_download = 512 * 1024;
    void choose_ringer();
    void play_bellcore(const str& name);
    void play_ringer_url(const str& url, const str& host, const str& path, int wait_ms);
    static void ringer_downloaded(void* gui, const str& host, const str& path, int status, const str& body);
    void ringer_wait_expired();
    str find_cached_ringer() const;
    // The ringer program of tone kinds 4 (Alert-Info honoured) and 5.
    void send_ringer(int kind);
    // Replaces the daemon's ringer file; an empty sound stores the built-in one.
    void store_ringer(const str& sound);
    void delete_ringer(const str& name);
    // The ringer screen's line: the text centred between two arrows.
    static str centered_choice(const str& text);

    // Provisioning and firmware update.
    str mac_file_url(const str& url) const;
    static void apply_provisioning_file(void* gui, const str& host, const str& path, int status, const str& body);
    static void apply_settings_file(void* gui, const str& host, const str& path, int status, const str& body);
    static void parse_firmware_description(void* gui, const str& host, const str& path, int status,
                                           const str& body);
    void check_firmware();
    static void start_update_callback(void* gui, void*);
    // Looks up the servers of the update parts not known yet; stores the
    // update once every part has an address.
    void continue_update();
    // Largest provisioning, settings or firmware description file.
    static constexpr int max_provisioning_file = 256 * 1024;

    str ringer_url_host, ringer_url_path;
    timeout ringer_url_timer;
    int ringer_url_pending = 0;
    ringer_cache_entry ringer_cache[ringer_cache_size];
    int ringer_kind = 1;
    int wizard_choice = 0;
    timeout firmware_timer;
    int dialog_observer_registered = 0;
    timeout entry_timer;  // the multi-tap pause of the text entry screen
    str notice_title, notice_text;  // the refusal notice; empty when none is shown
    timeout notice_timer;

    // Configuration screens: the wizard's highlighted rows, the menu's
    // update flag and the question or information it opened, the ENUM
    // screen's progress, and the phone book's directory look-up.
    int wizard_fkey = 0, wizard_language = 0;
    phonebook_entry phonebook_edit;  // the name of a new entry while its number is typed
    int update_started = 0;
    int confirm_kind = 1, info_kind = 0;
    int enum_state = 0;
    screen_mode enum_return_mode = mode_idle;
};

// The 24-cell line that shows a choice between the display's arrows.
str choice_line(const str& text);
// The default dial-plan rules of a country and area code.
str default_dial_plan(const str& country, const str& area);

// A dial text of four "*"-separated numbers (the first 1 to 255, the
// others 0 to 255) as the dotted address it names; any other text as it is.
str star_address_to_ip(const str& text);
// The first four "."-fields trimmed, without leading zeros ("0" when
// empty), joined by ".".
str normalize_ip_fields(const str& text);

// Hands a command word and up to six texts to the SIP stack of the current
// phone (nothing outside a phone), with a log line at level 6 that names
// them all.
void stack_command(const char* word, const str& a1 = str(), const str& a2 = str(), const str& a3 = str(),
                   const str& a4 = str(), const str& a5 = str(), const str& a6 = str());

// The text with every byte that is neither a letter, a digit nor one of
// `allowed` written as "%" and two upper-case hex digits.
str percent_escape(const str& text, const char* allowed);

// The registration state of identity 0..6 for the web pages: its registrar
// text, else a text by state (a refusal in red).
str red_markup(const gui_object& gui, int identity, int language);

#endif
