// The wait of the daemon's blocking dialogs (the DHCP exchange at start-up,
// the factory test): a select loop of their own while the main loop waits,
// that watches the dialog's descriptors and the keypad and runs the timers
// as the main loop does. The board's control socket is served too, so that
// its keys reach the dialog.
#ifndef LID_CORE_DIALOG_WAIT_H
#define LID_CORE_DIALOG_WAIT_H

#include <sys/select.h>

#include <initializer_list>

// Waits for one of the descriptors (those below 0 are left out) to become
// readable, or, when watch_keypad, for a key event (an exceptional
// condition of the keypad): true, with read_set and except_set telling
// which. Waits no longer than to the first due timer (without a timer, for
// ever); a due timer is run without waiting, and the result is then false,
// as after a control command of the board. A failing select ends the daemon
// with status -1.
bool dialog_wait(std::initializer_list<int> readable, bool watch_keypad, fd_set& read_set, fd_set& except_set);

#endif
