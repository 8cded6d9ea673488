// Settings of the SIP stack that the transport and the transactions read at
// each use, from the settings of the current phone.
#include <limits>

#include "app/phone.h"
#include "app/tables/setting_ids.h"
#include "sip/agent/sip.h"

namespace {

int setting_value(int id) {
    const settings_store* settings = current_settings();
    return settings ? settings->get(id).value() : 0;
}

}  // namespace

int sip::t1() const {
    // The transactions wait up to 64 times T1: a longer T1 would overflow
    // their timers.
    constexpr int longest = std::numeric_limits<int>::max() / 64;
    const settings_store* settings = current_settings();
    const str text = settings ? settings->get(setting_id::sip_retry_t1).strip_whitespace(str(" \t")) : str();
    if (text.at(0) == '-') return 500;
    if (text.value_overflows()) return longest;
    const int value = text.value();
    if (value < 1) return 500;
    return value > longest ? longest : value;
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
