// One TLS 1.0 connection, client or server, without a socket: the owner
// feeds it the bytes that arrived on its tunnel (`receive`) and its own
// application bytes (`send`), and moves two byte strings out of it: the
// decrypted application data (`received`) and the records to write to the
// tunnel (`output`).
//
// A connection made in client role that is given an identity becomes a
// server when the peer opens the handshake with a ClientHello (SIP peers
// may do so on a connection the phone set up), but only while the trusted
// list is empty: with trusted certificates a connection we opened stays a
// client, so that the server's certificate is always checked, and such a
// hello gets unexpected_message. Without an identity it is refused too.
// While the trusted list is not empty a client neither offers nor accepts
// the anonymous suites, which carry no certificate to check.
//
// Suites: RC4-SHA, RC4-MD5 and DES-CBC3-SHA; the weak ones (NULL-SHA,
// NULL-MD5, DES-CBC-SHA and the anonymous Diffie-Hellman suites
// ADH-DES-CBC3-SHA, ADH-RC4-MD5, ADH-DES-CBC-SHA) only when
// `allow_weak_suites` is set before the handshake. Only TLS 1.0 is spoken: a ClientHello of version 3,1 or above
// negotiates it, an older one is refused.
//
// Every received record is checked (MAC, padding, sequence number) and every
// handshake message must come in its turn; the first failure queues a fatal
// alert, and from then on the connection is `failed`: it takes no more
// input and gives no more data. Application data is delivered only after
// the peer's Finished was verified. The engine never closes anything: the
// owner writes the output and then closes its tunnel when `failed` or
// `closed` says so. A close_notify from the peer is answered with ours;
// before an owner closes its tunnel on its own it calls `close`, which
// queues our close_notify.
#ifndef SECURITY_TLS_CONNECTION_H
#define SECURITY_TLS_CONNECTION_H

#include <memory>

#include "foundation/str.h"
#include "security/rsa.h"
#include "security/tls_records.h"
#include "security/tls_suites.h"

// What a server presents: its certificate (DER) and the matching private
// key. The web server holds the phone's.
struct tls_identity {
    str certificate;
    rsa_key key;
};

// What a client keeps of a finished session to offer it again to the same
// server: resumption needs the server to hold the session too.
struct tls_client_session {
    str session_id;
    str master_secret;
    int suite = 0;
    str certificate;  // the server's, as verified in the full handshake
    bool usable() const { return !session_id.is_empty() && !master_secret.is_empty(); }
};

namespace tls_alert {
const int close_notify = 0;
const int unexpected_message = 10;
const int bad_record_mac = 20;
const int record_overflow = 22;
const int handshake_failure = 40;
const int bad_certificate = 42;
const int illegal_parameter = 47;
const int unknown_ca = 48;
const int decode_error = 50;
const int decrypt_error = 51;
const int protocol_version = 70;
const int internal_error = 80;
}  // namespace tls_alert

class tls_connection {
public:
    // The next handshake message (or record) this side waits for.
    enum class expect {
        client_hello,
        server_hello,
        certificate,
        server_key_exchange,  // anonymous Diffie-Hellman suites
        certificate_request,  // or the ServerHelloDone: the request may come once, after the certificate
        server_hello_done,
        client_key_exchange,
        cipher_change,
        finished,
        application_data,  // the handshake is complete
    };

    // role 1: client, 0: server. A server needs `identity` (kept by
    // reference: it must outlive the connection); a client may pass null.
    tls_connection(int role, const tls_identity* identity = nullptr);
    // A client that answers a peer's ClientHello as a server with a copy of
    // `identity` (the connection keeps its own, shared by its copies).
    tls_connection(int role, std::shared_ptr<const tls_identity> identity);

    // Feeds bytes received on the tunnel.
    void receive(const str& bytes);
    // Application bytes: protected at once when the handshake is complete,
    // else kept until it is. A client's first call sends the ClientHello.
    void send(const str& bytes);
    // Starts a client's handshake without data (the ClientHello).
    void start();
    // A fatal alert record (never encrypted) with that description. The
    // caller queues it itself.
    str alert(int description) const;
    // Queues our close_notify (once, protected when the keys are active)
    // for an owner about to close its tunnel; nothing after a failure or
    // before the handshake began.
    void close();

    // Moves the decrypted data and the records to write out of the
    // connection.
    str take_received();
    str take_output();

    // A client offers this session in its ClientHello (set before `start`).
    void offer_session(const tls_client_session& session) { offered = session; }
    // After a client's handshake: the session to offer next time.
    const tls_client_session& session() const { return own_session; }

    bool established() const { return waiting == expect::application_data && !failed_; }
    bool failed() const { return failed_; }
    // The peer sent close_notify.
    bool closed() const { return closed_; }
    bool resumed() const { return resumed_; }
    const tls_suite* suite() const { return chosen; }
    // The certificate the peer presented (client role).
    const str& peer_certificate() const { return peer_certificate_; }
    // Client role: the server's chain reached a trusted certificate and its
    // certificate names `server_name`. False for a connection checked
    // against an empty list, and for one that answered as the server.
    bool peer_verified() const { return peer_verified_; }
    // The count of the trusted list (trusted_list_generation) that the
    // server's chain was checked under; until a check, and for a connection
    // that was never checked, the count when it was made.
    unsigned trust_generation() const { return trust_generation_; }
    int role() const { return role_; }
    expect waiting_for() const { return waiting; }

    // Weak suites take part only when this is set before the handshake.
    bool allow_weak_suites = false;
    // Client role: the host the connection is meant to reach (a name or an
    // address, without port), set before the handshake. When the server's
    // chain is checked against the trusted list, its certificate must name
    // this host.
    str server_name;
    // When not empty (2-byte suite numbers), only these suites are offered
    // or accepted; set before the handshake.
    str only_suites;

    // The description of the fatal alert this side sent, or received; -1
    // while there was none.
    int alert_sent() const { return alert_sent_; }
    int alert_received() const { return alert_received_; }

    str received;  // decrypted application data for the owner
    str output;    // records for the tunnel

private:
    friend struct tls_handshake;  // the client and server message handlers

    void handle_record(const str& record);
    void handle_handshake_bytes(const str& fragment);
    void handle_message(int type, const str& message);
    void handle_cipher_change(const str& fragment);
    void handle_alert(const str& fragment);
    void handle_finished(const str& message);
    void fail(int description);
    // A client's turn into a server on the peer's ClientHello `message`;
    // refused while the trusted list is not empty.
    void become_server(const str& message);

    // Sends a handshake message (type and body) in a record of its own and
    // adds it to the handshake messages.
    void send_handshake(int type, const str& body);
    void send_cipher_change();
    void send_finished();
    void send_application(const str& bytes);
    void derive_keys();
    void complete();

    int role_;
    const tls_identity* identity;
    std::shared_ptr<const tls_identity> kept_identity;  // behind `identity` when the connection holds its own
    expect waiting;
    bool failed_ = false;
    int alert_sent_ = -1;
    int alert_received_ = -1;
    bool closed_ = false;
    bool close_sent = false;
    bool resumed_ = false;
    bool peer_verified_ = false;
    unsigned trust_generation_;
    bool peer_finished = false;
    bool own_finished = false;
    const tls_suite* chosen = nullptr;
    str version;            // 3,1
    str input;              // received bytes not yet cut into records
    str handshake_input;    // handshake bytes not yet cut into messages
    str pending;            // application bytes given before the handshake completed
    str handshake_messages; // every handshake message so far (Finished computations)
    str client_version;  // the version a client's hello offered (server role)
    str client_random;
    str server_random;
    str session_id;
    str master_secret;
    str peer_certificate_;
    str peer_modulus;
    str peer_exponent;
    str dh_prime;    // Diffie-Hellman group, this side's private value and the
    str dh_generator;  // server's public value (anonymous suites)
    str dh_private;
    str peer_dh_public;
    bool certificate_requested = false;  // the server sent a CertificateRequest
    tls_client_session offered;
    tls_client_session own_session;
    tls_record_state send_state;
    tls_record_state receive_state;
    tls_write_keys client_keys;
    tls_write_keys server_keys;
};

#endif
