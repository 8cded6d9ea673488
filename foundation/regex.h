// A small regular-expression engine for dial plans and NAPTR rules.
//
// A rule is written like a NAPTR regexp field: a delimiter character, the
// pattern, the delimiter, the replacement, the delimiter and the flags
// ("!^(.*)$!sip:\1@\d!i"). Runs of the delimiter count as one, so no field
// can hold it. The flag 'i' makes character classes ignore case; literal
// letters always do.
//
// The matcher is deliberately simple: the first alternative that matches is
// taken, a quantified element repeats only as long as the rest of its
// sequence does not match yet (or as often as it can when it is the last
// element), and nothing is ever undone. Patterns also arrive from the network
// (NAPTR answers), so every match is bounded: patterns longer than
// regex_max_pattern, subjects longer than regex_max_subject, matches that
// need more than regex_max_steps units of work or recurse deeper than
// regex_max_depth fail with a log line.
#ifndef FOUNDATION_REGEX_H
#define FOUNDATION_REGEX_H

#include "foundation/str.h"

constexpr int regex_max_pattern = 256;
constexpr int regex_max_rule = 1024;
constexpr int regex_max_subject = 4096;
constexpr int regex_max_steps = 100000;
constexpr int regex_max_depth = 100;

// The largest repetition count; stands for "unbounded".
constexpr int regex_unbounded = 2147483647;

// Applies `rule` to `subject` and returns the expanded replacement: "\1" to
// "\9" give the text of the capture groups of this match (empty for a group
// that took no part), "\d" gives `domain`, a backslash before any other
// character gives that character. Empty when the pattern matches nowhere,
// when the rule is malformed or when a bound is exceeded.
str regex_substitute(const str& subject, const str& rule, const str& domain);

// The text of the first match of `pattern` in `subject`, or empty.
str regex_search(const str& subject, const str& pattern, int ignore_case);

// ---- the engine's steps ---------------------------------------------------

// The subject as the matcher sees it: byte pairs (kind, byte), with (1, 0)
// for the start, (0, c) for each character and (1, 1) for the end.
str regex_mark_subject(const str& subject);

// The plain text of a piece of marked subject: the characters without the
// start and end marks.
str regex_decode(const str& marked);

// The atom at the front of a pattern: a class "[...]", a group "(...)", an
// escape "\x" or one character. Empty when a class or group is not closed.
str regex_next_atom(const str& pattern);

// The quantifier at the front of a text: "*", "+", "?" or "{...}"; empty when
// there is none (an unclosed '{' is no quantifier).
str regex_quantifier_text(const str& text);

struct regex_range {
    int min;
    int max;
};
// The repetition range of a quantifier text; (1, 1) for the empty text.
regex_range regex_quantifier_range(const str& quantifier);

// Folds 'A' to 'Z' to lower case when ignore_case is set.
int regex_fold(int c, int ignore_case);

// Whether byte c is a member of a class written as the text between the
// brackets ("^a-z0-9", "\]x").
bool regex_class_match(char c, const str& members, int ignore_case);

#endif
