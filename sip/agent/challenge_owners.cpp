// Who answers a challenge (401, 407) to one of the phone's requests: the
// request's owner, found by its Call-ID (a call, a line's REGISTER or
// PUBLISH, a subscription or watcher), resends it with credentials
// (sip/agent/digest.cpp) under its CSeq counter, as long as what the
// request was sent for stands; past that, or past the bound of answers, it
// fails as a refusal. A challenge nobody can answer asks the user for the
// password only for a request of an owner that still stands: one sent as
// something ended, or for an owner that is gone, fails with a log line.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/param_text.h"

namespace {

// Whether a request ends a dialog or a subscription at the far end: BYE
// and CANCEL, a NOTIFY whose Subscription-State is terminated (the last
// report of a transfer), a SUBSCRIBE, PUBLISH or REGISTER of Expires 0 (a
// mailbox, key or watch removed, a subscription moved to a new address,
// presence withdrawn, the binding of a line's old registrar or user
// removed). Its purpose outlives its owner: without it the far end keeps
// the dialog, subscription or binding, and goes on sending for it.
bool ends_at_far_end(const sip_packet& request) {
    const str& method = request.method;
    if (method == "BYE" || method == "CANCEL") return true;
    if (method == "NOTIFY") {
        const str state = request.get_header(str("Subscription-State"), str()).get_field(0, ';');
        return state.strip_whitespace(str(" \t")).to_lower() == "terminated";
    }
    if (method != "SUBSCRIBE" && method != "PUBLISH" && method != "REGISTER") return false;
    return request.expires.is_number() && request.expires.value() == 0;
}

// Whether a request of a call still serves what it was sent for: an INVITE
// (or re-INVITE) only while the user neither cancelled nor ended the call;
// any other request (a NOTIFY about a transfer, INFO) while the call lasts.
bool call_request_stands(const sip_connection& call, const str& method) {
    if (call.finished || call.dialog_state == dialog_terminated) return false;
    return method != "INVITE" || !call.cancelled;
}

// Requests that only a call, a subscription or a publication of the phone
// sends: without their owner they serve nothing. Any other (REGISTER, BYE,
// CANCEL, OPTIONS, MESSAGE) stands on its own.
const char* const owned_methods[] = {"INVITE", "NOTIFY", "SUBSCRIBE", "PUBLISH", "PRACK", "INFO", "UPDATE", "REFER"};

bool stands_without_owner(const str& method) {
    for (const char* owned : owned_methods)
        if (method == owned) return false;
    return true;
}

}  // namespace

// The owner of the request is found by its Call-ID (a call, a line's
// REGISTER or PUBLISH, a subscription or watcher), and only it is tried,
// with its CSeq counter. A request of a call the user ended, or of an owner
// that is gone, is not resent: its purpose went with it. One that ends
// something at the far end is the exception (ends_at_far_end), decided from
// the request itself whoever sent it; such a request asks the user nothing.
bool sip::answer_challenges(const sip_packet& message, const sip_packet& request) {
    int spare_counter = request.cseq.value();
    int* counter = &spare_counter;
    bool stands = stands_without_owner(request.method);
    bool owned = false;
    sip_connection* owner_call = nullptr;
    // The dialog of the request's tags; for an INVITE, whose challenge
    // carries the To tag of the proxy that made it rather than that of an
    // early dialog a 18x started, else the call of its own tag.
    const bool invite = message.cseq_method == "INVITE";
    for (int pass = 0; pass < (invite ? 2 : 1) && !owner_call; pass++) {
        for (sip_connection& call : connections) {
            if (call.call_id != message.call_id) continue;
            if (!call.local_address.tag.is_empty() && call.local_address.tag != message.from.tag) continue;
            if (pass == 0 && !call.remote_address.tag.is_empty() && call.remote_address.tag != message.to.tag)
                continue;
            owner_call = &call;
            break;
        }
    }
    if (owner_call) {
        spare_counter = owner_call->local_cseq;
        stands = call_request_stands(*owner_call, request.method);
        owned = true;
    }
    for (int line = 0; !owned && line < line_count; line++) {
        registration& r = registrations[line];
        if (r.register_call_id == message.call_id) {
            counter = &r.register_cseq;
            stands = owned = true;
        } else if (r.presence_call_id == message.call_id) {
            // Publishing stops when the setting is turned off or a refusal
            // ends it for the line.
            counter = &r.presence_cseq;
            stands = r.presence && stack_setting_on(setting_id::publish_presence);
            owned = true;
        } else if (r.number_guessing_call_id == message.call_id || r.proxy_config_call_id == message.call_id) {
            stands = owned = true;
        }
    }
    for (subscription& s : subscriptions) {
        if (owned || s.call_id != message.call_id) continue;
        counter = &s.cseq;
        stands = owned = true;
    }
    for (dialog_watcher& w : dialog_subscriptions) {
        if (owned || w.call_id != message.call_id) continue;
        counter = &w.cseq;
        stands = owned = true;
    }
    for (www_control_watcher& w : www_control_watchers) {
        if (owned || w.call_id != message.call_id) continue;
        counter = &w.cseq;
        stands = owned = true;
    }
    // Only a request its owner still stands behind may ask the user for a
    // password: one that ends something was sent as the user or the phone
    // left it, and whatever the user typed would go to the line for nothing
    // that waits on it.
    const bool ending = ends_at_far_end(request);
    const bool asks_user = stands && !ending;
    stands = stands || ending;
    str method(request.method);
    if (!stands) {
        str call(message.call_id);
        debug_log(3, "Challenge to %s of %s, which is over: not answered\n", method.c_str(), call.c_str());
        return false;
    }
    const int answered = answer_challenge(message, request, *counter, owner_call != nullptr);
    if (answered > 0) {
        if (owner_call) {
            for (sip_connection& other : connections)
                if (other.call_id == message.call_id &&
                    (other.local_address.tag.is_empty() || other.local_address.tag == message.from.tag))
                    other.local_cseq = spare_counter;
        }
        if (!owned) debug_log(4, "Answering Challenge for %s\n", method.c_str());
        return true;
    }
    // Past the bound of answers the request fails as a refusal; the
    // credentials are not in question.
    if (answered < 0) return false;
    if (!asks_user) {
        str call(message.call_id);
        debug_log(3, "Challenge to %s of %s, whose owner ended: not answered, no password asked for\n",
                  method.c_str(), call.c_str());
        return false;
    }
    // Nobody could answer: the owner is asked for credentials.
    for (const char* name : {"WWW-Authenticate", "Proxy-Authenticate"}) {
        for (const header_field& h : message.find_headers(str(name), str())) {
            if (h.value.get_field(0, ' ') != "Digest") continue;
            const str params = h.value.get_rest(1, ' ');
            const str realm = get_auth_param(params, str("realm"));
            str user = get_auth_param(params, str("username"));
            if (user.is_empty()) {
                sip_uri from(message.from.uri);
                from.parse();
                user = from.user;
            }
            if (request.line >= 0 && request.line < line_count) emit(str("CHALLENGE"), str(request.line, 0), realm, user);
        }
    }
    return false;
}
