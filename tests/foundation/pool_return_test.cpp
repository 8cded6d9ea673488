// Every buffer and list cell goes back to where it came from: for every way
// of making a string, at every length from empty to past the largest class,
// released in any order, the pools end as they began (each class's buffers
// handed out, its free list no longer than what it took, no heap buffer
// left alive), and likewise for the list element pools.
#include "foundation/list.h"
#include "foundation/str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int class_sizes[str::pool_class_count] = {52,   116,  244,   500,   1012,  2036,
                                                4084, 8180, 16372, 32756, 65524, 262132};

// Every length from 0 to 600, each class size and its neighbours, and some
// lengths of large buffers.
std::vector<int> lengths() {
    std::vector<int> out;
    for (int n = 0; n <= 600; n++) out.push_back(n);
    for (int size : class_sizes)
        for (int n : {size - 1, size, size + 1})
            if (n > 600) out.push_back(n);
    for (int n : {262144, 294912, 294913, 300000}) out.push_back(n);
    return out;
}

// A text of record lines ("X-17: vvvv...") of any length: the last line may
// be cut short, and every 7th line ends with a lone LF.
const std::string& source() {
    static const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 310000; i++) {
            std::string line = "X-" + std::to_string(i) + ": ";
            line.append(static_cast<size_t>(5 + i % 41), static_cast<char>('a' + i % 26));
            line += i % 7 == 6 ? "\n" : "\r\n";
            t += line;
        }
        return t;
    }();
    return text;
}

str piece(int n, int from = 0) { return str(source().data() + from, n); }

// ---- the ways of making a string -------------------------------------------

using maker = void (*)(int n, std::vector<str>& kept);

void from_bytes(int n, std::vector<str>& kept) { kept.push_back(piece(n)); }
void from_char_pointer(int n, std::vector<str>& kept) {
    const std::string t = source().substr(0, static_cast<size_t>(n));
    kept.push_back(str(t.c_str()));
}
void repeated_char(int n, std::vector<str>& kept) { kept.push_back(str('r', n)); }
void copy_constructed(int n, std::vector<str>& kept) {
    const str original = piece(n);
    str copy(original);
    kept.push_back(copy);
}
void moved_and_assigned(int n, std::vector<str>& kept) {
    str a = piece(n);
    str b;
    b = a;
    str c(std::move(a));
    kept.push_back(b);
    kept.push_back(std::move(c));
}
void exact_copy(int n, std::vector<str>& kept) { kept.push_back(piece(n).exact_copy()); }
void exact_copy_of_piece(int n, std::vector<str>& kept) {
    kept.push_back(piece(n + 9).substr(4, n).exact_copy());
}
// An exact copy that is then written: it moves to a class buffer.
void exact_copy_grown(int n, std::vector<str>& kept) {
    str s = piece(n).exact_copy();
    s.c_str();
    kept.push_back(s);
    str t = piece(n).exact_copy();
    t += 'g';
    kept.push_back(t);
}
void appended_in_chunks(int n, std::vector<str>& kept) {
    str s;
    const int chunk = 1 + n / 97;
    for (int at = 0; at < n; at += chunk) s.append(source().data() + at, std::min(chunk, n - at));
    kept.push_back(s);
}
void plus_assigned(int n, std::vector<str>& kept) {
    str s;
    const int chunk = 3 + n / 61;
    for (int at = 0; at < n; at += chunk) s += piece(std::min(chunk, n - at), at);
    kept.push_back(s);
    str c;
    for (int i = 0; i < std::min(n, 700); i++) c += static_cast<char>('a' + i % 26);
    kept.push_back(c);
}
void plus_char_pointer(int n, std::vector<str>& kept) {
    const std::string t = source().substr(0, static_cast<size_t>(n));
    str s = piece(n / 3);
    s += t.c_str() + n / 3;
    kept.push_back(s);
}
void operator_plus(int n, std::vector<str>& kept) {
    kept.push_back(piece(n / 2) + piece(n - n / 2, n / 2));
    kept.push_back(piece(n) + str());
}
// Appending a string to itself, and a copy that unshares on append.
void self_append(int n, std::vector<str>& kept) {
    str s = piece(n / 2);
    s += s;
    kept.push_back(s);
    const str shared = piece(n);
    str t(shared);
    t += '!';
    kept.push_back(t);
}
void touched(int n, std::vector<str>& kept) {
    str s = piece(n);
    s.touch(1);
    kept.push_back(s);
    str t = piece(n / 2);
    t.touch(n - n / 2);
    kept.push_back(t);
}
void terminated(int n, std::vector<str>& kept) {
    str s = piece(n);
    s.c_str();
    kept.push_back(s);
    str v = piece(n + 5).substr(2, n);  // a piece of a shared buffer
    const str other(v);
    v.c_str();
    kept.push_back(v);
}
void characters_set(int n, std::vector<str>& kept) {
    str s = piece(n);
    s.set_character(n, '#');  // grows by one
    kept.push_back(s);
    str t = piece(n);
    const str keep(t);
    t.set_character(0, '#');  // unshares
    kept.push_back(t);
    str u;
    u.set_character(n, '$');  // from nothing
    kept.push_back(u);
}
void cases_changed(int n, std::vector<str>& kept) {
    kept.push_back(piece(n).to_lower());
    kept.push_back(piece(n).to_upper());
}
void pieces(int n, std::vector<str>& kept) {
    const str whole = piece(n + 11);
    kept.push_back(whole.substr(5, n));
    kept.push_back(whole.substr(-3, n));
    kept.push_back(whole.strip_whitespace(str::lws));
}
void lines(int n, std::vector<str>& kept) {
    const str text = piece(n);
    kept.push_back(text.get_line(1, true));
    kept.push_back(text.get_line(0, false));
    str rest = text;
    for (int i = 0; i < 3 && !rest.is_empty(); i++) kept.push_back(rest.cut_line(true));
    kept.push_back(rest);
}
void lines_edited(int n, std::vector<str>& kept) {
    const str text = piece(n);
    kept.push_back(text.insert_line(str("Y: inserted\r\n"), 1, true));
    kept.push_back(text.replace_line(str("Z: replaced"), 0, true));
    kept.push_back(text.delete_line(1, true));
}
void fields(int n, std::vector<str>& kept) {
    const str text = piece(n);
    kept.push_back(text.get_field(1, ' '));
    kept.push_back(text.get_field(0, str::lws));
    kept.push_back(text.get_rest(1, ':'));
}
void records(int n, std::vector<str>& kept) {
    const str text = piece(n);
    kept.push_back(text.get_record(str("X-2"), ':', str::lws));
    kept.push_back(text.get_record_content(str("X-1"), ':', str::lws));
    kept.push_back(text.get_records(str("X-0"), ':', str::lws));
    kept.push_back(text.set_record_content(str("X-1"), str("new"), ':', str::space));
    kept.push_back(text.set_record_content(str("Absent"), piece(n / 4), ':', str::space));
}
void numbers(int n, std::vector<str>& kept) {
    kept.push_back(str(n, 0));
    kept.push_back(str(-n, 12));
    kept.push_back(str(static_cast<unsigned>(n), 3));
}

struct making {
    const char* name;
    maker make;
};

const making makings[] = {
    {"FromBytes", from_bytes},
    {"FromCharPointer", from_char_pointer},
    {"RepeatedChar", repeated_char},
    {"CopyConstructed", copy_constructed},
    {"MovedAndAssigned", moved_and_assigned},
    {"ExactCopy", exact_copy},
    {"ExactCopyOfPiece", exact_copy_of_piece},
    {"ExactCopyGrown", exact_copy_grown},
    {"AppendedInChunks", appended_in_chunks},
    {"PlusAssigned", plus_assigned},
    {"PlusCharPointer", plus_char_pointer},
    {"OperatorPlus", operator_plus},
    {"SelfAppend", self_append},
    {"Touched", touched},
    {"Terminated", terminated},
    {"CharactersSet", characters_set},
    {"CasesChanged", cases_changed},
    {"Pieces", pieces},
    {"Lines", lines},
    {"LinesEdited", lines_edited},
    {"Fields", fields},
    {"Records", records},
    {"Numbers", numbers},
};

// ---- the check ----------------------------------------------------------------

std::string describe(const str::pool_figures& f) {
    std::ostringstream out;
    for (const str::pool_class_figures& c : f.classes)
        out << c.capacity << ": taken " << c.taken << ", free " << c.free << "\n";
    out << "exact copies alive " << f.exact_alive << ", large buffers alive " << f.large_alive;
    return out.str();
}

// The pools are where they were: per class the same number of buffers out
// (taken minus free), no free list longer than its class's taken count, and
// as many heap buffers alive.
void expect_pools_as_before(const str::pool_figures& before) {
    const str::pool_figures after = str::pool_state();
    for (int k = 0; k < str::pool_class_count; k++) {
        const str::pool_class_figures& b = before.classes[k];
        const str::pool_class_figures& a = after.classes[k];
        EXPECT_EQ(a.taken - a.free, b.taken - b.free) << "buffers of " << a.capacity << " out";
        EXPECT_LE(a.free, a.taken) << "free list of " << a.capacity;
        EXPECT_GE(a.free, 0) << "free list of " << a.capacity;
    }
    EXPECT_EQ(after.exact_alive, before.exact_alive);
    EXPECT_EQ(after.large_alive, before.large_alive);
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "before:\n" << describe(before) << "\nafter:\n" << describe(after);
}

// A string's buffer is the kind its origin says: a class buffer has its
// class's capacity, a large one more than the largest class.
void expect_origin_fits(const str& s) {
    const str::reference* r = s.storage();
    if (!r) return;
    if (r->origin < str::pool_class_count) {
        EXPECT_EQ(r->capacity, class_sizes[r->origin]);
    } else if (r->origin == str::origin_large) {
        EXPECT_GT(r->capacity, class_sizes[str::pool_class_count - 1]);
    } else if (r->origin == str::origin_exact) {
        EXPECT_GE(r->capacity, s.length());
    } else {
        EXPECT_EQ(r->origin, static_cast<uint32_t>(str::origin_static));
    }
}

enum release_order { forward, backward, shuffled };

void release(std::vector<str>& kept, release_order order) {
    if (order == backward) std::reverse(kept.begin(), kept.end());
    if (order == shuffled) {
        std::mt19937 random(710);
        std::shuffle(kept.begin(), kept.end(), random);
    }
    for (str& s : kept) s.cleanup();
    kept.clear();
}

class StrPoolReturn : public ::testing::TestWithParam<making> {};

TEST_P(StrPoolReturn, EveryBufferGoesBackWhereItCameFrom) {
    const std::vector<int> all = lengths();
    for (release_order order : {forward, backward, shuffled}) {
        SCOPED_TRACE(order == forward ? "released forward" : order == backward ? "released backward" : "shuffled");
        std::vector<str> kept;
        kept.reserve(all.size() * 8);
        const str::pool_figures before = str::pool_state();
        for (int n : all) GetParam().make(n, kept);
        for (const str& s : kept) expect_origin_fits(s);
        release(kept, order);
        expect_pools_as_before(before);
        if (HasFailure()) return;
    }
}

// Each length alone, made and released at once: a buffer that goes to the
// wrong place shows at its own length.
TEST_P(StrPoolReturn, EachLengthAlone) {
    for (int n : lengths()) {
        const str::pool_figures before = str::pool_state();
        {
            std::vector<str> kept;
            GetParam().make(n, kept);
        }
        SCOPED_TRACE("length " + std::to_string(n));
        expect_pools_as_before(before);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Makings, StrPoolReturn, ::testing::ValuesIn(makings),
                         [](const ::testing::TestParamInfo<making>& info) { return std::string(info.param.name); });

TEST(StrPoolReturn, ConstantsAreNeverReleased) {
    const str::pool_figures before = str::pool_state();
    for (const str* c : {&str::lws, &str::crlf, &str::space, &str::newline, &str::tabtab, &str::tab}) {
        EXPECT_EQ(c->storage()->origin, static_cast<uint32_t>(str::origin_static));
        std::vector<str> copies(1000, *c);
        for (str& s : copies) s += 'x';  // each unshares into a class buffer
        copies.clear();
    }
    expect_pools_as_before(before);
    EXPECT_EQ(std::string(str::crlf.data(), 2), "\r\n");
}

TEST(StrPoolReturn, ReleasePoolsKeepsTheCounts) {
    std::vector<str> kept;
    for (int n : {10, 100, 200, 400, 1000}) kept.push_back(str('p', n));
    const str::pool_figures before = str::pool_state();
    str::release_pools();
    const str::pool_figures emptied = str::pool_state();
    for (int k = 0; k < str::pool_class_count; k++) {
        EXPECT_EQ(emptied.classes[k].free, 0);
        EXPECT_EQ(emptied.classes[k].taken, before.classes[k].taken - before.classes[k].free);
    }
    expect_pools_as_before(before);
    kept.clear();
}

// A buffer past the largest the header can describe is refused as the heap
// refuses one, and nothing is counted for it.
TEST(StrPoolReturn, PastTheLargestBufferIsRefused) {
    const str::pool_figures before = str::pool_state();
    EXPECT_THROW(str::get_cstring(str::max_capacity + 1), std::bad_alloc);
    EXPECT_THROW(str::get_cstring(0x7fffffff), std::bad_alloc);
    const str::pool_figures after = str::pool_state();
    EXPECT_EQ(after.large_taken, before.large_taken);
    expect_pools_as_before(before);
}

// ---- list pools ---------------------------------------------------------------

struct cell_probe {
    str text;
    int n;
};

template <class T>
void expect_list_pool_sound(const typename list_pool<T>::figures& before) {
    const typename list_pool<T>::figures now = list_pool<T>::state();
    EXPECT_EQ(now.outstanding, before.outstanding);
    EXPECT_EQ(now.outstanding + now.free, now.blocks * list_pool<T>::block_size);
}

using list_cells = generic_list<cell_probe>;

// Lists made every way (push at both ends, insert, copy, assignment),
// elements erased from the middle and both ends, then the lists destroyed in
// each order: the cells and the strings they hold all go back.
TEST(ListPoolReturn, EveryCellGoesBackWhereItCameFrom) {
    for (release_order order : {forward, backward, shuffled}) {
        SCOPED_TRACE(order);
        const list_pool<cell_probe>::figures cells_before = list_pool<cell_probe>::state();
        const list_pool<str>::figures strs_before = list_pool<str>::state();
        const str::pool_figures buffers_before = str::pool_state();
        {
            std::vector<list_cells> lists(40);
            std::vector<list_str> texts(40);
            for (int i = 0; i < 40; i++) {
                for (int j = 0; j < i * 3; j++) {
                    const int n = (i * 37 + j * 11) % 600;
                    if (j % 3 == 0) lists[i].push_back(cell_probe{piece(n), j});
                    if (j % 3 == 1) lists[i].push_front(cell_probe{piece(n).exact_copy(), j});
                    if (j % 3 == 2) lists[i].insert(lists[i].begin(), cell_probe{piece(n), j});
                    texts[i].push_back(piece(n));
                }
                if (!lists[i].empty()) lists[i].pop_front();
                if (!lists[i].empty()) lists[i].pop_back();
                if (lists[i].size() > 2) lists[i].erase(++lists[i].begin());
            }
            std::vector<list_cells> copies(lists.begin(), lists.begin() + 20);
            for (int i = 0; i < 10; i++) copies[i] = lists[39 - i];
            std::vector<int> positions(40);
            for (int i = 0; i < 40; i++) positions[i] = i;
            if (order == backward) std::reverse(positions.begin(), positions.end());
            if (order == shuffled) std::shuffle(positions.begin(), positions.end(), std::mt19937(710));
            for (int i : positions) {
                lists[i].clear();
                texts[i] = list_str();
            }
        }
        expect_list_pool_sound<cell_probe>(cells_before);
        expect_list_pool_sound<str>(strs_before);
        expect_pools_as_before(buffers_before);
    }
}

// A request for another size than the element's is served by the heap and
// given back to it; the pool is not touched.
TEST(ListPoolReturn, OtherSizesGoToTheHeap) {
    using elem = list_elem<cell_probe>;
    const list_pool<cell_probe>::figures before = list_pool<cell_probe>::state();
    const size_t size = sizeof(elem) + 64;
    void* p = elem::operator new(size);
    std::fill_n(static_cast<unsigned char*>(p), size, 0xa5);  // the whole size is there
    EXPECT_EQ(list_pool<cell_probe>::state().outstanding, before.outstanding);
    elem::operator delete(p, size);
    const list_pool<cell_probe>::figures after = list_pool<cell_probe>::state();
    EXPECT_EQ(after.outstanding, before.outstanding);
    EXPECT_EQ(after.free, before.free);
}

}  // namespace
