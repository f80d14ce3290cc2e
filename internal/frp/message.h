#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::frp {

using nlohmann::json;

// Type bytes of the v1 framing.
namespace msg {
inline constexpr std::uint8_t Login = 'o';
inline constexpr std::uint8_t LoginResp = '1';
inline constexpr std::uint8_t NewProxy = 'p';
inline constexpr std::uint8_t NewProxyResp = '2';
inline constexpr std::uint8_t CloseProxy = 'c';
inline constexpr std::uint8_t NewWorkConn = 'w';
inline constexpr std::uint8_t ReqWorkConn = 'r';
inline constexpr std::uint8_t StartWorkConn = 's';
inline constexpr std::uint8_t NewVisitorConn = 'v';
inline constexpr std::uint8_t NewVisitorConnResp = '3';
inline constexpr std::uint8_t Ping = 'h';
inline constexpr std::uint8_t Pong = '4';
inline constexpr std::uint8_t UDPPacket = 'u';
inline constexpr std::uint8_t NatHoleVisitor = 'i';
inline constexpr std::uint8_t NatHoleClient = 'n';
inline constexpr std::uint8_t NatHoleResp = 'm';
inline constexpr std::uint8_t NatHoleSid = '5';
inline constexpr std::uint8_t NatHoleReport = '6';
}  // namespace msg

inline constexpr std::size_t kMaxBodySize = 10240;

bool knownMessageType(std::uint8_t type);

struct Message {
    std::uint8_t type = 0;
    json body = json::object();
};

// type byte, int64 big-endian body length, compact JSON body.
std::string encodeFrame(std::uint8_t type, std::string_view body);
core::Result<std::string> encodeMessage(const Message& m);

// Incremental decoder: feed bytes as they arrive, take whole frames out.
class FrameDecoder {
public:
    void feed(std::span<const std::uint8_t> data);
    void feed(std::string_view data);
    // A whole message, nothing yet (nullopt), or an error that ends the connection.
    core::Result<std::optional<Message>> next();
    // Bytes received past the last whole frame (they may belong to another layer).
    std::string takeRest();
    std::size_t buffered() const { return buf_.size() - off_; }

private:
    std::string buf_;
    std::size_t off_ = 0;
};

// frps 0.70 sends no empty values in its messages; ours builds bodies the same way.
void putIfSet(json& j, const char* key, const std::string& v);
void putIfSet(json& j, const char* key, std::int64_t v);
void putIfSet(json& j, const char* key, bool v);

std::string jsonString(const json& j, const char* key);
std::int64_t jsonInt(const json& j, const char* key);
bool jsonBool(const json& j, const char* key);

}  // namespace saldex::frp
