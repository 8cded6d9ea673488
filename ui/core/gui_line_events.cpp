// The SIP stack's reports about waiting messages and short messages, the
// idle text a server pushes, settings files the server announces, shared
// lines, authentication challenges, charges and pick-up offers. The event
// dispatch (gui_sip_events.cpp) hands them here.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"
#include "sip/message/url_text.h"
#include "ui/core/gui_object.h"

namespace {

// Turns the stack's line reports into interface state: message records, idle texts, lamps, call
// charges and the pick-up offer. One dispatcher compares the event word, checks its arguments and
// returns true once the event is dealt with, even when the arguments made it drop the report.
// Message summaries and short messages share the `mwi` list, whose content then decides the
// message lamp through update_fkey_leds.
const str blanks(" \t\r\n");

// The lamp state a shared-line state word gives.
int shared_line_lamp(const str& state) {
    if (state == "progressing" || state == "active") return 1;
    if (state == "alerting") return 3;
    if (state == "seized" || state == "held") return 4;
    // Any other state word turns the lamp off.
    return 0;
}

bool all_digits(const str& text) {
    if (text.is_empty()) return false;
    for (int i = 0; i < text.length(); i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

bool gui_object::on_line_event(const str& event, const str& a1, const str& a2, const str& a3, const str& a4,
                               const str& a5, const str&, const str&) {
    if (event == "MWI") {
        on_message_summary(a1, a2, a3);
        return true;
    }
    if (event == "DESKTOP") {
        // Text that is no number becomes -1 and fails the range check, so `lines` is only indexed
        // from 0 to line_count - 1.
        const int n = a1.is_number() ? a1.value() : -1;
        if (n < 0 || n >= line_count) return true;
        gui_line& line = lines[n];
        line.desktop_type = a2;
        // The encoding is tested first, so "CLEAR" and an empty text reset the line only when they
        // come unencoded.
        if (a3 == "base64") {
            line.desktop = utils::base64_decode(a4);
        } else if (a4 == "CLEAR" || a4.is_empty()) {
            line.desktop_type = str();
            line.desktop = str();
        } else {
            line.desktop = a4;
        }
        return true;
    }
    if (event == "CONFIG_REDIRECT" || event == "CHECK_SYNC") {
        if (event == "CONFIG_REDIRECT") {
            // Leaves before config_url is overwritten. CHECK_SYNC skips this test and works with
            // the address stored earlier.
            if (get_setting(setting_id::update_policy) == "never_update") return true;
            config_url = a1;
        }
        if (config_url.is_empty()) {
            check_for_update();
            return true;
        }
        phone* p = current_phone_or_null();
        str host, path;
        const int tls = webclient::split_url(config_url, host, path);
        if (p && !host.is_empty())
            p->web_client.get(host, path, str("GET"), str(), str("Accept: */*\r\n"), &gui_object::apply_settings_file,
                              this, tls, max_provisioning_file);
        return true;
    }
    if (event == "SCA") {
        if (a1.is_empty() || a2.is_empty()) return true;
        const int lamp = shared_line_lamp(a2);
        if (a1 == "*") {
            // "*" covers slot 0 too, the lamp that update_fkey_leds uses for ringing and messages.
            for (int slot = 0; slot < led_count; slot++) set_led(slot, lamp);
        } else if (all_digits(a1) && a1.length() < 3) {
            // An appearance beyond the keys names no lamp (set_led drops it).
            set_led(a1.value() + 1, lamp);
        }
        return true;
    }
    if (event == "SMS") {
        // A full list drops the message before the flag and the lamps are touched.
        if (mwi.size() >= list_limit) return true;
        mwi_record record;
        record.account = a4;
        record.line = a3;
        record.new_count = 1;
        record.old_count = 1;
        record.text = a5;
        mwi.push_back(record);
        mwi_new = 1;
        update_fkey_leds(0);
        return true;
    }
    if (event == "CHALLENGE") {
        if ((mode == mode_idle || mode == mode_menu || mode == mode_settings || mode == mode_sysinfo) &&
            is_true(get_setting(setting_id::challenge_response)))
            prompt_logon_password(a1, a2);
        // False even after the prompt, so the caller sees the challenge as not handled here.
        return false;
    }
    if (event == "BILLING" || event == "AOC") {
        const list_gui_call::iterator call = find_call_by_id(a1.value());
        if (call == calls.end()) return true;
        // Both events write the same field, so the later one wins. BILLING needs a call in state
        // 0, while AOC takes a call in any state and joins two arguments: "1.20" and "EUR" give
        // "1.20 EUR".
        if (event == "BILLING" && call->state == 0) call->billing = a5;
        if (event == "AOC" && get_setting(setting_id::aoc_amount_display) != "off") call->billing = a3 + str(" ") + a4;
        return true;
    }
    if (event == "PICKUP") {
        if (!is_true(get_setting(setting_id::callpickup_dialoginfo))) return true;
        // Anything but a 1 with both parties at least three characters long withdraws the stored
        // offer.
        if (a1.value() == 1 && a2.length() >= 3 && a3.length() >= 3) {
            pickup_from = a2;
            pickup_to = a3;
            pickup_call_id = a4;
        } else {
            clear_pickup_info();
        }
        return true;
    }
    return false;
}

void gui_object::on_message_summary(const str& line_text, const str& account_text, const str& summary) {
    str body = utils::get_head(summary);
    // A summary without a separate head is searched as a whole.
    if (body.is_empty()) body = summary;
    str account = body.get_record_content(str("Message-Account"), ':', blanks);
    if (account.is_empty()) account = account_text;
    str status = body.get_record_content(str("Messages-Waiting"), ':', blanks);
    if (status.is_empty()) status = body.get_record_content(str("Message-Waiting"), ':', blanks);
    str new_text, old_text;
    if (status.compare_sensitiv("yes")) {
        new_text = str("1");
        old_text = str("1");
    } else if (status.compare_sensitiv("no")) {
        new_text = str("0");
        old_text = str("0");
    }
    const bool has = new_text.value() != 0;
    // Accounts are compared in the form address_text gives, on both sides, so the stored spelling
    // need not equal the reported one.
    const str address = address_text(account);
    bool matched = false;
    for (auto it = mwi.begin(); it != mwi.end(); ++it) {
        if (!(address_text(it->account) == address)) continue;
        matched = true;
        if (has) {
            // "yes" counts as 1, so a repeat for a record already at 1 (1 < 1 is false) does not
            // raise the flag again.
            if (it->new_count < new_text.value()) mwi_new = 1;
            it->new_count = new_text.value();
            it->old_count = old_text.value();
        } else {
            mwi.erase(it);
            mwi_new = 0;
        }
        // Needed after the erase as well: `it` is no longer valid then and must not be advanced.
        break;
    }
    if (!matched && has && mwi.size() < list_limit) {
        mwi_record record;
        record.account = account;
        record.line = line_text;
        record.new_count = new_text.value();
        record.old_count = old_text.value();
        mwi.push_back(record);
        mwi_new = 1;
    }
    // Runs after a removal too, because the message lamp goes out only once the list is found
    // empty.
    update_fkey_leds(0);
}
