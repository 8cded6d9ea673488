// The event sink of the SIP stack. Media events become requests to the
// daemon's RTP channels (SRTP keys as the Key header's digits) and DTMF
// units; the replacement call of a received REFER is followed until it
// takes over its call, or given up when the REFER's subscription runs out
// or the user ends the call; music-on-hold calls are closed with their
// call; the STUN server is recorded; every other event goes to the user
// interface, some of them translated.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/lpcp_request.h"
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/field_reader.h"
#include "foundation/srtp_key_text.h"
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
// angle brackets. U(X): the URL rebuilt with the scheme "sip". A display
// name holding '<' or '"' is quoted, or the text would read back with a
// piece of the name as the party's URL (call lists, call back).
void party_texts(const str& party, str& named, str& uri) {
    str display, url, params;
    parse_contact(party, display, url, params, 0);
    if (display.find(str("<")) >= 0 || display.find(str("\"")) >= 0) display = quote_string(display);
    named = (display.is_empty() ? str() : display + " ") + "<" + url + ">";
    str scheme, user, host, port, url_params, headers;
    parse_url(url, scheme, user, host, port, url_params, headers);
    uri = build_url(str("sip"), user, host, port, url_params, headers);
}

// The Key header of a key into `text` (empty for no key); false, with a log
// line, for a key too short to protect a stream.
bool key_header(const char* command, int channel, const str& key, str& text) {
    text = srtp_key_text(key);
    if (key.is_empty() || !text.is_empty()) return true;
    debug_log(1, "%s on channel %d: an SRTP key of %d bytes protects no stream, the channel goes off\n", command,
              channel, key.length());
    return false;
}

}  // namespace

str sip_agent::ice_candidates(const str& media_list) {
    str out;
    field_reader entries(media_list, ' ');
    for (str entry = entries.next(); !entry.is_empty(); entry = entries.next()) {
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
    // The call's transfer is over: a further REFER may start another.
    for (sip_connection& call : connections)
        if (call.name == name) {
            call.transfer_under_way = 0;
            call.transfer_timer.reset();
        }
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
    str key_text;
    if (!key_header("RTP RECV", channel, key, key_text)) return send_rtp_end(channel, str());
    lpcp_request request("RTP RECV");
    request.header("Channel", str("RTP") + str(channel, 0));
    request.header("Port", str(port, 0) + " " + str(port + 1, 0));
    if (!key_text.is_empty()) request.header("Key", key_text);
    request.send();
}

void sip_agent::send_rtp_end(int channel, const str& direction) {
    lpcp_request request("RTP END");
    request.header("Channel", str("RTP") + str(channel, 0));
    if (!direction.is_empty()) request.header("Dir", direction);
    request.send();
}

void sip_agent::send_rtp_send(const media_send_request& m) {
    str key_text;
    if (!key_header("RTP SEND", m.channel, m.key, key_text)) return send_rtp_end(m.channel, str());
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
    if (!key_text.is_empty()) request.header("Key", key_text);
    request.header("SC", setting_value(setting_id::silence_compression));
    request.send();
}

void sip_agent::to_user_interface(const str& word, const str& subject, const str& a1, const str& a2, const str& a3,
                                  const str& a4, const str& a5, const str& a6) {
    if (current_phone == list_phonep::iterator() || !*current_phone) return;
    (*current_phone)->gui.on_stack_command(word, subject, a1, a2, a3, a4, a5, a6);
}

namespace {

using event_args = std::array<str, 7>;
typedef void (*event_handler)(sip_agent& agent, const str& subject, const event_args& a);

struct event_entry {
    const char* word;
    event_handler handler;
};

// Runs the handler of the word in the table; false when the table has none.
template <size_t n>
bool run_event(const event_entry (&table)[n], sip_agent& agent, const str& word, const str& subject,
               const event_args& a) {
    for (const event_entry& e : table)
        if (word == e.word) {
            e.handler(agent, subject, a);
            return true;
        }
    return false;
}

void close_command(sip_agent& agent, const str& name) {
    agent.sip::command(str("CLOSE"), name, none, none, none, none, none);
}

// The receive stream: a port, or below 1 its end.
void receive_stream(sip_agent& agent, const str& subject, const event_args& a) {
    int port = a[0].value();
    const int channel = agent.call_channel(subject);
    if (port < 1) {
        if (agent.nat_mode == 5) agent.remove_rtp_mapping(subject);
        agent.send_rtp_end(channel, str("RECV"));
        return;
    }
    if (agent.nat_mode == 5)
        for (const rtp_port_mapping& m : agent.rtp_mappings)
            if (m.call_id == subject) {
                port = m.local_rtp_port;
                break;
            }
    agent.send_rtp_receive(channel, port, a[2]);
}

// The send stream: the peer's media list, or "0.0.0.0" for its end.
void send_stream(sip_agent& agent, const str& subject, const event_args& a) {
    const int channel = agent.call_channel(subject);
    const str first = a[0].get_field(0, ' ');
    const str host = first.get_field(0, ':');
    if (host == "0.0.0.0") {
        agent.send_rtp_end(channel, str("SEND"));
        return;
    }
    sip_agent::media_send_request m;
    m.channel = channel;
    m.remote = host + ":" + first.get_field(1, ':');
    m.media_list = a[0];
    m.frame_length = a[4].value() < 1 ? agent.default_frame_length : a[4].value();
    m.payload_type = a[2];
    m.ssrc = a[3];
    m.key = a[6];
    m.with_tos = true;
    agent.send_rtp_send(m);
}

// The call's media failed (its peer's SRTP key cannot be used): its channel
// goes off, whatever it was opened with before.
void media_off(sip_agent& agent, const str& subject, const event_args&) {
    agent.send_rtp_end(agent.call_channel(subject), str());
}

// The DTMF units of a channel: "none", "in", "out", "both" or "off".
void key_units(sip_agent&, const str&, const event_args& a) {
    if (a[0] == "none") return;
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
}

// The progress of our transfer: ringing ends the music on hold, an answer
// ends the call.
void transfer_result(sip_agent& agent, const str& subject, const event_args& a) {
    const int code = a[0].value();
    if (code >= 180) close_command(agent, str("moh:") + subject);
    if (code >= 200) {
        close_command(agent, subject);
        agent.to_user_interface(str("CLOSED"), subject);
    }
}

// A REFER was taken on the call: its replacement call is placed.
void start_replacement(sip_agent& agent, const str& subject, const event_args& a) {
    agent.add_transfer_call(subject);
    close_command(agent, str("moh:") + subject);
    agent.allocate_rtp(str("DIAL"), str("transfer:") + subject, a[0], a[1], a[2], a[3], none, none);
}

// The replacement call of O failed: the owner hears it, and O may take a new REFER.
void replacement_failed(sip_agent& agent, const str& original, const str& word) {
    agent.to_user_interface(str("TALKAGAIN"), original);
    agent.to_user_interface(word, original);
    agent.to_user_interface(str("CONN_TONE"), original, word);
    agent.remove_transfer_call(original);
}

// The transfer of O is given up: its call is ended (a CANCEL to a target
// that still rings) under a name whose events nobody follows, so that its
// last answers report nothing and a new REFER may place "transfer:" O at
// once.
void drop_replacement(sip_agent& agent, const str& original) {
    const str replacement = str("transfer:") + original;
    close_command(agent, replacement);
    agent.sip::command(str("ACK"), replacement, str("trnsfrd:") + replacement, none, none, none, none);
    agent.remove_transfer_call(original);
}

// The subscription of the call's transfer ran out while its call was not
// answered: the transfer is given up as one whose target could not be
// reached, and the user hears so.
void transfer_expired(sip_agent& agent, const str& subject, const event_args&) {
    drop_replacement(agent, subject);
    replacement_failed(agent, subject, str("UNREACH"));
}

// The user ended the call whose transfer was under way: the transfer goes
// with it, and the call's own end is all the user hears.
void transfer_abandoned(sip_agent& agent, const str& subject, const event_args&) { drop_replacement(agent, subject); }

// Media, transfer and pick-up words, whatever the subject.
const event_entry media_words[] = {
    {"RTPR", &receive_stream},
    {"RTPT", &send_stream},
    {"RTPOFF", &media_off},
    {"DTMF", &key_units},
    {"TRESULT", &transfer_result},
    {"TRANSFER", &start_replacement},
    {"TRANSFER_EXPIRED", &transfer_expired},
    {"TRANSFER_ABANDONED", &transfer_abandoned},
    {"DIAL3",
     [](sip_agent& agent, const str& subject, const event_args& a) {
         agent.allocate_rtp(str("DIAL"), subject, a[0], none, a[2], none, none, none);
     }},
};

// Words of the replacement call "transfer:" O; the subject given is O.
const event_entry replacement_words[] = {
    {"CONNECTED",
     [](sip_agent& agent, const str& original, const event_args&) {
         close_command(agent, str("moh:") + original);
         agent.to_user_interface(str("TALKAGAIN"), original);
         agent.sip::command(str("ACK"), original, str("trnsfrd:") + original, none, none, none, none);
         agent.sip::command(str("ACK"), str("transfer:") + original, original, none, none, none, none);
         agent.remove_transfer_call(original);
     }},
    {"UNREACH", [](sip_agent& agent, const str& original, const event_args&) {
         replacement_failed(agent, original, str("UNREACH"));
     }},
    {"BUSY", [](sip_agent& agent, const str& original, const event_args&) {
         replacement_failed(agent, original, str("BUSY"));
     }},
    {"STATE",
     [](sip_agent& agent, const str& original, const event_args& a) {
         const int code = a[0].get_field(1, ' ').value();
         const str state(code < 200 ? str("active;expires=") + str(refer_subscription_seconds, 0)
                                    : str("terminated;reason=noresource"));
         str o(original), s(state);
         debug_log(6, "Transfer of %s: %d, %s\n", o.c_str(), code, s.c_str());
         agent.sip::command(str("TRANSFER_RESPONSE"), original, a[0] + "\r\n", state, none, none, none);
     }},
    {"FREE",
     [](sip_agent& agent, const str& original, const event_args& a) {
         agent.to_user_interface(str("TALKAGAIN"), original);
         if (a[0] == "LOCAL") agent.to_user_interface(str("CONN_TONE"), original, str("RINGBACK"));
     }},
    {"CLOSED", [](sip_agent& agent, const str& original, const event_args&) {
         agent.to_user_interface(str("CLOSED"), original);
     }},
};

// Words of a call whose replacement call is under way.
const event_entry replaced_words[] = {
    {"CLOSED",
     [](sip_agent& agent, const str& subject, const event_args&) {
         agent.to_user_interface(str("TALKAGAIN"), subject);
         agent.sip::command(str("ACK"), str("transfer:") + subject, subject, none, none, none, none);
         agent.remove_transfer_call(subject);
     }},
    {"FINISHED", [](sip_agent& agent, const str& subject, const event_args&) {
         agent.to_user_interface(str("FINISHED"), subject);
     }},
};

// A new call for the user interface: the parties as names and as sip URIs;
// an intercom call gets its RTP port first.
void announce(sip_agent& agent, const str& word, const str& subject, const event_args& a) {
    str named1, uri1, named2, uri2;
    party_texts(a[0], named1, uri1);
    party_texts(a[1], named2, uri2);
    if (word == "INTRUDE")
        agent.allocate_rtp(str("GUI"), subject, word, subject, named1, uri1, named2, uri2);
    else if (a[2].is_empty())
        agent.to_user_interface(word, subject, named1, uri1, named2, uri2, a[4]);
    else
        agent.to_user_interface(word, subject, named1, uri1, a[2], uri2, a[4], a[5]);
}

// The other words the agent acts on; every word not here goes to the user
// interface with its first four arguments.
const event_entry other_words[] = {
    {"REBOOT", [](sip_agent& agent, const str&, const event_args&) { agent.reboot(str()); }},
    {"STUN_SERVER",
     [](sip_agent& agent, const str&, const event_args& a) {
         agent.on_stun_server(a[0], a[1] == "configured" ? sip_agent::stun_source::configured
                                    : a[1] == "checked"    ? sip_agent::stun_source::checked
                                                           : sip_agent::stun_source::domain);
     }},
    {"STUN_SERVER2",
     [](sip_agent& agent, const str&, const event_args& a) {
         agent.on_stun_server(a[0], sip_agent::stun_source::registrar);
     }},
    {"MWI",
     [](sip_agent& agent, const str& subject, const event_args& a) {
         agent.to_user_interface(str("MWI"), subject, a[0], a[1]);
     }},
    {"RING", [](sip_agent& agent, const str& subject, const event_args& a) { announce(agent, str("RING"), subject, a); }},
    {"INTRUDE",
     [](sip_agent& agent, const str& subject, const event_args& a) { announce(agent, str("INTRUDE"), subject, a); }},
    {"CLOSED",
     [](sip_agent& agent, const str& subject, const event_args& a) {
         close_command(agent, str("moh:") + subject);
         agent.to_user_interface(str("CLOSED"), subject, a[0], a[1], a[2], a[3]);
     }},
};

}  // namespace

void sip_agent::on_event(void* context, const str& word, const str& subject, const str& a1, const str& a2,
                         const str& a3, const str& a4, const str& a5, const str& a6, const str& a7) {
    sip_agent& agent = *static_cast<sip_agent*>(context);
    const event_args a = {a1, a2, a3, a4, a5, a6, a7};
    if (run_event(media_words, agent, word, subject, a)) return;
    const str prefix = call_prefix(subject);
    if (prefix == "transfer") {
        run_event(replacement_words, agent, word, subject.substr(prefix.length() + 1, -1), a);
        return;
    }
    if (agent.is_transfer_call(subject)) {
        run_event(replaced_words, agent, word, subject, a);
        return;
    }
    if (prefix == "trnsfrd") return;
    if (!run_event(other_words, agent, word, subject, a)) agent.to_user_interface(word, subject, a[0], a[1], a[2], a[3]);
}
