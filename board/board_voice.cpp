// The voice chip's commands, its clock, the mixing of its signals and the
// coded frames of its two channels.
#include "board/board_voice.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <vector>

#include "board/board_g711.h"
#include "board/board_internal.h"
#include "board/board_voice_internal.h"

namespace board_detail {

namespace {

// Plays the part of the voice chip: command words set up a shared state, and each clock tick mixes
// one block of signals by it. A tick fills a table of numbered signals from microphone, tone and
// decoded voice, then sums the numbers the commands chose into the sound outputs and the coders'
// frames. Frames written for decoding wait in a queue per channel until ticks play them. The clock
// runs only while a coder is on, and voice_open must come first, since it creates the timer that
// the select functions serve.
constexpr int sig_microphone = 1;
constexpr int sig_tone = 9;
constexpr int sig_hf_speaker = 11;
constexpr int sig_hf_microphone = 12;
constexpr int sig_voice0 = 28;
constexpr int sig_voice1 = 30;
// Signal numbers in commands are five bits wide, 0 to 31, so with 32 rows a masked number can
// index the table without a check. A number no source fills, such as 0, reads as silence.
constexpr int signal_count = 32;

// Decoded voice waiting to be played: one second at most per channel.
constexpr size_t max_decoded = voice_rate;
// A channel that ran dry plays again once this much waits, so that a frame
// that comes a little late does not leave a gap each time.
constexpr size_t playout_start = 240;
// Frames kept for passing through, per channel.
constexpr size_t max_opaque = 16;
// Bounds what voice_decode keeps for written_frames; the oldest frame goes first.
constexpr size_t max_kept_frames = 64;
// Ticks run at once after the loop was held up: half a second at most.
constexpr uint64_t max_catch_up = 50;

constexpr double pi = 3.14159265358979323846;

// What one coder carries from tick to tick. The timestamp counts coded samples and runs on when
// the coder is switched off and on; only voice_open sets it back to 0.
struct coder_run {
    std::vector<int16_t> pending;  // input samples not yet in a frame
    uint32_t timestamp = 0;
};

// Everything the chip remembers, in one value, so that voice_open resets it with a single
// assignment. The timer is a descriptor this value does not close by itself; -1 means none.
struct chip {
    board_voice_state s;
    std::deque<int16_t> decoded[2];
    bool playing[2] = {false, false};
    std::deque<str> opaque[2];
    std::deque<str> frames[2];  // the last frames written for decoding
    coder_run runs[2];
    double tone_phase[2] = {0, 0};
    int timer = -1;
    bool running = false;
    long written[path_count] = {0, 0, 0};
};

// The one chip of the process, made at the first call. Commands, ticks and the public functions
// all work on this same object.
chip& voice() {
    static chip c;
    return c;
}

// ---- commands -------------------------------------------------------------

const char* on_off(bool on) { return on ? "on" : "off"; }

str number(int v) { return str(v, 1); }

str signal_list(const int* signals, int n) {
    str out;
    for (int i = 0; i < n; i++) out += str(i ? " " : "") + number(signals[i]);
    return out;
}

const char* input_name(int input) {
    switch (input) {
        case 0: return "handset";
        case 1: return "headset";
        case 2: return "casing";
        default: return "unknown";
    }
}

void log_line(const str& line) { write_named_log("voice.log", line); }

// Starts or stops the clock as the coders require.
void follow_coders();

// Applies one command to the state and returns the line for the log. Each case checks its word
// count before it touches the state; a short command breaks out of the switch to the message at
// the end and changes nothing.
str decode(int number_, const std::vector<int>& w) {
    board_voice_state& s = voice().s;
    const auto need = [&](size_t n) { return w.size() >= n; };
    char text[96];
    switch (number_) {
        case 0x00:
            if (!need(2)) break;
            s.output_on = (w[0] & 0x8000) != 0;
            s.output[0] = (w[1] >> 10) & 31;
            s.output[1] = (w[1] >> 5) & 31;
            s.output[2] = w[1] & 31;
            return s.output_on ? str("afe output ") + signal_list(s.output, 3) : str("afe output off");
        case 0x01:
            if (!need(2)) break;
            // Two bits a path, both set for on.
            s.handset = (w[0] & 0x30) != 0;
            // One set bit of the pair is enough to count as on.
            s.headset = (w[0] & 0x0C) != 0;
            s.loudspeaker = (w[0] & 0x03) != 0;
            s.mic_gain = (w[1] >> 4) & 15;
            s.mic_input = w[1] & 3;
            snprintf(text, sizeof text, "afe control handset %s headset %s speaker %s gain %d input %s",
                     on_off(s.handset), on_off(s.headset), on_off(s.loudspeaker), s.mic_gain,
                     input_name(s.mic_input));
            return str(text);
        case 0x02:
            if (!need(2)) break;
            s.head_vol = (w[0] >> 12) & 15;
            s.loud_vol = (w[0] >> 8) & 15;
            s.hand_vol = (w[0] >> 4) & 15;
            snprintf(text, sizeof text, "afe volume handset %d headset %d speaker %d", s.hand_vol, s.head_vol,
                     s.loud_vol);
            return str(text);
        case 0x40:
        case 0x41: {
            if (!need(2)) break;
            const int channel = number_ - 0x40;
            board_coder& c = s.coders[channel];
            // Example: words 0x8033 0x0400 give on, flag 0, frames 3, codec 3 and inputs 1 0 0,
            // that is, the microphone coded in frames of 240 samples.
            c.on = (w[0] & 0x8000) != 0;
            c.flag = (w[0] >> 7) & 1;
            c.frames = (w[0] >> 4) & 7;
            c.codec = w[0] & 15;
            c.inputs[0] = (w[1] >> 10) & 31;
            c.inputs[1] = (w[1] >> 5) & 31;
            c.inputs[2] = w[1] & 31;
            // Must follow the change of c.on, because the clock is started or stopped by the new
            // coder states.
            follow_coders();
            if (!c.on) return str("coder ") + number(channel) + " off";
            snprintf(text, sizeof text, "coder %d on inputs %d %d %d codec %d frames %d flag %d", channel,
                     c.inputs[0], c.inputs[1], c.inputs[2], c.codec, c.frames, c.flag);
            return str(text);
        }
        case 0x63:
            if (!need(2)) break;
            s.tone_on = (w[0] & 0x8000) != 0;
            s.tone_code = w[0] & 0xFF;
            return str("tone generator ") + on_off(s.tone_on) + " code " + number(s.tone_code);
        case 0x66:
            if (!need(2)) break;
            s.hf_speaker_on = (w[0] & 0x8000) != 0;
            s.hf_speaker[0] = (w[0] >> 5) & 31;
            s.hf_speaker[1] = w[0] & 31;
            return str("hands-free speaker ") +
                   (s.hf_speaker_on ? signal_list(s.hf_speaker, 2) : str("off"));
        case 0x67:
            if (!need(4)) break;
            s.hf_inputs_on = (w[0] & 0x8000) != 0;
            s.hf_inputs[0] = (w[1] >> 5) & 31;
            s.hf_inputs[1] = w[1] & 31;
            s.hf_inputs[2] = (w[2] >> 5) & 31;
            s.hf_inputs[3] = w[2] & 31;
            return str("hands-free inputs ") + (s.hf_inputs_on ? signal_list(s.hf_inputs, 4) : str("off"));
        case 0xCB:
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3:
        case 0xD4:
        case 0xD5:
        case 0xD6:
            // These commands are only counted and logged; their words do not alter the mixing.
            s.hf_parameters++;
            snprintf(text, sizeof text, "hands-free parameters 0x%02X, %d words", number_,
                     static_cast<int>(w.size()));
            return str(text);
        default:
            snprintf(text, sizeof text, "command 0x%02X, %d words, not known", number_, static_cast<int>(w.size()));
            return str(text);
    }
    snprintf(text, sizeof text, "command 0x%02X with %d words is too short, ignored", number_,
             static_cast<int>(w.size()));
    return str(text);
}

// ---- the clock ---------------------------------------------------------------

void follow_coders() {
    chip& c = voice();
    // One coder that is on keeps the clock going for both channels, so switching off the other
    // leaves its decoded voice playing.
    const bool wanted = c.s.coders[0].on || c.s.coders[1].on;
    for (int ch = 0; ch < 2; ch++)
        if (!c.s.coders[ch].on) c.runs[ch].pending.clear();
    if (wanted == c.running) return;
    // Set before the timer is looked at: voice_decode goes by this flag, and so still accepts
    // voice when there is no timer and board_voice_run drives the ticks.
    c.running = wanted;
    // A stopped chip plays nothing more of what waited: voice decoded
    // before the stop (a tone that was still queued) never comes out at
    // the next start.
    if (!wanted)
        for (int ch = 0; ch < 2; ch++) {
            c.decoded[ch].clear();
            c.playing[ch] = false;
        }
    if (c.timer < 0) return;
    // Left all zero, the record disarms the timer. Starting needs it_value as well as it_interval,
    // since a zero it_value disarms whatever the interval says.
    itimerspec period {};
    if (wanted) {
        period.it_interval.tv_nsec = 10 * 1000 * 1000;
        period.it_value.tv_nsec = 10 * 1000 * 1000;
    }
    timerfd_settime(c.timer, 0, &period, nullptr);
}

// ---- one tick ------------------------------------------------------------------

// DTMF pairs by tone generator code: 0 to 9 the digits, 10 '*', 11 '#',
// 12 to 15 A to D.
void tone_frequencies(int code, double& low, double& high) {
    static const double rows[4] = {697, 770, 852, 941};
    static const double columns[4] = {1209, 1336, 1477, 1633};
    static const int row_of[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
    static const int column_of[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};
    // Keeps the table index within 0 to 15. Code 5, for example, gives row 1 and column 1: 770 and
    // 1336 Hz.
    const int k = code & 15;
    low = rows[row_of[k]];
    high = columns[column_of[k]];
}

// Turns a volume step into a factor that lowers the amplitude: step 0 gives 1.0, and step 10 at 2
// dB a step gives -20 dB, a factor of 0.1.
double gain_of_step(int step, double db_per_step) { return std::pow(10.0, -db_per_step * step / 20.0); }

// Saturates instead of wrapping, so that a sum too loud for 16 bits flattens at the limit rather
// than jumping to the opposite sign.
int16_t clip(double v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

// The payload bytes of a frame of `samples` samples for a codec; 0 for a
// codec the chip does not code.
int payload_bytes(int codec, int samples) {
    switch (codec) {
        case 2:
        case 3:
        case 12: return samples;
        // 160 samples give 20 bytes, 240 give 30.
        case 4: return samples / 8;
        // The division comes first and counts whole blocks of 240 samples; frame_samples picks 240
        // for codecs 6 and 7, as 160 would come out as 0 bytes.
        case 6: return samples / 240 * 20;
        case 7: return samples / 240 * 24;
        default: return 0;
    }
}

int frame_samples(const board_coder& coder) {
    return (coder.frames == 3 || coder.codec == 6 || coder.codec == 7) ? 240 : 160;
}

// Builds a frame of a 12-byte header, payload and padding, and hands it to board_voice_frame.
// Codecs 2 and 3 are really coded from the samples; for the others a payload that voice_decode
// kept on the same channel is sent, and the samples are not used.
void emit_frame(int channel, const int16_t* samples, int n) {
    chip& c = voice();
    const board_coder& coder = c.s.coders[channel];
    const int bytes = payload_bytes(coder.codec, n);
    // A codec without a payload size sends nothing, and its timestamp stands still.
    if (bytes == 0) return;
    str payload;
    if (coder.codec == 3 || coder.codec == 2) {
        for (int i = 0; i < n; i++)
            payload += static_cast<char>(coder.codec == 3 ? ulaw_encode(samples[i]) : alaw_encode(samples[i]));
    } else {
        std::deque<str>& kept = c.opaque[channel];
        while (!kept.empty() && kept.front().length() != bytes) kept.pop_front();
        // Payloads of another length, left from a different codec or frame size, were dropped
        // above, so the front one fits the header about to be written.
        if (!kept.empty()) {
            payload = kept.front();
            kept.pop_front();
        } else {
            payload = str('\0', bytes);
        }
    }
    // Fills the payload up to a multiple of four: 30 bytes get 2, 20 or 160 get none. The count
    // goes into the top three bits of the third header byte.
    const int padding = (4 - bytes % 4) % 4;
    str frame;
    frame += static_cast<char>(0x84);
    frame += static_cast<char>(channel);
    frame += static_cast<char>(padding * 32);
    // Length in 16-bit units of payload, padding and 8 header bytes: 160 bytes give 84, 30 bytes
    // with 2 of padding give 20. voice_decode computes the same backwards, so both must change
    // together.
    frame += static_cast<char>(((bytes + 8 + padding) / 2) & 0xFF);
    const uint32_t ts = c.runs[channel].timestamp;
    // Most significant byte first, whatever the host's byte order.
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(ts >> shift);
    frame += static_cast<char>(0);
    frame += static_cast<char>(coder.codec);
    frame += static_cast<char>(0);
    frame += static_cast<char>(0);
    frame += payload;
    if (padding) frame += str('\0', padding);
    c.runs[channel].timestamp += static_cast<uint32_t>(n);
    board_voice_frame(channel, frame);
}

// Makes one block of sound in a fixed order: plain signals, the hands-free sums built from them,
// then outputs and coders, which may pick either kind. It does not look at the running flag; the
// callers decide when it runs.
void tick() {
    chip& c = voice();
    const board_voice_state& s = c.s;
    // Kept as int, so that sums of several 16-bit signals do not overflow before clip. Being
    // static it holds the last tick's values, hence the clearing: the hands-free rows are added
    // to, not assigned.
    static int sig[signal_count][tick_samples];
    for (auto& row : sig)
        for (int& v : row) v = 0;

    int16_t mic[tick_samples];
    mic_samples(s.mic_input, mic);
    // Step 0 mutes, step 5 is a factor of 1, and each step is 1.5 dB: step 15 gives +15 dB, about
    // 5.6 times.
    const double mic_gain = s.mic_gain == 0 ? 0.0 : std::pow(10.0, (s.mic_gain - 5) * 1.5 / 20.0);
    double low = 0, high = 0;
    tone_frequencies(s.tone_code, low, high);
    for (int i = 0; i < tick_samples; i++) {
        sig[sig_microphone][i] = clip(mic[i] * mic_gain);
        if (s.tone_on) {
            // Two sines of 8000 peak at 16000 together, well inside 16 bits.
            sig[sig_tone][i] = clip(8000 * (std::sin(c.tone_phase[0]) + std::sin(c.tone_phase[1])));
            // The phase carries over to the next tick, so the tone has no click at block borders;
            // fmod keeps it small and thus precise.
            c.tone_phase[0] = std::fmod(c.tone_phase[0] + 2 * pi * low / voice_rate, 2 * pi);
            c.tone_phase[1] = std::fmod(c.tone_phase[1] + 2 * pi * high / voice_rate, 2 * pi);
        }
        for (int ch = 0; ch < 2; ch++) {
            std::deque<int16_t>& queue = c.decoded[ch];
            // Playing starts at 240 waiting samples and then goes on until the queue is empty.
            // After a dry spell one frame of 160 is held back, and the second, making 320, starts
            // it.
            if (queue.empty()) c.playing[ch] = false;
            else if (queue.size() >= playout_start) c.playing[ch] = true;
            int v = 0;
            if (c.playing[ch]) {
                v = queue.front();
                queue.pop_front();
            }
            sig[ch == 0 ? sig_voice0 : sig_voice1][i] = v;
        }
    }
    // The hands-free unit's signals are made of the plain ones.
    for (int i = 0; i < tick_samples; i++) {
        // The two hands-free signals are never added into each other or themselves, so the result
        // does not depend on the order in which they are summed.
        if (s.hf_speaker_on) {
            for (int k = 0; k < 2; k++)
                if (s.hf_speaker[k] != sig_hf_speaker && s.hf_speaker[k] != sig_hf_microphone)
                    sig[sig_hf_speaker][i] += sig[s.hf_speaker[k]][i];
        }
        if (s.hf_inputs_on) {
            for (int k = 0; k < 2; k++)
                if (s.hf_inputs[k] != sig_hf_speaker && s.hf_inputs[k] != sig_hf_microphone)
                    sig[sig_hf_microphone][i] += sig[s.hf_inputs[k]][i];
        }
    }

    if (s.output_on) {
        const int steps[path_count] = {s.hand_vol, s.head_vol, s.loud_vol};
        // Same order as steps and as the path numbers of wav_write. The loudspeaker also needs its
        // amplifier switched on at the port pin.
        const bool on[path_count] = {s.handset != 0, s.headset != 0,
                                     s.loudspeaker != 0 && board_speaker_amplifier_on()};
        for (int path = 0; path < path_count; path++) {
            if (!on[path]) continue;
            const double gain = gain_of_step(steps[path], 2.0);
            int16_t out[tick_samples];
            for (int i = 0; i < tick_samples; i++)
                out[i] = clip((sig[s.output[0]][i] + sig[s.output[1]][i] + sig[s.output[2]][i]) * gain);
            wav_write(path, out, tick_samples);
            c.written[path] += tick_samples;
        }
    }

    for (int ch = 0; ch < 2; ch++) {
        const board_coder& coder = s.coders[ch];
        if (!coder.on) continue;
        coder_run& run = c.runs[ch];
        for (int i = 0; i < tick_samples; i++)
            run.pending.push_back(clip(sig[coder.inputs[0]][i] + sig[coder.inputs[1]][i] + sig[coder.inputs[2]][i]));
        const int n = frame_samples(coder);
        // Samples short of a whole frame stay in pending for later ticks.
        if (static_cast<int>(run.pending.size()) >= n) {
            double sum = 0;
            for (int i = 0; i < n; i++) sum += static_cast<double>(run.pending[i]) * run.pending[i];
            // The root mean square of the frame's samples, written through c because s is a const
            // view of the same state.
            c.s.coders[ch].level = static_cast<int>(std::lround(std::sqrt(sum / n)));
            emit_frame(ch, run.pending.data(), n);
            // Only after emit_frame has returned, since it reads the samples through a pointer
            // into this vector.
            run.pending.erase(run.pending.begin(), run.pending.begin() + n);
        }
    }
}

}  // namespace

// ---- the devices' side -------------------------------------------------------------

void voice_command(const str& words) {
    // Joins byte pairs, high byte first, into 16-bit words; a single byte left at the end is
    // dropped. The second word holds the command number above and the count of data words below:
    // 0x4002 is command 0x40 with 2 words.
    std::vector<int> w;
    for (int i = 0; i + 1 < words.length(); i += 2)
        w.push_back(static_cast<unsigned char>(words[i]) << 8 | static_cast<unsigned char>(words[i + 1]));
    if (w.size() < 2) return;
    const int command_number = w[1] >> 8;
    const size_t count = static_cast<size_t>(w[1] & 0xFF);
    std::vector<int> data(w.begin() + 2, w.end());
    // Words beyond the stated count are cut off. Fewer than stated pass through, and decode judges
    // whether they suffice.
    if (data.size() > count) data.resize(count);
    voice().s.commands++;
    log_line(decode(command_number, data));
}

// Takes one frame for playing, in order of arrival; the timestamp is not read. The 12 bytes
// demanded are the header, so the fixed offsets below stay inside the frame.
void voice_decode(int channel, const void* frame, unsigned long length) {
    if (channel < 0 || channel > 1 || !frame || length < 12) return;
    const unsigned char* b = static_cast<const unsigned char*>(frame);
    std::deque<str>& kept = voice().frames[channel];
    // Kept before the checks on the first byte and the clock, so written_frames also shows frames
    // that are never played.
    kept.push_back(str(static_cast<const char*>(frame), static_cast<int>(length)));
    if (kept.size() > max_kept_frames) kept.pop_front();
    // While the clock is stopped nothing is decoded: a frame written then
    // (the late answer to a frame coded before the stop) is not played at
    // the next start.
    if (b[0] != 0x84 || !voice().running) return;
    const int padding = (b[2] >> 5) & 3;
    int n = 2 * b[3] - 8 - padding;
    if (n < 0) return;
    // The header may claim more than was handed over; the payload is cut to the bytes really
    // there.
    if (n > static_cast<int>(length) - 12) n = static_cast<int>(length) - 12;
    const unsigned char* payload = b + 12;
    chip& c = voice();
    std::deque<int16_t>& out = c.decoded[channel];
    const int codec = b[9] & 15;
    if (codec == 3 || codec == 2) {
        for (int i = 0; i < n; i++) out.push_back(codec == 3 ? ulaw_decode(payload[i]) : alaw_decode(payload[i]));
    } else {
        // Payloads of these codecs are not decoded: silence of the same duration is queued and the
        // bytes wait for emit_frame. Codec 4 with 20 bytes gives 160 samples; for codecs 6 and 7
        // both 20 and 24 bytes round to 3 blocks, 240 samples.
        int samples = 0;
        if (codec == 4) samples = 8 * n;
        else if (codec == 6 || codec == 7) samples = ((n + 4) / 8) * 80;
        else if (codec == 12) samples = n;
        else return;
        c.opaque[channel].push_back(str(reinterpret_cast<const char*>(payload), n));
        if (c.opaque[channel].size() > max_opaque) c.opaque[channel].pop_front();
        out.insert(out.end(), static_cast<size_t>(samples), 0);
    }
    while (out.size() > max_decoded) out.pop_front();
}

// Returns copies, oldest first, so clearing the queue leaves the result intact.
std::vector<str> written_frames(int channel, bool clear) {
    if (channel < 0 || channel > 1) return {};
    std::deque<str>& kept = voice().frames[channel];
    std::vector<str> out(kept.begin(), kept.end());
    if (clear) kept.clear();
    return out;
}

void voice_open() {
    chip& c = voice();
    // The old descriptor must be closed before the assignment below overwrites its number, or it
    // would leak.
    if (c.timer >= 0) close(c.timer);
    c = chip{};
    c.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    mic_reset();
    wav_close_all(true);
}

// Stops the clock but leaves state, counters and kept frames readable until the next voice_open.
void voice_close() {
    chip& c = voice();
    if (c.timer >= 0) close(c.timer);
    c.timer = -1;
    c.running = false;
    wav_close_all(false);
}

void voice_prepare_select(fd_set& read_set, int& highest) {
    const chip& c = voice();
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (!c.running || c.timer < 0 || c.timer >= FD_SETSIZE) return;
    FD_SET(c.timer, &read_set);
    if (c.timer > highest) highest = c.timer;
}

void voice_after_select(const fd_set& read_set) {
    chip& c = voice();
    if (c.timer < 0 || c.timer >= FD_SETSIZE || !FD_ISSET(c.timer, &read_set)) return;
    uint64_t expired = 0;
    // The read fetches the number of expirations since the last one and resets it. On the
    // non-blocking timer it fails when there are none, as after a disarm, and no tick runs.
    if (read(c.timer, &expired, sizeof expired) != sizeof expired) return;
    // Expirations beyond the limit are lost, not made up later: 200 after two seconds' delay run
    // 50 ticks.
    if (expired > max_catch_up) expired = max_catch_up;
    for (uint64_t i = 0; i < expired && c.running; i++) tick();
}

}  // namespace board_detail

using namespace board_detail;

// A reference to the live state: later commands and ticks show through it.
const board_voice_state& board_voice() { return voice().s; }

// The pin is active low: it must be an output and at level 0.
bool board_speaker_amplifier_on() {
    const board_pin& pin = board().pins[2][12];
    return pin.output == 1 && pin.level == 0;
}

// Runs ticks at once, independent of the timer and even while the clock is stopped.
void board_voice_run(int ticks) {
    for (int i = 0; i < ticks; i++) tick();
}

long board_voice_samples_written(int path) {
    return (path >= 0 && path < path_count) ? voice().written[path] : 0;
}

std::vector<str> board_voice_written_frames(int channel, bool clear) { return written_frames(channel, clear); }
