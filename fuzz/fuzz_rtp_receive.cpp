// Datagrams from arbitrary bytes arriving on media channel 0's RTP socket
// on the simulated board: the first byte sets the channel's switches (SRTP,
// symmetric RTP, out-of-band DTMF, the event payload type, 30 ms G.711
// frames), the rest is the datagram. Nothing crashes or reads outside the
// datagram, every frame written to the DSP is a whole frame shorter than
// 256 bytes, and the timers the datagram arms run without harm.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "board/board.h"
#include "board/board_voice.h"
#include "foundation/timeout.h"
#include "fuzz/fuzz_board.h"
#include "fuzz/fuzz_check.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/aes.h"
#include "lid/media/audio_paths.h"
#include "lid/media/device_handles.h"
#include "lid/media/dsp.h"
#include "lid/media/dtmf.h"
#include "lid/media/rtp_receive.h"

namespace {

void open_board() {
    static bool opened = false;
    if (opened) return;
    opened = true;
    if (!open_temporary_board("fuzz-rtp")) abort();
    board_set_keyboard_input(false);
    fd_inca_cmd = board_open("/dev/oakcmd", O_RDWR);
    fd_inca_rtp0 = board_open("/dev/oakvoice0", O_RDWR);
    fd_inca_rtp1 = board_open("/dev/oakvoice1", O_RDWR);
    init_boxes();
    initialise_inca();
    inca_set_channels(1);
    srtp_init(srtp_session[0].rx, str("0123456789abcdef"), str("ABCDEFGHIJKLMN"), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    open_board();
    const uint8_t switches = data[0];
    inca_mode[0] = 2;
    do_srtp_rx[0] = switches & 1;
    inca_sym_rtp[0] = (switches >> 1) & 1;
    dtmf.outband = (switches >> 2) & 1;
    dtmf_payload[0] = (switches & 8) ? 101 : 96 + (switches >> 5);
    dsp_state.encoder_frames[0] = (switches & 16) ? 3 : 2;
    change_ssrc[0] = 1;
    const str packet(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    inca_on_rtp_available(0, rtp_port[0], packet, str("127.0.0.1"), 5004);
    for (const str& frame : board_voice_written_frames(0)) {
        check(frame.length() >= 12 && frame.length() < 256 && frame.length() % 4 == 0);
        const int words = static_cast<unsigned char>(frame[3]);
        check(12 + 2 * words - 8 == frame.length());
    }
    for (int i = 0; i < 4 && !timeout::empty(); i++) timeout::next();
    return 0;
}
