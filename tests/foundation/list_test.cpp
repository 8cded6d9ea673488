// The generic list: the doubly linked list with an element pool per type.
#include "foundation/list.h"

#include "foundation/str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using list_int = generic_list<int>;

// Copies the elements out by a forward walk with const iterators, so that a whole list can be
// compared with an expected vector in one check.
std::vector<int> values(const list_int& l) {
    std::vector<int> out;
    for (list_int::const_iterator it = l.begin(); it != l.end(); ++it) out.push_back(*it);
    return out;
}

// The walk from the tail ends at end() as well: stepping back from the head gives the same end
// position as stepping on from the tail. On an empty list last() is already end(), so nothing is
// read.
std::vector<int> values_backwards(const list_int& l) {
    std::vector<int> out;
    for (list_int::const_iterator it = l.last(); it != l.end(); --it) out.push_back(*it);
    return out;
}

// Checks the invariants: count, both directions, head.prev and tail.next.
void expect_consistent(const list_int& l, const std::vector<int>& expected) {
    // EXPECT checks do not return on failure, so one broken link can be reported several times,
    // and at lines of this helper instead of the calling test's line.
    EXPECT_EQ(values(l), expected);
    std::vector<int> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(values_backwards(l), reversed);
    EXPECT_EQ(l.size(), static_cast<int>(expected.size()));
    EXPECT_EQ(l.empty(), expected.empty());
    // front() and back() are asked for only when there is an element; for an empty list begin()
    // and last() must both equal end().
    if (!expected.empty()) {
        EXPECT_EQ(l.front(), expected.front());
        EXPECT_EQ(l.back(), expected.back());
        list_int::const_iterator b = l.begin();
        EXPECT_TRUE(--b == l.end());
        list_int::const_iterator e = l.last();
        EXPECT_TRUE(++e == l.end());
    } else {
        EXPECT_TRUE(l.begin() == l.end());
        EXPECT_TRUE(l.last() == l.end());
    }
}

TEST(List, NewListIsEmpty) {
    list_int l;
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.size(), 0);
    EXPECT_TRUE(l.begin() == l.end());
    // An index with no element gives a null pointer, so callers can test the result instead of
    // comparing the index with size() first.
    EXPECT_EQ(l.at(0), nullptr);
    expect_consistent(l, {});
    EXPECT_TRUE(list_int::null.empty());
    EXPECT_TRUE(list_str::null.empty());
}

TEST(List, PushBackAndFront) {
    list_int l;
    list_int::iterator a = l.push_back(2);
    list_int::iterator b = l.push_front(1);
    list_int::iterator c = l.push_back(3);
    // The iterators are read after all three insertions, so this also shows that linking new
    // neighbours leaves earlier ones valid.
    EXPECT_EQ(*a, 2);
    EXPECT_EQ(*b, 1);
    EXPECT_EQ(*c, 3);
    EXPECT_TRUE(l.begin() == b);
    EXPECT_TRUE(l.last() == c);
    expect_consistent(l, {1, 2, 3});
}

TEST(List, Insert) {
    list_int l;
    list_int::iterator a = l.insert(l.begin(), 5);  // before begin of an empty list: appends
    EXPECT_EQ(*a, 5);
    expect_consistent(l, {5});
    l.insert(l.end(), 7);  // before end: appends
    expect_consistent(l, {5, 7});
    list_int::iterator h = l.insert(l.begin(), 1);  // before head: prepends
    EXPECT_TRUE(h == l.begin());
    expect_consistent(l, {1, 5, 7});
    list_int::iterator m = l.insert(l.last(), 6);  // before the tail
    EXPECT_EQ(*m, 6);
    expect_consistent(l, {1, 5, 6, 7});
    // The iterator a still stands on 5, although 1 went in before it and 6 and 7 after it, so 4
    // lands between 1 and 5.
    list_int::iterator n = l.insert(a, 4);
    EXPECT_EQ(*n, 4);
    expect_consistent(l, {1, 4, 5, 6, 7});
    list_int::iterator t = l.insert(l.end(), 8);
    EXPECT_TRUE(t == l.last());
    expect_consistent(l, {1, 4, 5, 6, 7, 8});
}

TEST(List, Erase) {
    list_int l;
    for (int i = 1; i <= 4; i++) l.push_back(i);
    // erase() returns the position after the erased element, which for the tail is end().
    list_int::iterator r = l.erase(l.last());  // the tail
    EXPECT_TRUE(r == l.end());
    EXPECT_EQ(l.back(), 3);
    expect_consistent(l, {1, 2, 3});
    r = l.erase(l.begin());  // the head
    EXPECT_EQ(*r, 2);
    EXPECT_TRUE(r == l.begin());
    expect_consistent(l, {2, 3});
    l.push_back(4);
    list_int::iterator mid = l.begin();
    ++mid;
    // The list is 2, 3, 4 and mid stands on 3, so the result stands on 4.
    r = l.erase(mid);
    EXPECT_EQ(*r, 4);
    expect_consistent(l, {2, 4});
    l.erase(l.begin());
    r = l.erase(l.begin());  // the only element
    EXPECT_TRUE(r == l.end());
    expect_consistent(l, {});
}

TEST(List, EraseDuringIteration) {
    list_int l;
    for (int i = 0; i < 10; i++) l.push_back(i);
    // The loop header has no increment: erase() already gives the next element, and a further step
    // would skip one. Erasing 0 gives 1, which is kept and stepped over to 2.
    for (list_int::iterator it = l.begin(); it != l.end();) {
        if (*it % 2 == 0)
            it = l.erase(it);
        else
            ++it;
    }
    expect_consistent(l, {1, 3, 5, 7, 9});
    for (list_int::iterator it = l.begin(); it != l.end();) it = l.erase(it);
    expect_consistent(l, {});
}

TEST(List, IteratorsSurviveOtherInsertionsAndErasures) {
    list_int l;
    std::vector<list_int::iterator> its;
    // Each its[i] stands on the value i * 10, from 0 to 50.
    for (int i = 0; i < 6; i++) its.push_back(l.push_back(i * 10));
    // Erasing 20 and 0 leaves 10, 30, 40, 50; the insertions make it -1, 5, 10, 30, 35, 40, 50,
    // 99, and the last erasure takes out 50. The iterators 0, 2 and 5 must not be used once their
    // elements are erased.
    l.erase(its[2]);
    l.erase(its[0]);
    l.insert(its[1], 5);
    l.insert(its[4], 35);
    l.push_front(-1);
    l.push_back(99);
    l.erase(its[5]);
    EXPECT_EQ(*its[1], 10);
    EXPECT_EQ(*its[3], 30);
    EXPECT_EQ(*its[4], 40);
    list_int::iterator it = its[3];
    ++it;
    EXPECT_EQ(*it, 35);
    // Two steps back from 35 pass 30 and reach 10, because 20 between them is gone.
    --it;
    --it;
    EXPECT_EQ(*it, 10);
    *its[4] = 41;
    expect_consistent(l, {-1, 5, 10, 30, 35, 41, 99});
}

TEST(List, IteratorSteps) {
    list_int l;
    for (int i = 1; i <= 3; i++) l.push_back(i);
    list_int::iterator it = l.begin();
    list_int::iterator old = it++;
    EXPECT_EQ(*old, 1);
    EXPECT_EQ(*it, 2);
    old = it--;
    EXPECT_EQ(*old, 2);
    EXPECT_EQ(*it, 1);
    EXPECT_EQ(*++it, 2);
    EXPECT_EQ(*--it, 1);
    EXPECT_TRUE(--it == l.end());
    // The step before the head left the iterator at end(), so it is placed anew before the other
    // edge is tried.
    it = l.last();
    EXPECT_TRUE(++it == l.end());
    EXPECT_FALSE(l.begin() != l.begin());

    generic_list<std::string> s;
    s.push_back("abc");
    EXPECT_EQ(s.begin()->size(), 3u);
    const generic_list<std::string>& cs = s;
    EXPECT_EQ(cs.begin()->size(), 3u);
}

TEST(List, At) {
    list_int l;
    for (int i = 0; i < 5; i++) l.push_back(i * 2);
    for (unsigned i = 0; i < 5; i++) {
        ASSERT_NE(l.at(i), nullptr);
        EXPECT_EQ(*l.at(i), static_cast<int>(i) * 2);
    }
    EXPECT_EQ(l.at(5), nullptr);
    EXPECT_EQ(l.at(static_cast<unsigned>(l.size())), nullptr);
    // As unsigned, -1 is the greatest value of the type, so it must count as past the end and not
    // as a small index.
    EXPECT_EQ(l.at(static_cast<unsigned>(-1)), nullptr);
    const int minus_one = -1;
    EXPECT_EQ(l.at(minus_one), nullptr);
    *l.at(3) = 33;
    // The const at() must see the 33 written through the pointer that the non-const one returned.
    const list_int& cl = l;
    EXPECT_EQ(*cl.at(3), 33);
    EXPECT_EQ(cl.at(9), nullptr);
}

TEST(List, PopAndClear) {
    list_int l;
    for (int i = 1; i <= 4; i++) l.push_back(i);
    l.pop_front();
    expect_consistent(l, {2, 3, 4});
    l.pop_back();
    expect_consistent(l, {2, 3});
    l.pop_back();
    // This pop removes an element that is head and tail at once, so both ends have to be reset.
    l.pop_back();
    expect_consistent(l, {});
    for (int i = 1; i <= 4; i++) l.push_back(i);
    l.clear();
    expect_consistent(l, {});
    // A head or tail left over from before clear() would show up in this insertion.
    l.push_back(9);
    expect_consistent(l, {9});
}

TEST(List, CopyAndAssign) {
    list_int a;
    for (int i = 1; i <= 3; i++) a.push_back(i);
    list_int b(a);
    expect_consistent(b, {1, 2, 3});
    EXPECT_NE(&b.front(), &a.front());
    b.push_back(4);
    expect_consistent(a, {1, 2, 3});
    list_int c;
    // The target holds an element beforehand, so the assignment must drop the old content and not
    // append to it.
    c.push_back(42);
    c = b;
    expect_consistent(c, {1, 2, 3, 4});
    c = list_int();
    expect_consistent(c, {});
}

TEST(List, SelfAssignment) {
    list_int l;
    for (int i = 1; i <= 3; i++) l.push_back(i);
    list_int::iterator first = l.begin();
    const list_int& alias = l;
    // An assignment that cleared its target before copying would empty the source too, since both
    // are the same list.
    l = alias;
    expect_consistent(l, {1, 2, 3});
    EXPECT_TRUE(first == l.begin());  // the elements are the same, not copies
}

TEST(List, CopyOfStrListSharesBuffers) {
    const str hello("hello");
    const str world("world wide");
    list_str a;
    a.push_back(hello);
    a.push_back(world.substr(0, 5));
    EXPECT_EQ(hello.storage()->count, 2);
    EXPECT_EQ(world.storage()->count, 2);  // the piece itself is gone

    list_str b(a);
    EXPECT_EQ(b.size(), 2);
    // Equal storage pointers show that copying a list copies the string handles and shares their
    // characters.
    EXPECT_EQ(b.front().storage(), hello.storage());
    EXPECT_EQ(b.back().storage(), world.storage());
    EXPECT_NE(&b.front(), &a.front());  // elements of its own
    // The three holders are the local string and the front elements of a and b; the assignment to
    // c below makes it four.
    EXPECT_EQ(hello.storage()->count, 3);
    EXPECT_TRUE(b.back() == "world");

    list_str c;
    c = a;
    EXPECT_EQ(c.front().storage(), hello.storage());
    EXPECT_EQ(hello.storage()->count, 4);

    // Writing through one list's string leaves the others alone.
    b.front() += "!";
    EXPECT_TRUE(b.front().compare_sensitiv("hello!"));
    EXPECT_TRUE(a.front().compare_sensitiv("hello"));
    EXPECT_TRUE(c.front().compare_sensitiv("hello"));
    // The append gave b's string a buffer of its own, which took the count from 4 back to 3.
    EXPECT_EQ(hello.storage()->count, 3);

    c.clear();
    b.clear();
    a.clear();
    // Clearing destroys the strings in the elements, so only the local constants still hold their
    // buffers.
    EXPECT_EQ(hello.storage()->count, 1);
    EXPECT_EQ(world.storage()->count, 1);
}

TEST(List, PointerInstance) {
    list_timeoutp l;
    EXPECT_TRUE(l.empty());
    // The pointer is stored and compared but not dereferenced, so any distinct non-null address
    // will do.
    timeout* p = reinterpret_cast<timeout*>(&l);
    list_timeoutp::iterator it = l.push_back(p);
    // A null pointer is an ordinary element value here and does not mark the end of the list.
    l.push_front(nullptr);
    EXPECT_EQ(*it, p);
    EXPECT_EQ(l.front(), nullptr);
    EXPECT_EQ(*l.at(1), p);
    EXPECT_TRUE(list_timeoutp::same_element(it.element(), l.last().element()));
    EXPECT_FALSE(list_timeoutp::same_element(it.element(), l.begin().element()));
    EXPECT_TRUE(list_timeoutp::null.empty());
}

// A type of its own, so that this test alone uses its element pool.
struct pool_probe {
    int v;
    pool_probe(int x) : v(x) {}
};
using list_probe = generic_list<pool_probe>;

TEST(ListPool, RefillBy16AndReuseLastReleasedFirst) {
    using pool = list_pool<pool_probe>;
    // The pool's count outlives the test within the process, and the exact block numbers below
    // hold only when starting from none.
    if (pool::blocks_taken() != 0) GTEST_SKIP() << "the pool was filled by an earlier repetition";
    list_probe l;
    std::vector<const pool_probe*> cells;
    for (int i = 0; i < 16; i++) cells.push_back(&*l.push_back(pool_probe(i)));
    EXPECT_EQ(pool::blocks_taken(), 1);
    // One block: the first 16 cells lie within one block's span.
    for (const pool_probe* c : cells) {
        const char* p = reinterpret_cast<const char*>(c);
        const char* q = reinterpret_cast<const char*>(cells[0]);
        // The distance is taken in either direction, so the test does not depend on the order in
        // which a block hands out its cells.
        EXPECT_LT(p > q ? p - q : q - p, static_cast<long>(16 * sizeof(list_elem<pool_probe>)));
    }
    const pool_probe* seventeenth = &*l.push_back(pool_probe(16));  // the 17th comes from a second block
    EXPECT_EQ(pool::blocks_taken(), 2);
    // These fifteen bring the total to 32 cells, exactly two blocks, so the next insertion needs a
    // third.
    for (int i = 17; i < 32; i++) l.push_back(pool_probe(i));
    EXPECT_EQ(pool::blocks_taken(), 2);
    l.push_back(pool_probe(32));
    EXPECT_EQ(pool::blocks_taken(), 3);

    // Release three elements; the next insertions take them back, last released first.
    list_probe::iterator it = l.begin();
    ++it;
    const pool_probe* x = &*it;  // value 1
    // The result stands on value 2, and the step after it reaches value 3.
    it = l.erase(it);
    ++it;
    const pool_probe* y = &*it;  // value 3
    l.erase(it);
    l.erase(l.last());  // value 32, released last
    const pool_probe* z = seventeenth;
    list_probe::iterator s = l.begin();
    while (s != l.end() && s->v != 16) ++s;
    ASSERT_TRUE(s != l.end());
    EXPECT_EQ(&*s, seventeenth);
    l.erase(s);  // the 17th, released last of all

    list_probe other;  // the pool is shared by all lists of the type
    // The cells were released in the order 1, 3, 32, 16, so 100 takes the cell of 16, 101 that of
    // 32, 102 that of 3 and 103 that of 1.
    EXPECT_EQ(&*other.push_back(pool_probe(100)), z);
    list_probe::iterator n2 = other.push_back(pool_probe(101));
    list_probe::iterator n3 = other.push_front(pool_probe(102));
    list_probe::iterator n4 = other.insert(other.begin(), pool_probe(103));
    (void)n2;
    EXPECT_EQ(&*n3, y);
    EXPECT_EQ(&*n4, x);
    EXPECT_EQ(pool::blocks_taken(), 3);

    // Clearing releases from head to tail: the tail is reused first.
    const pool_probe* tail = &other.back();
    other.clear();
    EXPECT_EQ(&*l.push_back(pool_probe(200)), tail);
    EXPECT_EQ(pool::blocks_taken(), 3);
}

}  // namespace
