/*
 * Takes a posted multipart form apart and acts on its fields by name. Certificates are checked and
 * applied as their parts are met, while a phone book is held back until the whole body is read,
 * since its type and header flag are parts of their own. The book then passes through line
 * cutting, field cutting and conversion to UTF-8 into the phone's import rows. Each cutting
 * function shortens the string it is given, and its callers loop until that string is empty.
 */
#include "web/web_upload.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/text_conversion.h"
#include "foundation/utils.h"
#include "security/trusted_certificates.h"
#include "sip/message/param_text.h"
#include "web/web_certificate.h"
#include "web/webserver.h"

namespace {

// A field cut to the bound (at a character boundary of its UTF-8).
str bounded_field(const str& field) {
    if (field.length() <= upload_limits::field_bytes) return field;
    // The byte at `end` is the first one left out: if it continues a character, the cut moves back
    // to that character's lead byte. With a two-byte character at bytes 255 and 256, `end` goes
    // from 256 to 255 and 255 bytes are kept.
    int end = upload_limits::field_bytes;
    while (end > 0 && (static_cast<unsigned char>(field[end]) & 0xc0) == 0x80) end--;
    debug_log(3, "Phone book import: a field of %d bytes cut to %d\n", field.length(), end);
    return field.substr(0, end);
}

// Adds a row unless the file has given as many as the phone book can take.
bool add_row(list_rows& rows, list_str& row) {
    // Counted before the row goes in: row 1000 is still kept, the next one gives false and the
    // readers stop.
    if (static_cast<int>(rows.size()) >= upload_limits::rows) {
        debug_log(3, "Phone book import: more than %d rows, the rest is dropped\n", upload_limits::rows);
        return false;
    }
    rows.push_back(row);
    return true;
}

// Fields past the sixteenth are dropped while the caller goes on cutting. `warned` lives as long
// as the caller's row, which limits the log to one line a row.
void add_field(list_str& row, const str& field, bool& warned) {
    if (static_cast<int>(row.size()) >= upload_limits::fields) {
        if (!warned) debug_log(3, "Phone book import: more than %d fields in a row\n", upload_limits::fields);
        warned = true;
        return;
    }
    row.push_back(bounded_field(field));
}

// An empty field between commas counts, one after a last comma does not: "a,,b" gives three
// fields, "a,b," gives two, and a blank line gives a row without fields.
list_str csv_row(str line) {
    list_str row;
    bool warned = false;
    while (!line.is_empty()) {
        const str field = csv_cut_field(line, ',');
        if (field.substr(0, 2) == "&#")
            add_field(row, numeric_refs_to_utf8(field), warned);
        else
            add_field(row, ucs2_to_utf8(latin1_to_ucs2(field)), warned);
    }
    return row;
}

list_str utf16_row(str line) {
    list_str row;
    bool warned = false;
    while (!line.is_empty()) add_field(row, ucs2_to_utf8(utf16_cut_field(line)), warned);
    return row;
}

// The name is looked for behind the first semicolon, after the disposition type. A disposition
// without parameters gives an empty name, and post_multipart skips such a part.
str part_name(const str& part) {
    const str disposition =
        utils::get_head(part).get_record_content(str("Content-Disposition"), ':', str::lws);
    const int semicolon = disposition.find(str(";"));
    if (semicolon < 0) return str();
    return get_param(disposition.substr(semicolon + 1, -1).strip_whitespace(str::lws), str("name"), ';');
}

// A part too large for its use is refused.
bool within(const str& data, int limit, const char* what, webserver& server) {
    if (data.length() <= limit) return true;
    debug_log(3, "Upload of %s refused: %d bytes, at most %d\n", what, data.length(), limit);
    server.upload_message = str("The ") + str(what) + str(" file is too large.");
    return false;
}

void take_certificate(webserver& server, const str& pem) {
    // The pair is tried on its own first: a refused one never reaches the
    // setting, and the server keeps the pair it holds.
    if (!web_certificate_acceptable(pem)) {
        debug_log(3, "Upload of the web server certificate refused\n");
        server.upload_message =
            str("Certificate refused: the file needs a certificate and its matching RSA private key (PEM).");
        return;
    }
    if (settings_store* settings = current_settings()) settings->set(setting_id::webserver_cert, pem, false);
    server.upload_message = str("The new certificate is in use.");
}

void take_trusted(webserver& server, const str& pem) {
    const int added = load_certificates_pem(pem);
    server.upload_message = added > 0 ? str("Certificates added: ") + str(added, 0)
                                      : str("No certificate could be read from the file.");
}

}  // namespace

// Quotes are followed just to tell a line feed inside a field from one that ends the line. A
// doubled quote is stepped over as a pair and leaves the state as it was; a quote that is not
// closed makes the rest of the text one line.
str csv_cut_line(str& text) {
    bool quoted = false;
    int end = -1;
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (c == '"') {
            if (text.at(i + 1) == '"') {
                i++;
                continue;
            }
            quoted = !quoted;
        } else if (c == '\n' && !quoted) {
            end = i;
            break;
        }
    }
    str line = end < 0 ? text : text.substr(0, end);
    text = end < 0 ? str() : text.substr(end + 1, -1);
    return line.strip_whitespace(str("\r\n"));
}

// An unquoted field runs to the separator. In a quoted one, doubled quotes become one, and text
// between the closing quote and the separator is dropped: "a,b"x,c gives a,b and leaves c.
str csv_cut_field(str& line, char separator) {
    if (line.at(0) != '"') {
        const int at = line.find(str(separator, 1));
        if (at < 0) {
            const str all = line;
            line = str();
            return all;
        }
        const str field = line.substr(0, at);
        line = line.substr(at + 1, -1);
        return field;
    }
    str field;
    int i = 1;
    for (; i < line.length(); i++) {
        if (line[i] != '"') {
            field += line[i];
        } else if (line.at(i + 1) == '"') {
            field += '"';
            i++;
        } else {
            break;
        }
    }
    if (i >= line.length()) {
        line = str();
        return field;
    }
    // The search starts at the closing quote, so `next` counts from `i`: in the example `i` is 4
    // and `next` is 2, and the line goes on at 7.
    const int next = line.substr(i, -1).find(str(separator, 1));
    line = next < 0 ? str() : line.substr(i + next + 1, -1);
    return field;
}

// Swaps the bytes of each pair on the way, so the line comes out high byte first, as
// utf16_cut_field expects. A single byte left over at the end is not read.
str utf16_cut_line(str& text) {
    str line;
    int i = 0;
    bool ended = false;
    for (; i + 1 < text.length(); i += 2) {
        const char low = text[i], high = text[i + 1];
        if (low == '\n' && high == 0) {
            ended = true;
            i += 2;
            break;
        }
        line += high;
        line += low;
    }
    if (ended && line.length() >= 2 && line[line.length() - 2] == 0 && line[line.length() - 1] == '\r')
        line = line.substr(0, line.length() - 2);
    text = ended ? text.substr(i, -1) : str();
    return line;
}

// Steps by whole two-byte units, so that the low byte of one and the high byte of the next are not
// taken together for a tab.
str utf16_cut_field(str& line) {
    int end = -1;
    for (int i = 0; i + 1 < line.length(); i += 2)
        if (line[i] == 0 && line[i + 1] == '\t') {
            end = i;
            break;
        }
    str field = end < 0 ? line : line.substr(0, end);
    line = end < 0 ? str() : line.substr(end + 2, -1);
    if (field.length() >= 2 && field[0] == 0 && field[1] == '"') {
        const str inner = field.length() >= 4 ? field.substr(2, field.length() - 4) : str();
        field = str();
        for (int i = 0; i + 1 < inner.length(); i += 2) {
            // Of a doubled quote the first is skipped here and the second copied below.
            if (inner[i] == 0 && inner[i + 1] == '"') {
                i += 2;
                if (i + 1 >= inner.length()) break;
            }
            field += inner[i];
            field += inner[i + 1];
        }
    }
    return field;
}

list_rows parse_csv_book(const str& file, bool first_line) {
    list_rows rows;
    str text = file;
    list_str first = csv_row(csv_cut_line(text));
    if (!first_line) add_row(rows, first);
    while (!text.is_empty()) {
        list_str row = csv_row(csv_cut_line(text));
        if (!add_row(rows, row)) break;
    }
    return rows;
}

list_rows parse_unicode_book(const str& file, bool first_line) {
    list_rows rows;
    str text = file;
    // A little-endian byte order mark is FF FE; left in place it would become part of the first
    // field.
    if (static_cast<unsigned char>(text.at(0)) == 0xff) text = text.substr(2, -1);
    list_str first = utf16_row(utf16_cut_line(text));
    if (!first_line) add_row(rows, first);
    while (!text.is_empty()) {
        list_str row = utf16_row(utf16_cut_line(text));
        if (!add_row(rows, row)) break;
    }
    return rows;
}

void post_multipart(webserver& server, str& path, const str& body, const str& boundary) {
    server.upload_message = str();
    const str closing = str("\r\n--") + boundary + str("--");
    const int end = body.find(closing);
    if (boundary.is_empty() || end < 0) {
        debug_log(3, "multipart/form-data: Could not find end %s in body\n", str(boundary).c_str());
        return;
    }
    const str delimiter = str("\r\n--") + boundary;
    const str whole = body.substr(0, end);
    const int start = whole.find(str("--") + boundary);
    if (start < 0) return;
    // The 4 covers the two dashes before the boundary and the CR LF after it: with boundary XY at
    // position 0, the rest begins at 6.
    str rest = whole.substr(start + boundary.length() + 4, -1);
    str user_file, file_type, first_line;
    while (!rest.is_empty()) {
        const int next = rest.find(delimiter);
        const str part = next < 0 ? rest : rest.substr(0, next);
        rest = next < 0 ? str() : rest.substr(next + delimiter.length(), -1);
        const str data = utils::get_body(part);
        const str name = part_name(part);
        if (data.is_empty() || name.is_empty()) continue;
        if (name == "user_file") {
            // A book over the bound leaves `user_file` empty, so no import follows the loop.
            if (within(data, upload_limits::phone_book_bytes, "phone book", server)) user_file = data;
        } else if (name == "file_type") {
            file_type = data.strip_whitespace(str::lws);
        } else if (name == "first_line") {
            first_line = data.strip_whitespace(str::lws);
        } else if (name == "cert_file") {
            if (within(data, upload_limits::certificate_bytes, "certificate", server)) take_certificate(server, data);
        } else if (name == "tcert_file") {
            if (within(data, upload_limits::trusted_bytes, "trusted certificate", server)) take_trusted(server, data);
        } else if (name == "redirect_page") {
            path = data.strip_whitespace(str::lws);
        }
    }
    if (user_file.is_empty()) return;
    phone* p = current_phone_or_null();
    if (!p) return;
    if (file_type == "csv" || file_type == "csvjis") {
        // Replaces the import rows held so far.
        p->gui.phonebook_import = parse_csv_book(user_file, is_true(first_line));
    } else if (file_type == "unicode") {
        p->gui.phonebook_import = parse_unicode_book(user_file, is_true(first_line));
    } else {
        debug_log(2, "Unknown file type %s\n", str(file_type).c_str());
        server.upload_message = str("Unknown phone book file type.");
        return;
    }
    server.upload_message = str("Rows read: ") + str(static_cast<int>(p->gui.phonebook_import.size()), 0);
}
