#include <gtest/gtest.h>
#include <sys/stat.h>

#include "frp/testing_support.h"

namespace saldex::frp {
namespace {

// A FIFO named as a TLS file used to hang the client beyond SIGTERM, /dev/zero to
// exhaust its memory: neither is read, and the refusal names the key and the path.
TEST(Tunnel, TlsFilesMustBeRegularFiles) {
    testing::TlsFiles f;
    const auto fifo = f.dir / "fifo", zero = f.dir / "zero";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto toml = testing::TlsFiles::toml;
    testing::expectCreate({
        {"CA is a FIFO", toml(fifo, f.cert, f.key), "transport.tls.trustedCaFile: „" + fifo.string() + "\" není běžný soubor"},
        {"CA is /dev/zero", toml(zero, f.cert, f.key), "transport.tls.trustedCaFile: „" + zero.string() + "\" není běžný soubor"},
        {"certificate is a FIFO", toml(f.ca, fifo, f.key), "transport.tls.certFile: „" + fifo.string() + "\" není běžný soubor"},
        {"key is /dev/zero", toml(f.ca, f.cert, zero), "transport.tls.keyFile: „" + zero.string() + "\" není běžný soubor"},
    });
}

}  // namespace
}  // namespace saldex::frp
