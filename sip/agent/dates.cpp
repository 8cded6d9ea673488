// Expires values: a number of seconds or a date as RFC 1123 writes it.
#include "sip/agent/dates.h"

#include <ctime>

#include "foundation/clock.h"

namespace {

// Turns the times that peers send into bounded integers. A plain number passes through
// `parse_date` as it is, while a date is taken apart, converted by mktime and measured against the
// current clock. Either result may be negative or very large, so it needs `peer_seconds_ms` before
// it arms a timer.
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int parse_date(const str& text) {
    if (text.is_number()) return text.value();
    const int comma = text.find(str(","));
    const str date = comma < 0 ? text : text.substr(comma + 1, -1);
    const int day = date.get_field(0, ' ').value();
    if (day == 0) return 0;
    const str month_text = date.get_field(1, ' ');
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (month_text == month_names[i]) month = i;
    if (month < 0) return 0;
    int year = date.get_field(2, ' ').value();
    // Keeps the date within a 32-bit time_t, which ends in January 2038.
    if (year >= 2038) year = 2037;
    // tm_year counts from 1900, so 2011 becomes 111.
    if (year >= 2000) year -= 1900;
    const str clock_time = date.get_field(3, ' ');
    std::tm fields{};
    fields.tm_mday = day;
    fields.tm_mon = month;
    fields.tm_year = year;
    fields.tm_hour = clock_time.get_field(0, ':').value();
    fields.tm_min = clock_time.get_field(1, ':').value();
    fields.tm_sec = clock_time.get_field(2, ':').value();
    fields.tm_isdst = 0;
    const long long moment = static_cast<long long>(mktime(&fields));
    const long long difference = moment - static_cast<long long>(clock_now().seconds);
    if (difference > 2147483647LL) return 2147483647;
    if (difference < -2147483647LL) return -2147483647;
    return static_cast<int>(difference);
}

int peer_seconds_ms(long long seconds) {
    if (seconds < 0) seconds = 0;
    // At the bound the product is 2000000000, just below the largest 32-bit int, 2147483647.
    if (seconds > max_peer_seconds) seconds = max_peer_seconds;
    return static_cast<int>(seconds * 1000);
}
