// Cost of arming and clearing a timer while 10, 100 or 1000 others are armed.
// Arming walks the ordered list, so the position of the new due time matters:
// a timer due after all others walks the whole list, one due before all
// others stops at the head.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/clock.h"
#include "foundation/timeout.h"

namespace {

void nothing(void*, void*) {}

// `n` timers due 1 s to n s from now.
std::vector<timeout> armed_timers(int n) {
    std::vector<timeout> timers(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) timers[static_cast<size_t>(i)].callback(1000 * (i + 1), &nothing, nullptr, nullptr);
    return timers;
}

void arm_and_clear(benchmark::State& state, int ms) {
    clock_stop(1780000000, 0);
    std::vector<timeout> others = armed_timers(static_cast<int>(state.range(0)));
    timeout t;
    for (auto _ : state) {
        t.callback(ms, &nothing, nullptr, nullptr);
        t.clear();
    }
    state.SetItemsProcessed(state.iterations());
    others.clear();
    clock_run();
}

void bm_arm_clear_last(benchmark::State& state) { arm_and_clear(state, 10000000); }
void bm_arm_clear_middle(benchmark::State& state) {
    arm_and_clear(state, static_cast<int>(state.range(0)) * 500 + 1);
}
void bm_arm_clear_first(benchmark::State& state) { arm_and_clear(state, 1); }

// Re-arming an armed timer: it is taken out and entered again.
void bm_rearm(benchmark::State& state) {
    clock_stop(1780000000, 0);
    std::vector<timeout> others = armed_timers(static_cast<int>(state.range(0)));
    timeout t;
    int ms = 1;
    for (auto _ : state) {
        t.callback(ms, &nothing, nullptr, nullptr);
        ms = ms == 1 ? 10000000 : 1;
    }
    t.clear();
    state.SetItemsProcessed(state.iterations());
    others.clear();
    clock_run();
}

// The main loop's part: ask the wait, run the first timer, arm it again at
// the end of the list.
void bm_delay_next(benchmark::State& state) {
    clock_stop(1780000000, 0);
    std::vector<timeout> others = armed_timers(static_cast<int>(state.range(0)));
    timeval wait;
    for (auto _ : state) {
        timeout::delay(wait);
        benchmark::DoNotOptimize(wait);
        timeout* first = timeout::timeouts.front();
        timeout::next();
        first->callback(10000000, &nothing, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    others.clear();
    clock_run();
}

}  // namespace

BENCHMARK(bm_arm_clear_first)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(bm_arm_clear_middle)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(bm_arm_clear_last)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(bm_rearm)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(bm_delay_next)->Arg(10)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
