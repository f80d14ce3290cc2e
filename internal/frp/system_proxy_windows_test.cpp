// The tunnel client dials frps through the proxy of the user's Internet Options. The
// document names the server by a name that resolves nowhere: only the recording proxy,
// which takes every target to 127.0.0.1, reaches the stand-in frps.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "frp/testing_support.h"
#include "standin/frp_server.h"
#include "testutil/recording_proxy.h"
#include "testutil/system_proxy_windows.h"

namespace saldex::frp {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedSystemProxy;

TEST(SystemProxyWindows, TheClientDialsThroughTheSystemsProxyUnlessBypassedOrNamedItsOwn) {
    struct Case {
        const char* name;
        std::string bypass;
        bool ownProxy;  // the document's transport.proxyURL names another proxy
        bool viaSystem, viaOwn;  // else direct, which finds no such server
    };
    const Case cases[] = {
        {"through the system's proxy", "<local>;*.firma.cz", false, true, false},
        {"bypassed", "*.saldex.invalid", false, false, false},
        {"the document's proxy wins", "", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::FrpServerOptions o;
        o.token = "t";
        o.tls = true;
        standin::FrpServer server(o);
        ASSERT_GT(server.start(), 0);
        testing::EchoServer echo;
        const std::vector<std::string> target{fmt::format("frps.saldex.invalid:{}", server.port())};
        testutil::RecordingProxy system, own;
        ScopedSystemProxy settings(fmt::format("http=127.0.0.1:1;https=127.0.0.1:{}", system.port()), c.bypass);
        std::string doc = fmt::format(
            "serverAddr = \"frps.saldex.invalid\"\nserverPort = {}\nauth.token = \"t\"\n{}"
            "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\nlocalPort = {}\n",
            server.port(), c.ownProxy ? fmt::format("transport.proxyURL = \"{}\"\n", own.url()) : "", echo.port());
        testing::RunningClient client(doc);
        client.start();
        if (c.viaSystem || c.viaOwn) {
            EXPECT_GT(server.waitProxy("p", 5s), 0);
        } else {
            ASSERT_TRUE(client.waitDone(10s));
            ASSERT_FALSE(client.result());
            EXPECT_NE(client.result().error().text().find("frps.saldex.invalid"), std::string::npos)
                << client.result().error().text();
        }
        EXPECT_EQ(system.targets(), c.viaSystem ? target : std::vector<std::string>{});
        EXPECT_EQ(own.targets(), c.viaOwn ? target : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace saldex::frp
