#pragma once

// The one HTTP client of the agent (service API, token endpoint, mServer), on libcurl.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace saldex::http {

// A longer answer is an error (or, with partialBody, cut), not an allocation.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::optional<std::string> body = std::nullopt;

    // The whole exchange, redirects and body included; the context may end it sooner.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    size_t maxBody = kMaxBodyBytes;
    // The body is what arrived: cut at maxBody, or short when the connection broke
    // after the status line, rather than an error.
    bool partialBody = false;
    bool followRedirects = true;
    // Never through a proxy, the environment's or the system's (loopback never is anyway).
    bool direct = false;
    // Ask for a compressed answer and unpack it.
    bool acceptCompressed = false;

    // Replaces a header of the same name (names compared case-insensitively).
    void setHeader(std::string_view name, std::string value);
    const std::string* header(std::string_view name) const;
};

struct Response {
    int status = 0;
    std::string body;
    // The final answer's header fields, names as sent.
    std::vector<std::pair<std::string, std::string>> headers = {};

    // The first field of that name (compared case-insensitively); nullptr when absent.
    const std::string* header(std::string_view name) const;
};

// Sends the request and reads the whole answer; only transport failures are errors,
// each with its kind and its text in the user's words. The context's cancel ends the
// transfer at once; its deadline, like the request's timeout, bounds it.
// A request that carries a body or an Authorization header follows redirects only
// within its origin (scheme, host, port): a 307 or 308 would repeat the body
// elsewhere, and the body may hold a password or the client secret.
core::Result<Response> send(const core::Context& ctx, const Request& req);

// The kind an error status stands for (Other for those callers need not tell apart).
core::ErrorKind kindOfStatus(int status);

// "64 MiB", "1024 B".
std::string sizeText(size_t bytes);

}  // namespace saldex::http
