#include "lid/core/sent_datagrams.h"

#include <algorithm>
#include <cstring>

namespace {

// Moves element i of v to the front, keeping the order of the others.
template <class T>
void move_to_front(std::vector<T>& v, size_t i) {
    std::rotate(v.begin(), v.begin() + static_cast<long>(i), v.begin() + static_cast<long>(i) + 1);
}

}  // namespace

void sent_datagrams::note(const str& address, int port, const str& data) {
    note(address, port, reinterpret_cast<const unsigned char*>(data.data()), data.length());
}

void sent_datagrams::note(const str& address, int port, const unsigned char* data, int length) {
    if (address.is_empty() || !data || length <= 0) return;
    size_t d = 0;
    while (d < kept.size() && !(kept[d].port == port && kept[d].address.compare_sensitiv(address))) d++;
    if (d < kept.size()) {
        move_to_front(kept, d);
    } else {
        // A new destination takes the place of the one sent to longest ago.
        if (kept.size() >= static_cast<size_t>(max_destinations)) kept.pop_back();
        destination added;
        added.address = address.exact_copy();
        added.port = port;
        kept.insert(kept.begin(), added);
    }
    std::vector<datagram>& datagrams = kept.front().datagrams;

    // Only the start is kept, in a buffer of its own: a piece of the
    // datagram would hold all of it.
    const int start_length = std::min(length, vouching_bytes);
    const char* start = reinterpret_cast<const char*>(data);
    for (size_t i = 0; i < datagrams.size(); i++) {
        const datagram& k = datagrams[i];
        if (k.length == length && std::memcmp(k.start.data(), start, static_cast<size_t>(start_length)) == 0) {
            move_to_front(datagrams, i);
            return;
        }
    }
    if (datagrams.size() >= static_cast<size_t>(per_destination)) datagrams.pop_back();
    datagram added;
    added.length = length;
    added.start = str(start, start_length).exact_copy();
    datagrams.insert(datagrams.begin(), added);
}

quote_verdict sent_datagrams::judge(const str& address, int port, int length, const str& quoted) const {
    if (quoted.is_empty()) return quote_verdict::headers;
    for (const destination& d : kept) {
        if (d.port != port || !d.address.compare_sensitiv(address)) continue;
        for (const datagram& k : d.datagrams) {
            if (k.length != length) continue;
            const int compared = std::min(quoted.length(), k.start.length());
            if (std::memcmp(k.start.data(), quoted.data(), static_cast<size_t>(compared)) != 0) continue;
            // So far as it goes, the quote is this datagram; a quote too
            // short to hold what makes the datagram its own could be made by
            // anyone who knows how such datagrams start, and so could all of
            // a short datagram (a keep-alive, a fixed ping).
            const bool vouches = compared == k.start.length() && compared >= vouching_bytes;
            return vouches ? quote_verdict::datagram : quote_verdict::headers;
        }
        return quote_verdict::foreign;
    }
    // Nothing kept of the destination (never sent there, or pushed out by
    // later ones): the quote can be neither confirmed nor refuted, and
    // counts as the headers alone.
    return quote_verdict::headers;
}
