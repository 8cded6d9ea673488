// The daylight-saving window from the `dst` setting, and the phone's clock
// values as the local-time functions take them.
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

struct dst_rule {
    int month, week, weekday, hour, minute, second;

    bool valid() const {
        return month >= 1 && month <= 12 && week > 0 && weekday >= 1 && weekday <= 7 && hour >= 0 &&
               hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
    }
};

// A rule "month.week.weekday" with a time "hour:minute:second".
dst_rule parse_rule(const str& rule, const str& time) {
    return dst_rule{rule.get_field(0, '.').value(), rule.get_field(1, '.').value(),
                    rule.get_field(2, '.').value(), time.get_field(0, ':').value(),
                    time.get_field(1, ':').value(), time.get_field(2, ':').value()};
}

long long transition(const dst_rule& r, int month_shift, int offset_clock) {
    long long t = 0;
    dst_transition_time(r.month + month_shift, r.week, r.weekday, r.hour, r.minute, r.second, offset_clock, t);
    return t;
}

long long rule_in_year(const dst_rule& r, int year) {
    return dst_transition_in_year(year, r.month, r.week, r.weekday, r.hour, r.minute, r.second);
}

void log_date(const char* format, long long t) {
    int year = 70, month = 0, day = 1, hour = 0, minute = 0, second = 0;
    split_time(t, year, month, day, hour, minute, second);
    debug_log(2, format, month + 1, day, year, hour, minute, second, static_cast<int>(t));
}

void log_window(const gui_object& gui) {
    debug_log(2, "start_dst(%d) end_dst(%d) offset_dst(%d) offset_utc(%d)\n", static_cast<int>(gui.dst_start),
              static_cast<int>(gui.dst_end), gui.dst_offset, gui.utc_offset);
    log_date("start DST: %02d/%02d/%02d %02d:%02d:%02d (%d)\n", gui.dst_start);
    log_date("end DST: %02d/%02d/%02d %02d:%02d:%02d (%d)\n", gui.dst_end);
}

}  // namespace

phone_clock gui_object::clock() const {
    phone_clock c;
    c.start_dst = dst_start;
    c.end_dst = dst_end;
    c.offset_dst = dst_offset;
    c.offset_utc = utc_offset;
    c.offset_clock = clock_offset;
    return c;
}

void gui_object::update_dst(int, const str& value, void* context, void*) {
    gui_object& gui = *static_cast<gui_object*>(context);
    gui.dst_offset = value.get_field(0, ' ').value();
    if (gui.dst_offset == 0) {
        gui.dst_start = gui.dst_end = 0;
        return;
    }
    const dst_rule start = parse_rule(value.get_field(1, ' '), value.get_field(2, ' '));
    const dst_rule end = parse_rule(value.get_field(3, ' '), value.get_field(4, ' '));
    if (!start.valid()) {
        gui.dst_offset = 0;
        gui.dst_start = gui.dst_end = 0;
        return;
    }
    if (!end.valid()) {
        // A start without an end: no daylight saving, but the (empty) window
        // is logged and shown as for any rule that names a start.
        gui.dst_offset = 0;
        gui.dst_start = gui.dst_end = 0;
        log_window(gui);
        gui.draw();
        return;
    }
    gui.dst_start = transition(start, 0, gui.clock_offset) - gui.utc_offset;
    long long end_instant = transition(end, 0, gui.clock_offset);
    // An end before the start (southern hemisphere): the window runs into
    // next year.
    const bool spans_new_year = end_instant <= gui.dst_start;
    if (spans_new_year) end_instant = transition(end, 12, gui.clock_offset);
    if (end_instant <= gui.dst_start) {
        gui.dst_offset = 0;
        gui.dst_start = gui.dst_end = 0;
        return;
    }
    gui.dst_end = end_instant - gui.utc_offset - gui.dst_offset;
    if (spans_new_year) {
        // Until this year's end of DST the window that began last year is
        // still in force; without this the months after New Year would run
        // without DST.
        const int year = corrected_year(gui.clock_offset);
        const long long this_year_end = rule_in_year(end, year) - gui.utc_offset - gui.dst_offset;
        const long long now = clock_now().seconds + gui.clock_offset;
        if (now < this_year_end) {
            gui.dst_start = rule_in_year(start, year - 1) - gui.utc_offset;
            gui.dst_end = this_year_end;
        }
    }
    log_window(gui);
    gui.draw();
}
