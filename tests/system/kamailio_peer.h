// kamailio as a registrar with digest authentication, for the system tests:
// a configuration written into the test's folder (UDP and TCP on one
// loopback address and port, users with their passwords, the control socket in the
// folder), the server started and stopped, and its location table read
// with kamcmd. A user it does not know is refused with 403. Its 200 answers to REGISTER ask for keep-alives every 30 s
// (P-NAT-Refresh). As a proxy (the flag `proxy`) it relays the other
// requests with record_route(), to their Request-URI or to a fixed next hop.
// With `tls_port` and a certificate set before start it also takes TLS on
// that port of its address (TLS 1.0 and up; of the phone's suites its
// OpenSSL still has NULL-SHA only, so the phone must allow weak suites).
// With `presence` set before start it is also a presence
// server (presence, presence_xml, presence_mwi, presence_dialoginfo and
// pua_dialoginfo on a db_text database in the folder): PUBLISH and
// SUBSCRIBE of every user are taken without authentication, except that
// user 202's presence PUBLISH is refused with 415. It can be restarted
// without its state (restart_without_state), or, with `keep_bindings` set
// before start (its location table in a db_text database in the folder),
// with its bindings (restart).
#ifndef TESTS_SYSTEM_KAMAILIO_PEER_H
#define TESTS_SYSTEM_KAMAILIO_PEER_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "system/lid_process.h"
#include "system/network_namespace.h"

namespace system_test {

inline std::string kamailio_path() { return program_path({"/usr/sbin/kamailio", "/usr/bin/kamailio"}); }
inline std::string kamcmd_path() { return program_path({"/usr/sbin/kamcmd", "/usr/bin/kamcmd"}); }
// True when kamailio's TLS module is installed (Debian package kamailio-tls-modules).
inline bool kamailio_tls_available() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so", "/usr/lib/kamailio/modules/tls.so"})
        if (access(p, R_OK) == 0) return true;
    return false;
}

class kamailio_registrar {
public:
    ~kamailio_registrar() { stop(); }

    // Starts the registrar in `folder` on `listen_address`:`sip_port` with the
    // users (name to password); true once its control socket answers.
    bool start(const std::string& folder, const std::string& listen_address, int sip_port,
               const std::map<std::string, std::string>& users) {
        directory = folder;
        address = listen_address;
        port = sip_port;
        known_users = users;
        const std::string config = directory + "/kamailio.cfg";
        {
            std::ofstream out(config);
            out << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nfork=yes\nchildren=1\ntcp_children=1\nauto_aliases=no\n"
                << "listen=udp:" << address << ":" << port << "\nlisten=tcp:" << address << ":" << port << "\n";
            if (tls_port) out << "enable_tls=yes\nlisten=tls:" << address << ":" << tls_port << "\n";
            for (const char* m : {"tm", "sl", "pv", "maxfwd", "textops", "siputils", "sanity", "usrloc", "registrar",
                                  "auth", "htable", "ctl", "xlog", "rr"})
                out << "loadmodule \"" << m << ".so\"\n";
            if (tls_port)
                out << "loadmodule \"tls.so\"\nmodparam(\"tls\", \"tls_method\", \"TLSv1+\")\n"
                    << "modparam(\"tls\", \"cipher_list\", \"NULL-SHA:ALL:@SECLEVEL=0\")\n"
                    << "modparam(\"tls\", \"certificate\", \"" << tls_certificate << "\")\n"
                    << "modparam(\"tls\", \"private_key\", \"" << tls_key << "\")\n"
                    << "modparam(\"tls\", \"verify_certificate\", 0)\nmodparam(\"tls\", \"require_certificate\", 0)\n";
            if (presence && !presence_config(out)) return false;
            if (keep_bindings && !bindings_config(out)) return false;
            out << "modparam(\"htable\", \"htable\", \"users=>size=4;\")\n"
                << "modparam(\"ctl\", \"binrpc\", \"unix:" << directory << "/kamailio_ctl\")\n"
                << "event_route[htable:mod-init] {\n";
            for (const auto& u : users) out << "  $sht(users=>" << u.first << ") = \"" << u.second << "\";\n";
            out << "}\nrequest_route {\n"
                << "  if (is_method(\"REGISTER\")) {\n"
                << "    xlog(\"L_NOTICE\", \"REGISTER $fU expires=$hdr(Expires) cseq=$cs\\n\");\n"
                << "    if ($sht(users=>$fU) == $null) { sl_send_reply(\"403\", \"Forbidden\"); exit; }\n"
                << "    if (!pv_auth_check(\"$fd\", \"$sht(users=>$fU)\", \"0\", \"1\")) { auth_challenge(\"$fd\", \"1\"); exit; }\n"
                << "    consume_credentials();\n"
                << (close_after_grant ? "    set_reply_close();\n" : "")
                << "    append_to_reply(\"P-NAT-Refresh: 30\\r\\n\");\n"
                << "    if (!save(\"location\")) sl_reply_error();\n"
                << "    exit;\n  }\n"
                << (refused_transfer_user.empty()
                        ? ""
                        : "  if (is_method(\"REFER\") && search(\"^(Refer-To|r):[ ]*<?sip:" + refused_transfer_user +
                              "@\")) { sl_send_reply(\"403\", \"Transfer Not Allowed\"); exit; }\n")
                << (relay_calls ? relay_route() : "")
                << (unknown_users_not_found ? "  if (!has_totag() && uri==myself) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
                                            : "");
            if (presence)
                out << "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
                    << "    xlog(\"L_NOTICE\", \"$rm $ru event=$hdr(Event) from $si\\n\");\n"
                    // User 202 may not publish its presence: the refusal
                    // a phone must take.
                    << "    if (is_method(\"PUBLISH\") && $rU == \"202\" && $hdr(Event) == \"presence\") {\n"
                    << "      sl_send_reply(\"415\", \"Unsupported Media Type\"); exit;\n    }\n"
                    << "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
                    << "    if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();\n"
                    << "    t_release();\n    exit;\n  }\n";
            if (proxy && !next_hop.empty()) out << "  if (!has_totag()) $du = \"sip:" << next_hop << "\";\n";
            out << (proxy ? proxy_routes : "") << "  sl_send_reply(\"404\", \"Not here\");\n}\n";
            if (!out) return false;
        }
        if (!process.start(std::string(), {kamailio_path(), "-f", config, "-P", directory + "/kamailio.pid", "-w",
                                           directory, "-E", "-DD"},
                           directory + "/kamailio.log"))
            return false;
        for (int i = 0; i < 100; i++) {
            if (command("core.version").find("kamailio") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Output of one kamcmd command on the control socket.
    std::string command(const std::string& words) const {
        return test_support::command_output(kamcmd_path() + " -s unix:" + directory + "/kamailio_ctl " + words +
                                            " 2>&1");
    }

    // The location table as kamcmd prints it.
    std::string bindings() const { return command("ul.dump"); }

    // The Contact addresses the location table binds for the user, in the
    // order kamcmd prints them.
    std::vector<std::string> contacts_of(const std::string& user) const {
        const std::string dump = bindings();
        std::vector<std::string> out;
        const std::string aor = "AoR: ", address = "Address: ";
        for (size_t at = dump.find(aor); at != std::string::npos;) {
            const size_t start = at + aor.size();
            const size_t next = dump.find(aor, start);
            if (dump.substr(start, dump.find_first_of(" \t\r\n", start) - start) == user) {
                for (size_t a = dump.find(address, start); a != std::string::npos && a < next;
                     a = dump.find(address, a + 1)) {
                    const size_t from = a + address.size();
                    out.push_back(dump.substr(from, dump.find_first_of(" \t\r\n", from) - from));
                }
            }
            at = next;
        }
        return out;
    }

    std::string log() const {
        std::ifstream in(directory + "/kamailio.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Asks kamailio to end (it ends its children), then makes sure.
    void stop() {
        const pid_t pid = process.process();
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 40 && process.running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        process.stop();
    }

    // Stops the server and starts it again, as before, with the bindings it
    // keeps in its database (`keep_bindings`). True once it answers again.
    bool restart() {
        stop();
        return start(directory, address, port, known_users);
    }

    // Stops the server and starts it again, as before, without what it
    // held: a server restarted that keeps its bindings and subscriptions in
    // memory. True once it answers again.
    bool restart_without_state() {
        stop();
        test_support::command_output("rm -rf " + directory + "/db");
        return start(directory, address, port, known_users);
    }

    std::string address;
    int port = 0;
    // Set before start: requests to a registered user are relayed to its
    // binding (a CANCEL with its INVITE), requests inside a dialog follow
    // their Route or Request-URI; without Record-Route (unless
    // `record_route_calls`), so that the two ends talk directly once the
    // call is set up.
    bool relay_calls = false;
    // Set before start with `relay_calls`: the INVITEs it relays to a
    // registered user are record-routed, so that the requests of the call
    // pass through it too.
    bool record_route_calls = false;
    // Set before start: other requests are relayed statefully to their
    // Request-URI, INVITEs record-routed, requests inside a dialog routed by
    // their Route headers, or to their Request-URI without one (the ACK of
    // a 2xx statelessly; the ACK of a failure it answered is absorbed).
    bool proxy = false;
    // Set before start with `proxy`: "host:port" (UDP) where requests
    // outside a dialog go instead of to their Request-URI's host.
    std::string next_hop;

    // Set before start with `relay_calls`: a request outside a dialog for a
    // user of its own address that is not registered is refused with 404,
    // as a registrar refuses a number it does not know.
    bool unknown_users_not_found = false;
    // Set before start: a REFER whose Refer-To names this user is refused
    // with 403, as a server that forbids transfers to some numbers does.
    std::string refused_transfer_user;

    bool presence = false;
    // Set before start: the location table is kept in a db_text database in
    // the folder, written through, so that a restart keeps the bindings.
    bool keep_bindings = false;
    // Set before start: the connection of a REGISTER it grants is closed
    // once the 200 is sent, as a server that drops each connection does.
    bool close_after_grant = false;

    // Set before start: the TLS listener's port (0: none), and its
    // certificate and private key as PEM files.
    int tls_port = 0;
    std::string tls_certificate, tls_key;

private:
    std::string relay_route() const {
        return std::string("  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
                           "  if (has_totag()) { loose_route(); t_relay(); exit; }\n"
                           "  if (lookup(\"location\")) { ") +
               (record_route_calls ? "if (is_method(\"INVITE\")) record_route(); " : "") + "t_relay(); exit; }\n";
    }

    static constexpr const char* proxy_routes =
        "  if (has_totag()) {\n"
        "    if (loose_route()) { t_relay(); exit; }\n"
        "    if (is_method(\"ACK\")) { if (!t_check_trans()) forward(); exit; }\n"
        "    t_relay(); exit;\n  }\n"
        "  if (is_method(\"INVITE\")) record_route();\n"
        "  xlog(\"L_NOTICE\", \"RELAY $rm $ru\\n\");\n"
        "  if (!t_relay()) sl_reply_error();\n  exit;\n";

    // The presence modules and their database: the empty db_text tables of
    // the Debian package, copied into the folder.
    bool presence_config(std::ofstream& out) {
        const std::string tables = "/usr/share/kamailio/dbtext/kamailio";
        const std::string db = directory + "/db";
        if (test_support::command_output("cp -r " + tables + " " + db + " 2>&1 && echo copied").find("copied") ==
            std::string::npos)
            return false;
        const std::string url = "text://" + db;
        out << "alias=" << address << ":" << port << "\n";
        for (const char* m : {"db_text", "dialog", "presence", "presence_xml", "presence_mwi",
                              "presence_dialoginfo", "pua", "pua_dialoginfo"})
            out << "loadmodule \"" << m << ".so\"\n";
        out << "modparam(\"presence\", \"db_url\", \"" << url << "\")\n"
            << "modparam(\"presence\", \"server_address\", \"sip:" << address << ":" << port << "\")\n"
            << "modparam(\"presence_xml\", \"db_url\", \"" << url << "\")\n"
            << "modparam(\"presence_xml\", \"force_active\", 1)\n"
            << "modparam(\"pua\", \"db_url\", \"" << url << "\")\n";
        return true;
    }

    // The location table in the folder's db_text database (the empty tables
    // of the Debian package, those already there kept).
    bool bindings_config(std::ofstream& out) {
        const std::string tables = "/usr/share/kamailio/dbtext/kamailio";
        const std::string db = directory + "/db";
        if (test_support::command_output("mkdir -p " + db + " && cp -n " + tables + "/* " + db + "/ 2>&1 && echo copied")
                .find("copied") == std::string::npos)
            return false;
        if (!presence) out << "loadmodule \"db_text.so\"\n";
        out << "modparam(\"usrloc\", \"db_url\", \"text://" << db << "\")\n"
            << "modparam(\"usrloc\", \"db_mode\", 1)\n";
        return true;
    }

    std::string directory;
    std::map<std::string, std::string> known_users;
    namespace_program process;
};

}  // namespace system_test

#endif
