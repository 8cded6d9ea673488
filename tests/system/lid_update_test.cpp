// The firmware update at start-up: the real lid on a simulated board, in a
// network namespace of its own, fetches an image packed by
// scripts/pack_firmware.py from real servers (tftpd-hpa, Python's
// http.server, nginx as a forward proxy) or from a TFTP or HTTP peer that the
// test plays itself where the peer must misbehave. What counts is what a user
// and the board see: the display's texts (the board's display.log), the
// partitions' bytes, the settings log and the daemon's restart (exit status
// 75). Waits of seconds on lid's side (TFTP's retransmissions, HTTP's idle
// time) pass by the board's "clock" command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/flash_images.h"
#include "system/file_servers.h"
#include "system/lid_process.h"

#if !defined(PACK_FIRMWARE_PATH) || !defined(BOARD_SETTINGS_PATH)
#error "PACK_FIRMWARE_PATH and BOARD_SETTINGS_PATH name the image packing and board settings tools"
#endif

namespace {

using namespace system_test;
using namespace std::chrono_literals;

constexpr int kib = 1024;
// The partitions an update may write: number and size on the simulated board.
constexpr int partition_sizes[6] = {256 * kib, 64 * kib, 1024 * kib, 2048 * kib, 64 * kib, 4096 * kib};
constexpr int written_partitions[] = {0, 2, 3, 5};
// The settings copy's area at the end of the ramdisk partition.
constexpr int spare_area = 128 * kib;
constexpr int reboot_status = 75;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

// ---- UDP and TCP peers played by the test, in the namespace -----------------

int loopback_socket(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback_address(port);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> receive(int fd, std::chrono::milliseconds within, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    char buffer[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return std::nullopt;
    if (from) *from = sender;
    return std::string(buffer, static_cast<size_t>(n));
}

bool send_to(int fd, const std::string& bytes, const sockaddr_in& to) {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

std::string tftp_word(int n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }
std::string tftp_data(int block, const std::string& data) { return tftp_word(3) + tftp_word(block) + data; }

// ---- the board with lid ------------------------------------------------------

class LidUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = network_namespace_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns = std::make_unique<network_namespace>("upd");
        ASSERT_TRUE(ns->ok()) << ns->error();
        ASSERT_TRUE(add_lan_address(*ns)) << ns->error();
        ASSERT_FALSE(lid.board().empty());
        served = lid.board() + "/served";
        ASSERT_EQ(mkdir(served.c_str(), 0700), 0);
        lid.run_in_namespace(ns->name());
        lid.set_environment("LID_TEST_HOOKS", "1");
        // The partitions hold an older firmware, so that a write shows and
        // an untouched partition is told from an erased one.
        for (int n : written_partitions) {
            old_flash[n] = random_bytes(static_cast<size_t>(partition_sizes[n]), 100u + static_cast<unsigned>(n));
            ASSERT_TRUE(test_support::write_binary(partition_path(n), old_flash[n]));
        }
    }

    std::string partition_path(int n) { return lid.board() + "/mtd" + std::to_string(n); }
    std::string partition(int n) { return test_support::read_binary(partition_path(n)); }

    // The settings log lid starts with: a static address, no DHCP, and the
    // update's settings.
    void settings(const std::vector<std::string>& update) {
        std::vector<std::string> texts = {"dhcp:RW:off", "ip_adr:RW:127.0.0.1", "netmask:RW:255.0.0.0"};
        texts.insert(texts.end(), update.begin(), update.end());
        ASSERT_TRUE(test_support::write_settings_log(lid.board(), texts));
    }

    // Packs an image into the served folder with the packing tool: parts
    // are {kind, data}; `options` are the tool's options.
    void pack(const std::string& name, const std::vector<std::pair<std::string, std::string>>& parts,
              const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {"python3", PACK_FIRMWARE_PATH, "-o", served + "/" + name};
        argv.insert(argv.end(), options.begin(), options.end());
        for (size_t i = 0; i < parts.size(); i++) {
            const std::string file = lid.board() + "/part" + std::to_string(i);
            ASSERT_TRUE(test_support::write_binary(file, parts[i].second));
            argv.push_back(parts[i].first + "=" + file);
        }
        std::string output;
        ASSERT_EQ(run_program(argv, &output), 0) << output;
    }

    void start() { ASSERT_TRUE(lid.start("/bin/true", 1)); }

    // A socket of a peer that the test plays, on 127.0.0.1 of the namespace
    // (port 0: any), closed when the test ends; -1 on failure.
    int peer_socket(int type, int port) {
        namespace_guard inside(*ns);
        const int fd = loopback_socket(type, port);
        if (fd >= 0) peer_sockets.push_back(fd);
        return fd;
    }

    void TearDown() override {
        for (int fd : peer_sockets) close(fd);
    }

    // The test plays the TFTP server of an automatic update of image.bin:
    // its port 69 and a transfer port; lid is started and its read request
    // taken, which tells the client's address.
    void start_tftp_fetch(int& server, int& transfer, sockaddr_in& client) {
        server = peer_socket(SOCK_DGRAM, 69);
        transfer = peer_socket(SOCK_DGRAM, 0);
        ASSERT_GE(server, 0);
        ASSERT_GE(transfer, 0);
        settings({"update_policy:RW:auto_update", "firmware:RW:tftp://127.0.0.1/image.bin",
                  "update_host_f:RW:127.0.0.1"});
        start();
        ASSERT_TRUE(receive(server, 30s, &client)) << display_log();
    }

    // The test plays the HTTP server of an automatic update of fw.bin on
    // port 8080: lid is started and its connection taken (-1 when none
    // comes).
    int start_http_fetch() {
        const int listener = peer_socket(SOCK_STREAM, 8080);
        if (listener < 0) return -1;
        settings({"update_policy:RW:auto_update", "firmware:RW:http://127.0.0.1:8080/fw.bin",
                  "update_host_f:RW:127.0.0.1:8080"});
        start();
        const int connection = accept_within(listener, 30s);
        if (connection >= 0) peer_sockets.push_back(connection);
        return connection;
    }

    // The display's texts so far, one line per change ("|line 0|line 1|").
    std::string display_log() const { return lid.read("display.log"); }

    // Waits until `done` holds. A download shows its progress on the
    // display block by block, and takes as long as the machine's load makes
    // it: the wait goes on while the display changes, and gives up once the
    // display has stood still for `quiet` (or after four minutes in all,
    // within the test's own time limit, so that a download that never ends
    // fails here, with the display's log).
    template <typename Done>
    bool before_the_display_stands_still(Done done, std::chrono::milliseconds quiet) {
        const auto cap = clock_type::now() + 4min;
        size_t seen = display_log().size();
        for (auto deadline = clock_type::now() + quiet;;) {
            if (done()) return true;
            if (clock_type::now() > deadline || clock_type::now() > cap) return false;
            std::this_thread::sleep_for(20ms);
            const size_t now = display_log().size();
            if (now != seen) deadline = clock_type::now() + quiet;
            seen = now;
        }
    }

    bool display_shows(const std::string& text, std::chrono::milliseconds quiet = 30s) {
        return before_the_display_stands_still([&] { return display_log().find(text) != std::string::npos; }, quiet);
    }

    // Waits for the text on the display, then presses the key.
    void answer(const std::string& text, const std::string& key) {
        ASSERT_TRUE(display_shows(text)) << display_log() << lid.read("calls.log");
        EXPECT_EQ(lid.control("key " + key), "ok");
    }

    // lid restarts the board, at the latest a minute after its display last
    // changed.
    void expect_restart() {
        std::optional<int> status;
        before_the_display_stands_still([&] { return (status = lid.exit_status(0ms)).has_value(); }, 60s);
        ASSERT_TRUE(status.has_value()) << display_log();
        EXPECT_EQ(*status, reboot_status) << lid.read("stderr");
        EXPECT_EQ(lid.sanitizer_reports(), "");
    }

    // An attempt that wrote nothing: the board restarts all the same, and
    // the server setting is forgotten.
    void expect_failed_attempt() {
        expect_restart();
        expect_flash_unchanged();
        EXPECT_TRUE(update_host_cleared());
    }

    void expect_flash_unchanged() {
        for (int n : written_partitions) EXPECT_TRUE(partition(n) == old_flash[n]) << "mtd" << n << " changed";
    }

    // The partition begins with the data; what follows it is erased.
    void expect_written(int n, const std::string& data) {
        const std::string now = partition(n);
        ASSERT_EQ(now.size(), static_cast<size_t>(partition_sizes[n]));
        EXPECT_TRUE(now.compare(0, data.size(), data) == 0) << "mtd" << n << " does not hold the part";
        EXPECT_EQ(now.find_first_not_of('\xFF', data.size()), std::string::npos) << "mtd" << n << " after the part";
    }

    std::vector<std::string> log_records() {
        return test_support::settings_log_texts(test_support::read_binary(lid.board() + "/mtd4"));
    }

    bool update_host_cleared() {
        const std::vector<std::string> records = log_records();
        return !records.empty() && records.back() == "update_host_f:R:";
    }

    // Starts lid again after its restart, with a fake application: the
    // settings it registers.
    std::map<std::string, std::string> restart_and_register() {
        std::unique_ptr<fake_application> application;
        {
            namespace_guard inside(*ns);
            application = std::make_unique<fake_application>();
        }
        std::map<std::string, std::string> out;
        if (!application->listening() || !lid.start("/bin/true", application->port)) return out;
        auto connection = application->accept(60s);
        if (!connection) return out;
        for (const lpcp_message& m : connection->until(is_request("SETTINGS END"), 20s))
            if (m.is_request("SETTINGS PARM")) out[m.header("Name")] = m.body;
        lid.stop();
        return out;
    }

    std::unique_ptr<network_namespace> ns;
    lid_process lid;
    std::string served;
    std::map<int, std::string> old_flash;
    std::vector<int> peer_sockets;
};

// ---- a whole update ----------------------------------------------------------

TEST_F(LidUpdate, TftpImageFillingTheRamdiskIsWrittenAndTheSettingsStopUsingItsTail) {
    tftp_server tftp;
    START_FILE_SERVER(tftp, *ns, served, lid.board() + "/tftpd.log");
    const std::string kernel = random_bytes(100 * kib, 1);
    const std::string ramdisk = random_bytes(static_cast<size_t>(partition_sizes[3]), 2);  // to the last byte
    const std::string applications = random_bytes(300 * kib + 3, 3);
    pack("image.bin", {{"kernel", kernel}, {"ramdisk", ramdisk}, {"applications", applications}});
    settings({"update_policy:RW:auto_update", "firmware:RW:tftp://192.0.2.7/image.bin",
              "update_host_f:RW:127.0.0.1:2000"});
    start();
    expect_restart();

    expect_written(2, kernel);
    expect_written(3, ramdisk);
    expect_written(5, applications);
    EXPECT_TRUE(partition(0) == old_flash[0]) << "the boot loader is not in the image";
    const std::string texts = display_log();
    for (const char* text : {"|Check update", "|Erasing linux ...", "|DON'T TURN OFF THE POWER", "|Writing linux:",
                             "|Update: 0%", "|Erasing ramdisk ...", "|Writing ramdisk:", "|Update: 99%",
                             "|Erasing applications...", "|Writing applications:", "|Update Successful",
                             "|Restarting..."})
        EXPECT_NE(texts.find(text), std::string::npos) << text << "\n" << texts;
    EXPECT_LT(texts.find("|Writing linux:"), texts.find("|Writing ramdisk:"));
    EXPECT_LT(texts.find("|Writing ramdisk:"), texts.find("|Writing applications:"));
    EXPECT_TRUE(update_host_cleared());

    // Started again: no second update, the settings are there, and the
    // ramdisk's last bytes (where the settings keep a spare copy while their
    // log is rewritten) still hold the image.
    const auto registered = restart_and_register();
    ASSERT_FALSE(registered.empty()) << lid.read("stderr");
    EXPECT_EQ(registered.count("update_host_f"), 1u);
    EXPECT_EQ(registered.at("update_host_f"), "");
    EXPECT_EQ(registered.at("firmware"), "tftp://192.0.2.7/image.bin");
    EXPECT_TRUE(partition(3) == ramdisk) << "the settings wrote into the ramdisk's image";
    EXPECT_NE(lid.read("calls.log").find("the spare area of /dev/mtd3 holds other data"), std::string::npos);
    const std::string again = display_log();
    EXPECT_EQ(again.find("|Erasing", again.find("|Restarting...")), std::string::npos) << again;
}

TEST_F(LidUpdate, HttpImageLeavingTheRamdiskTailIsWrittenAndTheSettingsKeepTheirCopyThere) {
    http_file_server http;
    START_FILE_SERVER(http, *ns, 8080, served, lid.board() + "/http.log");
    const std::string kernel = random_bytes(200 * kib + 1, 4);
    const std::string ramdisk = random_bytes(600 * kib, 5);
    pack("fw.bin", {{"ramdisk", ramdisk}, {"kernel", kernel}});
    settings({"update_policy:RW:auto_update", "firmware:RW:http://127.0.0.1:8080/fw.bin",
              "update_host_f:RW:127.0.0.1:8080"});
    start();
    expect_restart();

    expect_written(3, ramdisk);
    expect_written(2, kernel);
    EXPECT_TRUE(partition(5) == old_flash[5]);
    const std::string texts = display_log();
    for (const char* text : {"|Connect server:         |127.0.0.1:8080", "|Loading file:", "|Erasing ramdisk ...",
                             "|Writing ramdisk:", "|Update Successful       |Restarting..."})
        EXPECT_NE(texts.find(text), std::string::npos) << text << "\n" << texts;
    EXPECT_TRUE(update_host_cleared());

    const auto registered = restart_and_register();
    ASSERT_FALSE(registered.empty()) << lid.read("stderr");
    EXPECT_EQ(registered.at("update_host_f"), "");
    // The tail was erased with the partition: the settings' copy is back.
    const std::string now = partition(3);
    EXPECT_TRUE(now.compare(0, ramdisk.size(), ramdisk) == 0);
    EXPECT_EQ(now.compare(now.size() - spare_area, 16, "lid settings cp1"), 0);
}

TEST_F(LidUpdate, HttpThroughAForwardProxy) {
    http_file_server http;
    nginx_forward_proxy proxy;
    START_FILE_SERVER(http, *ns, 80, served, lid.board() + "/http.log");
    START_FILE_SERVER(proxy, *ns, 8889, lid.board());
    const std::string applications = random_bytes(700 * kib, 6);
    pack("image.bin", {{"applications", applications}});
    // The server setting names a host that does not exist: only the proxy
    // can bring the file. The update's settings are added as a person would
    // add them to a board.
    settings({});
    std::string output;
    ASSERT_EQ(run_program({"python3", BOARD_SETTINGS_PATH, lid.board(), "update_policy=auto_update",
                           "firmware=http://127.0.0.1/image.bin", "update_host_f=192.0.2.1",
                           "http_proxy=127.0.0.1:8889"},
                          &output),
              0)
        << output;
    start();
    expect_restart();
    expect_written(5, applications);
    EXPECT_NE(display_log().find("|Connect server:         |127.0.0.1:8889"), std::string::npos);
    EXPECT_NE(lid.read("nginx-access.log").find("\"GET /image.bin HTTP/1.1\" 200"), std::string::npos)
        << lid.read("nginx-access.log");
    EXPECT_TRUE(update_host_cleared());
}

TEST_F(LidUpdate, BootLoaderImageGoesToItsPartitionBeforeAnyFirmware) {
    http_file_server http;
    START_FILE_SERVER(http, *ns, 8080, served, lid.board() + "/http.log");
    const std::string loader = random_bytes(256 * kib, 13);  // the whole partition
    pack("boot.bin", {{"bootloader", loader}});
    pack("fw.bin", {{"kernel", random_bytes(5000, 14)}});
    settings({"update_policy:RW:auto_update", "bootloader:RW:http://127.0.0.1:8080/boot.bin",
              "update_host_b:RW:127.0.0.1:8080", "firmware:RW:http://127.0.0.1:8080/fw.bin",
              "update_host_f:RW:127.0.0.1:8080"});
    start();
    expect_restart();
    expect_written(0, loader);
    EXPECT_TRUE(partition(2) == old_flash[2]) << "the firmware waits for the next start";
    const std::string texts = display_log();
    EXPECT_NE(texts.find("|Erasing bootloader...   |DON'T TURN OFF THE POWER"), std::string::npos) << texts;
    EXPECT_NE(texts.find("|Writing bootloader:     |Update: 0%"), std::string::npos) << texts;
    const std::vector<std::string> records = log_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "update_host_b:R:");
}

// ---- images that must not be written ---------------------------------------

struct bad_image {
    const char* name;
    const char* kind;  // of the last part, after a good kernel part
    size_t size;       // of its data
    std::vector<std::string> options;
    const char* text;  // what the display says
};

void PrintTo(const bad_image& c, std::ostream* os) { *os << c.name; }

class LidUpdateBadImage : public LidUpdate, public ::testing::WithParamInterface<bad_image> {};

TEST_P(LidUpdateBadImage, IsRefusedWithItsTextAndNothingIsErased) {
    const bad_image& c = GetParam();
    tftp_server tftp;
    START_FILE_SERVER(tftp, *ns, served, lid.board() + "/tftpd.log");
    pack("image.bin", {{"kernel", random_bytes(64 * kib, 7)}, {c.kind, random_bytes(c.size, 8)}}, c.options);
    settings({"update_policy:RW:auto_update", "firmware:RW:tftp://127.0.0.1/image.bin", "update_host_f:RW:127.0.0.1"});
    start();
    answer(c.text, "5");
    ASSERT_TRUE(display_shows("|Canceled ..."));
    expect_restart();
    expect_flash_unchanged();
    EXPECT_EQ(display_log().find("|Erasing"), std::string::npos);
    EXPECT_EQ(display_log().find("|Update Successful"), std::string::npos);
    EXPECT_TRUE(update_host_cleared());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LidUpdateBadImage,
    ::testing::Values(
        bad_image{"WrongSum", "applications", 5000, {"--bad-sum"}, "|  CRC error - aborted.  |     Press any key"},
        bad_image{"LengthPastTheImage", "ramdisk", 5000, {"--length", "5004"}, "|wrong image - aborted   |"},
        bad_image{"LengthPastThePartition", "kernel", 1024 * kib + 4, {}, "|wrong image - aborted   |"},
        bad_image{"UnknownType", "7", 5000, {}, "|wrong image - aborted.  |    press any key"},
        bad_image{"BootLoaderInFirmware", "bootloader", 5000, {}, "|wrong image - aborted.  |"},
        bad_image{"LastPartTooShort", "applications", 1000, {}, "|wrong image - aborted   |    Press any key"}),
    [](const ::testing::TestParamInfo<bad_image>& info) { return std::string(info.param.name); });

// ---- TFTP peers that misbehave ----------------------------------------------

TEST_F(LidUpdate, TftpServerThatStopsAnsweringGetsSixRequestsFiveSecondsApart) {
    const int server = peer_socket(SOCK_DGRAM, 69);
    ASSERT_GE(server, 0);
    settings({"update_policy:RW:auto_update", "firmware:RW:tftp://10.0.0.2/cfg/image.bin",
              "update_host_f:RW:127.0.0.1:2000"});
    start();
    std::vector<int> ports;
    for (int request = 1; request <= 6; request++) {
        sockaddr_in from{};
        const auto packet = receive(server, request == 1 ? 30s : 10s, &from);
        ASSERT_TRUE(packet) << "request " << request << "\n" << display_log();
        EXPECT_EQ(*packet, tftp_word(1) + "cfg/image.bin" + std::string(1, '\0') + "octet" + std::string(1, '\0'));
        ports.push_back(ntohs(from.sin_port));
        // Without the clock moved, nothing more comes.
        if (request == 1) {
            EXPECT_FALSE(receive(server, 300ms));
        }
        EXPECT_EQ(lid.control("clock skip 5000"), "ok");
    }
    EXPECT_EQ(ports, std::vector<int>(6, 4901)) << "the first download's local port";
    ASSERT_TRUE(display_shows("|Download failed")) << display_log();
    expect_restart();
    EXPECT_FALSE(receive(server, 0ms)) << "a seventh request";
    expect_flash_unchanged();
    EXPECT_TRUE(update_host_cleared());
}

TEST_F(LidUpdate, TftpServerThatStopsAfterTheFirstBlockGetsSixAcknowledgementsAndTheStartGoesOn) {
    int server = -1, transfer = -1;
    sockaddr_in client{};
    start_tftp_fetch(server, transfer, client);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(send_to(transfer, tftp_data(1, std::string(512, 'A')), client));
    // The server says no more: each 5 s the acknowledgement of block 1 goes
    // again, six times in all, and then the download fails.
    for (int sent = 1; sent <= 6; sent++) {
        const auto ack = receive(transfer, 10s);
        ASSERT_TRUE(ack) << "acknowledgement " << sent << "\n" << display_log();
        EXPECT_EQ(*ack, tftp_word(4) + tftp_word(1));
        if (sent == 1) {
            EXPECT_FALSE(receive(transfer, 300ms)) << "sent again before its time";
        }
        EXPECT_TRUE(lid.skip_clock(5000));
    }
    ASSERT_TRUE(display_shows("|Download failed")) << display_log();
    expect_failed_attempt();
    EXPECT_FALSE(receive(transfer, 0ms)) << "a seventh acknowledgement";
    EXPECT_FALSE(receive(server, 0ms)) << "a second request";
}

TEST_F(LidUpdate, TftpDatagramFromAnotherPortIsAnsweredWithAnErrorAndIgnored) {
    const std::string applications = random_bytes(5000, 9);
    pack("image.bin", {{"applications", applications}});
    const std::string image = test_support::read_binary(served + "/image.bin");
    const int server = peer_socket(SOCK_DGRAM, 69);
    const int transfer = peer_socket(SOCK_DGRAM, 0);
    const int stranger = peer_socket(SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    ASSERT_GE(transfer, 0);
    ASSERT_GE(stranger, 0);
    settings({"update_policy:RW:auto_update", "firmware:RW:tftp://127.0.0.1/image.bin", "update_host_f:RW:127.0.0.1"});
    start();
    sockaddr_in client{};
    ASSERT_TRUE(receive(server, 30s, &client)) << display_log();

    const int blocks = static_cast<int>(image.size() / 512) + 1;
    for (int block = 1; block <= blocks; block++) {
        const std::string data = image.substr(static_cast<size_t>(block - 1) * 512, 512);
        if (block == 2) {
            // A short block 2 from another port would end the transfer with
            // the wrong bytes.
            ASSERT_TRUE(send_to(stranger, tftp_data(2, std::string(100, 'X')), client));
            const auto error = receive(stranger, 10s);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->substr(0, 4), tftp_word(5) + tftp_word(5)) << "unknown transfer ID";
        }
        ASSERT_TRUE(send_to(transfer, tftp_data(block, data), client));
        const auto ack = receive(transfer, 10s);
        ASSERT_TRUE(ack) << "block " << block;
        EXPECT_EQ(*ack, tftp_word(4) + tftp_word(block));
    }
    expect_restart();
    expect_written(5, applications);
    EXPECT_FALSE(receive(stranger, 0ms)) << "more than the one error packet";
}

// A server that sends each block just before the sixth acknowledgement of
// the last one would run out never lets the transfer fail on silence; it
// falls behind the pace, and the transfer ends with an error packet.
TEST_F(LidUpdate, TftpServerThatAnswersEachRepeatedAcknowledgementJustInTimeIsLeft) {
    int server = -1, transfer = -1;
    sockaddr_in client{};
    start_tftp_fetch(server, transfer, client);
    if (HasFatalFailure()) return;
    std::string error;
    for (int block = 1; block <= 4 && error.empty(); block++) {
        ASSERT_TRUE(send_to(transfer, tftp_data(block, std::string(512, 'A')), client));
        // The acknowledgement, and five repeats five seconds apart.
        for (int sent = 1; sent <= 6 && error.empty(); sent++) {
            if (sent > 1) lid.skip_clock(5000);  // fails once lid has gone on
            const auto packet = receive(transfer, 10s);
            ASSERT_TRUE(packet) << "block " << block << ", acknowledgement " << sent << "\n" << display_log();
            if (packet->compare(0, 2, tftp_word(5)) == 0)
                error = *packet;
            else
                EXPECT_EQ(*packet, tftp_word(4) + tftp_word(block));
        }
    }
    EXPECT_EQ(error.substr(0, 4), tftp_word(5) + tftp_word(0)) << "no error packet";
    ASSERT_TRUE(display_shows("|Download failed")) << display_log();
    expect_failed_attempt();
    EXPECT_NE(lid.read("calls.log").find("tftp: the server sends less than"), std::string::npos);
}

TEST_F(LidUpdate, CancelDuringATftpDownloadWritesNothing) {
    pack("image.bin", {{"applications", random_bytes(5000, 10)}});
    const std::string image = test_support::read_binary(served + "/image.bin");
    int server = -1, transfer = -1;
    sockaddr_in client{};
    start_tftp_fetch(server, transfer, client);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(send_to(transfer, tftp_data(1, image.substr(0, 512)), client));
    ASSERT_TRUE(receive(transfer, 10s));
    ASSERT_TRUE(display_shows("|512 ")) << "the bytes received";
    EXPECT_EQ(lid.control("key CANCEL"), "ok");
    ASSERT_TRUE(display_shows("|Canceled ...")) << display_log();
    expect_failed_attempt();
}

// ---- HTTP peers that do not bring the file ----------------------------------

TEST_F(LidUpdate, HttpServerThatNeverAnswersIsLeftAfterTwentySeconds) {
    const int listener = peer_socket(SOCK_STREAM, 8080);
    ASSERT_GE(listener, 0);
    settings({"update_policy:RW:auto_update", "firmware:RW:http://10.0.0.2:8080/fw/image.bin",
              "update_host_f:RW:127.0.0.1:8080", "dns_domain:RW:"});
    start();
    const int connection = accept_within(listener, 30s);
    ASSERT_GE(connection, 0) << display_log();
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto more = receive(connection, 10s);
        ASSERT_TRUE(more && !more->empty()) << request;
        request += *more;
    }
    EXPECT_EQ(request,
              "GET /fw/image.bin HTTP/1.1\r\n"
              "User-Agent: Mozilla/4.0 (compatible; drux lid 3445)\r\n"
              "Host: 10.0.0.2\r\n"
              "Referer: http://127.0.0.1/025AC3000001\r\n"
              "Connection: Close\r\n"
              "Accept: */*\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(display_log().find("|Download failed"), std::string::npos) << "gave up early";
    EXPECT_EQ(lid.control("clock skip 20000"), "ok");
    ASSERT_TRUE(display_shows("|Download failed")) << display_log();
    expect_failed_attempt();
    close(connection);
}

// A server that sends a byte every 15 seconds keeps the silence timer from
// running out; it falls behind the pace and the fetch fails as a broken one
// does.
TEST_F(LidUpdate, HttpServerThatDripsIsLeft) {
    const int connection = start_http_fetch();
    ASSERT_GE(connection, 0) << display_log();
    std::string sent = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    ASSERT_EQ(send(connection, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // True once lid shows that it has taken in what was sent; false once
    // it has given up (or after ten seconds).
    const auto taken = [&] {
        const std::string shown = "|Loading file:           |" + std::to_string(sent.size()) + " ";
        for (const auto deadline = clock_type::now() + 10s; clock_type::now() < deadline;) {
            const std::string texts = display_log();
            if (texts.find("|Download failed") != std::string::npos) return false;
            if (texts.find(shown) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    for (int drip = 0; drip < 6 && taken(); drip++) {
        lid.skip_clock(15000);  // fails once lid has gone on
        sent += 'x';
        send(connection, "x", 1, MSG_NOSIGNAL);
    }
    ASSERT_TRUE(display_shows("|Download failed", 5s)) << display_log();
    expect_failed_attempt();
    EXPECT_NE(lid.read("calls.log").find("http: the server sends less than"), std::string::npos);
}

TEST_F(LidUpdate, CancelWhileAnHttpServerSendsWritesNothing) {
    const int connection = start_http_fetch();
    ASSERT_GE(connection, 0) << display_log();
    // Half of an image: the header and some of the body.
    const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'x');
    ASSERT_EQ(send(connection, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    ASSERT_TRUE(display_shows("|Loading file:           |" + std::to_string(part.size()))) << display_log();
    // Another key does not end the fetch; CANCEL does.
    EXPECT_EQ(lid.control("key 5"), "ok");
    EXPECT_EQ(lid.control("key CANCEL"), "ok");
    ASSERT_TRUE(display_shows("|Canceled ...")) << display_log();
    expect_failed_attempt();
}

TEST_F(LidUpdate, HttpNotFoundShowsTheAddressAndWaitsForAKey) {
    http_file_server http;
    START_FILE_SERVER(http, *ns, 8080, served, lid.board() + "/http.log");
    settings({"update_policy:RW:auto_update", "firmware:RW:http://127.0.0.1:8080/missing.bin",
              "update_host_f:RW:127.0.0.1:8080"});
    start();
    answer("|Not found: http://127.0.|0.1:8080/missing.bin    |", "5");
    expect_failed_attempt();
}

TEST_F(LidUpdate, HttpRedirectIsNotFollowed) {
    http_file_server http;
    START_FILE_SERVER(http, *ns, 8080, served, lid.board() + "/http.log");
    ASSERT_EQ(mkdir((served + "/fw").c_str(), 0700), 0);
    pack("fw/index.html", {{"applications", random_bytes(5000, 11)}});
    // The folder without its "/" is answered with 301 and a Location.
    settings({"update_policy:RW:auto_update", "firmware:RW:http://127.0.0.1:8080/fw",
              "update_host_f:RW:127.0.0.1:8080"});
    start();
    ASSERT_TRUE(display_shows("|Download failed")) << display_log();
    expect_restart();
    expect_flash_unchanged();
    EXPECT_NE(lid.read("calls.log").find("update: the server answered 301"), std::string::npos);
}

// Partitions that report no size give the image no bound: it is not asked
// for at all, since a body without end would grow until memory runs out.
TEST_F(LidUpdate, WithoutPartitionSizesNoImageIsAskedFor) {
    const int listener = peer_socket(SOCK_STREAM, 8080);
    ASSERT_GE(listener, 0);
    settings({"firmware:RW:http://127.0.0.1:8080/fw.bin", "update_host_f:RW:127.0.0.1:8080"});
    start();
    ASSERT_TRUE(display_shows("|Update new firmware?    |   Press Ok or ESC")) << display_log();
    for (const int n : {2, 3, 5}) ASSERT_EQ(std::remove(partition_path(n).c_str()), 0) << n;
    EXPECT_EQ(lid.control("key ENTER"), "ok");
    ASSERT_TRUE(display_shows("|Download failed")) << display_log();
    expect_restart();
    EXPECT_LT(accept_within(listener, 0ms), 0) << "the image was asked for";
    EXPECT_TRUE(update_host_cleared());
    EXPECT_NE(lid.read("calls.log").find("no flash partition of the image reports its size"), std::string::npos);
}

// ---- the prompt, and flash that fails ----------------------------------------

struct flash_fault {
    const char* name;
    const char* command;  // run on mtd5 while the prompt waits
    const char* undo;
};

void PrintTo(const flash_fault& c, std::ostream* os) { *os << c.name; }

class LidUpdateFlashFault : public LidUpdate, public ::testing::WithParamInterface<flash_fault> {
protected:
    void TearDown() override {
        if (!undo.empty()) run_program({"sh", "-c", undo});
        LidUpdate::TearDown();
    }
    std::string undo;
};

TEST_P(LidUpdateFlashFault, FailsTheUpdateWithAnErrorAndNoSuccess) {
    const flash_fault& c = GetParam();
    tftp_server tftp;
    START_FILE_SERVER(tftp, *ns, served, lid.board() + "/tftpd.log");
    pack("image.bin", {{"applications", random_bytes(20000, 12)}});
    settings({"firmware:RW:tftp://127.0.0.1/image.bin", "update_host_f:RW:127.0.0.1"});
    start();
    ASSERT_TRUE(display_shows("|Update new firmware?    |   Press Ok or ESC")) << display_log();
    const std::string mtd5 = partition_path(5);
    undo = std::string(c.undo) + " '" + mtd5 + "'";
    std::string output;
    if (run_program({"sh", "-c", std::string(c.command) + " '" + mtd5 + "'"}, &output) != 0) {
        lid.stop();
        GTEST_SKIP() << c.command << ": " << output;
    }
    EXPECT_EQ(lid.control("key ENTER"), "ok");
    ASSERT_TRUE(display_shows("|Loading ..."));
    answer("|Flash error - aborted.  |     Press any key", "5");
    ASSERT_TRUE(display_shows("|Canceled ..."));
    expect_restart();
    EXPECT_EQ(display_log().find("|Update Successful"), std::string::npos);
    EXPECT_TRUE(update_host_cleared());
}

INSTANTIATE_TEST_SUITE_P(Cases, LidUpdateFlashFault,
                         ::testing::Values(
                             // The partition cannot be opened for writing: no erase.
                             flash_fault{"EraseFails", "chattr +i", "chattr -i"},
                             // Writes vanish: what was written does not read back.
                             flash_fault{"WriteDoesNotReadBack",
                                         "f() { mv \"$1\" \"$1.saved\" && ln -s /dev/null \"$1\"; }; f",
                                         "f() { rm -f \"$1\" && mv \"$1.saved\" \"$1\"; }; f"}),
                         [](const ::testing::TestParamInfo<flash_fault>& info) { return std::string(info.param.name); });

// The prompt declined with CANCEL, or left without a key for 300 seconds.
struct declined_prompt {
    const char* name;
    const char* control;  // the board command that answers the prompt
    bool other_key_first;  // a key that leaves the question open comes first
};

void PrintTo(const declined_prompt& c, std::ostream* os) { *os << c.name; }

class LidUpdateDeclined : public LidUpdate, public ::testing::WithParamInterface<declined_prompt> {};

TEST_P(LidUpdateDeclined, LeavesEverythingForTheNextStart) {
    settings({"firmware:RW:tftp://127.0.0.1/image.bin", "update_host_f:RW:127.0.0.1"});
    start();
    const std::string prompt = "|Update new firmware?    |   Press Ok or ESC";
    ASSERT_TRUE(display_shows(prompt)) << display_log();
    if (GetParam().other_key_first) {
        EXPECT_EQ(lid.control("key 5"), "ok");
    }
    EXPECT_EQ(lid.control(GetParam().control), "ok");
    // The check ends with a dark display, and the daemon goes on.
    const std::string dark = "|" + std::string(24, ' ') + "|" + std::string(24, ' ') + "|";
    const auto deadline = clock_type::now() + 30s;
    std::string texts;
    while (clock_type::now() < deadline) {
        texts = display_log();
        if (texts.find(dark, texts.find(prompt)) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(texts.find(dark, texts.find(prompt)), std::string::npos) << texts;
    EXPECT_EQ(texts.find("|Loading ..."), std::string::npos);
    lid.stop();
    expect_flash_unchanged();
    for (const std::string& record : log_records()) EXPECT_NE(record, "update_host_f:R:");
}

INSTANTIATE_TEST_SUITE_P(Cases, LidUpdateDeclined,
                         ::testing::Values(declined_prompt{"Cancel", "key CANCEL", true},
                                           declined_prompt{"NoKeyFor300Seconds", "clock skip 300000", false}),
                         [](const ::testing::TestParamInfo<declined_prompt>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
