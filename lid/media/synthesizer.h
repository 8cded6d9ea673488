// The tone synthesizer: ring tones, dial tones, beeps and melodies, stored
// sound files and a sound stream, all from one program of steps that the
// application sends as text (SPEAKER SYNTH). The send path asks for one
// 16-bit sample per sample period at 8000 samples a second.
//
// Program text, one step a line, words separated by blanks, numbers decimal:
//   PLAY d vol1 f1 [vol2 f2]   d ms of one or two sine tones (vol in percent,
//                              f in Hz); the tone starts at full level
//   DING d vol1 f1 [vol2 f2]   the same with an envelope that rises from the
//                              level the previous step left, then decays
//   LOOP back count level      jump back `back` steps `count` times (0:
//                              forever) with loop counter `level`; LOOP 0 ...
//                              ends the program
//   FILE name x                the named file's samples (16-bit big-endian)
//   FIFO                       the FIFO's samples (16-bit little-endian),
//                              without end
// A missing or non-numeric number reads as 0. A program is checked whole
// before it is loaded: every number within the ranges below, every LOOP
// jumping back no further than the program's first step; a program that
// fails is not played.
#ifndef LID_MEDIA_SYNTHESIZER_H
#define LID_MEDIA_SYNTHESIZER_H

#include <memory>

#include "foundation/str.h"

class LidFile;

// Ranges of the numbers in program text.
constexpr int synth_max_volume = 100;         // percent
constexpr int synth_max_frequency = 4000;     // Hz: half the sample rate
constexpr int synth_max_duration = 86400000;  // ms, one day: d x 8 fits
constexpr int synth_loop_levels = 10;         // levels 0 to 9
// Steps of the program store; the last holds the end step that the daemon
// adds, so a program has at most 999 lines.
constexpr int synth_store_steps = 1000;

class Synthesizer {
public:
    enum step_type { none = 0, play = 1, ding = 2, file = 3, fifo = 4, loop = 5 };

    struct SynthOperation {
        int type = none;
        // PLAY, DING: frequency 1 and 2 (Hz), duration (samples), amplitude
        // 1 and 2 (256 = full). LOOP: back, count, level.
        int p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0;
        str name;  // FILE: the file's name
        str arg;   // FILE: the second word, kept
    };

    Synthesizer() = default;

    // Plays `steps` from its first step: no file playing, loop counters 0.
    // Phases, envelope and factor keep their values. Null stops playing.
    void SetCommands(const SynthOperation* steps);
    // The next sample; 0 with no program, after its end step, and while a
    // FIFO step waits for data.
    short GetNextSample();

    // One period of the sine (31000 x sin), and one entry more for the
    // interpolation.
    static const short* sinus();

private:
    void load_tone_step(const SynthOperation& s);
    int tone_sample();
    void apply_envelope();

    unsigned phase[2] = {0, 0};
    unsigned increment[2] = {0, 0};
    int amplitude[2] = {0, 0};
    int remaining = 0;
    const SynthOperation* program = nullptr;
    int step = 0;
    int loop_count[synth_loop_levels] = {};
    int envelope = 65536;
    int envelope_factor = 1023;
    std::shared_ptr<LidFile> current_file;
};

extern Synthesizer synth;

// ---- the program store ------------------------------------------------------
// Count of steps built 0, and step 0 an end step (LOOP 0 0 0).
void inca_clear_speaker_synth();
// Each writes a step at index count and counts it; at 1000 the count goes
// back to 999, so further steps overwrite the last one.
void inca_add_speaker_synth_play(int duration, int amp1, int freq1, int amp2, int freq2);
void inca_add_speaker_synth_ding(int duration, int amp1, int freq1, int amp2, int freq2);
void inca_add_speaker_synth_loop(int back, int count, int level);
void inca_add_speaker_synth_fifo();
void inca_add_speaker_synth_file(const str& name, const str& arg);
// Plays the store from its first step.
void inca_load_speaker_program();
// The store and its count (for tests).
const Synthesizer::SynthOperation* synth_program_store();
int synth_program_count();

// ---- program text --------------------------------------------------------
enum class synth_line_result { ok, unknown_word, out_of_range };

// Reads one line of program text into a step (index: the place it will
// take, which bounds a LOOP's back).
synth_line_result parse_synth_line(const str& line, int index, Synthesizer::SynthOperation& out);

// Loads a whole program text: lines up to the first empty one, then the end
// step, and starts it. A line with an unknown first word or a number out of
// range, or more than 999 lines, loads nothing: the store is emptied, the
// synthesizer falls silent, and the result says why.
synth_line_result load_synth_program(const str& text);

#endif
