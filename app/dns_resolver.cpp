#include "app/dns_resolver.h"

#include "foundation/debug_log.h"

void dns_resolver::set_sender(sender_function fn, void* context) {
    sender = fn;
    sender_context = context;
}

void dns_resolver::receive(const str& packet, const str&, int) {
    debug_log(8, "dns_resolver: reply of %d bytes without a waiting request\n", packet.length());
}
