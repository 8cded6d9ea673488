// The dial-plan and NAPTR regular-expression engine, its bounds, and the ENUM
// number helpers.
#include <gtest/gtest.h>

#include <string>

#include "foundation/debug_log.h"
#include "foundation/enum_domain.h"
#include "foundation/regex.h"

namespace {

std::string text(const str& s) { return s.is_empty() ? std::string() : std::string(s.data(), s.length()); }

str make(const std::string& s) { return str(s.data(), static_cast<int>(s.size())); }

std::string substitute(const std::string& subject, const std::string& rule, const std::string& domain = "pbx") {
    return text(regex_substitute(make(subject), make(rule), make(domain)));
}

std::string search(const std::string& subject, const std::string& pattern, int ignore_case = 0) {
    return text(regex_search(make(subject), make(pattern), ignore_case));
}

// Log lines are collected at every level while a test runs.
class RegexLog : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level = log_level();
        set_log_level(9);
        log_buffer_clear();
    }
    void TearDown() override { set_log_level(saved_level); }

    bool logged(const std::string& part) const {
        for (int i = 0; !log_buffer_line(i).is_empty(); i++)
            if (text(log_buffer_line(i)).find(part) != std::string::npos) return true;
        return false;
    }
    int saved_level = 0;
};

struct rule_case {
    const char* subject;
    const char* rule;
    const char* expected;
};

TEST(RegexSubstitute, DialPlanAndNaptrRules) {
    const rule_case cases[] = {
        // The built-in dial plan rule, with its trailing blank as flags.
        {"0049301234", "|^00([0-9]*)$|sip:+\\1@\\d;phone=yes| ", "sip:+49301234@pbx;phone=yes"},
        {"49301234", "|^00([0-9]*)$|sip:+\\1@\\d;phone=yes| ", ""},
        {"1234", "!^(.*)$!sip:\\1@\\d!", "sip:1234@pbx"},
        {"", "!^(.*)$!sip:\\1@\\d!", ""},
        // NAPTR rules applied to a printed target URI.
        {"sip:alice@example.test", "!^.*$!sip:info@example.test!", "sip:info@example.test"},
        {"", "!^.*$!sip:info@example.test!", ""},
        {"sip:bob@example.test", "!^sip:([^@]*)@example\\.test$!sip:\\1@gw.example.test!", "sip:bob@gw.example.test"},
        {"sip:bob@exampleXtest", "!^sip:([^@]*)@example\\.test$!sip:\\1@gw.example.test!", ""},
        // The match and the unmatched parts of the subject are not copied.
        {"xx123yy", "!12!<\\d>!", "<pbx>"},
        // Literal letters ignore case always, classes only with the flag.
        {"ABC", "!^abc$!x!", "x"},
        {"B", "![a-c]!x!", ""},
        {"B", "![a-c]!x!i", "x"},
        {"B", "![a-c]!x!xyzi", "x"},
        // Group numbers and back-references.
        {"alice@pbx", "!^([^@]*)@(.*)$!\\2/\\1!", "pbx/alice"},
        {"alice@pbx", "!^(.*)@(.*)$!\\1!", ""},  // the first group eats the '@'
        {"0123456789", "!^(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)$!\\9\\1\\5!", "804"},
        {"0049301", "!^(00|\\+)([1-9][0-9]*)$!+\\2!", "+49301"},
        {"+49301", "!^(00|\\+)([1-9][0-9]*)$!+\\2!", "+49301"},
        {"0049301", "!^((0)(0))(.*)$!\\1-\\2-\\3-\\4!", "00-0-0-49301"},
        // A group met in the trial of a repetition keeps its number, so the
        // same group fills a second slot when the sequence goes on.
        {"aab", "!^a*(b)$!\\1\\2!", "bb"},
        // Escapes in the replacement.
        {"42", "!^(.*)$!\\\\\\1\\x\\D!", "\\42xD"},
        {"42", "!^(.*)$!a\\1\\!", "a42"},  // a trailing backslash escapes nothing
        // Alternation: the first alternative that matches, at the first
        // start position that gives a match.
        {"1", "!0|1!zero or one!", "zero or one"},
        {"0", "|0|1|x|", "1"},  // with '|' as delimiter there is no alternation
        {"1", "|0|1|x|", ""},
        {"ab", "!x|b|a!\\d!", "pbx"},
        {"q", "!a|!x!", ""},  // an empty alternative matches nothing
        // Anchors: also literal characters of the subject.
        {"a$b", "!a$b!x!", "x"},
        {"x^y", "!x^y!z!", "z"},
        {"abc", "!^b!x!", ""},
        {"abc", "!c$!x!", "x"},
        {"abc", "!^$!x!", ""},  // anchors alone hold no character
        // Escapes in the pattern match exactly, case included.
        {"d", "!^\\d$!yes!", "yes"},
        {"5", "!^\\d$!yes!", ""},
        {"D", "!^\\d$!yes!", ""},
        {"a.b", "!^a\\.b$!yes!", "yes"},
        {"axb", "!^a\\.b$!yes!", ""},
        // An unclosed '{' is an ordinary character.
        {"a{2", "!^a{2$!x!", "x"},
        // Malformed rules give the empty result.
        {"5", "![0-9!x!", ""},
        {"ab", "!(ab!x!", ""},
        {"ab", "!((a)[b!x!", ""},
        {"ab", "!(a)!!", ""},  // no replacement field
        {"ab", "!!!", ""},
        {"ab", "", ""},
        {"ab", "!()b!x!", ""},  // an empty group matches no pair
    };
    for (const rule_case& c : cases)
        EXPECT_EQ(substitute(c.subject, c.rule), c.expected) << "subject '" << c.subject << "' rule '" << c.rule << "'";
}

struct search_case {
    const char* subject;
    const char* pattern;
    int ignore_case;
    const char* expected;
};

TEST(RegexSearch, QuantifiersClassesAndAlternatives) {
    const search_case cases[] = {
        {"aaab", "a*b", 0, "aaab"},
        {"baaa", "a*", 0, "aaa"},  // nothing at position 0 holds a character
        {"12345", "[0-9]{3}", 0, "123"},
        {"a", "a{2,}", 0, ""},
        {"xaaay", "a{2,}", 0, "aaa"},
        {"aaaa", "a{1,3}", 0, "aaa"},
        {"aaaa", "a{2,0}", 0, "aa"},  // a maximum below 1 means the minimum
        {"xxx", "x{,2}", 0, "xx"},    // {,n} means exactly n
        {"x", "x{,2}", 0, ""},
        {"ab", "ab{0}", 0, "a"},
        {"abbbc", "ab+c", 0, "abbbc"},
        {"ac", "ab?c", 0, "ac"},
        {"ac", "ab+c", 0, ""},
        // A repetition stops as soon as the rest matches, and is never undone.
        {"a1b2b", "a.*b", 0, "a1b"},
        {"a1b2b", "a.*b.", 0, "a1b2"},
        {"aaa", "a*a", 0, "a"},
        {"aaa", "^a*a$", 0, "aaa"},
        // Classes.
        {"x]y", "[]]", 0, "]"},
        {"]x", "[^]]", 0, "x"},
        {"a-b", "[a\\-c]+", 0, "a"},  // an escaped '-' still forms a range
        {"b", "[a\\-c]", 0, "b"},
        {"-", "[a-]", 0, "-"},
        {"9", "[^0-9a-f]", 0, ""},
        {"G", "[^0-9a-f]", 0, "G"},
        {"F", "[^0-9a-f]", 1, ""},
        {"Q", "[a-z]", 0, ""},
        {"Q", "[a-z]", 1, "Q"},
        {"\\", "[\\\\]", 0, "\\"},
        // Alternatives: the first that matches, not the longest; '|' inside
        // a group or class does not split the pattern.
        {"abc", "a|ab", 0, "a"},
        {"abc", "x|(b|a)c", 0, "bc"},
        {"a|b", "[|]", 0, "|"},
        {"dial 55", "5+|dial", 0, "dial"},
        // '.' never matches the start or the end.
        {"", ".", 0, ""},
        {"ab", "^.$", 0, ""},
    };
    for (const search_case& c : cases)
        EXPECT_EQ(search(c.subject, c.pattern, c.ignore_case), c.expected)
            << "subject '" << c.subject << "' pattern '" << c.pattern << "'";
}

TEST(RegexSearch, NulBytesAreCharactersNotMarks) {
    // The subject's own bytes 0 and 1 must not pass for the start and end.
    const std::string subject("a\0\1b", 4);
    EXPECT_EQ(search(subject, "a^"), "");
    EXPECT_EQ(search(subject, "^.$"), "");
    EXPECT_EQ(search(subject, "a..b"), subject);
    EXPECT_EQ(search(subject, "b$"), "b");
}

TEST(RegexSteps, AtomsAndQuantifierRanges) {
    const struct {
        const char* pattern;
        const char* atom;
    } atoms[] = {
        {"abc", "a"},          {"\\.x", "\\."},       {"\\", "\\"},          {"[abc]d", "[abc]"},
        {"[]a]b", "[]a]"},     {"[^]a]b", "[^]a]"},   {"[]", ""},            {"[^]", ""},
        {"(a(b)c)d", "(a(b)c)"}, {"(a[)]b)c", "(a[)]b)"}, {"(a[)b", ""},     {"(a(b)", ""},
        {"(\\))", "(\\)"},  // backslashes do not protect parentheses
    };
    for (const auto& a : atoms) EXPECT_EQ(text(regex_next_atom(a.pattern)), a.atom) << a.pattern;

    const struct {
        const char* text;
        const char* quantifier;
        int min, max;
    } quantifiers[] = {
        {"", "", 1, 1},
        {"+x", "+", 1, regex_unbounded},
        {"*", "*", 0, regex_unbounded},
        {"?", "?", 0, 1},
        {"{3}x", "{3}", 3, 3},
        {"{2,}", "{2,}", 2, regex_unbounded},
        {"{2,5}", "{2,5}", 2, 5},
        {"{2,0}", "{2,0}", 2, 2},
        {"{,4}", "{,4}", 4, 4},
        {"{x}", "{x}", 0, 0},
        {"{2", "", 1, 1},
    };
    for (const auto& q : quantifiers) {
        const str k = regex_quantifier_text(q.text);
        EXPECT_EQ(text(k), q.quantifier) << q.text;
        const regex_range r = regex_quantifier_range(k);
        EXPECT_EQ(r.min, q.min) << q.text;
        EXPECT_EQ(r.max, q.max) << q.text;
    }
}

TEST(RegexSteps, MarkAndDecode) {
    const str marked = regex_mark_subject("ab");
    EXPECT_EQ(marked.length(), 8);
    EXPECT_EQ(std::string(marked.data(), 8), std::string("\1\0\0a\0b\1\1", 8));
    EXPECT_EQ(text(regex_decode(marked)), "ab");
    EXPECT_EQ(text(regex_decode(regex_mark_subject(""))), "");
}

// Capture slots belong to one substitution: a group that takes no part in the
// match expands to nothing, whatever an earlier call or rule captured.
TEST(RegexSubstitute, CapturesNeverLeakBetweenSubstitutions) {
    EXPECT_EQ(substitute("a", "!^(a)$!\\1!"), "a");
    EXPECT_EQ(substitute("b", "!^b$![\\1]!"), "[]");

    EXPECT_EQ(substitute("xy", "!^(x)(y)$!\\1\\2!"), "xy");
    EXPECT_EQ(substitute("b", "!^(x)?b$!<\\1|\\2>!"), "<|>");

    // Dial plan order: a failed rule leaves nothing behind for the next.
    EXPECT_EQ(substitute("0049", "!^(00)(.*)5$!\\2!"), "");
    EXPECT_EQ(substitute("0049", "!^0049$!sip:\\2@\\d!"), "sip:@pbx");
}

TEST_F(RegexLog, PatternLengthIsBounded) {
    const std::string at_limit(regex_max_pattern, 'a');
    EXPECT_EQ(substitute(at_limit, "!" + at_limit + "!x!"), "x");
    EXPECT_FALSE(logged("regex:"));

    const std::string too_long(regex_max_pattern + 1, 'a');
    EXPECT_EQ(substitute(too_long, "!" + too_long + "!x!"), "");
    EXPECT_TRUE(logged("regex: pattern of 257 bytes refused"));

    EXPECT_EQ(search(too_long, too_long), "");
}

TEST_F(RegexLog, RuleAndSubjectLengthAreBounded) {
    const std::string rule = "!^a!" + std::string(regex_max_rule, 'x') + "!";
    EXPECT_EQ(substitute("a", rule), "");
    EXPECT_TRUE(logged("regex: rule of"));

    EXPECT_EQ(substitute(std::string(regex_max_subject, 'a'), "!^a!x!"), "x");
    EXPECT_EQ(substitute(std::string(regex_max_subject + 1, 'a'), "!^a!x!"), "");
    EXPECT_TRUE(logged("regex: subject of 4097 bytes refused"));
}

// Every repetition runs a trial of the rest of its sequence, so successive
// quantified elements multiply the work. Such patterns give up at the step
// bound instead of running for a very long time.
TEST_F(RegexLog, WorkPerMatchIsBounded) {
    const std::string subject(60, 'a');
    EXPECT_EQ(substitute(subject, "!(a|a*a*)*a*a*c!x!"), "");  // nested repetition
    EXPECT_TRUE(logged("regex: match abandoned after"));

    log_buffer_clear();
    EXPECT_EQ(substitute(subject, "!a*a*a*a*a*a*a*a*c!x!"), "");
    EXPECT_TRUE(logged("regex: match abandoned after"));

    // The bound covers the whole search, not one start position.
    log_buffer_clear();
    EXPECT_EQ(search(std::string(regex_max_subject, 'a'), "a*a*a*c"), "");
    EXPECT_TRUE(logged("regex: match abandoned after"));

    // A short subject matches the same kind of pattern well within the bound.
    log_buffer_clear();
    EXPECT_EQ(substitute("aaac", "!^a*a*a*a*c$!x!"), "x");
    EXPECT_FALSE(logged("regex:"));
}

TEST_F(RegexLog, RecursionDepthIsBounded) {
    const auto nested = [](int levels) { return std::string(levels, '(') + "a" + std::string(levels, ')'); };
    EXPECT_EQ(substitute("a", "!^" + nested(10) + "$!\\9!"), "a");
    EXPECT_FALSE(logged("regex:"));

    EXPECT_EQ(substitute("a", "!" + nested(100) + "!x!"), "");
    EXPECT_TRUE(logged("regex: match abandoned at nesting depth"));
}

TEST(EnumDomain, ReversedDigitsAndSuffix) {
    const struct {
        const char* number;
        const char* expected;
    } cases[] = {
        {"+4930123", "3.2.1.0.3.9.4.e164.arpa"},
        {"0301", "1.0.3.0.e164.arpa"},
        {"030 123", ""},
        {"030-123", ""},
        {"49+1", ""},
        {"++49", ""},
        {"", "e164.arpa"},
        {"+", "e164.arpa"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(enum_domain(c.number, "e164.arpa")), c.expected) << c.number;
    EXPECT_EQ(text(enum_domain("+12", "e164.example.test")), "2.1.e164.example.test");
}

TEST(EnumDomain, PhoneNumberText) {
    EXPECT_FALSE(is_phone_number("+49 (30) 1.2-3"));
    EXPECT_TRUE(is_phone_number("+49(30)1.2-3"));
    EXPECT_FALSE(is_phone_number("49+1"));
    EXPECT_FALSE(is_phone_number(""));
    EXPECT_TRUE(is_phone_number("0"));
    EXPECT_FALSE(is_phone_number("12a"));
}

}  // namespace
