// The settings store of a phone: lookup, writes with permissions and
// observers, storage in the daemon, defaults, the dump and the migration of
// obsolete names.
#include "app/settings_store.h"

#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/debug_log.h"
#include "ui/core/gui_object.h"
#include "web/html_encode.h"

namespace {

bool flag_in(const str& flags, char letter) {
    for (int i = 0; i < flags.length(); i++)
        if (flags[i] == letter) return true;
    return false;
}

// A group is selected when its word occurs in the groups text.
bool group_selected(const str& groups, const char* word) { return groups.find(str(word)) >= 0; }

// The element index named by the trailing digits of a setting name: false
// when there are none (a bare base name such as "fkey" names no element) or
// when the number does not fit an int, so that it cannot wrap into range.
bool element_index(const str& index_text, int& index) {
    if (index_text.is_empty() || index_text.value_overflows()) return false;
    // Whether the index lies in the array's range is not decided here; setting_array::element()
    // gives null for one that does not, and the callers test for that.
    index = index_text.value();
    return true;
}

bool starts_with(const str& text, const char* prefix) {
    const str p(prefix);
    return text.substr(0, p.length()) == p;
}

void call_observers(const list_setting_observer& observers, int id, const str& value) {
    // Observers may register further observers or write settings; walk a copy
    // so that the list can change underneath.
    const list_setting_observer copy(observers);
    // An observer registered during the walk goes into the setting's own list, not into the copy,
    // and is first called at the next notification.
    for (const setting_observer& o : copy)
        if (o.callback) o.callback(id, value, o.context, o.argument);
}

void call_element_observers(const list_setting_observer& observers, int id, int index, const str& value) {
    const list_setting_observer copy(observers);
    for (const setting_observer& o : copy)
        if (o.element_callback) o.element_callback(id, index, value, o.context, o.argument);
}

}  // namespace

// Every other text counts as false, the empty one included.
bool is_true(const str& text) { return text == "true" || text == "on" || text == "yes"; }

str on_off(bool value) { return str(value ? "on" : "off"); }

// The number in a text of digits, at most cap; -1 when the text is empty or holds anything but
// digits. With cap 86400, "30" gives 30 and "90000" gives 86400.
int capped_digits_value(const str& text, int cap) {
    if (text.is_empty()) return -1;
    // Digits past the cap no longer count, so that no length overflows.
    long long value = 0;
    for (int i = 0; i < text.length(); i++) {
        if (text[i] < '0' || text[i] > '9') return -1;
        // Once value exceeds cap it stays as it is, so it gets no larger than 10 * cap + 9. The
        // loop still runs on to the end, so that a letter behind a long number is found and gives
        // -1.
        if (value <= cap) value = value * 10 + (text[i] - '0');
    }
    return value > cap ? cap : static_cast<int>(value);
}

int ringing_time_ms(const str& seconds) {
    // The cap is one more than the largest time accepted, so every larger number becomes 86400 and
    // fails the range check. "30" gives 30000 ms; "0", "86400", "abc" and the empty text give the
    // default of 60000.
    const int value = capped_digits_value(seconds, 86400);
    return value >= 1 && value <= 86399 ? value * 1000 : 60000;
}

// ---- construction ----------------------------------------------------------

settings_store::settings_store() {
    // Only the arrays are set up here. The scalars' names and the names and values of the elements
    // come with load_defaults(), which has to run with empty groups before a setting can be found
    // by its name.
    for (int id = 0; id < indexed_count; id++) {
        const indexed_setting_row& row = indexed_setting_table[id];
        setting_array& a = arrays[id];
        a.first = row.first;
        a.end = row.end;
        a.base_name = str(row.base_name);
        a.store = row.store ? 1 : 0;
        // Place k holds element first + k, hence end - first places.
        a.elements.reset(new setting_element[static_cast<size_t>(row.end - row.first)]);
    }
}

settings_store::settings_store(const settings_store& other) : notify_enabled(other.notify_enabled) {
    for (int id = 0; id < scalar_count; id++) scalars[id] = other.scalars[id];
    for (int id = 0; id < indexed_count; id++) {
        const setting_array& from = other.arrays[id];
        setting_array& a = arrays[id];
        a.first = from.first;
        a.end = from.end;
        a.base_name = from.base_name;
        a.store = from.store;
        const int n = from.end - from.first;
        // Each store owns its elements, so the copy allocates its own and takes them over one by
        // one; a write to one store leaves the other as it was.
        a.elements.reset(new setting_element[static_cast<size_t>(n)]);
        for (int k = 0; k < n; k++) a.elements[k] = from.elements[k];
    }
}

// ---- lookup ----------------------------------------------------------------

int settings_store::find(const str& name) const {
    // Scalars get their names from load_defaults(); before that, an empty name could match the
    // first one. The result scalar_count means "not found".
    if (name.is_empty()) return scalar_count;
    for (int id = 0; id < scalar_count; id++)
        if (scalars[id].name == name) return id;
    return scalar_count;
}

int settings_store::find_array(const str& base_name) const {
    for (int id = 0; id < indexed_count; id++)
        if (arrays[id].base_name == base_name) return id;
    return indexed_count;
}

void settings_store::split_name(const str& name, str& base_name, str& index_text) {
    // Cuts before the trailing digits: "user_name3" becomes "user_name" and "3", "tn_99" becomes
    // "tn_" and "99". Without trailing digits the index text is empty.
    int n = name.length();
    while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9') n--;
    base_name = name.substr(0, n);
    index_text = name.substr(n, -1);
}

str settings_store::get_indexed(int id, int index) const {
    const setting_element* e = arrays[id].element(index);
    return e ? e->value : str();
}

str settings_store::element_name(int id, int index) const {
    const setting_element* e = arrays[id].element(index);
    return e ? e->name : str();
}

// True means that the base name is known and an index could be read, not that the element exists:
// the index may still lie outside the array. On false, index may not have been set.
bool settings_store::find_element(const str& name, int& array_id, int& index) const {
    str base, index_text;
    split_name(name, base, index_text);
    array_id = find_array(base);
    return array_id < indexed_count && element_index(index_text, index);
}

str settings_store::get_by_name(const str& name) const {
    // Scalars are tried first, here and in both writers by name, so a scalar whose name ends in
    // digits is not taken for an array element.
    const int id = find(name);
    if (id < scalar_count) return scalars[id].value;
    int array_id = 0, index = 0;
    if (find_element(name, array_id, index)) return get_indexed(array_id, index);
    str n(name);
    debug_log(5, "Parameter %s not found\n", n.c_str());
    return str();
}

bool settings_store::is_indexed_writable(int id, int index) const {
    const setting_element* e = arrays[id].element(index);
    return e && e->writable;
}

bool settings_store::is_indexed_default(int id, int index) const {
    const setting_element* e = arrays[id].element(index);
    return e && e->is_default;
}

// ---- writes ----------------------------------------------------------------

bool settings_store::hides_value(const str& name) {
    // The prefixes cover all elements of an array, such as user_pass3. Both the refusal log and
    // the dump rely on this list, so a new setting that holds a secret has to be added here.
    return starts_with(name, "auth_pass") || starts_with(name, "http_pass") || starts_with(name, "auth_tmp_pass") ||
           starts_with(name, "user_pass") || starts_with(name, "user_hash") || name == "admin_mode_login" ||
           name == "admin_mode_password" || name == "admin_mode_password_confirm" ||
           name == "webserver_cert";  // holds the HTTPS private key
}

namespace {
// The refusal line never shows the value of a password-like setting.
void log_refusal(const str& value, const str& name, bool hide) {
    str v = hide ? str("(hidden)") : value;
    str n(name);
    debug_log(2, "Writing value %s to parameter %s is not permitted\n", v.c_str(), n.c_str());
}
}  // namespace

void settings_store::set(int id, const str& value, bool force) {
    setting& s = scalars[id];
    if (!force && !s.writable) {
        log_refusal(value, s.name, hides_value(s.name));
        return;
    }
    // An unchanged value is neither stored nor notified, and a default stays marked as one. The
    // confirmation is exempt because its observer compares it with the password: if the password
    // went from "a" to "b" and "a" is confirmed again, the observer must still run to bring "a"
    // back.
    if (s.value.compare_sensitiv(value) && id != setting_id::admin_mode_password_confirm) return;
    const str former = s.value;
    s.value = value;
    // A login attempt carries the administrator password, and the temporary
    // log-on a password typed at the phone: neither goes to the daemon's
    // flash, which keeps the value before it. Clearing it again stores
    // nothing then, and a refusal of a later store goes back to that value,
    // never to the typed one.
    const bool secret_login =
        (id == setting_id::admin_mode_login || id == setting_id::auth_tmp_pass) && !value.is_empty();
    if (s.store && secret_login) remember_kept(s.name, former);
    // Storing comes before notify(), so a write that an observer makes in response is stored after
    // the one that caused it.
    if (s.store && !secret_login) store(s.name, value, former);
    s.is_default = 0;
    // Marks a notification as due. notify() clears the mark, but while notifications are off it
    // stays set, and enable_notify() catches up on it.
    s.changed = 1;
    notify(id, value);
}

void settings_store::set_indexed(int id, int index, const str& value, bool force) {
    setting_array& a = arrays[id];
    setting_element* e = a.element(index);
    // This is the range check for indexed writes: callers may pass any index, and a wrong one is
    // logged and changes nothing.
    if (!e) {
        str base(a.base_name);
        debug_log(2, "Illegal Index %d into %s\n", index, base.c_str());
        return;
    }
    if (!force && !e->writable) {
        log_refusal(value, e->name, hides_value(e->name));
        return;
    }
    if (e->value.compare_sensitiv(value)) return;
    const str former = e->value;
    e->value = value;
    if (a.store) store(e->name, value, former);
    e->is_default = 0;
    e->changed = 1;
    notify_indexed(id, index, value);
}

void settings_store::set_int(int id, int number, bool force) { set(id, str(number, 0), force); }

// Writes "on" or "off", although is_true() accepts more words. Setting true where "yes" stands is
// therefore a change that is stored and notified.
void settings_store::set_bool(int id, bool value, bool force) { set(id, on_off(value), force); }

void settings_store::apply_flags(int& readable, int& writable, const str& flags) {
    // A letter that is missing takes the permission away: "R" makes the setting read-only, and
    // empty flags clear both.
    readable = flag_in(flags, 'R') ? 1 : 0;
    writable = flag_in(flags, 'W') ? 1 : 0;
}

void settings_store::set_with_flags(int id, const str& value, const str& flags) {
    setting& s = scalars[id];
    // The flags are applied first, as set() returns early for an unchanged value. The write is
    // then forced, so that one call can both deliver a value and make it read-only.
    apply_flags(s.readable, s.writable, flags);
    set(id, value, true);
}

void settings_store::set_indexed_with_flags(int id, int index, const str& value, const str& flags) {
    setting_element* e = arrays[id].element(index);
    if (!e) return;
    apply_flags(e->readable, e->writable, flags);
    set_indexed(id, index, value, true);
}

// Writes by name with new flags. A name that is neither a scalar nor an array with an index is
// only logged at level 5, and the value is dropped; it is not kept for migrate().
void settings_store::set_by_name(const str& name, const str& value, const str& flags) {
    const int id = find(name);
    if (id < scalar_count) {
        set_with_flags(id, value, flags);
        return;
    }
    int array_id = 0, index = 0;
    if (find_element(name, array_id, index)) {
        set_indexed_with_flags(array_id, index, value, flags);
        return;
    }
    str n(name);
    debug_log(5, "Cannot store parameter with name %s\n", n.c_str());
}

// Takes over a value that the daemon sent. It is not passed to store(), as that would send it
// straight back. There is no check for permission or for an equal value either, so observers run
// even when nothing changed.
void settings_store::set_from_lpcp(const str& name, const str& permission, const str& value) {
    const int id = find(name);
    if (id < scalar_count) {
        setting& s = scalars[id];
        s.value = value;
        apply_flags(s.readable, s.writable, permission);
        s.is_default = 0;
        s.changed = 1;
        notify(id, value);
        return;
    }
    int array_id = 0, index = 0;
    if (find_element(name, array_id, index)) {
        // A known base name with an index outside the array falls through and is kept as unknown,
        // like a name that no table has.
        if (setting_element* e = arrays[array_id].element(index)) {
            e->value = value;
            apply_flags(e->readable, e->writable, permission);
            e->is_default = 0;
            e->changed = 1;
            notify_indexed(array_id, index, value);
            return;
        }
    }
    // Kept for migrate(), which looks here for obsolete names whose values have a new place.
    unknown_settings.push_back(unknown_setting{name, value});
    str n(name);
    debug_log(8, "Cannot access setting %s\n", n.c_str());
}

// ---- observers and notification ------------------------------------------------

void settings_store::add_observer(int id, void (*callback)(int, const str&, void*, void*), void* context,
                                  void* argument) {
    // Registering does not call the observer. One that needs the present value has to be called by
    // its owner, as phone::start() does.
    setting_observer o;
    o.callback = callback;
    o.context = context;
    o.argument = argument;
    scalars[id].observers.push_back(o);
}

void settings_store::add_array_observer(int id, void (*callback)(int, int, const str&, void*, void*),
                                        void* context, void* argument) {
    setting_observer o;
    o.element_callback = callback;
    o.context = context;
    o.argument = argument;
    setting_array& a = arrays[id];
    // Each element has its own list, so the observer is entered once per element and learns from
    // the index which one changed.
    for (int k = 0; k < a.end - a.first; k++) a.elements[k].observers.push_back(o);
}

void settings_store::notify(int id, const str& value) {
    if (!notify_enabled) return;
    // Cleared before the observers run, so that a mark set by a write they make is not wiped out
    // afterwards.
    scalars[id].changed = 0;
    call_observers(scalars[id].observers, id, value);
}

void settings_store::notify_indexed(int id, int index, const str& value) {
    if (!notify_enabled) return;
    setting_element* e = arrays[id].element(index);
    if (!e) return;
    e->changed = 0;
    call_element_observers(e->observers, id, index, value);
}

void settings_store::enable_notify(bool on) {
    const int flag = on ? 1 : 0;
    // Only a real switch from off to on delivers what is due; turning on what is already on does
    // nothing.
    if (flag == notify_enabled) return;
    notify_enabled = flag;
    if (!on) return;
    // A setting written several times while notifications were off is notified once, with its last
    // value. Writes made by observers during this walk are notified at once, since the flag is
    // already set.
    for (int id = 0; id < scalar_count; id++) {
        if (!scalars[id].changed) continue;
        // A copy, because an observer may write this very setting while the observers after it
        // still have to receive the text.
        const str value = scalars[id].value;
        notify(id, value);
    }
    for (int id = 0; id < indexed_count; id++) {
        setting_array& a = arrays[id];
        for (int index = a.first; index < a.end; index++) {
            if (!a.element(index)->changed) continue;
            const str value = a.element(index)->value;
            notify_indexed(id, index, value);
        }
    }
}

// ---- defaults ----------------------------------------------------------------------

void settings_store::load_defaults(const str& groups) {
    // Empty groups mean every setting, as at start-up. Nothing is stored then, since sending the
    // defaults would overwrite the values the daemon keeps.
    const bool all = groups.is_empty();
    for (int id = 0; id < scalar_count; id++) {
        const scalar_setting_row& row = scalar_setting_table[id];
        // A setting that belongs to several groups is reset when one of them is named: "main net"
        // takes the members of either.
        const bool taken = all || (row.main && group_selected(groups, "main")) ||
                           (row.net && group_selected(groups, "net")) ||
                           (row.stack && group_selected(groups, "stack"));
        if (!taken) continue;
        setting& s = scalars[id];
        const str former = s.value;
        s.name = str(row.name);
        s.value = str(row.default_value);
        // A reset also lifts the permissions that the daemon or a provisioning write had set.
        s.readable = s.writable = 1;
        s.is_default = 1;
        // No observer is called from here. The mark leaves that to enable_notify(), when it next
        // turns notifications on after they were off.
        s.changed = 1;
        s.store = row.store ? 1 : 0;
        // A reset by group does send the defaults, even where the value already was the default,
        // so that the daemon does not bring the old values back.
        if (!all && s.store) store(s.name, s.value, former);
    }
    for (int id = 0; id < indexed_count; id++) {
        const indexed_setting_row& row = indexed_setting_table[id];
        const bool taken = all || (row.user && group_selected(groups, "user")) ||
                           (row.fkey && group_selected(groups, "fkey")) ||
                           (row.phonebook && group_selected(groups, "phonebook")) ||
                           (row.speeddial && group_selected(groups, "speeddial"));
        if (!taken) continue;
        setting_array& a = arrays[id];
        a.store = row.store ? 1 : 0;
        for (int k = 0; k < a.end - a.first; k++) {
            setting_element& e = a.elements[k];
            const str former = e.value;
            e.name = a.base_name + str(a.first + k, 0);
            e.value = str(row.default_value);
            e.readable = e.writable = 1;
            e.is_default = 1;
            e.changed = 1;
            if (!all && a.store) store(e.name, e.value, former);
        }
    }
}

// ---- dump ----------------------------------------------------------------------------

str settings_store::format_line(const str& name, int readable, int writable, const str& value) {
    str line = name;
    // '#' stands for not readable, '!' for readable and writable, '&' for read-only. A writable
    // log_level of 5 gives "log_level!: 5".
    line += !readable ? '#' : (writable ? '!' : '&');
    line += ": ";
    // A password-like setting keeps its line, with its flag but without the value.
    if (!hides_value(name)) line += html_encode(value);
    line += str::crlf;
    return line;
}

str settings_store::dump() const {
    str out;
    for (int id = 0; id < scalar_count; id++) {
        const setting& s = scalars[id];
        out += format_line(s.name, s.readable, s.writable, s.value);
    }
    for (int id = 0; id < indexed_count; id++) {
        const setting_array& a = arrays[id];
        for (int k = 0; k < a.end - a.first; k++) {
            const setting_element& e = a.elements[k];
            out += format_line(e.name, e.readable, e.writable, e.value);
        }
    }
    return out;
}

// ---- migration ---------------------------------------------------------------------

void settings_store::migrate() {
    for (const unknown_setting& entry : unknown_settings) {
        if (entry.name == "sip_moh_server") {
            // An empty server has nothing to hand over, but the obsolete entry is removed all the
            // same. Otherwise each identity with a host gets the server as its own user_moh.
            if (!entry.value.is_empty()) {
                for (int i = 1; i <= 7; i++)
                    if (!get_indexed(setting_id::user_host, i).is_empty())
                        set_indexed(setting_id::user_moh, i, entry.value, false);
            }
            remove(entry.name);
            continue;
        }
        if (!starts_with(entry.name, "auth_pass")) continue;
        // The last character ties the old entries together: auth_pass2 belongs with auth_realm2,
        // auth_user2 and auth_valid2.
        const str suffix = entry.name.substr(entry.name.length() - 1, 1);
        str realm, user, valid;
        // Walks the whole list, as the partners may have arrived before or after the password.
        for (const unknown_setting& other : unknown_settings) {
            if (other.name == str("auth_realm") + suffix) realm = other.value;
            if (other.name == str("auth_user") + suffix) user = other.value;
            if (other.name == str("auth_valid") + suffix) valid = other.value;
        }
        // A number in auth_valid names the identity directly: "3" puts the password into
        // user_pass3. One that overflows becomes 0, so that it cannot wrap round to an identity it
        // does not name.
        if (valid.is_number()) {
            const int identity = valid.value_overflows() ? 0 : valid.value();
            migrate_password(entry, identity);
            continue;
        }
        // Otherwise the password goes to the first identity whose name and host equal the old user
        // and realm. Without a match the entry stays with the daemon.
        for (int i = 1; i <= 7; i++) {
            if (get_indexed(setting_id::user_name, i) == user && get_indexed(setting_id::user_host, i) == realm) {
                migrate_password(entry, i);
                break;
            }
        }
    }
}

// The old entry is removed from the daemon only once the password is in its
// identity; a refused write (identity out of range, element not writable)
// leaves it where it is rather than losing it.
void settings_store::migrate_password(const unknown_setting& entry, int identity) {
    set_indexed(setting_id::user_pass, identity, entry.value, false);
    // set_indexed() reports no result, so the element is read back. A password that was already
    // there counts as moved too.
    const setting_element* e = arrays[setting_id::user_pass].element(identity);
    if (e && e->value.compare_sensitiv(entry.value)) remove(entry.name);
}

// ---- clock ---------------------------------------------------------------------------

void settings_store::set_clock(long long seconds_since_1900) {
    // The constant is the number of seconds from 1900 to 1970, which brings both times to the same
    // start. With 2208989800 given and the system clock at 940, the offset is 1000 - 940 = 60
    // seconds.
    const long long offset = seconds_since_1900 - 2208988800LL - clock_now().seconds;
    // The system clock stays as it is; the correction is kept in the gui of the current phone.
    // Outside any phone there is nowhere to keep it.
    if (current_phone != list_phonep::iterator()) (*current_phone)->gui.clock_offset = static_cast<int>(offset);
    // The value of dst has not changed, so set() would return early. Calling notify() directly
    // makes its observers run with the new offset in place.
    notify(setting_id::dst, get(setting_id::dst));
}
