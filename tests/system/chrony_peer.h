// chronyd as the time server of a system test: in the foreground on a UDP
// port (of every address, or of one), serving its own clock at stratum 8 to
// the clients it allows, without touching the system's clock; inside a
// network namespace when one is given.
#ifndef TESTS_SYSTEM_CHRONY_PEER_H
#define TESTS_SYSTEM_CHRONY_PEER_H

#include <fstream>
#include <string>
#include <vector>

#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace system_test {

inline std::string chronyd_path() { return program_path({"/usr/sbin/chronyd", "/sbin/chronyd", "/usr/bin/chronyd"}); }

class chrony_server {
public:
    // Serves on `udp_port` the clients of `allow` (an address or a network),
    // with its files in `directory`; `netns` names the namespace, empty for
    // the test's own.
    bool start(const std::string& program, const std::string& directory, int udp_port, const std::string& allow,
               const std::string& netns = std::string()) {
        port = udp_port;
        if (port <= 0) return false;
        const std::string conf = directory + "/chrony.conf";
        {
            std::ofstream f(conf);
            f << "port " << port << "\ncmdport 0\nlocal stratum 8\nallow " << allow << "\n"
              << "pidfile " << directory << "/chronyd.pid\ndriftfile " << directory << "/chrony.drift\n";
            if (!bind_address.empty()) f << "bindaddress " << bind_address << "\n";
        }
        return process.start(netns, {program, "-d", "-x", "-f", conf}, directory + "/chronyd.log");
    }

    // Ends the server: from now on nothing answers on its port.
    void stop() { process.stop(); }

    int port = -1;
    // The one address served, set before start; empty for all of them, so
    // that two servers may share a port on addresses of their own.
    std::string bind_address;

private:
    namespace_program process;
};

// The remotes of the phone's time requests through the relay, in order.
inline std::vector<std::string> ntp_request_remotes(recording_relay& relay) {
    std::vector<std::string> out;
    for (const lpcp_message& m : relay.from_application())
        if (m.is_request("TUNNEL UDP PDU") && m.header("Name") == "NTP") out.push_back(m.header("Remote"));
    return out;
}

}  // namespace system_test

#endif
