#include "lid/media/rtp_send.h"

#include "board/board.h"
#include "board/board_requests.h"

int inca_on_dsp_available(int, int fd) {
    unsigned char frame[dsp_frame_capacity];
    voice_frame_record record {frame, frame, 0, dsp_frame_capacity, 1};
    if (board_ioctl(fd, voice_request_read, &record) != 0) return 0;
    if (record.length > dsp_frame_capacity) return 0;
    return static_cast<int>(record.length);
}
