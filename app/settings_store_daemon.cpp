// The settings store's side of the daemon's flash: the requests that keep,
// remove and reset settings there, and what the phone does with the
// daemon's answers to them.
#include "app/lpcp_request.h"
#include "app/settings_store.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

namespace {

// The settings the phone itself acts on at once when a key sets them (the
// microphone, do-not-disturb, forwarding, the headset, the volumes): a
// refusal to keep one in the daemon's flash does not undo the key. What
// acts only through the daemon (the address, DHCP, the network) goes back
// to the value the daemon keeps, which is the one in use.
bool acts_at_once(const str& name) {
    static const char* const names[] = {
        "mute",           "dnd_mode",        "redirect_settings", "redirect_number", "redirect_busy_number",
        "redirect_event", "redirect_time",   "headset_device",    "vol_speaker",     "vol_handset",
        "vol_headset",    "vol_handset_mic", "vol_headset_mic",   "vol_external",    "vol_ringer",
    };
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

}  // namespace

void settings_store::file_request(const lpcp_request& request, settings_request_kind kind, const str& name,
                                  const str& value, const str& former, bool restoring) {
    settings_request r;
    r.cseq = request.number();
    r.kind = kind;
    r.name = name;
    r.value = value;
    r.former = former;
    r.writer = current_writer;
    r.restoring = restoring;
    answers.file(r, clock_now_ms());
}

void settings_store::store(const str& name, const str& value, const str& former) {
    // After a refused change that goes on acting, or a change that was not
    // sent, the daemon keeps another value than the phone's: that one is
    // what a refusal goes back to, and a change back to it has nothing to
    // store. While an earlier change of the setting waits for the daemon's
    // answer, the daemon may yet take it: the change is stored whatever its
    // value, and a refusal of it goes back to the earlier change's value
    // (or, when that is refused too, to what the daemon keeps, handed on by
    // settings_answers::take).
    str kept = former;
    const settings_request* waiting = answers.last_waiting_for(name);
    if (waiting) {
        if (waiting->kind == settings_request_kind::store) kept = waiting->value;
    } else if (const str* daemon = kept_by_daemon(name)) {
        kept = *daemon;
    }
    if (!waiting && kept.compare_sensitiv(value) && !former.compare_sensitiv(value)) {
        forget_kept(name);
        return;
    }
    // What an observer writes to the setting whose refused change is put
    // back is not stored: were that refused too, its own put-back would call
    // the observer again, without end. The daemon keeps its value meanwhile;
    // the next change of the setting is stored. Other settings an observer
    // derives from it (the time zone's offset) are stored as usual.
    if (!putting_back.is_empty() && putting_back.compare_sensitiv(name)) {
        str n(name);
        debug_log(2, "settings: %s changed while a refused change was put back; not stored\n", n.c_str());
        remember_kept(name, kept);
        return;
    }
    lpcp_request request("SETTINGS STORE");
    request.header("Name", name).body(value);
    if (request.send()) file_request(request, settings_request_kind::store, name, value, kept, false);
}

const str* settings_store::kept_by_daemon(const str& name) const {
    for (const auto& entry : daemon_keeps)
        if (entry.first.compare_sensitiv(name)) return &entry.second;
    return nullptr;
}

void settings_store::remember_kept(const str& name, const str& kept) {
    if (!kept_by_daemon(name)) daemon_keeps.emplace_back(name, kept);
}

void settings_store::forget_kept(const str& name) {
    for (auto it = daemon_keeps.begin(); it != daemon_keeps.end(); ++it) {
        if (it->first.compare_sensitiv(name)) {
            daemon_keeps.erase(it);
            return;
        }
    }
}

void settings_store::remove(const str& name) {
    lpcp_request request("SETTINGS DEL");
    request.header("Name", name);
    if (request.send()) file_request(request, settings_request_kind::remove, name, str(), str(), false);
}

void settings_store::reset_in_daemon() {
    lpcp_request request("SETTINGS RESET");
    if (request.send()) file_request(request, settings_request_kind::reset, str(), str(), str(), false);
}

void settings_store::reset() {
    reset_in_daemon();
    load_defaults(str());
}

bool settings_store::holds(const settings_request& refused) const {
    const int id = find(refused.name);
    if (id < scalar_count) return scalars[id].value.compare_sensitiv(refused.value);
    int array_id = 0, index = 0;
    if (!find_element(refused.name, array_id, index)) return false;
    const setting_element* e = arrays[array_id].element(index);
    return e && e->value.compare_sensitiv(refused.value);
}

bool settings_store::put_back(const settings_request& refused) {
    // Only the refused value is replaced: a value that something else wrote
    // since (the daemon's own report of the setting) stays.
    if (!holds(refused)) return false;
    // The phone and the daemon agree again, until an observer that hears of
    // the value put back writes another (store(), while putting_back).
    forget_kept(refused.name);
    putting_back = refused.name;
    const int id = find(refused.name);
    if (id < scalar_count) {
        setting& s = scalars[id];
        s.value = refused.former;
        s.changed = 1;
        notify(id, refused.former);
    } else {
        int array_id = 0, index = 0;
        find_element(refused.name, array_id, index);  // holds() found it
        setting_element* e = arrays[array_id].element(index);
        e->value = refused.former;
        e->changed = 1;
        notify_indexed(array_id, index, refused.former);
    }
    putting_back = str();
    return true;
}

settings_answer settings_store::take_answer(const str& message) {
    // Most answers are to other requests: nothing to look for while no
    // settings request waits.
    if (answers.waiting() == 0) return settings_answer();
    const str cseq = utils::get_head(message).get_record_content(str("CSeq"), ':', str::lws);
    settings_answer answer = answers.take(cseq, message.get_line(0, false), clock_now_ms());
    const settings_request& r = answer.request;
    if (!answer.refused()) {
        // The daemon keeps what it took: the phone and it agree again.
        if (answer.matched && !r.restoring) {
            if (r.kind == settings_request_kind::reset) daemon_keeps.clear();
            else forget_kept(r.name);
        }
        return answer;
    }
    str name(r.name);
    const char* reason = settings_refusal_reason(answer.status);
    if (r.restoring) {
        debug_log(2, "settings: the daemon did not take back the former value of %s either (%d, %s)\n",
                  name.c_str(), answer.status, reason);
        return answer;
    }
    switch (r.kind) {
        case settings_request_kind::reset:
            debug_log(2, "settings: the daemon did not reset its settings (%d, %s); they may come back after a "
                      "restart\n", answer.status, reason);
            return answer;
        case settings_request_kind::remove:
            debug_log(2, "settings: the daemon did not remove %s (%d, %s)\n", name.c_str(), answer.status, reason);
            return answer;
        case settings_request_kind::store:
            break;
    }
    if (answer.superseded) {
        debug_log(2, "settings: the daemon did not keep %s (%d, %s); a later change of it waits for its answer\n",
                  name.c_str(), answer.status, reason);
        return answer;
    }
    // What a key set on a setting the phone acts on itself acts as the user
    // set it until a restart: a refusal never undoes such a key (a
    // microphone muted stays muted), and the value the daemon keeps is
    // remembered beside it. Any other change goes back to the value kept.
    bool restore_daemon = false;
    if (r.writer == settings_writer::keys && acts_at_once(r.name)) {
        debug_log(2, "settings: the daemon did not keep %s (%d, %s); the phone keeps it until a restart\n",
                  name.c_str(), answer.status, reason);
        answer.kept_acting = true;
        restore_daemon = holds(r);
        if (restore_daemon) remember_kept(r.name, r.former);
    } else {
        debug_log(2, "settings: the daemon did not keep %s (%d, %s); the phone goes back to the value kept\n",
                  name.c_str(), answer.status, reason);
        restore_daemon = put_back(r);
    }
    // A daemon that could not write its flash holds the refused value in
    // memory, where a later rewrite of its log would make it last: it is
    // sent the kept value again.
    if (restore_daemon && answer.status == 503) {
        lpcp_request request("SETTINGS STORE");
        request.header("Name", r.name).body(r.former);
        if (request.send()) file_request(request, settings_request_kind::store, r.name, r.former, r.former, true);
    }
    return answer;
}
