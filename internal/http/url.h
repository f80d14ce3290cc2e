#pragma once

// Reading and writing URLs with libcurl's parser: the same parser that sends a
// request decides what a check of its URL sees.

#include <optional>
#include <string>
#include <string_view>

namespace saldex::http {

struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // lower case; an IPv6 literal keeps its brackets
    std::string port;    // the scheme's default when the URL names none
};

// nullopt when the URL does not parse or has no scheme or host.
std::optional<URLParts> parseUrl(std::string_view url);

// Whether the URL is a web address: http or https, with a host.
bool isWebUrl(std::string_view url);

// "scheme://host:port" of a URL, lower case, with the scheme's default port when it
// names none; nullopt when the URL does not parse.
std::optional<std::string> originOf(std::string_view url);

// 127.0.0.0/8 in dotted decimal (libcurl writes every IPv4 form so), [::1], localhost.
bool isLoopbackHost(std::string_view host);

// Percent-encoding of one path segment (keeps the sub-delimiters a segment may hold).
std::string escapePathSegment(std::string_view s);
// Percent-encoding of one query or form component, "+" for a blank
// (application/x-www-form-urlencoded).
std::string escapeQueryComponent(std::string_view s);

}  // namespace saldex::http
