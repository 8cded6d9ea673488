/*
 * Reads, searches and builds small XML elements kept as text. Parsing first runs element_extent,
 * which checks the whole element and finds its end, and only then copies out the name, the
 * attribute tokens and the raw content. Searching cuts that content into pieces with
 * xml_next_element, a plain bracket counter, and parses each piece as an element of its own.
 * Building appends text that is already escaped, and print puts the tags around it. An empty
 * element name is the sign of "no element" throughout, so callers test the name after parsing.
 */
#include "foundation/xml_element.h"

#include <cstring>

#include "foundation/debug_log.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters of an element name as the parser reads it; a '.' ends a name.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':';
}

// Characters that the well-formedness check accepts in tag and attribute
// names: anything but white space, controls and markup characters.
bool is_markup_name_char(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    // The comparison with ' ' must come first: strchr also finds the terminating zero of its list,
    // so a zero byte would otherwise count as a markup character by accident. Bytes from 0x80 up
    // pass, which admits UTF-8 names.
    return b > ' ' && !std::strchr("<>/=?!'\"&;", c);
}

// Returns `len` when nothing but white space is left, so callers compare the result with `len`
// before they read there.
int skip_space(const char* p, int len, int i) {
    while (i < len && is_space(p[i])) i++;
    return i;
}

bool starts_with(const char* p, int len, int i, const char* prefix) {
    const int n = static_cast<int>(std::strlen(prefix));
    // The length test keeps memcmp inside the text when the prefix would run over its end.
    return len - i >= n && std::memcmp(p + i, prefix, static_cast<size_t>(n)) == 0;
}

// Position just past the first `terminator` at or after `from`, or -1.
int past(const char* p, int len, int from, const char* terminator) {
    const int n = static_cast<int>(std::strlen(terminator));
    // This also catches a `from` beyond the text, which would make the unsigned length below
    // enormous.
    if (from > len - n) return -1;
    const void* hit = memmem(p + from, static_cast<size_t>(len - from), terminator, static_cast<size_t>(n));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - p) + n : -1;
}

// Returns `i` itself when no name starts there; callers take that as a missing name.
int name_end(const char* p, int len, int i) {
    while (i < len && is_markup_name_char(p[i])) i++;
    return i;
}

// Compares two stretches of the same buffer, given by offset and length. Only ASCII letters are
// folded, so <Item> may be closed by </item>.
bool same_name(const char* p, int a, int a_len, int b, int b_len) {
    if (a_len != b_len) return false;
    for (int k = 0; k < a_len; k++) {
        char x = p[a + k];
        char y = p[b + k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Checks the element whose start tag begins at `i` (a '<') and returns the
// position just past its end tag, or -1 when it is not well formed: an
// unclosed or mismatched tag, an unquoted attribute value, a '<' that starts
// no markup, an unterminated comment, or nesting deeper than xml_max_depth.
// Works with an explicit stack of open tag names, never by recursion.
int element_extent(const char* p, int len, int i) {
    // The stack holds offsets into `p` rather than copies of the names, and `depth` is both the
    // number of open elements and the next free slot.
    int open_start[xml_max_depth];
    int open_length[xml_max_depth];
    int depth = 0;
    int pos = i;
    // Each turn consumes one run of text or one piece of markup and moves `pos` past it. The
    // caller guarantees a '<' at `i`, so character data is met only inside an open element.
    for (;;) {
        if (pos >= len) return -1;  // an element is still open
        if (p[pos] != '<') {
            // Character data up to the next markup.
            const void* hit = std::memchr(p + pos, '<', static_cast<size_t>(len - pos));
            if (!hit) return -1;
            pos = static_cast<int>(static_cast<const char*>(hit) - p);
            continue;
        }
        // Comments and CDATA sections have to be recognised before the general "<!" test below,
        // which refuses the rest. They are skipped whole, so tags written inside them are not
        // counted.
        if (starts_with(p, len, pos, "<!--")) {
            // The search starts after the opening four characters, so the dashes of "<!-->" cannot
            // serve as its end as well.
            pos = past(p, len, pos + 4, "-->");
            if (pos < 0) return -1;
            continue;
        }
        if (starts_with(p, len, pos, "<![CDATA[")) {
            pos = past(p, len, pos + 9, "]]>");
            if (pos < 0) return -1;
            continue;
        }
        if (starts_with(p, len, pos, "<?")) {
            pos = past(p, len, pos + 2, "?>");
            if (pos < 0) return -1;
            continue;
        }
        if (starts_with(p, len, pos, "<!")) return -1;  // no DOCTYPE inside an element
        if (starts_with(p, len, pos, "</")) {
            const int a = skip_space(p, len, pos + 2);
            const int b = name_end(p, len, a);
            const int close = skip_space(p, len, b);
            // Refusing an end tag at depth 0 also keeps the index depth - 1 below from going
            // negative.
            if (b == a || close >= len || p[close] != '>' || depth == 0) return -1;
            // Only the innermost open element may be closed, which refuses overlaps such as
            // <a><b></a></b>.
            if (!same_name(p, a, b - a, open_start[depth - 1], open_length[depth - 1])) return -1;
            depth--;
            pos = close + 1;
            // The outermost element has just closed; what follows it is for the caller to judge.
            if (depth == 0) return pos;
            continue;
        }
        // A start tag (white space after the '<' is tolerated).
        const int a = skip_space(p, len, pos + 1);
        const int b = name_end(p, len, a);
        if (b == a) return -1;  // a stray '<'
        int q = b;
        // `q` stands just past the tag name or the last attribute value, and each turn either ends
        // the tag or takes one more attribute.
        for (;;) {
            const int after_space = skip_space(p, len, q);
            if (after_space >= len) return -1;
            const char c = p[after_space];
            if (c == '>') {
                // Tested before the write, since the slots run from 0 to xml_max_depth - 1.
                if (depth == xml_max_depth) return -1;
                open_start[depth] = a;
                open_length[depth] = b - a;
                depth++;
                pos = after_space + 1;
                break;
            }
            if (c == '/') {
                if (after_space + 1 >= len || p[after_space + 1] != '>') return -1;
                pos = after_space + 2;
                // An empty-element tag opens and closes at once, so nothing is pushed; at depth 0
                // it is the whole element.
                if (depth == 0) return pos;
                break;
            }
            // An attribute: name, '=', quoted value; separated from what
            // precedes it by white space.
            if (after_space == q) return -1;
            const int attribute_end = name_end(p, len, after_space);
            if (attribute_end == after_space) return -1;
            int v = skip_space(p, len, attribute_end);
            if (v >= len || p[v] != '=') return -1;
            v = skip_space(p, len, v + 1);
            if (v >= len || (p[v] != '"' && p[v] != '\'')) return -1;
            // The value ends at the same kind of quote that opened it, so the other kind and a '>'
            // may stand inside; a '<' may not.
            const char quote = p[v];
            int k = v + 1;
            while (k < len && p[k] != quote && p[k] != '<') k++;
            if (k >= len || p[k] != quote) return -1;
            q = k + 1;
        }
    }
}

// True when only white space, comments and processing instructions follow
// position `i`.
bool only_misc_after(const char* p, int len, int i) {
    for (;;) {
        i = skip_space(p, len, i);
        if (i >= len) return true;
        if (starts_with(p, len, i, "<!--"))
            i = past(p, len, i + 4, "-->");
        else if (starts_with(p, len, i, "<?"))
            i = past(p, len, i + 2, "?>");
        else
            return false;
        // An unterminated comment or instruction leaves `i` at -1, which must not reach skip_space
        // as an index.
        if (i < 0) return false;
    }
}

// True when the text, after white space, begins with a start or end tag
// (not a comment, declaration or processing instruction).
bool begins_with_tag(const str& text) {
    const int len = text.length();
    const char* p = text.data();
    const int i = skip_space(p, len, 0);
    if (i >= len || p[i] != '<') return false;
    const int j = skip_space(p, len, i + 1);
    return j < len && p[j] != '?' && p[j] != '!';
}

}  // namespace

str xml_next_element(str& text) {
    const int len = text.length();
    int depth = 0;
    char prev = 0;
    for (int i = 0; i < len; i++) {
        const char c = text[i];
        // The character after a '<' decides: '/' closes a level, anything else opens one,
        // including the '?' or '!' of an instruction or comment.
        if (prev == '<') depth += c == '/' ? -1 : 1;
        if (c == '>') {
            // Tags ending in "/>", "?>" or "->" take back the level they opened, and this must
            // precede the zero test. In "<a><b/></a>x" the depth goes 1, 2, 1, 0, so the piece is
            // "<a><b/></a>" and "x" remains.
            if (prev == '/' || prev == '?' || prev == '-') depth--;
            if (depth == 0) {
                const str piece = text.substr(0, i + 1);
                text = text.substr(i + 1, -1);
                return piece;
            }
        }
        prev = c;
    }
    str piece = text;
    // Emptying the text lets the callers' loops, which run until nothing is left, come to an end.
    text = str();
    return piece;
}

xml_element::xml_element(const str& text, bool skip_prolog) {
    if (!skip_prolog) {
        parse_element(text.strip_whitespace(str::lws));
        return;
    }
    // A copy is needed because xml_next_element shortens the text it is given.
    str rest = text;
    while (!rest.is_empty()) {
        const str piece = xml_next_element(rest);
        parse_element(piece);
        // The first tag ends the search: a refused element is not skipped
        // in favour of whatever follows it.
        if (!element_name.is_empty() || begins_with_tag(piece)) break;
        rest = rest.strip_whitespace(str::lws);
    }
    // A document holds one element: only comments and processing
    // instructions may follow it.
    if (!element_name.is_empty() && !only_misc_after(rest.data(), rest.length(), 0)) {
        debug_log(4, "XML document not well formed\n");
        // "<a/><b/>" ends here: the first element parsed well, but a second one follows, so
        // neither is kept.
        clear();
    }
}

// The content is held in escaped form at all times: print writes it unchanged and text() unescapes
// it.
xml_element::xml_element(const str& name, const str& text)
    : element_name(name), content_text(xml_escape(text, false)) {}

// The pretty setting is reset too, so set_pretty has to be called after parse_element to have an
// effect.
void xml_element::clear() {
    element_name = str();
    attribute_texts.clear();
    content_text = str();
    pretty = false;
    has_children = false;
}

void xml_element::parse_element(const str& t) {
    // Clearing first means that each early return below leaves an empty element, with nothing left
    // over from an earlier parse.
    clear();
    const char* p = t.data();
    const int len = t.length();
    const int i = skip_space(p, len, 0);
    if (i >= len || p[i] != '<') return;
    const int name_start = skip_space(p, len, i + 1);
    // Comments, declarations and instructions leave quietly here. A closing tag gets past this
    // test and is refused by element_extent.
    if (name_start >= len || p[name_start] == '?' || p[name_start] == '!') return;

    const int end = element_extent(p, len, i);
    // Here only comments, instructions and white space may follow the element; text or a second
    // element refuses it.
    if (end < 0 || !only_misc_after(p, len, end)) {
        debug_log(4, "XML element not well formed\n");
        return;
    }

    int k = name_start;
    while (k < end && is_name_char(p[k])) k++;
    // A name with other characters (a '.', non-ASCII letters) is not one we
    // read: the element stays empty, as a parent's child of that name would.
    if (k >= end || !(is_space(p[k]) || p[k] == '/' || p[k] == '>')) return;
    element_name = t.substr(name_start, k - name_start);

    // The attribute area: blank-separated tokens, quotes kept together.
    k = skip_space(p, end, k);
    int token_start = k;
    char quote = 0;
    const auto add_token = [&](int from, int to) {
        // Runs of blanks produce empty tokens, which are dropped here.
        const str token = t.substr(from, to - from).strip_whitespace(str::lws);
        if (!token.is_empty()) attribute_texts.push_back(token);
    };
    for (; k < end; k++) {
        const char c = p[k];
        // Inside quotes, blanks, '/' and '>' belong to the value, so href="x/y z" stays one token.
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (is_space(c)) {
            add_token(token_start, k);
            token_start = k + 1;
        } else if (c == '/' || c == '>') {
            add_token(token_start, k);
            // Steps past "/>" or ">" to the start of the content; element_extent has made sure
            // that a '>' follows the '/'.
            k += c == '/' ? 2 : 1;
            break;
        }
    }
    if (k > end) k = end;

    // The content runs up to the last '<' of the element: its end tag.
    int last = end - 1;
    while (last >= k && p[last] != '<') last--;
    // For "<a>x</a>", k is 3 and the last '<' is at 4, so the content is "x". For "<a/>", k
    // already equals `end`, no '<' is found from there on, and the content stays empty.
    if (last >= k) content_text = t.substr(k, last - k);
}

// The entry has the name=value form that parsing stores, so print and get_attribute treat both
// alike. An existing entry is not replaced: after adding a name twice, get_attribute returns the
// first value while print writes both.
void xml_element::add_attribute(const str& name, const str& value) {
    str entry = name;
    entry += '=';
    entry += xml_quote(value);
    attribute_texts.push_back(entry);
}

void xml_element::add_text(const str& text) {
    content_text += xml_escape(text, false);
    // Keeps print from adding a line break before the end tag, where it would become part of the
    // text just added.
    has_children = false;
}

void xml_element::add_child(const xml_element& child) {
    str printed = child.print(false);
    if (!pretty) {
        content_text += printed;
    } else {
        // Every line of the child gets two spaces, so a grandchild, already indented inside its
        // parent's text, ends up with four. The loop relies on cut_line taking the line off
        // `printed`.
        while (!printed.is_empty()) {
            content_text += "\r\n  ";
            content_text += printed.cut_line(false);
        }
    }
    has_children = true;
}

str xml_element::print(bool with_declaration) const {
    // An element without a name prints as nothing, so adding a refused element as a child puts no
    // tags into the parent.
    if (element_name.is_empty()) return str();
    str out;
    if (with_declaration) out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    out += '<';
    out += element_name;
    for (const str& attribute : attribute_texts) {
        out += ' ';
        out += attribute;
    }
    if (content_text.is_empty()) {
        // This short form ends without a line break, unlike the form with an end tag below.
        out += "/>";
        return out;
    }
    out += '>';
    out += content_text;
    // Puts the end tag on its own line: a pretty <a> holding an empty <b> prints as "<a>", "
    // <b/>" and "</a>" on three lines.
    if (pretty && has_children) out += str::crlf;
    out += "</";
    out += element_name;
    out += ">\r\n";
    return out;
}

str xml_element::get_attribute(const str& name) const {
    for (const str& entry : attribute_texts) {
        const char* p = entry.data();
        const void* hit = std::memchr(p, '=', static_cast<size_t>(entry.length()));
        const int eq = hit ? static_cast<int>(static_cast<const char*>(hit) - p) : entry.length();
        if (entry.substr(0, eq) == name) return xml_unquote(entry.substr(eq + 1, -1));
    }
    return str();
}

// Works on a copy of the content, so the element stays unchanged. Only direct children are
// compared, because a piece holds a nested element complete with its descendants.
void xml_element::find_children(const str* const names[], str* const outputs[], int count, bool whole) const {
    str rest = content_text;
    while (!rest.is_empty()) {
        const str piece = xml_next_element(rest);
        const xml_element child(piece, false);
        // Comments, trailing text and refused children have no name and are passed over without
        // ending the search.
        if (child.element_name.is_empty()) continue;
        for (int k = 0; k < count; k++) {
            // The first matching name takes the child, so a name listed twice fills only its first
            // output. With `whole`, the output is the uncut piece, including any white space
            // before the child's tag.
            if (child.element_name == *names[k]) {
                *outputs[k] = whole ? piece : child.text();
                break;
            }
        }
    }
}

// Names and outputs are paired by position, and the count passed on must equal the length of both
// arrays. The pointers lead to the caller's own variables, so results are written there directly.
void xml_element::get_values(const str& n1, str& v1) const {
    const str* const names[] = {&n1};
    str* const outputs[] = {&v1};
    find_children(names, outputs, 1, false);
}

void xml_element::get_values(const str& n1, str& v1, const str& n2, str& v2) const {
    const str* const names[] = {&n1, &n2};
    str* const outputs[] = {&v1, &v2};
    find_children(names, outputs, 2, false);
}

void xml_element::get_values(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3) const {
    const str* const names[] = {&n1, &n2, &n3};
    str* const outputs[] = {&v1, &v2, &v3};
    find_children(names, outputs, 3, false);
}

void xml_element::get_values(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3,
                             const str& n4, str& v4) const {
    const str* const names[] = {&n1, &n2, &n3, &n4};
    str* const outputs[] = {&v1, &v2, &v3, &v4};
    find_children(names, outputs, 4, false);
}

// Asking for several names in one call parses each child once; separate calls would go through the
// whole content again each time.
void xml_element::get_values(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3,
                             const str& n4, str& v4, const str& n5, str& v5) const {
    const str* const names[] = {&n1, &n2, &n3, &n4, &n5};
    str* const outputs[] = {&v1, &v2, &v3, &v4, &v5};
    find_children(names, outputs, 5, false);
}

// Passing true selects the child's markup instead of its unescaped text.
void xml_element::get_elements(const str& n1, str& v1) const {
    const str* const names[] = {&n1};
    str* const outputs[] = {&v1};
    find_children(names, outputs, 1, true);
}

void xml_element::get_elements(const str& n1, str& v1, const str& n2, str& v2) const {
    const str* const names[] = {&n1, &n2};
    str* const outputs[] = {&v1, &v2};
    find_children(names, outputs, 2, true);
}

void xml_element::get_elements(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3) const {
    const str* const names[] = {&n1, &n2, &n3};
    str* const outputs[] = {&v1, &v2, &v3};
    find_children(names, outputs, 3, true);
}

void xml_element::get_elements(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3,
                               const str& n4, str& v4) const {
    const str* const names[] = {&n1, &n2, &n3, &n4};
    str* const outputs[] = {&v1, &v2, &v3, &v4};
    find_children(names, outputs, 4, true);
}

// The outputs are still escaped markup, so each can be given to an xml_element to look one level
// deeper, which the unescaped results of get_values do not allow.
void xml_element::get_elements(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3,
                               const str& n4, str& v4, const str& n5, str& v5) const {
    const str* const names[] = {&n1, &n2, &n3, &n4, &n5};
    str* const outputs[] = {&v1, &v2, &v3, &v4, &v5};
    find_children(names, outputs, 5, true);
}
