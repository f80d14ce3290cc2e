#include "config/service_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace saldex::config {

namespace {

// The parts of a URL as libcurl reads it: the same parser that sends the request
// decides what is checked here.
struct Parts {
    std::string scheme, host, port;
};

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::optional<Parts> split(std::string_view url) {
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
    return Parts{lower(*scheme), lower(*host), port.value_or("")};
}

// 127.0.0.0/8 in dotted decimal (libcurl writes every IPv4 form so), [::1], localhost.
bool loopbackHost(std::string_view host) {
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

}  // namespace

core::Result<void> checkServiceURL(std::string_view url) {
    auto p = split(url);
    if (!p || p->scheme != "http" || loopbackHost(p->host)) return {};
    return core::fail(fmt::format(
        "nešifrované spojení se službou „{}\" odmítnuto: heslo a tokeny by šly po síti čitelně. "
        "Nastavte SALDEX_URL na adresu https:// (http:// je dovoleno jen pro tento počítač).",
        p->host));
}

std::optional<std::string> originOf(std::string_view url) {
    auto p = split(url);
    if (!p) return std::nullopt;
    return fmt::format("{}://{}:{}", p->scheme, p->host, p->port);
}

}  // namespace saldex::config
