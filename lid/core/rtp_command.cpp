// RTP: the application opens, changes and ends the media of a call on the
// daemon's two media channels.
#include <arpa/inet.h>

#include <cstdlib>

#include "foundation/debug_log.h"
#include "foundation/srtp_key_text.h"
#include "foundation/utils.h"
#include "lid/core/lpcp.h"
#include "lid/core/rtp_channels.h"
#include "lid/media/audio_paths.h"
#include "lid/media/dtmf.h"
#include "lid/media/ice.h"
#include "lid/media/rtp_send.h"
#include "lid/media/srtp.h"

namespace {

const str ok("200 Ok");
const str bad_request("500 Bad Request");
const str not_found_send("404 Not Found");
const str not_found("404 Not found");
const str bad_key("400 Bad Key");

constexpr int master_key_length = 16;
constexpr int master_salt_length = 14;

// The channel of the request's Channel header; 2 or more for one the daemon
// does not have (a negative number counts as a large one).
unsigned channel_of(const str& request) { return static_cast<unsigned>(LPCP::GetRTP(lpcp_header(request, "Channel"))); }

void init_srtp(srtp_ctx& ctx, const str& key, unsigned long ssrc) {
    srtp_init(ctx, key.substr(0, master_key_length), key.substr(master_key_length, master_salt_length), ssrc);
}

// The channel is off: no sockets, no destination, no packet half gathered;
// a channel opened again by RTP RECV sends nothing until its RTP SEND says
// where to.
void channel_off(unsigned c) {
    inca_mode[c] = 0;
    rtp_port[c].close();
    rtcp_port[c].close();
    rtp_dest_adr[c] = str();
    rtp_dest_port[c] = 0;
    rtp_packet_frames[c] = 0;
}

// The master key and salt of the request's Key header into `key`; empty
// when it has none (a stream in the clear). A Key that is not one (not 60
// hexadecimal digits) turns the channel off with a log line and false: a
// stream the application wants protected is never played or sent in the
// clear, nor with a part of its key.
bool request_key(unsigned c, const str& request, str& key) {
    const str text = lpcp_header(request, "Key");
    key = str();
    if (text.is_empty() || srtp_key_from_text(text, key)) return true;
    str command(request.get_line(0, false));
    debug_log(1, "%s on channel %u: a Key of %d characters is no key, the channel is off\n", command.c_str(), c,
              text.length());
    channel_off(c);
    return false;
}

// Frames per packet for a frame length of 320 or 480 samples.
int frames_per_packet(int samples) { return samples == 320 ? 2 : samples == 480 ? 3 : 1; }

// The dotted address of a host, looked up once here so that the send path
// never waits for a name lookup; empty when it cannot be found.
str resolved(const str& host) {
    if (host.is_empty()) return str();
    sockaddr_in address{};
    if (!udp::conv(0, host, address)) return str();
    return str(inet_ntoa(address.sin_addr));
}

bool rtp_recv(unsigned c, const str& request) {
    str key;
    if (!request_key(c, request, key)) return false;
    const str ports = lpcp_header(request, "Port");
    inca_mode[c] = 2;
    rtp_port[c].set_port(ports.get_field(0, ' ').value());
    rtcp_port[c].set_port(ports.get_field(1, ' ').value());
    ssrc_val[c] = 0;
    do_srtp_rx[c] = key.is_empty() ? 0 : 1;
    if (do_srtp_rx[c]) init_srtp(srtp_session[c].rx, key, 0);
    return true;
}

bool rtp_send(unsigned c, const str& request) {
    str key;
    if (!request_key(c, request, key)) return false;
    int samples = lpcp_header(request, "Frame-Length").value() * 8;
    if (samples <= 0 || samples % 80 != 0) samples = 160;
    inca_mode[c] = 2;
    const str remote = lpcp_header(request, "Remote");
    rtp_dest_adr[c] = resolved(remote.get_field(0, ':'));
    rtp_dest_port[c] = remote.get_field(1, ':').value();

    // A missing SSRC is made up with rand(): it is no secret, every packet
    // of the stream shows it.
    str ssrc = utils::hex2bin(lpcp_header(request, "Ssrc"));
    for (int i = 0; i < 4; i++) ssrc += static_cast<char>(std::rand() & 0xFF);
    ssrc_out[c] = ssrc.substr(0, 4);

    const str symmetric = lpcp_header(request, "SymRTP");
    inca_sym_rtp[c] = symmetric == "false" ? 0 : 1;
    const str tos = lpcp_header(request, "Tos");
    if (!tos.is_empty()) rtp_port[c].set_tos(static_cast<unsigned char>(tos.value() & 255));

    do_srtp_tx[c] = key.is_empty() ? 0 : 1;
    if (do_srtp_tx[c]) {
        unsigned long number = 0;
        for (int i = 0; i < 4; i++) number = number << 8 | static_cast<unsigned char>(ssrc_out[c][i]);
        init_srtp(srtp_session[c].tx, key, number);
    }

    // Frames gathered for a packet of the previous call do not belong to
    // this one.
    rtp_packet_frames[c] = 0;
    gsm_codec_set = 0;
    int code = 3, frames = 2;
    switch (lpcp_header(request, "Type").value()) {
        case 3:
            gsm_codec_set = 1;
            multiple_packets = frames_per_packet(samples);
            break;
        case 4:
            code = 6;
            frames = 3;
            multiple_packets = samples == 480 ? 2 : 1;
            break;
        case 8:
            code = 2;
            multiple_packets = frames_per_packet(samples);
            break;
        case 9:
            code = 12;
            frames = samples == 240 ? 3 : 2;
            break;
        case 18:
            code = 4;
            multiple_packets = frames_per_packet(samples);
            break;
        default: multiple_packets = frames_per_packet(samples); break;
    }
    const int flag = lpcp_header(request, "SC") == "on" ? 1 : 0;
    if (c == 0) {
        inca_set_channels(1);
        inca_set_encoder0(code, frames, flag);
        inca_two_ch = 0;
    } else {
        inca_set_channels(2);
        inca_set_encoder1(code, frames, flag);
        inca_two_ch = 1;
    }
    const str ice = lpcp_header(request, "ICE");
    if (!ice.is_empty()) inca_start_ice(static_cast<int>(c), ice);
    return true;
}

void rtp_end(unsigned c, const str& request) {
    const str dir = lpcp_header(request, "Dir");
    if (dir == "RECV") return;
    if (dir == "SEND") {
        rtp_dest_adr[c] = str();
        rtp_dest_port[c] = 0;
        inca_ob_dtmf(false, '!');
        return;
    }
    channel_off(c);
}

}  // namespace

void LPCP::lpcp_rtp_command(const str& request) {
    const str sub = request.get_field(1, ' ');
    const unsigned c = channel_of(request);
    if (sub == "RECV") {
        if (c >= 2) return SendResponse(request, bad_request);
        if (!rtp_recv(c, request)) return SendResponse(request, bad_key);
    } else if (sub == "SEND") {
        if (c >= 2) return SendResponse(request, not_found_send);
        if (!rtp_send(c, request)) return SendResponse(request, bad_key);
    } else if (sub == "END") {
        if (c >= 2) return SendResponse(request, not_found);
        rtp_end(c, request);
    } else if (sub == "RESET") {
        inca_set_channels(0);
    } else if (sub == "PDU") {
        if (c >= 2) return SendResponse(request, not_found);
    } else if (sub == "REC") {
        return;  // never answered
    } else if (sub == "STAT") {
        if (c >= 2) return SendResponse(request, not_found);
        str reply("LPCP/1.1 200 Ok\r\n");
        reply += lpcp_head(request).get_records(str("CSeq"), ':', str::lws);
        reply += "l: 0\r\n\r\n";
        thePort.append_pdu(reply);
        return;
    } else {
        return SendResponse(request, bad_request);
    }
    SendResponse(request, ok);
}
