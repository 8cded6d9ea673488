// DER elements with every length checked before a byte is taken.
#include "security/der_reader.h"

bool der_reader::next(der_element& out) {
    if (failed_ || rest.length() < 2) return fail();
    const int tag = static_cast<unsigned char>(rest[0]);
    // High tag numbers take more bytes; certificates never use them.
    if ((tag & 0x1f) == 0x1f) return fail();
    int header = 2;
    long long length = static_cast<unsigned char>(rest[1]);
    if (length & 0x80) {
        const int count = static_cast<int>(length & 0x7f);
        // 0x80 is the indefinite form, which DER forbids; four length bytes
        // are far beyond any certificate.
        if (count == 0 || count > 4 || rest.length() < 2 + count) return fail();
        length = 0;
        for (int i = 0; i < count; i++) length = length << 8 | static_cast<unsigned char>(rest[2 + i]);
        header += count;
    }
    if (length > rest.length() - header) return fail();
    const int end = header + static_cast<int>(length);
    out.tag = tag;
    out.content = rest.substr(header, static_cast<int>(length));
    out.whole = rest.substr(0, end);
    rest = rest.substr(end, -1);
    return true;
}

bool der_reader::next(int tag, der_element& out) {
    if (!next(out)) return false;
    return out.tag == tag ? true : fail();
}

bool der_reader::next_if(int tag, der_element& out) {
    if (failed_ || rest.is_empty() || static_cast<unsigned char>(rest[0]) != tag) return false;
    return next(out);
}

der_reader der_reader::enter(const der_element& element) const {
    const bool too_deep = depth + 1 > max_depth;
    return der_reader(element.content, depth + 1, failed_ || too_deep);
}
