// The index that tells which pending message an ICMP report's quote stands
// for, against a plain model: messages from arbitrary bytes are filed, moved
// and taken out as the user agent does, then a quote cut from one of them
// (or changed) is looked up. The index's answer must be the model's: no
// message when none filed at that destination starts as the quote does up to
// where it stands for one, that message when it is the only one, none
// ("shared") when several are, and "short" when the quote does not reach
// that far (or ends within a request's branch that no filed message ends
// with). So a report fails at most one message whatever the messages
// held, and the lookup reads none of them.
//
// Input: sections separated by a line "--". Each but the last is a message:
// its first byte picks the destination (bit 0), whether it is resent by
// itself (bit 1), whether it was answered (bit 2), whether its text follows
// the previous message's (bit 3: many messages with one start), and whether
// it is taken out again (bit 4) or sent again with one byte changed (bit 5);
// the rest is its text. The last section picks the message quoted (byte 0),
// the quote's length (bytes 1 and 2, from the message's start), the
// destination asked about (byte 3, bit 0), and a byte to flip (byte 4, none
// when 0xFF or missing).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/debug_log.h"
#include "fuzz/fuzz_check.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/quote_index.h"

namespace {

const char* const hosts[2] = {"192.0.2.1", "192.0.2.2"};

std::vector<std::string> sections(const std::string& input) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t end = input.find("\n--\n", at);
        if (end == std::string::npos) {
            out.push_back(input.substr(at));
            return out;
        }
        out.push_back(input.substr(at, end - at));
        at = end + 4;
    }
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The part of the text that stands for its message, in the case-blind form
// the index compares; empty when none does.
std::string standing_part(const std::string& text) {
    const int length = standing_length(str(text.data(), static_cast<int>(text.size())));
    return length <= 0 ? std::string() : lower(text.substr(0, static_cast<size_t>(length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    set_log_level(0);
    const std::vector<std::string> parts = sections(std::string(reinterpret_cast<const char*>(data), size));
    if (parts.size() < 2 || parts.size() > 400) return 0;

    quote_index index;
    std::vector<std::unique_ptr<pending_packet>> records;
    std::vector<std::string> texts;
    std::vector<bool> kept;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        const std::string& part = parts[i];
        if (part.empty()) continue;
        const unsigned char flags = static_cast<unsigned char>(part[0]);
        std::string text = part.substr(1);
        if ((flags & 8) && !texts.empty()) text = texts.back() + text;
        auto record = std::make_unique<pending_packet>();
        record->id = static_cast<int>(i) + 1;
        record->transport = str("udp");
        record->host = str(hosts[flags & 1]);
        record->port = 5060;
        record->retransmit = (flags & 2) ? 1 : 0;
        record->answered = (flags & 4) ? 1 : 0;
        record->last_text = str(text.data(), static_cast<int>(text.size()));
        index.enter(*record);
        bool filed = record->quote_filed;
        check(filed == (record->retransmit && !record->answered && !standing_part(text).empty()));
        if ((flags & 32) && !text.empty()) {
            // Sent again with its text changed: filed under the new start only.
            text[text.size() / 2] ^= 1;
            record->last_text = str(text.data(), static_cast<int>(text.size()));
            index.enter(*record);
        }
        if (flags & 16) {
            index.leave(*record);
            check(!record->quote_filed);
        }
        kept.push_back(record->quote_filed);
        texts.push_back(text);
        records.push_back(std::move(record));
    }
    if (records.empty()) return 0;

    const std::string& last = parts.back();
    const auto byte = [&](size_t i) { return i < last.size() ? static_cast<unsigned char>(last[i]) : 0; };
    const size_t quoted = byte(0) % records.size();
    const size_t length = static_cast<size_t>(byte(1)) << 8 | byte(2);
    std::string quote = texts[quoted].substr(0, length);
    const char* host = hosts[byte(3) & 1];
    if (last.size() > 4 && byte(4) != 0xFF && !quote.empty()) quote[byte(4) % quote.size()] ^= 1;

    const str quote_text(quote.data(), static_cast<int>(quote.size()));
    const quote_finding found = index.find(str(host), 5060, quote_text);
    // A quote whose top Via branch runs to its end stands for a message
    // whose branch ends there, and for no more than the headers otherwise.
    bool open = false;
    const int standing = standing_length(quote_text, open);
    if (standing <= 0) {
        check(found.what == quote_finding::kind::short_of_it);
        return 0;
    }
    const std::string wanted = lower(quote.substr(0, static_cast<size_t>(standing)));
    int matches = 0;
    int match = 0;
    for (size_t i = 0; i < records.size(); i++) {
        if (!kept[i] || records[i]->host != host) continue;
        if (standing_part(texts[i]) != wanted) continue;
        matches++;
        match = records[i]->id;
    }
    if (matches == 0) check(found.what == (open ? quote_finding::kind::short_of_it : quote_finding::kind::none));
    if (matches == 1) check(found.what == quote_finding::kind::one && found.id == match);
    if (matches > 1) check(found.what == quote_finding::kind::shared);
    return 0;
}
