// The address of a server given by name, for the clients of the phone's
// resolver that send to one host (the time server, the syslog server, the
// update host). A client looks the name up each time it needs the address
// and has none it may still use: a lookup that failed (a silent DNS server,
// a query pushed out of the full waiting list) leaves nothing behind but
// the resolver's negative entry, which bounds how often the name is asked
// for, and the client's next try looks it up again.
#ifndef APP_ADDRESS_LOOKUP_H
#define APP_ADDRESS_LOOKUP_H

#include "app/dns_resolver.h"
#include "foundation/str.h"

enum class address_lookup {
    found,    // `address` holds the first address of the answer
    none,     // the name does not resolve (now): `address` is empty
    waiting,  // the callback runs once the lookup is over; look again then
};

// Looks the A records of `name` up for `who` (the tag of the resolver's log
// lines), following its cached aliases. The callback runs with `a` only
// when the answer is `waiting`.
address_lookup lookup_address(dns_resolver& dns, const str& who, const str& name,
                              dns_resolver::callback_function callback, void* a, str& address);

#endif
