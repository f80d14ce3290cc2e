#pragma once
// Helpers of the frp tests: a loopback echo backend, a client running in a thread and
// the TLS files a document names.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/signal.h"
#include "frp/client.h"
#include "frp/config.h"
#include "platform/paths.h"
#include "standin/test_certs.h"
#include "testutil/temp_dir.h"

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

// A path as a TOML literal string, where a Windows path's backslashes are no escapes.
inline std::string tomlPath(const std::filesystem::path& p) { return "'" + platform::pathToUtf8(p) + "'"; }

// A CA, a certificate it signed and the certificate's key, each in a file of a fresh folder.
struct TlsFiles {
    TlsFiles() {
        auto leaf = standin::makeCertificate({"agent"}, &authority);
        std::ofstream(ca) << authority.cert;
        std::ofstream(cert) << leaf.cert;
        std::ofstream(key) << leaf.key;
    }
    // The document lines naming the three files.
    static std::string toml(const std::filesystem::path& ca, const std::filesystem::path& cert,
                            const std::filesystem::path& key) {
        return fmt::format("transport.tls.trustedCaFile = {}\ntransport.tls.certFile = {}\ntransport.tls.keyFile = {}\n",
                           tomlPath(ca), tomlPath(cert), tomlPath(key));
    }

    standin::PemPair authority = standin::makeCa("Stand-in CA");
    testutil::TempDir dir;
    std::filesystem::path ca = dir / "ca.pem", cert = dir / "cert.pem", key = dir / "key.pem";
};

struct CreateCase {
    const char* name;
    std::string doc;
    std::string error;  // empty: the client is built
};

// Builds a client of each document: it is built, or refused with a text that holds the case's error.
inline void expectCreate(const std::vector<CreateCase>& cases) {
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = parseClientConfig(c.doc, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
        ASSERT_TRUE(cfg) << cfg.error().text();
        auto client = Client::create(io, *cfg, "x.toml");
        if (c.error.empty()) {
            EXPECT_TRUE(client) << client.error().text();
            continue;
        }
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().text().find(c.error), std::string::npos) << client.error().text();
    }
}

}  // namespace saldex::frp::testing
