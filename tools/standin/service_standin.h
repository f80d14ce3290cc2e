#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testutil/server_thread.h"

namespace saldex::standin {

using nlohmann::json;

// One request as the stand-in saw it, for tests that assert what the agent sent.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;
    std::string body;
    int status = 0;
    // When its answer was ready (benchmarks time the agent by it).
    std::chrono::steady_clock::time_point at{};
};

// The Saldex service as the agent meets it, on 127.0.0.1: each side (OAuth, REST, …)
// adds its routes from its part of the fixture document.
class ServiceStandin {
public:
    // fixture: the JSON document that configures every side ({} for the defaults). Faults
    // for the self-check: "clockSkewSeconds" shifts every answer's Date header; "tls"
    // ({"names": ["127.0.0.1"]}) serves https with a certificate for those names, signed by
    // a CA of the stand-in's own (caPem()).
    explicit ServiceStandin(json fixture = json::object());
    ~ServiceStandin();

    // Binds 127.0.0.1:port (0 picks a free port) and serves in a thread; returns the port, or -1.
    int start(int port = 0);
    void stop();

    int port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:<port> (https with "tls")
    // The CA that signed the certificate of "tls"; empty without.
    const std::string& caPem() const { return caPem_; }

    std::vector<LoggedRequest> requests() const;
    void clearRequests();

    // Access tokens the OAuth side issued, which the REST side accepts as bearers
    // (until expires, when given).
    void addAccessToken(const std::string& token,
                        std::optional<std::chrono::steady_clock::time_point> expires = std::nullopt);
    bool acceptsAccessToken(const std::string& token) const;

    httplib::Server& server() { return *server_; }
    const json& fixture() const { return fixture_; }

private:
    json fixture_;
    std::string caPem_;
    std::unique_ptr<httplib::Server> server_;
    testutil::ServerThread serving_;
    int port_ = -1;
    mutable std::mutex logMu_;
    std::vector<LoggedRequest> log_;
    mutable std::mutex tokensMu_;
    std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> accessTokens_;
};

// A service with the user demo/demo, company 1 "Alfa" (IČO 111) and its tunnel 10 to the
// stand-in mServer on mserverPort (account admin/heslo) through the frp server on frpPort
// (token "frp"): the fixture of the tests that switch a tunnel on.
inline json oneTunnelFixture(int frpPort, int mserverPort) {
    return json{{"oauth", {{"clientId", "agent"}, {"users", {{{"username", "demo"}, {"password", "demo"}}}}}},
                {"rest",
                 {{"companies", {{{"id", 1}, {"name", "Alfa"}, {"number", "111"}}}},
                  {"tunnels",
                   {{{"id", 10}, {"username", "admin"}, {"pass", "heslo"}, {"ico", "111"}, {"mserverLocalPort", mserverPort},
                     {"company", "/api/v1/companies/1"}}}},
                  {"frp", {{"serverPort", frpPort}, {"token", "frp"}}}}}};
}

}  // namespace saldex::standin
