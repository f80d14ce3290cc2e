#include "frp/crypto.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

namespace saldex::frp {

std::string toHex(std::span<const std::uint8_t> data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string privilegeKey(std::string_view token, std::int64_t timestamp) {
    std::string input(token);
    input += std::to_string(timestamp);
    std::array<std::uint8_t, 16> digest{};
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr);
    return toHex(digest);
}

Key deriveKey(std::string_view token) {
    Key key{};
    PKCS5_PBKDF2_HMAC_SHA1(token.data(), static_cast<int>(token.size()),
                           reinterpret_cast<const unsigned char*>("frp"), 3, 64,
                           static_cast<int>(key.size()), key.data());
    return key;
}

Iv randomIv() {
    Iv iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw std::runtime_error("náhodný generátor selhal");
    return iv;
}

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("náhodný generátor selhal");
    return toHex(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

struct CfbCipher::Ctx {
    EVP_CIPHER_CTX* c = nullptr;
};

CfbCipher::CfbCipher(Mode mode, const Key& key, const Iv& iv) : ctx_(std::make_unique<Ctx>()) {
    ctx_->c = EVP_CIPHER_CTX_new();
    if (!ctx_->c || EVP_CipherInit_ex(ctx_->c, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                                      mode == Mode::Encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx_->c);
        throw std::runtime_error("AES-CFB nelze připravit");
    }
}

CfbCipher::~CfbCipher() { EVP_CIPHER_CTX_free(ctx_->c); }

void CfbCipher::apply(std::span<std::uint8_t> data) {
    // CFB is a stream mode: output length equals input length, so in place is safe.
    std::size_t done = 0;
    while (done < data.size()) {
        int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
        int out = 0;
        if (EVP_CipherUpdate(ctx_->c, data.data() + done, &out, data.data() + done, chunk) != 1 || out != chunk)
            throw std::runtime_error("AES-CFB selhalo");
        done += static_cast<std::size_t>(chunk);
    }
}

}  // namespace saldex::frp
