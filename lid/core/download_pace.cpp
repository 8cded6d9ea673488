/*
 * Compares a download's average rate since construction with a minimum, once a grace time is over.
 */
#include "lid/core/download_pace.h"

download_pace::download_pace() : start(clock_now()) {}

bool download_pace::behind(long long received) const {
    const clock_time now = clock_now();
    const long long elapsed_ms =
        (now.seconds - start.seconds) * 1000 + (now.microseconds - start.microseconds) / 1000;
    if (elapsed_ms <= grace_ms) return false;
    // Multiplied out to avoid rounding: at 40000 ms, fewer than 81920 bytes is behind.
    return received * 1000 < static_cast<long long>(least_rate) * elapsed_ms;
}
