// The requests the phone sends inside a call that the core itself needs
// (ACK and BYE), the tag generator and the fixed header values shared by
// every message of the stack.
#include <cstdlib>
#include <cstring>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "security/random_bytes.h"
#include "sip/agent/sip.h"
#include "sip/message/contact_uri.h"
#include "sip/transport/send_path.h"

namespace {

// A request of the call: From the local address, To the remote one, the
// call's Call-ID, the CSeq, the remote target as Request-URI, the route set,
// the Contact and the call's line.
sip_packet call_request(sip& agent, sip_connection& call, const str& method, int number) {
    sip_packet request(1, call.local_address, call.remote_address, call.call_id, str(number, 0), method);
    request.uri = call.remote_target.uri;
    agent.apply_route(call, request);
    request.contact.push_back(contact_uri(agent, static_cast<unsigned>(call.line), 1));
    request.line = call.line;
    return request;
}

}  // namespace

// Tags and Call-IDs tell a dialog to anyone who can guess them: they come
// from the kernel's random source, not from random().
str random_text(int n, const char* alphabet) {
    const str bytes = random_bytes(2 * n);
    const unsigned size = static_cast<unsigned>(strlen(alphabet));
    str out;
    for (int i = 0; i + 1 < bytes.length(); i += 2) {
        const unsigned value = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
        out += alphabet[value % size];
    }
    return out;
}

str make_tag() { return random_text(10, "0123456789abcdefghijklmnopqrstuvxwyz"); }

str make_call_id(const sip& agent) {
    const str address = agent.contact_address(0);
    if (address.is_empty()) return str();
    return utils::time_id() + "-" + random_text(12, "0123456789abcdefghijklmnopqrstuvwxyz") + "@" +
           address.get_field(0, '.') + "-" + address.get_field(1, '.') + "-" + address.get_field(2, '.') + "-" +
           address.get_field(3, '.');
}

str user_agent_string() { return str("drux710-3.56y"); }

void sip::add_supported(sip_packet& packet) const {
    const settings_store* settings = current_settings();
    const bool long_form = settings && packet.line >= 0 && packet.line < line_count &&
                           !settings->get_indexed(setting_id::user_stream, packet.line + 1).is_empty();
    packet.set_header(str("Supported"), str("k"),
                      str(long_form ? "timer, 100rel, replaces, x-moh-stream" : "timer, 100rel, replaces"));
}

void sip::add_call_info(sip_packet& packet, int line) const {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= line_count) return;
    const str picture = settings->get_indexed(setting_id::user_pic, line + 1);
    if (!picture.is_empty()) packet.set_header(str("Call-Info"), str(), str("icon=\"") + picture + "\"");
}

void sip::send_invite(sip_connection& call) {
    // Session refreshes come with the outgoing calls.
    str name(call.name);
    debug_log(3, "sip::send_invite: no re-INVITE for %s yet\n", name.c_str());
}

void sip::send_invite_ack(sip_connection& call) {
    call.invite_open = 0;
    sip_packet ack = call_request(*this, call, str("ACK"), call.last_received.cseq.value());
    send_packet(*this, ack);
}

void sip::send_failure_ack(const sip_packet& response, const sip_packet& request) {
    sip_packet ack(1, request.from, response.to, request.call_id, response.cseq, str("ACK"));
    ack.route_plan = request.route_plan;
    ack.uri = request.uri;
    ack.route = request.route;
    ack.hop_by_request_uri = request.hop_by_request_uri;
    ack.contact = request.contact;
    ack.line = request.line;
    ack.branch = request.branch;
    send_packet(*this, ack);
}

void sip::send_bye(sip_connection& call, const str& also) {
    sip_packet bye = call_request(*this, call, str("BYE"), ++call.local_cseq);
    bye.set_header(str("User-Agent"), str(), user_agent_string());
    if (!also.is_empty()) bye.set_header(str("Also"), str(), also);
    if (!call.rtp_rx_stat.is_empty()) bye.set_header(str("RTP-RxStat"), str(), call.rtp_rx_stat);
    if (!call.rtp_tx_stat.is_empty()) bye.set_header(str("RTP-TxStat"), str(), call.rtp_tx_stat);
    send_packet(*this, bye);
    update_dialog_state(*this, call, bye);
}
