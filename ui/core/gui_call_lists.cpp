// The dialled, missed and received call lists (newest first, 100 at most),
// the date and time texts of their entries, and the statistics text of the
// user interface.
#include "app/phone.h"
#include "foundation/clock.h"
#include "foundation/store_budget.h"
#include "ui/core/gui_object.h"

namespace {

// What an entry holds: the texts a caller chose (its address and icon URL
// may each be as long as a datagram allows) and the entry itself.
size_t entry_bytes(const call_list_entry& e) {
    // Depends only on the entry's contents, so an unchanged entry releases exactly the bytes that
    // were added for it.
    return sizeof(call_list_entry) + static_cast<size_t>(e.local_uri.length() + e.remote.length() + e.time.length() +
                                                         e.date.length() + e.duration.length() + e.icon.length());
}

// The own identity counts as well: the same caller reaching two identities makes two entries.
bool same_party(const call_list_entry& e, const str& remote, const str& identity_uri) {
    return e.remote == remote && e.local_uri == identity_uri;
}

}  // namespace

// Puts a new entry at the front of the given list, replacing an older one for the same party where
// the rules below allow it, and then trims the list from the back.
void gui_object::add_call_record(list_call_list_entry& list, const str& remote, const str& identity_uri,
                                 const str& icon) {
    int merged = 0;
    // Only the missed list is searched in full. An entry there with count 2 is erased wherever it
    // stands, and the new one at the front gets count 3.
    if (&list == &missed_records) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (same_party(*it, remote, identity_uri)) {
                merged = it->count;
                list.erase(it);
                break;
            }
        }
    }
    // In the other lists only a repeat directly at the front is replaced, so calls to A, B and A
    // keep three entries. The count of such a replacement starts again at 1.
    if (!list.empty() && same_party(list.front(), remote, identity_uri)) list.pop_front();
    call_list_entry entry;
    entry.local_uri = identity_uri;
    entry.remote = remote;
    const clock_time now = clock_now();
    entry.time_sec = static_cast<int>(now.seconds);
    entry.time_usec = now.microseconds;
    format_date(entry.time, entry.date);
    // A placeholder until find_call_record writes the real duration.
    entry.duration = str(" 0:00");
    entry.count = merged + 1;
    entry.icon = icon;
    list.push_front(entry);
    // The oldest entries give way past the count or the bytes of a list;
    // the newest entry stays whatever its size.
    store_budget held;
    // The total is counted anew on each insertion, so no running sum has to be kept in step with
    // the list.
    for (const call_list_entry& e : list) held.add(entry_bytes(e));
    settle(held, {static_cast<size_t>(list_limit), list_bytes_limit}, [&list, &held] {
        if (list.size() <= 1) return false;
        // The bytes are released before pop_back, because the entry can no longer be measured
        // afterwards.
        held.release(entry_bytes(list.back()));
        list.pop_back();
        return true;
    });
    // Erasing or trimming may have removed the entry a browsing position pointed at. All three are
    // reset, whichever list was changed.
    dialed_pos = dialed_records.end();
    missed_pos = missed_records.end();
    received_pos = received_records.end();
}

void gui_object::find_call_record(const str& remote, const str& identity_uri, int, const str& duration) {
    auto d = dialed_records.begin();
    auto r = received_records.begin();
    // Walks both lists in step from the newest entry, so the match nearer to a front gets the
    // duration; at equal depth the dialled list wins. A list that runs out starts over while the
    // other goes on, which only looks again at entries that did not match. The step limit ends the
    // walk.
    for (int step = 0; step < list_limit; step++) {
        if (d == dialed_records.end() && r == received_records.end()) break;
        if (d != dialed_records.end()) {
            if (same_party(*d, remote, identity_uri)) {
                d->duration = duration;
                break;
            }
            ++d;
        } else {
            d = dialed_records.begin();
        }
        if (r != received_records.end()) {
            if (same_party(*r, remote, identity_uri)) {
                r->duration = duration;
                break;
            }
            ++r;
        } else {
            r = received_records.begin();
        }
    }
    dialed_pos = dialed_records.end();
    received_pos = received_records.end();
}

void gui_object::format_date(str& time_text, str& date_text) const {
    long long local = 0;
    int ms = 0;
    local_time(local, ms, clock());
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // A time that cannot be split gets year 0, which fails the range test below and yields the
    // dashes instead of a date.
    if (!split_time(local, year, month, day, hour, minute, second)) year = 0;
    // split_time counts months from 0.
    month += 1;
    if (year >= 2003 && year <= 2099 && month >= 1 && month <= 12 && day >= 1 && day <= 31) {
        if (is_true(get_setting(setting_id::date_us_format)))
            date_text = str(month, 0) + str("/") + str(day, 0) + str("/") + str(year, 0);
        else
            date_text = str(day, 0) + str(".") + str(month, 0) + str(".") + str(year, 0);
    } else {
        date_text = str("--/--/----");
    }
    if (is_true(get_setting(setting_id::time_24_format))) {
        time_text = str(" ") + str(hour, 2) + str(":") + str(minute, 2);
    } else {
        // Hours 0 and 12 both show as 12: 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
        const int dial = hour % 12 == 0 ? 12 : hour % 12;
        time_text = str(" ") + str(dial, 0) + str(":") + str(minute, 2) + str(hour < 12 ? "AM" : "PM");
    }
}

// Moves the first byte to the end, in the caller's string as well as in the result: "abc" becomes
// "bca". Texts shorter than two bytes stay as they are.
str gui_object::rotate_text(str& text) const {
    if (text.length() > 1) text = text.substr(1, -1) + text.substr(0, 1);
    return text;
}

str gui_object::print_statistics() const {
    // The order must match names below, as the loop pairs the two arrays by index.
    const int counts[] = {mwi.size(),           dialed_records.size(), missed_records.size(),
                          received_records.size(), tbook_records.size(), calls.size()};
    static const char* const names[] = {"gui.mwi: ", "gui.dialed_records: ", "gui.missed_records: ",
                                        "gui.received_records: ", "gui.tbook_records: ", "gui.lines: "};
    str s;
    for (int i = 0; i < 6; i++) {
        s += names[i];
        s += str(static_cast<unsigned>(counts[i]), 0);
        s += str::crlf;
    }
    return s;
}
