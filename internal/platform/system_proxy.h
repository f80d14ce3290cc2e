#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace saldex::platform {

// The proxy the current user set in the system's own settings (Internet Options on
// Windows). Only the fixed proxy is read: automatic configuration (WPAD, a PAC script)
// would need the script run for every address, so with only that set the answer is
// "no proxy" and connections go direct.
struct SystemProxy {
    // "http://host:port", or empty for a direct connection.
    std::string http;   // for http:// addresses
    std::string https;  // for https:// addresses and other tunnels through CONNECT
    // The bypass list, lower case: host patterns with '*' and "<local>".
    std::vector<std::string> bypass;

    // Whether the host is reached directly rather than through the proxy: it matches
    // an entry of the bypass list ("<local>" is any name without a dot) or is loopback,
    // which a proxy on another machine would take for its own.
    bool bypasses(std::string_view host) const;
};

// Reads the two strings of the settings. servers: "host:port" for every scheme, or
// "http=host:port;https=host:port" per scheme, entries apart by ';' or blanks (of
// several for one scheme the first counts; an entry of a scheme of its own beats one
// for all; entries other than http= and https=, and proxies other than http://, are
// left out). bypass: entries apart by ';', ',' or blanks.
SystemProxy parseSystemProxy(std::string_view servers, std::string_view bypass);

// The current user's settings now; on other systems than Windows, none.
SystemProxy systemProxy();

}  // namespace saldex::platform
