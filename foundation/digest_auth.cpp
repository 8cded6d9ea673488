/*
 * Feeds the fields and their colons straight into MD5, without first joining them into one text.
 * digest_response reduces user, realm and password to HA1 and leaves the rest to digest_ha1, so
 * both entry points share one calculation.
 */
#include "foundation/digest_auth.h"

#include "foundation/md5.h"

namespace {

void add_colon(md5& digest) {
    static const unsigned char colon = ':';
    digest.update(&colon, 1);
}

}  // namespace

str digest_ha1(const str& nonce, const str& ha1, const str& method, const str& uri, const str& qop, const str& nc,
               const str& cnonce) {
    md5 ha2;
    ha2.update(method);
    add_colon(ha2);
    ha2.update(uri);

    md5 response;
    response.update(ha1);
    add_colon(response);
    response.update(nonce);
    add_colon(response);
    if (!qop.is_empty()) {
        response.update(nc);
        add_colon(response);
        response.update(cnonce);
        add_colon(response);
        response.update(qop);
        add_colon(response);
    }
    // HA2 goes in as the hex text, not as raw digest bytes; the other side hashes the same
    // characters.
    response.update(ha2.final());
    return response.final();
}

str digest_response(const str& nonce, const str& user, const str& realm, const str& password, const str& method,
                    const str& uri, const str& qop, const str& nc, const str& cnonce) {
    md5 ha1;
    ha1.update(user);
    add_colon(ha1);
    ha1.update(realm);
    add_colon(ha1);
    ha1.update(password);
    return digest_ha1(nonce, ha1.final(), method, uri, qop, nc, cnonce);
}
