#pragma once

#include <string>
#include <vector>

namespace saldex::standin {

struct PemPair {
    std::string cert;
    std::string key;
};

// A fresh CA (EC P-256), for tests that verify a server's certificate chain.
PemPair makeCa(const std::string& commonName);
// A leaf certificate for the given names (IP literals become IP SANs), signed by
// the CA, or self-signed when no CA is given.
PemPair makeCertificate(const std::vector<std::string>& names, const PemPair* ca = nullptr);

}  // namespace saldex::standin
