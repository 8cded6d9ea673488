// The dial-plan and NAPTR regular-expression engine. The matcher walks the
// pattern text directly (no compiled form); the subject is the marked byte-pair
// text described in regex.h, addressed by pair index.
#include "foundation/regex.h"

#include <vector>

#include "foundation/debug_log.h"

namespace {

constexpr int log_level_regex = 3;

// Length of the class atom that begins at t[i] (a '['), or 0 when it is not
// closed. A ']' right after "[" or "[^" is a member, not the end.
int class_length(const str& t, int i) {
    // The character right after the opening is skipped unseen, which is what makes a ']' there a
    // member: "[]x]" has length 4 and "[^]x]" has length 5.
    int j = i + 2;
    if (t.at(i + 1) == '^') j = i + 3;
    for (; j < t.length(); j++)
        if (t[j] == ']') return j - i + 1;
    return 0;
}

// Reads class members one by one, removing the backslash of each escape.
struct member_reader {
    const str* members;
    int i;
    // Returns false at the end of the members, and also for a backslash with nothing behind it,
    // which therefore counts as no member.
    bool next(unsigned char& out) {
        if (i >= members->length()) return false;
        if ((*members)[i] == '\\' && ++i >= members->length()) return false;
        out = static_cast<unsigned char>((*members)[i++]);
        return true;
    }
};

// One search over one subject. search tries the start pairs; match_alternatives, match_sequence
// and match_instance call each other down the pattern text, passing pair indexes. The step count
// and the two stop flags are not reset between start positions, so the budget covers the whole
// search, and an object that has stopped stays stopped.
class regex_matcher {
public:
    regex_matcher(const str& subject, int ignore_case)
        : marked(regex_mark_subject(subject)), pairs(marked.length() / 2), ignore_case(ignore_case) {}

    // Tries each start position in turn; the first that gives a match holding
    // at least one character wins. Sets [first, last) to its pairs.
    bool search(const str& pattern, int& first, int& last) {
        for (int p = 0; p < pairs && !stopped(); p++) {
            group_counter = 1;
            const int e = match_alternatives(p, pattern);
            if (stopped()) break;
            // The marks are pairs that a pattern can consume, so "^" alone moves from pair 0 to
            // pair 1 without covering any text. Such a match is passed over and the search goes
            // on.
            if (holds_character(p, e)) {
                first = p;
                last = e;
                return true;
            }
        }
        if (over_budget) debug_log(log_level_regex, "regex: match abandoned after %d steps", regex_max_steps);
        if (too_deep) debug_log(log_level_regex, "regex: match abandoned at nesting depth %d", regex_max_depth);
        return false;
    }

    str text(int first, int last) const { return regex_decode(marked.substr(2 * first, 2 * (last - first))); }

    // The capture slots of this match; slot 0 is never filled.
    str regex_groups[10];

private:
    // Counts one unit of work; false once the budget or the depth bound has
    // been exceeded, after which every step fails at once.
    bool step() {
        if (stopped()) return false;
        if (++steps > regex_max_steps) {
            over_budget = true;
            return false;
        }
        return true;
    }
    bool stopped() const { return over_budget || too_deep; }

    // Counts the active calls of match_alternatives and match_sequence, so one nested group costs
    // two levels. The constructor counts up even when it refuses, because the destructor counts
    // down in either case; a copy would count down twice.
    struct depth_guard {
        regex_matcher& m;
        bool ok;
        explicit depth_guard(regex_matcher& matcher) : m(matcher), ok(++matcher.depth <= regex_max_depth) {
            if (!ok) m.too_deep = true;
        }
        ~depth_guard() { m.depth--; }
        depth_guard(const depth_guard&) = delete;
        depth_guard& operator=(const depth_guard&) = delete;
    };

    bool is_character(int p) const { return marked[2 * p] == 0; }
    char byte_at(int p) const { return marked[2 * p + 1]; }

    bool holds_character(int first, int last) const {
        for (int p = first; p < last; p++)
            if (is_character(p)) return true;
        return false;
    }

    // The match of a pattern that may hold alternatives at its top level: the
    // first alternative that matches. Returns the end of the match; s itself
    // means no match.
    int match_alternatives(int s, const str& pattern) {
        const depth_guard guard(*this);
        if (!guard.ok) return s;
        str rest = pattern;
        for (;;) {
            int bar = -1;
            // Steps over whole atoms, so that a '|' inside a group or class does not split the
            // pattern: in "(a|b)|c" the first atom is five characters long and the bar is found at
            // index 5.
            for (int i = 0; i < rest.length();) {
                if (!step()) return s;
                const str atom = regex_next_atom(rest.substr(i, -1));
                if (atom.is_empty()) return s;
                if (rest[i] == '|') {
                    bar = i;
                    break;
                }
                i += atom.length();
            }
            if (bar < 0) return match_sequence(s, rest);
            const int r = match_sequence(s, rest.substr(0, bar));
            // An alternative that matches without consuming a pair counts as failed, and the next
            // one is tried.
            if (r > s || stopped()) return stopped() ? s : r;
            rest = rest.substr(bar + 1, -1);
        }
    }

    // The match of a sequence of quantified atoms, without backtracking.
    int match_sequence(int start, const str& pattern) {
        const depth_guard guard(*this);
        if (!guard.ok) return start;
        int s = start;
        str q = pattern;
        while (!q.is_empty()) {
            if (!step()) return start;
            const str atom = regex_next_atom(q);
            if (atom.is_empty()) return start;
            // q must be cut down to what follows the element before the loop below, which uses it
            // as the look-ahead.
            q = q.substr(atom.length(), -1);
            const str quantifier = regex_quantifier_text(q);
            q = q.substr(quantifier.length(), -1);
            const regex_range range = regex_quantifier_range(quantifier);
            int count = 0;
            if (s < pairs && range.max >= 1) {
                for (;;) {
                    // Repeat only while the rest cannot match yet.
                    if (count >= range.min && match_alternatives(s, q) > s) break;
                    if (stopped()) return start;
                    const int e = match_instance(s, atom);
                    // Running out of instances is no failure in itself; the comparison with
                    // range.min after the loop decides.
                    if (e < 0) break;
                    s = e;
                    count++;
                    if (s >= pairs || count >= range.max) break;
                }
            }
            if (stopped() || count < range.min) return start;
        }
        return s;
    }

    // One instance of an atom at pair s: the end of what it consumed, or -1.
    int match_instance(int s, const str& atom) {
        if (!step() || s >= pairs) return -1;
        const bool character = is_character(s);
        const char c = byte_at(s);
        switch (atom[0]) {
        case '[':
            if (!character) return -1;
            return regex_class_match(c, atom.substr(1, atom.length() - 2), ignore_case) ? s + 1 : -1;
        case '(': {
            // The number is taken before the body is matched, so an outer group gets a lower one
            // than the groups inside it. The body does not see what follows the group: in "(a*)ab"
            // the group takes both letters of "aab", and the search finds nothing.
            const int n = group_counter++;
            const int r = match_alternatives(s, atom.substr(1, atom.length() - 2));
            // A group has to consume at least one pair, so "(a*)" fails where no 'a' stands,
            // although "a*" may match nothing. Its number is then handed back.
            if (r <= s) {
                group_counter = n;
                return -1;
            }
            // Groups numbered 10 and above still match, but their text is not kept.
            if (n < 10) regex_groups[n] = text(s, r);
            return r;
        }
        case '\\':
            // An escaped character is compared exactly, without the case folding that plain
            // literals get: "\A" matches 'A' but not 'a'. A backslash alone matches nothing.
            return atom.length() >= 2 && character && c == atom[1] ? s + 1 : -1;
        default:
            break;
        }
        const char x = atom[0];
        if (character) {
            if (x == '.' || regex_fold(static_cast<unsigned char>(x), 1) == regex_fold(static_cast<unsigned char>(c), 1))
                return s + 1;
            return -1;
        }
        // Here the pair is a mark: byte 0 is the start and byte 1 the end. '.' does not match
        // either of them, so ".*" stops before the end mark and leaves it for '$'.
        if ((x == '^' && c == 0) || (x == '$' && c == 1)) return s + 1;
        return -1;
    }

    // Must stay declared before pairs, whose initialiser reads its length; members are initialised
    // in order of declaration.
    const str marked;
    const int pairs;
    const int ignore_case;
    int group_counter = 1;
    int steps = 0;
    int depth = 0;
    bool over_budget = false;
    bool too_deep = false;
};

bool within_bounds(const str& subject, const str& pattern) {
    if (pattern.length() > regex_max_pattern) {
        debug_log(log_level_regex, "regex: pattern of %d bytes refused (limit %d)", pattern.length(),
                  regex_max_pattern);
        return false;
    }
    if (subject.length() > regex_max_subject) {
        debug_log(log_level_regex, "regex: subject of %d bytes refused (limit %d)", subject.length(),
                  regex_max_subject);
        return false;
    }
    return true;
}

}  // namespace

// "ab" becomes the eight bytes 1 0, 0 'a', 0 'b', 1 1. The kind byte keeps a subject byte of value
// 0 or 1 distinct from a mark.
str regex_mark_subject(const str& subject) {
    const int n = subject.length();
    std::vector<char> out;
    out.reserve(2 * static_cast<size_t>(n) + 4);
    out.push_back(1);
    out.push_back(0);
    for (int i = 0; i < n; i++) {
        out.push_back(0);
        out.push_back(subject[i]);
    }
    out.push_back(1);
    out.push_back(1);
    return str(out.data(), static_cast<int>(out.size()));
}

str regex_decode(const str& marked) {
    str out;
    for (int i = 0; i + 1 < marked.length(); i += 2)
        if (marked[i] == 0) out += marked[i + 1];
    return out;
}

str regex_next_atom(const str& pattern) {
    if (pattern.is_empty()) return str();
    switch (pattern[0]) {
    case '[': {
        const int n = class_length(pattern, 0);
        return n ? pattern.substr(0, n) : str();
    }
    case '(': {
        int depth = 0;
        for (int i = 0; i < pattern.length();) {
            const char c = pattern[i];
            // Classes are skipped whole, so a parenthesis inside one does not count: "([)])" ends
            // at its last character.
            if (c == '[') {
                const int n = class_length(pattern, i);
                if (!n) return str();
                i += n;
                continue;
            }
            if (c == '(') {
                depth++;
            } else if (c == ')' && --depth == 0) {
                return pattern.substr(0, i + 1);
            }
            i++;
        }
        return str();
    }
    case '\\':
        return pattern.substr(0, 2);
    default:
        return pattern.substr(0, 1);
    }
}

str regex_quantifier_text(const str& text) {
    const char c = text.at(0);
    if (c == '+' || c == '*' || c == '?') return text.substr(0, 1);
    if (c == '{') {
        for (int i = 1; i < text.length(); i++)
            if (text[i] == '}') return text.substr(0, i + 1);
    }
    return str();
}

regex_range regex_quantifier_range(const str& quantifier) {
    if (quantifier.length() == 1) {
        switch (quantifier[0]) {
        case '+':
            return {1, regex_unbounded};
        case '*':
            return {0, regex_unbounded};
        case '?':
            return {0, 1};
        default:
            return {1, 1};
        }
    }
    if (quantifier.length() < 2 || quantifier[0] != '{') return {1, 1};
    const str inner = quantifier.substr(1, quantifier.length() - 2);
    const str comma(",");
    const int m = inner.get_field(0, comma).value();
    // "{2,}" gives (2, unbounded), "{3}" gives (3, 3) and "{2,5}" gives (2, 5).
    if (!inner.is_empty() && inner[inner.length() - 1] == ',') return {m, regex_unbounded};
    const str second = inner.get_field(1, comma);
    if (second.is_empty()) return {m, m};
    const int n = second.value();
    // An upper bound below 1 is replaced by the lower one, so "{2,0}" means exactly two. "{5,2}"
    // stays (5, 2), which no count can satisfy, and its sequence fails.
    return {m, n < 1 ? m : n};
}

int regex_fold(int c, int ignore_case) { return ignore_case && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool regex_class_match(char c, const str& members, int ignore_case) {
    member_reader reader{&members, 0};
    const bool negated = members.at(0) == '^';
    if (negated) reader.i = 1;
    const int subject = regex_fold(static_cast<unsigned char>(c), ignore_case);
    bool found = false;
    unsigned char first;
    while (!found && reader.next(first)) {
        // The look-ahead works on a copy, so that reader moves past the dash only when a full
        // range is there. In "a-" nothing follows the dash: 'a' is tested alone and '-' is read
        // next as a member.
        member_reader ahead = reader;
        unsigned char dash, last;
        if (ahead.next(dash) && dash == '-' && ahead.next(last)) {
            // Both ends are folded like the subject byte, so with ignore_case set the range "A-F"
            // holds 'c'.
            found = subject >= regex_fold(first, ignore_case) && subject <= regex_fold(last, ignore_case);
            reader = ahead;
        } else {
            found = subject == regex_fold(first, ignore_case);
        }
    }
    return found != negated;
}

str regex_search(const str& subject, const str& pattern, int ignore_case) {
    if (!within_bounds(subject, pattern)) return str();
    regex_matcher matcher(subject, ignore_case);
    int first = 0, last = 0;
    if (!matcher.search(pattern, first, last)) return str();
    return matcher.text(first, last);
}

str regex_substitute(const str& subject, const str& rule, const str& domain) {
    if (rule.is_empty()) return str();
    if (rule.length() > regex_max_rule) {
        debug_log(log_level_regex, "regex: rule of %d bytes refused (limit %d)", rule.length(), regex_max_rule);
        return str();
    }
    const str delimiter(rule[0], 1);
    const str pattern = rule.get_field(0, delimiter);
    const str replacement = rule.get_field(1, delimiter);
    const str flags = rule.get_field(2, delimiter);
    // An empty replacement is refused like an empty pattern; the caller gets the same empty string
    // as for no match.
    if (pattern.is_empty() || replacement.is_empty()) return str();
    if (!within_bounds(subject, pattern)) return str();

    int ignore_case = 0;
    for (int i = 0; i < flags.length(); i++)
        if (flags[i] == 'i') ignore_case = 1;

    // The capture slots belong to this one substitution: a group that takes
    // no part in the match expands to nothing, never to an earlier call's text.
    regex_matcher matcher(subject, ignore_case);
    int first = 0, last = 0;
    if (!matcher.search(pattern, first, last)) return str();

    // Only the expanded replacement is returned, and subject text outside the match is dropped:
    // "!2(.*)$!9\1!" turns "123" into "93", without the leading 1.
    str out;
    for (int i = 0; i < replacement.length(); i++) {
        const char c = replacement[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= replacement.length()) break;  // a trailing backslash escapes nothing
        const char e = replacement[i];
        if (e >= '1' && e <= '9')
            out += matcher.regex_groups[e - '0'];
        else if (e == 'd')
            out += domain;
        else
            out += e;
    }
    return out;
}
