// chronyd as the time server of a system test: in the foreground on a UDP
// port, serving its own clock at stratum 8 to the clients it allows,
// without touching the system's clock; inside a network namespace when one
// is given.
#ifndef TESTS_SYSTEM_CHRONY_PEER_H
#define TESTS_SYSTEM_CHRONY_PEER_H

#include <fstream>
#include <string>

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
        }
        return process.start(netns, {program, "-d", "-x", "-f", conf}, directory + "/chronyd.log");
    }

    int port = -1;

private:
    namespace_program process;
};

}  // namespace system_test

#endif
