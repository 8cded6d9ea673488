// The waits of the start-up dialogs: the downloads and the update prompts
// run before the main loop, each with a select loop of its own. Every such
// loop also serves the board's own sockets (its control socket and terminal),
// so that keys typed there reach the keypad while the main loop waits.
// Times are measured on the daemon's clock (foundation/clock.h), which tests
// can move forward.
#ifndef LID_CORE_START_UP_DIALOG_H
#define LID_CORE_START_UP_DIALOG_H

#include <sys/select.h>

#include "foundation/clock.h"

// Adds a descriptor (ignored when negative) to a set and raises highest.
void dialog_watch(int fd, fd_set& set, int& highest);

// Waits for the sets (write_set and except_set may be null) and the board's
// sockets, at most wait_ms milliseconds (negative: without a bound). The
// result of select, 0 when a signal interrupted it; a select that fails
// otherwise ends the daemon with exit status -1, as the main loop does.
// The board's sockets are served before it returns.
int dialog_select(int highest, fd_set& read_set, fd_set* write_set, fd_set* except_set, int wait_ms);

// The instant ms milliseconds from now on the daemon's clock, and the whole
// milliseconds left until an instant (0 once it has passed).
clock_time dialog_deadline(int ms);
int dialog_ms_left(const clock_time& deadline);

// True when the user ended the last download with CANCEL (set by the
// downloads, cleared when one starts).
extern bool download_canceled;

// Reads one plain byte from the keypad after select reported it readable:
// true for 0x67, the character of the CANCEL key.
bool dialog_cancel_key();

// Takes one key event from the keypad after select reported its
// exceptional condition: true for a press of CANCEL. Taking the event ends
// the condition, so that a wait that watches the keypad does not wake for
// the same event again; any other key is used up.
bool dialog_cancel_event();

// Takes every key event that waits on the keypad, so that a later wait sees
// only keys pressed after it began.
void dialog_drop_keys();

// Waits at most `seconds` on the daemon's clock for a key press on the
// keypad (releases do not count): true with its character, false when the
// time ran out.
bool dialog_wait_key_press(int seconds, char& key);

#endif
