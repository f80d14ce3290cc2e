#include "frp/snappy_frame.h"

#include <fmt/format.h>
#include <snappy.h>

#include <array>

namespace saldex::frp {

namespace {

constexpr std::size_t kMaxChunk = 65536;
constexpr std::string_view kStreamId("\xff\x06\x00\x00sNaPpY", 10);

const std::array<std::uint32_t, 256>& crcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t masked(std::uint32_t c) { return ((c >> 15) | (c << 17)) + 0xA282EAD8u; }

void putLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t getLe(const char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

}  // namespace

std::uint32_t crc32c(std::string_view data) {
    const auto& t = crcTable();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) c = t[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void SnappyFrameWriter::encode(std::string_view data, std::string& out) {
    if (!started_) {
        out.append(kStreamId);
        started_ = true;
    }
    std::string compressed;
    while (!data.empty()) {
        std::string_view chunk = data.substr(0, kMaxChunk);
        data.remove_prefix(chunk.size());
        std::uint32_t crc = masked(crc32c(chunk));
        snappy::Compress(chunk.data(), chunk.size(), &compressed);
        if (compressed.size() < chunk.size() - chunk.size() / 8) {
            out.push_back('\x00');
            putLe(out, static_cast<std::uint32_t>(compressed.size() + 4), 3);
            putLe(out, crc, 4);
            out.append(compressed);
        } else {
            out.push_back('\x01');
            putLe(out, static_cast<std::uint32_t>(chunk.size() + 4), 3);
            putLe(out, crc, 4);
            out.append(chunk);
        }
    }
}

core::Result<void> SnappyFrameReader::feed(std::string_view data, std::string& out) {
    if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    }
    buf_.append(data);
    std::string plain;
    while (buf_.size() - off_ >= 4) {
        const char* p = buf_.data() + off_;
        auto type = static_cast<std::uint8_t>(p[0]);
        std::uint32_t len = getLe(p + 1, 3);
        // Larger than any chunk a writer may produce: refuse before buffering it.
        if (len > 4 + snappy::MaxCompressedLength(kMaxChunk)) return core::fail("příliš dlouhý blok snappy");
        if (buf_.size() - off_ < 4 + static_cast<std::size_t>(len)) break;
        std::string_view body(p + 4, len);
        if (!started_ && type != 0xff) return core::fail("komprimovaný proud nezačíná identifikátorem snappy");
        if (type == 0xff) {
            if (body != kStreamId.substr(4)) return core::fail("neplatný identifikátor proudu snappy");
            started_ = true;
        } else if (type == 0x00 || type == 0x01) {
            if (len < 4) return core::fail("příliš krátký blok snappy");
            std::uint32_t want = getLe(body.data(), 4);
            std::string_view payload = body.substr(4);
            std::string_view result;
            if (type == 0x00) {
                std::size_t size = 0;
                if (!snappy::GetUncompressedLength(payload.data(), payload.size(), &size) || size > kMaxChunk ||
                    !snappy::Uncompress(payload.data(), payload.size(), &plain))
                    return core::fail("poškozený blok snappy");
                result = plain;
            } else {
                if (payload.size() > kMaxChunk) return core::fail("příliš dlouhý blok snappy");
                result = payload;
            }
            if (masked(crc32c(result)) != want) return core::fail("kontrolní součet bloku snappy nesouhlasí");
            out.append(result);
        } else if (type >= 0x02 && type <= 0x7f) {
            return core::fail(fmt::format("nepodporovaný blok snappy typu 0x{:02x}", type));
        }
        off_ += 4 + len;
    }
    return {};
}

}  // namespace saldex::frp
