// Subscriptions of the phone that their notifier ended: a NOTIFY of the
// dialog whose Subscription-State is "terminated", a 481 to a refresh, or a
// server that lost them with the line's registration (a restart without
// its state). Each is taken up again as a new dialog, when its reason
// says and no sooner than min_refresh_seconds after the last one so made;
// what the ended dialog's NOTIFYs showed (a busy lamp, waiting messages)
// is forgotten until the new dialog's first NOTIFY tells it again.
//
// Only a NOTIFY in the dialog counts: its Call-ID, our tag and the
// notifier's. Any party can send a NOTIFY that says "terminated"; one
// outside the dialog ends and restarts nothing, and once a dialog is ended
// its identifiers are gone with it, so a flood of such NOTIFYs draws at
// most the one new dialog.
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "sip/agent/grant_refresh.h"
#include "sip/agent/sip.h"
#include "sip/message/param_text.h"

namespace {

// The retry of a subscription that failed or that its notifier refused.
constexpr int retry_ms = 300000;

// What the phone does after a notifier ended a dialog, by the reason the
// NOTIFY gave.
enum class after_end {
    at_once,      // a new dialog at once (after retry-after when given)
    retry_after,  // a new dialog after retry-after; without one, at the retry
    retry,        // refused: a new dialog at the retry
};

struct end_reason {
    const char* reason;
    after_end next;
};

// The reasons a notifier gives; no reason and any other take a new dialog
// at once.
const end_reason end_reasons[] = {
    {"deactivated", after_end::at_once},   // the notifier moved or restarts: subscribe again
    {"timeout", after_end::at_once},       // the grant ran out at the notifier
    {"probation", after_end::retry_after}, // try again later
    {"giveup", after_end::retry_after},    // the notifier could not decide in time
    {"rejected", after_end::retry},        // no longer allowed
    {"noresource", after_end::retry},      // the resource is gone
    {"invariant", after_end::retry},       // the state will not change again
};

after_end after(const str& reason) {
    for (const end_reason& row : end_reasons)
        if (reason == row.reason) return row.next;
    return after_end::at_once;
}

}  // namespace

subscription* sip::notified_subscription(const sip_packet& notify) {
    if (notify.method != "NOTIFY" || notify.call_id.is_empty() || notify.to.tag.is_empty() ||
        notify.from.tag.is_empty())
        return nullptr;
    for (subscription& record : subscriptions) {
        if (record.call_id != notify.call_id || record.local.tag != notify.to.tag) continue;
        // Before its 2xx the dialog is known by our side only: a NOTIFY
        // may overtake the answer, and brings the notifier's tag itself.
        if (!record.remote.tag.is_empty() && record.remote.tag != notify.from.tag) return nullptr;
        return &record;
    }
    return nullptr;
}

void sip::note_message_summary(const sip_packet& notify) {
    subscription* record = notified_subscription(notify);
    // One without a summary (the last of a dialog, often) files nothing.
    if (!record || notify.body.strip_whitespace(str::lws).is_empty()) return;
    static const str blanks(" \t\r\n");
    const str account = notify.body.get_record_content(str("Message-Account"), ':', blanks);
    record->notified_from = notify.from.print();
    record->notified_account = account.is_empty() ? record->notified_from : account;
}

void sip::read_subscription_state(const sip_packet& notify) {
    const str state = notify.get_header(str("Subscription-State"), str());
    if (!(state.get_field(0, ';').strip_whitespace(str::lws) == "terminated")) return;
    subscription* record = notified_subscription(notify);
    if (!record) return;
    const str reason = get_param(state, str("reason"), ';');
    const str retry_after = get_param(state, str("retry-after"), ';');
    // A retry-after past the retry (or no number of seconds) waits the retry.
    int asked = -1;
    if (retry_after.is_number() && retry_after.at(0) != '-')
        asked = retry_after.value_overflows() || retry_after.uvalue() > retry_ms / 1000
                    ? retry_ms
                    : static_cast<int>(retry_after.uvalue()) * 1000;
    int wait = 0;
    switch (after(reason)) {
    case after_end::at_once: wait = asked < 0 ? 0 : asked; break;
    case after_end::retry_after: wait = asked < 0 ? retry_ms : asked; break;
    case after_end::retry: wait = retry_ms; break;
    }
    str e(record->event), r(reason);
    debug_log(3, "Subscription %s ended by its notifier (%s): subscribing as a new dialog in %d s\n", e.c_str(),
              r.is_empty() ? "no reason" : r.c_str(), wait / 1000);
    restart_subscription(*record, wait);
}

void sip::restart_subscription(subscription& record, int wait_ms) {
    const int64_t now = clock_now_ms();
    const int64_t spacing = min_refresh_seconds * int64_t{1000};
    int64_t wait = record.restarted_ms == 0 ? 0 : record.restarted_ms + spacing - now;
    // A clock set back leaves the wait at the spacing.
    wait = wait < 0 ? 0 : wait > spacing ? spacing : wait;
    if (wait < wait_ms) wait = wait_ms;
    record.restarted_ms = now + wait;
    start_dialog_anew(record, true);
    record.held = 0;
    if (wait == 0)
        send_subscribe(record, record.expires);
    else
        record.refresh_timer.callback(static_cast<int>(wait), &sip::subscribe_refresh_timeout, this,
                                      id_pointer(record.id));
}

void sip::resume_line_subscriptions(int line) {
    for (subscription& record : subscriptions) {
        if (record.line != line || record.target.uri.is_empty()) continue;
        // The server may hold the dialog still (it was the way there that
        // failed): it is ended there, not left to run out.
        if (record.active) send_subscribe(record, 0);
        str e(record.event);
        debug_log(3, "Subscription %s taken up again with the registration of line %d\n", e.c_str(), line + 1);
        restart_subscription(record, 0);
    }
}

void sip::start_dialog_anew(subscription& record, bool shown) {
    forget_notified(record, shown);
    record.active = 0;
    record.remote.remove_tag();
    record.local.remove_tag();
    record.call_id = make_call_id(*this);
    record.cseq = 0;
}

void sip::forget_notified(subscription& record, bool shown) {
    for (auto it = dialog_states.begin(); it != dialog_states.end();) {
        if (it->call_id != record.call_id) {
            ++it;
            continue;
        }
        const str key = it->key;
        it = dialog_states.erase(it);
        if (shown && !key.is_empty()) emit(str("DIALOG"), str("STATE"), key, str("idle"));
    }
    for (auto it = presence_tuples.begin(); it != presence_tuples.end();) {
        if (it->call_id == record.call_id)
            it = presence_tuples.erase(it);
        else
            ++it;
    }
    if (shown && !record.notified_account.is_empty() && record.line >= 0 && record.line < line_count)
        emit(str("MWI"), str(record.line, 0), record.notified_from,
             str("Messages-Waiting: no\r\nMessage-Account: ") + record.notified_account + "\r\n");
    record.notified_from = str();
    record.notified_account = str();
}
