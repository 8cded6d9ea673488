// The real daemon and phone in a namespace "lan" behind a router namespace
// that joins it to a namespace "wan".
#ifndef TESTS_SYSTEM_ROUTED_PHONE_H
#define TESTS_SYSTEM_ROUTED_PHONE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"
#include "system/syslog_collector.h"
#include "system/test_requests.h"

namespace system_test {

// Joins "lan" (the phone at `phone_address`) through `router` to "wan" (a
// host at `wan_host`): /24 networks on both sides, the router forwards, the
// LAN's default route and the WAN's route back to the LAN lead through it.
inline void connect_through_router(network_namespace& lan, network_namespace& router, network_namespace& wan,
                                   const std::string& phone_address, const std::string& router_lan,
                                   const std::string& router_public, const std::string& wan_host,
                                   const std::string& lan_network) {
    ASSERT_TRUE(lan.ok() && router.ok() && wan.ok()) << lan.error() << router.error() << wan.error();
    ASSERT_TRUE(connect_namespaces(lan, "eth0", phone_address + "/24", router, "lan0", router_lan + "/24"))
        << lan.error() << router.error();
    ASSERT_TRUE(connect_namespaces(router, "wan0", router_public + "/24", wan, "eth0", wan_host + "/24"))
        << router.error() << wan.error();
    ASSERT_TRUE(lan.add_route("default", router_lan)) << lan.error();
    ASSERT_TRUE(wan.add_route(lan_network, router_public)) << wan.error();
    ASSERT_TRUE(router.enable_forwarding()) << router.error();
}

// Starts the daemon in `lan` with the phone behind a recording relay made
// inside `lan` (so the test process itself stays outside), on the flash the
// board holds: a restart of both programs when they ran before. The phone
// logs everything to the collector at 127.0.0.1 of `lan`, and gets
// `settings` after that; the application's command line ends with
// `application_extra`.
inline void run_phone_in(network_namespace& lan, lid_process& lid, std::unique_ptr<recording_relay>& relay,
                         const std::string& settings, const std::string& application_extra = "") {
    int application_port = -1;
    {
        namespace_guard inside(lan);
        ASSERT_TRUE(inside.entered());
        application_port = free_port();
        ASSERT_GT(application_port, 0);
        relay = std::make_unique<recording_relay>(
            application_port,
            settings_parm("syslog_server", "127.0.0.1", 9001) + settings_parm("log_level", "7", 9002) + settings);
    }
    ASSERT_GT(relay->port, 0);
    const std::string wrapper = lid.application_wrapper(application_port, true, application_extra);
    ASSERT_FALSE(wrapper.empty());
    lid.run_in_namespace(lan.name());
    ASSERT_TRUE(lid.start(wrapper, relay->port));
}

// The same on a flash written first: "dhcp:RW:off" and then the records of
// `flash` ("name:RW:value"; the last record of a name counts); the syslog
// collector's port is opened in `lan`.
inline void start_phone_in(network_namespace& lan, lid_process& lid, syslog_listener& syslog,
                           std::unique_ptr<recording_relay>& relay, const std::string& settings,
                           const std::vector<std::string>& flash = {}, const std::string& application_extra = "") {
    {
        namespace_guard inside(lan);
        ASSERT_TRUE(inside.entered());
        ASSERT_TRUE(syslog.open_port("127.0.0.1"));
    }
    // The test gives eth0 its address: the daemon asks no DHCP server.
    std::vector<std::string> records = {"dhcp:RW:off"};
    records.insert(records.end(), flash.begin(), flash.end());
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), records));
    run_phone_in(lan, lid, relay, settings, application_extra);
}

// The daemon is still running and neither program's sanitizer complained.
inline void expect_clean_run(lid_process& lid) {
    using namespace std::chrono_literals;
    lid.expect_running_clean();
}

}  // namespace system_test

#endif
