// The trace file of the web pages: lid and the phone application run in a
// namespace "phone" whose eth0 is joined by a veth pair to a namespace
// "peer", where curl is the browser. A page request with start_pcap starts
// the daemon's capture; "trace.pcap", downloaded while it runs, holds the
// web traffic and opens in tshark. Skipped without root, ip and nft, and
// when curl or tshark are missing.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "support/loopback.h"
#include "system/curl_client.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

TEST(WebTraceFile, TracePcapDownloadedWhileCapturingOpensInTshark) {
    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string tshark = installed_program("tshark");
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";

    network_namespace phone("phone"), peer("peer");
    ASSERT_TRUE(phone.ok() && peer.ok()) << phone.error() << peer.error();
    ASSERT_TRUE(connect_namespaces(phone, "eth0", "10.78.0.2/24", peer, "lan0", "10.78.0.1/24"))
        << phone.error() << peer.error();

    lid_process lid;
    ASSERT_TRUE(test_support::write_settings_log(lid.board(), {"dhcp:RW:off"}));
    const std::string html = lid.board() + "/html/";
    mkdir(html.c_str(), 0700);
    std::ofstream(html + "index.htm") << "<html><body>traced page</body></html>";
    const int application_port = free_port();
    const int http_port = free_port();
    ASSERT_GT(application_port, 0);
    const std::string wrapper = lid.board() + "/vant710.sh";
    {
        std::ofstream script(wrapper);
        script << "#!/bin/sh\nASAN_OPTIONS='log_path=" << lid.board() << "/asan' exec '" << VANT710_PATH
               << "' \"$@\" --html-dir '" << html << "' --server-port " << application_port << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    std::unique_ptr<recording_relay> relay;
    {
        // The relay's sockets and thread live in the phone's namespace.
        namespace_guard inside(phone);
        ASSERT_TRUE(inside.entered());
        relay = std::make_unique<recording_relay>(application_port,
                                                  settings_parm("http_port", std::to_string(http_port), 9001));
    }
    ASSERT_GT(relay->port, 0);
    lid.run_in_namespace(phone.name());
    ASSERT_TRUE(lid.start(wrapper, relay->port));

    namespace_guard inside(peer);
    ASSERT_TRUE(inside.entered());
    const std::string base = "http://10.78.0.2:" + std::to_string(http_port);
    bool up = false;
    for (int i = 0; i < 600 && !up; i++) {
        up = relay->injected() && curl(base + "/index.htm").status_line() == "HTTP/1.1 200 Ok";
        if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << lid.read("stderr");

    EXPECT_TRUE(curl(base + "/index.htm?start_pcap=1").has("traced page"));
    for (int i = 0; i < 3; i++) curl(base + "/index.htm");
    std::this_thread::sleep_for(300ms);
    const std::string trace = lid.board() + "/trace.pcap";
    const curl_reply download = curl(base + "/trace.pcap", {"-o", trace});
    EXPECT_EQ(download.status_line(), "HTTP/1.1 200 Ok") << download.output;
    EXPECT_TRUE(download.has("Content-Type: application/unknown"));
    curl(base + "/index.htm?stop_pcap=1");

    test_support::peer_program reader;
    ASSERT_TRUE(reader.start({tshark, "-r", trace, "-Y", "http"}, ""));
    EXPECT_EQ(reader.finish(20000), 0) << reader.output;
    EXPECT_NE(reader.output.find("GET /index.htm"), std::string::npos) << reader.output;

    bool started = false, stopped = false;
    for (const lpcp_message& m : relay->from_application()) {
        started |= m.is_request("PCAP START");
        stopped |= m.is_request("PCAP STOP");
    }
    EXPECT_TRUE(started && stopped);
    EXPECT_EQ(lid.sanitizer_reports(), "");
}

}  // namespace
