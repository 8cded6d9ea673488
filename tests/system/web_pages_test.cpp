// The phone's web pages from the source tree, served by the real vant710
// through the real lid: Debian's chromium driven by Playwright fills and
// submits forms and takes screenshots; curl uploads phone books and
// certificates; gnutls-cli sees the HTTPS certificate; kamailio gives the
// registration the status page shows; gnutls-serv answers the web client
// with a certificate of a CA uploaded through the pages. A test whose peer
// is missing skips.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/flash_images.h"
#include "support/openssl_tool.h"
#include "support/peer_program.h"
#include "system/browser_pages.h"
#include "system/curl_client.h"
#include "system/display_requests.h"
#include "system/kamailio_peer.h"
#include "system/lid_process.h"

namespace {

using namespace system_test;
using namespace std::chrono_literals;

// Each test gets its own daemon and application, with the relay between them. The relay records
// what both sides send, and tests also use it to hand the application messages of their own. HTTP
// requests go to the web port, and the results are read from the reply, from the daemon's flash,
// from the logged lines or from the recorded messages.
class WebPagesSystem : public ::testing::Test {
protected:
    // The curl check comes before anything is started, because the wait for the web port below is
    // itself made with curl. A skip or a failed assertion here keeps the test body from running,
    // but gtest still calls TearDown.
    void SetUp() override {
        if (!test_support::program_installed("curl")) GTEST_SKIP() << "curl is not installed";
        const std::string board = lid.board();
        ASSERT_FALSE(board.empty());
        http_port = free_port();
        https_port = free_port();
        const int sip_port = free_sip_port();
        ASSERT_GT(http_port, 0);
        // A phone the set-up wizard finds complete, so that keys reach its
        // idle screen.
        std::vector<std::string> settings = complete_settings_records();
        settings.insert(settings.end(), {
            "http_port:RW:" + std::to_string(http_port), "https_port:RW:" + std::to_string(https_port),
            "ip_adr:RW:127.0.0.1", "use_nw_port:RW:on", "network_id_port:RW:" + std::to_string(sip_port),
            "syslog_server:RW:127.0.0.1", "log_level:RW:5", "user_pass1:RW:pw201"});
        if (!kamailio_path().empty() && !kamcmd_path().empty()) {
            const int registrar_port = free_port();
            const std::string address = own_address(62);
            if (registrar.start(board, address, registrar_port, {{"201", "pw201"}})) {
                registrar_running = true;
                settings.push_back("user_name1:RW:201");
                settings.push_back("user_host1:RW:" + address + ":" + std::to_string(registrar_port));
            }
        }
        // An empty string means that the start succeeded; otherwise the assertion prints the text.
        // The inner quotes keep a source path with spaces together as one argument.
        ASSERT_EQ(start_with_relay(lid, relay, settings, " --html-dir '" + std::string(PHONE_SOURCE_DIR) + "/web/html/'"),
                  "");
        // The ports open some time after the processes start, so a small static page is fetched
        // again and again until it answers. The status line is compared exactly, with the phone's
        // own spelling "Ok". After 60 s the assertion ends SetUp and shows the daemon's stderr.
        const auto deadline = clock_type::now() + 60s;
        while (curl(url("style.css"), {}, 3000).status_line() != "HTTP/1.1 200 Ok") {
            ASSERT_LT(clock_type::now(), deadline) << "the web port never opened\n" << lid.read("stderr");
            std::this_thread::sleep_for(50ms);
        }
    }

    void TearDown() override {
        // The relay is still null when SetUp skipped for want of curl; then no daemon was started
        // and there is nothing to check.
        if (!relay) return;
        lid.expect_running_clean();
        registrar.stop();
    }

    // The path is given without a leading slash; an empty path gives the root of the site, which
    // the browser scenarios start from.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + "/" + path; }

    // The browser scenario's JSON output ("skip: ..." when node, Playwright's
    // library or chromium is missing).
    std::string browser(const std::string& scenario, const std::string& out = ".") {
        return browser_scenario(url(""), scenario, out);
    }

    // The value the settings log in the daemon's flash holds last for a
    // setting; "(none)" when it holds none.
    std::string in_flash(const std::string& name) { return test_support::stored_setting(lid.board(), name, "(none)"); }
    // Returns the value read last rather than a yes or no, so that a failed comparison shows what
    // the flash held. The flash is read before the clock is checked, so a value already there
    // returns without a sleep, and at least one read happens in any case.
    std::string wait_in_flash(const std::string& name, const std::string& wanted) {
        const auto deadline = clock_type::now() + 10s;
        std::string value;
        while ((value = in_flash(name)) != wanted && clock_type::now() < deadline) std::this_thread::sleep_for(50ms);
        return value;
    }

    // The phone's log lines (its syslog datagrams) that hold a text.
    bool logged(const std::string& text, std::chrono::milliseconds within = 10s) {
        return !wait_logged(*relay, text, within).empty();
    }

    // Members are destroyed in reverse order, so the registrar and the relay go before the daemon.
    lid_process lid;
    std::unique_ptr<recording_relay> relay;
    kamailio_registrar registrar;
    bool registrar_running = false;
    // Both ports stay at -1 until SetUp has picked free ones for this test.
    int http_port = -1;
    int https_port = -1;
};

// The same values are checked twice: in the page after a reload, which shows that the phone gives
// them back, and in the flash, which shows that the daemon stored them.
TEST_F(WebPagesSystem, SettingsFilledInTheBrowserReachTheFlashAndShowAfterAReload) {
    const std::string result = browser("settings");
    SKIP_WITHOUT_BROWSER(result);
    // The result is searched as text, not parsed, so the scenario has to print its keys in this
    // order and without spaces.
    EXPECT_NE(result.find("\"identity\":{\"user_realname1\":\"Alice Example\",\"user_mailbox1\":\"*97\","
                          "\"user_transport1\":\"udp\"}"),
              std::string::npos) << result;
    // The page never gets the stored password to show, only this placeholder. Submitting the form
    // sends the placeholder back, and the last check of this test makes sure it was not stored as
    // the password.
    EXPECT_NE(result.find("\"password_field\":\"(unchanged)\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"network\":{\"phone_name\":\"desk-42\"}"), std::string::npos) << result;
    EXPECT_NE(result.find("\"audio\":{\"vol_speaker\":\"5\",\"ring_sound\":\"Ringer3\"}"), std::string::npos) << result;
    EXPECT_EQ(wait_in_flash("user_realname1", "Alice Example"), "Alice Example");
    EXPECT_EQ(wait_in_flash("user_transport1", "udp"), "udp");
    EXPECT_EQ(wait_in_flash("phone_name", "desk-42"), "desk-42");
    EXPECT_EQ(wait_in_flash("vol_speaker", "5"), "5");
    EXPECT_EQ(wait_in_flash("ring_sound", "Ringer3"), "Ringer3");
    EXPECT_EQ(in_flash("user_pass1"), "pw201") << "the placeholder came back and left the password";
}

TEST_F(WebPagesSystem, TheStatusPageShowsTheRegistrationKamailioGave) {
    if (!registrar_running) GTEST_SKIP() << "kamailio is not installed (Debian package kamailio)";
    // The page is opened only once the registrar holds the binding, since a page loaded earlier
    // could show the line as not yet registered.
    const auto deadline = clock_type::now() + 20s;
    while (registrar.bindings().find("AoR: 201") == std::string::npos && clock_type::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(registrar.bindings().find("AoR: 201"), std::string::npos) << registrar.log();
    const std::string result = browser("status");
    SKIP_WITHOUT_BROWSER(result);
    // The double backslash matches a tab as JSON writes it, a backslash and a "t". The row starts
    // with the line number, the user and the registrar's host; the match ends there, so what
    // follows the host is left open.
    EXPECT_NE(result.find("\"row\":\"1\\t201\\t" + own_address(62)), std::string::npos) << result;
    EXPECT_NE(result.find("\\tRegistered ("), std::string::npos) << result;
    EXPECT_NE(result.find("\"title\":\"Status - drux 710\""), std::string::npos) << result;
}

TEST_F(WebPagesSystem, ScreenshotsOfTheMainPagesAtDesktopAndPhoneWidths) {
    const std::string folder = "web_pages_screens";
    // The result is ignored on purpose of reuse: the folder lies in the working directory, not on
    // the board, and may exist from an earlier run.
    mkdir(folder.c_str(), 0755);
    const std::string result = browser("screenshots", folder);
    SKIP_WITHOUT_BROWSER(result);
    EXPECT_NE(result.find("menu visible: true"), std::string::npos) << result;
    // Six pages at two widths make twelve pictures, named like "line1-phone.png". The scenario has
    // to use the same names.
    for (const char* page : {"index", "status", "line1", "adr", "network", "pcap"})
        for (const char* width : {"desktop", "phone"}) {
            const std::string png = test_support::read_binary(folder + "/" + page + "-" + width + ".png");
            // The lower bound on the size catches empty or cut files, and the first four bytes
            // show that the file is a PNG.
            EXPECT_GT(png.size(), 5000u) << page << " " << width << "\n" << result;
            EXPECT_EQ(png.substr(0, 4), "\x89PNG") << page;
        }
}

// A multipart upload with curl -F; the reply's body.
std::string upload(const std::string& target, const std::vector<std::string>& fields, const std::string& origin) {
    // Each field becomes its own -F argument, in the order given. A value starting with @, as in
    // "user_file=@/path", makes curl send that file's contents.
    std::vector<std::string> arguments;
    for (const std::string& f : fields) {
        arguments.push_back("-F");
        arguments.push_back(f);
    }
    // A browser names the page's site in Origin when it posts a form, but curl does not do so by
    // itself. The caller chooses the value, so a test can also post as a page of another site
    // would.
    arguments.push_back("-H");
    arguments.push_back("Origin: " + origin);
    return curl(target, arguments, 10000).body();
}

TEST_F(WebPagesSystem, CsvAndUnicodePhoneBooksUploadWithCurlIntoThePreview) {
    const std::string folder = lid.board();
    // The quoted comma must not split the name into two columns, and the byte C9 is a capital E
    // with acute in Latin-1. The temporary stream closes at the end of the statement, so the file
    // is complete before curl reads it.
    std::ofstream(folder + "/book.csv", std::ios::binary) << "Name,Number,Group\n\"Smith, John\",\"100\",vip\n"
                                                           << "\xC9mile <b>,200,friends\n";
    // FF FE is the byte order mark of little-endian UTF-16.
    std::string utf16 = "\xFF\xFE";
    // Each unit is written low byte first: U+3042 becomes 42 30, and "N" becomes 4E 00. The two
    // bytes are appended as a string of known length, because a C string would end at the zero
    // byte.
    for (char16_t u : std::u16string(u"Name\tNumber\r\n\u3042\u3044\t300\r\n"))
        utf16 += std::string{static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
    std::ofstream(folder + "/book.txt", std::ios::binary) << utf16;
    const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);

    const std::string csv = upload(url("adr.htm"), {"user_file=@" + folder + "/book.csv", "file_type=csv",
                                                    "first_line=on", "redirect_page=adrprev.htm"}, origin);
    // The file has three lines; with first_line=on the first one counts as headings, which leaves
    // two rows.
    EXPECT_NE(csv.find("Rows read: 2"), std::string::npos) << csv;
    EXPECT_NE(csv.find("<b>Smith, John</b>"), std::string::npos);
    // The Latin-1 byte C9 comes back as UTF-8, C3 89, and the angle brackets of the name come back
    // as character references, so the browser shows them instead of reading a tag.
    EXPECT_NE(csv.find(">\xC3\x89mile &#60;b&#62;</td>"), std::string::npos) << "Latin-1, escaped";
    // Columns count from 0, so field2 is the choice for the third one, "Group".
    EXPECT_NE(csv.find("<select name=\"field2\">"), std::string::npos);

    const std::string unicode = upload(url("adr.htm"), {"user_file=@" + folder + "/book.txt", "file_type=unicode",
                                                        "first_line=on", "redirect_page=adrprev.htm"}, origin);
    // U+3042 and U+3044 in UTF-8, three bytes each.
    EXPECT_NE(unicode.find("<b>\xE3\x81\x82\xE3\x81\x84</b>"), std::string::npos) << unicode;
    EXPECT_NE(unicode.find("Rows read: 1"), std::string::npos);

    // From another site the upload is refused and the rows stay.
    EXPECT_EQ(upload(url("adr.htm"), {"user_file=@" + folder + "/book.csv", "file_type=csv"}, "http://evil.example")
                  .find("Rows"),
              std::string::npos);
    // The preview still shows the row of the UTF-16 file, so the refused CSV did not take its
    // place.
    EXPECT_NE(curl(url("adrprev.htm")).body().find("\xE3\x81\x82"), std::string::npos);
}

TEST_F(WebPagesSystem, AnImportedPhoneBookFillsTheSettingsAndTheList) {
    const std::string folder = lid.board();
    // The rows cover a quoted comma, a Latin-1 letter (EB, e with diaeresis) and a name that would
    // run a script if a page put it out unescaped.
    std::ofstream(folder + "/import.csv", std::ios::binary) << "Name,Number\n\"Smith, John\",100\nZo\xEB,200\n"
                                                             << "Zed <script>window.__ran=1</script>,300\n";
    const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);
    const std::string preview = upload(url("adr.htm"), {"user_file=@" + folder + "/import.csv", "file_type=csv",
                                                        "first_line=on", "redirect_page=adrprev.htm"}, origin);
    ASSERT_NE(preview.find("Rows read: 3"), std::string::npos) << preview;
    // The preview's form: the first column holds names, the second numbers.
    const curl_reply imported = curl(url("adr.htm"), {"-H", "Origin: " + origin, "--data", "field0=name&field1=number&SaveAP=Apply"});
    EXPECT_EQ(imported.status_line(), "HTTP/1.1 200 Ok");
    // The choices field0=name and field1=number decide which column goes to which setting, and the
    // row's index from 0 ends the setting's name: row 0 fills tn_0 and tu_0.
    EXPECT_EQ(wait_in_flash("tn_0", "Smith, John"), "Smith, John");
    EXPECT_EQ(wait_in_flash("tu_0", "100"), "100");
    // The flash holds UTF-8: the uploaded byte EB is stored as C3 AB.
    EXPECT_EQ(wait_in_flash("tn_1", "Zo\xC3\xAB"), "Zo\xC3\xAB");
    EXPECT_EQ(wait_in_flash("tu_1", "200"), "200");
    // The list shows them; the CSV download gives them back.
    const std::string list = curl(url("adr.htm")).body();
    // The list writes each character of a name as a decimal reference without a semicolon: 83 is
    // "S", 109 "m", 44 the comma, 32 the space.
    EXPECT_NE(list.find("&#83&#109&#105&#116&#104&#44&#32&#74&#111&#104&#110</td>"), std::string::npos) << list;
    // 235 is the code point EB of the last letter. Escaping the two stored UTF-8 bytes one by one
    // would give 195 and 171 instead.
    EXPECT_NE(list.find("&#90&#111&#235</td>"), std::string::npos);
    // The phone's own phone-book screen shows the first of them.
    relay->send_to_application(clock_skip(6000, 779));
    std::this_thread::sleep_for(300ms);
    // The key is pressed through the web page, and the screen it opens is then read from the
    // display requests the relay recorded.
    EXPECT_EQ(curl(url("command.htm?KEY=F_ADR_BOOK")).status_line(), "HTTP/1.1 200 Ok");
    const display_grid screen = wait_for_screen(
        *relay, [](const display_grid& g) { return g.lines[0].find("Smith, John") != std::string::npos; }, 10000ms);
    // Checked again on the grid that came back, so that a wait that ran out fails with both
    // display lines in the message.
    EXPECT_NE(screen.lines[0].find("Smith, John"), std::string::npos) << screen.lines[0] << "|" << screen.lines[1];
    const curl_reply csv = curl(url("phonebook.csv"));
    EXPECT_TRUE(csv.has("Content-Type: text/csv"));
    // In the browser a name holding a script shows as text and runs nothing.
    const std::string shown = browser("addressbook");
    SKIP_WITHOUT_BROWSER(shown);
    EXPECT_NE(shown.find("Zed <script>window.__ran=1</script>\\t300"), std::string::npos) << shown;
    // The script in the third name would set window.__ran; the scenario reports that no script
    // element came from the list and that the variable was not set.
    EXPECT_NE(shown.find("\"scripts\":0,\"ran\":false"), std::string::npos) << shown;
    // Each field is quoted, the empty third one too, and lines end with CR LF. Names carry the
    // same decimal references as in the list.
    EXPECT_NE(csv.body().find("\"&#90&#111&#235\",\"200\",\"\"\r\n"), std::string::npos) << csv.body();
}

// The certificate a TLS client is shown on the HTTPS port, as PEM.
std::string presented_certificate(int port, const std::string& folder) {
    const std::string saved = folder + "/presented.pem";
    // A file left by an earlier call would pass for the certificate of this connection if the
    // handshake failed, so it is removed first.
    unlink(saved.c_str());
    test_support::peer_program client;
    // The phone's certificate is not signed by a CA the client knows, so --insecure keeps
    // gnutls-cli from ending the connection over it. The priority string limits the handshake to
    // TLS 1.0 with 3DES, SHA1 and RSA.
    if (!client.start({"gnutls-cli", "--port", std::to_string(port), "--insecure", "--save-cert", saved, "--priority",
                       "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK", "127.0.0.1"},
                      "GET /style.css HTTP/1.0\r\n\r\n", false))
        return std::string();
    const auto deadline = clock_type::now() + 30s;
    // The reply's content type shows that the handshake is over and the certificate has been
    // received. Standard input stays open until then, since closing it earlier could end the
    // client before the reply came.
    while (clock_type::now() < deadline && client.output.find("text/css") == std::string::npos) {
        client.collect();
        std::this_thread::sleep_for(50ms);
    }
    client.close_stdin();
    client.finish(3000);
    return test_support::read_binary(saved);
}

// Reduces the first certificate in a PEM text to its bare base64, so that two copies compare equal
// even if their lines are broken differently. Returns an empty string when a marker is missing.
std::string base64_of_certificate(const std::string& pem) {
    const size_t from = pem.find("-----BEGIN CERTIFICATE-----");
    const size_t to = pem.find("-----END CERTIFICATE-----");
    if (from == std::string::npos || to == std::string::npos) return std::string();
    // 27 is the length of the BEGIN marker. With the markers at 0 and 1000, the 973 characters
    // from 27 on are taken. The cast is needed because isspace is undefined for negative char
    // values.
    std::string out;
    for (char c : pem.substr(from + 27, to - from - 27))
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

TEST_F(WebPagesSystem, AnUploadedCertificateAndKeyReplaceTheHttpsCertificate) {
    if (!test_support::program_installed("gnutls-cli")) GTEST_SKIP() << "gnutls-bin is not installed";
    test_support::openssl_tool openssl;
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:2048 -nodes -keyout up.key -out up.pem -days 2 -subj /CN=uploaded"));
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other"));
    const std::string certificate = test_support::read_binary(openssl.path("up.pem"));
    // The form takes a single file, so the certificate and its key are written one after the other
    // into it.
    std::ofstream(openssl.path("pair.pem")) << certificate << test_support::read_binary(openssl.path("up.key"));
    // A certificate with the key of another.
    std::ofstream(openssl.path("mismatch.pem")) << certificate << test_support::read_binary(openssl.path("other.key"));
    const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);

    // The certificate in use before the upload has to be readable; without this check a failing
    // client would only show up later, as a wrong certificate.
    const std::string before = presented_certificate(https_port, lid.board());
    ASSERT_FALSE(base64_of_certificate(before).empty());
    const std::string taken =
        upload(url("cert.htm"), {"cert_file=@" + openssl.path("pair.pem"), "redirect_page=cert.htm"}, origin);
    EXPECT_NE(taken.find("The new certificate is in use."), std::string::npos) << taken;
    // A new connection shows the uploaded certificate while the application keeps running, so the
    // change needs no restart.
    EXPECT_EQ(base64_of_certificate(presented_certificate(https_port, lid.board())), base64_of_certificate(certificate));

    const std::string refused =
        upload(url("cert.htm"), {"cert_file=@" + openssl.path("mismatch.pem"), "redirect_page=cert.htm"}, origin);
    EXPECT_NE(refused.find("Certificate refused"), std::string::npos) << refused;
    EXPECT_EQ(base64_of_certificate(presented_certificate(https_port, lid.board())), base64_of_certificate(certificate))
        << "the pair in use stays";
    // Compared as base64, so only the certificate counts and not how the setting's text breaks its
    // lines.
    EXPECT_EQ(base64_of_certificate(wait_in_flash("webserver_cert", in_flash("webserver_cert"))),
              base64_of_certificate(certificate));
}

TEST_F(WebPagesSystem, TheWebClientTrustsAServerOnlyThroughAnUploadedCa) {
    if (!test_support::program_installed("gnutls-serv")) GTEST_SKIP() << "gnutls-bin is not installed";
    test_support::openssl_tool openssl;
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
                           "-addext basicConstraints=critical,CA:TRUE"));
    ASSERT_TRUE(openssl.ok("req -x509 -newkey rsa:1024 -nodes -keyout wrong.key -out wrong.pem -days 2 "
                           "-subj /CN=Wrong-CA -addext basicConstraints=critical,CA:TRUE"));
    // The name matches the address the phone fetches from, so a refusal in this test comes from
    // the missing CA and not from the host name.
    ASSERT_TRUE(openssl.ok("req -newkey rsa:1024 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"));
    ASSERT_TRUE(openssl.ok("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"));
    const int port = free_port();
    test_support::peer_program server;
    ASSERT_TRUE(server.start({"gnutls-serv", "--port", std::to_string(port), "--http", "--x509certfile",
                              openssl.path("server.pem"), "--x509keyfile", openssl.path("server.key"), "--priority",
                              "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:%PROFILE_VERY_WEAK"},
                             "", false));
    // Tries to connect up to 200 times, 25 ms apart, so gnutls-serv has at least 5 s to start
    // listening.
    for (int i = 0; i < 200 && test_support::connect_loopback(port) < 0; i++) usleep(25000);
    const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);
    const std::string https_url = "https://127.0.0.1:" + std::to_string(port) + "/";
    // Sets the action URL and lifts and replaces the handset once. The tag goes into the query, so
    // the log lines of the two fetches can be told apart. An assertion that fails here leaves only
    // the lambda, not the test.
    auto fetch = [&](const std::string& tag) {
        // The body is the URL, a "?" and the tag, hence the 1 in the length: a URL of 24
        // characters with "?first" makes 24 + 5 + 1 = 30.
        relay->send_to_application("SETTINGS PARM LPCP/1.1\r\nName: action_offhook_url\r\nPermission: RW\r\n"
                                   "Content-Length: " + std::to_string(https_url.size() + tag.size() + 1) +
                                   "\r\nCSeq: 777\r\n\r\n" + https_url + "?" + tag);
        // The setting has to reach the application before the handset is lifted, or the event
        // would still use the old URL.
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(lid.control("hook off"), "ok");
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(lid.control("hook on"), "ok");
    };

    // Only the wrong CA is trusted: the server's certificate is refused.
    const std::string wrong = upload(url("trusted.htm"), {"tcert_file=@" + openssl.path("wrong.pem")}, origin);
    EXPECT_NE(wrong.find("CN&#32;=&#32;Wrong-CA"), std::string::npos) << wrong;
    fetch("first");
    // The refusal is waited for first. Once it is in the log the fetch is decided, so one more
    // second is enough to see that no answer follows.
    EXPECT_TRUE(logged("does not chain to a trusted certificate"));
    EXPECT_FALSE(logged("/?first answered 200", 1s));

    // With the test CA uploaded through the page it is trusted.
    const std::string listed = upload(url("trusted.htm"), {"tcert_file=@" + openssl.path("ca.pem")}, origin);
    EXPECT_NE(listed.find("CN&#32;=&#32;Test-CA"), std::string::npos) << listed;
    fetch("second");
    EXPECT_TRUE(logged("/?second answered 200"));
}

TEST_F(WebPagesSystem, PacketCaptureStartsStopsAndDownloadsFromItsPage) {
    // Start, traffic, stop and download have to come in this order. The test looks at both ends:
    // the page's replies and the requests the application sent to the daemon.
    const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);
    const curl_reply started = curl(url("pcap.htm"), {"-H", "Origin: " + origin, "--data", "start_pcap=1"});
    EXPECT_EQ(started.status_line(), "HTTP/1.1 200 Ok");
    EXPECT_NE(started.body().find("id=\"pcap-number\">0<"), std::string::npos) << started.body();
    // Traffic to capture: a few pages.
    for (int i = 0; i < 3; i++) curl(url("style.css"));
    const curl_reply stopped = curl(url("pcap.htm"), {"-H", "Origin: " + origin, "--data", "stop_pcap=1"});
    EXPECT_EQ(stopped.status_line(), "HTTP/1.1 200 Ok");
    // The capture itself is the daemon's work, so both requests must have passed through the
    // relay.
    bool start_sent = false, stop_sent = false;
    for (const lpcp_message& m : relay->from_application()) {
        start_sent |= m.is_request("PCAP START");
        stop_sent |= m.is_request("PCAP STOP");
    }
    EXPECT_TRUE(start_sent && stop_sent);
    const curl_reply file = curl(url("trace.pcap"));
    EXPECT_TRUE(file.has("Content-Type: application/unknown"));
    // These are the bytes of libpcap's magic number A1B2C3D4 in little-endian order.
    EXPECT_EQ(file.body().substr(0, 4), std::string("\xD4\xC3\xB2\xA1", 4)) << "a libpcap file";
    // 24 bytes is the length of libpcap's file header, so this holds even for a capture without
    // packets.
    EXPECT_GE(file.body().size(), 24u);
}

TEST_F(WebPagesSystem, TheCommandPageTakesKeysAndAnswersWithItsFixedReply) {
    // The handset key word lifts the handset as the hook switch would: the
    // phone fetches the action URL of "offhook".
    const std::string action = "http://127.0.0.1:9/offhook";
    relay->send_to_application("SETTINGS PARM LPCP/1.1\r\nName: action_offhook_url\r\nPermission: RW\r\n"
                               "Content-Length: " + std::to_string(action.size()) + "\r\nCSeq: 778\r\n\r\n" + action);
    std::this_thread::sleep_for(200ms);
    // One request can carry several words joined with plus signs: here a digit key and then the
    // handset word.
    const curl_reply keys = curl(url("command.htm?KEY=1+OFFHOOK"));
    EXPECT_EQ(keys.status_line(), "HTTP/1.1 200 Ok") << keys.output;
    // The line end belongs to the match; without it a length such as 810 would pass too.
    EXPECT_TRUE(keys.has("Content-Length: 81\r\n"));
    EXPECT_TRUE(logged("webclient: GET " + action));
    EXPECT_EQ(curl(url("command.htm?KEY=ONHOOK")).status_line(), "HTTP/1.1 200 Ok");
    // A query without KEY is refused as malformed.
    EXPECT_EQ(curl(url("command.htm?")).status_line(), "HTTP/1.1 400 Bad Request");
    // The same form of command is refused when the Referer names another site, so a foreign page
    // cannot press keys through a link.
    EXPECT_EQ(curl(url("command.htm?KEY=1"), {"-H", "Referer: http://evil.example/"}).status_line(),
              "HTTP/1.1 403 Forbidden");
}

}  // namespace
