// Privileged calls of the daemon as the board records them, the simulated
// reboot, and where the application is started from.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board/board_fixture.h"

namespace {

using calls_test = board_fixture;

// Checks that calls which would change the host are written to calls.log or net.log in the
// fixture's temporary directory and otherwise have no effect. The recording calls run in the test
// process itself. The reboot call ends its process, so it runs in a forked child that passes a
// process number back through a pipe and leaves its log line in the shared directory. The last
// test covers how one program path is replaced, by an environment variable or by a neighbour of
// the running binary.
TEST_F(calls_test, privileged_calls_are_recorded_not_done) {
    timeval before {};
    gettimeofday(&before, nullptr);
    // The 250 microseconds must be logged padded to six digits, as .000250; without the padding
    // they would read as a quarter of a second.
    timeval far_future {4000000000LL, 250};
    EXPECT_EQ(board_settimeofday(&far_future), 0);
    timeval after {};
    gettimeofday(&after, nullptr);
    EXPECT_LT(after.tv_sec, 4000000000LL);  // the host's clock is untouched
    EXPECT_EQ(board_nice(-20), 0);
    // The line break has to come out as '?', because log_lines splits at line breaks and one call
    // must stay one entry.
    board_log_call("ioctl SIOCSIFADDR eth0\n2nd line");
    board_set_interface("eth0.7", "192.0.2.10", "255.255.255.0", "192.0.2.1");
    board_set_interface("eth0", "0.0.0.0", "255.255.255.255", "0.0.0.0");
    EXPECT_EQ(log_lines("calls.log"), (std::vector<std::string>{"settimeofday 4000000000.000250 (not applied)",
                                                                "nice -20", "ioctl SIOCSIFADDR eth0?2nd line"}));
    EXPECT_EQ(log_lines("net.log"),
              (std::vector<std::string>{
                  "interface eth0.7 address 192.0.2.10 netmask 255.255.255.0 gateway 192.0.2.1",
                  "interface eth0 address 0.0.0.0 netmask 255.255.255.255 gateway 0.0.0.0"}));
}

TEST_F(calls_test, log_lines_carry_a_time_stamp) {
    board_nice(0);
    const std::string line = read_file("calls.log");
    ASSERT_GE(line.size(), 24u);
    // YYYY-MM-DD HH:MM:SS.mmm
    for (size_t i : {4u, 7u}) EXPECT_EQ(line[i], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line.substr(24), "nice 0\n");
}

// The reboot call, and the restart after the application's QUIT (which on
// the device follows the daemon's end with status 1).
TEST_F(calls_test, reboot_ends_the_process_and_what_it_started_with_the_reboot_status) {
    // The fast style forks without starting the binary again, so the child keeps the board opened
    // by SetUp and the pipe made below.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct restart_case {
        bool after_quit;
        const char* logged;
    };
    for (const restart_case& c : {restart_case{false, "reboot 0x1234567"},
                                  restart_case{true, "quit: the system restarts the board"}}) {
        SCOPED_TRACE(c.logged);
        // Both cases log into the same directory and each expects exactly one line, so the line of
        // the case before has to go.
        std::remove(path("calls.log").c_str());
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        EXPECT_EXIT(
            {
                // The daemon's application: a child that would run on.
                const pid_t application = fork();
                if (application == 0) {
                    // pause returns after a handled signal, so the loop keeps this process alive
                    // until something kills it.
                    for (;;) pause();
                }
                const int pid = static_cast<int>(application);
                if (write(pipe_fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
                if (c.after_quit) board_restart_after_quit();
                board_reboot(0x1234567);
            },
            ::testing::ExitedWithCode(board_reboot_status), "");
        // With the parent's write end closed, the read below sees end of file once no other
        // process holds one.
        close(pipe_fds[1]);
        int application = 0;
        ASSERT_EQ(read(pipe_fds[0], &application, sizeof application), static_cast<ssize_t>(sizeof application));
        close(pipe_fds[0]);
        EXPECT_EQ(log_lines("calls.log"), (std::vector<std::string>{c.logged}));
        // The application was killed: gone, or a zombie waiting for its reaper.
        bool ended = false;
        // At most 200 rounds of 10 ms, about two seconds, for the kill to show in /proc.
        for (int i = 0; i < 200 && !ended; i++) {
            const std::string stat_path = "/proc/" + std::to_string(application) + "/stat";
            FILE* f = fopen(stat_path.c_str(), "r");
            if (!f) {
                ended = true;
                break;
            }
            char line[512] = {};
            const bool got = fgets(line, sizeof line, f) != nullptr;
            fclose(f);
            // The state letter follows the command name, as in "123 (name) S 1". The name may
            // itself contain a bracket, so the last one is searched.
            const char* close_bracket = got ? strrchr(line, ')') : nullptr;
            if (!close_bracket || close_bracket[2] == 'Z' || close_bracket[2] == 'X') {
                ended = true;
                break;
            }
            usleep(10000);
        }
        EXPECT_TRUE(ended);
    }
}

TEST_F(calls_test, only_the_application_path_is_mapped) {
    EXPECT_TRUE(board_exec_path("/bin/sh").compare_sensitiv("/bin/sh"));
    // One character longer than the mapped path, so a mere prefix match would fail here.
    EXPECT_TRUE(board_exec_path("/mnt/vant7100").compare_sensitiv("/mnt/vant7100"));

    // The value is copied because setenv may invalidate the pointer; afterwards the pointer only
    // tells whether there was a value.
    const char* saved = getenv("LID_BOARD_APP");
    const std::string saved_value = saved ? saved : "";
    setenv("LID_BOARD_APP", "/opt/phone/vant710", 1);
    EXPECT_TRUE(board_exec_path("/mnt/vant710").compare_sensitiv("/opt/phone/vant710"));
    unsetenv("LID_BOARD_APP");
    // Beside this program.
    char self[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string expected = self;
    expected = expected.substr(0, expected.rfind('/') + 1) + "vant710";
    str mapped = board_exec_path("/mnt/vant710");
    EXPECT_EQ(std::string(mapped.c_str()), expected);
    if (saved) setenv("LID_BOARD_APP", saved_value.c_str(), 1);
}

}  // namespace
