#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "frp/config.h"

namespace saldex::frp {

struct ClientOptions {
    // Sent in Login; frps before 0.52 refuses anything below 0.18.0 or not of three parts.
    std::string version = "0.70.1";
    std::chrono::milliseconds loginTimeout{10000};
    // Login back-off: doubled with up to 10 % jitter per failure, capped (first login / later).
    std::chrono::milliseconds backoffBase{1000};
    std::chrono::milliseconds firstLoginMaxBackoff{10000};
    std::chrono::milliseconds maxBackoff{20000};
    // Application Pings when the document leaves heartbeats off: harmless for every
    // frps and required by old ones that always expect them.
    std::chrono::milliseconds defaultPingInterval{30000};
};

// Connection details a test or a diagnosis may look at.
struct ClientStatus {
    std::string runId;
    int logins = 0;
    bool connected = false;
};

// Our frp client: one control session to frps, its proxies and work connections.
class Client {
public:
    static core::Result<std::unique_ptr<Client>> create(ClientConfig cfg, std::filesystem::path configPath,
                                                        ClientOptions opt = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocks. Ends without error when closed; with an error when the first login fails and
    // loginFailExit is set. After a first login it reconnects by itself until closed.
    core::Result<void> Run();
    // Ends the session and every connection, waiting up to grace for Run to return.
    // Safe at any time, from any thread other than Run's own, any number of times.
    void Close(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

    ClientStatus status() const;
    const std::filesystem::path& configPath() const;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace saldex::frp
