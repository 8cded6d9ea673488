// The board's control protocol, line by line and through its socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "board/board_fixture.h"
#include "board/board_requests.h"

namespace {

// Feeds text commands to the board, directly through board_control_command and then over the
// socket in the state directory, and compares the replies, key events, hook and link state. The
// keypad is held open because key commands are refused without it, and reading its events also
// empties the queue for the next command. In the socket tests one thread plays both client and
// board, so a reply can arrive only while replies() runs the select loop that serves the board.
class control_test : public board_fixture {
protected:
    void SetUp() override {
        board_fixture::SetUp();
        keypad = board_open("/dev/keypad", O_RDONLY);
        ASSERT_GE(keypad, 0);
    }
    // The keypad is closed while the board still exists. A test that closes it earlier sets the
    // member to -1, so the old number, which may have been given out again, is not closed twice.
    void TearDown() override {
        board_close(keypad);
        board_fixture::TearDown();
    }

    std::string command(const char* line) {
        const str r = board_control_command(line);
        return std::string(r.data() ? r.data() : "", static_cast<size_t>(r.length()));
    }

    // The scan codes and press flags of every waiting keypad event.
    std::vector<std::pair<int, int>> events() {
        // Each successful request takes one event off the queue, so the loop ends when none is
        // left and a second call returns only newer events. Byte 0 is the scan code and a 32-bit
        // press flag starts at byte 4; memcpy reads it without relying on the buffer's alignment.
        std::vector<std::pair<int, int>> out;
        unsigned char event[keypad_event_size];
        while (board_ioctl(keypad, keypad_request_get_event, event) == 0) {
            int32_t pressed;
            memcpy(&pressed, event + 4, sizeof pressed);
            out.emplace_back(event[0], pressed);
        }
        return out;
    }

    int keypad = -1;
};

TEST_F(control_test, key_commands_queue_the_scan_codes_of_the_named_keys) {
    struct key_case {
        const char* line;
        const char* reply;
        std::vector<std::pair<int, int>> events;
    };
    // Without "down" or "up" a key is pressed and released, so "key 5" gives {16, 1} and then {16,
    // 0}. Case, extra blanks and a trailing carriage return do not matter. A refused line must
    // queue nothing, and a known key that this keypad lacks (P2) gets a different error from an
    // unknown name (F4).
    const key_case cases[] = {
        {"key 5", "ok\n", {{16, 1}, {16, 0}}},
        {"key 0 down", "ok\n", {{8, 1}}},
        {"key 0 up", "ok\n", {{8, 0}}},
        {"key #", "ok\n", {{0, 1}, {0, 0}}},
        {"key *", "ok\n", {{7, 1}, {7, 0}}},
        {"key cancel", "ok\n", {{20, 1}, {20, 0}}},  // names ignore case
        {"KEY Enter DOWN", "ok\n", {{6, 1}}},
        {"key F1", "ok\n", {{24, 1}, {24, 0}}},
        {"key P6 up\r", "ok\n", {{3, 0}}},
        {"  key   SPEAKER  ", "ok\n", {{26, 1}, {26, 0}}},
        {"key RECALL", "ok\n", {{33, 1}, {33, 0}}},
        {"key P2", "error the key P2 is not on this keypad\n", {}},
        {"key F4", "error unknown key F4\n", {}},
        {"key", "error usage: key <name> [down|up]\n", {}},
        {"key 5 sideways", "error usage: key <name> [down|up]\n", {}},
        {"key 5 down now", "error usage: key <name> [down|up]\n", {}},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(command(c.line), c.reply);
        EXPECT_EQ(events(), c.events);
    }
}

TEST_F(control_test, hook_link_and_other_commands) {
    struct line_case {
        const char* line;
        const char* reply;
        bool off_hook;
        bool link_up;
    };
    // The rows depend on their order: hook and link state carry over from row to row, so each
    // refused line must leave what the row before had set. Unprintable bytes are echoed as '?'.
    const line_case cases[] = {
        {"hook off", "ok\n", true, true},
        {"hook off", "ok\n", true, true},
        {"hook on", "ok\n", false, true},
        {"hook up", "error usage: hook off|on\n", false, true},
        {"hook", "error usage: hook off|on\n", false, true},
        {"link down", "ok\n", false, false},
        {"LINK UP", "ok\n", false, true},
        {"link off", "error usage: link down|up\n", false, true},
        {"dial 123", "error unknown command dial\n", false, true},
        {"display now", "error usage: display\n", false, true},
        {"", "", false, true},
        {"\r", "", false, true},
        {"\x01\x02", "error unknown command ??\n", false, true},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(command(c.line), c.reply);
        EXPECT_EQ(board_hook_off(), c.off_hook);
        EXPECT_EQ(board_link_up(), c.link_up);
    }
    // Three hook commands were accepted but only two changed the state; the repeated "hook off"
    // leaves no line.
    EXPECT_EQ(log_lines("hook.log"), (std::vector<std::string>{"hook off", "hook on"}));
}

TEST_F(control_test, display_and_leds_report_the_outputs) {
    // A dark display reads as two blank lines (display_test draws on it).
    EXPECT_EQ(command("display"), "|                        |\n|                        |\nok\n");
    EXPECT_EQ(command("picture").substr(0, 133), std::string(132, '.') + "\n");
    const int leds = board_open("/dev/ledmatrix", O_WRONLY);
    // The bits do not follow the LED numbers: 0x04 is LED 1 and 0x02 is LED 6.
    board_ioctl_value(leds, led_request_on, 0x04 | 0x02);
    EXPECT_EQ(command("leds"), "1:on 2:off 3:off 4:off 5:off 6:on\nok\n");
    board_close(leds);
    EXPECT_EQ(command("help").substr(0, 4), "key ");
}

TEST_F(control_test, keys_without_keypad_are_refused) {
    board_close(keypad);
    keypad = -1;
    EXPECT_EQ(command("key 1"), "error the keypad is not open\n");
}

class control_socket_test : public control_test {
protected:
    // Returns a descriptor that the caller must close, or -1. The connection can complete while it
    // still waits in the listen queue, so no serving pass is needed first.
    int connect_client() {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string p = path("control");
        // The terminator is not copied; the zeroed address provides it. The path must stay shorter
        // than sun_path, which the fixture's 30 characters do.
        memcpy(address.sun_path, p.c_str(), p.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Serves the board until the client has `lines` reply lines, at most 200
    // passes.
    std::string replies(int client, int lines, int passes = 200) {
        std::string got;
        for (int pass = 0; pass < passes && std::count(got.begin(), got.end(), '\n') < lines; pass++) {
            fd_set read_set;
            FD_ZERO(&read_set);
            int highest = -1;
            board_prepare_select(read_set, highest);
            // Set anew in each pass, because select may change the timeout to the time that was
            // left.
            timeval wait {0, 20000};
            if (select(highest + 1, &read_set, nullptr, nullptr, &wait) > 0) board_after_select(read_set);
            char buffer[512];
            // A blocking receive would stop the one thread that also serves the board, and the
            // reply would never be written.
            const ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

TEST_F(control_socket_test, commands_over_the_socket) {
    const int client = connect_client();
    ASSERT_GE(client, 0);
    // Four commands give five reply lines, since "leds" answers with its list and then "ok". The
    // carriage return after "key 7" is dropped.
    const char input[] = "hook off\nkey 7\r\nleds\nbogus\n";
    ASSERT_EQ(send(client, input, sizeof input - 1, 0), static_cast<ssize_t>(sizeof input - 1));
    EXPECT_EQ(replies(client, 5), "ok\nok\n1:off 2:off 3:off 4:off 5:off 6:off\nok\nerror unknown command bogus\n");
    EXPECT_TRUE(board_hook_off());
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{14, 1}, {14, 0}}));

    // A command split over two writes is answered once it is whole.
    ASSERT_EQ(send(client, "hook o", 6, 0), 6);
    // Five passes wait about 100 ms at most, enough to show that half a command gets no answer
    // without running all 200.
    EXPECT_EQ(replies(client, 1, 5), "");
    ASSERT_EQ(send(client, "n\n", 2, 0), 2);
    EXPECT_EQ(replies(client, 1), "ok\n");
    EXPECT_FALSE(board_hook_off());
    close(client);
}

TEST_F(control_socket_test, an_overlong_line_is_refused_and_the_next_one_served) {
    const int client = connect_client();
    ASSERT_GE(client, 0);
    // The whole 5004-character line must be dropped up to its line break. If its tail were taken
    // as a new command, a second error would come before the "ok".
    const std::string input = "key " + std::string(5000, '5') + "\nhook off\n";
    ASSERT_EQ(send(client, input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
    EXPECT_EQ(replies(client, 2), "error line too long\nok\n");
    EXPECT_TRUE(events().empty());
    close(client);
}

TEST_F(control_socket_test, the_socket_is_the_owners_alone_and_goes_at_shutdown) {
    struct stat info {};
    ASSERT_EQ(stat(path("control").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    board_close(keypad);
    keypad = -1;
    board_shutdown();
    EXPECT_NE(stat(path("control").c_str(), &info), 0);
    // A socket left behind by a board that ended is taken over.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path("control").c_str(), path("control").size());
    // bind creates the socket file and close leaves it behind with nobody listening. A plain bind
    // to that path would fail, so board_init has to replace the file.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    ASSERT_TRUE(board_init(dir.c_str()));
    const int client = connect_client();
    ASSERT_GE(client, 0);
    ASSERT_EQ(send(client, "link down\n", 10, 0), 10);
    EXPECT_EQ(replies(client, 1), "ok\n");
    close(client);
}

}  // namespace
