// Storage, construction, comparison and numbers of `str`.
#include "foundation/str.h"

#include "foundation/pool_release.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The static constants live in buffers of their own, marked static, with a
// reference count that never comes near zero or one, so they are usable from
// any static initialiser (they are constant-initialised), are never written
// in place and never go to a pool or the heap.
constexpr int32_t static_count = 0x40000000;

str::static_text lws_text = {{static_count, str::origin_static, 8}, {' ', '\t', '\r', '\n'}};
str::static_text crlf_text = {{static_count, str::origin_static, 8}, {'\r', '\n'}};
str::static_text space_text = {{static_count, str::origin_static, 8}, {' '}};
str::static_text newline_text = {{static_count, str::origin_static, 8}, {'\n'}};
str::static_text tabtab_text = {{static_count, str::origin_static, 8}, {'\t', '\t'}};
str::static_text tab_text = {{static_count, str::origin_static, 8}, {'\t'}};

static_assert(sizeof(str::reference) == 8, "the buffer header stays 8 bytes");
static_assert(str::origin_static < 16, "every origin fits the header's 4 bits");

// ---- buffer pools ------------------------------------------------------

constexpr int class_count = str::pool_class_count;
// Capacities must rise from left to right, because get_cstring takes the first class that is large
// enough, and the index of a class is also the origin stored in its buffers. A request for 53
// bytes misses 52 and gets 116.
constexpr int32_t class_capacity[class_count] = {52,   116,  244,   500,   1012,  2036,
                                                 4084, 8180, 16372, 32756, 65524, 262132};
constexpr int32_t large_step = 32768;
// The header keeps the capacity in a signed 28-bit field, whose largest value, 134217727, is
// max_capacity.
static_assert(class_capacity[class_count - 1] <= str::max_capacity, "every class fits the header's capacity");

struct pool_row {
    str::reference* free_head;
    int32_t taken;  // buffers of this class taken from the heap and not given back
};

// Zero-initialised before any constructor runs, so strings built by static initialisers elsewhere
// find empty lists. Lists and counts are changed without a lock, so callers have to keep string
// use to one thread at a time.
pool_row pools[class_count];
int64_t large_taken;  // buffers past the largest class ever taken
int64_t exact_alive;
int64_t large_alive;

// The free-list link in the first bytes of a free buffer's text area, which
// lies 8 bytes past an allocation of the heap: aligned for a pointer.
str::reference*& next_free(str::reference* r) {
    static_assert(alignof(str::reference*) <= sizeof(str::reference), "the link is aligned");
    // A buffer needs room for a pointer here. The smallest class has 52 bytes, while an exact copy
    // can be one byte long and so must stay off the lists. Storing the link overwrites the start
    // of the old text.
    return *reinterpret_cast<str::reference**>(r->bytes());
}

// The count starts at 1, so the caller owns that reference and has to store it in a `str`.
// operator new throws when memory runs out, which is why no caller tests for null. The text bytes
// are left unset.
str::reference* heap_buffer(int32_t capacity, uint32_t origin) {
    void* p = ::operator new(sizeof(str::reference) + static_cast<size_t>(capacity));
    str::reference* r = static_cast<str::reference*>(p);
    r->count = 1;
    r->origin = origin;
    r->capacity = capacity;
    return r;
}

int fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The NUL test comes after the inequality test, so it ends the loop when both sides have a NUL at
// the same place: "a\0b" and "a\0c" are equal for n = 3.
bool equal_nocase(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (lower(static_cast<char>(x)) != lower(static_cast<char>(y))) return false;
        if (x == 0) return true;  // counted comparison ends at the first NUL
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const str str::empty;
const str str::lws(lws_text, 4);
const str str::crlf(crlf_text, 2);
const str str::space(space_text, 1);
const str str::newline(newline_text, 1);
const str str::tabtab(tabtab_text, 2);
const str str::tab(tab_text, 1);

// ---- storage ---------------------------------------------------------------

str::reference* str::get_cstring(int n) {
    register_pool_release(&str::release_pools);
    for (int k = 0; k < class_count; k++) {
        // Zero also lands in the first class, so touch(0) on a string without buffer still gets
        // one that can be written.
        if (n <= class_capacity[k]) {
            pool_row& row = pools[k];
            reference* r = row.free_head;
            if (!r) {
                row.taken++;
                return heap_buffer(class_capacity[k], static_cast<uint32_t>(k));
            }
            // Taken from the head, so the buffer released last is reused first. Its count was 0
            // while it waited and has to be set again.
            row.free_head = next_free(r);
            r->count = 1;
            return r;  // origin and capacity are those it was taken with
        }
    }
    if (n > max_capacity) throw std::bad_alloc();
    // Rounds up to a multiple of 32768: 262133 becomes 8 * 32768 = 262144. The result can pass the
    // limit by one, as 134217727 becomes 134217728, so it is cut back to max_capacity below.
    const int64_t rounded = (static_cast<int64_t>(n) + large_step - 1) / large_step * large_step;
    large_taken++;
    large_alive++;
    return heap_buffer(static_cast<int32_t>(rounded < max_capacity ? rounded : max_capacity), origin_large);
}

// The caller must have brought the count to zero. The origin decides, not the capacity: an exact
// copy of 52 bytes must not enter the first pool, whose `taken` did not count it.
void str::release_cstring(reference* r) {
    const uint32_t origin = r->origin;
    if (origin < static_cast<uint32_t>(class_count)) {
        pool_row& row = pools[origin];
        next_free(r) = row.free_head;
        row.free_head = r;
        return;
    }
    if (origin == origin_static) return;  // the constants stay where they are
    if (origin == origin_exact)
        exact_alive--;
    else
        large_alive--;
    ::operator delete(r);
}

// Frees what waits on the lists. Buffers still in use stay counted in `taken` and join their list
// again when released. The link has to be read before the delete, because it lies inside the
// buffer.
void str::release_pools() {
    for (pool_row& row : pools) {
        while (row.free_head) {
            reference* r = row.free_head;
            row.free_head = next_free(r);
            ::operator delete(r);
            row.taken--;
        }
    }
}

str::pool_figures str::pool_state() {
    pool_figures f{};
    // The free lists are counted by walking them: what the figures show is
    // what the lists hold, not a count kept beside them.
    for (int k = 0; k < class_count; k++) {
        int32_t free = 0;
        for (reference* r = pools[k].free_head; r; r = next_free(r)) free++;
        f.classes[k] = {class_capacity[k], pools[k].taken, free};
    }
    f.exact_alive = exact_alive;
    f.large_alive = large_alive;
    f.large_taken = large_taken;
    return f;
}

namespace {
// Writes v in decimal at p; returns the position after the last digit.
char* put_decimal(char* p, uint64_t v) {
    // A uint64_t has at most 20 digits. They come out lowest first and are copied backwards; the
    // do loop runs at least once, so 0 is written as "0".
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n > 0) *p++ = digits[--n];
    return p;
}
}  // namespace

str str::pool_statistics() {
    // The text is formatted in a local buffer and copied into one `str` at
    // the end, so that the buffer it takes does not change the counts shown.
    uint64_t bytes = 0;
    for (int k = 0; k < class_count; k++)
        bytes += static_cast<uint64_t>(class_capacity[k]) * static_cast<uint64_t>(pools[k].taken);
    // Each class takes a blank, up to 6 digits of capacity, a slash and up to 10 digits of an
    // int32_t count. put_decimal checks no bounds, so a longer class field needs more room here.
    char text[24 + 1 + class_count * (1 + 6 + 1 + 10) + 1 + 10];
    char* p = put_decimal(text, bytes);
    *p++ = ':';
    for (int k = 0; k < class_count; k++) {
        *p++ = ' ';
        p = put_decimal(p, static_cast<uint64_t>(class_capacity[k]));
        *p++ = '/';
        p = put_decimal(p, static_cast<uint64_t>(pools[k].taken));
    }
    *p++ = ' ';
    p = put_decimal(p, static_cast<uint64_t>(large_taken));
    return str(text, static_cast<int>(p - text));
}

// Drops this string's reference and leaves it empty, so a further call, such as the destructor's,
// does nothing. The static constants start from so high a count that they do not reach the
// release.
void str::cleanup() {
    if (buffer && --buffer->count == 0) release_cstring(buffer);
    buffer = nullptr;
    start = end = 0;
}

// Takes a share without releasing a buffer held before. The string must be new or cleaned up, or
// the old buffer's count would stay one too high and it would not be released.
void str::linkto(const str& other) {
    buffer = other.buffer;
    start = other.start;
    end = other.end;
    if (buffer) buffer->count++;
}

// Gives this string a buffer of its own with room for n bytes behind the text. Without a move,
// start and end stay as they are; with one, just the visible text is copied and start becomes 0.
// Callers must therefore work out addresses after the call, not before. The high count of the
// static constants makes them copy here too.
void str::touch(int n) {
    if (n < 0) n = 0;
    if (buffer && buffer->count == 1 && end + n <= buffer->capacity) return;
    const int len = end - start;
    // Past the largest class, buffers grow by half again, so that a text
    // built by many appends is not copied at every 32 KB step.
    int wanted = len + n;
    const long long grown = static_cast<long long>(len) + len / 2;
    // For 400000 bytes and n = 100, wanted is 400100 and grown 600000, so 600000 is requested and
    // get_cstring rounds it to 622592.
    if (wanted > 262132 && wanted < grown && grown <= max_capacity) wanted = static_cast<int>(grown);
    // The new buffer is taken and filled before the old one is released: the copy needs the old
    // bytes, and if get_cstring throws, this string is unchanged.
    reference* r = get_cstring(wanted);
    if (len > 0) std::memcpy(r->bytes(), buffer->bytes() + start, static_cast<size_t>(len));
    cleanup();
    buffer = r;
    start = 0;
    end = len;
}

// The capacity equals the length, so the next append finds no room and moves the text to a buffer
// from get_cstring.
str str::exact_copy() const {
    const int len = end - start;
    if (len == 0) return str();
    reference* r = heap_buffer(len, origin_exact);
    exact_alive++;
    std::memcpy(r->bytes(), buffer->bytes() + start, static_cast<size_t>(len));
    str s;
    s.buffer = r;
    s.start = 0;
    s.end = len;
    return s;
}

// Positions count from the start of this text and are not checked against its length. With start =
// 10, view(2, 5) covers buffer bytes 12 to 14. A small piece keeps the whole buffer alive, and
// while both strings live, a write through touch copies first.
str str::view(int a, int b) const {
    if (b <= a) return str();
    str s;
    s.linkto(*this);
    s.start = start + a;
    s.end = start + b;
    return s;
}

// ---- construction ----------------------------------------------------------

str::str(const str& other) : buffer(nullptr), start(0), end(0) { linkto(other); }

// The reference changes hands with its count untouched, so `other` must forget it, or its
// destructor would give it up a second time.
str::str(str&& other) noexcept : buffer(other.buffer), start(other.start), end(other.end) {
    other.allzero();
}

str::str(const char* p) : str(p, p ? static_cast<int>(std::strlen(p)) : 0) {}

str::str(const char* p, int n) : buffer(nullptr), start(0), end(0) {
    // p is not read when n is below 1; the constructor above relies on this when it passes null
    // with 0.
    if (n < 1) return;
    buffer = get_cstring(n);
    std::memcpy(buffer->bytes(), p, static_cast<size_t>(n));
    end = n;
}

str::str(unsigned v, int min_digits) : buffer(nullptr), start(0), end(0) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    // A 32-bit value has at most 10 digits too, so digits[16] holds either case. The value 7 with
    // min_digits = 3 is stored as 7, 0, 0 and turned round below to "007".
    if (min_digits > 10) min_digits = 10;
    while (n < min_digits) digits[n++] = '0';
    buffer = get_cstring(n);
    for (int i = 0; i < n; i++) buffer->bytes()[i] = digits[n - 1 - i];
    end = n;
}

str::str(int v, int min_digits) : buffer(nullptr), start(0), end(0) {
    // Negating as unsigned also works for the smallest int: -2147483648 gives 2147483648.
    // min_digits does not count the sign, so -5 with 2 gives "-05".
    const unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    str digits(magnitude, min_digits);
    if (v < 0) {
        str minus('-', 1);
        minus += digits;
        // linkto adds a reference before `minus` drops its own at the end of the block, so the
        // buffer survives with a count of 1.
        linkto(minus);
    } else {
        linkto(digits);
    }
}

str::str(char c, int n) : buffer(nullptr), start(0), end(0) {
    if (n < 1) return;
    buffer = get_cstring(n);
    std::memset(buffer->bytes(), c, static_cast<size_t>(n));
    end = n;
}

str::str(char a, char b) : buffer(nullptr), start(0), end(0) {
    const char t[2] = {a, b};
    append(t, 2);
}

str::str(char a, char b, char c) : buffer(nullptr), start(0), end(0) {
    const char t[3] = {a, b, c};
    append(t, 3);
}

str::str(char a, char b, char c, char d) : buffer(nullptr), start(0), end(0) {
    const char t[4] = {a, b, c, d};
    append(t, 4);
}

// ---- assignment and concatenation ----------------------------------------

str& str::operator=(const str& other) {
    // Both sides already hold a reference to the same buffer, so copying the range is enough. This
    // also covers self-assignment, where cleanup would empty `other` before linkto reads it.
    if (buffer == other.buffer) {
        start = other.start;
        end = other.end;
        return *this;
    }
    cleanup();
    linkto(other);
    return *this;
}

str& str::operator=(str&& other) noexcept {
    if (this != &other) {
        cleanup();
        buffer = other.buffer;
        start = other.start;
        end = other.end;
        other.allzero();
    }
    return *this;
}

str str::operator+(const str& other) const {
    const int a = length();
    const int b = other.length();
    if (a + b == 0) return str();
    str s;
    s.buffer = get_cstring(a + b);
    // The length tests keep memcpy from being given the null that data() returns for a string
    // without buffer.
    if (a) std::memcpy(s.buffer->bytes(), data(), static_cast<size_t>(a));
    if (b) std::memcpy(s.buffer->bytes() + a, other.data(), static_cast<size_t>(b));
    s.end = a + b;
    return s;
}

str& str::append(const char* p, int n) {
    if (n <= 0) return *this;
    if (buffer && !(buffer->count == 1 && end + n <= buffer->capacity)) {
        // The text moves to a new buffer. When the bytes to append lie in the
        // old one (appending the text, or a piece of it, to itself), keep the
        // old buffer alive until they are copied: released, it would go back
        // to its pool, whose free-list link overwrites its first bytes.
        const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(buffer->bytes());
        if (a >= b && a < b + static_cast<std::uintptr_t>(buffer->capacity)) {
            // `keep` raises the count, so touch must copy and p stays valid. A 40-byte text in a
            // 52-byte buffer appended to itself needs 80 bytes, moves to a 116-byte buffer and
            // reads its second 40 bytes from the old one.
            const str keep(*this);
            touch(n);
            std::memcpy(buffer->bytes() + end, p, static_cast<size_t>(n));
            end += n;
            return *this;
        }
    }
    touch(n);
    // When touch leaves the buffer in place, p may point into that same buffer.
    std::memmove(buffer->bytes() + end, p, static_cast<size_t>(n));
    end += n;
    return *this;
}

str& str::operator+=(const str& other) {
    if (other.is_empty()) return *this;
    return append(other.data(), other.length());
}

str& str::operator+=(char c) { return append(&c, 1); }

str& str::operator+=(const char* p) { return append(p, static_cast<int>(std::strlen(p))); }

// ---- comparison ------------------------------------------------------------

bool str::compare(const char* p, int n) const {
    if (length() != n) return false;
    return n == 0 || equal_nocase(data(), p, n);
}

bool str::operator==(const str& other) const { return compare(other.data(), other.length()); }

bool str::operator==(const char* p) const {
    return compare(p, p ? static_cast<int>(std::strlen(p)) : 0);
}

// Unlike compare, this looks at all n bytes, including those behind a NUL.
bool str::compare_sensitiv(const char* p, int n) const {
    if (length() != n) return false;
    return n == 0 || std::memcmp(data(), p, static_cast<size_t>(n)) == 0;
}

bool str::compare_sensitiv(const str& other) const {
    return compare_sensitiv(other.data(), other.length());
}

bool str::compare_sensitiv(const char* p) const {
    return compare_sensitiv(p, p ? static_cast<int>(std::strlen(p)) : 0);
}

namespace {
// Byte order of the comparisons: each byte taken as a signed 8-bit value.
bool less_bytes(const str& a, const str& b, bool folding) {
    const int n = a.length() < b.length() ? a.length() : b.length();
    for (int i = 0; i < n; i++) {
        int x = static_cast<unsigned char>(a[i]);
        int y = static_cast<unsigned char>(b[i]);
        if (folding) {
            // Folding to upper case fixes the place of the signs between the two letter ranges:
            // '_' (95) sorts after 'a', which becomes 65.
            x = fold(static_cast<unsigned char>(x));
            y = fold(static_cast<unsigned char>(y));
        }
        // The byte 0xE4 becomes -28 and so sorts before 'A' (65). Comparing unsigned values
        // instead would change the order of texts with bytes above 127.
        const int sx = static_cast<signed char>(x);
        const int sy = static_cast<signed char>(y);
        if (sx != sy) return sx < sy;
    }
    // When one text begins with the other, the shorter is less; equal texts give false.
    return a.length() < b.length();
}
}  // namespace

bool str::operator<(const str& other) const { return less_bytes(*this, other, true); }

bool str::less_sensitiv(const str& other) const { return less_bytes(*this, other, false); }

// ---- numbers ---------------------------------------------------------------

int str::value() const {
    const int n = length();
    int i = 0;
    while (i < n && is_blank((*this)[i])) i++;
    if (i < n && (*this)[i] == '+') i++;
    bool negative = false;
    if (i < n && (*this)[i] == '-') {
        negative = true;
        i++;
    }
    uint32_t v = 0;
    // Reading ends at the first byte that is not a digit, so "12ab" gives 12 and "ab" gives 0.
    // Unsigned arithmetic wraps on large numbers: "4294967295" gives -1.
    for (; i < n && (*this)[i] >= '0' && (*this)[i] <= '9'; i++) v = v * 10u + static_cast<uint32_t>((*this)[i] - '0');
    if (negative) v = 0u - v;
    return static_cast<int>(v);
}

unsigned str::uvalue() const {
    const int n = length();
    int i = 0;
    while (i < n && is_blank((*this)[i])) i++;
    if (i < n && (*this)[i] == '+') i++;
    uint32_t v = 0;
    // A minus is not a digit and is not skipped, so "-5" gives 0.
    for (; i < n && (*this)[i] >= '0' && (*this)[i] <= '9'; i++) v = v * 10u + static_cast<uint32_t>((*this)[i] - '0');
    return v;
}

bool str::value_overflows() const {
    const int n = length();
    int i = 0;
    while (i < n && is_blank((*this)[i])) i++;
    if (i < n && (*this)[i] == '+') i++;
    uint64_t v = 0;
    for (; i < n; i++) {
        const char c = (*this)[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Returning as soon as 32 bits are passed keeps v far from the 64-bit limit, however long
        // the text. The bound is that of uvalue: 4294967295 fits, 4294967296 does not.
        if (v > 4294967295ull) return true;
    }
    return false;
}

bool str::is_number() const {
    if (strip_whitespace(lws).is_empty()) return false;
    const int n = length();
    int i = 0;
    while (i < n && is_blank((*this)[i])) i++;
    if (i < n && (*this)[i] == '-') i++;
    while (i < n && (*this)[i] >= '0' && (*this)[i] <= '9') i++;
    while (i < n && is_blank((*this)[i])) i++;
    // Bytes left over make the result false: "12 " is accepted, "12a" is not.
    return i == n;
}

bool str::one_of(char c, const str& set) {
    for (int i = 0; i < set.length(); i++)
        if (set[i] == c) return true;
    return false;
}

// ---- characters ------------------------------------------------------------

const char* str::c_str() {
    if (is_empty()) return "";
    // The terminator goes one byte past the text and the length stays the same. In a shared buffer
    // that byte may belong to another string, such as the following line, so the buffer must be
    // private first. The pointer holds until this string is changed or destroyed.
    touch(1);
    buffer->bytes()[end] = 0;
    return buffer->bytes() + start;
}

void str::set_character(int i, char c) {
    if (i < 0) return;
    const int len = length();
    if (i >= len) {
        touch(i + 1 - len);
        end = start + i + 1;
    } else {
        // No room is needed here, but the buffer must be unshared, or the write below would show
        // in other strings.
        touch(0);
    }
    buffer->bytes()[start + i] = c;
}

str str::to_lower() const {
    str s(data(), length());
    // s is a fresh copy with a count of 1 and start 0, so its bytes can be written by plain index
    // without touch.
    for (int i = 0; i < s.length(); i++) s.buffer->bytes()[i] = lower(s[i]);
    return s;
}

str str::to_upper() const {
    str s(data(), length());
    for (int i = 0; i < s.length(); i++) s.buffer->bytes()[i] = static_cast<char>(fold(static_cast<unsigned char>(s[i])));
    return s;
}
