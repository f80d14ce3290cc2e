#include "core/strings.h"

#include <algorithm>
#include <cstdint>

namespace saldex::core {

namespace {

bool isSpaceRune(char32_t r) {
    switch (r) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Decodes one UTF-8 sequence at the front; len 0 means invalid.
char32_t decodeFront(std::string_view s, size_t& len) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    len = 0;
    if (s.empty()) return 0;
    uint8_t c = b(0);
    if (c < 0x80) { len = 1; return c; }
    size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
    if (n == 0 || s.size() < n) return 0;
    char32_t r = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b(i) & 0x3F);
    }
    len = n;
    return r;
}

// Length of the UTF-8 sequence that ends the string, 0 if invalid.
size_t lastRuneStart(std::string_view s) {
    size_t i = s.size();
    size_t back = 0;
    while (i > 0 && back < 4) {
        --i;
        ++back;
        if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        size_t len;
        char32_t r = decodeFront(s, len);
        if (len == 0 || !isSpaceRune(r)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        size_t start = lastRuneStart(s);
        if (start == std::string_view::npos) break;
        size_t len;
        char32_t r = decodeFront(s.substr(start), len);
        if (len != s.size() - start || !isSpaceRune(r)) break;
        s.remove_suffix(len);
    }
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at the front of s; 0 when there is none.
size_t validSequenceLength(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c = b(0);
    if (c < 0x80) return 1;
    size_t n = 0;
    char32_t r = 0, min = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2, r = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, r = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, r = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        r = (r << 6) | (b(i) & 0x3F);
    }
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

bool isValidUtf8(std::string_view s) {
    while (!s.empty()) {
        size_t n = validSequenceLength(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::string escapeInvalidUtf8(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t n = validSequenceLength(s);
        if (n == 0) {
            auto c = static_cast<uint8_t>(s[0]);
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            n = 1;
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out;
}

std::string percentDecode(std::string_view s, bool blankAsPlus) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && blankAsPlus) {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace saldex::core
