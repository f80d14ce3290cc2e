#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    // The whole request head must arrive within this; a body within as long again.
    std::chrono::milliseconds headWithin = std::chrono::seconds(5);
};

// The browser front: the embedded front-end and the operation table over HTTP on
// 127.0.0.1 only, for whoever holds the run's token. Calls are POST /api/call, events a
// Server-Sent Events stream at /api/events. Requests must name this address as Host (and
// as Origin when they carry one), so a page of another site cannot reach the agent even
// through a host name that resolves to 127.0.0.1.
// Every connection is a coroutine on one thread of the front's own: a client that sends
// slowly holds no thread, a call waits for the Service without holding one either, and a
// request head is read only within the limits of http::readHead. One request per
// connection: the answer closes it.
class WebFront : public app::SerialShell {
public:
    WebFront(const bridge::Operations& ops, std::string token, Options options = {});
    ~WebFront() override;
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own; returns the port.
    core::Result<int> start();
    // Ends the event streams and the requests still being read, answers the calls under
    // way, and joins the front's thread.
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
        // The stream's wait for its next message; touched on the front's thread only.
        asio::steady_timer* wake = nullptr;
    };
    // An answer whole, written at once.
    struct Answer {
        int status = 200;
        std::string contentType;
        std::string body;
        // Written from where it is, not copied: an embedded file.
        std::string_view bytes;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct Request;

    asio::awaitable<void> serve(asio::ip::tcp::socket socket);
    asio::awaitable<void> write(asio::ip::tcp::socket& socket, const Answer& answer) const;
    // The refusal of a request that does not come from the page, if it is one.
    std::optional<Answer> admit(const Request& req) const;
    bool carriesToken(const Request& req) const;
    asio::awaitable<Answer> serveCall(const std::string& body);
    asio::awaitable<void> serveEvents(asio::ip::tcp::socket& socket);
    Answer serveAsset(const Request& req) const;
    // Wakes every stream's wait; on the front's thread.
    void wakeStreams();

    const bridge::Operations& ops_;
    const std::string token_;
    const Options options_;
    int port_ = 0;
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread serving_;
    // Connections a stop closes; the front's thread only.
    std::set<asio::ip::tcp::socket*> open_;

    mutable std::mutex mu_;
    std::set<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
};

// A token for one run: 32 random bytes as 64 hexadecimal digits.
core::Result<std::string> newToken();

}  // namespace saldex::webfront
