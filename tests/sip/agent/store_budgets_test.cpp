// The byte budgets of the lists of received and pending packets: requests as
// large as a datagram allows, each with its own long Call-ID and branch
// (which the answer echoes), make the lists hold no more than their budgets;
// what gave way is answered as a new request; and a call the user placed
// keeps its records through such a flood, while a ringing call shields
// nothing.
#include <functional>

#include "agent_fixture.h"

using namespace agent_test;

namespace {

const std::string stranger = "192.0.2.8";
const std::string caller = "192.0.2.9";

class StoreBudgets : public agent_fixture {
protected:
    // The n-th OPTIONS of the stranger: its Call-ID and its branch are each
    // some 14,000 characters, different from request to request.
    static std::string large_options(int n) {
        const std::string id = std::to_string(n) + "-";
        const std::string call_id = id + std::string(14000, static_cast<char>('a' + n % 26)) + "@large";
        const std::string branch = "z9hG4bK-" + id + std::string(14000, static_cast<char>('A' + n % 26));
        return peer_request("OPTIONS", call_id, n + 1, "", "", branch);
    }
    void flood(int from, int count) {
        for (int n = from; n < from + count; n++) deliver(large_options(n), stranger);
    }
    // The statuses of what the phone sent since the last look, blank-separated.
    std::string answers() {
        std::string out;
        for (const datagram& d : sip_sent) out += (out.empty() ? "" : " ") + d.text.substr(8, 3);
        sip_sent.clear();
        return out;
    }
    size_t received_bytes() {
        size_t sum = 0;
        for (const received_packet& r : agent().received_packets) sum += r.mark.text_bytes();
        return sum;
    }
    size_t pending_bytes() {
        size_t sum = 0;
        for (const pending_packet& p : agent().pending_packets) sum += static_cast<size_t>(p.last_text.length());
        return sum;
    }
};

}  // namespace

TEST_F(StoreBudgets, DatagramSizedRequestsAreHeldToTheByteBudgetsAndAnsweredEvenOnceTheirRecordsGaveWay) {
    set_log_level(0);
    const int count = 400;  // some 11 MB of text, past both budgets
    flood(0, count);
    std::string every_one = "200";
    for (int n = 1; n < count; n++) every_one += " 200";
    EXPECT_EQ(answers(), every_one) << "every request answered";
    EXPECT_LT(agent().received_packets.size(), count);
    EXPECT_LT(agent().pending_packets.size(), count);
    EXPECT_GT(received_bytes(), max_received_bytes / 2);
    EXPECT_LE(received_bytes(), max_received_bytes);
    EXPECT_GT(pending_bytes(), max_pending_bytes / 2);
    EXPECT_LE(pending_bytes(), max_pending_bytes);
    EXPECT_LE(agent().received_budget().bytes(), max_received_bytes);
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes);

    // The newest is a repetition: its kept answer again, nothing new kept.
    const size_t received = agent().received_packets.size();
    deliver(large_options(count - 1), stranger);
    ASSERT_EQ(sip_sent.size(), 1u);
    const std::string repeated = sip_sent.front().text;
    EXPECT_EQ(answers(), "200");
    EXPECT_EQ(agent().received_packets.size(), received);
    EXPECT_NE(repeated.find(sip_header(large_options(count - 1), "Via")), std::string::npos);

    // The oldest gave way: it is a new request, answered as the first time.
    deliver(large_options(0), stranger);
    EXPECT_EQ(answers(), "200");
    ASSERT_FALSE(agent().received_packets.empty());
    EXPECT_EQ(to_std(agent().received_packets.back().mark.call_id()), sip_header(large_options(0), "Call-ID"));
}

// A call the user placed keeps its INVITE's record through a flood, also
// when the flood comes in the dialog of a ringing call that the stranger made
// himself: a ringing call shields nothing, so the stranger cannot make his
// own records outlast the user's.
TEST_F(StoreBudgets, APlacedCallKeepsItsInviteThroughAFloodInAStrangersRingingCall) {
    set_log_level(0);
    const std::string invite = place_call();
    ASSERT_FALSE(invite.empty());
    const str placed(sip_header(invite, "Call-ID").c_str());
    sip_sent.clear();

    // The stranger rings the phone, then sends large requests in that call.
    const std::string ringing = "ring@stranger";
    deliver(peer_request("INVITE", ringing, 5, "Contact: <sip:eve@192.0.2.8>\r\n", "", "z9hG4bK-ring"), stranger);
    ASSERT_EQ(agent().connections.size(), 2);
    const str name = agent().connections.begin()->name;
    agent().command(str("ACKS"), name, name, str(), str(), str(), str());
    take();
    std::string tag;
    for (const datagram& d : sip_sent)
        if (d.text.compare(0, 11, "SIP/2.0 180") == 0) {
            const std::string to = sip_header(d.text, "To");
            tag = to.substr(to.find("tag=") + 4);
        }
    ASSERT_FALSE(tag.empty()) << "the stranger's call rings";
    sip_sent.clear();
    for (int n = 0; n < 300; n++) {
        // Branches of 28,000 characters: the answers echo them, and the
        // 256 records one Call-ID may hold are past the budget.
        const std::string branch = "z9hG4bK-" + std::to_string(n) + "-" + std::string(28000, 'B');
        deliver(peer_request("INFO", ringing, 10 + n, "", tag, branch), stranger);
    }
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes);
    EXPECT_FALSE(agent().pending_with_call(placed).empty()) << "the placed call's INVITE gave way";
}

// A ringing call's records give way like any other's; a repeat of its INVITE
// then makes no second call. Once the user answers, the call's records stay.
TEST_F(StoreBudgets, ARingingCallsRecordsGiveWayAndNoSecondCallComesOfIt) {
    set_log_level(0);
    deliver(peer_request("INVITE", "real@call", 5, "Contact: <sip:bob@192.0.2.9>\r\n", "", "z9hG4bK-real"), caller);
    ASSERT_FALSE(agent().connections.empty());
    const str name = agent().connections.begin()->name;
    agent().command(str("ACKS"), name, name, str(), str(), str(), str());
    take();
    EXPECT_NE(answers().find("180"), std::string::npos);
    ASSERT_FALSE(agent().pending_with_call(str("real@call")).empty());

    flood(0, 400);
    EXPECT_LT(agent().pending_packets.size(), 400) << "the flood was bounded";
    EXPECT_TRUE(agent().pending_with_call(str("real@call")).empty());
    deliver(peer_request("INVITE", "real@call", 5, "Contact: <sip:bob@192.0.2.9>\r\n", "", "z9hG4bK-real"), caller);
    EXPECT_EQ(agent().connections.size(), 1);
}

// A ringing call's records are a stranger's; once the user answered, a full
// list that looks at them finds them of the user's call, and they join its
// records, which outlive a stranger's flood. The list looks at a bounded
// number of them for each record that gives way: past
// max_records_passed_over of them, the oldest goes whatever its call.
TEST_F(StoreBudgets, AnAnsweredCallsRecordsFromItsRingingJoinItsRecordsInABoundedWalk) {
    set_log_level(0);
    const std::string offer =
        "v=0\r\no=bob 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    const struct {
        int infos;  // requests of the caller in the ringing call, each answered
        int lost;   // of the call's records, those that give way to the flood
    } rows[] = {{10, 0}, {max_records_passed_over + 30, 1}};
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.infos) + " requests while ringing");
        const std::string call_id = "answered" + std::to_string(n) + "@caller";
        std::string invite = peer_request("INVITE", call_id, 5,
                                          "Contact: <sip:bob@192.0.2.9>\r\nContent-Type: application/sdp\r\n", "",
                                          "z9hG4bK-answered" + std::to_string(n));
        invite.replace(invite.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(offer.size()));
        deliver(invite + offer, caller);
        ASSERT_FALSE(agent().connections.empty());
        const str name = agent().connections.begin()->name;
        agent().command(str("ACKS"), name, name, str(), str(), str(), str());
        take();
        std::string to;
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 11, "SIP/2.0 180") == 0) to = sip_header(d.text, "To");
        ASSERT_NE(to.find("tag="), std::string::npos) << "the call rings";
        const std::string tag = to.substr(to.find("tag=") + 4);
        for (int i = 0; i < r.infos; i++)
            deliver(peer_request("INFO", call_id, 10 + i, "", tag, "z9hG4bK-info" + std::to_string(i)), caller);
        agent().command(str("ACCEPT"), name, str(), str(), str(), str(), str());
        take();
        ASSERT_TRUE(agent().of_users_call(str(call_id.c_str())));
        const size_t kept = agent().pending_with_call(str(call_id.c_str())).size();
        ASSERT_GE(kept, static_cast<size_t>(r.infos + 1)) << "the answers to the requests and the 200";
        flood(1000 * (n + 1), 400);
        EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes);
        EXPECT_EQ(agent().pending_with_call(str(call_id.c_str())).size(), kept - r.lost);
        n++;
    }
}

namespace {

// The phone's own requests and what answers them against a stranger's
// flood: each row sends `own` requests of its own of `body` bytes (to a
// host that does not answer, so they wait), then the stranger's flood.
class OwnRecords : public StoreBudgets {
protected:
    // The phone sends request n of its own: an OPTIONS with a body of that
    // many bytes.
    std::string send_own(int n, size_t body) {
        const std::string call_id = "own-" + std::to_string(n) + "@phone";
        const std::string text = "OPTIONS sip:keepalive@192.0.2.50 SIP/2.0\r\nFrom: <sip:alice@10.0.0.2>;tag=o" +
                                 std::to_string(n) + "\r\nTo: <sip:keepalive@192.0.2.50>\r\nCall-ID: " + call_id +
                                 "\r\nCSeq: 1 OPTIONS\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
        EXPECT_TRUE(sip_send_test_request(agent(), str(text.c_str())));
        take();
        return call_id;
    }
    int own_kept(int count) {
        int kept = 0;
        for (int n = 0; n < count; n++)
            kept += agent().pending_with_call(str(("own-" + std::to_string(n) + "@phone").c_str())).empty() ? 0 : 1;
        return kept;
    }
    static bool logged(const std::string& text) {
        for (int n = 0;; n++) {
            const std::string line = to_std(log_buffer_line(n));
            if (line.empty()) return false;
            if (line.find(text) != std::string::npos) return true;
        }
    }
};

}  // namespace

// The REGISTER waits for a registrar that answers late while a stranger's
// answers fill the list many times: its record stays, so the 401 that comes
// after the flood draws the REGISTER with credentials, and the 401's own
// record outlives the next flood, so a repetition of it draws nothing more.
TEST_F(OwnRecords, ARegisterAndItsChallengeOutliveAFloodOfAStrangersLargeRequests) {
    set_log_level(0);
    set_indexed(setting_id::user_pass, 1, "secret");
    const std::string reg = send_register_line();
    ASSERT_FALSE(reg.empty());
    flood(0, 400);
    sip_sent.clear();
    const std::string challenge =
        answer_to(reg, 401, "r1", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"\r\n");
    deliver(challenge, "10.0.0.2");
    std::string with_credentials;
    for (const datagram& d : sip_sent)
        if (d.text.compare(0, 9, "REGISTER ") == 0) with_credentials = d.text;
    ASSERT_FALSE(with_credentials.empty()) << "the challenge found no REGISTER";
    EXPECT_FALSE(sip_header(with_credentials, "Authorization").empty());

    flood(400, 400);
    sip_sent.clear();
    deliver(challenge, "10.0.0.2");
    EXPECT_EQ(sip_sent.size(), 0u) << "the repeated 401 was taken as new: " << sip_sent.front().text;
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes + 64 * 1024);
}

// Records of the phone's own sit at the old end of the list: the stranger's
// give way all the same, however many of the phone's come first, and the
// phone's stay.
TEST_F(OwnRecords, AStrangersRecordsGiveWayWhateverNumberOfThePhonesOwnComeFirst) {
    set_log_level(0);
    const int own = 200;
    for (int n = 0; n < own; n++) send_own(n, 0);
    flood(0, 400);
    EXPECT_EQ(own_kept(own), own);
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes + 64 * 1024);
    EXPECT_LT(agent().pending_packets.size(), own + 400);
}

// When the phone's own records fill the budget themselves, the oldest of
// them gives way with a log line; a stranger's record never makes one go.
TEST_F(OwnRecords, OwnRecordsThatFillTheBudgetThemselvesGiveWayWithALogLineNeverToAStranger) {
    set_log_level(1);
    const int own = 300;  // 300 requests of 10 kB, each charged some 30 kB
    for (int n = 0; n < own; n++) send_own(n, 10000);
    EXPECT_TRUE(logged("The phone's own pending packets fill their bound, dropping the oldest"));
    const int kept = own_kept(own);
    EXPECT_LT(kept, own);
    EXPECT_GT(kept, 100);
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes);
    sip_sent.clear();
    flood(0, 50);
    EXPECT_EQ(own_kept(own), kept) << "a stranger's request pushed out one of the phone's own";
    EXPECT_EQ(answers().substr(0, 3), "200");
}

// The other party of a call the user placed drives how many answers the
// phone keeps in that call: its requests there, each as large as a datagram
// allows, fill the list many times, and the REGISTER that waits for a late
// registrar still keeps its record, so the 401 draws the REGISTER with
// credentials.
TEST_F(OwnRecords, ThePartyOfAPlacedCallFloodingItPushesOutNoneOfThePhonesOwn) {
    set_log_level(0);
    set_indexed(setting_id::user_pass, 1, "secret");
    const std::string reg = send_register_line();
    ASSERT_FALSE(reg.empty());
    const std::string invite = place_call();
    ASSERT_FALSE(invite.empty());
    const std::string placed = sip_header(invite, "Call-ID");
    ASSERT_TRUE(agent().of_users_call(str(placed.c_str())));
    for (int n = 0; n < 300; n++) {
        const std::string branch = "z9hG4bK-" + std::to_string(n) + "-" + std::string(28000, 'C');
        deliver(peer_request("INFO", placed, 10 + n, "", "", branch), caller);
    }
    EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes + 64 * 1024);
    sip_sent.clear();
    deliver(answer_to(reg, 401, "r1", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"\r\n"), "10.0.0.2");
    std::string with_credentials;
    for (const datagram& d : sip_sent)
        if (d.text.compare(0, 9, "REGISTER ") == 0) with_credentials = d.text;
    EXPECT_FALSE(with_credentials.empty()) << "the call's answers pushed out the REGISTER";
}

// However fast a stranger's flood pushes records out, the lines about it
// come at most once a second, each with the count of those it stood for.
TEST_F(StoreBudgets, AFloodOfPushOutsWritesALineASecondWithTheCount) {
    set_log_level(3);
    log_buffer_clear();
    const int count = 400;  // over 4 s of the test clock
    for (int n = 0; n < count; n++) {
        deliver(large_options(n), stranger);
        advance(10);
    }
    const int pushed_out = count - agent().pending_packets.size();
    ASSERT_GT(pushed_out, 100);
    int lines = 0;
    int counted = 0;
    for (int i = 0;; i++) {
        const std::string line = to_std(log_buffer_line(i));
        if (line.empty()) break;
        if (line.find("Pending packets at their bound, dropping one") == std::string::npos) continue;
        lines++;
        const size_t more = line.find("(and ");
        if (more != std::string::npos) counted += std::stoi(line.substr(more + 5));
    }
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 5) << "one line a second";
    EXPECT_GT(counted, 0) << "the lines carry the count of those held back";
    EXPECT_LE(lines + counted, pushed_out);
    EXPECT_GE(lines + counted, pushed_out - 100) << "at most a second's push-outs wait for the next line";
    EXPECT_LE(test_support::log_lines_with("Received packets at their bound, forgetting one"), 5);
}

// At the default log level a stranger's messages, 400 of a kind at 500 a
// second, write a handful of lines between them, never one a message: the
// log keeps 200 lines and each is also a syslog datagram, so one line per
// packet would push out every earlier line.
TEST_F(StoreBudgets, AStrangersMessagesWriteAHandfulOfLogLinesNotOneEach) {
    const std::string contact = "Contact: <sip:bob@192.0.2.8>\r\n";
    const auto request = [&](const char* method, const std::string& extra = "", const std::string& to_tag = "") {
        return [=](const std::string& id) {
            return peer_request(method, id, 1, contact + extra, to_tag, "z9hG4bK-" + id);
        };
    };
    const auto answer = [&](int status, const std::string& extra) {
        return [=](const std::string& id) {
            return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-r" +
                   id + "\r\nFrom: <sip:alice@10.0.0.2>;tag=a" + id + "\r\nTo: <sip:bob@example.test>;tag=b" + id +
                   "\r\nCall-ID: " + id + "\r\nCSeq: 1 INVITE\r\n" + contact + extra + "Content-Length: 0\r\n\r\n";
        };
    };
    const struct {
        const char* kind;
        std::function<std::string(const std::string&)> make;  // from a Call-ID
    } rows[] = {
        {"re-INVITE naming no dialog", request("INVITE", "", "nosuch")},
        {"REFER outside any dialog", request("REFER", "Refer-To: <sip:1@192.0.2.20>\r\n")},
        {"OPTIONS", request("OPTIONS")},
        {"BYE naming no dialog", request("BYE", "", "nosuch")},
        {"CANCEL matching nothing", request("CANCEL")},
        {"ACK matching nothing", request("ACK", "", "nosuch")},
        {"NOTIFY of no subscription", request("NOTIFY", "Event: dialog\r\nSubscription-State: active\r\n", "nosuch")},
        {"MESSAGE", request("MESSAGE")},
        {"200 answering nothing", answer(200, "")},
        {"reliable 183 answering nothing", answer(183, "Require: 100rel\r\nRSeq: 1\r\n")},
    };
    set_log_level(5);
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.kind);
        advance(2000);  // the throttles' seconds of the row before end
        log_buffer_clear();
        for (int i = 0; i < 400; i++) {
            deliver(r.make("log" + std::to_string(n++) + "@stranger"), stranger);
            advance(2);
        }
        advance(2000);
        int lines = 0;
        std::string first;
        for (;; lines++) {
            const std::string line = to_std(log_buffer_line(lines));
            if (line.empty()) break;
            if (first.empty()) first = line;
        }
        EXPECT_LE(lines, 8) << "first line: " << first;
    }
    set_log_level(0);
}

namespace {

// Records filed straight into the pending list under one Call-ID, each of
// an owner: 'S' a stranger's, 'U' a user's call's, 'P' the phone's own.
class CallIdBound : public agent_fixture {
protected:
    int add(const std::string& call_id, char owner) {
        pending_packet record;
        record.id = next_id++;
        record.owner = owner == 'S'   ? record_owner::stranger
                       : owner == 'U' ? record_owner::users_call
                                      : record_owner::phone;
        agent().add_pending(std::move(record), str(call_id.c_str()));
        return next_id - 1;
    }
    // Files "S1 P254 S1" (owner and count, oldest first); returns the ids.
    std::vector<int> file(const std::string& call_id, const std::string& held) {
        std::vector<int> ids;
        for (size_t at = 0; at < held.size();) {
            size_t end = held.find(' ', at);
            if (end == std::string::npos) end = held.size();
            const int count = std::stoi(held.substr(at + 1, end - at - 1));
            for (int i = 0; i < count; i++) ids.push_back(add(call_id, held[at]));
            at = end + 1;
        }
        return ids;
    }
    std::vector<int> ids_of(const std::string& call_id) {
        std::vector<int> ids;
        for (const pending_packet* p : agent().pending_with_call(str(call_id.c_str()))) ids.push_back(p->id);
        return ids;
    }
    int next_id = 3000000;
};

}  // namespace

// Past the bound of one Call-ID, its oldest record of the lowest owner gives
// way, and only to a newcomer that stands as high: when only higher ones are
// left, the newcomer is kept past the bound, and the next one that asks
// pushes it out first.
TEST_F(CallIdBound, TheOldestOfTheLowestOwnerGivesWayNeverOneOfAHigher) {
    static_assert(max_pending_per_call == 256, "the rows fill the bound of 256");
    const struct {
        const char* held;  // oldest first
        char newcomer;
        std::vector<int> gone;  // the indexes in `held` of the records that give way
    } rows[] = {
        {"S1 P254 S1", 'S', {0}},
        {"S1 P254 S1", 'U', {0}},
        {"S1 P254 S1", 'P', {0}},
        {"U128 S128", 'U', {128}},
        {"U1 P254 U1", 'S', {}},
        {"U1 P254 U1", 'U', {0}},
        {"U1 P254 U1", 'P', {0}},
        {"P1 U1 P254", 'U', {1}},
        {"P256", 'S', {}},
        {"P256", 'U', {}},
        {"P256", 'P', {0}},
        {"S256", 'S', {0}},
        // Kept past the bound before: the next one that stands as high
        // pushes it out, and the Call-ID goes back within the bound when
        // what is left may give way.
        {"P256 S1", 'S', {256}},
        {"P256 S1", 'U', {256}},
        {"P256 U1", 'S', {}},
        {"P256 U1", 'P', {0, 256}},
        {"P256 U1 S1", 'S', {257}},
    };
    int n = 0;
    for (const auto& r : rows) {
        const std::string call_id = "bound-" + std::to_string(n++) + "@test";
        SCOPED_TRACE(std::string(r.held) + " <- " + r.newcomer);
        std::vector<int> expected = file(call_id, r.held);
        ASSERT_EQ(ids_of(call_id), expected) << "filing pushed out none";
        for (auto gone = r.gone.rbegin(); gone != r.gone.rend(); ++gone) expected.erase(expected.begin() + *gone);
        expected.push_back(add(call_id, r.newcomer));
        EXPECT_EQ(ids_of(call_id), expected);
        for (const int id : ids_of(call_id)) agent().pending_packet_remove(id);
    }
}

namespace {

// What the other party of a call makes the phone send ranks with that call's
// records, below the phone's own: a PRACK per reliable answer, the ACK and
// BYE of each dialog a 2xx forks, the reports of a transfer it asked for and
// the INVITEs of the calls its REFERs place. Each test makes the phone send
// 300 such requests of some 28 kB while the REGISTER waits for a late
// registrar; the 401 still finds the REGISTER and draws it with credentials.
class DrawnByPeer : public OwnRecords {
protected:
    enum kind { reliable_answers, answers_2xx, transfer_reports, referred_calls };

    static std::string large_tag(int n) { return std::to_string(n) + "-" + std::string(28000, 'T'); }

    // Whether the 401 that comes after the flood draws the REGISTER with
    // credentials.
    bool register_outlives(kind flood) {
        set_log_level(0);
        set_indexed(setting_id::user_pass, 1, "secret");
        const std::string reg = send_register_line();
        const std::string invite = place_call();
        if (reg.empty() || invite.empty()) return false;
        const std::string contact = "Contact: <sip:bob@192.0.2.9>\r\n";
        if (flood == transfer_reports) deliver(answer_to(invite, 200, "b1", contact), caller);
        for (int n = 0; n < 300; n++) {
            if (flood == reliable_answers)
                deliver(answer_to(invite, n % 2 ? 180 : 183, large_tag(0),
                                  "Require: 100rel\r\nRSeq: " + std::to_string(n + 1) + "\r\n" + contact),
                        caller);
            else if (flood == answers_2xx)
                deliver(answer_to(invite, 200, large_tag(n), contact), caller);
            else if (flood == transfer_reports)
                agent().sip::command(str("TRANSFER_RESPONSE"), str("c1"), to_str("SIP/2.0 180 " + large_tag(n) + "\r\n"),
                                     str("active;expires=60"), str(), str(), str());
            else
                agent().sip::command(str("DIAL"), to_str("r" + std::to_string(n)),
                                     to_str("sip:" + large_tag(n) + "@192.0.2.10"), str("10004:10004"),
                                     str("<sip:bob@example.test>"), str(), str());
            take();
        }
        EXPECT_LE(agent().pending_budget().bytes(), max_pending_bytes + 64 * 1024);
        for (const datagram& d : sip_sent) pracks += d.text.compare(0, 6, "PRACK ") == 0;
        sip_sent.clear();
        deliver(answer_to(reg, 401, "r1", "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"\r\n"), "10.0.0.2");
        for (const datagram& d : sip_sent)
            if (d.text.compare(0, 9, "REGISTER ") == 0) return !sip_header(d.text, "Authorization").empty();
        return false;
    }
    int pracks = 0;  // PRACKs the flood drew
};

}  // namespace

// One early dialog whose far end sends reliable answers in order (RSeq 1,
// 2, 3...), each with a To tag of some 28 kB: every one draws its PRACK.
TEST_F(DrawnByPeer, PracksForReliableAnswersOfOneDialogPushOutNoneOfThePhonesOwn) {
    EXPECT_TRUE(register_outlives(reliable_answers));
    EXPECT_EQ(pracks, 300) << "one PRACK for each reliable answer";
}

TEST_F(DrawnByPeer, AcksAndByesOf2xxWithNewToTagsPushOutNoneOfThePhonesOwn) {
    EXPECT_TRUE(register_outlives(answers_2xx));
}

TEST_F(DrawnByPeer, ReportsOfATransferPushOutNoneOfThePhonesOwn) {
    EXPECT_TRUE(register_outlives(transfer_reports));
}

TEST_F(DrawnByPeer, CallsThatRefersAskedForPushOutNoneOfThePhonesOwn) {
    EXPECT_TRUE(register_outlives(referred_calls));
}
