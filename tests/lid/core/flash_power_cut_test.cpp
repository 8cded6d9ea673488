// Power cuts: the settings code runs in a child process on a board
// directory, starting as the daemon does (load, then compaction) and then
// executing a burst of stores, deletions and resets as the SETTINGS command
// does; the parent kills it with SIGKILL at a random moment, or just after a
// change that compacts the log has begun. After every cut the settings are
// loaded again from the board: every change the child had completed (that
// the daemon would have answered "200 Ok") must be there, and nothing else
// may differ except the change that was under way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "flash_fixture.h"
#include "lid/core/flash_settings.h"
#include "lid/core/settings_log.h"

namespace flash_test {
namespace {

using model = std::map<std::string, std::string>;

struct change {
    enum kind_t { store, remove, reset } kind;
    std::string name;
    std::string value;
};

// Where the child is: what it does (a wait for a phase ends at it or at any
// later one: a reset rewrites the log too) and how many changes it has
// completed, with the result of each.
enum phase_t { starting = 1, appending = 2, compacting = 3, resetting = 4, finished = 5 };
constexpr int max_changes = 1500;

struct child_state {
    std::atomic<int> phase;
    std::atomic<int> done;
    std::atomic<int> accepted[max_changes];  // 1: answered "200 Ok" and kept
};

// The changes of a burst, drawn one after the other from a seed, so that the
// child makes them as it goes and the parent can make them again.
class burst_of_changes {
public:
    explicit burst_of_changes(unsigned seed) : random(seed) {}

    change next() {
        const int kind = static_cast<int>(random() % 1000);
        change c;
        c.name = "s" + std::to_string(random() % 25);
        if (kind < 3) {
            c.kind = change::reset;
        } else if (kind < 100) {
            c.kind = change::remove;
        } else {
            c.kind = change::store;
            const int size_class = static_cast<int>(random() % 100);
            const size_t length = size_class < 40 ? random() % 20 : size_class < 85 ? 100 + random() % 1400
                                                                                     : 3000 + random() % 5000;
            c.value = text().substr(random() % (text().size() - length), length);
            // Blanks at both ends do not survive a load.
            if (!c.value.empty()) c.value.front() = 'x';
            if (!c.value.empty()) c.value.back() = 'y';
        }
        return c;
    }

private:
    static const std::string& text() {
        static const std::string t = [] {
            static const char characters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:=,./- ";
            std::mt19937 r(7);
            std::string out;
            for (int i = 0; i < 16384; i++) out += characters[r() % (sizeof characters - 1)];
            return out;
        }();
        return t;
    }

    std::mt19937 random;
};

void apply_change(model& m, const change& c) {
    switch (c.kind) {
        case change::store: m[c.name] = c.value; break;
        case change::remove: m.erase(c.name); break;
        case change::reset: m = model{{"dhcp", "on"}, {"phone_type", "drux710-SIP"}}; break;
    }
}

// Whether a change may need a compaction: its record does not fit behind
// the log.
bool compacts(const change& c) {
    if (c.kind == change::reset) return false;
    const int text = static_cast<int>(c.name.size() + 3 + (c.kind == change::store ? 2 + c.value.size() : 1));
    return FlashLogOffset() + text + 2 > settings_log_limit;
}

[[noreturn]] void run_child(const std::string& dir, unsigned seed, child_state& shared) {
    board_set_keyboard_input(false);
    if (!board_init(dir.c_str())) _exit(3);
    settings.clear();
    shared.phase = starting;
    LoadFlashSettings();
    GarbageCollection();
    burst_of_changes burst(seed);
    for (int k = 0; k < max_changes; k++) {
        const change c = burst.next();
        shared.phase = c.kind == change::reset ? resetting : compacts(c) ? compacting : appending;
        bool ok = false;
        switch (c.kind) {
            case change::store:
                ok = StoreSetting(make(c.name), make(c.value), str("RW"), true) == setting_store::stored;
                break;
            case change::remove: ok = DeleteStoredSetting(make(c.name)) == setting_store::stored; break;
            case change::reset: ok = ResetSettings(true); break;
        }
        shared.accepted[k] = ok ? 1 : 0;
        shared.done = k + 1;
    }
    shared.phase = finished;
    _exit(0);
}

void pause_microseconds(long us) {
    timespec t{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

using PowerCut = FlashFixture;

TEST_F(PowerCut, EveryAnsweredChangeSurvivesAKillAtAnyMoment) {
    void* memory = mmap(nullptr, sizeof(child_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    child_state& shared = *new (memory) child_state;
    std::mt19937 random(20240611);

    constexpr int cuts = 200;
    int by_phase[6] = {};
    int answered = 0;
    int in_flight_kept = 0;
    model expected;  // the settings other than mac
    board_shutdown();
    for (int round = 0; round < cuts; round++) {
        SCOPED_TRACE(round);
        const unsigned seed = static_cast<unsigned>(random());
        shared.phase = 0;
        shared.done = 0;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) run_child(dir, seed, shared);

        // Wait for a phase of the child (or a later one), then a random time.
        auto wait_for = [&](int wanted, long at_most_us) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (shared.phase < wanted && std::chrono::steady_clock::now() < deadline) sched_yield();
            pause_microseconds(static_cast<long>(random() % static_cast<unsigned>(at_most_us)));
        };
        switch (round % 4) {
            case 0: wait_for(0, 30000); break;          // anywhere: start-up (load, compaction) or burst
            case 1: wait_for(appending, 8000); break;   // in the burst
            default: wait_for(compacting, 600); break;  // just after a compacting change has begun
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        const int phase = shared.phase;
        by_phase[phase >= 0 && phase <= 5 ? phase : 0]++;

        const int done = shared.done;
        burst_of_changes burst(seed);
        for (int k = 0; k < done; k++) {
            const change c = burst.next();
            if (!shared.accepted[k]) continue;
            apply_change(expected, c);
            answered++;
        }
        model with_in_flight = expected;
        if (done < max_changes) apply_change(with_in_flight, burst.next());

        ASSERT_TRUE(board_init(dir.c_str()));
        settings.clear();
        LoadFlashSettings();
        model loaded = values();
        ASSERT_EQ(loaded["mac"], "025AC3000001");
        loaded.erase("mac");
        board_shutdown();
        if (loaded != expected && loaded == with_in_flight) {
            expected = with_in_flight;
            in_flight_kept++;
        }
        ASSERT_EQ(loaded, expected) << "phase " << phase << ", " << done << " changes done";
    }
    ASSERT_TRUE(board_init(dir.c_str()));
    const size_t from_copy = calls_with("its copy is loaded");
    const size_t cut_short = calls_with("cut short");
    std::printf("power cuts: %d (at start-up %d, during appends %d, during compacting changes %d, during resets %d, "
                "after the burst %d); changes answered before the cuts: %d; loads from the copy of a cut rewrite: "
                "%zu; loads that dropped a record cut short: %zu; changes under way that were kept: %d\n",
                cuts, by_phase[starting], by_phase[appending], by_phase[compacting], by_phase[resetting],
                by_phase[finished], answered, from_copy, cut_short, in_flight_kept);
    EXPECT_GT(by_phase[compacting], cuts / 4);
    EXPECT_GT(answered, cuts * 10);
    shared.~child_state();
    munmap(memory, sizeof(child_state));
}

}  // namespace
}  // namespace flash_test
