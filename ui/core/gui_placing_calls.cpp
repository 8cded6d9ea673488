// Placing calls: the call record and audio path of a new outgoing call, the
// DIAL command with its completed target, and the function key that shows a
// new call.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/idn.h"
#include "foundation/regex.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"

namespace {

// A number the network can dial: digits, "#", "*" and "-" only.
bool is_dial_string(const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '-')) return false;
    }
    return true;
}

bool is_dotted_quad(const str& host) {
    for (int i = 0; i < 4; i++) {
        const str part = host.get_field(i, '.');
        if (part.is_empty() || !part.is_number() || part.value_overflows() || part.value() < 0 || part.value() > 255)
            return false;
    }
    // Exactly four parts, and nothing but digits and three dots.
    int dots = 0;
    for (int i = 0; i < host.length(); i++) {
        if (host[i] == '.')
            dots++;
        else if (host[i] < '0' || host[i] > '9')
            return false;
    }
    return dots == 3;
}

// A control character would end a header line or smuggle one in: such a
// target is refused as a whole.
bool has_control_character(const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Parameters and headers keep their separators ("=", ";", "&") and every
// character that may stand in them; other bytes are written as %XX.
const char param_characters[] = "-_.!~*'()[]/:&+$=;%";
const char header_characters[] = "-_.!~*'()[]/?:+$=&%";

// The type word and the target of function key i.
str key_type(const gui_object& gui, int i) { return gui.fkey_type(i); }

bool is_line_key_type(const str& type) { return type.is_empty() || type == "line" || type == "mult"; }

}  // namespace

str percent_escape(const str& text, const char* allowed) {
    static const char hex[] = "0123456789ABCDEF";
    str out;
    for (int i = 0; i < text.length(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != 0 && __builtin_strchr(allowed, c) != nullptr);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void gui_object::dial_number(const str& key, const str& number, const str& uri) {
    list_gui_call::iterator call = find_call(6);
    if (call == calls.end()) {
        next_call_id++;
        call = new_call(next_call_id, -1, str(), str());
        if (call == calls.end()) return;
    }
    call->state = 6;
    if (key == "SPEAKER" || key == "F_SPKR_ON") {
        audio_path = 0;
        handsfree = 1;
    } else if (key == "OFFHOOK") {
        audio_path = 2;
        handsfree = 0;
    } else {
        audio_path_for_call();
    }
    call_number(call, number, uri);
    set_mode(mode_calling);
}

void gui_object::call_number(list_gui_call::iterator call, const str& number, const str& uri) {
    if (call == calls.end()) return;
    str n = number;
    speed_dial(n);
    call->state = 7;
    if (is_true(get_setting(setting_id::support_idna))) {
        const str ascii = idn_to_ascii(n);
        if (!ascii.is_empty()) n = ascii;
    }
    call->remote = n;
    call->local_uri = uri;
    call->direction = 1;
    set_outgoing_identity(uri);

    const int identity = get_setting(setting_id::outgoing_identity).value();
    const str token = get_indexed_setting(setting_id::cc_token, identity);
    const str target = (!token.is_empty() && n.is_number()) ? complete_uri(n + str("+") + token) : complete_uri(n);
    if (target.is_empty()) {
        // Refused by the completion: the call fails at once instead of
        // carrying the bad text to the network.
        call->state = 4;
        call->status = str("Invalid target");
        call->error_info = str("none");
        // A party that asked for the call hears at once that it failed.
        report_to_starter(*call, str("SIP/2.0 400 Bad Request"));
        return;
    }
    stack_command("DIAL", str(call->call_id, 0), target);
    add_call_record(dialed_records, n, call->local_uri, str());
    if (is_true(get_setting(setting_id::call_completion)) && completion_subscription.is_empty()) {
        const str callee = complete_uri(n);
        if (!callee.is_empty()) subscribe_call_completion(callee);
    }
}

str gui_object::complete_uri(const str& text) const {
    if (has_control_character(text)) {
        debug_log(2, "complete_uri: target with a control character refused\n");
        return str();
    }
    const int line = current_line();
    const str domain = get_indexed_setting(setting_id::user_host, line + 1);
    for (const str& rule : lines[line].dial_plan) {
        const str r = regex_substitute(text, rule, domain);
        if (!r.is_empty()) {
            if (has_control_character(r)) return str();
            return str("<") + r + str(">");
        }
    }

    str display, url, contact_params;
    parse_contact(text, display, url, contact_params, 1);
    str scheme, user, host, port, params, headers;
    parse_url(url, scheme, user, host, port, params, headers);
    // The user part comes back decoded: a decoded control character is
    // refused as a typed one would be.
    if (has_control_character(user) || has_control_character(display) ||
        has_control_character(url_unescape(params)) || has_control_character(url_unescape(headers)))
        return str();

    str result;
    if (!display.is_empty()) result = quote_string(display) + str(" ");
    bool number = false;
    if (scheme == "tel") {
        result += str("<tel:") + host;
    } else if (user.is_empty() && is_dotted_quad(host)) {
        result += str("<sip:") + host;
    } else if (!user.is_empty() && !host.is_empty()) {
        result += str("<sip:") + url_escape(user) + str("@") + host;
        number = is_dial_string(user);
    } else if (!user.is_empty()) {
        result += str("<sip:") + url_escape(user);
    } else if (host.is_empty()) {
        result += str("<sip:");
    } else if (!port.is_empty()) {
        result += str("<sip:") + host;
    } else {
        // A word without "@": the typed word is the user part on the host
        // of the identity's address, whose port it takes.
        str s, u, h, p, pa, he;
        parse_url(outgoing_uri(), s, u, h, p, pa, he);
        result += str("<sip:") + url_escape(host) + str("@") + h;
        port = p;
        number = is_dial_string(host);
    }
    if (!port.is_empty() && port != "5060" && port != "5061") result += str(":") + port;
    if (number && is_true(get_setting(setting_id::user_phone)) && get_param(params, str("user"), ';').is_empty())
        result += str(";user=phone");
    if (!params.is_empty()) result += str(";") + percent_escape(params, param_characters);
    if (!headers.is_empty()) result += str("?") + percent_escape(headers, header_characters);
    return result + str(">");
}

int gui_object::line_for_call(const str& party, const str& uri) {
    if (!uri.is_empty()) return line_for_uri(uri);
    if (!party.is_empty()) {
        str display, url, params;
        parse_contact(party, display, url, params, 0);
        return line_for_uri(url);
    }
    for (int i = 0; i < 5; i++)
        if (is_line_key_type(key_type(*this, i)) && find_call_on_line(i) == calls.end()) return i;
    return -1;
}

int gui_object::line_for_uri(const str& uri) {
    str display, url, contact_params;
    parse_contact(uri, display, url, contact_params, 0);
    const str line_param = get_param(contact_params, str("line"), ';');
    str s, u, h, p, pa, he;
    parse_url(url, s, u, h, p, pa, he);
    for (int i = 0; i < 5; i++) {
        const str type = key_type(*this, i);
        if (type != "line" && type != "dest" && type != "mult") continue;
        const str target = fkey_value(i);
        if (target.is_empty()) continue;
        str d2, url2, params2, s2, u2, h2, p2, pa2, he2;
        parse_contact(target, d2, url2, params2, 0);
        parse_url(url2, s2, u2, h2, p2, pa2, he2);
        if (u2 != u) continue;
        if (h2.is_empty() || h.is_empty() || h2 == h) return i;
        phone* ph = current_phone_or_null();
        str cached;
        if (ph && ph->dns.cache_lookup(h2, 0, cached) && cached.get_field(0, str("\r\n")) == h) return i;
        if (!line_param.is_empty()) return i;
    }
    return free_line_key();
}

int gui_object::free_line_key() {
    for (int i = 0; i < 5; i++)
        if (is_line_key_type(key_type(*this, i)) && fkey_value(i).is_empty() && find_call_on_line(i) == calls.end())
            return i;
    return -1;
}
