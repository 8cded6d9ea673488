#include "sip/transport/send_path.h"

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/enum_domain.h"
#include "foundation/utils.h"
#include "foundation/text_hash.h"
#include "sip/message/param_text.h"
#include "sip/message/sip_uri.h"
#include "sip/transport/route_resolution.h"

int next_pending_id = 1000000;

namespace {

// A new record at the front of the list, marked with whom the message
// serves.
pending_packet& new_record(sip& agent, const sip_packet& message) {
    pending_packet fresh;
    fresh.id = next_pending_id++;
    fresh.owner = agent.owner_of_sent(message);
    return agent.add_pending(std::move(fresh), message.call_id);
}

// The transport word of a request from its first Contact: its "transport"
// parameter, else "tls" for a sips URI, else "?".
str contact_transport(const sip_packet& message) {
    if (message.contact.empty()) return str("?");
    const str uri = message.contact.begin()->uri;
    const int semicolon = uri.find(str(";"));
    if (semicolon >= 0) {
        const str value = get_param(uri.substr(semicolon + 1, -1), str("transport"), ';');
        if (!value.is_empty()) return value.to_lower();
    }
    sip_uri parsed(uri);
    parsed.parse();
    if (parsed.scheme == "sips") return str("tls");
    return str("?");
}

void request_candidates(const sip_packet& message, pending_packet& record, const str& transport) {
    bool routed = false;
    if (!message.route_plan.is_empty()) {
        str plan(message.route_plan);
        debug_log(8, "Routing to explicit plan %s\n", plan.c_str());
        record.candidates.push_back(message.route_plan);
        routed = true;
    } else if (static_cast<unsigned>(message.line) < sip::line_count && !message.no_outbound_proxy) {
        const settings_store* settings = current_settings();
        const str outbound =
            settings ? settings->get_indexed(setting_id::user_outbound, message.line + 1) : str();
        if (!outbound.is_empty()) {
            sip_uri proxy(outbound);
            proxy.parse();
            if (proxy.scheme.is_empty()) {
                proxy.scheme = "sip";
                proxy.modified = 1;
            }
            str printed = proxy.print();
            debug_log(8, "Routing to outbound proxy %s\n", printed.c_str());
            record.candidates.push_back(str("url ") + transport + " " + printed);
            routed = true;
        }
    }
    const str target_text = (!message.hop_by_request_uri && !message.route.empty()) ? message.route.begin()->uri
                                                                                     : message.uri;
    sip_uri target(target_text);
    str printed_target = target.print();
    if (target.get_param(str("phone")) == "yes") {
        const settings_store* settings = current_settings();
        str suffix = settings ? settings->get(setting_id::enum_suffix) : str();
        if (suffix.is_empty()) suffix = "e164.arpa";
        target.parse();
        str user(target.user);
        str domain = enum_domain(target.user, suffix);
        debug_log(8, "Converting phone %s into %s\n", user.c_str(), domain.c_str());
        record.candidates.push_front(str("enum ") + domain);
        if (!routed) record.candidates.push_back(str("url ") + transport + " " + printed_target);
    } else if (!routed) {
        debug_log(8, "No special routing, routing to %s\n", printed_target.c_str());
        record.candidates.push_back(str("url ") + transport + " " + printed_target);
    }
}

// Whether the request holds what an answer must carry back to be taken and
// that no one can foresee: a Call-ID, a From tag and a branch, all drawn from
// the kernel's random source, which leaves them empty when it fails.
bool has_random_parts(const sip_packet& request) {
    return !request.call_id.is_empty() && !request.from.tag.is_empty() && !request.branch.is_empty();
}

int send_request(sip& agent, sip_packet& copy, const sip_packet& message) {
    if (copy.cseq.is_empty()) {
        str call(copy.call_id);
        debug_log(0, "send_packet: CSeq missing\n%s\n", call.c_str());
        return 0;
    }
    copy.max_forwards = str(agent.max_forwards(), 0);
    pending_packet& record = new_record(agent, copy);
    record.retransmit = copy.method == "ACK" ? 0 : 1;
    if (copy.branch.is_empty()) copy.branch = new_branch();
    const str transport = contact_transport(copy);
    if (has_random_parts(copy)) {
        request_candidates(copy, record, transport);
    } else {
        // Without candidates the record fails at once, as an unreachable
        // destination does: the caller gets the local failure answer.
        str method(copy.method), call(copy.call_id);
        debug_log(0, "send_packet: %s %s without random Call-ID, From tag or branch, not sent\n", method.c_str(),
                  call.c_str());
        record.set_failure(503, str("No Random Bytes"));
    }

    str local, external;
    if (transport == "tls") {
        local = external = agent.local_address(0) + ":5061";
    } else {
        local = agent.local_address(1);
        external = agent.contact_address(1);
    }
    copy.via.push_front(str("SIP/2.0/XXX {x-drux-if ") + local + " " + external + "}" + copy.branch + ";rport");
    record.sent = std::make_unique<sip_packet>(copy);
    record.mark = pending_mark(copy);
    record.request.edit().given = std::make_shared<const sip_packet>(message);
    const int id = record.id;
    route_pending_packet(agent, id);
    return id;
}

// The one route candidate of an answer: the source of the request it
// answers. Over TCP and TLS the connection the request came on while it is
// open, else a new one to the source host at the sent-by port.
str reply_candidate(const sip& agent, const reply_route& route) {
    int port = route.port;
    if (route.transport != "udp" && !agent.stream_open(route.transport, route.host, route.port))
        port = route.new_connection_port;
    return route.transport + " " + route.host + " " + str(port, 0);
}

int send_response(sip& agent, sip_packet& copy) {
    if (copy.via.empty()) {
        str call(copy.call_id);
        debug_log(1, "Missing Via in reply for %s\n", call.c_str());
        return 0;
    }
    // Only the source of the request answered tells where an answer goes;
    // the Via is the sender's text and is never read for it.
    const reply_route& route = copy.reply;
    if (route.is_empty()) {
        str call(copy.call_id);
        debug_log(1, "Reply for %s answers no received request, not sent\n", call.c_str());
        return 0;
    }
    const str top = *copy.via.begin();
    const size_t top_hash = text_hash(top);
    // A newer answer to the request replaces the older one; an answer to
    // the same transaction from another source is another's.
    for (pending_packet* p : agent.pending_with_call(copy.call_id)) {
        const pending_mark& old = p->mark;
        if (!old.is_request() && old.vias() == copy.via.size() && old.top_via_hash() == top_hash &&
            old.cseq() == copy.cseq && old.cseq_method() == copy.cseq_method && old.top_via() == top &&
            p->host == route.host)
            agent.pending_packet_remove(p->id);
    }
    pending_packet& record = new_record(agent, copy);
    record.retransmit = (copy.cseq_method == "INVITE" && copy.status != 100) ? 1 : 0;
    record.candidates.push_back(reply_candidate(agent, route));
    // Only the response as sent is kept: nothing asks for it as given.
    record.sent = std::make_unique<sip_packet>(copy);
    record.mark = pending_mark(copy);
    const int id = record.id;
    route_pending_packet(agent, id);
    return id;
}

}  // namespace

str new_branch() {
    const str drawn = utils::random_string(12);
    return drawn.is_empty() ? str() : str(";branch=z9hG4bK-") + drawn;
}

int send_packet(sip& agent, const sip_packet& message) {
    sip_packet copy = message;
    str call(copy.call_id);
    if (copy.is_request) {
        // Refused further on, where its caller learns of the failure.
        if (copy.call_id.is_empty()) debug_log(0, "send_packet: Call-ID missing\n%s\n", call.c_str());
        if (copy.from.uri.is_empty()) {
            debug_log(0, "send_packet: From missing\n%s\n", call.c_str());
            return 0;
        }
        if (copy.to.uri.is_empty()) {
            debug_log(0, "send_packet: To missing\n%s\n", call.c_str());
            return 0;
        }
    }
    if (agent.local_address(0).is_empty() || agent.contact_address(0).is_empty()) {
        debug_log(1, "No network identity: Packet %s could not be sent\n", call.c_str());
        return 0;
    }
    return copy.is_request ? send_request(agent, copy, message) : send_response(agent, copy);
}
