// sipp as a peer of a system test: a scenario written to a file and run to
// its end, over UDP ("u1") or TCP ("t1"), from an address of the test.
#ifndef TESTS_SYSTEM_SIPP_PEER_H
#define TESTS_SYSTEM_SIPP_PEER_H

#include <fstream>
#include <string>
#include <vector>

#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace system_test {

// The sipp program; empty when it is not installed (Debian package
// sip-tester).
inline std::string sipp_path() { return program_path({"/usr/bin/sipp", "/usr/local/bin/sipp"}); }

// A scenario that sends one request and expects the response with that
// status. The request line, headers and body are given with sipp's
// keywords ([remote_ip], [local_port], [branch], [call_id] ...); every line
// ends in CR LF on the wire.
inline std::string one_request_scenario(const std::string& request, int status) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"one request\">\n"
           "  <send>\n    <![CDATA[\n" + request + "\n    ]]>\n  </send>\n"
           "  <recv response=\"" + std::to_string(status) + "\"/>\n</scenario>\n";
}

// Runs sipp as a client of `target` ("host:port") with the scenario text,
// once, bound to `local_address`, within 15 s. The Call-ID ([call_id])
// begins with `name` and "-". The exit status (0: the scenario ran through);
// its messages are in `directory`/sipp_<name>.log.
inline int run_sipp_client(const std::string& directory, const std::string& name, const std::string& scenario,
                           const std::string& target, const std::string& local_address, const std::string& transport,
                           std::string* output = nullptr) {
    const std::string file = directory + "/" + name + ".xml";
    {
        std::ofstream out(file);
        out << scenario;
    }
    return run_program({sipp_path(), "-sf", file, target, "-i", local_address, "-p", "0", "-t", transport, "-m", "1",
                        "-nostdin", "-timeout", "10s", "-timeout_error", "-cid_str", name + "-%u-%p@%s", "-trace_msg", "-message_file",
                        directory + "/sipp_" + name + ".log"},
                       output, std::string(), std::string(), std::chrono::seconds(15));
}

}  // namespace system_test

#endif
