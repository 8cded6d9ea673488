// The budget of a store that peers fill: a count and a byte limit, the
// oldest records pushed out first, a record larger than the whole budget
// refused, released records giving their bytes back.
#include "foundation/store_budget.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

namespace {

// A store of named records, oldest first, kept within its budget the way
// the user agent's lists are.
class fifo_store {
public:
    explicit fifo_store(store_limits limits) : limits(limits) {}

    // Keeps a record when it fits after pushing out the oldest; returns
    // whether it was kept.
    bool keep(char name, size_t size) {
        if (!make_room(budget, limits, size, [this] { return push_out(); })) return false;
        records.emplace_back(name, size);
        budget.add(size);
        return true;
    }
    bool push_out() {
        if (records.empty()) return false;
        budget.release(records.front().second);
        records.pop_front();
        return true;
    }
    // The names of the records kept, oldest first.
    std::string names() const {
        std::string out;
        for (const auto& r : records) out += r.first;
        return out;
    }

    store_limits limits;
    store_budget budget;
    std::deque<std::pair<char, size_t>> records;
};

struct budget_case {
    const char* what;
    store_limits limits;
    std::deque<std::pair<char, size_t>> offered;  // in turn
    std::string kept;                             // oldest first
    size_t bytes;
    std::string refused;
};

TEST(StoreBudget, TheOldestGiveWayUntilANewRecordFitsBothBounds) {
    const budget_case cases[] = {
        {"the count bound", {3, 1000}, {{'a', 10}, {'b', 10}, {'c', 10}, {'d', 10}, {'e', 10}}, "cde", 30, ""},
        {"the byte bound", {100, 100}, {{'a', 40}, {'b', 40}, {'c', 40}}, "bc", 80, ""},
        {"as many of the oldest as the newcomer needs",
         {100, 100},
         {{'a', 10}, {'b', 20}, {'c', 30}, {'d', 30}, {'e', 55}},
         "de",
         85,
         ""},
        {"a record of exactly the budget pushes out all others", {10, 100}, {{'a', 30}, {'b', 100}}, "b", 100, ""},
        {"a record larger than the whole budget is refused and pushes nothing out",
         {10, 100},
         {{'a', 30}, {'b', 30}, {'c', 101}, {'d', 30}},
         "abd",
         90,
         "c"},
        {"a store that may hold no record refuses every one", {0, 100}, {{'a', 1}}, "", 0, "a"},
        {"records of no bytes are held by the count", {2, 0}, {{'a', 0}, {'b', 0}, {'c', 0}}, "bc", 0, ""},
        {"a byte limit past what a size_t can add", {4, static_cast<size_t>(-1)}, {{'a', 5}, {'b', static_cast<size_t>(-1)}}, "b",
         static_cast<size_t>(-1), ""},
    };
    for (const budget_case& c : cases) {
        SCOPED_TRACE(c.what);
        fifo_store store(c.limits);
        std::string refused;
        for (const auto& record : c.offered)
            if (!store.keep(record.first, record.second)) refused += record.first;
        EXPECT_EQ(store.names(), c.kept);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(store.budget.records(), c.kept.size());
        EXPECT_EQ(store.budget.bytes(), c.bytes);
        EXPECT_FALSE(store.budget.over(c.limits));
    }
}

TEST(StoreBudget, ARecordReleasedGivesItsBytesBackAndMakesRoom) {
    fifo_store store({10, 100});
    ASSERT_TRUE(store.keep('a', 30));
    ASSERT_TRUE(store.keep('b', 40));
    ASSERT_TRUE(store.keep('c', 30));
    // The middle record goes of itself (its lifetime ended).
    store.budget.release(40);
    store.records.erase(store.records.begin() + 1);
    EXPECT_EQ(store.budget.records(), 2u);
    EXPECT_EQ(store.budget.bytes(), 60u);
    // Its bytes are free again: a record of 40 pushes nothing out.
    ASSERT_TRUE(store.keep('d', 40));
    EXPECT_EQ(store.names(), "acd");
    EXPECT_EQ(store.budget.bytes(), 100u);
    // Releasing more than is held is the store's fault: nothing is left
    // held, and the figures never wrap around.
    store.budget.release(1000);
    EXPECT_EQ(store.budget.records(), 0u);
    EXPECT_EQ(store.budget.bytes(), 0u);
}

TEST(StoreBudget, ARecordThatGrowsPushesOutOthersUntilTheStoreIsWithinItsLimits) {
    fifo_store store({10, 100});
    ASSERT_TRUE(store.keep('a', 30));
    ASSERT_TRUE(store.keep('b', 30));
    ASSERT_TRUE(store.keep('c', 10));
    // The newest one grows to 70: the oldest go, the newest stays.
    store.budget.resize(10, 70);
    store.records.back().second = 70;
    EXPECT_TRUE(store.budget.over(store.limits));
    EXPECT_TRUE(settle(store.budget, store.limits, [&store] { return store.push_out(); }));
    EXPECT_EQ(store.names(), "bc");
    EXPECT_EQ(store.budget.bytes(), 100u);
    // Grown past the whole budget, it is alone and the store is still over.
    store.budget.resize(70, 150);
    store.records.back().second = 150;
    bool pushed_out_self = false;
    EXPECT_FALSE(settle(store.budget, store.limits, [&store, &pushed_out_self] {
        if (store.records.size() == 1) return false;  // the one that grew stays
        pushed_out_self = store.records.front().first == 'c';
        return store.push_out();
    }));
    EXPECT_FALSE(pushed_out_self);
    EXPECT_EQ(store.names(), "c");
    EXPECT_EQ(store.budget.bytes(), 150u);
}

}  // namespace
