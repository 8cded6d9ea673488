// The one string type of both programs: a counted byte string that is a view
// (start and end index) on a shared, reference-counted buffer. Copies and
// pieces share the buffer; a member that writes unshares it first.
#ifndef FOUNDATION_STR_H
#define FOUNDATION_STR_H

#include <cstdint>

class str {
public:
    // Number of buffer classes kept by the pools.
    static constexpr int pool_class_count = 12;

    // Where a buffer came from, and so where it goes back to when its last
    // reference ends: a value below pool_class_count is the pool of that
    // class; the others are the heap (an exact copy or a buffer past the
    // largest class) or a static constant, which is never released.
    enum origin_kind : uint32_t {
        origin_exact = pool_class_count,
        origin_large,
        origin_static,
    };

    // The largest buffer there is (128 MiB less a byte): a request for more
    // fails as one the heap cannot meet.
    static constexpr int32_t max_capacity = (1 << 27) - 1;

    // The shared buffer: a header of 8 bytes followed directly by `capacity`
    // bytes. The header records where the buffer came from; a buffer goes
    // back only there, whatever its capacity. While a class buffer waits on
    // its pool's free list, the first bytes of its text area link it to the
    // next free buffer.
    struct reference {
        int32_t count;
        uint32_t origin : 4;
        int32_t capacity : 28;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    };

    // Storage for the static constants: never released, never written.
    struct static_text {
        reference head;
        char text[8];
    };

    // What the pools hold (for tests and diagnostics). Per class: the
    // buffers the pool has taken from the heap and not given back (those
    // handed out and those on its free list), and the length of its free
    // list. Then the heap buffers alive outside the pools.
    struct pool_class_figures {
        int32_t capacity;
        int32_t taken;
        int32_t free;
    };
    struct pool_figures {
        pool_class_figures classes[pool_class_count];
        int64_t exact_alive;  // exact copies
        int64_t large_alive;  // buffers past the largest class
        int64_t large_taken;  // buffers past the largest class ever taken
    };

    // ---- construction -------------------------------------------------
    constexpr str() : buffer(nullptr), start(0), end(0) {}
    str(const str& other);
    str(str&& other) noexcept;
    str(const char* p);
    str(const char* p, int n);
    str(int v, int min_digits);
    str(unsigned v, int min_digits);
    str(char c, int n);
    str(char a, char b);
    str(char a, char b, char c);
    str(char a, char b, char c, char d);
    ~str() { cleanup(); }

    // A view on one of the static buffers; used for the constants.
    constexpr str(static_text& s, int length) : buffer(&s.head), start(0), end(length) {}

    // ---- assignment and concatenation ---------------------------------
    str& operator=(const str& other);
    str& operator=(str&& other) noexcept;
    str operator+(const str& other) const;
    str& append(const char* p, int n);
    str& operator+=(const str& other);
    str& operator+=(char c);
    str& operator+=(const char* p);

    // ---- access ------------------------------------------------------
    int length() const { return end - start; }
    bool is_empty() const { return end == start; }
    // The bytes of the text; not NUL-terminated. Null for an empty string
    // without buffer.
    const char* data() const { return buffer ? buffer->bytes() + start : nullptr; }
    char operator[](int i) const { return buffer->bytes()[start + i]; }
    // Byte i, or 0 when i lies outside the text.
    char at(int i) const { return (i >= 0 && i < end - start) ? buffer->bytes()[start + i] : 0; }

    // ---- comparison --------------------------------------------------
    bool compare(const char* p, int n) const;
    bool operator==(const str& other) const;
    bool operator==(const char* p) const;
    bool operator!=(const str& other) const { return !(*this == other); }
    bool operator!=(const char* p) const { return !(*this == p); }
    bool compare_sensitiv(const char* p, int n) const;
    bool compare_sensitiv(const str& other) const;
    bool compare_sensitiv(const char* p) const;
    bool operator<(const str& other) const;
    bool operator>(const str& other) const { return other < *this; }
    bool less_sensitiv(const str& other) const;

    // ---- numbers -----------------------------------------------------
    int value() const;
    unsigned uvalue() const;
    bool value_overflows() const;
    bool is_number() const;
    static bool one_of(char c, const str& set);

    // ---- characters --------------------------------------------------
    const char* c_str();
    void set_character(int i, char c);
    str to_lower() const;
    str to_upper() const;

    // ---- parsing (str_parse.cpp) -------------------------------------
    int first_letter_of_line(int n, bool fold) const;
    int last_letter_of_line(int n, bool fold) const;
    bool has_line(int n, bool fold) const;
    str get_line(int n, bool fold) const;
    str cut_line(bool fold);
    str insert_line(const str& s, int n, bool fold) const;
    str delete_line(int n, bool fold) const;
    str replace_line(const str& s, int n, bool fold) const;

    str get_field(int n, const str& set) const;
    str get_rest(int n, const str& set) const;
    str get_field(int n, char c) const;
    str get_rest(int n, char c) const;

    str get_record(const str& name, char sep, const str& trim) const;
    str get_record(const str& name, const str& alt, char sep, const str& trim) const;
    str get_record_content(const str& name, char sep, const str& trim) const;
    str get_record_content(const str& name, const str& alt, char sep, const str& trim) const;
    str get_records(const str& name, char sep, const str& trim) const;
    str get_records(const str& name, const str& alt, char sep, const str& trim) const;
    str set_record_content(const str& name, const str& content, char sep, const str& spacing) const;
    str set_record_content(const str& name, const str& alt, const str& content, char sep,
                           const str& spacing) const;

    str substr(int pos, int len) const;
    int find(const str& s) const;
    str strip_whitespace(const str& set) const;

    // ---- storage -----------------------------------------------------
    void allzero() { buffer = nullptr; start = end = 0; }
    void cleanup();
    void linkto(const str& other);
    void touch(int n);
    static reference* get_cstring(int n);
    // A copy of the text in a buffer of exactly its length, outside the
    // pools: for a text kept long while many others are (a stored message),
    // where rounding up to the next class would cost up to half again.
    str exact_copy() const;
    // Gives a buffer whose count reached zero back to where it came from.
    static void release_cstring(reference* r);
    // The pools in one line: bytes held by the classes, then each class as
    // capacity/taken, then the number of buffers past the largest class
    // ever taken.
    static str pool_statistics();
    static pool_figures pool_state();
    // Gives the free class buffers back to the heap. Used at exit by the
    // sanitizer build; the pools keep working afterwards.
    static void release_pools();

    // The buffer this string refers to (for tests and diagnostics).
    const reference* storage() const { return buffer; }

    // ---- constants ---------------------------------------------------
    static const str empty;
    static const str lws;
    static const str crlf;
    static const str space;
    static const str newline;
    static const str tabtab;
    static const str tab;

private:
    str(reference* r, int s, int e) : buffer(r), start(s), end(e) {}
    // A view on this string's buffer from position a to b of the text.
    str view(int a, int b) const;
    friend class str_parser;

    reference* buffer;
    int32_t start;
    int32_t end;
};

#endif
