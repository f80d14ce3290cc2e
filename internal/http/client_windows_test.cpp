// HTTPS on Windows checks the server against the system's certificate store.
// httplib first: it brings winsock2.h, which must come before windows.h.
#include <httplib.h>
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "http/client.h"
#include "standin/test_certs.h"
#include "testutil/server_thread.h"
#include "testutil/temp_dir.h"

namespace saldex::http {
namespace {

using namespace std::chrono_literals;
using core::Context;

// A CA placed in the current user's Root store for the life of the object.
class TrustedRoot {
public:
    // No step throws on failure. Whatever goes wrong leaves cert_ null, so the caller has to check
    // added() before relying on the CA.
    explicit TrustedRoot(const std::string& pem) {
        DWORD size = 0;
        // Called twice: with no buffer it only reports the decoded size, then it fills a buffer of
        // that size. Length 0 means the text ends at its null, and the flag expects the PEM BEGIN
        // and END lines.
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
        std::vector<BYTE> der(size);
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_) {
            // Replacing an existing entry lets a run succeed even when an earlier one was killed
            // before it could remove its certificate. cert_ receives the context of the stored
            // copy, which the destructor needs to delete it.
            CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
        }
    }
    // The certificate goes first, while the store it belongs to is still open.
    ~TrustedRoot() {
        if (cert_) CertDeleteCertificateFromStore(cert_);  // frees the context as well
        if (store_) CertCloseStore(store_, 0);
    }
    bool added() const { return cert_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

TEST(SendWindows, HttpsTrustsTheSystemStore) {
    auto ca = standin::makeCa("Saldex test CA");
    // Signed by the test CA and not self-signed, so trusting the CA alone must be enough.
    auto leaf = standin::makeCertificate({"127.0.0.1"}, &ca);
    testutil::TempDir dir;
    std::ofstream(dir / "cert.pem") << leaf.cert;
    std::ofstream(dir / "key.pem") << leaf.key;
    httplib::SSLServer server((dir / "cert.pem").string().c_str(), (dir / "key.pem").string().c_str());
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ahoj", "text/plain"); });
    testutil::ServerThread serving;
    int port = serving.start(server);
    const Request req{.url = "https://127.0.0.1:" + std::to_string(port) + "/", .timeout = 20s};

    // The same request is refused first. Without this step the later success would not show that
    // the store made the difference.
    auto untrusted = send(Context::background(), req);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().text(), "certifikát serveru není důvěryhodný: 127.0.0.1");
    {
        // The block bounds the trust: the CA leaves the user's store at its end, also when an
        // ASSERT inside returns early.
        TrustedRoot root(ca.cert);
        ASSERT_TRUE(root.added());
        auto trusted = send(Context::background(), req);
        EXPECT_TRUE(trusted) << trusted.error().text();
        if (trusted) {
            EXPECT_EQ(trusted->body, "ahoj");
        }
    }
}

}  // namespace
}  // namespace saldex::http
