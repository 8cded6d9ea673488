// The table of settings requests that wait for the daemon's answer: an
// answer matched by its CSeq alone, the hand-over of a refused change's
// former value to a later change of the same setting, and the bounds on
// waiting (count, bytes, time).
#include <string>

#include "app/app_fixture.h"
#include "app/settings_answers.h"

namespace {

using test_support::log_lines_with;

settings_request request(int cseq, settings_request_kind kind, const char* name, const char* value = "",
                         const char* former = "") {
    settings_request r;
    r.cseq = cseq;
    r.kind = kind;
    r.name = str(name);
    r.value = str(value);
    r.former = str(former);
    return r;
}

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

class SettingsAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        log_buffer_clear();
        set_log_level(9);
    }
    void TearDown() override { set_log_level(0); }

    settings_answers table;
};

TEST_F(SettingsAnswers, AnAnswerIsMatchedByItsCSeqOnceAndOnlyByIt) {
    table.file(request(5, settings_request_kind::store, "phone_name", "hall", "desk"), 0);
    table.file(request(6, settings_request_kind::store, "user_realname2", "Bob", ""), 0);
    table.file(request(7, settings_request_kind::remove, "sip_moh_server"), 0);
    table.file(request(8, settings_request_kind::reset, ""), 0);
    struct row {
        const char* cseq;
        const char* status_line;
        bool matched;
        const char* name;
        int status;
        bool refused;
    } rows[] = {
        {"6", "LPCP/1.1 507 Settings full", true, "user_realname2", 507, true},
        {"6", "LPCP/1.1 200 Ok", false, "", 0, false},  // answered already
        {"99", "LPCP/1.1 413 Value too long", false, "", 0, false},  // never sent
        {"", "LPCP/1.1 413 Value too long", false, "", 0, false},
        {"5x", "LPCP/1.1 413 Value too long", false, "", 0, false},
        {"99999999999999999999", "LPCP/1.1 413 Value too long", false, "", 0, false},
        {"5", "LPCP/1.1 200 Ok", true, "phone_name", 200, false},
        {"7", "LPCP/1.1 503 Flash not written", true, "sip_moh_server", 503, true},
        {"8", "LPCP/1.1 204 Done", true, "", 204, false},  // any 2xx kept it
    };
    for (const row& r : rows) {
        const settings_answer a = table.take(str(r.cseq), str(r.status_line), 10);
        EXPECT_EQ(a.matched, r.matched) << r.cseq << " " << r.status_line;
        EXPECT_EQ(a.refused(), r.refused) << r.cseq;
        if (!r.matched) continue;
        EXPECT_EQ(text(a.request.name), r.name);
        EXPECT_EQ(a.status, r.status);
    }
    EXPECT_EQ(table.waiting(), 0);
}

TEST_F(SettingsAnswers, ARefusedChangeHandsItsFormerValueToTheNextChangeOfTheSetting) {
    table.file(request(1, settings_request_kind::store, "phone_name", "b", "a"), 0);
    table.file(request(2, settings_request_kind::store, "user_realname1", "x", "w"), 0);
    table.file(request(3, settings_request_kind::store, "phone_name", "c", "b"), 0);
    table.file(request(4, settings_request_kind::store, "phone_name", "d", "c"), 0);

    const settings_answer first = table.take(str("1"), str("LPCP/1.1 507 Settings full"), 0);
    EXPECT_TRUE(first.refused());
    EXPECT_TRUE(first.superseded) << "the change of CSeq 3 decides what the phone holds";
    // CSeq 3 now puts back "a", the value the daemon still keeps.
    const settings_answer second = table.take(str("3"), str("LPCP/1.1 413 Value too long"), 0);
    EXPECT_TRUE(second.superseded);
    EXPECT_EQ(text(second.request.former), "a");
    const settings_answer last = table.take(str("4"), str("LPCP/1.1 413 Value too long"), 0);
    EXPECT_FALSE(last.superseded);
    EXPECT_EQ(text(last.request.former), "a");

    // An accepted change hands nothing on; another setting is not touched.
    const settings_answer other = table.take(str("2"), str("LPCP/1.1 200 Ok"), 0);
    EXPECT_EQ(text(other.request.former), "w");
    EXPECT_FALSE(other.superseded);
}

TEST_F(SettingsAnswers, TheOldestRequestIsGivenUpAtTheBoundsAndAfterTheWait) {
    // Count: one more than the bound pushes out the first.
    for (int cseq = 1; cseq <= settings_answers::max_pending + 1; cseq++)
        table.file(request(cseq, settings_request_kind::store, "tn_1", "x"), 0);
    EXPECT_EQ(table.waiting(), settings_answers::max_pending);
    EXPECT_FALSE(table.take(str("1"), str("LPCP/1.1 507 Settings full"), 0).matched);
    EXPECT_TRUE(table.take(str("2"), str("LPCP/1.1 507 Settings full"), 0).matched);
    EXPECT_EQ(log_lines_with("SETTINGS STORE tn_1 (CSeq 1) is no longer awaited"), 1);

    // Time: a daemon that never answers; the table empties as time goes on.
    EXPECT_EQ(table.waiting_between(3, 10), 8);
    table.expire(settings_answers::max_wait_ms - 1);
    EXPECT_EQ(table.waiting(), settings_answers::max_pending - 1);
    table.expire(settings_answers::max_wait_ms);
    EXPECT_EQ(table.waiting(), 0);
    EXPECT_EQ(table.waiting_between(3, 10), 0);
    EXPECT_GE(log_lines_with("had no answer from the daemon in time"), 1);

    // Bytes: values as large as a form may send push out the older ones.
    const std::string large(600 * 1024, 'v');
    for (int cseq = 1; cseq <= 5; cseq++)
        table.file(request(cseq, settings_request_kind::store, "tn_2", large.c_str()), 20000);
    EXPECT_EQ(table.waiting(), 3);
    EXPECT_EQ(table.waiting_between(1, 2), 0);
    EXPECT_EQ(table.waiting_between(3, 5), 3);
}

}  // namespace
