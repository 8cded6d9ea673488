// TLS 1.0 handshakes and record throughput of our engine beside GnuTLS, each
// against itself over a socketpair in one thread, with the same suite
// (RC4-SHA; DES-CBC3-SHA for the second throughput case) and the same 1024-bit RSA key: full handshakes, resumed ones
// (session ids, no tickets) and the bytes per second of application data
// from client to server. A summary table of the ratios follows.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "security/tls_connection.h"
#include "security/tls_sessions.h"
#include "security/trusted_certificates.h"
#include "web/web_certificate.h"

#ifdef HAVE_GNUTLS
#include <gnutls/gnutls.h>
#endif

namespace {

// One key and certificate for both implementations.
struct shared_identity {
    // Holds the certificate and its private key in one text. It is kept after loading because
    // gnutls_credentials parses the same text, so both implementations do their RSA work with one
    // key.
    str pem;
    tls_identity ours;
    bool ok = false;
    shared_identity() {
        pem = web_make_certificate_pem(1024, str("bench"));
        ok = !pem.is_empty() && web_load_certificate(ours, pem);
    }
};

// Built on the first call and shared from then on, so the key is made once per run. The
// constructor of gnutls_credentials can rely on it, since a function's static is constructed on
// demand.
shared_identity& identity() {
    static shared_identity i;
    return i;
}

// A connected pair of stream sockets, closed at the end of the scope.
struct socket_pair {
    int fd[2] = {-1, -1};
    // The flags are joined to the socket type. GnuTLS passes SOCK_NONBLOCK; our engine passes
    // nothing, so its writes block and only its reads, through MSG_DONTWAIT, do not.
    explicit socket_pair(int flags = 0) { socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fd); }
    ~socket_pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

// Writes a connection's output to its socket end.
void flush(int fd, tls_connection& c) {
    const str out = c.take_output();
    int done = 0;
    // A stream socket may accept only part of the output, so the loop goes on from the first
    // unwritten byte.
    while (done < out.length()) {
        const ssize_t n = write(fd, out.data() + done, static_cast<size_t>(out.length() - done));
        if (n <= 0) return;
        done += static_cast<int>(n);
    }
}

// Feeds what waits on a socket end to the connection.
void drain(int fd, tls_connection& c) {
    char buffer[32768];
    for (;;) {
        // MSG_DONTWAIT is essential: the thread that reads here is also the one that writes, so
        // waiting on an empty socket would never end.
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return;
        // Pieces follow the reads, not the record boundaries, so a record may be split between
        // calls. A 65536-byte batch takes at least three, as its records exceed two full buffers.
        c.receive(str(buffer, static_cast<int>(n)));
    }
}

// One handshake of ours over the sockets; the client's session for the next.
bool our_handshake(tls_client_session* resume, tls_client_session* keep) {
    socket_pair sockets;
    tls_connection client(1), server(0, &identity().ours);
    // Must come before start(), because the session id travels in the ClientHello, the client's
    // first message.
    if (resume) client.offer_session(*resume);
    client.start();
    // Each round carries the client's messages over and the server's answer back. A TLS 1.0
    // handshake, full or resumed, needs two such rounds; the limit of eight ends one that makes no
    // progress.
    for (int round = 0; round < 8 && !(client.established() && server.established()); round++) {
        flush(sockets.fd[0], client);
        drain(sockets.fd[1], server);
        flush(sockets.fd[1], server);
        drain(sockets.fd[0], client);
    }
    if (keep) *keep = client.session();
    // When a session was offered, a fallback to a full handshake counts as failure; otherwise the
    // resumed figure would silently measure full handshakes.
    return client.established() && server.established() && (!resume || client.resumed());
}

void bench_ours_full(benchmark::State& state) {
    trusted_certificates.clear();
    for (auto _ : state)
        if (!our_handshake(nullptr, nullptr)) return state.SkipWithError("handshake failed");
    // Sets items_per_second. With no bytes counter beside it, the summary shows this case in op/s.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bench_ours_resumed(benchmark::State& state) {
    tls_client_session session;
    // The first session comes from a full handshake made before the timed loop.
    if (!our_handshake(nullptr, &session)) return state.SkipWithError("handshake failed");
    int64_t done = 0;
    for (auto _ : state) {
        // True at iterations 1000, 2000 and so on, before that iteration's own resumption.
        if (++done % 1000 == 0) {
            // The cache forgets a session a minute after it was made.
            state.PauseTiming();
            // A full handshake replaces the session; it runs with the timer paused because its RSA
            // work would distort the resumed figure.
            our_handshake(nullptr, &session);
            state.ResumeTiming();
        }
        if (!our_handshake(&session, nullptr)) return state.SkipWithError("resumption failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Application data from client to server under one suite (its 2-byte
// number).
void bench_ours_records(benchmark::State& state, int suite) {
    socket_pair sockets;
    tls_connection client(1), server(0, &identity().ours);
    // Set before start(), since the ClientHello lists the suites; with one on offer the server has
    // no other to choose.
    client.only_suites = tls_u16(suite);
    client.start();
    for (int round = 0; round < 8; round++) {
        flush(sockets.fd[0], client);
        drain(sockets.fd[1], server);
        flush(sockets.fd[1], server);
        drain(sockets.fd[0], client);
    }
    if (!server.established()) return state.SkipWithError("handshake failed");
    const str data(static_cast<char>('d'), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        client.send(data);
        // The whole batch is written before anything is read. The socket is blocking and there is
        // one thread, so the encrypted batch has to fit the socket's buffer; mind this when
        // raising the argument.
        flush(sockets.fd[0], client);
        int64_t got = 0;
        // Counts decrypted bytes, so an iteration ends only when the server has recovered the full
        // batch, and the figure covers both encryption and decryption.
        while (got < state.range(0)) {
            drain(sockets.fd[1], server);
            got += server.take_received().length();
        }
    }
    // Each byte counts once although both sides work on it: 65536 bytes in 1 ms show as about 65.5
    // MB/s.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The suite numbers here and below must name the same ciphers as the two GnuTLS priority strings,
// or the ratio compares different work.
void bench_ours_rc4_sha(benchmark::State& state) { bench_ours_records(state, 0x0005); }
void bench_ours_des3_sha(benchmark::State& state) { bench_ours_records(state, 0x000a); }

#ifdef HAVE_GNUTLS
// Starting from NONE leaves just what is listed, which makes a single suite. The very weak profile
// is needed because stricter ones refuse a 1024-bit RSA key.
const char* const priority = "NONE:+VERS-TLS1.0:+ARCFOUR-128:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK";
const char* const priority_des3 = "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK";

// The server's session cache of GnuTLS (session ids), as ours holds one.
std::map<std::string, std::string> gnutls_cache;

int cache_store(void*, gnutls_datum_t key, gnutls_datum_t data) {
    // Keys and data are binary, so the strings are built with explicit sizes and zero bytes
    // survive.
    gnutls_cache[std::string(reinterpret_cast<char*>(key.data), key.size)] =
        std::string(reinterpret_cast<char*>(data.data), data.size);
    return 0;
}
gnutls_datum_t cache_fetch(void*, gnutls_datum_t key) {
    // A null datum tells GnuTLS that the session is unknown; it then makes a full handshake, which
    // gnutls_handshake_once reports as a failed resumption.
    gnutls_datum_t out{nullptr, 0};
    const auto found = gnutls_cache.find(std::string(reinterpret_cast<char*>(key.data), key.size));
    if (found == gnutls_cache.end()) return out;
    // GnuTLS releases the returned data with gnutls_free, so it has to come from gnutls_malloc.
    out.data = static_cast<unsigned char*>(gnutls_malloc(found->second.size()));
    memcpy(out.data, found->second.data(), found->second.size());
    out.size = static_cast<unsigned>(found->second.size());
    return out;
}
int cache_remove(void*, gnutls_datum_t key) {
    gnutls_cache.erase(std::string(reinterpret_cast<char*>(key.data), key.size));
    return 0;
}

struct gnutls_credentials {
    gnutls_certificate_credentials_t server = nullptr, client = nullptr;
    bool ok = false;
    gnutls_credentials() {
        gnutls_global_init();
        const std::string pem(identity().pem.data(), static_cast<size_t>(identity().pem.length()));
        gnutls_datum_t text{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                            static_cast<unsigned>(pem.size())};
        // The same text is passed as certificate and as key. Only the server gets them; the
        // client's credentials stay empty.
        ok = gnutls_certificate_allocate_credentials(&server) == 0 &&
             gnutls_certificate_allocate_credentials(&client) == 0 &&
             gnutls_certificate_set_x509_key_mem(server, &text, &text, GNUTLS_X509_FMT_PEM) == 0;
    }
};

gnutls_credentials& credentials() {
    static gnutls_credentials c;
    return c;
}

// A non-blocking session of either side on one socket end.
gnutls_session_t gnutls_side(unsigned flags, int fd, const char* suites = priority) {
    gnutls_session_t s;
    // Non-blocking mode lets one thread step both sides, as a call that lacks input returns
    // GNUTLS_E_AGAIN. Without tickets, resumption has to go through the session cache set below.
    gnutls_init(&s, flags | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
    gnutls_priority_set_direct(s, suites, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE,
                           (flags & GNUTLS_SERVER) ? credentials().server : credentials().client);
    gnutls_transport_set_int(s, fd);
    if (flags & GNUTLS_SERVER) {
        gnutls_db_set_retrieve_function(s, cache_fetch);
        gnutls_db_set_store_function(s, cache_store);
        gnutls_db_set_remove_function(s, cache_remove);
    }
    return s;
}

// Both sides' handshakes stepped in turn until both are done.
bool gnutls_pair_handshake(gnutls_session_t client, gnutls_session_t server) {
    // Both sides start as unfinished. A side that reaches 0 is not called again, and any negative
    // code but GNUTLS_E_AGAIN ends the attempt.
    int a = GNUTLS_E_AGAIN, b = GNUTLS_E_AGAIN;
    for (int round = 0; round < 64 && (a != 0 || b != 0); round++) {
        if (a != 0) a = gnutls_handshake(client);
        if (b != 0) b = gnutls_handshake(server);
        if ((a < 0 && a != GNUTLS_E_AGAIN) || (b < 0 && b != GNUTLS_E_AGAIN)) return false;
    }
    return a == 0 && b == 0;
}

bool gnutls_handshake_once(gnutls_datum_t* resume, gnutls_datum_t* keep) {
    socket_pair sockets(SOCK_NONBLOCK);
    gnutls_session_t client = gnutls_side(GNUTLS_CLIENT, sockets.fd[0]);
    gnutls_session_t server = gnutls_side(GNUTLS_SERVER, sockets.fd[1]);
    if (resume) gnutls_session_set_data(client, resume->data, resume->size);
    bool ok = gnutls_pair_handshake(client, server);
    if (ok && resume) ok = gnutls_session_is_resumed(client) != 0;
    // GnuTLS allocates the data for keep, and the caller frees it, as bench_gnutls_resumed does
    // after its loop.
    if (ok && keep) gnutls_session_get_data2(client, keep);
    gnutls_deinit(client);
    gnutls_deinit(server);
    return ok;
}

void bench_gnutls_full(benchmark::State& state) {
    // Besides the check, this first use makes the credentials, and if need be the key, outside the
    // timed loop.
    if (!credentials().ok) return state.SkipWithError("no credentials");
    for (auto _ : state)
        if (!gnutls_handshake_once(nullptr, nullptr)) return state.SkipWithError("handshake failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bench_gnutls_resumed(benchmark::State& state) {
    if (!credentials().ok) return state.SkipWithError("no credentials");
    gnutls_datum_t session{nullptr, 0};
    if (!gnutls_handshake_once(nullptr, &session)) return state.SkipWithError("handshake failed");
    for (auto _ : state)
        if (!gnutls_handshake_once(&session, nullptr)) return state.SkipWithError("resumption failed");
    gnutls_free(session.data);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void bench_gnutls_records(benchmark::State& state, const char* suites) {
    if (!credentials().ok) return state.SkipWithError("no credentials");
    socket_pair sockets(SOCK_NONBLOCK);
    gnutls_session_t client = gnutls_side(GNUTLS_CLIENT, sockets.fd[0], suites);
    gnutls_session_t server = gnutls_side(GNUTLS_SERVER, sockets.fd[1], suites);
    if (!gnutls_pair_handshake(client, server)) return state.SkipWithError("handshake failed");
    const std::string data(static_cast<size_t>(state.range(0)), 'd');
    std::vector<char> buffer(32768);
    for (auto _ : state) {
        size_t sent = 0;
        int64_t got = 0;
        while (got < state.range(0)) {
            if (sent < data.size()) {
                // At most 16000 bytes go into a call, below the 16384 a record can hold: 65536
                // bytes take four such sends and one of 1536. After GNUTLS_E_AGAIN, sent is
                // unchanged, so the same piece is offered again, as GnuTLS requires.
                const ssize_t n = gnutls_record_send(client, data.data() + sent, std::min<size_t>(16000, data.size() - sent));
                if (n > 0) sent += static_cast<size_t>(n);
            }
            // Reading after each send keeps the socket from filling. A negative result for no data
            // adds nothing and the loop tries again.
            const ssize_t r = gnutls_record_recv(server, buffer.data(), buffer.size());
            if (r > 0) got += r;
        }
    }
    gnutls_deinit(client);
    gnutls_deinit(server);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void bench_gnutls_rc4_sha(benchmark::State& state) { bench_gnutls_records(state, priority); }
void bench_gnutls_des3_sha(benchmark::State& state) { bench_gnutls_records(state, priority_des3); }
#endif

void register_all() {
    // The argument of the handshake cases is the key size in bits, of the
    // throughput case the bytes sent per iteration.
    benchmark::RegisterBenchmark("full_handshake/ours", bench_ours_full)->Arg(1024);
    // The argument only labels the row; the key size itself is fixed in shared_identity.
    benchmark::RegisterBenchmark("resumed_handshake/ours", bench_ours_resumed)->Arg(1024);
    benchmark::RegisterBenchmark("rc4_sha_records/ours", bench_ours_rc4_sha)->Arg(65536);
    benchmark::RegisterBenchmark("des3_sha_records/ours", bench_ours_des3_sha)->Arg(65536);
#ifdef HAVE_GNUTLS
    // The case name and argument must equal those of our entry, as together they key the summary
    // row: "full_handshake/ours/1024" and "full_handshake/gnutls/1024" share one.
    benchmark::RegisterBenchmark("full_handshake/gnutls", bench_gnutls_full)->Arg(1024);
    benchmark::RegisterBenchmark("resumed_handshake/gnutls", bench_gnutls_resumed)->Arg(1024);
    benchmark::RegisterBenchmark("rc4_sha_records/gnutls", bench_gnutls_rc4_sha)->Arg(65536);
    benchmark::RegisterBenchmark("des3_sha_records/gnutls", bench_gnutls_des3_sha)->Arg(65536);
#endif
}

}  // namespace

// The peer name must match the middle part of the names registered above. Built without GnuTLS,
// the summary shows "-" for the peer and the ratio.
int main(int argc, char** argv) { return run_with_summary(argc, argv, "gnutls", register_all); }
