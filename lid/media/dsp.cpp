#include "lid/media/dsp.h"

#include <cstdint>

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/media/device_handles.h"

namespace {

// The firmware image of the voice chip, downloaded unchanged; the simulated
// DSP runs without its content.
unsigned char oak_data[dsp_firmware_length];

constexpr int max_packed_words = 32;
constexpr int firmware_attempts = 3;

}  // namespace

int send_cmd(const unsigned short* words) {
    const int count = (words[1] & 0xFF) + 2;
    if (count > 2 * max_packed_words) return -1;
    uint32_t packed[max_packed_words] = {};
    for (int i = 0; i < count; i++) {
        const uint32_t w = words[i];
        packed[i / 2] |= (i % 2 == 0) ? (w << 16) : w;
    }
    dsp_command_record record {packed, 0, static_cast<unsigned long>(count) * 2};
    return board_ioctl(fd_inca_cmd, dsp_request_command, &record);
}

bool initialise_inca() {
    dsp_firmware_record record {oak_data, dsp_firmware_length};
    for (int attempt = 0; attempt < firmware_attempts; attempt++) {
        if (board_ioctl(fd_inca_cmd, dsp_request_load_firmware, &record) == 0) return true;
    }
    return false;
}
