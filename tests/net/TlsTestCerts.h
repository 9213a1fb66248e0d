// Certificates made in the test process with OpenSSL: a CA, and leaves it
// signs with chosen names, dates and key usages. PEM text throughout.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tlstest {

struct Pem {
    std::string cert;
    std::string key;
};

// A self-signed CA (P-256), valid from daysFrom to daysTo relative to now.
Pem MakeCa(const std::string& cn, long daysFrom = -1, long daysTo = 365);
struct LeafParams {
    std::string name;            // DNS name in the SAN, or "IP:a.b.c.d"
    long daysFrom = -1;
    long daysTo = 365;
    std::string extKeyUsage = "serverAuth";
};
Pem MakeLeaf(const Pem& ca, const LeafParams& want);

}  // namespace tlstest
