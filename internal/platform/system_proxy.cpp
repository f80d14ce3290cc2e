#include "platform/system_proxy.h"

#include <algorithm>
#include <charconv>

namespace saldex::platform {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view seps) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start < s.size();) {
        size_t end = std::min(s.find_first_of(seps, start), s.size());
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "host", "host:port", "http://host:port/", "[::1]:8080" as "http://host:port" (port 80
// when none is named); empty for an entry our connections cannot use.
std::string proxyUrl(std::string_view server) {
    if (auto p = server.find("://"); p != std::string_view::npos) {
        // A CONNECT of ours speaks plain HTTP to the proxy: no TLS to it, no SOCKS.
        if (lower(server.substr(0, p)) != "http") return {};
        server.remove_prefix(p + 3);
    }
    server = server.substr(0, server.find('/'));
    std::string_view host = server, port = "80";
    if (server.starts_with('[')) {
        size_t close = server.find(']');
        if (close == std::string_view::npos) return {};
        host = server.substr(0, close + 1);
        std::string_view rest = server.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {};
            port = rest.substr(1);
        }
    } else if (size_t colon = server.find(':'); colon != std::string_view::npos) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (host.empty() || (host.find_first_of(":@") != std::string_view::npos && !host.starts_with('[')) ||
        ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
        return {};
    return "http://" + lower(host) + ":" + std::to_string(n);
}

// A bypass entry as a host pattern: without a scheme or port, ".corp" as "*.corp".
std::string bypassPattern(std::string_view entry) {
    std::string e = lower(entry);
    if (e == "<local>") return e;
    if (auto p = e.find("://"); p != std::string::npos) e.erase(0, p + 3);
    if (e.starts_with('[')) {
        e = e.substr(1, e.find(']') - 1);
    } else if (auto colon = e.find(':'); colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
        e.erase(colon);  // the port: the entry then covers the host on every port
    }
    if (e.starts_with('.')) e.insert(0, "*");
    return e;
}

// '*' stands for any run of characters, dots included.
bool globMatch(std::string_view pattern, std::string_view s) {
    size_t p = 0, i = 0, star = std::string_view::npos, resume = 0;
    while (i < s.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = i;
        } else if (p < pattern.size() && pattern[p] == s[i]) {
            ++p;
            ++i;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            i = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool isLoopback(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    if (!host.starts_with("127.")) return false;
    int octets = 0;
    for (std::string_view part : split(host, ".")) {
        unsigned v = 256;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (ec != std::errc() || end != part.data() + part.size() || v > 255) return false;
        ++octets;
    }
    return octets == 4;
}

}  // namespace

bool SystemProxy::bypasses(std::string_view hostIn) const {
    std::string host = lower(hostIn);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (isLoopback(host)) return true;
    return std::ranges::any_of(bypass, [&](const std::string& pattern) {
        if (pattern == "<local>") return host.find_first_of(".:") == std::string::npos;
        return globMatch(pattern, host);
    });
}

SystemProxy parseSystemProxy(std::string_view servers, std::string_view bypass) {
    SystemProxy out;
    std::string all;
    for (std::string_view entry : split(servers, "; \t\r\n")) {
        size_t eq = entry.find('=');
        std::string url = proxyUrl(eq == std::string_view::npos ? entry : entry.substr(eq + 1));
        if (url.empty()) continue;
        std::string scheme = eq == std::string_view::npos ? "" : lower(entry.substr(0, eq));
        std::string* slot = scheme.empty() ? &all : scheme == "http" ? &out.http : scheme == "https" ? &out.https : nullptr;
        if (slot != nullptr && slot->empty()) *slot = std::move(url);
    }
    if (out.http.empty()) out.http = all;
    if (out.https.empty()) out.https = all;
    if (out.http.empty() && out.https.empty()) return out;
    for (std::string_view entry : split(bypass, ";, \t\r\n")) {
        std::string pattern = bypassPattern(entry);
        if (!pattern.empty()) out.bypass.push_back(std::move(pattern));
    }
    return out;
}

}  // namespace saldex::platform
