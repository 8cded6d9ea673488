/*
 * Draws a call-time counter from four digit slots kept in one static table. Positions and pictures
 * are set by event name; UpdateCallTime then splits the seconds into four digits and hands one to
 * each slot. A slot remembers the digit it drew last, so an unchanged digit is not redrawn and
 * ResetEvent can show it again.
 */
#include "lid/core/display_events.h"

#include "lid/media/matrix_display.h"

namespace {

struct display_event {
    const char* name;
    int largest_digit;
    int x = 0, y = 0;
    int pictures[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int current = -1;  // none
};

// UpdateCallTime pairs these with its digits by index, so the order must stay lowest digit first.
display_event events[] = {{"RTPSEC1", 9}, {"RTPSEC10", 5}, {"RTPMIN1", 9}, {"RTPMIN10", 9}};
int last_minutes = -1;

display_event* find_event(const str& name) {
    for (display_event& e : events)
        if (name == e.name) return &e;
    return nullptr;
}

// Shows one digit when it changed and has a picture; true when shown.
bool show_digit(display_event& e, int digit) {
    // A digit without a picture leaves current alone, so it can still be drawn once a picture is
    // set.
    if (digit == e.current || e.pictures[digit] < 0) return false;
    theDisplay.Show(e.x, e.y, e.pictures[digit]);
    e.current = digit;
    return true;
}

}  // namespace

void ClearEvents() {
    for (display_event& e : events)
        for (int& p : e.pictures) p = -1;
}

bool SetEventPosition(const str& event, int x, int y) {
    display_event* e = find_event(event);
    if (!e) return false;
    e->x = x;
    e->y = y;
    return true;
}

bool SetEventValue(const str& event, const str& digit, int picture) {
    display_event* e = find_event(event);
    if (!e) return false;
    const int d = digit.value();
    if (!digit.is_number() || d < 0 || d > e->largest_digit) return false;
    e->pictures[d] = picture;
    return true;
}

void ResetEvent(const str& event) {
    display_event* e = find_event(event);
    if (!e || e->current < 0) return;
    theDisplay.Show(e->x, e->y, e->pictures[e->current]);
}

bool IsDisplayEvent(const str& event, int* largest_digit) {
    const display_event* e = find_event(event);
    if (e && largest_digit) *largest_digit = e->largest_digit;
    return e != nullptr;
}

void UpdateCallTime(int seconds) {
    int count = seconds;
    if (seconds >= 3600) {
        // Counting minutes lets the same divisions serve both ranges: 3725 seconds give 62, whose
        // digits 2, 0, 1, 0 read 01:02.
        count = seconds / 60;
        if (count == last_minutes) return;
        last_minutes = count;
    }
    // mm:ss below an hour, hh:mm from then on.
    const int digits[4] = {count % 10, (count / 10) % 6, (count / 60) % 10, (count / 600) % 10};
    bool shown = false;
    // The call stands before the || so that a shown digit does not skip the rest.
    for (int i = 0; i < 4; i++) shown = show_digit(events[i], digits[i]) || shown;
    if (shown) theDisplay.Flush();
}

void ForgetDisplayEvents() {
    for (display_event& e : events) {
        e.x = e.y = 0;
        for (int& p : e.pictures) p = -1;
        e.current = -1;
    }
    last_minutes = -1;
}
