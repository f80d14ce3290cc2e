#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "frp/client.h"
#include "frp/transport.h"
#include "frp/yamux.h"

namespace saldex::frp {

using Clock = std::chrono::steady_clock;

struct ProxyState {
    const ProxyConfig* cfg = nullptr;
    enum class Phase { New, WaitStart, Running, StartError } phase = Phase::New;
    Clock::time_point since{};
};

// One logged-in control connection and what hangs on it.
struct ControlSession {
    ControlSession(const asio::any_io_executor& ex, std::shared_ptr<YamuxSession> m, StreamPtr c)
        : mux(std::move(m)), raw(std::move(c)), endEv(ex), writeEv(ex), heartbeatTimer(ex), proxyTimer(ex) {}

    void end(const std::string& why);
    // Serialised: messages from several coroutines never interleave.
    awaitable<void> send(std::uint8_t type, const json& body);

    std::shared_ptr<YamuxSession> mux;
    StreamPtr raw;
    StreamPtr enc;
    bool ended = false;
    std::string reason;
    AsyncEvent endEv;
    bool writing = false;
    AsyncEvent writeEv;
    asio::steady_timer heartbeatTimer;
    asio::steady_timer proxyTimer;
    Clock::time_point lastPong{};
    Clock::time_point lastPing{};
    bool pingNow = false;  // frps's yamux ping came: the heartbeat goes with it
    std::map<std::string, ProxyState> proxies;  // by the name on the wire
};

struct RunOutcome {
    bool failed = false;
    core::Error error;
};

// Coroutines refer to it by plain pointer; every coroutine is spawned with a completion
// handler holding shared_from_this(), so a closed client lives on until its last one ends.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    Impl(asio::io_context& ioc, ClientConfig c, std::filesystem::path p, ClientOptions o)
        : io(ioc), cfg(std::move(c)), path(std::move(p)), opt(std::move(o)), key(deriveKey(cfg.auth.token)),
          backoffTimer(io) {}

    // co_spawn on the client's io_context, keeping the client alive until the coroutine ends.
    template <class T, class Handler>
    void spawn(awaitable<T> a, Handler&& done) {
        asio::co_spawn(io, std::move(a), [self = shared_from_this(), done = std::forward<Handler>(done)](auto&&... r) mutable {
            done(std::forward<decltype(r)>(r)...);
        });
    }
    awaitable<RunOutcome> runLoop();
    awaitable<std::shared_ptr<ControlSession>> login();
    awaitable<void> serve(std::shared_ptr<ControlSession> s);
    awaitable<void> readLoop(std::shared_ptr<ControlSession> s);
    awaitable<void> heartbeatLoop(std::shared_ptr<ControlSession> s);
    awaitable<void> proxyLoop(std::shared_ptr<ControlSession> s);
    awaitable<void> workConn(std::shared_ptr<ControlSession> s);
    awaitable<void> sleep(Clock::duration d);
    void shutdown();
    // Tells the owner of an attempt's outcome (io thread).
    void report(bool ok, std::string reason);
    // Io thread: frps's answer to NewProxy for cfg.proxies[index] (error empty: accepted).
    void proxyAnswered(std::size_t index, const std::string& error);
    // Io thread: the session is up (every proxy still to be answered) or gone.
    void sessionUp(const std::string& runId);
    void sessionDown();
    void tellRegistered(bool all);
    void track(const StreamPtr& s);
    StreamTracker tracker() {
        return [this](const StreamPtr& s) { track(s); };
    }
    std::string wireName(const std::string& name) const { return cfg.user.empty() ? name : cfg.user + "." + name; }
    std::string localName(const std::string& wire) const;
    json newProxyBody(const ProxyConfig& p) const;
    void authFields(json& body) const;

    asio::io_context& io;
    ClientConfig cfg;
    std::filesystem::path path;
    ClientOptions opt;
    Key key;
    std::shared_ptr<asio::ssl::context> tls;
    asio::steady_timer backoffTimer;

    std::atomic<bool> closeRequested{false};
    std::atomic<bool> started{false};
    bool shuttingDown = false;  // io thread only
    std::shared_ptr<ControlSession> current;
    std::vector<std::weak_ptr<Stream>> tracked;
    std::size_t prunedAt = 64;

    mutable std::mutex statusMu;
    ClientStatus st;  // its counters live in traffic
    std::shared_ptr<Traffic> traffic = std::make_shared<Traffic>();
};

// PROXY protocol header for the local connection (v1 text or v2 binary).
std::string proxyProtocolHeader(const std::string& version, const std::string& srcAddr, std::uint16_t srcPort,
                                const std::string& dstAddr, std::uint16_t dstPort);

}  // namespace saldex::frp
