// Digest authentication (MD5) in both directions: answering the 401 and 407
// challenges of registrars and proxies with the credentials of the request's
// identity, and challenging and checking requests that peers send us.
#include <deque>
#include <vector>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/constant_time.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/utils.h"
#include "foundation/digest_auth.h"
#include "sip/agent/digest.h"
#include "sip/agent/sip.h"
#include "sip/agent/sip_bounds.h"
#include "sip/message/contact_uri.h"
#include "sip/message/param_text.h"
#include "sip/message/text_scan.h"
#include "sip/transport/send_path.h"

namespace {

constexpr size_t max_nonces = 16;

// The nonces issued by add_challenge, oldest first; shared by every phone
// of the process. Each authorizes one request at most.
std::deque<std::string>& issued_nonces() {
    static std::deque<std::string> nonces;
    return nonces;
}

std::string plain(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str identity(int id, int line) {
    const settings_store* settings = current_settings();
    return settings && line >= 0 && line < sip::line_count ? settings->get_indexed(id, line + 1) : str();
}

}  // namespace

bool match_challenge(const identity_values& identity, const str& challenge, const str& method, const str& request_uri, bool pingtel,
                     const str& cnonce_given, digest_credentials& out) {
    str scheme = challenge.get_field(0, ' ');
    const str params = text_scan::trim(challenge.substr(scheme.length(), challenge.length() - scheme.length()));
    if (scheme != "Digest") {
        debug_log(3, "Challenge: Unknown scheme %s\n", scheme.c_str());
        return false;
    }
    str algorithm = get_auth_param(params, str("algorithm"));
    if (!algorithm.is_empty() && algorithm != "MD5") {
        debug_log(3, "Challenge: Unsupported algorithm %s\n", algorithm.c_str());
        return false;
    }
    const str domain = get_auth_param(params, str("domain"));
    out.realm = get_auth_param(params, str("realm"));
    out.nonce = get_auth_param(params, str("nonce"));
    out.opaque = get_auth_param(params, str("opaque"));
    const str qop_offer = get_auth_param(params, str("qop"));
    out.qop = str();
    list_item_reader qop_items(qop_offer, ',');
    str qop_item;
    for (int i = 0; i < 16 && qop_items.next(qop_item); i++)
        if (text_scan::trim(qop_item) == "auth") out.qop = "auth";
    out.nc = "00000001";
    out.cnonce = cnonce_given;
    out.username = identity.user_name;
    if (pingtel) out.username = out.username + "@" + identity.user_host;
    out.uri = domain.is_empty() ? request_uri : domain;
    debug_log(5, "Match challenge for user=%s, realm=%s\n", out.username.c_str(), out.realm.c_str());
    const str& pass = identity.user_pass;
    const str& hash = identity.user_hash;
    const str nc = out.qop.is_empty() ? str() : out.nc;
    const str cnonce = out.qop.is_empty() ? str() : out.cnonce;
    if (pass.is_empty() && !hash.is_empty())
        out.response = digest_ha1(out.nonce, hash, method, out.uri, out.qop, nc, cnonce);
    else
        out.response = digest_response(out.nonce, out.username, out.realm, pass, method, out.uri, out.qop, nc, cnonce);
    return true;
}

namespace {

str authorization_value(const digest_credentials& c) {
    str v = str("Digest username=\"") + c.username + "\",realm=\"" + c.realm + "\",nonce=\"" + c.nonce +
            "\",uri=\"" + c.uri;
    if (!c.qop.is_empty()) v += str("\",qop=") + c.qop + ",nc=" + c.nc + ",cnonce=\"" + c.cnonce;
    v += str("\",response=\"") + c.response;
    if (!c.opaque.is_empty()) v += str("\",opaque=\"") + c.opaque;
    return v + "\",algorithm=md5";
}

// The realm the phone names in its challenges for a line.
str own_realm(int line) {
    const str host = identity(setting_id::user_host, line).get_field(0, ':');
    return host.is_empty() ? str("drux") : host;
}

bool tags_match(const sip_address& a, const sip_address& b) { return a.tag.is_empty() || b.tag.is_empty() || a.tag == b.tag; }

// Credentials the request carries, or will carry, for one realm.
struct answered_realm {
    str realm, nonce, header, value;
};

bool same_realm(const str& a, const str& b) { return a.length() == b.length() && a.to_lower() == b.to_lower(); }

// The auth-params of an Authorization or Proxy-Authorization value: the
// text after its scheme word.
str credential_params(const str& header_value) {
    const str value = text_scan::trim(header_value);
    const str first = value.get_field(0, ' ');
    return value.substr(first.length(), value.length() - first.length());
}

str realm_of_credentials(const str& header_value) { return get_auth_param(credential_params(header_value), str("realm")); }

// The header of the credentials that answer a challenge header:
// Authorization a WWW-Authenticate (a 401's), Proxy-Authorization a
// Proxy-Authenticate (a 407's).
str credentials_header(const str& challenge_header) {
    return challenge_header == "WWW-Authenticate" ? str("Authorization") : str("Proxy-Authorization");
}

// The realm and nonce of the request's credentials of that header for
// `realm`; an empty realm when it carries none. An outbound proxy and the
// registrar behind it may both be named after the SIP domain and challenge
// with the same realm: what answered the one's 407 is no answer to the
// other's 401.
answered_realm credentials_of_realm(const sip_packet& request, const str& header, const str& realm) {
    for (const header_field& h : request.headers) {
        if (h.name != header) continue;
        const str params = credential_params(h.value);
        const str carried = get_auth_param(params, str("realm"));
        if (same_realm(carried, realm)) return {carried, get_auth_param(params, str("nonce")), h.name, str()};
    }
    return {};
}

// What the send path adds to a request beside what it is given: its top
// Via (up to some 75 bytes with the branch and an address and port) and
// Max-Forwards.
constexpr int added_by_send_path = 128;

}  // namespace

int sip::answer_challenge(const sip_packet& response, const sip_packet& request, int& counter, bool of_call) {
    const bool pingtel = response.get_header(str("User-Agent"), str()).get_field(0, '/') == "Pingtel";
    list_header_field challenges;
    for (const header_field& h : response.headers)
        if (h.name == "WWW-Authenticate" || h.name == "Proxy-Authenticate") challenges.push_back(h);
    if (challenges.empty()) {
        debug_log(5, "No nonce found on response\n");
        return 0;
    }
    if (request.challenges_answered >= max_challenge_answers) {
        static log_throttle past_bound;
        str method(request.method), call(request.call_id);
        past_bound.write(2, "%s %s challenged past %d answers: not answered\n", method.c_str(), call.c_str(),
                         max_challenge_answers);
        return -1;
    }
    // The identity the request speaks for: the line's settings, or for the
    // unregistration of a changed identity the values it was registered with.
    identity_values credentials;
    if (request.line >= 0 && request.line < line_count) {
        credentials = current_identity(request.line);
        const identity_values& old = registrations[request.line].unregistering;
        if (request.method == "REGISTER" && request.expires == "0" && !old.user_name.is_empty()) credentials = old;
    }
    // The credentials of each challenged realm, for each kind of challenge
    // apart. Those of a realm the request already answered for that kind
    // are sent anew only for a nonce the server calls stale that differs
    // from the one they answered; any other challenge of that kind and
    // realm ends the request (a wrong password, or a server that asks
    // without end).
    // However many realms one answer names, a request carries credentials
    // for max_challenge_answers of them at most: each is as long as its
    // nonce, and each resend would carry them all.
    int carried = 0;
    for (const header_field& h : request.headers) carried += h.name == "Authorization" || h.name == "Proxy-Authorization";
    std::vector<answered_realm> fresh;
    for (const header_field& challenge : challenges) {
        if (carried + static_cast<int>(fresh.size()) >= max_challenge_answers) {
            str method(request.method), call(request.call_id);
            debug_log(2, "%s %s challenged for more realms than %d: not answered\n", method.c_str(), call.c_str(),
                      max_challenge_answers);
            return -1;
        }
        // A client nonce anyone could foresee would let a replayed answer
        // pass for ours: without one the request is not resent.
        const str cnonce = utils::random_text(8, "0123456789abcdef");
        if (cnonce.is_empty()) {
            str call(request.call_id);
            debug_log(0, "No random client nonce: challenge for %s not answered\n", call.c_str());
            return 0;
        }
        const str value = text_scan::trim(challenge.value);
        digest_credentials c;
        if (!match_challenge(credentials, value, response.cseq_method, request.uri, pingtel, cnonce, c)) return 0;
        const str name = credentials_header(challenge.name);
        const answered_realm before = credentials_of_realm(request, name, c.realm);
        if (!before.realm.is_empty()) {
            const str stale = get_auth_param(credential_params(value), str("stale"));
            if (stale.to_lower() != "true" || before.nonce == c.nonce) return 0;
        }
        // One set of credentials a realm and kind: a second challenge of
        // the same in this answer is left aside.
        bool again = false;
        for (const answered_realm& f : fresh) again = again || (f.header == name && same_realm(f.realm, c.realm));
        if (again) continue;
        fresh.push_back({c.realm, c.nonce, name, authorization_value(c)});
    }
    sip_packet resent(request);
    const bool cancel = response.cseq_method == "CANCEL";
    const int cseq = cancel ? counter : counter + 1;
    resent.cseq = str(cseq, 0);
    if (!cancel) resent.branch = str();
    if (resent.method == "INVITE") resent.branch = new_branch();
    // Every realm answered before keeps its credentials of each kind; a
    // realm challenged now has only its new ones of that kind.
    resent.delete_headers(str("Authorization"), str());
    resent.delete_headers(str("Proxy-Authorization"), str());
    for (const header_field& h : request.headers) {
        if (h.name != "Authorization" && h.name != "Proxy-Authorization") continue;
        const str realm = realm_of_credentials(h.value);
        bool replaced = false;
        for (const answered_realm& f : fresh) replaced = replaced || (f.header == h.name && same_realm(f.realm, realm));
        if (!replaced) resent.append_header(h.name, str(), text_scan::trim(h.value));
    }
    for (const answered_realm& f : fresh) resent.append_header(f.header, str(), f.value);
    // The credentials of several realms with long nonces may make the
    // resend larger than its transport carries: it would never leave, and
    // the request would end only at its timeout. It fails at once instead,
    // as a refusal. The route plan names the transport and host the
    // request went to, which the resend takes: a datagram, or over TCP and
    // TLS what a tunnel queues and a peer's stream holds of one message.
    const str transport = request.route_plan.get_field(0, ' ');
    const bool stream = transport == "tcp" || transport == "tls";
    const int capacity = stream ? max_stream_message_bytes : max_datagram_bytes;
    const str host = request.route_plan.get_field(1, ' ');
    const int size = resolve_placeholders(resent, stream ? 1 : 0, host).print().length() + added_by_send_path;
    if (size > capacity) {
        static log_throttle too_large;
        str method(request.method), call(request.call_id);
        too_large.write(2, "%s %s with credentials would be %d bytes, more than %s carries (%d): not answered\n",
                        method.c_str(), call.c_str(), size, stream ? "a stream" : "a datagram", capacity);
        return -1;
    }
    counter = cseq;
    resent.challenges_answered = request.challenges_answered + 1;
    // What a call's peer or proxy makes it send ranks with that call's
    // records, never with the phone's own.
    if (of_call) resent.drawn_by_peer = 1;
    resent.route_plan = request.route_plan;
    send_packet(*this, resent);
    if (request.method == "INVITE") {
        for (sip_connection& call : connections) {
            if (call.call_id != request.call_id || !tags_match(request.from, call.local_address) ||
                !tags_match(request.to, call.remote_address))
                continue;
            call.own_invite = resent;
            call.local_cseq = counter;
            if (call.dialog_state == dialog_early && !call.remote_address.tag.is_empty()) {
                call.remote_address.remove_tag();
                call.dialog_state = dialog_trying;
            }
            break;
        }
    }
    return 1;
}

bool sip::add_challenge(sip_packet& answer, const str& realm) {
    const str nonce = utils::random_text(16, "0123456789abcdef");
    if (nonce.is_empty()) {
        // A challenge with an empty nonce could never be answered: the
        // request gets a server failure instead.
        str call(answer.call_id);
        debug_log(0, "No random nonce: %s answered 500 instead of a challenge\n", call.c_str());
        answer.status = 500;
        answer.reason = "Server Internal Error";
        return false;
    }
    std::deque<std::string>& nonces = issued_nonces();
    if (nonces.size() >= max_nonces) nonces.pop_front();
    nonces.push_back(plain(nonce));
    answer.append_header(str("WWW-Authenticate"), str(),
                         str("Digest realm=\"") + realm + "\", nonce=\"" + nonce + "\", algorithm=MD5");
    return true;
}

int sip::check_authorization(const sip_packet& request) {
    const int line = request.line;
    if (line < 0 || line >= line_count) return 0;
    for (const header_field& h : request.headers) {
        if (h.name != "Authorization") continue;
        const str value = text_scan::trim(h.value);
        const str scheme = value.get_field(0, ' ');
        if (scheme != "Digest") continue;
        const str params = value.substr(scheme.length(), value.length() - scheme.length());
        const std::string nonce = plain(get_auth_param(params, str("nonce")));
        std::deque<std::string>& nonces = issued_nonces();
        auto found = nonces.begin();
        while (found != nonces.end() && *found != nonce) ++found;
        if (nonce.empty() || found == nonces.end()) continue;
        nonces.erase(found);
        const str pass = identity(setting_id::user_pass, line);
        const str hash = identity(setting_id::user_hash, line);
        // An identity without credentials cannot tell a right answer from
        // a wrong one: it accepts none.
        if (pass.is_empty() && hash.is_empty()) continue;
        const str username = get_auth_param(params, str("username"));
        const str realm = get_auth_param(params, str("realm"));
        if (username != identity(setting_id::user_name, line) || realm != own_realm(line)) continue;
        str uri = get_auth_param(params, str("uri"));
        if (uri.is_empty()) uri = request.uri;
        const str nonce_text = str(nonce.c_str());
        const str expected = pass.is_empty()
                                 ? digest_ha1(nonce_text, hash.to_lower(), request.method, uri, str(), str(), str())
                                 : digest_response(nonce_text, username, realm, pass, request.method, uri, str(),
                                                   str(), str());
        if (constant_time_equal(expected, get_auth_param(params, str("response")).to_lower())) return 1;
    }
    return 0;
}

void sip::challenge_invite(sip_connection& call) {
    const bool invite = call.last_received.method == "INVITE";
    const int number = invite ? call.invite_cseq : call.remote_cseq;
    sip_packet response(0, call.remote_address, call.local_address, call.call_id, str(number, 0),
                        call.last_received.method);
    response.status = 401;
    response.reason = "Unauthorized";
    address_answer(response, call, invite);
    response.record_route = call.record_route;
    response.contact.push_back(contact_uri(*this, static_cast<unsigned>(call.line), 1));
    response.line = call.line;
    add_challenge(response, own_realm(call.line));
    send_packet(*this, response);
    update_dialog_state(*this, call, response);
}
