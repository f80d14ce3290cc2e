#include <gtest/gtest.h>

#include <fmt/format.h>

#include "frp/testing_support.h"
#include "standin/frp_server.h"
#include "testutil/recording_proxy.h"

namespace saldex::frp {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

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
    testutil::RecordingProxy proxy;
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

// An IPv6 proxy address keeps its port: "[::1]:port" is no host "[::1]:port" on port 80.
TEST(HttpProxy, AtAnIpv6AddressWithItsPort) {
    standin::FrpServerOptions o;
    o.token = "t";
    o.tls = true;
    standin::FrpServer server(o);
    ASSERT_GT(server.start(), 0);
    testing::EchoServer echo;
    testutil::RecordingProxy proxy({}, "::1");
    testing::RunningClient client(toml(server.port(), echo.port(), proxy.url()));
    client.start();
    EXPECT_GT(server.waitProxy("p", 5s), 0);
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", server.port())});
}

TEST(HttpProxy, RefusalIsTheLoginError) {
    testutil::RecordingProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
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
