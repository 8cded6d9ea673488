// A one-line-per-message summary of the LPCP traffic between the daemon and
// the phone application, written to standard output while that is a
// terminal (as under ./phone), so that the person at the terminal sees what
// the phone does. Nothing is written otherwise.
#ifndef LID_CORE_TRAFFIC_SUMMARY_H
#define LID_CORE_TRAFFIC_SUMMARY_H

#include "foundation/str.h"

// A block received from the application: the request and status lines of
// the messages in it (a line split between blocks is joined first).
void traffic_received(const str& block);
// A message the daemon sent on its own, described by its caller.
void traffic_sent(const str& summary);

// The request and status lines of the complete lines of `pending`, which
// keeps the unfinished last line (at most 256 bytes of it).
str traffic_lines(str& pending, const str& block);

#endif
