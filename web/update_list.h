#ifndef WEB_UPDATE_LIST_H
#define WEB_UPDATE_LIST_H

#include "foundation/list.h"
#include "foundation/str.h"

// The firmware updates a phone last read from an update description: one
// URL, description and annotation per update, in document order. The three
// lists always have the same length.
class update_list {
public:
    list_str urls;
    list_str descriptions;
    list_str annotations;

    // Reads an update description ("updates" with "update" children, each
    // with "url", "description" and "annotation"). False, with the lists
    // left as they were, when the document is not one; incomplete updates
    // are logged and skipped.
    bool read(const str& body);
    // The n-th entry (from 0); empty beyond the end.
    str url(int n) const { return nth(urls, n); }
    str description(int n) const { return nth(descriptions, n); }
    str annotation(int n) const { return nth(annotations, n); }
    int size() const { return urls.size(); }

    // Largest update description read.
    static constexpr int max_document = 256 * 1024;

private:
    static str nth(const list_str& list, int n);
};

// The web client's handler for an update description: fills the current
// phone's list (context: the list).
void parse_update_description(void* context, const str& host, const str& path, int status, const str& body);
// Fetches the update description named by the setting `updates_url` into
// the current phone's list.
void update_check();

#endif
