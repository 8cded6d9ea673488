// Every INVITE that reaches a call: the first INVITE of an incoming call and
// the re-INVITEs of a dialog. The request is checked (a failed check is one
// fixed answer), the dialog identifiers, the session timer, a Replaces
// request and the offer are taken; then a new call is announced to the owner
// (RING, or INTRUDE for an intercom call), a replacing call is answered at
// once, and a re-INVITE is answered with 200 and reported as HOLD or
// TALKAGAIN. Ringing answers follow the owner's commands.
#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/dates.h"
#include "sip/agent/sip.h"
#include "sip/calls/call_media.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"

namespace {

// The anonymous URI of RFC 3323, as the phone writes it in its own
// anonymous From.
const char* const anonymous_uri = "sip:anonymous@anonymous.invalid";

bool setting_true(int id) {
    const settings_store* settings = current_settings();
    return settings && settings->is_true_setting(id);
}

// The value of the last header of that name; empty when there is none.
str last_header(const sip_packet& message, const char* name, const char* compact) {
    str value;
    for (const header_field& h : message.find_headers(str(name), str(compact))) value = h.value;
    return value;
}

// Every value of every header of that name split at ",", the headers from
// the last in the message to the first, each value trimmed.
list_str header_values(const sip_packet& message, const char* name, const char* compact) {
    list_str out;
    const list_header_field found = message.find_headers(str(name), str(compact));
    std::vector<str> values;
    for (const header_field& h : found) values.push_back(h.value);
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        list_str items;
        split_comma_list(items, *it);
        for (const str& item : items) out.push_back(item);
    }
    return out;
}

// The option tags of Require the phone does not know, joined by ", ".
str unknown_requirements(const list_str& required) {
    str unknown;
    for (const str& value : required) {
        const str tag = value.strip_whitespace(str(" \t"));
        if (tag.is_empty() || tag == "timer" || tag == "replaces" || tag == "100rel") continue;
        if (!unknown.is_empty()) unknown += ", ";
        unknown += tag;
    }
    return unknown;
}

bool accepts_sdp(const list_str& accepted) {
    return accepted.empty() || has_option_tag(accepted, str("application/sdp")) || has_option_tag(accepted, str("*/*"));
}

// What a Replaces header names: the Call-ID and the tags given.
struct replaces_request {
    str call_id;
    str from_tag;
    str to_tag;
    bool early_only = false;
};

replaces_request read_replaces(const str& value) {
    replaces_request r;
    list_item_reader items(value, ';');
    str item;
    items.next(item);
    r.call_id = item.strip_whitespace(str(" \t"));
    while (items.next(item)) {
        item = item.strip_whitespace(str(" \t"));
        if (item.is_empty()) break;
        const str name = item.get_field(0, '=').strip_whitespace(str(" \t"));
        const str v = item.get_rest(1, '=').strip_whitespace(str(" \t"));
        if (name == "from-tag")
            r.from_tag = v;
        else if (name == "to-tag")
            r.to_tag = v;
        else if (name == "early-only")
            r.early_only = true;
    }
    return r;
}

// Whether the Replaces request names that call: a dialog, early or
// confirmed, is named only by its Call-ID and both of its tags, one each. A
// Call-ID with one tag (what a host that saw our INVITE knows) names none,
// so a ringing call of ours is not ended and taken over by it.
bool replaces_call(const sip_connection& call, const replaces_request& r) {
    if (r.early_only && (call.dialog_state == dialog_confirmed || call.dialog_state == dialog_terminated))
        return false;
    if (call.call_id != r.call_id) return false;
    if (r.from_tag.is_empty() || r.to_tag.is_empty()) return false;
    const str& local = call.local_address.tag;
    const str& remote = call.remote_address.tag;
    if (local.is_empty() || remote.is_empty()) return false;
    return (r.from_tag == remote && r.to_tag == local) || (r.from_tag == local && r.to_tag == remote);
}

}  // namespace

// The session timer of an INVITE (Session-Expires, compact "x").
void sip::take_session_timer(sip_connection& call) {
    const sip_packet& invite = call.last_received;
    const str value = last_header(invite, "Session-Expires", "x");
    if (value.is_empty()) {
        call.session_interval = 0;
        return;
    }
    const bool peer_timers = has_option_tag(invite.get_headers(str("Supported"), str("k"), ','), str("timer"));
    long long interval = value.get_field(0, ';').strip_whitespace(str(" \t")).value();
    // An interval of 0 would end the call at once: it counts as no timer.
    if (interval < 1) {
        call.session_interval = 0;
        return;
    }
    const str refresher = get_param(value.get_rest(1, ';'), str("refresher"), ';');
    const int own = session_expires();
    if (own >= 1 && own < interval) interval = own;
    if (interval > max_session_seconds) interval = max_session_seconds;
    const bool far_end = peer_timers && refresher != "uas" &&
                         (!refresher.is_empty() || setting_true(setting_id::session_refresher_client));
    const str seconds(static_cast<int>(interval), 0);
    call.finished = 0;
    if (far_end) {
        call.session_expires = seconds + ";refresher=uac";
        call.timer_required = 1;
        call.session_interval = 0;
        call.call_timer.callback(static_cast<int>(interval) * 1000, &sip::connection_timeout, this,
                                 id_pointer(static_cast<int>(call.id)));
    } else {
        call.session_expires = seconds + ";refresher=uas";
        call.session_interval = static_cast<int>(interval);
        call.timer_required = peer_timers ? 1 : 0;
        call.call_timer.callback(static_cast<int>(interval) * 500, &sip::connection_timeout, this,
                                 id_pointer(static_cast<int>(call.id)));
    }
}

// The offer of an INVITE: applied when it has a body, else the phone makes
// one for its 200. False when the INVITE was refused (488, 415, or 500 for
// a description without its random parts).
bool sip::take_offer(sip_connection& call) {
    const bool body = !call.last_received.body.is_empty();
    if (body) {
        call.offer_received = 1;
        if (!process_sdp(call)) {
            send_not_acceptable(call);
            return false;
        }
    } else {
        call.offer_received = 0;
        call.codecs = codec_list(call.line);
        call.dtmf_payload_type = dtmf_payload_type();
    }
    if (body && call.codecs.is_empty()) {
        send_unsupported_media(call);
        return false;
    }
    // A description that cannot carry its random key or ICE credentials
    // would only fail at the answer: the call is refused before it rings.
    if (!(body ? prepare_local_sdp(call) : build_sdp(call))) return refuse_without_description(call);
    return true;
}

bool sip::receive_invite(sip_connection& call) {
    const sip_packet& invite = call.last_received;
    if (call.remote_address.uri.is_empty()) call.remote_address = invite.from;
    if (call.local_address.uri.is_empty()) call.local_address = invite.to;
    const bool fresh = call.call_id.is_empty();
    if (fresh) call.call_id = invite.call_id;
    call.invite_via = invite.via;
    call.invite_reply = invite.reply;
    // A refused first INVITE leaves no call behind: its repetitions are
    // answered from the transaction store, its ACK finds nothing. One
    // within a call leaves the call as it was.
    auto refuse = [&]() {
        if (fresh) finish_connection(call);
        return false;
    };

    if (call.local_address.tag.is_empty()) {
        call.local_address.tag = make_tag();
        // The tag is what the caller's later requests name the call by: a
        // call is not taken with an empty one.
        if (call.local_address.tag.is_empty()) {
            debug_log(1, "INVITE refused: no random bytes for the call's tag\n");
            answer_request(invite, str("SIP/2.0 500 Server Internal Error"));
            return refuse();
        }
        call.local_address.update_text();
    } else if (call.invite_open) {
        // Another INVITE while the call's INVITE transaction is open: it is
        // answered from itself, and the call's dialog goes on.
        answer_request(invite, str("SIP/2.0 481 Call Leg/Transaction Does Not Exist"));
        return refuse();
    }
    const str unknown = unknown_requirements(header_values(invite, "Require", ""));
    if (!unknown.is_empty()) {
        send_bad_extension(call, unknown);
        return refuse();
    }
    if (!accepts_sdp(header_values(invite, "Accept", ""))) {
        send_bad_request(call);
        return refuse();
    }
    // The media type counts, not its parameters ("application/sdp;
    // charset=..." is SDP).
    if (!invite.content_type.is_empty() &&
        invite.content_type.get_field(0, ';').strip_whitespace(str(" \t")) != "application/sdp") {
        send_unsupported_media(call);
        return refuse();
    }
    if (call.call_id.is_empty() || call.local_address.uri.is_empty() || call.remote_address.uri.is_empty()) {
        send_bad_request(call);
        return refuse();
    }
    if (setting_true(setting_id::privacy_in)) {
        str display, url, params;
        parse_contact(invite.from.uri, display, url, params, 0);
        if (url == anonymous_uri || invite.from.uri == anonymous_uri) {
            send_anonymous_rejected(call);
            return refuse();
        }
    }
    // What the request changes of the dialog: its target, the diversions,
    // the session timer.
    const auto take_dialog = [&]() {
        if (!invite.contact.empty()) call.remote_target = *invite.contact.begin();
        call.diversion = header_values(invite, "Diversion", "");
        call.called_uri = invite.uri;
        call.call_timer.clear();
        take_session_timer(call);
    };
    const str replaces = last_header(invite, "Replaces", "");
    // Only a new call takes its dialog from the INVITE at once. An INVITE
    // within the call changes the dialog only once its offer is taken: a
    // refused one (a Replaces within the call among them) leaves the call
    // as it was (what its offer changed of the media is put back, and its
    // target and session timer stay).
    if (fresh) take_dialog();
    if (!replaces.is_empty()) return receive_replacing_invite(call, replaces, fresh);
    const call_media kept = call_media::of(call);
    if (!take_offer(call)) {
        if (!fresh) kept.restore(call);
        return refuse();
    }
    if (fresh) {
        announce_call(call);
        return true;
    }
    take_dialog();
    return answer_reinvite(call);
}

bool sip::receive_replacing_invite(sip_connection& call, const str& replaces, bool fresh) {
    const replaces_request r = read_replaces(replaces);
    auto replaced = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it)
        if (&*it != &call && replaces_call(*it, r)) {
            replaced = it;
            break;
        }
    if (replaced == connections.end()) {
        send_call_does_not_exist(call);
        if (fresh) finish_connection(call);
        return false;
    }
    const uint32_t id = call.id;
    sip_connection& old = *replaced;
    old.report_closed = 0;
    const str old_name = old.name;
    call.local_media = old.local_media;
    call.public_media = old.public_media;
    if (!old.no_session) {
        if (old.final_response || old.answered) {
            send_bye(old, str());
        } else {
            emit(str("CONNECTED"), old_name);
            send_cancel(old);
        }
    }
    // The events may have changed the list: both calls are looked up again.
    replaced = find_connection(old_name);
    if (replaced != connections.end() && replaced->id != id) {
        rtp_receive_event(*replaced, 0);
        apply_media(*replaced, 0);
        replaced = find_connection(old_name);
        if (replaced != connections.end() && replaced->id != id) {
            remember_ended_invite(*replaced);
            connections.erase(replaced);
        }
    }
    const auto position = find_connection_by_id(id);
    if (position == connections.end()) return true;
    sip_connection& taking = *position;
    const str second = old_name.get_field(1, ':');
    taking.name = second.is_empty() ? old_name : second;
    emit(str("CALLERID"), taking.name, taking.remote_address.print());
    if (!take_offer(taking)) {
        if (fresh) finish_connection(taking);
        return false;
    }
    emit(str("TALKAGAIN"), old_name);
    rtp_receive_event(taking, 1);
    apply_media(taking, 1);
    send_ok_invite(taking);
    return true;
}

void sip::announce_call(sip_connection& call) {
    const sip_packet& invite = call.last_received;
    call.name = str(--incoming_call_counter, 0);
    str scheme, user, host, port, params, headers;
    parse_url(call.local_address.uri, scheme, user, host, port, params, headers);
    const settings_store* settings = current_settings();
    const bool intercom = get_param(params, str("intercom"), ';') == "true" && settings &&
                          settings->is_true_setting(setting_id::intercom_enabled);
    if (intercom) {
        call.last_received.line = call.line;
        if (check_authorization(call.last_received)) {
            call.auto_answer = 1;
            emit(str("INTRUDE"), call.name, call.remote_address.print(), call.remote_address.print());
        } else {
            challenge_invite(call);
            finish_connection(call);
        }
        return;
    }
    const str call_info = last_header(invite, "Call-Info", "");
    const sip_address info(call_info);
    const str answer_after = info.get_param(str("answer-after"));
    const str cwi = info.get_param(str("cwi"));
    const str icon = get_param(call_info, str("icon"), ';');
    if (!answer_after.is_empty()) {
        call.last_received.line = call.line;
        if (!check_authorization(call.last_received)) {
            challenge_invite(call);
            finish_connection(call);
            return;
        }
    }
    for (const str& value : header_values(invite, "Alert-Info", "")) {
        str display, url, url_params;
        parse_contact(value, display, url, url_params, 0);
        str s, u, h, p, pa, he;
        parse_url(url, s, u, h, p, pa, he);
        if (s == "http") {
            emit(str("ALERT-INFO"), call.name, url);
            break;
        }
    }
    emit(str("CALL-INFO"), call.name, answer_after, cwi);
    const auto position = find_connection_by_id(call.id);
    if (position == connections.end()) return;
    emit(str("RING"), position->name, position->remote_address.print(), position->local_address.print(),
         position->called_uri, str(), icon, str(position->line, 0));
}

bool sip::answer_reinvite(sip_connection& call) {
    const uint32_t id = call.id;
    const int direction = call.media_direction;
    const bool hold = direction == 0 || direction == 2 || direction == 4;
    emit(str(hold ? "HOLD" : "TALKAGAIN"), call.name);
    // The owner may have ended the call on the event: nothing is left to
    // answer or to put back.
    const auto position = find_connection_by_id(id);
    if (position == connections.end()) return true;
    if (hold) {
        apply_media(*position, direction == 4 ? 1 : 0);
    } else {
        rtp_receive_event(*position, 1);
        apply_media(*position, 1);
    }
    return send_ok_invite(*position);
}
