// A member that few records of a kind need, kept on the heap and made the
// first time it is written to: until then the record pays one pointer for
// it instead of the whole value. Lists that hold thousands of records (the
// pending packets, the calls) stay small when their members for the rare
// case (a request's routing state, a ringing call's last provisional answer,
// a transfer's subscription timer) are kept this way.
//
// It reads as a value: get() gives the default value (T's default
// construction) while none was made, and a copy copies the value, so a
// record that is copied keeps one of its own. A move moves the pointer.
#ifndef FOUNDATION_OUT_OF_LINE_H
#define FOUNDATION_OUT_OF_LINE_H

#include <cstddef>
#include <memory>

template <class T>
class out_of_line {
public:
    out_of_line() = default;
    out_of_line(const out_of_line& other) : value(copy_of(other)) {}
    out_of_line& operator=(const out_of_line& other) {
        if (this != &other) value = copy_of(other);
        return *this;
    }
    out_of_line(out_of_line&&) noexcept = default;
    out_of_line& operator=(out_of_line&&) noexcept = default;

    // Whether the value was made (written to) and not let go since.
    bool made() const { return value != nullptr; }
    // The value, or the default one while none was made.
    const T& get() const { return value ? *value : none(); }
    // The value to write to, made with its default now if there was none.
    T& edit() {
        if (!value) value = std::make_unique<T>();
        return *value;
    }
    // Lets the value go: get() gives the default again.
    void reset() { value.reset(); }
    // What the value takes on the heap beside the record: its own size while
    // it is made (not what its members hold in turn).
    size_t heap_bytes() const { return value ? sizeof(T) : 0; }

private:
    static std::unique_ptr<T> copy_of(const out_of_line& other) {
        return other.value ? std::make_unique<T>(*other.value) : nullptr;
    }
    static const T& none() {
        static const T default_value;
        return default_value;
    }

    std::unique_ptr<T> value;
};

#endif
