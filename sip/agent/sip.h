// The SIP user agent of one phone: its calls, subscriptions, watchers and
// event documents, the transactions it remembers (pending packets it sent,
// packets it received, destinations that failed), the seven identities and
// the SIP trace. Every received message enters at receive_packet; every
// message it sends leaves through the send callback, every event through
// the event callback, both set by its owner (sip_agent) before the first
// message. It owns no socket and reports failures by log lines and events.
//
// The lists that peers can make grow are bounded (received and pending
// packets by count and bytes, calls) by the bounds of sip_bounds.h. Lookups
// of received and pending packets go through indexes, so the cost of a
// message does not grow with the number stored.
#ifndef SIP_AGENT_SIP_H
#define SIP_AGENT_SIP_H

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/list.h"
#include "foundation/store_budget.h"
#include "foundation/str.h"
#include "sip/agent/dirty_host.h"
#include "sip/agent/message_helpers.h"
#include "sip/agent/pending_records.h"
#include "sip/agent/received_packet.h"
#include "sip/agent/registration.h"
#include "sip/agent/sip_bounds.h"
#include "sip/calls/event_documents.h"
#include "sip/calls/event_watchers.h"
#include "sip/calls/sip_connection.h"
#include "sip/calls/subscription.h"
#include "sip/message/sip_packet.h"
#include "sip/message/sip_uri.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/sip_trace.h"

// A record of the list `notifications`, which nothing fills.
struct notification {
    str first;
    str second;
};
using list_notification = generic_list<notification>;

class sip;
typedef void (sip::*call_handler)(sip_connection& call);

// What the retransmission filter found of a received answer beside the
// request it answers.
struct answer_match {
    // A 401 or 407 to a request that had taken a final answer already: a
    // transaction acts on its first one only.
    bool answered_before = false;
    // Requests of ours of the answer's transaction are pending, and none
    // went to the host it came from: the answer is a stranger's, and counts
    // for none of them.
    bool from_stranger = false;
};

// True for the values of the setting nat_detection with which STUN runs
// ("auto" and "stunclient"); "upnp" and "static" use no STUN server.
bool uses_stun(const str& nat_detection);

// Whether `response` answers a request of `method` (by its CSeq method).
// Every owner of requests outside a call checks it before it acts on an
// answer found by the Call-ID; one of another method is dropped with a log
// line.
bool answers_method(const sip_packet& response, const char* method);

class sip {
public:
    static constexpr int line_count = 7;

    // Hands one printed message to the owner for transmission: context,
    // pending packet id (0 outside any transaction), text, transport word,
    // destination host and port.
    typedef void (*send_function)(void* context, int packet_id, const str& text, const str& transport,
                                  const str& host, int port);

    // The owner's event sink: context, event word, subject (a call id, or a
    // line number in decimal), and the arguments a1 to a7 of the event.
    typedef void (*event_function)(void* context, const str& word, const str& subject, const str& a1,
                                   const str& a2, const str& a3, const str& a4, const str& a5, const str& a6,
                                   const str& a7);

    // The owner keeps a stream connection to (transport, host, port) open for
    // that many seconds: over it the registrar granted the REGISTER of line
    // 0 to 6, whose binding there names that connection.
    typedef void (*tcp_lifetime_function)(void* context, const str& transport, const str& host, int port,
                                          int seconds, int line);

    // Whether the owner holds an open stream connection of that transport
    // ("tcp" or "tls") whose peer is host:port.
    typedef bool (*stream_open_function)(void* context, const str& transport, const str& host, int port);

    sip();
    sip(const sip&) = delete;
    sip& operator=(const sip&) = delete;

    void set_send_callback(send_function fn, void* context) {
        send_callback = fn;
        send_context = context;
    }

    void set_event_callback(event_function fn, void* context) {
        event_callback = fn;
        event_context = context;
    }
    void set_tcp_lifetime_callback(tcp_lifetime_function fn, void* context) {
        tcp_lifetime_callback = fn;
        tcp_lifetime_context = context;
    }
    void set_stream_open_callback(stream_open_function fn, void* context) {
        stream_open_callback = fn;
        stream_open_context = context;
    }
    // Reports an event to the owner (nothing without a sink); arguments
    // not given are empty.
    void emit(const str& word, const str& subject, const str& a1 = str(), const str& a2 = str(),
              const str& a3 = str(), const str& a4 = str(), const str& a5 = str(), const str& a6 = str(),
              const str& a7 = str());

    // Eight lines "name: count" (connections, notifications, subscriptions,
    // dialog_subscriptions, dialog_states, pending_packets,
    // received_packets, dirty_hosts), each ending in CR LF.
    str status() const;

    // Finds the STUN server for line 0 to 6 (sip/agent/stun_server.cpp):
    // the setting stun_server, looked up when it is a name, else the SRV
    // records of _stun._udp. and the host of the identity's user_host, their
    // targets in the order a route tries them. The result is the event
    // "STUN_SERVER" with the line and host ":" port. Each call begins a new
    // search; lookups that must wait for DNS go on with it from their
    // callback, with what the search found so far. A search that finds
    // nothing begins again later (stun_search_retries). Only while
    // nat_detection uses STUN (uses_stun) does a search begin; otherwise the
    // call ends the line's search and its retry.
    void resolve_stun_server(int line);
    // Looks the configured stun_server name up again for line 0 to 6, as
    // the STUN client does at each refresh of its binding: the resolver's
    // cache answers while the name's TTL holds, and asks DNS once it has
    // passed. The address found is the event "STUN_SERVER" with the line,
    // host ":" port and "checked". Nothing is asked when the setting is
    // empty or an address, when nat_detection does not use STUN, or while
    // the line's search or its retry is under way: one lookup at a time. A
    // check that finds nothing ends there; the next refresh checks again.
    void check_stun_server(int line);
    static void resolve_stun_server_callback(void* agent, void* line);
    // Goes on with the line's search from where it waited.
    void continue_stun_search(int line);
    // Ends every line's search and clears their retries: answers still
    // coming lead nowhere, and the next failure waits the first delay.
    void stop_stun_searches();
    // A line's search for its STUN server.
    struct stun_search {
        // Between its start and its report or failure.
        bool active = false;
        // Begun by check_stun_server: reported as "checked", and not
        // retried when it finds nothing.
        bool check = false;
        // DNS questions its walks asked; bounded (stun_server.cpp).
        int lookups = 0;
        // The SRV set was read: `targets` holds its records not yet tried,
        // in the order tried (at most dns_resolver::max_answer_records).
        bool set_read = false;
        list_str targets;
    };
    stun_search stun_searches[line_count];
    // The next search of a line whose search found nothing (a silent or
    // failing DNS server, a name not there yet): its timer and its delay in
    // seconds, doubled from one failure to the next up to a bound and begun
    // again once a server is found.
    struct stun_retry {
        timeout timer;
        int delay = 0;
    };
    stun_retry stun_search_retries[line_count];

    // The command entry of the stack; words it does not know are ignored.
    void command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                 const str& a6);

    // The phone's own addresses, from the settings of the current phone (all
    // empty without one): the setting ip_adr, with ':' and the SIP port to
    // announce (network_id_port when use_nw_port is on and that port is not
    // 0, else 5060); the public address ip_adr2 (with ':' and sip_port2)
    // when NAT traversal found one, else the local address; and the setting
    // user_transport of identity line + 1 (empty outside lines 0 to 6).
    str local_address(int with_port) const;
    str contact_address(int with_port) const;
    str line_transport(int line) const;

    // Settings read at each use: sip_retry_t1 in ms (500 below 1, at most
    // T2, 4000, with a log line once the daemon's settings are in),
    // max_forwards (70 when not positive), dirty_host_ttl in seconds.
    int t1() const;
    // The daemon's settings are in, the log's syslog server among them: a
    // T1 set past its bound is said now, once for each value set.
    void settings_loaded();
    int max_forwards() const;
    int dirty_host_ttl() const;

    // ---- intake (sip/agent/intake.cpp) ----------------------------------
    // One complete message as received over "udp", "tcp" or "tls" from
    // host:port: keep-alives are dropped, unparsable requests and requests
    // whose top Via breaks the grammar answered 400, the message traced, a
    // request given its reply route (where its answers go: its source) and
    // its source written into its top Via, and the parsed message handed to
    // receive.
    void receive_packet(const str& text, const str& transport, const str& host, int port);
    // A parsed message: repetitions are filtered, requests of another
    // version or that loop are answered, challenges answered, the message
    // given to the calls it belongs to, or to the registration, publication
    // and subscription handlers, or answered as a request outside any call.
    // Local answers of the stack come with an empty transport and host, port
    // 0. Every message handed in is logged at level 7 (its text at 9).
    void receive(const sip_packet& message, const str& transport, const str& host, int port);
    // A response to the request with the status line ("SIP/2.0 400 Bad
    // Request"): From, To, Call-ID, CSeq, the Via list and the reply route
    // copied, with Allow, Allow-Events and Supported when the request had a
    // Via.
    sip_packet make_response(const sip_packet& request, const str& status_line) const;
    // The same without the capability headers: the answers to NOTIFY,
    // MESSAGE and INFO outside a call and to SUBSCRIBE carry only their own.
    static sip_packet bare_response(const sip_packet& request, const str& status_line);
    // Answers a request outside any call with make_response and sends it.
    void answer_request(const sip_packet& request, const str& status_line);
    // Rewrites the top Via of a request from its parts (split_via) for the
    // peers that read it: received= added when the sent-by host is not the
    // source host, rport filled; a received= or maddr= the sender wrote,
    // empty items and an unclosed quote dropped. False, with the Via left
    // as it was, when the top Via breaks the grammar. Where the answers go
    // does not depend on it (sip_packet::reply).
    static bool set_received_rport(sip_packet& request, const str& host, int port);
    // The length of the complete message at the start of the text; 0 when
    // the header block has not ended or the body is shorter than its
    // Content-Length.
    static int message_length(const str& text);
    // Whether some call has the message's Call-ID, local tag and remote tag.
    bool is_known_dialog(const sip_packet& message) const;
    // An incoming call still unanswered at the ringing time after its
    // INVITE arrived (the owner did not refuse it in time, or never heard
    // of it) is reported CLOSED and refused with 480.
    static void unanswered_call_timeout(void* agent, void* id);

    // ---- dispatcher (sip/agent/dispatcher.cpp) ----------------------------
    // Hands one message of a call to the call: order check, capabilities,
    // then the handler of the method or of the status.
    void receive_request(sip_connection& call, const sip_packet& message);
    // The call timer: removes a finished call, ends a call whose peer did not
    // refresh the session, or refreshes it ourselves.
    static void connection_timeout(void* agent, void* id);
    // Emits "RTPR" with where the call's media is received (on) or that it
    // stops (off); an SRTP call whose peer gave no usable key emits
    // "RTPOFF" instead (its channel goes off), with a log line, and false.
    bool rtp_receive_event(sip_connection& call, int on);
    // The handler of a method of a request inside a call; the 501 answer
    // for methods without one.
    static call_handler method_handler(const str& method);
    // The handler of a response status: the listed codes, else the x00 of
    // the class; null outside 100 to 699.
    static call_handler status_handler(int status);

    // ---- calls (sip/calls/sip_connection.cpp) -----------------------------
    list_sip_connection::iterator find_connection(const str& name);
    list_sip_connection::iterator find_connection_by_id(uint32_t id);
    void finish_connection(sip_connection& call);
    void remove_connection(list_sip_connection::iterator position);
    void reboot(const str& delay);

    // ---- answers (sip/agent/answers.cpp) -----------------------------------
    void answer_options(sip_connection& call);
    void answer_options_outside_call(const sip_packet& request);
    void receive_cancel(sip_connection& call);
    void receive_info(sip_connection& call);
    void answer_prack(sip_connection& call);
    void receive_call_notify(sip_connection& call);
    void parse_charging_info(sip_connection& call, const str& text);

    // ---- response builders (sip/agent/response_builders.cpp) --------------
    void send_ringing(sip_connection& call);
    // False when the answer's description could not be made and the INVITE
    // was refused instead (refuse_without_description).
    bool send_session_progress(sip_connection& call);
    bool send_ok_invite(sip_connection& call);
    void send_response(sip_connection& call, const str& status_text, int number, const str& method);
    // Refuses the call's first INVITE, which ends the call: its remote media
    // and codecs go with it.
    void reject_call(sip_connection& call, const str& status_text);
    // The INVITE being answered needs a description that could not be made
    // (no random key or ICE credentials): 500. A first INVITE ends its call
    // with it (reject_call); a re-INVITE leaves the established call as it
    // is. False, for the callers' returns.
    bool refuse_without_description(sip_connection& call);
    void send_request_terminated(sip_connection& call);
    void send_notify_ok(sip_connection& call);
    void send_cancel_ok(sip_connection& call);
    void send_bye_ok(sip_connection& call);
    void send_redirect(sip_connection& call, const str& target);
    void send_refer_accepted(sip_connection& call);
    void send_unsupported_media(sip_connection& call);
    void send_not_acceptable(sip_connection& call);
    void send_service_unavailable(sip_connection& call);
    void send_call_does_not_exist(sip_connection& call);
    void send_bad_extension(sip_connection& call, const str& tags);
    void send_bad_request(sip_connection& call);
    void send_anonymous_rejected(sip_connection& call);
    // The end of the 183 and 200 answers to an INVITE: User-Agent, the local
    // SDP with the call's headers and Contact, sent, the dialog updated.
    void send_sdp_answer(sip_connection& call, sip_packet& answer);

    // ---- request builders (sip/agent/request_builders.cpp) ----------------
    void add_supported(sip_packet& packet) const;
    void add_call_info(sip_packet& packet, int line) const;
    void send_invite(sip_connection& call);
    // Acknowledges the 2xx being dispatched in the call (its last received
    // message) and keeps the ACK as the call's (sip_connection::last_ack).
    void send_invite_ack(sip_connection& call);
    void send_failure_ack(const sip_packet& response, const sip_packet& request);
    // A 2xx to an INVITE of a call that the call acknowledged already (its
    // dialog, the CSeq of its kept ACK) is a repetition: its peer has not
    // got the ACK. From the host the 2xx came from it draws the call's ACK
    // again, each time, as long as the call stands; from any other host,
    // nothing. A 2xx of the dialog to an older INVITE draws an ACK of its
    // own, and the kept ACK stays. True when the message was such a 2xx
    // (the caller drops it).
    bool acknowledge_repeated_success(const sip_packet& response);
    // Sends the call's kept ACK again: the text its pending packet sent
    // while that record stands, else the same request anew.
    void send_success_ack_again(sip_connection& call);
    void send_bye(sip_connection& call, const str& also);

    // ---- registration (sip/agent/registration.cpp) ------------------------
    // Sends REGISTER for line 0 to 6 with that expiry (0 unregisters) and
    // arms the line's 300 s retry; nothing without an address of our own.
    void send_register(int line, int expiry);
    // The same for the identity values given instead of the settings.
    void send_register(int line, int expiry, const identity_values& identity);
    // The identity settings of line 0 to 6 as they stand.
    identity_values current_identity(int line) const;
    // The registrar and outbound proxy settings of line 0 to 6 as they stand.
    registrar_settings current_registrar_settings(int line) const;
    // The answer to a REGISTER of the response's line, as it arrived.
    void receive_register_response(const sip_packet& response, const str& transport, const str& host, int port);
    // The line of that answer to its REGISTER stands refused for `reason`
    // (the registrar's address text `text`): retried after half the last
    // granted expiry (else the configured one), 30 s at least, and reported
    // REFUSED 10 s on unless a 2xx comes first.
    void refuse_register(const sip_packet& response, const str& reason, const str& text, int configured);
    // The answer to the removal of the line's old binding whose Contacts
    // the line registers anew (registration::removal_call_id).
    void receive_removal_response(const sip_packet& response, int line);
    // Arms the line's expiry timer: REFUSED is reported when it runs out.
    void schedule_registration_expiry(int seconds, int line);
    static void reregister_timeout(void* agent, void* line);
    static void registration_expired(void* agent, void* line);
    static void nat_refresh_timeout(void* agent, void* line);
    // Clears the registered flag and emits REGISTRATION REGISTRAR REFUSED.
    void registration_refused(int line);
    // The peer (or a failure) closed the stream connection over which the
    // registrar granted the line's binding, which names that connection: the
    // line registers again over a new one (registration::closed_register).
    void registration_connection_closed(int line);
    // The line (0 to 6) a request for that URI is addressed to, by its
    // "line" parameter, else by its user part; -1 when none.
    int find_line(const str& uri) const;
    // The line whose line id that is, or -1.
    int get_registration(const str& line_id) const;
    // user_name "@" host [":" port] of the identity.
    str address_text(int line) const;
    // The REREGISTER command: lines whose identity changed, or all when the
    // phone's address changed, are unregistered and registered anew.
    void reregister_identities();

    // ---- digest authentication (sip/agent/digest.cpp) ---------------------
    // Resends the request with credentials for the 401/407, keeping those of
    // every realm it answered before; `of_call`: the request is a call's,
    // and its resend ranks with that call's records. 1 when sent; 0 when
    // the credentials are refused (a realm challenged again, a scheme or
    // algorithm the phone lacks), so the owner is asked for them; -1 when
    // the request chain has answered max_challenge_answers challenges, or
    // when the resend would be larger than its transport carries.
    int answer_challenge(const sip_packet& response, const sip_packet& request, int& cseq, bool of_call = false);
    // Adds a WWW-Authenticate with a new nonce, remembered for one use, to
    // the 401; false, with the answer turned into a 500, when no nonce can
    // be drawn.
    bool add_challenge(sip_packet& answer, const str& realm);
    // 1 when one Authorization header of the request answers a remembered
    // nonce with the credentials of the request's line.
    int check_authorization(const sip_packet& request);
    // Answers the call's last received request with 401 and a challenge.
    void challenge_invite(sip_connection& call);

    // ---- publications, subscriptions and requests outside a call ----------
    void receive_presence_publish_response(const sip_packet& response, int line);            // presence.cpp
    void receive_number_guessing_response(const sip_packet& response, int line);             // served_subscriptions.cpp
    void receive_proxy_config_response(const sip_packet& response, int line);
    void receive_subscribe_request(const sip_packet& request);
    void receive_notify(const sip_packet& request);                                           // subscriptions.cpp
    void receive_subscribe_response(const sip_packet& response, subscription& record);
    // ---- incoming INVITE (sip/calls/incoming_invite.cpp) ------------------
    // Every INVITE that reaches a call; false when it was refused (a
    // refused INVITE within a call leaves the call's INVITE as it was: the
    // dispatcher puts it back).
    bool receive_invite(sip_connection& call);
    void take_session_timer(sip_connection& call);
    bool take_offer(sip_connection& call);
    // An INVITE with Replaces takes over the call it names (both tags of a
    // confirmed dialog), else 481; false when refused.
    bool receive_replacing_invite(sip_connection& call, const str& replaces, bool fresh);
    // A new call: INTRUDE for an accepted intercom call, else Alert-Info,
    // Call-Info and RING.
    void announce_call(sip_connection& call);
    // A re-INVITE taken: HOLD or TALKAGAIN and 200; false when the 200 could
    // not be made (500).
    bool answer_reinvite(sip_connection& call);
    void receive_ack(sip_connection& call);      // failure_responses.cpp
    void receive_bye(sip_connection& call);
    void receive_refer(sip_connection& call);    // transfer.cpp
    void set_route(sip_connection& call, int from_request, int final);  // invite_responses.cpp
    void apply_route(sip_connection& call, sip_packet& packet);
    str error_info_uri(const sip_connection& call) const;  // failure_responses.cpp
    void follow_error_info(sip_connection& call, const str& uri);
    void apply_media(sip_connection& call, int on);        // sdp_negotiation.cpp
    // The local description made ready for sending; false, with a log
    // line, when it lacks the SRTP key or ICE credentials it needs (the
    // kernel gave no random bytes): it must not go out.
    bool prepare_local_sdp(sip_connection& call);
    void dialog_state_change(sip_connection& call, int state);  // dialog_package.cpp
    // Status handlers of the responses of a call.
    void response_100(sip_connection& call);
    void response_180(sip_connection& call);
    void response_181(sip_connection& call);
    void response_182(sip_connection& call);
    void response_183(sip_connection& call);
    void response_ok_invite(sip_connection& call);
    void response_202(sip_connection& call);
    void response_300(sip_connection& call);
    void response_301(sip_connection& call);
    void response_redirect(sip_connection& call);
    void response_305(sip_connection& call);
    void response_380(sip_connection& call);
    void response_400(sip_connection& call);
    void response_401(sip_connection& call);
    void response_402(sip_connection& call);
    void response_403(sip_connection& call);
    void response_404(sip_connection& call);
    void response_405(sip_connection& call);
    void response_406(sip_connection& call);
    void response_407(sip_connection& call);
    void response_408(sip_connection& call);
    void response_409(sip_connection& call);
    void response_410(sip_connection& call);
    void response_411(sip_connection& call);
    void response_413(sip_connection& call);
    void response_414(sip_connection& call);
    void response_415(sip_connection& call);
    void response_420(sip_connection& call);
    void response_422(sip_connection& call);
    void response_480(sip_connection& call);
    void response_481(sip_connection& call);
    void response_482(sip_connection& call);
    void response_483(sip_connection& call);
    void response_484(sip_connection& call);
    void response_485(sip_connection& call);
    void response_486(sip_connection& call);
    void response_487(sip_connection& call);
    void response_488(sip_connection& call);
    void response_491(sip_connection& call);
    void response_500(sip_connection& call);
    void response_501(sip_connection& call);
    void response_502(sip_connection& call);
    void response_503(sip_connection& call);
    void response_504(sip_connection& call);
    void response_505(sip_connection& call);
    void response_600(sip_connection& call);
    void response_603(sip_connection& call);
    void response_604(sip_connection& call);
    void response_606(sip_connection& call);

    // ---- SDP offer and answer (sip/calls/sdp_negotiation.cpp) -------------
    // The payload type of the medium's first rtpmap of "telephone-event";
    // empty when it offers none.
    str telephone_event_payload(const sdp_media& medium) const;
    // The codec of the call's identity that fits the medium: the offered
    // order decides, the identity's list only among its own entries. Returns
    // "0 ulaw" and the like, empty when nothing fits; may set the call's
    // packet size and remote packet time.
    str negotiate_codecs(const sdp_media& medium, sip_connection& call);
    // Reads the SDP body of the call's last received message into the call;
    // with an offer pending, builds the answer medium. 1 when an answer was
    // built, else 0 (a pending offer then leaves the call as it was).
    int process_sdp(sip_connection& call);
    // The call's local SDP as a fresh offer; false as prepare_local_sdp.
    bool build_sdp(sip_connection& call);
    // ICE alternative lines and the setup line of one medium of the call;
    // false, with none added, when the ICE credentials cannot be drawn.
    bool add_sdp_attributes(sip_connection& call, list_str& attributes);
    // The local SDP's version goes up by one (before a re-INVITE that
    // changes media).
    void next_sdp_version(sip_connection& call);

    // ---- call commands (sip/agent/sip_command.cpp, sip/calls/call_commands.cpp)
    // DIAL: a new outgoing call (or the call of that id, started over).
    void dial(const str& name, const str& target, const str& ports, const str& referrer, const str& extra,
              const str& route);
    // DIAL2 and DIAL3: an outgoing call with the From (and To) given.
    void dial3(const str& name, const str& remote, const str& local, const str& target, const str& ports,
               const str& referred_by, const str& extra);
    void cancel(const str& name);
    void close(const str& name, const str& rx_stat, const str& tx_stat);
    void reset(const str& name);
    // Commands on calls the phone takes (sip/calls/incoming_commands.cpp).
    void accept(const str& name);
    void progress(const str& name);
    list_sip_connection::iterator start_answer_media(const str& name);
    void end_refused_call(sip_connection& call, bool media_started);
    void ack(const str& name, const str& new_name, int ringing);
    void reject(const str& name, const str& status_line);
    void busy(const str& name);
    void service_unavailable(const str& name);
    void redirect(const str& name, const str& target, const str& reason);
    void send_info_body(const str& name, const str& type, const str& body);
    void cmc(const str& sub_word, const str& name, const str& code);
    void moh(const str& name, const str& held_name, const str& uri);
    void set_rtp(const str& name, int port, int mapped_port);
    // The commands of transfer, presence, subscriptions and the dialog
    // package are declared with the event packages below.

    // ---- answers to an outgoing INVITE (sip/calls/invite_responses.cpp,
    // sip/calls/failure_responses.cpp) ----------------------------------
    // PRACK for a provisional answer that requires 100rel.
    void check_100rel(sip_connection& call);
    // The Session-Expires of a 2xx: arms or disarms the call timer.
    void session_timer(sip_connection& call);
    // The common end of a failed INVITE: the event word, then finished.
    void response_failed(sip_connection& call, const char* word);
    // The call's INVITE ends without a call: the owner hears its final
    // status as a status line (STATE, what the party that asked for the
    // call is told), then the failure word (BUSY, UNREACH) with the
    // reason, the Error-Info value and the status. The call is not
    // finished here.
    void call_failed(sip_connection& call, const char* word, int status, const str& reason, const str& error_info);
    // The Error-Info value of the events: "none" when the first value is
    // that, else empty.
    static str error_info_value(const sip_packet& response);
    // The call as a fresh outgoing INVITE to its (new) remote target.
    void restart_invite(sip_connection& call);

    // ---- request builders (sip/agent/request_builders.cpp) ----------------
    void send_cancel(sip_connection& call);
    void send_prack(sip_connection& call);
    void send_info(sip_connection& call, const str& name, const str& value);
    void add_alert_info(sip_packet& packet, int line) const;

    // ---- event packages and transfer (sip/calls) ----------------------------
    // Subscriptions of our own (subscriptions.cpp). send_subscribe sends one
    // SUBSCRIBE (expires 0 ends it) and arms the 300 s retry.
    void send_subscribe(subscription& record, int expires);
    static void subscribe_refresh_timeout(void* agent, void* id);
    list_subscription::iterator find_subscription(int id);
    // A new inactive record at the front; null past max_subscriptions.
    subscription* add_subscription(const sip_address& target, const str& key, const str& event, const str& accept,
                                   int line);
    // Ends the record (expires 0 when active or `always`), drops what its
    // NOTIFYs left (dialog document, presence tuples) and removes it.
    void end_subscription(list_subscription::iterator position, int always);
    void subscribe_config(const sip_address& target, int subscribe);
    void subscribe_mwi(int line, const str& key, const str& mailbox);
    // After the phone's address changed: every subscription anew.
    void renew_subscriptions();
    // Subscriptions their notifier ended (ended_subscriptions.cpp).
    // The subscription whose dialog a NOTIFY is in (its Call-ID, our tag as
    // its To tag, and the notifier's tag as its From tag, or any before the
    // 2xx brought it); null for any other request.
    subscription* notified_subscription(const sip_packet& notify);
    // Keeps what a message-summary NOTIFY of a subscription's dialog named
    // (subscription::notified_from, notified_account).
    void note_message_summary(const sip_packet& notify);
    // A NOTIFY outside any call whose Subscription-State is "terminated",
    // in the dialog of one of our subscriptions, ends that dialog, and the
    // subscription is taken up again as a new dialog as its reason says:
    // at once (deactivated, timeout, none or another: after retry-after when
    // given), after retry-after (probation, giveup; the retry without one),
    // or at the 300 s retry (rejected, noresource, invariant); retry-after
    // is bounded by the retry. Nothing for any other NOTIFY.
    void read_subscription_state(const sip_packet& notify);
    // Ends the record's dialog here (what its NOTIFYs showed is forgotten,
    // the owner told) and subscribes as a new dialog after `wait_ms`, but
    // no sooner than min_refresh_seconds after the last new dialog this made
    // for the record.
    void restart_subscription(subscription& record, int wait_ms);
    // The line was granted again after its REGISTER failed: the server may
    // have lost its subscriptions with it. Each of the line's is ended
    // there (expires 0 when active) and taken up again as a new dialog
    // (restart_subscription).
    void resume_line_subscriptions(int line);
    // Gives the record a dialog of its own for its next SUBSCRIBE (new
    // Call-ID and From tag, no To tag, CSeq from 1), dropping what the old
    // one's NOTIFYs left (forget_notified).
    void start_dialog_anew(subscription& record, bool shown);
    // Drops the dialog document and presence tuples of the record's
    // dialog; with `shown`, the owner is told that what they showed is
    // unknown now: the watched party idle, the waiting messages the dialog
    // reported none.
    void forget_notified(subscription& record, bool shown);
    // Requests outside any dialog (notify_intake.cpp): 1 when the request
    // came (its source_host, as the transport saw it) from the host whose
    // 2xx granted the line's registration while that registration stands
    // (registration::granted_by), or from the line's registrar or outbound
    // proxy when they are given as addresses.
    int from_registrar(const sip_packet& request, int line) const;
    // The same for a host (any line when line is -1).
    bool is_registrar_host(const str& source, int line) const;
    // The realm of the challenges of the line: the host of its user_host, or
    // "drux".
    str challenge_realm(int line) const;
    // Dialog event package (dialog_package.cpp, dialog_info.cpp).
    str dialog_info_dialog(const sip_connection& call) const;
    void dialog_info_document(const sip_connection& call);
    void dialog_info_full();
    void offhook(const str& name);
    void onhook(const str& name);
    void subscribe_dialog(const str& key, const sip_address& target, const str& purpose);
    void unsubscribe_dialog(const str& key, const str& purpose);
    void dialog_info_parse(const str& call_id, const str& from_tag, const sip_address& from, const str& body);
    void pickup(const str& name, const str& entity);
    // Served subscriptions, NOTIFY and PUBLISH (served_subscriptions.cpp).
    static void dialog_watcher_expired(void* agent, void* id);
    static void www_control_watcher_expired(void* agent, void* id);
    void send_notify(int line, const sip_address& remote_target, const list_sip_address& route_set,
                     const sip_address& from, const sip_address& to, const str& call_id, const sip_address& contact,
                     int cseq, const str& event, const str& content_type, const str& body);
    void send_www_control_url(const str& url);
    void publish_number_guessing(int line, const str& number);
    void publish_proxy_config(int line);
    // Presence (presence.cpp).
    void publish_presence(const str& state);
    void subscribe_presence(const sip_address& address, int subscribe);
    void parse_presence_notify(const str& call_id, const sip_address& from, const str& body);
    // Transfer (transfer.cpp).
    void start_transfer(const str& name, const str& target);
    void send_refer(sip_connection& call);
    // TRANSFER: REFER to the consultation call's peer with its Replaces.
    void transfer_with_replaces(const str& name, const str& consultation);
    void send_refer_notify(const str& name, const str& fragment, const str& state);
    void answer_refer(const str& name, const str& status);
    // The owner ends a call whose transfer (a REFER it took) is under way:
    // the referrer gets the last report, 487, and the owner gives the
    // transfer call up (TRANSFER_ABANDONED), before the call itself ends.
    void abandon_transfer(const str& name);

    // Settings accessors (sip/agent/sip_settings.cpp).
    int network_port() const;
    str codec_list(int line) const;
    int dtmf_payload_type() const;
    int session_expires() const;
    int outgoing_line() const;
    // The setting ringing_time in ms (ringing_time_ms).
    int ringing_ms() const;

    // ---- repeated INVITEs of incoming calls (sip/calls/invite_repeats.cpp)
    // A repetition of the INVITE of an incoming call the phone keeps or
    // that ended less than 64 x T1 ago (the same transaction, from the same
    // host), which the store of received messages no longer answers: a
    // ringing call's last provisional answer is sent again from the call
    // itself, the final answer of an answered or ended call again when it
    // is still kept; over TCP or TLS nothing is sent. True when the INVITE
    // was such a repetition: it then starts no call.
    bool answer_repeated_invite(const sip_packet& invite);
    // Keeps the record of an incoming call's INVITE as the call ends.
    void remember_ended_invite(const sip_connection& call);
    // Whether an incoming call whose INVITE has that transaction key ended
    // less than 64 x T1 ago (and its record was not pushed out).
    bool is_ended_invite(size_t key);
    std::deque<ended_invite> ended_invites;  // oldest first

    // ---- transaction bookkeeping ---------------------------------------
    // The pending packets' lookups and bounds, as `pending` keeps them
    // (pending_records.h).
    pending_packet* find_pending(int id) { return pending.find(id); }
    pending_packet& add_pending(pending_packet&& record, const str& call_id) {
        return pending.add(std::move(record), call_id);
    }
    list_pending_packet::iterator erase_pending(list_pending_packet::iterator position) {
        return pending.erase(position);
    }
    std::vector<pending_packet*> pending_with_call(const str& call_id) { return pending.with_call(call_id); }
    const store_budget& pending_budget() const { return pending.budget(); }
    // The retransmission filter. Returns 1 for a repetition of a message
    // received in the last 64 x T1 ms (over UDP, a repeated request gets our
    // pending answer to it again, a repeated failure answer to our INVITE
    // our ACK again), and for a repeated 2xx that a call acknowledged
    // (acknowledge_repeated_success). Otherwise the message is remembered
    // (one without Via is not: it belongs to no transaction) and 0 returned; a
    // response (or ACK) is matched to the pending message it answers, which
    // is marked answered and stops retransmitting, and `out` receives a copy
    // of that message as it was given, with the route plan of its
    // destination. A PRACK stops the retransmission of the reliable
    // provisional answers of its Call-ID. `match` (when given) tells what
    // the matching found beside `out` (answer_match).
    int check_received_packet(const sip_packet& message, const str& transport, sip_packet& out,
                              answer_match* match = nullptr);
    // The newest of our answers, still pending, to the received request of
    // that mark (the same Call-ID, Via count, top branch and CSeq), sent to
    // that host; null when none is kept.
    pending_packet* kept_answer(const transaction_mark& request, const str& host);
    // Sends a pending packet's last text once more, over UDP only, and
    // traces it; its timers stay as they are.
    void resend_pending(const pending_packet& p);
    // 1 when the request is one of our own pending requests come back.
    int is_looped_request(const sip_packet& request) const;
    // Timer callback that ends the received records whose lifetime is
    // over, oldest first, and waits for the next one.
    static void expire_received_packets(void* agent, void*);
    void forget_oldest_received();
    // Whether a call the user placed or answered, not yet finished, has that
    // Call-ID: its records outlive a flood.
    bool of_users_call(const str& call_id) const;
    // Whom a message the phone is about to send serves: the phone, for a
    // request it starts itself (not a NOTIFY to a watcher, which any host
    // may ask for by subscribing); the user's call, for a request the other
    // party of a call asked for (sip_packet::drawn_by_peer) and for an
    // answer in a call the user placed or answered (its other party drives
    // how many); else a stranger.
    record_owner owner_of_sent(const sip_packet& message) const;
    // A request of the phone's in a call's dialog went to `host`, where
    // routing led it (names looked up): the call keeps it as the host its
    // requests last went to (sip_connection::request_host). Requests
    // outside a dialog change nothing.
    void note_request_destination(const sip_packet& request, const str& host);
    // What the received list holds against its bounds.
    const store_budget& received_budget() const { return received_held; }
    // The incoming calls neither answered nor refused yet, and the bytes
    // their large INVITEs (past ordinary_invite_bytes) hold, against
    // max_connections and max_waiting_call_bytes.
    store_budget waiting_calls_held() const;
    // What the watchers of the phone's event packages hold, against their
    // counts and max_watcher_bytes.
    store_budget watchers_held() const;
    // The delivery of pending packet `id` failed: its destination is marked
    // unreachable (unless `mark_unreachable` is false, when the mark stays
    // as it was) and the next route candidate is tried at once.
    void destination_failed(int id, bool mark_unreachable = true);
    // No destination is left for pending packet `id`, or its transaction
    // ran out: a request without a final answer gets its local failure
    // answer through receive (408 for one other than INVITE that had a
    // provisional answer); an INVITE with a provisional answer gets none.
    // The record goes.
    void pending_packet_timeout(int id);
    void pending_packet_remove(int id);
    void add_dirty_host(const str& transport, const str& host, int port);
    void remove_dirty_host(const str& transport, const str& host, int port);
    bool is_dirty_host(const str& transport, const str& host, int port) const;
    static void dirty_host_timeout(void* agent, void* id);

    // ---- transport (sip/transport) -----------------------------------
    // The retransmission step of pending packet `id` (timer callback form:
    // the sip object and the id as a pointer-sized integer).
    static void retransmit_timer(void* agent, void* id);
    // A copy of the message with its interface placeholders resolved for a
    // destination host; tcp is 1 for TCP and TLS.
    sip_packet resolve_placeholders(const sip_packet& message, int tcp, const str& host) const;
    // Answers a request locally with "302 ENUM Redirection" to the URI.
    void enum_redirect(const sip_packet& request, const str& uri);
    // Sends printed text through the owner's callback.
    void send_text(int packet_id, const str& text, const str& transport, const str& host, int port);
    // Whether the owner's connection to host:port over "tcp" or "tls" is
    // open (false without the owner's callback).
    bool stream_open(const str& transport, const str& host, int port) const {
        return stream_open_callback && stream_open_callback(stream_open_context, transport, host, port);
    }

    registration registrations[line_count];

    // The SIP trace of the phone: the last 64 messages sent and received
    // (sip/transport/sip_trace.cpp). trace_html gives entry n counted from
    // the oldest, the empty text past the newest.
    void trace_add(const str& text, const str& remote, int received);
    str trace_html(int n) const;
    void clear_trace();
    trace_ring trace;

    event_function event_callback = nullptr;
    void* event_context = nullptr;
    send_function send_callback = nullptr;
    void* send_context = nullptr;
    tcp_lifetime_function tcp_lifetime_callback = nullptr;
    void* tcp_lifetime_context = nullptr;
    stream_open_function stream_open_callback = nullptr;
    void* stream_open_context = nullptr;
    int reboot_deferred = 0;
    int incoming_call_counter = 0;
    list_notification notifications;
    list_subscription subscriptions;
    int next_subscription_id = 1;
    // The pending packets with their lookups, bounds and lifetimes;
    // `pending_packets` is their list, newest first.
    pending_records pending;
    list_pending_packet& pending_packets = pending.packets;
    list_received_packet received_packets;  // oldest first
    list_dirty_host dirty_hosts;            // newest first
    // Those destination_failed is handling, innermost last (a send in the
    // move may fail at once in turn).
    std::vector<failing_destination> failing_destinations;
    list_dialog_watcher dialog_subscriptions;
    list_www_control_watcher www_control_watchers;
    list_dialog_document dialog_states;
    list_presence_tuple presence_tuples;
    sip_address config_subscription_address;
    str last_ip_adr;
    str last_ip_adr2;
    list_sip_connection connections;  // newest first

private:
    void receive_response(const sip_packet& message, const sip_packet& request, const str& transport,
                          const str& host, int port);
    bool answer_challenges(const sip_packet& message, const sip_packet& request);
    bool match_calls(const sip_packet& message);
    // A new dialog of the call's INVITE, early or (the call's answer)
    // confirmed, kept beside the call.
    void fork_dialog(sip_connection& call, const sip_packet& message);
    // Whether an answer to the call's INVITE with a new To tag may make a
    // dialog of its own: a provisional one within max_forked_dialogs, a 2xx
    // only as the call's answer (invite_unanswered).
    bool room_for_dialog(const sip_packet& response) const;
    // Whether a 2xx to an INVITE of ours is still its call's answer: no
    // dialog of that INVITE was confirmed, and the user neither ended nor
    // cancelled the call.
    bool invite_unanswered(const sip_packet& response) const;
    // Whether an answer to an INVITE answers one the call sent, and came
    // from the host that INVITE went to (its record, or the call's
    // invite_host once the record is gone). A local answer always does.
    bool from_invites_host(sip_connection& call, const sip_packet& response);
    // The INVITE a call of ours last sent that `response` answers (by
    // Call-ID, From tag and CSeq), or null.
    const sip_packet* invite_answered(const sip_packet& response) const;
    // An answer with a new To tag that makes no dialog: a 2xx is
    // acknowledged and its dialog ended at once, from a copy of the call
    // that is not kept; anything else is dropped with a log line.
    void end_unkept_dialog(const sip_connection& call, const sip_packet& response);
    // A 2xx to an INVITE of ours that no call takes (the call ended, or is
    // gone) while the INVITE's record stands: acknowledged, and its dialog
    // ended unless it is the one the call had.
    void end_answer_of_ended_call(const sip_packet& response, const sip_packet& invite);
    void unmatched_response(const sip_packet& message, const str& transport, const str& host, int port);
    // A request outside any call, received from that host (empty for the
    // stack's own answers).
    void unmatched_request(const sip_packet& message, const str& host);
    // Incoming calls from that host neither answered nor refused yet.
    int waiting_calls_from(const str& host) const;
    // Whether that host, where a request came from, is a configured
    // registrar or outbound proxy: the host a line's REGISTER was sent to
    // under its settings as they are while that registration stands
    // (registration::sent_to), or whose 2xx granted the registration
    // (from_registrar), or one given as an address in the settings.
    bool from_configured_server(const str& host) const;
    // A final answer to a request outside any call, with a To tag of our
    // own when the request had none.
    void refuse_request(const sip_packet& request, const str& status_line);
    void dispatch_response(sip_connection& call, const sip_packet& message);
    // The part of check_received_packet after the filter: a PRACK stops the
    // reliable provisional answers of its Call-ID, a response or ACK is
    // matched to the pending message it answers (`out`).
    void match_pending(const sip_packet& message, sip_packet& out, answer_match* match);
    // Removes the record that gives way first when the list is full for a
    // record of owner `comes`: the oldest of a stranger; when none is left,
    // the oldest of the users' calls, if `comes` stands as high; when none
    // is left either and `comes` is the phone, the oldest of the phone's
    // own, with a log line. False when the list holds nothing it may
    // remove.
    bool push_out_received(record_owner comes);
    // Whom a received message serves: the phone, for an answer from the
    // host one of its own requests went to, outside the user's calls; the
    // user's call, for any other message of a call the user placed or
    // answered; else a stranger.
    record_owner owner_of_received(const sip_packet& message);
    void forget_received(list_received_packet::iterator position);

    // The lookup that keeps the cost of a message independent of how many
    // are stored: received packets by Call-ID and top branch. It holds keyed
    // hashes of the texts (text_hash); a lookup compares the records it
    // finds.
    std::unordered_multimap<size_t, received_packet*> received_index;
    timeout received_expiry;  // ends the oldest received records
    store_budget received_held;
    // The strangers' records, oldest first: the order in which they give
    // way, apart from the phone's own records. Threaded through the records
    // (record_order), so that a flood of them costs nothing beside them.
    using received_order = record_order<received_packet, &received_packet::rank_link>;
    received_order strangers_received;
    // The same for the records of the users' calls, which give way next.
    received_order calls_received;
    // The order a record of that owner is in; null for the phone's own.
    received_order* order_of(const received_packet& record);
    // Whether the daemon's settings are in (settings_loaded).
    bool settings_in = false;
};

#endif
