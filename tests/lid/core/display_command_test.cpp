// The DISPLAY command through the executor: what each request draws on the
// board's display, and the requests that are refused without drawing.
#include <filesystem>
#include <string>

#include "board/board.h"
#include "foundation/clock.h"
#include "lid/core/display_events.h"
#include "lid/media/display_link.h"
#include "lid/media/matrix_display.h"
#include "lpcp_peer.h"
#include "support/timers.h"

namespace lpcp_test {
namespace {

const std::string ok = "LPCP/1.1 200 Ok\r\nCSeq: 1\r\n\r\n";
const std::string bad = "LPCP/1.1 500 Bad Request\r\nCSeq: 1\r\n\r\n";

// A DISPLAY request with headers and a body.
std::string request(const std::string& sub, const std::string& headers, const std::string& body = "") {
    return "DISPLAY " + sub + " LPCP/1.1\r\nCSeq: 1\r\n" + headers +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

class DisplayCommand : public LpcpPeer {
protected:
    void SetUp() override {
        LpcpPeer::SetUp();
        char pattern[] = "/tmp/display-command-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        board_set_keyboard_input(false);
        ASSERT_TRUE(board_init(dir.c_str()));
        theDisplay.Reset();
        ForgetDisplayEvents();
        TLD::reset_state();
        theDisplay.SetDevice("/dev/inca-port");
        theDisplay.SetLedDevice("/dev/ledmatrix");
        clock_stop(1000, 0);
    }
    void TearDown() override {
        theDisplay.Reset();
        ForgetDisplayEvents();
        timeout::disarm_all();
        clock_run();
        board_shutdown();
        TLD::fd = -1;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        LpcpPeer::TearDown();
    }
    std::string send(const std::string& text) {
        receive(text);
        return output();
    }
    static std::string picture() { return text(board_display_picture()); }
    static std::string shown() { return text(board_display_text()); }
    std::string dir;
};

TEST_F(DisplayCommand, RequestsOutsideThePictureOrTheStoredPicturesDrawNothing) {
    ASSERT_EQ(send(request("STORE", "Number: 2\r\nSize: 8 2\r\n", "\xFF\xFF")), ok);
    ASSERT_EQ(send(request("ASCII", "Pos: 0 0\r\n", "kept")), ok);
    const std::string before = picture();
    struct refused {
        std::string sub, headers, body;
    };
    const refused cases[] = {
        {"BITMAP", "Pos: 130 0\r\nSize: 3 1\r\n", "\xFF"},  // one column past the edge
        {"BITMAP", "Pos: 0 16\r\nSize: 8 2\r\n", "\xFF\xFF"},
        {"BITMAP", "Pos: -1 0\r\nSize: 8 1\r\n", "\xFF"},
        {"BITMAP", "Pos: 0 0\r\nSize: 0 1\r\n", "\xFF"},
        {"BITMAP", "Pos: 0 0\r\nSize: 2147483647 1\r\n", "\xFF"},
        {"ASCII", "Pos: 24 0\r\n", "x"},
        {"ASCII", "Pos: 0 2\r\n", "x"},
        {"ASCII", "Pos: -1 1\r\n", "x"},
        {"ASCII", "Pos: 20 1\r\n", "abcde"},  // one character past the grid
        {"STORE", "Number: 3\r\nSize: 133 1\r\n", "\xFF"},  // larger than the display
        {"STORE", "Number: 3\r\nSize: 1 18\r\n", "\xFF"},
        {"STORE", "Number: -2\r\nSize: 1 1\r\n", "\xFF"},
        {"STORE", "Number: 7\r\n", ""},  // deleting a picture that is not stored
        {"REPEAT", "Pos: 0 0\r\nDelay: 100\r\nPictures: 2 9\r\n", ""},  // 9 is not stored
        {"SEQUENCE", "Pos: 125 0\r\nDelay: 100\r\nPictures: 2\r\n", ""},  // 2 does not fit there
        {"SEQUENCE", "Pos: 0 0\r\nDelay: 0\r\nPictures: 2\r\n", ""},
        {"SEQUENCE", "Pos: 0 0\r\nDelay: 100\r\nPictures: " + [] {
             std::string list;
             for (int i = 0; i < 64; i++) list += "2 ";
             return list;
         }() + "\r\n", ""},
        {"REPEAT", "Pos: 0 0\r\nDelay: 100\r\n", ""},  // no pictures
        {"LOOKUP", "Event: RTPHOUR1\r\nPos: 0 0\r\n", "1 2\r\n"},
        {"LOOKUP", "Event: RTPSEC10\r\nPos: 0 0\r\n", "5 2\r\n6 2\r\n"},  // tens of seconds stop at 5
        {"LOOKUP", "Event: RTPSEC1\r\nPos: 0 0\r\n", "1 9\r\n"},          // 9 is not stored
        {"LOOKUP", "Event: RTPSEC1\r\nPos: 0 20\r\n", "1 2\r\n"},
        {"LOOKUP", "Event: RTPSEC1\r\nPos: 0 0\r\n", "x 2\r\n"},
        {"FLASH", "", ""},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.sub + " " + c.headers);
        EXPECT_EQ(send(request(c.sub, c.headers, c.body)), bad);
        EXPECT_EQ(send(request("ON", "")), ok);  // a flush shows whatever was drawn
        EXPECT_EQ(picture(), before);
        EXPECT_EQ(theDisplay.Animations(), 0);
        EXPECT_TRUE(theDisplay.HasStoredPicture(2));
    }
    // The events keep nothing of a refused LOOKUP: a later good one with
    // only a picture for 0 shows nothing (no current digit).
    EXPECT_EQ(send(request("LOOKUP", "Event: rtpsec10\r\nPos: 0 0\r\n", "0 2\r\n1\r\n\r\n5 9\r\n")), ok);
    EXPECT_EQ(picture(), before);
}

TEST_F(DisplayCommand, AFullLineFitsWithItsInverseMarks) {
    EXPECT_EQ(send(request("ASCII", "Pos: 0 1\r\n", "\x0E" "abcdefghijkl\x0Fmnopqrstuvwx")), ok);
    EXPECT_EQ(send(request("ASCII", "Pos: 20 0\r\n", "wxyz")), ok);
    EXPECT_EQ(shown(), "|                    wxyz|\n|abcdefghijklmnopqrstuvwx|\n");
}

TEST_F(DisplayCommand, AnInverseMarkLeftOpenIsClosedAtTheEndOfThePrint) {
    EXPECT_EQ(send(request("ASCII", "Pos: 0 0\r\n", "\x0E" "AB")), ok);
    EXPECT_FALSE(theDisplay.Inverse());
    EXPECT_EQ(send(request("ASCII", "Pos: 2 0\r\n", "C")), ok);
    const std::string dots = picture();
    EXPECT_EQ(dots[0], '#');   // 'A' inverted: its dark corner lit
    EXPECT_EQ(dots[10], '.');  // 'C' normal
    EXPECT_EQ(shown(), "|ABC                     |\n|                        |\n");
}

TEST_F(DisplayCommand, ContrastIsLimitedAndLedsFollowTheirState) {
    StoreSetting("mac", "025AC3000001", "R");
    EXPECT_EQ(send(request("CONTRAST", "Value: 40\r\n")), ok);
    EXPECT_EQ(theDisplay.ContrastSteps(), 62);
    EXPECT_EQ(send(request("CONTRAST", "Value: -3\r\n")), ok);
    EXPECT_EQ(theDisplay.ContrastSteps(), 0);
    EXPECT_EQ(board_display_contrast(), 0);
    EXPECT_EQ(send(request("led", "Led: 4\r\nState: On\r\n")), ok);
    EXPECT_EQ(board_led_mask(), 0x40u);
    EXPECT_EQ(send(request("LED", "Led: 4\r\nState: Blink\r\nFreq: 500\r\n")), ok);
    test_support::advance_timers(250);
    EXPECT_EQ(board_led_mask(), 0x00u);  // on at once, off after 250 ms
    EXPECT_EQ(send(request("LED", "Led: 9\r\nState: On\r\n")), bad);
    EXPECT_EQ(send(request("LED", "Led: 4\r\nState: off\r\n")), ok);
    EXPECT_TRUE(timeout::empty());
}

// The lamp of a request is read from its header block (the daemon's own
// form) or, when that names none of its fields, from its body (where the
// application writes them); never half from each.
TEST_F(DisplayCommand, ALampIsStatedInTheHeadersOrInTheBodyButNeverHalfInEach) {
    const std::string padding(450, ' ');
    struct row {
        const char* what;
        std::string headers, body;
        int lit_before;     // an LED on before the request, 0 for none
        bool accepted;
        unsigned mask;      // the board's LEDs after the request
        int half_period;    // for a blinking lamp: ms until it goes off, 0 for none
    };
    const row rows[] = {
        {"the header form", "Led: 4\r\nState: On\r\n", "", 0, true, 0x40, 0},
        {"the application's body", "", "Led: 4\r\nState: On\r\n", 0, true, 0x40, 0},
        {"a body switches off", "", "Led: 4\r\nState: Off\r\n", 4, true, 0x00, 0},
        {"a body blinks", "", "Led: 3\r\nFreq: 500\r\nState: Blink\r\n", 0, true, 0x20, 250},
        {"slowly", "", "Led: 2\r\nFreq: 2000\r\nState: Blink\r\n", 0, true, 0x10, 1000},
        {"at the default rate", "", "Led: 2\r\nState: Blink\r\n", 0, true, 0x10, 125},
        {"bare line ends, tabs, blanks and any case", "", "x-other: 1\nLED :\t 6 \nstate:ON\t\n", 0, true,
         0x02, 0},
        {"a long body within the bound", "", "Led: 1\r\nState: On" + padding + "\r\n", 0, true, 0x04, 0},
        {"the headers win over the body", "Led: 4\r\nState: On\r\n", "Led: 5\r\nState: On\r\n", 0, true,
         0x40, 0},
        {"a header field makes the headers the place", "Freq: 500\r\n", "Led: 5\r\nState: On\r\n", 0, false,
         0x00, 0},
        {"half in the headers, half in the body", "Led: 4\r\n", "State: On\r\n", 0, false, 0x00, 0},
        {"a body without a state", "", "Led: 4\r\n", 0, false, 0x00, 0},
        {"a body without an LED", "", "State: On\r\n", 1, false, 0x04, 0},
        {"a statement ends at its empty line", "", "Led: 4\r\n\r\nState: On\r\n", 0, false, 0x00, 0},
        {"a body past the bound", "", "Led: 1\r\nState: On" + padding + padding + "\r\n", 0, false, 0x00, 0},
        {"LED 0", "", "Led: 0\r\nState: On\r\n", 0, false, 0x00, 0},
        {"LED 7", "Led: 7\r\nState: On\r\n", "", 0, false, 0x00, 0},
        {"an LED with a tail", "", "Led: 4x\r\nState: On\r\n", 0, false, 0x00, 0},
        {"a negative LED", "", "Led: -4\r\nState: On\r\n", 0, false, 0x00, 0},
        {"an LED that wraps to 4", "", "Led: 4294967300\r\nState: On\r\n", 0, false, 0x00, 0},
        {"an unknown state", "", "Led: 4\r\nState: dim\r\n", 0, false, 0x00, 0},
        {"a period of words", "", "Led: 4\r\nFreq: fast\r\nState: Blink\r\n", 0, false, 0x00, 0},
        {"a negative period", "", "Led: 4\r\nFreq: -500\r\nState: Blink\r\n", 0, false, 0x00, 0},
        {"a period past an int", "", "Led: 4\r\nFreq: 99999999999\r\nState: Blink\r\n", 0, false, 0x00, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int n = 1; n <= MatrixDisplay::led_count; n++) theDisplay.SetLedState(str(n, 0), str("off"), 0);
        if (r.lit_before) theDisplay.SetLedState(str(r.lit_before, 0), str("on"), 0);
        EXPECT_EQ(send(request("LED", r.headers, r.body)), r.accepted ? ok : bad);
        EXPECT_EQ(board_led_mask(), r.mask);
        if (r.half_period > 0) {
            test_support::advance_timers(r.half_period - 1);
            EXPECT_EQ(board_led_mask(), r.mask) << "went off early";
            test_support::advance_timers(1);
            EXPECT_EQ(board_led_mask(), 0u) << "stayed on";
        } else {
            EXPECT_TRUE(timeout::empty()) << "a lamp blinks";
        }
    }
    for (int n = 1; n <= MatrixDisplay::led_count; n++) theDisplay.SetLedState(str(n, 0), str("off"), 0);
}

// The single byte 12 is the application's clear before it draws both lines
// anew: whatever the picture held goes with the lines' flush, and the
// animations go on.
TEST_F(DisplayCommand, TheFormFeedClearsThePictureForTheLinesThatFollow) {
    ASSERT_EQ(send(request("ASCII", "Pos: 0 0\r\n", "Old title")), ok);
    ASSERT_EQ(send(request("BITMAP", "Pos: 128 4\r\nSize: 4 9\r\n", std::string(9, '\xF0'))), ok);
    ASSERT_EQ(send(request("STORE", "Number: 2\r\nSize: 1 1\r\n", "\x80")), ok);
    ASSERT_EQ(send(request("REPEAT", "Pos: 131 16\r\nDelay: 60000\r\nPictures: 2\r\n")), ok);
    const std::string before = picture();
    ASSERT_EQ(before[4 * 133 + 131], '#');

    // Nothing shows before the lines come: no dark picture in between.
    EXPECT_EQ(send(request("ASCII", "Pos: 0 0\r\n", "\f")), ok);
    EXPECT_EQ(picture(), before);
    EXPECT_EQ(send(request("ASCII", "Pos: 0 0\r\n", "New")), ok);
    EXPECT_EQ(send(request("ASCII", "Pos: 0 1\r\n", "line two")), ok);
    EXPECT_EQ(shown(), "|New                     |\n|line two                |\n");
    // Right of "New" the first line is dark: the rest of the old title, the
    // bitmap and the animation's picture are gone.
    const std::string after = picture();
    int lit = 0;
    for (int row = 0; row < 17; row++)
        for (int x = 15; x < 132; x++) lit += after[static_cast<size_t>(row * 133 + x)] == '#' && (row < 9 || x > 100);
    EXPECT_EQ(lit, 0) << after;
    EXPECT_EQ(theDisplay.Animations(), 1);
    EXPECT_TRUE(theDisplay.HasStoredPicture(2));

    // A form feed among other text is no clear: the text is drawn over what
    // is there.
    ASSERT_EQ(send(request("BITMAP", "Pos: 128 4\r\nSize: 4 9\r\n", std::string(9, '\xF0'))), ok);
    EXPECT_EQ(send(request("ASCII", "Pos: 0 0\r\n", "\fNow")), ok);
    EXPECT_EQ(shown().substr(0, 24), "|Now                    ");
    EXPECT_EQ(picture()[4 * 133 + 131], '#');
}

TEST_F(DisplayCommand, TheFourEventsShowTheirDigitsWhenTheCallTimeMoves) {
    // Picture 10 + d is one dot in row d of a 1 x 10 picture.
    for (int d = 0; d < 10; d++) {
        std::string bits(10, '\0');
        bits[static_cast<size_t>(d)] = '\x80';
        ASSERT_EQ(send(request("STORE", "Number: " + std::to_string(10 + d) + "\r\nSize: 1 10\r\n", bits)), ok);
    }
    const char* const events[4] = {"RTPMIN10", "RTPMIN1", "RTPSEC10", "RTPSEC1"};
    for (int e = 0; e < 4; e++) {
        std::string body;
        for (int d = 0; d < (e == 2 ? 6 : 10); d++) body += std::to_string(d) + " " + std::to_string(10 + d) + "\r\n";
        ASSERT_EQ(send(request("LOOKUP", std::string("Event: ") + events[e] + "\r\nPos: " + std::to_string(10 * e) +
                                             " 0\r\n", body)),
                  ok);
    }
    const auto digits_shown = [] {
        // The lit row of the column of each event: its digit.
        const std::string dots = picture();
        std::string out;
        for (int e = 0; e < 4; e++) {
            char digit = '-';
            for (int row = 0; row < 10; row++)
                if (dots[static_cast<size_t>(row * 133 + 10 * e)] == '#') digit = static_cast<char>('0' + row);
            out += digit;
        }
        return out;
    };
    EXPECT_EQ(digits_shown(), "----");  // no current digit yet
    UpdateCallTime(12 * 60 + 34);
    EXPECT_EQ(digits_shown(), "1234");
    UpdateCallTime(12 * 60 + 59);
    EXPECT_EQ(digits_shown(), "1259");
    UpdateCallTime(3600 + 5 * 60 + 7);  // from an hour on: hours and minutes
    EXPECT_EQ(digits_shown(), "0105");
    UpdateCallTime(3600 + 5 * 60 + 40);  // the same minute: nothing
    EXPECT_EQ(digits_shown(), "0105");
}

}  // namespace
}  // namespace lpcp_test
