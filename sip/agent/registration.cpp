// Registration of the seven identities at their registrars: REGISTER, the
// answers to it, the re-register, expiry and keep-alive timers, the
// REREGISTER command, and the line a request is addressed to.
#include "sip/agent/registration.h"

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "sip/agent/dates.h"
#include "sip/agent/grant_refresh.h"
#include "sip/agent/open_requests.h"
#include "sip/agent/sip.h"
#include "sip/message/contact_uri.h"
#include "sip/message/param_text.h"
#include "sip/message/url_text.h"
#include "sip/transport/send_path.h"

namespace {

// Registration times are bounded before they become timers: a registrar
// cannot ask for a refresh storm (sip/agent/grant_refresh.h) nor push a
// refresh beyond any horizon.
constexpr int max_expiry = 2000000;
constexpr int max_nat_refresh = 86400;

str identity(int id, int line) {
    const settings_store* settings = current_settings();
    return settings ? settings->get_indexed(id, line + 1) : str();
}

str scalar(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id) : str();
}

// user_expiry of the identity; 3600 when not above 0, at most the bound.
int configured_expiry(int line) {
    const str text = identity(setting_id::user_expiry, line);
    const int value = text.value_overflows() ? max_expiry : text.value();
    if (value < 1) return 3600;
    return value > max_expiry ? max_expiry : value;
}

// A number of seconds a registrar granted, bounded above as the expiry
// timers need; 0 or less when it granted nothing.
int bounded_expiry(int value) { return value > max_expiry ? max_expiry : value; }

// When a registrar's grant of that many seconds is refreshed, in ms: at its
// half, or after min_refresh_seconds for a grant shorter than that, whose
// binding lapses before its refresh; the line shows that in between.
int refresh_ms(int expiry) { return grant_refresh_ms(expiry, expiry * 500); }

// The reason a line stands refused for when its registrar's 2xx granted
// no time (an expiry of 0, below, or a date already past).
const str no_time_granted("No time granted");

int seconds_value(const str& text) { return text.value_overflows() ? max_expiry : text.value(); }

// The time the registrar shows the line as registered: taken as given, a
// short one included; bounded only where the timer would overflow.
int display_expiry(const str& text) {
    const int value = seconds_value(text);
    if (value < 0) return 0;
    return value > max_expiry ? max_expiry : value;
}

bool valid_line(int line) { return line >= 0 && line < sip::line_count; }

// The phone's web pages as its REGISTER names them, by webserver_type:
// "<http://" address ":" port ">", then the same for https.
list_str web_pages() {
    const str ip = scalar(setting_id::ip_adr);
    const str web = scalar(setting_id::webserver_type);
    list_str pages;
    if (web == "http_https" || web == "http")
        pages.push_back(str("<http://") + ip + ":" + scalar(setting_id::http_port) + ">");
    if (web == "http_https" || web == "https")
        pages.push_back(str("<https://") + ip + ":" + scalar(setting_id::https_port) + ">");
    return pages;
}

// Whether the web pages are registered as Contacts (else WWW-Contact).
bool web_pages_as_contacts() { return scalar(setting_id::register_http_contact) != "off"; }

// The Contacts a REGISTER of the line binds as things stand: the line's own
// (with q when the identity has one), then the web pages when they are
// registered as Contacts.
list_sip_address register_contacts(const sip& agent, int line, const str& q) {
    list_sip_address contacts;
    sip_address contact = contact_uri(agent, static_cast<unsigned>(line), 0);
    if (!q.is_empty()) {
        contact.add_param(str("q"), q);
        contact.update_text();
    }
    contacts.push_back(contact);
    if (web_pages_as_contacts())
        for (const str& text : web_pages()) contacts.push_back(sip_address(text));
    return contacts;
}

// Whether two lists of Contacts name the same bindings: the same URIs in
// the same order (their parameters, q among them, aside).
bool same_bindings(const list_sip_address& a, const list_sip_address& b) {
    if (a.size() != b.size()) return false;
    auto other = b.begin();
    for (const sip_address& contact : a) {
        if (contact.uri != other->uri) return false;
        ++other;
    }
    return true;
}

// Whether an answer of the line's registrar answers its last REGISTER.
bool answers_last_register(const sip_packet& response, const registration& r) {
    return response.cseq.is_number() && response.cseq.value() == r.register_cseq;
}

// Milliseconds until the line's last REGISTER, still open, must have ended;
// 0 when it is not open.
int open_register_wait_ms(sip& agent, int line) {
    return open_request_wait_ms(agent, agent.registrations[line].register_call_id, "REGISTER");
}

// The REGISTER that waited for the line's open one (registration's
// waiting_register).
void send_waiting_register(void* agent, void* line_pointer) {
    const int line = pointer_id(line_pointer);
    if (valid_line(line)) static_cast<sip*>(agent)->send_register(line, configured_expiry(line));
}

// The REGISTER drawn by the close of the connection of the line's binding
// goes a moment after the close. The daemon reports the connections it cuts
// for an address the interface gives up just before it tells the new
// address, whose registration of every line anew then takes this one's
// place; and a registrar that restarts closes its connections before it
// listens again.
constexpr int closed_register_delay_ms = 1000;
// Closes draw at most one REGISTER of a line in this time, the retry of a
// REGISTER that timed out: a registrar that grants each REGISTER and then
// closes its connection draws no more than that.
constexpr int64_t closed_register_gap_ms = 60000;

// The REGISTER drawn by such a close (registration's closed_register). The
// server that lost the connection may have lost the line's subscriptions
// with it: its grant takes them up again, as after a failed REGISTER.
void send_closed_register(void* agent, void* line_pointer) {
    const int line = pointer_id(line_pointer);
    if (!valid_line(line)) return;
    sip& self = *static_cast<sip*>(agent);
    self.registrations[line].failed = 1;
    self.send_register(line, configured_expiry(line));
}

}  // namespace

str sip::address_text(int line) const {
    const str host_port = identity(setting_id::user_host, line);
    const str port = host_port.get_field(1, ':');
    str text = identity(setting_id::user_name, line) + "@" + host_port.get_field(0, ':');
    if (!port.is_empty()) text += str(":") + port;
    return text;
}

registrar_settings sip::current_registrar_settings(int line) const {
    return {identity(setting_id::user_host, line), identity(setting_id::user_outbound, line)};
}

identity_values sip::current_identity(int line) const {
    return {identity(setting_id::user_realname, line), identity(setting_id::user_name, line),
            identity(setting_id::user_host, line),     identity(setting_id::user_q, line),
            identity(setting_id::user_pass, line),     identity(setting_id::user_hash, line),
            identity(setting_id::user_outbound, line)};
}

void sip::send_register(int line, int expiry) {
    if (valid_line(line)) send_register(line, expiry, current_identity(line));
}

void sip::send_register(int line, int expiry, const identity_values& values) {
    if (local_address(0).is_empty() || contact_address(0).is_empty() || !valid_line(line)) return;
    registration& r = registrations[line];
    // Identifiers the kernel's random source could not give before are drawn
    // now; a REGISTER still without its Call-ID is refused by the send path
    // and fails as one to an unreachable registrar, whose retry comes back
    // here.
    if (r.line_id.is_empty()) r.line_id = utils::random_text(8, "0123456789abcdefghijklmnopqrstuvwxyz");
    if (r.register_call_id.is_empty() && !r.line_id.is_empty()) r.register_call_id = make_call_id(*this);
    // A new REGISTER waits until the last one of its Call-ID had its final
    // answer or timed out; a removal goes at once, as what ends the binding
    // at the registrar must.
    if (expiry != 0) {
        const int wait = open_register_wait_ms(*this, line);
        if (wait > 0) {
            debug_log(3, "REGISTER of line %d waits for the end of the open one\n", line + 1);
            r.waiting_register.callback(wait, &send_waiting_register, this, id_pointer(line));
            return;
        }
        r.waiting_register.clear();
        // A REGISTER that a close of the connection of the line's binding
        // waits for goes now; this one takes its place, and what it would
        // have done: the grant takes the line's subscriptions up again.
        if (r.closed_register.armed()) {
            r.closed_register.clear();
            r.failed = 1;
        }
    }
    const str user = values.user_name;
    const str host_port = values.user_host;
    const str host = host_port.get_field(0, ':');
    const str port = host_port.get_field(1, ':');
    if (!user.is_empty() && !host.is_empty()) {
        sip_address address;
        address.uri = build_url("sip", user, host, port, str(), str());
        address.display = values.realname;
        address.name_addr = 1;
        address.update_text();
        sip_address from(address);
        from.tag = make_tag();
        from.update_text();
        sip_packet request(1, from, address, r.register_call_id, str(++r.register_cseq, 0), str("REGISTER"));
        request.uri = build_url("sip", str(), host, port, str(), str());
        // A removal names the binding it removes: the Contacts of the line's
        // last REGISTER (its user, the phone's address then), not those the
        // line registers anew with.
        if (expiry == 0 && !r.bound_contacts.empty())
            request.contact = r.bound_contacts;
        else
            request.contact = register_contacts(*this, line, values.user_q);
        if (expiry != 0) r.bound_contacts = request.contact;
        request.set_header(str("User-Agent"), str(), user_agent_string());
        request.set_header(str("P-NAT-Refresh"), str(), str("15"));
        if (is_true(scalar(setting_id::offer_gruu))) request.set_header(str("Supported"), str("k"), str("gruu"));
        request.set_header(str("Allow-Events"), str("u"), str("dialog"));
        request.set_header(str("X-Real-IP"), str(), scalar(setting_id::ip_adr));
        if (!web_pages_as_contacts())
            for (const str& text : web_pages()) request.append_header(str("WWW-Contact"), str(), text);
        request.expires = str(expiry, 0);
        request.line = line;
        r.sent_with = {host_port, identity(setting_id::user_outbound, line)};
        send_packet(*this, request);
    }
    r.reregister_timer.callback(300000, &sip::reregister_timeout, this, id_pointer(line));
}

void sip::receive_register_response(const sip_packet& response, const str& transport, const str& host, int port) {
    const int line = response.line;
    if (!valid_line(line) || !answers_method(response, "REGISTER")) return;
    registration& r = registrations[line];
    const int configured = configured_expiry(line);
    str text = address_text(line);
    const int status = response.status;
    if (status < 200) return;
    // A REGISTER that waited for this one's end goes once this answer is
    // taken.
    if (r.waiting_register.armed()) r.waiting_register.callback(0, &send_waiting_register, this, id_pointer(line));
    // A server that lost the line's registration may have lost its
    // subscriptions too: the grant after a failed REGISTER takes them up
    // again (sip::resume_line_subscriptions); a routine refresh does not.
    const bool last = answers_last_register(response, r);
    const int failed_before = r.failed;
    if (last) r.failed = 1;
    if (status == 408 || (status >= 590 && status <= 599)) {
        debug_log(2, "Registrar %s timed out\n", text.c_str());
        r.last_failure_reason = response.reason;
        r.reregister_timer.callback(60000, &sip::reregister_timeout, this, id_pointer(line));
        return;
    }
    if (status >= 300) {
        debug_log(2, "Registrar %s refused with code %d\n", text.c_str(), status);
        refuse_register(response, response.reason, text, configured);
        return;
    }

    const bool offer_gruu = is_true(scalar(setting_id::offer_gruu));
    str own_expires;
    str display_expires;
    str gruu;
    for (const sip_address& contact : response.contact) {
        str scheme, user, h, p, params, headers;
        parse_url(contact.uri, scheme, user, h, p, params, headers);
        if (r.line_id.is_empty() || get_param(params, str("line"), ';') != r.line_id) continue;
        own_expires = contact.get_param(str("expires"));
        display_expires = contact.get_param(str("display-expires"));
        if (offer_gruu) gruu = contact.get_param(str("gruu"));
        settings_store* settings = current_settings();
        if (settings)
            settings->set_indexed(setting_id::cc_token, line + 1, response.get_header(str("X-DRUX-CCTOKEN"), str()),
                                  false);
        break;
    }
    str expiry_text = own_expires.is_number() ? own_expires : str();
    if (expiry_text.is_empty() && !response.expires.is_empty()) expiry_text = response.expires;
    int expiry;
    int refresh;
    if (!expiry_text.is_empty()) {
        expiry = bounded_expiry(expiry_text.is_number() ? seconds_value(expiry_text) : parse_date(expiry_text));
        // A 2xx that grants no time leaves the line unbound at the
        // registrar: it stands refused, as after a refusal.
        if (expiry <= 0) {
            debug_log(2, "Registrar %s granted no time, taken as a refusal\n", text.c_str());
            refuse_register(response, no_time_granted, text, configured);
            return;
        }
        refresh = refresh_ms(expiry);
    } else {
        expiry = configured;
        refresh = expiry * 500;
        debug_log(1, "Received 200 Ok on REGISTER without expiry indication, assuming %ds\n", expiry);
    }
    r.registered = 1;
    r.expiry = expiry;
    r.last_granted_expiry = expiry;
    r.reregister_timer.callback(refresh, &sip::reregister_timeout, this, id_pointer(line));
    schedule_registration_expiry(display_expires.is_number() ? display_expiry(display_expires) : expiry,
                                 line);
    r.registrar_text = text;
    // Only the answer to the last REGISTER vouches for its sender: a late
    // one may answer a REGISTER sent with other settings. The grant lasts
    // for the expiry granted (as bounded above), however long the registrar
    // asks the phone to show the line registered.
    if (answers_last_register(response, r))
        r.grant = {host, r.register_call_id, r.sent_with, clock_now().seconds + expiry};
    r.gruu = gruu;

    const str nat = response.get_header(str("P-NAT-Refresh"), str());
    int interval = nat.is_number() ? seconds_value(nat) : 0;
    if (interval < 0) interval = 0;
    if (interval > max_nat_refresh) interval = max_nat_refresh;
    r.refresh_interval = interval;
    if (interval > 0) {
        r.nat_refresh_timer.callback(interval * 1000, &sip::nat_refresh_timeout, this, id_pointer(line));
        r.refresh_target = host + ":" + str(port, 0);
        debug_log(5, "Self-Refresh to %s\n", r.refresh_target.c_str());
    }
    debug_log(2, "Registered at registrar as %s\n", text.c_str());
    emit(str("REGISTRATION"), str("REGISTRAR"), str("CONFIRMED"), str(line, 0), text, response.reason);
    if (last) r.failed = 0;
    if (last && failed_before) resume_line_subscriptions(line);
    if (transport == "tcp" && tcp_lifetime_callback)
        tcp_lifetime_callback(tcp_lifetime_context, transport, host, port, expiry + 60, line);
}

void sip::registration_connection_closed(int line) {
    if (!valid_line(line)) return;
    registration& r = registrations[line];
    // Only a binding that stands names the connection: a line refused, or
    // whose grant ran out, is retried as it was. One REGISTER waiting for a
    // close already stands for this one.
    if (!r.stands(current_registrar_settings(line)) || r.closed_register.armed()) return;
    const int64_t now = clock_now_ms();
    // The wait for the gap to pass is bounded by the gap itself: a clock set
    // back holds the REGISTER no longer.
    const int64_t wait = r.closed_register_after_ms - now;
    int64_t delay = closed_register_delay_ms;
    if (wait > delay) delay = wait < closed_register_gap_ms ? wait : closed_register_gap_ms;
    r.closed_register_after_ms = now + delay + closed_register_gap_ms;
    str text = address_text(line);
    debug_log(2, "Connection of the binding of %s closed, registering again in %lld ms\n", text.c_str(),
              static_cast<long long>(delay));
    r.closed_register.callback(static_cast<int>(delay), &send_closed_register, this, id_pointer(line));
}

void sip::refuse_register(const sip_packet& response, const str& reason, const str& text, int configured) {
    const int line = response.line;
    registration& r = registrations[line];
    r.last_failure_reason = reason;
    r.registrar_text = text;
    // Only a refusal of the last REGISTER ends the grant its 2xx gave: a
    // late one answers an older REGISTER.
    if (answers_last_register(response, r)) r.grant = registrar_grant();
    int retry = r.last_granted_expiry ? r.last_granted_expiry : configured;
    if (retry < 30) retry = 30;
    r.reregister_timer.callback(retry * 500, &sip::reregister_timeout, this, id_pointer(line));
    schedule_registration_expiry(10, line);
}

void sip::receive_removal_response(const sip_packet& response, int line) {
    if (!valid_line(line) || !answers_method(response, "REGISTER") || response.status < 200) return;
    registration& r = registrations[line];
    r.removal_call_id = str();
    if (response.status <= 299) {
        debug_log(3, "Binding of the line removed under its old registrar, registering again\n");
        send_register(line, configured_expiry(line));
    }
}

void sip::schedule_registration_expiry(int seconds, int line) {
    if (!valid_line(line)) return;
    registrations[line].expiry_timer.callback(seconds * 1000, &sip::registration_expired, this, id_pointer(line));
}

void sip::reregister_timeout(void* agent, void* line_pointer) {
    sip& self = *static_cast<sip*>(agent);
    const int line = pointer_id(line_pointer);
    if (!valid_line(line)) return;
    // The line's last REGISTER is still open (a registrar that answered only
    // 100, routes tried one after the other): its final answer or time-out
    // re-arms this retry, as any answer does; should none reach the line,
    // the retry comes back when the REGISTER must have ended.
    const int wait = open_register_wait_ms(self, line);
    if (wait > 0) {
        debug_log(3, "REGISTER of line %d still open, the retry waits for its end\n", line + 1);
        self.registrations[line].reregister_timer.callback(wait, &sip::reregister_timeout, agent, line_pointer);
        return;
    }
    self.send_register(line, configured_expiry(line));
}

void sip::registration_expired(void* agent, void* line_pointer) {
    const int line = pointer_id(line_pointer);
    if (valid_line(line)) static_cast<sip*>(agent)->registration_refused(line);
}

void sip::registration_refused(int line) {
    if (!valid_line(line)) return;
    registration& r = registrations[line];
    r.registered = 0;
    emit(str("REGISTRATION"), str("REGISTRAR"), str("REFUSED"), str(line, 0), r.registrar_text, r.last_failure_reason);
}

void sip::nat_refresh_timeout(void* agent, void* line_pointer) {
    sip& self = *static_cast<sip*>(agent);
    const int line = pointer_id(line_pointer);
    if (!valid_line(line)) return;
    registration& r = self.registrations[line];
    static const char zeros[4] = {0, 0, 0, 0};
    if (self.send_callback)
        self.send_callback(self.send_context, 0, str(zeros, 4), str("udp"), r.refresh_target.get_field(0, ':'),
                           r.refresh_target.get_field(1, ':').value());
    if (r.refresh_interval > 0)
        r.nat_refresh_timer.callback(r.refresh_interval * 1000, &sip::nat_refresh_timeout, agent, line_pointer);
}

int sip::find_line(const str& uri) const {
    str scheme, user, host, port, params, headers;
    parse_url(uri, scheme, user, host, port, params, headers);
    const str line_id = get_param(params, str("line"), ';');
    if (!line_id.is_empty()) {
        for (int line = 0; line < line_count; line++)
            if (registrations[line].line_id == line_id) return line;
        return -1;
    }
    if (!current_settings()) return -1;
    for (int line = 0; line < line_count; line++)
        if (identity(setting_id::user_name, line) == user) return line;
    return -1;
}

int sip::get_registration(const str& line_id) const {
    for (int line = 0; !line_id.is_empty() && line < line_count; line++)
        if (registrations[line].line_id == line_id) return line;
    str text(line_id);
    debug_log(1, "get_registration: Line %s not found\n", text.c_str());
    return -1;
}

void sip::reregister_identities() {
    const str ip = scalar(setting_id::ip_adr);
    const str ip2 = scalar(setting_id::ip_adr2);
    const bool address_changed = ip != last_ip_adr || ip2 != last_ip_adr2;
    for (int line = 0; line < line_count; line++) {
        registration& r = registrations[line];
        const identity_values now = current_identity(line);
        if (!address_changed && now == r.registered_with) continue;
        // The REGISTER below takes the place of one that a close of the
        // connection of the old binding waits for (the daemon cuts the
        // connections of an address it gives up): it needs no other.
        r.closed_register.clear();
        r.removal_call_id = str();
        if (r.registered) {
            // A registrar updates the binding of the same address of record
            // and Contact from the new REGISTER, whose Call-ID is another:
            // the old binding is removed only when the new REGISTER does not
            // take its place (another user or registrar, or another address
            // of the phone). Sent at once beside the new REGISTER, a removal
            // of that same binding could reach the registrar last and leave
            // the line unbound.
            const bool same_record =
                now.user_name == r.registered_with.user_name && now.user_host == r.registered_with.user_host;
            const bool same_contacts = same_bindings(r.bound_contacts, register_contacts(*this, line, now.user_q));
            if (!same_record || !same_contacts) {
                r.unregistering = r.registered_with;
                send_register(line, 0, r.unregistering);
                // A registrar that keeps one address of record per user,
                // whatever host its requests name, takes the removal of the
                // same Contacts under the old host for the new binding: once
                // that removal is granted the line registers once more.
                if (same_contacts) r.removal_call_id = r.register_call_id;
            }
            r.registered = 0;
        }
        r.registered_with = now;
        r.register_call_id = make_call_id(*this);
        schedule_registration_expiry(60, line);
        send_register(line, configured_expiry(line));
    }
    if (address_changed) renew_subscriptions();
    last_ip_adr = ip;
    last_ip_adr2 = ip2;
}
