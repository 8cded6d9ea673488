// The DER walk over an X.509 certificate, and its signature check.
#include "security/certificate.h"

#include "foundation/md5.h"
#include "foundation/sha1.h"
#include "foundation/utils.h"
#include "security/der_reader.h"
#include "security/rsa.h"
#include "security/sha256.h"

namespace {

// Incremented before use, so the first certificate built from bytes gets id 2.
unsigned int last_certificate_id = 1;

// 06 03 55 04 t: the attribute types 2.5.4.t of names.
const char attribute_prefix[] = "\x55\x04";
// 1.2.840.113549.1.1.1, rsaEncryption.
const char rsa_encryption_oid[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";
// 2.5.29.19, basic constraints.
const char basic_constraints_oid[] = "\x55\x1d\x13";
// 2.5.29.17, subject alternative name.
const char subject_alt_name_oid[] = "\x55\x1d\x11";
// The GeneralName kinds of the subject alternative name that name a host:
// [2] dNSName and [7] iPAddress, both primitive.
const int dns_name_tag = 0x82;
const int ip_address_tag = 0x87;

// One signature algorithm that signed_by accepts. The digest's result is appended directly to the
// prefix, so it must be the raw hash, not hexadecimal text. Lengths are stored because the
// prefixes contain zero bytes, at which a C string would end.
struct signature_kind {
    const char* oid;  // content of the algorithm's OBJECT IDENTIFIER
    int oid_length;
    str (*digest)(const str&);
    const char* digest_info_prefix;  // DigestInfo up to the hash
    int prefix_length;
};

const signature_kind signature_kinds[] = {
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x04", 9, auth_md5_bin,
     "\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10", 18},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05", 9, auth_sha1,
     "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15},
    {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b", 9, sha256,
     "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19},
};

// Reads exactly two decimal digits, with no sign or blank allowed; value is left as it was on
// failure.
bool two_digits(const str& text, int at, int& value) {
    const char a = text.at(at), b = text.at(at + 1);
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    value = (a - '0') * 10 + (b - '0');
    return true;
}

// Days from 1970-01-01 to the given date of the Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Counts years from March, so that a leap day is the last day of its year: January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years as well: January of year 0 becomes year -1, which falls in
    // era -1 with yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March; the fraction reproduces the month lengths. April, one month on, gives
    // (153 + 2) / 5 = 31, and May gives 308 / 5 = 61.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era
    // 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The month must already be known to lie in 1 to 12, as it indexes the table. 2000 is a leap year,
// 1900 is not.
int days_in_month(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A UTCTime (YYMMDDHHMMSSZ, years 50 to 99 in the 1900s) or GeneralizedTime
// (YYYYMMDDHHMMSSZ) in seconds since 1970 and as DD/MM/YY; false for any
// other form or an impossible date.
bool read_time(const der_element& element, int64_t& seconds, str& shown) {
    const str& t = element.content;
    int year = 0, at = 0;
    if (element.tag == der_tag::utc_time && t.length() == 13) {
        if (!two_digits(t, 0, year)) return false;
        year += year >= 50 ? 1900 : 2000;
        // From the month on both forms are laid out alike, so only this offset differs. The exact
        // lengths leave no room for fractions of a second or a zone offset.
        at = 2;
    } else if (element.tag == der_tag::generalized_time && t.length() == 15) {
        int century = 0, rest = 0;
        if (!two_digits(t, 0, century) || !two_digits(t, 2, rest)) return false;
        year = century * 100 + rest;
        at = 4;
    } else {
        return false;
    }
    int month, day, hour, minute, second;
    if (!two_digits(t, at, month) || !two_digits(t, at + 2, day) || !two_digits(t, at + 4, hour) ||
        !two_digits(t, at + 6, minute) || !two_digits(t, at + 8, second) || t.at(at + 10) != 'Z')
        return false;
    // The month is tested first because days_in_month indexes its table with it. A leap second,
    // written as 60, is refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    // 700102000000Z gives one day, 86400. The shown text drops the century, so dates have to be
    // compared by seconds.
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    shown = str(day, 2) + "/" + str(month, 2) + "/" + str(year % 100, 2);
    return true;
}

// The algorithm's OBJECT IDENTIFIER content out of an AlgorithmIdentifier's
// content; empty when it has none.
str algorithm_oid(const str& algorithm_content) {
    // Only the first element is read; parameters after it are ignored here.
    der_reader r(algorithm_content);
    der_element oid;
    return r.next(der_tag::object_id, oid) ? oid.content : str();
}

// The DNS names and IP addresses of a subject alternative name (the
// extension's value); false when it does not parse.
bool read_alt_names(der_reader& fields, const der_element& value, certificate& c) {
    // The value is an OCTET STRING whose content is DER again, so it is entered like a constructed
    // element and must hold exactly one SEQUENCE.
    der_reader wrapped = fields.enter(value);
    der_element names;
    if (!wrapped.next(der_tag::sequence, names) || !wrapped.done()) return false;
    der_reader list = wrapped.enter(names);
    while (!list.at_end()) {
        der_element name;
        if (!list.next(name)) return false;
        // Both kinds are stored as raw content, an address therefore as its bytes and not as
        // dotted text. Other kinds of name are passed over. Names stored before a failure do no
        // harm, as parse then drops the whole working copy.
        if (name.tag == dns_name_tag) c.dns_names.push_back(name.content);
        if (name.tag == ip_address_tag) c.ip_addresses.push_back(name.content);
    }
    return list.done();
}

// What the extensions ([3] content) say: cA and the alternative names;
// false when the extensions do not parse.
bool read_extensions(der_reader& outer, const der_element& tagged, certificate& c) {
    // Tag [3] is explicit: it wraps one complete SEQUENCE, which in turn lists the extensions.
    der_reader explicit_part = outer.enter(tagged);
    der_element list;
    if (!explicit_part.next(der_tag::sequence, list) || !explicit_part.done()) return false;
    der_reader extensions = explicit_part.enter(list);
    while (!extensions.at_end()) {
        der_element extension, oid, critical, value;
        if (!extensions.next(der_tag::sequence, extension)) return false;
        der_reader fields = extensions.enter(extension);
        if (!fields.next(der_tag::object_id, oid)) return false;
        // DER leaves the critical flag out when it is false, so it is optional between the
        // identifier and the value.
        fields.next_if(der_tag::boolean, critical);
        if (!fields.next(der_tag::octet_string, value) || !fields.done()) return false;
        if (oid.content.compare_sensitiv(subject_alt_name_oid, 3)) {
            if (!read_alt_names(fields, value, c)) return false;
            continue;
        }
        if (!oid.content.compare_sensitiv(basic_constraints_oid, 3)) continue;
        der_reader wrapped = fields.enter(value);
        der_element constraints, ca;
        if (!wrapped.next(der_tag::sequence, constraints) || !wrapped.done()) return false;
        der_reader inner = wrapped.enter(constraints);
        // DER also leaves out a false cA, so an empty SEQUENCE means no CA. A present flag counts
        // only as a single nonzero byte.
        c.is_ca = inner.next_if(der_tag::boolean, ca) && ca.content.length() == 1 && ca.content[0] != 0;
        // Asks for failed() and not done(), since a path length may follow the flag.
        if (inner.failed()) return false;
    }
    return extensions.done();
}

// The modulus and exponent of an RSA SubjectPublicKeyInfo's BIT STRING.
bool read_rsa_key(const der_reader& parent, const der_element& bits, str& modulus, str& exponent) {
    // The first byte of a BIT STRING counts the unused bits at its end; a key is made of whole
    // bytes, so it must be 0.
    if (bits.content.length() < 1 || bits.content[0] != 0) return false;
    // An element made by hand, holding the bits without their count byte, lets enter() open the
    // key structure inside.
    der_element wrapper;
    wrapper.content = bits.content.substr(1, -1);
    der_reader outer = parent.enter(wrapper);
    der_element key, n, e;
    if (!outer.next(der_tag::sequence, key) || !outer.done()) return false;
    der_reader numbers = outer.enter(key);
    if (!numbers.next(der_tag::integer, n) || !numbers.next(der_tag::integer, e) || !numbers.done()) return false;
    if (n.content.is_empty() || e.content.is_empty()) return false;
    modulus = n.content;
    exponent = e.content;
    return true;
}

}  // namespace

// The outcome of parse is not returned here; callers learn it from valid.
certificate::certificate(const str& bytes) : der(bytes), id(++last_certificate_id) { parse(); }

// Collects a name's attributes in a local copy and hands it over only when the whole name parses,
// so a failure leaves the caller's name untouched. Values are kept as raw bytes whatever their
// string type. When a single-valued attribute occurs twice, the later one wins.
bool certificate::parse_name(const str& name_content, certificate_name& name) {
    der_reader sets(name_content);
    certificate_name found;
    while (!sets.at_end()) {
        der_element set;
        if (!sets.next(der_tag::set, set)) return false;
        der_reader attributes = sets.enter(set);
        while (!attributes.at_end()) {
            der_element attribute, type, value;
            if (!attributes.next(der_tag::sequence, attribute)) return false;
            der_reader pair = attributes.enter(attribute);
            if (!pair.next(der_tag::object_id, type) || !pair.next(value) || !pair.done()) return false;
            // Skips attributes whose identifier is not the two prefix bytes plus one more; the
            // switch below relies on that third byte.
            if (type.content.length() != 3 || !type.content.substr(0, 2).compare_sensitiv(attribute_prefix, 2))
                continue;
            switch (type.content[2]) {
            case 6: found.country = value.content; break;
            case 8: found.state = value.content; break;
            case 7: found.locality = value.content; break;
            case 10: found.organisation = value.content; break;
            case 3: found.common_name = value.content; break;
            // Put in front, so the units end up in reverse order: A then B in the certificate
            // gives B, A.
            case 11: found.organisational_units.push_front(value.content); break;
            default: break;
            }
        }
        if (attributes.failed()) return false;
    }
    if (sets.failed()) return false;
    name = found;
    return true;
}

// Works in two stages: the object is first reset to its bytes and id alone, then a separate copy
// is filled and assigned back only at the end. A failure at any return in between thus leaves no
// half-read fields.
bool certificate::parse() {
    // Both are saved because the assignment below replaces the whole object. It uses the tagged
    // constructor, since the public one would call parse again and draw a new id.
    const str bytes = der;
    const unsigned int own_id = id;
    *this = certificate(bytes, own_id, unparsed{});

    der_reader top(bytes);
    der_element whole, tbs, outer_algorithm_element, signature_bits;
    // done() refuses bytes after the outer SEQUENCE, so the input must be exactly one certificate.
    if (!top.next(der_tag::sequence, whole) || !top.done()) return false;
    der_reader parts = top.enter(whole);
    if (!parts.next(der_tag::sequence, tbs) || !parts.next(der_tag::sequence, outer_algorithm_element) ||
        !parts.next(der_tag::bit_string, signature_bits) || !parts.done())
        return false;

    certificate c(bytes, own_id, unparsed{});
    der_reader fields = parts.enter(tbs);
    der_element version_element, serial_element, algorithm, issuer_element, validity, subject_element, key_info;
    // The version is optional and wrapped in an explicit [0]. Its number is the version less one,
    // so 2 stands for version 3 and is the highest accepted.
    if (fields.next_if(der_tag::context(0), version_element)) {
        der_reader v = fields.enter(version_element);
        der_element number;
        if (!v.next(der_tag::integer, number) || !v.done() || number.content.length() != 1) return false;
        c.version = static_cast<unsigned char>(number.content[0]);
        if (c.version > 2) return false;
    }
    if (!fields.next(der_tag::integer, serial_element) || !fields.next(der_tag::sequence, algorithm) ||
        !fields.next(der_tag::sequence, issuer_element) || !fields.next(der_tag::sequence, validity) ||
        !fields.next(der_tag::sequence, subject_element) || !fields.next(der_tag::sequence, key_info))
        return false;
    // The optional unique identifiers and the extensions, in this order.
    der_element unique_id, extensions;
    // Read only to move past them; the content is not used.
    fields.next_if(0x81, unique_id);
    fields.next_if(0x82, unique_id);
    if (fields.next_if(der_tag::context(3), extensions) && !read_extensions(fields, extensions, c))
        return false;
    if (!fields.done()) return false;

    der_reader times = fields.enter(validity);
    der_element first, second;
    if (!times.next(first) || !times.next(second) || !times.done()) return false;
    if (!read_time(first, c.valid_from, c.not_before) || !read_time(second, c.valid_until, c.not_after)) return false;

    der_reader key_parts = fields.enter(key_info);
    der_element key_algorithm, key_bits;
    if (!key_parts.next(der_tag::sequence, key_algorithm) || !key_parts.next(der_tag::bit_string, key_bits) ||
        !key_parts.done())
        return false;
    // A key of another algorithm does not fail the parse: modulus and exponent stay empty, and
    // signed_by then refuses this certificate as an issuer.
    if (algorithm_oid(key_algorithm.content).compare_sensitiv(rsa_encryption_oid, 9) &&
        !read_rsa_key(key_parts, key_bits, c.modulus, c.exponent))
        return false;

    if (!parse_name(issuer_element.content, c.issuer) || !parse_name(subject_element.content, c.subject))
        return false;
    // The count byte for unused bits, which must be 0, and at least one byte of signature. The
    // count byte stays in the stored signature, and signed_by cuts it off.
    if (signature_bits.content.length() < 2 || signature_bits.content[0] != 0) return false;

    c.valid = true;
    c.serial = serial_element.content;
    c.serial_length = c.serial.length();
    c.signature_algorithm = algorithm.content;
    c.signature_algorithm_length = c.signature_algorithm.length();
    c.public_key_info = key_info.content;
    c.public_key_info_length = c.public_key_info.length();
    c.public_key_algorithm = key_algorithm.content;
    c.public_key_algorithm_length = c.public_key_algorithm.length();
    c.modulus_length = c.modulus.length();
    c.exponent_length = c.exponent.length();
    c.signature = signature_bits.content;
    // Tag and length are included because the signature is computed over the complete encoding of
    // this part, not just its content.
    c.signed_part = tbs.whole;
    // The names are kept in encoded form as well, so that signed_by can compare them byte for
    // byte.
    c.issuer_der = issuer_element.whole;
    c.subject_der = subject_element.whole;
    c.outer_algorithm = outer_algorithm_element.content;
    *this = c;
    return true;
}

// Both ends of the period count as valid; now is in seconds since 1970, like the stored limits.
bool certificate::valid_at(int64_t now) const { return valid && valid_from <= now && now <= valid_until; }

// Checks a single link: matching names, matching algorithms, then the RSA signature with the
// issuer's key. Dates and is_ca have no part in the answer, so a caller that walks a chain tests
// them separately.
bool certificate::signed_by(const certificate& issuer_certificate) const {
    if (!valid || !issuer_certificate.valid || issuer_certificate.modulus.is_empty()) return false;
    if (!issuer_der.compare_sensitiv(issuer_certificate.subject_der)) return false;
    // The algorithm inside the signed part must be the one the signature
    // claims, or the signed part could be read under another digest.
    if (!signature_algorithm.compare_sensitiv(outer_algorithm)) return false;
    const str oid = algorithm_oid(signature_algorithm);
    for (const signature_kind& kind : signature_kinds) {
        if (!oid.compare_sensitiv(kind.oid, kind.oid_length)) continue;
        // Rebuilds the DigestInfo that the signature must contain, prefix and fresh hash of the
        // signed part, for the RSA check to compare.
        const str digest_info = str(kind.digest_info_prefix, kind.prefix_length) + kind.digest(signed_part);
        return rsa_pkcs1_verify(issuer_certificate.modulus, issuer_certificate.exponent, signature.substr(1, -1),
                                digest_info);
    }
    // Reached when the algorithm is not in the table.
    return false;
}
