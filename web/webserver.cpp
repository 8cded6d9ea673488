#include "web/webserver.h"

#include <initializer_list>

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/log_throttle.h"
#include "foundation/utils.h"
#include "security/tls_sessions.h"
#include "web/web_certificate.h"

namespace {

uint32_t next_connection_id = 1;

// Writes one LPCP request of the web server to the daemon.
void send_to_daemon(const str& head_lines, const str& body = str()) {
    phone* p = current_phone_or_null();
    if (!p) return;
    str message = head_lines;
    message += "CSeq: ";
    message += p->next_cseq();
    message += "\r\n\r\n";
    message += body;
    p->send_lpcp(message);
}

void send_listener(const char* command, const char* name, const str& port) {
    str m(command);
    m += " LPCP/1.1\r\nName: ";
    m += name;
    m += "\r\nPort: ";
    m += port;
    m += "\r\n";
    send_to_daemon(m);
}

}  // namespace

void* webserver::id_pointer(const http_connection& connection) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(connection.id));
}

list_http_connection::iterator webserver::find_by_id(list_http_connection& list, void* id) {
    const uint32_t wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    for (auto c = list.begin(); c != list.end(); ++c)
        if (c->id == wanted) return c;
    return list.end();
}

http_connection::http_connection(int tunnel_number) : id(next_connection_id++), tunnel(tunnel_number), tls(0) {}

void webserver::start() {
    http_port = https_port = 0;
    server_type = http_and_https;
    if (settings_store* settings = current_settings()) {
        settings->add_observer(setting_id::webserver_type, &webserver::on_setting, this, nullptr);
        settings->add_observer(setting_id::http_port, &webserver::on_setting, this, nullptr);
        settings->add_observer(setting_id::https_port, &webserver::on_setting, this, nullptr);
        settings->add_observer(setting_id::webserver_cert, &webserver::on_setting, this, nullptr);
    }
}

void webserver::on_setting(int id, const str& value, void* context, void*) {
    webserver& server = *static_cast<webserver*>(context);
    if (id == setting_id::webserver_type) {
        if (value == "http_https")
            server.server_type = http_and_https;
        else if (value == "http")
            server.server_type = http_only;
        else if (value == "https")
            server.server_type = https_only;
        else
            server.server_type = no_server;
    } else if (id == setting_id::http_port) {
        server.setup_http(value);
        server.http_port = value.value();
    } else if (id == setting_id::https_port) {
        server.setup_https(value);
        server.https_port = value.value();
    } else if (id == setting_id::webserver_cert) {
        // A new value replaces the pair the server holds; an empty one, or
        // one that does not load, keeps it (without a pair yet, the first
        // HTTPS connection replaces a value that does not load).
        if (value.is_empty()) return;
        if (web_load_certificate(server.identity, value)) server.identity_loaded = true;
    }
}

void webserver::setup_http(const str& port) {
    if (!port.is_number()) return;
    send_listener("TUNNEL TCP CLOSE", "HTTP", str(http_port, 0));
    send_listener("TUNNEL TCP RSETUP", "HTTP", port);
    send_listener("TUNNEL TCP RSETUP", "XMLSOCK", str("1800"));
}

void webserver::setup_https(const str& port) {
    if (!port.is_number()) return;
    send_listener("TUNNEL TCP CLOSE", "HTTPS", str(https_port, 0));
    send_listener("TUNNEL TCP RSETUP", "HTTPS", port);
}

const tls_identity& webserver::https_identity() {
    if (identity_loaded) return identity;
    identity_loaded = true;
    settings_store* settings = current_settings();
    const str made = web_certificate_start(identity, settings ? settings->get(setting_id::webserver_cert) : str());
    if (!made.is_empty() && settings) settings->set(setting_id::webserver_cert, made, false);
    return identity;
}

tls_connection webserver::new_https_tls() {
    tls_connection c(0, &https_identity());
    settings_store* settings = current_settings();
    c.allow_weak_suites = settings && settings->is_true_setting(setting_id::tls_weak_suites);
    return c;
}

namespace {

// The first word of the tunnel's name.
const char* kind_of(const http_connection& connection) {
    return connection.https ? "HTTPS" : connection.xml_socket ? "XMLSOCK" : "HTTP";
}

void erase_tunnel(list_http_connection& list, int tunnel) {
    for (auto c = list.begin(); c != list.end();) {
        auto next = c;
        ++next;
        if (c->tunnel == tunnel) list.erase(c);
        c = next;
    }
}

}  // namespace

void webserver::accept(int tunnel, const str& remote, int is_xml, int is_https) {
    // The client's address without its port: the buffer bound counts the
    // request bytes of each address.
    const int colon = remote.find(str(":"));
    const str host = colon < 0 ? remote : remote.substr(0, colon);
    if (!is_xml) {
        // HTTP and HTTPS connections come into being with their first
        // bytes; until then only a timer watches the tunnel, and the
        // client's address waits here.
        auto silent = silent_tunnels.push_front(http_connection(tunnel));
        silent->https = is_https != 0;
        silent->remote = host;
        silent->request_timer.callback(request_time_ms, &webserver::close_by_timer, this, id_pointer(*silent));
        return;
    }
    auto connection = xml_connections.push_front(http_connection(tunnel));
    connection->xml_socket = true;
    connection->remote = host;
    if (phone* p = current_phone_or_null()) p->gui.on_web_accept();
}

str webserver::take_remote(int tunnel) {
    for (auto c = silent_tunnels.begin(); c != silent_tunnels.end(); ++c) {
        if (c->tunnel != tunnel) continue;
        const str remote = c->remote;
        silent_tunnels.erase(c);
        return remote;
    }
    return str();
}

void webserver::close(int tunnel) {
    // Tunnel numbers are unique among all kinds: whatever record holds the
    // number belongs to the tunnel that closed.
    erase_tunnel(http_connections, tunnel);
    erase_tunnel(https_connections, tunnel);
    erase_tunnel(xml_connections, tunnel);
    erase_tunnel(silent_tunnels, tunnel);
}

void webserver::tunnel_data(int tunnel, const str& data, int is_https, int is_xml) {
    receive(tunnel, data, is_https, is_xml);
    list_http_connection& list = is_https ? https_connections : is_xml ? xml_connections : http_connections;
    const auto connection = is_https ? find_https(tunnel) : is_xml ? find_xml_socket(tunnel) : find_http(tunnel);
    if (connection != list.end()) watch_request(connection);
    bound_buffers();
}

void webserver::watch_request(list_http_connection::iterator connection) {
    // A pushlet's request is complete and its connection stays open.
    if (connection->pushlet) return;
    // Once the head is complete, the time runs again with every byte of the
    // body; before, it runs from the request's first byte.
    const bool head_complete = utils::find_header_end(connection->request_buffer) > 0;
    if (head_complete || !connection->request_timer.armed())
        connection->request_timer.callback(request_time_ms, &webserver::close_by_timer, this,
                                           id_pointer(*connection));
    // The body's average rate is measured from the head on.
    if (head_complete && !connection->rate_timer.armed()) {
        connection->rate_checks = 0;
        connection->rate_timer.callback(rate_check_ms, &webserver::check_rate, this, id_pointer(*connection));
    }
}

void webserver::check_rate(void* server, void* id) {
    webserver& s = *static_cast<webserver*>(server);
    for (list_http_connection* list : {&s.http_connections, &s.https_connections, &s.xml_connections}) {
        const auto c = find_by_id(*list, id);
        if (c == list->end()) continue;
        c->rate_checks++;
        const long long seconds = static_cast<long long>(c->rate_checks) * rate_check_ms / 1000;
        const int head = utils::find_header_end(c->request_buffer);
        const long long body = head > 0 ? c->request_buffer.length() - head : 0;
        if (body >= seconds * min_body_rate) {
            c->rate_timer.callback(rate_check_ms, &webserver::check_rate, server, id);
            return;
        }
        debug_log(3, "webserver: %s connection %d sent %lld body bytes in %lld s since its request head, "
                  "less than %d a second, closing it\n",
                  kind_of(*c), c->tunnel, body, seconds, min_body_rate);
        s.close_connection(*list, c);
        return;
    }
}

long long webserver::held_by(const str& remote) const {
    long long held = 0;
    for (const list_http_connection* list : {&http_connections, &https_connections, &xml_connections})
        for (auto c = list->begin(); c != list->end(); ++c)
            if (c->remote == remote) held += c->request_buffer.length();
    return held;
}

void webserver::bound_buffers() {
    for (;;) {
        long long total = 0;
        for (const list_http_connection* list : {&http_connections, &https_connections, &xml_connections})
            for (auto c = list->begin(); c != list->end(); ++c) total += c->request_buffer.length();
        if (total <= max_buffered) return;
        // The address that holds the most gives up its oldest request.
        long long most = -1;
        list_http_connection* oldest_list = nullptr;
        list_http_connection::iterator oldest;
        for (list_http_connection* list : {&http_connections, &https_connections, &xml_connections}) {
            for (auto c = list->begin(); c != list->end(); ++c) {
                if (c->request_buffer.is_empty()) continue;
                const long long held = held_by(c->remote);
                if (held > most || (oldest_list && c->remote == oldest->remote && c->id < oldest->id)) {
                    most = held;
                    oldest_list = list;
                    oldest = c;
                }
            }
        }
        static log_throttle closing;
        closing.write(2, "webserver: %lld request bytes held, %lld of them from %s, closing its %s connection %d\n",
                      total, most, oldest->remote.is_empty() ? "an unknown address" : oldest->remote.c_str(),
                      kind_of(*oldest), oldest->tunnel);
        close_connection(*oldest_list, oldest);
    }
}

list_http_connection::iterator webserver::find_http(int tunnel) {
    for (auto c = http_connections.begin(); c != http_connections.end(); ++c)
        if (c->tunnel == tunnel) return c;
    return http_connections.end();
}

list_http_connection::iterator webserver::find_https(int tunnel) {
    for (auto c = https_connections.begin(); c != https_connections.end(); ++c)
        if (c->tunnel == tunnel) return c;
    return https_connections.end();
}

list_http_connection::iterator webserver::find_xml_socket(int tunnel) {
    for (auto c = xml_connections.begin(); c != xml_connections.end(); ++c)
        if (c->tunnel == tunnel && c->xml_socket) return c;
    return xml_connections.end();
}

list_http_connection& webserver::list_of(const http_connection& connection) {
    return connection.https ? https_connections : connection.xml_socket ? xml_connections : http_connections;
}

void webserver::send_tunnel_close(const char* name, int number) {
    str m("TUNNEL TCP CLOSE LPCP/1.1\r\nName: ");
    m += name;
    m += ' ';
    m += str(number, 0);
    m += "\r\n";
    send_to_daemon(m);
}

void webserver::close_connection(list_http_connection& list, list_http_connection::iterator connection) {
    // An HTTPS connection ends with our close_notify.
    if (connection->https) {
        connection->tls.close();
        connection->send_queue += connection->tls.take_output();
        send(connection);
    }
    send_tunnel_close(kind_of(*connection), connection->tunnel);
    list.erase(connection);
}

void webserver::end_request(list_http_connection::iterator connection) {
    connection->request_timer.clear();
    connection->rate_timer.clear();
    if (connection->pushlet) return;
    if (connection->keep_alive) {
        connection->keep_alive_timer.callback(connection->https ? https_keep_alive_ms : http_keep_alive_ms,
                                              &webserver::close_by_timer, this, id_pointer(*connection));
        return;
    }
    close_connection(list_of(*connection), connection);
}

void webserver::close_by_timer(void* server, void* id) {
    webserver& s = *static_cast<webserver*>(server);
    for (list_http_connection* list : {&s.http_connections, &s.https_connections, &s.xml_connections, &s.silent_tunnels}) {
        const auto c = find_by_id(*list, id);
        if (c == list->end()) continue;
        debug_log(4, "webserver: %s connection %d %s, closing it\n", kind_of(*c), c->tunnel,
                  list == &s.silent_tunnels ? "sent nothing in time" : "idle or overdue");
        s.close_connection(*list, c);
        return;
    }
}

void webserver::reply(list_http_connection::iterator connection, const str& text) {
    if (connection->https) {
        connection->tls.send(text);
        const str records = connection->tls.take_output();
        if (!records.is_empty()) connection->send_queue += records;
    } else {
        connection->send_queue += text;
    }
    send(connection);
}

void webserver::send(list_http_connection::iterator connection) {
    const char* name = kind_of(*connection);
    str& queue = connection->send_queue;
    while (!queue.is_empty()) {
        const int n = queue.length() < max_piece ? queue.length() : max_piece;
        str m("TUNNEL TCP PDU LPCP/1.1\r\nName: ");
        m += name;
        m += ' ';
        m += str(connection->tunnel, 0);
        m += "\r\nContent-Length: ";
        m += str(n, 0);
        m += "\r\n";
        send_to_daemon(m, queue.substr(0, n));
        queue = n == queue.length() ? str() : queue.substr(n, -1);
    }
}

void webserver::push(const str& text) {
    for (auto c = xml_connections.begin(); c != xml_connections.end(); ++c)
        if (c->xml_socket) reply(c, text + "\r\n");
}

void webserver::push_html(const str& text) {
    str message("<html><head></head>");
    message += text;
    message += "</html>\r\n";
    message += str('\0', 1);
    push(message);
}

str webserver::print_statistics() const {
    str s("http connections: ");
    s += str(static_cast<unsigned>(http_connections.size()), 0);
    s += "\r\nhttps connections: ";
    s += str(static_cast<unsigned>(https_connections.size()), 0);
    s += "\r\nxml connections: ";
    s += str(static_cast<unsigned>(xml_connections.size()), 0);
    s += "\r\ntls sessions: ";
    s += str(static_cast<unsigned>(::tls_sessions.size()), 0);  // the program's session cache
    s += "\r\n";
    return s;
}
