/*
 * Carries HTTP and HTTPS requests over TCP tunnels that it sets up, feeds and closes by LPCP
 * messages. `get` checks and records a request, has its host name resolved if need be and opens
 * the tunnel; the answer comes in through `receive`, which decrypts it if needed and hands it to
 * `take_answer`. A request ends in `finish` or `fail`; both remove it from `requests`, so no
 * reference to it may be used after them. Timers carry a request's number, not its address, so a
 * late one finds nothing. A request refused inside `get` is answered through the `owed` list
 * instead.
 */
#include "web/webclient.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/utils.h"

namespace {

str tunnel_name(int number) { return str("WC") + str(number, 0) + str(" 1"); }

// The status code of an answer: the number in the second word of its first
// line, 0 when there is none.
int status_of(const str& answer) { return answer.get_line(0, false).get_field(1, ' ').value(); }

str header_of(const str& head, const char* name, const char* compact) {
    return head.get_record_content(str(name), str(compact), ':', str(" \t"));
}

// Extra header lines: whole lines ended by CR LF, with no empty line, no
// bare CR or LF and no NUL among them.
bool are_header_lines(const str& lines) {
    const int n = lines.length();
    if (n > 0 && (n < 2 || lines[n - 2] != '\r' || lines[n - 1] != '\n')) return false;
    int line_start = 0;
    for (int i = 0; i < n; i++) {
        const char c = lines[i];
        if (c == '\0') return false;
        if (c == '\r') {
            // A CR LF at the start of a line is an empty line, which would end the header block
            // early: in "A: 1\r\n\r\n" the second CR stands at 6, where `line_start` is 6 too.
            if (i + 1 >= n || lines[i + 1] != '\n' || i == line_start) return false;
            i++;
            line_start = i + 1;
        } else if (c == '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_single_line(const str& text) {
    for (int i = 0; i < text.length(); i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

webclient::~webclient() {
    // A request that still waits for its name has asked for no tunnel, so there is none to close.
    for (request& r : requests)
        if (!r.dns_pending) send_close(r);
    requests.clear();
}

int webclient::split_url(const str& url, str& host, str& path) {
    host = str();
    path = str();
    const int colon = url.find(str("://"));
    if (colon < 0) return 0;
    const str scheme = url.substr(0, colon);
    const bool https = scheme == "https";
    if (!https && scheme != "http") return 0;
    const str rest = url.substr(colon + 3, -1);
    const int slash = rest.find(str("/"));
    host = slash < 0 ? rest : rest.substr(0, slash);
    path = slash < 0 ? str("/") : rest.substr(slash, -1);
    // A bracketed IPv6 host has colons of its own: only a colon after the
    // bracket names a port.
    const int bracket = host.find(str("]"));
    // For [::1] the text from the bracket on is "]" without a colon, so https makes it [::1]:443,
    // while [::1]:8080 keeps its port.
    const str after = bracket < 0 ? host : host.substr(bracket, -1);
    if (after.find(str(":")) < 0) host += https ? ":443" : ":80";
    return https ? 1 : 0;
}

// The extra headers go in as they are and more lines follow directly, so they must end with CR LF,
// as `get` checks.
str webclient::build_request(const str& host, const str& path, const str& method, const str& body,
                             const str& extra_headers) {
    str text = method + str(" ") + path + str(" HTTP/1.1\r\n");
    str host_line = host;
    // Port 80 is left out of the Host line: example:80 becomes example, while example:8080 stays.
    // A third field means that the host has more colons than the one before a port, and it is left
    // alone.
    if (host.get_field(1, ':') == "80" && host.get_field(2, ':').is_empty()) host_line = host.get_field(0, ':');
    text += str("Host: ") + host_line + str("\r\n");
    if (!body.is_empty()) text += str("Content-Length: ") + str(body.length(), 0) + str("\r\n");
    text += extra_headers;
    text += "Accept-Language: en-us\r\nConnection: Keep-Alive\r\nKeep-Alive: 5\r\n"
            "User-Agent: Mozilla/4.0 (compatible; drux710-SIP 3.56y)\r\n\r\n";
    text += body;
    return text;
}

webclient::iterator webclient::find(int number) {
    for (auto it = requests.begin(); it != requests.end(); ++it)
        if (it->number == number) return it;
    return requests.end();
}

void webclient::send_pdu(const request& r, const str& bytes) {
    phone* p = owner();
    if (!p) return;
    str m = str("TUNNEL TCP PDU LPCP/1.1\r\nName: ") + tunnel_name(r.number) + str("\r\nContent-Length: ") +
            str(bytes.length(), 0) + str("\r\nCSeq: ") + p->next_cseq() + str("\r\n\r\n");
    m += bytes;
    p->send_lpcp(m);
}

// The close_notify records must go out before the CLOSE message, since they travel through the
// tunnel that it ends. The request stays in the list; removing it is up to the caller.
void webclient::send_close(request& r) {
    phone* p = owner();
    if (!p) return;
    // An HTTPS tunnel ends with our close_notify.
    if (r.https) {
        r.tls.close();
        const str records = r.tls.take_output();
        if (!records.is_empty()) send_pdu(r, records);
    }
    p->send_lpcp(str("TUNNEL TCP CLOSE LPCP/1.1\r\nName: ") + tunnel_name(r.number) +
                 str("\r\nContent-Length: 0\r\nCSeq: ") + p->next_cseq() + str("\r\n\r\n"));
}

// Needs `host` and `text` already set: the request text is handed to the connection, and the first
// records it gives take the place of `text`, so that open_tunnel sends them just as it would a
// plain request.
void webclient::start_tls(request& r) {
    r.https = true;
    r.tls = tls_connection(1);
    r.tls.server_name = r.host.get_field(0, ':');
    const phone* p = owner();
    r.tls.allow_weak_suites = p && p->settings.is_true_setting(setting_id::tls_weak_suites);
    r.tls.send(r.text);
    const str records = r.tls.take_output();
    if (!records.is_empty()) r.text = records;
}

// The first bytes follow the setup message at once, without waiting for an answer to it. The timer
// that limited the name lookup now limits the server's silence.
void webclient::open_tunnel(request& r) {
    phone* p = owner();
    if (!p) return;
    p->send_lpcp(str("TUNNEL TCP RSETUP LPCP/1.1\r\nName: ") + tunnel_name(r.number) +
                 str("\r\nContent-Length: 0\r\nRemote: ") + r.remote + str("\r\nCSeq: ") + p->next_cseq() +
                 str("\r\n\r\n"));
    send_pdu(r, r.text);
    r.timer.callback(answer_time_ms, &webclient::answer_late, this,
                     reinterpret_cast<void*>(static_cast<intptr_t>(r.number)));
}

// The refusals come before the request enters the list, so they have nothing to undo and need just
// answer_later.
void webclient::get(const str& host, const str& path, const str& method, const str& body, const str& extra_headers,
                    reply_handler reply, void* context, int tls, int limit) {
    str h(host), p(path), m(method);
    if (!is_single_line(host) || !is_single_line(path) || !is_single_line(method) || host.is_empty() ||
        path.is_empty() || !are_header_lines(extra_headers)) {
        debug_log(1, "webclient: request refused: host, path or headers would break the request\n");
        answer_later(reply, context, host, path, 0);
        return;
    }
    debug_log(4, "webclient: %s %s%s%s\n", m.c_str(), tls ? "https://" : "http://", h.c_str(), p.c_str());
    phone* owner = this->owner();
    if (!owner) {
        debug_log(1, "webclient: request refused: the web client has no phone\n");
        answer_later(reply, context, host, path, 0);
        return;
    }
    const str proxy = owner->settings.get(setting_id::http_proxy);
    // With a proxy set, the proxy's name is resolved and its address connected to; the Host line
    // and the TLS server name still come from the host asked for.
    const str target = proxy.is_empty() ? host : proxy;
    if (!is_single_line(target)) {
        debug_log(1, "webclient: the proxy setting holds a line break\n");
        answer_later(reply, context, host, path, 0);
        return;
    }
    if (!room_for(reply, host, path, tls)) {
        answer_later(reply, context, host, path, 0);
        return;
    }
    const str host_part = target.get_field(0, ':');
    str port = target.get_field(1, ':');
    if (port.is_empty()) port = "80";

    // Numbers count up, so a late timer or message for a removed request does not hit this one. A
    // std::list keeps `r` valid while other entries come and go.
    requests.emplace_front(++tunnel_counter);
    request& r = requests.front();
    r.host = host;
    r.path = path;
    r.text = build_request(host, path, method, body, extra_headers);
    r.callback = reply;
    r.context = context;
    r.limit = limit > 0 ? limit : default_limit;
    // The constructor gave the decoder the default bound; it is replaced now that the request's
    // own is known.
    r.chunks = chunked_decoder(r.limit);
    // Covers name lookup and answer together and is not restarted, unlike `timer`, which starts
    // anew with each arrival.
    r.deadline.callback(request_time_ms, &webclient::request_late, this,
                        reinterpret_cast<void*>(static_cast<intptr_t>(r.number)));
    if (tls) start_tls(r);

    if (utils::is_dotted_quad(host_part)) {
        r.remote = host_part + str(":") + port;
        open_tunnel(r);
        return;
    }
    // A name that never resolves ends the request like a silent server.
    r.dns_pending = true;
    r.timer.callback(answer_time_ms, &webclient::answer_late, this,
                     reinterpret_cast<void*>(static_cast<intptr_t>(r.number)));
    str name = host_part, result;
    // False leaves the request pending until on_dns_result is called; true means that the result
    // is here, and an empty one is a failure.
    if (!owner->dns.lookup(str("WC"), name, dns_resolver::type_a, &webclient::on_dns_result, this, nullptr, result))
        return;
    if (result.is_empty()) {
        // No tunnel was asked for: the request goes, and its handler hears
        // of it once `get` has returned.
        debug_log(1, "Webclient: DNS resolution for %s failed\n", h.c_str());
        requests.erase(find(r.number));
        answer_later(reply, context, host, path, 404);
        return;
    }
    r.dns_pending = false;
    r.remote = result.get_line(0, false).strip_whitespace(str(" \t")) + str(":") + port;
    open_tunnel(r);
}

// The request asking is not yet in the list: with 7 of its kind in flight it still fits, with 8 it
// does not. Requests without a handler count together as one kind.
bool webclient::room_for(reply_handler reply, const str& host, const str& path, int tls) const {
    int same_handler = 0;
    for (const request& r : requests) same_handler += r.callback == reply ? 1 : 0;
    const int in_flight = static_cast<int>(requests.size());
    if (in_flight < max_requests && same_handler < max_requests_per_handler) return true;
    str h(host), p(path);
    if (in_flight >= max_requests)
        debug_log(1, "webclient: %s%s%s refused: %d requests in flight\n", tls ? "https://" : "http://", h.c_str(),
                  p.c_str(), in_flight);
    else
        debug_log(1, "webclient: %s%s%s refused: %d requests of its kind in flight\n", tls ? "https://" : "http://",
                  h.c_str(), p.c_str(), same_handler);
    return false;
}

void webclient::answer_later(reply_handler reply, void* context, const str& host, const str& path, int status) {
    if (!reply) return;
    owed.push_back(owed_answer{reply, context, host, path, status});
    // One armed timer pays the whole list, so a second refusal before it fires just joins the
    // queue.
    if (!owed_timer.armed()) owed_timer.callback(0, &webclient::pay_owed, this, nullptr);
}

void webclient::pay_owed(void* client, void*) {
    webclient* self = static_cast<webclient*>(client);
    // Handlers may start requests that are owed answers in turn: those wait
    // for the next run.
    std::list<owed_answer> due;
    due.swap(self->owed);
    for (const owed_answer& a : due) {
        str h(a.host), p(a.path);
        debug_log(4, "webclient: %s%s answered %d without a request\n", h.c_str(), p.c_str(), a.status);
        a.callback(a.context, a.host, a.path, a.status, str());
    }
}

// The call does not say which name was settled, so each pending request is looked up again; one
// whose name is still open is passed over and keeps waiting.
void webclient::on_dns_result(void* client, void*) {
    webclient* self = static_cast<webclient*>(client);
    phone* owner = self->owner();
    if (!owner) return;
    const str proxy = owner->settings.get(setting_id::http_proxy);
    bool rescan = true;
    while (rescan) {
        rescan = false;
        for (auto it = self->requests.begin(); it != self->requests.end(); ++it) {
            if (!it->dns_pending) continue;
            const str target = proxy.is_empty() ? it->host : proxy;
            str name = target.get_field(0, ':'), result;
            str port = target.get_field(1, ':');
            if (port.is_empty()) port = "80";
            if (!owner->dns.lookup(str("WC"), name, dns_resolver::type_a, &webclient::on_dns_result, self, nullptr,
                                   result))
                continue;
            if (result.is_empty()) {
                str h(it->host);
                debug_log(0, "Webclient: Could not find host %s\n", h.c_str());
                self->finish(it, 404, str());
                // `finish` has erased the entry and run a handler that may have changed the list,
                // so the walk starts over. Requests already opened are passed by, as their
                // `dns_pending` is false.
                rescan = true;
                break;
            }
            it->remote = result.get_line(0, false).strip_whitespace(str(" \t")) + str(":") + port;
            it->dns_pending = false;
            self->open_tunnel(*it);
        }
    }
}

// What the handler needs is copied before the entry is erased. The handler runs last, when its
// request no longer takes up room, so it may start another. Closing the tunnel is up to the
// caller.
void webclient::finish(iterator it, int status, const str& body) {
    const reply_handler callback = it->callback;
    void* context = it->context;
    // The body may be the request's own: kept before the request goes.
    const str kept = body;
    str host = it->host, path = it->path;
    debug_log(4, "webclient: %s%s answered %d with %d bytes\n", host.c_str(), path.c_str(), status, kept.length());
    requests.erase(it);
    if (callback) callback(context, host, path, status, kept);
}

// `tunnel_open` is false when the caller has already dealt with the tunnel, which keeps it from
// being closed twice. A request waiting for its name has none in either case.
void webclient::fail(iterator it, const char* why, bool tunnel_open) {
    str h(it->host), p(it->path);
    debug_log(1, "webclient: %s%s%s: %s\n", it->https ? "https://" : "http://", h.c_str(), p.c_str(), why);
    if (tunnel_open && !it->dns_pending) send_close(*it);
    if (it->streaming) {
        requests.erase(it);
        return;
    }
    finish(it, 0, str());
}

void webclient::answer_late(void* client, void* number) {
    webclient* self = static_cast<webclient*>(client);
    const auto it = self->find(static_cast<int>(reinterpret_cast<intptr_t>(number)));
    if (it == self->requests.end()) return;
    self->fail(it, it->dns_pending ? "the name did not resolve in time" : "no answer in time");
}

void webclient::request_late(void* client, void* number) {
    webclient* self = static_cast<webclient*>(client);
    const auto it = self->find(static_cast<int>(reinterpret_cast<intptr_t>(number)));
    if (it == self->requests.end() || it->streaming) return;
    self->fail(it, "the whole answer did not come in time");
}

void webclient::receive(const str& data, int number) {
    const auto it = find(number);
    if (it == requests.end()) {
        debug_log(6, "webclient: %d bytes on WC%d without a request\n", data.length(), number);
        return;
    }
    request& r = *it;
    str bytes = data;
    if (r.https) {
        r.tls.receive(data);
        const str records = r.tls.take_output();
        // What the connection has queued is sent before the failure test, because `fail` removes
        // the request.
        if (!records.is_empty()) send_pdu(r, records);
        if (r.tls.failed()) {
            fail(it, "the secure connection failed");
            return;
        }
        bytes = r.tls.take_received();
    }
    r.timer.callback(answer_time_ms, &webclient::answer_late, this,
                     reinterpret_cast<void*>(static_cast<intptr_t>(r.number)));
    if (r.streaming) {
        if (r.stream_header_parsed)
            r.reply += bytes;
        else
            add_head_bytes(r, bytes);
        stream_data(r);
        return;
    }
    // True means that the request and `r` are gone and nothing below may touch them. The bytes are
    // taken before the close is looked at, since the last of them can arrive together with the
    // close_notify.
    if (!bytes.is_empty() && take_answer(it, bytes)) return;
    // The server's close_notify ends the answer as the end of the
    // connection does; the tunnel is still ours to close.
    if (r.https && r.tls.closed()) connection_ended(it, true);
}

void webclient::add_head_bytes(request& r, const str& bytes) {
    // White space is cut while the reply is empty: blank lines ahead of the status line would
    // otherwise pass for the end of the header block.
    if (r.reply.is_empty())
        r.reply = bytes.substr(utils::skip_whitespace(bytes), -1);
    else
        r.reply += bytes;
}

// With 100 bytes searched that end in CR LF CR, the next search starts at 97 and sees the whole CR
// LF CR LF once the LF arrives.
int webclient::header_end(request& r) {
    // A position up to three bytes before the end could not be judged.
    const int end = utils::find_header_end(r.reply, std::max(0, r.head_scanned - 3));
    if (end == 0) r.head_scanned = r.reply.length();
    return end;
}

// When the header block becomes whole, the bytes behind it go on to the body step in the same
// call, even if there are none: an answer with a Content-Length of 0 is complete right there.
bool webclient::take_answer(iterator it, const str& bytes) {
    request& r = *it;
    str rest = bytes;
    r.byte_received = true;
    if (r.framing == body_end::head_pending) {
        add_head_bytes(r, bytes);
        const int head_end = header_end(r);
        if (head_end == 0) {
            if (r.reply.length() <= max_head) return false;
            fail(it, "the answer's header block is too long");
            return true;
        }
        r.head = r.reply.substr(0, head_end);
        rest = r.reply.substr(head_end, -1);
        r.reply = str();
        if (!read_head(it)) return true;
    }
    switch (r.framing) {
        case body_end::chunked:
            switch (r.chunks.feed(rest, r.body)) {
                case chunked_status::incomplete:
                    return false;
                case chunked_status::malformed:
                    fail(it, "the chunked answer is malformed");
                    return true;
                case chunked_status::too_large:
                    fail(it, "the answer is too large");
                    return true;
                case chunked_status::complete:
                    break;
            }
            break;
        case body_end::length: {
            // Bytes past the announced length are dropped: with 10 announced, 8 held and 5
            // arriving, 2 are taken.
            const int missing = r.body_length - r.body.length();
            add_body_bytes(r, rest.length() > missing ? rest.substr(0, missing) : rest);
            if (r.body.length() < r.body_length) return false;
            break;
        }
        // Just the end of the connection ends this body, so its size is tested as it grows. The
        // other framings get their bound from read_head or from the decoder.
        default:
            r.body += rest;
            if (r.body.length() <= r.limit) return false;
            fail(it, "the answer is too large");
            return true;
    }
    send_close(r);
    finish(it, status_of(r.head), r.body);
    return true;
}

// A chunked encoding goes before a Content-Length, which is then not read. Without a usable number
// the body runs to the end of the connection.
bool webclient::read_head(iterator it) {
    request& r = *it;
    if (header_of(r.head, "Transfer-Encoding", "Transfer-Encoding").strip_whitespace(str(" \t")) == "chunked") {
        r.framing = body_end::chunked;
        return true;
    }
    const str length = header_of(r.head, "Content-Length", "l");
    if (length.is_empty() || !length.is_number()) {
        r.framing = body_end::connection;
        return true;
    }
    if (length.value() < 0) {
        fail(it, "the answer's Content-Length is negative");
        return false;
    }
    // An oversized answer is refused before any of its body is kept; a length that gets past here
    // lies between 0 and the limit.
    if (length.value_overflows() || length.value() > r.limit) {
        fail(it, "the answer is too large");
        return false;
    }
    r.framing = body_end::length;
    r.body_length = length.value();
    return true;
}

// The caller passes no more than what is missing, so `wanted` stays within `body_length`. With
// 10000 announced, 3000 held in a full buffer and 1000 arriving, room is made for max(4000, 6000)
// = 6000 bytes.
void webclient::add_body_bytes(request& r, const str& bytes) {
    const int held = r.body.length();
    const int wanted = held + bytes.length();
    const str::reference* room = r.body.storage();
    if (!room || room->capacity < wanted) {
        // Room for twice what is held, so that a large body moves to a new
        // buffer a few times only, but never more than its length: what a
        // server announces costs nothing until its bytes come. The new
        // buffer is taken empty, so that its size is this one and not the
        // string's own growth step.
        str grown;
        grown.touch(std::min(r.body_length, std::max(wanted, 2 * held)));
        grown += r.body;
        r.body = std::move(grown);
    }
    r.body += bytes;
}

// take_answer ends a chunked or counted answer as soon as it is whole, so one that is still here
// has been cut. Just a body framed by the connection can succeed.
void webclient::connection_ended(iterator it, bool tunnel_open) {
    request& r = *it;
    switch (r.framing) {
        case body_end::head_pending:
            fail(it,
                 r.byte_received ? "the connection closed inside the answer's header block"
                                 : "the connection closed without an answer",
                 tunnel_open);
            return;
        case body_end::chunked:
            fail(it, "the connection closed inside a chunked answer", tunnel_open);
            return;
        case body_end::length:
            fail(it, "the connection closed before the whole answer came", tunnel_open);
            return;
        case body_end::connection:
            break;
    }
    if (r.https && !r.tls.closed()) {
        fail(it, "the connection closed without the server's close_notify: the answer may be cut", tunnel_open);
        return;
    }
    if (tunnel_open) send_close(r);
    finish(it, status_of(r.head), r.body);
}

// The tunnel is closed here, so connection_ended is told that none is open and sends no second
// CLOSE. A stream does not end with its tunnel but is fetched again.
void webclient::close(int number) {
    const auto it = find(number);
    if (it == requests.end()) return;
    send_close(*it);
    if (it->streaming) {
        reconnect_stream(*it);
        return;
    }
    connection_ended(it, false);
}

// Compares addresses at each call and stores no pointer. It gives null when no phone holds this
// client, and send_pdu, send_close and open_tunnel then send nothing.
phone* webclient::owner() const {
    phone* p = current_phone_or_null();
    if (p && &p->web_client == this) return p;
    for (phone* candidate : phones)
        if (&candidate->web_client == this) return candidate;
    return nullptr;
}
