// A plain (name, value) pair of texts: the headers of a message, the
// parameters of an address or URI, and the entries of parameter lists such as
// those of an HTTP Digest authorization header.
#ifndef FOUNDATION_HEADER_FIELD_H
#define FOUNDATION_HEADER_FIELD_H

#include "foundation/list.h"
#include "foundation/str.h"

class header_field {
public:
    header_field() = default;
    header_field(const str& name, const str& value);

    str name;
    str value;
};

using list_header_field = generic_list<header_field>;
using elem_header_field = list_elem<header_field>;

#endif
