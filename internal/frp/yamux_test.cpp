#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "frp/client_impl.h"
#include "frp/tls_stream.h"
#include "frp/yamux.h"
#include "standin/test_certs.h"

namespace saldex::frp {
namespace {

using asio::ip::tcp;

std::string frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len, std::string payload = {}) {
    auto h = yamux::encodeHeader({0, type, flags, id, len});
    return std::string(reinterpret_cast<const char*>(h.data()), 12) + payload;
}

yamux::Header readHeader(tcp::socket& s) {
    std::array<std::uint8_t, 12> b{};
    asio::read(s, asio::buffer(b));
    return *yamux::decodeHeader(b);
}

// A server-side session on a real loopback connection, driven by a raw peer
// that writes frames by hand. Nobody accepts or reads the streams it opens.
class RawPeer : public ::testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        peer_.connect(acc.local_endpoint());
        session_ = std::make_shared<YamuxSession>(io_.get_executor(), connection(acc.accept()), YamuxSession::Role::Server,
                                                  options());
        session_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Closing ends every loop of the session; with the guard gone, io_.run() returns.
        asio::post(io_, [this] { session_->close(); });
        work_.reset();
        thread_.join();
    }
    virtual YamuxSession::Options options() const {
        YamuxSession::Options opt;
        opt.keepalive = false;
        return opt;
    }
    // The session's end of the connection to peer_.
    virtual StreamPtr connection(tcp::socket s) { return std::make_shared<TcpStream>(std::move(s)); }
    void send(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }
    // Read on the session's own thread; empty while it is open.
    std::string closeReason() {
        std::promise<std::string> reason;
        asio::post(io_, [&] { reason.set_value(session_->closed() ? session_->closeReason() : std::string()); });
        return reason.get_future().get();
    }

    asio::io_context io_;
    // Keeps io_.run() going after the session has closed by itself, so that a test can still
    // ask it what happened.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    asio::io_context peerIo_;
    tcp::socket peer_{peerIo_};
    std::shared_ptr<YamuxSession> session_;
    std::thread thread_;
};

TEST_F(RawPeer, AcceptsWithFullWindowAndAnswersPingsWhileStreamsAreBlocked) {
    send(frame(yamux::TypeWindowUpdate, yamux::FlagSYN, 1, yamux::kMaxWindow - yamux::kInitialWindow));
    auto ack = readHeader(peer_);
    EXPECT_EQ(ack.type, yamux::TypeWindowUpdate);
    EXPECT_EQ(ack.flags, yamux::FlagACK);
    EXPECT_EQ(ack.streamId, 1u);
    EXPECT_EQ(ack.length, yamux::kMaxWindow - yamux::kInitialWindow);
    // Fill the whole window of a stream nobody reads, then ping.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 6; ++i) send(frame(yamux::TypeData, 0, 1, static_cast<std::uint32_t>(chunk.size()), chunk));
    send(frame(yamux::TypePing, yamux::FlagSYN, 0, 4242));
    auto pong = readHeader(peer_);
    EXPECT_EQ(pong.type, yamux::TypePing);
    EXPECT_EQ(pong.flags, yamux::FlagACK);
    EXPECT_EQ(pong.length, 4242u);
}

TEST_F(RawPeer, OverrunningTheWindowEndsTheSessionWithGoAway) {
    send(frame(yamux::TypeWindowUpdate, yamux::FlagSYN, 1, 0));
    auto ack = readHeader(peer_);
    ASSERT_EQ(ack.flags, yamux::FlagACK);
    // The header alone announces more than the window; the session must not wait for the payload.
    send(frame(yamux::TypeData, 0, 1, yamux::kMaxWindow + 1));
    auto goAway = readHeader(peer_);
    EXPECT_EQ(goAway.type, yamux::TypeGoAway);
    EXPECT_EQ(goAway.length, 1u);  // protocol error
    asio::error_code ec;
    char c;
    peer_.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(RawPeer, BadVersionIsAProtocolError) {
    std::string bad = frame(yamux::TypePing, yamux::FlagSYN, 0, 1);
    bad[0] = 1;
    send(bad);
    auto goAway = readHeader(peer_);
    EXPECT_EQ(goAway.type, yamux::TypeGoAway);
    EXPECT_EQ(goAway.length, 1u);
}

// A stream accepted from the raw peer and handed to a local socket with copyTo, as a tunnel's
// pipe does: its chunks go out as they are.
class CopiedStream : public RawPeer {
protected:
    void SetUp() override {
        RawPeer::SetUp();
        tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Small socket buffers, so that a local end that does not read blocks the copy soon.
        sink_.open(tcp::v4());
        sink_.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
        sink_.connect(acc.local_endpoint());
        auto local = std::make_shared<TcpStream>(acc.accept());
        local->socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
        send(frame(yamux::TypeWindowUpdate, yamux::FlagSYN, 1, yamux::kMaxWindow - yamux::kInitialWindow));
        EXPECT_EQ(readHeader(peer_).flags, yamux::FlagACK);
        asio::co_spawn(
            io_,
            [this, local]() -> awaitable<void> {
                stream_ = co_await session_->accept();
                std::vector<std::uint8_t> buf(64 * 1024);
                try {
                    while (co_await stream_->copyTo(*local, buf) > 0) {
                    }
                    copied_.set_value(std::string());
                } catch (const std::exception& e) {
                    copied_.set_value(e.what());
                }
                local->close();
            },
            asio::detached);
    }
    // Bytes that differ from one frame to the next, so that a chunk lost, repeated or reordered shows.
    static std::string pattern(std::size_t n, char first) {
        std::string s(n, first);
        for (std::size_t i = 0; i < n; i += 4096) s[i] = static_cast<char>(first + i / 4096);
        return s;
    }

    asio::io_context sinkIo_;
    tcp::socket sink_{sinkIo_};
    std::shared_ptr<YamuxStream> stream_;
    std::promise<std::string> copied_;
};

TEST_F(CopiedStream, DeliversMoreThanTheWindowInOrderAndGrantsMore) {
    // 6 MiB fill the window; the rest may go only after the session gave some back.
    std::string sent;
    for (int i = 0; i < 6; ++i) {
        std::string data = pattern(1 << 20, static_cast<char>('a' + i));
        send(frame(yamux::TypeData, 0, 1, static_cast<std::uint32_t>(data.size()), data));
        sent += data;
    }
    std::string got(sent.size() + (2 << 20), '\0');
    std::thread reader([&] { asio::read(sink_, asio::buffer(got)); });
    auto update = readHeader(peer_);
    EXPECT_EQ(update.type, yamux::TypeWindowUpdate);
    EXPECT_EQ(update.streamId, 1u);
    EXPECT_GE(update.length, yamux::kMaxWindow / 2);
    std::string more = pattern(2 << 20, 'x');
    send(frame(yamux::TypeData, yamux::FlagFIN, 1, static_cast<std::uint32_t>(more.size()), more));
    sent += more;
    reader.join();
    EXPECT_TRUE(got == sent) << "the local end got other bytes than the peer sent";
    EXPECT_EQ(copied_.get_future().get(), "");
}

TEST_F(CopiedStream, AStreamClosedWhileItsChunkIsBeingWrittenKeepsTheChunk) {
    // Nobody reads the local end: the copy blocks on a chunk, and the stream is closed meanwhile.
    std::string data = pattern(1 << 20, 'a');
    for (int i = 0; i < 6; ++i) send(frame(yamux::TypeData, 0, 1, static_cast<std::uint32_t>(data.size()), data));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asio::post(io_, [this] {
        ASSERT_TRUE(stream_);
        stream_->close();
    });
    // Reading now lets the blocked write finish from the chunk it holds; the next copy fails.
    std::string got(1 << 20, '\0');
    asio::error_code ec;
    std::size_t n = asio::read(sink_, asio::buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(got.substr(0, n) == data.substr(0, n)) << "the local end got other bytes than the peer sent";
    EXPECT_EQ(copied_.get_future().get(), "proud je uzavřen");
}

// A server-side session over TLS, as a client's session with frps runs: frames and TLS records
// split each other anywhere. The peer is plain OpenSSL on a blocking socket; the streams it opens
// are copied to local sockets as a tunnel's pipe does.
class TlsPeer : public RawPeer {
protected:
    StreamPtr connection(tcp::socket s) override {
        auto pem = standin::makeCertificate({"127.0.0.1"});
        serverCtx_.use_certificate_chain(asio::buffer(pem.cert));
        serverCtx_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
        auto conn = std::make_shared<TlsStream>(std::move(s), serverCtx_.native_handle());
        tls_ = SSL_new(clientCtx_.native_handle());
        SSL_set_fd(tls_, peer_.native_handle());
        std::thread client([this] { ASSERT_EQ(SSL_connect(tls_), 1); });
        auto handshake = asio::co_spawn(io_, conn->handshake(TlsStream::Role::Server), asio::use_future);
        while (handshake.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
        client.join();
        handshake.get();
        return conn;
    }
    void TearDown() override {
        RawPeer::TearDown();
        SSL_free(tls_);
    }
    void send(const std::string& bytes) { ASSERT_EQ(SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size())); }
    yamux::Header readHeader() {
        std::array<std::uint8_t, 12> b{};
        std::size_t got = 0;
        while (got < b.size()) {
            int n = SSL_read(tls_, b.data() + got, static_cast<int>(b.size() - got));
            if (n <= 0) throw std::runtime_error("the session ended");
            got += static_cast<std::size_t>(n);
        }
        return *yamux::decodeHeader(b);
    }
    // The answer to a ping sent after everything else: the session read every frame before it.
    void expectInStep(std::uint32_t id) {
        send(frame(yamux::TypePing, yamux::FlagSYN, 0, id));
        for (;;) {
            auto h = readHeader();
            if (h.type != yamux::TypePing) continue;  // window updates meanwhile
            EXPECT_EQ(h.flags, yamux::FlagACK);
            EXPECT_EQ(h.length, id);
            return;
        }
    }
    // Opens stream `id` from the peer; the session's side is copied to a local socket whose
    // other end this returns, or closed at once when `closed`.
    tcp::socket open(std::uint32_t id, bool closed) {
        send(frame(yamux::TypeWindowUpdate, yamux::FlagSYN, id, 0));
        EXPECT_EQ(readHeader().flags, yamux::FlagACK);
        tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket sink(sinkIo_);
        sink.connect(acc.local_endpoint());
        auto local = std::make_shared<TcpStream>(acc.accept());
        std::promise<std::shared_ptr<YamuxStream>> accepted;
        asio::co_spawn(
            io_,
            [this, local, closed, &accepted]() -> awaitable<void> {
                auto stream = co_await session_->accept();
                accepted.set_value(stream);
                if (closed) {
                    stream->close();
                    local->close();
                    co_return;
                }
                co_await pipe(stream, local);
            },
            asio::detached);
        streams_[id] = accepted.get_future().get();
        return sink;
    }
    void closeStream(std::uint32_t id) {
        std::promise<void> done;
        asio::post(io_, [&] {
            streams_[id]->close();
            done.set_value();
        });
        done.get_future().get();
    }
    static std::string readToEnd(tcp::socket& s) {
        std::string got;
        std::array<char, 65536> buf;
        asio::error_code ec;
        while (!ec) got.append(buf.data(), s.read_some(asio::buffer(buf), ec));
        return got;
    }
    static std::string pattern(std::size_t n, std::size_t seed) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7 + seed);
        return s;
    }

    asio::io_context sinkIo_;
    asio::ssl::context clientCtx_{asio::ssl::context::tls_client};
    asio::ssl::context serverCtx_{asio::ssl::context::tls_server};
    SSL* tls_ = nullptr;
    std::map<std::uint32_t, std::shared_ptr<YamuxStream>> streams_;
};

TEST_F(TlsPeer, PayloadsOfEverySizeReachTheirStreamAndOthersAreDropped) {
    auto sink = open(1, false);
    open(3, true);
    // Sizes around a TLS record's and a chunk's; between them payloads for a stream closed here
    // and for one never opened, which are read and dropped.
    const std::size_t sizes[] = {100, 4096, 4097, 3, 16384, 200'000, 1, 65536, 65537, 5000};
    std::string sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::string data = pattern(sizes[i], i);
        send(frame(yamux::TypeData, 0, 1, static_cast<std::uint32_t>(data.size()), data));
        sent += data;
        const std::uint32_t elsewhere = i % 2 ? 3 : 99;
        std::string dropped = pattern(i % 3 ? 10 : 50'000, 100 + i);
        send(frame(yamux::TypeData, 0, elsewhere, static_cast<std::uint32_t>(dropped.size()), dropped));
    }
    send(frame(yamux::TypeWindowUpdate, yamux::FlagFIN, 1, 0));
    expectInStep(7);
    std::string got = readToEnd(sink);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the local end got other bytes than the peer sent";
}

TEST_F(TlsPeer, AStreamClosedInTheMiddleOfAPayloadLeavesTheSessionInStep) {
    auto sink = open(1, false);
    std::string data = pattern(200'000, 1);
    std::string frameBytes = frame(yamux::TypeData, 0, 1, static_cast<std::uint32_t>(data.size()), data);
    // The header and part of the payload: the session waits for the rest inside the payload.
    send(frameBytes.substr(0, 12 + 30'000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closeStream(1);
    send(frameBytes.substr(12 + 30'000));
    expectInStep(9);
    // What reached the local end before the close is the payload's beginning, nothing else.
    std::string got = readToEnd(sink);
    EXPECT_LE(got.size(), data.size());
    EXPECT_TRUE(got == data.substr(0, got.size()));
}

// Tunnels' pipes from local sockets into streams the peer opened, as many as given, each with the
// window the peer's SYN grants; the peer starts reading after a delay and grants more window only
// as it reads. Every stream's bytes must reach the peer whole and in order.
class LocalToPeer : public RawPeer {
protected:
    void run(std::uint32_t streams, std::uint32_t synDelta, std::chrono::milliseconds peerDelay) {
        tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::io_context sourceIo;
        std::vector<tcp::socket> sources;
        std::vector<std::string> sent(streams);
        for (std::uint32_t i = 0; i < streams; ++i) {
            sources.emplace_back(sourceIo).connect(acc.local_endpoint());
            auto local = std::make_shared<TcpStream>(acc.accept());
            send(frame(yamux::TypeWindowUpdate, yamux::FlagSYN, 2 * i + 1, synDelta));
            ASSERT_EQ(readHeader(peer_).flags, yamux::FlagACK);
            asio::co_spawn(
                io_,
                [this, local]() -> awaitable<void> {
                    auto stream = co_await session_->accept();
                    co_await pipe(stream, local);
                },
                asio::detached);
            sent[i].resize(4 << 20);
            for (std::size_t k = 0; k < sent[i].size(); ++k) sent[i][k] = static_cast<char>(k * 7 + k / 65536 + i);
        }
        std::vector<std::thread> writers;
        for (std::uint32_t i = 0; i < streams; ++i)
            writers.emplace_back([&, i] {
                for (std::size_t at = 0; at < sent[i].size(); at += 100000)
                    asio::write(sources[i], asio::buffer(sent[i].data() + at, std::min<std::size_t>(100000, sent[i].size() - at)));
                sources[i].shutdown(tcp::socket::shutdown_send);
            });
        std::this_thread::sleep_for(peerDelay);
        std::vector<std::string> got(streams);
        std::vector<std::size_t> ungranted(streams);
        for (std::uint32_t finished = 0; finished < streams;) {
            auto h = readHeader(peer_);
            ASSERT_TRUE(h.streamId % 2 == 1 && h.streamId < 2 * streams) << "stream " << h.streamId;
            const std::uint32_t i = h.streamId / 2;
            if (h.type == yamux::TypeWindowUpdate && (h.flags & yamux::FlagFIN)) {
                ++finished;
                continue;
            }
            ASSERT_EQ(h.type, yamux::TypeData);
            ASSERT_LE(h.length, kPipePiece);
            std::string payload(h.length, '\0');
            asio::read(peer_, asio::buffer(payload));
            got[i] += payload;
            if ((ungranted[i] += h.length) >= 100000) {
                send(frame(yamux::TypeWindowUpdate, 0, h.streamId, static_cast<std::uint32_t>(ungranted[i])));
                ungranted[i] = 0;
            }
        }
        for (auto& w : writers) w.join();
        for (std::uint32_t i = 0; i < streams; ++i) {
            EXPECT_EQ(got[i].size(), sent[i].size()) << "stream " << 2 * i + 1;
            EXPECT_TRUE(got[i] == sent[i]) << "stream " << 2 * i + 1 << " reached the peer with other bytes";
        }
    }
};

TEST_F(LocalToPeer, AWindowThatRunsOutSplitsWritesIntoFrames) { run(1, 0, std::chrono::milliseconds(0)); }

TEST_F(LocalToPeer, FramesOfStreamsWrittenWhileTheSessionIsBusyWaitTheirTurn) {
    run(3, yamux::kMaxWindow - yamux::kInitialWindow, std::chrono::milliseconds(300));
}

TEST(ProxyProtocol, Headers) {
    struct Case {
        const char* version;
        const char* src;
        const char* dst;
        std::string want;
    };
    const Case cases[] = {
        {"v1", "203.0.113.9", "10.0.0.5", "PROXY TCP4 203.0.113.9 10.0.0.5 51515 6000\r\n"},
        {"v1", "2001:db8::1", "", "PROXY TCP6 2001:db8::1 ::ffff:127.0.0.1 51515 6000\r\n"},
        {"v2", "203.0.113.9", "10.0.0.5",
         std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\xcb\x00\x71\x09\x0a\x00\x00\x05\xc9\x3b\x17\x70", 28)},
    };
    for (const auto& c : cases) EXPECT_EQ(proxyProtocolHeader(c.version, c.src, 51515, c.dst, 6000), c.want) << c.version << c.src;
}

// The session pings by itself every IntervalMs and waits TimeoutMs for each answer; the
// peer's answer, or its silence, decides what follows.
template <int IntervalMs, int TimeoutMs>
class PingingPeer : public RawPeer {
protected:
    YamuxSession::Options options() const override {
        YamuxSession::Options opt;
        opt.keepaliveInterval = std::chrono::milliseconds(IntervalMs);
        opt.keepaliveTimeout = std::chrono::milliseconds(TimeoutMs);
        return opt;
    }
};
using KeepalivePeer = PingingPeer<20, 30'000>;
using ImpatientKeepalivePeer = PingingPeer<20, 100>;
using PatientKeepalivePeer = PingingPeer<300, 100>;

TEST_F(KeepalivePeer, AnAnsweredPingIsFollowedByTheNextAfterTheInterval) {
    // Each answer ends that ping's wait at once: five pings come long before one time limit
    // would have passed.
    auto began = std::chrono::steady_clock::now();
    std::uint32_t last = 0;
    for (int i = 0; i < 5; ++i) {
        auto ping = readHeader(peer_);
        ASSERT_EQ(ping.type, yamux::TypePing);
        ASSERT_EQ(ping.flags, yamux::FlagSYN);
        EXPECT_GT(ping.length, last);
        last = ping.length;
        send(frame(yamux::TypePing, yamux::FlagACK, 0, ping.length));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_EQ(closeReason(), "");
}

// frps pings at its own interval; while its pings come, each answered proves the link and ours
// would only wake both ends. Once they stop, ours resume.
TEST_F(PatientKeepalivePeer, ThePeersPingsStandInForOurs) {
    // Ten pings 100 ms apart: a session pinging every 300 ms by itself would have sent three.
    for (std::uint32_t id = 1; id <= 10; ++id) {
        send(frame(yamux::TypePing, yamux::FlagSYN, 0, id));
        auto answer = readHeader(peer_);
        ASSERT_EQ(answer.type, yamux::TypePing);
        ASSERT_EQ(answer.flags, yamux::FlagACK) << "the session pinged while the peer's pings came";
        ASSERT_EQ(answer.length, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto ping = readHeader(peer_);
    EXPECT_EQ(ping.type, yamux::TypePing);
    EXPECT_EQ(ping.flags, yamux::FlagSYN);
    send(frame(yamux::TypePing, yamux::FlagACK, 0, ping.length));
    EXPECT_EQ(closeReason(), "");
}

TEST_F(ImpatientKeepalivePeer, APingLeftUnansweredEndsTheSession) {
    auto ping = readHeader(peer_);
    ASSERT_EQ(ping.type, yamux::TypePing);
    send(frame(yamux::TypePing, yamux::FlagACK, 0, ping.length + 7));  // not the answer it waits for
    asio::error_code ec;
    char c;
    while (!ec) peer_.read_some(asio::buffer(&c, 1), ec);  // the session closes the connection
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(closeReason(), "server neodpověděl na ping yamux");
}

}  // namespace
}  // namespace saldex::frp
