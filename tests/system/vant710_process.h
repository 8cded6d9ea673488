// The phone application as a child process of a system test: started on a
// free loopback port with its own scratch directory, stopped with SIGTERM.
// The process must die of that signal and nothing else, must write nothing
// to its console, and a sanitizer report (which the sanitizers write to files
// in the scratch directory) fails the test.
#ifndef TESTS_SYSTEM_VANT710_PROCESS_H
#define TESTS_SYSTEM_VANT710_PROCESS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/child_environment.h"
#include "system/lpcp_client.h"

#ifndef VANT710_PATH
#error "VANT710_PATH names the phone application under test"
#endif

namespace system_test {

class vant710_process {
public:
    // Extra sanitizer options (colon-separated) for this run.
    explicit vant710_process(std::string asan_extra = std::string()) : asan_options(std::move(asan_extra)) {}
    vant710_process(const vant710_process&) = delete;
    vant710_process& operator=(const vant710_process&) = delete;
    ~vant710_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        remove_scratch();
    }

    // Forks and executes the application; false (with a test failure) when
    // that cannot be done.
    bool start() {
        char pattern[] = "/tmp/vant710_system.XXXXXX";
        if (!mkdtemp(pattern)) {
            ADD_FAILURE() << "cannot make a scratch directory";
            return false;
        }
        scratch = pattern;
        mkdir((scratch + "/html").c_str(), 0700);
        port = free_port();
        if (port <= 0) {
            ADD_FAILURE() << "no free port";
            return false;
        }
        const std::string port_text = std::to_string(port);
        const std::string html = scratch + "/html/";
        std::string asan = "log_path=" + scratch + "/asan:detect_leaks=1";
        if (!asan_options.empty()) asan += ":" + asan_options;
        const std::string ubsan = "log_path=" + scratch + "/ubsan:print_stacktrace=1:halt_on_error=1";
        const std::string out_path = scratch + "/stdout";
        const std::string err_path = scratch + "/stderr";

        // Made before fork: the child only opens, duplicates and executes.
        const test_support::child_environment child_env({{"ASAN_OPTIONS", asan}, {"UBSAN_OPTIONS", ubsan}});
        const char* argv[] = {VANT710_PATH, "--html-dir", html.c_str(), "--server-port", port_text.c_str(), nullptr};
        pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return false;
        }
        if (pid == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0) _exit(127);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execve(VANT710_PATH, const_cast<char* const*>(argv), child_env.get());
            _exit(127);
        }
        return true;
    }

    // Still running (not exited, not killed).
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0) return true;
        if (r == pid) {
            pid = -1;
            end_status = status;
        }
        return false;
    }

    // Connects a daemon; the first connection waits for the listener.
    lpcp_client connect_daemon() {
        lpcp_client c;
        EXPECT_TRUE(c.connect_to(port)) << "vant710 does not accept on port " << port;
        return c;
    }

    // The resident set size in kB (from /proc), -1 when it cannot be read.
    long resident_kb() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }

    // Sends SIGTERM and checks how the process ended and what it left.
    void stop_and_check() {
        ASSERT_TRUE(running()) << "vant710 ended before it was stopped: " << describe(end_status) << "\n"
                               << reports();
        kill(pid, SIGTERM);
        const auto deadline = clock_type::now() + std::chrono::seconds(10);
        int status = 0;
        pid_t r = 0;
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
            FAIL() << "vant710 did not end on SIGTERM";
        }
        pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
            << "vant710 ended otherwise than by SIGTERM: " << describe(status) << "\n"
            << reports();
        EXPECT_EQ(reports(), "") << "sanitizer report or console output";
    }

    int port = -1;

private:
    static std::string describe(int status) {
        if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
        return "status " + std::to_string(status);
    }

    // Every non-empty file of the scratch directory (sanitizer logs, the
    // console) with its content.
    std::string reports() const {
        std::string out;
        DIR* d = opendir(scratch.c_str());
        if (!d) return out;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "html") continue;
            std::ifstream f(scratch + "/" + name);
            std::stringstream content;
            content << f.rdbuf();
            if (!content.str().empty()) out += "--- " + name + ":\n" + content.str() + "\n";
        }
        closedir(d);
        return out;
    }

    void remove_scratch() {
        if (scratch.empty()) return;
        if (DIR* d = opendir(scratch.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != ".." && name != "html") unlink((scratch + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir((scratch + "/html").c_str());
        rmdir(scratch.c_str());
    }

    std::string asan_options;
    std::string scratch;
    pid_t pid = -1;
    int end_status = 0;
};

}  // namespace system_test

#endif
