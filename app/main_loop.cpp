#include "app/main_loop.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/log_hooks.h"
#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/random_bytes.h"
#include "foundation/timeout.h"

tcp lpcp_listener;

namespace {

void usage(const char* argument) {
    debug_log(0, "Error parsing %s\n", argument);
    debug_log(0, "Usage:\n");
    debug_log(0, "--html-dir <dir>: html server root directory\n");
    debug_log(0, "--server-port <n>: LPCP server port (default: 1298)\n");
    debug_log(0, "--server-address <a.b.c.d>: LPCP listening address (default: 127.0.0.1)\n");
}

// The phones are owned by the list; these two are the only places where a
// phone is created and destroyed.
list_phonep::iterator erase_phone(list_phonep::iterator it) {
    phone* p = *it;
    list_phonep::iterator next = phones.erase(it);
    delete p;
    return next;
}

void accept_phone() {
    phones.push_front(new phone(lpcp_listener));
    phone* p = phones.front();
    const int fd = p->connection.descriptor();
    if (fd < 0 || fd >= FD_SETSIZE) {
        if (fd >= 0) debug_log(1, "LPCP: descriptor %d beyond the select set, connection refused\n", fd);
        erase_phone(phones.begin());
        return;
    }
    // The port has no authentication: a peer outside the network of the
    // listening address (one routed in from elsewhere) gets no phone.
    if (!p->connection.peer_in_local_network()) {
        str peer = p->connection.remote();
        debug_log(1, "LPCP: connection from %s refused: outside the listening address's network\n", peer.c_str());
        erase_phone(phones.begin());
        return;
    }
    current_phone = phones.begin();
    p->start();
}

}  // namespace

const char* const app_usage_text =
    "Usage: vant710 [options]\n"
    "  --html-dir <dir>            html server root directory (default: html/)\n"
    "  --server-port <n>           LPCP server port (default: 1298)\n"
    "  --server-address <a.b.c.d>  address the LPCP port listens on (default: 127.0.0.1);\n"
    "                              0.0.0.0 listens on every local address\n"
    "  --help                      this text\n"
    "\n"
    "The LPCP port has no authentication: whoever connects to it commands a phone\n"
    "(its tunnels, settings, logs and pages). It listens on 127.0.0.1 unless\n"
    "--server-address names another address, as a device daemon on another host\n"
    "needs; a peer outside the network of the listening address is refused. Open\n"
    "it only on a network that no one else can reach.\n";

bool parse_options(int argc, const char* const* argv, app_options& options) {
    int i = 1;
    while (i < argc) {
        const str argument(argv[i]);
        if (argument.compare_sensitiv("--help")) {
            options.help = true;
            i++;
        } else if (argument.compare_sensitiv("--server-address") && i + 1 < argc) {
            options.address = str(argv[i + 1]);
            i += 2;
        } else if (argument.compare_sensitiv("--html-dir") && i + 1 < argc) {
            options.html_dir = str(argv[i + 1]);
            i += 2;
        } else if (argument.compare_sensitiv("--server-port") && i + 1 < argc) {
            options.port = str(argv[i + 1]).value();
            i += 2;
        } else {
            usage(argv[i]);
            return false;
        }
    }
    return true;
}

void main_loop_pass() {
    // A phone whose connection was closed while it was being served (a
    // refused stream, a failed write) is destroyed before the next wait.
    for (list_phonep::iterator it = phones.begin(); it != phones.end();) {
        if ((*it)->connection.descriptor() < 0)
            it = erase_phone(it);
        else
            ++it;
    }

    fd_set readable;
    FD_ZERO(&readable);
    const int listener_fd = lpcp_listener.descriptor();
    int highest = listener_fd > 0 ? listener_fd : 0;
    if (listener_fd >= 0 && listener_fd < FD_SETSIZE) FD_SET(listener_fd, &readable);
    for (list_phonep::iterator it = phones.begin(); it != phones.end(); ++it) {
        const int fd = (*it)->connection.descriptor();
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        FD_SET(fd, &readable);
        if (fd > highest) highest = fd;
    }

    int result;
    if (timeout::empty()) {
        result = select(highest + 1, &readable, nullptr, nullptr, nullptr);
    } else {
        timeval wait;
        timeout::delay(wait);
        if (wait.tv_sec > 0 || (wait.tv_sec == 0 && wait.tv_usec > 0))
            result = select(highest + 1, &readable, nullptr, nullptr, &wait);
        else
            result = 0;
    }
    if (result < 0) {
        if (errno != EINTR) debug_log(4, "select returns error\n");
        return;
    }
    if (result == 0) {
        timeout::next();
        return;
    }

    for (current_phone = phones.begin(); current_phone != phones.end(); ++current_phone) {
        phone& p = **current_phone;
        const int fd = p.connection.descriptor();
        if (fd < 0 || fd >= FD_SETSIZE || !FD_ISSET(fd, &readable)) continue;
        const str data = p.connection.get_pdu();
        if (!data.is_empty()) p.receive_lpcp(data);
        if (data.is_empty() || p.connection.descriptor() < 0) {
            // The daemon is gone (or its stream was refused): the phone goes
            // with it. Phones further down are read in a later pass.
            erase_phone(current_phone);
            current_phone = list_phonep::iterator();
            break;
        }
    }

    if (listener_fd >= 0 && listener_fd < FD_SETSIZE && FD_ISSET(listener_fd, &readable)) accept_phone();
}

void destroy_all_phones() {
    while (!phones.empty()) erase_phone(phones.begin());
    current_phone = list_phonep::iterator();
}

int app_main(int argc, const char* const* argv) {
    install_log_hooks();
    app_options options;
    if (!parse_options(argc, argv, options)) return 1;
    if (options.help) {
        fputs(app_usage_text, stdout);
        return 0;
    }
    html_root = options.html_dir;
    seed_c_generators();
    debug_log(1, "Starting up\n");
    if (!lpcp_listener.set_port(options.port, options.address)) {
        // Without its port no daemon can reach the application: it ends,
        // which tells the daemon that started it that the port is held.
        debug_log(0, "FATAL: Could not open TCP port %d on %s\n", options.port, options.address.c_str());
        return 1;
    }
    // A receive buffer of a fixed size for the daemons' connections (they
    // inherit it): one that grows with the traffic would let a flood of
    // network data queue seconds ahead of the next key press.
    const int receive_buffer = 32 * 1024;
    setsockopt(lpcp_listener.descriptor(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    for (;;) main_loop_pass();
}
