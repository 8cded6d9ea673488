// The phone's own SUBSCRIBE dialogs: sending, the refresh and retry timer,
// the answers, and the two subscriptions the owner asks for by command
// (the provisioning package and message waiting). Dialog-state and presence
// subscriptions use the same record and sender.
//
// Each SUBSCRIBE arms a 300 s retry; a 2xx replaces it with the refresh
// interval (subscription_refresh_seconds) of the time it grants; a failure
// leaves the retry, so a refused subscription is tried again as a new
// dialog.
//
// A notifier may end a subscription once its grant runs out. A grant
// shorter than the refresh spacing has run out by its refresh, so that
// refresh starts a dialog of its own (new Call-ID and From tag, no To tag,
// CSeq from 1) instead of going into the ended one. A 481 to a refresh
// says the notifier holds the dialog no more: a new dialog is subscribed
// at once (sip/calls/ended_subscriptions.cpp, which keeps such new dialogs
// min_refresh_seconds apart). Only a failure of the new dialog waits for
// the 300 s retry.
//
// The provisioning package's first grant starts a provisioning fetch; its
// refreshes do not.
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "sip/agent/grant_refresh.h"
#include "sip/agent/open_requests.h"
#include "sip/agent/sip.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/contact_uri.h"
#include "sip/transport/send_path.h"

namespace {

constexpr int retry_ms = 300000;

const char* const config_event = "sip-config";
const char* const config_type = "application/x-drux-config";
const char* const mwi_event = "message-summary";
const char* const mwi_type = "application/simple-message-summary";

// The seconds a 2xx grants of the `asked`: its Expires when that is a
// number of seconds below what was asked, else what was asked. A notifier
// may shorten a subscription but not lengthen it; an Expires that is no
// number of seconds (a sign, a date, garbage) grants what was asked.
int granted_seconds(const sip_packet& answer, int asked) {
    const str text = answer.expires.strip_whitespace(str::lws);
    if (!text.is_number() || text.at(0) == '-' || text.value_overflows()) return asked;
    const unsigned granted = text.uvalue();
    return asked > 0 && granted < static_cast<unsigned>(asked) ? static_cast<int>(granted) : asked;
}

// When a subscription granted that many seconds is refreshed, in ms after
// its 2xx: by the refresh interval of the time granted, but a grant shorter
// than min_refresh_seconds as a registration's is.
int refresh_ms(int granted) { return grant_refresh_ms(granted, subscription_refresh_seconds(granted) * 1000); }

}  // namespace

void ensure_tag(sip_address& address) {
    if (!address.tag.is_empty()) return;
    address.tag = make_tag();
    address.update_text();
}

list_subscription::iterator sip::find_subscription(int id) {
    for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it)
        if (it->id == id) return it;
    return subscriptions.end();
}

subscription* sip::add_subscription(const sip_address& target, const str& key, const str& event, const str& accept,
                                    int line) {
    // Each record is a command of the owner, but a runaway owner must not
    // make the phone hold any number of dialogs.
    if (subscriptions.size() >= max_subscriptions) {
        str e(event);
        debug_log(2, "Too many subscriptions, %s not subscribed\n", e.c_str());
        return nullptr;
    }
    subscription fresh;
    fresh.id = next_subscription_id++;
    fresh.key = key;
    fresh.remote = target;
    fresh.target = target;
    fresh.event = event;
    fresh.accept = accept;
    fresh.expires = 3600;
    fresh.line = line;
    fresh.call_id = make_call_id(*this);
    return &*subscriptions.push_front(fresh);
}

void sip::send_subscribe(subscription& record, int expires) {
    if (local_address(0).is_empty() || contact_address(0).is_empty()) return;
    const int line = record.line;
    if (line < 0 || line >= line_count) return;
    if (record.local.uri.is_empty()) record.local = identity_uri(*this, static_cast<unsigned>(line), 0);
    if (record.target.uri.is_empty() || registrations[line].line_id.is_empty()) return;
    // The From tag is drawn with the first request, and a tag or Call-ID
    // that the kernel's random source could not give before is drawn again:
    // without them the request is refused on its way out, and the record's
    // retry comes back here.
    ensure_tag(record.local);
    if (record.call_id.is_empty()) record.call_id = make_call_id(*this);
    record.cseq++;
    sip_packet request(1, record.local, record.remote, record.call_id, str(record.cseq, 0), str("SUBSCRIBE"));
    request.uri = record.target.uri;
    request.contact.push_back(contact_uri(*this, static_cast<unsigned>(line), 0));
    request.expires = str(expires, 0);
    if (!record.event.is_empty()) request.set_header(str("Event"), str("o"), record.event);
    if (!record.accept.is_empty()) request.set_header(str("Accept"), str(), record.accept);
    request.line = line;
    record.in_dialog = record.remote.tag.is_empty() ? 0 : 1;
    send_packet(*this, request);
    record.refresh_timer.callback(retry_ms, &sip::subscribe_refresh_timeout, this, id_pointer(record.id));
}

void sip::subscribe_refresh_timeout(void* agent, void* id) {
    sip& s = *static_cast<sip*>(agent);
    const auto position = s.find_subscription(pointer_id(id));
    if (position == s.subscriptions.end()) return;
    subscription& record = *position;
    // The dialog's last SUBSCRIBE is still open (a notifier that answered
    // only 100): its final answer or time-out re-arms this timer, as any
    // answer does; should none reach the record, the timer comes back when
    // that SUBSCRIBE must have ended.
    const int wait = open_request_wait_ms(s, record.call_id, "SUBSCRIBE");
    if (wait > 0) {
        str e(record.event);
        debug_log(3, "Subscription %s: its last SUBSCRIBE is still open, the next waits for its end\n", e.c_str());
        record.refresh_timer.callback(wait, &sip::subscribe_refresh_timeout, &s, id_pointer(record.id));
        return;
    }
    if (record.active && clock_now_ms() >= record.lapses_ms) {
        str e(record.event);
        debug_log(4, "Subscription %s lapsed before its refresh: subscribed as a new dialog\n", e.c_str());
        // The phone's own renewal: what the dialog showed stands until the
        // new one's first NOTIFY replaces it.
        s.start_dialog_anew(record, false);
    }
    s.send_subscribe(record, record.expires);
    record.refresh_timer.callback(subscription_refresh_seconds(record.expires) * 1000, &sip::subscribe_refresh_timeout,
                                  &s, id_pointer(record.id));
}

void sip::receive_subscribe_response(const sip_packet& response, subscription& record) {
    const int status = response.status;
    if (status < 200) return;
    const bool config = record.event == config_event;
    const int granted = status <= 299 ? granted_seconds(response, record.expires) : 0;
    if (granted > 0) {
        record.refresh_timer.callback(refresh_ms(granted), &sip::subscribe_refresh_timeout, this,
                                      id_pointer(record.id));
        record.active = 1;
        record.lapses_ms = clock_now_ms() + granted * int64_t{1000};
        if (config && !record.held) emit(str("CONFIG_REDIRECT"), str());
        record.held = 1;
        return;
    }
    if (status <= 299) {
        // The notifier ended the subscription as it took it: as after a
        // refusal, it is tried again as a new dialog.
        str e(record.event);
        debug_log(2, "Subscription %s granted no time, taken as a refusal\n", e.c_str());
        record.remote.remove_tag();
    }
    if (status == 481 && record.in_dialog) {
        // The notifier no longer holds the dialog the refresh went in.
        str e(record.event);
        debug_log(4, "Subscription %s ended by its notifier (481): subscribing as a new dialog\n", e.c_str());
        restart_subscription(record, 0);
        return;
    }
    record.active = 0;
    record.held = 0;
    // A refused refresh ends the subscription at the notifier: it is tried
    // again after the retry time, not after a whole refresh interval.
    record.refresh_timer.callback(retry_ms, &sip::subscribe_refresh_timeout, this, id_pointer(record.id));
    if (!config) return;
    if (status >= 300 && status <= 399 && !response.contact.empty())
        emit(str("CONFIG_REDIRECT"), response.contact.begin()->uri);
    else
        emit(str("CONFIG_REDIRECT"), str());
}

void sip::end_subscription(list_subscription::iterator position, int always) {
    if (position->active || always) send_subscribe(*position, 0);
    forget_notified(*position, false);
    subscriptions.erase(position);
}

void sip::subscribe_config(const sip_address& target, int subscribe) {
    if (target.uri == config_subscription_address.uri) return;
    config_subscription_address = target;
    for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        auto next = it;
        ++next;
        if (it->event == config_event) end_subscription(it, 1);
        it = next;
    }
    if (!subscribe) return;
    subscription* record = add_subscription(target, str(), str(config_event), str(config_type), outgoing_line());
    if (record) send_subscribe(*record, 3600);
}

void sip::subscribe_mwi(int line, const str& key, const str& mailbox) {
    for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it) {
        subscription& record = *it;
        if (record.event != mwi_event || record.key != key) continue;
        if (mailbox == record.remote.uri) return;
        if (mailbox.is_empty()) {
            end_subscription(it, 0);
            return;
        }
        if (record.active) send_subscribe(record, 0);
        record.active = 0;
        record.remote = sip_address(str("<") + mailbox + ">");
        record.target = record.remote;
        record.expires = 3600;
        record.call_id = make_call_id(*this);
        record.line = line;
        send_subscribe(record, 3600);
        return;
    }
    // A record is kept for an empty mailbox too; it is never sent, its
    // target having no URI.
    subscription* record = add_subscription(sip_address(str("<") + mailbox + ">"), key, str(mwi_event), str(mwi_type), line);
    if (record) send_subscribe(*record, 3600);
}

void sip::renew_subscriptions() {
    for (subscription& record : subscriptions) {
        if (record.active) send_subscribe(record, 0);
        // A new dialog: the old notifier's tag does not belong to it.
        record.active = 0;
        record.remote.remove_tag();
        record.call_id = make_call_id(*this);
        send_subscribe(record, record.expires);
    }
}
