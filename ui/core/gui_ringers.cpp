// Ringers: which sound a ringing call plays (by the caller's phone-book
// group, the called identity, a distinctive ring or a sound file the
// caller's Alert-Info names), the fetch of ringer sounds with a cache of the
// last five, and the daemon's ringer file.
#include "app/lpcp_request.h"
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"
#include "ui/core/wave_reader.h"
#include "ui/screens/ringer_table.h"

namespace {

const char silent_program[] = "PLAY 0 0 0\n";

// The ring sound setting of a phone-book group; -1 for a group without.
int group_ring_setting(const str& contact_type) {
    if (contact_type == "friends") return setting_id::friends_ring_sound;
    if (contact_type == "family") return setting_id::family_ring_sound;
    if (contact_type == "colleagues") return setting_id::colleagues_ring_sound;
    if (contact_type == "vip") return setting_id::vip_ring_sound;
    // The negative result makes choose_ringer leave the sound empty, which ends in the default
    // ringer.
    return -1;
}

}  // namespace

// Only kind 4 looks at the caller's Alert-Info, and only when a host is stored and the user allows
// its playback. In the other cases the choice falls to choose_ringer.
void gui_object::send_ringer(int kind) {
    if (kind == 4) {
        if (!alert_info_host.is_empty() && is_true(get_setting(setting_id::alert_info_playback))) {
            // The loopback address is a marker set by on_alert_info, not a place to fetch from:
            // "Bellcore-dr3" arrives here as file "/Bellcore-dr3", and dropping the first
            // character gives the name play_bellcore looks up.
            if (alert_info_host.substr(0, 9) == "127.0.0.1") {
                if (alert_info_file.substr(0, 9) == "/Bellcore") {
                    debug_log(2, "gui_object::synthesizer: Playing Broadsoft melody\n");
                    play_bellcore(alert_info_file.substr(1, -1));
                } else {
                    debug_log(2, "gui_object::synthesizer: Bellcore melody not found, playing default ringer\n");
                    choose_ringer();
                }
            } else {
                // A fetched Alert-Info sound gets 3 seconds before the default ringer takes over;
                // a custom melody gets 10.
                play_ringer_url(str(), alert_info_host, alert_info_file, 3000);
            }
            return;
        }
        debug_log(2, "gui_object::synthesizer: Alert Info not set\n");
    }
    // Program 0 plays the daemon's ringer file, which may still hold a sound fetched for an
    // earlier call, so the built-in sound is put back before the default ringer uses it.
    if (default_ringer.compare_sensitiv(ringer_program(0))) store_ringer(str());
    choose_ringer();
}

// Picks by the call in state 3, the ringing one. Without such a call, or with a ring source other
// than the two known words, the default ringer plays.
void gui_object::choose_ringer() {
    const str source = get_setting(setting_id::ring_source);
    const list_gui_call::iterator call = find_call(3);
    if (call == calls.end() || (source != "source" && source != "destination")) {
        send_synth(default_ringer);
        return;
    }
    str sound;
    str custom_url;
    if (source == "source") {
        const str address = address_text(call->remote);
        const str user = address_user(call->remote);
        const phonebook_entry* entry = nullptr;
        // The number may be stored as the full address or as the user part alone; the first entry
        // that matches decides, even if its group has no ring of its own.
        for (const phonebook_entry& e : tbook_records)
            if (e.number == address || e.number == user) {
                entry = &e;
                break;
            }
        if (entry) {
            const int setting = group_ring_setting(entry->contact_type);
            if (setting >= 0) sound = get_setting(setting);
        }
        custom_url = get_setting(setting_id::custom_melody_url);
    } else {
        // Settings count identities from 1 while the call counts from 0: identity 0 reads entry 1.
        const int index = call->identity + 1;
        sound = get_indexed_setting(setting_id::user_ringer, index);
        custom_url = get_indexed_setting(setting_id::user_custom, index);
    }
    if (sound == "Silent") {
        send_synth(str(silent_program));
        return;
    }
    // No program is sent here unless the sound is cached: the ring starts when ringer_downloaded
    // or ringer_wait_expired runs, at the latest after 10 seconds.
    if (sound == "Custom" && !custom_url.is_empty()) {
        play_ringer_url(custom_url, str(), str(), 10000);
        return;
    }
    // An empty sound, a custom sound without URL and a name without a row
    // all ring with the default ringer, so that a ringing call is heard.
    const int row = ringer_row(sound);
    send_synth(row >= 0 ? ringer_program(row) : default_ringer);
}

void gui_object::play_bellcore(const str& name) {
    for (int row = 0; row < bellcore_count(); row++)
        if (name == bellcore_name(row)) {
            send_synth(bellcore_program(row));
            return;
        }
    // A distinctive ring we do not have: the ring the call would get
    // without one, rather than the program that happened to play last.
    choose_ringer();
}

// Takes the source either as host and path, fetched without TLS, or as a URL. A cached sound plays
// at once; otherwise a download and a timer are started, and whichever ends first chooses the
// ring.
void gui_object::play_ringer_url(const str& url, const str& host, const str& path, int wait_ms) {
    int tls = 0;
    if (!host.is_empty() && !path.is_empty()) {
        ringer_url_host = host;
        ringer_url_path = path;
    } else {
        if (url.is_empty()) return;
        webclient::split_url(url, ringer_url_host, ringer_url_path);
        tls = url.substr(0, 5).compare_sensitiv("https") ? 1 : 0;
    }
    // Must follow the assignments above, because the search compares with ringer_url_host and
    // ringer_url_path.
    const str cached = find_cached_ringer();
    if (!cached.is_empty()) {
        // The file is stored before the program is sent, since program 0 plays what the file
        // holds.
        store_ringer(cached);
        send_synth(ringer_program(0));
        return;
    }
    phone* p = current_phone_or_null();
    if (!p || ringer_url_host.is_empty()) {
        send_synth(default_ringer);
        return;
    }
    p->web_client.get(ringer_url_host, ringer_url_path, str("GET"), str(), str("Accept: */*\r\n"),
                      &gui_object::ringer_downloaded, this, tls, max_ringer_download);
    ringer_url_timer.call<gui_object, &gui_object::ringer_wait_expired>(wait_ms, this);
    ringer_url_pending = 1;
}

// Static callback of the web client; the context is the gui_object passed to get(). A good answer
// is cached even when it comes too late to ring.
void gui_object::ringer_downloaded(void* context, const str& host, const str& path, int status, const str& body) {
    gui_object& gui = *static_cast<gui_object*>(context);
    if (status >= 200 && status <= 299 && !body.is_empty()) {
        // Runs from the last entry down so that each one is copied before it is overwritten; the
        // oldest drops out and slot 0 becomes free.
        for (int i = ringer_cache_size - 1; i > 0; i--) gui.ringer_cache[i] = gui.ringer_cache[i - 1];
        gui.ringer_cache[0] = ringer_cache_entry{host, path, wav_samples(body)};
        if (gui.ringer_cache[0].sound.is_empty()) {
            str h(host), p(path);
            debug_log(2, "Ringer: %s%s is no usable WAVE sound\n", h.c_str(), p.c_str());
        }
    }
    // A late answer, or one arriving when the synthesizer no longer plays kind 4 or 5, must not
    // start a ring.
    if (!gui.ringer_url_pending || (gui.synth_kind != 4 && gui.synth_kind != 5)) return;
    gui.ringer_url_pending = 0;
    gui.ringer_url_timer.clear();
    // Asking the cache instead of using the body covers failures too: a bad status added nothing,
    // and an unusable sound is stored empty, which the search skips. Both lead to the default
    // ringer.
    const str sound = gui.find_cached_ringer();
    if (!sound.is_empty()) {
        gui.store_ringer(sound);
        gui.send_synth(ringer_program(0));
    } else {
        gui.store_ringer(str());
        gui.send_synth(gui.default_ringer);
    }
}

// Clearing the flag first makes a download that finishes later fill the cache only, without
// changing the ring under way.
void gui_object::ringer_wait_expired() {
    ringer_url_pending = 0;
    if (synth_kind != 4 && synth_kind != 5) return;
    store_ringer(str());
    send_synth(default_ringer);
}

str gui_object::find_cached_ringer() const {
    for (const ringer_cache_entry& e : ringer_cache) {
        if (e.sound.is_empty()) continue;
        if ((e.host == alert_info_host && e.path == alert_info_file) ||
            (e.host == ringer_url_host && e.path == ringer_url_path))
            return e.sound;
    }
    return str();
}

// An empty sound stands for the built-in one, so callers restore the normal file with
// store_ringer(str()). The old file is deleted before the new one is stored under the same name.
void gui_object::store_ringer(const str& sound) {
    const str bytes = sound.is_empty() ? builtin_ringer_sound() : sound;
    lpcp_request("FILE DELETE").header("Name", str("RINGER")).body(str()).send();
    lpcp_request("FILE STORE").header("Name", str("RINGER")).body(bytes).send();
}

void gui_object::delete_ringer(const str& name) {
    lpcp_request("FILE DELETE").header("Name", name.is_empty() ? str("RINGER") : name).send();
}
