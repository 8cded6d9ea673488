#include "sip/transport/sip_trace.h"

#include "app/phone.h"
#include "foundation/time_format.h"
#include "sip/agent/sip.h"
#include "web/html_encode.h"

namespace {

// Printable ASCII that may stand in the trace page as it is.
bool is_plain(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '%' && c != '&' && c != '<' && c != '>'; }

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// The clock of the phone being served; the uncorrected clock without one.
phone_clock current_clock() {
    const phone* p = current_phone_or_null();
    return p ? p->gui.clock() : phone_clock{};
}

}  // namespace

bool trace_ring::drop_oldest() {
    if (entries == 0) return false;
    const int oldest = ((write_index - entries) % slot_count + slot_count) % slot_count;
    held.release(slots[oldest].charged);
    slots[oldest] = trace_entry{};
    entries--;
    return true;
}

void trace_ring::add(const str& text, const str& remote, int received) {
    const size_t size = static_cast<size_t>(text.length()) + static_cast<size_t>(remote.length());
    const store_limits limits{static_cast<size_t>(slot_count), byte_limit};
    if (!make_room(held, limits, size, [this] { return drop_oldest(); }))
        while (drop_oldest()) {
        }
    // The next slot is free now: the oldest entry, had it been there, went.
    trace_entry& slot = slots[write_index];
    slot.received = received ? 1 : 0;
    slot.text = text;
    slot.remote = remote;
    slot.time = format_trace_time(0, 1);
    slot.charged = size;
    held.add(size);
    entries++;
    write_index = (write_index + 1) % slot_count;
}

const trace_entry* trace_ring::entry(int n) const {
    if (n < 0 || n >= entries) return nullptr;
    const int slot = ((write_index - entries + n) % slot_count + slot_count) % slot_count;
    return &slots[slot];
}

str trace_ring::html(int n) const {
    const trace_entry* e = entry(n);
    if (!e) return str();
    // The remote comes from the network (a Via's received or a host name of
    // a DNS answer): it is escaped as the message text is.
    str out(e->received ? "<p>Received from " : "<p>Sent to ");
    out += html_encode(e->remote);
    out += " at ";
    out += html_encode(e->time);
    out += " (";
    out += str(e->text.length(), 0);
    out += " bytes):</p>\n<p class=\"text4\">";
    out += trace_escape(e->text);
    out += "</p>";
    return out;
}

void trace_ring::clear() {
    for (trace_entry& slot : slots) slot = trace_entry{};
    held = store_budget{};
    write_index = 0;
    entries = 0;
}

str trace_escape(const str& text) { return trace_escape(text, "<br>\n", false); }

str trace_escape(const str& text, const char* line_break, bool keep_nul) {
    str out;
    const int n = text.length();
    for (int i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_line_end(static_cast<char>(c))) {
            if (i + 1 < n && is_line_end(text[i + 1])) i++;
            out += line_break;
        } else if (is_plain(c)) {
            out += static_cast<char>(c);
        } else if (c != 0 || keep_nul) {
            out += "&#";
            out += str(static_cast<int>(c), 0);
            out += ';';
        }
    }
    return out;
}

str format_trace_time_at(long long local_seconds, int milliseconds, int with_milliseconds) {
    // A time before 1970 cannot be split: the fields keep their start
    // values, year 70, January the first, midnight.
    str s = local_seconds < 0 ? str("1/1/70 00:00:00") : date_time_text(local_seconds, 2);
    if (with_milliseconds) {
        s += ':';
        s += str(milliseconds, 3);
    }
    return s;
}

str format_trace_time(int, int with_milliseconds) {
    long long seconds = 0;
    int milliseconds = 0;
    local_time(seconds, milliseconds, current_clock());
    return format_trace_time_at(seconds, milliseconds, with_milliseconds);
}

void sip::trace_add(const str& text, const str& remote, int received) { trace.add(text, remote, received); }

str sip::trace_html(int n) const { return trace.html(n); }

void sip::clear_trace() { trace.clear(); }
