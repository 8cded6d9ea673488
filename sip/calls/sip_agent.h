#ifndef SIP_CALLS_SIP_AGENT_H
#define SIP_CALLS_SIP_AGENT_H

#include <array>
#include <vector>

#include "foundation/list.h"
#include "foundation/store_budget.h"
#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/agent/sip.h"
#include "sip/calls/sip_tcp_connection.h"
#include "sip/calls/upnp_client.h"

// The public RTP port that STUN gave a call's local RTP port (0: none).
struct rtp_port_mapping {
    str call_id;
    int local_rtp_port = 0;
    int public_rtp_port = 0;
};
using list_rtp_port_mapping = generic_list<rtp_port_mapping>;

// Binds the SIP stack of a phone to its daemon and its user interface.
class sip_agent : public sip {
public:
    void init();
    // Every complete LPCP message of the phone, requests and replies alike.
    // With the environment variable VANT710_TEST_HOOKS set to 1 it also takes
    // "TEST SIPSEND LPCP/1.1", whose body is the text of a SIP request that
    // the phone sends through its SIP stack, and "TEST CLOCK LPCP/1.1",
    // whose header "Skip" moves the program's clock forward by that many
    // milliseconds (for the system tests).
    void on_lpcp(const str& message);
    int command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                const str& a6);

    // ---- packet transport (sip/calls/packet_transport.cpp) ---------------
    // The packet-send callback of the stack (context: the agent). Writes a
    // UDP message as "TUNNEL UDP PDU" on the tunnel SIP, a TCP message on
    // the tunnel to its peer (opened with "TUNNEL TCP RSETUP" and queued
    // until the daemon reports its local port); loopback, broadcast and
    // unspecified hosts are refused; a transport the agent cannot serve is
    // reported back as a failed destination.
    static void send_packet(void* agent, int packet_id, const str& text, const str& transport, const str& host,
                            int port);
    // Sends the queue of a tunnel whose local port is known, with Contact
    // and top Via of each message on that port, in one "TUNNEL TCP PDU".
    void flush_tcp_queue(list_sip_tcp_connection::iterator position);
    // Callback of every record's close timer: a UDP destination record goes
    // silently, a TCP tunnel is closed with "TUNNEL TCP CLOSE".
    static void close_tcp(void* agent, void* id);
    // The TCP-lifetime callback of the stack: the record of the registrar
    // keeps its tunnel open that many seconds.
    static void set_tcp_lifetime(void* agent, const str& transport, const str& host, int port, int seconds,
                                 int line);
    // The stream-open callback of the stack: whether a TCP or TLS record
    // whose peer is host:port is open, as send_packet would find it.
    static bool has_stream(void* agent, const str& transport, const str& host, int port);
    str trace_html(int n) const;
    void clear_trace();
    // Asks the daemon once for the SIP tunnels: UDP on the SIP port, UDP on
    // the SIP port + 1 (SIPM), and the SIP TCP listener.
    void open_tunnels();
    // The local SIP port: network_id_port when use_nw_port is on and that
    // port is above 0, else the stored port.
    int sip_port();

    // The SIPM tunnel (SIP port + 1) and the STUNRTP tunnel of an RTP
    // allocation. SIPM refuses the hosts that send_packet refuses.
    void send_sipm(const str& text, const str& host, int port);
    void send_stunrtp(const str& text, const str& host, int port);

    // Settings observer of ip_adr, ip_adr2, nat_detection, use_mapped,
    // rtp_port_start and rtp_port_end (context: the agent).
    static void reregister_all(int id, const str& value, void* agent, void*);
    // Settings observer of ip_adr (context: the agent): the connections
    // opened from the old address are closed, then every line registers
    // again (reregister_all), so over new connections from the new one.
    static void on_address_changed(int id, const str& value, void* agent, void*);
    // Closes the stream records (TCP and TLS, the phone's and its peers')
    // opened or accepted while the phone had another address than it has
    // now: the daemon's interface no longer holds that address, so nothing
    // sent on them arrives. Calls keep going; their next request opens a
    // connection of its own.
    void close_streams_of_old_address();
    // A change of an identity setting that differs from the value the line
    // was last registered with re-registers the changed identities.
    static void on_identity_changed(int id, int index, const str& value, void* agent, void*);
    // A changed user_mailbox of identity 1 to 7: its message-waiting
    // subscription follows (sip/calls/message_waiting.cpp).
    static void on_mailbox_changed(int id, int index, const str& value, void* agent, void*);
    // Stores the public address and port in ip_adr2 and sip_port2 with the
    // observers held off, so that one re-registration follows both; two
    // empty texts give the local address back to the stack.
    void set_public_address(const str& address, const str& port);
    // Where a STUN server reported by the user agent core comes from: a
    // search of the identity's domain, the setting stun_server (an address
    // or a name looked up), the refresh's check of that name
    // (sip::check_stun_server), a registrar's suggestion.
    enum class stun_source { domain, configured, checked, registrar };
    // A STUN server "host:port" reported by the user agent core: the first
    // one is kept, except that the configured server's latest address
    // replaces an older one (its name may have moved); with nat_detection
    // "auto" or "stunclient" detection starts in a second. A check starts
    // nothing: the refresh goes on at once at the address it found, if that
    // differs. A registrar's suggestion is ignored while the setting
    // stun_server names a server.
    void on_stun_server(const str& server, stun_source source = stun_source::domain);
    // Settings observer of stun_server (context: the agent): a changed
    // server drops the one found, the searches and their retries, and, with
    // nat_detection "auto" or "stunclient", looks for the new one.
    static void on_stun_server_setting(int id, const str& value, void* agent, void*);
    // The event sink of the stack (context: the agent)
    // (sip/calls/stack_events.cpp): media, transfer and pick-up words first
    // whatever the subject, then the words of a replacement call
    // "transfer:" O, of a call being replaced, and the rest; what the agent
    // does not take goes to the user interface.
    static void on_event(void* agent, const str& word, const str& subject, const str& a1, const str& a2,
                         const str& a3, const str& a4, const str& a5, const str& a6, const str& a7);

    // A local RTP port for a command of kind "DIAL", "GUI" or "STACK" (a1 to
    // a7 its arguments). Behind a NAT found by STUN the command waits until
    // rtp_allocated gives the public port of the RTP port.
    void allocate_rtp(const str& kind, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                      const str& a6, const str& a7);
    void rtp_allocated(int public_port);
    // Runs an allocated command with its local and public RTP port.
    void run_allocated(const std::array<str, 8>& command_words, int local_port, int public_port);

    // ---- command front and stack events (sip/calls/command_front.cpp,
    // sip/calls/stack_events.cpp) -----------------------------------------
    // STUN gave no answer for the waiting allocation, or was given up: it
    // and every command waiting behind it go on with public port 0.
    void rtp_allocation_given_up();
    void finish_rtp_allocation(int public_port, bool given_up);
    // The next local RTP port: 2 up, wrapped to the start of the range (with
    // UPnP to the first mapped pair).
    int next_local_rtp_port();
    void add_rtp_mapping(const str& call_id, int local_port, int public_port);
    void remove_rtp_mapping(const str& call_id);
    // HOLD and TALKAGAIN: the daemon's media, music on hold, the re-INVITE.
    void hold_call(const str& name, const str& moh_uri);
    void resume_call(const str& name, const str& mode);
    // gui_object::on_stack_command with the word, the subject and six
    // arguments.
    void to_user_interface(const str& word, const str& subject, const str& a1 = str(), const str& a2 = str(),
                           const str& a3 = str(), const str& a4 = str(), const str& a5 = str(),
                           const str& a6 = str());
    // The "ice" entries of a media address list as host ":" port, blank
    // separated; whether the list asks for symmetric RTP (and the setting
    // symmetrical_rtp allows it).
    static str ice_candidates(const str& media_list);
    bool symmetric_rtp(const str& media_list) const;
    void add_transfer_call(const str& name);
    void remove_transfer_call(const str& name);
    bool is_transfer_call(const str& name) const;
    // The daemon's RTP channel of a call: 1 with the conference flag, else 0
    // (also for a call that is not there).
    int call_channel(const str& name);
    // "RTP SEND": the event's form carries Tos and Key, the resumed call's
    // form neither. The SSRC is a decimal, signed or not.
    struct media_send_request {
        int channel = 0;
        str remote;
        str media_list;
        int frame_length = 20;
        str payload_type;
        str ssrc;
        str key;
        bool with_tos = false;
    };
    // A key (the master key and salt's bytes) travels as the Key header's
    // digits; a non-empty key too short to protect a stream sends "RTP END"
    // for the whole channel instead, with a log line.
    void send_rtp_send(const media_send_request& request);
    void send_rtp_receive(int channel, int port, const str& key);
    // "RTP END" for one direction ("RECV", "SEND"), or with no direction
    // the whole channel off.
    void send_rtp_end(int channel, const str& direction);
    // The local RTP port of the allocation waiting for STUN, and the
    // allocations waiting behind it (bounded).
    int deferred_port = 0;
    generic_list<std::array<str, 8>> waiting_allocations;
    static constexpr int max_waiting_allocations = 16;

    // ---- STUN client (sip/calls/stun_client.cpp) -----------------------
    void stun_reset();
    void stun_start();
    void stun_receive(const str& data, const str& host, int port);
    void stun_classify();
    void stun_refresh();
    void stun_measure_start();
    void stun_lifetime_probe();
    void stun_receive_measure(const str& data, const str& host, int port);
    void stun_allocate_rtp();
    void stun_rtp_request();
    void stun_receive_rtp(const str& data, const str& host, int port);
    // The host and port of the STUN server text; false (with a log line)
    // when no usable server is known.
    bool stun_server_address(str& host, int& port) const;

    int default_frame_length = 20;  // ms, for calls that name none
    int local_sip_port = 5060;
    int rtp_port_start = 10000;
    int rtp_port_end = 11000;
    int next_rtp_port = 10000;
    // 1 detecting, 2 nothing determined, 4 given address, 5 STUN, 6 UPnP.
    int nat_mode = 2;
    int tunnels_open = 0;
    int use_mapped = 0;
    // The command waiting for its public RTP port: kind and a1 to a7.
    std::array<str, 8> deferred_command;
    list_rtp_port_mapping rtp_mappings;  // oldest first
    static constexpr int max_rtp_mappings = 64;

    // STUN client state.
    str stun_server;  // host ":" port; empty while none is known
    str stun_server_setting;  // the setting stun_server it was found for
    timeout stun_timer;
    int stun_retries = 0;
    str stun_first_id;
    str stun_second_id;
    int stun_first_answered = 0;
    int stun_second_answered = 0;
    int stun_changed_seen = 0;
    str mapped_address;
    int mapped_port = 0;
    int binding_lifetime = 15;  // seconds
    timeout probe_timer;
    str second_port_id;
    str probe_id;
    str second_port_address;
    int second_port_port = 0;
    str rtp_id;
    timeout rtp_timer;
    int rtp_retries = 0;
    // ---- UPnP client (sip/calls/upnp_client.cpp) ------------------------
    // The UPNP tunnel (UDP port 1901) is opened once by init; a search starts
    // when nat_detection is "auto" or "upnp". The gateway's HTTP answers come
    // back on TCP tunnels "UPNP<n> 1", one per request; only the newest one
    // is listened to.
    void upnp_open_tunnel();
    void upnp_close_tunnel();
    void upnp_start();
    void upnp_search();
    // `source`: the address the datagram came from.
    void upnp_receive_ssdp(const str& data, const str& source);
    void upnp_http_send(const str& host_port, const str& request, int connection);
    void upnp_receive_tcp(const str& data, int connection);
    void upnp_tcp_closed(int connection);
    // The daemon could not connect the tunnel to the gateway.
    void upnp_tcp_refused(int connection);
    // The gateway has left the current request unanswered for too long.
    void upnp_answer_overdue();
    void upnp_close_tcp(int connection);
    void upnp_unavailable();
    void upnp_parse_description(const str& body);
    void upnp_soap_post(const str& action, const str& body);
    void upnp_parse_external_ip(int status, const str& body);
    // The port-mapping state machine: every complete answer of the gateway,
    // the 5-minute address check and the hourly renewal.
    void upnp_process(const str& answer);
    void upnp_check_address();
    void upnp_renew_mappings();
    // The external port mapped to a local RTP port; the local port itself
    // when no pair maps it.
    int upnp_public_port(int local_port) const;
    // The UPnP trace: the last 51 packets as HTML records, oldest first.
    void upnp_trace_add(const str& text, int tcp, int received);
    str upnp_trace_html() const;
    upnp_client upnp;
    list_str upnp_trace;
    static constexpr int max_upnp_trace = 51;

    // Calls that a received REFER is replacing.
    list_str transfer_calls;
    // Tunnels and UDP destinations of the SIP stack, newest first.
    list_sip_tcp_connection tcp_connections;
    int tcp_lifetime = 60;  // seconds
    // Bounds: the phone's own records in tcp_connections, UDP destinations
    // and connections each (the oldest of a kind that carries no live call
    // gives way to a new one of its kind), the connections accepted from peers (one beyond is
    // closed at once; peers never take the place of the phone's own
    // records), and bytes in a tunnel's send queue or receive buffer (a
    // message larger than that closes the tunnel, with its log line). 64 KiB
    // is about what one datagram carries, which lid takes whole: a message
    // that comes over UDP comes over TCP too.
    static constexpr int max_tcp_records = 256;
    static constexpr int max_accepted_records = 64;
    static constexpr int max_stream_bytes = max_stream_message_bytes;
    // All stream records together hold at most this many bytes in their
    // receive buffers and send queues (a store_budget): without it, peers'
    // connections each holding most of a message as large as a record
    // allows, and the phone's own connections whose messages wait (for the
    // tunnel's set-up, or a TLS handshake the server never ends), make the
    // records hold up to 40 MiB. Past it, the record holding the most gives
    // way (closed, as by its idle timer), passing over the one that grew,
    // those a live call was set up over and the phone's connections to its
    // registrars and outbound proxies. The largest holders are the
    // cheapest to lose and the likeliest a flood's: one that holds less than
    // the budget's share per record (2 MiB over the 320 stream records,
    // 6.5 KiB, above a usual SIP message) is never pushed out while a record
    // holding more is left. The tests lower it.
    inline static size_t max_stream_buffer_bytes = 2 * 1024 * 1024;
    const store_budget& stream_budget() const { return stream_held; }

private:
    store_budget stream_held;  // what tcp_connections' buffers hold
    static bool refused_host(const str& host);
    // Adds one of the phone's own records, newest first.
    sip_tcp_connection& add_record(sip_tcp_connection& record);
    // Takes a connection a peer opened, or closes it when peers hold their
    // bound already.
    void accept_tunnel(const str& name, const str& remote);
    // Removes a record; with close set, the daemon's tunnel is closed too.
    void drop_record(list_sip_tcp_connection::iterator position, int close);
    // Whether the pending packet is still bound for the connection's
    // destination (transport, host and port); false for 0 or one gone.
    bool bound_to(int packet_id, const sip_tcp_connection& c);
    // Puts a record in the list, newest first, charged to the stream budget.
    sip_tcp_connection& push_record(const sip_tcp_connection& record);
    // A record's buffers changed: it is charged what they hold now, and
    // records holding the most give way while all hold more than the budget.
    void charge_buffers(sip_tcp_connection& record);
    // Closes the stream record holding the most bytes, other than `keep`,
    // those a live call was set up over and those to the registrar or
    // outbound proxy. False when none holds any.
    bool push_out_stream(int keep);
    // Whether the phone opened the record to the host a line's last
    // REGISTER went to (its registrar or outbound proxy): the phone's own
    // exchanges take it, so no flood's bytes close it.
    bool carries_registration(const sip_tcp_connection& record) const;
    // Re-arms the idle close timer of a plain record without lifetime.
    void keep_open(sip_tcp_connection& record);
    // The line whose line id the first Contact of the message names; -1
    // for none.
    int line_of_contact(const sip_packet& message) const;
    // The first Contact of a message on a tunnel whose local port is that:
    // the tunnel's port in it, except in a REGISTER that removes a line's
    // binding (Expires 0), which names the binding as it was made: as the
    // line's REGISTER of the same Call-ID made it over a stream, over
    // whatever connection (so a removal sent over a new connection removes
    // the binding of the old one, stream_bindings), else as it stands (a
    // binding made over UDP).
    void write_contact(sip_packet& message, int local_port);
    // A binding a line's REGISTER made over a stream: its Call-ID and its
    // first Contact as the tunnel wrote it (with that connection's port).
    struct stream_binding {
        str call_id;
        str uri;
    };
    // Per line, newest first: the bindings of its latest REGISTER Call-IDs
    // (the one it registers under and those it may still remove).
    std::array<std::vector<stream_binding>, line_count> stream_bindings;
    static constexpr size_t max_stream_bindings = 4;
    // A TLS record whose handshake is done but whose server was checked
    // against a trusted list that has changed since, or was not checked
    // (nothing was trusted then, or the peer answered as the server) while
    // certificates are trusted now: true, with a log line; the caller
    // closes it, as it carries no more messages either way.
    static bool trust_outdated(const sip_tcp_connection& record);
    // Notes on a TLS record that the dialog of that Call-ID was set up over
    // it (its INVITE crossed it). A dialog belongs to the first connection
    // it crossed: a Call-ID that another record carries already is not
    // taken, with a log line, as the caller chooses the Call-ID and anyone
    // who learnt it could send it on a connection of its own. Call-IDs that
    // no call has any more are let go of first, on every record.
    void note_dialog(sip_tcp_connection& record, const str& call_id);
    void forget_ended_dialogs();
    bool has_call(const str& call_id) const;
    // Whether a call that still exists was set up over the record.
    bool carries_live_dialog(const sip_tcp_connection& record) const;
    void send_datagram(int packet_id, const str& text, const str& host, int port);
    // A TCP or TLS message on the record of its peer, made when there is
    // none. A TLS message with a server name goes only on a record opened
    // for that name, whose server must prove it; routed by the address
    // itself, also on the record its dialog was set up over; without one
    // (responses, route plans that name no server), on any record of the
    // address.
    void send_stream(int packet_id, const str& text, const str& host, int port, int tls, const str& server_name);
    // Writes stream data to a tunnel: through the record's TLS engine when
    // it carries TLS.
    void write_stream(sip_tcp_connection& record, const str& text);
    // Feeds a TLS record's engine with received bytes, writes its answers
    // and returns the plaintext; closes the record (and fails its packet)
    // when the engine failed or the peer closed.
    bool open_tls(list_sip_tcp_connection::iterator position, const str& bytes, str& plaintext);
    list_sip_tcp_connection::iterator find_tunnel(const str& name);
    // A daemon's ICMP report for a UDP destination; `quoted` is its Quoted
    // header and `quote` the payload bytes of its Quote header. With
    // "datagram", the one message pending there whose own datagram the
    // quote reproduces far enough to stand for it fails (quote_index: a
    // request's past its top Via's branch, an answer's first 256 bytes),
    // and none when several start so; a quote short of a request's branch,
    // or anything but "datagram", fails only the packet that made the
    // destination's record. A final answer to a request other than INVITE
    // is never failed, and an answer's failure leaves the destination's
    // unreachable mark as it was.
    void receive_icmp(const str& remote, const str& quoted, const str& quote);
    void receive_tcp(const str& subcommand, const str& message);
    void receive_stream(list_sip_tcp_connection::iterator position, const str& bytes);
    void receive_reply(const str& status, int cseq, const str& local_port);
    void receive_test(const str& word, const str& message);
};

#endif
