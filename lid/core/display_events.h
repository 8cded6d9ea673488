// The four display events: digit pictures kept for a call-time counter.
// RTPSEC1 (units of seconds, digits 0 to 9), RTPSEC10 (tens of seconds, 0
// to 5), RTPMIN1 (units of minutes, 0 to 9) and RTPMIN10 (tens of minutes,
// 0 to 9). Each has a position, a stored-picture number per digit (-1 for
// none) and its current digit (none at start). Event names compare without
// case.
#ifndef LID_CORE_DISPLAY_EVENTS_H
#define LID_CORE_DISPLAY_EVENTS_H

#include "foundation/str.h"

// Every digit picture of every event becomes -1.
void ClearEvents();
// False when the name is none of the four.
bool SetEventPosition(const str& event, int x, int y);
// False for another name or a digit outside the event's range.
bool SetEventValue(const str& event, const str& digit, int picture);
// Shows the picture of the event's current digit at its position (not
// flushed); nothing while the event has no current digit.
void ResetEvent(const str& event);
// True when the name is one of the four; digits gives its largest digit.
bool IsDisplayEvent(const str& event, int* largest_digit = nullptr);
// Shows the elapsed call time: seconds below an hour as minutes and
// seconds, else minutes and hours; each digit that changed and has a
// picture is shown at its event's position and becomes its current digit,
// and the display is flushed once when anything was shown.
void UpdateCallTime(int seconds);
// Forgets positions, pictures and current digits (tests).
void ForgetDisplayEvents();

#endif
