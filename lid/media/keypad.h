// The keypad: one key event taken from the keypad device and turned into the
// one-character key code that the rest of the daemon uses.
#ifndef LID_MEDIA_KEYPAD_H
#define LID_MEDIA_KEYPAD_H

#include <cstdint>

// A key event as the keypad device fills it: byte 0 the scan code (the low
// six bits count), the word at offset 4 is 1 for a press and another value
// for a release.
struct key_event_t {
    uint8_t scan;
    uint8_t reserved[3];
    int32_t state;
    int32_t unused;
};
static_assert(sizeof(key_event_t) == 12, "the keypad device fills 12 bytes");

// Key characters by scan code & 63; '.' where there is no key. The key
// names of the characters: a F1, b F2, c F3, d P1, e FUNCTION, g CANCEL,
// h ENTER, i LEFT, j RIGHT, k SPEAKER, m BREAK, o REDIAL, p P4, r RECALL,
// s P3, t P5, u CLEAR, v P6.
extern const char key_map[];
constexpr int key_map_length = 34;

// Takes one event from the keypad (`kbd_fd`): 1 with key set from the map,
// or 0 when there is none or the request fails (key unchanged). Scan codes
// past the map (34 to 63) give '.'.
int inca_get_key(key_event_t& event, char& key);

#endif
