#include "web/webserver.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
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

void webserver::accept(int tunnel, const str& remote, int is_xml) {
    // HTTP and HTTPS connections come into being with their first bytes;
    // until then the client's address waits here.
    if (!is_xml) {
        if (static_cast<int>(accepted.size()) >= max_accepted) accepted.erase(accepted.begin());
        const int colon = remote.find(str(":"));
        accepted[tunnel] = colon < 0 ? remote : remote.substr(0, colon);
        return;
    }
    auto connection = xml_connections.push_front(http_connection(tunnel));
    connection->xml_socket = true;
    if (phone* p = current_phone_or_null()) p->gui.on_web_accept();
}

str webserver::take_remote(int tunnel) {
    const auto found = accepted.find(tunnel);
    if (found == accepted.end()) return str();
    const str remote = found->second;
    accepted.erase(found);
    return remote;
}

void webserver::close(int tunnel, int is_https, int is_xml) {
    if (!is_xml) accepted.erase(tunnel);
    if (is_https) {
        auto c = find_https(tunnel);
        if (c != https_connections.end()) https_connections.erase(c);
    } else if (is_xml) {
        auto c = find_xml_socket(tunnel);
        if (c != xml_connections.end()) xml_connections.erase(c);
    } else {
        auto c = find_http(tunnel);
        if (c != http_connections.end()) http_connections.erase(c);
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
    send_tunnel_close(connection->https ? "HTTPS" : "HTTP", connection->tunnel);
    list.erase(connection);
}

void webserver::end_request(list_http_connection::iterator connection) {
    if (connection->pushlet) return;
    if (connection->keep_alive) {
        void* id = reinterpret_cast<void*>(static_cast<uintptr_t>(connection->id));
        if (connection->https)
            connection->keep_alive_timer.callback(https_keep_alive_ms, &webserver::close_https, this, id);
        else
            connection->keep_alive_timer.callback(http_keep_alive_ms, &webserver::close_http, this, id);
        return;
    }
    close_connection(connection->https ? https_connections : http_connections, connection);
}

namespace {

list_http_connection::iterator find_by_id(list_http_connection& list, void* id) {
    const uint32_t wanted = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    for (auto c = list.begin(); c != list.end(); ++c)
        if (c->id == wanted) return c;
    return list.end();
}

}  // namespace

void webserver::close_http(void* server, void* id) {
    webserver& s = *static_cast<webserver*>(server);
    auto c = find_by_id(s.http_connections, id);
    if (c != s.http_connections.end()) s.close_connection(s.http_connections, c);
}

void webserver::close_https(void* server, void* id) {
    webserver& s = *static_cast<webserver*>(server);
    auto c = find_by_id(s.https_connections, id);
    if (c != s.https_connections.end()) s.close_connection(s.https_connections, c);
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
    const char* name = connection->https ? "HTTPS" : connection->xml_socket ? "XMLSOCK" : "HTTP";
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
