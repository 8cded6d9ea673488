/*
 * Runs one TLS connection as a state machine over strings. Received bytes are cut into records,
 * unprotected, and joined into handshake messages, which `waiting` routes to the `tls_handshake`
 * handlers; those fill in the secrets and set the next expected step. Everything to be sent
 * collects in `output`, while `handshake_messages` gathers the bytes both Finished values are
 * computed over. The sending and receiving keys switch separately, each at the cipher change of
 * its own direction. Once the peer's Finished verifies, `complete` releases data held in
 * `pending`.
 */
#include "security/tls_connection.h"

#include "foundation/constant_time.h"
#include "foundation/debug_log.h"
#include "security/tls_handshake.h"
#include "security/tls_keys.h"
#include "security/tls_sessions.h"
#include "security/trusted_certificates.h"

namespace {

// Application data leaves in fragments of this size.
const int fragment_size = 16000;
// Longer handshake messages are refused before they are collected. The
// largest ClientHello (a full suite list and a full extension block) stays
// below it, and so do certificate chains.
const int max_handshake_message = 262144;

}  // namespace

// Any nonzero role counts as client, and `waiting` starts at the hello the other side owes.
tls_connection::tls_connection(int role, const tls_identity* server_identity)
    : role_(role ? 1 : 0),
      identity(server_identity),
      waiting(role ? expect::server_hello : expect::client_hello),
      trust_generation_(trusted_list_generation()),
      version(static_cast<char>(3), static_cast<char>(1)) {}

tls_connection::tls_connection(int role, std::shared_ptr<const tls_identity> own_identity)
    : tls_connection(role, own_identity.get()) {
    // The delegated constructor has already stored the raw pointer; moving the shared pointer does
    // not move the identity, so `identity` stays valid for as long as this member holds it.
    kept_identity = std::move(own_identity);
}

void tls_connection::receive(const str& bytes) {
    if (failed_ || closed_) return;
    input += bytes;
    // Five bytes are a whole record header: type, two version bytes and a two-byte length. The
    // flags are tested again each round because handling a record can fail or close the
    // connection.
    while (!failed_ && !closed_ && input.length() >= 5) {
        // An SSL 2.0 hello sets the top bit of its first byte, whereas TLS record types are small
        // numbers (a handshake record is 22), so this one bit tells them apart.
        if (role_ == 0 && waiting == expect::client_hello && (static_cast<unsigned char>(input[0]) & 0x80)) {
            debug_log(3, "TLS: SSL 2.0 client hello refused\n");
            fail(tls_alert::protocol_version);
            return;
        }
        // The length is judged from the header alone, before the body is waited for. Header bytes
        // 22 3 1 1 0 give 256, a record of 261 bytes in all.
        const int length = tls_read_u16(input, 3);
        if (length > tls_max_protected) {
            debug_log(3, "TLS: record of %d bytes refused\n", length);
            fail(tls_alert::record_overflow);
            return;
        }
        const str record = tls_next_record(input);
        // An incomplete record stays in `input` until a later call brings the rest.
        if (record.is_empty()) return;
        handle_record(record);
    }
}

void tls_connection::handle_record(const str& record) {
    const int type = static_cast<unsigned char>(record[0]);
    if (record[1] != 3) {
        fail(tls_alert::protocol_version);
        return;
    }
    str fragment;
    // The type and the version bytes go in with the payload because the TLS MAC covers them too.
    if (!tls_unprotect(receive_state, type, record.substr(1, 2), record.substr(5, -1), fragment)) {
        debug_log(3, "TLS: received record fails its MAC or padding check\n");
        fail(tls_alert::bad_record_mac);
        return;
    }
    // This test comes before the switch, so a cipher change cannot fall inside a message: bytes
    // from before the new keys are never joined to bytes protected by them.
    if (type != tls_content::handshake && !handshake_input.is_empty()) {
        // A handshake message cut by a record of another kind.
        fail(tls_alert::unexpected_message);
        return;
    }
    switch (type) {
    case tls_content::handshake:
        handle_handshake_bytes(fragment);
        break;
    case tls_content::cipher_change:
        handle_cipher_change(fragment);
        break;
    case tls_content::alert:
        handle_alert(fragment);
        break;
    case tls_content::application_data:
        if (waiting != expect::application_data) {
            debug_log(3, "TLS: application data before the handshake completed\n");
            fail(tls_alert::unexpected_message);
            return;
        }
        received += fragment;
        break;
    default:
        break;  // records of unknown types are passed over
    }
}

void tls_connection::handle_handshake_bytes(const str& fragment) {
    // An empty handshake fragment would bring the message no further, so it is refused.
    if (fragment.is_empty()) {
        fail(tls_alert::unexpected_message);
        return;
    }
    handshake_input += fragment;
    // One record may hold several messages and one message may span several records. The header is
    // a type byte and a 3-byte length: a length of 70 makes a message of 74 bytes.
    while (!failed_ && handshake_input.length() >= 4) {
        const int length = tls_read_u24(handshake_input, 1);
        if (length > max_handshake_message) {
            fail(tls_alert::decode_error);
            return;
        }
        if (handshake_input.length() < 4 + length) return;
        const str message = handshake_input.substr(0, 4 + length);
        // The message is cut off before it is handled, so the buffer already holds only what
        // follows when a handler runs or `fail` empties it.
        handshake_input = handshake_input.substr(4 + length, -1);
        handle_message(static_cast<unsigned char>(message[0]), message);
    }
}

void tls_connection::handle_message(int type, const str& message) {
    // A HelloRequest may come at any time and never enters the handshake
    // messages; we do not renegotiate, so a client passes over it.
    if (role_ == 1 && type == tls_message::hello_request) return;
    if (waiting == expect::application_data) {
        // No renegotiation: a server answers a new ClientHello with a
        // warning and goes on.
        if (role_ == 0 && type == tls_message::client_hello) {
            output += tls_protect(send_state, tls_content::alert, version,
                                  str(static_cast<char>(1), static_cast<char>(100)));
            return;
        }
        fail(tls_alert::unexpected_message);
        return;
    }
    // Finished is taken out before the append below, because its verify data covers only the
    // messages before it. One that arrives out of turn falls through to the refusal at the end.
    if (type == tls_message::finished && waiting == expect::finished) {
        handle_finished(message);
        return;
    }
    // Added before dispatch, since a handler may send our own Finished, as the one for
    // ServerHelloDone does, and that must cover this message.
    handshake_messages += message;
    switch (waiting) {
    case expect::client_hello:
        if (type == tls_message::client_hello) return tls_handshake::on_client_hello(*this, message);
        break;
    case expect::server_hello:
        if (type == tls_message::server_hello) return tls_handshake::on_server_hello(*this, message);
        if (type == tls_message::client_hello && identity) return become_server(message);
        break;
    case expect::certificate:
        if (type == tls_message::certificate) return tls_handshake::on_certificate(*this, message);
        break;
    case expect::server_key_exchange:
        if (type == tls_message::server_key_exchange) return tls_handshake::on_server_key_exchange(*this, message);
        break;
    case expect::certificate_request:
        if (type == tls_message::certificate_request)
            return tls_handshake::on_certificate_request(*this, message);
        if (type == tls_message::server_hello_done) return tls_handshake::on_server_hello_done(*this, message);
        break;
    case expect::server_hello_done:
        if (type == tls_message::server_hello_done) return tls_handshake::on_server_hello_done(*this, message);
        break;
    case expect::client_key_exchange:
        if (type == tls_message::client_key_exchange)
            return tls_handshake::on_client_key_exchange(*this, message);
        break;
    default:
        break;
    }
    // Reached when the type does not fit the current state; each accepted case returns from inside
    // the switch.
    debug_log(3, "TLS: handshake message %d out of turn\n", type);
    fail(tls_alert::unexpected_message);
}

void tls_connection::handle_cipher_change(const str& fragment) {
    // On the client side `waiting` gets this value only after `derive_keys`, so the keys started
    // below exist by then.
    if (waiting != expect::cipher_change || fragment.length() != 1 || fragment[0] != 1) {
        debug_log(3, "TLS: cipher change out of turn\n");
        fail(tls_alert::unexpected_message);
        return;
    }
    // Each side reads with the keys the other side writes with.
    receive_state.start(*chosen, role_ == 1 ? server_keys : client_keys);
    waiting = expect::finished;
}

void tls_connection::handle_alert(const str& fragment) {
    if (fragment.length() != 2) {
        fail(tls_alert::decode_error);
        return;
    }
    const int level = static_cast<unsigned char>(fragment[0]);
    const int description = static_cast<unsigned char>(fragment[1]);
    // Tested before the level, so a close_notify counts whether it is sent as a warning or as
    // fatal.
    if (description == tls_alert::close_notify) {
        // Answered at once; whatever follows it is not read.
        close();
        closed_ = true;
        input = str();
        return;
    }
    // Other warnings are ignored. A fatal alert is not answered, so this path sets the state
    // itself instead of calling `fail`.
    if (level == 2) {
        debug_log(3, "TLS: peer ended the connection with alert %d\n", description);
        alert_received_ = description;
        failed_ = true;
        pending = str();
    }
}

void tls_connection::handle_finished(const str& message) {
    // The flag names the sender, here the peer: when we are the server, the client's value is
    // expected.
    const str expected = tls_finished_verify_data(master_secret, role_ == 0, handshake_messages);
    if (!constant_time_equal(expected, message.substr(4, -1))) {
        debug_log(3, "TLS: the peer's Finished does not verify\n");
        fail(tls_alert::decrypt_error);
        return;
    }
    // Added only after the check, and before our own Finished, which must cover the peer's when we
    // send second.
    handshake_messages += message;
    peer_finished = true;
    // In a full handshake the client has already sent its Finished. A server there, or a client
    // resuming a session, sends it here.
    if (!own_finished) {
        send_cipher_change();
        send_finished();
    }
    complete();
}

void tls_connection::complete() {
    waiting = expect::application_data;
    const int suite_number = chosen ? chosen->number : 0;
    if (role_ == 0) {
        // A resumed session is not cached again.
        if (!resumed_ && identity) tls_cache_session(session_id, master_secret, suite_number, identity->certificate);
    } else {
        // Without a session id from the server this record is not `usable`, and a later client
        // hello then offers none.
        own_session.session_id = session_id;
        own_session.master_secret = master_secret;
        own_session.suite = suite_number;
        own_session.certificate = peer_certificate_;
    }
    if (!pending.is_empty()) {
        const str data = pending;
        pending = str();
        send_application(data);
    }
}

// Only queues the alert and marks the failure; callers must return afterwards. `output` and
// `received` are kept, so the owner can still write the alert and take data delivered earlier.
void tls_connection::fail(int description) {
    // Once our keys are active the peer reads only protected records.
    output += tls_protect(send_state, tls_content::alert, version,
                          str(static_cast<char>(2), static_cast<char>(description)));
    failed_ = true;
    alert_sent_ = description;
    input = str();
    handshake_input = str();
    pending = str();
}

void tls_connection::become_server(const str& message) {
    // While certificates are trusted, a connection we opened must prove the
    // server's identity; answering as the server would skip that check and
    // hand our data to whoever sat on the path.
    if (!trusted_certificates.empty()) {
        debug_log(2, "TLS: the peer answered our connection with a ClientHello of its own; refused while "
                     "certificates are trusted, as its certificate could not be checked\n");
        fail(tls_alert::unexpected_message);
        return;
    }
    // Whatever this side sent as a client (its own ClientHello, when it
    // went first) is given up: the handshake starts again from the peer's
    // hello, and data given to `send` meanwhile leaves once it completes.
    debug_log(4, "TLS: the peer opened the handshake, answering as the server\n");
    // From here the role selects the server's keys and Finished label. `pending` is left
    // untouched.
    role_ = 0;
    // Assigned, not appended: `handle_message` has already added this hello behind our own, and
    // both sides must compute Finished over the same messages.
    handshake_messages = message;
    client_random = str();
    offered = tls_client_session();
    tls_handshake::on_client_hello(*this, message);
}

void tls_connection::close() {
    // An empty `handshake_messages` means no handshake message has been sent or accepted yet.
    if (failed_ || close_sent || handshake_messages.is_empty()) return;
    output += tls_protect(send_state, tls_content::alert, version,
                          str(static_cast<char>(1), static_cast<char>(tls_alert::close_notify)));
    close_sent = true;
}

str tls_connection::alert(int description) const {
    return tls_record(tls_content::alert, version, str(static_cast<char>(2), static_cast<char>(description)));
}

void tls_connection::send(const str& bytes) {
    if (failed_) return;
    if (waiting == expect::application_data) {
        send_application(bytes);
        return;
    }
    pending += bytes;
    // Does nothing on a server or once the hello is out, so repeated early sends only add to
    // `pending`.
    start();
}

void tls_connection::start() {
    // `send_handshake` records the ClientHello in `handshake_messages`, which is what keeps a
    // second call from sending another.
    if (role_ == 1 && waiting == expect::server_hello && handshake_messages.is_empty() && !failed_)
        tls_handshake::send_client_hello(*this);
}

void tls_connection::send_application(const str& bytes) {
    // 40000 bytes leave as 16000, 16000 and 8000, each below the 16384-byte limit of a TLS record.
    // Empty input sends nothing.
    for (int at = 0; at < bytes.length(); at += fragment_size) {
        // Before each fragment under a block cipher an empty record moves
        // the CBC chain on to a value the sender of the data cannot foresee.
        if (send_state.suite && send_state.suite->block_cipher())
            output += tls_protect(send_state, tls_content::application_data, version, str());
        output += tls_protect(send_state, tls_content::application_data, version, bytes.substr(at, fragment_size));
    }
}

void tls_connection::send_handshake(int type, const str& body) {
    str message(static_cast<char>(type), 1);
    message += tls_u24(body.length());
    message += body;
    // The plain message without its record header is what counts for Finished, so it is added
    // before protection.
    handshake_messages += message;
    output += tls_protect(send_state, tls_content::handshake, version, message);
}

void tls_connection::send_cipher_change() {
    // This record must be built before the new keys start, as they apply only to what follows it.
    // It is not a handshake message and stays out of `handshake_messages`.
    output += tls_record(tls_content::cipher_change, version, str(static_cast<char>(1), 1));
    send_state.start(*chosen, role_ == 1 ? client_keys : server_keys);
}

void tls_connection::send_finished() {
    // The verify data is computed before `send_handshake` adds this message, so it covers
    // everything up to but not including itself.
    send_handshake(tls_message::finished, tls_finished_verify_data(master_secret, role_ == 1, handshake_messages));
    own_finished = true;
}

void tls_connection::derive_keys() {
    // Needs the chosen suite, the master secret and both randoms, and must run before either
    // cipher change; it fills the keys of both directions.
    tls_key_expansion(*chosen, master_secret, client_random, server_random, client_keys, server_keys);
}

str tls_connection::take_received() {
    str out = received;
    received = str();
    return out;
}

// Each queued byte is handed out once. Receiving can queue records too, such as alerts or our
// Finished, so output may be waiting after `receive` as well as after `send`.
str tls_connection::take_output() {
    str out = output;
    output = str();
    return out;
}
