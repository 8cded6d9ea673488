/*
 * Fetches one keypad event and translates its scan code through key_map.
 */
#include "lid/media/keypad.h"

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/media/device_handles.h"

const char key_map[] = "#psvduh*0963jc7852ibg41ga.ket.mo.r";
static_assert(sizeof key_map == key_map_length + 1, "one character per scan position");

int inca_get_key(key_event_t& event, char& key) {
    if (board_ioctl(kbd_fd, keypad_request_get_event, &event) != 0) return 0;
    // Higher bits are dropped: scan 74 gives position 10, key '6'.
    const int position = event.scan & 63;
    key = position < key_map_length ? key_map[position] : '.';
    return 1;
}
