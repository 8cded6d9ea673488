// Timers: ordering of the global list, arming, clearing, running, the wait of
// the main loop and the phone that a timer makes current. The clock is
// stopped, so nothing here waits for real time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/timeout.h"
#include "support/timers.h"

namespace {

// A fixed instant inside 2026; the microseconds are chosen so that adding
// milliseconds carries into the seconds.
constexpr int64_t start_seconds = 1780000000;
constexpr int32_t start_microseconds = 700000;

class TimeoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_stop(start_seconds, start_microseconds);
        saved_level = log_level();
        set_log_level(0);
        log_buffer_clear();
        current_phone = list_phonep::iterator();
        fired.clear();
    }
    void TearDown() override {
        current_phone = list_phonep::iterator();
        set_log_level(saved_level);
        log_buffer_clear();
        clock_run();
    }

    // Runs every timer that is due now, as the main loop does.
    static void run_due() { test_support::run_due_timers(); }

    // Moves the clock forward in steps of one millisecond, running what
    // falls due, until `ms` have passed.
    static void pass_ms(int ms) {
        for (int i = 0; i < ms; i++) {
            clock_advance(1);
            run_due();
        }
    }

    static void record(void* name, void*) { fired.push_back(static_cast<const char*>(name)); }

    static std::vector<std::string> fired;
    int saved_level = 0;
};

std::vector<std::string> TimeoutTest::fired;

TEST_F(TimeoutTest, SameDueTimeRunsInArmingOrderAndCopyGoesLast) {
    timeout a, b, c;
    a.callback(10, &TimeoutTest::record, const_cast<char*>("a"), nullptr);
    b.callback(10, &TimeoutTest::record, const_cast<char*>("b"), nullptr);
    c.callback(5, &TimeoutTest::record, const_cast<char*>("c"), nullptr);
    const timeout copy(a);  // due with a and b, entered after them
    EXPECT_EQ(timeout::timeouts.size(), 4);

    pass_ms(10);
    EXPECT_EQ(fired, (std::vector<std::string>{"c", "a", "b", "a"}));
    EXPECT_TRUE(timeout::empty());
}

TEST_F(TimeoutTest, ArmingAgainMovesTheTimer) {
    timeout t;
    t.callback(100, &TimeoutTest::record, const_cast<char*>("t"), nullptr);
    t.callback(50, &TimeoutTest::record, const_cast<char*>("t"), nullptr);
    EXPECT_EQ(timeout::timeouts.size(), 1);

    pass_ms(49);
    EXPECT_TRUE(fired.empty());
    pass_ms(1);
    EXPECT_EQ(fired.size(), 1u);
    pass_ms(100);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(TimeoutTest, ClearedTimerNeverRuns) {
    timeout t, idle;
    t.callback(20, &TimeoutTest::record, const_cast<char*>("t"), nullptr);
    EXPECT_TRUE(t.armed());
    t.clear();
    EXPECT_FALSE(t.armed());
    idle.clear();  // not armed: nothing happens
    idle.clear();
    EXPECT_TRUE(timeout::empty());
    pass_ms(50);
    EXPECT_TRUE(fired.empty());
}

TEST_F(TimeoutTest, DestroyedTimerLeavesTheList) {
    {
        timeout t;
        t.callback(20, &TimeoutTest::record, const_cast<char*>("t"), nullptr);
        EXPECT_FALSE(timeout::empty());
    }
    EXPECT_TRUE(timeout::empty());
}

// An object that re-arms its own timer from the callback a few times.
struct repeater {
    timeout timer;
    std::vector<int64_t> runs;  // milliseconds since the start at each run

    static void fire(void* self, void*) {
        repeater& r = *static_cast<repeater*>(self);
        const clock_time now = clock_now();
        r.runs.push_back((now.seconds - start_seconds) * 1000 + (now.microseconds - start_microseconds) / 1000);
        if (r.runs.size() < 3) r.timer.callback(30, &repeater::fire, self, nullptr);
    }
};

TEST_F(TimeoutTest, CallbackArmsItsOwnTimerAgain) {
    repeater r;
    r.timer.callback(10, &repeater::fire, &r, nullptr);
    pass_ms(200);
    EXPECT_EQ(r.runs, (std::vector<int64_t>{10, 40, 70}));
    EXPECT_FALSE(r.timer.armed());
}

TEST_F(TimeoutTest, NextOnEmptyListDoesNothingAndRunsATimerNotYetDue) {
    timeout::next();
    EXPECT_TRUE(fired.empty());

    timeout t;
    t.callback(60000, &TimeoutTest::record, const_cast<char*>("early"), nullptr);
    timeout::next();
    EXPECT_EQ(fired, (std::vector<std::string>{"early"}));
    EXPECT_FALSE(t.armed());
    EXPECT_TRUE(timeout::empty());
}

TEST_F(TimeoutTest, DelayIsWholeMillisecondsAndNeverNegative) {
    clock_stop(start_seconds, 0);
    timeout t;
    t.callback(1501, &TimeoutTest::record, nullptr, nullptr);
    clock_advance_us(300);  // due in 1500.7 ms
    timeval wait;
    timeout::delay(wait);
    EXPECT_EQ(wait.tv_sec, 1);
    EXPECT_EQ(wait.tv_usec, 500000);

    clock_advance(5000);  // overdue
    timeout::delay(wait);
    EXPECT_EQ(wait.tv_sec, 0);
    EXPECT_EQ(wait.tv_usec, 0);
}

TEST_F(TimeoutTest, DelayOnEmptyListWaitsNothing) {
    timeval wait{7, 7};
    timeout::delay(wait);
    EXPECT_EQ(wait.tv_sec, 0);
    EXPECT_EQ(wait.tv_usec, 0);
}

TEST_F(TimeoutTest, RemainingRoundsToTheNearestSecond) {
    const struct {
        int ms;
        int seconds;
    } cases[] = {{2400, 2}, {2499, 2}, {2500, 3}, {0, 0}, {999, 1}, {60000, 60}};
    for (const auto& c : cases) {
        timeout t;
        t.callback(c.ms, &TimeoutTest::record, nullptr, nullptr);
        EXPECT_EQ(t.remaining(), c.seconds) << c.ms << " ms";
        EXPECT_EQ(t.remaining_ms(), c.ms);
    }
    timeout t;
    t.callback(1000, &TimeoutTest::record, nullptr, nullptr);
    clock_advance(3000);
    EXPECT_EQ(t.remaining(), -1);  // overdue by two seconds
    EXPECT_EQ(t.remaining_ms(), -2000);
}

TEST_F(TimeoutTest, NegativeDelayIsDueAtOnceInTimeOrder) {
    timeout late, early;
    late.callback(-5, &TimeoutTest::record, const_cast<char*>("late"), nullptr);
    early.callback(-800, &TimeoutTest::record, const_cast<char*>("early"), nullptr);
    EXPECT_EQ(late.remaining_ms(), -5);
    EXPECT_EQ(early.remaining_ms(), -800);
    run_due();
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST_F(TimeoutTest, ZeroDelayIsLoggedAtLevelSevenAndRunsNextPass) {
    set_log_level(7);
    timeout t;
    t.callback(0, &TimeoutTest::record, const_cast<char*>("now"), nullptr);
    const str line = log_buffer_line(0);
    const str expected("timeout::callback: Registering with timeout of 0 ms\n");
    ASSERT_GE(line.length(), expected.length());
    EXPECT_TRUE(line.substr(line.length() - expected.length(), expected.length()).compare_sensitiv(expected));
    EXPECT_TRUE(line.substr(0, 3).compare_sensitiv("[7]"));
    run_due();
    EXPECT_EQ(fired, (std::vector<std::string>{"now"}));

    log_buffer_clear();
    set_log_level(5);  // the default, below the line's level: not kept
    t.callback(0, &TimeoutTest::record, nullptr, nullptr);
    EXPECT_TRUE(log_buffer_line(0).is_empty());
    t.clear();

    set_log_level(7);
    t.callback(1, &TimeoutTest::record, nullptr, nullptr);  // a real delay logs nothing
    EXPECT_TRUE(log_buffer_line(0).is_empty());
    t.clear();

    timeout::log_zero_delay = false;  // the device daemon's timers
    t.callback(0, &TimeoutTest::record, nullptr, nullptr);
    timeout::log_zero_delay = true;
    EXPECT_TRUE(log_buffer_line(0).is_empty());
}

// A log hook that arms timers from inside the line "Registering with
// timeout of 0 ms", as the syslog client may: the timer being armed, or
// another one, once per line.
timeout* armed_from_the_log = nullptr;
bool in_hook = false;
std::vector<std::string> ran;
void note_run(void* name, void*) { ran.push_back(static_cast<const char*>(name)); }
void arm_from_the_log(const str&, const struct tm&) {
    if (in_hook || !armed_from_the_log) return;
    in_hook = true;
    armed_from_the_log->callback(0, &note_run, const_cast<char*>("from the log"), nullptr);
    in_hook = false;
}

// Whatever a log hook arms from inside the line of a timer's arming, the
// list stays sound: every timer in it is armed and listed once, and the
// timers due run out. The timer being armed runs once, with its last
// callback.
TEST_F(TimeoutTest, ALogHookThatArmsTimersFromTheArmingsLineLeavesTheListSound) {
    set_log_level(7);
    for (const bool same : {true, false}) {
        ran.clear();
        timeout t, other;
        armed_from_the_log = same ? &t : &other;
        log_phone_hooks hooks{};
        hooks.syslog = &arm_from_the_log;
        set_log_phone_hooks(hooks);
        t.callback(0, &note_run, const_cast<char*>("armed"), nullptr);
        set_log_phone_hooks(log_phone_hooks{});
        armed_from_the_log = nullptr;
        EXPECT_TRUE(test_support::timer_list_sound()) << same;
        EXPECT_EQ(timeout::timeouts.size(), same ? 1 : 2) << same;
        ASSERT_TRUE(test_support::advance_timers_bounded(0, 100)) << same << ": the timers due never run out";
        EXPECT_TRUE(timeout::empty()) << same;
        const std::vector<std::string> expected =
            same ? std::vector<std::string>{"armed"} : std::vector<std::string>{"from the log", "armed"};
        EXPECT_EQ(ran, expected) << same;
    }
}

// The phone that was current when each callback ran.
std::vector<list_phonep::iterator> seen_phones;
void note_phone(void*, void*) { seen_phones.push_back(current_phone); }

TEST_F(TimeoutTest, RunMakesTheArmingPhoneCurrent) {
    list_phonep phones;
    const list_phonep::iterator first = phones.push_back(nullptr);
    const list_phonep::iterator second = phones.push_back(nullptr);
    seen_phones.clear();

    timeout a, b, none;
    current_phone = first;
    a.callback(10, &note_phone, nullptr, nullptr);
    current_phone = second;
    b.callback(20, &note_phone, nullptr, nullptr);
    current_phone = phones.end();
    none.callback(30, &note_phone, nullptr, nullptr);

    current_phone = second;  // another phone's message is being handled
    pass_ms(30);
    ASSERT_EQ(seen_phones.size(), 3u);
    EXPECT_TRUE(seen_phones[0] == first);
    EXPECT_TRUE(seen_phones[1] == second);
    EXPECT_TRUE(seen_phones[2] == phones.end());
    current_phone = list_phonep::iterator();
}

TEST_F(TimeoutTest, CopiesRunIndependently) {
    timeout original;
    original.callback(10, &TimeoutTest::record, const_cast<char*>("original"), nullptr);
    {
        timeout copy(original);
        EXPECT_TRUE(copy.armed());
        EXPECT_EQ(timeout::timeouts.size(), 2);
    }
    EXPECT_EQ(timeout::timeouts.size(), 1);
    EXPECT_TRUE(original.armed());

    timeout assigned;
    assigned.callback(1000, &TimeoutTest::record, const_cast<char*>("replaced"), nullptr);
    assigned = original;  // the earlier arming is dropped
    EXPECT_EQ(timeout::timeouts.size(), 2);
    const timeout& same = assigned;
    assigned = same;
    EXPECT_EQ(timeout::timeouts.size(), 2);

    original.clear();
    pass_ms(2000);
    EXPECT_EQ(fired, (std::vector<std::string>{"original"}));  // run by the assigned copy

    timeout idle, idle_copy(idle);
    EXPECT_FALSE(idle_copy.armed());
    assigned = idle;
    EXPECT_FALSE(assigned.armed());
    EXPECT_TRUE(timeout::empty());
}

TEST_F(TimeoutTest, DisarmAllForgetsEveryTimer) {
    timeout a, b;
    a.callback(10, &TimeoutTest::record, const_cast<char*>("a"), nullptr);
    b.callback(20, &TimeoutTest::record, const_cast<char*>("b"), nullptr);
    timeout::disarm_all();
    EXPECT_TRUE(timeout::empty());
    EXPECT_FALSE(a.armed());
    EXPECT_FALSE(b.armed());
    pass_ms(50);
    EXPECT_TRUE(fired.empty());
    b.callback(5, &TimeoutTest::record, const_cast<char*>("b"), nullptr);  // still usable
    pass_ms(5);
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
}

struct counter {
    int runs = 0;
    timeout timer;
    void tick() { runs++; }
};

TEST_F(TimeoutTest, MemberFunctionHelper) {
    counter c;
    c.timer.call<counter, &counter::tick>(25, &c);
    pass_ms(24);
    EXPECT_EQ(c.runs, 0);
    pass_ms(1);
    EXPECT_EQ(c.runs, 1);
    EXPECT_FALSE(c.timer.armed());
}

}  // namespace
