// The complete application state that serves one device daemon: one phone
// per accepted LPCP connection. Closing the connection destroys the phone and
// everything in it.
#ifndef APP_PHONE_H
#define APP_PHONE_H

#include "app/dns_resolver.h"
#include "app/ntp_client.h"
#include "app/settings_store.h"
#include "app/syslog_client.h"
#include "foundation/str.h"
#include "foundation/tcp.h"
#include "foundation/timeout.h"
#include "sip/calls/sip_agent.h"
#include "ui/core/gui_object.h"
#include "web/pcap_buffer.h"
#include "web/update_list.h"
#include "web/webclient.h"
#include "web/webserver.h"

class phone {
public:
    // Accepts the pending connection of the listener (descriptor -1 when the
    // accept fails). Nothing is sent.
    explicit phone(const tcp& listener);
    phone(const phone&) = delete;
    phone& operator=(const phone&) = delete;

    void start();
    static void on_setting(int id, const str& value, void* context, void* argument);
    int config_subscribe();
    void schedule_quit(int ms);
    static void send_quit(void* phone, void*);
    str print_statistics() const;

    // The LPCP link. Everything that the messages of one read make the phone
    // write (answers and requests, in their order) leaves in one write at
    // the end of that read.
    void receive_lpcp(const str& bytes);
    void send_lpcp(const str& message);
    str next_cseq();
    // The DNS resolver's tunnels: "DNSR" and the tunnel's number, each
    // opened on a port the daemon's kernel picks at random.
    static void send_dns(void* context, int tunnel, const str& server, const str& packet);
    static void dns_tunnel(void* context, int tunnel, bool open);
    static void send_syslog(void* context, const str& server, const str& line);

    // Largest LPCP message accepted from the daemon; a larger one, or one with
    // a malformed length, closes the connection.
    static constexpr int max_message = 4 * 1024 * 1024;
    // Largest header block of an LPCP message.
    static constexpr int max_header = 64 * 1024;

    tcp::connection connection;
    settings_store settings;
    gui_object gui;
    webserver web;
    webclient web_client;
    sip_agent agent;
    update_list updates;
    dns_resolver dns;
    ntp_client ntp;
    pcap_buffer pcap;
    syslog_client syslog;
    str rx_buffer;
    int cseq = 1;
    timeout quit_timer;
    // The administrator password as last confirmed; a confirmation that does
    // not match brings it back.
    str confirmed_password;

private:
    void read_messages();
    void handle_message(const str& message);
    // Output held back while a read is handled; batching is 1 meanwhile.
    str tx_batch;
    int batching = 0;
    void settings_end();
    // The daemon's answer to one of the phone's requests, for the settings
    // requests waiting for it.
    void settings_answered(const str& answer_message);
    // At the end of the daemon's registration: a stored administrator
    // password without a matching confirmation (a cut between the two
    // records) is taken as confirmed, and the confirmation is written.
    void adopt_stored_password();
};

// The phones of the process, newest first.
extern list_phonep phones;

// The phone whose work is being done (current_phone), or null outside any.
phone* current_phone_or_null();
// Its settings, or null outside any phone.
settings_store* current_settings();
// The directory of the web interface's page files.
extern str html_root;

#endif
