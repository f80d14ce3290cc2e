/*
 * Makes short-lived EC certificates in memory and hands them out as PEM text. Both public
 * functions go through build(), which creates a key, fills in the certificate and signs it with
 * its own key or the given CA's. A CA travels between calls as PEM and is parsed again for each
 * certificate it signs. Smart pointers own the keys and certificates, so they are freed when a
 * failing step throws.
 */
#include "standin/test_certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace saldex::standin {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw std::runtime_error("EC key generation failed");
    return KeyPtr(k, EVP_PKEY_free);
}

// Runs write against a memory BIO and returns what it wrote. The text is copied out before
// BIO_free because data points into the BIO's own buffer.
std::string pem(auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

KeyPtr readKey(const std::string& s) {
    BIO* bio = BIO_new_mem_buf(s.data(), static_cast<int>(s.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return KeyPtr(k, EVP_PKEY_free);
}

CertPtr readCert(const std::string& s) {
    BIO* bio = BIO_new_mem_buf(s.data(), static_cast<int>(s.size()));
    X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return CertPtr(c, X509_free);
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("certificate extension failed");
    // X509_add_ext stores a copy, at the end of the list for -1, so ext still has to be freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The signature covers the subject, issuer, dates and extensions, so signing comes last; a field
// set after it would invalidate the certificate.
PemPair build(const std::string& cn, const std::vector<std::string>& names, bool isCa, const PemPair* ca) {
    KeyPtr key = newKey();
    CertPtr cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // The counter lasts for the whole process, so a CA made first gets serial 1 and its leaf 2.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from an hour ago, which tolerates a peer whose clock runs somewhat behind, until seven
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);

    CertPtr caCert(nullptr, X509_free);
    KeyPtr caKey(nullptr, EVP_PKEY_free);
    if (ca) {
        caCert = readCert(ca->cert);
        caKey = readKey(ca->key);
        // Verifiers find the issuer by name, so this has to equal the CA's subject.
        X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    } else {
        // Self-signed: the issuer is the certificate's own subject. The name is copied, so the CN
        // must already be in it.
        X509_set_issuer_name(cert.get(), name);
    }
    X509* issuer = ca ? caCert.get() : cert.get();
    if (isCa) {
        addExt(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string san;
        for (const auto& n : names) {
            bool ip = n.find_first_not_of("0123456789.:") == std::string::npos;
            san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
        }
        if (!san.empty()) addExt(cert.get(), issuer, NID_subject_alt_name, san);
    }
    if (X509_sign(cert.get(), ca ? caKey.get() : key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("certificate signing failed");
    PemPair out;
    out.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
    // No cipher is given, so the key is written unencrypted and can be read back without a
    // passphrase.
    out.key = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    return out;
}

}  // namespace

PemPair makeCa(const std::string& commonName) { return build(commonName, {}, true, nullptr); }

// The first name doubles as the common name. With no names the CN is "standin" and the certificate
// has no subject alternative names.
PemPair makeCertificate(const std::vector<std::string>& names, const PemPair* ca) {
    return build(names.empty() ? "standin" : names.front(), names, false, ca);
}

}  // namespace saldex::standin
