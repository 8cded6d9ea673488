/*
 * Turns one template command word into the HTML or plain text that replaces it in a page.
 * ssi_list_command picks a renderer by word, and the renderers read the current phone's call
 * records, phone book, SIP agent and settings, or the log buffer, the certificate store and /proc.
 * Each builds one string and changes none of that state. Escaping happens where a value is
 * appended, with a different encoder for links, for cells and for preformatted text, so new output
 * has to pick the one that fits its place.
 */
#include "web/ssi_lists.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "security/trusted_certificates.h"
#include "sip/message/url_text.h"
#include "web/form_text.h"
#include "web/html_encode.h"
#include "web/webserver.h"

namespace {

// Closes the cell before it as well as opening the next one, so it may only follow a cell that is
// already open.
const char* const cell = "</td><td class=\"normalText\">";

// A value for the query of a link: every byte outside a plain set as %XX,
// so that "+", "&", "#" and quotes arrive as they were.
str query_value(const str& text) { return percent_escape(text, "-._~:@;/,!*()$"); }

// Builds date, time, an optional duration and a linked remote party per call. The duration column
// depends on the caller, so the page's heading row must have the same number of columns.
str call_rows(const list_call_list_entry& list, bool with_duration) {
    str out;
    for (const call_list_entry& e : list) {
        str display, url, params;
        // Only the URL part goes into the link, while the link text shows the whole remote value
        // with its display name.
        parse_contact(e.remote, display, url, params, 0);
        out += "<tr><td class=\"normalText\">";
        out += html_encode(e.date);
        out += cell;
        out += html_encode(e.time);
        if (with_duration) {
            out += cell;
            out += html_encode(e.duration);
        }
        out += "</td><td class=\"normalText\"><a href=\"index.htm?number=";
        out += query_value(url);
        out += "\">";
        out += utf8_to_numeric_refs(e.remote);
        out += "</a></td></tr>\n";
    }
    return out;
}

// Without a phone the list is empty.
str list_include(const str& name) {
    phone* p = current_phone_or_null();
    if (!p) return str();
    if (name == "lastcalls") return call_rows(p->gui.dialed_records, true);
    if (name == "takencalls") return call_rows(p->gui.received_records, true);
    // Any other name, even an empty one, ends up here and gives the missed calls, which have no
    // duration column.
    return call_rows(p->gui.missed_records, false);
}

// Entries are asked for by rising index until the first empty one, so an empty entry in the middle
// would hide those after it. The rule goes before each entry but the first, which leaves none at
// the end.
str stack_trace() {
    phone* p = current_phone_or_null();
    if (!p) return str();
    str out;
    for (int i = 0;; i++) {
        const str entry = p->agent.trace_html(i);
        if (entry.is_empty()) break;
        if (i) out += "<hr>\n";
        out += entry;
    }
    return out;
}

// Reads up to the first empty line of the buffer, as stack_trace does. Nothing is added between
// lines, so a line break has to be part of the text itself.
str log_lines() {
    str out;
    for (int i = 0;; i++) {
        const str line = log_buffer_line(i);
        if (line.is_empty()) break;
        out += pre_encode(line);
    }
    return out;
}

// The network and memory files come first, then one line per process such as "sh: 1234 kB", built
// from the Name and VmSize records of its status file.
str memory_figures() {
    str out = pre_encode(read_file(str("/proc/vlan/config")));
    out += pre_encode(read_file(str("/proc/meminfo")));
    str names = list_directory(str("/proc/"));
    while (!names.is_empty()) {
        // Takes one name off the list in each round, which is what ends the loop.
        const str name = names.cut_line(false).strip_whitespace(str::lws);
        // Directories under /proc with a numeric name are processes; the other entries are passed
        // over.
        if (!name.is_number()) continue;
        const str status = read_file(str("/proc/") + name + str("/status"));
        const str size = status.get_record_content(str("VmSize"), ':', str(" \t\r\n"));
        // Kernel threads have no VmSize record and are left out here.
        if (size.is_empty()) continue;
        out += pre_encode(status.get_record_content(str("Name"), ':', str(" \t\r\n")));
        out += ": ";
        out += pre_encode(size);
        out += "\r\n";
    }
    return out;
}

// The label of a phone-book contact type.
str contact_label(webserver& server, const str& type) {
    // Pairs the contact type stored in an entry with the key of its translated label.
    static const char* const types[][2] = {{"none", "adr_ctnone"},       {"friends", "adr_ctfriends"},
                                           {"family", "adr_ctfamily"},   {"colleagues", "adr_ctcolleagues"},
                                           {"vip", "adr_ctvip"},         {"deny", "adr_ctdeny"}};
    for (const auto& t : types)
        if (type == t[0]) return server.translate(str(t[1]));
    // An unknown type gives an empty label; the phone-book row still gets its cell, so the columns
    // stay aligned.
    return str();
}

// Rows 0, 2, 4 are shaded and 1, 3, 5 plain. Callers count the rows they write, not the entries
// they visit.
const char* row_open(int n) { return n % 2 == 0 ? "<tr bgcolor=\"#d6dff5\">" : "<tr>"; }

// Inserts the text as it is, so the caller must have escaped it for HTML already.
str form_cell(const str& text) { return str("<td class=\"form\">") + text + str("</td>\r\n"); }

// The value is appended directly to the link, which therefore ends in "=". It must already be fit
// for a query: plain digits, or text passed through query_value.
str icon_cell(const char* link, const str& value, const char* image, int width, const char* alt) {
    str out("<td class=\"form\" align=\"center\"><a href=\"");
    out += link;
    out += value;
    out += "\"><img src=\"img/";
    out += image;
    out += "\" width=\"";
    out += str(width, 0);
    out += "\" height=\"12\" border=\"0\" alt=\"";
    out += alt;
    out += "\"></a></td>\r\n";
    return out;
}

str phone_book_rows(webserver& server) {
    phone* p = current_phone_or_null();
    if (!p) return str();
    str out;
    int n = 0;
    for (const phonebook_entry& e : p->gui.tbook_records) {
        // Skipped before n is raised, so the shading keeps alternating across entries without a
        // number.
        if (e.number.is_empty()) continue;
        out += row_open(n++);
        out += form_cell(utf8_to_numeric_refs(e.name));
        out += form_cell(html_encode(e.number));
        out += form_cell(contact_label(server, e.contact_type));
        // The links carry the entry's own index, not the row count n, because the two drift apart
        // as soon as an entry is skipped. The edit and delete actions look the entry up by this
        // index.
        const str index(e.index, 0);
        out += icon_cell("adr.htm?nameedit=", index, "edit.gif", 19, "edit");
        out += icon_cell("adr.htm?namedel=", index, "delete.gif", 12, "delete");
        out += icon_cell("adr.htm?number=", query_value(e.number), "telephone.gif", 12, "dial");
        out += "</tr>\r\n";
    }
    return out;
}

// Writes name, number and contact type in quotes, one entry per line and without a heading line.
// Entries without a number are left out, as in the HTML rows.
str phone_book_csv() {
    phone* p = current_phone_or_null();
    if (!p) return str();
    str out;
    for (const phonebook_entry& e : p->gui.tbook_records) {
        if (e.number.is_empty()) continue;
        out += "\"";
        out += utf8_to_numeric_refs(e.name);
        out += "\",\"";
        out += e.number;
        out += "\",\"";
        out += e.contact_type;
        out += "\"\r\n";
    }
    return out;
}

// Works without a phone, since the certificates are not kept in it.
str certificate_rows() {
    str out;
    int n = 0;
    for (const certificate& c : trusted_certificates) {
        out += row_open(n++);
        out += form_cell(html_encode(str("CN = ") + c.issuer.common_name));
        out += form_cell(html_encode(str("O = ") + c.issuer.organisation));
        out += form_cell(html_encode(c.not_after));
        // The id identifies the certificate when the link comes back: the delete action on
        // trusted.htm passes it to remove_certificate.
        out += icon_cell("trusted.htm?namedel=", str(c.id, 0), "delete.gif", 12, "delete");
        out += "</tr>\r\n";
    }
    return out;
}

// The SIP stack's own view of the registration of identity line N (1 to
// 7): granted with its time, refused with the registrar's reason, or none.
str stack_registration(webserver& server, const str& line_text) {
    phone* p = current_phone_or_null();
    if (!p || !line_text.is_number()) return str();
    const int line = line_text.value();
    // Lines count from 1 and the array from 0, so "3" reads registrations[2]. The range check has
    // to come before that access.
    if (line < 1 || line > sip::line_count) return str();
    const registration& r = p->agent.registrations[line - 1];
    // Tested before the failure reason, so a reason left from an earlier attempt is not shown
    // while the line is registered. An expiry of 3600 gives the translated text followed by "
    // (3600 s)".
    if (r.registered) {
        return server.translate(str("page_reg_granted")) + str(" (") + str(r.expiry, 0) + str(" s)");
    }
    if (!r.last_failure_reason.is_empty())
        return server.translate(str("page_reg_refused")) + str(" ") + html_attribute(r.last_failure_reason);
    return str();
}

}  // namespace

str pre_encode(const str& text) {
    str out;
    for (int i = 0; i < text.length(); i++) {
        // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 in the
        // default case and be dropped, which would break UTF-8 text.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // A numeric reference, because HTML 4 does not define a named one for the apostrophe.
            case '\'': out += "&#39;"; break;
            default:
                if (c >= 0x20 || c == '\n' || c == '\r' || c == '\t') out += static_cast<char>(c);
        }
    }
    return out;
}

str table_row(const list_str& texts, bool bold) {
    str out("<tr>");
    for (const str& t : texts) {
        out += "<td class=\"normalText\">";
        if (bold) out += "<b>";
        // Only the text is escaped; the bold tags around it must stay markup.
        out += html_attribute(t);
        if (bold) out += "</b>";
        out += "</td>\r\n";
    }
    out += "</tr>\r\n";
    return out;
}

str address_preview(webserver& server, const generic_list<list_str>& rows) {
    // Needed before begin() is dereferenced below.
    if (rows.empty()) return str();
    const list_str& first = *rows.begin();
    str out = table_row(first, true);
    const str ignore = server.translate(str("adr_preview_ignore"));
    const str name = server.translate(str("adr_preview_name"));
    const str number = server.translate(str("adr_preview_number"));
    const str reading = server.translate(str("adr_preview_reading"));
    const str contact = server.translate(str("adr_preview_contact_type"));
    out += "<tr>";
    // The first row decides how many choices there are: three cells give field0, field1 and
    // field2. Cells beyond that in a longer row are shown without a choice.
    for (int n = 0; n < static_cast<int>(first.size()); n++) {
        out += "<td class=\"normalText\"><select name=\"field";
        out += str(n, 0);
        // The empty value comes first, so a browser preselects "ignore" and a column counts only
        // once the user assigns it.
        out += "\"><option value=\"\">";
        out += ignore;
        out += "</option><option value=\"name\">";
        out += name;
        out += "</option><option value=\"number\">";
        out += number;
        out += "</option>";
        out += "<option value=\"reading\">";
        out += reading;
        out += "</option>";
        out += "<option value=\"contact_type\">";
        out += contact;
        out += "</option></select>\r\n";
    }
    out += "</tr>\r\n";
    // Starts again at the first row, so an upload without a heading line still shows its first
    // entry among the data.
    for (const list_str& row : rows) out += table_row(row, false);
    return out;
}

// `out` is cleared before the word is looked at, so it is empty on a false return too. True with
// an empty text means a known command that had nothing to show, for instance because there is no
// phone.
bool ssi_list_command(webserver& server, const str& word, const str& text, str& out) {
    phone* p = current_phone_or_null();
    out = str();
    if (word == "listinclude") {
        // Field 0 is the command word itself: "listinclude lastcalls" passes on "lastcalls".
        out = list_include(text.get_field(1, ' '));
    } else if (word == "stacktrace") {
        out = stack_trace();
    } else if (word == "pcap_number") {
        if (p) out = str(static_cast<unsigned>(p->pcap.records.size()), 0);
    } else if (word == "pcap_size") {
        if (p) out = str(p->pcap.total, 0);
    } else if (word == "log") {
        out = log_lines();
    } else if (word == "upnp") {
        if (p) out = p->agent.upnp_trace_html();
    } else if (word == "dnscache") {
        if (p) out = p->dns.print_cache();
    } else if (word == "meminfo") {
        out = memory_figures();
    } else if (word == "netinfo") {
        out = pre_encode(read_file(str("/proc/net/dev")));
    } else if (word == "memstat") {
        if (p) out = pre_encode(p->agent.status() + p->print_statistics());
    } else if (word == "settings") {
        if (p) out = p->settings.dump();
    } else if (word == "tbook") {
        out = phone_book_rows(server);
    } else if (word == "csvbook") {
        out = phone_book_csv();
    } else if (word == "tcertificates") {
        out = certificate_rows();
    } else if (word == "sip_registration") {
        out = stack_registration(server, text.get_field(1, ' '));
    } else if (word == "adrpreview") {
        if (p) out = address_preview(server, p->gui.phonebook_import);
    } else {
        return false;
    }
    return true;
}
