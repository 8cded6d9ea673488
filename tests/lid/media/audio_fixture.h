// A fresh board with the DSP's devices open and the daemon's audio state at
// its values before start-up, and the lines of the board's voice log.
#ifndef TESTS_LID_MEDIA_AUDIO_FIXTURE_H
#define TESTS_LID_MEDIA_AUDIO_FIXTURE_H

#include <string>
#include <vector>

#include "board/board_voice.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/device_handles.h"
#include "lid/media/dsp.h"
#include "lid/media/dtmf.h"
#include "media_fixture.h"

class audio_fixture : public media_fixture {
protected:
    void SetUp() override {
        media_fixture::SetUp();
        fd_inca_rtp0 = board_open("/dev/oakvoice0", O_RDWR);
        fd_inca_rtp1 = board_open("/dev/oakvoice1", O_RDWR);
        TLD::fd = board_open("/dev/inca-port", O_RDONLY);
        port_set_fd(TLD::fd);
        reset_audio_state();
    }
    void TearDown() override {
        reset_audio_state();
        port_set_fd(-1);
        fd_inca_rtp0 = -1;
        fd_inca_rtp1 = -1;
        media_fixture::TearDown();
    }

    static void reset_audio_state() {
        dsp_state = dsp_audio_state{};
        global_audio_mode = audio_handset;
        dtmf = dtmf_state{};
        inca_mode[0] = inca_mode[1] = 0;
    }

    // The voice log's lines from line `from` on.
    std::vector<std::string> voice_lines(size_t from = 0) const {
        const std::vector<std::string> all = log_lines("voice.log");
        return from >= all.size() ? std::vector<std::string>() : std::vector<std::string>(all.begin() + from, all.end());
    }
    size_t voice_line_count() const { return log_lines("voice.log").size(); }
};

#endif
