#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "frp/test_support.h"
#include "standin/frp_server.h"

namespace saldex::frp {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// An HTTP CONNECT proxy on 127.0.0.1 that records each request head and either
// tunnels to the target or answers with the given refusal.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string refusal = {}) : refusal_(std::move(refusal)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        // A blocking accept is not woken by closing the acceptor: wake it with a connection.
        stopping_ = true;
        asio::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        for (auto& t : pipes_) t.join();
    }
    int port() const { return port_; }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    void serve() {
        for (;;) {
            asio::error_code ec;
            auto client = std::make_shared<tcp::socket>(io_);
            acceptor_.accept(*client, ec);
            if (ec || stopping_) return;
            std::string head;
            char c;
            while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
                if (client->read_some(asio::buffer(&c, 1), ec) == 0 || ec) break;
                head.push_back(c);
            }
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            if (!refusal_.empty()) {
                asio::write(*client, asio::buffer(refusal_), ec);
                continue;
            }
            auto target = head.substr(8, head.find(' ', 8) - 8);
            auto server = std::make_shared<tcp::socket>(io_);
            server->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))),
                            ec);
            asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
            auto copy = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
                std::vector<char> buf(65536);
                asio::error_code e;
                for (;;) {
                    std::size_t n = from->read_some(asio::buffer(buf), e);
                    if (e) break;
                    asio::write(*to, asio::buffer(buf.data(), n), e);
                    if (e) break;
                }
                to->shutdown(tcp::socket::shutdown_both, e);
            };
            pipes_.emplace_back(copy, client, server);
            pipes_.emplace_back(copy, server, client);
        }
    }

    std::string refusal_;
    std::atomic<bool> stopping_{false};
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    int port_ = acceptor_.local_endpoint().port();
    std::thread thread_;
    std::vector<std::thread> pipes_;
    std::mutex mu_;
    std::vector<std::string> heads_;
};

std::string toml(int serverPort, int echoPort, const std::string& proxyUrl) {
    return fmt::format(
        "serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"t\"\ntransport.proxyURL = \"{}\"\n"
        "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\nlocalPort = {}\n",
        serverPort, proxyUrl, echoPort);
}

TEST(HttpProxy, ConnectsThroughTheProxyWithCredentials) {
    standin::FrpServerOptions o;
    o.token = "t";
    o.tls = true;
    standin::FrpServer server(o);
    ASSERT_GT(server.start(), 0);
    testing::EchoServer echo;
    ConnectProxy proxy;
    testing::RunningClient client(toml(server.port(), echo.port(), fmt::format("http://user:p%40ss@127.0.0.1:{}", proxy.port())));
    client.start();
    int remote = server.waitProxy("p", 5s);
    ASSERT_GT(remote, 0);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(remote)));
    asio::write(s, asio::buffer(std::string("via proxy")));
    std::string back(9, '\0');
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, "via proxy");
    auto heads = proxy.heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(heads[0].rfind(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n", server.port()), 0), 0u)
        << heads[0];
    // user:p@ss, percent-decoded before encoding
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << heads[0];
}

TEST(HttpProxy, RefusalIsTheLoginError) {
    ConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    testing::RunningClient client(toml(9, 1, fmt::format("http://127.0.0.1:{}", proxy.port())));
    client.start();
    ASSERT_TRUE(client.waitDone(5s));
    ASSERT_FALSE(client.result());
    EXPECT_EQ(client.result().error().text(),
              "přihlášení k frp serveru selhalo: proxy odmítl CONNECT: HTTP/1.1 407 Proxy Authentication Required "
              "(loginFailExit je zapnuté, další pokusy se nedělají)");
}

}  // namespace
}  // namespace saldex::frp
