// Every configuration value of one phone: scalar settings and indexed
// settings (per identity, function key, phone-book and speed-dial entry),
// with permissions, persist flags and observers.
#ifndef APP_SETTINGS_STORE_H
#define APP_SETTINGS_STORE_H

#include <memory>
#include <utility>
#include <vector>

#include "app/setting_tables.h"
#include "app/settings_answers.h"
#include "foundation/list.h"
#include "foundation/str.h"

struct setting_observer {
    // A scalar observer; element observers use `element_callback`.
    void (*callback)(int id, const str& value, void* context, void* argument) = nullptr;
    void (*element_callback)(int id, int index, const str& value, void* context, void* argument) = nullptr;
    void* context = nullptr;
    void* argument = nullptr;
};
using list_setting_observer = generic_list<setting_observer>;

struct setting {
    str name;
    str value;
    int writable = 0;
    int readable = 0;
    list_setting_observer observers;
    int changed = 0;
    int is_default = 0;
    int store = 0;
};

struct setting_element {
    str name;
    str value;
    int writable = 0;
    int readable = 0;
    list_setting_observer observers;
    int changed = 0;
    int is_default = 0;
};

struct setting_array {
    int first = 0;
    int end = 0;
    str base_name;
    std::unique_ptr<setting_element[]> elements;
    int store = 0;

    setting_element* element(int index) const {
        return (index >= first && index < end) ? &elements[index - first] : nullptr;
    }
};

struct unknown_setting {
    str name;
    str value;
};
using list_unknown_setting = generic_list<unknown_setting>;

bool is_true(const str& text);
str on_off(bool value);
// The value of a setting made of digits only, leading zeros not counting,
// and at most `cap`; -1 for the empty text or one with any other character.
int capped_digits_value(const str& text, int cap);
// The time in ms that an unanswered incoming call rings, from the value of
// the setting ringing_time: whole seconds from 1 to 86399, else 60 s.
int ringing_time_ms(const str& seconds);

class lpcp_request;

class settings_store {
public:
    static constexpr int scalar_count = scalar_setting_count;
    static constexpr int indexed_count = indexed_setting_count;

    settings_store();
    settings_store(const settings_store& other);
    settings_store& operator=(const settings_store&) = delete;

    // Lookup.
    int find(const str& name) const;
    int find_array(const str& base_name) const;
    static void split_name(const str& name, str& base_name, str& index_text);
    // The array and index an element name such as "user_name3" stands for;
    // false when it names no element.
    bool find_element(const str& name, int& array_id, int& index) const;
    const str& get(int id) const { return scalars[id].value; }
    str get_indexed(int id, int index) const;
    str element_name(int id, int index) const;
    str get_by_name(const str& name) const;
    const str& name_of(int id) const { return scalars[id].name; }
    bool is_default(int id) const { return scalars[id].is_default != 0; }
    bool is_writable(int id) const { return scalars[id].writable != 0; }
    bool is_readable(int id) const { return scalars[id].readable != 0; }
    bool is_indexed_writable(int id, int index) const;
    bool is_indexed_default(int id, int index) const;
    bool is_true_setting(int id) const { return is_true(get(id)); }

    // Writes.
    void set(int id, const str& value, bool force);
    void set_indexed(int id, int index, const str& value, bool force);
    void set_int(int id, int number, bool force);
    void set_bool(int id, bool value, bool force);
    void set_with_flags(int id, const str& value, const str& flags);
    void set_indexed_with_flags(int id, int index, const str& value, const str& flags);
    void set_by_name(const str& name, const str& value, const str& flags);
    void set_from_lpcp(const str& name, const str& permission, const str& value);

    // Observers and notification.
    void add_observer(int id, void (*callback)(int, const str&, void*, void*), void* context, void* argument);
    void add_array_observer(int id, void (*callback)(int, int, const str&, void*, void*), void* context,
                            void* argument);
    void notify(int id, const str& value);
    void notify_indexed(int id, int index, const str& value);
    void enable_notify(bool on);
    bool notifying() const { return notify_enabled != 0; }

    // Storage in the daemon (settings_store_daemon.cpp). Every request
    // waits in `answers` for the daemon's answer, marked with the writer in
    // force (settings_writer_scope); `former` is the value the daemon keeps
    // until it takes the new one.
    void store(const str& name, const str& value, const str& former);
    void remove(const str& name);
    // SETTINGS RESET, then the defaults.
    void reset();
    // SETTINGS RESET alone, for a reset that a restart follows.
    void reset_in_daemon();
    // The daemon's answer to one of the phone's requests. One that refuses
    // a change is logged; a refused store puts the setting back to the
    // value the daemon keeps (observers notified), unless a later change of
    // the setting still waits or the change was made on the keys to a
    // setting the phone acts on itself (acts_at_once), which goes on acting
    // until a restart; when the daemon took the value in memory only (503),
    // the kept value is sent to it again. A put-back stores nothing else:
    // what the observers write meanwhile waits for the next change. Answers
    // that match no settings request come back unmatched and change
    // nothing.
    settings_answer take_answer(const str& message);
    // The settings requests with a CSeq from first to last still waiting.
    int answers_waiting(int first, int last) const { return answers.waiting_between(first, last); }
    // The settings requests sent since the start (settings_answers::filed_count).
    int64_t requests_filed() const { return answers.filed_count(); }
    settings_writer writer() const { return current_writer; }
    void set_writer(settings_writer w) { current_writer = w; }

    void load_defaults(const str& groups);
    str dump() const;
    static str format_line(const str& name, int readable, int writable, const str& value);
    void migrate();
    // Sets the phone's clock correction from an SNTP time (seconds since 1900,
    // already placed in its era) and recomputes the daylight-saving window.
    void set_clock(long long seconds_since_1900);

    const list_unknown_setting& unknown() const { return unknown_settings; }

private:
    static bool hides_value(const str& name);
    void apply_flags(int& readable, int& writable, const str& flags);
    void migrate_password(const unknown_setting& entry, int identity);
    void file_request(const lpcp_request& request, settings_request_kind kind, const str& name, const str& value,
                      const str& former, bool restoring);
    // The setting still holds the value of a refused store.
    bool holds(const settings_request& refused) const;
    // Puts back the value the daemon keeps in place of a refused one,
    // without storing it again; false when the setting holds another value
    // by now. What its observers write meanwhile is not stored either.
    bool put_back(const settings_request& refused);
    // What the daemon keeps of a setting whose value on the phone it was
    // not sent or did not keep (a refused change that goes on acting, a
    // login typed, an observer's write during a put-back); null when the
    // two agree.
    const str* kept_by_daemon(const str& name) const;
    // Notes what the daemon keeps of a setting, unless already noted.
    void remember_kept(const str& name, const str& kept);
    void forget_kept(const str& name);

    int notify_enabled = 0;
    setting scalars[scalar_count];
    setting_array arrays[indexed_count];
    list_unknown_setting unknown_settings;
    // Not copied: a copy has sent nothing.
    settings_answers answers;
    settings_writer current_writer = settings_writer::other;
    // The settings whose value on the phone the daemon does not keep, with
    // the value it keeps: at most one entry for each setting.
    std::vector<std::pair<str, str>> daemon_keeps;
    // The setting whose refused change is being put back (put_back), empty
    // when none: a write of that setting meanwhile is not stored.
    str putting_back;
};

// Marks the changes made while it lives with their writer; the writer in
// force before comes back when it goes. A null store is left alone.
class settings_writer_scope {
public:
    settings_writer_scope(settings_store* store, settings_writer writer) : settings(store) {
        if (!settings) return;
        before = settings->writer();
        settings->set_writer(writer);
    }
    ~settings_writer_scope() {
        if (settings) settings->set_writer(before);
    }
    settings_writer_scope(const settings_writer_scope&) = delete;
    settings_writer_scope& operator=(const settings_writer_scope&) = delete;

private:
    settings_store* settings;
    settings_writer before = settings_writer::other;
};

#endif
