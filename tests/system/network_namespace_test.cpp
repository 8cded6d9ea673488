// The network-namespace helper of the system tests: two namespaces joined by
// a veth pair carry a datagram between sockets that the test made inside
// them; an nftables ruleset in one of them stops it; a program started in a
// namespace sees only that namespace's interfaces; namespaces go with their
// objects, and one left behind by a process that is gone is swept away.
#include "system/network_namespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"

namespace {

using namespace system_test;

bool namespace_exists(const std::string& name) { return access(("/run/netns/" + name).c_str(), F_OK) == 0; }

// True when the process is in the named namespace.
bool inside_namespace(pid_t pid, const std::string& name) {
    struct stat process {};
    struct stat ns {};
    return stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &process) == 0 &&
           stat(("/run/netns/" + name).c_str(), &ns) == 0 && process.st_ino == ns.st_ino &&
           process.st_dev == ns.st_dev;
}

// A UDP socket bound to address:port in whatever namespace the thread is in.
int bound_udp(const char* address, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_to(int fd, const char* address, int port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(text.size());
}

std::string receive(int fd, int within_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, within_ms) <= 0) return std::string();
    char buffer[512];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(NetworkNamespace, CarriesDatagramsBetweenNamespacesUntilARulesetDropsThem) {
    // A namespace named as a crashed process would have left it.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string leftover = "vtst-" + std::to_string(gone) + "-0-leftover";
    const bool root = geteuid() == 0 && !installed_program("ip").empty();
    if (root) run_program({installed_program("ip"), "netns", "add", leftover});

    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    EXPECT_FALSE(namespace_exists(leftover)) << "the leftover of a process that is gone is removed";

    std::string names[2];
    pid_t sleeper = -1;
    {
        network_namespace a("a");
        network_namespace b("b");
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_TRUE(b.ok()) << b.error();
        EXPECT_NE(a.name(), b.name());
        names[0] = a.name();
        names[1] = b.name();
        ASSERT_TRUE(connect_namespaces(a, "veth0", "10.200.0.1/24", b, "veth0", "10.200.0.2/24"))
            << a.error() << b.error();

        int in_a = -1;
        int in_b = -1;
        {
            namespace_guard inside(a);
            ASSERT_TRUE(inside.entered());
            in_a = bound_udp("10.200.0.1", 40000);
        }
        {
            namespace_guard inside(b);
            ASSERT_TRUE(inside.entered());
            in_b = bound_udp("10.200.0.2", 40000);
        }
        // Back outside: the address belongs to neither this namespace nor
        // any other of the test's.
        EXPECT_LT(bound_udp("10.200.0.1", 40000), 0);
        ASSERT_GE(in_a, 0);
        ASSERT_GE(in_b, 0);

        ASSERT_TRUE(send_to(in_a, "10.200.0.2", 40000, "first"));
        EXPECT_EQ(receive(in_b, 5000), "first");

        ASSERT_TRUE(b.apply_ruleset("table ip filter {\n chain input { type filter hook input priority 0;\n"
                                    "  udp dport 40000 drop\n }\n}\n"))
            << b.error();
        ASSERT_TRUE(send_to(in_a, "10.200.0.2", 40000, "second"));
        EXPECT_EQ(receive(in_b, 300), "");
        ASSERT_TRUE(b.replace_ruleset("")) << b.error();
        ASSERT_TRUE(send_to(in_a, "10.200.0.2", 40000, "third"));
        EXPECT_EQ(receive(in_b, 5000), "third");
        close(in_a);
        close(in_b);

        // A program started inside sees the namespace's own interfaces.
        char log_path[] = "/tmp/netns_test.XXXXXX";
        const int log_fd = mkstemp(log_path);
        ASSERT_GE(log_fd, 0);
        close(log_fd);
        {
            namespace_program show(b, {installed_program("ip"), "-o", "addr", "show"}, log_path);
            for (int i = 0; i < 100 && show.running(); i++) usleep(20000);
        }
        std::stringstream text;
        text << std::ifstream(log_path).rdbuf();
        unlink(log_path);
        EXPECT_NE(text.str().find("10.200.0.2/24"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find("10.200.0.1/24"), std::string::npos) << text.str();

        // A program that nobody stops is ended with its namespace.
        sleeper = fork();
        if (sleeper == 0) {
            if (enter_network_namespace(a.name())) execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(sleeper, 0);
        for (int i = 0; i < 100 && !inside_namespace(sleeper, a.name()); i++) usleep(20000);
        EXPECT_TRUE(inside_namespace(sleeper, a.name()));
    }
    EXPECT_FALSE(namespace_exists(names[0]));
    EXPECT_FALSE(namespace_exists(names[1]));
    EXPECT_NE(kill(sleeper, 0), 0) << "the program inside was ended";
}

TEST(NetworkNamespace, AFailingStepReportsTheCommandAndItsOutput) {
    const std::string unavailable = network_namespace_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    network_namespace ns("errors");
    ASSERT_TRUE(ns.ok()) << ns.error();
    EXPECT_FALSE(ns.apply_ruleset("this is no ruleset\n"));
    EXPECT_FALSE(ns.ok());
    EXPECT_NE(ns.error().find("nft"), std::string::npos) << ns.error();
    EXPECT_NE(ns.error().find(ns.name()), std::string::npos) << ns.error();
}

}  // namespace
