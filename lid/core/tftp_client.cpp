#include "lid/core/tftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "board/board.h"
#include "lid/core/download_pace.h"
#include "lid/core/start_up_dialog.h"
#include "lid/media/device_handles.h"
#include "lid/media/matrix_display.h"

udp tftp;
str tftp_content;
int tftp_port_number = 4900;
int tftp_state = 0;
int tftp_block = 0;
str tftp_packet;
int tftp_retries = 0;
timeout tftp_timer;

namespace {

constexpr int server_port = 69;
constexpr int retransmit_ms = 5000;
constexpr int most_retransmissions = 5;
constexpr int data_size = 512;

// The transfer's peer: the server's address, and its transfer port once the
// first answer came (0 before).
sockaddr_in server_address{};
int transfer_port = 0;
int content_limit = 0;

str word(int n) { return str(static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)); }

str error_packet(int code, const char* message) { return word(5) + word(code) + message + str('\0', 1); }

// An error packet straight to a sender that is not the transfer's peer; the
// socket's destination stays the peer.
void answer_stranger(const sockaddr_in& to) {
    const str packet = error_packet(5, "Unknown transfer ID");
    sendto(tftp.descriptor(), packet.data(), static_cast<size_t>(packet.length()), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

str sender_text(const sockaddr_in& from) {
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    return str(address) + ":" + str(static_cast<int>(ntohs(from.sin_port)), 0);
}

// Whether a datagram belongs to the transfer. The first answer from the
// server's address names the transfer port, which the socket then sends to.
bool from_peer(const sockaddr_in& from) {
    const int port = ntohs(from.sin_port);
    if (from.sin_addr.s_addr == server_address.sin_addr.s_addr) {
        if (transfer_port == 0) {
            transfer_port = port;
            char address[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            tftp.set_destination(port, str(address));
            return true;
        }
        if (port == transfer_port) return true;
    }
    board_log_call(str("tftp: datagram from ") + sender_text(from) + " ignored: not the transfer's peer");
    answer_stranger(from);
    return false;
}

void send_request_packet() { tftp.send_pdu(tftp_packet); }

// Ends a transfer whose server falls behind the pace, telling the server.
void end_too_slow() {
    board_log_call(str("tftp: the server sends less than ") + str(download_pace::least_rate, 0) +
                   " bytes a second; transfer ended");
    tftp_timer.clear();
    tftp.send_pdu(error_packet(0, "Transfer too slow"));
    tftp_state = 2;
}

// Milliseconds until the first timer is due, rounded up; -1 without timers.
int ms_to_first_timer() {
    if (timeout::empty()) return -1;
    timeval wait;
    timeout::delay(wait);
    return static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
}

}  // namespace

void RetransmitTFTP() {
    if (tftp_retries < most_retransmissions) {
        send_request_packet();
        tftp_retries++;
        tftp_timer.callback(retransmit_ms, [](void*, void*) { RetransmitTFTP(); }, nullptr, nullptr);
        return;
    }
    board_log_call(tftp_block == 1 ? "tftp: no answer to the request"
                                   : str("tftp: the server went silent before block ") + str(tftp_block, 0));
    tftp_state = 2;
}

void InitiateTFTP(const str& file, const str& host) {
    tftp_timer.clear();
    transfer_port = 0;
    bool opened = false;
    // Successive downloads use the ports 4901 to 4909, 4900, 4901, ...
    for (int tries = 0; tries < 11 && !opened; tries++) {
        tftp_port_number++;
        if (tftp_port_number >= 4910) tftp_port_number = 4900;
        opened = tftp.set_port(tftp_port_number);
    }
    tftp_content = str();
    if (!opened || !tftp.set_destination(server_port, host) || !udp::conv(server_port, host, server_address)) {
        board_log_call(str("tftp: no socket, or the server ") + host + " cannot be used");
        tftp_state = 2;
        return;
    }
    tftp_packet = word(1) + file + str('\0', 1) + "octet" + str('\0', 1);
    tftp_state = 5;
    tftp_block = 1;
    send_request_packet();
    tftp_retries = 0;
    tftp_timer.callback(retransmit_ms, [](void*, void*) { RetransmitTFTP(); }, nullptr, nullptr);
}

void HandleTFTPPacket(const str& packet) {
    if (tftp_state != 5) return;
    const int opcode = static_cast<unsigned char>(packet.at(1));
    if (opcode == 3 && packet.length() >= 4) {
        const int block = (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
        // A block other than the one expected (a repeat) is not answered.
        if (block != tftp_block) return;
        tftp_timer.clear();
        const str data = packet.substr(4, -1);
        if (tftp_content.length() + data.length() > content_limit) {
            board_log_call(str("tftp: the file is larger than ") + str(content_limit, 0) + " bytes; transfer ended");
            tftp.send_pdu(error_packet(3, "File too large"));
            tftp_state = 2;
            return;
        }
        tftp_content += data;
        tftp_packet = word(4) + word(block);
        tftp.send_pdu(tftp_packet);
        if (packet.length() == 4 + data_size) {
            // The next block is waited for as the first one was: the
            // acknowledgement goes again every 5 seconds, six times in all,
            // so that a server that stops answering ends the transfer.
            tftp_block++;
            tftp_retries = 0;
            tftp_timer.callback(retransmit_ms, [](void*, void*) { RetransmitTFTP(); }, nullptr, nullptr);
        } else {
            tftp_state = 1;
        }
    } else if (opcode == 5) {
        tftp_timer.clear();
        board_log_call("tftp: the server answered with an error");
        tftp_state = 2;
    }
}

str GetTFTPFile(str url, const str& server, int, int limit) {
    const int colon = url.find(":");
    if (colon >= 0 && url.substr(0, colon) == "tftp") url = url.substr(colon + 1, -1);
    if (url.substr(0, 2).compare_sensitiv("//")) url = url.substr(2, -1);
    const str host = server.get_field(0, ':');
    const int slash = url.find("/");
    str file = slash < 0 ? str() : url.substr(slash + 1, -1);
    if (file.is_empty()) file = "drux710.cnf";

    download_canceled = false;
    if (limit <= 0) {
        board_log_call("tftp: no bound for the file's size; nothing is fetched");
        return str();
    }
    content_limit = limit;
    tftp_state = 0;
    tftp_content = str();
    InitiateTFTP(file, host);
    if (tftp_state == 1 || tftp_state == 2) return str();
    const download_pace pace;

    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        int highest = -1;
        dialog_watch(tftp.descriptor(), read_set, highest);
        dialog_watch(kbd_fd, read_set, highest);
        const int result = dialog_select(highest, read_set, nullptr, nullptr, ms_to_first_timer());
        if (result == 0) {
            // A signal may end the wait early: only a due timer runs.
            if (!timeout::empty() && ms_to_first_timer() == 0) timeout::next();
        } else {
            if (kbd_fd >= 0 && FD_ISSET(kbd_fd, &read_set) && dialog_cancel_key()) {
                tftp_timer.clear();
                download_canceled = true;
                board_log_call("tftp: download canceled");
                return str();
            }
            if (tftp.descriptor() >= 0 && FD_ISSET(tftp.descriptor(), &read_set)) {
                sockaddr_in from{};
                const str datagram = tftp.get_pdu(from);
                if (!datagram.is_empty() && from_peer(from)) {
                    HandleTFTPPacket(datagram);
                    theDisplay.Print(0, 1, str(tftp_content.length(), 0));
                    theDisplay.Flush();
                    // A server that answers each repeated acknowledgement
                    // just in time is never silent long enough to fail.
                    if (tftp_state == 5 && pace.behind(tftp_content.length())) end_too_slow();
                }
            }
        }
        if (tftp_state == 1) return tftp_content;
        if (tftp_state == 2) return str();
    }
}
