#pragma once
// Helpers of the frp tests: a loopback echo backend and a client running in a thread.

#include <asio.hpp>
#include <thread>

#include "core/signal.h"
#include "frp/client.h"
#include "frp/config.h"

namespace saldex::frp::testing {

// Answers every byte it reads with the same byte, on 127.0.0.1.
class EchoServer {
public:
    EchoServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, echo(std::move(sock)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(asio::ip::tcp::socket s) {
        std::vector<char> buf(64 * 1024);
        try {
            for (;;) {
                std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
                co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

// A client on an io_context of its own, run by one thread.
class RunningClient {
public:
    RunningClient(const std::string& toml, ClientOptions opt = fastOptions()) {
        auto cfg = parseClientConfig(toml, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        if (!cfg) throw std::runtime_error(cfg.error().text());
        auto c = Client::create(io_, *cfg, "test.toml", opt);
        if (!c) throw std::runtime_error(c.error().text());
        client_ = std::move(*c);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RunningClient() {
        client_->close();
        if (started_ && !io_.stopped())
            done_.wait(core::Context::withTimeout(core::Context::background(), std::chrono::seconds(5)));
        client_.reset();
        stopIo();
    }
    // Stops the io thread at once, as a runtime that shuts down does; handlers not yet run stay unrun.
    void stopIo() {
        idle_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    static ClientOptions fastOptions() {
        ClientOptions o;
        o.backoffBase = std::chrono::milliseconds(20);
        o.loginTimeout = std::chrono::milliseconds(2000);
        return o;
    }
    void start() {
        started_ = true;
        auto r = client_->start([this](core::Result<void> r) {
            result_ = std::move(r);
            done_.fire();
        });
        if (!r) throw std::runtime_error(r.error().text());
    }
    // True when the client ended within the limit.
    bool waitDone(std::chrono::milliseconds limit) {
        return done_.wait(core::Context::withTimeout(core::Context::background(), limit));
    }
    const core::Result<void>& result() const { return result_; }
    Client& client() { return *client_; }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> idle_ = asio::make_work_guard(io_);
    std::unique_ptr<Client> client_;
    std::thread thread_;
    bool started_ = false;
    core::Result<void> result_;
    core::Signal done_;
};

}  // namespace saldex::frp::testing
