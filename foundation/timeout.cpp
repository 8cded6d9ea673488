#include "foundation/timeout.h"

#include "foundation/clock.h"
#include "foundation/debug_log.h"

list_phonep::iterator current_phone;
list_timeoutp timeout::timeouts;
timeout::due_index timeout::by_due;
bool timeout::log_zero_delay = true;

namespace {

// Destroyed before `timeout::timeouts`, which is defined above it.
struct disarm_at_exit {
    ~disarm_at_exit() { timeout::disarm_all(); }
} disarm_guard;

int64_t ms_until(int64_t seconds, int32_t microseconds) {
    const clock_time now = clock_now();
    return (seconds - now.seconds) * 1000 + (microseconds - now.microseconds) / 1000;
}
}  // namespace

timeout::timeout(const timeout& other) { copy_from(other); }

timeout& timeout::operator=(const timeout& other) {
    if (this == &other) return *this;
    clear();
    copy_from(other);
    return *this;
}

timeout::~timeout() { clear(); }

void timeout::copy_from(const timeout& other) {
    fn = other.fn;
    first = other.first;
    second = other.second;
    owner = other.owner;
    due_seconds = other.due_seconds;
    due_microseconds = other.due_microseconds;
    if (fn) add_to_list();
}

void timeout::callback(int ms, function f, void* a, void* b) {
    // Logged before the timer is touched: the log's hook (the syslog client)
    // may arm timers, this one included, and finds the list as it stands.
    // A trace above the default level: the stack arms one for every call
    // that ends, which a stranger's message may do.
    if (ms < 1 && log_zero_delay) debug_log(7, "timeout::callback: Registering with timeout of %d ms\n", ms);
    if (fn) remove_from_list();
    fn = f;
    first = a;
    second = b;
    owner = current_phone;
    const clock_time now = clock_now();
    int64_t us = now.microseconds + static_cast<int64_t>(ms % 1000) * 1000;
    int64_t s = now.seconds + ms / 1000;
    while (us > 999999) {
        us -= 1000000;
        s++;
    }
    while (us < 0) {
        us += 1000000;
        s--;
    }
    due_seconds = s;
    due_microseconds = static_cast<int32_t>(us);
    add_to_list();
}

void timeout::clear() {
    if (fn) remove_from_list();
    fn = nullptr;
}

void timeout::run() {
    current_phone = owner;
    if (fn) remove_from_list();
    const function f = fn;
    void* const a = first;
    void* const b = second;
    fn = nullptr;
    if (f) f(a, b);
}

void timeout::next() {
    if (timeouts.empty()) return;
    timeouts.front()->run();
}

void timeout::delay(timeval& wait) {
    // Callers ask only while a timer is armed; an empty list waits nothing
    // rather than reading past it.
    if (timeouts.empty()) {
        wait.tv_sec = 0;
        wait.tv_usec = 0;
        return;
    }
    const timeout* t = timeouts.front();
    int64_t ms = ms_until(t->due_seconds, t->due_microseconds);
    if (ms < 0) ms = 0;
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

bool timeout::empty() { return timeouts.empty(); }

int timeout::remaining() const {
    const clock_time now = clock_now();
    const int64_t ms = (due_microseconds - now.microseconds) / 1000 + (due_seconds - now.seconds) * 1000;
    return static_cast<int>((ms + 500) / 1000);
}

int timeout::remaining_ms() const { return static_cast<int>(ms_until(due_seconds, due_microseconds)); }

void timeout::disarm_all() {
    for (timeout* t : timeouts) {
        t->fn = nullptr;
        t->position = list_timeoutp::iterator();
    }
    timeouts.clear();
    by_due.clear();
}

void timeout::add_to_list() {
    // Before the first timer due later; timers due at the same time keep
    // their order.
    const auto key = std::make_pair(due_seconds, due_microseconds);
    const auto later = by_due.upper_bound(key);
    position = later == by_due.end() ? timeouts.push_back(this) : timeouts.insert(later->second->position, this);
    index_position = by_due.insert(later, {key, this});
}

void timeout::remove_from_list() {
    if (position == timeouts.end()) return;
    timeouts.erase(position);
    by_due.erase(index_position);
    position = list_timeoutp::iterator();
}
