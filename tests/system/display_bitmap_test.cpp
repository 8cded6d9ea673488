// The picture of the display that the web shows, made by the phone
// application from its own font, set beside the board's picture of the
// same screen: the real lid and vant710 on the simulated board, the keys
// through the board's control socket.
#include <string>
#include <vector>

#include "foundation/utils.h"
#include "support/command_output.h"
#include "system/display_requests.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

class CallKeys : public ::testing::Test {
protected:
    void TearDown() override {
        if (!relay) return;
        lid.expect_running_clean();
    }

    void start_phone() {
        ASSERT_EQ(start_with_relay(lid, relay), "");
        setting("log_level", "9");
        setting("syslog_server", "127.0.0.1");
        setting("tone_scheme", "GER");
        // Past the start screen to the idle screen.
        inject(clock_skip(6000, cseq++));
        ASSERT_TRUE(wait_for_screen(*relay, [](const display_grid& g) { return g.lines[1] == "   DND   PhoneBk CallLog"; },
                                    10000ms)
                        .lines[1] == "   DND   PhoneBk CallLog");
    }

    void inject(const std::string& request) { relay->send_to_application(request); }
    void setting(const std::string& name, const std::string& value) { inject(setting_parm(name, value, cseq++)); }
    void press(const std::string& board_key) { ASSERT_EQ(lid.control("key " + board_key), "ok"); }
    // Lifts the handset and waits for the dial screen: the hook reaches the
    // phone later than keys pressed at once would.
    void hook_off() {
        ASSERT_EQ(lid.control("hook off"), "ok");
        const display_grid g =
            wait_for_screen(*relay, [](const display_grid& s) { return s.lines[0].compare(0, 1, "\x05") == 0; }, 10000ms);
        ASSERT_EQ(g.lines[0].substr(0, 1), "\x05") << g.lines[0];
    }

    std::vector<std::string> log_lines() { return phone_log_lines(*relay); }
    // The text after `mark` in the last log line that holds it; waits for one.
    std::string logged_after(const std::string& mark) {
        const auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            const std::vector<std::string> lines = log_lines();
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                const size_t at = it->find(mark);
                if (at == std::string::npos) continue;
                std::string rest = it->substr(at + mark.size());
                while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
                return rest;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::string();
    }

    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    int cseq = 91000;
};

// The 145 x 19 picture of a BMP file as read by the imaging library of the
// system's Python: one text row per pixel row, '#' for black. Empty when
// the library is missing.
std::vector<std::string> read_bitmap(const std::string& directory, const std::string& bytes) {
    const std::string path = directory + "/display.bmp";
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string program =
        "from PIL import Image\n"
        "im = Image.open('" + path + "').convert('1')\n"
        "print(im.size[0], im.size[1])\n"
        "for y in range(im.size[1]):\n"
        "    print(''.join('#' if im.getpixel((x, y)) == 0 else '.' for x in range(im.size[0])))\n";
    const std::string file = directory + "/read_bitmap.py";
    std::ofstream(file) << program;
    const std::string output = test_support::command_output("/usr/bin/python3 " + file + " 2>/dev/null");
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        rows.push_back(output.substr(start, end - start));
    return rows;
}

TEST_F(CallKeys, DisplayBitmapShowsWhatTheBoardShows) {
    start_phone();
    if (test_support::command_output("/usr/bin/python3 -c 'import PIL; print(1)' 2>/dev/null") != "1\n")
        GTEST_SKIP() << "the Python imaging library is not installed (Debian package python3-pil)";
    hook_off();
    for (const char* k : {"1", "2", "3"}) press(k);
    display_grid g = wait_for_screen(*relay, [](const display_grid& s) { return s.lines[0].compare(0, 4, "\x05" "123") == 0; },
                                     10000ms);
    ASSERT_EQ(g.lines[0].substr(0, 4), "\x05" "123") << g.lines[0] << "|" << g.lines[1];
    std::this_thread::sleep_for(500ms);  // the board settles
    const std::string board = lid.read("display.txt");

    inject("TEST BITMAP LPCP/1.1\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
    const std::string encoded = logged_after("TEST BITMAP: ");
    ASSERT_FALSE(encoded.empty());
    const str decoded = utils::base64_decode(str(encoded.c_str()));
    const std::string bytes(decoded.data(), static_cast<size_t>(decoded.length()));
    ASSERT_EQ(bytes.size(), 442u);
    const std::vector<std::string> rows = read_bitmap(lid.board(), bytes);
    ASSERT_EQ(rows.size(), 20u) << "the imaging library read no picture";
    EXPECT_EQ(rows[0], "145 19");

    // Cell by cell: the board's glyph (at its column, 9 rows a line) and
    // the bitmap's (6 columns a character from column 1, one row down).
    static const int board_x[24] = {0,  5,  10, 15, 20, 25, 30,  36,  42,  48,  54,  60,
                                    66, 72, 78, 84, 90, 96, 101, 106, 111, 116, 121, 126};
    std::vector<std::string> picture;
    size_t start = 0;
    for (size_t end; (end = board.find('\n', start)) != std::string::npos; start = end + 1)
        picture.push_back(board.substr(start, end - start));
    ASSERT_EQ(picture.size(), 17u) << board;
    for (int line = 0; line < 2; line++) {
        for (int column = 0; column < 24; column++) {
            std::string seen, painted;
            for (int y = 0; y < 8; y++) {
                seen += picture[static_cast<size_t>(9 * line + y)].substr(static_cast<size_t>(board_x[column]), 5) + "|";
                painted += rows[static_cast<size_t>(1 + 1 + 9 * line + y)].substr(static_cast<size_t>(1 + 6 * column), 5) + "|";
            }
            EXPECT_EQ(painted, seen) << "line " << line << " column " << column << "\n" << board;
        }
    }
}

}  // namespace
