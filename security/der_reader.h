// A bounded reader of DER (the encoding of X.509 certificates): it walks the
// elements of one level, checks every length against the element that
// encloses it and refuses indefinite lengths, tags of more than one byte and
// nesting deeper than a fixed bound. Once a read fails the reader stays
// failed, so a caller can read a whole structure and check once.
#ifndef SECURITY_DER_READER_H
#define SECURITY_DER_READER_H

#include "foundation/str.h"

// Tags of the elements that certificates use.
namespace der_tag {
const int boolean = 0x01;
const int integer = 0x02;
const int bit_string = 0x03;
const int octet_string = 0x04;
const int null = 0x05;
const int object_id = 0x06;
const int utc_time = 0x17;
const int generalized_time = 0x18;
const int sequence = 0x30;
const int set = 0x31;
// Context-specific constructed [n].
inline int context(int n) { return 0xa0 | n; }
}  // namespace der_tag

struct der_element {
    int tag = -1;
    str content;  // the content octets
    str whole;    // tag, length and content
};

class der_reader {
public:
    // The deepest nesting a certificate needs, with room to spare.
    static const int max_depth = 10;

    explicit der_reader(const str& bytes) : rest(bytes), depth(0), failed_(false) {}

    // Reads the next element of this level; false (and failed for good)
    // when there is none or its length does not fit.
    bool next(der_element& out);
    // The same, and the element must carry `tag`.
    bool next(int tag, der_element& out);
    // Reads the next element only when it carries `tag`; false, without
    // failing, when the level ends or another tag comes.
    bool next_if(int tag, der_element& out);
    // A reader of the element's content one level deeper; a failed reader
    // beyond the depth bound.
    der_reader enter(const der_element& element) const;

    bool at_end() const { return rest.is_empty(); }
    bool failed() const { return failed_; }
    // True when nothing failed and the level was read to its end.
    bool done() const { return !failed_ && rest.is_empty(); }

private:
    der_reader(const str& bytes, int d, bool f) : rest(bytes), depth(d), failed_(f) {}
    bool fail() {
        failed_ = true;
        return false;
    }

    str rest;
    int depth;
    bool failed_;
};

#endif
