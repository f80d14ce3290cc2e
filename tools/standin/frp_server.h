#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace saldex::standin {

struct FrpServerOptions {
    std::string token;
    // TLS is accepted when enabled (with or without the 0x17 first byte); plain
    // connections are always accepted, as frps does without tls.force.
    bool tls = false;
    bool tcpMux = true;
    // PEM; empty: a self-signed certificate made at start.
    std::string certPem;
    std::string keyPem;
    int maxPoolCount = 5;
    // How often the server pings each yamux session (frps 0.70: 30 s).
    std::chrono::milliseconds keepaliveInterval{30000};
};

// Token login, TLS and multiplexing: the server that frp's client defaults meet.
inline FrpServerOptions tlsServerOptions(std::string token) {
    FrpServerOptions o;
    o.token = std::move(token);
    o.tls = true;
    return o;
}

// The service's frp server side (wire v1) on 127.0.0.1: token login, encrypted
// control, yamux, tcp proxies on loopback ports, the work-connection pool, and
// fault switches for tests.
class FrpServer {
public:
    explicit FrpServer(FrpServerOptions opt);
    ~FrpServer();
    FrpServer(const FrpServer&) = delete;
    FrpServer& operator=(const FrpServer&) = delete;

    // Binds 127.0.0.1:port (0 picks one) and serves in a thread; returns the port or -1.
    int start(int port = 0);
    // Closes the listener, every session and every proxy port.
    void stop();
    int port() const { return port_; }

    // Faults. A non-empty text refuses every login with it.
    void refuseLogins(std::string error);
    // Sessions logged in from now on are dropped this long after their login (0: never).
    void dropSessionsAfter(std::chrono::milliseconds d);
    // Accepted connections get no answer at all.
    void stall(bool on);
    // Control Pings get no Pong.
    void ignorePings(bool on);
    // Drops every control session now.
    void dropSessions();
    // NewProxy for this proxy (its name on the wire) is answered with the error; an empty
    // error serves it again from its next request.
    void refuseProxy(const std::string& name, std::string error);

    // What clients did.
    std::vector<nlohmann::json> logins() const;
    // Waits until the proxy runs; its remote port, or -1 after the timeout.
    int waitProxy(const std::string& name, std::chrono::milliseconds timeout) const;
    // Waits until at least n logins were accepted.
    bool waitLogins(std::size_t n, std::chrono::milliseconds timeout) const;
    // Control Pings received, from all clients.
    int controlPings() const;
    bool sawCustomFirstByte() const;
    int activeSessions() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::thread thread_;
    int port_ = -1;
};

// The frp side of the stand-in program, from the fixture's "frp" object
// ({"token", "tls", "tcpMux", "port"}) or else the REST side's "rest"."frp"
// ({"serverPort", "token"}, where its tunnel documents point); nullptr when the
// fixture has neither and no port is asked for. portOverride >= 0 replaces the port.
std::unique_ptr<FrpServer> startFrpSide(const nlohmann::json& fixture, int portOverride);
// The port that startFrpSide listens on (0: any free one).
int frpSidePort(const nlohmann::json& fixture, int portOverride);

}  // namespace saldex::standin
