// A one-line-per-message summary of the LPCP traffic between the daemon and
// the phone application, written to standard output while that is a
// terminal (as under ./phone), so that the person at the terminal sees what
// the phone does. Nothing is written otherwise.
#ifndef LID_CORE_TRAFFIC_SUMMARY_H
#define LID_CORE_TRAFFIC_SUMMARY_H

#include "foundation/str.h"

// A message received from the application, as the daemon's framing cut it:
// its request or status line is shown, never its headers or body (a
// SETTINGS STORE body is a setting's value, a password among them).
void traffic_received(const str& message);
// A message the daemon sent on its own, described by its caller.
void traffic_sent(const str& summary);

// The first line of a message as the summary shows it: without its line
// end, at most 200 bytes, bytes that are not printable shown as '.'.
str traffic_first_line(const str& message);

#endif
