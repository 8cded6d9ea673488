// NOTIFY, MESSAGE and INFO requests that belong to no call: each gets
// exactly one answer, and its package or body type decides the event for
// the owner (message waiting, shared line appearance, text messages,
// billing and desktop pushes, reboot and re-synchronisation) or the reader
// it goes to (dialog-info, presence).
//
// A NOTIFY that ends one of the phone's own subscriptions is answered
// first; the subscription is then taken up again
// (sip/calls/ended_subscriptions.cpp).
//
// Reboot and check-sync make the phone restart or reload its settings, so
// they are taken only from the line's registrar or proxy, or, with the
// challenge settings on, from a party that answers our digest challenge.
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"
#include "sip/transport/send_path.h"

namespace {

// Text before the first ';', trimmed.
str first_word(const str& value) { return value.get_field(0, ';').strip_whitespace(str::lws); }

}  // namespace

str sip::challenge_realm(int line) const {
    const str host = line_setting(setting_id::user_host, line).get_field(0, ':');
    return host.is_empty() ? str("drux") : host;
}

int sip::from_registrar(const sip_packet& request, int line) const {
    // The host the transport got the request from: a Via or Contact names
    // whatever host its writer chose.
    return is_registrar_host(request.source_host, line) ? 1 : 0;
}

bool sip::is_registrar_host(const str& source, int line) const {
    if (source.is_empty()) return false;
    for (int n = 0; n < line_count; n++) {
        if (line >= 0 && line < line_count && n != line) continue;
        if (registrations[n].granted_by(source, current_registrar_settings(n))) return true;
        // Registrar and proxy given as addresses need no lookup; a name is
        // known by the host that answered the REGISTER.
        for (int id : {setting_id::user_host, setting_id::user_outbound}) {
            const str value = line_setting(id, n);
            if (!value.is_empty() && contact_host(value) == source) return true;
        }
    }
    return false;
}

void sip::receive_notify(const sip_packet& received) {
    sip_packet request(received);
    sip_packet answer = bare_response(request, str("SIP/2.0 200 Ok"));
    const str event = first_word(request.get_header(str("Event"), str("o")));
    const int found = find_line(request.uri);
    const bool has_line = found >= 0 && found < line_count;
    if (has_line && (request.line < 0 || request.line >= line_count)) request.line = found;
    const int line = request.line;
    const str type = first_word(request.content_type);
    const str& body = request.body;
    const str line_text(found, 0);
    bool challenge = false;
    const auto refuse = [&](const char* status_line) {
        answer.status = str(status_line).get_field(1, ' ').value();
        answer.reason = str(status_line).get_rest(2, ' ');
    };

    const str aoc = request.get_header(str("AOC"), str());
    if (!aoc.is_empty()) {
        const str call_id = get_param(aoc, str("call-id"), ';');
        if (!call_id.is_empty())
            for (sip_connection& call : connections)
                if (call.call_id == call_id) parse_charging_info(call, aoc);
    } else if (event == "reboot" && has_line) {
        if (stack_setting_on(setting_id::challenge_reboot)) {
            if (check_authorization(request))
                reboot(str("1000"));
            else
                challenge = true;
        } else if (from_registrar(request, line)) {
            reboot(str("1000"));
        } else {
            str from(request.source_host);
            debug_log(2, "Reboot request from %s ignored: not the registrar\n", from.c_str());
        }
    } else if (event == "call-info") {
        for (const str& value : request.get_headers(str("Call-Info"), str(), ',')) {
            const sip_address item(value);
            const str index = item.get_param(str("appearance-index"));
            const str state = item.get_param(str("appearance-state"));
            if (!index.is_empty() && !state.is_empty()) emit(str("SCA"), index, state);
        }
    } else if (event == "check-sync") {
        bool obey = false;
        if (stack_setting_on(setting_id::challenge_checksync)) {
            obey = check_authorization(request);
            challenge = !obey;
        } else {
            obey = from_registrar(request, line);
            if (!obey) {
                str from(request.source_host);
                debug_log(2, "Check-sync request from %s ignored: not the registrar\n", from.c_str());
            }
        }
        if (obey) emit(str(stack_setting_on(setting_id::broadsoft_call_control) ? "REBOOT" : "CHECK_SYNC"), str());
    } else if (type == "application/text" || type == "text/plain" || type == "application/xml") {
        if (has_line && request.method != "INFO") {
            const str billing = request.get_header(str("X-Billing"), str());
            if (!billing.is_empty())
                emit(str("BILLING"), line_text, request.from.print(), request.to.print(), request.from.uri, body);
            else if (first_word(request.get_header(str("Content-Disposition"), str())) == "desktop")
                emit(str("DESKTOP"), line_text, request.content_type,
                     request.get_header(str("Content-Encoding"), str()), body);
            else
                emit(str("SMS"), line_text, request.from.print(), request.to.print(), request.from.uri, body);
        } else {
            refuse("SIP/2.0 404 Not Found");
        }
    } else if (type == "application/simple-message-summary" || event == "message-summary") {
        if (has_line) {
            note_message_summary(request);
            emit(str("MWI"), line_text, request.from.print(), body);
        } else {
            refuse("SIP/2.0 404 Not Found");
        }
    } else if (type == "application/dialog-info+xml") {
        dialog_info_parse(request.call_id, request.from.tag, request.from, body);
    } else if (type == "application/cpim-pidf+xml") {
        parse_presence_notify(request.call_id, request.from, body);
    } else if (type == "application/xpidf+xml") {
        bool known = false;
        for (const subscription& s : subscriptions)
            if (s.call_id == request.call_id) known = true;
        if (!has_line)
            refuse("SIP/2.0 404 Not Found");
        else if (!known)
            refuse("SIP/2.0 481 Call Leg/Transaction Does Not Exist");
    } else if (request.get_header(str("Event"), str("o")).get_field(0, ';') != "refer" &&
               !notified_subscription(request)) {
        // A NOTIFY in the dialog of a subscription of ours is of a package
        // we asked for, whatever it carries (none, when it ends the dialog).
        refuse("SIP/2.0 489 Bad Event");
    }

    if (challenge) {
        refuse("SIP/2.0 401 Unauthorized");
        add_challenge(answer, challenge_realm(line));
    }
    answer.record_route = request.record_route;
    send_packet(*this, answer);
    read_subscription_state(request);
}
