#ifndef WEB_WEBSERVER_H
#define WEB_WEBSERVER_H

#include <cstdint>

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "security/tls_connection.h"
#include "web/digest_nonces.h"

struct settings_answer;

// The page of a form whose actions sent settings requests to the daemon
// (CSeq first_cseq to last_cseq), held until their answers are in.
struct held_form {
    str page;
    int first_cseq = 0;
    int last_cseq = 0;  // 0 while nothing is held
    // The settings requests the form's actions sent, and the answers to
    // them that came: a request given up without its answer (pushed out of
    // the waiting ones) is one without an answer.
    int64_t sent = 0;
    int64_t answered = 0;
    str refused;        // the refused changes, as the page names them
    int refused_count = 0;
    bool reset_refused = false;
    // The kept changes that act only from the next start, as the page
    // names them.
    str at_next_start;
    timeout timer;      // the bound on the wait
};

// One connection of the web server on a daemon tunnel (HTTP n, HTTPS n or
// XMLSOCK n).
struct http_connection {
    explicit http_connection(int tunnel);

    uint32_t id;         // from a program-wide counter; names it to its timer
    int tunnel;          // the n of the tunnel's name
    str remote;          // the client's address (without port), when the accept named it
    str request_buffer;  // received request bytes not yet handled
    bool keep_alive = false;
    bool https = false;
    tls_connection tls;  // server role; used by HTTPS connections only
    timeout keep_alive_timer;
    // Runs while a request is on its way: its head must be complete within
    // its time, and after the head the client may not fall silent longer;
    // the connection closes when it fires.
    timeout request_timer;
    // Runs every rate_check_ms from the completion of a request's head until
    // the request is handled: the body must arrive at min_body_rate on
    // average, or the connection closes. `rate_checks` counts its runs.
    timeout rate_timer;
    int rate_checks = 0;
    // Whether any request bytes arrived yet: the server type is checked
    // with the first.
    bool received = false;
    bool pushlet = false;
    bool xml_socket = false;
    str send_queue;
    // While a form's page waits for the daemon's answers, further request
    // bytes only gather.
    held_form held;
};
using list_http_connection = generic_list<http_connection>;

// The web server of a phone: HTTP, HTTPS and the XML socket, reached through
// the daemon's TCP tunnels. It opens no socket of its own.
class webserver {
public:
    // Largest request head and body; a client that sends more gets 413 and
    // its connection closes.
    static constexpr int max_request = 1024 * 1024;
    // Reply bytes leave in LPCP messages of at most this many bytes.
    static constexpr int max_piece = 8000;
    static constexpr int http_keep_alive_ms = 1000;
    static constexpr int https_keep_alive_ms = 10000;
    // Time for a request head from its first byte (the TLS handshake
    // included), and for a client between its first and its next byte; an
    // accepted connection that sends nothing is closed after it too.
    static constexpr int request_time_ms = 10000;
    // After its head, a request's body must arrive at this many bytes a
    // second on average since the head, checked at every period: a body of
    // max_request at 64 kB a second passes, a trickle that would hold its
    // connection for days is closed within one period.
    static constexpr int rate_check_ms = 10000;
    static constexpr int min_body_rate = 1024;
    // Most request bytes that all connections together hold; beyond it the
    // client address whose connections hold the most loses its oldest
    // incomplete request, so that one host cannot push out another's.
    static constexpr int max_buffered = 4 * 1024 * 1024;
    enum server_types { http_only = 0, https_only = 1, http_and_https = 2, no_server = 3 };

    void start();
    static void on_setting(int id, const str& value, void* context, void* argument);
    void setup_http(const str& port);
    void setup_https(const str& port);

    // The HTTPS certificate and key, for every server-role TLS connection:
    // those of `webserver_cert`; when it is empty (the phone's first start)
    // a pair of the phone's own is made on this first use and stored there.
    const tls_identity& https_identity();
    // The server-role TLS connection of a new HTTPS connection: it presents
    // `https_identity`, and speaks the weak suites only when the setting
    // `tls_weak_suites` is on.
    tls_connection new_https_tls();

    // ---- calls of the device link -------------------------------------
    // The bytes of a tunnel: an HTTP or HTTPS connection comes into being
    // with its first bytes; an XML socket's bytes reach only the connection
    // its ACCEPT made. Each kind keeps to its own list. Afterwards the
    // request timer and the bound on buffered bytes are applied.
    void tunnel_data(int tunnel, const str& data, int is_https, int is_xml);
    void receive(int tunnel, const str& data, int is_https, int is_xml);
    // An XML socket gets its connection here; an HTTP or HTTPS tunnel is
    // watched until its first byte, and closed when none comes in time.
    void accept(int tunnel, const str& remote, int is_xml, int is_https);
    // Removes every record of the tunnel.
    void close(int tunnel);

    // ---- connections ---------------------------------------------------
    list_http_connection::iterator find_http(int tunnel);
    list_http_connection::iterator find_https(int tunnel);
    list_http_connection::iterator find_xml_socket(int tunnel);
    // After every complete reply: closes the connection, or arms its
    // keep-alive timer; a pushlet connection stays open.
    void end_request(list_http_connection::iterator connection);
    // A keep-alive or request timer fired: the connection (or the accepted
    // tunnel that never sent a byte) of that id is closed.
    static void close_by_timer(void* server, void* id);
    // The rate timer of a request fired: its connection closes when its body
    // fell behind min_body_rate since the head, else the timer runs again.
    static void check_rate(void* server, void* id);
    // Queues reply bytes (through TLS on HTTPS) and sends them.
    void reply(list_http_connection::iterator connection, const str& text);
    void send(list_http_connection::iterator connection);
    void push(const str& text);
    void push_html(const str& text);

    // ---- replies and pages ---------------------------------------------
    void serve_file(list_http_connection::iterator connection, const str& path, bool if_modified_since);
    void send_error(list_http_connection::iterator connection, const str& status_line, const str& message);
    // The form actions of a page request with a query; they answer with a
    // page.
    void do_actions(list_http_connection::iterator connection, const str& page, const str& query);
    // The web text for the key in the web server's language; empty when
    // there is none.
    str translate(const str& key) const;

    // ---- a form's settings and the daemon's answers (web_settings_answers.cpp)
    // The longest a page waits for the daemon's answers to its form's
    // settings requests, and the refused changes its notice names.
    static constexpr int settings_wait_ms = 3000;
    static constexpr int refusals_named = 10;
    // Serves the page of a form whose actions sent their requests from
    // CSeq first_cseq on, after the settings store had filed
    // `filed_before` requests: once the daemon has answered every settings
    // request among them that still waits, or when settings_wait_ms are
    // over; at once when none waits. The page then says what became of the
    // changes.
    void serve_after_settings(list_http_connection::iterator connection, const str& page, int first_cseq,
                              int64_t filed_before);
    // An answer of the daemon to a settings request, for the held pages.
    void settings_answered(const settings_answer& answer);
    static void settings_wait_over(void* server, void* id);
    // What the held form's changes came to, while its page is expanded;
    // shown by the command settings_message.
    str settings_message;

    str print_statistics() const;

    tls_identity identity;  // the HTTPS server's certificate and key
    bool identity_loaded = false;

    int language = 0;  // current web language: a column of the web text table
    list_http_connection http_connections;
    list_http_connection https_connections;
    list_http_connection xml_connections;
    // HTTP and HTTPS tunnels accepted by the daemon that have sent nothing
    // yet (only their tunnel, kind, client address and timer are used).
    list_http_connection silent_tunnels;
    str edit_name, edit_number, edit_search, edit_contact;
    // What the last upload did, for the page served after it (empty
    // otherwise); shown escaped by the command upload_message.
    str upload_message;
    int http_port = 0;
    int https_port = 0;
    int server_type = http_and_https;
    digest_nonces nonces;

private:
    enum class authorization { granted, refused, stale };
    // A connection's id as a timer carries it, and the connection of an id.
    static void* id_pointer(const http_connection& connection);
    static list_http_connection::iterator find_by_id(list_http_connection& list, void* id);
    // Serves a held page with what its form's changes came to.
    void release_form(list_http_connection::iterator connection);
    // The client address of an accepted HTTP or HTTPS tunnel, taken from
    // its silent record, which goes, when its first bytes make its
    // connection record (tunnel numbers are unique across listeners).
    str take_remote(int tunnel);

    void handle_request(list_http_connection::iterator connection, const str& request);
    authorization authorized(const str& request);
    // A 401 with a new challenge; `stale` tells a Digest client that only
    // the nonce was too old.
    void challenge(list_http_connection::iterator connection, bool stale);
    void close_connection(list_http_connection& list, list_http_connection::iterator connection);
    list_http_connection& list_of(const http_connection& connection);
    // Arms the request timer of a connection that holds part of a request,
    // or waits for its next one, and its rate timer once the head is there.
    void watch_request(list_http_connection::iterator connection);
    // Closes connections until all together hold at most max_buffered
    // request bytes: each time the oldest incomplete request of the client
    // address that holds the most.
    void bound_buffers();
    // The request bytes that the connections of a client address hold.
    long long held_by(const str& remote) const;
    void send_tunnel_close(const char* name, int number);
};

#endif
