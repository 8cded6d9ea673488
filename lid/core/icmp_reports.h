// ICMP error reports for the UDP tunnels: a raw ICMP socket whose messages
// about undelivered datagrams are reported to the application as TUNNEL UDP
// ICMP. A message that quotes enough payload bytes of a datagram the tunnel
// sent to the destination it names vouches for it (sent_datagrams.h), and
// the report passes those bytes on: the application tells from them which
// of its messages failed. Any other message counts as quoting the headers
// alone, whatever bytes it quotes: a NAT on the path that reads SIP rewrites
// the quote of a datagram it passed, and a report of the headers alone is
// as good as its source anyway.
//
// TUNNEL UDP ICMP LPCP/1.1, headers in this order:
//   Name:    the UDP tunnel that sent the datagram
//   Remote:  its destination, "a.b.c.d:port"
//   Quoted:  "datagram" when the ICMP message quotes the start of a datagram
//            the tunnel sent there, at least its first 256 bytes (a datagram
//            shorter than that never counts as quoted: anyone can guess a
//            keep-alive); "headers" when it quotes the headers alone (a
//            router's may), too little of the payload to tell, all of a
//            datagram shorter than 256 bytes, or bytes the tunnel never sent
//            there: anyone who can guess the ports could have made it
//   Quote:   with "datagram" only: every payload byte the ICMP message
//            quotes (up to the datagram's length), in Base64 on one line
//   CSeq, Content-Length
// and as body the ICMP type and code in decimal, separated by one blank.
#ifndef LID_CORE_ICMP_REPORTS_H
#define LID_CORE_ICMP_REPORTS_H

#include <sys/select.h>

#include "foundation/str.h"

// The raw ICMP socket; -1 when not open.
extern int icmp_socket;

// What an ICMP error message tells of the UDP datagram it quotes.
struct icmp_report {
    int type = 0;
    int code = 0;
    str destination;  // dotted IPv4 address the datagram was sent to
    int source_port = 0;
    int destination_port = 0;
    // The datagram's payload length, from the quoted UDP header's length
    // field; 0 when the quote ends within that header.
    int payload_length = 0;
    // The payload bytes quoted: no more than payload_length, and only those
    // of the ICMP message's original datagram field (RFC 4884 extensions
    // behind it are not part of them).
    str quoted_payload;

    // "a.b.c.d:port" of the failed destination.
    str remote() const;
    // The ICMP type and code in decimal, separated by one blank.
    str body() const;
};

// Reads a received ICMP message (outer IPv4 header, ICMP header, the quoted
// IPv4 header, its UDP header and what follows of the payload). False, with
// the report left alone, when the message is too short to hold the quoted
// UDP ports, when either IPv4 header gives a length below 20 bytes, or when
// the quoted datagram is not UDP.
bool icmp_parse(const unsigned char* data, int length, icmp_report& report);

// Handles one received ICMP message: the UDP tunnels whose local port sent
// the quoted datagram judge the quote, and a TUNNEL UDP ICMP names the one
// that sent the datagram quoted, or the first in list order when the quote
// cannot tell. A quote foreign to all of them is reported as the headers
// alone, and a line in the board's calls log (at most one in 10 seconds)
// says so. False when nothing was sent.
bool icmp_handle_message(const unsigned char* data, int length);

// At start-up, after the interface set-up: turns off the acceptance of ICMP
// redirects on ethernet_device and opens the raw socket (close-on-exec,
// non-blocking). Without the right to open it the socket stays -1, a line
// goes to the board's calls log and no reports are made.
void icmp_init();
// The main loop's hooks: watch the socket, and handle one message.
void icmp_prepare_select(fd_set& read_set, int& highest);
void icmp_after_select(const fd_set& read_set);

#endif
