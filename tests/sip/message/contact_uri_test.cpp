// The phone's identity and Contact addresses built from the identity
// settings of a real phone and the line's registration record: the interface
// placeholder with local and public address, the transport parameter,
// ";line=", the GRUU form, escaping of the user and the forms without user.
#include "sip/message/contact_uri.h"

#include <gtest/gtest.h>

#include <string>

#include "app/app_fixture.h"
#include "app/tables/setting_ids.h"
#include "packet_test_support.h"
#include "sip/agent/sip.h"
#include "sip/message/sip_packet.h"

using sip_test::text;

namespace {

class ContactUri : public test_support::phone_fixture {
protected:
    void SetUp() override {
        phone_fixture::SetUp();
        // The local address fills the first place of the placeholder and the public one the
        // second; they differ so that a swap shows.
        settings().set(setting_id::ip_adr, "192.168.1.20", true);
        settings().set(setting_id::ip_adr2, "203.0.113.7", true);
        // Goes with the public address only. It equals the local port here, so AddressesAndPorts
        // uses 40000 to tell the two apart.
        settings().set(setting_id::sip_port2, "5060", true);
        settings().set(setting_id::use_nw_port, "off", true);
        identity(0, "201", "pbx:5070", "udp", "Front Desk");
        agent().registrations[0].line_id = "k3v9q0xz";
    }

    settings_store& settings() { return the_phone->settings; }
    sip& agent() { return the_phone->agent; }

    void identity(int line, const char* user, const char* host, const char* transport, const char* realname = "") {
        settings().set_indexed(setting_id::user_name, line + 1, user, true);
        settings().set_indexed(setting_id::user_host, line + 1, host, true);
        settings().set_indexed(setting_id::user_transport, line + 1, transport, true);
        settings().set_indexed(setting_id::user_realname, line + 1, realname, true);
    }

    std::string contact(unsigned line, int use_gruu) { return text(contact_uri(agent(), line, use_gruu).uri); }
};

TEST_F(ContactUri, TheDocumentedExample) {
    const sip_address c = contact_uri(agent(), 0, 1);
    EXPECT_EQ(text(c.uri), "sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=udp;line=k3v9q0xz");
    EXPECT_EQ(text(c.print()), "<sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=udp;line=k3v9q0xz>");
    EXPECT_TRUE(c.tag.is_empty());
    EXPECT_TRUE(c.params.empty());

    // The identity carries the configured host "pbx:5070", while the Contact above carries the
    // phone's own addresses.
    const sip_address id = identity_uri(agent(), 0, 1);
    EXPECT_EQ(text(id.uri), "sip:201@pbx:5070");
    EXPECT_EQ(text(id.display), "Front Desk");
    EXPECT_EQ(text(id.print_value()), "\"Front Desk\" <sip:201@pbx:5070>");
    // With 0 as last argument the display name is left out, although "Front Desk" is still set.
    EXPECT_EQ(text(identity_uri(agent(), 0, 0).print_value()), "<sip:201@pbx:5070>");

    // As a Contact of a message: one name-address line.
    sip_packet p(1, id, id, "c", "1", "REGISTER");
    // The text searched for starts and ends with CR LF, so it matches the complete header line and
    // a further parameter would fail it.
    p.contact.push_back(c);
    EXPECT_NE(text(p.print()).find("\r\nContact: <sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};"
                                   "transport=udp;line=k3v9q0xz>\r\n"),
              std::string::npos);
}

TEST_F(ContactUri, TransportOfTheLine) {
    struct transport_case {
        const char* transport;
        const char* expected;
    };
    // The transport is compared without regard to case and written in lower case. "auto" and the
    // unknown "sctp" give no parameter at all.
    const transport_case cases[] = {
        {"udp", "sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=udp;line=k3v9q0xz"},
        {"TCP", "sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=tcp;line=k3v9q0xz"},
        {"auto", "sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};line=k3v9q0xz"},
        {"sctp", "sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};line=k3v9q0xz"},
        // TLS: both addresses are the local one with the TLS port.
        {"tls", "sip:201@{x-drux-if 192.168.1.20:5061 192.168.1.20:5061};transport=tls;line=k3v9q0xz"},
        {"TLS", "sip:201@{x-drux-if 192.168.1.20:5061 192.168.1.20:5061};transport=tls;line=k3v9q0xz"},
    };
    for (const transport_case& c : cases) {
        identity(0, "201", "pbx:5070", c.transport);
        EXPECT_EQ(contact(0, 1), c.expected) << c.transport;
        // line_transport returns the setting as spelled: "TCP" stays "TCP" here, while the Contact
        // says "transport=tcp".
        EXPECT_EQ(text(agent().line_transport(0)), c.transport);
    }
    // Line numbers without an identity, the negative one included, give an empty transport.
    EXPECT_EQ(text(agent().line_transport(7)), "");
    EXPECT_EQ(text(agent().line_transport(-1)), "");
}

TEST_F(ContactUri, GruuOfTheRegistration) {
    // A GRUU replaces the user, the placeholder and ";line="; just the transport is appended,
    // behind the GRUU's own "gr" parameter.
    agent().registrations[0].gruu = "sip:201@pbx;gr=urn:uuid:1";
    EXPECT_EQ(contact(0, 1), "sip:201@pbx;gr=urn:uuid:1;transport=udp");
    identity(0, "201", "pbx:5070", "auto");
    EXPECT_EQ(contact(0, 1), "sip:201@pbx;gr=urn:uuid:1");
    identity(0, "201", "pbx:5070", "AUTO");
    EXPECT_EQ(contact(0, 1), "sip:201@pbx;gr=urn:uuid:1");
    // REGISTER and SUBSCRIBE ask without the GRUU.
    EXPECT_EQ(contact(0, 0), "sip:201@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};line=k3v9q0xz");
}

TEST_F(ContactUri, AddressesAndPorts) {
    // The announced SIP port: network_id_port only when use_nw_port is on
    // and the port is not 0.
    settings().set(setting_id::network_id_port, "5062", true);
    // use_nw_port is still off from SetUp, so the 5062 has no effect yet.
    EXPECT_EQ(text(agent().local_address(1)), "192.168.1.20:5060");
    settings().set(setting_id::use_nw_port, "on", true);
    EXPECT_EQ(text(agent().local_address(1)), "192.168.1.20:5062");
    // An argument of 0 asks for the address without its port.
    EXPECT_EQ(text(agent().local_address(0)), "192.168.1.20");
    settings().set(setting_id::network_id_port, "0", true);
    EXPECT_EQ(text(agent().local_address(1)), "192.168.1.20:5060");

    settings().set(setting_id::sip_port2, "40000", true);
    EXPECT_EQ(text(agent().contact_address(1)), "203.0.113.7:40000");
    EXPECT_EQ(text(agent().contact_address(0)), "203.0.113.7");
    // Without a public address both placeholder addresses are the local one.
    settings().set(setting_id::ip_adr2, "", true);
    // The fallback takes the local port too: the result ends in 5060, not in the 40000 of
    // sip_port2.
    EXPECT_EQ(text(agent().contact_address(1)), "192.168.1.20:5060");
    EXPECT_EQ(contact(0, 1), "sip:201@{x-drux-if 192.168.1.20:5060 192.168.1.20:5060};transport=udp;line=k3v9q0xz");
    settings().set(setting_id::ip_adr, "", true);
    // Without an address the port is dropped as well, so the result is empty and not ":5060".
    EXPECT_EQ(text(agent().local_address(1)), "");
}

TEST_F(ContactUri, UserIsEscaped) {
    identity(0, "john doe", "pbx", "auto");
    // The space becomes "%20" in the user part, here and in the identity below.
    EXPECT_EQ(contact(0, 1), "sip:john%20doe@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};line=k3v9q0xz");
    EXPECT_EQ(text(identity_uri(agent(), 0, 0).uri), "sip:john%20doe@pbx");
}

TEST_F(ContactUri, FormsWithoutUser) {
    struct no_user_case {
        const char* name;
        unsigned line;
        const char* user;
        const char* host;
    };
    const no_user_case cases[] = {
        {"empty user_name", 0, "", "pbx"},
        {"empty user_host", 0, "201", ""},
        {"line beyond the identities", 7, "", ""},
        {"far line", 1000, "", ""},
    };
    for (const no_user_case& c : cases) {
        if (c.line < 7) identity(static_cast<int>(c.line), c.user, c.host, "udp", "Name");
        const sip_address id = identity_uri(agent(), c.line, 1);
        // Without a user the identity falls back to the public address and its port.
        EXPECT_EQ(text(id.uri), "sip:203.0.113.7:5060") << c.name;
        EXPECT_TRUE(id.display.is_empty()) << c.name;
        const std::string expected = c.line < 7 ? "sip:{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=udp"
                                                : "sip:{x-drux-if 192.168.1.20:5060 203.0.113.7:5060}";
        EXPECT_EQ(contact(c.line, 1), expected) << c.name;
    }
}

TEST_F(ContactUri, LineNotYetRegisteredHasNoLineParameter) {
    identity(2, "202", "pbx", "udp");
    EXPECT_EQ(contact(2, 1), "sip:202@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=udp");
    // The parameter appears as soon as the registration holds a line_id; nothing else changed
    // since the call before.
    agent().registrations[2].line_id = "abcdefgh";
    EXPECT_EQ(contact(2, 1), "sip:202@{x-drux-if 192.168.1.20:5060 203.0.113.7:5060};transport=udp;line=abcdefgh");
}

TEST_F(ContactUri, NothingWithoutCurrentPhone) {
    // A default-constructed iterator stands for no current phone; agent() still works because it
    // goes through the_phone.
    current_phone = list_phonep::iterator();
    EXPECT_EQ(text(agent().local_address(1)), "");
    EXPECT_EQ(text(identity_uri(agent(), 0, 1).uri), "sip:");
    EXPECT_EQ(contact(0, 1), "sip:{x-drux-if  }");
}

}  // namespace
