// Small XML documents without a general XML library: one element held as
// text (name, attribute texts, raw content), with its children found by name
// on demand. Parsing reads only the element's own start tag; a child is
// parsed each time a caller looks for it.
//
// Documents come from the network, so an element is taken only when its text
// is well formed: every start tag closed by a matching end tag, quoted
// attribute values, no stray '<', at most `xml_max_depth` levels of nesting.
// Anything else gives an element with an empty name. Nothing here recurses.
#ifndef FOUNDATION_XML_ELEMENT_H
#define FOUNDATION_XML_ELEMENT_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/xml_escape.h"

// Deepest nesting of elements that a parsed element may hold (itself
// included); deeper documents are refused.
constexpr int xml_max_depth = 64;

// Cuts the shortest prefix that holds one complete element (with any text
// before it) off the front of `text` and returns it; without a complete
// element, the whole text. Comments and processing instructions come out as
// pieces of their own. Returns the empty string only for an empty text.
str xml_next_element(str& text);

class xml_element {
public:
    xml_element() = default;
    // Parses one element. With `skip_prolog`, leading pieces that are not
    // elements (the XML declaration, comments, text) are skipped; a leading
    // element that is not well formed ends the search with an empty element.
    xml_element(const str& text, bool skip_prolog);
    // A new element with `text` (escaped) as its content.
    xml_element(const str& name, const str& text);
    // Keeps a literal text from being taken for the skip_prolog flag.
    xml_element(const str& name, const char* text) : xml_element(name, str(text)) {}

    // Fills name, attributes and content from the text of one element. Text
    // that is no element (a comment, a declaration, a closing tag, plain
    // text) or an element that is not well formed leaves the element empty.
    void parse_element(const str& text);

    void add_attribute(const str& name, const str& value);
    void add_text(const str& text);
    void add_child(const xml_element& child);
    // Printing of added children: indented on lines of their own.
    void set_pretty(bool on) { pretty = on; }

    str print(bool with_declaration) const;

    const str& name() const { return element_name; }
    // One entry per attribute as written in the start tag (normally
    // name="value", the value still escaped).
    const list_str& attributes() const { return attribute_texts; }
    // Everything between the start tag and the closing tag, escaped.
    const str& content() const { return content_text; }
    str text() const { return xml_unescape(content_text); }
    // The attribute's value, unquoted and unescaped; empty when absent.
    str get_attribute(const str& name) const;

    // For each child whose name matches one of the pairs (without regard to
    // case): its text into that pair's output. With several children of one
    // name the last wins; outputs of names never found keep their value.
    void get_values(const str& n1, str& v1) const;
    void get_values(const str& n1, str& v1, const str& n2, str& v2) const;
    void get_values(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3) const;
    void get_values(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3, const str& n4,
                    str& v4) const;
    void get_values(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3, const str& n4,
                    str& v4, const str& n5, str& v5) const;

    // As get_values, but each output receives the child's whole text.
    void get_elements(const str& n1, str& v1) const;
    void get_elements(const str& n1, str& v1, const str& n2, str& v2) const;
    void get_elements(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3) const;
    void get_elements(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3, const str& n4,
                      str& v4) const;
    void get_elements(const str& n1, str& v1, const str& n2, str& v2, const str& n3, str& v3, const str& n4,
                      str& v4, const str& n5, str& v5) const;

private:
    void clear();
    void find_children(const str* const names[], str* const outputs[], int count, bool whole) const;

    str element_name;
    list_str attribute_texts;
    str content_text;
    bool pretty = false;
    bool has_children = false;
};

#endif
