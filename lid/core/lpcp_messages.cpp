// The messages the daemon sends on its own: keys and hook, the Ethernet
// link, and its registration with every setting.
#include "foundation/utils.h"
#include "lid/core/ctimestamp.h"
#include "lid/core/flash_settings.h"
#include "lid/core/lpcp.h"

namespace {

// The build number the daemon registers with.
constexpr int build_number = 3445;

struct key_row {
    char key;
    const char* name;
};

// The keys are plain 7-bit characters because bit 7 marks a release. 'y' and 'z' have no row,
// since key_pressed answers them before it looks here.
const key_row key_names[] = {
    {'0', "0"},     {'1', "1"},        {'2', "2"},       {'3', "3"},     {'4', "4"},        {'5', "5"},
    {'6', "6"},     {'7', "7"},        {'8', "8"},       {'9', "9"},     {'*', "*"},        {'#', "#"},
    {'a', "F1"},    {'b', "F2"},       {'c', "F3"},      {'d', "P1"},    {'e', "FUNCTION"}, {'f', "P2"},
    {'g', "CANCEL"}, {'h', "ENTER"},   {'r', "RECALL"},  {'m', "BREAK"}, {'k', "SPEAKER"},  {'i', "LEFT"},
    {'j', "RIGHT"}, {'o', "REDIAL"},   {'u', "CLEAR"},   {'v', "P6"},    {'s', "P3"},       {'p', "P4"},
    {'t', "P5"},
};


// Only the value is cleaned, so a setting's text cannot start a header line of its own. The name
// goes out as given and must be a literal without line ends.
void add_header(str& headers, const char* name, const str& value) {
    headers += name;
    headers += ": ";
    headers += header_safe(value);
    headers += str::crlf;
}

// The Time header of events: the moment the message is built.
str time_header() {
    ctimestamp::now();
    str headers;
    add_header(headers, "Time", utils::getdate(true));
    return headers;
}

}  // namespace

// Returns the value itself until a forbidden character turns up, then rebuilds it without any of
// them: "a", CR, LF, "b" becomes "ab".
str header_safe(const str& value) {
    for (int i = 0; i < value.length(); i++) {
        const char c = value[i];
        if (c == '\r' || c == '\n' || c == 0) {
            str clean;
            for (int j = 0; j < value.length(); j++)
                if (value[j] != '\r' && value[j] != '\n' && value[j] != 0) clean += value[j];
            return clean;
        }
    }
    return value;
}

str LPCP::key_name(char key) {
    for (const key_row& row : key_names)
        if (row.key == key) return str(row.name);
    return str();
}

// Each line in headers must already end with CR LF, as add_header leaves it, because CSeq is
// appended straight after. The body is not cleaned, as Content-Length marks its end. A non-null
// but empty body still sends "Content-Length: 0", while a null one sends no such line.
void LPCP::send_message(const str& request_line, const str& headers, const str* body) {
    str message = request_line;
    message += str::crlf;
    message += headers;
    message += "CSeq: ";
    message += str(cseq++, 0);
    message += str::crlf;
    if (body) {
        message += "Content-Length: ";
        message += str(body->length(), 0);
        message += str::crlf;
    }
    message += str::crlf;
    if (body) message += *body;
    thePort.append_pdu(message);
}

void LPCP::key_pressed(const char& key) {
    const str time = time_header();
    if (key == 'y') {
        send_message(str("KEYS ONHOOK LPCP/1.1"), time);
        return;
    }
    if (key == 'z') {
        send_message(str("KEYS OFFHOOK LPCP/1.1"), time);
        return;
    }
    // The release bit is stripped for the lookup only: 0xB1 becomes 0x31, '1', and goes out as
    // KEYS UP with Key "1". The hook tests above compare the whole character, so 'y' with bit 7
    // set (0xF9) gets here, finds no name and sends nothing.
    const str name = key_name(static_cast<char>(key & 0x7f));
    if (name.is_empty()) return;
    str headers = time;
    add_header(headers, "Key", name);
    const bool released = (static_cast<unsigned char>(key) & 0x80) != 0;
    send_message(str(released ? "KEYS UP LPCP/1.1" : "KEYS DOWN LPCP/1.1"), headers);
}

void LPCP::ethernet_status(bool up) {
    send_message(str(up ? "ETHERNET ON LPCP/1.1" : "ETHERNET OFF LPCP/1.1"), time_header());
}

void LPCP::OnRegistration() {
    const str ip = ReadSetting(str("ip_adr"));
    const str phone_name = ReadSetting(str("phone_name"));
    // The address stands in when there is no phone name, and the domain is then not read. With
    // phone_name "desk" and dns_domain "lan" the result is "desk.lan".
    str hostname = ip;
    if (!phone_name.is_empty()) {
        hostname = phone_name;
        const str domain = ReadSetting(str("dns_domain"));
        if (!domain.is_empty()) {
            hostname += '.';
            hostname += domain;
        }
    }
    str headers;
    add_header(headers, "Build", str(build_number, 0));
    add_header(headers, "Type", ReadSetting(str("phone_type")));
    add_header(headers, "MAC", ReadSetting(str("mac")));
    add_header(headers, "IP-Adr", ip);
    add_header(headers, "Hostname", hostname);
    send_message(str("SETTINGS INFO LPCP/1.1"), headers);

    // These must stay between INFO and END, which bracket the list. Every message sent takes its
    // own CSeq; a skipped name uses none.
    for (const setting_packet& s : settings) NotifySettingChange(s.name, s.value, s.permission);

    send_message(str("SETTINGS END LPCP/1.1"), str());
}

void LPCP::NotifySettingChange(const str& name, const str& value, const str& permission) {
    // Setting names never hold line ends; a name that is not one is not
    // sent rather than sent in part.
    if (!IsSettingName(name)) return;
    str headers;
    add_header(headers, "Name", name);
    add_header(headers, "Permission", permission);
    // The value travels as the body, so line ends in it survive, unlike those in the two headers.
    send_message(str("SETTINGS PARM LPCP/1.1"), headers, &value);
}
