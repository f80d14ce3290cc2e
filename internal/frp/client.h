#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "frp/config.h"

namespace saldex::frp {

// What one attempt to reach frps came to, for the tunnel's owner to show the user.
struct Attempt {
    bool ok = false;     // logged in
    std::string reason;  // Czech, why it failed or that a dropped session is being renewed; empty when ok
};
using AttemptFunc = std::function<void(const Attempt&)>;
// Whether frps now serves every proxy of the document (false while logged out).
using RegisteredFunc = std::function<void(bool allRegistered)>;

struct ClientOptions {
    // Sent in Login; frps before 0.52 refuses anything below 0.18.0 or not of three parts.
    std::string version = "0.70.1";
    std::chrono::milliseconds loginTimeout{10000};
    // Login back-off: doubled with up to 10 % jitter per failure, capped (first login / later).
    std::chrono::milliseconds backoffBase{1000};
    std::chrono::milliseconds firstLoginMaxBackoff{10000};
    std::chrono::milliseconds maxBackoff{20000};
    // Application Pings when the document leaves heartbeats off: harmless for every
    // frps and required by old ones that always expect them. They ride on frps's yamux
    // pings, at most one each three quarters of this, and at least one each five quarters.
    std::chrono::milliseconds defaultPingInterval{60000};
    // Told on the io thread after every login attempt and when a logged-in session drops,
    // never once the client is closed; it must return at once.
    AttemptFunc onAttempt;
    // Told on the io thread whenever the set of proxies frps serves changes (an answer to
    // NewProxy, a dropped session), never once the client is closed; it must return at once.
    RegisteredFunc onRegistered;
};

// Connection details a test or a diagnosis may look at.
struct ClientStatus {
    struct ProxyStatus {
        std::string name;
        std::string type;
        bool registered = false;  // frps accepted it in the current session
        std::string error;        // Czech, frps's last refusal of it; empty when none
    };
    std::string runId;
    int logins = 0;
    bool connected = false;
    std::vector<ProxyStatus> proxies;  // every proxy of the loaded document, in ClientConfig's order (by name)
    std::uint64_t workConnections = 0;  // taken since the client started
    std::uint64_t bytesToLocal = 0, bytesFromLocal = 0;  // payload carried since the start
    std::optional<std::chrono::system_clock::time_point> connectedSince;  // start of the logged-in session
};

// Our frp client: one control session to frps, its proxies and work connections, all on
// an io_context that the caller runs (one thread may run any number of clients).
class Client {
public:
    static core::Result<std::unique_ptr<Client>> create(asio::io_context& io, ClientConfig cfg,
                                                        std::filesystem::path configPath, ClientOptions opt = {});
    // Closes; what still runs on the io_context ends there by itself.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the session; returns at once. onEnd runs once on the io_context when the client has
    // ended: without error when closed, with an error when the first login fails and
    // loginFailExit is set. After a first login it reconnects by itself until closed.
    using EndFunc = std::function<void(core::Result<void>)>;
    core::Result<void> start(EndFunc onEnd = {});
    // Ends the session and every connection. Off the io thread it returns once the io thread
    // has torn them down (at most a second while that thread is busy), so that a runtime
    // stopped right after leaves nothing half-closed. Safe from any thread, at any time, any
    // number of times.
    void close();

    ClientStatus status() const;
    const std::filesystem::path& configPath() const;

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace saldex::frp
