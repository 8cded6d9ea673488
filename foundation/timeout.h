// One-shot timers. Every armed timer of the program is entered in one global
// list ordered by due time; the main loop waits until the first is due and
// runs it. A timer makes the phone that armed it current again before its
// callback runs.
#ifndef FOUNDATION_TIMEOUT_H
#define FOUNDATION_TIMEOUT_H

#include <cstdint>
#include <map>
#include <utility>
#include <sys/time.h>

#include "foundation/list.h"

class phone;
using list_phonep = generic_list<phone*>;

// The phone whose message, timer or callback is being handled: an iterator
// into the application's list of phones (the end position when there is
// none, as always in the device daemon).
extern list_phonep::iterator current_phone;

// The longest time in whole seconds whose milliseconds fit a timer's int.
constexpr int longest_timer_seconds = 2147483;

class timeout {
public:
    typedef void (*function)(void* first, void* second);

    timeout() = default;
    timeout(const timeout& other);
    timeout& operator=(const timeout& other);
    ~timeout();

    // Arms the timer to run `fn(a, b)` after ms milliseconds; an armed timer
    // is moved.
    void callback(int ms, function fn, void* a, void* b);

    // Arms the timer to run a member function of `object`.
    template <class C, void (C::*member)()>
    void call(int ms, C* object) {
        callback(ms, &member_thunk<C, member>, object, nullptr);
    }

    void clear();
    void run();
    bool armed() const { return fn != nullptr; }

    static void next();
    static void delay(timeval& wait);
    static bool empty();

    int remaining() const;
    int remaining_ms() const;

    void add_to_list();
    void remove_from_list();

    // Forgets every armed timer and empties the list. Runs when the program
    // ends, before the list itself goes, so that timers destroyed later (in
    // objects of other files) find themselves disarmed.
    static void disarm_all();

    // The device daemon's timers do not log a zero delay.
    static bool log_zero_delay;

    static list_timeoutp timeouts;

private:
    template <class C, void (C::*member)()>
    static void member_thunk(void* object, void*) {
        (static_cast<C*>(object)->*member)();
    }
    void copy_from(const timeout& other);

    function fn = nullptr;
    void* first = nullptr;
    void* second = nullptr;
    list_phonep::iterator owner;
    int64_t due_seconds = 0;
    int32_t due_microseconds = 0;
    list_timeoutp::iterator position;
    // The armed timers by due time, beside the list: a new timer finds its
    // place in the list in logarithmic time however many are armed.
    using due_index = std::multimap<std::pair<int64_t, int32_t>, timeout*>;
    static due_index by_due;
    due_index::iterator index_position;
};

#endif
