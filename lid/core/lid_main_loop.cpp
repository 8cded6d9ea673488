#include "lid/core/lid_main_loop.h"

#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "board/board.h"
#include "foundation/timeout.h"
#include "lid/core/daemon_sockets.h"
#include "lid/core/dhcp_client.h"
#include "lid/core/hardware_test.h"
#include "lid/core/icmp_reports.h"
#include "lid/core/interface_address.h"
#include "lid/core/lid_startup.h"
#include "lid/core/lpcp.h"
#include "lid/core/packet_capture.h"
#include "lid/core/rtp_channels.h"
#include "lid/core/service_sequence.h"
#include "lid/core/traffic_summary.h"
#include "lid/core/tunnels.h"
#include "lid/media/dtmf.h"
#include "lid/media/keypad.h"
#include "lid/media/matrix_display.h"
#include "lid/media/rtp_receive.h"
#include "lid/media/rtp_send.h"

bool address_configured = false;

namespace {

bool connected = false;
str serial_window;
service_sequence_matcher service_matcher;

// Reconnection to the application. After a connection that carried the
// application's messages, the first new attempt goes at once; while the
// application's port goes on refusing (an application host that is down),
// the attempts are paced from 100 ms, doubling up to 2 s, so that the loop
// does not spin through connects while it serves keys, hook, RTP and board.
constexpr int first_reconnect_pause_ms = 100;
constexpr int longest_reconnect_pause_ms = 2000;
int reconnect_pause_ms = 0;  // 0: the next attempt goes at once
timeout reconnect_timer;

// A new connection to the application begins with an empty receive buffer:
// the unfinished message of the lost one (a cut-off tunnel PDU, say) would
// otherwise take the new connection's first requests as its rest.
void reconnect_application(void*, void*) {
    theSP.reset_buffer();
    connect_to_application(ChooseApplicationHost(), lpcp_port);
    register_with_application();
}

void application_connection_lost() {
    // The lost socket is closed, so that it is no longer watched.
    thePort.close();
    if (reconnect_pause_ms == 0) {
        reconnect_pause_ms = first_reconnect_pause_ms;
        reconnect_application(nullptr, nullptr);
        return;
    }
    reconnect_timer.callback(reconnect_pause_ms, reconnect_application, nullptr, nullptr);
    reconnect_pause_ms = std::min(2 * reconnect_pause_ms, longest_reconnect_pause_ms);
}

// Restart command of the reboot call.
constexpr int reboot_restart_command = 0x1234567;

// A descriptor that select can watch.
bool watchable(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

void watch(int fd, fd_set& set, int& highest) {
    if (!watchable(fd)) return;
    FD_SET(fd, &set);
    if (fd > highest) highest = fd;
}

bool ready(int fd, const fd_set& set) { return watchable(fd) && FD_ISSET(fd, &set); }

void end_application() {
    if (application_pid > 0) kill(application_pid, SIGKILL);
}

void restart_board() {
    theDisplay.Clear();
    theDisplay.Print(0, 0, "Rebooting...");
    theDisplay.Flush();
    end_application();
    sync();
    board_reboot(reboot_restart_command);
}

[[noreturn]] void quit_daemon() {
    end_application();
    set_ethernet_device("0.0.0.0", "255.255.255.255", "0.0.0.0", ethernet_device);
    std::exit(1);
}

void serve_serial_port() {
    char c;
    if (read(serial_fd, &c, 1) != 1) return;
    serial_window += c;
    if (serial_window.length() > 4) serial_window = serial_window.substr(serial_window.length() - 4, 4);
    if (serial_window.compare_sensitiv(hardware_test_start_command)) HrdTst();
}

void serve_rtp_socket(int channel, const fd_set& read_set) {
    udp& socket = rtp_port[channel];
    if (!ready(socket.descriptor(), read_set)) return;
    sockaddr_in from{};
    const str data = socket.get_pdu(from);
    if (data.is_empty()) return;
    inca_on_rtp_available(channel, socket, data, str(inet_ntoa(from.sin_addr)), ntohs(from.sin_port));
}

void serve_keypad() {
    key_event_t event{};
    char key = 0;
    if (inca_get_key(event, key) != 1) return;
    const bool pressed = event.state == 1;
    inca_ob_dtmf(pressed, key);
    const char reported = pressed ? static_cast<char>(key & 0x7f) : static_cast<char>(key | 0x80);
    theSP.key_pressed(reported);
    const str name = LPCP::key_name(key);
    if (!name.is_empty()) traffic_sent(str(pressed ? "KEYS DOWN " : "KEYS UP ") + name);
    if (!pressed) return;
    switch (service_matcher.feed(reported)) {
    case service_request::restart:
        restart_board();
        break;
    case service_request::quit:
        quit_daemon();
    case service_request::none:
        break;
    }
}

}  // namespace

void lid_main_loop_pass() {
    fd_set read_set, write_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    int highest = -1;

    watch(fd_inca_rtp0, read_set, highest);
    watch(fd_inca_rtp1, read_set, highest);
    if (serial_fd > 0) watch(serial_fd, read_set, highest);
    const int lpcp_fd = thePort.descriptor();
    watch(lpcp_fd, read_set, highest);
    const bool dhcp_watched = address_configured && dhcp_port.descriptor() >= 0;
    if (dhcp_watched) watch(dhcp_port.descriptor(), read_set, highest);
    // A search for a new lease while the daemon runs.
    const int dhcp_frames = dhcp_raw_socket;
    watch(dhcp_frames, read_set, highest);
    for (int channel = 0; channel < 2; channel++) watch(rtp_port[channel].descriptor(), read_set, highest);
    icmp_prepare_select(read_set, highest);
    tunnels_prepare_select(read_set, write_set, highest);
    pcap_prepare_select(read_set, highest);
    if (thePort.has_output()) watch(lpcp_fd, write_set, highest);
    watch(kbd_fd, except_set, highest);
    board_prepare_select(read_set, highest);

    if (!connected) connected = open_vant_port() == 1;

    int result;
    if (timeout::empty()) {
        result = select(highest + 1, &read_set, &write_set, &except_set, nullptr);
    } else {
        timeval wait;
        timeout::delay(wait);
        if (wait.tv_sec > 0 || wait.tv_usec > 0)
            result = select(highest + 1, &read_set, &write_set, &except_set, &wait);
        else
            result = 0;
    }
    if (result < 0) {
        // A signal that interrupted the wait is not a failure of the loop.
        if (errno == EINTR) return;
        std::exit(-1);
    }
    if (result == 0) {
        if (!timeout::empty()) timeout::next();
        return;
    }

    if (serial_fd > 0 && ready(serial_fd, read_set)) serve_serial_port();
    icmp_after_select(read_set);
    pcap_after_select(read_set);
    tunnels_after_select(read_set, write_set);
    for (int channel = 0; channel < 2; channel++) serve_rtp_socket(channel, read_set);
    if (ready(fd_inca_rtp0, read_set)) inca_on_dsp_available(0, fd_inca_rtp0);
    if (ready(fd_inca_rtp1, read_set) && inca_two_ch) inca_on_dsp_available(1, fd_inca_rtp1);

    bool reconnected = false;
    if (ready(lpcp_fd, read_set)) {
        const str data = thePort.get_pdu();
        if (!data.is_empty()) {
            // The application answers: a later loss reconnects at once.
            reconnect_pause_ms = 0;
            // Commands of the application run before anything else is
            // served: the rest waits for the next pass.
            theSP.ProcessText(data);
            return;
        }
        // Lost or refused: connect again, without restarting the
        // application.
        application_connection_lost();
        reconnected = true;
    }
    // The write readiness belongs to the socket the sets were built with.
    if (!reconnected && ready(lpcp_fd, write_set)) thePort.send_pdu(str());

    if (dhcp_watched && ready(dhcp_port.descriptor(), read_set)) {
        sockaddr_in from{};
        const str data = dhcp_port.get_pdu(from);
        process_dhcp_packet(data, false, dotted_address(from.sin_addr.s_addr));
    }
    if (ready(dhcp_frames, read_set)) dhcp_receive_frame();
    if (ready(kbd_fd, except_set)) serve_keypad();
    board_after_select(read_set);
}

void lid_main_loop() {
    for (;;) lid_main_loop_pass();
}
