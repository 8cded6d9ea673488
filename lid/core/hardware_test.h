// The factory hardware test, driven by a test station on the serial port.
// While it runs the daemon's main loop waits.
#ifndef LID_CORE_HARDWARE_TEST_H
#define LID_CORE_HARDWARE_TEST_H

// The four characters on the serial port that start the test: the code
// "ts" followed by the letters r and n.
extern const char* const hardware_test_start_command;

// Runs the hardware test; returns 0 when the test station ends it.
int HrdTst();

#endif
