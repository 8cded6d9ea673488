// The event sink of the SIP stack. Media events become requests to the
// daemon's RTP channels and DTMF units; the replacement call of a received
// REFER is followed until it takes over its call; music-on-hold calls are
// closed with their call; the STUN server is recorded; every other event
// goes to the user interface, some of them translated.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/calls/sip_agent.h"
#include "sip/message/url_text.h"

namespace {

const str none;

str setting_value(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id) : str();
}

// The prefix of a call id before its first colon; runs of colons count as
// one ("moh", "transfer", "trnsfrd").
str call_prefix(const str& name) {
    const int colon = name.find(str(":"));
    return colon < 0 ? str() : name.substr(0, colon);
}

// The SSRC of an event, written as a signed or unsigned decimal, as eight
// lower-case hexadecimal digits.
str ssrc_hex(const str& decimal) {
    const std::string text = decimal.is_empty() ? std::string() : std::string(decimal.data(), decimal.length());
    const uint32_t value = static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", value);
    return str(buffer);
}

// N(X): the display name and a blank when there is one, then the URL in
// angle brackets. U(X): the URL rebuilt with the scheme "sip".
void party_texts(const str& party, str& named, str& uri) {
    str display, url, params;
    parse_contact(party, display, url, params, 0);
    named = (display.is_empty() ? str() : display + " ") + "<" + url + ">";
    str scheme, user, host, port, url_params, headers;
    parse_url(url, scheme, user, host, port, url_params, headers);
    uri = build_url(str("sip"), user, host, port, url_params, headers);
}

}  // namespace

str sip_agent::ice_candidates(const str& media_list) {
    str out;
    for (int i = 0;; i++) {
        const str entry = media_list.get_field(i, ' ');
        if (entry.is_empty()) break;
        if (entry.get_field(2, ':') != "ice") continue;
        if (!out.is_empty()) out += ' ';
        out += entry.get_field(0, ':') + ":" + entry.get_field(1, ':');
    }
    return out;
}

bool sip_agent::symmetric_rtp(const str& media_list) const {
    return setting_value(setting_id::symmetrical_rtp) == "on" && media_list.get_field(2, ':') == "sym";
}

void sip_agent::add_transfer_call(const str& name) { transfer_calls.push_back(name); }

void sip_agent::remove_transfer_call(const str& name) {
    for (auto it = transfer_calls.begin(); it != transfer_calls.end(); ++it)
        if (*it == name) {
            transfer_calls.erase(it);
            return;
        }
}

bool sip_agent::is_transfer_call(const str& name) const {
    for (const str& n : transfer_calls)
        if (n == name) return true;
    return false;
}

int sip_agent::call_channel(const str& name) {
    const auto position = find_connection(name);
    return position != connections.end() && position->conference ? 1 : 0;
}

void sip_agent::send_rtp_receive(int channel, int port, const str& key) {
    lpcp_request request("RTP RECV");
    request.header("Channel", str("RTP") + str(channel, 0));
    request.header("Port", str(port, 0) + " " + str(port + 1, 0));
    if (!key.is_empty()) request.header("Key", key);
    request.send();
}

void sip_agent::send_rtp_end(int channel, const str& direction) {
    lpcp_request("RTP END").header("Channel", str("RTP") + str(channel, 0)).header("Dir", direction).send();
}

void sip_agent::send_rtp_send(const media_send_request& m) {
    lpcp_request request("RTP SEND");
    request.header("Channel", str("RTP") + str(m.channel, 0));
    request.header("Remote", m.remote);
    const str ice = ice_candidates(m.media_list);
    if (!ice.is_empty()) request.header("ICE", ice);
    request.header("SymRTP", str(symmetric_rtp(m.media_list) ? "true" : "false"));
    request.header("Frame-Length", m.frame_length);
    request.header("Type", m.payload_type);
    if (m.with_tos) request.header("Tos", setting_value(setting_id::codec_tos));
    request.header("Ssrc", ssrc_hex(m.ssrc));
    if (!m.key.is_empty()) request.header("Key", m.key);
    request.header("SC", setting_value(setting_id::silence_compression));
    request.send();
}

void sip_agent::to_user_interface(const str& word, const str& subject, const str& a1, const str& a2, const str& a3,
                                  const str& a4, const str& a5, const str& a6) {
    if (current_phone == list_phonep::iterator() || !*current_phone) return;
    (*current_phone)->gui.on_stack_command(word, subject, a1, a2, a3, a4, a5, a6);
}

void sip_agent::on_event(void* context, const str& word, const str& subject, const str& a1, const str& a2,
                         const str& a3, const str& a4, const str& a5, const str& a6, const str& a7) {
    static_cast<sip_agent*>(context)->handle_event(word, subject, {a1, a2, a3, a4, a5, a6, a7});
}

bool sip_agent::media_event(const str& word, const str& subject, const std::array<str, 7>& a) {
    if (word == "RTPR") {
        int port = a[0].value();
        const int channel = call_channel(subject);
        if (port < 1) {
            if (nat_mode == 5) remove_rtp_mapping(subject);
            send_rtp_end(channel, str("RECV"));
            return true;
        }
        if (nat_mode == 5)
            for (const rtp_port_mapping& m : rtp_mappings)
                if (m.call_id == subject) {
                    port = m.local_rtp_port;
                    break;
                }
        send_rtp_receive(channel, port, a[2]);
    } else if (word == "RTPT") {
        const int channel = call_channel(subject);
        const str first = a[0].get_field(0, ' ');
        const str host = first.get_field(0, ':');
        if (host == "0.0.0.0") {
            send_rtp_end(channel, str("SEND"));
            return true;
        }
        media_send_request m;
        m.channel = channel;
        m.remote = host + ":" + first.get_field(1, ':');
        m.media_list = a[0];
        m.frame_length = a[4].value() < 1 ? default_frame_length : a[4].value();
        m.payload_type = a[2];
        m.ssrc = a[3];
        m.key = a[6];
        m.with_tos = true;
        send_rtp_send(m);
    } else if (word == "DTMF") {
        if (a[0] == "none") return true;
        lpcp_request request("SPEAKER DTMF");
        request.header("Channel", str("RTP") + (a[2].is_empty() ? str("0") : a[2]));
        if (!a[1].is_empty()) request.header("Payload", a[1]);
        if (a[0] == "off") {
            request.header("Value", str("off"));
        } else {
            request.header("Value", str("on"));
            request.header("In-Band", str(a[0] == "both" || a[0] == "in" ? "on" : "off"));
            request.header("Out-Of-Band", str(a[0] == "both" || a[0] == "out" ? "on" : "off"));
        }
        request.send();
    } else if (word == "TRESULT") {
        const int code = a[0].value();
        if (code >= 180) sip::command(str("CLOSE"), str("moh:") + subject, none, none, none, none, none);
        if (code >= 200) {
            sip::command(str("CLOSE"), subject, none, none, none, none, none);
            to_user_interface(str("CLOSED"), subject);
        }
    } else if (word == "TRANSFER") {
        add_transfer_call(subject);
        sip::command(str("CLOSE"), str("moh:") + subject, none, none, none, none, none);
        allocate_rtp(str("DIAL"), str("transfer:") + subject, a[0], a[1], a[2], a[3], none, none);
    } else if (word == "DIAL3") {
        allocate_rtp(str("DIAL"), subject, a[0], none, a[2], none, none, none);
    } else {
        return false;
    }
    return true;
}

void sip_agent::replacement_event(const str& word, const str& original, const std::array<str, 7>& a) {
    if (word == "CONNECTED") {
        sip::command(str("CLOSE"), str("moh:") + original, none, none, none, none, none);
        to_user_interface(str("TALKAGAIN"), original);
        sip::command(str("ACK"), original, str("trnsfrd:") + original, none, none, none, none);
        sip::command(str("ACK"), str("transfer:") + original, original, none, none, none, none);
        remove_transfer_call(original);
    } else if (word == "UNREACH" || word == "BUSY") {
        to_user_interface(str("TALKAGAIN"), original);
        to_user_interface(word, original);
        to_user_interface(str("CONN_TONE"), original, word);
        remove_transfer_call(original);
    } else if (word == "STATE") {
        const int code = a[0].get_field(1, ' ').value();
        const str state(code < 200 ? "active;expires=60" : "terminated;reason=noresource");
        str o(original), s(state);
        debug_log(6, "Transfer of %s: %d, %s\n", o.c_str(), code, s.c_str());
        sip::command(str("TRANSFER_RESPONSE"), original, a[0] + "\r\n", state, none, none, none);
    } else if (word == "FREE") {
        to_user_interface(str("TALKAGAIN"), original);
        if (a[0] == "LOCAL") to_user_interface(str("CONN_TONE"), original, str("RINGBACK"));
    } else if (word == "CLOSED") {
        to_user_interface(str("CLOSED"), original);
    }
}

void sip_agent::handle_event(const str& word, const str& subject, const std::array<str, 7>& a) {
    if (media_event(word, subject, a)) return;
    const str prefix = call_prefix(subject);
    if (prefix == "transfer") {
        replacement_event(word, subject.substr(prefix.length() + 1, -1), a);
        return;
    }
    if (is_transfer_call(subject)) {
        if (word == "CLOSED") {
            to_user_interface(str("TALKAGAIN"), subject);
            sip::command(str("ACK"), str("transfer:") + subject, subject, none, none, none, none);
            remove_transfer_call(subject);
        } else if (word == "FINISHED") {
            to_user_interface(str("FINISHED"), subject);
        }
        return;
    }
    if (prefix == "trnsfrd") return;
    if (word == "REBOOT") {
        reboot(str());
    } else if (word == "STUN_SERVER" || word == "STUN_SERVER2") {
        on_stun_server(a[0]);
    } else if (word == "MWI") {
        to_user_interface(word, subject, a[0], a[1]);
    } else if (word == "RING" || word == "INTRUDE") {
        str named1, uri1, named2, uri2;
        party_texts(a[0], named1, uri1);
        party_texts(a[1], named2, uri2);
        if (word == "INTRUDE")
            allocate_rtp(str("GUI"), subject, word, subject, named1, uri1, named2, uri2);
        else if (a[2].is_empty())
            to_user_interface(word, subject, named1, uri1, named2, uri2, a[4]);
        else
            to_user_interface(word, subject, named1, uri1, a[2], uri2, a[4], a[5]);
    } else if (word == "CLOSED") {
        sip::command(str("CLOSE"), str("moh:") + subject, none, none, none, none, none);
        to_user_interface(word, subject, a[0], a[1], a[2], a[3]);
    } else {
        to_user_interface(word, subject, a[0], a[1], a[2], a[3]);
    }
}
