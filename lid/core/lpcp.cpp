// The LPCP command executor: framing of the application's requests, the
// dispatch by command word, the replies, and the commands INFO, QUIT and
// KEYS.
#include "lid/core/lpcp.h"

#include <unistd.h>

#include "board/board.h"
#include "foundation/timeout.h"
#include "foundation/utils.h"
#include "lid/core/interface_address.h"
#include "lid/core/traffic_summary.h"
#include "lid/media/matrix_display.h"

int LPCP::cseq = 1;

LPCP theSP;

namespace {

const str crlfcrlf("\r\n\r\n");

// The header block of a complete message (its request line included).
str head_of(const str& message) {
    const int h = utils::find_header_end_daemon(message);
    return h == 0 ? message : message.substr(0, h);
}

// The value of the first header of that name in the header block, without
// the white space around it; empty when there is none. Lines of the body
// never count as headers.
str header(const str& message, const char* name) {
    return head_of(message).get_record_content(str(name), ':', str::lws);
}

}  // namespace

str lpcp_header(const str& message, const char* name) { return header(message, name); }
str lpcp_head(const str& message) { return head_of(message); }

LPCP::LPCP() {
    cseq = 1;
    // The daemon keeps no log of its own: its timers are armed with zero
    // delays as a matter of course.
    timeout::log_zero_delay = false;
}

// ---- receiving ------------------------------------------------------------

void LPCP::reset_buffer() {
    buffer = str();
    learnt = false;
}

bool LPCP::worth_framing() {
    if (!learnt) return true;
    if (complete_at > 0 && buffer.length() >= complete_at) return true;
    if (rescan_from < 0) return false;
    const str tail = buffer.substr(rescan_from, -1);
    bool found = tail.find(crlfcrlf) >= 0;
    for (int i = 0; rescan_any && !found && i + 1 < tail.length(); i++)
        found = tail[i] == tail[i + 1] && (tail[i] == '\r' || tail[i] == '\n');
    // A pattern may begin in the last three bytes and end in the next block.
    if (!found && buffer.length() > 3) rescan_from = buffer.length() - 3;
    return found;
}

void LPCP::learn_incomplete() {
    learnt = true;
    complete_at = utils::daemon_packet_length(buffer, true);
    const int from = buffer.length() > 3 ? buffer.length() - 3 : 0;
    if (complete_at == 0) {
        // No end of a header block yet: any pair of line ends may make one.
        rescan_from = from;
        rescan_any = true;
    } else if (buffer.find(crlfcrlf) >= 0) {
        // The first CR LF CR LF ends the header block whatever follows, so
        // only the length can complete the message.
        rescan_from = -1;
    } else {
        // The block ends at a CR CR or LF LF, which a later CR LF CR LF
        // would replace.
        rescan_from = from;
        rescan_any = false;
    }
}

void LPCP::ProcessText(const str& data) {
    // A message that arrives in many blocks grows the buffer to a multiple
    // of its size, so that appending does not copy it again for every few
    // blocks.
    const str::reference* r = buffer.storage();
    if (r) {
        const long long used = (buffer.data() - r->bytes()) + static_cast<long long>(buffer.length());
        if (r->count != 1 || used + data.length() > r->capacity) buffer.touch(buffer.length() + data.length());
    }
    buffer += data;
    while (!buffer.is_empty() && worth_framing()) {
        const str message = utils::get_first_packet_daemon(buffer, true);
        if (message.is_empty()) {
            learn_incomplete();
            break;
        }
        buffer = buffer.substr(message.length(), -1);
        learnt = false;
        traffic_received(message);
        lpcp_command(message);
    }
    // The rest of a message that can never be complete within the bound,
    // or bytes that never form one, are dropped rather than kept without
    // end.
    if (buffer.length() > max_buffer) {
        dropped_buffer_count++;
        reset_buffer();
    }
}

// ---- dispatching ------------------------------------------------------------

void LPCP::lpcp_command(const str& message) {
    const str word = message.get_field(0, ' ');
    // A reply of the application to one of the daemon's messages.
    if (word.get_field(0, '/') == "LPCP") return;

    typedef void (LPCP::*handler)(const str&);
    struct command {
        const char* word;
        handler run;
    };
    static const command commands[] = {
        {"INFO", &LPCP::registration_info},
        {"QUIT", &LPCP::quit},
        {"DISPLAY", &LPCP::lpcp_display_command},
        {"RTP", &LPCP::lpcp_rtp_command},
        {"SPEAKER", &LPCP::lpcp_speaker_command},
        {"MIC", &LPCP::lpcp_mic_command},
        {"KEYS", &LPCP::lpcp_keys_command},
        {"FILE", &LPCP::lpcp_file_command},
        {"SETTINGS", &LPCP::lpcp_setting_command},
        {"PCAP", &LPCP::lpcp_pcap_command},
        {"TUNNEL", &LPCP::lpcp_tunnel_command},
    };
    for (const command& c : commands) {
        if (word != c.word) continue;
        (this->*c.run)(message);
        return;
    }
    SendResponse(message, str("500 Bad Format"));
}

str LPCP::request_header(const str& message, const char* name) { return header(message, name); }

void LPCP::SendResponse(const str& request, const str& status) {
    str reply("LPCP/1.1 ");
    reply += status;
    reply += str::crlf;
    reply += head_of(request).get_records(str("CSeq"), ':', str::lws);
    reply += str::crlf;
    thePort.append_pdu(reply);
}

// ---- commands ---------------------------------------------------------------

void LPCP::registration_info(const str& message) {
    OnRegistration();
    SendResponse(message, str("200 Ok"));
}

void LPCP::quit(const str& message) {
    // The reply is queued but never written: the application learns of the
    // end from the closed connection.
    SendResponse(message, str("200 Ok"));
    theDisplay.Clear();
    theDisplay.Print(0, 0, str("Rebooting..."));
    theDisplay.Flush();
    sync();
    set_ethernet_device(str("0.0.0.0"), str("255.255.255.255"), str("0.0.0.0"), ethernet_device);
    // The application asked for a restart: the board restarts after the
    // daemon's end.
    board_restart_after_quit();
}

void LPCP::lpcp_keys_command(const str& message) {
    if (message.get_field(1, ' ') == "CLICK" && header(message, "Value") == "OFF") {
        SendResponse(message, str("200 Ok"));
        return;
    }
    SendResponse(message, str("500 Bad Request"));
}
