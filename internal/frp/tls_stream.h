#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "frp/stream.h"

namespace saldex::frp {

// TLS over a TCP socket. OpenSSL reads from and writes to our own buffers, so a
// whole batch of records goes out in one send and one receive brings many records;
// asio's ssl::stream moves a single 16 KiB record per system call.
class TlsStream : public Stream {
public:
    enum class Role { Client, Server };
    TlsStream(asio::ip::tcp::socket s, SSL_CTX* ctx);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // For SNI and host-name checks, before the handshake.
    SSL* native() { return ssl_; }
    // Throws ConnError with OpenSSL's reason (and the certificate check's, if that failed).
    awaitable<void> handshake(Role role);

    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    using Stream::write;
    void close() override;

private:
    friend struct TlsBio;
    awaitable<void> flush();
    // False at the end of the socket's stream.
    awaitable<bool> fill();
    std::string failure(int rc) const;

    asio::ip::tcp::socket s_;
    SSL* ssl_ = nullptr;
    // Ciphertext received and not yet taken by OpenSSL; grows while reads fill it, and is let
    // go while the connection idles.
    std::vector<std::uint8_t> in_;
    std::size_t inOff_ = 0, inEnd_ = 0;
    BurstWatch reads_;
    bool inEof_ = false;
    // Ciphertext OpenSSL produced and nobody has sent yet.
    std::string out_;
    std::string sending_;
    bool writing_ = false;
    std::string writeError_;
    AsyncEvent written_;
};

}  // namespace saldex::frp
