// libFuzzer target: a server-side yamux session reading arbitrary frames from memory.
#include <cstddef>
#include <cstdint>

#include "frp/yamux.h"

namespace {

using namespace saldex::frp;

// Hands out the input in pieces, then ends; writes go nowhere.
class MemoryStream : public Stream {
public:
    explicit MemoryStream(std::string data) : data_(std::move(data)) {}
    awaitable<std::size_t> readSome(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min({buf.size(), data_.size() - off_, std::size_t(977)});
        std::memcpy(buf.data(), data_.data() + off_, n);
        off_ += n;
        co_return n;
    }
    awaitable<void> write(std::span<const std::uint8_t>) override { co_return; }
    using Stream::write;
    void close() override {}

private:
    std::string data_;
    std::size_t off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    YamuxSession::Options opt;
    opt.keepalive = false;
    auto s = std::make_shared<YamuxSession>(
        io.get_executor(), std::make_shared<MemoryStream>(std::string(reinterpret_cast<const char*>(data), size)),
        YamuxSession::Role::Server, opt);
    s->start();
    // Read what accepted streams received, as an application would.
    asio::co_spawn(io, [s]() -> awaitable<void> {
        std::array<std::uint8_t, 4096> buf;
        while (auto st = co_await s->accept()) {
            try {
                while (co_await st->readSome(buf) > 0) {
                }
            } catch (const std::exception&) {
            }
        }
    }, asio::detached);
    io.run();
    return 0;
}
