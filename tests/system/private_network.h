// A network of its own for a suite of system tests: a network namespace
// that the calling thread enters for as long as the object lives. The
// sockets the thread makes meanwhile, and the threads and programs it
// starts, live in it; lid joins it through lid_process::run_in_namespace.
// Inside there is loopback alone, all of 127.0.0.0/8, and no port that
// another process of the machine holds: a test may bind fixed ports (5060
// on an address of its own) without meeting a program, or a test running
// beside it, that holds the same port on the wildcard address.
//
// Typical use, first member of a suite's environment:
//     std::unique_ptr<private_network> network;
//     bool start() {
//         const std::string why = private_network::unavailable();
//         if (!why.empty()) return skip(why);
//         network = std::make_unique<private_network>("via");
//         if (!network->entered()) return fail(network->error());
//         lid.run_in_namespace(network->name());
//         ...
#ifndef TESTS_SYSTEM_PRIVATE_NETWORK_H
#define TESTS_SYSTEM_PRIVATE_NETWORK_H

#include <memory>
#include <string>

#include "system/network_namespace.h"

namespace system_test {

class private_network {
public:
    explicit private_network(const std::string& role) : ns(role) {
        if (ns.ok()) inside = std::make_unique<namespace_guard>(ns);
    }

    // Why such a network cannot be made here (no root, no ip); empty when
    // it can.
    static std::string unavailable() { return network_namespace_unavailable(); }

    // True when the calling thread is in the namespace.
    bool entered() const { return inside && inside->entered(); }
    const std::string& name() const { return ns.name(); }
    // What failed when it was not entered.
    std::string error() const {
        return ns.ok() ? "cannot enter the network namespace " + ns.name() : ns.error();
    }
    // Adds an nftables ruleset inside; false when nft refused it.
    bool apply_ruleset(const std::string& ruleset) { return ns.apply_ruleset(ruleset); }
    // The rules in place (with their counters), for failure messages.
    std::string ruleset() { return ns.ruleset(); }

private:
    network_namespace ns;
    // Left before the namespace is removed.
    std::unique_ptr<namespace_guard> inside;
};

}  // namespace system_test

#endif
