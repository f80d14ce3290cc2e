#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include "diag/roots.h"

namespace saldex::diag {

void addSystemRoots(SSL_CTX* ctx) {
    SSL_CTX_set_default_verify_paths(ctx);
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;
    X509_STORE* into = SSL_CTX_get_cert_store(ctx);
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c)) {
        const unsigned char* der = c->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
        if (x == nullptr) continue;
        X509_STORE_add_cert(into, x);  // a duplicate is refused harmlessly
        X509_free(x);
    }
    CertCloseStore(store, 0);
}

}  // namespace saldex::diag
