// The bound of a store that peers fill: how many records it holds and how
// many bytes they take, each against a limit of its own. A count alone lets
// a peer whose every message is as large as the transport allows make each
// record hundreds of times its usual size; the byte limit holds what the
// store keeps to a fixed figure whatever the records' sizes.
//
// The store owns its records and tells the budget of each one it keeps
// (add) and lets go (release), with the size it charged; a record's size may
// change while it is kept (resize). The budget never removes a record
// itself: make_room and settle ask the store to push out the record that is
// to go first (its oldest, as a rule) until the newcomer fits or the store
// is within its limits again. The limits are read at every check, so that
// a store may be bounded by settings that change.
//
// What it promises:
// - after make_room returned true, adding the record keeps both figures
//   within their limits;
// - a record larger than the whole byte limit never fits: make_room pushes
//   nothing out for it and returns false, and the store keeps it only at
//   its own risk (settle then pushes out every other record it may);
// - release gives back what add and resize charged; releasing more than is
//   held is a fault of the store, logged, and leaves the figures at zero.
#ifndef FOUNDATION_STORE_BUDGET_H
#define FOUNDATION_STORE_BUDGET_H

#include <cstddef>

struct store_limits {
    size_t records;
    size_t bytes;
};

class store_budget {
public:
    size_t records() const { return held_records; }
    size_t bytes() const { return held_bytes; }

    // Whether one more record of `size` bytes stays within both limits.
    bool has_room(const store_limits& limits, size_t size) const {
        return held_records < limits.records && size <= limits.bytes && held_bytes <= limits.bytes - size;
    }
    // Whether a record of `size` bytes can be kept at all: no larger than
    // the whole byte limit, in a store that may hold a record.
    static bool can_hold(const store_limits& limits, size_t size) {
        return limits.records > 0 && size <= limits.bytes;
    }
    // Whether the store holds more than either limit allows.
    bool over(const store_limits& limits) const {
        return held_records > limits.records || held_bytes > limits.bytes;
    }

    void add(size_t size);
    void release(size_t size);
    // A kept record that was charged `before` bytes is charged `after` now.
    void resize(size_t before, size_t after);

private:
    size_t held_records = 0;
    size_t held_bytes = 0;
};

// Pushes records out (push_out() removes the one to go first and returns
// false when none is left to push out) until a record of `size` bytes fits.
// Returns whether it fits; for a record larger than the whole byte limit
// nothing is pushed out.
template <class PushOut>
bool make_room(const store_budget& budget, const store_limits& limits, size_t size, PushOut push_out) {
    if (!store_budget::can_hold(limits, size)) return false;
    while (!budget.has_room(limits, size))
        if (!push_out()) return false;
    return true;
}

// Pushes records out while the store holds more than its limits allow, as
// after a kept record grew. Returns whether the store is within them.
template <class PushOut>
bool settle(const store_budget& budget, const store_limits& limits, PushOut push_out) {
    while (budget.over(limits))
        if (!push_out()) return false;
    return true;
}

#endif
