#ifndef SIP_CALLS_SIP_AGENT_H
#define SIP_CALLS_SIP_AGENT_H

#include "foundation/str.h"
#include "sip/agent/sip.h"
#include "sip/calls/sip_tcp_connection.h"

// Binds the SIP stack of a phone to its daemon and its user interface.
class sip_agent : public sip {
public:
    void init();
    // Every complete LPCP message of the phone, requests and replies alike.
    // With the environment variable VANT710_TEST_HOOKS set to 1 it also takes
    // "TEST SIPSEND LPCP/1.1", whose body is the text of a SIP request that
    // the phone sends through its SIP stack (for the system tests).
    void on_lpcp(const str& message);
    int command(const str& word, const str& a1, const str& a2, const str& a3, const str& a4, const str& a5,
                const str& a6);

    // The packet-send callback of the stack (context: the agent). Writes a
    // UDP message as "TUNNEL UDP PDU" on the tunnel SIP; loopback, broadcast
    // and unspecified hosts are refused; a transport the agent cannot serve
    // is reported back as a failed destination.
    static void send_packet(void* agent, int packet_id, const str& text, const str& transport, const str& host,
                            int port);
    // Callback of every record's close timer: a UDP destination record goes
    // silently, a TCP tunnel is closed with "TUNNEL TCP CLOSE".
    static void close_tcp(void* agent, void* id);
    // Asks the daemon once for the SIP tunnels: UDP on the SIP port, UDP on
    // the SIP port + 1 (SIPM), and the SIP TCP listener.
    void open_tunnels();
    // The local SIP port: network_id_port when use_nw_port is on and that
    // port is above 0, else the stored port.
    int sip_port();

    int sip_port_number = 5060;
    int rtp_port_start = 10000;
    int nat_mode = 2;
    int tunnels_open = 0;
    // Tunnels and UDP destinations of the SIP stack, newest first.
    list_sip_tcp_connection tcp_connections;
    int tcp_lifetime = 60;  // seconds
};

#endif
