#include "frp/message.h"

#include <fmt/format.h>

namespace saldex::frp {

bool knownMessageType(std::uint8_t t) {
    switch (t) {
    case msg::Login: case msg::LoginResp: case msg::NewProxy: case msg::NewProxyResp:
    case msg::CloseProxy: case msg::NewWorkConn: case msg::ReqWorkConn: case msg::StartWorkConn:
    case msg::NewVisitorConn: case msg::NewVisitorConnResp: case msg::Ping: case msg::Pong:
    case msg::UDPPacket: case msg::NatHoleVisitor: case msg::NatHoleClient: case msg::NatHoleResp:
    case msg::NatHoleSid: case msg::NatHoleReport:
        return true;
    default:
        return false;
    }
}

std::string encodeFrame(std::uint8_t type, std::string_view body) {
    std::string out;
    out.reserve(9 + body.size());
    out.push_back(static_cast<char>(type));
    std::uint64_t len = body.size();
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (i * 8)) & 0xff));
    out.append(body);
    return out;
}

core::Result<std::string> encodeMessage(const Message& m) {
    std::string body = m.body.dump();
    if (body.size() > kMaxBodySize)
        return core::fail(fmt::format("zpráva frp je příliš dlouhá ({} bajtů, nejvýše {})", body.size(), kMaxBodySize));
    return encodeFrame(m.type, body);
}

void FrameDecoder::feed(std::span<const std::uint8_t> data) {
    feed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void FrameDecoder::feed(std::string_view data) {
    if (off_ > 0 && off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    } else if (off_ > 65536) {
        buf_.erase(0, off_);
        off_ = 0;
    }
    buf_.append(data);
}

core::Result<std::optional<Message>> FrameDecoder::next() {
    if (buffered() < 9) return std::optional<Message>{};
    auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data() + off_);
    std::uint8_t type = p[0];
    if (!knownMessageType(type)) return core::fail(fmt::format("neznámý typ zprávy frp 0x{:02x}", type));
    std::uint64_t ulen = 0;
    for (int i = 1; i <= 8; ++i) ulen = (ulen << 8) | p[i];
    auto len = static_cast<std::int64_t>(ulen);
    if (len < 0) return core::fail("záporná délka zprávy frp");
    if (ulen > kMaxBodySize) return core::fail(fmt::format("zpráva frp je příliš dlouhá ({} bajtů)", ulen));
    if (buffered() < 9 + ulen) return std::optional<Message>{};
    std::string_view body(buf_.data() + off_ + 9, ulen);
    Message m;
    m.type = type;
    m.body = json::parse(body, nullptr, false);
    if (m.body.is_discarded() || !m.body.is_object())
        return core::fail(fmt::format("zpráva frp typu '{}' nemá platné tělo JSON", static_cast<char>(type)));
    off_ += 9 + ulen;
    return std::optional<Message>(std::move(m));
}

std::string FrameDecoder::takeRest() {
    std::string rest = buf_.substr(off_);
    buf_.clear();
    off_ = 0;
    return rest;
}

void putIfSet(json& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
}
void putIfSet(json& j, const char* key, std::int64_t v) {
    if (v != 0) j[key] = v;
}
void putIfSet(json& j, const char* key, bool v) {
    if (v) j[key] = true;
}

// Peers match keys case-insensitively; exact keys are what every frps sends.
std::string jsonString(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t jsonInt(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
bool jsonBool(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace saldex::frp
