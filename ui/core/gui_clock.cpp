// The phone's clock fields and the daylight-saving window.
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"

namespace {

// One change of the clock as a weekday rule; update_dst uses one for the start and one for the
// end.
struct dst_rule {
    int month, week, weekday, hour, minute, second;

    // A field left out of the setting reads as 0, so a missing month, week or weekday fails here.
    // A missing time part passes as 0.
    bool valid() const {
        return month >= 1 && month <= 12 && week > 0 && weekday >= 1 && weekday <= 7 && hour >= 0 &&
               hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
    }
};

// A rule "month.week.weekday" with a time "hour:minute:second".
dst_rule parse_rule(const str& rule, const str& time) {
    // "3.5.7" with "2:0:0" gives month 3, week 5, weekday 7 at 02:00:00.
    return dst_rule{rule.get_field(0, '.').value(), rule.get_field(1, '.').value(),
                    rule.get_field(2, '.').value(), time.get_field(0, ':').value(),
                    time.get_field(1, ':').value(), time.get_field(2, ':').value()};
}

// A shift of 12 asks for the same month one year on: month 4 is passed as 16.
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
    debug_log(2, format, day, month + 1, year, hour, minute, second, static_cast<int>(t));
}

}  // namespace

// A copy of the fields, so later changes to the window do not reach a clock already handed out.
phone_clock gui_object::clock() const {
    phone_clock c;
    c.start_dst = start_dst;
    c.end_dst = end_dst;
    c.offset_dst = offset_dst;
    c.offset_utc = offset_utc;
    c.offset_clock = offset_clock;
    return c;
}

// The value holds five fields separated by blanks: offset, start rule, start time, end rule, end
// time. The results build on offset_utc and offset_clock, so both must be set before this runs.
void gui_object::update_dst(int, const str& value, void* context, void*) {
    gui_object& gui = *static_cast<gui_object*>(context);
    gui.offset_dst = value.get_field(0, ' ').value();
    if (gui.offset_dst == 0) {
        gui.start_dst = gui.end_dst = 0;
        return;
    }
    const dst_rule start = parse_rule(value.get_field(1, ' '), value.get_field(2, ' '));
    const dst_rule end = parse_rule(value.get_field(3, ' '), value.get_field(4, ' '));
    // One bad rule switches daylight saving off altogether, so no offset is left without a window.
    if (!start.valid() || !end.valid()) {
        gui.offset_dst = 0;
        gui.start_dst = gui.end_dst = 0;
        return;
    }
    // The rule gives local standard time: with offset_utc 3600, a start at 02:00 is stored as
    // 01:00 UTC.
    gui.start_dst = transition(start, 0, gui.offset_clock) - gui.offset_utc;
    long long end_instant = transition(end, 0, gui.offset_clock);
    // An end before the start (southern hemisphere): the window runs into
    // next year.
    const bool spans_new_year = end_instant <= gui.start_dst;
    if (spans_new_year) end_instant = transition(end, 12, gui.offset_clock);
    if (end_instant <= gui.start_dst) {
        gui.offset_dst = 0;
        gui.start_dst = gui.end_dst = 0;
        return;
    }
    // The end is given in daylight time, so offset_dst comes off too: with both offsets 3600, an
    // end at 03:00 is also 01:00 UTC.
    gui.end_dst = end_instant - gui.offset_utc - gui.offset_dst;
    if (spans_new_year) {
        // Until this year's end of DST the window that began last year is
        // still in force; without this the months after New Year would run
        // without DST.
        const int year = corrected_year(gui.offset_clock);
        const long long this_year_end = rule_in_year(end, year) - gui.offset_utc - gui.offset_dst;
        const long long now = clock_now().seconds + gui.offset_clock;
        if (now < this_year_end) {
            // With a start in October and an end in April, February gets the window from last
            // October to this April. In June that end has passed, and the window from this October
            // to next April stays.
            gui.start_dst = rule_in_year(start, year - 1) - gui.offset_utc;
            gui.end_dst = this_year_end;
        }
    }
    debug_log(2, "start_dst(%d) end_dst(%d) offset_dst(%d) offset_utc(%d)\n", static_cast<int>(gui.start_dst),
              static_cast<int>(gui.end_dst), gui.offset_dst, gui.offset_utc);
    log_date("start DST: %02d/%02d/%02d %02d:%02d:%02d (%d)\n", gui.start_dst);
    log_date("end DST: %02d/%02d/%02d %02d:%02d:%02d (%d)\n", gui.end_dst);
    gui.draw();
}
