// The keypad service sequences: two fixed key sequences that a technician
// types on the phone's keypad. The first restarts the board; the second ends
// the daemon after clearing the interface address. The matcher sees every key
// press (not the releases) in the order typed.
#ifndef LID_CORE_SERVICE_SEQUENCE_H
#define LID_CORE_SERVICE_SEQUENCE_H

#include "foundation/str.h"

// Key characters of the two sequences (the keypad's characters: digits, '*'
// and '#'): "*#*73#" restarts the board, "*#*78#" ends the daemon.
extern const char* const service_restart_sequence;
extern const char* const service_quit_sequence;

enum class service_request { none, restart, quit };

class service_sequence_matcher {
public:
    // Takes one pressed key; tells which sequence, if any, it completed.
    // A key that breaks a sequence may start it again (or the other one).
    service_request feed(char key);
    void reset();

private:
    // Keys typed so far that are a prefix of a sequence, as the longest
    // such suffix of what was typed.
    str typed;
};

#endif
