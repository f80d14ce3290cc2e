#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "app/shell.h"
#include "bridge/operations.h"
#include "core/error.h"

namespace saldex::webfront {

struct Options {
    // 0 takes any free port.
    int port = 0;
    // How often an idle event stream gets a comment, so that a browser gone away is noticed.
    std::chrono::milliseconds keepAlive = std::chrono::seconds(15);
    // The largest call body; requests are a few hundred bytes.
    size_t maxBodyBytes = 1 << 20;
};

// The browser front: the embedded front-end and the operation table over HTTP on
// 127.0.0.1 only, for whoever holds the run's token. Calls are POST /api/call, events a
// Server-Sent Events stream at /api/events. Requests must name this address as Host (and
// as Origin when they carry one), so a page of another site cannot reach the agent even
// through a host name that resolves to 127.0.0.1.
class WebFront : public app::SerialShell {
public:
    WebFront(const bridge::Operations& ops, std::string token, Options options = {});
    ~WebFront() override;
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    // Binds 127.0.0.1 and serves on its own threads; returns the port.
    core::Result<int> start();
    // Ends the event streams, stops serving and joins the server's threads.
    void stop();

    // The address to open: http://127.0.0.1:PORT/?token=…
    std::string url() const;
    // Open event streams.
    size_t streams() const;

protected:
    // Queues the event to every open stream.
    void deliverEvent(const std::string& name, const nlohmann::json& payload) override;

private:
    struct Stream {
        std::deque<std::string> pending;
        bool dropped = false;
    };

    bool admit(const httplib::Request& req, httplib::Response& res) const;
    bool carriesToken(const httplib::Request& req) const;
    void serveCall(const httplib::Request& req, httplib::Response& res) const;
    void serveEvents(httplib::Response& res);
    void serveAsset(const httplib::Request& req, httplib::Response& res) const;
    // Waits for the stream's next messages and writes them (or a keep-alive comment);
    // false when the browser is gone or the stream was dropped.
    bool pump(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink);

    const bridge::Operations& ops_;
    const std::string token_;
    const Options options_;
    int port_ = 0;
    httplib::Server server_;
    std::thread serving_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::set<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
};

// A token for one run: 32 random bytes as 64 hexadecimal digits.
core::Result<std::string> newToken();

}  // namespace saldex::webfront
