#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace saldex::frp {

using Key = std::array<std::uint8_t, 16>;
using Iv = std::array<std::uint8_t, 16>;

// lowercase hex MD5(token ‖ decimal timestamp): the token login.
std::string privilegeKey(std::string_view token, std::int64_t timestamp);
// PBKDF2-HMAC-SHA1(token, "frp", 64, 16): key of the control channel and of encrypted proxies.
Key deriveKey(std::string_view token);
Iv randomIv();
std::string randomHex(std::size_t bytes);

// One direction of AES-128-CFB128; the state runs on across calls and partial blocks.
class CfbCipher {
public:
    enum class Mode { Encrypt, Decrypt };
    CfbCipher(Mode mode, const Key& key, const Iv& iv);
    ~CfbCipher();
    CfbCipher(const CfbCipher&) = delete;
    CfbCipher& operator=(const CfbCipher&) = delete;
    // In place.
    void apply(std::span<std::uint8_t> data);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string toHex(std::span<const std::uint8_t> data);

}  // namespace saldex::frp
