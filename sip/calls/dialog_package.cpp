// The phone as notifier of the dialog event package: the dialog state of
// each call, the dialog-info documents about its calls sent to the parties
// that watch its lines, and the placeholder calls of OFFHOOK and ONHOOK
// that announce a number being dialled before any SIP message exists.
//
// A watcher hears only of the calls of the line it watches. Every value a
// peer chose (Call-ID, tags, names, URIs) is XML-escaped in the documents.
#include "foundation/debug_log.h"
#include "foundation/xml_escape.h"
#include "sip/agent/sip.h"
#include "sip/message/contact_uri.h"

namespace {

const char* const dialog_event = "dialog";
const char* const dialog_info_type = "application/dialog-info+xml";

str escaped(const str& text) { return xml_escape(text, true); }

str attribute(const char* name, const str& value) { return str(" ") + name + "=\"" + escaped(value) + "\""; }

// The transport fills the interface placeholder only in headers and SDP;
// a document carries the public address of the phone instead.
str resolved_uri(const sip& agent, const str& uri) {
    const int start = uri.find(str("{x-drux-if "));
    if (start < 0) return uri;
    const str rest = uri.substr(start, uri.length() - start);
    const int close = rest.find(str("}"));
    if (close < 0) return uri;
    const str inside = rest.substr(0, close);
    str address = inside.get_field(2, ' ');
    if (address.is_empty()) address = agent.contact_address(1);
    return uri.substr(0, start) + address + rest.substr(close + 1, rest.length() - close - 1);
}

str identity_element(const sip_address& address) {
    str out("<identity");
    if (!address.display.is_empty()) out += str(" display=") + xml_quote(address.display);
    return out + ">" + escaped(address.uri) + "</identity>";
}

str party_element(const char* name, const sip_address& address, const str& target) {
    return str("<") + name + ">" + identity_element(address) + "<target" + attribute("uri", target) + "/></" + name +
           ">";
}

str document(int version, const char* state, const str& entity, const str& dialogs) {
    return str("<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\"") +
           attribute("version", str(version, 0)) + attribute("state", str(state)) + attribute("entity", entity) + ">" +
           dialogs + "</dialog-info>\n";
}

}  // namespace

str dialog_state_name(int state) {
    switch (state) {
    case 0:
    case dialog_trying: return str("trying");
    case dialog_proceeding: return str("proceeding");
    case dialog_early: return str("early");
    case dialog_confirmed: return str("confirmed");
    default: return str("terminated");
    }
}

void sip::dialog_state_change(sip_connection& call, int state) {
    if (call.dialog_state == state) return;
    call.dialog_state = state;
    str name(call.name), word(dialog_state_name(state));
    debug_log(5, "Dialog %s/%d going to %s\n", name.c_str(), static_cast<int>(call.id), word.c_str());
    dialog_info_document(call);
}

str sip::dialog_info_dialog(const sip_connection& call) const {
    str out = str("<dialog") + attribute("id", call.name);
    const bool dialog = !call.call_id.is_empty();
    if (dialog)
        out += attribute("direction", str(call.outgoing ? "initiator" : "recipient")) +
               attribute("call-id", call.call_id) + attribute("local-tag", call.local_address.tag) +
               attribute("remote-tag", call.remote_address.tag);
    out += str("><state>") + dialog_state_name(call.dialog_state) + "</state>";
    if (dialog) {
        const str own_target = resolved_uri(*this, contact_uri(*this, static_cast<unsigned>(call.line), 1).uri);
        out += party_element("local", call.local_address, own_target) +
               party_element("remote", call.remote_address, call.remote_target.uri);
    }
    return out + "</dialog>";
}

void sip::dialog_info_document(const sip_connection& call) {
    if (dialog_subscriptions.empty()) return;
    // A watcher sees the calls of its line only: the document is full when
    // this call is the only one there.
    int on_line = 0;
    for (const sip_connection& c : connections)
        if (c.line == call.line) on_line++;
    const char* state = on_line == 1 ? "full" : "partial";
    const str element = dialog_info_dialog(call);
    const sip_address contact = contact_uri(*this, static_cast<unsigned>(call.line), 1);
    for (dialog_watcher& w : dialog_subscriptions) {
        if (w.line != call.line) continue;
        const str body = document(w.version, state, w.local.uri, element);
        w.version++;
        w.cseq++;
        send_notify(call.line, w.remote_target, w.route_set, w.local, w.remote, w.call_id, contact, w.cseq,
                    str(dialog_event), str(dialog_info_type), body);
        w.is_new = 0;
    }
}

void sip::dialog_info_full() {
    for (dialog_watcher& w : dialog_subscriptions) {
        if (!w.is_new) continue;
        str dialogs;
        for (const sip_connection& call : connections)
            if (call.line == w.line) dialogs += dialog_info_dialog(call);
        const str body = document(w.version, "full", w.local.uri, dialogs);
        w.version++;
        w.cseq++;
        send_notify(w.line, w.remote_target, w.route_set, w.local, w.remote, w.call_id,
                    contact_uri(*this, static_cast<unsigned>(w.line), 1), w.cseq, str(dialog_event),
                    str(dialog_info_type), body);
        w.is_new = 0;
    }
}

void sip::offhook(const str& name) {
    if (find_connection(name) != connections.end()) return;
    if (connections.size() >= max_connections) return;
    sip_connection placeholder;
    placeholder.name = name;
    placeholder.line = outgoing_line();
    placeholder.dialog_state = 0;
    dialog_info_document(*connections.push_front(placeholder));
}

void sip::onhook(const str& name) {
    const auto position = find_connection(name);
    if (position == connections.end() || position->dialog_state != 0) return;
    position->dialog_state = dialog_terminated;
    dialog_info_document(*position);
    connections.erase(position);
}
