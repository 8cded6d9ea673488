// The keypad service sequences: only the exact key sequences complete, also
// after stray keys and false starts.
#include <string>

#include "gtest/gtest.h"
#include "lid/core/service_sequence.h"

namespace {

// What the matcher reports for the last key of the typed keys, and that no
// earlier key completed anything.
service_request type(service_sequence_matcher& matcher, const std::string& keys) {
    service_request last = service_request::none;
    for (size_t i = 0; i < keys.size(); i++) {
        last = matcher.feed(keys[i]);
        if (i + 1 < keys.size()) { EXPECT_EQ(last, service_request::none) << keys << " at " << i; }
    }
    return last;
}

TEST(StartupServiceSequence, CompletesOnlyTheExactSequences) {
    const struct {
        const char* keys;
        service_request result;
    } cases[] = {
        {"*#*73#", service_request::restart},
        {"*#*78#", service_request::quit},
        {"12*#*73#", service_request::restart},
        {"*#*#*73#", service_request::restart},  // a false start runs into the sequence
        {"*#**#*78#", service_request::quit},
        {"*#*7*#*73#", service_request::restart},
        {"*#*73", service_request::none},
        {"*#*74#", service_request::none},
        {"*#*7g3#", service_request::none},  // any other key breaks it
        {"#*73#", service_request::none},
    };
    for (const auto& c : cases) {
        service_sequence_matcher matcher;
        EXPECT_EQ(type(matcher, c.keys), c.result) << c.keys;
    }
}

TEST(StartupServiceSequence, StartsAfreshAfterACompletedSequence) {
    service_sequence_matcher matcher;
    EXPECT_EQ(type(matcher, "*#*73#"), service_request::restart);
    // The "#" that ended it does not begin anything.
    EXPECT_EQ(type(matcher, "*73#"), service_request::none);
    EXPECT_EQ(type(matcher, "*#*78#"), service_request::quit);
    EXPECT_EQ(type(matcher, "*#*7"), service_request::none);
    matcher.reset();
    EXPECT_EQ(type(matcher, "8#"), service_request::none);
}

}  // namespace
