/*
 * Guards page lookups in two steps: the request's text is decoded and screened first, then the
 * resulting file is compared with the web root after realpath has resolved links in both.
 */
#include "web/web_path.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The canonical absolute form of a path, empty when it does not exist.
std::string canonical(const std::string& path) {
    // With a null buffer realpath allocates its result, so free must release it.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

bool web_decode_path(const str& raw, str& page) {
    // Emptied before raw is read, so both must not be the same object.
    page = str();
    str decoded;
    for (int i = 0; i < raw.length(); i++) {
        char c = raw[i];
        if (c == '%') {
            const int high = hex_digit(raw.at(i + 1));
            const int low = hex_digit(raw.at(i + 2));
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0' || c == '\\' || c == '?') return false;
        decoded += c;
    }
    // Tested after decoding, so "%2e%2e" is caught too; a name like "a..b" is also refused.
    if (decoded.find(str("..")) >= 0) return false;
    page = decoded;
    return true;
}

bool web_path_inside_root(const str& root, const str& full_path) {
    const std::string file = canonical(std::string(full_path.data() ? full_path.data() : "",
                                                   static_cast<size_t>(full_path.length())));
    if (file.empty()) return true;
    std::string base = canonical(std::string(root.data() ? root.data() : "", static_cast<size_t>(root.length())));
    if (base.empty()) return false;
    // Without the closing slash, root "/web" would also match "/web2/x".
    if (base.back() != '/') base += '/';
    return file.compare(0, base.size(), base) == 0;
}
