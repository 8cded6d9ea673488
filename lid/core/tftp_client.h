// The daemon's TFTP client (RFC 1350, read requests in octet mode): fetches
// configuration and firmware files at start-up, before the main loop runs,
// with a select loop of its own that shows the bytes received on the display
// and ends when the user presses CANCEL. The whole file is kept in memory.
//
// The request goes to port 69 of the server; the first answer from the
// server's address fixes the transfer port, and from then on only datagrams
// from that address and port count. A datagram from anywhere else is
// answered with an error packet (unknown transfer ID) and otherwise ignored.
// A request without an answer is sent again every 5 seconds, six times in
// all, and so is the acknowledgement of each block while the next one does
// not come: a server that goes silent fails the transfer after 30 seconds,
// and one that falls behind the pace of download_pace.h is sent an error
// packet and fails it too.
#ifndef LID_CORE_TFTP_CLIENT_H
#define LID_CORE_TFTP_CLIENT_H

#include "foundation/str.h"
#include "foundation/timeout.h"
#include "foundation/udp.h"

extern udp tftp;               // the client socket; its destination is the server
extern str tftp_content;       // the bytes received so far
extern int tftp_port_number;   // the last local port used (4900 to 4910)
extern int tftp_state;         // 0 idle, 1 complete, 2 failed, 5 receiving
extern int tftp_block;         // the next data block expected
extern str tftp_packet;        // the last request or acknowledgement sent, for the retransmission
extern int tftp_retries;       // retransmissions of tftp_packet
extern timeout tftp_timer;     // the retransmission timer

// Fetches the file that url names (tftp://host/path, the scheme and the host
// optional; the host part is not used) from the host of server (the text
// before its first ":"; a port there is not used). An empty path asks for
// "drux710.cnf". More than `limit` bytes end the transfer with an error
// packet; without a bound (0 or less) nothing is fetched. The file, or the
// empty text on failure and on CANCEL (download_canceled is then set).
// `reserve` has no effect.
str GetTFTPFile(str url, const str& server, int reserve, int limit);

// Opens the socket on the next local port and sends the read request for
// the file to port 69 of the host; tftp_state 2 when the host cannot be
// used or no port opens.
void InitiateTFTP(const str& file, const str& host);

// One datagram that came from the transfer's peer.
void HandleTFTPPacket(const str& packet);

// The timer's work: sends the last request or acknowledgement again, or
// fails the transfer after its sixth transmission.
void RetransmitTFTP();

#endif
