// The user interface object of a phone. For now it holds the phone's clock
// (time zone, daylight-saving window and SNTP correction) and keeps the
// daylight-saving window up to date from the `dst` setting.
#ifndef UI_CORE_GUI_OBJECT_H
#define UI_CORE_GUI_OBJECT_H

#include "foundation/str.h"
#include "foundation/time_format.h"

class gui_object {
public:
    // The clock values; all 0 when the phone is created.
    long long start_dst = 0;  // UTC second at which DST begins; 0 without DST
    long long end_dst = 0;    // UTC second at which DST ends; 0 without DST
    int offset_dst = 0;       // seconds added to local time while DST is in force
    int offset_utc = 0;       // seconds by which the zone is ahead of UTC
    int offset_clock = 0;     // correction added to the system clock (from SNTP)

    phone_clock clock() const;

    // Observer of the `dst` setting: "offset start-rule start-time end-rule
    // end-time", as in "3600 03.05.07 02:00:00 10.05.07 03:00:00".
    static void update_dst(int setting_id, const str& value, void* gui, void* argument);

    // Redraws the current screen.
    void draw();

    // ---- events of the daemon and the SIP stack ----------------------------
    void start();
    // A key or hook event ("ONHOOK", "OFFHOOK" or a key name); non-zero when
    // the screen must be redrawn.
    int key(const str& name, int pressed);
    void link_state(int up);
    void check_for_update();
    void on_stack_command(const str& event, const str& word);
    str print_statistics() const;

    // ---- settings observers ---------------------------------------------------
    static void on_display_setting(int id, const str& value, void* gui, void* argument);
    static void set_timezone(int id, const str& value, void* gui, void* argument);
    static void subscribe_dialog(int id, int index, const str& value, void* gui, void* argument);

    int language = 0;  // current display language: a column of the display text table
    int mode = 0;      // current screen
    int link_up = 1;
};

#endif
