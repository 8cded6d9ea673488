// Call transfer with REFER, in both roles. As transferor the phone asks the
// peer of a call to call a third party (blind, or attended with a Replaces
// URI header) and hands the call to its owner. As transferee it accepts a
// REFER inside a call, reports the target to the owner, which places the
// new call, and reports that call's progress in sipfrag NOTIFYs. A REFER
// outside any dialog asks the phone to start a call (click to dial).
//
// A REFER inside a call makes the phone call out as well: it is taken only
// from the call's peer as the transport sees it, only in a confirmed dialog
// (an early one, a transfer call not yet answered included, gets 403: what
// one far end can make the phone hold stays bounded), and one at a time per
// call, all its dialogs together (491 while one is under way). Its implicit
// subscription lasts refer_subscription_seconds; when it runs out, or the
// user ends the call, the phone sends the last NOTIFY and gives the
// transfer up. Each REFER gets exactly one last NOTIFY, and nothing after
// it.
//
// A REFER outside a dialog makes the phone call out, so it is taken only
// from the line's registrar or proxy, or from a party that answers our
// digest challenge with the line's credentials; others get 403. The URI
// headers of a Refer-To reach the new INVITE only from a safe set. Its
// subscription lasts refer_subscription_seconds from the 202 as well: when
// the call has no final answer by then, the last NOTIFY tells its latest
// status, the call goes on, and nothing more is reported.
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/sip.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/contact_uri.h"
#include "sip/message/url_text.h"
#include "sip/transport/send_path.h"

namespace {

// A request inside the call's dialog with the next CSeq, the route set and
// the line's Contact.
sip_packet dialog_request(sip& agent, sip_connection& call, const char* method) {
    sip_packet request(1, call.local_address, call.remote_address, call.call_id, str(++call.local_cseq, 0),
                       str(method));
    request.uri = call.remote_target.uri;
    agent.apply_route(call, request);
    if (call.line >= 0 && call.line < sip::line_count)
        request.contact.push_back(contact_uri(agent, static_cast<unsigned>(call.line), 1));
    request.line = call.line;
    request.drawn_by_peer = call.drawn_by_peer;
    return request;
}

// The answer to the call's last REFER: status "code reason", the request's
// Via and Record-Route, the line's Contact. A REFER outside a call is
// answered from what it left on the record, whatever came after it.
sip_packet refer_answer(const sip& agent, const sip_connection& call, const str& status) {
    const outside_refer& outside = call.refer.get();
    const bool own = call.no_session && !outside.reply.is_empty();
    sip_packet answer(0, call.remote_address, call.local_address, call.call_id,
                      str(own ? outside.cseq : call.remote_cseq, 0), str("REFER"));
    answer.status = status.get_field(0, ' ').value();
    answer.reason = status.get_rest(1, ' ').strip_whitespace(str::lws);
    address_answer(answer, call, false);
    if (own) {
        answer.via = outside.via;
        answer.reply = outside.reply;
    }
    answer.record_route = call.record_route;
    if (call.line >= 0 && call.line < sip::line_count)
        answer.contact.push_back(contact_uri(agent, static_cast<unsigned>(call.line), 1));
    answer.line = call.line;
    return answer;
}

struct refer_target {
    sip_address address;  // empty URI when the Refer-To held none
    str header_lines;     // "Name: value" CR LF of the safe URI headers
};

// Whether the request came, as the transport saw it, from the call's peer:
// the host the call's INVITE came from, the host that answered the INVITE
// the phone sent, the host the dialog's last request went to (the address
// a name of the remote target or route set led to), the first hop of the
// route set, the host of the remote target, or the line's registrar or
// outbound proxy (a proxy in the call's path). What the request's text
// names proves nothing: a watcher of the phone's dialogs learns the Call-ID
// and both tags.
bool from_call_peer(const sip& agent, const sip_connection& call, const sip_packet& request) {
    const str& source = request.source_host;
    if (source.is_empty()) return false;
    if (source == call.invite_reply.host || source == call.source_host || source == call.answer_host ||
        source == call.request_host)
        return true;
    const auto names = [&](const str& uri) { return host_without_brackets(contact_host(uri)) == source; };
    if (!call.route_set.empty() && names(call.route_set.begin()->uri)) return true;
    if (names(call.remote_target.uri)) return true;
    return agent.from_registrar(request, call.line) != 0;
}

// One transfer at a time per call: any dialog of its name or Call-ID.
bool call_transfer_under_way(const sip& agent, const sip_connection& call) {
    for (const sip_connection& c : agent.connections)
        if ((c.name == call.name || c.call_id == call.call_id) && c.transfer_under_way) return true;
    return false;
}

// The refusal of a REFER inside the call, or null when it may be taken.
const char* refer_refusal(const sip& agent, const sip_connection& call, const sip_packet& refer) {
    str name(call.name);
    if (!from_call_peer(agent, call, refer)) {
        str source(refer.source_host);
        static log_throttle stranger;
        stranger.write(2, "Call %s: a REFER from %s, which is not the call's peer, refused\n", name.c_str(),
                       source.c_str());
        return "403 Forbidden";
    }
    // An early dialog may never be answered, and each of the far end's
    // forks is one: a transfer asked for there would let a caller that
    // never answers chain calls. A dialog the phone keeps only to end it is
    // no call either.
    if (call.dialog_state != dialog_confirmed || call.drawn_by_peer) {
        static log_throttle early;
        early.write(3, "Call %s: a REFER before the call was answered, refused\n", name.c_str());
        return "403 Forbidden";
    }
    // One transfer at a time: the peer cannot make the phone place a call
    // per REFER it sends, nor per dialog it forks.
    if (call_transfer_under_way(agent, call)) {
        static log_throttle pending;
        pending.write(3, "Call %s: a REFER while its transfer is under way, refused\n", name.c_str());
        return "491 Request Pending";
    }
    return nullptr;
}

// A sipfrag report of the transfer in the call's dialog. While the REFER's
// subscription runs, an active one tells the time it has left; the last one
// ends it.
void report_transfer(sip& agent, sip_connection& call, const str& fragment, const str& state) {
    sip_packet request = dialog_request(agent, call, "NOTIFY");
    const bool last = state.substr(0, 10) == "terminated";
    str subscription_state = state;
    if (!last && call.transfer_timer.get().armed() && state.substr(0, 6) == "active") {
        const int left = (call.transfer_timer.get().remaining_ms() + 999) / 1000;
        subscription_state = str("active;expires=") + str(left < 1 ? 1 : left, 0);
    }
    request.set_header(str("Event"), str("o"), str("refer"));
    request.set_header(str("Subscription-State"), str(), subscription_state);
    request.content_type = "message/sipfrag;version=2.0";
    request.body = fragment;
    // A report of what the peer's REFER asked for: the peer drives it.
    request.drawn_by_peer = 1;
    if (call.no_session && !last) call.refer.edit().last_report = fragment;
    if (last) {
        call.transfer_under_way = 0;
        call.transfer_timer.reset();
    }
    send_packet(agent, request);
    // The record of a REFER outside a dialog exists for the subscription
    // alone: it goes with the last report.
    if (call.no_session && last) agent.finish_connection(call);
}

// The subscription of the REFER a dialog took ran out before its transfer
// ended (a target that rings for ever): the peer gets the last report, and
// the owner gives the transfer call up (TRANSFER_EXPIRED), after which a
// new REFER may start another transfer. For a REFER outside a call the
// last report tells the status the call last had (100 before any), and the
// call goes on; the record goes with that report.
void refer_subscription_ended(void* agent, void* id) {
    sip& s = *static_cast<sip*>(agent);
    const auto position = s.find_connection_by_id(static_cast<uint32_t>(pointer_id(id)));
    if (position == s.connections.end()) return;
    if (position->no_session) {
        if (position->finished) return;
        str name(position->name);
        debug_log(4, "Request %s: its subscription ran out before the call's final answer\n", name.c_str());
        const str status = position->refer.get().last_report;
        report_transfer(s, *position, status.is_empty() ? str("SIP/2.0 100 Trying\r\n") : status,
                        str("terminated;reason=timeout"));
        return;
    }
    if (!position->transfer_under_way) return;
    str name(position->name);
    debug_log(4, "Call %s: the subscription of its transfer ran out, the transfer is given up\n", name.c_str());
    report_transfer(s, *position, str("SIP/2.0 487 Request Terminated\r\n"), str("terminated;reason=timeout"));
    s.emit(str("TRANSFER_EXPIRED"), name);
}

// The implicit subscription of the REFER the record took starts now.
void start_refer_subscription(sip& agent, sip_connection& call) {
    call.transfer_timer.edit().callback(refer_subscription_seconds * 1000, &refer_subscription_ended, &agent,
                                        id_pointer(static_cast<int>(call.id)));
}

refer_target read_refer_to(const str& value) {
    str display, url, params;
    const str uri_text = parse_contact(value, display, url, params, 1) || !url.is_empty() ? url : value;
    str scheme, user, host, port, uri_params, headers;
    parse_url(uri_text, scheme, user, host, port, uri_params, headers);
    refer_target out;
    if (host.is_empty() && user.is_empty()) return out;
    out.address = sip_address(str("<") + build_url(scheme, user, host, port, uri_params, str()) + ">");
    if (!display.is_empty()) {
        out.address.display = display;
        out.address.update_text();
    }
    out.header_lines = forwardable_header_lines(headers);
    return out;
}

}  // namespace

void sip::start_transfer(const str& name, const str& target) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    // The target becomes a header value: a line break would end it.
    for (int i = 0; i < target.length(); i++) {
        if (target[i] == '\r' || target[i] == '\n' || target[i] == 0) {
            debug_log(2, "Transfer target with a line break refused\n");
            return;
        }
    }
    str uri;
    if (target.substr(0, 4) == "sip:") {
        uri = target;
    } else {
        str display, params;
        parse_contact(target, display, uri, params, 0);
        if (!(uri.substr(0, 4) == "sip:")) uri = str("sip:") + uri;
    }
    call.refer_to = str("<") + uri + ">";
    send_refer(call);
    emit(str("CONTINUED"), call.name);
}

void sip::send_refer(sip_connection& call) {
    sip_packet request = dialog_request(*this, call, "REFER");
    str display, uri, params;
    parse_contact(call.refer_to, display, uri, params, 0);
    request.set_header(str("Refer-To"), str("r"),
                       stack_setting_on(setting_id::refer_brackets) ? str("<") + uri + ">" : uri);
    const str host_port = line_setting(setting_id::user_host, call.line);
    request.set_header(str("Referred-By"), str("b"),
                       build_url(str("sip"), line_setting(setting_id::user_name, call.line),
                                 host_port.get_field(0, ':'), host_port.get_field(1, ':'), str(), str()));
    request.set_header(str("User-Agent"), str(), user_agent_string());
    send_packet(*this, request);
}

void sip::transfer_with_replaces(const str& name, const str& consultation) {
    const auto other = find_connection(consultation);
    if (other == connections.end()) return;
    str replaces = other->call_id;
    if (!other->remote_address.tag.is_empty()) replaces += str(";to-tag=") + other->remote_address.tag;
    if (!other->local_address.tag.is_empty()) replaces += str(";from-tag=") + other->local_address.tag;
    sip_uri uri(other->remote_target.uri);
    if (!replaces.is_empty()) uri.set_header(str("Replaces"), replaces);
    uri.parse();
    if (uri.host.is_empty()) return;
    start_transfer(name, uri.print());
}

void sip::receive_refer(sip_connection& call) {
    const sip_packet refer = call.last_received;
    if (call.no_session) {
        // The call takes over the dialog of the REFER.
        outside_refer& outside = call.refer.edit();
        outside.via = refer.via;
        outside.reply = refer.reply;
        outside.cseq = call.remote_cseq;
        call.no_media = 1;
        call.remote_address = refer.from;
        call.local_address = refer.to;
        call.call_id = refer.call_id;
        call.called_uri = refer.uri;
        if (!refer.contact.empty()) call.remote_target = *refer.contact.begin();
        ensure_tag(call.local_address);
    } else if (const char* refusal = refer_refusal(*this, call, refer)) {
        send_response(call, str(refusal), call.remote_cseq, str("REFER"));
        return;
    } else {
        send_refer_accepted(call);
    }
    const refer_target target = read_refer_to(refer.get_header(str("Refer-To"), str("r")));
    sip_address referrer(refer.get_header(str("Referred-By"), str("b")));
    if (referrer.uri.is_empty()) referrer = identity_uri(*this, static_cast<unsigned>(call.line), 0);

    if (!call.no_session) {
        if (target.address.uri.is_empty()) return;
        call.transfer_under_way = 1;
        start_refer_subscription(*this, call);
        emit(str("CALLERID"), call.name, target.address.print());
        emit(str("TRANSFER"), call.name, target.address.print(), referrer.print(), target.header_lines);
        return;
    }

    const auto refuse = [&](const char* status) {
        send_packet(*this, refer_answer(*this, call, str(status)));
        finish_connection(call);
    };
    if (call.line < 0 || call.line >= line_count) return refuse("404 Not Found");
    sip_packet checked(refer);
    checked.line = call.line;
    if (!from_registrar(checked, call.line) && !check_authorization(checked)) {
        if (refer.get_header(str("Authorization"), str()).is_empty()) {
            // A party that knows the line's credentials gets the chance to
            // show it.
            sip_packet answer = refer_answer(*this, call, str("401 Unauthorized"));
            add_challenge(answer, challenge_realm(call.line));
            send_packet(*this, answer);
            finish_connection(call);
            return;
        }
        str from(refer.from.uri);
        debug_log(2, "REFER outside a call from %s refused\n", from.c_str());
        return refuse("403 Forbidden");
    }
    if (target.address.uri.is_empty()) return refuse("400 Bad Request");
    str printed = target.address.print();
    debug_log(5, "Attempt to initiate a call from the outside to %s\n", printed.c_str());
    emit(str("START_CALL"), call.name, call.called_uri, call.remote_address.print(), call.local_address.print(),
         target.address.print(), referrer.print(), target.header_lines);
}

void sip::send_refer_notify(const str& name, const str& fragment, const str& state) {
    // The reports go in the dialog whose REFER's subscription still runs:
    // one that took a REFER inside a call while its transfer is under way,
    // or the record of a REFER outside a call until its last report. Once
    // the last report went (or the subscription ran out), nothing follows.
    auto position = connections.begin();
    while (position != connections.end() &&
           !(position->name == name &&
             (position->transfer_under_way || (position->no_session && !position->finished))))
        ++position;
    if (position == connections.end()) {
        str n(name);
        debug_log(4, "Report of %s with no REFER subscription running: not sent\n", n.c_str());
        return;
    }
    report_transfer(*this, *position, fragment, state);
}

void sip::abandon_transfer(const str& name) {
    bool abandoned = false;
    for (sip_connection& call : connections) {
        if (call.name != name || !call.transfer_under_way) continue;
        str n(name);
        debug_log(4, "Call %s ended while its transfer was under way: the transfer is given up\n", n.c_str());
        report_transfer(*this, call, str("SIP/2.0 487 Request Terminated\r\n"), str("terminated;reason=noresource"));
        abandoned = true;
    }
    if (abandoned) emit(str("TRANSFER_ABANDONED"), name);
}

void sip::answer_refer(const str& name, const str& status) {
    const auto position = find_connection(name);
    if (position == connections.end()) return;
    sip_connection& call = *position;
    send_packet(*this, refer_answer(*this, call, status));
    if (!call.no_session) return;
    // A refused request leaves nothing to report to; an accepted one is
    // reported to until its subscription ends.
    const int code = status.get_field(0, ' ').value();
    if (code >= 300)
        finish_connection(call);
    else if (code >= 200)
        start_refer_subscription(*this, call);
}
