/*
 * Carries many streams over one connection as yamux frames. readLoop() parses incoming frames and
 * hands payload, window changes and end flags to the streams; outgoing frames collect in out_,
 * which writeLoop() sends in batches, unless sendFrame() finds the connection free and writes
 * directly. Each stream has a send window and a receive window, so a slow reader holds back its
 * own peer stream and not the session. State is plain members without a lock, so the session and
 * its streams must run on one thread at a time. Waiting coroutines check the state again after
 * each wake-up, and closing wakes them all.
 */
#include "frp/yamux.h"

#include <fmt/format.h>

namespace saldex::frp {

namespace yamux {

// Multi-byte fields go out high byte first: stream 258 becomes 0, 0, 1, 2.
std::array<std::uint8_t, 12> encodeHeader(const Header& h) {
    return {h.version,
            h.type,
            static_cast<std::uint8_t>(h.flags >> 8),
            static_cast<std::uint8_t>(h.flags),
            static_cast<std::uint8_t>(h.streamId >> 24),
            static_cast<std::uint8_t>(h.streamId >> 16),
            static_cast<std::uint8_t>(h.streamId >> 8),
            static_cast<std::uint8_t>(h.streamId),
            static_cast<std::uint8_t>(h.length >> 24),
            static_cast<std::uint8_t>(h.length >> 16),
            static_cast<std::uint8_t>(h.length >> 8),
            static_cast<std::uint8_t>(h.length)};
}

// The inverse of encodeHeader(). An unknown version or type is an error, as the bytes that follow
// could not be interpreted; flags and stream id are left for readLoop() to judge.
core::Result<Header> decodeHeader(std::span<const std::uint8_t, 12> b) {
    Header h;
    h.version = b[0];
    h.type = b[1];
    h.flags = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    // The casts come before the shifts because a byte is promoted to signed int, where a shift by
    // 24 could reach the sign bit.
    h.streamId = std::uint32_t(b[4]) << 24 | std::uint32_t(b[5]) << 16 | std::uint32_t(b[6]) << 8 | b[7];
    h.length = std::uint32_t(b[8]) << 24 | std::uint32_t(b[9]) << 16 | std::uint32_t(b[10]) << 8 | b[11];
    if (h.version != 0) return core::fail(fmt::format("yamux: neplatná verze {}", h.version));
    if (h.type > TypeGoAway) return core::fail(fmt::format("yamux: neplatný typ rámce {}", h.type));
    return h;
}

}  // namespace yamux

using namespace yamux;

namespace {
// A threshold and not a hard limit: waitWritable() holds writers while more than this is queued,
// but the frame queued after the check may go beyond it, and control frames do not wait at all.
constexpr std::size_t kMaxQueued = 1024 * 1024;
}

// A client numbers its streams 1, 3, 5 and a server 2, 4, 6, so the two ends cannot pick the same
// id.
YamuxSession::YamuxSession(const asio::any_io_executor& ex, StreamPtr conn, Role role, Options opt)
    : conn_(std::move(conn)),
      role_(role),
      opt_(opt),
      ex_(ex),
      nextId_(role == Role::Client ? 1 : 2),
      writerEv_(ex),
      drainEv_(ex),
      acceptEv_(ex),
      closedEv_(ex),
      keepaliveTimer_(ex) {}

YamuxSession::~YamuxSession() = default;

// The session must already be owned by a shared_ptr, so this cannot happen in the constructor. The
// handlers' copies of self keep the session alive until each loop has ended, even before a loop
// first runs and takes its own.
void YamuxSession::start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, readLoop(), [self](std::exception_ptr) {});
    asio::co_spawn(ex_, writeLoop(), [self](std::exception_ptr) {});
    if (opt_.keepalive) asio::co_spawn(ex_, keepaliveLoop(), [self](std::exception_ptr) {});
}

// Drops the frame once the session is closed. protocolError() calls enqueue() directly to get its
// last frame past this check.
void YamuxSession::send(const Header& h, std::span<const std::uint8_t> payload) {
    if (closed_) return;
    enqueue(h, payload);
}

// Copies header and payload, so the caller may reuse its buffer at once.
void YamuxSession::enqueue(const Header& h, std::span<const std::uint8_t> payload) {
    auto header = encodeHeader(h);
    out_.append(reinterpret_cast<const char*>(header.data()), header.size());
    out_.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    writerEv_.notify();
}

// Takes a complete frame, header included, and saves the copy into out_ when nothing else is being
// sent. Otherwise the frame must join the queue: written directly it would overtake earlier frames
// or land in the middle of one.
awaitable<void> YamuxSession::sendFrame(std::span<const std::uint8_t> frame) {
    if (closed_) co_return;
    if (writing_ || !out_.empty()) {
        out_.append(reinterpret_cast<const char*>(frame.data()), frame.size());
        writerEv_.notify();
        co_return;
    }
    // Named first: g++ 12 built `if (!co_await writeOut(frame)) throw …` here into a trap (SIGILL).
    const bool written = co_await writeOut(frame);
    if (!written) throw ConnError("relace yamux skončila: " + reason_);
    // Frames queued meanwhile go next.
    writerEv_.notify();
}

// The one place that writes to the connection. writing_ keeps writeLoop() and sendFrame() from
// writing at the same time; a failed write closes the session and returns false.
awaitable<bool> YamuxSession::writeOut(std::span<const std::uint8_t> data) {
    writing_ = true;
    try {
        co_await conn_->write(data);
    } catch (const std::exception& e) {
        writing_ = false;
        close(std::string("zápis do relace selhal: ") + e.what());
        co_return false;
    }
    writing_ = false;
    co_return true;
}

// Also returns when the session closes, so callers must check closed_ afterwards.
awaitable<void> YamuxSession::waitWritable() {
    while (!closed_ && out_.size() > kMaxQueued) co_await drainEv_.wait();
}

// Ends the session at once and drops the frames still queued. Only the first reason is kept; later
// calls do nothing.
void YamuxSession::close(const std::string& reason) {
    if (closed_) return;
    markClosed(reason);
    conn_->close();
}

// Ends the session but leaves the connection open, so that protocolError() can still send a frame.
void YamuxSession::markClosed(const std::string& reason) {
    closed_ = true;
    reason_ = reason;
    keepaliveTimer_.cancel();
    onPeerPing_ = nullptr;
    // The streams move to a local first, so they live through the wake-ups while the session's map
    // is already empty. This also breaks the cycle of streams and session holding each other.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) s->wake();
    acceptQueue_.clear();
    out_.clear();
    writerEv_.notify();
    drainEv_.notify();
    acceptEv_.notify();
    closedEv_.notify();
}

awaitable<void> YamuxSession::waitClosed() {
    while (!closed_) co_await closedEv_.wait();
}

void YamuxSession::protocolError(const std::string& why) {
    if (closed_) return;
    // Must come before the GoAway is queued, since it clears out_.
    markClosed(why);
    // GoAway(1) tells the peer why; the writer sends it and then closes the socket.
    flushThenClose_ = true;
    enqueue(Header{0, TypeGoAway, 0, 0, 1});
}

void YamuxSession::forget(std::uint32_t id) { streams_.erase(id); }

// Refuses with RST when this end is the client, the peer has announced GoAway, 256 streams already
// wait for accept(), or the id is not odd as a client's must be.
std::shared_ptr<YamuxStream> YamuxSession::incoming(std::uint32_t id) {
    if (role_ == Role::Client || goAway_ || acceptQueue_.size() >= 256 || (id % 2) != 1) {
        send(Header{0, TypeWindowUpdate, FlagRST, id, 0});
        return nullptr;
    }
    auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
    streams_[id] = s;
    // Accept at once: ACK and raise the peer's window to our maximum.
    std::uint32_t delta = opt_.maxWindow - kInitialWindow;
    // Both ends count from kInitialWindow, so only the difference is granted while our own count
    // goes straight to the maximum. maxWindow must therefore not be below kInitialWindow.
    s->recvWindow_ = opt_.maxWindow;
    send(Header{0, TypeWindowUpdate, FlagACK, id, delta});
    acceptQueue_.push_back(s);
    acceptEv_.notify();
    return s;
}

// Returns without waiting for the peer's ACK; a refusal arrives later as RST and shows at the next
// read or write.
awaitable<std::shared_ptr<YamuxStream>> YamuxSession::open() {
    if (closed_) throw ConnError("relace yamux je uzavřena: " + reason_);
    if (goAway_) throw ConnError("server už nepřijímá nové proudy (GoAway)");
    std::uint32_t id = nextId_;
    nextId_ += 2;
    auto s = std::make_shared<YamuxStream>(shared_from_this(), id);
    streams_[id] = s;
    s->recvWindow_ = opt_.maxWindow;
    // One frame both opens the stream and raises the peer's window.
    send(Header{0, TypeWindowUpdate, FlagSYN, id, opt_.maxWindow - kInitialWindow});
    co_return s;
}

// Returns nullptr once the session is closed; streams not accepted by then are gone from the
// queue.
awaitable<std::shared_ptr<YamuxStream>> YamuxSession::accept() {
    auto self = shared_from_this();
    while (!closed_ && acceptQueue_.empty()) co_await acceptEv_.wait();
    if (closed_) co_return nullptr;
    auto s = acceptQueue_.front();
    acceptQueue_.pop_front();
    co_return s;
}

awaitable<void> YamuxSession::writeLoop() {
    auto self = shared_from_this();
    // Whatever piled up while the last batch was being written goes out as the next one.
    std::string batch;
    BurstWatch writes;
    // After close() out_ is empty and the loop ends. After protocolError() it goes on until the
    // GoAway has been taken from the queue.
    while (!closed_ || (flushThenClose_ && !out_.empty())) {
        if (out_.empty() || writing_) {
            // An idle session should not keep a burst's buffers; during one they stay, so
            // that appending never grows them anew.
            if (batch.capacity() > 256 * 1024 && writes.over()) {
                std::string().swap(batch);
                std::string().swap(out_);
            }
            co_await writerEv_.wait();
            continue;
        }
        batch.clear();
        batch.swap(out_);
        // The queue is empty again, so streams held in waitWritable() can fill it while this batch
        // is being written.
        drainEv_.notify();
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size());
        const bool written = co_await writeOut(bytes);
        if (!written) break;
        writes.saw(batch.size());
    }
    if (flushThenClose_) conn_->close();
}

// Sends a ping when one is due and closes the session if no answer comes within keepaliveTimeout.
// With an interval of 30 s, a timeout of 10 s and yieldToPeerPings, the first is due after 30 +
// min(10, 15) = 40 s. The timer's error code is ignored, because a cancelled wait is a normal
// wake-up and the state tells what happened.
awaitable<void> YamuxSession::keepaliveLoop() {
    auto self = shared_from_this();
    // A peer that pings at the same interval would race ours every time: its first ping
    // gets a lead (10 s of 30 with frps's defaults).
    keepaliveDue_ = std::chrono::steady_clock::now() + opt_.keepaliveInterval +
                    (opt_.yieldToPeerPings ? std::min(opt_.keepaliveTimeout, opt_.keepaliveInterval / 2)
                                           : std::chrono::steady_clock::duration{});
    while (!closed_) {
        keepaliveTimer_.expires_at(keepaliveDue_);
        asio::error_code ec;
        co_await keepaliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) co_return;
        // Put off by a ping of the peer's meanwhile.
        if (std::chrono::steady_clock::now() < keepaliveDue_) continue;
        pingAcked_ = false;
        // A new id for each ping lets readLoop() ignore a late answer to an earlier one.
        send(Header{0, TypePing, FlagSYN, 0, ++pingId_});
        keepaliveTimer_.expires_after(opt_.keepaliveTimeout);
        co_await keepaliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) co_return;
        if (!pingAcked_) {
            close("server neodpověděl na ping yamux");
            co_return;
        }
        keepaliveDue_ = std::chrono::steady_clock::now() + opt_.keepaliveInterval;
    }
}

awaitable<void> YamuxSession::readLoop() {
    auto self = shared_from_this();
    // Buffered: most frames are small, one read brings many. A read that fills the buffer doubles
    // it, up to 256 KiB for bulk transfers; once the burst is over it shrinks back, so an idle
    // session keeps 16 KiB. Left uninitialised, so that pages nobody reads into are never touched.
    constexpr std::size_t kSmallBuffer = 16 * 1024, kLargeBuffer = 256 * 1024;
    std::size_t size = kSmallBuffer;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::uint8_t* in = buffer.get();
    // The bytes from at up to have are received and not yet parsed.
    std::size_t have = 0, at = 0;
    BurstWatch reads;
    // Keeps the received bytes, so the new size must be at least have.
    auto resize = [&](std::size_t to) {
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(to);
        std::memcpy(bigger.get(), in, have);
        buffer = std::move(bigger);
        in = buffer.get();
        size = to;
    };
    // Makes at least need unparsed bytes available in one piece at in + at, or returns false if
    // the connection ends first. With have 100, at 95 and need 12, the 5 remaining bytes move to
    // the front and reading goes on until there are 12. The move or a resize makes earlier
    // pointers into the buffer invalid.
    auto fill = [&](std::size_t need) -> awaitable<bool> {
        if (have - at >= need) co_return true;
        if (at > 0) {
            std::memmove(in, in + at, have - at);
            have -= at;
            at = 0;
        }
        if (have == 0 && size > kSmallBuffer && reads.over()) resize(kSmallBuffer);
        while (have < need) {
            std::size_t n = co_await conn_->readSome(std::span(in + have, size - have));
            reads.saw(n);
            if (n == 0) co_return false;
            have += n;
            if (have == size && size < kLargeBuffer) resize(size * 2);
        }
        co_return true;
    };
    try {
        while (!closed_) {
            if (!co_await fill(12)) {
                close("server ukončil spojení");
                co_return;
            }
            auto h = decodeHeader(std::span<const std::uint8_t, 12>(in + at, 12));
            at += 12;
            if (!h) {
                protocolError(h.error().text());
                co_return;
            }
            switch (h->type) {
            case TypePing:
                if (h->flags & FlagSYN) {
                    // The answer repeats the ping's id, which travels in the length field.
                    send(Header{0, TypePing, FlagACK, 0, h->length});
                    // frps pings every 30 s by itself: while it does, the link is proven without
                    // ours, and nothing wakes either end for them. Our ping waits until the peer's
                    // have been missing for its time limit too; one of ours in flight runs its course.
                    if (opt_.keepalive && opt_.yieldToPeerPings && pingAcked_) {
                        // With 30 s and 10 s our ping is due 40 s after this one of the peer's,
                        // and each further ping moves it on. Moving the timer wakes
                        // keepaliveLoop(), which sees the later time and waits again.
                        keepaliveDue_ = std::chrono::steady_clock::now() + opt_.keepaliveInterval + opt_.keepaliveTimeout;
                        keepaliveTimer_.expires_at(keepaliveDue_);
                        dropStaleDeadline(ex_);
                    }
                    if (onPeerPing_) onPeerPing_();
                } else if ((h->flags & FlagACK) && h->length == pingId_ && !pingAcked_) {
                    pingAcked_ = true;
                    keepaliveTimer_.cancel();  // the answer came: no need to wake at the time limit
                    dropStaleDeadline(ex_);
                }
                continue;
            case TypeGoAway:
                // Code 0 only stops new streams; those already open carry on.
                if (h->length == 0) {
                    goAway_ = true;
                    continue;
                }
                close(fmt::format("server ukončil relaci (GoAway {})", h->length));
                co_return;
            default:
                break;
            }
            std::shared_ptr<YamuxStream> s;
            // This copy keeps the stream alive while the payload loop is suspended, even if the
            // stream is closed and forgotten meanwhile.
            if (auto it = streams_.find(h->streamId); it != streams_.end()) s = it->second;
            if (!s && (h->flags & FlagSYN)) s = incoming(h->streamId);
            if (h->type == TypeData) {
                std::uint32_t len = h->length;
                if (s && len > s->recvWindow_) {
                    protocolError(fmt::format("yamux: proud {} překročil okno ({} > {})", h->streamId, len, s->recvWindow_));
                    co_return;
                }
                // Payload goes straight into the stream's buffer (or away when the stream is gone).
                std::uint32_t left = len;
                // A frame may be larger than the buffer, so it passes through in pieces.
                // closedLocal_ is checked for each piece, as the stream can be closed while fill()
                // waits.
                while (left > 0) {
                    if (have == at && !co_await fill(1)) {
                        close("server ukončil spojení");
                        co_return;
                    }
                    // Stops at the end of this frame, since the buffer may already hold the next
                    // header.
                    std::size_t n = std::min<std::size_t>(left, have - at);
                    if (s && !s->closedLocal_) s->append(in + at, n);
                    at += n;
                    left -= static_cast<std::uint32_t>(n);
                }
                // Reduced for the whole frame at once, after its pieces were appended; taken() has
                // to cope with the time between.
                if (s) s->recvWindow_ -= len;
            } else if (s) {
                s->sendWindow_ += h->length;
            }
            if (!s) continue;
            if (h->flags & FlagFIN) s->finRecv_ = true;
            if (h->flags & FlagRST) s->reset_ = true;
            // The session drops the stream after a reset or once both directions have ended. The
            // flags are set before wake(), so a woken coroutine finds the final state.
            if (s->reset_ || (s->finRecv_ && (s->finSent_ || s->closedLocal_))) forget(s->id_);
            s->wake();
        }
    } catch (const std::exception& e) {
        close(std::string("čtení relace selhalo: ") + e.what());
    }
}

// The executor is read through s_, because the parameter has been moved from by then; s_ must be
// declared before ev_.
YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> s, std::uint32_t id)
    : s_(std::move(s)), id_(id), ev_(s_->ex_) {}

void YamuxStream::append(const std::uint8_t* data, std::size_t n) {
    // 64 KiB chunks come back from the allocator's free lists, below the size for which it maps
    // (and faults in) fresh pages each time.
    constexpr std::size_t kChunk = 64 * 1024;
    buffered_ += n;
    while (n > 0) {
        // A chunk is filled only up to its reserved capacity and so does not reallocate. 100 KiB
        // into an empty stream makes one chunk of 64 KiB and one of 36.
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) chunks_.emplace_back().reserve(kChunk);
        std::string& c = chunks_.back();
        std::size_t k = std::min(n, c.capacity() - c.size());
        c.append(reinterpret_cast<const char*>(data), k);
        data += k;
        n -= k;
    }
}

// The order of the checks matters: data already received is delivered before a reset, the peer's
// FIN or the session's end is reported. False means the peer finished normally; the other endings
// throw.
awaitable<bool> YamuxStream::waitData() {
    while (buffered_ == 0 && !finRecv_ && !reset_ && !closedLocal_ && !s_->closed_) co_await ev_.wait();
    if (buffered_ > 0) co_return true;
    if (reset_) throw ConnError("proud byl zrušen (RST)");
    if (closedLocal_) throw ConnError("proud je uzavřen");
    if (finRecv_) co_return false;
    throw ConnError("relace yamux skončila: " + s_->reason_);
}

void YamuxStream::taken(std::size_t n) {
    buffered_ -= n;
    // frps 0.70's yamux rule: grant more once half of the maximum window can be given back.
    std::uint32_t buffered = static_cast<std::uint32_t>(buffered_);
    std::uint32_t max = s_->opt_.maxWindow;
    // The peer may still send recvWindow_ bytes on top of those buffered, and the rest of the
    // maximum can be granted. With a maximum of 1000, 100 buffered and a window of 300, delta is
    // 600 and is granted; with a window of 700 it is 200 and waits. It is signed because it can
    // fall below zero while a frame is partly received.
    std::int64_t delta = std::int64_t(max) - buffered - recvWindow_;
    if (delta >= max / 2 && !finRecv_ && !reset_) {
        recvWindow_ += static_cast<std::uint32_t>(delta);
        s_->send(yamux::Header{0, yamux::TypeWindowUpdate, 0, id_, static_cast<std::uint32_t>(delta)});
    }
}

// Gathers bytes across chunks until out is full or nothing is left; off_ marks how far the front
// chunk has been read.
awaitable<std::size_t> YamuxStream::readSome(std::span<std::uint8_t> out) {
    if (!co_await waitData()) co_return 0;
    std::size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
        const std::string& c = chunks_.front();
        std::size_t k = std::min(out.size() - n, c.size() - off_);
        std::memcpy(out.data() + n, c.data() + off_, k);
        n += k;
        off_ += k;
        if (off_ == c.size()) {
            chunks_.pop_front();
            off_ = 0;
        }
    }
    taken(n);
    co_return n;
}

// Passes on the rest of one chunk without copying it through the caller's buffer, which stays
// unused.
awaitable<std::size_t> YamuxStream::copyTo(Stream& to, std::span<std::uint8_t>) {
    if (!co_await waitData()) co_return 0;
    // The chunk is ours from here on: a close meanwhile cannot free what is being written.
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    std::size_t from = std::exchange(off_, 0);
    std::size_t n = c.size() - from;
    // Done before the write suspends, so buffered_ agrees with chunks_ for whoever runs meanwhile,
    // and the peer can already send more.
    taken(n);
    co_await to.write(std::span(reinterpret_cast<const std::uint8_t*>(c.data()) + from, n));
    co_return n;
}

// Waits until the stream may send, then reserves and returns the size of the next frame. The
// caller must send exactly that many bytes, as they are already off the window. If want is 100 and
// the window 30, the result is at most 30 and the remainder needs another call.
awaitable<std::size_t> YamuxStream::nextFrame(std::size_t want) {
    auto session = s_;
    for (;;) {
        while (sendWindow_ == 0 && !reset_ && !closedLocal_ && !session->closed_) co_await ev_.wait();
        co_await session->waitWritable();
        if (reset_) throw ConnError("proud byl zrušen (RST)");
        if (closedLocal_ || finSent_) throw ConnError("proud je uzavřen");
        if (session->closed_) throw ConnError("relace yamux skončila: " + session->reason_);
        // Another writer of this stream may have used up the window during waitWritable().
        if (sendWindow_ == 0) continue;
        std::size_t n = std::min<std::size_t>({want, sendWindow_, kPipePiece});
        sendWindow_ -= static_cast<std::uint32_t>(n);
        co_return n;
    }
}

// Returns once the data is queued, which can be before it has been sent.
awaitable<void> YamuxStream::write(std::span<const std::uint8_t> data) {
    auto session = s_;
    while (!data.empty()) {
        std::size_t n = co_await nextFrame(data.size());
        session->send(yamux::Header{0, yamux::TypeData, 0, id_, static_cast<std::uint32_t>(n)}, data.subspan(0, n));
        data = data.subspan(n);
    }
}

// The caller leaves the first 12 bytes of buf free for the header, so header and payload form one
// piece that sendFrame() can write without a copy. buf must hold at least those 12 bytes, and
// their content is overwritten.
awaitable<void> YamuxStream::writeFramed(std::span<std::uint8_t> buf) {
    auto session = s_;
    auto data = buf.subspan(12);
    if (data.empty()) co_return;
    std::size_t n = co_await nextFrame(data.size());
    if (n < data.size()) {
        // The window splits it: the first frame and the rest go the usual way.
        session->send(yamux::Header{0, yamux::TypeData, 0, id_, static_cast<std::uint32_t>(n)}, data.subspan(0, n));
        co_await write(data.subspan(n));
        co_return;
    }
    auto header = yamux::encodeHeader({0, yamux::TypeData, 0, id_, static_cast<std::uint32_t>(n)});
    std::memcpy(buf.data(), header.data(), header.size());
    co_await session->sendFrame(buf);
}

// Closes both directions for this end: FIN goes to the peer, unread data is dropped and waiting
// coroutines wake to an error. The session gives up its reference here while members are still
// used, so the caller must hold one of its own. No FIN is sent after a reset or the session's end.
void YamuxStream::close() {
    if (closedLocal_) return;
    closedLocal_ = true;
    if (!finSent_ && !reset_ && !s_->closed_) {
        finSent_ = true;
        s_->send(yamux::Header{0, yamux::TypeWindowUpdate, yamux::FlagFIN, id_, 0});
    }
    // Frames the peer still sends for this stream are read and dropped.
    s_->forget(id_);
    chunks_.clear();
    off_ = 0;
    buffered_ = 0;
    ev_.notify();
}

}  // namespace saldex::frp
