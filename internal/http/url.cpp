#include "http/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace saldex::http {

namespace {

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

bool unreservedByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool blankAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else if (c == ' ' && blankAsPlus) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<URLParts> parseUrl(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
        char* got = nullptr;
        if (curl_url_get(u.get(), what, &got, flags) != CURLUE_OK) return std::nullopt;
        std::string out(got);
        curl_free(got);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0), port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return URLParts{lower(*scheme), lower(*host), port.value_or("")};
}

bool isWebUrl(std::string_view url) {
    auto p = parseUrl(url);
    return p && (p->scheme == "http" || p->scheme == "https") && !p->host.empty();
}

std::optional<std::string> originOf(std::string_view url) {
    auto p = parseUrl(url);
    if (!p) return std::nullopt;
    return fmt::format("{}://{}:{}", p->scheme, p->host, p->port);
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    int octets = 0;
    for (size_t start = 0; start <= host.size(); ++octets) {
        size_t end = std::min(host.find('.', start), host.size());
        unsigned v = 256;
        auto [ptr, ec] = std::from_chars(host.data() + start, host.data() + end, v);
        if (ec != std::errc() || ptr != host.data() + end || v > 255 || (octets == 0 && v != 127)) return false;
        start = end + 1;
    }
    return octets == 4;
}

std::string escapePathSegment(std::string_view s) {
    return percentEncode(
        s,
        [](unsigned char c) {
            return unreservedByte(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        },
        false);
}

std::string escapeQueryComponent(std::string_view s) { return percentEncode(s, unreservedByte, true); }

}  // namespace saldex::http
