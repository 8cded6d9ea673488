// The phone as subscriber of the dialog event package: the DIALOG command's
// subscriptions (busy lamps, pick-up, call completion), the reading and
// merging of the dialog-info documents that arrive in NOTIFY, the summary
// per watched party ("DIALOG" "STATE") with the calls that can be picked up
// ("PICKUP"), and the PICKUP command, which places the call that takes over
// a ringing call of the watched party.
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/xml_element.h"
#include "sip/agent/sip.h"
#include "sip/calls/event_xml.h"
#include "sip/message/contact_uri.h"
#include "sip/message/url_text.h"

namespace {

// Keeps one document of dialogs per subscription and turns it into phone events. dialog_info_parse
// finds the subscription and document by the NOTIFY's Call-ID, merge_dialog_info folds the body
// into the entries, and summarize_dialogs reduces them to one state and a pick-up candidate, which
// go out as DIALOG STATE and PICKUP. A later pick-up reads the same stored entries, so it can only
// take over a dialog that an earlier NOTIFY left there.
const char* const dialog_info_type = "application/dialog-info+xml";

// Subscribing and unsubscribing both build the event through this function, because a subscription
// is matched by exact event text plus key. The purpose "call-completion" gives
// "dialog;purpose=call-completion", which dialog_info_parse later splits again.
str event_text(const str& purpose) {
    return purpose.is_empty() ? str("dialog") : str("dialog;purpose=") + purpose;
}

// The child of that name (the last one when there are several).
xml_element child(const xml_element& parent, const char* name) {
    str whole;
    parent.get_elements(str(name), whole);
    // A missing child becomes a default element, so read_entry can chain lookups without testing
    // each step.
    return whole.is_empty() ? xml_element() : xml_element(whole, false);
}

// "display" <uri> of the element "identity" of a party; `fallback` stands
// for an empty URI text.
str identity_text(const xml_element& party, const str& fallback) {
    const xml_element identity = child(party, "identity");
    str uri = identity.text().strip_whitespace(str::lws);
    if (uri.is_empty()) uri = fallback;
    const str display = identity.get_attribute(str("display"));
    return (display.is_empty() ? str() : quote_string(display) + " ") + "<" + uri + ">";
}

dialog_entry read_entry(const xml_element& dialog, const str& notifier_tag) {
    dialog_entry entry;
    entry.id = dialog.get_attribute(str("id"));
    entry.call_id = dialog.get_attribute(str("call-id"));
    entry.local_tag = dialog.get_attribute(str("local-tag"));
    entry.remote_tag = dialog.get_attribute(str("remote-tag"));
    entry.direction = dialog.get_attribute(str("direction"));
    entry.notifier_tag = notifier_tag;
    dialog.get_values(str("state"), entry.state);
    entry.state = entry.state.strip_whitespace(str::lws);
    const xml_element remote = child(dialog, "remote");
    const xml_element local = child(dialog, "local");
    entry.remote_target = child(remote, "target").get_attribute(str("uri"));
    // This has to run before the remote identity is built, since the target is the fallback URI
    // there.
    if (entry.remote_target.is_empty()) {
        entry.remote_target = dialog.get_attribute(str("remote-uri"));
        if (!entry.remote_target.is_empty()) debug_log(5, "Dialog: Received dialog information in old format\n");
    }
    entry.remote_identity = identity_text(remote, entry.remote_target);
    entry.local_identity = identity_text(local, dialog.get_attribute(str("local-uri")));
    return entry;
}

// Entries are matched by id alone, and a newer one replaces the old one whole. A terminated dialog
// that is already known is erased here; an unknown one is appended, so summarize_dialogs sees it
// once and then drops it.
void merge_entry(dialog_document& document, const dialog_entry& entry) {
    for (auto it = document.entries.begin(); it != document.entries.end(); ++it) {
        if (it->id != entry.id) continue;
        if (entry.state == "terminated")
            document.entries.erase(it);
        else
            *it = entry;
        return;
    }
    // Tested only after the search, so a full document still takes updates and removals of the
    // dialogs it holds.
    if (document.entries.size() >= max_dialog_entries) {
        static log_throttle dropped;
        dropped.write(3, "Dialog: too many dialogs in one document, one dropped\n");
        return;
    }
    document.entries.push_back(entry);
}

// Values that go into a header line of our INVITE must not end it.
bool fits_header(const str& text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and make UTF-8 names fail. CR, LF and also tab are refused.
    for (int i = 0; i < text.length(); i++)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) return false;
    return true;
}

}  // namespace

// Returns 1 when the body was merged, 0 when it is not dialog-info or is outdated; in both of the
// latter cases the entries stay as they were.
int merge_dialog_info(dialog_document& document, const str& body, const str& notifier_tag) {
    const xml_element root(body, true);
    if (!(root.name() == "dialog-info")) return 0;
    const str version_text = root.get_attribute(str("version")).strip_whitespace(str::lws);
    // A missing, non-numeric or overflowing version skips the order check: the body is merged and
    // the stored version stays.
    if (version_text.is_number() && !version_text.value_overflows()) {
        const int version = version_text.value();
        // Versions are compared only within one notifier tag. With version 7 stored for tag A, a 7
        // or 6 from A is ignored, while a 0 from tag B is accepted and becomes the new reference.
        if (notifier_tag == document.version_tag && version <= document.version) {
            debug_log(5, "Dialog: outdated dialog information (version %d) ignored\n", version);
            return 0;
        }
        document.version = version;
        document.version_tag = notifier_tag;
    }
    if (root.get_attribute(str("state")) == "full") {
        // A full document replaces only what the same notifier reported; entries from other tags
        // stay.
        for (auto it = document.entries.begin(); it != document.entries.end();) {
            if (it->notifier_tag == notifier_tag)
                it = document.entries.erase(it);
            else
                ++it;
        }
        debug_log(8, "Received full dialog information\n");
    } else {
        debug_log(8, "Received partial dialog information\n");
    }
    for_each_child(root, [&](const xml_element& element) {
        if (element.name() == "dialog") merge_entry(document, read_entry(element, notifier_tag));
        return true;
    });
    return 1;
}

// Walks the entries in list order and also changes the document, since terminated entries leave it
// here. An early incoming dialog alone gives count 1 and "ringing"; a confirmed incoming one after
// it sets the count to 0, takes over the chosen identities and turns the state to "talking".
dialog_summary summarize_dialogs(dialog_document& document, const str& own_uri, bool has_purpose) {
    dialog_summary summary;
    for (auto it = document.entries.begin(); it != document.entries.end();) {
        const dialog_entry& e = *it;
        // A dialog without direction counts as incoming for pick-up, yet below it makes the state
        // "talking" rather than "ringing".
        const bool towards_us = e.direction == "recipient" || e.direction.is_empty();
        if ((e.state == "proceeding" || e.state == "early") && towards_us && !(e.remote_target == own_uri)) {
            summary.pickup_count++;
            summary.chosen_local = e.local_identity;
            summary.chosen_remote = e.remote_identity;
        } else if ((e.state == "confirmed" || e.state == "terminated") && towards_us) {
            summary.pickup_count = 0;
            summary.chosen_local = e.local_identity;
            summary.chosen_remote = e.remote_identity;
        }
        // With a purpose in the event, the watched party's dialogs with this phone itself do not
        // affect its state.
        if (has_purpose && e.remote_target == own_uri) {
            str uri(own_uri);
            debug_log(8, "Skipping dialog state for %s\n", uri.c_str());
        } else if ((e.state == "trying" || e.state == "proceeding" || e.state == "early") && summary.state == "idle") {
            summary.state = (e.direction == "initiator" || e.direction.is_empty()) ? "talking" : "ringing";
        } else if (e.state == "confirmed") {
            summary.state = "talking";
        }
        // Erasing comes last because e refers to the entry.
        if (e.state == "terminated")
            it = document.entries.erase(it);
        else
            ++it;
    }
    return summary;
}

void sip::subscribe_dialog(const str& key, const sip_address& target, const str& purpose) {
    const str event = event_text(purpose);
    // A second request for the same event and key does nothing.
    for (const subscription& s : subscriptions)
        if (s.event == event && s.key == key) return;
    subscription* record = add_subscription(target, key, event, str(dialog_info_type), outgoing_line());
    if (record) send_subscribe(*record, 3600);
}

void sip::unsubscribe_dialog(const str& key, const str& purpose) {
    const str event = event_text(purpose);
    for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it) {
        if (it->event != event || it->key != key) continue;
        end_subscription(it, 1);
        return;
    }
}

void sip::dialog_info_parse(const str& call_id, const str& from_tag, const sip_address&, const str& body) {
    auto record = subscriptions.begin();
    while (record != subscriptions.end() && record->call_id != call_id) ++record;
    if (record == subscriptions.end()) {
        debug_log(8, "Received unsolicited NOTIFY for dialog state\n");
        return;
    }
    auto document = dialog_states.begin();
    while (document != dialog_states.end() && document->call_id != call_id) ++document;
    if (document == dialog_states.end()) {
        // One document per subscription, and subscriptions are bounded.
        if (dialog_states.size() >= max_dialog_documents) dialog_states.pop_back();
        dialog_document fresh;
        fresh.call_id = call_id;
        fresh.key = record->key;
        document = dialog_states.push_front(fresh);
    }
    const str key = document->key;
    if (key.is_empty()) return;
    merge_dialog_info(*document, body, from_tag);
    const str event = record->event;
    const str own_uri = identity_uri(*this, static_cast<unsigned>(record->line), 0).uri;
    // The event "dialog;purpose=call-completion" has a rest after the semicolon; plain "dialog"
    // has none.
    const bool has_purpose = !event.get_rest(1, ';').is_empty();
    const dialog_summary summary = summarize_dialogs(*document, own_uri, has_purpose);
    const str purpose = event.get_field(1, ';').get_rest(1, '=').strip_whitespace(str::lws);
    emit(str("DIALOG"), str("STATE"), key, summary.state);
    // Call completion needs only the state, so no pick-up offer follows.
    if (purpose == "call-completion") return;
    if (summary.state == "ringing" ||
        (!summary.chosen_remote.is_empty() && !summary.chosen_local.is_empty()))
        emit(str("PICKUP"), str(summary.pickup_count, 0), summary.chosen_remote, summary.chosen_local, key);
}

// Uses the first document with that key and, in it, the first early or confirmed dialog explicitly
// marked as incoming; without one nothing is dialled.
void sip::pickup(const str& name, const str& entity) {
    for (const dialog_document& document : dialog_states) {
        if (document.key != entity) continue;
        for (const dialog_entry& e : document.entries) {
            if (!(e.state == "early" || e.state == "confirmed") || !(e.direction == "recipient")) continue;
            if (!fits_header(e.call_id) || !fits_header(e.remote_tag) || !fits_header(e.local_tag) ||
                !fits_header(e.remote_identity)) {
                debug_log(2, "Pick-up refused: the dialog information holds control characters\n");
                return;
            }
            str replaces = e.call_id;
            // The new call goes to the watched party's remote side, for which that party's remote
            // tag is its own. Hence the remote tag becomes to-tag and the local tag from-tag.
            if (!e.remote_tag.is_empty()) replaces += str(";to-tag=") + e.remote_tag;
            if (!e.local_tag.is_empty()) replaces += str(";from-tag=") + e.local_tag;
            emit(str("CALLERID"), name, e.remote_identity);
            emit(str("DIAL3"), name, e.remote_identity, str(), str("Replaces: ") + replaces + "\r\n");
            return;
        }
        return;
    }
}
