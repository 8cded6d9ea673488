/*
 * Fetches one file over HTTP and watches over the transfer while it runs. GetHTMLFile() takes the
 * url apart, picks the proxy or the server as peer, queues the request and then loops on select(),
 * adding each received piece to one growing text. After each piece the whole text is examined
 * again by within_limit() and HTMLPacketLength(), which both rest on HTMLDoubleReturn() to find
 * the body. A connection that ends early returns what has arrived, so a text that is not empty may
 * still be incomplete.
 */
#include "lid/core/http_fetch.h"

#include "board/board.h"
#include "foundation/tcp.h"
#include "lid/core/download_pace.h"
#include "lid/core/flash_settings.h"
#include "lid/core/start_up_dialog.h"
#include "lid/media/device_handles.h"
#include "lid/media/matrix_display.h"

namespace {

constexpr int idle_ms = 20000;
constexpr int build_number = 3445;
// A header that does not end within this many bytes is no header of ours.
constexpr int most_header_bytes = 16384;

// A value that would end a request line or cut the request short.
bool breaks_lines(const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

// host or host:port; the port is 80 when missing or 0.
void split_peer(const str& text, str& host, int& port) {
    host = text.get_field(0, ':');
    const int colon = text.find(":");
    // A port out of range falls back as well: host:8080 gives 8080, while host, host:0 and
    // host:70000 all give 80.
    port = colon < 0 ? 0 : text.substr(colon + 1, -1).value();
    if (port <= 0 || port > 65535) port = 80;
}

// The Referer line: the phone's name or address, and its hardware address.
str referer_line() {
    const str hostname = ReadSetting("hostname");
    const str domain = ReadSetting("dns_domain");
    const str address = ReadSetting("ip_adr");
    str referrer;
    // A host name is used only together with a domain. With a domain alone the address takes the
    // name's place, and without a domain the address stands by itself.
    if (!hostname.is_empty() && !domain.is_empty())
        referrer = hostname + "." + domain;
    else if (!domain.is_empty())
        referrer = address + "." + domain;
    else
        referrer = address;
    const str mac = ReadSetting("mac");
    if (breaks_lines(referrer) || breaks_lines(mac)) {
        board_log_call("http: a setting of the Referer line holds a line break; the line is left out");
        return str();
    }
    return str("Referer: http://") + referrer + "/" + mac + "\r\n";
}

void show(const str& line0, const str& line1) {
    theDisplay.Clear();
    theDisplay.Print(0, 0, line0);
    if (!line1.is_empty()) theDisplay.Print(0, 1, line1);
    theDisplay.Flush();
}

// Whether the response so far stays within the bound: its header ends in
// time, and neither the announced nor the received body passes `limit`.
bool within_limit(const str& response, int limit) {
    const int body = HTMLDoubleReturn(response);
    // Until the header ends there is no body to measure, so everything received counts against the
    // header's bound.
    if (body < 0) return response.length() <= most_header_bytes;
    int announced = 0;
    const str head = response.substr(0, body);
    // A Content-Length that is present but unreadable is refused like one that is too large. With
    // a limit of 1000, an announced 1001 ends the fetch before the body has arrived. Without the
    // header only the received bytes count.
    if (!head.get_record_content(str("Content-Length"), ':', str::lws).is_empty() &&
        (!HTMLContentLength(response, announced) || announced > limit))
        return false;
    return response.length() - body <= limit;
}

}  // namespace

int HTMLDoubleReturn(const str& text) {
    // This form wins even when a bare pair stands earlier in the text. Otherwise the earlier of
    // the two bare pairs counts: for "A: 1", two LFs and a body the result is 6.
    const int crlf = text.find("\r\n\r\n");
    if (crlf >= 0) return crlf + 4;
    const int cr = text.find("\r\r");
    const int lf = text.find("\n\n");
    if (cr < 0 && lf < 0) return -1;
    if (cr < 0) return lf + 2;
    if (lf < 0) return cr + 2;
    return (cr < lf ? cr : lf) + 2;
}

bool HTMLContentLength(const str& text, int& length) {
    const int body = HTMLDoubleReturn(text);
    const str head = body < 0 ? text : text.substr(0, body);
    const str value = head.get_record_content(str("Content-Length"), ':', str::lws);
    // The overflow test comes before the value is used, and length is left unchanged on every
    // false return.
    if (value.is_empty() || !value.is_number() || value.value_overflows() || value.value() < 0) return false;
    length = value.value();
    return true;
}

int HTMLPacketLength(const str& text) {
    const int body = HTMLDoubleReturn(text);
    int length = 0;
    if (body < 0 || !HTMLContentLength(text, length)) return 0;
    // The result is the length of all the text, header and surplus included. With an 80-byte
    // header and a Content-Length of 20, 99 bytes give 0, 100 give 100 and 105 give 105. A
    // response without Content-Length gives 0 however much has come.
    return text.length() - body >= length ? text.length() : 0;
}

str GetHTMLFile(str url, const str& server, int, int limit) {
    // Cleared before any return, so that a cancel of an earlier fetch is not taken for one of this
    // call.
    download_canceled = false;
    if (limit <= 0) {
        board_log_call("http: no bound for the file's size; nothing is fetched");
        return str();
    }
    const int colon = url.find(":");
    if (colon >= 0 && url.substr(0, colon) == "http") url = url.substr(colon + 1, -1);
    if (url.substr(0, 2).compare_sensitiv("//")) url = url.substr(2, -1);
    const int slash = url.find("/");
    // For host:8080/cfg/a.htm the Host line gets host and the path is cfg/a.htm, without its
    // leading slash, which the request line adds. The url's port plays no part in connecting; the
    // peer comes from the server argument or the proxy.
    const str host_part = (slash < 0 ? url : url.substr(0, slash)).get_field(0, ':');
    str path = slash < 0 ? str() : url.substr(slash + 1, -1);
    if (path.is_empty()) path = "drux710.htm";
    if (breaks_lines(host_part) || breaks_lines(path)) {
        board_log_call("http: the file's address holds a line break or NUL; nothing is fetched");
        return str();
    }

    str peer_host;
    int peer_port = 80;
    split_peer(server, peer_host, peer_port);
    // The proxy replaces both host and port of the server, so with a proxy set the server may be
    // empty.
    const str proxy = ReadSetting("http_proxy");
    if (!proxy.is_empty())
        split_peer(proxy, peer_host, peer_port);
    else if (peer_host.is_empty())
        return str();

    show("Connect server:", peer_host + ":" + str(peer_port, 0));
    tcp::connection connection;
    str response;
    if (!connection.connect(peer_host, peer_port)) {
        board_log_call(str("http: cannot connect to ") + peer_host + ":" + str(peer_port, 0));
        return response;
    }
    // "Connection: Close" asks the server to close after its answer, which is what ends a response
    // that has no Content-Length.
    connection.append_pdu(str("GET /") + path + " HTTP/1.1\r\n" +
                          "User-Agent: Mozilla/4.0 (compatible; drux lid " + str(build_number, 0) + ")\r\n" +
                          "Host: " + host_part + "\r\n" + referer_line() + "Connection: Close\r\n" +
                          "Accept: */*\r\n\r\n");
    show("Loading file:", str());

    clock_time idle_until = dialog_deadline(idle_ms);
    // Made once before the loop, as it judges the total received so far and not single pieces.
    const download_pace pace;
    for (;;) {
        const int left = dialog_ms_left(idle_until);
        if (left == 0) {
            board_log_call("http: no answer for 20 seconds; fetch given up");
            return str();
        }
        fd_set read_set, write_set, except_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&except_set);
        int highest = -1;
        const int fd = connection.descriptor();
        dialog_watch(fd, read_set, highest);
        // Writability is watched only while output waits. A connected socket with nothing to send
        // is nearly always writable, so select() would return at once each time and the idle time
        // would keep being restarted.
        if (connection.has_output()) dialog_watch(fd, write_set, highest);
        // A key event is the keypad's exceptional condition, as in the main
        // loop.
        dialog_watch(kbd_fd, except_set, highest);
        // A timeout or failed wait just goes round again; the check of the remaining time at the
        // top decides when to give up.
        if (dialog_select(highest, read_set, &write_set, &except_set, left) <= 0) continue;

        // Looked at before the data, so a cancel wins over a response that completes in the same
        // round.
        if (kbd_fd >= 0 && FD_ISSET(kbd_fd, &except_set) && dialog_cancel_event()) {
            download_canceled = true;
            board_log_call("http: download canceled");
            return str();
        }
        bool active = false;
        if (fd >= 0 && FD_ISSET(fd, &read_set)) {
            active = true;
            const str piece = connection.get_pdu();
            // Readable with nothing to read means the connection has ended; the text may be a
            // whole response without Content-Length or a cut one.
            if (piece.is_empty()) return response;
            response += piece;
            theDisplay.Print(0, 1, str(response.length(), 0));
            theDisplay.Flush();
            // Checked before the completeness test below, so a response over the limit is never
            // returned even when it is complete.
            if (!within_limit(response, limit)) {
                board_log_call(str("http: the response passes ") + str(limit, 0) + " bytes; fetch given up");
                return str();
            }
            // Silence is the idle time's business; data that comes too
            // slowly is this one's.
            if (HTMLPacketLength(response) == 0 && pace.behind(response.length())) {
                board_log_call(str("http: the server sends less than ") + str(download_pace::least_rate, 0) +
                               " bytes a second; fetch given up");
                return str();
            }
        }
        if (fd >= 0 && FD_ISSET(fd, &write_set)) {
            active = true;
            if (connection.check_error()) {
                board_log_call(str("http: the connection to ") + peer_host + ":" + str(peer_port, 0) + " failed");
                return response;
            }
            connection.send_pdu(str());
        }
        // Key events do not count as activity, so pressing keys does not prolong the wait for a
        // silent server.
        if (active) idle_until = dialog_deadline(idle_ms);
        if (HTMLPacketLength(response) > 0) return response;
    }
}
