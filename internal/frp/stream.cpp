#include "frp/stream.h"

#include "platform/error_text.h"

namespace saldex::frp {

core::Error errorOf(const std::exception& e) {
    if (const auto* conn = dynamic_cast<const ConnError*>(&e)) return conn->error();
    return core::Error(e.what());
}

awaitable<bool> Stream::readExact(std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        std::size_t n = co_await readSome(buf.subspan(got));
        if (n == 0) co_return false;
        got += n;
    }
    co_return true;
}

awaitable<std::size_t> Stream::copyTo(Stream& to, std::span<std::uint8_t> buf) {
    const std::size_t room = to.headroom();
    std::size_t n = co_await readSome(buf.subspan(room));
    if (n > 0) co_await to.writeFramed(buf.first(room + n));
    co_return n;
}

awaitable<std::size_t> TcpStream::readSome(std::span<std::uint8_t> buf) {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw ConnError(platform::errorText(ec), core::ErrorKind::Unavailable);
    co_return n;
}

awaitable<void> TcpStream::write(std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asTuple);
    if (ec) throw ConnError(platform::errorText(ec), core::ErrorKind::Unavailable);
}

void TcpStream::close() {
    asio::error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
}

awaitable<std::size_t> PrefixedStream::readSome(std::span<std::uint8_t> buf) {
    if (off_ < prefix_.size()) {
        std::size_t n = std::min(buf.size(), prefix_.size() - off_);
        std::memcpy(buf.data(), prefix_.data() + off_, n);
        off_ += n;
        if (off_ == prefix_.size()) std::string().swap(prefix_), off_ = 0;
        co_return n;
    }
    co_return co_await inner_->readSome(buf);
}

awaitable<std::size_t> PrefixedStream::copyTo(Stream& to, std::span<std::uint8_t> buf) {
    if (off_ < prefix_.size()) co_return co_await Stream::copyTo(to, buf);
    co_return co_await inner_->copyTo(to, buf);
}

awaitable<std::size_t> CryptoStream::readSome(std::span<std::uint8_t> buf) {
    if (!dec_) {
        Iv iv{};
        std::size_t got = 0;
        while (got < iv.size()) {
            std::size_t n = co_await inner_->readSome(std::span(iv).subspan(got));
            if (n == 0) {
                if (got == 0) co_return 0;
                throw ConnError("šifrovaný proud skončil uprostřed IV");
            }
            got += n;
        }
        dec_ = std::make_unique<CfbCipher>(CfbCipher::Mode::Decrypt, key_, iv);
    }
    std::size_t n = co_await inner_->readSome(buf);
    dec_->apply(buf.subspan(0, n));
    co_return n;
}

awaitable<void> CryptoStream::write(std::span<const std::uint8_t> data) {
    out_.clear();
    if (!enc_) {
        Iv iv = randomIv();
        enc_ = std::make_unique<CfbCipher>(CfbCipher::Mode::Encrypt, key_, iv);
        out_.assign(reinterpret_cast<const char*>(iv.data()), iv.size());
    }
    std::size_t at = out_.size();
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    enc_->apply(std::span(reinterpret_cast<std::uint8_t*>(out_.data()) + at, data.size()));
    co_await inner_->write(out_);
}

awaitable<std::size_t> SnappyStream::readSome(std::span<std::uint8_t> buf) {
    std::array<std::uint8_t, 16384> raw;
    while (plainOff_ == plain_.size()) {
        plain_.clear();
        plainOff_ = 0;
        std::size_t n = co_await inner_->readSome(raw);
        if (n == 0) {
            if (!reader_.idle()) throw ConnError("komprimovaný proud skončil uprostřed bloku");
            co_return 0;
        }
        auto r = reader_.feed(std::string_view(reinterpret_cast<const char*>(raw.data()), n), plain_);
        if (!r) throw ConnError(r.error());
    }
    std::size_t n = std::min(buf.size(), plain_.size() - plainOff_);
    std::memcpy(buf.data(), plain_.data() + plainOff_, n);
    plainOff_ += n;
    co_return n;
}

awaitable<void> SnappyStream::write(std::span<const std::uint8_t> data) {
    out_.clear();
    writer_.encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), out_);
    co_await inner_->write(out_);
}

awaitable<Message> MessageReader::read() {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto m = dec_.next();
        if (!m) throw ConnError(m.error());
        if (*m) co_return std::move(**m);
        std::size_t n = co_await s_->readSome(buf);
        if (n == 0) throw ConnError("spojení bylo ukončeno", core::ErrorKind::Unavailable);
        dec_.feed(std::span<const std::uint8_t>(buf.data(), n));
    }
}

awaitable<void> writeMessage(Stream& s, std::uint8_t type, const json& body) {
    auto frame = encodeMessage(Message{type, body});
    if (!frame) throw ConnError(frame.error());
    co_await s.write(*frame);
}

namespace {
// Counts into traffic's field `counted` when traffic is given; the shared_ptr keeps it alive
// for the detached direction, which may outlive its client.
awaitable<void> copyThenClose(StreamPtr from, StreamPtr to, std::shared_ptr<Traffic> traffic,
                              std::atomic<std::uint64_t> Traffic::*counted, std::size_t piece) {
    // Left uninitialised: a direction whose source hands its own buffers over (a yamux
    // stream's) never writes into it, and its pages need not be touched.
    const std::size_t size = to->headroom() + piece;
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    const std::span<std::uint8_t> buf(bytes.get(), size);
    try {
        for (;;) {
            std::size_t n = co_await from->copyTo(*to, buf);
            if (n == 0) break;
            // One relaxed add per piece: nothing the copy would notice.
            if (traffic) ((*traffic).*counted).fetch_add(n, std::memory_order_relaxed);
        }
    } catch (const std::exception&) {
    }
    // frp keeps no half-closed pipes: the end of either direction ends both.
    from->close();
    to->close();
}
}  // namespace

awaitable<void> pipe(StreamPtr a, StreamPtr b, std::shared_ptr<Traffic> traffic, std::size_t piece) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, copyThenClose(b, a, traffic, &Traffic::fromLocal, piece), asio::detached);
    co_await copyThenClose(a, b, traffic, &Traffic::toLocal, piece);
}

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::shared_ptr<Stream> s)
    : timer_(std::make_shared<asio::steady_timer>(ex, d)), expired_(std::make_shared<bool>(false)) {
    timer_->async_wait([s = std::move(s), expired = expired_](const asio::error_code& ec) {
        if (ec) return;
        *expired = true;
        s->close();
    });
}

Deadline::~Deadline() {
    timer_->cancel();
    dropStaleDeadline(timer_->get_executor());
}

namespace {
// Its own traits give it a timer queue of its own, which no other timer of ours uses.
struct ReprogramTraits : asio::wait_traits<std::chrono::steady_clock> {};
using ReprogramTimer = asio::basic_waitable_timer<std::chrono::steady_clock, ReprogramTraits>;
}  // namespace

void dropStaleDeadline(const asio::any_io_executor& ex) {
    ReprogramTimer t(ex, std::chrono::hours(24));
    t.async_wait([](const asio::error_code&) {});
    t.cancel();
}

}  // namespace saldex::frp
