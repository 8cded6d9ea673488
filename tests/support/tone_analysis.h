// Measures of sound for the audio tests: the amplitude of one frequency in
// a block of samples (Goertzel), the level of a block, and the runs of
// sound and silence in a recording.
#ifndef TESTS_SUPPORT_TONE_ANALYSIS_H
#define TESTS_SUPPORT_TONE_ANALYSIS_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace test_support {

// The amplitude (in sample units) of the sine of `frequency` Hz in the
// samples, by the Goertzel recurrence.
inline double tone_amplitude(const int16_t* samples, size_t n, double frequency, double rate = 8000) {
    if (n == 0) return 0;
    const double w = 2 * std::acos(-1.0) * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::fmax(power, 0.0)) / static_cast<double>(n);
}

inline double tone_amplitude(const std::vector<int16_t>& samples, double frequency, double rate = 8000) {
    return tone_amplitude(samples.data(), samples.size(), frequency, rate);
}

// Root mean square of the samples.
inline double rms(const int16_t* samples, size_t n) {
    if (n == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; i++) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(n));
}

// One run of sound or silence, in samples.
struct sound_run {
    bool sound;
    size_t length;
};

// Cuts the samples into blocks of `block` samples, calls a block sound when
// its level passes `threshold`, and joins equal neighbours into runs.
inline std::vector<sound_run> sound_runs(const std::vector<int16_t>& samples, size_t block, double threshold) {
    std::vector<sound_run> runs;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        const bool sound = rms(samples.data() + at, block) > threshold;
        if (!runs.empty() && runs.back().sound == sound) runs.back().length += block;
        else runs.push_back({sound, block});
    }
    return runs;
}

}  // namespace test_support

#endif
