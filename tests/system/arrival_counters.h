// Counters of the datagrams that arrive in a test's network namespace,
// kept by the kernel (an nftables table of named counters on the input
// hook): each counts the packets matching an nftables expression, such as
// "ip daddr 127.69.0.1 udp dport != 5060", for the wire's view of a media
// stream (what reached the far end, what the far end sent back). The table
// goes with the object.
#ifndef TESTS_SYSTEM_ARRIVAL_COUNTERS_H
#define TESTS_SYSTEM_ARRIVAL_COUNTERS_H

#include <string>
#include <utility>
#include <vector>

#include "system/network_namespace.h"

namespace system_test {

class arrival_counters {
public:
    ~arrival_counters() {
        if (!netns.empty()) run_program({installed_program("nft"), "delete", "table", "inet", table}, nullptr, netns);
    }

    // One counter per name and match, in the namespace of that name; false
    // (and error()) when nft refuses them.
    bool open(const std::string& namespace_name, const std::vector<std::pair<std::string, std::string>>& counters) {
        std::string ruleset = "table inet " + table + " {\n";
        for (const auto& c : counters) ruleset += "  counter " + c.first + " { }\n";
        ruleset += "  chain arrivals {\n    type filter hook input priority 0; policy accept;\n";
        for (const auto& c : counters) ruleset += "    " + c.second + " counter name \"" + c.first + "\"\n";
        ruleset += "  }\n}\n";
        if (run_program({installed_program("nft"), "-f", "-"}, &error_, namespace_name, ruleset) != 0) return false;
        netns = namespace_name;
        return true;
    }

    // The packets counted so far; -1 when the counter cannot be read.
    long long packets(const std::string& name) const {
        std::string out;
        if (run_program({installed_program("nft"), "list", "counter", "inet", table, name}, &out, netns) != 0)
            return -1;
        const size_t at = out.find("packets ");
        return at == std::string::npos ? -1 : std::stoll(out.substr(at + 8));
    }

    const std::string& error() const { return error_; }

private:
    const std::string table = "arrivals";
    std::string netns;
    std::string error_;
};

}  // namespace system_test

#endif
