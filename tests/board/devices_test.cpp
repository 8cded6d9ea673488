// The simulated devices of the board: names, keypad condition, switch, LEDs,
// port pins, the DSP and its voice channels.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "board/board_fixture.h"
#include "board/board_requests.h"

namespace {

using devices_test = board_fixture;

// Opens the board's simulated devices by name and drives them with requests, checking results,
// records and logs. Input comes from board calls that play the outside world, such as a key scan,
// a link change or a voice frame, and is then fetched through board_ioctl or a plain read. Waiting
// input shows on the descriptors themselves, as an exceptional condition for keypad events and as
// readable data for voice frames, so poll and select work on them. Every test has a fresh board,
// so counts, masks and logs start empty.
TEST_F(devices_test, every_board_device_opens_and_others_do_not) {
    const char* const names[] = {"/dev/keypad", "/dev/inca-switch-lan", "/dev/oakcmd", "/dev/oakvoice0",
                                 "/dev/oakvoice1", "/dev/inca-port", "/dev/ledmatrix", "/dev/ttyS0",
                                 "/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5"};
    for (const char* name : names) {
        const int fd = board_open(name, O_RDWR);
        EXPECT_GE(fd, 0) << name;
        board_close(fd);
    }
    // Near misses: one number past the last mtd device, a device of the host, a valid name with a
    // character added, an empty name and one without its directory. Names must match in full, and
    // the board does not fall back to the host's devices.
    for (const char* name : {"/dev/mtd6", "/dev/null", "/dev/keypad0", "", "mtd4"}) {
        // Cleared first, so that ENOENT can only come from this call.
        errno = 0;
        EXPECT_EQ(board_open(name, O_RDWR), -1) << name;
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(board_open(nullptr, O_RDONLY), -1);
    // TearDown shuts the board down again, so a second board_shutdown has to be harmless.
    board_shutdown();
    EXPECT_EQ(board_open("/dev/keypad", O_RDONLY), -1);  // no board open
}

TEST_F(devices_test, requests_that_a_device_does_not_know_fail) {
    const int sw = board_open("/dev/inca-switch-lan", O_RDONLY);
    int parm = 0;
    errno = 0;
    // A request meant for another device gives ENOTTY, while a descriptor the board does not know
    // gives EBADF.
    EXPECT_EQ(board_ioctl(sw, keypad_request_get_event, &parm), -1);
    EXPECT_EQ(errno, ENOTTY);
    errno = 0;
    EXPECT_EQ(board_ioctl(12345, switch_request_link, &parm), -1);
    EXPECT_EQ(errno, EBADF);
    // Pointer requests with a null record are refused, not followed.
    const int port = board_open("/dev/inca-port", O_RDONLY);
    const int cmd = board_open("/dev/oakcmd", O_RDWR);
    const int kbd = board_open("/dev/keypad", O_RDONLY);
    EXPECT_EQ(board_ioctl(port, port_request_read, nullptr), -1);
    EXPECT_EQ(board_ioctl(cmd, dsp_request_command, nullptr), -1);
    // An event must be waiting here. With an empty queue the request fails anyway, and the null
    // record would not be what is tested.
    ASSERT_TRUE(board_key_scan(8, true));
    EXPECT_EQ(board_ioctl(kbd, keypad_request_get_event, nullptr), -1);
    for (int fd : {sw, port, cmd, kbd}) board_close(fd);
}

TEST_F(devices_test, keypad_events_raise_the_exceptional_condition_until_taken) {
    const int kbd = board_open("/dev/keypad", O_RDONLY);
    ASSERT_GE(kbd, 0);
    EXPECT_FALSE(exception_now(kbd));
    unsigned char event[keypad_event_size];
    EXPECT_EQ(board_ioctl(kbd, keypad_request_get_event, event), -1);  // none waiting

    ASSERT_TRUE(board_key_scan(20, true));   // CANCEL down
    ASSERT_TRUE(board_key_scan(20, false));  // and up
    ASSERT_TRUE(wait_exception(kbd));
    // The condition is not readable data: select reports it in the
    // exception set.
    fd_set except;
    FD_ZERO(&except);
    FD_SET(kbd, &except);
    timeval no_wait {0, 0};
    // With a zero timeout select only looks. The result 1 counts the keypad in the exception set.
    ASSERT_EQ(select(kbd + 1, nullptr, nullptr, &except, &no_wait), 1);

    struct expected_event {
        unsigned char scan;
        int32_t pressed;
    };
    for (const expected_event& e : {expected_event{20, 1}, expected_event{20, 0}}) {
        // Taking the press must leave the condition raised, because the release still waits; only
        // the second request clears it.
        ASSERT_TRUE(wait_exception(kbd));
        // The filler shows bytes the request fails to write: a single 0xAA left among bytes 4 to 7
        // would make the flag differ from 1 or 0.
        memset(event, 0xAA, sizeof event);
        ASSERT_EQ(board_ioctl(kbd, keypad_request_get_event, event), 0);
        EXPECT_EQ(event[0], e.scan);
        int32_t word;
        memcpy(&word, event + 4, sizeof word);
        EXPECT_EQ(word, e.pressed);
    }
    EXPECT_FALSE(exception_now(kbd));
    EXPECT_EQ(board_ioctl(kbd, keypad_request_get_event, event), -1);
    board_close(kbd);
}

TEST_F(devices_test, a_plain_read_of_the_keypad_gives_key_characters) {
    const int kbd = board_open("/dev/keypad", O_RDONLY);
    ASSERT_TRUE(board_key_scan(20, true));  // CANCEL
    ASSERT_TRUE(board_key_scan(20, false));
    ASSERT_TRUE(wait_readable(kbd));
    unsigned char bytes[2] = {};
    ssize_t n = 0;
    // A read may return one byte at a time, so the bytes are gathered until both are there. The
    // limit on tries and the two-second wait keep a missing byte from hanging the test.
    for (int tries = 0; n < 2 && tries < 100 && wait_readable(kbd); tries++) {
        const ssize_t r = read(kbd, bytes + n, static_cast<size_t>(2 - n));
        if (r > 0) n += r;
    }
    ASSERT_EQ(n, 2);
    EXPECT_EQ(bytes[0], 0x67);
    // A release is the key's character with the top bit set, here 0x67 | 0x80 = 0xE7.
    EXPECT_EQ(bytes[1], 0x67 | 0x80);
    // The events are still there for the request, and the board keeps the
    // condition raised for them.
    fd_set read_set;
    FD_ZERO(&read_set);
    int highest = -1;
    // Called for its effect on the keypad's condition; the set it fills is not passed to select.
    board_prepare_select(read_set, highest);
    ASSERT_TRUE(wait_exception(kbd));
    unsigned char event[keypad_event_size];
    EXPECT_EQ(board_ioctl(kbd, keypad_request_get_event, event), 0);
    EXPECT_EQ(event[0], 20);
    board_close(kbd);
}

TEST_F(devices_test, keys_need_an_open_keypad) {
    EXPECT_FALSE(board_key_scan(8, true));
    const int kbd = board_open("/dev/keypad", O_RDONLY);
    EXPECT_TRUE(board_key_scan(8, true));
    // An event carries its scan code in one byte. Cut to that size, 256 would pass for key 0 and
    // -1 for key 255, so both are refused.
    EXPECT_FALSE(board_key_scan(256, true));
    EXPECT_FALSE(board_key_scan(-1, true));
    board_close(kbd);
}

TEST_F(devices_test, switch_reports_the_link) {
    const int sw = board_open("/dev/inca-switch-lan", O_RDONLY);
    int parm = 0;
    // The result is the link state and not success or failure: nonzero means up and 0 means down.
    EXPECT_NE(board_ioctl(sw, switch_request_link, &parm), 0);
    board_set_link(false);
    EXPECT_EQ(board_ioctl(sw, switch_request_link, &parm), 0);
    board_set_link(false);  // no change, no log line
    board_set_link(true);
    EXPECT_NE(board_ioctl(sw, switch_request_link, &parm), 0);
    board_close(sw);
    EXPECT_EQ(log_lines("net.log"), (std::vector<std::string>{"link down", "link up"}));
}

TEST_F(devices_test, led_requests_change_the_mask_and_are_logged) {
    const int leds = board_open("/dev/ledmatrix", O_WRONLY);
    ASSERT_GE(leds, 0);
    EXPECT_EQ(board_ioctl_value(leds, led_request_on, 0x04), 0);   // LED 1
    EXPECT_EQ(board_ioctl_value(leds, led_request_on, 0x41), 0);   // LEDs 4 and 5
    EXPECT_EQ(board_ioctl_value(leds, led_request_off, 0x04), 0);
    // The mask also arrives through the pointer-typed call, as a value.
    EXPECT_EQ(board_ioctl(leds, led_request_on, reinterpret_cast<void*>(0x02UL)), 0);  // LED 6
    // An unknown request must change neither the mask nor the log, both of which are checked
    // below.
    EXPECT_EQ(board_ioctl_value(leds, 0x80045403, 0x04), -1);
    // "On" adds bits and "off" removes them: 0x04, then 0x45, 0x41 after the off, and 0x43 with
    // the last 0x02.
    EXPECT_EQ(board_led_mask(), 0x43u);
    EXPECT_EQ(log_lines("led.log"), (std::vector<std::string>{"on 0x04, lit: 1", "on 0x41, lit: 1 4 5",
                                                              "off 0x04, lit: 4 5", "on 0x02, lit: 4 5 6"}));
    board_close(leds);
}

TEST_F(devices_test, port_pins_keep_what_the_daemon_set) {
    const int port = board_open("/dev/inca-port", O_RDONLY);
    // The record gives port, pin and value, so this is pin 17 of port 1 at level 1.
    port_record parm {1, 17, 1};
    ASSERT_EQ(board_ioctl(port, port_request_direction, &parm), 0);
    ASSERT_EQ(board_ioctl(port, port_request_write, &parm), 0);
    parm = {2, 0, 1};
    ASSERT_EQ(board_ioctl(port, port_request_open_drain, &parm), 0);
    ASSERT_EQ(board_ioctl(port, port_request_pull_up, &parm), 0);
    ASSERT_EQ(board_ioctl(port, port_request_pull_enable, &parm), 0);
    board_pin pin {};
    ASSERT_TRUE(board_port_pin(1, 17, pin));
    EXPECT_EQ(pin.output, 1);
    EXPECT_EQ(pin.level, 1);
    ASSERT_TRUE(board_port_pin(2, 0, pin));
    // One sum checks three flags; with values of 0 or 1 it reaches 3 only if all are set.
    EXPECT_EQ(pin.open_drain + pin.pull_up + pin.pull_enable, 3);
    // 99 is a marker that the read has to replace with the stored level.
    parm = {1, 17, 99};
    ASSERT_EQ(board_ioctl(port, port_request_read, &parm), 0);
    EXPECT_EQ(parm.value, 1);
    // Pins outside the ports are refused.
    for (port_record bad : {port_record{4, 0, 1}, port_record{-1, 0, 1}, port_record{0, 32, 1}}) {
        EXPECT_EQ(board_ioctl(port, port_request_write, &bad), -1);
    }
    EXPECT_FALSE(board_port_pin(0, 32, pin));
    board_close(port);
}

TEST_F(devices_test, hook_pin_follows_the_handset) {
    const int port = board_open("/dev/inca-port", O_RDONLY);
    // Pin 11 of port 2 is the hook input, and it is inverted: 1 with the handset on the hook and 0
    // with it lifted.
    port_record parm {2, 11, 0};
    ASSERT_EQ(board_ioctl(port, port_request_read, &parm), 0);
    EXPECT_EQ(parm.value, 1);  // on hook
    board_set_hook(true);
    // 7 is no pin level, so a read that left the record alone would be noticed.
    parm.value = 7;
    ASSERT_EQ(board_ioctl(port, port_request_read, &parm), 0);
    EXPECT_EQ(parm.value, 0);
    // Driving the input pin does not move the switch.
    parm.value = 1;
    // The write reports success although the level read back stays that of the switch.
    ASSERT_EQ(board_ioctl(port, port_request_write, &parm), 0);
    ASSERT_EQ(board_ioctl(port, port_request_read, &parm), 0);
    EXPECT_EQ(parm.value, 0);
    board_set_hook(false);
    board_close(port);
    EXPECT_EQ(log_lines("hook.log"), (std::vector<std::string>{"hook off", "hook on"}));
}

TEST_F(devices_test, dsp_firmware_and_commands) {
    const int cmd = board_open("/dev/oakcmd", O_RDWR);
    static unsigned char image[64];
    dsp_firmware_record firmware {image, sizeof image};
    // Only the next load fails. The failed attempt still counts, so the load count is 2 after the
    // second one.
    board_fail_dsp_loads(1);
    EXPECT_NE(board_ioctl(cmd, dsp_request_load_firmware, &firmware), 0);
    EXPECT_FALSE(board_dsp_firmware_loaded());
    EXPECT_EQ(board_ioctl(cmd, dsp_request_load_firmware, &firmware), 0);
    EXPECT_TRUE(board_dsp_firmware_loaded());
    EXPECT_EQ(board_dsp_load_count(), 2);
    // A null image is refused even though the length claims 100 bytes.
    dsp_firmware_record empty {nullptr, 100};
    EXPECT_NE(board_ioctl(cmd, dsp_request_load_firmware, &empty), 0);

    // The board keeps each word with its high byte first, whatever the host's byte order:
    // 0x06006302 becomes 06 00 63 02.
    const uint32_t packed[2] = {0x06006302, 0xC0090000};
    dsp_command_record command {packed, 0, 8};
    ASSERT_EQ(board_ioctl(cmd, dsp_request_command, &command), 0);
    EXPECT_EQ(board_dsp_command_count(), 1);
    const str bytes = board_dsp_command(0);
    EXPECT_EQ(std::string(bytes.data(), static_cast<size_t>(bytes.length())),
              std::string("\x06\x00\x63\x02\xC0\x09\x00\x00", 8));
    // Longer than 32 packed words, or not whole packed words: refused.
    dsp_command_record too_long {packed, 0, 132};
    EXPECT_EQ(board_ioctl(cmd, dsp_request_command, &too_long), -1);
    dsp_command_record odd {packed, 0, 6};
    EXPECT_EQ(board_ioctl(cmd, dsp_request_command, &odd), -1);
    EXPECT_EQ(board_dsp_command_count(), 1);
    board_close(cmd);
}

TEST_F(devices_test, voice_channel_is_readable_while_a_frame_waits) {
    const int voice = board_open("/dev/oakvoice1", O_RDWR);
    unsigned char buffer[256];
    voice_frame_record read_request {buffer, buffer, 0, 256, 1};
    // With no frame waiting the request fails at once instead of blocking.
    EXPECT_EQ(board_ioctl(voice, voice_request_read, &read_request), -1);
    EXPECT_FALSE(board_voice_frame(0, "x"));  // channel 0 is not open
    // The length is given because the frame contains a zero byte, at which a plain C string would
    // end.
    ASSERT_TRUE(board_voice_frame(1, str("\x84\x01\x00\x06", 4)));
    ASSERT_TRUE(wait_readable(voice));
    ASSERT_EQ(board_ioctl(voice, voice_request_read, &read_request), 0);
    EXPECT_EQ(read_request.length, 4u);
    EXPECT_EQ(buffer[0], 0x84);
    pollfd p {voice, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing waits any more

    voice_frame_record write_request {buffer, buffer, 20, 0, 0};
    EXPECT_EQ(board_ioctl(voice, voice_request_write, &write_request), 0);
    write_request.first = 256;  // a frame must be shorter than 256 bytes
    EXPECT_EQ(board_ioctl(voice, voice_request_write, &write_request), -1);
    // The refused frame is not counted, so only the first write shows.
    EXPECT_EQ(board_voice_frames_decoded(1), 1);
    board_close(voice);
}

TEST_F(devices_test, serial_port_is_a_raw_line_to_the_station_link) {
    const int serial = board_open("/dev/ttyS0", O_RDWR);
    ASSERT_GE(serial, 0);
    const std::string link = std::string(dir) + "/station";
    // O_NOCTTY keeps the line from becoming the controlling terminal of the test process.
    const int station = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(station, 0) << link;
    // Bytes pass unchanged both ways (no echo, no line-end translation).
    ASSERT_EQ(board_write(serial, "OK\r\n", 4), 4);
    char buffer[16] = {};
    pollfd p{station, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(station, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "OK\r\n");
    ASSERT_EQ(write(station, "10rn", 4), 4);
    p = pollfd{serial, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(serial, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "10rn");
    // A line with echo would send the station its own "10rn" back, so 50 ms of silence is what
    // proves the raw mode.
    p = pollfd{station, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0) << "the station's bytes came back";
    // Only the bytes written on the board's side are logged, not the station's, and control
    // characters appear as hexadecimal escapes so that they cannot break the log line.
    EXPECT_EQ(log_lines("serial.log"), (std::vector<std::string>{"OK\\x0D\\x0A"}));
    close(station);
    // The line stays up without a station.
    EXPECT_EQ(board_write(serial, "x", 1), 1);
    board_close(serial);
}

}  // namespace
