// The daemon's side of LPCP/1.1: the command executor that frames the
// application's requests received on `thePort`, executes each by its command
// word and queues the reply; and the messages the daemon sends on its own
// (keys, hook, Ethernet link, its registration with all settings).
#ifndef LID_CORE_LPCP_H
#define LID_CORE_LPCP_H

#include "foundation/str.h"
#include "lid/core/daemon_sockets.h"

class LPCP {
public:
    // Most bytes kept while waiting for the rest of a message. A buffer that
    // grows past this without framing a message is dropped (and counted).
    static constexpr int max_buffer = 4 * 1024 * 1024;

    // Numbers every message the daemon sends on its own, from 1; replies do
    // not use it.
    static int cseq;

    LPCP();
    LPCP(const LPCP&) = delete;
    LPCP& operator=(const LPCP&) = delete;

    // ---- receiving and executing ----------------------------------------
    // Appends a block received on thePort and executes every message that
    // is complete, in order.
    void ProcessText(const str& data);
    // Executes one complete message. Replies of the application are
    // ignored; every request is answered once (QUIT ends the daemon
    // instead).
    void lpcp_command(const str& message);
    // Queues the reply: "LPCP/1.1 " and the status, the request's CSeq
    // header lines in their order, an empty line.
    void SendResponse(const str& request, const str& status);
    // KEYS CLICK with "Value: off" is accepted; anything else is refused.
    void lpcp_keys_command(const str& message);
    // SETTINGS STORE, DEL and RESET (settings_command.cpp).
    void lpcp_setting_command(const str& message);
    // DISPLAY: text, bitmaps, stored pictures, animations, the call-time
    // digit events, contrast and LEDs (display_command.cpp).
    void lpcp_display_command(const str& message);
    // The value of the first header of that name in the message's header
    // block, without the white space around it; empty when there is none.
    static str request_header(const str& message, const char* name);

    // ---- messages of the daemon -------------------------------------------
    // A key press, or with bit 7 set a key release, as KEYS DOWN or UP with
    // the key's name; 'y' and 'z' report the hook as KEYS ONHOOK and
    // OFFHOOK. Characters without a name send nothing.
    void key_pressed(const char& key);
    // ETHERNET ON or OFF.
    void ethernet_status(bool up);
    // SETTINGS INFO, one SETTINGS PARM per setting in list order, SETTINGS
    // END.
    void OnRegistration();
    // One SETTINGS PARM with the value as body. A name that is not a setting
    // name (letters, digits, "_") sends nothing.
    void NotifySettingChange(const str& name, const str& value, const str& permission);

    // The name that KEYS messages give a key character; empty for none.
    static str key_name(char key);

    // ---- packet capture (packet_capture.cpp) -------------------------------
    // PCAP START and STOP switch capturing on and off ("200 Ok", also when
    // the capture socket cannot be opened); other sub-commands are refused.
    void lpcp_pcap_command(const str& message);
    // PCAP PDU: one captured frame as a libpcap record.
    void pcap_pdu(const str& record);
    // ---- audio (speaker_command.cpp, file_command.cpp) ----------------------
    // SPEAKER DESTINATION, VOLUME, DTMF, MIXER and SYNTH: the audio path,
    // its volume, the DTMF modes of a media channel, what feeds media
    // channel 0 and the synthesizer's program.
    void lpcp_speaker_command(const str& request);
    // MIC SOURCE and GAIN: the microphone's path, muted or not.
    void lpcp_mic_command(const str& request);
    // FILE STORE, GET, DELETE of named files, and FIFO: sound data for the
    // synthesizer (lid/core/named_files.h).
    void lpcp_file_command(const str& request);
    // FILE FIFO: the FIFO's fill level in bytes, as "Size".
    void fifo_status(int size);
    // The media channel of a Channel value ("RTP0", "RTP1"): its last
    // character read as a number; 0 when that is no digit.
    static int GetRTP(const str& value);
    // RTP RECV, SEND, END, RESET, PDU, REC and STAT: the media channels'
    // sockets, destinations, coders, SRTP keys and ICE checks
    // (rtp_command.cpp).
    void lpcp_rtp_command(const str& request);

    // ---- network tunnels (tunnel_command.cpp) ------------------------------
    // TUNNEL: UDP and TCP tunnels set up, used and closed by name.
    void lpcp_tunnel_command(const str& message);
    // TUNNEL UDP PDU: a datagram that arrived on a UDP tunnel, with its
    // sender as "a.b.c.d:port".
    void udp_pdu(const str& name, const str& data, const str& host);
    // TUNNEL UDP ICMP: a datagram that the tunnel of that name sent to
    // remote ("a.b.c.d:port") drew an ICMP error; the body is its type and
    // code in decimal, Quoted what the error's quote vouches for
    // ("datagram" or "headers", icmp_reports.h), and `quote` the payload
    // bytes it quoted, passed on in Base64 as Quote when not empty.
    void udp_error(const str& name, const str& body, const str& remote, const str& quoted, const str& quote);
    // TUNNEL TCP ACCEPT: a listener accepted a connection, named after the
    // listener and the number.
    void send_accept(const str& listener_name, const str& remote, int number);
    // TUNNEL TCP PDU: stream data received on a connection. False when the
    // LPCP connection's queue is full and could not take it.
    bool tcp_pdu(const str& name, const str& data);
    // TUNNEL TCP CLOSE: the peer closed the connection, or it failed.
    void send_close(const str& name);
    // TUNNEL TCP CONN_REFUSED: an outgoing connection failed. Carries no
    // CSeq and leaves the counter as it is.
    void tcp_connrefused(const str& name, const str& remote);

    // ---- state, for the main loop and tests ------------------------------
    // Bytes received that do not yet form a complete message.
    const str& pending() const { return buffer; }
    // Receive buffers dropped for passing max_buffer.
    int dropped_buffers() const { return dropped_buffer_count; }
    // Empties the receive buffer and forgets what framing has learnt of it.
    void reset_buffer();

private:
    // INFO: the registration, then "200 Ok".
    void registration_info(const str& message);
    // QUIT: "200 Ok" queued, "Rebooting..." shown, file systems synced, the
    // interface address cleared, then the daemon ends with status 1.
    [[noreturn]] void quit(const str& message);
    // Queues a message of the daemon: the request line, the headers built
    // so far, CSeq from the counter, an optional body.
    void send_message(const str& request_line, const str& headers, const str* body = nullptr);
    // True when the buffer may now hold a message that the last framing
    // attempt did not find; moves the point from which new bytes are
    // searched.
    bool worth_framing();
    // Remembers, after a framing attempt that found no complete message,
    // what must arrive before another attempt can succeed.
    void learn_incomplete();

    str buffer;
    int dropped_buffer_count = 0;
    // What framing knows of the buffer: nothing (every block is tried), or
    // the length at which the first message is complete (0: not known) and
    // from where new bytes can end its header block (-1: they cannot), and
    // whether any line-end pair there counts or only CR LF CR LF.
    bool learnt = false;
    long long complete_at = 0;
    int rescan_from = 0;
    bool rescan_any = true;
};

extern LPCP theSP;

// A value as it may stand on a header line (or in a DHCP host name option):
// CR, LF and NUL, which would end the line early or cut the message for the
// reader, are left out.
str header_safe(const str& value);
// The value of the first header of that name in the message's header block,
// without the white space around it; empty when there is none. Lines of the
// body never count as headers.
str lpcp_header(const str& message, const char* name);
// The message's header block, its request line included.
str lpcp_head(const str& message);

#endif
