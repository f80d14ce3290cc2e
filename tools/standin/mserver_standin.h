#pragma once

#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/signal.h"
#include "standin/service_standin.h"
#include "testutil/server_thread.h"

namespace saldex::standin {

// One accounting unit's mServer on 127.0.0.1: answers POST "/xml" data packs
// in Windows-1250, as POHODA does for the cases the agent tells apart.
//
// unit: {"ico": "12345678", "user": "admin", "password": "secret",
//        "rights": "full" | "none" (answer naming missing rights) | "forbidden" (403),
//        "errorNote": "…" (a state="error" answer with this note)}
class MserverStandin {
public:
    explicit MserverStandin(nlohmann::json unit);
    ~MserverStandin();
    MserverStandin(const MserverStandin&) = delete;
    MserverStandin& operator=(const MserverStandin&) = delete;

    // Binds 127.0.0.1:port (0 picks one) and serves in a thread; returns the port, or -1.
    int start(int port = 0);
    void stop();
    int port() const { return port_; }

    // Fires when someone posts "/_standin/stop": the program that hosts the
    // server then ends, as a closed mServer does.
    core::Signal stopRequested() const { return stopRequested_; }

    std::vector<LoggedRequest> requests() const;
    httplib::Server& server() { return server_; }

private:
    void answer(const httplib::Request& req, httplib::Response& res);

    nlohmann::json unit_;
    httplib::Server server_;
    testutil::ServerThread serving_;
    int port_ = -1;
    core::Signal stopRequested_;
    mutable std::mutex logMu_;
    std::vector<LoggedRequest> log_;
};

// The expected value of the STW-Authorization header for a user and password.
std::string basicAuth(const std::string& user, const std::string& password);

}  // namespace saldex::standin
