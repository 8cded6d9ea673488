/*
 * Turns a program of steps into 16-bit samples, computed one at a time on request. Program text is
 * parsed line by line into a scratch list; only a text that passes whole is copied into the single
 * static store, which the global synthesizer then plays in place through a pointer. A request for
 * a sample walks the steps, passing over loops, missing files and finished files, until a tone, a
 * file or the FIFO gives a value or the program ends. Phase, envelope, loop counters and the open
 * file carry over between requests.
 */
#include "lid/media/synthesizer.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "lid/core/named_files.h"

Synthesizer synth;

namespace {

constexpr int table_size = 8192;
// With 8192 entries a period is 262,144,000 phase units, so 32768 units per Hz advance the phase
// by exactly f/8000 of a period per sample.
constexpr unsigned phase_units = 32000;  // per table entry
constexpr unsigned phase_wrap = table_size * phase_units;
constexpr int full_envelope = 65536;
// Both factors are numerators over 1024, applied once a sample: 1074 raises the envelope by about
// 5 percent, 1023 lowers it by about 0.1 percent.
constexpr int rise_factor = 1074;
constexpr int decay_factor = 1023;
// Steps visited for one sample before the program is taken for one that
// never yields a sample (a loop over missing files, say) and ended.
constexpr int max_steps_per_sample = 2 * synth_store_steps;

struct sine_table {
    short entries[table_size + 1];
    sine_table() {
        const double pi = std::acos(-1.0);
        for (int i = 0; i <= table_size; i++)
            entries[i] = static_cast<short>(std::trunc(31000.0 * std::sin(2.0 * pi * i / table_size)));
    }
};

const sine_table sine;

// SetCommands keeps a pointer to this array, not a copy, so a step written here during play takes
// effect when the synthesizer reaches it.
Synthesizer::SynthOperation program_store[synth_store_steps];
int program_count = 0;

Synthesizer::SynthOperation end_step() {
    Synthesizer::SynthOperation s;
    s.type = Synthesizer::loop;
    return s;
}

// Adds no end step: a program built by direct calls needs a closing LOOP with back 0, or play runs
// on into steps left by an earlier program.
void add(const Synthesizer::SynthOperation& s) {
    program_store[program_count] = s;
    program_count++;
    if (program_count >= synth_store_steps) program_count = synth_store_steps - 1;
}

Synthesizer::SynthOperation tone_step(int type, int duration, int amp1, int freq1, int amp2, int freq2) {
    Synthesizer::SynthOperation s;
    s.type = type;
    s.p1 = freq1;
    s.p2 = freq2;
    s.p3 = duration;
    s.p4 = amp1;
    s.p5 = amp2;
    return s;
}

// A number of program text: 0 when missing or not a number; false when it
// has more digits than any range allows.
bool number_of(const str& word, long long& out) {
    out = 0;
    if (!word.is_number()) return true;
    const str digits = word.strip_whitespace(str::lws);
    int i = 0;
    const bool negative = digits.at(0) == '-';
    if (negative) i = 1;
    // Ten digits fit in 64 bits, so the sum below cannot overflow before the range checks see it.
    // Leading zeros count as digits.
    if (digits.length() - i > 10) return false;
    for (; i < digits.length(); i++) out = out * 10 + (digits[i] - '0');
    if (negative) out = -out;
    return true;
}

bool within(long long v, long long low, long long high) { return v >= low && v <= high; }

}  // namespace

// ---- the synthesizer ------------------------------------------------------------

const short* Synthesizer::sinus() { return sine.entries; }

void Synthesizer::SetCommands(const SynthOperation* steps) {
    // A file still held would be read on by the new program's first FILE step, just as a nonzero
    // remaining would keep the old tone's settings.
    current_file.reset();
    program = steps;
    for (int& count : loop_count) count = 0;
    step = 0;
    remaining = 0;
}

void Synthesizer::load_tone_step(const SynthOperation& s) {
    // 440 Hz gives 440 * 32768 = 14,417,920 units a sample, so one period takes 262,144,000 /
    // 14,417,920 = 18.18 samples, which is 8000 / 440.
    increment[0] = static_cast<unsigned>(s.p1) * 32768u;
    increment[1] = static_cast<unsigned>(s.p2) * 32768u;
    remaining = s.p3;
    amplitude[0] = s.p4;
    amplitude[1] = s.p5;
    // PLAY sets the level and leaves the factor; DING sets the factor and leaves the level. After
    // a PLAY the level is full or one decay step below, so a DING reaches its peak at once and
    // then decays.
    if (s.type == play) envelope = full_envelope;
    else envelope_factor = rise_factor;
}

int Synthesizer::tone_sample() {
    int sum = 0;
    for (int t = 0; t < 2; t++) {
        // A silent tone restarts at phase 0, while a sounding one keeps its phase into the next
        // step, so that the wave joins without a jump.
        if (amplitude[t] == 0) {
            phase[t] = 0;
            continue;
        }
        // Splits the phase into a table index and a remainder that weights the two neighbouring
        // entries: phase 48000 gives entry 1 and f 16000, halfway to entry 2.
        const unsigned whole = phase[t] / phase_units;
        const int f = static_cast<int>(phase[t] - whole * phase_units);
        const unsigned k = whole % table_size;
        const short* table = sine.entries;
        int64_t s = (static_cast<int64_t>(table[k]) * (static_cast<int>(phase_units) - f) +
                     static_cast<int64_t>(table[k + 1]) * f) /
                    static_cast<int>(phase_units);
        s = s * amplitude[t] / 256;
        s = s * envelope / full_envelope;
        sum += static_cast<int>(s);
        phase[t] += increment[t];
        // One subtraction is enough only while an increment is at most a full period, that is up
        // to 8000 Hz; program text stops at 4000.
        if (phase[t] > phase_wrap - 1) phase[t] -= phase_wrap;
    }
    return sum;
}

void Synthesizer::apply_envelope() {
    envelope = static_cast<int>(static_cast<int64_t>(envelope) * envelope_factor / 1024);
    // Reaching full level turns the rise into a decay. The next call gives 65536 * 1023 / 1024 =
    // 65472, below this limit, so the decay goes on.
    if (envelope > 65535) {
        envelope = full_envelope;
        envelope_factor = decay_factor;
    }
}

short Synthesizer::GetNextSample() {
    if (!program) return 0;
    for (int visited = 0;; visited++) {
        // Also catches a step index that ran off the store, for instance through a negative back,
        // which jumps forward.
        if (visited > max_steps_per_sample || step < 0 || step >= synth_store_steps) {
            program = nullptr;
            current_file.reset();
            return 0;
        }
        const SynthOperation& s = program[step];
        // Tested before the switch because a break inside it would leave only the switch, not the
        // loop.
        if (s.type == play || s.type == ding) break;
        switch (s.type) {
            case none: step++; continue;
            case file: {
                if (!current_file) {
                    current_file = LidFile::GetFile(s.name);
                    if (!current_file) {
                        step++;
                        continue;
                    }
                    current_file->position = 0;
                }
                const int high = current_file->Read();
                const int low = current_file->Read();
                const short sample = static_cast<short>(static_cast<uint16_t>(high << 8 | low));
                // The read that reaches the end of the content returns no sample; the file is
                // rewound and released, and the next step supplies this sample instead.
                if (current_file->position < current_file->content.length()) return sample;
                current_file->position = 0;
                current_file.reset();
                step++;
                continue;
            }
            case fifo: {
                short sample = 0;
                fifo_take_sample(sample);
                return sample;
            }
            case loop: {
                const int back = s.p1, count = s.p2, level = s.p3;
                // A loop that would leave the program or its counters ends
                // it, as its end step does.
                if (back == 0 || back > step || level < 0 || level >= synth_loop_levels) {
                    program = nullptr;
                    return 0;
                }
                // Clearing the lower levels lets inner loops count afresh on each pass of an outer
                // one, so an inner loop needs a lower level than the loop around it.
                for (int i = 0; i < level; i++) loop_count[i] = 0;
                loop_count[level]++;
                // The count is the total of passes, the first included: with count 3 the counter
                // goes 1, 2 (jump back each time), then 3, and play moves on.
                if (loop_count[level] < count || count == 0) {
                    step -= back;
                } else {
                    loop_count[level] = 0;
                    step++;
                }
                continue;
            }
            default: step++; return 0;
        }
    }
    const SynthOperation& s = program[step];
    if (remaining == 0) load_tone_step(s);
    int sum = tone_sample();
    remaining--;
    if (remaining == 0) step++;
    // Looks at the step that gives the next sample, which may be a new one, so a tone step must be
    // followed by another step in the array.
    if (step < synth_store_steps && program[step].type == ding) apply_envelope();
    if (sum > 32767) sum = 32767;
    if (sum < -32767) sum = -32767;
    return static_cast<short>(sum);
}

// ---- the program store ---------------------------------------------------------

void inca_clear_speaker_synth() {
    program_count = 0;
    program_store[0] = end_step();
}

void inca_add_speaker_synth_play(int duration, int amp1, int freq1, int amp2, int freq2) {
    add(tone_step(Synthesizer::play, duration, amp1, freq1, amp2, freq2));
}

void inca_add_speaker_synth_ding(int duration, int amp1, int freq1, int amp2, int freq2) {
    add(tone_step(Synthesizer::ding, duration, amp1, freq1, amp2, freq2));
}

void inca_add_speaker_synth_loop(int back, int count, int level) {
    Synthesizer::SynthOperation s;
    s.type = Synthesizer::loop;
    s.p1 = back;
    s.p2 = count;
    s.p3 = level;
    add(s);
}

void inca_add_speaker_synth_fifo() {
    Synthesizer::SynthOperation s;
    s.type = Synthesizer::fifo;
    add(s);
}

void inca_add_speaker_synth_file(const str& name, const str& arg) {
    Synthesizer::SynthOperation s;
    s.type = Synthesizer::file;
    s.name = name;
    s.arg = arg;
    add(s);
}

void inca_load_speaker_program() { synth.SetCommands(program_store); }

const Synthesizer::SynthOperation* synth_program_store() { return program_store; }
int synth_program_count() { return program_count; }

// ---- program text ----------------------------------------------------------------

synth_line_result parse_synth_line(const str& line, int index, Synthesizer::SynthOperation& out) {
    const str blanks(" \t\r\n");
    const str word = line.get_field(0, blanks);
    // All five fields are read before the word is known, so an overlong number refuses a FILE or
    // FIFO line too.
    long long n[5] = {};
    for (int i = 0; i < 5; i++)
        if (!number_of(line.get_field(i + 1, blanks), n[i])) return synth_line_result::out_of_range;
    out = Synthesizer::SynthOperation();
    if (word == "PLAY" || word == "DING") {
        // d vol1 f1 [vol2 f2]: the second tone only when both are numbers.
        const bool second = line.get_field(4, blanks).is_number() && line.get_field(5, blanks).is_number();
        // Done before the range checks, so a lone fourth number is ignored whatever its size.
        if (!second) n[3] = n[4] = 0;
        if (!within(n[0], -synth_max_duration, synth_max_duration) || !within(n[1], 0, synth_max_volume) ||
            !within(n[2], 0, synth_max_frequency) || !within(n[3], 0, synth_max_volume) ||
            !within(n[4], 0, synth_max_frequency))
            return synth_line_result::out_of_range;
        // At 8 samples a millisecond, 250 ms become 2000 samples; volume 50 becomes 50 * 256 / 100
        // = 128, half of full amplitude.
        out = tone_step(word == "PLAY" ? Synthesizer::play : Synthesizer::ding, static_cast<int>(n[0] * 8),
                        static_cast<int>(n[1] * 256 / 100), static_cast<int>(n[2]), static_cast<int>(n[3] * 256 / 100),
                        static_cast<int>(n[4]));
        return synth_line_result::ok;
    }
    if (word == "LOOP") {
        if (!within(n[0], 0, index) || n[1] < 0 || n[1] > 0x7FFFFFFF || !within(n[2], 0, synth_loop_levels - 1))
            return synth_line_result::out_of_range;
        out.type = Synthesizer::loop;
        out.p1 = static_cast<int>(n[0]);
        out.p2 = static_cast<int>(n[1]);
        out.p3 = static_cast<int>(n[2]);
        return synth_line_result::ok;
    }
    if (word == "FILE") {
        out.type = Synthesizer::file;
        out.name = line.get_field(1, blanks);
        out.arg = line.get_field(2, blanks);
        return synth_line_result::ok;
    }
    if (word == "FIFO") {
        out.type = Synthesizer::fifo;
        return synth_line_result::ok;
    }
    return synth_line_result::unknown_word;
}

synth_line_result load_synth_program(const str& text) {
    inca_clear_speaker_synth();
    std::vector<Synthesizer::SynthOperation> steps(synth_store_steps);
    int count = 0;
    synth_line_result result = synth_line_result::ok;
    for (int n = 0;; n++) {
        const str line = text.get_line(n, false).strip_whitespace(str::lws);
        if (line.is_empty()) break;
        // The last place stays free for the end step, so a line number 1000 is refused.
        if (count == synth_store_steps - 1) {
            result = synth_line_result::out_of_range;
            break;
        }
        result = parse_synth_line(line, count, steps[count]);
        if (result != synth_line_result::ok) break;
        count++;
    }
    if (result != synth_line_result::ok) {
        // Nothing of a refused program plays, nor what played before it.
        synth.SetCommands(nullptr);
        return result;
    }
    for (int i = 0; i < count; i++) add(steps[i]);
    inca_add_speaker_synth_loop(0, 0, 0);
    inca_load_speaker_program();
    return synth_line_result::ok;
}
