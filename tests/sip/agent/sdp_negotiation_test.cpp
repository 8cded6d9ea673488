// SDP offer and answer of a call: the codec choice, the reading of the
// peer's description (address, direction, telephone events, ICE, setup,
// music on hold), the answer and the offer as they go on the wire, and the
// media events.
#include "agent_fixture.h"
#include "sip/calls/sdp_codecs.h"
#include "support/random_refusal.h"

using namespace agent_test;

namespace {

// Each test works on one call, the first in the agent's connections, which call() makes on demand.
// receive() puts a peer's description into that call and runs process_sdp on it; the tests then
// read the call's fields, print its local_sdp or run apply_media and look at the events. State
// stays in the call from one receive() to the next, so a test that needs a fresh start clears the
// connections first.
class Sdp : public agent_fixture {
protected:
    sip_connection& call() {
        if (agent().connections.empty()) {
            sip_connection fresh;
            fresh.name = "c1";
            fresh.line = 0;
            fresh.local_media = "10.0.0.2:10002";
            // Same as the local address, so a description names one plain address and port; a test
            // that wants both in it sets another public address.
            fresh.public_media = "10.0.0.2:10002";
            fresh.dtmf_payload_type = 101;
            fresh.packet_size = 20;
            fresh.codecs = "0 8 3 18 4 9";
            agent().connections.push_front(fresh);
        }
        return *agent().connections.begin();
    }
    // The peer's description: connection address, m= formats, then a= lines.
    static std::string description(const std::string& formats, const std::string& attributes,
                                   const std::string& address = "192.0.2.8") {
        // The attributes follow the m= line directly, so each must bring its own CRLF, and a k=
        // line has to come first among them. The media port is 4000 throughout, which is where the
        // 4000 in the expected remote_media comes from.
        return "v=0\r\no=peer 1 1 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio 4000 RTP/AVP " +
               formats + "\r\n" + attributes;
    }
    // With offer 1 the body is the peer's offer, with 0 its answer to ours. The result is 1 for an
    // offer that was accepted and 0 for an answer, a refused offer or an empty body.
    int receive(const std::string& body, int offer, const char* header = nullptr) {
        // A new packet each time, so that an X-MOH-CallID header set for an earlier description
        // does not count for this one.
        call().last_received = sip_packet();
        call().last_received.body = to_str(body);
        if (header) call().last_received.set_header(str("X-MOH-CallID"), str(), str(header));
        call().offer_received = offer;
        return agent().process_sdp(call());
    }
    // The local description's lines after t=, as printed.
    std::string local_media_lines() {
        const std::string text = to_std(call().local_sdp.print());
        // Starts at the m= line because the o= line before it carries the call's session id, which
        // a table of fixed texts cannot hold. The description must have a medium: without one,
        // find gives npos and substr throws.
        return text.substr(text.find("m="));
    }
};

}  // namespace

TEST(SdpCodecs, TableTextsAndPacketTimes) {
    EXPECT_EQ(to_std(codec_rtpmap(0)), "0 pcmu/8000");
    EXPECT_EQ(to_std(codec_rtpmap(9)), "9 g722/16000");
    EXPECT_EQ(to_std(codec_rtpmap(101)), "");
    EXPECT_EQ(to_std(codec_common_name(18)), "g729");
    EXPECT_EQ(to_std(codec_common_name(96)), "");
    // Directions are seen from the phone: 1 sends only, 2 receives only, 3 does both. 4 and 5
    // print like 2 and 3 but stay distinct values; 4 is what an inactive offer with X-MOH-CallID
    // leads to.
    const char* directions[] = {"inactive", "sendonly", "recvonly", "sendrecv", "recvonly", "sendrecv"};
    for (int d = 0; d < 6; d++) EXPECT_EQ(to_std(direction_text(d)), directions[d]) << d;
    // A packet time of 0 means the codec cannot be used at the offered one. For type 0, 10 and 30
    // ms are turned into 20 and 40 and 60 are kept, while 50 and 70 give 0; type 3 takes 10 as it
    // is but not 30.
    struct row {
        int type, offered, used;
    } rows[] = {
        {0, 10, 20}, {0, 30, 20}, {8, 40, 40}, {0, 60, 60}, {0, 50, 0},  {0, 70, 0},  {3, 10, 10}, {3, 30, 0},
        {4, 30, 30}, {4, 20, 0},  {9, 20, 20}, {9, 30, 0},  {18, 20, 20}, {18, 30, 0}, {18, 60, 60}, {96, 20, 0},
    };
    for (const row& r : rows) EXPECT_EQ(codec_packet_time(r.type, r.offered), r.used) << r.type << "/" << r.offered;
}

// The peer's order decides, not the identity's: "0 8" against our "8 0 3 18 4 9" gives ulaw. A
// codec must also manage the offered packet time, or the next one is tried: "18 0" at 10 ms passes
// over g729 and takes ulaw, which turns the 10 into 20. At 50 ms neither 0 nor 8 fits, so nothing
// is chosen and the packet size stays as it was.
TEST_F(Sdp, TheOfferedOrderChoosesAmongTheIdentitysCodecs) {
    struct row {
        const char* formats;
        const char* attributes;
        const char* own;  // the identity's codecs, codec1 .. codec6
        const char* chosen;
        int packet_size;  // after the choice (20 before)
    } rows[] = {
        {"8 0", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n", "0 8 3 18 4 9", "8 alaw", 20},
        {"0", "", "0 8 3 18 4 9", "0 ulaw", 20},
        {"9", "a=rtpmap:9 G722/8000\r\n", "0 8 3 18 4 9", "9 g722", 20},
        {"9", "", "0 8 3 18 4 9", "9 g722", 20},
        // The same codec under another number does not fit.
        {"96", "a=rtpmap:96 PCMU/8000\r\n", "0 8 3 18 4 9", "", 20},
        {"18 0", "a=rtpmap:18 G729/8000\r\n", "0 8 3 18 4 9", "18 g729", 20},
        {"0 8", "", "8 0 3 18 4 9", "0 ulaw", 20},
        {"0", "a=ptime:30\r\n", "0 8 3 18 4 9", "0 ulaw", 20},
        {"0", "a=ptime:40\r\n", "0 8 3 18 4 9", "0 ulaw", 40},
        {"0 8", "a=ptime:50\r\n", "0 8 3 18 4 9", "", 20},
        {"18 0", "a=ptime:10\r\n", "0 8 3 18 4 9", "0 ulaw", 20},
        {"18", "a=ptime:30\r\n", "0 8 3 18 4 9", "", 20},
        {"4", "a=ptime:60\r\n", "0 8 3 18 4 9", "4 g723", 60},
        {"3", "a=ptime:10\r\n", "0 8 3 18 4 9", "3 gsm", 10},
        {"101", "a=rtpmap:101 telephone-event/8000\r\n", "0 8 3 18 4 9", "", 20},
        {"8", "", "0 3 18 4 9 0", "", 20},
    };
    // The six codec settings have ids of their own, so they are listed here instead of being
    // counted up from the first.
    const int names[] = {setting_id::codec1_name, setting_id::codec2_name, setting_id::codec3_name,
                         setting_id::codec4_name, setting_id::codec5_name, setting_id::codec6_name};
    for (const row& r : rows) {
        const str own(r.own);
        // Fields count from 0, so field 0 of the row's text goes to codec1. All six are written
        // for each row, which leaves nothing of the row before.
        for (int i = 0; i < 6; i++) set_indexed(names[i], 1, to_std(own.get_field(i, ' ')).c_str());
        // A choice writes the packet size (40, 60 or 10 in some rows), and the rows without a
        // choice expect to find 20 untouched.
        call().packet_size = 20;
        const sdp_session offer(to_str(description(r.formats, r.attributes)));
        // The next line dereferences the first medium, so an offer that did not parse has to end
        // the test here.
        ASSERT_FALSE(offer.media.empty());
        EXPECT_EQ(to_std(agent().negotiate_codecs(*offer.media.begin(), call())), r.chosen) << r.formats << " " << r.attributes;
        EXPECT_EQ(call().packet_size, r.packet_size) << r.formats << " " << r.attributes;
    }
}

// A long offer is read in one pass: the only codec of ours, offered last
// behind thousands of unknown ones, is still the choice; with none of ours
// the offer is refused.
TEST_F(Sdp, ALongOfferFindsTheCodecOfferedLast) {
    std::string formats, attributes;
    // The numbers run from 200 to 3199, clear of our own payload types. Only the first 1,800 get
    // an rtpmap line, so unknown formats with and without a name are both passed over.
    for (int i = 0; i < 3000; i++) {
        formats += std::to_string(200 + i) + " ";
        if (i < 1800) attributes += "a=rtpmap:" + std::to_string(200 + i) + " X" + std::to_string(i) + "/8000\r\n";
    }
    const sdp_session known(to_str(description(formats + "8", attributes + "a=rtpmap:8 PCMA/8000\r\n")));
    EXPECT_EQ(to_std(agent().negotiate_codecs(*known.media.begin(), call())), "8 alaw");
    // The last format names PCMA, a codec of ours, but under 96 instead of 8, so even the name
    // does not make it fit.
    const sdp_session unknown(to_str(description(formats + "96", attributes + "a=rtpmap:96 PCMA/8000\r\n")));
    EXPECT_EQ(to_std(agent().negotiate_codecs(*unknown.media.begin(), call())), "");
}

TEST_F(Sdp, TheAnswerToAnOfferCarriesTheChosenCodecTelephoneEventsAndDirection) {
    struct row {
        const char* address;
        const char* attributes;
        const char* moh;  // X-MOH-CallID header, or null
        const char* remote_media;
        int direction;
        const char* answer;  // media lines of the answer
    } rows[] = {
        {"192.0.2.8", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:20\r\n", nullptr,
         "192.0.2.8:4000:sym", 3,
         "m=audio 10002 RTP/AVP 0 101\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n"},
        // Hold without direction attributes: the answer receives only, with
        // our own address.
        {"0.0.0.0", "", nullptr, "0.0.0.0:4000:sym", 2,
         "m=audio 10002 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\na=ptime:20\r\na=recvonly\r\n"},
        {"192.0.2.8", "a=sendonly\r\n", nullptr, "192.0.2.8:4000:sym", 2,
         "m=audio 10002 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\na=ptime:20\r\na=recvonly\r\n"},
        {"192.0.2.8", "a=recvonly\r\n", nullptr, "192.0.2.8:4000:sym", 1,
         "m=audio 10002 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\na=ptime:20\r\na=sendonly\r\n"},
        {"192.0.2.8", "a=inactive\r\n", "moh@x", "192.0.2.8:4000:sym", 4,
         "m=audio 10002 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\na=ptime:20\r\na=recvonly\r\n"},
        // ICE candidates and a passive peer: no symmetric RTP.
        {"192.0.2.8", "a=alt:1 1.0 : u p 203.0.113.5 7000\r\na=alt:2 0.9 : u p 192.0.2.8 4000\r\na=setup:passive\r\n",
         nullptr, "203.0.113.5:7000:ice 192.0.2.8:4000:ice", 3,
         "m=audio 10002 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000\r\na=ptime:20\r\na=sendrecv\r\n"},
        {"192.0.2.8", "a=rtpmap:96 telephone-event/8000\r\n", nullptr, "192.0.2.8:4000:sym", 3,
         "m=audio 10002 RTP/AVP 0 96\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:96 telephone-event/8000\r\n"
         "a=fmtp:96 0-15\r\na=ptime:20\r\na=sendrecv\r\n"},
    };
    for (const row& r : rows) {
        // Without this a row would inherit from the one before: the telephone event payload type,
        // for one, outlives a description that has no such events.
        agent().connections.clear();
        // The m= line must list the telephone event type that the attributes describe, so it is
        // derived from them: a row with rtpmap:101 offers "0 101", one with rtpmap:96 offers "0
        // 96", the others "0" alone.
        const std::string formats = std::string(r.attributes).find("rtpmap:101") != std::string::npos ? "0 101"
                                    : std::string(r.attributes).find("rtpmap:96") != std::string::npos ? "0 96"
                                                                                                        : "0";
        EXPECT_EQ(receive(description(formats, r.attributes, r.address), 1, r.moh), 1) << r.attributes;
        EXPECT_EQ(to_std(call().remote_media), r.remote_media) << r.attributes;
        EXPECT_EQ(call().media_direction, r.direction) << r.attributes;
        // An accepted offer is no longer open. A refused one leaves this at 1.
        EXPECT_EQ(call().offer_received, 0);
        // Has to come after receive(): the codec, the telephone event type and the direction in
        // the answer are what process_sdp left in the call.
        agent().prepare_local_sdp(call());
        EXPECT_EQ(local_media_lines(), r.answer) << r.attributes;
        EXPECT_EQ(to_std(call().local_sdp.connection_address), "10.0.0.2") << r.attributes;
    }
    // One row carries the header, and it is the one whose a=inactive turns into direction 4
    // instead of 0.
    EXPECT_EQ(test_support::log_lines_with("Received X-MOH-CallID, assuming sendrecv"), 1);
}

TEST_F(Sdp, TelephoneEventsSetTheDtmfModeAndTheirAbsenceMeansInBand) {
    receive(description("0 101", "a=rtpmap:101 telephone-event/8000\r\n"), 0);
    EXPECT_EQ(call().dtmf_mode, 1);
    EXPECT_EQ(call().dtmf_payload_type, 101);
    // The telephone event type is kept apart from the codecs, so 101 does not show up here
    // although the peer listed it.
    EXPECT_EQ(to_std(call().codecs), "0");
    EXPECT_EQ(call().payload_type, 0);
    // A second description on the same call: the mode must go back to in-band, not keep what the
    // first one set.
    receive(description("8", ""), 0);
    EXPECT_EQ(call().dtmf_mode, 0);
    EXPECT_EQ(call().dtmf_payload_type, 101) << "the payload type stays";
    EXPECT_EQ(call().payload_type, 8);
    EXPECT_TRUE(call().local_sdp.media.empty()) << "an answer builds nothing";
}

TEST_F(Sdp, AnOfferWithoutACommonCodecLeavesTheCallAsItWas) {
    // Gives the call an agreed state first; the refused offer below comes from another address, so
    // anything it overwrote would show.
    receive(description("0", ""), 0);
    const std::string address = to_std(call().remote_media);
    EXPECT_EQ(receive(description("96 97", "a=rtpmap:96 opus/48000/2\r\n", "198.51.100.1"), 1), 0);
    EXPECT_EQ(to_std(call().remote_media), address);
    EXPECT_EQ(to_std(call().remote_sdp.connection_address), "192.0.2.8");
    EXPECT_EQ(call().media_direction, 3);
    // The offer stays open, since nothing in it was accepted.
    EXPECT_EQ(call().offer_received, 1);
    // The refused medium goes back with port 0.
    ASSERT_EQ(call().local_sdp.media.size(), 1);
    EXPECT_EQ(to_std(call().local_sdp.media.begin()->port), "0");
    // With an answer of our own already there, that comes back instead.
    agent().build_sdp(call());
    // build_sdp has just made a description with port 10002, and the refusal must leave it in
    // place instead of putting the port 0 medium there.
    EXPECT_EQ(receive(description("96", ""), 1), 0);
    ASSERT_EQ(call().local_sdp.media.size(), 1);
    EXPECT_EQ(to_std(call().local_sdp.media.begin()->port), "10002");
    // An empty body changes nothing.
    EXPECT_EQ(receive("", 1), 0);
    EXPECT_EQ(to_std(call().remote_sdp.connection_address), "192.0.2.8");
}

TEST_F(Sdp, TheDefaultOfferLineByLine) {
    call().codecs = "0 8 3 18 4 9";
    agent().build_sdp(call());
    const std::string text = to_std(call().local_sdp.print());
    // Read from the call because the o= line holds it. A first description has the same number as
    // id and as version, hence twice in the expected text.
    const std::string id = std::to_string(call().local_sdp.session_id);
    // The formats keep the order of the call's codecs, with the telephone event type behind them;
    // the rtpmap lines follow in the same order. ptime is the call's packet size.
    EXPECT_EQ(text, "v=0\r\no=root " + id + " " + id + " IN IP4 10.0.0.2\r\ns=call\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                    "m=audio 10002 RTP/AVP 0 8 3 18 4 9 101\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:8 pcma/8000\r\n"
                    "a=rtpmap:3 gsm/8000\r\na=rtpmap:18 g729/8000\r\na=rtpmap:4 g723/8000\r\na=rtpmap:9 g722/16000\r\n"
                    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n");
    agent().next_sdp_version(call());
    // Only the version moves; the id must stay for the peer to see a newer description of the same
    // session.
    EXPECT_EQ(call().local_sdp.session_version, call().local_sdp.session_id + 1);
}

TEST_F(Sdp, PlaceholdersHoldIceAndSrtpInTheOffer) {
    set(setting_id::ip_adr2, "203.0.113.9");
    set_indexed(setting_id::user_ice, 1, "on");
    set_indexed(setting_id::user_srtp, 1, "on");
    call().public_media = "203.0.113.9:30000";
    call().codecs = "0";
    // A payload type of 0 leaves the telephone event lines out, and the packet size of 0 below
    // leaves out ptime; the joined texts expected further down have no room for either.
    call().dtmf_payload_type = 0;
    call().packet_size = 0;
    agent().build_sdp(call());
    const std::string text = to_std(call().local_sdp.print());
    EXPECT_NE(text.find("o=root "), std::string::npos);
    EXPECT_NE(text.find(" IN IP4 {x-drux-if 10.0.0.2 203.0.113.9}\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 {x-drux-if 10.0.0.2 203.0.113.9}\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio {x-drux-if 10002 30000} RTP/AVP 0\r\nk=base64:"), std::string::npos) << text;
    EXPECT_NE(text.find("a=encryption:optional\r\n"), std::string::npos) << text;
    // The length of the raw key; the k= line carries it in Base64.
    EXPECT_EQ(call().local_sdp.key.length(), 32);
    // The ICE credentials are the call's own, drawn once.
    const std::string credentials = " : " + to_std(call().ice_user) + " " + to_std(call().ice_password) + " ";
    EXPECT_EQ(call().ice_user.length(), 8);
    EXPECT_EQ(call().ice_password.length(), 7);
    // The public address comes first with preference 1.0, the local one second with 0.9, and both
    // lines carry the same credentials.
    EXPECT_NE(text.find("a=alt:1 1.0" + credentials + "203.0.113.9 30000\r\na=alt:2 0.9" + credentials +
                        "10.0.0.2 10002\r\na=setup:actpass\r\na=sendrecv\r\n"),
              std::string::npos)
        << text;
    sip_connection other;
    other.line = 0;
    // With local and public media alike there is a single candidate, the local one. It is numbered
    // 1 but keeps the preference of 0.9.
    other.local_media = other.public_media = "10.0.0.2:10004";
    list_str attributes;
    agent().add_sdp_attributes(other, attributes);
    EXPECT_NE(other.ice_user, call().ice_user);
    ASSERT_EQ(attributes.size(), 2);
    EXPECT_EQ(to_std(*attributes.begin()), "alt:1 0.9 : " + to_std(other.ice_user) + " " + to_std(other.ice_password) +
                                                " 10.0.0.2 10004");
    // Prepared again, the description keeps one setup line.
    agent().prepare_local_sdp(call());
    const std::string again = to_std(call().local_sdp.print());
    // The first and the last match are the same place, so preparing twice did not append a second
    // setup line.
    EXPECT_EQ(again.find("a=setup:"), again.rfind("a=setup:")) << again;
}

TEST_F(Sdp, HoldOfAPeerWithoutDirectionAttributesUsesTheEmptyAddress) {
    // Direction 1 is a hold by us. The peer has shown no direction attribute so far, so the hold
    // is also told by the address 0.0.0.0.
    call().media_direction = 1;
    agent().build_sdp(call());
    std::string text = to_std(call().local_sdp.print());
    EXPECT_NE(text.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a=sendonly\r\n"), std::string::npos) << text;
    // Once the peer is known to use direction attributes, a=sendonly is enough and the c= line
    // keeps the real address.
    call().peer_direction = 1;
    agent().build_sdp(call());
    text = to_std(call().local_sdp.print());
    EXPECT_NE(text.find("c=IN IP4 10.0.0.2\r\n"), std::string::npos) << text;
}

TEST_F(Sdp, MediaEventsFollowTheNegotiatedStream) {
    receive(description("0 101", "a=rtpmap:101 telephone-event/8000\r\n"), 0);
    // Drops what came before, so that the counts below are those of apply_media alone.
    events.clear();
    agent().apply_media(call(), 1);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].word, "LOW_RATE");
    EXPECT_EQ(events[0].a1, "off");
    EXPECT_EQ(events[1].word, "RTPT");
    EXPECT_EQ(events[1].a1, "192.0.2.8:4000:sym");
    EXPECT_EQ(events[1].a2, "ulaw");
    EXPECT_EQ(events[1].a3, "0");
    // The event carries the ssrc as a signed number, so one with its top bit set appears negative.
    EXPECT_EQ(events[1].a4, std::to_string(static_cast<int>(call().ssrc)));
    EXPECT_EQ(events[2].word, "DTMF");
    // "out" with the payload type means that digits go as telephone events; "in", expected further
    // down for the peer without them, means in-band.
    EXPECT_EQ(events[2].a1, "out");
    EXPECT_EQ(events[2].a2, "101");
    EXPECT_EQ(events[2].a3, "0");
    // Nothing changed: no new RTPT.
    events.clear();
    agent().apply_media(call(), 1);
    // Only RTPT depends on a change of the stream; DTMF is sent again each time.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].word, "DTMF");
    // Another codec without telephone events changes the stream, so RTPT comes back, LOW_RATE
    // turns on for g729 and DTMF goes in-band.
    receive(description("18", ""), 0);
    events.clear();
    agent().apply_media(call(), 1);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].a1, "on");
    EXPECT_EQ(events[1].word, "RTPT");
    EXPECT_EQ(events[2].a1, "in");
    events.clear();
    agent().apply_media(call(), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].word, "RTPT");
    EXPECT_EQ(events[0].a1, "0.0.0.0:0");
    EXPECT_EQ(events[0].a2, "PCMU");
    // A call handed over by a transfer stays silent.
    call().name = "trnsfrd:7";
    call().dialog_state = dialog_terminated;
    events.clear();
    agent().apply_media(call(), 1);
    EXPECT_TRUE(events.empty());
}

// The media of an SRTP call: the peer's key, whatever bytes it holds, goes
// to the receive stream as it is and the phone's own key to the send
// stream. A k= line without a key the phone can use (too short, not plain
// Base64, empty, another method) asks for SRTP all the same: the call's
// media goes off with a log line, and neither stream starts.
TEST_F(Sdp, AnSrtpCallsStreamsTakeThePeersKeyOrGoOff) {
    // The SRTP log lines are counted below, so the level is set for this test and put back at its
    // end.
    const int kept_level = log_level();
    set_log_level(1);
    set_indexed(setting_id::user_srtp, 1, "on");
    // The explicit length is needed because the text holds NUL bytes; without it the string would
    // end after the first two characters. At 30 bytes it is the shortest key the rows take, as 29
    // are refused.
    const std::string thirty("\n\r\0 \tkey of thirty bytes.\t \0\r\n", 30);
    struct row {
        const char* what;
        std::string key_line;
        std::string key;  // empty: no media
    } rows[] = {
        {"30 bytes with line ends, NUL, blank and tab", "k=base64:Cg0AIAlrZXkgb2YgdGhpcnR5IGJ5dGVzLgkgAA0K", thirty},
        {"32 bytes", "k=base64:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "0123456789abcdef0123456789abcdef"},
        {"29 bytes", "k=base64:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmM=", ""},
        {"not plain Base64", "k=base64:MDEyMzQ1Njc4O*WFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", ""},
        {"empty", "k=base64:", ""},
        {"another method", "k=clear:0123456789abcdef0123456789abcdef", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        agent().connections.clear();  // a call of its own
        ASSERT_EQ(receive(description("0", r.key_line + "\r\na=rtpmap:0 PCMU/8000\r\n"), 0), 0);
        // An answer from the peer builds no local description, so the phone's own key is put in by
        // hand for the send stream to use.
        call().local_sdp.key = "own key of thirty-two bytes ....";
        // Holds for the rows with an unusable key too: the call stays marked as SRTP, so it cannot
        // go on with plain media.
        EXPECT_EQ(call().srtp, 1);
        // Lines of earlier rows are still in the log, so each row compares with the count before
        // it.
        const int logged = test_support::log_lines_with("SRTP key");
        events.clear();
        agent().apply_media(call(), 1);
        std::string words;
        for (const event& e : events) words += e.word + " ";
        if (!r.key.empty()) {
            // RTPR starts the receive stream and takes the peer's key; RTPT starts the send stream
            // and takes our own.
            EXPECT_EQ(words, "LOW_RATE RTPR RTPT DTMF ");
            ASSERT_EQ(events.size(), 4u);
            EXPECT_EQ(events[1].a3, r.key);
            EXPECT_EQ(events[2].a7, "own key of thirty-two bytes ....");
            EXPECT_EQ(test_support::log_lines_with("SRTP key"), logged);
        } else {
            // RTPOFF stands in for both stream events, while LOW_RATE and DTMF come as usual.
            EXPECT_EQ(words, "LOW_RATE RTPOFF DTMF ");
            EXPECT_EQ(test_support::log_lines_with("SRTP key"), logged + 1);
        }
    }
    set_log_level(kept_level);
}

// The SRTP key and the ICE credentials of a description are drawn from the
// kernel's random source: a description that could not draw them never goes
// out. An incoming call that could not draw them is refused with a 500
// before it rings; an outgoing call whose offer lacks them fails before
// anything is built, as one whose INVITE cannot be sent.
TEST_F(Sdp, WithoutRandomBytesNoDescriptionGoesOut) {
    const std::string offer = description("0", "a=rtpmap:0 PCMU/8000\r\n");
    const std::string keyed = "v=0\r\no=peer 1 1 IN IP4 192.0.2.8\r\ns=-\r\nc=IN IP4 192.0.2.8\r\nt=0 0\r\n"
                              "m=audio 4000 RTP/AVP 0\r\nk=base64:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\r\n"
                              "a=rtpmap:0 PCMU/8000\r\na=encryption:optional\r\n";
    struct row {
        const char* what;
        const char* ice;
        const char* srtp;
        std::string body;
    } rows[] = {
        {"ICE credentials", "on", "off", offer},
        {"SRTP key", "off", "on", keyed},
    };
    int serial = 0;
    for (const row& r : rows) {
        // Each row turns on just one of the two features, so the refusal can be traced to that
        // one.
        set_indexed(setting_id::user_ice, 1, r.ice);
        set_indexed(setting_id::user_srtp, 1, r.srtp);
        // A Call-ID and a branch of its own for each row keep the second INVITE from being taken
        // for a repetition of the first.
        const std::string call_id = "norandom" + std::to_string(serial++) + "@x";
        std::string text = peer_request("INVITE", call_id, 1, "Contact: <sip:bob@192.0.2.8>\r\nContent-Type: application/sdp\r\n",
                                        "", "z9hG4bK-n" + std::to_string(serial));
        // The request is made without a body, so its length line, 17 characters, is replaced by
        // one that counts the description added at delivery.
        text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(r.body.size()));
        const size_t before = sip_sent.size();
        // The call is refused before it rings, with one line that says why
        // (the call's tag is the first random part it would draw).
        const int logged = test_support::log_lines_with("no random");
        events.clear();
        ASSERT_TRUE(test_support::without_random([&] { deliver(text + r.body); })) << r.what;
        for (const event& e : events) EXPECT_NE(e.word, "RING") << r.what;
        EXPECT_EQ(last_status(), "SIP/2.0 500 Server Internal Error") << r.what;
        // Looks only at what this row made the phone send: no datagram may hold a media line, not
        // even the refusal.
        for (size_t i = before; i < sip_sent.size(); i++)
            EXPECT_EQ(sip_sent[i].text.find("m=audio"), std::string::npos) << r.what << "\n" << sip_sent[i].text;
        EXPECT_EQ(test_support::log_lines_with("no random"), logged + 1) << r.what;
    }

    // The offer of a call of our own: neither key nor credentials, no INVITE.
    set_indexed(setting_id::user_ice, 1, "on");
    set_indexed(setting_id::user_srtp, 1, "on");
    agent().connections.clear();
    call().call_id = "own@10.0.0.2";
    call().invite_open = 1;
    call().remote_target = sip_address(str("<sip:bob@192.0.2.8>"));
    events.clear();
    const size_t before = sip_sent.size();
    ASSERT_TRUE(test_support::without_random([this] { agent().send_invite(call()); }));
    take();
    EXPECT_EQ(sip_sent.size(), before);
    EXPECT_EQ(test_support::log_lines_with("send_packet: INVITE"), 0);
    ASSERT_FALSE(events.empty());
    // The user learns of the failure as an unreachable call with status 503, while the incoming
    // call above was refused with a 500.
    EXPECT_EQ(events.back().word + "|" + events.back().a1 + "|" + events.back().a3, "UNREACH|No Random Bytes|503");
}
