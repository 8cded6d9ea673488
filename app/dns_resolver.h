#ifndef APP_DNS_RESOLVER_H
#define APP_DNS_RESOLVER_H

#include "foundation/list.h"
#include "foundation/str.h"

// Asynchronous name lookups of a phone with a cache, through the daemon's
// DNSR tunnel.
class dns_resolver {
public:
    typedef void (*sender_function)(void* context, const str& server, const str& packet);
    typedef void (*callback_function)(void* a, void* b);

    void set_sender(sender_function fn, void* context);
    void receive(const str& packet, const str& host, int port);

    int cache_entries() const { return cache_count; }
    int waiting_requests() const { return request_count; }

private:
    sender_function sender = nullptr;
    void* sender_context = nullptr;
    int cache_count = 0;
    int request_count = 0;
};

#endif
