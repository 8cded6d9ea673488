// What the voice chip's files share (not for the daemon): the sound that
// enters and leaves the chip.
#ifndef BOARD_BOARD_VOICE_INTERNAL_H
#define BOARD_BOARD_VOICE_INTERNAL_H

#include <cstdint>

#include "foundation/str.h"

namespace board_detail {

constexpr int voice_rate = 8000;
constexpr int tick_samples = 80;  // 10 ms

enum voice_path { path_handset = 0, path_headset = 1, path_speaker = 2, path_count = 3 };

// The next tick_samples of the source of microphone input 0 to 2.
void mic_samples(int input, int16_t* out);
// Appends samples to a path's WAV file (made when first written).
void wav_write(int path, const int16_t* samples, int n);
// Closes the WAV files; removes the ones of an earlier run when asked.
void wav_close_all(bool remove_files);
// Forgets every microphone source.
void mic_reset();
// "mic <input> ..." on the control socket.
str mic_control(const str& input, const str& kind, const str& argument);
// The board directory's path of a file name.
str voice_file_path(const str& name);

}  // namespace board_detail

#endif
