#include "lid/media/rtp_receive.h"

#include "board/board.h"
#include "board/board_requests.h"
#include "lid/media/device_handles.h"
#include "lid/media/dsp.h"

namespace {

int received[2] = {0, 0};

constexpr int max_voice_frame = 256;

}  // namespace

void inca_on_rtp_available(int channel, udp&, const str&, const str&, int) {
    if (channel == 0 || channel == 1) received[channel]++;
}

int rtp_packets_received(int channel) { return (channel == 0 || channel == 1) ? received[channel] : 0; }

void inca_send_audio(int channel, const str& frame) {
    if (channel < 0 || channel > 1 || frame.length() >= max_voice_frame || dsp_state.channels == 0) return;
    str bytes = frame;
    voice_frame_record record {const_cast<char*>(bytes.c_str()), const_cast<char*>(bytes.c_str()),
                               static_cast<unsigned long>(bytes.length()), 0, 0};
    board_ioctl(channel == 0 ? fd_inca_rtp0 : fd_inca_rtp1, voice_request_write, &record);
}
