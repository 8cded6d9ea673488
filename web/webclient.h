#ifndef WEB_WEBCLIENT_H
#define WEB_WEBCLIENT_H

#include <list>

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "security/tls_connection.h"
#include "web/webclient_chunks.h"

class phone;

// The web client of a phone: documents and sound fetched through the
// daemon's "WC" tunnels. It opens no socket: each request asks the daemon
// for an outgoing TCP tunnel named "WC<n> 1", writes its bytes through it
// and gets the answer back as TUNNEL TCP PDU messages. Every message goes
// out through the current phone.
class webclient {
public:
    // Called when a request ends: the host and port, the path, the HTTP
    // status (404 when the host cannot be resolved, 0 when the request
    // failed: refused, no answer in time, a connection closed without an
    // answer, an answer over its bound, a broken or cut answer or a refused
    // secure connection) and the body. Every request with a handler gets
    // exactly one call (none once its web client is gone), never from
    // within `get`: a request that fails there is answered from a timer,
    // after the caller has noted that it waits.
    //
    // An answer ends with its Content-Length, with its last chunk, or
    // else with the connection: over HTTPS only with the server's
    // close_notify, since a bare end of the TCP connection may come from
    // anyone on the path and cut the body short. A connection that ends
    // inside the header block, inside the chunks or before the
    // Content-Length is complete fails the request.
    using reply_handler = void (*)(void* context, const str& host, const str& path, int status, const str& body);

    // Largest answer (head and body) of a request unless the caller names
    // its own bound. A body's room grows with what arrives, never with what
    // its server announces.
    static constexpr int default_limit = 1024 * 1024;
    // Requests in flight (waiting for a name, connecting or answering),
    // streams included, and those of them with the same handler (one
    // caller's kind of request: the action URLs, ringers, directory
    // lookups, settings files...). A request over either bound fails at
    // once, with a log line; nothing in flight is pushed out. So a burst of
    // one kind (the incoming-call action URL fires for every INVITE) takes
    // at most the room of its kind and leaves the rest to the others.
    static constexpr int max_requests = 32;
    static constexpr int max_requests_per_handler = 8;
    // Largest header block of an answer, also for streams.
    static constexpr int max_head = 64 * 1024;
    // A request (or stream) whose server stays silent this long fails.
    static constexpr int answer_time_ms = 30000;
    // A request whose answer has not ended this long after it started
    // fails, however its bytes trickle in; streams have no such bound. At
    // 64 kbit/s a 512 KiB ringer takes about 66 s, a 256 KiB settings file
    // about 33 s.
    static constexpr int request_time_ms = 120000;
    // Pauses between the fetches of a stream whose fetches bring (almost)
    // no audio: the first goes at once, then from 100 ms doubling up to
    // 2 s, until a fetch brings unpaced_fetch_bytes of audio again.
    static constexpr int first_stream_pause_ms = 100;
    static constexpr int longest_stream_pause_ms = 2000;
    // A fetch of a stream that forwards at least this many audio bytes (a
    // FIFO message's worth) lets the next fetch go at once: from then on
    // the FIFO's flow control paces the fetches. After a fetch that brings
    // less, whether its server closed before any audio or after a byte of
    // it, or its file is that short, the next fetch waits for the pause.
    static constexpr int unpaced_fetch_bytes = 1600;

    // How the body of an answer ends, once its header block is whole.
    enum class body_end { head_pending, length, chunked, connection };

    // One request in progress.
    struct request {
        explicit request(int number) : number(number), tls(1), chunks(default_limit) {}
        int number;
        bool https = false;
        tls_connection tls;
        // Answer bytes not yet taken apart (plaintext for HTTPS): the
        // header block while it is incomplete; for a stream, what has not
        // been forwarded.
        str reply;
        int head_scanned = 0;        // bytes of `reply` looked through for the header block's end
        bool byte_received = false;  // a byte of the answer came
        str head;                    // the answer's header block, once whole
        body_end framing = body_end::head_pending;
        int body_length = 0;  // the Content-Length
        chunked_decoder chunks;
        str body;  // the body so far (decoded when chunked)
        str host;
        str path;
        str text;  // bytes to send first once the tunnel is open
        reply_handler callback = nullptr;
        void* context = nullptr;
        int limit = default_limit;
        bool dns_pending = false;
        str remote;
        timeout timer;     // silence; a stream's pause before it reconnects
        timeout deadline;  // the whole request
        // Streaming (sound played from the daemon's FIFO).
        bool streaming = false;
        bool fifo_reset_pending = true;
        bool stream_header_parsed = false;
        int audio_format = 0;
        str url;
        int bytes_streamed = 0;
        int content_length = 0;
        int flow_window = 0;
        // What the last fill-level report asked of the daemon for the
        // stream's tunnel; a refetch asks the same for its new tunnel.
        bool flow_on = true;
        // The pause before the next fetch of a stream; 0 after a fetch
        // that brought unpaced_fetch_bytes of audio.
        int reconnect_pause_ms = 0;
    };

    webclient() = default;
    webclient(const webclient&) = delete;
    webclient& operator=(const webclient&) = delete;
    // Closes the tunnel of every request still in progress; no callbacks.
    ~webclient();

    void receive(const str& data, int number);
    void close(int number);
    void flow_control(int size);

    // For an "http" or "https" URL the host with its port (":80" or ":443"
    // added when none is named) and the path ("/" when empty); 1 for
    // "https", else 0. Any other scheme leaves both empty and gives 0.
    static int split_url(const str& url, str& host, str& path);
    // The request text of a GET or POST.
    static str build_request(const str& host, const str& path, const str& method, const str& body,
                             const str& extra_headers);
    // Starts a request in the background; the handler (which may be null)
    // runs when it ends. extra_headers are whole lines, each ended by CR
    // LF. A host, path or method holding CR, LF or NUL, or header lines that
    // would break the header block, are refused with a log line: no
    // request, the handler gets status 0. So does a request over the
    // bounds above; a name that does not resolve at once gives 404. An
    // answer longer than `limit` bytes fails the request.
    void get(const str& host, const str& path, const str& method, const str& body, const str& extra_headers,
             reply_handler reply, void* context, int tls, int limit = default_limit);
    // The resolver's callback; `client` is the web client that asked.
    static void on_dns_result(void* client, void*);

    // Sound streams (webclient_stream.cpp).
    void start_stream(const str& url);
    void stop_stream();

    int requests_in_progress() const { return static_cast<int>(requests.size()); }
    // Answers of requests that ended before they were in flight, waiting
    // for their timer.
    int answers_owed() const { return static_cast<int>(owed.size()); }
    const std::list<request>& in_progress() const { return requests; }

private:
    using iterator = std::list<request>::iterator;
    // The phone whose web client this is: the current one when it owns it,
    // else the one found among the phones of the process.
    phone* owner() const;
    iterator find(int number);
    void open_tunnel(request& r);
    // Makes the request secure: a new client connection that names the
    // request's host, whose first records replace the request text (which
    // goes out once the handshake is done).
    void start_tls(request& r);
    void send_pdu(const request& r, const str& bytes);
    void send_close(request& r);
    // Calls the request's handler and removes it.
    void finish(iterator it, int status, const str& body);
    // A request that ends before it is in flight: its handler gets `status`
    // and an empty body from a timer, once.
    void answer_later(reply_handler reply, void* context, const str& host, const str& path, int status);
    static void pay_owed(void* client, void*);
    // True when a request with this handler has room among those in
    // flight; else logs why it has none.
    bool room_for(reply_handler reply, const str& host, const str& path, int tls) const;
    // Takes bytes of a body with a Content-Length: its room grows with what
    // arrived, doubling, up to the announced length.
    static void add_body_bytes(request& r, const str& bytes);
    // Closes the tunnel (unless the daemon closed it), logs, and ends the
    // request with status 0; a stream ends without a callback.
    void fail(iterator it, const char* why, bool tunnel_open = true);
    // Adds bytes of a header block still incomplete to the request's reply;
    // white space before the block is dropped.
    static void add_head_bytes(request& r, const str& bytes);
    // Where the header block at the front of the reply ends (after CR LF
    // CR LF, CR CR or LF LF); 0 while it is incomplete. Only bytes that
    // earlier calls could not judge are looked at, so that a header block
    // that comes a byte at a time costs its length once.
    static int header_end(request& r);
    // Takes the next bytes of a request's answer; ends the request when
    // they complete it, break it or pass its bound, and then returns true.
    bool take_answer(iterator it, const str& bytes);
    // Reads the header block once whole: how the body ends; false when the
    // request failed.
    bool read_head(iterator it);
    // The connection of a request ended (the daemon closed the tunnel, or
    // the server's close_notify came): a whole answer is handed over, a
    // cut one fails, and so does a request without a byte of answer.
    void connection_ended(iterator it, bool tunnel_open);
    static void answer_late(void* client, void* number);
    static void request_late(void* client, void* number);
    static void stream_resume(void* client, void* number);
    void stream_data(request& r);
    void stream_to_fifo(request& r, const str& bytes);
    void restart_stream(request& r);
    // A stream's fetch ended (the daemon closed its tunnel, or its file
    // was forwarded whole): fetch again on a new tunnel, at once or after
    // the pause.
    void reconnect_stream(request& r);
    // Asks the daemon to read the stream's tunnel (or not) and remembers it.
    void send_flow(phone& p, request& r, bool active);

    // An answer owed to a request that ended before it was in flight.
    struct owed_answer {
        reply_handler callback;
        void* context;
        str host;
        str path;
        int status;
    };

    int tunnel_counter = 0;
    std::list<request> requests;  // newest first
    std::list<owed_answer> owed;  // oldest first
    timeout owed_timer;
};

// True when the text holds no CR, LF or NUL byte.
bool is_single_line(const str& text);

#endif
