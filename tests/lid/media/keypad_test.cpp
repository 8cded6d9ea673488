// Key events from the keypad device and their key characters.
#include "lid/media/keypad.h"

#include "board/board_requests.h"
#include "media_fixture.h"

namespace {

using keypad_test = media_fixture;

// Feeds key events into the simulated keypad and reads them back with inca_get_key, which returns
// 1 and fills in the event and its character, or returns 0 when there is nothing to read. Events
// are put in either as raw scan codes or as named keys of the control protocol. The keypad
// announces an event as an exceptional condition on kbd_fd, so the tests wait for that before they
// read.
TEST_F(keypad_test, scan_codes_map_to_key_characters) {
    struct scan_case {
        int scan;
        char key;
    };
    // Only the low six bits choose the key: 128 + 64 + 8 is 200, and 200 modulo 64 is 8, the '0'.
    // The map has 34 entries, so 34 and 63 lie past its end and give '.', like the unused places
    // within it.
    const scan_case cases[] = {
        {0, '#'},   {8, '0'},  {64 + 8, '0'}, {128 + 64 + 8, '0'}, {22, '1'}, {6, 'h'}, {20, 'g'}, {23, 'g'},
        {25, '.'},  {29, '.'}, {32, '.'},     {33, 'r'},           {34, '.'}, {63, '.'}, {64 + 33, 'r'},
    };
    for (const scan_case& c : cases) {
        SCOPED_TRACE(c.scan);
        ASSERT_TRUE(board_key_scan(c.scan, true));
        ASSERT_TRUE(wait_exception(kbd_fd));
        key_event_t event {};
        char key = 0;
        ASSERT_EQ(inca_get_key(event, key), 1);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(event.state, 1);
    }
    EXPECT_EQ(std::string(key_map), "#psvduh*0963jc7852ibg41ga.ket.mo.r");
}

TEST_F(keypad_test, a_press_and_a_release_arrive_through_the_exceptional_condition) {
    EXPECT_EQ(board_control_command("key 9"), str("ok\n"));
    // The daemon's main loop: the keypad in the exception set only.
    std::vector<std::pair<char, int>> got;
    // Without events the loop gives up after 50 waits of 100 ms, about five seconds.
    for (int pass = 0; pass < 50 && got.size() < 2; pass++) {
        fd_set except;
        FD_ZERO(&except);
        FD_SET(kbd_fd, &except);
        // The set and the wait are built anew in each pass because select may change both.
        timeval wait {0, 100000};
        if (select(kbd_fd + 1, nullptr, nullptr, &except, &wait) != 1) continue;
        key_event_t event {};
        char key = 0;
        ASSERT_EQ(inca_get_key(event, key), 1);
        got.emplace_back(key, event.state);
    }
    EXPECT_EQ(got, (std::vector<std::pair<char, int>>{{'9', 1}, {'9', 0}}));
    // Both events have been read, so the condition must be gone; otherwise the main loop would
    // wake without end.
    EXPECT_FALSE(exception_now(kbd_fd));
}

TEST_F(keypad_test, no_event_or_no_keypad_leaves_the_key_alone) {
    key_event_t event {};
    char key = 'x';
    EXPECT_EQ(inca_get_key(event, key), 0);
    EXPECT_EQ(key, 'x');
    kbd_fd = -1;
    EXPECT_EQ(inca_get_key(event, key), 0);
    EXPECT_EQ(key, 'x');
}

// Every key that the control protocol names reaches the daemon as the
// character that the daemon's key-name table gives that name.
TEST_F(keypad_test, control_key_names_give_their_characters) {
    const std::pair<const char*, char> names[] = {
        {"0", '0'},        {"1", '1'},      {"2", '2'},       {"3", '3'},    {"4", '4'},      {"5", '5'},
        {"6", '6'},        {"7", '7'},      {"8", '8'},       {"9", '9'},    {"*", '*'},      {"#", '#'},
        {"F1", 'a'},       {"F2", 'b'},     {"F3", 'c'},      {"P1", 'd'},   {"FUNCTION", 'e'}, {"CANCEL", 'g'},
        {"ENTER", 'h'},    {"RECALL", 'r'}, {"BREAK", 'm'},   {"SPEAKER", 'k'}, {"LEFT", 'i'}, {"RIGHT", 'j'},
        {"REDIAL", 'o'},   {"CLEAR", 'u'},  {"P6", 'v'},      {"P3", 's'},   {"P4", 'p'},     {"P5", 't'},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.first);
        // With "down" only the press is sent, so one read empties the keypad before the next name.
        ASSERT_EQ(board_control_command(str("key ") + n.first + " down"), str("ok\n"));
        ASSERT_TRUE(wait_exception(kbd_fd));
        key_event_t event {};
        char key = 0;
        ASSERT_EQ(inca_get_key(event, key), 1);
        EXPECT_EQ(key, n.second);
    }
}

}  // namespace
