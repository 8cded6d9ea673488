// Subscriptions that other parties hold on the phone: the SUBSCRIBE server
// of the packages "dialog" and "www-control" with one watcher per
// subscription dialog, the watchers' expiry, the NOTIFY sender that every
// served package uses, the URL command, and the phone's number-guessing and
// proxy-configuration PUBLISH requests with the events their answers raise.
//
// Watchers are bounded (503 past the bound) and their Expires is cut to a
// day; with challenge_dialog on a dialog SUBSCRIBE must answer our digest
// challenge with the watched line's credentials.
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "sip/agent/dates.h"
#include "sip/agent/sip.h"
#include "sip/calls/stack_settings.h"
#include "sip/message/contact_uri.h"
#include "sip/message/url_text.h"
#include "sip/transport/send_path.h"

namespace {

// Identifies a watcher to its expiry timer. The timer carries this number instead of a pointer, so
// a callback whose watcher is already gone finds nothing and does no harm. Numbers count up and
// are not handed out again when a watcher ends.
int next_dialog_watcher_id = 1;
int next_www_control_watcher_id = 1;

// Seconds of an Expires value or parameter, cut to what the phone grants.
int granted_seconds(const str& text) {
    // A negative result counts as 0, and a value above max_watcher_expiry is lowered to it, so
    // callers can multiply by 1000 for a timer without overflowing an int.
    const int seconds = parse_date(text);
    if (seconds < 0) return 0;
    return seconds > max_watcher_expiry ? max_watcher_expiry : seconds;
}

// The route set and remote target of a subscription dialog, from the
// SUBSCRIBE that made or refreshed it.
void copy_dialog_route(const sip_packet& request, sip_address& remote_target, list_sip_address& route_set) {
    // The order of Record-Route is kept as received, which is the right order for the side that
    // answered the request. Both values are replaced whole, so a refresh can move the target.
    route_set = request.record_route;
    remote_target = request.contact.empty() ? sip_address() : *request.contact.begin();
}

// The Call-ID alone is the key, so a second SUBSCRIBE with the same one refreshes the watcher
// instead of adding another. Callers must name both template arguments because the watcher type
// cannot be deduced.
template <class list, class watcher>
watcher* find_watcher(list& watchers, const str& call_id) {
    for (watcher& w : watchers)
        if (w.call_id == call_id) return &w;
    return nullptr;
}

// Returns an iterator rather than a pointer because the expiry callbacks erase what they find.
template <class list>
typename list::iterator find_watcher_by_id(list& watchers, int id) {
    for (auto it = watchers.begin(); it != watchers.end(); ++it)
        if (it->id == id) return it;
    return watchers.end();
}

// The identity address of the line with and without our tag (From and To
// of a PUBLISH); false outside lines 0 to 6.
bool publish_addresses(int line, sip_address& from, sip_address& to) {
    if (line < 0 || line >= sip::line_count) return false;
    // The setting may hold host and port together: "example.com:5070" gives host "example.com" and
    // port "5070".
    const str host_port = line_setting(setting_id::user_host, line);
    const str uri = build_url(str("sip"), line_setting(setting_id::user_name, line), host_port.get_field(0, ':'),
                              host_port.get_field(1, ':'), str(), str());
    to.clear();
    to.display = line_setting(setting_id::user_realname, line);
    to.uri = uri;
    to.update_text();
    // Copied before the tag is added: From gets our tag, while To must stay without one in a
    // request that starts outside a dialog.
    from = to;
    ensure_tag(from);
    return true;
}

}  // namespace

// Adds up both packages afresh on each call, so there is no running total to correct when a
// watcher expires or a refresh changes its size.
store_budget sip::watchers_held() const {
    store_budget held;
    for (const dialog_watcher& w : dialog_subscriptions) held.add(w.subscribe_bytes);
    for (const www_control_watcher& w : www_control_watchers) held.add(w.subscribe_bytes);
    return held;
}

// Works in the order line, credentials, room, store, answer. The 404, 401 and 503 cases return
// before anything is stored or changed; an unknown package falls through to the 489 at the end. A
// SUBSCRIBE without Contact creates no watcher, since there would be nowhere to send a NOTIFY.
void sip::receive_subscribe_request(const sip_packet& received) {
    sip_packet request(received);
    sip_address local = request.to;
    // The same tagged address goes into the answer and into a new watcher, so later NOTIFYs carry
    // the tag the subscriber saw in the 200.
    ensure_tag(local);
    const sip_address remote = request.from;
    // Parameters are cut off before comparing: "dialog;id=5" is served as "dialog". The "o" is the
    // header's compact form.
    const str word = request.get_header(str("Event"), str("o")).get_field(0, ';').strip_whitespace(str::lws);
    const bool dialog = word == "dialog";
    const bool served = dialog || word == "www-control";
    // A missing Expires means 0. An expires parameter on the first Contact wins over the header:
    // Expires 3600 with ";expires=600" grants 600.
    int expiry = request.expires.is_empty() ? 0 : granted_seconds(request.expires);
    const bool has_contact = !request.contact.empty();
    if (has_contact) {
        const str parameter = request.contact.begin()->get_param(str("expires"));
        if (!parameter.is_empty()) expiry = granted_seconds(parameter);
    }
    // A new watcher past the bytes that watchers may hold is refused as one
    // past the count is.
    const size_t bytes = static_cast<size_t>(received.text.length());
    // The count given here is the sum of both packages' limits, so the separate limit of each is
    // checked again where its watcher is made. The result matters only for new watchers; a refresh
    // goes through even when the store is full.
    const bool room_for_watcher = watchers_held().has_room(
        {static_cast<size_t>(max_dialog_watchers + max_www_control_watchers), max_watcher_bytes}, bytes);
    // Captures by reference and reads the first Contact, so with_contact may be true only when the
    // request has one.
    const auto answer_with = [&](const char* status_line, bool with_contact) {
        sip_packet answer = bare_response(request, str(status_line));
        answer.to = local;
        answer.record_route = request.record_route;
        if (with_contact) {
            sip_address contact;
            contact.uri = request.contact.begin()->uri;
            contact.add_param(str("expires"), str(expiry, 0));
            contact.update_text();
            answer.contact.push_back(contact);
        }
        return answer;
    };

    if (dialog && (has_contact || stack_setting_on(setting_id::challenge_dialog))) {
        const int line = find_line(request.uri);
        if (line < 0 || line >= line_count) {
            debug_log(7, "Dialog: Could not find line\n");
            send_packet(*this, answer_with("SIP/2.0 404 Not Found", false));
            return;
        }
        // Must be set before the credentials check, which gets nothing but the request and has to
        // judge it for the watched line.
        request.line = line;
        if (stack_setting_on(setting_id::challenge_dialog) && !check_authorization(request)) {
            sip_packet answer = answer_with("SIP/2.0 401 Unauthorized", false);
            add_challenge(answer, challenge_realm(line));
            send_packet(*this, answer);
            return;
        }
        if (has_contact) {
            dialog_watcher* w = find_watcher<list_dialog_watcher, dialog_watcher>(dialog_subscriptions,
                                                                                 request.call_id);
            if (!w) {
                if (dialog_subscriptions.size() >= max_dialog_watchers || !room_for_watcher) {
                    static log_throttle refused;
                    refused.write(2, "Dialog: too many watchers, or they hold their bound of bytes; SUBSCRIBE of %zu "
                                     "bytes refused\n", bytes);
                    send_packet(*this, answer_with("SIP/2.0 503 Service Unavailable", false));
                    return;
                }
                dialog_watcher fresh;
                fresh.id = next_dialog_watcher_id++;
                fresh.call_id = request.call_id;
                fresh.local = local;
                fresh.remote = remote;
                // The pointer goes to the element in the list, not to the local copy, because the
                // lines below fill in the rest for new and refreshed watchers alike.
                w = &*dialog_subscriptions.push_front(fresh);
            }
            w->line = line;
            w->subscribe_bytes = bytes;
            copy_dialog_route(request, w->remote_target, w->route_set);
            // The watcher outlives its grant by 30 seconds, leaving time for a late refresh: 3600
            // granted runs 3,630,000 ms. With an expiry of 0 it is therefore still listed when
            // dialog_info_full runs below.
            w->expiry_timer.callback((expiry + 30) * 1000, &sip::dialog_watcher_expired, this, id_pointer(w->id));
        }
    } else if (served && !dialog && has_contact) {
        www_control_watcher* w =
            find_watcher<list_www_control_watcher, www_control_watcher>(www_control_watchers, request.call_id);
        if (!w) {
            if (www_control_watchers.size() >= max_www_control_watchers || !room_for_watcher) {
                static log_throttle refused;
                refused.write(2, "www-control: too many watchers, or they hold their bound of bytes; SUBSCRIBE of %zu "
                                 "bytes refused\n", bytes);
                send_packet(*this, answer_with("SIP/2.0 503 Service Unavailable", false));
                return;
            }
            www_control_watcher fresh;
            // Only the number is set here; the other fields are written below on every SUBSCRIBE,
            // new or refresh.
            fresh.id = next_www_control_watcher_id++;
            w = &*www_control_watchers.push_front(fresh);
        }
        const int line = find_line(request.uri);
        // Unlike the dialog package, a URI that matches no line is not refused; the watcher keeps
        // the line value it had.
        if (line >= 0 && line < line_count) w->line = line;
        w->call_id = request.call_id;
        w->local = local;
        w->remote = remote;
        w->subscribe_bytes = bytes;
        copy_dialog_route(request, w->remote_target, w->route_set);
        // There is no extra time here: a grant of 0 sets a timer of 0 ms, and removal is left to
        // the callback.
        w->expiry_timer.callback(expiry * 1000, &sip::www_control_watcher_expired, this, id_pointer(w->id));
    }

    send_packet(*this, served ? answer_with("SIP/2.0 200 OK", has_contact) : answer_with("SIP/2.0 489 Bad Event", false));
    // Comes after the 200 so that the subscriber has its answer before any dialog state follows.
    if (dialog) dialog_info_full();
}

// Timer callback. Besides the watcher it drops the first dialog state with the same Call-ID and
// reports that one as idle.
void sip::dialog_watcher_expired(void* agent, void* id) {
    sip& s = *static_cast<sip*>(agent);
    const auto position = find_watcher_by_id(s.dialog_subscriptions, pointer_id(id));
    if (position == s.dialog_subscriptions.end()) return;
    // Copied because the erase on the next line destroys the watcher that holds it.
    const str call_id = position->call_id;
    s.dialog_subscriptions.erase(position);
    for (auto it = s.dialog_states.begin(); it != s.dialog_states.end(); ++it) {
        if (it->call_id != call_id) continue;
        const str key = it->key;
        s.dialog_states.erase(it);
        s.emit(str("DIALOG"), str("STATE"), key, str("idle"));
        // The iterator is invalid after the erase, so the loop must end here.
        return;
    }
}

void sip::www_control_watcher_expired(void* agent, void* id) {
    sip& s = *static_cast<sip*>(agent);
    const auto position = find_watcher_by_id(s.www_control_watchers, pointer_id(id));
    if (position != s.www_control_watchers.end()) s.www_control_watchers.erase(position);
}

// The caller passes the addresses from our side, local as From and remote as To, and must have
// raised cseq already. The tag is ensured on the request's own copy, so one added here does not
// reach the caller.
void sip::send_notify(int line, const sip_address& remote_target, const list_sip_address& route_set,
                      const sip_address& from, const sip_address& to, const str& call_id, const sip_address& contact,
                      int cseq, const str& event, const str& content_type, const str& body) {
    sip_packet request(1, from, to, call_id, str(cseq, 0), str("NOTIFY"));
    request.uri = remote_target.uri;
    ensure_tag(request.from);
    if (!event.is_empty()) request.set_header(str("Event"), str("o"), event);
    request.contact.push_back(contact);
    request.line = line;
    if (!route_set.empty()) {
        request.route = route_set;
        sip_uri first(route_set.begin()->uri);
        if (!first.has_param(str("lr"))) {
            // A strict router: it becomes the Request-URI, and the target
            // travels as the last Route.
            request.route.push_back(sip_address(str("<") + request.uri + ">"));
            request.uri = request.route.begin()->uri;
            request.route.pop_front();
            request.hop_by_request_uri = 1;
        } else {
            request.hop_by_request_uri = 0;
        }
    }
    request.content_type = content_type;
    request.body = body;
    send_packet(*this, request);
}

void sip::send_www_control_url(const str& url) {
    for (www_control_watcher& w : www_control_watchers) {
        // Raised before sending and kept in the watcher, since each request within a dialog needs
        // a higher number than the one before.
        w.cseq++;
        send_notify(w.line, w.remote_target, w.route_set, w.local, w.remote, w.call_id,
                    contact_uri(*this, static_cast<unsigned>(w.line), 1), w.cseq, str("www-control"),
                    str("application/www-control"), url);
    }
}

namespace {

// Addresses the PUBLISH to the line's own identity. Each one gets a new Call-ID, so its CSeq can
// always be 1; the Call-ID is left in the caller's field, where the next request of that kind
// replaces it.
void send_publish(sip& agent, int line, str& call_id_store, const char* event, const str& body) {
    sip_address from, to;
    if (!publish_addresses(line, from, to)) return;
    call_id_store = make_call_id(agent);
    sip_packet request(1, from, to, call_id_store, str("1"), str("PUBLISH"));
    request.uri = to.uri;
    request.line = line;
    request.set_header(str("Event"), str("o"), str(event));
    request.content_type = "application/text";
    request.body = body;
    send_packet(agent, request);
}

}  // namespace

void sip::publish_number_guessing(int line, const str& number) {
    // Checked here as well as in publish_addresses, because registrations is indexed before that
    // check is reached.
    if (line < 0 || line >= line_count) return;
    send_publish(*this, line, registrations[line].number_guessing_call_id, "number-guessing",
                 str("Number: ") + number + "\r\nMax-Hits: 3\r\n");
}

void sip::publish_proxy_config(int line) {
    if (line < 0 || line >= line_count) return;
    send_publish(*this, line, registrations[line].proxy_config_call_id, "proxy-config", str());
}

void sip::receive_number_guessing_response(const sip_packet& response, int) {
    // Provisional answers such as 100 are passed over, so the event waits for the final one.
    if (response.status < 200 || !answers_method(response, "PUBLISH")) return;
    // A failure such as 404 still raises the event, with an empty value, so a listener learns that
    // the request has ended.
    emit(str("COMPLETE"), response.status <= 299 ? response.body : str());
}

void sip::receive_proxy_config_response(const sip_packet& response, int) {
    if (response.status < 200 || !answers_method(response, "PUBLISH")) return;
    // On success only the value of this one record in the body is passed on, not the whole body as
    // for number guessing.
    emit(str("PROXY-CONFIG"), response.status <= 299 ? response.body.get_record_content(
                                                            str("X-Drux-Application-Server"), ':', str::lws)
                                                      : str());
}
