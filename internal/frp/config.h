#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "frp/template.h"

namespace saldex::frp {

struct ProxyConfig {
    std::string name;
    std::string type;
    std::string localIp = "127.0.0.1";
    std::int64_t localPort = 0;
    bool useEncryption = false;
    bool useCompression = false;
    std::string bandwidthLimit;
    std::string bandwidthLimitMode = "client";
    std::string proxyProtocolVersion;
    std::map<std::string, std::string> metadatas;
    std::map<std::string, std::string> annotations;
    std::string group;
    std::string groupKey;
    // tcp
    std::int64_t remotePort = 0;
    // http, https
    std::vector<std::string> customDomains;
    std::string subdomain;
    std::vector<std::string> locations;
    std::string httpUser;
    std::string httpPassword;
    std::string hostHeaderRewrite;
    std::map<std::string, std::string> requestHeaders;
    std::map<std::string, std::string> responseHeaders;
    std::string routeByHttpUser;
    // stcp
    std::string secretKey;
    std::vector<std::string> allowUsers;
};

struct TlsConfig {
    bool enable = true;
    bool disableCustomTlsFirstByte = true;
    std::string serverName;
    std::string certFile;
    std::string keyFile;
    std::string trustedCaFile;
};

struct TransportConfig {
    std::string protocol = "tcp";
    bool tcpMux = true;
    std::int64_t tcpMuxKeepaliveInterval = 30;
    std::int64_t heartbeatInterval = -1;
    std::int64_t heartbeatTimeout = -1;
    std::int64_t poolCount = 1;
    std::int64_t dialServerTimeout = 10;
    std::int64_t dialServerKeepalive = 7200;
    std::string connectServerLocalIp;
    std::string proxyUrl;
    TlsConfig tls;
};

struct AuthConfig {
    std::string method = "token";
    // The resolved token (a token file has been read by now).
    std::string token;
    bool heartBeatsScope = false;
    bool newWorkConnsScope = false;
};

struct ClientConfig {
    std::string serverAddr = "0.0.0.0";
    std::int64_t serverPort = 7000;
    std::string user;
    std::string clientId;
    bool loginFailExit = true;
    std::vector<std::string> start;
    std::map<std::string, std::string> metadatas;
    AuthConfig auth;
    TransportConfig transport;
    // What survived start/enabled filtering, sorted by name.
    std::vector<ProxyConfig> proxies;
};

// Loads a client document: template expansion, TOML parse (unknown keys are
// ignored), defaults, filtering by start/enabled, validation. Features this
// client does not implement are refused with an error naming them.
core::Result<ClientConfig> parseClientConfig(std::string_view text, const EnvLookup& env = processEnv);
core::Result<ClientConfig> loadClientConfig(const std::filesystem::path& file, const EnvLookup& env = processEnv);

}  // namespace saldex::frp
