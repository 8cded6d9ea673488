// One name-address or address value of a SIP header (From, To, each Contact,
// Route and Record-Route entry): display name, URI, tag and the other
// parameters, split from the text and written back in header form.
#ifndef SIP_MESSAGE_SIP_ADDRESS_H
#define SIP_MESSAGE_SIP_ADDRESS_H

#include "foundation/header_field.h"
#include "foundation/list.h"
#include "foundation/str.h"

class sip_address {
public:
    sip_address() = default;
    // A constructed address, then parse(value).
    explicit sip_address(const str& value);

    // Splits a header value. An empty value empties the address. Otherwise
    // text, display, URI and name_addr are replaced; the parameters are
    // added to those already held, and a tag in the value replaces the tag.
    void parse(const str& value);
    // The name-address form: "display" <uri>;name=value...;tag=... The
    // display name is written as a quoted string, and a parameter value that
    // is neither a token nor an IPv6 reference in quotes, so that the value
    // reads back as it was.
    str print() const;
    // The form of From and To lines: the bare URI with its parameters when
    // the value was bare and the URI needs no angle brackets, else print().
    str print_value() const;
    // Rebuilds `text` from the fields: empty without URI, the URI alone
    // without display name, parameters and tag, print() otherwise.
    void update_text();
    void remove_tag();
    // A parameter named "tag" (any case) sets the tag; any other is appended,
    // also when a parameter of that name is already there.
    void add_param(const str& name, const str& value);
    // The value of the first parameter of that name (case ignored); empty
    // when there is none. The tag is not found this way.
    str get_param(const str& name) const;
    // Empties text, display, URI, tag and parameters; name_addr stays.
    void clear();

    str text;     // the value as parsed, or as last rebuilt by update_text
    str display;  // without quotes, backslash escapes resolved
    str uri;      // the text inside '<' and '>', or the bare address
    str tag;
    list_header_field params;  // every other parameter, in text order
    int name_addr = 1;         // 0 when the value was written as a bare address
};

using list_sip_address = generic_list<sip_address>;
using elem_sip_address = list_elem<sip_address>;

// Splits a header value into display name, URI and parameter text. Returns 1
// when the value is in name-address form (a non-empty quoted display name,
// or a '<'), else 0.
int split_name_addr(const str& value, str& display, str& uri, str& params);

// Appends one address per comma-separated item of the value (a comma inside
// double quotes does not split). The first empty item ends the list.
void parse_address_list(list_sip_address& list, const str& value);

#endif
