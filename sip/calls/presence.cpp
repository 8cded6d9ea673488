// Presence: the PRESENCE command publishes "open" or "closed" for every
// identity with PUBLISH and a PIDF document; SUBPRES subscribes to the
// presence of other parties, whose NOTIFY documents are reported as
// "SUBPRES" "STATE" with "true" (open) or "false".
//
// A line whose PUBLISH is refused (300 and above, after any challenge was
// answered) publishes no more while its registration record lives; a
// time-out is no refusal.
#include "foundation/debug_log.h"
#include "foundation/xml_element.h"
#include "sip/agent/sip.h"
#include "sip/calls/event_xml.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/url_text.h"
#include "sip/transport/send_path.h"

namespace {

// The same text goes into the Event header of each PUBLISH and marks the presence records in the
// subscription list, so both lookups below depend on it matching what subscribe_presence stored.
const char* const presence_event = "presence";
const char* const pidf_type = "application/cpim-pidf+xml";
const char* const extension_namespace = "http://www.presence-extensions.example/presence-1.0";

}  // namespace

str presence_document(const str& user, const str& host, const str& port, const str& state, const str& mac) {
    const bool open = state == "open";
    const str address = document_text(user + "@" + host + (port.is_empty() ? str() : str(":") + port));
    str out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<presence xmlns=\"urn:ietf:params:xml:ns:cpim-pidf\"\r\n");
    // The hs prefix is declared under the same condition as the hs elements further down. Emitting
    // one of those without this declaration would leave an unbound prefix in the document.
    if (open) out += str("          xmlns:hs=\"") + extension_namespace + "\"\r\n";
    out += str("          entity=\"pres:") + address + "\">\r\n   <tuple id=\"drux710-" + document_text(mac) +
           "\">\r\n";
    if (open) out += "      <hspp version=\"1.0\" />\r\n";
    out += str("      <status>\r\n         <basic>") + document_text(state) + "</basic>\r\n";
    if (open) out += "      <hs:detected-state>active</hs:detected-state>\r\n";
    out += str("      </status>\r\n<contact priority=\"0.000\">sip:") + address + "</contact>";
    if (open)
        out += "    <hs:device>\r\n      <hs:caption>drux710</hs:caption>\r\n    </hs:device>\r\n";
    return out + "  </tuple>\r\n</presence>\r\n";
}

// Sends one PUBLISH per usable line, each with its own document built from that line's settings.
// Answers come back through receive_presence_publish_response, which can take a line out of this
// loop.
void sip::publish_presence(const str& state) {
    if (!stack_setting_on(setting_id::publish_presence)) return;
    const str mac = stack_setting(setting_id::mac);
    for (int line = 0; line < line_count; line++) {
        registration& r = registrations[line];
        const str realname = line_setting(setting_id::user_realname, line);
        const str user = line_setting(setting_id::user_name, line);
        const str host_port = line_setting(setting_id::user_host, line);
        const str host = host_port.get_field(0, ':');
        const str port = host_port.get_field(1, ':');
        // Skipping happens before the Call-ID and CSeq are touched, so a line without a host or
        // with a refused PUBLISH uses up no sequence number.
        if (host.is_empty() || !r.presence) continue;
        sip_address to;
        to.display = realname;
        to.uri = build_url(str("sip"), user, host, port, str(), str());
        to.update_text();
        // From is copied before ensure_tag works on it, which leaves the To address as it was
        // built.
        sip_address from = to;
        ensure_tag(from);
        // The Call-ID is made once and kept in the registration record, while the CSeq rises with
        // each PUBLISH, so successive states of a line share one numbered sequence.
        if (r.presence_call_id.is_empty()) r.presence_call_id = make_call_id(*this);
        r.presence_cseq++;
        sip_packet request(1, from, to, r.presence_call_id, str(r.presence_cseq, 0), str("PUBLISH"));
        request.uri = to.uri;
        request.set_header(str("Event"), str("o"), str(presence_event));
        request.expires = "3600";
        request.content_type = pidf_type;
        request.body = presence_document(user, host, port, state, mac);
        request.line = line;
        send_packet(*this, request);
    }
}

// The range check on the line comes before registrations is indexed, and a status below 300 leaves
// the record unchanged.
void sip::receive_presence_publish_response(const sip_packet& response, int line) {
    if (response.status < 300 || line < 0 || line >= line_count || !answers_method(response, "PUBLISH")) return;
    // A time-out refuses nothing: the PUBLISH or its answer got lost on
    // the way, or the server took too long (408), and the next state is
    // published all the same. So is a failure the stack made itself.
    if (response.status == 408 || response.is_local_answer()) {
        debug_log(4, "Presence PUBLISH of line %d failed with %d, not refused\n", line, response.status);
        return;
    }
    debug_log(5, "Presence PUBLISH refused with %d for line %d\n", response.status, line);
    registrations[line].presence = 0;
}

// Keeps at most one presence subscription per URI: subscribing again while a record exists sends
// nothing, and neither does unsubscribing from an address that has none.
void sip::subscribe_presence(const sip_address& address, int subscribe) {
    auto record = subscriptions.begin();
    while (record != subscriptions.end() && !(record->event == presence_event && record->remote.uri == address.uri))
        ++record;
    if (subscribe && record == subscriptions.end()) {
        subscription* fresh = add_subscription(address, str(), str(presence_event), str(pidf_type), outgoing_line());
        // add_subscription may yield no record, in which case no SUBSCRIBE goes out.
        if (fresh) send_subscribe(*fresh, 3600);
    } else if (!subscribe && record != subscriptions.end()) {
        end_subscription(record, 1);
    }
}

// Accepts a NOTIFY if its Call-ID was accepted before or belongs to a presence subscription.
// Remembered Call-IDs are tested first, so a document arriving after its subscription record is
// gone is still reported.
void sip::parse_presence_notify(const str& call_id, const sip_address& from, const str& body) {
    bool known = false;
    for (const presence_tuple& t : presence_tuples)
        if (t.call_id == call_id) known = true;
    if (!known) {
        bool subscribed = false;
        for (const subscription& s : subscriptions)
            if (s.call_id == call_id && s.event == presence_event) subscribed = true;
        if (!subscribed) {
            debug_log(8, "Received unsolicited NOTIFY for presence state\n");
            return;
        }
        // The oldest Call-ID makes room for the new one. If its subscription still exists, its
        // next NOTIFY simply enters it again.
        if (presence_tuples.size() >= max_presence_tuples) presence_tuples.pop_front();
        presence_tuple fresh;
        fresh.call_id = call_id;
        presence_tuples.push_back(fresh);
    }
    // Stays "false" for a document with another root or without an open tuple, so an accepted
    // NOTIFY is reported in these cases as well.
    str state("false");
    const xml_element root(body, true);
    if (root.name() == "presence") {
        // The callback returns true to go on and false to stop: with one closed tuple followed by
        // an open one, the second sets "true" and ends the search.
        for_each_child(root, [&](const xml_element& tuple) {
            if (!(tuple.name() == "tuple")) return true;
            str status_text;
            tuple.get_elements(str("status"), status_text);
            str basic;
            xml_element(status_text, false).get_values(str("basic"), basic);
            if (!(basic.strip_whitespace(str::lws) == "open")) return true;
            state = "true";
            return false;
        });
    }
    emit(str("SUBPRES"), str("STATE"), from.print(), state);
}
