/*
 * Fetches a list of available updates and keeps it for the phone. update_check starts the request
 * when the settings allow it, parse_update_description receives the answer, and read turns the XML
 * into three parallel lists. A failed request or a foreign document leaves the previous lists in
 * place.
 */
#include "web/update_list.h"

#include "app/phone.h"
#include "foundation/debug_log.h"
#include "foundation/xml_element.h"

// Walks the list from the front; a negative n matches nothing and gives the empty string too.
str update_list::nth(const list_str& list, int n) {
    int i = 0;
    for (const str& s : list)
        if (i++ == n) return s;
    return str();
}

bool update_list::read(const str& body) {
    const xml_element root(body, true);
    if (root.name() != "updates") {
        str b(body);
        debug_log(1, "Update: Received illegal answer\n%s", b.c_str());
        return false;
    }
    // Cleared only once the root element is accepted. A valid document without updates therefore
    // empties the lists.
    urls.clear();
    descriptions.clear();
    annotations.clear();
    const str trim(" \t\r\n");
    str content = root.content().strip_whitespace(trim);
    while (!content.is_empty()) {
        // Also takes the element off the front of `content`, which moves the loop on.
        const str piece = xml_next_element(content);
        content = content.strip_whitespace(trim);
        xml_element update;
        update.parse_element(piece.strip_whitespace(trim));
        if (update.name() != "update") continue;
        str url, description, annotation;
        update.get_values(str("url"), url, str("description"), description, str("annotation"), annotation);
        // All three values must be there before any is stored; this keeps the lists equally long,
        // so one index fits all three.
        if (url.is_empty() || description.is_empty() || annotation.is_empty()) {
            debug_log(0, "Received incomplete update description url=%s description=%s annotation=%s\r\n",
                      url.c_str(), description.c_str(), annotation.c_str());
            continue;
        }
        urls.push_back(url);
        descriptions.push_back(description);
        annotations.push_back(annotation);
    }
    return true;
}

void parse_update_description(void* context, const str& host, const str& path, int status, const str& body) {
    if (status < 200 || status > 299) {
        str h(host), p(path);
        debug_log(0, "Update: Retrieving update description from host %s file %s failed\n", h.c_str(), p.c_str());
        return;
    }
    update_list* list = static_cast<update_list*>(context);
    // Without a context the current phone's own list is filled.
    if (!list) {
        phone* p = current_phone_or_null();
        if (!p) return;
        list = &p->updates;
    }
    list->read(body);
}

void update_check() {
    phone* p = current_phone_or_null();
    if (!p) return;
    const str policy = p->settings.get(setting_id::update_policy);
    if (policy == "never_update") return;
    const str url = p->settings.get(setting_id::updates_url);
    str host, path;
    const int tls = webclient::split_url(url, host, path);
    if (host.is_empty()) {
        debug_log(0, "Update: No update description available\n");
        return;
    }
    // The list's address travels with the request, so the phone must still exist when the handler
    // runs.
    p->web_client.get(host, path, str("GET"), str(), str("Accept: */*\r\n"), &parse_update_description, &p->updates,
                      tls, update_list::max_document);
}
