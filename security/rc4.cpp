// RC4 as published: key scheduling, then one output byte per input byte.
#include "security/rc4.h"

#include <string>

void rc4_setup(rc4_state& context, const str& key) {
    int* s = context.permutation;
    context.x = 0;
    context.y = 0;
    for (int i = 0; i < 256; i++) s[i] = i;
    const int length = key.length();
    int j = 0;
    for (int i = 0; i < 256; i++) {
        // A key of no bytes counts as a key of zero bytes.
        const int k = length ? static_cast<unsigned char>(key[i % length]) : 0;
        j = (j + s[i] + k) & 0xff;
        const int swap = s[i];
        s[i] = s[j];
        s[j] = swap;
    }
}

str rc4_crypt(rc4_state& context, const str& input) {
    const int n = input.length();
    if (n == 0) return str();
    std::string out(static_cast<size_t>(n), '\0');
    const char* in = input.data();
    int* s = context.permutation;
    int x = context.x, y = context.y;
    for (int i = 0; i < n; i++) {
        x = (x + 1) & 0xff;
        y = (y + s[x]) & 0xff;
        const int swap = s[x];
        s[x] = s[y];
        s[y] = swap;
        out[static_cast<size_t>(i)] = static_cast<char>(in[i] ^ s[(s[x] + s[y]) & 0xff]);
    }
    context.x = x;
    context.y = y;
    return str(out.data(), n);
}
