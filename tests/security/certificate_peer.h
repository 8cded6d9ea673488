// Certificates made by the openssl command line for the certificate tests:
// keys, self-signed and CA-signed certificates in a scratch directory, their
// DER bytes, and the fields that "openssl x509 -text" prints for them.
#ifndef TESTS_SECURITY_CERTIFICATE_PEER_H
#define TESTS_SECURITY_CERTIFICATE_PEER_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "support/openssl_tool.h"

namespace crypto_test {

// What "openssl x509 -text" says of a certificate, in our field forms.
struct printed_certificate {
    int version = -1;  // the value in parentheses: 2 for version 3
    std::string serial_hex;
    std::string not_before, not_after;  // DD/MM/YY
    std::string modulus_hex;            // with a leading 00 where the DER has one
    std::string exponent_hex;
    // Name attributes by short name, in certificate order.
    std::vector<std::pair<std::string, std::string>> issuer, subject;
};

class certificate_peer {
public:
    bool ready() const { return tool.ready(); }
    const test_support::openssl_tool& openssl() const { return tool; }

    bool make_key(const std::string& name, int bits) const {
        return tool.ok("genrsa -out " + name + ".key " + std::to_string(bits));
    }
    // A self-signed certificate of the key `name`, valid for `days` from now.
    bool self_signed(const std::string& name, const std::string& subject, const std::string& options = "",
                     int days = 2) const {
        return tool.ok("req -x509 -new -utf8 -key " + name + ".key -out " + name + ".pem -days " +
                       std::to_string(days) + " -subj '" + subject + "' " + options);
    }
    // A certificate of the key `name` signed by the certificate `ca`;
    // `extensions` is a line of an extensions file (empty for none).
    bool issued(const std::string& name, const std::string& subject, const std::string& ca,
                const std::string& extensions = "", const std::string& options = "", int days = 2) const {
        if (!tool.ok("req -new -utf8 -key " + name + ".key -out " + name + ".csr -subj '" + subject + "'"))
            return false;
        std::string ext;
        if (!extensions.empty()) {
            tool.write(name + ".ext", extensions + "\n");
            ext = " -extfile " + name + ".ext";
        }
        return tool.ok("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
                       name + ".pem -days " + std::to_string(days) + ext + " " + options);
    }

    // A self-signed certificate with given validity dates (YYMMDDHHMMSSZ or
    // YYYYMMDDHHMMSSZ), made by the openssl CA command.
    bool dated(const std::string& name, const std::string& subject, const std::string& start,
               const std::string& end) const {
        tool.write("dated.cnf",
                   "[ca]\ndefault_ca = dated\n[dated]\ndatabase = index.txt\nnew_certs_dir = .\n"
                   "serial = serial.txt\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                   "x509_extensions = server\n[anything]\ncommonName = optional\n"
                   "[server]\nbasicConstraints = CA:FALSE\n");
        tool.write("index.txt", "");
        tool.write("serial.txt", "1000\n");
        return tool.ok("req -new -key " + name + ".key -out " + name + ".csr -subj '" + subject + "'") &&
               tool.ok("ca -batch -config dated.cnf -selfsign -keyfile " + name + ".key -in " + name +
                       ".csr -startdate " + start + " -enddate " + end + " -out " + name + ".pem");
    }

    std::string pem(const std::string& name) const { return tool.read(name + ".pem"); }
    str der(const std::string& name) const {
        if (!tool.ok("x509 -in " + name + ".pem -outform DER -out " + name + ".der")) return str();
        return bytes(tool.read(name + ".der"));
    }

    // The hexadecimal number printed in colon-separated lines below the line
    // `label` (as "openssl rsa -text" and "x509 -text" print moduli and
    // primes); empty when there is no such line.
    static std::string hex_block(const std::string& text, const std::string& label) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::string out;
        for (size_t i = 0; i < lines.size(); i++) {
            if (trim(lines[i]) != label) continue;
            for (size_t j = i + 1; j < lines.size() && indent(lines[j]) > indent(lines[i]); j++)
                out += hex_of_colons(lines[j]);
            break;
        }
        return out;
    }

    printed_certificate printed(const std::string& name) const {
        return parse_text(tool.run("x509 -in " + name + ".pem -noout -text -nameopt sep_multiline,sname,utf8"));
    }

private:
    static std::string trim(const std::string& s) {
        const size_t a = s.find_first_not_of(' ');
        return a == std::string::npos ? std::string() : s.substr(a);
    }
    static size_t indent(const std::string& s) {
        const size_t a = s.find_first_not_of(' ');
        return a == std::string::npos ? s.size() : a;
    }
    static std::string hex_of_colons(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(tolower(c));
        }
        return out;
    }
    // "Mar  7 00:00:00 2005 GMT" as 07/03/05.
    static std::string short_date(const std::string& s) {
        static const std::map<std::string, int> months = {{"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},
                                                          {"May", 5}, {"Jun", 6}, {"Jul", 7}, {"Aug", 8},
                                                          {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
        std::istringstream in(s);
        std::string month, time, zone;
        int day = 0, year = 0;
        in >> month >> day >> time >> year >> zone;
        char out[16];
        snprintf(out, sizeof out, "%02d/%02d/%02d", day, months.count(month) ? months.at(month) : 0, year % 100);
        return out;
    }
    static std::string hex_number(long long v) {
        char out[32];
        snprintf(out, sizeof out, "%llx", v);
        std::string s = out;
        return s.size() % 2 ? "0" + s : s;
    }

    static printed_certificate parse_text(const std::string& text) {
        printed_certificate p;
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string t = trim(lines[i]);
            auto block_after = [&](size_t at) {
                std::vector<std::string> block;
                for (size_t j = at + 1; j < lines.size() && indent(lines[j]) > indent(lines[at]); j++)
                    block.push_back(trim(lines[j]));
                return block;
            };
            if (t.rfind("Version:", 0) == 0) {
                p.version = atoi(t.substr(t.find("(0x") + 3).c_str());
            } else if (t.rfind("Serial Number:", 0) == 0) {
                const std::string rest = trim(t.substr(14));
                p.serial_hex = rest.empty() ? hex_of_colons(lines[i + 1]) : hex_number(atoll(rest.c_str()));
            } else if (t.rfind("Not Before:", 0) == 0) {
                p.not_before = short_date(trim(t.substr(11)));
            } else if (t.rfind("Not After :", 0) == 0) {
                p.not_after = short_date(trim(t.substr(11)));
            } else if (t.rfind("Exponent:", 0) == 0) {
                p.exponent_hex = hex_number(atoll(t.substr(9).c_str()));
            } else if (t == "Issuer:" || t == "Subject:") {
                auto& name = t == "Issuer:" ? p.issuer : p.subject;
                for (const std::string& l : block_after(i)) {
                    const size_t eq = l.find('=');
                    if (eq != std::string::npos) name.emplace_back(l.substr(0, eq), l.substr(eq + 1));
                }
            }
        }
        p.modulus_hex = hex_block(text, "Modulus:");
        return p;
    }

    test_support::openssl_tool tool;
};

}  // namespace crypto_test

#endif
