#pragma once

// What every transfer to the service keeps to, the REST client's and the token
// endpoint's alike: no plain http to another machine, no secrets to another origin
// on a redirect, no answer beyond a cap.

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace saldex::api {

// A longer answer is an error, not an allocation.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// Plain http would carry the password, the client secret and the tokens readable on
// the way, so it is allowed only to this machine (127.0.0.0/8, ::1, localhost, where
// the stand-ins run); every other host needs https. A URL that does not parse passes
// here: sending to it reports that.
core::Result<void> checkServiceURL(std::string_view url);

// Whether the URL is a web address: http or https, with a host.
bool isWebURL(std::string_view url);

// "scheme://host:port" of a URL, lower case, with the scheme's default port when it
// names none; nullopt when the URL does not parse.
std::optional<std::string> originOf(std::string_view url);

// Stops a transfer that follows redirects before it sends a request that carries a
// body or credentials to another origin (scheme, host and port): a 307 or 308 would
// repeat the body there, and the body may hold a password or the client secret.
// A redirect within the origin, or one of a request that carries nothing, goes on.
// Must outlive the transfer on the handle.
class RedirectGuard {
public:
    RedirectGuard(CURL* h, std::string_view url, bool carriesSecrets);
    RedirectGuard(const RedirectGuard&) = delete;
    RedirectGuard& operator=(const RedirectGuard&) = delete;

    // Why the transfer ended, when it was this guard that ended it.
    std::optional<core::Error> refusal() const;

private:
    static int beforeRequest(void* self, char*, char*, int, int);

    CURL* h_;
    std::optional<std::string> origin_;
    std::optional<std::string> refused_;
};

// Collects an answer's body up to max bytes; a longer one ends the transfer.
struct CappedBody {
    explicit CappedBody(CURL* h, size_t max);
    CappedBody(const CappedBody&) = delete;
    CappedBody& operator=(const CappedBody&) = delete;

    std::string body;
    size_t max;
    bool tooLarge = false;

private:
    static size_t write(char* data, size_t size, size_t n, void* self);
};

// "64 MiB", "1024 B".
std::string sizeText(size_t bytes);

}  // namespace saldex::api
