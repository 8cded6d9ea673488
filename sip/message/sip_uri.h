// One SIP URI, kept as text and split into its parts only when a part is
// first asked for. Printing returns the text unchanged until a part has been
// changed; after a change it rebuilds the text, writing every byte outside the
// character class of its part as a %XX escape.
#ifndef SIP_MESSAGE_SIP_URI_H
#define SIP_MESSAGE_SIP_URI_H

#include "foundation/header_field.h"
#include "foundation/str.h"

class sip_uri {
public:
    // Empty text and parts, nothing to split.
    sip_uri() = default;
    // The text is stored; it is split at the first access to a part.
    explicit sip_uri(const str& uri_text);
    // A URI made of parts; the next print builds its text.
    sip_uri(const str& scheme, const str& user, const str& host, const str& port);

    // A new text; the parts are replaced at the next split.
    void assign(const str& uri_text);
    // Splits the text when that has not been done since the last assign.
    // Callers that write scheme, user, password, host or port directly call
    // this first and set `modified` to 1 afterwards.
    void parse();

    // The value of the first parameter (or header) of that name, case
    // ignored; empty when there is none.
    str get_param(const str& name);
    bool has_param(const str& name);
    str get_header(const str& name);
    // Gives every parameter (or header) of that name the value, or appends
    // one when there is none; the next print rebuilds the text.
    void set_param(const str& name, const str& value);
    void set_header(const str& name, const str& value);

    // Empties the text and every part.
    void clear();
    // The text; rebuilt from the parts when a part was changed.
    str print();
    bool empty();

    // URI equality after RFC 3261, 19.1.4: scheme, host and port equal
    // ignoring case, user and password equal exactly, parameters present in
    // both equal ignoring case, user, ttl, method and maddr present in both
    // or in neither, and the same headers with equal values.
    bool operator==(const sip_uri& other) const;
    bool operator!=(const sip_uri& other) const { return !(*this == other); }

    str text;
    int needs_parse = 0;
    int modified = 0;
    str scheme;    // without the ':'
    str user;      // %XX escapes resolved
    str password;  // %XX escapes resolved
    str host;      // as written; an IPv6 reference keeps its brackets
    str port;      // the digits as written
    list_header_field params;   // ';' parameters in text order, decoded
    list_header_field headers;  // '?' headers in text order, decoded

private:
    void do_parse();
};

#endif
