// What the simulated board's voice chip shows a system test: its state
// words (the control command "voice") and the samples of a path's WAV file.
#ifndef TESTS_SYSTEM_BOARD_AUDIO_H
#define TESTS_SYSTEM_BOARD_AUDIO_H

#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "system/lid_process.h"

namespace system_test {

// The voice chip's state words, by name.
inline std::map<std::string, std::string> voice_chip_state(lid_process& lid) {
    std::map<std::string, std::string> words;
    std::istringstream in(lid.control("voice"));
    std::string word;
    while (in >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) words[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return words;
}

// The samples of "handset", "headset" or "speaker" so far.
inline std::vector<int16_t> board_wav(lid_process& lid, const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open((lid.board() + "/" + path + ".wav").c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int16_t> out(static_cast<size_t>(info.frames));
    out.resize(static_cast<size_t>(sf_readf_short(f, out.data(), info.frames)));
    sf_close(f);
    return out;
}

// The samples of the path from position `from` on, starting at the first
// one with sound (magnitude 500 or more); empty when there is none.
inline std::vector<int16_t> board_sound_since(lid_process& lid, const std::string& path, size_t from) {
    const std::vector<int16_t> all = board_wav(lid, path);
    size_t first = from;
    while (first < all.size() && std::abs(all[first]) < 500) first++;
    return std::vector<int16_t>(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
}

}  // namespace system_test

#endif
