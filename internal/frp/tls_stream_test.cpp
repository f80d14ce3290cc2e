/*
 * Checks the TLS stream against a blocking OpenSSL peer: order of bytes, the ways a stream can
 * end, and invalid input. The client's coroutines run on the test's thread through run(), while
 * the peer works on a thread of its own, because each side blocks until the other makes progress.
 */
#include "frp/tls_stream.h"

#include <gtest/gtest.h>

#include <asio/ssl/context.hpp>
#include <thread>

#include "standin/test_certs.h"

namespace saldex::frp {
namespace {

using asio::ip::tcp;

// Our stream on the client side, a plain OpenSSL server on the other, over loopback.
class TlsPair : public ::testing::Test {
protected:
    void SetUp() override {
        auto pem = standin::makeCertificate({"127.0.0.1"});
        serverCtx_.use_certificate_chain(asio::buffer(pem.cert));
        serverCtx_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
        tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io_);
        // Connecting before accept() works on one thread, as the kernel completes the connection
        // from the listen queue.
        client.connect(acc.local_endpoint());
        peerSock_ = std::make_unique<tcp::socket>(acc.accept());
        stream_ = std::make_shared<TlsStream>(std::move(client), clientCtx_.native_handle());
        peer_ = SSL_new(serverCtx_.native_handle());
        // The descriptor still belongs to peerSock_; SSL_free in TearDown does not close it.
        SSL_set_fd(peer_, peerSock_->native_handle());
        std::thread server([this] { ASSERT_EQ(SSL_accept(peer_), 1); });
        run(stream_->handshake(TlsStream::Role::Client));
        server.join();
    }
    void TearDown() override { SSL_free(peer_); }

    template <typename T>
    T run(asio::awaitable<T> a) {
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        // A finished run() leaves the io_context stopped, and without the restart the next one
        // would return at once. An exception of the coroutine comes out of f.get().
        io_.restart();
        io_.run();
        return f.get();
    }
    std::string readAll(std::size_t chunk) {
        // The lambda captures nothing and takes its values as parameters, which are copied into
        // the coroutine's frame. Captures would die with the temporary lambda before the coroutine
        // first runs.
        return run([](std::shared_ptr<TlsStream> s, std::size_t chunk) -> asio::awaitable<std::string> {
            std::string got;
            std::vector<std::uint8_t> buf(chunk);
            for (;;) {
                std::size_t n = co_await s->readSome(buf);
                if (n == 0) co_return got;
                got.append(reinterpret_cast<const char*>(buf.data()), n);
            }
        }(stream_, chunk));
    }

    // Declared first and so destroyed last, after the sockets that use it.
    asio::io_context io_;
    asio::ssl::context clientCtx_{asio::ssl::context::tls_client};
    asio::ssl::context serverCtx_{asio::ssl::context::tls_server};
    std::unique_ptr<tcp::socket> peerSock_;
    std::shared_ptr<TlsStream> stream_;
    SSL* peer_ = nullptr;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 7 term keeps the bytes from repeating every 256: s[0] is 0 and s[256] is 36, so a
    // block lost or out of place shows.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
    return s;
}

TEST_F(TlsPair, EndsOfTheStream) {
    // Data, then a key update, more data and close_notify: all bytes arrive in order, then the end.
    const std::string first = pattern(3 << 20), second = pattern(70000);
    std::thread server([&] {
        ASSERT_EQ(SSL_write(peer_, first.data(), static_cast<int>(first.size())), static_cast<int>(first.size()));
        // This only schedules the update, which goes out with the next SSL_write. As an answer is
        // requested, the client has something to send while it reads.
        ASSERT_EQ(SSL_key_update(peer_, SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_EQ(SSL_write(peer_, second.data(), static_cast<int>(second.size())), static_cast<int>(second.size()));
        SSL_shutdown(peer_);
    });
    std::string got = readAll(1000);
    server.join();
    EXPECT_TRUE(got == first + second) << got.size();
}

TEST_F(TlsPair, DroppedSocketEndsTheStreamAndWritesGoThrough) {
    const std::string out = pattern(1 << 20);
    std::thread server([&] {
        std::string in(out.size(), '\0');
        std::size_t got = 0;
        while (got < in.size()) {
            int n = SSL_read(peer_, in.data() + got, static_cast<int>(in.size() - got));
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
        EXPECT_TRUE(in == out);
        // The peer has read all the data by now. Closing with unread bytes could reset the
        // connection, and the client would see an error instead of an end.
        peerSock_->close();  // no close_notify
    });
    run(stream_->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())));
    std::string got = readAll(64 * 1024);
    server.join();
    EXPECT_TRUE(got.empty());
}

TEST_F(TlsPair, GarbageFromThePeerIsAnError) {
    // Written to the raw socket past peer_, so the client gets bytes that are no TLS record.
    std::thread server([&] { asio::write(*peerSock_, asio::buffer(std::string(64, 'x'))); });
    server.join();
    EXPECT_THROW(readAll(1024), ConnError);
}

}  // namespace
}  // namespace saldex::frp
