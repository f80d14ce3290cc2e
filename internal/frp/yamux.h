#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frp/stream.h"

namespace saldex::frp {

namespace yamux {
inline constexpr std::uint8_t TypeData = 0, TypeWindowUpdate = 1, TypePing = 2, TypeGoAway = 3;
inline constexpr std::uint16_t FlagSYN = 1, FlagACK = 2, FlagFIN = 4, FlagRST = 8;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
inline constexpr std::uint32_t kMaxWindow = 6 * 1024 * 1024;

struct Header {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t streamId = 0;
    std::uint32_t length = 0;
};
std::array<std::uint8_t, 12> encodeHeader(const Header& h);
// Fails on a version other than 0 or an unknown type: both end the session.
core::Result<Header> decodeHeader(std::span<const std::uint8_t, 12> b);
}  // namespace yamux

class YamuxStream;

// One yamux session over a connection. Every method runs on the session's
// io_context thread; the client opens odd streams, the server accepts them.
class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
public:
    enum class Role { Client, Server };
    struct Options {
        std::chrono::steady_clock::duration keepaliveInterval = std::chrono::seconds(30);
        std::chrono::steady_clock::duration keepaliveTimeout = std::chrono::seconds(10);
        bool keepalive = true;
        // The peer's pings put ours off (see readLoop); frps's own session pings regardless.
        bool yieldToPeerPings = true;
        std::uint32_t maxWindow = yamux::kMaxWindow;
    };

    YamuxSession(const asio::any_io_executor& ex, StreamPtr conn, Role role, Options opt);
    ~YamuxSession();
    void start();

    awaitable<std::shared_ptr<YamuxStream>> open();
    // The next stream the peer opened, or nullptr once the session is closed.
    awaitable<std::shared_ptr<YamuxStream>> accept();
    void close(const std::string& reason = "relace yamux byla ukončena");
    bool closed() const { return closed_; }
    const std::string& closeReason() const { return reason_; }
    awaitable<void> waitClosed();
    std::size_t streamCount() const { return streams_.size(); }
    // Told right after each of the peer's pings is answered, on the session's thread: what else
    // keeps the link alive can go out in the same wake-up.
    void onPeerPing(std::function<void()> f) { onPeerPing_ = std::move(f); }

private:
    friend class YamuxStream;
    // Frames are encoded straight into the pending batch: one copy of a payload.
    void send(const yamux::Header& h, std::span<const std::uint8_t> payload = {});
    // A whole frame, header included: written as it is when nothing waits before it, else queued.
    awaitable<void> sendFrame(std::span<const std::uint8_t> frame);
    // The one way bytes reach conn_: marks the write under way; a failure closes the session
    // and gives false.
    awaitable<bool> writeOut(std::span<const std::uint8_t> data);
    // Also after close: the GoAway of a protocol error goes out once the session is closed.
    void enqueue(const yamux::Header& h, std::span<const std::uint8_t> payload = {});
    awaitable<void> waitWritable();
    awaitable<void> readLoop();
    awaitable<void> writeLoop();
    awaitable<void> keepaliveLoop();
    void protocolError(const std::string& why);
    void markClosed(const std::string& reason);
    void forget(std::uint32_t id);
    std::shared_ptr<YamuxStream> incoming(std::uint32_t id);

    StreamPtr conn_;
    Role role_;
    Options opt_;
    asio::any_io_executor ex_;
    std::map<std::uint32_t, std::shared_ptr<YamuxStream>> streams_;
    std::deque<std::shared_ptr<YamuxStream>> acceptQueue_;
    std::string out_;
    std::uint32_t nextId_;
    std::uint32_t pingId_ = 0;
    bool pingAcked_ = true;
    // When our next ping is due; each of the peer's pings puts it off.
    std::chrono::steady_clock::time_point keepaliveDue_{};
    bool closed_ = false;
    bool goAway_ = false;
    bool flushThenClose_ = false;
    // A write to conn_ is under way (the writer's batch or a frame sent as it is).
    bool writing_ = false;
    std::string reason_;
    AsyncEvent writerEv_;
    AsyncEvent drainEv_;
    AsyncEvent acceptEv_;
    AsyncEvent closedEv_;
    asio::steady_timer keepaliveTimer_;
    std::function<void()> onPeerPing_;
};

class YamuxStream : public Stream {
public:
    YamuxStream(std::shared_ptr<YamuxSession> s, std::uint32_t id);
    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    using Stream::write;
    void close() override;
    // Writes the oldest chunk it holds to `to` as it is, without copying it into buf first.
    awaitable<std::size_t> copyTo(Stream& to, std::span<std::uint8_t> buf) override;
    // A data frame's header goes into the room in front of the data.
    std::size_t headroom() const override { return 12; }
    awaitable<void> writeFramed(std::span<std::uint8_t> buf) override;
    std::uint32_t id() const { return id_; }

private:
    friend class YamuxSession;
    void wake() { ev_.notify(); }
    // False at the end of the stream; throws when it was reset or closed.
    awaitable<bool> waitData();
    // n bytes were taken: the peer may be granted more window.
    void taken(std::size_t n);
    // How much of want may go in the next data frame, once the window and the session allow;
    // throws when the stream or the session ended.
    awaitable<std::size_t> nextFrame(std::size_t want);

    std::shared_ptr<YamuxSession> s_;
    std::uint32_t id_;
    std::uint32_t sendWindow_ = yamux::kInitialWindow;
    std::uint32_t recvWindow_ = yamux::kInitialWindow;
    // Keeps what the peer sent until it is read, without moving it again.
    void append(const std::uint8_t* data, std::size_t n);
    // Unread bytes in chunks: a chunk is filled only within what it has room for and let go
    // once read, so what is left never moves and a drained stream holds no buffer.
    std::deque<std::string> chunks_;
    std::size_t off_ = 0;       // read from the first chunk
    std::size_t buffered_ = 0;  // unread bytes in all chunks
    bool finRecv_ = false;
    bool finSent_ = false;
    bool reset_ = false;
    bool closedLocal_ = false;
    AsyncEvent ev_;
};

}  // namespace saldex::frp
