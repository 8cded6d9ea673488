// The factory hardware test, driven by a test station on the serial port
// (/dev/ttyS0, serial_fd). While it runs the daemon's main loop waits.
//
// The station sends commands of two characters followed by the letters r
// and n (not line ends); the phone answers with the letters OK (once, when
// the command loop starts), ACK with an optional text, or NAK with a code of
// two digits, each followed by r and n. The commands run display patterns,
// LEDs, a keyboard test that echoes keys and hook changes, the audio test
// paths, read the version and hardware address, and program the hardware
// address from a serial number into the boot loader environment. "xx" leaves
// the command loop; a second "xx" ends the test.
#ifndef LID_CORE_HARDWARE_TEST_H
#define LID_CORE_HARDWARE_TEST_H

#include "foundation/str.h"

// The four characters on the serial port that start the test: the code
// "ts" followed by the letters r and n.
extern const char* const hardware_test_start_command;

// Runs the hardware test; returns 0 when the test station ends it, at once
// when the serial port is not open.
int HrdTst();

// The hardware address that a serial number programs, "02:5A:C3:" and the
// number's low 24 bits as three hexadecimal bytes; empty when the serial
// number is not 1 to 8 decimal digits of a value below 2^24 (it would not
// give an address of its own).
str mac_from_serial(const str& serial);

// Shows display pattern n (0 to 7) of the display test; other values show
// nothing.
void next_pattern(int n);

#endif
