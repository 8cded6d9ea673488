// The string class: storage model, construction, concatenation,
// comparison, numbers, characters, constants and pools.
#include "foundation/str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies by length and not up to a NUL, so embedded zero bytes take part in the comparisons below.
// An empty str takes its own branch because its storage may be null.
std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

// The explicit length keeps bytes after a NUL; a literal passed as a plain C string would end at
// the first one.
str bytes(const char* p, int n) { return str(p, n); }

// ---- static constants used from the static initialisers of this file ------
// These namespace-scope objects are initialised dynamically in this file; the
// constants of str.cpp must already be usable then, whatever the order in
// which the two files are initialised.
const str init_lws = str::lws;
const str init_crlf = str::crlf;
// Concatenation and strip_whitespace run here before main, so besides the constants the buffer
// allocation behind them must work that early too.
const str init_joined = str::tab + str::space + str::newline + str::tabtab;
const str init_stripped = str(" \r\n x \t").strip_whitespace(str::lws);
const int init_lws_length = str::lws.length();

// The values were computed before main; the test only reads them. Had a constant still been unset
// at that time, its copy would show up here as empty text or as length 0.
TEST(StrConstants, UsableFromStaticInitialiserOfAnotherFile) {
    EXPECT_EQ(text(init_lws), " \t\r\n");
    EXPECT_EQ(init_lws_length, 4);
    EXPECT_EQ(text(init_crlf), "\r\n");
    EXPECT_EQ(text(init_joined), "\t \n\t\t");
    EXPECT_EQ(text(init_stripped), "x");
}

TEST(StrConstants, Texts) {
    EXPECT_TRUE(str::empty.is_empty());
    EXPECT_EQ(str::empty.storage(), nullptr);
    EXPECT_EQ(text(str::lws), " \t\r\n");
    EXPECT_EQ(text(str::crlf), "\r\n");
    EXPECT_EQ(text(str::space), " ");
    EXPECT_EQ(text(str::newline), "\n");
    EXPECT_EQ(text(str::tabtab), "\t\t");
    EXPECT_EQ(text(str::tab), "\t");
}

// A constant is an ordinary shared buffer, so a copy must get its own before any write. The first
// half unshares through the append; the second calls set_character directly on a fresh copy, which
// tests that method's own unsharing.
TEST(StrConstants, AreNeverWrittenThroughACopy) {
    str s = str::crlf;
    s += "x";
    s.set_character(0, 'Y');
    s.c_str();
    EXPECT_EQ(text(s), "Y\nx");
    EXPECT_EQ(text(str::crlf), "\r\n");
    str t = str::space;
    t.set_character(0, '_');
    EXPECT_EQ(text(str::space), " ");
}

// ---- construction ------------------------------------------------------------

TEST(StrConstruct, EmptyForms) {
    EXPECT_EQ(str().storage(), nullptr);
    // The cast selects the const char* constructor, so this checks that a null pointer gives a str
    // without a buffer.
    EXPECT_EQ(str(static_cast<const char*>(nullptr)).storage(), nullptr);
    EXPECT_EQ(str("abc", 0).storage(), nullptr);
    EXPECT_EQ(str("abc", -3).storage(), nullptr);
    EXPECT_EQ(str('x', 0).storage(), nullptr);
    EXPECT_EQ(str('x', -1).storage(), nullptr);
    EXPECT_TRUE(str("").is_empty());
    EXPECT_EQ(str().length(), 0);
}

// The zero and the 0xff byte in the middle and at the end show that the counted constructor
// neither stops at a NUL nor alters high bytes.
TEST(StrConstruct, CopiesBytes) {
    const char raw[] = {'a', 0, 'b', '\xff'};
    str s(raw, 4);
    ASSERT_EQ(s.length(), 4);
    EXPECT_EQ(std::memcmp(s.data(), raw, 4), 0);
    EXPECT_NE(s.data(), raw);
    EXPECT_EQ(s.storage()->count, 1);
    // 52 is the smallest capacity class, so even 4 bytes get that much room. Many tests below
    // build on it, since appends up to 52 bytes then stay in place.
    EXPECT_EQ(s.storage()->capacity, 52);

    EXPECT_EQ(text(str("hello")), "hello");
    EXPECT_EQ(text(str('x', 3)), "xxx");
    EXPECT_EQ(text(str('a', 'b')), "ab");
    EXPECT_EQ(text(str('a', 'b', 'c')), "abc");
    EXPECT_EQ(text(str('a', 'b', 'c', 'd')), "abcd");
    EXPECT_EQ(text(str('\0', '\r')), std::string("\0\r", 2));
    // 100 bytes exceed the class of 52 and land in the next one, 116.
    EXPECT_EQ(str('y', 100).storage()->capacity, 116);
}

struct signed_case {
    int v;
    int min_digits;
    const char* expected;
};

// min_digits pads with zeros on the left and never truncates: 9 with 3 gives 009, while 1234 with
// 2 stays 1234. Zero or negative values mean no padding, and the number 0 still yields one digit.
// INT_MIN is listed because its magnitude does not fit in an int.
TEST(StrConstruct, DecimalSigned) {
    const signed_case cases[] = {
        {5, 2, "05"},
        {0, 0, "0"},
        {0, 1, "0"},
        {-12, 0, "-12"},
        {INT_MIN, 0, "-2147483648"},
        {INT_MAX, 0, "2147483647"},
        {7, 2, "07"},
        {1234, 2, "1234"},
        {42, 1, "42"},
        {42, -3, "42"},
        {0, 10, "0000000000"},
        {123, 10, "0000000123"},
        {59, 2, "59"},
        {9, 3, "009"},
    };
    for (const signed_case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The argument types choose the constructor: two ints format a number, whereas a char
        // followed by an int repeats the character.
        const str s(c.v, c.min_digits);
        EXPECT_EQ(text(s), c.expected);
        EXPECT_EQ(s.storage()->count, 1);
    }
}

struct unsigned_case {
    unsigned v;
    int min_digits;
    const char* expected;
};

// Values above INT_MAX, such as 2147483648, must come out positive, which fails if the unsigned
// argument passes through a signed int.
TEST(StrConstruct, DecimalUnsigned) {
    const unsigned_case cases[] = {
        {4294967295u, 0, "4294967295"},
        {0u, 0, "0"},
        {0u, 3, "000"},
        {2147483648u, 0, "2147483648"},
        {7u, 2, "07"},
        {123u, 10, "0000000123"},
        {4294967295u, 10, "4294967295"},
    };
    for (const unsigned_case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(text(str(c.v, c.min_digits)), c.expected);
    }
}

// ---- sharing and copy-on-write -----------------------------------------------

TEST(StrSharing, CopySharesBuffer) {
    str a("hello");
    // A raw pointer adds nothing to the count. It can be read after the inner block because a
    // still holds the buffer.
    const str::reference* r = a.storage();
    {
        str b(a);
        EXPECT_EQ(b.storage(), r);
        EXPECT_EQ(r->count, 2);
        str c;
        // Assignment to an empty str is a different path from copy construction and must raise the
        // count just the same, here from 2 to 3.
        c = b;
        EXPECT_EQ(c.storage(), r);
        EXPECT_EQ(r->count, 3);
    }
    EXPECT_EQ(r->count, 1);
}

TEST(StrSharing, CopyThenAppendUnshares) {
    str a("hello");
    str b(a);
    b += "!";
    EXPECT_EQ(text(a), "hello");
    EXPECT_EQ(text(b), "hello!");
    EXPECT_NE(b.storage(), a.storage());
    EXPECT_EQ(a.storage()->count, 1);
    EXPECT_EQ(b.storage()->count, 1);
    // The original, now alone again, grows in place.
    const str::reference* r = a.storage();
    // The count fell back to 1 when b took its own buffer, and 6 bytes fit in 52, so nothing has
    // to be copied.
    a += '?';
    EXPECT_EQ(a.storage(), r);
    EXPECT_EQ(text(a), "hello?");
    EXPECT_EQ(text(b), "hello!");
}

TEST(StrSharing, PieceThenAppendLeavesOriginal) {
    str a("hello world");
    // The piece is a view into the buffer of a. The byte after its end is the blank of "hello
    // world", so appending in place would turn a into "helloXworld".
    str p = a.substr(0, 5);
    EXPECT_EQ(p.storage(), a.storage());
    p += "X";
    EXPECT_EQ(text(a), "hello world");
    EXPECT_EQ(text(p), "helloX");
    EXPECT_NE(p.storage(), a.storage());

    // Fields count from 0, so field 1 is "world", again a view into the shared buffer.
    str q = a.get_field(1, ' ');
    EXPECT_EQ(q.storage(), a.storage());
    // Source and target are the same view of a shared buffer. The old bytes must stay readable
    // until both halves are copied into the new one.
    q += q;
    EXPECT_EQ(text(q), "worldworld");
    EXPECT_EQ(text(a), "hello world");
}

TEST(StrSharing, PrivateBufferWithRoomGrowsInPlace) {
    // The appends go through the C string, char, counted and str forms in turn, since each of them
    // must reuse the room. The text reaches 3 + 3 + 1 + 3 + 2 = 12 bytes.
    str s("abc");
    const str::reference* r = s.storage();
    s += "def";
    s += 'g';
    s.append("hij", 3);
    s += str("kl");
    EXPECT_EQ(s.storage(), r);
    EXPECT_EQ(text(s), "abcdefghijkl");
    // Fill the class exactly: still in place; one more byte moves it.
    s += str('z', 52 - s.length());
    EXPECT_EQ(s.length(), 52);
    EXPECT_EQ(s.storage(), r);
    s += '!';
    EXPECT_NE(s.storage(), r);
    EXPECT_EQ(s.storage()->capacity, 116);
    EXPECT_EQ(s.length(), 53);
}

// Once the original lets go, a view is the sole holder and may write past its own end, even over
// old bytes of the buffer: the X replaces the blank that followed "hello".
TEST(StrSharing, PrivateViewGrowsInPlaceAfterItsEnd) {
    str a("hello world");
    str p = a.substr(0, 5);
    const str::reference* r = p.storage();
    a = str();
    ASSERT_EQ(r->count, 1);
    p += "X";
    EXPECT_EQ(p.storage(), r);
    EXPECT_EQ(text(p), "helloX");

    str b("hello world");
    // This view starts at offset 6, so the room left counts from its end at offset 11 and not from
    // its length of 5.
    str w = b.substr(6, 5);
    b = str();
    const str::reference* rw = w.storage();
    w += "!";
    EXPECT_EQ(w.storage(), rw);
    EXPECT_EQ(text(w), "world!");
}

TEST(StrSharing, AssignSameBufferOnlyMovesView) {
    str a("hello world");
    const str::reference* r = a.storage();
    // The temporary piece and a share the buffer, so the count is 2 during the assignment and 1
    // once the temporary is gone. Neither step may free or copy the buffer.
    a = a.substr(6, 5);
    EXPECT_EQ(a.storage(), r);
    EXPECT_EQ(r->count, 1);
    EXPECT_EQ(text(a), "world");
    str& alias = a;
    // In a self-assignment, dropping the old buffer before taking the new one would free the text
    // while it is still needed.
    a = alias;
    EXPECT_EQ(text(a), "world");
    EXPECT_EQ(r->count, 1);
}

TEST(StrSharing, AppendToSelfDoubles) {
    str s("ab");
    const str::reference* r = s.storage();
    s += s;
    EXPECT_EQ(text(s), "abab");
    EXPECT_EQ(s.storage(), r);  // private with room: in place
    EXPECT_EQ(r->count, 1);
    str big('x', 52);
    // 52 + 52 = 104 bytes do not fit, so the buffer moves while it is also the source of the
    // append.
    big += big;
    EXPECT_EQ(big.length(), 104);
    EXPECT_EQ(text(big), std::string(104, 'x'));
    // Bytes of the own buffer given as a pointer, while the buffer must move.
    str t('y', 50);
    // 50 + 50 = 100 bytes force a move to the class of 116. The pointer argument leads into the
    // old buffer, which therefore must not be released before its bytes are copied.
    t.append(t.data(), t.length());
    EXPECT_EQ(text(t), std::string(100, 'y'));
    str u("0123456789");
    // 10 + 42 fills the buffer to exactly 52, so the next 3 bytes, "234" taken from offset 2 of
    // the text itself, must move it.
    u += str('-', 42);
    u.append(u.data() + 2, 3);
    EXPECT_EQ(text(u), "0123456789" + std::string(42, '-') + "234");
}

// Appending nothing must leave the storage alone: no buffer is allocated for an empty str, and a
// shared one is not unshared.
TEST(StrSharing, AppendEmpty) {
    str e;
    e += str();
    EXPECT_EQ(e.storage(), nullptr);
    e += str::empty;
    EXPECT_EQ(e.storage(), nullptr);
    str a("abc");
    str b(a);
    b += str();
    EXPECT_EQ(b.storage(), a.storage());
    EXPECT_EQ(text(b), "abc");
}

TEST(StrSharing, PlusMakesNewBuffer) {
    const str a("foo");
    const str b("bar");
    const str c = a + b;
    EXPECT_EQ(text(c), "foobar");
    EXPECT_EQ(text(a), "foo");
    EXPECT_EQ(text(b), "bar");
    EXPECT_NE(c.storage(), a.storage());
    EXPECT_NE(c.storage(), b.storage());
    EXPECT_EQ(a.storage()->count, 1);
    EXPECT_EQ(text(a + str()), "foo");
    EXPECT_EQ(text(str() + b), "bar");
    EXPECT_TRUE((str() + str()).is_empty());
    // 60 + 60 = 120 bytes skip the class of 116 and take 244, so the result is sized for the sum
    // and not for one operand.
    EXPECT_EQ((str('a', 60) + str('b', 60)).storage()->capacity, 244);
}

TEST(StrSharing, AppendsBinaryBytes) {
    str s;
    s += '\0';
    s += 'a';
    s += '\xff';
    ASSERT_EQ(s.length(), 3);
    EXPECT_EQ(text(s), std::string("\0a\xff", 3));
    s += "tail";
    EXPECT_EQ(s.length(), 7);
}

// Appending byte by byte must not copy each time. The first allocation counts as a move too, since
// last starts as null: eleven classes from 52 to 65524 and then 262132 make the 12.
TEST(StrSharing, GrowthCopiesOnlyWhenClassOutgrown) {
    str s;
    const str::reference* last = nullptr;
    int moves = 0;
    for (int i = 0; i < 70000; i++) {
        s += static_cast<char>('a' + i % 26);
        if (s.storage() != last) {
            moves++;
            last = s.storage();
        }
    }
    EXPECT_EQ(s.length(), 70000);
    EXPECT_EQ(moves, 12);  // 52, 116, ..., 65524 and 262132
    EXPECT_EQ(s.storage()->capacity, 262132);
    EXPECT_EQ(s[69999], static_cast<char>('a' + 69999 % 26));
}

// ---- pools -------------------------------------------------------------------

struct class_case {
    int n;
    int capacity;
};

// The cases sit on both sides of each class limit; zero and negative requests get the smallest
// class. Above 262132 the capacity is rounded up to a multiple of 32768: 262145 gives 9 * 32768 =
// 294912, and 1000000 gives 31 * 32768 = 1015808.
TEST(StrPool, GetCstringClassChoice) {
    const class_case cases[] = {
        {-5, 52},          {0, 52},           {1, 52},           {52, 52},          {53, 116},
        {116, 116},        {117, 244},        {244, 244},        {245, 500},        {500, 500},
        {501, 1012},       {1012, 1012},      {1013, 2036},      {2036, 2036},      {2037, 4084},
        {4084, 4084},      {4085, 8180},      {8180, 8180},      {8181, 16372},     {16372, 16372},
        {16373, 32756},    {32756, 32756},    {32757, 65524},    {65524, 65524},    {65525, 262132},
        {100000, 262132},  {262132, 262132},  {262133, 262144},  {262144, 262144},  {262145, 294912},
        {299999, 327680},  {327680, 327680},  {327681, 360448},  {1000000, 1015808},
    };
    for (const class_case& c : cases) {
        SCOPED_TRACE(c.n);
        str::reference* r = str::get_cstring(c.n);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->capacity, c.capacity);
        EXPECT_EQ(r->count, 1);
        // The buffer really has the capacity (the sanitizer build checks it).
        std::memset(r->bytes(), 'q', static_cast<size_t>(r->capacity));
        // get_cstring hands over a count of 1, so each raw buffer taken in these tests needs one
        // matching release.
        str::release_cstring(r);
    }
}

// The pool statistics, parsed: total bytes, twelve class counts, large count.
struct pool_stats {
    // -1 marks a failed parse, because a real total cannot be negative; callers check for it with
    // bytes >= 0.
    long long bytes = -1;
    long long count[12] = {};
    long long large = -1;
};

// Each capacity is 12 below a power of two, from 64 up to 262144, with 131072 left out. Tests use
// the index as class number, and parse_stats expects the same order in the text.
const int capacities[12] = {52, 116, 244, 500, 1012, 2036, 4084, 8180, 16372, 32756, 65524, 262132};

// Expects the form "116: 52/0 116/1 ... 262132/0 3": the total, a colon, twelve capacity/count
// pairs and the large count, each after one blank. Any deviation, trailing text included, returns
// the default object with bytes at -1.
pool_stats parse_stats(const str& s) {
    pool_stats p;
    // The local copy gives strtoll a terminated text and must outlive c and e, which point into
    // it.
    const std::string t = text(s);
    const char* c = t.c_str();
    char* e = nullptr;
    p.bytes = std::strtoll(c, &e, 10);
    if (*e != ':') return pool_stats();
    c = e + 1;
    for (int k = 0; k < 12; k++) {
        if (*c != ' ') return pool_stats();
        const long long cap = std::strtoll(c + 1, &e, 10);
        if (cap != capacities[k] || *e != '/') return pool_stats();
        p.count[k] = std::strtoll(e + 1, &e, 10);
        c = e;
    }
    if (*c != ' ') return pool_stats();
    p.large = std::strtoll(c + 1, &e, 10);
    if (*e != 0) return pool_stats();
    return p;
}

TEST(StrPool, StatisticsFormat) {
    const pool_stats p = parse_stats(str::pool_statistics());
    ASSERT_GE(p.bytes, 0) << text(str::pool_statistics());
    long long sum = 0;
    // The total covers the capacities of the twelve classes only; large buffers appear in their
    // own count and not in the bytes.
    for (int k = 0; k < 12; k++) sum += capacities[k] * p.count[k];
    EXPECT_EQ(p.bytes, sum);
    EXPECT_GE(p.large, 0);
}

// Takes buffers of the class of n until the free list of that class is empty
// (the class count rises); returns them, the last one included.
std::vector<str::reference*> drain(int n, int k) {
    // The caller owns the buffers returned and must release them. Releasing them early would
    // refill the free list and undo the draining.
    std::vector<str::reference*> taken;
    for (;;) {
        const long long before = parse_stats(str::pool_statistics()).count[k];
        taken.push_back(str::get_cstring(n));
        // A buffer from the free list leaves the class count as it was, while one from the heap
        // raises it by 1. The first rise therefore proves that the list had run dry.
        if (parse_stats(str::pool_statistics()).count[k] == before + 1) return taken;
    }
}

TEST(StrPool, ClassCountsAndFreeListReuse) {
    const int k = 7;  // 8180
    // 5000 lies between 4085 and 8180 and so belongs to class 7. The buffers stay held until the
    // end of the test, otherwise the requests below would be served from them.
    std::vector<str::reference*> held = drain(5000, k);
    // The calls inside drain have already read the statistics repeatedly, so the buffers such a
    // reading needs are in the free lists by now and do not disturb the differences checked below.
    const pool_stats before = parse_stats(str::pool_statistics());

    // The free list is empty: each request takes a new buffer from the heap.
    str::reference* a = str::get_cstring(8000);
    // 4085 is the smallest request of this class and must be served like 8000; together they add 2
    // * 8180 = 16360 bytes.
    str::reference* b = str::get_cstring(4085);
    pool_stats now = parse_stats(str::pool_statistics());
    EXPECT_EQ(now.count[k], before.count[k] + 2);
    EXPECT_EQ(now.bytes, before.bytes + 2LL * 8180);
    EXPECT_NE(a, b);

    // Released buffers go to the front of the free list: last released first.
    str::release_cstring(a);
    str::release_cstring(b);
    // b was released last and so comes out first. The requested sizes differ from the original
    // ones on purpose, as only the class decides which list is used.
    EXPECT_EQ(str::get_cstring(8180), b);
    EXPECT_EQ(str::get_cstring(4100), a);
    now = parse_stats(str::pool_statistics());
    EXPECT_EQ(now.count[k], before.count[k] + 2);  // no count is lowered or raised
    // Other classes are untouched by this class's traffic.
    for (int j = 0; j < 12; j++)
        if (j != k) {
            EXPECT_EQ(now.count[j], before.count[j]);
        }
    str::release_cstring(a);
    str::release_cstring(b);
    for (str::reference* r : held) str::release_cstring(r);
}

TEST(StrPool, StrObjectsReuseReleasedBuffer) {
    // The pointer outlives the str it came from, so it is compared as an address and not read
    // through.
    const str::reference* r;
    {
        str a('a', 3000);  // class 4084
        r = a.storage();
    }
    // 2500 and 3000 both fall into the class of 4084. Last released, first reused makes this hold
    // whatever earlier tests left in the free list.
    str b('b', 2500);
    EXPECT_EQ(b.storage(), r);
    EXPECT_EQ(b.storage()->count, 1);
    EXPECT_EQ(text(b), std::string(2500, 'b'));
}

TEST(StrPool, LargeBuffersCountedEveryTime) {
    // Reading the statistics takes buffers itself the first time round.
    parse_stats(str::pool_statistics());
    const pool_stats before = parse_stats(str::pool_statistics());
    // One byte above the largest class makes this a large buffer. Such buffers are not kept for
    // reuse, so each request raises the large count, while the byte total stays the same.
    str::reference* r = str::get_cstring(262133);
    EXPECT_EQ(r->capacity, 262144);
    str::release_cstring(r);  // back to the heap
    r = str::get_cstring(299999);
    EXPECT_EQ(r->capacity, 327680);
    str::release_cstring(r);
    const pool_stats after = parse_stats(str::pool_statistics());
    EXPECT_EQ(after.large, before.large + 2);
    EXPECT_EQ(after.bytes, before.bytes);
    {
        // The same path through a str object: 300000 is rounded up to 10 * 32768 = 327680 and
        // counts as the third large request.
        str big('L', 300000);
        EXPECT_EQ(big.storage()->capacity, 327680);
    }
    EXPECT_EQ(parse_stats(str::pool_statistics()).large, before.large + 3);
}

// ---- comparison ----------------------------------------------------------------

struct equality_case {
    str a;
    str b;
    // nocase is the result expected from == and compare, exact the one from compare_sensitiv.
    bool nocase;
    bool exact;
};

// Lengths must match first. The comparison ignoring case then ends at a NUL in the left text, but
// only after that byte itself has matched: "a\0b" equals "A\0c", while "a\0" differs from "ab".
// The sensitive form compares all bytes.
TEST(StrCompare, EqualityTable) {
    const equality_case cases[] = {
        {"abc", "ABC", true, false},
        {"abc", "abc", true, true},
        {"Content-Length", "content-length", true, false},
        {"abc", "abd", false, false},
        {"ab", "abc", false, false},
        {"abc", "ab", false, false},
        {"", "", true, true},
        {str(), str(""), true, true},
        {"a", "", false, false},
        {"", "a", false, false},
        {"[", "{", false, false},    // only the 26 letters fold
        {"@", "`", false, false},
        {"\xc4", "\xe4", false, false},
        {"_", "_", true, true},
        // The counted comparison ends at the first NUL of the own text.
        {bytes("a\0b", 3), bytes("A\0c", 3), true, false},
        {bytes("a\0b", 3), bytes("a\0b", 3), true, true},
        {bytes("\0xyz", 4), bytes("\0abc", 4), true, false},
        {bytes("ab", 2), bytes("a\0", 2), false, false},
        {bytes("a\0", 2), bytes("ab", 2), false, false},
        {bytes("a\0", 2), bytes("a", 1), false, false},
        {bytes("ab\0", 3), bytes("AB\0", 3), true, false},
    };
    int i = 0;
    for (const equality_case& c : cases) {
        // The row number identifies a failing case, since several texts hold NULs or high bytes
        // that print badly.
        SCOPED_TRACE(i++);
        EXPECT_EQ(c.a == c.b, c.nocase);
        EXPECT_EQ(c.a != c.b, !c.nocase);
        EXPECT_EQ(c.a.compare(c.b.data(), c.b.length()), c.nocase);
        EXPECT_EQ(c.a.compare_sensitiv(c.b), c.exact);
        EXPECT_EQ(c.a.compare_sensitiv(c.b.data(), c.b.length()), c.exact);
    }
}

TEST(StrCompare, CharPointerForms) {
    EXPECT_TRUE(str("abc") == "ABC");
    EXPECT_FALSE(str("abc") != "ABC");
    EXPECT_TRUE(str("abc") != "ABCD");
    EXPECT_TRUE(str() == "");
    EXPECT_FALSE(str("a") == "");
    EXPECT_TRUE(str("abc").compare_sensitiv("abc"));
    EXPECT_FALSE(str("abc").compare_sensitiv("ABC"));
    // The length bounds the pointer form: 3 makes it "abc", which matches, and 4 makes it "abcd",
    // which fails on length.
    EXPECT_TRUE(str("ABC").compare("abcdef", 3));
    EXPECT_FALSE(str("ABC").compare("abcdef", 4));
    EXPECT_TRUE(str().compare("xyz", 0));
    EXPECT_FALSE(str("x").compare("xyz", 0));
    // The own text holds a NUL: the C string stops there, the lengths differ.
    EXPECT_FALSE(bytes("a\0b", 3) == "a");
}

struct order_case {
    str a;
    str b;
    bool less;            // a < b
    bool less_sensitiv;   // a.less_sensitiv(b)
};

// The order ignoring case folds to upper case, which shows against characters between the two
// alphabets: "a" counts as 65 and sorts before "[" at 91, although its own code is 97. A text that
// is a prefix of the other sorts first. Unlike equality, the order reads on past a NUL.
TEST(StrCompare, OrderTable) {
    const order_case cases[] = {
        {"a_", "aa", false, true},
        {"aa", "a_", true, false},
        {"ab", "abc", true, true},
        {"abc", "ab", false, false},
        {"", "", false, false},
        {str(), str(), false, false},
        {"", "a", true, true},
        {"a", "", false, false},
        {"ABC", "abc", false, true},
        {"abc", "ABC", false, false},
        {"abc", "ABD", true, false},
        {"B", "a", false, true},
        {"a", "B", true, false},
        {"\x80", "a", true, true},  // signed bytes: 128..255 before 0..127
        {"a", "\x80", false, false},
        {"\xff", "\x01", true, true},
        {"\x01", "\xff", false, false},
        {"Z", "_", true, true},
        {"z", "_", true, false},
        {"_", "z", false, true},
        {"[", "a", false, true},
        {"a", "[", true, false},
        {bytes("a\0b", 3), bytes("a\0c", 3), true, true},  // no NUL stop here
        {"sip", "SIPS", true, false},
    };
    int i = 0;
    for (const order_case& c : cases) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(c.a < c.b, c.less);
        // The operands are swapped, so > must agree with < on every row.
        EXPECT_EQ(c.b > c.a, c.less);
        EXPECT_EQ(c.a.less_sensitiv(c.b), c.less_sensitiv);
    }
}

// ---- numbers -------------------------------------------------------------------

struct value_case {
    str s;
    int value;
};

// Blanks and tabs are skipped, but no line breaks; then come one optional plus, one optional minus
// and digits up to the first other character. Hence "+-5" is -5 and "-+5" is 0. Too large numbers
// wrap modulo 2^32: 4294967295 becomes -1.
TEST(StrNumbers, Value) {
    const value_case cases[] = {
        {"", 0},          {"  42", 42},       {"\t-7x", -7},     {"+-5", -5},
        {"-+5", 0},       {"- 5", 0},         {"abc", 0},        {"12abc", 12},
        {"   ", 0},       {"\t", 0},          {"+7", 7},         {" \t 3", 3},
        {"\n5", 0},       {"--5", 0},         {"0012", 12},      {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},             {"4294967295", -1}, {"4294967296", 0},
        {"2147483648", INT_MIN},              {"-0", 0},          {"+", 0},
        {"-", 0},         {"5 6", 5},         {bytes("3\0" "4", 3), 3},
    };
    for (const value_case& c : cases) {
        SCOPED_TRACE(text(c.s));
        EXPECT_EQ(c.s.value(), c.value);
    }
}

struct uvalue_case {
    str s;
    unsigned value;
};

// No minus is accepted here, so "-5" has no digits to read and gives 0. Overflow wraps:
// 42949672950 is ten times 4294967295 and leaves 2^32 - 10 = 4294967286.
TEST(StrNumbers, Uvalue) {
    const uvalue_case cases[] = {
        {"-5", 0u},       {"4294967295", 4294967295u}, {"4294967296", 0u}, {"  +17", 17u},
        {"12x", 12u},     {"", 0u},                    {"\t 8", 8u},       {"+-5", 0u},
        {"2147483648", 2147483648u},                   {"42949672950", 4294967286u},
    };
    for (const uvalue_case& c : cases) {
        SCOPED_TRACE(text(c.s));
        EXPECT_EQ(c.s.uvalue(), c.value);
    }
}

struct bool_case {
    str s;
    bool result;
};

// The limit is the unsigned one, 4294967295. Only the digits that uvalue would read count, so
// "12x99999999999" is fine, a leading minus ends the scan at once, and leading zeros do no harm.
TEST(StrNumbers, ValueOverflows) {
    const bool_case cases[] = {
        {"4294967295", false},   {"4294967296", true},   {"9999999999", true},
        {"12x99999999999", false}, {"", false},          {"   ", false},
        {"+", false},            {" +4294967296", true}, {"-4294967296", false},
        {"00000000004294967295", false},                 {"4294967296x", true},
        {"\t99999999999", true}, {"123", false},         {"42949672950", true},
    };
    for (const bool_case& c : cases) {
        SCOPED_TRACE(text(c.s));
        EXPECT_EQ(c.s.value_overflows(), c.result);
    }
}

// Blanks and tabs may surround the number, line breaks may not, and plus is refused although value
// accepts it. A lone minus counts as a number, so a true result does not promise a digit.
TEST(StrNumbers, IsNumber) {
    const bool_case cases[] = {
        {"123", true},   {" -5 ", true}, {"-", true},      {"5 5", false},  {"+5", false},
        {"12\r\n", false}, {" ", false}, {"", false},      {"\t7\t", true}, {"--5", false},
        {"5-", false},   {"\r\n", false}, {"0", true},     {"abc", false},  {"- ", true},
        {"\r\n5", false}, {"12a", false}, {"-0012", true}, {"1 -", false},  {"\t\t", false},
    };
    for (const bool_case& c : cases) {
        SCOPED_TRACE(text(c.s));
        EXPECT_EQ(c.s.is_number(), c.result);
    }
}

TEST(StrNumbers, OneOf) {
    EXPECT_TRUE(str::one_of(' ', str::lws));
    EXPECT_TRUE(str::one_of('\n', str::lws));
    EXPECT_FALSE(str::one_of('x', str::lws));
    EXPECT_FALSE(str::one_of('x', str()));
    // The set is searched by its length, so a NUL can be a member of it.
    EXPECT_TRUE(str::one_of('\0', bytes("a\0", 2)));
    EXPECT_FALSE(str::one_of('A', str("a")));
}

// ---- characters ----------------------------------------------------------------

TEST(StrCharacters, CStrOfEmpty) {
    str e;
    // An empty str returns a usable pointer to "" and still gets no buffer of its own.
    const char* p = e.c_str();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], '\0');
    EXPECT_EQ(e.storage(), nullptr);
    // A view of length 0 inside "abc" must read as "" and not as the "bc" that follows its start.
    str v = str("abc").substr(1, 0);
    ASSERT_NE(v.c_str(), nullptr);
    EXPECT_STREQ(v.c_str(), "");
}

TEST(StrCharacters, CStrTerminatesWithoutChangingText) {
    str s("abc");
    const str::reference* r = s.storage();
    // The terminator goes into the byte after the text and is not part of the length. The next
    // append therefore overwrites it, giving "abcd" without a NUL in the middle.
    const char* p = s.c_str();
    EXPECT_STREQ(p, "abc");
    EXPECT_EQ(p, s.data());
    EXPECT_EQ(s.storage(), r);  // private with room: in place
    EXPECT_EQ(s.length(), 3);
    s += "d";
    EXPECT_STREQ(s.c_str(), "abcd");
}

TEST(StrCharacters, CStrOfSharedPieceLeavesOriginal) {
    str a("hello world");
    str p = a.substr(0, 5);
    // The terminator belongs where the blank of a stands, so the piece needs its own buffer first.
    EXPECT_STREQ(p.c_str(), "hello");
    EXPECT_EQ(text(a), "hello world");
    EXPECT_NE(p.storage(), a.storage());
    str b(a);
    EXPECT_STREQ(b.c_str(), "hello world");
    EXPECT_EQ(text(a), "hello world");
}

TEST(StrCharacters, CStrOfFullBufferMoves) {
    str s('f', 52);
    const str::reference* r = s.storage();
    // A full buffer has no byte left for the terminator; 52 + 1 = 53 moves it to the class of 116,
    // and the length stays 52.
    EXPECT_EQ(std::strlen(s.c_str()), 52u);
    EXPECT_NE(s.storage(), r);
    EXPECT_EQ(s.storage()->capacity, 116);
    EXPECT_EQ(s.length(), 52);
}

TEST(StrCharacters, SetCharacter) {
    str s("abc");
    // A negative position is ignored.
    s.set_character(-1, 'x');
    EXPECT_EQ(text(s), "abc");
    s.set_character(1, 'B');
    EXPECT_EQ(text(s), "aBc");
    s.set_character(3, 'd');
    EXPECT_EQ(text(s), "aBcd");
    // Position 7 is past the end at 4, so the text grows to 7 + 1 = 8 bytes. Only the old text and
    // the new character are compared, not positions 4 to 6 between them.
    s.set_character(7, 'h');
    ASSERT_EQ(s.length(), 8);
    EXPECT_EQ(text(s).substr(0, 4), "aBcd");
    EXPECT_EQ(s[7], 'h');
    s.set_character(0, '\0');
    EXPECT_EQ(s[0], '\0');

    str e;
    e.set_character(0, 'z');
    EXPECT_EQ(text(e), "z");
    str f;
    f.set_character(2, 'z');
    EXPECT_EQ(f.length(), 3);
    EXPECT_EQ(f[2], 'z');
}

TEST(StrCharacters, SetCharacterOnSharedChangesOnlyThatStr) {
    str a("abc");
    str b(a);
    b.set_character(0, 'X');
    EXPECT_EQ(text(a), "abc");
    EXPECT_EQ(text(b), "Xbc");
    EXPECT_NE(a.storage(), b.storage());

    str c("hello world");
    str w = c.substr(6, 5);
    w.set_character(5, '!');  // lengthening a shared piece
    EXPECT_EQ(text(w), "world!");
    EXPECT_EQ(text(c), "hello world");
    str h = c.substr(0, 5);
    // Position 5 equals the length, so this is an append in effect and needs the same unsharing as
    // a change within the text.
    h.set_character(5, '_');  // would overwrite the blank of c if written in place
    EXPECT_EQ(text(h), "hello_");
    EXPECT_EQ(text(c), "hello world");
}

TEST(StrCharacters, CaseConversion) {
    // The characters @ [ ` { are the direct neighbours of the letter ranges and catch a limit that
    // is off by one. The literal is split because the hex escape would otherwise take in the
    // digits 09.
    const str s("AbC_@[`{zZ\xc4\xe4" "09");
    EXPECT_EQ(text(s.to_lower()), "abc_@[`{zz\xc4\xe4" "09");
    EXPECT_EQ(text(s.to_upper()), "ABC_@[`{ZZ\xc4\xe4" "09");
    EXPECT_EQ(text(s), "AbC_@[`{zZ\xc4\xe4" "09");
    EXPECT_TRUE(str().to_lower().is_empty());
    EXPECT_NE(s.to_lower().storage(), s.storage());
    // Conversion goes by length and continues after a NUL, so the B behind it is lowered too.
    EXPECT_EQ(text(bytes("A\0B", 3).to_lower()), std::string("a\0b", 3));
}

}  // namespace
