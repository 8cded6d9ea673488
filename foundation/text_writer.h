// Collects output in a small buffer and hands it to the result string in
// pieces, so that long texts are not grown one byte at a time.
#ifndef FOUNDATION_TEXT_WRITER_H
#define FOUNDATION_TEXT_WRITER_H

#include <cstring>

#include "foundation/str.h"

class text_writer {
public:
    void put(char c) {
        if (used == sizeof pending) flush();
        pending[used++] = c;
    }
    void put(const char* p, int n) {
        if (n > static_cast<int>(sizeof pending) - used) {
            flush();
            out.append(p, n);
            return;
        }
        std::memcpy(pending + used, p, static_cast<size_t>(n));
        used += n;
    }
    void put(const char* p) { put(p, static_cast<int>(std::strlen(p))); }
    str result() {
        flush();
        return out;
    }

private:
    void flush() {
        out.append(pending, used);
        used = 0;
    }

    str out;
    char pending[512];
    int used = 0;
};

#endif
