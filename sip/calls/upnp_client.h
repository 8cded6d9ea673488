// The state of the phone's UPnP client, a member of sip_agent: the search
// for an Internet gateway on the local network, the HTTP exchange with it
// and the port mappings of the SIP port and of two RTP/RTCP port pairs.
// The operations are members of sip_agent (sip/calls/upnp_client.cpp); the
// messages themselves are built and read in sip/transport/upnp_messages.
#ifndef SIP_CALLS_UPNP_CLIENT_H
#define SIP_CALLS_UPNP_CLIENT_H

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "sip/transport/upnp_messages.h"

struct upnp_port {
    int external_port = 0;
    int internal_port = 0;
};

struct upnp_port_pair {
    upnp_port rtp;
    upnp_port rtcp;
};

struct upnp_client {
    enum : int {
        no_gateway = 0,         // unavailable: no gateway, or the gateway failed
        tunnel_open = 1,        // UPNP tunnel opened, search not started
        searching = 2,          // SSDP passes going out
        describing = 3,         // device description requested
        asking_address = 4,     // external address requested
        mapping_sip = 5,        // mapping of the SIP port requested
        mapping_rtp = 6,        // mapping of the current pair's RTP port requested
        mapping_rtcp = 7,       // ... its RTCP port; also after the set-up until the first check
        removing_rtp = 8,       // removal of the current pair's RTP mapping requested
        checking_address = 9,   // periodic external address check requested
        idle = 10,              // mappings in place
    };

    // A gateway that keeps refusing a mapping is given up after this many
    // retries of the same mapping (the two mappings of a pair count as one).
    static constexpr int max_refusals = 10;

    int state = no_gateway;
    timeout search_timer;
    int search_passes = 0;
    // The phone's gateway (the gateway setting), whose answer to the search
    // was taken: answers from other hosts are ignored, and the description
    // and every SOAP request go to this address only (any port of it).
    str gateway_host;
    str location;     // URL of the device description, or its URLBase
    str control_url;  // of the WAN connection service
    int ip_connection = 1;  // 1 WANIPConnection, 0 WANPPPConnection
    upnp_http_reader receive_buffer;
    int connection_number = 0;  // of the current TCP tunnel "UPNP<n> 1"
    bool tcp_open = false;      // the current TCP tunnel has not been closed
    bool udp_open = false;      // the UPNP tunnel is open
    str external_address;
    int external_sip_port = 0;
    str mapping_label;
    upnp_port_pair pairs[2];
    int pair_index = 0;
    int refusals = 0;  // refusals of the mapping being asked for
    timeout check_timer;
    timeout renewal_timer;
    // Gives up an HTTP exchange that the gateway leaves unanswered.
    timeout answer_timer;
    static constexpr int answer_wait_ms = 30 * 1000;
};

#endif
