// Settings of the SIP stack that the transport and the transactions read at
// each use, from the settings of the current phone.
#include <string>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "foundation/debug_log.h"
#include "sip/agent/sip.h"

namespace {

int setting_value(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id).value() : 0;
}

// T1, the estimate of a round trip, is taken at most as long as T2, the
// longest interval between two sends of a request that had a provisional
// answer: no link a phone uses takes longer. A transaction lasts 64 x T1,
// so at most 256 s: it ends before the 300 s retry of a line's REGISTER
// and of a subscription, and what the stack keeps for a transaction (its
// requests, the messages it received) goes within minutes, not the days a
// T1 of hours would hold it.
constexpr int longest_t1_ms = pending_packet::t2_ms;

// The bound, for a setting past it; said once for each value set (the last
// one told is kept as a std::string: a static holds no str).
int bounded_t1(const str& text) {
    static std::string told;
    str t(text);
    if (told != t.c_str()) {
        told = t.c_str();
        debug_log(2, "sip_retry_t1 %s ms is longer than T2, T1 is %d ms\n", t.c_str(), longest_t1_ms);
    }
    return longest_t1_ms;
}

}  // namespace

int sip::t1() const {
    const settings_store* settings = current_settings();
    const str text = settings ? settings->get(setting_id::sip_retry_t1).strip_whitespace(str(" \t")) : str();
    // Said once the daemon's settings are in: T1 is used while they come in
    // (a line registers as the address comes), before the log knows the
    // syslog server that the line should reach.
    const auto bounded = [&] { return settings_in ? bounded_t1(text) : longest_t1_ms; };
    if (text.at(0) == '-') return 500;
    if (text.value_overflows()) return bounded();
    const int value = text.value();
    if (value < 1) return 500;
    return value > longest_t1_ms ? bounded() : value;
}

void sip::settings_loaded() {
    settings_in = true;
    t1();
}

int sip::max_forwards() const {
    const int value = setting_value(setting_id::max_forwards);
    return value <= 0 ? 70 : value;
}

int sip::ringing_ms() const {
    const settings_store* settings = current_settings();
    return ringing_time_ms(settings ? settings->get(setting_id::ringing_time) : str());
}

int sip::dirty_host_ttl() const { return setting_value(setting_id::dirty_host_ttl); }

int sip::network_port() const {
    const settings_store* settings = current_settings();
    if (!settings || !settings->is_true_setting(setting_id::use_nw_port)) return 5060;
    const int configured = settings->get(setting_id::network_id_port).value();
    return configured != 0 ? configured : 5060;
}

str sip::codec_list(int line) const {
    const settings_store* settings = current_settings();
    if (!settings || line < 0 || line >= line_count) return str("0 8 3 4 9 18");
    static const int names[] = {setting_id::codec1_name, setting_id::codec2_name, setting_id::codec3_name,
                                setting_id::codec4_name, setting_id::codec5_name, setting_id::codec6_name};
    str out;
    list_str seen;
    for (const int id : names) {
        const str codec = settings->get_indexed(id, line + 1);
        bool repeated = false;
        for (const str& s : seen) repeated = repeated || s == codec;
        if (repeated) continue;
        if (!seen.empty()) out += " ";
        out += codec;
        seen.push_back(codec);
    }
    return out;
}

int sip::dtmf_payload_type() const {
    const int value = setting_value(setting_id::dtmf_payload_type);
    return (value == 0 || value == 3 || value == 4 || value == 8 || value == 9 || value == 18) ? 101 : value;
}

int sip::session_expires() const {
    const int value = setting_value(setting_id::session_timer);
    return value <= 0 ? 3600 : value;
}

int sip::outgoing_line() const {
    const int value = setting_value(setting_id::outgoing_identity) - 1;
    return value >= 0 && value < line_count ? value : 0;
}
