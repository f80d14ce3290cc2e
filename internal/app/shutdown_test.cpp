#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing_env.h"
#include "app/testing_internals.h"
#include "standin/frp_server.h"
#include "testutil/eventually.h"
#include "testutil/threads.h"

namespace saldex::app {
namespace {

// shutdown() ends what is in flight and leaves no thread of the Service behind: a request the
// service stand-in holds up, three running tunnels and a browser sign-in nobody finishes.
TEST(Shutdown, EndsWhatIsInFlightAndJoinsEveryThread) {
    standin::FrpServerOptions fo;
    fo.token = "t";
    standin::FrpServer frp(fo);
    ASSERT_GT(frp.start(0), 0);
    json stalled = {{"minSupportedVersion", "1.0.0"}, {"recommendedVersion", "1.0.0"},
                    {"updateUrl", "https://saldex.example/linux"}, {"answer", "stall"}, {"stallMs", 10000}};
    Env e(json::object(), json{{"clientApplications", {{"agent-linux", stalled}}}});
    // Everything of the environment runs; only the Service's threads are counted.
    e.service.reset();
    const std::size_t before = testutil::threadCount();
    e.service = e.makeService();
    auto& svc = e.service;

    for (int64_t id = 1; id <= 3; ++id) {
        tunnel::StartOptions o;
        o.tunnelId = id;
        o.frpcToml = fmt::format("serverAddr = \"127.0.0.1\"\nserverPort = {}\nauth.token = \"t\"\n"
                                 "transport.tls.enable = false\n[[proxies]]\nname = \"m{}\"\ntype = \"tcp\"\n"
                                 "localPort = 9\nremotePort = 0\n",
                                 frp.port(), id);
        ASSERT_TRUE(ServiceInternals::tunnels(*svc).start(o));
    }
    ASSERT_TRUE(frp.waitLogins(3, 10s));

    core::Signal checkEntered, checkEnded, windowOpened, loginEnded;
    ASSERT_TRUE(svc->post([&] {
        checkEntered.fire();
        svc->checkForUpdate();
        checkEnded.fire();
    }));
    e.shell->onOpenAuthWindow = [&](const std::string&, std::function<void()>) -> Result<std::function<void()>> {
        windowOpened.fire();
        return std::function<void()>([] {});
    };
    Result<void> login;
    ASSERT_TRUE(svc->post([&] {
        login = svc->login();
        loginEnded.fire();
    }));
    ASSERT_TRUE(checkEntered.wait(ctx30()));
    ASSERT_TRUE(windowOpened.wait(ctx30()));
    // The stand-in holds the update check for 10 s; let the request arrive there.
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(testutil::threadCount(), before);

    auto began = core::Clock::now();
    svc->shutdown();
    EXPECT_LT(core::Clock::now() - began, 2s);
    EXPECT_TRUE(checkEnded.fired());
    ASSERT_TRUE(loginEnded.fired());
    EXPECT_FALSE(login);
    EXPECT_TRUE(ServiceInternals::tunnels(*svc).running().empty());
    // A joined thread may stay listed for a moment while the kernel reaps it.
    testutil::eventually([&] { return testutil::threadCount() == before; }, 2s);
    EXPECT_EQ(testutil::threadCount(), before);
    // The stand-in lets its held answer go, so that it stops at once.
    httplib::Client(e.standin.url()).Put("/_standin/client-applications/agent-linux", R"({"answer":null})",
                                         "application/json");
}

}  // namespace
}  // namespace saldex::app
