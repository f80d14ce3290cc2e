/*
 * Guards transfers made through libcurl: it checks a service URL before use, holds redirects to
 * one origin and caps the size of an answer. The URL checks and the redirect guard share split, so
 * they agree on what the host is. RedirectGuard and CappedBody register themselves on a curl
 * handle as callback data, so they must stay in place until the transfer ends; afterwards
 * refusal() and tooLarge tell why it was stopped.
 */
#include "api/transfer_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

namespace saldex::api {

namespace {

// The parts of a URL as libcurl reads it: the same parser that sends the request
// decides what is checked here.
struct Parts {
    std::string scheme, host, port;
};

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, hence the unsigned char.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::optional<Parts> split(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // Flags of 0 mean libcurl guesses no scheme, so "example.com" without one does not parse.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
        char* got = nullptr;
        if (curl_url_get(u.get(), what, &got, flags) != CURLUE_OK) return std::nullopt;
        std::string out(got);
        // libcurl allocates the text, so it is copied first and then freed with curl_free.
        curl_free(got);
        return out;
    };
    // A missing port becomes the scheme's default, 443 for https, so that URLs with and without it
    // compare equal.
    auto scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0), port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return Parts{lower(*scheme), lower(*host), port.value_or("")};
}

// 127.0.0.0/8 in dotted decimal (libcurl writes every IPv4 form so), [::1], localhost.
bool loopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    int octets = 0;
    // The <= gives a trailing dot or an empty host one empty part, which fails to parse.
    for (size_t start = 0; start <= host.size(); ++octets) {
        size_t end = std::min(host.find('.', start), host.size());
        unsigned v = 256;
        auto [ptr, ec] = std::from_chars(host.data() + start, host.data() + end, v);
        // Each part must be all digits and at most 255, the first exactly 127.
        // "127.0.0.1.example.cz" passes four parts and fails at "example".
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

bool isWebURL(std::string_view url) {
    auto p = split(url);
    return p && (p->scheme == "http" || p->scheme == "https") && !p->host.empty();
}

std::optional<std::string> originOf(std::string_view url) {
    auto p = split(url);
    if (!p) return std::nullopt;
    return fmt::format("{}://{}:{}", p->scheme, p->host, p->port);
}

RedirectGuard::RedirectGuard(CURL* h, std::string_view url, bool carriesSecrets) : h_(h) {
    if (!carriesSecrets) return;
    origin_ = originOf(url);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
}

// Runs once the connection stands and before each request goes out on it, the first
// and every redirected one; the effective URL is then the one about to be asked.
int RedirectGuard::beforeRequest(void* self, char*, char*, int, int) {
    auto* g = static_cast<RedirectGuard*>(self);
    char* url = nullptr;
    curl_easy_getinfo(g->h_, CURLINFO_EFFECTIVE_URL, &url);
    auto origin = originOf(url != nullptr ? url : "");
    // Two empty optionals compare equal, so origin_ is tested first; a starting URL that did not
    // parse thus refuses every request.
    if (g->origin_ && origin == g->origin_) return CURL_PREREQFUNC_OK;
    g->refused_ = origin.value_or(url != nullptr ? url : "");
    return CURL_PREREQFUNC_ABORT;
}

std::optional<core::Error> RedirectGuard::refusal() const {
    if (!refused_) return std::nullopt;
    return core::Error(fmt::format(
        "přesměrování na jiný server „{}\" odmítnuto: přihlašovací údaje se posílají jen službě", *refused_));
}

CappedBody::CappedBody(CURL* h, size_t max) : max(max) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
}

size_t CappedBody::write(char* data, size_t size, size_t n, void* self) {
    auto* sink = static_cast<CappedBody*>(self);
    size_t len = size * n;
    // A body of exactly max bytes fits. With max 10 and 8 held, a chunk of 3 is dropped whole and
    // the body stays at 8.
    if (sink->body.size() + len > sink->max) {
        sink->tooLarge = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, len);
    return len;
}

std::string sizeText(size_t bytes) {
    // Only whole multiples are shortened: 67108864 gives "64 MiB", but 1572864 stays "1572864 B",
    // so no size is rounded.
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} B", bytes);
}

}  // namespace saldex::api
