// Every SIP message that reaches the phone: keep-alives and unparsable
// requests are sorted out, the message traced and its source written into
// the top Via, repetitions filtered, wrong versions and loops answered,
// failure answers to our INVITE acknowledged, challenges handed to their
// owners (sip/agent/challenge_owners.cpp), and the
// message handed to the calls it belongs to or to the handlers of messages
// outside any call.
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/sip.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"
#include "sip/message/via_value.h"
#include "sip/transport/send_path.h"

namespace {

// A datagram that starts like this is a keep-alive, not a message.
bool keep_alive_start(const str& text) {
    const char c = text.at(0);
    return text.is_empty() || c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

str local_tag(const sip_packet& m) { return m.is_request ? m.to.tag : m.from.tag; }
str remote_tag(const sip_packet& m) { return m.is_request ? m.from.tag : m.to.tag; }

str remote_label(const str& transport, const str& host, int port) {
    return transport + ":" + host + ":" + str(port, 0);
}

// Every message handed to the stack, for the reader of the log: its status
// (0 for a request), Call-ID and source (the stack itself for its own
// answers), a mark on a local answer, and from level 9 on its text.
void log_received(const sip_packet& message, const str& transport, const str& host, int port) {
    if (log_level() < 7) return;
    str call(message.call_id);
    str source = transport.is_empty() ? str("the stack") : remote_label(transport, host, port);
    str text = log_level() >= 9 ? message.print() : str();
    debug_log(7, "sip::receive: %d %s from %s%s\n%s", message.status, call.c_str(), source.c_str(),
              message.local_answer ? " (local answer)" : "", text.c_str());
}

}  // namespace

const char* const allow_value = "INVITE, ACK, CANCEL, BYE, REFER, OPTIONS, NOTIFY, SUBSCRIBE, PRACK, MESSAGE, INFO";
const char* const allow_events_value = "talk, hold, refer";

bool answers_method(const sip_packet& response, const char* method) {
    if (!response.is_request && response.cseq_method == method) return true;
    static log_throttle foreign;
    str call(response.call_id), of(response.cseq_method);
    foreign.write(2, "Answer %d to %s of %s reached the owner of a %s: dropped\n", response.status, of.c_str(),
                  call.c_str(), method);
    return false;
}

bool has_option_tag(const list_str& values, const str& tag) {
    for (const str& v : values)
        if (v.get_field(0, ';').strip_whitespace(str::lws) == tag) return true;
    return false;
}

int sip::message_length(const str& text) {
    int end = text.find(str("\r\n\r\n"));
    if (end >= 0) {
        end += 4;
    } else {
        const int cr = text.find(str("\r\r"));
        const int lf = text.find(str("\n\n"));
        if (cr < 0 && lf < 0) return 0;
        end = (cr < 0 || (lf >= 0 && lf < cr)) ? lf + 2 : cr + 2;
    }
    const str head = text.substr(0, end);
    str length = head.get_record_content(str("Content-Length"), str("l"), ':', str::lws);
    if (length.is_empty()) return text.length();
    const long long wanted = length.value();
    return text.length() - end < wanted ? 0 : text.length();
}

bool sip::set_received_rport(sip_packet& request, const str& host, int port) {
    if (request.via.empty()) return true;
    str& top = *request.via.begin();
    via_parts parts;
    if (!split_via(top, parts)) return false;
    // The Via is rewritten from its parts as every reader takes them, so
    // that what is appended here is what is read there: an empty item or an
    // unclosed quote in between is dropped. A received or maddr parameter is
    // the receiver's to decide: one the sender put in goes.
    str rebuilt = parts.protocol + " " + sent_by_text(parts);
    via_param_reader items(parts);
    str item;
    while (items.next(item)) {
        const str name = param_name(item);
        if (name == "rport")
            rebuilt += str(";rport=") + str(port, 0);
        else if (name != "received" && name != "maddr")
            rebuilt += str(";") + item;
    }
    if (items.skipped()) {
        str source(host);
        debug_log(4, "Empty or unclosed parameters of a Via from %s dropped\n", source.c_str());
    }
    if (host_without_brackets(parts.host) != host) rebuilt += str(";received=") + host;
    top = rebuilt;
    return true;
}

sip_packet sip::bare_response(const sip_packet& request, const str& status_line) {
    sip_packet response(0, request.from, request.to, request.call_id, request.cseq, request.cseq_method);
    response.status = status_line.get_field(1, ' ').value();
    response.reason = status_line.get_rest(2, ' ').strip_whitespace(str::lws);
    response.via = request.via;
    response.reply = request.reply;
    return response;
}

sip_packet sip::make_response(const sip_packet& request, const str& status_line) const {
    sip_packet response = bare_response(request, status_line);
    if (!request.via.empty()) {
        response.set_header(str("Allow"), str(), str(allow_value));
        response.set_header(str("Allow-Events"), str(), str(allow_events_value));
        add_supported(response);
    }
    return response;
}

void sip::answer_request(const sip_packet& request, const str& status_line) {
    send_packet(*this, make_response(request, status_line));
}

void sip::receive_packet(const str& text, const str& transport, const str& host, int port) {
    remove_dirty_host(transport, host, port);
    sip_packet message(text);
    // Who sent it is what the transport saw, whatever its text says; its
    // answers go back there.
    message.source_transport = transport;
    message.source_host = host;
    message.source_port = port;
    if (message.is_request)
        message.reply = reply_route_to(transport, host, port, message.via.empty() ? str() : *message.via.begin());
    const bool udp = transport == "udp";
    // A request whose CSeq names another method cannot be matched to any
    // transaction: it is refused like a message without its parts.
    const bool mismatch = message.is_request && !message.malformed && message.method != message.cseq_method;
    if (message.malformed || mismatch) {
        if (udp && keep_alive_start(text)) return;
        trace_add(text, remote_label(transport, host, port), 1);
        // Only a request is answered; a response or an ACK never is. The
        // answer goes back to where the request came from.
        if (message.is_request && message.method != "ACK" && !message.via.empty() && !message.cseq.is_empty()) {
            set_received_rport(message, host, port);
            answer_request(message, str("SIP/2.0 400 Bad Request"));
        }
        return;
    }
    if (udp && message_length(text) == 0) {
        if (keep_alive_start(text)) return;
        trace_add(text, remote_label(transport, host, port), 1);
        if (message.is_request && message.method != "ACK") {
            set_received_rport(message, host, port);
            answer_request(message, str("SIP/2.0 400 Bad Request"));
            return;
        }
    } else {
        trace_add(text, remote_label(transport, host, port), 1);
    }
    if (message.is_request) {
        if (!set_received_rport(message, host, port)) {
            str source = remote_label(transport, host, port);
            debug_log(3, "Request with an unreadable top Via from %s refused\n", source.c_str());
            if (message.method != "ACK") answer_request(message, str("SIP/2.0 400 Bad Request"));
            return;
        }
    } else if (message.via.size() != 1) {
        debug_log(3, "Ignored reponse with extra Via\n");
        return;
    }
    receive(message, transport, host, port);
}

void sip::receive(const sip_packet& message, const str& transport, const str& host, int port) {
    if (!message.is_request && (message.status < 100 || message.status > 699)) {
        debug_log(3, "Dropped a response with status %d\n", message.status);
        return;
    }
    log_received(message, transport, host, port);
    sip_packet request;
    answer_match found;
    if (check_received_packet(message, transport, request, &found)) return;
    // A repetition of an incoming call's INVITE that the store of received
    // messages no longer holds (pushed out, or past its time) is answered
    // from the call, or from what is kept of an ended one: it never starts
    // another call.
    if (answer_repeated_invite(message)) return;
    if (message.is_request) {
        if (message.version != "SIP/2.0") {
            if (message.method != "ACK") answer_request(message, str("SIP/2.0 505 Version Not Supported"));
            return;
        }
        if (is_looped_request(message)) {
            if (message.method != "ACK") refuse_request(message, str("SIP/2.0 482 Loop Detected"));
            return;
        }
    } else {
        const bool matched = !request.call_id.is_empty();
        // An answer counts for a request of ours only from a host it went
        // to, and only while the request waits for it: a host that learnt
        // a Call-ID (a REGISTER's stays across its renewals) can neither
        // end a request nor reach its owner with an answer of another CSeq
        // or one sent after the transaction. A non-INVITE transaction ends
        // well within the record's lifetime; a call's answers to its INVITE
        // are judged by the call, which keeps the host its INVITE went to.
        const bool unawaited = !matched && message.cseq_method != "INVITE" && !message.is_local_answer();
        if (found.from_stranger || unawaited) {
            static log_throttle strangers;
            str call(message.call_id), method(message.cseq_method), from(host);
            strangers.write(2, "Answer %d to %s of %s from %s, where no request of ours awaits it: dropped\n",
                            message.status, method.c_str(), call.c_str(), from.c_str());
            return;
        }
        if (message.status >= 300 && message.cseq_method == "INVITE" && !message.is_local_answer()) {
            // The record of the INVITE lasts a minute; a call may ring for
            // longer, and its failure answer is acknowledged all the same,
            // from what the call kept of its INVITE.
            const sip_packet* invite = matched ? &request : invite_answered(message);
            if (invite) send_failure_ack(message, *invite);
        }
        if (matched && (message.status == 401 || message.status == 407)) {
            // A request acts on its first final answer; a challenge after
            // it (another branch of a forking proxy, one after the 2xx, a
            // second answer to a CANCEL resent under its CSeq) is
            // acknowledged above and draws nothing more.
            if (found.answered_before) {
                str call(message.call_id);
                debug_log(4, "Challenge to a request of %s that had its final answer: not answered\n", call.c_str());
                return;
            }
            if (answer_challenges(message, request)) return;
        }
    }
    if (match_calls(message)) return;
    if (!message.is_request && !request.call_id.is_empty() && message.cseq_method == "INVITE" &&
        message.status >= 200 && message.status <= 299 && !message.is_local_answer()) {
        end_answer_of_ended_call(message, request);
        return;
    }
    if (!message.is_request && request.call_id.is_empty() && !message.is_local_answer()) {
        // An answer that no request awaits got this far only for a call
        // that carries its Call-ID (its INVITE's repeated 2xx). No other
        // owner takes it: the registration, a publication or a subscription
        // found by the Call-ID alone would act on whatever a host that
        // learnt it makes up.
        static log_throttle unawaited;
        str call(message.call_id), method(message.cseq_method), from(host);
        unawaited.write(2, "Answer %d to %s of %s from %s, which no call takes and no request awaits: dropped\n",
                        message.status, method.c_str(), call.c_str(), from.c_str());
        return;
    }
    if (message.is_request)
        unmatched_request(message, host);
    else
        unmatched_response(message, transport, host, port);
}

bool sip::invite_unanswered(const sip_packet& response) const {
    for (const sip_connection& c : connections) {
        if (c.call_id != response.call_id || c.local_address.tag != response.from.tag) continue;
        // A dialog that was confirmed is confirmed or terminated now (a
        // failure answer terminates them all, and ends the INVITE too).
        if (c.cancelled || c.dialog_state >= dialog_confirmed) return false;
    }
    return true;
}

bool sip::room_for_dialog(const sip_packet& response) const {
    // The first 2xx is the call's answer: it is taken whatever the early
    // dialogs, and ends them. Any later one makes none.
    if (response.status >= 200) return invite_unanswered(response);
    int dialogs = 0;
    for (const sip_connection& c : connections) dialogs += c.call_id == response.call_id ? 1 : 0;
    return dialogs < max_forked_dialogs && connections.size() < max_connections;
}

bool sip::from_invites_host(sip_connection& call, const sip_packet& response) {
    // The stack's own answers (of an INVITE that timed out or found no
    // route) come from no transport.
    if (response.is_local_answer()) return true;
    const sip_packet& invite = call.own_invite;
    const bool last_invite = !invite.call_id.is_empty() && invite.cseq == response.cseq;
    bool recorded = false;
    for (const pending_packet* p : pending_with_call(response.call_id)) {
        const pending_mark& sent = p->mark;
        if (!sent.is_request() || sent.cseq_method() != "INVITE" || sent.cseq() != response.cseq) continue;
        recorded = true;
        if (!p->went_to(response.source_host)) continue;
        if (last_invite) call.invite_host = response.source_host;
        return true;
    }
    return !recorded && last_invite && !call.invite_host.is_empty() && call.invite_host == response.source_host;
}

const sip_packet* sip::invite_answered(const sip_packet& response) const {
    for (const sip_connection& call : connections) {
        const sip_packet& invite = call.own_invite;
        if (call.call_id != response.call_id || !call.outgoing || invite.call_id.is_empty()) continue;
        // Only from where the INVITE went, as an earlier answer showed: a
        // host that learnt the Call-ID and tags draws no ACK.
        const bool own = response.is_local_answer();
        if (!own && (call.invite_host.is_empty() || call.invite_host != response.source_host)) continue;
        if (invite.from.tag == response.from.tag && invite.cseq == response.cseq) return &invite;
    }
    return nullptr;
}

void sip::end_unkept_dialog(const sip_connection& call, const sip_packet& response) {
    str name(call.name), tag(response.to.tag.substr(0, 40));
    if (response.status < 200) {
        static log_throttle dropped;
        dropped.write(3, "Call %s holds its bound of %d dialogs, answer %d with To tag %s starts none\n", name.c_str(),
                  max_forked_dialogs, response.status, tag.c_str());
        return;
    }
    // A 2xx must be acknowledged, and the dialog it made ended: this is
    // done from a copy of the call that is not kept, and what it sends
    // ranks with the call's records, below the phone's own.
    static log_throttle ended;
    ended.write(3,
                "Call %s keeps no dialog of To tag %s (answered, ended, cancelled or at its bound of %d): "
                "acknowledged and ended\n",
                name.c_str(), tag.c_str(), max_forked_dialogs);
    sip_connection extra(call);
    extra.call_timer.clear();
    extra.ringing_timer.clear();
    extra.remote_address.tag = response.to.tag;
    extra.remote_address.update_text();
    extra.no_media = 1;
    extra.drawn_by_peer = 1;
    // Ended from the start: the watchers of the phone's dialogs hear
    // nothing of it.
    extra.dialog_state = dialog_terminated;
    extra.route_set_fixed = 0;
    extra.last_received = response;
    set_route(extra, 0, 1);
    send_invite_ack(extra);
    send_bye(extra, str());
}

void sip::end_answer_of_ended_call(const sip_packet& response, const sip_packet& invite) {
    // No call takes the answer: it ended (and may be gone) while its
    // INVITE's record stands. A repetition of the answer it had is
    // acknowledged; any other dialog is acknowledged and ended.
    const sip_connection* ended = nullptr;
    for (const sip_connection& c : connections) {
        if (!c.outgoing || c.call_id != invite.call_id || c.local_address.tag != invite.from.tag) continue;
        if (!ended) ended = &c;
        if (c.remote_address.tag != response.to.tag) continue;
        sip_connection again(c);
        again.call_timer.clear();
        again.ringing_timer.clear();
        again.drawn_by_peer = 1;
        again.last_received = response;
        send_invite_ack(again);
        return;
    }
    if (ended) {
        end_unkept_dialog(*ended, response);
        return;
    }
    // The call was let go: its dialog is rebuilt from the INVITE.
    if (!invite.of_call) return;
    sip_connection gone;
    gone.name = str("(ended)");
    gone.call_id = invite.call_id;
    gone.line = invite.line;
    gone.local_address = invite.from;
    gone.remote_address = invite.to;
    gone.remote_target.parse(str("<") + invite.uri + ">");
    gone.local_cseq = invite.cseq.value();
    gone.outgoing = 1;
    end_unkept_dialog(gone, response);
}

bool sip::is_known_dialog(const sip_packet& message) const {
    const str local = local_tag(message);
    const str remote = remote_tag(message);
    for (const sip_connection& call : connections)
        if (call.call_id == message.call_id && call.local_address.tag == local && call.remote_address.tag == remote)
            return true;
    return false;
}

void sip::fork_dialog(sip_connection& call, const sip_packet& message) {
    str name(call.name), local(call.local_address.tag), remote(call.remote_address.tag);
    debug_log(5, "Create new dialog instance %s/%d (%s/%s)\n", name.c_str(), static_cast<int>(call.id), local.c_str(),
              remote.c_str());
    connections.push_front(call);
    call.id = next_call_id++;
    call.call_timer.clear();
    call.peer_rseq = 0;
    // Only the call's answer forks as a 2xx (room_for_dialog).
    call.dialog_state = message.status >= 200 && message.status <= 299 ? dialog_confirmed : dialog_early;
    call.remote_address.tag = message.to.tag;
    call.remote_address.update_text();
}

namespace {

// The branch of a top Via that is of the RFC 3261 form (it begins with the
// magic cookie); empty for any other.
str unique_branch(const list_str& via) {
    if (via.empty()) return str();
    const str branch = via_param(via.front(), str("branch"));
    return branch.find(str("z9hG4bK")) == 0 ? branch : str();
}

}  // namespace

bool from_invites_caller(const sip_connection& call, const sip_packet& request) {
    if (call.invite_reply.is_empty()) return false;
    if (request.source_host.is_empty() || request.source_host != call.invite_reply.host) return false;
    return request.from.tag == call.remote_address.tag;
}

bool cancels_received_invite(const sip_connection& call, const sip_packet& cancel) {
    if (!from_invites_caller(call, cancel)) return false;
    if (!cancel.to.tag.is_empty() && cancel.to.tag != call.local_address.tag) return false;
    if (cancel.cseq.uvalue() != static_cast<unsigned>(call.invite_cseq)) return false;
    const str invite_branch = unique_branch(call.invite_via);
    const str cancel_branch = unique_branch(cancel.via);
    return invite_branch.is_empty() || cancel_branch.is_empty() || invite_branch == cancel_branch;
}

bool sip::match_calls(const sip_packet& message) {
    const str local = local_tag(message);
    const bool response = !message.is_request;
    const bool invite_response = response && message.cseq_method == "INVITE";
    // A 100 makes no dialog, whatever To tag it carries: it is taken as if
    // it had none, and takes none of the call's dialogs.
    const str remote = invite_response && message.status == 100 ? str() : remote_tag(message);
    bool known = is_known_dialog(message);
    bool taken = false;
    for (sip_connection& call : connections) {
        if (call.call_id != message.call_id) continue;
        if (call.dialog_state == dialog_terminated && message.is_request) {
            if (message.method == "ACK" && known) {
                finish_connection(call);
                return true;
            }
            if (message.method != "BYE") continue;
        }
        // A BYE without a To tag names no dialog: it ends a call only when
        // its INVITE's caller sends it, from where that INVITE came from and
        // with its From tag. A host that merely learnt the Call-ID ends
        // nothing, nor one whose BYE a proxy relays from the caller's host
        // (the registrar all calls come through). The far end of a call we
        // placed always writes our tag in its BYE.
        const bool untagged_bye = message.is_request && message.method == "BYE" && message.to.tag.is_empty();
        if (untagged_bye && !from_invites_caller(call, message)) continue;
        // A CANCEL is taken only by the call whose received INVITE it names,
        // and not once that call is over: anything else is answered 481.
        const bool cancel = message.is_request && message.method == "CANCEL";
        if (cancel && (call.finished || !cancels_received_invite(call, message))) continue;
        // A call we placed has no dialog before its peer's tag or final
        // answer came: no request names it yet.
        if (message.is_request && call.outgoing && call.remote_address.tag.is_empty() &&
            call.dialog_state < dialog_early)
            continue;
        taken = true;
        if (call.finished) continue;
        // An answer to an INVITE is taken only when it answers one the call
        // sent, from where that INVITE went: a host that learnt the Call-ID
        // and tags (the dialog package tells them), or the caller of a call
        // we received, answers nothing.
        if (invite_response && !from_invites_host(call, message)) {
            str name(call.name), source(message.source_host);
            static log_throttle foreign;
            foreign.write(3, "Answer %d from %s to no INVITE of call %s that went there, dropped\n", message.status,
                          source.c_str(), name.c_str());
            return true;
        }
        if (!known && invite_response && call.outgoing && message.from.tag == call.local_address.tag &&
            call.remote_address.tag.is_empty() && !remote.is_empty() &&
            (call.dialog_state == dialog_trying || call.dialog_state == dialog_proceeding)) {
            call.remote_address.tag = message.to.tag;
            call.remote_address.update_text();
            known = true;
        }
        bool by_rule = (message.is_request && (message.method == "BYE" || message.method == "CANCEL") &&
                        message.to.tag.is_empty()) ||
                       (invite_response && message.status >= 300 && message.from.tag == call.local_address.tag) ||
                       (local == call.local_address.tag && remote == call.remote_address.tag);
        bool bye_afterwards = false;
        if (!by_rule) {
            if (known || !invite_response || !call.outgoing || message.from.tag != call.local_address.tag ||
                remote.is_empty())
                continue;
            // The other party decides how many To tags it answers with: a
            // call keeps a few dialogs, and the answers past them start none.
            if (!room_for_dialog(message)) {
                end_unkept_dialog(call, message);
                return true;
            }
            fork_dialog(call, message);
            known = true;
        } else if (message.cseq_method == "INVITE" && call.cancelled && message.status >= 200 &&
                   message.status <= 299) {
            bye_afterwards = true;
        }
        if (!bye_afterwards && invite_response && message.status >= 200) {
            for (sip_connection& other : connections) {
                if (other.id == call.id || other.call_id != call.call_id) continue;
                other.no_media = 1;
                finish_connection(other);
            }
        }
        update_dialog_state(*this, call, message);
        receive_request(call, message);
        if (bye_afterwards) send_bye(call, str());
        if (call.dialog_state == dialog_terminated && response && message.status >= 200) finish_connection(call);
    }
    return taken;
}

void sip::unmatched_response(const sip_packet& message, const str& transport, const str& host, int port) {
    for (int line = 0; line < line_count; line++) {
        const registration& r = registrations[line];
        if (message.call_id == r.register_call_id) {
            // What the answer says of the phone's address is read only
            // from an answer to the REGISTER.
            if (!answers_method(message, "REGISTER")) return;
            const str top = message.via.empty() ? str() : *message.via.begin();
            const str rport = via_param(top, str("rport"));
            const str received = via_param(top, str("received"));
            const str stun = message.get_header(str("X-STUN-Server"), str());
            const str seen = received + ":" + rport;
            if (!received.is_empty() && seen != local_address(1) && seen != contact_address(1))
                resolve_stun_server(line);
            else if (!stun.is_empty())
                emit(str("STUN_SERVER2"), str(line, 0), stun);
            sip_packet copy(message);
            copy.line = line;
            receive_register_response(copy, transport, host, port);
            return;
        }
        if (!r.removal_call_id.is_empty() && message.call_id == r.removal_call_id)
            return receive_removal_response(message, line);
        if (message.call_id == r.presence_call_id) return receive_presence_publish_response(message, line);
        if (message.call_id == r.number_guessing_call_id) return receive_number_guessing_response(message, line);
        if (message.call_id == r.proxy_config_call_id) return receive_proxy_config_response(message, line);
    }
    if (message.cseq_method == "SUBSCRIBE") {
        for (subscription& s : subscriptions) {
            if (s.call_id != message.call_id) continue;
            if (message.status >= 200 && message.status <= 299)
                s.remote = message.to;
            else
                s.remote.remove_tag();
            receive_subscribe_response(message, s);
            return;
        }
    }
    if (message.cseq_method == "BYE") {
        const str aoc = message.get_header(str("AOC"), str());
        if (aoc.is_empty()) return;
        for (sip_connection& call : connections)
            if (call.call_id == message.call_id) parse_charging_info(call, aoc);
    }
}

void sip::refuse_request(const sip_packet& request, const str& status_line) {
    sip_packet answer = make_response(request, status_line);
    if (answer.to.tag.is_empty()) {
        answer.to.tag = make_tag();
        answer.to.update_text();
    }
    send_packet(*this, answer);
}

namespace {

bool is_waiting(const sip_connection& call) {
    return !call.outgoing && !call.no_session && !call.answered && !call.finished;
}

}  // namespace

int sip::waiting_calls_from(const str& host) const {
    int waiting = 0;
    for (const sip_connection& call : connections)
        if (is_waiting(call) && call.source_host == host) waiting++;
    return waiting;
}

namespace {

// What an INVITE of that length counts against max_waiting_call_bytes: one
// of ordinary size nothing, a larger one its length.
size_t counted_invite_bytes(size_t length) { return length > ordinary_invite_bytes ? length : 0; }

}  // namespace

store_budget sip::waiting_calls_held() const {
    store_budget held;
    for (const sip_connection& call : connections)
        if (is_waiting(call)) held.add(counted_invite_bytes(call.invite_bytes));
    return held;
}

bool sip::from_configured_server(const str& host) const {
    for (int line = 0; line < line_count; line++)
        if (registrations[line].sent_to(host, current_registrar_settings(line))) return true;
    return is_registrar_host(host, -1);
}

void sip::unanswered_call_timeout(void* agent, void* id) {
    sip& s = *static_cast<sip*>(agent);
    const uint32_t wanted = static_cast<uint32_t>(pointer_id(id));
    auto position = s.find_connection_by_id(wanted);
    if (position == s.connections.end() || position->outgoing || position->answered || position->finished) return;
    str name(position->name);
    debug_log(2, "Call %s not answered in the ringing time, refused\n", name.c_str());
    // The owner drops the call first; what it does on the event may
    // already end it.
    s.emit(str("CLOSED"), name);
    position = s.find_connection_by_id(wanted);
    if (position == s.connections.end() || position->answered || position->finished) return;
    s.reject_call(*position, str("480 Temporarily Unavailable"));
    s.finish_connection(*position);
}

void sip::unmatched_request(const sip_packet& message, const str& host) {
    const str& method = message.method;
    if (method == "INVITE" || (method == "REFER" && message.to.tag.is_empty())) {
        // Calls are bounded: a peer cannot make the phone keep any number,
        // and one source cannot take every place with calls left ringing
        // (but the proxy all callers come through may hold them all).
        if (connections.size() >= max_connections) {
            static log_throttle refused;
            refused.write(2, "Too many calls, %s refused\n", method == "INVITE" ? "INVITE" : "REFER");
            refuse_request(message, str("SIP/2.0 503 Service Unavailable"));
            return;
        }
        if (method == "INVITE" && waiting_calls_from(host) >= max_waiting_calls_per_source &&
            !from_configured_server(host)) {
            str source(host);
            static log_throttle refused;
            refused.write(2, "Too many unanswered calls from %s, INVITE refused\n", source.c_str());
            refuse_request(message, str("SIP/2.0 486 Busy Here"));
            return;
        }
        // Only a large INVITE meets the bound of bytes; one of ordinary size
        // is held by the count alone.
        const size_t invite_bytes = static_cast<size_t>(message.text.length());
        if (method == "INVITE" && counted_invite_bytes(invite_bytes) > 0 &&
            !waiting_calls_held().has_room({static_cast<size_t>(max_connections), max_waiting_call_bytes},
                                           invite_bytes) &&
            !from_configured_server(host)) {
            str source(host);
            static log_throttle refused;
            refused.write(2, "Unanswered calls hold their bound of %zu bytes, INVITE of %zu bytes from %s refused\n",
                          max_waiting_call_bytes, invite_bytes, source.c_str());
            refuse_request(message, str("SIP/2.0 486 Busy Here"));
            return;
        }
        sip_connection fresh;
        fresh.name = str(--incoming_call_counter, 0);
        fresh.line = find_line(message.uri);
        if (method == "INVITE") {
            fresh.invite_open = 1;
            if (fresh.line < 0 || fresh.line >= line_count) {
                answer_request(message, message.to.tag.is_empty() ? str("SIP/2.0 404 Not Found")
                                                                  : str("SIP/2.0 481 Call/Transaction Does Not Exist"));
                return;
            }
        } else {
            fresh.no_session = 1;
            if (fresh.line < 0 || fresh.line >= line_count) {
                str uri(message.uri);
                debug_log(1, "URI %s not found on this host\n", uri.c_str());
                fresh.line = -1;
            }
        }
        fresh.source_host = host;
        if (method == "INVITE") {
            fresh.invite_bytes = invite_bytes;
            fresh.invite_key = transaction_mark(message).key();
        }
        sip_connection& call = *connections.push_front(fresh);
        const uint32_t id = call.id;
        receive_request(call, message);
        // Armed after the owner heard of the call, so that the owner's own
        // ringing time-out, as long as this one, runs out first.
        const auto position = find_connection_by_id(id);
        if (method == "INVITE" && position != connections.end() && !position->finished && !position->answered)
            position->ringing_timer.callback(ringing_ms(), &sip::unanswered_call_timeout, this,
                                             id_pointer(static_cast<int>(id)));
        return;
    }
    if (method == "NOTIFY" || method == "MESSAGE" || method == "INFO") return receive_notify(message);
    if (method == "SUBSCRIBE") return receive_subscribe_request(message);
    if (method == "OPTIONS") return answer_options_outside_call(message);
    if (method == "REFER") return answer_request(message, str("SIP/2.0 481 Call Does Not Exist"));
    if (method == "ACK") return;
    if (method == "CANCEL" || method == "BYE" || method == "PRACK")
        return answer_request(message, str("SIP/2.0 481 Call Leg/Transaction Does Not Exist"));
    answer_request(message, str("SIP/2.0 501 Not Implemented"));
}
