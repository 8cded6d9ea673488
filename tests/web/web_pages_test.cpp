// The page side of the web server on a phone in the test: template
// commands, form and query actions, uploads and the list pages, driven as
// the daemon's tunnel messages or through the template expander.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/webserver_fixture.h"
#include "foundation/debug_log.h"
#include "foundation/network_settings.h"
#include "support/network_setting_rows.h"
#include "security/trusted_certificates.h"
#include "web/form_text.h"
#include "web/html_encode.h"
#include "web/page_template.h"
#include "web/page_texts.h"
#include "web/web_certificate.h"
#include "web/web_upload.h"

namespace {

using namespace web_test;

// Reaches the page code in two ways. expand() hands template text straight to the expander, while
// post() and upload() send whole HTTP requests as tunnel data and so pass through request parsing,
// form actions and the reply head as well.
class WebPages : public webserver_fixture {
protected:
    // `skip` is the starting value of the counter by which the expander knows whether text is
    // being left out; at 0 text is shown.
    std::string expand(const std::string& page, int skip = 0) {
        int counter = skip;
        return text(expand_template(the_phone->web, s(page), counter));
    }
    std::string setting(const std::string& name) { return text(the_phone->settings.get_by_name(s(name))); }
    // A form posted to a page from the phone's own pages.
    std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
        return reply_of(exchange("HTTP 7", "POST " + path + " HTTP/1.1\r\nHost: phone\r\n" + extra +
                                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    static std::string body_of(const std::string& reply) {
        const size_t at = reply.find("\r\n\r\n");
        // A reply with no blank line after its head has no body to return, so the result is empty.
        return at == std::string::npos ? std::string() : reply.substr(at + 4);
    }
    std::string upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
        const std::string boundary = "----form7MA4YWxk";
        std::string body;
        // A part whose name contains "file" is sent with a file name and a content type, the
        // others as plain fields. The match is on a substring, so file_type goes out in the file
        // form as well as user_file, cert_file and tcert_file.
        for (const auto& p : parts)
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.first +
                    (p.first.find("file") != std::string::npos ? "\"; filename=\"x.txt\"\r\nContent-Type: text/plain"
                                                               : "\"") +
                    "\r\n\r\n" + p.second + "\r\n";
        // The closing delimiter carries two more dashes. It is required: the upload test below
        // sends a body that lacks it and expects nothing to be stored.
        body += "--" + boundary + "--\r\n";
        return reply_of(exchange("HTTP 8", "POST " + path + " HTTP/1.1\r\nHost: phone\r\nContent-Type: "
                                           "multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body));
    }
};

TEST_F(WebPages, TextFunctions) {
    // Pairs become lines of name, colon and value. The escape %3D is decoded after the pair is
    // split, so the equals sign it stands for stays in the value: "b=x%3Dy+z" gives "b:x=y z".
    EXPECT_EQ(text(form_decode(s("a=1&b=x%3Dy+z"))), "a:1\nb:x=y z");
    EXPECT_EQ(text(form_decode(s("%4"))), "%4");
    // A character that is no hex digit counts as 32, so %zz is 32 * 16 + 32 = 544, of which the
    // low byte, 32, remains: a space. An escape cut short, as in the line above, is left as it
    // stands.
    EXPECT_EQ(text(form_decode(s("%zz"))), std::string(1, static_cast<char>((32 * 16 + 32) & 0xff)));
    EXPECT_EQ(text(utf8_to_numeric_refs(s("Bob"))), "&#66&#111&#98");
    // The three bytes decode to 3 * 4096 + 1 * 64 + 2 = 12354. These references are written
    // without a semicolon, unlike those of html_encode() and html_attribute().
    EXPECT_EQ(text(utf8_to_numeric_refs(s("\xE3\x81\x82"))), "&#12354");
    EXPECT_EQ(text(html_encode(s("a<b\r\n\r\nc"))), "a&#60;b<br>\n<br>\nc");
    EXPECT_EQ(text(html_attribute(s("\"><script>'"))), "&quot;&#62;&#60;script&#62;&#39;");
}

TEST_F(WebPages, ConditionsSkipAndNest) {
    start_with({{"admin_mode", "false"}, {"user_name1", "201"}});
    // skipon leaves out the text up to its skipoff when the named condition does not hold: SIP
    // holds here, ADMIN does not because admin_mode is false, and LDAP does not. In the third row
    // the SIP pair lies inside the skipped LDAP part, so x stays hidden, and the counter must come
    // out even again for c to appear.
    const struct {
        const char* page;
        const char* shown;
    } rows[] = {
        {"a<?ssi skipon SIP?>b<?ssi skipoff SIP?>c", "abc"},
        {"a<?ssi skipon ADMIN?>b<?lng index_dialnumberbutton?><?ssi skipoff ADMIN?>c", "ac"},
        {"a<?ssi skipon LDAP?>b<?ssi skipon SIP?>x<?ssi skipoff SIP?><?ssi skipoff LDAP?>c", "ac"},
        {"<?ssi skiponv user_name1 user_name2 user_name3?>a<?ssi skipoff LDAP?>b", "b"},
        {"x<?ssi skipoffv user_name2?>y<?ssi input l user_name1?>z", "xz"},  // counter -1: all dropped
        {"a<?ssi title index_ssi_title?>b", "ab"},
        {"<?ssi nonsense?>", "(unknown ssi command)"},
        {"<?ssi drux_type_version?>", "drux710-SIP 3.56y"},
        {"<?ssi reg_state_line8?>|<?ssi reg_state_line0?>", "|"},
    };
    for (const auto& r : rows) EXPECT_EQ(expand(r.page), r.shown) << r.page;
    // The title outlives a single expansion: this call stores it and readtitle fetches it in the
    // next one. Had the skipped title command in between taken effect, the index page's title
    // would come back instead.
    expand("<?ssi title speed_ssi_title?>");
    EXPECT_EQ(expand("<?ssi skipon LDAP?><?ssi title index_ssi_title?><?ssi skipoff LDAP?><?ssi readtitle?>"),
              "Speed Dial") << "no title is stored while skipping";
}

// The status page (the home page shares its registrations table): an
// identity never set up is "Not configured", not a refusal in red, though
// the SIP stack reports every identity refused after its first minute; the
// two DNS servers each have a row.
TEST_F(WebPages, StatusShowsIdentitiesNeverSetUpAsNotConfiguredAndOneRowPerDnsServer) {
    // Identity 1 has a user and a host, identity 2 only a user, and the rest have neither. Only
    // the first counts as set up, so one row may show the refusal and the six others must not.
    start_with({{"user_name1", "201"}, {"user_host1", "pbx.test:5070"}, {"user_name2", "202"},
                {"dns_server1", "10.0.0.1"}, {"dns_server2", "10.0.0.2"}});
    // The real pages are copied from the source tree into the test's web root, so the checks below
    // hold for the markup the phone serves and fail if that markup changes.
    for (const char* page : {"status.htm", "regs.inc"}) {
        std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/web/html/" + page, std::ios::binary);
        write(std::string("html/") + page, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // All lines get the same state, so any difference between the rows can come only from the
    // settings.
    for (gui_line& line : the_phone->gui.lines) line.state = 1;
    const std::string page = expand("<?ssi file status.htm?>");
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("<FONT COLOR=\"#D20000\">Registration failed</FONT>"), 1u) << page;  // identity 1
    EXPECT_EQ(count("<td class=\"state\">Not configured</td>"), 6u) << "a user without a registrar included";
    EXPECT_NE(page.find("DNS server 1:</td><td class=\"value\">10.0.0.1</td></tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("DNS server 2:</td><td class=\"value\">10.0.0.2</td></tr>"), std::string::npos) << page;
}

// The SIP page shows T1 as set and, beside it, the value the phone uses
// when that differs: at most T2 (4000 ms), 500 ms when not positive.
TEST_F(WebPages, TheSipPageShowsTheT1InUseBesideOneSetPastItsBound) {
    std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/web/html/sip.htm", std::ios::binary);
    const std::string sip_page(std::istreambuf_iterator<char>(in), {});
    // The rows sit on both sides of each bound: 4000 is used as it is and gets no note, 4001 is
    // cut to 4000. The eleven-digit value is more than 32 bits can hold and must still end at 4000
    // rather than wrap round. Blanks around 750 do not count as a difference.
    const struct {
        const char* set;
        const char* note;  // beside the field; empty: none
    } rows[] = {
        {"60000", " <span class=\"in-use\">(4000 in use)</span>"},
        {"4001", " <span class=\"in-use\">(4000 in use)</span>"},
        {"99999999999", " <span class=\"in-use\">(4000 in use)</span>"},
        {"4000", ""},
        {"750", ""},
        {" 750 ", ""},
        {"0", " <span class=\"in-use\">(500 in use)</span>"},
        {"-5", " <span class=\"in-use\">(500 in use)</span>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.set);
        // The settings are given at the start of the phone, so each row needs a fresh one. The
        // pair is called in this order because the framework has already set one phone up and will
        // tear the last one down after the loop.
        TearDown();
        SetUp();
        start_with({{"sip_retry_t1", r.set}});
        write("html/sip.htm", sip_page);
        const std::string page = expand("<?ssi file sip.htm?>");
        // This text ends the input element, so whatever follows it in the page is the note or,
        // without one, the end of the cell.
        const std::string field = std::string("name=\"sip_retry_t1\" class=\"inputbig\">\n");
        const size_t at = page.find(field);
        ASSERT_NE(at, std::string::npos) << page;
        EXPECT_NE(page.find(std::string("id=\"sip_retry_t1\" value=\"") + r.set + "\""),
                  std::string::npos)
            << "the value set stays in the field";
        // The 10 extra characters are the length of the closing cell and row tags. For a row with
        // an empty note they must follow the field at once, which proves that no note was written.
        EXPECT_EQ(page.substr(at + field.size(), std::string(r.note).size() + 10),
                  std::string(r.note) + "</td></tr>");
        // The first and the last match are the same when there is one note, and both are npos when
        // there is none, so the check fits every row.
        EXPECT_EQ(page.find("in use)"), page.rfind("in use)")) << "one note on the page";
    }
}

TEST_F(WebPages, FieldsShowSettingsEscapedAndNeverAPassword) {
    start_with({{"user_realname1", "Al \"<b>\""}, {"user_pass1", "s3cret"}, {"user_q1", "0.5"}, {"user_srtp1", "on"},
                {"fkey2", "icom <sip:200@pbx>"}, {"codec3_name1", "9"}, {"user_transport1", "tcp"}});
    // The value stands inside a quoted attribute: a quote left as it is would end the attribute,
    // and an angle bracket could start a tag. The quotes come out as &quot; and the brackets as
    // numeric references.
    const std::string input = expand("<?ssi input line_ssi_name user_realname1?>");
    EXPECT_EQ(input, "Display name:</TD><TD><input type=\"text\" id=\"user_realname1\" value=\"Al &quot;&#60;b&#62;"
                     "&quot;\" name=\"user_realname1\" class=\"inputbig\">\n");
    const std::string password = expand("<?ssi inpass line_ssi_password user_pass1 small?>");
    EXPECT_EQ(password.find("s3cret"), std::string::npos);
    // The field holds a fixed placeholder in place of the stored password. When the form posts
    // that word back the setting is left alone, which the settings form test below relies on. A
    // password that was never set shows an empty field, so the two states can be told apart.
    EXPECT_NE(password.find("type=\"password\" id=\"user_pass1\" value=\"(unchanged)\" name=\"user_pass1\" "
                            "class=\"small\""), std::string::npos) << password;
    EXPECT_NE(expand("<?ssi inpass l user_pass2?>").find("value=\"\""), std::string::npos) << "no password, no placeholder";

    const std::string q = expand("<?ssi qvalue user_q1?>");
    EXPECT_EQ(q.find("<option value=\"1.0\">1.0</option>\n<option value=\"0.9\">"), 0u) << q;
    EXPECT_NE(q.find("<option value=\"0.5\" selected>0.5</option>"), std::string::npos);
    // The first and the last match coincide, so exactly one option is selected.
    EXPECT_EQ(q.find("selected"), q.rfind("selected"));

    const std::string radio = expand("<?ssi radio line_ssi_rtpencryption user_srtp1 advanced_ssi_on advanced_ssi_off?>");
    EXPECT_NE(radio.find("name=\"user_srtp1\" value=\"on\" checked>On"), std::string::npos) << radio;
    EXPECT_NE(radio.find("name=\"user_srtp1\" value=\"off\">Off"), std::string::npos);

    // The key's value is split at its first space: "icom" selects the option and the rest,
    // escaped, fills the argument field. The number at the end of the setting's name carries over
    // to the field names, so fkey2 gives f_op2 and f_arg2. A dtmf pair is passed too, but the
    // expected list has no option for it.
    const std::string key = expand("<?ssi fkey fkey2 fkeys_ssi_number line fkeys_ssi_line icom fkeys_ssi_intercom "
                                   "dtmf fkeys_ssi_dtmf?>");
    EXPECT_EQ(key, "<select name=\"f_op2\" size=\"1\" class=\"select4\">\n<option value=\"line\">Line:</option>\n"
                   "<option value=\"icom\" selected>Intercom</option>\n</select> Number: <input type=\"text\" "
                   "id=\"f_arg2\"name=\"f_arg2\" size=\"10\" value=\"&#60;sip:200@pbx&#62;\" class=\"inputbig\">\n");

    const std::string codec = expand("<?ssi codec codec3_name1?>");
    EXPECT_NE(codec.find("<option value=\"9\" selected>G.722</option>\r\n"), std::string::npos) << codec;
    EXPECT_EQ(expand("<?ssi codec nothing1?>"), "");
    // f_op2 is not stored under that name; its value is taken from the first word of fkey2. The
    // commands give their word on a match and nothing otherwise, so the srtp "off" check and the
    // comparison of tcp with udp leave their places empty.
    EXPECT_EQ(expand("<?ssi selected user_transport1 tcp?>|<?ssi selected f_op2 icom?>|<?ssi checked user_srtp1 on?>|"
                     "<?ssi checked user_srtp1 off?>|<?ssi cvalue user_transport1 udp?>"),
              " selected| selected| checked||");
    EXPECT_EQ(expand("<?ssi variable user_realname1?>"), "Al &quot;&#60;b&#62;&quot;");
}

TEST_F(WebPages, LockedSettingsAreShownDisabledAndDiagnosticsEscaped) {
    start();
    // The settings arrive the way the daemon sends them, and those carrying "R" are locked: their
    // fields are shown disabled. The third argument counts on from message to message up to the
    // end of the settings.
    feed(parm("fkey2", "line 3", 1, "R") + parm("dhcp", "on", 2, "R") + end_of_settings(3));
    sent();
    const std::string key = expand("<?ssi fkey fkey2 fkeys_ssi_number line fkeys_ssi_line?>");
    EXPECT_EQ(key.find("<select disabled name=\"f_op2\""), 0u) << key;
    EXPECT_NE(key.find("id=\"f_arg2\" disabled name=\"f_arg2\" size=\"10\" value=\"3\""), std::string::npos) << key;
    EXPECT_NE(expand("<?ssi radio advanced_ssi_dhcp dhcp advanced_ssi_on advanced_ssi_off?>")
                  .find("hidefocus disabled name=\"dhcp\" value=\"on\" checked"),
              std::string::npos);
    EXPECT_EQ(expand("<?ssi disabled dhcp?>|<?ssi disabled ip_adr?>|<?ssi disabled user_name9?>|<?ssi codec codec1_name9?>"),
              " disabled |||");

    debug_log(0, "a <script>alert(1)</script> line\n");
    // The log page writes named entities, &lt; and &gt;, where the other commands write numeric
    // references, so the expected text differs from that of the fields above.
    const std::string log = expand("<?ssi log?>");
    EXPECT_EQ(log.find("<script>"), std::string::npos);
    EXPECT_NE(log.find("a &lt;script&gt;alert(1)&lt;/script&gt; line"), std::string::npos) << log;
    EXPECT_NE(expand("<?ssi netinfo?>").find("Inter-|"), std::string::npos) << "the text of /proc/net/dev";
    EXPECT_NE(expand("<?ssi meminfo?>").find("MemTotal:"), std::string::npos);
    const std::string statistics = expand("<?ssi memstat?>");
    EXPECT_NE(statistics.find("http connections: "), std::string::npos) << statistics;
    const std::string dump = expand("<?ssi settings?>");
    EXPECT_NE(dump.find("dhcp&: on\r\n"), std::string::npos) << "read-only mark";
}

TEST_F(WebPages, SettingsFormsStoreEveryFieldAndKeepAPlaceholderPassword) {
    start_with({{"user_pass1", "old secret"}});
    // %28unchanged%29 decodes to "(unchanged)", the placeholder of the password field. The fields
    // are stored although the page itself is not found, and the unknown name among them is passed
    // over without stopping the rest.
    const std::string reply =
        post("/line1.htm", "user_realname1=Alice+Example&user_pass1=%28unchanged%29&user_host1=pbx.example.com"
                           "&active_line=3&f_op1=icom&f_arg1=200&no_such_setting=1&SETTINGS=Save");
    EXPECT_EQ(reply.find("HTTP/1.1 404"), 0u) << "line1.htm is not in the test's web root";
    EXPECT_EQ(setting("user_realname1"), "Alice Example");
    EXPECT_EQ(setting("user_host1"), "pbx.example.com");
    EXPECT_EQ(setting("user_pass1"), "old secret") << "the placeholder leaves the password";
    EXPECT_EQ(setting("active_line"), "3");
    // Storing active_line sets outgoing_identity as well, though the form does not name it.
    EXPECT_EQ(setting("outgoing_identity"), "3");
    // f_op1 and f_arg1 are joined into the one setting fkey1: the operation comes first, then a
    // space, then an address built from the number 200 with the intercom parameter added.
    const std::string key = setting("fkey1");
    EXPECT_EQ(key.compare(0, 5, "icom "), 0) << key;
    EXPECT_NE(key.find(";intercom=true>"), std::string::npos) << key;
    // The stores reach the daemon.
    post("/index.htm", "user_pass1=new+one&SETTINGS=Save");
    EXPECT_EQ(setting("user_pass1"), "new one");
}

// The network page's radios show dhcp and vlan as the daemon reads them,
// for every value the pages, the menu or a provisioning file may have
// stored; and the page saved as a browser saves it (every field, the
// radio's word) stores vlan as the menu does: empty for "off", the id and
// the priority for "on".
TEST_F(WebPages, NetworkRadiosShowWhatTheDaemonDoesAndTheVlanRadioStoresIdAndPriority) {
    start_with({});
    // Returns "?" when both buttons or neither are checked, so a radio in an impossible state
    // fails against either expected word.
    const auto checked = [this](const char* name) {
        const std::string radio = expand(std::string("<?ssi radio page_vlan ") + name + " advanced_ssi_on advanced_ssi_off?>");
        const bool on = radio.find(std::string("name=\"") + name + "\" value=\"on\" checked") != std::string::npos;
        const bool off = radio.find(std::string("name=\"") + name + "\" value=\"off\" checked") != std::string::npos;
        return on == off ? std::string("?") : on ? std::string("on") : std::string("off");
    };
    for (const test_support::dhcp_row& r : test_support::dhcp_rows) {
        the_phone->settings.set(setting_id::dhcp, str(r.value), true);
        EXPECT_EQ(checked("dhcp"), r.on ? "on" : "off") << "dhcp '" << r.value << "'";
    }
    for (const test_support::vlan_row& r : test_support::vlan_rows) {
        the_phone->settings.set(setting_id::vlan, str(r.value), true);
        EXPECT_EQ(checked("vlan"), r.vlan ? "on" : "off") << "vlan '" << r.value << "'";
    }
    sent();

    // The rows run in order on one phone, and the last depends on the one before it. An empty id
    // with the radio on is stored as 0, giving "0 5". The next form brings id 12 but no radio, so
    // vlan keeps "0 5" while vlan_id itself still becomes 12.
    const struct {
        const char* form;
        const char* vlan;
    } saves[] = {
        {"vlan=off&vlan_id=&vlan_qos=", ""},
        {"vlan=on&vlan_id=10&vlan_qos=5", "10 5"},
        {"vlan=off&vlan_id=10&vlan_qos=5", ""},
        {"vlan=on&vlan_id=&vlan_qos=5", "0 5"},
        {"vlan_id=12&vlan_qos=1", "0 5"},  // no radio (a locked setting is not posted): vlan stays
    };
    for (const auto& r : saves) {
        post("/network.htm", std::string(r.form) + "&dhcp=off&SETTINGS=Save");
        EXPECT_EQ(setting("vlan"), r.vlan) << r.form;
        EXPECT_EQ(checked("vlan"), r.vlan[0] ? "on" : "off") << r.form;
    }
    EXPECT_EQ(setting("vlan_id"), "12");
}

// The VLAN's id and priority fields show what the daemon reads from vlan,
// whatever vlan_id and vlan_qos hold (a provisioning file may set vlan
// alone): the page saved as rendered leaves the daemon's VLAN as it was.
TEST_F(WebPages, TheVlanFieldsShowWhatTheDaemonReadsSoASaveAsRenderedKeepsIt) {
    start_with({});
    // Takes the text between the quotes of the first value attribute, or "?" when the field has
    // none, which would then be posted and show up as a wrong id or priority.
    const auto value_of = [](const std::string& field) {
        const std::string key = "value=\"";
        const size_t at = field.find(key);
        if (at == std::string::npos) return std::string("?");
        return field.substr(at + key.size(), field.find('"', at + key.size()) - at - key.size());
    };
    for (const test_support::vlan_row& r : test_support::vlan_rows) {
        the_phone->settings.set(setting_id::vlan, str(r.value), true);
        // 99 and 6 are there to mislead: a page that filled its fields from vlan_id and vlan_qos
        // would post them back, and the VLAN read after the save would have id 99 and priority 6.
        the_phone->settings.set(setting_id::vlan_id, str("99"), true);
        the_phone->settings.set(setting_id::vlan_qos, str("6"), true);
        const std::string radio = expand("<?ssi radio page_vlan vlan advanced_ssi_on advanced_ssi_off?>");
        const bool on = radio.find("name=\"vlan\" value=\"on\" checked") != std::string::npos;
        const std::string id = value_of(expand("<?ssi input page_vlan_id vlan_id?>"));
        const std::string qos = value_of(expand("<?ssi input page_vlan_qos vlan_qos?>"));
        sent();
        post("/network.htm", std::string("vlan=") + (on ? "on" : "off") + "&vlan_id=" + id + "&vlan_qos=" + qos +
                                 "&dhcp=off&SETTINGS=Save");
        // Both start at -1, so a result that the reader did not write cannot pass for an id or
        // priority of 0.
        int vlan_id = -1, priority = -1;
        // What was stored is judged by what it reads as, not by its text. The saved form may be
        // written differently from the row's value, as long as it yields the same VLAN, id and
        // priority.
        const bool vlan = vlan_setting_read(s(setting("vlan")), vlan_id, priority);
        EXPECT_EQ(vlan, r.vlan) << "vlan '" << r.value << "' saved as shown: id '" << id << "', priority '" << qos
                                << "', stored '" << setting("vlan") << "'";
        EXPECT_EQ(vlan_id, r.id) << "vlan '" << r.value << "' stored '" << setting("vlan") << "'";
        EXPECT_EQ(priority, r.priority) << "vlan '" << r.value << "' stored '" << setting("vlan") << "'";
    }
}

TEST_F(WebPages, PhoneBookEditingTravelsAsCharacterReferences) {
    start_with({{"tn_4", "Bob \xC3\xA9"}, {"tu_4", "12\"3"}, {"tk_4", "bob"}, {"tc_4", "vip"}});
    write("html/adr.htm", "[<?ssi edit name?>|<?ssi edit number?>|<?ssi edit search?>|<?ssi selected tbook_contact vip?>]");
    // nameedit=4 loads entry 4 into the edit fields. Name and search text are shown as references,
    // the bytes C3 A9 being U+00E9 or 233, while the number is only escaped for use in an
    // attribute.
    const std::string edit = get("/adr.htm?nameedit=4");
    EXPECT_NE(edit.find("[&#66&#111&#98&#32&#233|12&quot;3|&#98&#111&#98| selected]"), std::string::npos) << edit;
    // The page reloaded without a query keeps the fields; another action clears them.
    EXPECT_NE(get("/adr.htm").find("[&#66&#111&#98&#32&#233|"), std::string::npos);
    EXPECT_NE(get("/adr.htm?x=1").find("[|||]"), std::string::npos);
    // A new entry: name and reading come back as references.
    post("/adr.htm", "tbook_name=%26%2390%26%23111&tbook_number=777&tbook_search=zo&tbook_contact=family&ADD_BOOK=1");
    // The posted name is decoded twice: %26%2390%26%23111 becomes &#90&#111 and that becomes "Zo".
    // The test does not assume which slot the new entry takes, so it looks for the number in slots
    // 0 to 99.
    bool found = false;
    for (int i = 0; i < 100; i++)
        if (setting("tu_" + std::to_string(i)) == "777") {
            found = true;
            EXPECT_EQ(setting("tn_" + std::to_string(i)), "Zo");
            EXPECT_EQ(setting("tc_" + std::to_string(i)), "family");
        }
    EXPECT_TRUE(found);
}

TEST_F(WebPages, StateChangingRequestsFromAnotherSiteAreRefused) {
    start_with({{"user_realname1", "kept"}});
    // Each of the three headers is enough on its own to have the request refused. GET requests are
    // tried as well as POST, since a query such as REBOOT=1 or KEY=1 is an action too. The setting
    // checked after the loop shows that a refused form was not applied before the 403 was sent.
    for (const std::string extra : {"Origin: http://evil.example\r\n", "Referer: http://evil.example/x.htm\r\n",
                                    "Sec-Fetch-Site: cross-site\r\n"}) {
        EXPECT_EQ(post("/index.htm", "user_realname1=changed&SETTINGS=Save", extra).find("HTTP/1.1 403"), 0u) << extra;
        EXPECT_EQ(get("/index.htm?REBOOT=1&RESET=1", extra).find("HTTP/1.1 403"), 0u) << extra;
        EXPECT_EQ(get("/command.htm?KEY=1", extra).find("HTTP/1.1 403"), 0u) << extra;
    }
    EXPECT_EQ(setting("user_realname1"), "kept");
    // This origin names the same host as the Host header that post() sends, so the request counts
    // as the phone's own and is carried out.
    EXPECT_EQ(post("/index.htm", "user_realname1=changed&SETTINGS=Save", "Origin: http://phone\r\n").find("HTTP/1.1 200"),
              0u);
    EXPECT_EQ(setting("user_realname1"), "changed");
}

TEST_F(WebPages, CommandPageAnswersWithItsFixedReply) {
    start_with({});
    const std::string body =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<html>\r\n</html>\r\n";
    // The expected head below has the length written out as 81, so a change of the body text is
    // caught here first.
    ASSERT_EQ(body.size(), 81u);
    const std::string head = "Server: drux embedded\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
                             "Content-Length: 81\r\n\r\n";
    // Whole replies are compared, including the order of the header lines. A query without a known
    // action gets status 400, yet the same head and body.
    EXPECT_EQ(get("/command.htm?KEY=1+2+3"), "HTTP/1.1 200 Ok\r\n" + head + body);
    EXPECT_EQ(get("/command.htm?X=1"), "HTTP/1.1 400 Bad Request\r\n" + head + body);
    EXPECT_EQ(post("/command.htm", "DIAL=123"), "HTTP/1.1 200 Ok\r\n" + head + body);
    // HANGUP goes to the call-control row and answers with the home page.
    EXPECT_EQ(get("/command.htm?HANGUP=1&NUMBER=1").find("HTTP/1.1 200 Ok\r\nServer: drux embedded\r\nContent-Type: "
                                                          "text/html\r\nCache-Control"),
              0u);
}

TEST_F(WebPages, CaptureSwitchesAndListsRenderEscaped) {
    start_with({});
    // One packet of 40 bytes must show as a count of 1 and a size of 40.
    the_phone->pcap.add(s(std::string(40, 'p')));
    write("html/p.htm", "<?ssi pcap_number?>/<?ssi pcap_size?>");
    EXPECT_NE(get("/p.htm").find("1/40"), std::string::npos);
    // Starting a capture drops the packets held so far. The same reply already shows 0/0, so the
    // action runs before the page is expanded.
    const std::string started = sent() + reply_of(exchange("HTTP 2", "GET /p.htm?start_pcap=1 HTTP/1.1\r\n\r\n"));
    EXPECT_NE(started.find("0/0"), std::string::npos);

    gui_object& gui = the_phone->gui;
    call_list_entry missed;
    // Markup is placed in the display name, in the address and in the time, because each ends up
    // in a different spot of the row: link text, link target and cell.
    missed.remote = s("\"<script>alert(1)</script>\" <sip:evil\"@x>");
    missed.date = s("7/31/2026");
    missed.time = s("<b>");
    gui.missed_records.push_back(missed);
    gui.dialed_records.push_back(missed);
    const std::string list = expand("<?ssi listinclude whatever?>");
    EXPECT_EQ(list.find("<script"), std::string::npos) << list;
    EXPECT_EQ(list.find("<b>"), std::string::npos);
    // The same quote character is written in two ways: as %22 inside the link's address and as
    // &#34 in the text, where &#60 and &#115 then stand for "<" and "s".
    EXPECT_NE(list.find("href=\"index.htm?number=sip:evil%22@x\">&#34&#60&#115"), std::string::npos) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1);
    const std::string dialed = expand("<?ssi listinclude LASTCALLS?>");
    EXPECT_NE(dialed.find("&#60;b&#62;</td><td class=\"normalText\"></td><td class=\"normalText\"><a href"),
              std::string::npos) << "four cells, the duration too: " << dialed;

    // Three entries, of which b has a name but no number and must give no row. The name of the
    // first lies outside ASCII, and its number holds a quote and an angle bracket.
    phonebook_entry a, b, c;
    a.name = s("Zo\xC3\xAB");
    a.number = s("12\"3<");
    a.index = 4;
    a.contact_type = s("friends");
    b.name = s("no number");
    c.name = s("B");
    c.number = s("5");
    c.index = 7;
    gui.tbook_records.push_back(a);
    gui.tbook_records.push_back(b);
    gui.tbook_records.push_back(c);
    const std::string rows = expand("<?ssi tbook?>");
    EXPECT_EQ(rows.find("<tr bgcolor=\"#d6dff5\"><td class=\"form\">&#90&#111&#235</td>\r\n<td class=\"form\">12\"3&#60;"
                        "</td>\r\n<td class=\"form\">Friends</td>"),
              0u) << rows;
    // In the link the number is percent-encoded, so the quote becomes %22 and the bracket %3C,
    // while the cell above writes the bracket as a reference. The row for B is plain although B is
    // the third entry: the colour alternates over the rows written, not over the entries.
    EXPECT_NE(rows.find("adr.htm?number=12%223%3C\""), std::string::npos);
    EXPECT_NE(rows.find("</tr>\r\n<tr><td class=\"form\">&#66</td>"), std::string::npos) << "no row for no number";
    write("html/phonebook.csv", "<?ssi csvbook?>");
    // The CSV file goes through the expander like a page, but its bracket stays as it is, so the
    // content type matters here. The entry without a number is left out of this list too.
    const std::string csv = get("/phonebook.csv");
    EXPECT_NE(csv.find("Content-Type: text/csv"), std::string::npos) << "never read as a page";
    EXPECT_NE(csv.find("\r\n\r\n\"&#90&#111&#235\",\"12\"3<\",\"friends\"\r\n\"&#66\",\"5\",\"\"\r\n"), std::string::npos)
        << csv;
}

TEST_F(WebPages, CsvAndUnicodePhoneBooks) {
    auto rows_of = [](const list_rows& rows) {
        std::vector<std::vector<std::string>> out;
        for (const list_str& row : rows) {
            out.emplace_back();
            for (const str& f : row) out.back().push_back(text(f));
        }
        return out;
    };
    using table = std::vector<std::vector<std::string>>;
    // The rows fix the finer rules. Quoted commas and line breaks belong to the field, and text
    // after a closing quote is dropped. An empty field in the middle is kept, but a comma at the
    // end of a line adds none, and a blank line gives an empty row. A lone byte E9 is taken as the
    // character U+00E9. With first_line set, the first line is left out, so a file of headings
    // alone has no rows.
    const struct {
        std::string file;
        bool first_line;
        table rows;
    } csv[] = {
        {"\"Smith, John\",\"123\"\n", false, {{"Smith, John", "123"}}},
        {"\"two\nlines\",1\r\nb,2", false, {{"two\nlines", "1"}, {"b", "2"}}},
        {"\"a\"\"b\"x,c", false, {{"a\"b", "c"}}},
        {"a,,b\na,b,\n\n", false, {{"a", "", "b"}, {"a", "b"}, {}}},
        {"&#12354&#12356,\xE9", false, {{"\xE3\x81\x82\xE3\x81\x84", "\xC3\xA9"}}},
        {"name,number\n", true, {}},
        {"name,number\nAl,1", true, {{"Al", "1"}}},
    };
    for (const auto& c : csv) EXPECT_EQ(rows_of(parse_csv_book(s(c.file), c.first_line)), c.rows) << c.file;

    // Writes the low byte of each unit first, optionally after the byte order mark FF FE. The book
    // must read the same with and without the mark.
    auto utf16 = [](const std::u16string& t, bool bom) {
        std::string out = bom ? "\xFF\xFE" : "";
        for (char16_t u : t) {
            out += static_cast<char>(u & 0xff);
            out += static_cast<char>(u >> 8);
        }
        return out;
    };
    const std::u16string book = u"Name\tNumber\r\n\"a\"\"b\"\t1\r\n\u3042\t2";
    const table wanted = {{"a\"b", "1"}, {"\xE3\x81\x82", "2"}};
    EXPECT_EQ(rows_of(parse_unicode_book(s(utf16(book, true)), true)), wanted);
    EXPECT_EQ(rows_of(parse_unicode_book(s(utf16(book, false)), true)), wanted);

    // Bounds: fields cut, rows and fields beyond the phone book's size dropped.
    std::string big = std::string(1000, 'x') + "," + std::string(40, ',') + "\n";
    // Together with the first row this makes 21 rows more than the bound. The first row has a
    // field of 1000 bytes and 41 commas, to run past the limits on field length and field count.
    for (int i = 0; i < upload_limits::rows + 20; i++) big += "n,1\n";
    const list_rows bounded = parse_csv_book(s(big), false);
    EXPECT_EQ(bounded.size(), upload_limits::rows);
    EXPECT_EQ(bounded.begin()->size(), upload_limits::fields);
    EXPECT_EQ(bounded.begin()->begin()->length(), upload_limits::field_bytes);
}

TEST_F(WebPages, UploadsFillThePreviewAndRefuseABrokenCertificate) {
    start_with({});
    write("html/prev.htm", "[<?ssi upload_message?>]<?ssi adrpreview?>");
    // With first_line off the heading line counts as a row, hence three rows read, not two. The
    // redirect page is what the reply shows, expanded after the file was taken in, so it can
    // already report the count.
    std::string reply = upload("/adr.htm", {{"user_file", "Name,Number\n<i>Ann</i>,100\nBob,200"},
                                            {"file_type", "csv"},
                                            {"first_line", "off"},
                                            {"redirect_page", "prev.htm"}});
    EXPECT_EQ(reply.find("HTTP/1.1 200 Ok"), 0u) << reply;
    EXPECT_NE(reply.find("[Rows read: 3]"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<tr><td class=\"normalText\"><b>Name</b></td>\r\n"), std::string::npos);
    EXPECT_NE(reply.find("&#60;i&#62;Ann&#60;/i&#62;"), std::string::npos) << "cells are escaped";
    EXPECT_NE(reply.find("<select name=\"field1\"><option value=\"\">Ignore</option><option value=\"name\">Name"),
              std::string::npos);
    EXPECT_EQ(the_phone->gui.phonebook_import.size(), 3);

    // A body without its closing delimiter stores nothing.
    exchange("HTTP 9", "POST /adr.htm HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
                       "Content-Length: 80\r\n\r\n--zz\r\nContent-Disposition: form-data; name=\"user_file\"\r\n\r\n"
                       "a,1\r\n--zz\r\n");
    // The three rows are those of the first upload. A refused body must not clear or replace them,
    // and the same holds for the two refused files below.
    EXPECT_EQ(the_phone->gui.phonebook_import.size(), 3);
    // The command gives nothing for a name that is not a function key, and nothing for fkey9.
    EXPECT_EQ(expand("<?ssi fkey user_name1 a line b?>|<?ssi fkey fkey9 a line b?>"), "|");
    // A phone book larger than one can be is refused whole.
    reply = upload("/adr.htm", {{"user_file", std::string(upload_limits::phone_book_bytes + 1, 'x')},
                                {"file_type", "csv"}, {"redirect_page", "prev.htm"}});
    EXPECT_NE(reply.find("[The phone book file is too large.]"), std::string::npos) << reply.substr(0, 400);
    EXPECT_EQ(the_phone->gui.phonebook_import.size(), 3);
    // A file type the phone does not know keeps the rows.
    reply = upload("/adr.htm", {{"user_file", "x,1"}, {"file_type", "xls"}, {"redirect_page", "prev.htm"}});
    EXPECT_EQ(the_phone->gui.phonebook_import.size(), 3);
    // A redirect that leaves the web root or carries actions is no page.
    EXPECT_EQ(upload("/adr.htm", {{"redirect_page", "../x.htm"}}).find("HTTP/1.1 404"), 0u);
    EXPECT_EQ(upload("/adr.htm", {{"redirect_page", "index.htm?REBOOT=1"}}).find("HTTP/1.1 404"), 0u);

    // A certificate without its key is refused and the setting is left.
    const std::string before = setting("webserver_cert");
    const std::string pem = text(web_make_certificate_pem(1024, str("phone")));
    ASSERT_FALSE(pem.empty());
    // The generated text holds the certificate followed by its RSA key, so cutting at the key's
    // first line leaves a certificate that is complete in itself but has no key. The uncut text is
    // accepted further down.
    reply = upload("/adr.htm", {{"cert_file", pem.substr(0, pem.find("-----BEGIN RSA"))}, {"redirect_page", "prev.htm"}});
    EXPECT_NE(reply.find("[Certificate refused"), std::string::npos) << reply;
    EXPECT_EQ(setting("webserver_cert"), before);
    reply = upload("/adr.htm", {{"cert_file", pem}, {"redirect_page", "prev.htm"}});
    EXPECT_NE(reply.find("[The new certificate is in use.]"), std::string::npos) << reply;
    EXPECT_EQ(setting("webserver_cert"), pem);
    // Larger than a certificate can be.
    upload("/adr.htm", {{"cert_file", pem + std::string(upload_limits::certificate_bytes, '\n')}});
    // Line breaks were appended to text that had just been accepted, so its size is the reason to
    // expect a refusal. As the setting already equals the text without them, an upload that was
    // stored would show here.
    EXPECT_EQ(setting("webserver_cert"), pem);
    // A settings form runs the same pair check.
    post("/index.htm", "webserver_cert=-----BEGIN+CERTIFICATE-----&SETTINGS=Save");
    EXPECT_EQ(setting("webserver_cert"), pem);

    // Trusted certificates: added, listed, deleted by id.
    trusted_certificates.clear();
    write("html/trusted.htm", "<?ssi tcertificates?>");
    // The list is shared by the whole program and was emptied above, so the one entry counted
    // below comes from this upload. The same cut text that was refused as the phone's own
    // certificate is accepted here, because a trusted certificate needs no key.
    reply = upload("/trusted.htm", {{"tcert_file", pem.substr(0, pem.find("-----BEGIN RSA"))}});
    ASSERT_EQ(trusted_certificates.size(), 1);
    // The id is read from the entry, not assumed; the page must offer that id in its delete link,
    // and the request below uses it.
    const unsigned id = trusted_certificates.begin()->id;
    EXPECT_NE(reply.find("<tr bgcolor=\"#d6dff5\"><td class=\"form\">CN&#32;=&#32;phone</td>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("trusted.htm?namedel=" + std::to_string(id) + "\""), std::string::npos);
    get("/trusted.htm?namedel=" + std::to_string(id));
    EXPECT_EQ(trusted_certificates.size(), 0);
}

}  // namespace

namespace {

// Reads the file byte for byte. One that cannot be opened gives empty text, not an error.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every setting of the two setting tables has a field on one of the pages,
// but for those reached another way or kept by the phone itself.
TEST(WebPageFiles, EverySettingIsReachableFromThePages) {
    const std::string root = std::string(PHONE_SOURCE_DIR) + "/";
    std::string pages;
    for (const auto& entry : std::filesystem::directory_iterator(root + "web/html"))
        if (entry.path().extension() == ".htm" || entry.path().extension() == ".inc") pages += file_text(entry.path());
    // The pages are cut into whole words of letters, digits and underscores. A search in the plain
    // text would accept vlan wherever vlan_id occurs; in the set each name has to appear by
    // itself.
    std::set<std::string> words;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j < pages.size() && (std::isalnum(static_cast<unsigned char>(pages[j])) || pages[j] == '_')) j++;
        if (j > i) words.insert(pages.substr(i, j - i));
        i = j + 1;
    }
    // Names are compared as they stand in the tables, before an index is added, so one entry such
    // as "tn_" excuses the whole series.
    const std::set<std::string> elsewhere = {
        "webserver_cert",     // the certificate page's upload
        "outgoing_identity",  // follows active_line
        "auth_tmp_pass", "auth_tmp_line", "reset_settings", "cc_token",  // kept by the phone itself
        "tn_", "tu_", "tk_", "tc_",  // the phone-book page's entries
    };
    std::vector<std::string> missing;
    // Reads a tab-separated table whose second column is the setting's name. Blank lines, lines
    // starting with # and the heading line, known by its first word "number", are passed over.
    auto rows = [&](const std::string& table, bool indexed) {
        std::istringstream in(file_text(root + "app/tables/" + table));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line.compare(0, 6, "number") == 0) continue;
            std::vector<std::string> cells;
            std::istringstream fields(line);
            for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
            if (cells.size() < 2 || elsewhere.count(cells[1])) continue;
            if (!indexed) {
                if (!words.count(cells[1])) missing.push_back(cells[1]);
                continue;
            }
            // The third and fourth columns bound the indexes, the upper one not included: a row
            // with 1 and 4 would ask for the names ending in 1, 2 and 3.
            for (int i = std::stoi(cells[2]); i < std::stoi(cells[3]); i++)
                if (!words.count(cells[1] + std::to_string(i))) missing.push_back(cells[1] + std::to_string(i));
        }
    };
    rows("scalar_settings.tsv", false);
    rows("indexed_settings.tsv", true);
    // The names are collected and compared as a list, so a failure shows every missing setting at
    // once.
    EXPECT_EQ(missing, std::vector<std::string>{});
    // Every text key the pages name is in the web text table.
    const std::string texts = file_text(root + "app/tables/web_texts.tsv");
    for (size_t at = pages.find("<?lng "); at != std::string::npos; at = pages.find("<?lng ", at + 1)) {
        // The key starts 6 characters after the match, the length of the opening "<?lng ", and
        // runs up to the next "?>"; blanks before that are cut off.
        const size_t end = pages.find("?>", at);
        std::string key = pages.substr(at + 6, end - at - 6);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        // The tabs on both sides make the key match a whole cell, not a part of a longer key. A
        // key that is not in the table passes if page_text() has a text for it.
        EXPECT_TRUE(texts.find("\t" + key + "\t") != std::string::npos || !page_text(s(key)).is_empty()) << key;
    }
}

}  // namespace
