// The built saldex-agent under Xvfb with its own session bus, against the stand-in service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "standin/service_standin.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
// Last: Xlib's macros (Status, Success, None) would break the headers above.
#include "shell/testing_desktop.h"

namespace {

using namespace saldex::shell::testing;
using nlohmann::json;

class DesktopAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(session.display(), nullptr);
        ASSERT_GT(standin.start(), 0);
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("XDG_DATA_HOME", (home / "data").string());
        env.set("XDG_CACHE_HOME", (home / "cache").string());
        env.set("XDG_RUNTIME_DIR", (home / "run").string());
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        env.set("SALDEX_URL", standin.url());
        env.set("OAUTH_CLIENT_ID", "agent");
        env.set("OAUTH_REDIRECT_PORT", std::to_string(saldex::testutil::freePort()));
        env.set("POHODA_EXE", std::nullopt);
    }
    bool requested(const std::string& prefix) {
        for (const auto& r : standin.requests()) {
            if (r.path.starts_with(prefix)) return true;
        }
        return false;
    }

    saldex::testutil::TempDir home;
    saldex::testutil::ScopedEnv env;
    DesktopSession& session = desktopSession();
    saldex::standin::ServiceStandin standin{
        json{{"oauth", {{"clientId", "agent"}, {"users", {{{"username", "demo"}, {"password", "demo"}}}}}}}};
};

// One run of the agent from a minimized start to "Konec" in its tray menu.
TEST_F(DesktopAgentTest, WindowBridgeSingleInstanceAndTray) {
    Child agent({SALDEX_AGENT_PATH, "--minimized"});
    ASSERT_TRUE(eventually([&] { return nameOwned("cz.saldex.Agent"); })) << "the agent never took its name";
    // Hidden since the start: no web engine runs, so no page calls.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(engineProcesses(agent.pid()).empty()) << "--minimized started the web engine";
    EXPECT_TRUE(windowProcesses(agent.pid()).empty()) << "--minimized started the window's program";
    EXPECT_EQ(webEngineLibraries(agent.pid()), std::vector<std::string>{}) << "the tray-resident agent maps the web engine";
    EXPECT_FALSE(requested("/api/v1/client-applications/")) << "a page ran while the window was hidden";
    EXPECT_FALSE(session.shown("Saldex Agent")) << "--minimized showed the window";
    // At its first start the agent registers itself to start minimized at logon.
    EXPECT_TRUE(eventually([&] {
        std::ifstream in(home / "config" / "autostart" / "cz.saldex.Agent.desktop");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(std::string("Exec=\"") + SALDEX_AGENT_PATH + "\" --minimized") != std::string::npos;
    })) << "no autostart entry";

    // A second launch, minimized too, shows the first one's window and ends.
    Child second({SALDEX_AGENT_PATH, "--minimized"});
    EXPECT_EQ(second.waitFor(15s), 0);
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = session.shown("Saldex Agent")).has_value(); }));
    EXPECT_TRUE(agent.running());
    // Shown, the page loads and its first calls reach the service through the bridge.
    EXPECT_TRUE(eventually([&] { return !engineProcesses(agent.pid()).empty(); })) << "no web engine for the window";
    // The window is a program of its own: the agent itself still maps nothing of the engine.
    EXPECT_EQ(windowProcesses(agent.pid()).size(), 1u);
    EXPECT_EQ(webEngineLibraries(agent.pid()), std::vector<std::string>{});
    ASSERT_TRUE(eventually([&] { return requested("/api/v1/client-applications/"); })) << "the page made no call";

    // Sign in through the page as a person would: the answer comes back through the bridge,
    // and only then the page lists the companies.
    session.type(*window, {"key:Tab", "demo", "key:Tab", "demo", "key:Return"});
    EXPECT_TRUE(eventually([&] { return requested("/api/v1/companies"); })) << "the sign-in never answered the page";
    std::filesystem::create_directories(SALDEX_ARTIFACTS_DIR);
    std::this_thread::sleep_for(3s);  // the list's rendering, for the picture only
    EXPECT_EQ(runCommand({"import", "-window", std::to_string(*window), std::string(SALDEX_ARTIFACTS_DIR) + "/saldex-agent-window.png"}), 0);

    // The close button only hides: the process and its tray item stay.
    session.requestClose(*window);
    EXPECT_TRUE(eventually([&] { return !session.shown("Saldex Agent"); })) << "the close request left the window";
    EXPECT_TRUE(agent.running());
    int end = trayItem("cz.saldex.Agent", "Konec");
    ASSERT_GT(end, 0) << "no \"Konec\" in the tray menu";
    EXPECT_GT(trayItem("cz.saldex.Agent", "Otevřít Saldex Agent"), 0);

    ASSERT_TRUE(clickTrayItem("cz.saldex.Agent", end));
    EXPECT_EQ(agent.waitFor(15s), 0);
}

// "--quit" ends the running agent as "Konec" does and returns once it has ended; with none
// running it returns 0 at once, having started and written nothing.
TEST_F(DesktopAgentTest, QuitEndsTheRunningAgent) {
    Child none({SALDEX_AGENT_PATH, "--quit"});
    EXPECT_EQ(none.waitFor(15s), 0);
    EXPECT_FALSE(nameOwned("cz.saldex.Agent"));
    EXPECT_FALSE(std::filesystem::exists(home / "config")) << "--quit without an agent wrote its files";

    Child agent({SALDEX_AGENT_PATH, "--minimized"});
    ASSERT_TRUE(eventually([&] { return nameOwned("cz.saldex.Agent"); })) << "the agent never took its name";
    Child quit({SALDEX_AGENT_PATH, "--quit"});
    EXPECT_EQ(quit.waitFor(30s), 0);
    EXPECT_FALSE(nameOwned("cz.saldex.Agent")) << "--quit returned while the agent still ran";
    EXPECT_EQ(agent.waitFor(5s), 0);
}

// Without a display the agent says so in one line and ends with 1.
TEST_F(DesktopAgentTest, NoDisplay) {
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    Child agent({"/bin/sh", "-c", std::string(SALDEX_AGENT_PATH) + " 2>\"$0\"", (home / "stderr").string()});
    EXPECT_EQ(agent.waitFor(15s), 1);
    std::ifstream err(home / "stderr");
    std::string all((std::istreambuf_iterator<char>(err)), {});
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    EXPECT_NE(all.find("saldex-agent: "), std::string::npos) << all;
}

}  // namespace
