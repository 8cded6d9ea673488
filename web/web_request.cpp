// Request handling of the web server: the bytes of a tunnel, TLS for
// HTTPS, framing, authentication, the request line and the dispatch.
#include "app/phone.h"
#include "foundation/constant_time.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/digest_auth.h"
#include "foundation/field_reader.h"
#include "foundation/utils.h"
#include "web/web_path.h"
#include "web/web_upload.h"
#include "web/webserver.h"

namespace {

using connection_it = list_http_connection::iterator;

str header(const str& request, const char* name) {
    return utils::get_head(request).get_record_content(str(name), ':', str::lws);
}

str setting_text(int id) {
    settings_store* settings = current_settings();
    return settings ? settings->get(id) : str();
}

// The realm of the Basic challenge, and of the Digest challenge when no
// domain is set: a browser keeps the password it asked for by realm.
const char* const basic_realm = "drux";

// The realm of the Digest challenge: `dns_domain` (which DHCP may set)
// without the bytes that could end the quoted value or the header line;
// never empty.
str challenge_realm() {
    const str domain = setting_text(setting_id::dns_domain);
    str realm;
    for (int i = 0; i < domain.length(); i++)
        if (!str::one_of(domain[i], str("\"\\\r\n", 4)) && domain[i] != '\0') realm += domain[i];
    return realm.is_empty() ? str(basic_realm) : realm;
}

// The host (and port) of an "Origin" or "Referer" value: what follows the
// scheme, up to the first "/".
str url_host(const str& url) {
    const int scheme = url.find(str("://"));
    if (scheme < 0) return str();
    str rest = url.substr(scheme + 3, -1);
    const int slash = rest.find(str("/"));
    return slash < 0 ? rest : rest.substr(0, slash);
}

// A request that changes state must come from the phone's own pages: an
// "Origin" or "Referer" that names another host, or a browser that says the
// request is cross-site, is refused.
bool cross_site(const str& request) {
    const str host = header(request, "Host");
    if (header(request, "Sec-Fetch-Site") == "cross-site") return true;
    const str origin = header(request, "Origin");
    if (!origin.is_empty() && (origin == "null" || url_host(origin) != host)) return true;
    const str referer = header(request, "Referer");
    return !referer.is_empty() && url_host(referer) != host;
}

// The boundary parameter of a multipart Content-Type, without quotes.
str multipart_boundary(const str& content_type) {
    field_reader fields(content_type, ';');
    fields.next();
    for (;;) {
        const str parameter = fields.next().strip_whitespace(str::lws);
        if (parameter.is_empty()) return str();
        const int equals = parameter.find(str("="));
        if (equals < 0 || !(parameter.substr(0, equals).strip_whitespace(str::lws) == "boundary")) continue;
        return parameter.substr(equals + 1, -1).strip_whitespace(str("\" \t"));
    }
}

}  // namespace

void webserver::receive(int tunnel, const str& data, int is_https, int is_xml) {
    debug_log(6, "webserver: %d bytes on %s connection %d\n", data.length(),
              is_https ? "HTTPS" : is_xml ? "XMLSOCK" : "HTTP", tunnel);
    connection_it connection;
    if (is_https) {
        connection = find_https(tunnel);
        if (connection == https_connections.end()) {
            connection = https_connections.push_front(http_connection(tunnel));
            connection->https = true;
            connection->remote = take_remote(tunnel);
            const bool off = server_type == http_only || server_type == no_server;
            if (off || https_identity().certificate.is_empty()) {
                debug_log(4, "webserver: HTTPS connection %d refused, %s\n", tunnel,
                          off ? "HTTPS is off" : "the server has no key");
                connection->send_queue = connection->tls.alert(off ? 49 : tls_alert::internal_error);
                send(connection);
                connection->keep_alive = false;
                end_request(connection);
                return;
            }
            connection->tls = new_https_tls();
        }
        // A request may span records and records may span PDUs: the
        // decrypted bytes gather until a whole request is there, up to the
        // request bound below.
        connection->tls.receive(data);
        const str decrypted = connection->tls.take_received();
        connection->request_buffer += decrypted;
        connection->send_queue += connection->tls.take_output();
        if (!connection->send_queue.is_empty()) send(connection);
        if (decrypted.is_empty()) {
            if (connection->tls.failed() || connection->tls.closed()) {
                connection->keep_alive = false;
                end_request(connection);
            }
            return;
        }
    } else {
        // HTTP, and the XML socket, whose bytes are requests on its own
        // connection: both are plain HTTP, checked against the server type
        // with the connection's first bytes.
        if (is_xml) {
            connection = find_xml_socket(tunnel);
            if (connection == xml_connections.end()) {
                debug_log(3, "webserver: %d bytes on XMLSOCK %d, which was never accepted, dropped\n",
                          data.length(), tunnel);
                return;
            }
        } else {
            connection = find_http(tunnel);
            if (connection == http_connections.end()) {
                connection = http_connections.push_front(http_connection(tunnel));
                connection->remote = take_remote(tunnel);
            }
        }
        if (!connection->received && (server_type == https_only || server_type == no_server)) {
            debug_log(4, "webserver: %s connection %d refused, plain HTTP is off\n", is_xml ? "XMLSOCK" : "HTTP",
                      tunnel);
            connection->keep_alive = false;
            send_error(connection, str("HTTP/1.1 403 Forbidden\r\n"), str("This request requires a secure connection"));
            return;
        }
        connection->received = true;
        connection->request_buffer += data;
    }

    const framed_packet framed = utils::frame_first_packet(connection->request_buffer, false, max_request);
    if (framed.status == framing_status::too_large || connection->request_buffer.length() > max_request) {
        static log_throttle refused;
        refused.write(3, "webserver: request of more than %d bytes on connection %d refused\n", max_request, tunnel);
        connection->request_buffer = str();
        connection->keep_alive = false;
        send_error(connection, str("HTTP/1.1 413 Request Entity Too Large\r\n"), str("Request too large"));
        return;
    }
    if (framed.status == framing_status::malformed) {
        debug_log(3, "webserver: malformed request on connection %d\n", tunnel);
        connection->request_buffer = str();
        connection->keep_alive = false;
        send_error(connection, str("HTTP/1.1 400 Bad Request\r\n"), str("Bad request"));
        return;
    }
    // The next request waits until the page of the last is served.
    if (framed.status != framing_status::complete || connection->held.last_cseq != 0) return;
    connection->request_buffer = connection->request_buffer.substr(framed.consumed, -1);
    handle_request(connection, framed.packet);
}

void webserver::handle_request(connection_it connection, const str& request) {
    connection->keep_alive = header(request, "Connection") == "Keep-Alive";
    if (!setting_text(setting_id::http_pass).is_empty()) {
        const authorization verdict = authorized(request);
        if (verdict != authorization::granted) {
            challenge(connection, verdict == authorization::stale);
            return;
        }
    }

    const str line = request.get_line(0, false);
    const str method = line.get_field(0, ' ');
    str target = line.get_field(1, ' ');
    if (target == "/")
        target = str("index.htm");
    else if (target.at(0) == '/')
        target = target.substr(1, -1);

    const bool post = method == "POST";
    if (!post && method != "GET") {
        reply(connection, str("<html>Unknown request</html>"));
        end_request(connection);
        return;
    }
    const int question = target.find(str("?"));
    const str query = question < 0 ? str() : target.substr(question + 1, -1);
    str page;
    if (!web_decode_path(question < 0 ? target : target.substr(0, question), page)) {
        debug_log(3, "webserver: path refused on connection %d\n", connection->tunnel);
        send_error(connection, str("HTTP/1.1 404 Not Found\r\n"), str("File not found"));
        return;
    }
    if ((post || question >= 0) && cross_site(request)) {
        debug_log(3, "webserver: cross-site request for %s refused\n", page.c_str());
        send_error(connection, str("HTTP/1.1 403 Forbidden\r\n"), str("Cross-site request refused"));
        return;
    }
    if (!post) {
        upload_message = str();
        if (question >= 0)
            do_actions(connection, page, query);
        else
            serve_file(connection, page, !header(request, "If-Modified-Since").is_empty());
        return;
    }
    const str content_type = utils::get_head(request).get_record_content(str("Content-Type"), str("c"), ':', str::lws);
    const str media = content_type.get_field(0, ';').strip_whitespace(str::lws);
    // What an upload did is shown on the page served after it, not later.
    upload_message = str();
    if (media == "multipart/form-data") {
        str target = page;
        post_multipart(*this, target, utils::get_body(request), multipart_boundary(content_type));
        // A redirect page is a page of the web root like any other.
        if (!web_decode_path(target, page)) {
            debug_log(3, "webserver: redirect page refused\n");
            send_error(connection, str("HTTP/1.1 404 Not Found\r\n"), str("File not found"));
            return;
        }
        serve_file(connection, page, false);
        return;
    }
    do_actions(connection, page, utils::get_body(request));
}

webserver::authorization webserver::authorized(const str& request) {
    const str credentials_header = header(request, "Authorization");
    if (credentials_header.is_empty()) return authorization::refused;
    const str scheme = credentials_header.get_field(0, ' ');
    const str user = setting_text(setting_id::http_user);
    const str password = setting_text(setting_id::http_pass);
    if (setting_text(setting_id::http_scheme) == "on") {
        if (scheme != "Digest") return authorization::refused;
        const str parameters = credentials_header.get_rest(1, ' ');
        const str uri = utils::get_parameter(parameters, str("uri"));
        const str realm = utils::get_parameter(parameters, str("realm"));
        const str nonce = utils::get_parameter(parameters, str("nonce"));
        const str qop = utils::get_parameter(parameters, str("qop"));
        const str username = utils::get_parameter(parameters, str("username"));
        const str nc = utils::get_parameter(parameters, str("nc"));
        const str cnonce = utils::get_parameter(parameters, str("cnonce"));
        const str given = utils::get_parameter(parameters, str("response"));
        const str method = request.get_field(0, ' ');
        const str request_uri = request.get_line(0, false).get_field(1, ' ');
        // The response must be for our realm, this request's own URI, the
        // configured user and a nonce we issued, not used before.
        if (!realm.compare_sensitiv(challenge_realm()) || !uri.compare_sensitiv(request_uri))
            return authorization::refused;
        if (!qop.is_empty() && !qop.compare_sensitiv("auth")) return authorization::refused;
        const str expected = digest_response(nonce, user, realm, password, method, uri, qop, nc, cnonce);
        const bool user_ok = constant_time_equal(username, user);
        const bool response_ok = constant_time_equal(given.to_lower(), expected);
        if (!user_ok || !response_ok) return authorization::refused;
        if (nonces.take(nonce, qop.is_empty() ? str() : nc)) return authorization::granted;
        // The password was right for a nonce we no longer take (expired,
        // pushed out, or a count seen before): the client gets a new nonce
        // and retries without asking its user again.
        debug_log(5, "webserver: Digest nonce no longer good, new nonce with stale=true\n");
        return authorization::stale;
    }
    if (scheme != "Basic") return authorization::refused;
    const str credentials = credentials_header.get_field(1, ' ');
    if (credentials.is_empty()) return authorization::refused;
    str expected = user;
    expected += ':';
    expected += password;
    return constant_time_equal(utils::base64_decode(credentials), expected) ? authorization::granted
                                                                           : authorization::refused;
}

void webserver::challenge(connection_it connection, bool stale) {
    if (setting_text(setting_id::http_scheme) == "on") {
        const str opaque = utils::random_hex();
        const str nonce = opaque.is_empty() ? str() : nonces.issue(connection->remote);
        if (nonce.is_empty()) {
            // A challenge built from no random bytes is never sent: the
            // request fails instead.
            str from(connection->remote);
            debug_log(0, "webserver: no random nonce for %s, 503 instead of a challenge\n", from.c_str());
            reply(connection, str("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                  "Content-Length: 21\r\n\r\nService unavailable\r\n"));
            end_request(connection);
            return;
        }
        str text("HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Digest REALM=\"");
        text += challenge_realm();
        // No blanks around "=": browsers and curl read the challenge then.
        text += "\", qop=\"auth\", nonce=\"";
        text += nonce;
        text += "\", opaque=\"";
        text += opaque;
        text += stale ? "\", stale=true" : "\"";
        text += "\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n";
        reply(connection, text);
    } else {
        reply(connection, str("HTTP/1.1 401 Unauthorized\r\nWww-Authenticate: Basic REALM=\"") + basic_realm +
                              str("\"\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n"));
    }
    end_request(connection);
}
