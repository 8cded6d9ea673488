// The order of one owner's records threaded through the records: entering,
// leaving from any place, a record that is in no order, and copies, which
// are in none.
#include "sip/transport/record_order.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

struct record {
    char id = 0;
    order_link<record> link;
};
using order = record_order<record, &record::link>;

// The ids of the order, oldest first.
std::string ids(const order& o) {
    std::string out;
    for (auto it = o.oldest(); it != generic_list<record>::iterator(); it = order::after(it)) out += it->id;
    return out;
}

}  // namespace

TEST(RecordOrder, RecordsEnterAndLeaveFromAnyPlace) {
    const struct {
        const char* steps;  // "+a" a enters as the youngest, "-a" a leaves,
                            // "^a" a enters as the oldest, "a>b" b enters after a
        const char* left;
    } rows[] = {
        {"+a +b +c", "abc"},
        {"+a +b +c -a", "bc"},
        {"+a +b +c -b", "ac"},
        {"+a +b +c -c +d", "abd"},
        {"+a +b -a -b +c", "c"},
        {"+a -a -a +b", "b"},
        {"+a +b -x", "ab"},  // x never entered
        {"+a +b ^x", "xab"},
        {"^x +a", "xa"},
        {"+a +b a>x", "axb"},
        {"+a +b b>x +c", "abxc"},
        {"+a +b a>x -x -b +c", "ac"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.steps);
        generic_list<record> records;
        std::map<char, generic_list<record>::iterator> at;
        for (char c : std::string("abcdx")) {
            record fresh;
            fresh.id = c;
            at[c] = records.push_back(fresh);
        }
        order o;
        std::istringstream steps(r.steps);
        for (std::string step; steps >> step;) {
            if (step[0] == '+') o.push_back(at[step[1]]);
            if (step[0] == '-') o.unlink(at[step[1]]);
            if (step[0] == '^') o.insert_after(generic_list<record>::iterator(), at[step[1]]);
            if (step[1] == '>') o.insert_after(at[step[0]], at[step[2]]);
        }
        EXPECT_EQ(ids(o), r.left);
        for (char c : std::string("abcdx"))
            EXPECT_EQ(o.holds(at[c]), std::string(r.left).find(c) != std::string::npos) << c;
        // Every record leaves before its list cell goes.
        for (char c : std::string("abcdx")) o.unlink(at[c]);
        EXPECT_EQ(ids(o), "");
    }
}

TEST(RecordOrder, ACopyOfARecordIsInNoOrder) {
    generic_list<record> records;
    order o;
    for (char c : std::string("xay")) {
        record fresh;
        fresh.id = c;
        o.push_back(records.push_back(fresh));
    }
    const auto a = order::after(o.oldest());
    const auto b = records.push_back(*a);
    b->id = 'b';
    EXPECT_FALSE(o.holds(b));
    o.push_back(b);
    EXPECT_EQ(ids(o), "xayb");
    *a = *b;  // an assigned record keeps its own place
    EXPECT_EQ(ids(o), "xbyb");
    for (auto it = records.begin(); it != records.end(); ++it) o.unlink(it);
    EXPECT_EQ(ids(o), "");
}
