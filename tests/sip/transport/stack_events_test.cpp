// The event sink of the SIP stack and the command front's RTP ports: which
// LPCP request each media event writes to the daemon (exact text up to the
// CSeq line), and which local and public port each allocation gives in each
// NAT traversal mode.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sip/calls/sip_agent.h"
#include "sip/transport/transport_fixture.h"

namespace {

using namespace transport_test;
using test_support::log_lines_with;
using test_support::log_text;

// Hands single events and commands to the SIP agent and checks what leaves it: LPCP requests to
// the daemon, log lines of events shown to the user interface, and log lines of the agent's own
// commands. Most tests run a table of cases, where each row sends one event through requests_for
// and compares the result in full or in order. The agent lives on from row to row, so calls,
// mappings and port counters set up by one step are seen by the next. The log is cleared before a
// step whose lines are to be read. The last tests bypass events and call the port allocation and
// the command front directly.
class StackEvents : public transport_fixture {
protected:
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here before going on. Clearing others drops what the start-up wrote.
    void SetUp() override {
        transport_fixture::SetUp();
        if (HasFatalFailure()) return;
        others.clear();
    }

    // The requests the event made the phone write, each without its CSeq
    // line.
    std::vector<std::string> requests_for(const std::vector<std::string>& e) {
        // Collects and discards whatever is still waiting, so the result holds just what this
        // event causes.
        take();
        others.clear();
        std::vector<std::string> a(e);
        // The event call takes nine strings. Short rows are filled up with empty ones, so a table
        // row may stop at its last meaningful argument.
        a.resize(9);
        sip_agent::on_event(&agent(), to_str(a[0]), to_str(a[1]), to_str(a[2]), to_str(a[3]), to_str(a[4]),
                            to_str(a[5]), to_str(a[6]), to_str(a[7]), to_str(a[8]));
        take();
        std::vector<std::string> out;
        for (const lpcp_message& m : others) {
            std::string head = m.head;
            // The request is cut at this line because its number changes from one request to the
            // next and would spoil an exact comparison.
            const size_t cseq = head.find("CSeq: ");
            // EXPECT and not ASSERT, as a function that returns a value cannot use the fatal form.
            // Without the line, substr keeps the whole head, and the caller's comparison shows it.
            EXPECT_NE(cseq, std::string::npos) << head;
            // The display's requests keep their own order (length last).
            if (m.head.rfind("DISPLAY ASCII", 0) != 0) {
                // The first line end after CSeq must be the last two bytes of the head, which
                // proves that no header follows it.
                EXPECT_EQ(head.find("\r\n", cseq), head.size() - 2) << "CSeq is not the last line\n" << head;
            }
            out.push_back(head.substr(0, cseq));
        }
        others.clear();
        return out;
    }

    sip_connection& add_call(const char* name) {
        sip_connection call;
        call.name = name;
        // The reference is to the element inside the agent's list and not to the local call, so a
        // flag set through it, such as conference, is seen by the agent.
        return *agent().connections.push_front(call);
    }
};

struct event_case {
    const char* what;
    std::vector<std::string> event;     // word, subject, a1 ...
    std::vector<std::string> requests;  // each up to its CSeq line
};

// 30 bytes of SRTP master key and salt with every byte a header line cannot
// carry or keep, and its Key header.
const std::string odd_key("\n\r\0 \tkey of thirty bytes.\t \0\r\n", 30);
// Each byte becomes two lower-case digits, so 30 bytes give 60: the leading line feed is 0a, the
// NUL 00 and the full stop 2e. No raw line end can then split the header.
const std::string odd_key_header = "Key: 0a0d0020096b6579206f66207468697274792062797465732e0920000d0a\r\n";

TEST_F(StackEvents, MediaEventsBecomeDaemonRequests) {
    // Media of a call flagged as conference goes to channel RTP1; subject 7 in the rows below has
    // no such flag and uses RTP0.
    add_call("conf").conference = 1;
    // Port 10002 is sent as the pair 10002 10003, and port 0 ends the direction. The SSRC arrives
    // in decimal and leaves as eight hex digits: 305419896 becomes 12345678, and -1 becomes
    // ffffffff. A frame length of 0 gives 20. In the remote list, entries ending in :ice move to
    // the ICE line, and :sym turns SymRTP on. For DTMF the last argument 1 picks channel RTP1;
    // "off" still writes a request, while "none" writes nothing.
    const event_case cases[] = {
        {"receive", {"RTPR", "7", "10002", "10002"}, {"RTP RECV LPCP/1.1\r\nChannel: RTP0\r\nPort: 10002 10003\r\n"}},
        {"receive with key",
         {"RTPR", "7", "10002", "10002", odd_key},
         {"RTP RECV LPCP/1.1\r\nChannel: RTP0\r\nPort: 10002 10003\r\n" + odd_key_header}},
        {"receive stops", {"RTPR", "7", "0", ""}, {"RTP END LPCP/1.1\r\nChannel: RTP0\r\nDir: RECV\r\n"}},
        {"conference call receives on channel 1",
         {"RTPR", "conf", "10004", "10004"},
         {"RTP RECV LPCP/1.1\r\nChannel: RTP1\r\nPort: 10004 10005\r\n"}},
        {"send stops", {"RTPT", "7", "0.0.0.0:0"}, {"RTP END LPCP/1.1\r\nChannel: RTP0\r\nDir: SEND\r\n"}},
        {"send, frame length from the default",
         {"RTPT", "7", "192.0.2.9:4000", "pcmu", "0", "305419896", "0", "10002", ""},
         {"RTP SEND LPCP/1.1\r\nChannel: RTP0\r\nRemote: 192.0.2.9:4000\r\nSymRTP: false\r\nFrame-Length: 20\r\n"
          "Type: 0\r\nTos: 160\r\nSsrc: 12345678\r\nSC: off\r\n"}},
        {"send with ICE candidates, negative SSRC and key",
         {"RTPT", "conf", "192.0.2.9:4000 198.51.100.1:4002:ice 203.0.113.3:4004:ice", "pcma", "8", "-1", "30",
          "10002", odd_key},
         {"RTP SEND LPCP/1.1\r\nChannel: RTP1\r\nRemote: 192.0.2.9:4000\r\nICE: 198.51.100.1:4002 "
          "203.0.113.3:4004\r\nSymRTP: false\r\nFrame-Length: 30\r\nType: 8\r\nTos: 160\r\nSsrc: ffffffff\r\n" +
          odd_key_header + "SC: off\r\n"}},
        {"symmetric RTP",
         {"RTPT", "7", "192.0.2.9:4000:sym", "gsm", "3", "16", "20"},
         {"RTP SEND LPCP/1.1\r\nChannel: RTP0\r\nRemote: 192.0.2.9:4000\r\nSymRTP: true\r\nFrame-Length: 20\r\n"
          "Type: 3\r\nTos: 160\r\nSsrc: 00000010\r\nSC: off\r\n"}},
        {"DTMF both ways",
         {"DTMF", "7", "both", "101", ""},
         {"SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\nPayload: 101\r\nValue: on\r\nIn-Band: on\r\nOut-Of-Band: on\r\n"}},
        {"DTMF out of band on channel 1",
         {"DTMF", "7", "out", "96", "1"},
         {"SPEAKER DTMF LPCP/1.1\r\nChannel: RTP1\r\nPayload: 96\r\nValue: on\r\nIn-Band: off\r\nOut-Of-Band: on\r\n"}},
        {"DTMF in band without payload",
         {"DTMF", "7", "in", "", "0"},
         {"SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\nValue: on\r\nIn-Band: on\r\nOut-Of-Band: off\r\n"}},
        {"DTMF off", {"DTMF", "7", "off", "", ""}, {"SPEAKER DTMF LPCP/1.1\r\nChannel: RTP0\r\nValue: off\r\n"}},
        {"DTMF none", {"DTMF", "7", "none", "101", ""}, {}},
        {"a user interface event writes nothing", {"CONNECTED", "7"}, {}},
    };
    for (const event_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares the whole list, so an extra request fails a row as much as a missing one, and
        // an empty list demands silence.
        EXPECT_EQ(requests_for(c.event), c.requests);
    }
}

// An SRTP key goes to the daemon as the Key header's 60 digits, the first 30
// bytes of a longer key; a key too short to protect a stream, and a call
// whose media failed, turn the channel off (RTP END without a direction),
// with a log line for the key.
TEST_F(StackEvents, SrtpKeysTravelAsDigitsOrTheChannelGoesOff) {
    // The level outlives this test, so it is kept here and put back at the end. The checks in
    // between are non-fatal; an ASSERT would return early and skip the restore.
    const int kept_level = log_level();
    set_log_level(1);
    add_call("conf").conference = 1;
    const std::string recv = "RTP RECV LPCP/1.1\r\nChannel: RTP0\r\nPort: 10002 10003\r\n";
    const std::string send = "RTP SEND LPCP/1.1\r\nChannel: RTP0\r\nRemote: 192.0.2.9:4000\r\nSymRTP: false\r\n"
                             "Frame-Length: 20\r\nType: 0\r\nTos: 160\r\nSsrc: 00000001\r\n";
    // With no Dir line the request ends the whole channel, unlike the stops of one direction,
    // which name RECV or SEND.
    const std::string off = "RTP END LPCP/1.1\r\nChannel: RTP0\r\n";
    // A leading NUL shows that the key is not read as a C string, and the bytes of 255 show that
    // each gives exactly two digits. The string is built by counts, so the NUL stays in it.
    const std::string key_of(std::string(1, '\0') + std::string(29, '\xff'));
    // The key and the header line expected from it. An empty header also sets the expected log
    // lines, through usable below.
    struct key_case {
        const char* what;
        std::string key;
        std::string header;  // empty: the channel goes off
    } cases[] = {
        {"line ends, NUL, blanks and tabs", odd_key, odd_key_header},
        {"NUL then bytes of 255", key_of, "Key: 00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\r\n"},
        {"32 bytes: the first 30", "0123456789abcdef0123456789abcdef",
         "Key: 303132333435363738396162636465663031323334353637383961626364\r\n"},
        {"29 bytes", std::string(29, 'k'), ""},
        {"4 bytes", "key!", ""},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is not cleared between rows, so the check works on the difference from this
        // count.
        const int logged = log_lines_with("SRTP key");
        const bool usable = !c.header.empty();
        EXPECT_EQ(requests_for({"RTPR", "7", "10002", "10002", c.key}),
                  std::vector<std::string>{usable ? recv + c.header : off});
        // In the send request the Key line stands between Ssrc and SC, so the expected text is put
        // together from three parts.
        EXPECT_EQ(requests_for({"RTPT", "7", "192.0.2.9:4000", "pcmu", "0", "1", "20", "10002", c.key}),
                  std::vector<std::string>{usable ? send + c.header + "SC: off\r\n" : off});
        // A key that is too short is reported once for the receive event and once for the send
        // event, hence two new lines.
        EXPECT_EQ(log_lines_with("SRTP key"), logged + (usable ? 0 : 2));
    }
    // Failed media of the conference call ends channel RTP1, so the channel is chosen by the call
    // here as well.
    EXPECT_EQ(requests_for({"RTPOFF", "conf"}), std::vector<std::string>{"RTP END LPCP/1.1\r\nChannel: RTP1\r\n"});
    set_log_level(kept_level);
}

// What reaches the user interface, as its log shows it: the word, the
// subject and six arguments separated by '|'.
TEST_F(StackEvents, EventsReachTheUserInterfaceAsTheTableSays) {
    // Marks call 12 as being replaced. Its CLOSED below then shows as TALKAGAIN, whereas CLOSED of
    // the unmarked call 7 passes through as it is.
    agent().add_transfer_call(str("12"));
    struct ui_case {
        const char* what;
        std::vector<std::string> event;
        std::vector<std::string> shown;
    };
    // For RING, the From value is shown without its tag, followed by its bare address. The next
    // field is the Request-URI if there is one and otherwise the To value, then the bare To
    // address. A last argument of 0 is shown as empty, 2 as 2. Events of "transfer:7" are turned
    // into events of call 7, and those of a "trnsfrd:" call show nothing.
    const ui_case cases[] = {
        {"RING without Request-URI",
         {"RING", "-2", "\"Bob\" <sips:bob@example.test:5062;user=phone>;tag=b1", "<sip:alice@10.0.0.2>", "", "",
          "icon1", "0"},
         {"RING|-2|Bob <sips:bob@example.test:5062;user=phone>|sip:bob@example.test:5062;user=phone|"
          "<sip:alice@10.0.0.2>|sip:alice@10.0.0.2|icon1|"}},
        {"RING from a display name that would read back as an address: quoted",
         {"RING", "-5", "\"<script>\\\"x\\\"</script>\" <sip:eve@example.test>", "<sip:alice@10.0.0.2>", "", "",
          "", "0"},
         {"RING|-5|\"<script>\\\"x\\\"</script>\" <sip:eve@example.test>|sip:eve@example.test|"
          "<sip:alice@10.0.0.2>|sip:alice@10.0.0.2||"}},
        {"RING with Request-URI",
         {"RING", "-3", "<sip:bob@example.test>", "<sip:alice@10.0.0.2>", "sip:200@10.0.0.2", "", "icon1", "2"},
         {"RING|-3|<sip:bob@example.test>|sip:bob@example.test|sip:200@10.0.0.2|sip:alice@10.0.0.2|icon1|2"}},
        {"MWI keeps two arguments",
         {"MWI", "0", "<sip:vm@example.test>", "Messages-Waiting: yes", "x", "y", "z"},
         {"MWI|0|<sip:vm@example.test>|Messages-Waiting: yes||||"}},
        {"other words pass four arguments",
         {"UNREACH", "7", "Not Found", "none", "404", "four", "five"},
         {"UNREACH|7|Not Found|none|404|four||"}},
        {"CLOSED", {"CLOSED", "7", "a"}, {"CLOSED|7|a|||||"}},
        {"FREE LOCAL of a replacement call",
         {"FREE", "transfer:7", "LOCAL"},
         {"TALKAGAIN|7||||||", "CONN_TONE|7|RINGBACK|||||"}},
        {"FREE REMOTE of a replacement call", {"FREE", "transfer:7", "REMOTE"}, {"TALKAGAIN|7||||||"}},
        {"a failed replacement call",
         {"BUSY", "transfer:7", "Busy Here"},
         {"TALKAGAIN|7||||||", "BUSY|7||||||", "CONN_TONE|7|BUSY|||||"}},
        {"another word of a replacement call", {"CALLERID", "transfer:7", "x"}, {}},
        {"a call under replacement closes", {"CLOSED", "12"}, {"TALKAGAIN|12||||||"}},
        {"FINISHED of a call under replacement", {"FINISHED", "13"}, {"FINISHED|13||||||"}},
        {"a renamed call", {"CONNECTED", "trnsfrd:4"}, {}},
        {"INTRUDE gets its port first",
         {"INTRUDE", "-4", "<sip:bob@example.test>", "<sip:bob@example.test>"},
         {"INTRUDE|-4|<sip:bob@example.test>|sip:bob@example.test|<sip:bob@example.test>|sip:bob@example.test||"}},
    };
    for (const ui_case& c : cases) {
        SCOPED_TRACE(c.what);
        log_buffer_clear();
        // Called for its effect on the log; the requests it returns are not needed.
        requests_for(c.event);
        std::vector<std::string> shown;
        const std::string log = log_text();
        // The marker "Stack event: " is 13 characters long, so the event runs from at + 13 to the
        // end of the line.
        for (size_t at = log.find("Stack event: "); at != std::string::npos; at = log.find("Stack event: ", at + 1))
            shown.push_back(log.substr(at + 13, log.find('\n', at) - at - 13));
        // The user interface takes an intrusion at once: the events of its
        // own commands to the call follow the translated one.
        if (c.event[0] == "INTRUDE" && shown.size() > c.shown.size()) shown.resize(c.shown.size());
        EXPECT_EQ(shown, c.shown) << log;
    }
}

TEST_F(StackEvents, StunMappedCallsReceiveOnTheirAllocatedPort) {
    agent().nat_mode = 5;
    // Local port 10010 is mapped to public port 41000 for call 7.
    agent().add_rtp_mapping(str("7"), 10010, 41000);
    // The event names port 10002, yet the daemon must be told 10010: in this mode the call's
    // mapping wins over the port in the event. The public port 41000 does not appear in the
    // request.
    EXPECT_EQ(requests_for({"RTPR", "7", "10002", "10002"}),
              std::vector<std::string>{"RTP RECV LPCP/1.1\r\nChannel: RTP0\r\nPort: 10010 10011\r\n"});
    // The receive stream stops: the mapping goes with it.
    requests_for({"RTPR", "7", "0", ""});
    EXPECT_TRUE(agent().rtp_mappings.empty());
}

TEST_F(StackEvents, CallCommandsFollowTheirEvents) {
    // One event and the commands it must lead to. An empty list means that no command may be
    // logged at all.
    struct command_case {
        const char* what;
        std::vector<std::string> event;
        std::vector<std::string> commands;  // the log lines of sip::command, in order
    };
    // For TRESULT the status decides: 100 does nothing, 180 closes the music on hold, and 200
    // closes the call after it. When a replacement call connects, the music must end before either
    // call is acknowledged.
    const command_case cases[] = {
        {"TRESULT 180 ends the music on hold", {"TRESULT", "7", "180"}, {"CLOSE moh:7"}},
        {"TRESULT 200 ends the call too", {"TRESULT", "7", "200"}, {"CLOSE moh:7", "CLOSE 7"}},
        {"TRESULT 100 does nothing", {"TRESULT", "7", "100"}, {}},
        {"CLOSED ends the music on hold", {"CLOSED", "8"}, {"CLOSE moh:8"}},
        {"STATE of a replacement call", {"STATE", "transfer:9", "SIP/2.0 183 Session Progress"},
         {"TRANSFER_RESPONSE 9"}},
        {"the replacement call connects",
         {"CONNECTED", "transfer:9"},
         {"CLOSE moh:9", "ACK 9", "ACK transfer:9"}},
        {"a renamed call is silent", {"CLOSED", "trnsfrd:9"}, {}},
        {"a transfer given up with its call ends the replacement call silently",
         {"TRANSFER_ABANDONED", "9"},
         {"CLOSE transfer:9", "ACK transfer:9"}},
        {"a pick-up dials with the port first", {"DIAL3", "11", "sip:200@example.test", "", "Replaces: x\r\n"},
         {"DIAL 11"}},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.what);
        log_buffer_clear();
        requests_for(c.event);
        const std::string log = log_text();
        size_t at = 0;
        for (const std::string& command : c.commands) {
            // Each search starts at the previous match, so the commands must come in the listed
            // order, though others may stand between them. After a miss the position stays put,
            // and the remaining commands are still looked for.
            const size_t found = log.find("sip::command: " + command, at);
            EXPECT_NE(found, std::string::npos) << command << "\n" << log;
            if (found != std::string::npos) at = found;
        }
        // The loop above checks nothing for an empty list, so silence needs its own test.
        if (c.commands.empty()) {
            EXPECT_EQ(log_lines_with("sip::command:"), 0) << log;
        }
    }
}

TEST_F(StackEvents, ReplacementProgressTellsTheReferrer) {
    // The status line of the replacement call, the code taken from it and the subscription state
    // reported with that code.
    struct state_case {
        const char* status;
        const char* status_code;
        const char* subscription_state;
    };
    // A provisional status such as 183 keeps the subscription active. A final one ends it, whether
    // the replacement failed with 486 or succeeded with 200.
    const state_case cases[] = {{"SIP/2.0 183 Session Progress", "183", "active;expires=60"},
                                {"SIP/2.0 486 Busy Here", "486", "terminated;reason=noresource"},
                                {"SIP/2.0 200 OK", "200", "terminated;reason=noresource"}};
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.status);
        log_buffer_clear();
        requests_for({"STATE", "transfer:7", c.status});
        EXPECT_EQ(log_lines_with("sip::command: TRANSFER_RESPONSE 7"), 1);
        // Exactly one line, so a status reported twice to the referrer would fail.
        EXPECT_EQ(log_lines_with(std::string("Transfer of 7: ") + c.status_code + ", " + c.subscription_state), 1)
            << log_text();
    }
}

// ---- RTP port allocation ----------------------------------------------------

struct allocation_case {
    // One allocation: the agent's state before it and the ports the call must get. The local port
    // is also the expected new value of the counter.
    const char* what;
    int nat_mode;
    int start, end, next;  // the range and the last port handed out
    int local, public_port;
};

TEST_F(StackEvents, AllocationsStepWrapAndMapTheirPorts) {
    // In each pair the public port comes first and the local one second: the rows below expect
    // local port 10002 to appear outside as 40002.
    agent().upnp.pairs[0].rtp = {40000, 10000};
    agent().upnp.pairs[1].rtp = {40002, 10002};
    // Ports go up by two from the last one handed out: 10996 gives 10998, but 10998 would give
    // 11000, which is the end and not part of the range, so it wraps to 10000. A range with no
    // room for a step, such as 10010 to 10012, gives its start each time. With UPnP the mapped
    // pairs set the bounds instead, so 10002 goes back to 10000 although the range runs on.
    const allocation_case cases[] = {
        {"the first port of the defaults", 2, 10000, 11000, 10000, 10002, 10002},
        {"the last port below the end", 2, 10000, 11000, 10996, 10998, 10998},
        {"the end wraps to the start", 2, 10000, 11000, 10998, 10000, 10000},
        {"an end two above wraps", 2, 10000, 10006, 10004, 10000, 10000},
        {"a start at the end less two gives the start", 2, 10010, 10012, 10010, 10010, 10010},
        {"a start above the end gives the start", 2, 10020, 10012, 10020, 10020, 10020},
        {"UPnP: the second mapped pair", 6, 10000, 11000, 10000, 10002, 40002},
        {"UPnP: past the second pair back to the first", 6, 10000, 11000, 10002, 10000, 40000},
        {"detecting: no public port yet", 1, 10000, 11000, 10000, 10002, 10002},
    };
    for (const allocation_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every input of the allocation is set again for each row, because the previous allocation
        // moved the counter.
        agent().nat_mode = c.nat_mode;
        agent().rtp_port_start = c.start;
        agent().rtp_port_end = c.end;
        agent().next_rtp_port = c.next;
        log_buffer_clear();
        agent().allocate_rtp(str("DIAL"), str("c1"), str("sip:bob@example.test"), str(), str(), str(), str(), str());
        // The dial command goes on by itself once the port is chosen, and just once.
        EXPECT_EQ(log_lines_with("sip::command: DIAL c1"), 1);
        EXPECT_EQ(agent().next_rtp_port, c.local);
        const auto call = agent().find_connection(str("c1"));
        // Fatal because the iterator is dereferenced next.
        ASSERT_NE(call, agent().connections.end());
        EXPECT_EQ(to_std(call->local_media), "10.0.0.2:" + std::to_string(c.local));
        // The host stays the same in these rows; just the port differs between the local and the
        // public address.
        EXPECT_EQ(to_std(call->public_media), "10.0.0.2:" + std::to_string(c.public_port));
    }
}

TEST_F(StackEvents, AllocationKindsReachTheirReceivers) {
    log_buffer_clear();
    // An ACCEPT needs a port first, so the command front must log the RTP allocation before the
    // ACCEPT itself.
    agent().command(str("ACCEPT"), str("5"), str(), str(), str(), str(), str());
    const std::string log = log_text();
    const size_t rtp = log.find("sip::command: RTP 5");
    const size_t accept = log.find("sip::command: ACCEPT 5");
    ASSERT_NE(rtp, std::string::npos) << log;
    // Has to be fatal: npos is the largest value, so the order check below would pass if the
    // ACCEPT were missing.
    ASSERT_NE(accept, std::string::npos) << log;
    EXPECT_LT(rtp, accept);
    log_buffer_clear();
    // An unknown kind is dropped with a log line.
    agent().allocate_rtp(str("BOGUS"), str(), str(), str(), str(), str(), str(), str());
    EXPECT_EQ(log_lines_with("Allocate RTP: Command BOGUS ignored"), 1);
    // CLOSE ends the music-on-hold and replacement calls first.
    log_buffer_clear();
    // The lower-case word shows that case does not matter for the steps taken first, while the log
    // repeats the word as it was written.
    agent().command(str("close"), str("5"), str(), str(), str(), str(), str());
    const std::string closing = log_text();
    const size_t moh = closing.find("sip::command: CLOSE moh:5");
    const size_t cancel = closing.find("sip::command: CANCEL transfer:5");
    const size_t close = closing.find("sip::command: close 5");
    ASSERT_NE(moh, std::string::npos) << closing;
    ASSERT_NE(cancel, std::string::npos) << closing;
    ASSERT_NE(close, std::string::npos) << closing;
    // The music on hold ends first, then the replacement call is cancelled, and the call itself
    // closes last.
    EXPECT_LT(moh, cancel);
    EXPECT_LT(cancel, close);
}

}  // namespace
