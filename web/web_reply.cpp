// Replies of the web server: pages from the web root (templates expanded,
// other files by their type), the trace file, and the error page.
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/file_access.h"
#include "foundation/utils.h"
#include "web/html_encode.h"
#include "web/page_template.h"
#include "web/page_texts.h"
#include "web/web_path.h"
#include "app/translation.h"
#include "web/webserver.h"

namespace {

using connection_it = list_http_connection::iterator;

struct static_type {
    const char* ending;
    const char* content_type;
    bool caching;
};

const static_type static_types[] = {
    {".gif", "image/gif", true},          {".jpg", "image/jpg", true},
    {".bmp", "image/bmp", false},         {".js", "application/x-javascript", true},
    {".ico", "text/ico", true},           {".css", "text/css", true},
    {".pcap", "application/unknown", false}, {".swf", "application/x-shockwave-flash", true},
};

bool ends_with(const str& text, const char* ending) {
    const int n = str(ending).length();
    return text.length() >= n && text.substr(text.length() - n, n) == ending;
}

// The firmware's build time, the same for every file.
const char* const last_modified = "Last-Modified: 8 Apr 2005 14:54:05 GMT\r\n";

// Shown on every page while no web password is set.
const char* const open_notice =
    "<div class=\"open-notice\" style=\"background:#ffd0d0;border:2px solid #c00000;padding:6px;margin:4px\">"
    "This phone's web interface is open: anyone who reaches it can change its settings. "
    "<a href=\"security.htm\">Set a web password</a>.</div>\r\n";

// The page with the notice after its opening body tag (at its start when
// it has none).
str with_open_notice(const str& page) {
    const int body = page.to_lower().find(str("<body"));
    const int close = body < 0 ? -1 : page.substr(body, -1).find(str(">"));
    if (close < 0) return str(open_notice) + page;
    const int at = body + close + 1;
    return page.substr(0, at) + str(open_notice) + page.substr(at, -1);
}

}  // namespace

void webserver::serve_file(connection_it connection, const str& path, bool if_modified_since) {
    const int question = path.find(str("?"));
    if (question >= 0) {
        do_actions(connection, path.substr(0, question), path.substr(question + 1, -1));
        return;
    }
    const str full_path = html_root + path;
    str content;
    if (full_path == html_root + str("trace.pcap")) {
        if (phone* p = current_phone_or_null()) content = p->pcap.get_file();
    } else if (web_path_inside_root(html_root, full_path)) {
        content = read_file(full_path);
    } else {
        debug_log(3, "webserver: %s lies outside the web root\n", str(full_path).c_str());
    }
    // Only a pushlet page that is served keeps its connection open: a
    // missing one is answered and closed like any other missing page, so
    // that a client cannot hold connections with it.
    connection->pushlet = !content.is_empty() && full_path == html_root + str("pushlet.htm");
    if (content.is_empty()) {
        send_error(connection, str("HTTP/1.1 404 Not Found\r\n"), str("File ") + full_path + str(" not found"));
        return;
    }
    if (ends_with(full_path, ".htm") || ends_with(full_path, ".csv")) {
        int skip = 0;
        str body = expand_template(*this, content, skip);
        settings_store* settings = current_settings();
        if (ends_with(full_path, ".htm") && settings && settings->get(setting_id::http_pass).is_empty())
            body = with_open_notice(body);
        // A phone book as CSV is never read as a page: a field holding markup
        // stays text.
        str text("HTTP/1.1 200 Ok\r\nServer: drux embedded\r\nContent-Type: ");
        text += ends_with(full_path, ".csv") ? "text/csv; charset=utf-8\r\n" : "text/html\r\n";
        if (connection->pushlet) {
            text += "Transfer-Encoding: chunked\r\n\r\n";
            text += utils::int2hex(static_cast<uint32_t>(body.length()), 0);
            text += "\r\n";
            text += body;
            text += "\r\n";
        } else {
            text += "Cache-Control: no-cache\r\nCache-Control: no-store\r\nContent-Length: ";
            text += str(body.length(), 0);
            text += "\r\n\r\n";
            text += body;
        }
        reply(connection, text);
        end_request(connection);
        return;
    }
    const static_type* type = nullptr;
    for (const static_type& t : static_types)
        if (ends_with(full_path, t.ending)) {
            type = &t;
            break;
        }
    if (type && if_modified_since) {
        reply(connection, str("HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n"));
    } else if (type) {
        str text("HTTP/1.1 200 Ok\r\nContent-Length: ");
        text += str(content.length(), 0);
        text += "\r\n";
        if (type->caching) {
            text += last_modified;
            text += "Cache-Control: public\r\n";
        }
        text += "Content-Type: ";
        text += type->content_type;
        text += "\r\n\r\n";
        text += content;
        reply(connection, text);
    }
    end_request(connection);
}

void webserver::send_error(connection_it connection, const str& status_line, const str& message) {
    str body("<HTML><HEAD>\r\n<TITLE>drux VoIP phone: Error</TITLE>\r\n</HEAD><BODY>\r\n<H1>");
    body += html_encode(message);
    body += "</H1>\r\nPlease ask your system adiminstrator to check the vant log file.<P>\r\n</BODY></HTML>\r\n";
    str text = status_line;
    text += "Content-Type: text/html\r\nCache-Control: no-cache\r\nCache-Control: no-store\r\n"
            "Server: drux embedded\r\nContent-Length: ";
    text += str(body.length(), 0);
    text += "\r\n\r\n";
    text += body;
    reply(connection, text);
    end_request(connection);
}

str webserver::translate(const str& key) const {
    const str text = translate_web(key, language);
    return text.is_empty() ? page_text(key) : text;
}
