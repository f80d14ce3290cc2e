#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/awaitable.h"
#include "core/error.h"
#include "frp/crypto.h"
#include "frp/message.h"
#include "frp/snappy_frame.h"

namespace saldex::frp {

using core::asTuple;

using asio::awaitable;

// A failure on one connection; its text is for the log and the user, its kind for the
// caller that turns it back into a core::Error.
class ConnError : public std::runtime_error {
public:
    explicit ConnError(const std::string& text, core::ErrorKind kind = core::ErrorKind::Other)
        : std::runtime_error(text), kind_(kind) {}
    explicit ConnError(const core::Error& e) : ConnError(e.text(), e.kind()) {}

    core::ErrorKind kind() const { return kind_; }
    core::Error error() const { return core::Error(what(), kind_); }

private:
    core::ErrorKind kind_;
};

// What a coroutine threw, as a core::Error: a ConnError keeps its kind, anything else is Other.
core::Error errorOf(const std::exception& e);

// Condition variable for coroutines of one io_context thread: a waiter re-checks
// its condition after every notify, and nothing runs between check and wait.
class AsyncEvent {
public:
    explicit AsyncEvent(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    awaitable<void> wait() {
        asio::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// To be called after a wait was cancelled or its deadline moved later. Asio's epoll reactor
// reprograms its timerfd only when a newly armed wait is the earliest of its clock's queue, so a
// deadline moved past another timer's would still wake the thread at the old time, for nothing.
// A wait armed and cancelled at once on a clock of its own is always the earliest there: the
// reactor sets the fd to the earliest live deadline right away, and nothing sleeps for it.
void dropStaleDeadline(const asio::any_io_executor& ex);

// Whether a connection's burst is over: no read or write of 1 KiB or more for a second (an
// idle tunnel moves only pings and heartbeats, far smaller). Buffers are let go only then, so
// that a connection briefly caught up during a burst does not give them back and grow them
// again at every turn.
class BurstWatch {
public:
    void saw(std::size_t bytes) {
        if (bytes >= 1024) last_ = std::chrono::steady_clock::now();
    }
    bool over() const { return std::chrono::steady_clock::now() - last_ > std::chrono::seconds(1); }

private:
    std::chrono::steady_clock::time_point last_{};
};

// One byte stream: a socket, a TLS session, a yamux stream or a wrapper of one.
class Stream {
public:
    virtual ~Stream() = default;
    // Bytes read; 0 at the end of the stream. Throws on failure.
    virtual awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) = 0;
    virtual awaitable<void> write(std::span<const std::uint8_t> data) = 0;
    // Ends the stream at once; pending and later operations fail.
    virtual void close() = 0;

    awaitable<void> write(std::string_view s) {
        co_await write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    // False when the stream ended before the buffer was full.
    awaitable<bool> readExact(std::span<std::uint8_t> buf);
    // Reads what is there and writes it to `to`, through buf unless the stream holds what it read
    // and hands that over as it is. Bytes moved; 0 at the end of the stream. buf has room for
    // to.headroom() bytes in front of what it carries.
    virtual awaitable<std::size_t> copyTo(Stream& to, std::span<std::uint8_t> buf);
    // Bytes a writer may leave free in front of its data for writeFramed, where this stream puts
    // its own framing: the data then goes out without being copied behind a header.
    virtual std::size_t headroom() const { return 0; }
    // Writes buf past its first headroom() bytes, which this stream may overwrite.
    virtual awaitable<void> writeFramed(std::span<std::uint8_t> buf) { co_await write(buf.subspan(headroom())); }
};
using StreamPtr = std::shared_ptr<Stream>;

class TcpStream : public Stream {
public:
    explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    using Stream::write;
    void close() override;
    asio::ip::tcp::socket& socket() { return s_; }

private:
    asio::ip::tcp::socket s_;
};

// Hands out bytes that an earlier reader buffered before reading on.
class PrefixedStream : public Stream {
public:
    PrefixedStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override { co_await inner_->write(data); }
    using Stream::write;
    void close() override { inner_->close(); }
    awaitable<std::size_t> copyTo(Stream& to, std::span<std::uint8_t> buf) override;
    std::size_t headroom() const override { return inner_->headroom(); }
    awaitable<void> writeFramed(std::span<std::uint8_t> buf) override { co_await inner_->writeFramed(buf); }

private:
    StreamPtr inner_;
    std::string prefix_;
    std::size_t off_ = 0;
};

// AES-128-CFB in each direction, each with its own IV sent before its first byte.
class CryptoStream : public Stream {
public:
    CryptoStream(StreamPtr inner, const Key& key) : inner_(std::move(inner)), key_(key) {}
    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    using Stream::write;
    void close() override { inner_->close(); }

private:
    StreamPtr inner_;
    Key key_;
    std::unique_ptr<CfbCipher> enc_;
    std::unique_ptr<CfbCipher> dec_;
    std::string out_;
};

// snappy framing in each direction.
class SnappyStream : public Stream {
public:
    explicit SnappyStream(StreamPtr inner) : inner_(std::move(inner)) {}
    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    using Stream::write;
    void close() override { inner_->close(); }

private:
    StreamPtr inner_;
    SnappyFrameWriter writer_;
    SnappyFrameReader reader_;
    std::string out_;
    std::string plain_;
    std::size_t plainOff_ = 0;
};

// Reads v1 frames from a stream, keeping what it read past the last one.
class MessageReader {
public:
    explicit MessageReader(StreamPtr s) : s_(std::move(s)) {}
    // Throws ConnError on a bad frame or the end of the stream.
    awaitable<Message> read();
    std::string takeRest() { return dec_.takeRest(); }

private:
    StreamPtr s_;
    FrameDecoder dec_;
};

awaitable<void> writeMessage(Stream& s, std::uint8_t type, const json& body);

// What a client's work connections carried since it started; any thread may read it.
struct Traffic {
    std::atomic<std::uint64_t> workConnections{0};
    std::atomic<std::uint64_t> toLocal{0};    // from frps to the local service
    std::atomic<std::uint64_t> fromLocal{0};  // from the local service to frps
};

// The most a pipe reads at once: larger pieces cost fewer system calls and frames per byte.
inline constexpr std::size_t kPipePiece = 256 * 1024;

// Copies both ways, in pieces of at most `piece` bytes, until one side ends or fails, then
// closes both; counted in traffic when given (a to b as toLocal).
awaitable<void> pipe(StreamPtr a, StreamPtr b, std::shared_ptr<Traffic> traffic = {}, std::size_t piece = kPipePiece);

// Closes the stream unless cancelled first: a deadline for one blocking step.
class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::shared_ptr<Stream> s);
    ~Deadline();
    bool expired() const { return *expired_; }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<bool> expired_;
};

}  // namespace saldex::frp
