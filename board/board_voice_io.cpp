// The sound that enters and leaves the voice chip: the microphone sources
// set on the control socket, the WAV files of the three paths, and the
// control commands "mic" and "voice".
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "board/board_internal.h"
#include "board/board_voice.h"
#include "board/board_voice_internal.h"

namespace board_detail {

namespace {

// A WAV file past this many bytes is moved aside and started anew.
constexpr sf_count_t max_wav_bytes = 16 * 1024 * 1024;
// The longest microphone file kept, in samples.
constexpr size_t max_mic_samples = 60 * voice_rate;
constexpr double pi = 3.14159265358979323846;

// Indexed by voice_path, so the order has to match that enum; the same words name the WAV files.
const char* const wav_names[path_count] = {"handset", "headset", "speaker"};
// Indexed by microphone input number, where "speaker" stands for the casing microphone. input_of
// turns a word back into this index.
const char* const input_names[3] = {"handset", "headset", "speaker"};

// One path's open WAV file. The count restarts with each new file and covers the samples only, not
// the header; in mono a frame is one sample of two bytes.
struct wav_output {
    SNDFILE* file = nullptr;
    sf_count_t frames = 0;
};

wav_output outputs[path_count];

// What one microphone input plays. The phase (in radians) and the position carry over from tick to
// tick, so a tone or a loop runs on without a jump between blocks. A source of kind file must hold
// at least one sample, because mic_samples takes the position modulo the size.
struct mic_source {
    enum kind_t { silence, tone, file } kind = silence;
    double frequency = 0;
    double phase = 0;
    std::vector<int16_t> samples;
    size_t position = 0;
};

mic_source sources[3];

void close_output(wav_output& out) {
    if (out.file) sf_close(out.file);
    // Resetting handle and count makes a second close harmless and lets the next wav_write open a
    // fresh file.
    out = wav_output{};
}

// Opening for writing truncates a file of the same name. On failure the handle stays null, which
// wav_write takes as "not open".
bool open_output(int path) {
    wav_output& out = outputs[path];
    SF_INFO info {};
    info.samplerate = voice_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    str name = voice_file_path(str(wav_names[path]) + ".wav");
    out.file = sf_open(name.c_str(), SFM_WRITE, &info);
    if (!out.file) return false;
    // The header follows every write, so the file can be read while the
    // board runs.
    sf_command(out.file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return true;
}

// Reads a WAV file into 8 kHz mono samples (the channels averaged, other
// rates resampled linearly), block by block, so that only the first 60 s
// are ever held; an error text, empty on success.
str read_mic_file(const str& name, std::vector<int16_t>& out) {
    constexpr int max_channels = 8;
    constexpr int max_rate = 192000;
    constexpr sf_count_t block = 4096;
    // Only a leading slash marks an absolute path; anything else is looked up in the board
    // directory.
    str path = name.at(0) == '/' ? name : voice_file_path(name);
    // libsndfile wants the format field zero before it opens a file for reading.
    SF_INFO info {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the reason of the failed open.
    if (!f) return str("cannot read ") + path + ": " + sf_strerror(nullptr);
    // The limits bound the block buffer to 4096 * 8 floats and the step below to between 0.125 and
    // 24 input frames per output sample.
    if (info.channels < 1 || info.channels > max_channels || info.samplerate < 1000 || info.samplerate > max_rate) {
        sf_close(f);
        return str("unusable channels or rate in ") + path;
    }
    // Input frames per output sample: a 16000 Hz file gives 2, so every second frame is taken;
    // 4000 Hz gives 0.5, so every other output sample lies halfway between two frames.
    const double step = static_cast<double>(info.samplerate) / voice_rate;
    std::vector<float> data(static_cast<size_t>(block * info.channels));
    out.clear();
    double next = 0;          // position of the next output sample, in input frames
    sf_count_t consumed = 0;  // input frames before the current block
    float previous = 0;       // the last frame of the block before
    for (;;) {
        const sf_count_t got = sf_readf_float(f, data.data(), block);
        if (got <= 0 || out.size() >= max_mic_samples) break;
        const auto frame = [&](sf_count_t k) {
            // Interpolation can need the last frame of the block before, which the buffer no
            // longer holds. It never reaches further back, since the loop below stops only when
            // next is at least the block's last frame.
            if (k < consumed) return previous;
            float sum = 0;
            for (int c = 0; c < info.channels; c++) sum += data[static_cast<size_t>((k - consumed) * info.channels + c)];
            return sum / static_cast<float>(info.channels);
        };
        // Both neighbours, k and k + 1, must already be read. At the end of the file this means
        // the last frame starts no output sample, so a file of a single frame yields nothing and
        // is refused below.
        while (out.size() < max_mic_samples && next + 1 < static_cast<double>(consumed + got)) {
            const auto k = static_cast<sf_count_t>(next);
            const double v = frame(k) + (frame(k + 1) - frame(k)) * (next - static_cast<double>(k));
            // Clamping first keeps out-of-range float samples from wrapping around in 16 bits.
            out.push_back(static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, v)) * 32767)));
            next += step;
        }
        // Must come before consumed moves on, because frame() finds its place in the buffer
        // relative to consumed.
        previous = frame(consumed + got - 1);
        consumed += got;
    }
    sf_close(f);
    if (out.empty()) return str("no sound in ") + path;
    return str();
}

int input_of(const str& word) {
    for (int i = 0; i < 3; i++)
        if (word == input_names[i]) return i;
    return -1;
}

// The arguments follow the order of the keys in the format, so a new key needs its value at the
// same place. The output mix reads 0,0,0 while the output is off, whatever numbers the state still
// holds.
str state_words() {
    const board_voice_state& s = board_voice();
    char text[512];
    snprintf(text, sizeof text,
             "handset=%d headset=%d speaker=%d amplifier=%d mic-input=%d mic-gain=%d hand-vol=%d head-vol=%d "
             "loud-vol=%d output=%d,%d,%d coder0=%s coder1=%s codec0=%d codec1=%d level0=%d level1=%d tone=%s "
             "tone-code=%d commands=%d\n",
             s.handset, s.headset, s.loudspeaker, board_speaker_amplifier_on() ? 1 : 0, s.mic_input, s.mic_gain,
             s.hand_vol, s.head_vol, s.loud_vol, s.output_on ? s.output[0] : 0, s.output_on ? s.output[1] : 0,
             s.output_on ? s.output[2] : 0, s.coders[0].on ? "on" : "off", s.coders[1].on ? "on" : "off",
             s.coders[0].codec, s.coders[1].codec, s.coders[0].level, s.coders[1].level, s.tone_on ? "on" : "off", s.tone_code, s.commands);
    return str(text);
}

}  // namespace

str voice_file_path(const str& name) { return board().dir + "/" + name; }

// Each call moves the source on by 10 ms, so a second call for the same input within a tick
// returns the next stretch, not the same one. An input outside 0 to 2 is taken as the handset.
void mic_samples(int input, int16_t* out) {
    if (input < 0 || input > 2) input = 0;
    mic_source& m = sources[input];
    for (int i = 0; i < tick_samples; i++) {
        switch (m.kind) {
            case mic_source::silence: out[i] = 0; break;
            case mic_source::tone:
                out[i] = static_cast<int16_t>(std::lround(16384 * std::sin(m.phase)));
                // At 1000 Hz the phase grows by pi/4 a sample, so a cycle takes 8 samples. Folding
                // it into one turn keeps it small, and with it the precision of long tones.
                m.phase = std::fmod(m.phase + 2 * pi * m.frequency / voice_rate, 2 * pi);
                break;
            case mic_source::file:
                out[i] = m.samples[m.position];
                m.position = (m.position + 1) % m.samples.size();
                break;
        }
    }
}

void wav_write(int path, const int16_t* samples, int n) {
    if (path < 0 || path >= path_count) return;
    wav_output& out = outputs[path];
    // Checked before writing, so a file can pass the limit by one call's samples. The limit is
    // 8388608 samples, about 17 minutes of sound at 8 kHz.
    if (out.file && out.frames * 2 > max_wav_bytes) {
        close_output(out);
        str name = voice_file_path(str(wav_names[path]) + ".wav");
        str old = voice_file_path(str(wav_names[path]) + ".old.wav");
        // The file is closed by now, and rename replaces an earlier .old.wav, so at most one old
        // file is kept per path.
        rename(name.c_str(), old.c_str());
    }
    // If the file cannot be opened these samples are dropped, and the next call tries again.
    if (!out.file && !open_output(path)) return;
    out.frames += sf_writef_short(out.file, samples, n);
}

void wav_close_all(bool remove_files) {
    for (int path = 0; path < path_count; path++) {
        close_output(outputs[path]);
        // With an empty directory name the path would become "/handset.wav" in the root, so
        // nothing is removed then. The .old.wav files are left in place.
        if (!remove_files || board().dir.is_empty()) continue;
        str name = voice_file_path(str(wav_names[path]) + ".wav");
        unlink(name.c_str());
    }
}

void mic_reset() {
    for (mic_source& m : sources) m = mic_source{};
}

str mic_control(const str& input_word, const str& kind, const str& argument) {
    const int input = input_of(input_word);
    if (input < 0) return str("error usage: mic handset|headset|speaker tone <hz>|file <wav>|off\n");
    // Built aside and moved in only at the end, so a refused command leaves the input's present
    // source playing, while an accepted one starts from phase and position zero.
    mic_source source;
    if (kind == "off" && argument.is_empty()) {
        // silence
    } else if (kind == "tone") {
        const int hz = argument.value();
        // A tone has to stay below half the sample rate, 4000 Hz, to be represented.
        if (!argument.is_number() || hz <= 0 || hz >= voice_rate / 2)
            return str("error the tone must be 1 to 3999 Hz\n");
        source.kind = mic_source::tone;
        source.frequency = hz;
    } else if (kind == "file" && !argument.is_empty()) {
        const str error = read_mic_file(argument, source.samples);
        if (!error.is_empty()) return str("error ") + error + "\n";
        source.kind = mic_source::file;
    } else {
        return str("error usage: mic handset|headset|speaker tone <hz>|file <wav>|off\n");
    }
    sources[input] = std::move(source);
    return str("ok\n");
}

}  // namespace board_detail

using namespace board_detail;

str board_voice_control(const str& line) {
    const str blanks(" \t\r\n");
    const str command = line.get_field(0, blanks);
    if (command == "voice") {
        if (!line.get_field(1, blanks).is_empty()) return str("error usage: voice\n");
        return state_words() + "ok\n";
    }
    if (command == "frames") {
        const str channel = line.get_field(1, blanks);
        if ((channel != "0" && channel != "1") || !line.get_field(2, blanks).is_empty())
            return str("error usage: frames 0|1\n");
        str stamps;
        // Passing false leaves the frames stored, so asking does not take them from a later
        // reader.
        for (const str& frame : board_voice_written_frames(channel.value(), false)) {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(frame.data());
            // The timestamp is bytes 4 to 7, high byte first, as in an RTP header: 00 00 01 40
            // gives 320. The casts keep a high first byte from shifting into the sign of an int.
            const unsigned long ts = static_cast<unsigned long>(b[4]) << 24 | static_cast<unsigned long>(b[5]) << 16 |
                                     static_cast<unsigned long>(b[6]) << 8 | b[7];
            stamps += str(stamps.is_empty() ? "" : " ") + str(static_cast<unsigned>(ts), 0);
        }
        return stamps + "\nok\n";
    }
    // "mic <input> <kind> <argument>": the file name is the rest of the
    // line, so it may hold blanks.
    const str kind = line.get_field(2, blanks);
    const str argument = line.get_rest(3, blanks).strip_whitespace(blanks);
    return mic_control(line.get_field(1, blanks), kind, argument);
}
