#include "app/address_lookup.h"

address_lookup lookup_address(dns_resolver& dns, const str& who, const str& name,
                              dns_resolver::callback_function callback, void* a, str& address) {
    address = str();
    // The resolver follows the aliases on its copy: the caller's name stays.
    str at = name;
    str answer;
    if (!dns.lookup(who, at, dns_resolver::type_a, callback, a, nullptr, answer)) return address_lookup::waiting;
    // One address a line; the first one serves.
    address = answer.get_field(0, str(" \r\n"));
    return address.is_empty() ? address_lookup::none : address_lookup::found;
}
