#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/service.h"
#include "app/state_file.h"
#include "app/testing_shell.h"
#include "autostart/autostart.h"
#include "buildinfo/buildinfo.h"
#include "platform/paths.h"
#include "standin/service_standin.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace saldex::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::ServiceStandin;

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A user of their own (HOME, XDG_CONFIG_HOME) and a service for each test.
class SettingsTest : public testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", (dir_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    }
    std::shared_ptr<Service> newService(const std::string& url = "https://saldex.example", Service::Deps deps = {}) {
        auto cfg = std::make_shared<config::Config>();
        cfg->saldexUrl = url;
        deps.statePath = statePath();
        return Service::create(cfg, std::move(deps));
    }
    fs::path statePath() const { return dir_ / "config" / "SaldexAgent" / "state.json"; }
    fs::path entry() const { return dir_ / "config" / "autostart" / "cz.saldex.Agent.desktop"; }
    void writeEntry(const std::string& text) {
        fs::create_directories(entry().parent_path());
        std::ofstream(entry()) << text;
    }
    testutil::TempDir dir_;
    testutil::ScopedEnv env_;
};

TEST_F(SettingsTest, FirstStartEnablesAutostartOnceAndTheUsersChoiceStays) {
    auto svc = newService();
    svc->ensureDefaultAutostart();
    ASSERT_TRUE(fs::exists(entry()));
    auto self = platform::executablePath();
    ASSERT_TRUE(self);
    EXPECT_NE(readAll(entry()).find("\nExec=" + autostart::execLine((self->parent_path() / "saldex-agent").string()) +
                                    "\n"),
              std::string::npos);
    EXPECT_TRUE(readStateFile(statePath()).autostartInitialized);
    EXPECT_TRUE(svc->getSettings().autostart);

    // The user turns it off; the state file is not touched, and the next start keeps it off.
    const std::string state = readAll(statePath());
    ASSERT_TRUE(svc->setAutostart(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(readAll(statePath()), state);
    EXPECT_TRUE(svc->setAutostart(false)) << "turning off what is off succeeds";
    svc.reset();
    auto restarted = newService();
    restarted->ensureDefaultAutostart();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(restarted->getSettings().autostart);

    // A sign-out forgets the choice: the next start enables it again.
    ASSERT_TRUE(restarted->logout());
    restarted.reset();
    newService()->ensureDefaultAutostart();
    EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(SettingsTest, AFailedDefaultIsStillRecordedAndSetAutostartReportsIt) {
    // A file where the autostart folder belongs: no entry can be written.
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "autostart") << "";
    auto svc = newService();
    svc->ensureDefaultAutostart();
    EXPECT_TRUE(readStateFile(statePath()).autostartInitialized);
    EXPECT_NE(readAll(statePath().parent_path() / "logs" / "agent.log").find("[W] Automatické spuštění nelze zapnout: "),
              std::string::npos)
        << "the failed default is logged";
    auto on = svc->setAutostart(true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().text().rfind("Automatické spuštění nelze zapnout: ", 0), 0u) << on.error().text();
    EXPECT_FALSE(svc->getSettings().autostart);
}

TEST_F(SettingsTest, GetSettingsShowsTheEntryTheServiceAndTheBuild) {
    auto svc = newService("https://saldex.example");
    struct Case {
        const char* name;
        std::optional<std::string> entry;
        bool fifo;
        bool want;
    };
    const Case cases[] = {
        {"no entry", std::nullopt, false, false},
        {"entry of another executable", "[Desktop Entry]\nExec=/opt/elsewhere/saldex-agent --minimized\n", false, true},
        {"hidden entry", "[Desktop Entry]\nExec=/x\nHidden=true\n", false, false},
        {"unreadable entry", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        fs::remove(entry());
        if (c.entry) writeEntry(*c.entry);
        if (c.fifo) {
            fs::create_directories(entry().parent_path());
            ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
        }
        auto s = svc->getSettings();
        EXPECT_EQ(s.autostart, c.want) << c.name;
        EXPECT_EQ(json(s).dump(), json({{"autostart", c.want},
                                        {"saldexUrl", "https://saldex.example"},
                                        {"version", buildinfo::version()},
                                        {"buildDate", buildinfo::buildDate()}})
                                      .dump())
            << c.name;
    }
    EXPECT_EQ(svc->appVersion(), buildinfo::version());
    EXPECT_FALSE(svc->appVersion().empty());
}

class UpdateCheckTest : public SettingsTest {
protected:
    void start(json apps, Service::Deps deps = {}) {
        standin_ = std::make_unique<ServiceStandin>(json{{"rest", {{"clientApplications", apps}}}});
        ASSERT_GT(standin_->start(), 0);
        svc_ = newService(standin_->url(), std::move(deps));
    }
    std::unique_ptr<ServiceStandin> standin_;
    std::shared_ptr<Service> svc_;
};

json app(const std::string& answer, const std::string& url) {
    return {{"minSupportedVersion", "1.0.0"}, {"recommendedVersion", "1.0.0"}, {"updateUrl", url},
            {"answer", answer}, {"stallMs", 10000}};
}

// The service decides; every failure reads as no update, and the version is always there.
TEST_F(UpdateCheckTest, AsksForThisPlatformsAgentAndPassesTheServicesAnswer) {
    struct Case {
        json apps;
        std::string status, url;
    };
    const Case cases[] = {
        {{{"agent-linux", app("update_required", "https://saldex.example/linux")}}, "update_required",
         "https://saldex.example/linux"},
        {{{"agent-linux", app("update_available", "https://saldex.example/linux")}}, "update_available",
         "https://saldex.example/linux"},
        {{{"agent-linux", app("none", "https://saldex.example/linux")}}, "up_to_date", "https://saldex.example/linux"},
        {{{"agent-linux", app("error", "https://saldex.example/linux")}}, "", ""},
        // Another platform's build is no answer for this one.
        {{{"agent-windows", app("update_required", "https://saldex.example/windows")}}, "", ""},
    };
    for (const auto& c : cases) {
        start(c.apps);
        auto info = svc_->checkForUpdate();
        EXPECT_EQ(json(info).dump(),
                  json({{"status", c.status}, {"updateUrl", c.url}, {"version", buildinfo::version()}}).dump())
            << c.apps;
        standin_->stop();
        auto log = standin_->requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].path, "/api/v1/client-applications/agent-linux");
        EXPECT_EQ(log[0].query["version"], buildinfo::version());
        EXPECT_EQ(log[0].headers.count("Authorization"), 0u) << "asked before any sign-in, without a token";
    }
}

TEST_F(UpdateCheckTest, AStalledOrMissingServiceAnswersNoUpdateWithinTheLimit) {
    Service::Deps limited;
    limited.updateCheckLimit = std::chrono::milliseconds(300);
    start({{"agent-linux", app("stall", "https://saldex.example/linux")}}, std::move(limited));
    auto began = std::chrono::steady_clock::now();
    auto info = svc_->checkForUpdate();
    // Well below the stand-in's stall of 10 s: the limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(info.status, "");
    EXPECT_EQ(info.updateUrl, "");
    EXPECT_EQ(info.version, buildinfo::version());
    // Release the stalled answer so the stand-in stops at once.
    httplib::Client(standin_->url()).Put("/_standin/client-applications/agent-linux", R"({"answer":null})",
                                         "application/json");

    auto unreachable = newService("http://127.0.0.1:" + std::to_string(testutil::freePort()));
    auto none = unreachable->checkForUpdate();
    EXPECT_EQ(none.status, "");
    EXPECT_EQ(none.version, buildinfo::version());
}

// xdg-open replaced on PATH by a script that records its arguments.
class BrowserTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        fs::create_directories(dir_ / "bin");
        std::ofstream(dir_ / "bin" / "xdg-open")
            << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.args\"\nexit ${XDG_TEST_EXIT:-0}\n";
        ::chmod((dir_ / "bin" / "xdg-open").c_str(), 0700);
        env_.set("PATH", (dir_ / "bin").string());
    }
    std::string launched() { return readAll(dir_ / "bin" / "xdg-open.args"); }
};

TEST_F(BrowserTest, TheServicesPagesOpenInTheBrowser) {
    auto svc = newService("https://saldex.example");
    ASSERT_TRUE(svc->openRegister());
    ASSERT_TRUE(svc->openForgotPassword());
    ASSERT_TRUE(svc->openUpdateUrl("https://saldex.example/agent/download?v=2&os=linux"));
    ASSERT_TRUE(svc->openUpdateUrl("HTTP://mirror.example/agent"));
    ASSERT_TRUE(svc->openUpdateUrl("")) << "nothing to open";
    EXPECT_EQ(launched(),
              "https://saldex.example/register\n"
              "https://saldex.example/login\n"
              "https://saldex.example/agent/download?v=2&os=linux\n"
              "HTTP://mirror.example/agent\n");

    env_.set("XDG_TEST_EXIT", "4");
    auto failed = svc->openRegister();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "xdg-open nedokázal otevřít prohlížeč (kód 4)");
}

// A page in a browser opens the service's pages itself and offers the file dialog only
// where the front has one.
TEST_F(BrowserTest, FrontInfoNamesTheServicesPagesAndTheFileDialogOpeningNothing) {
    auto svc = newService("https://saldex.example");
    for (bool dialog : {false, true}) {
        auto shell = std::make_shared<TestShell>();
        shell->fileDialog = dialog;
        svc->setShell(shell);
        EXPECT_EQ(nlohmann::json(svc->frontInfo()),
                  nlohmann::json({{"fileDialog", dialog},
                                  {"registerUrl", "https://saldex.example/register"},
                                  {"forgotPasswordUrl", "https://saldex.example/login"}}));
    }
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "xdg-open.args")) << "launched: " << launched();
}

TEST_F(BrowserTest, OnlyWebAddressesAreOpened) {
    auto svc = newService("https://saldex.example");
    for (const std::string url : {"file:///etc/passwd", "--help", "javascript:alert(1)", "ftp://saldex.example/agent",
                                  "smb://server/share", "http://", "/usr/bin/xterm", "saldex.example/agent"}) {
        auto r = svc->openUpdateUrl(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().text(), "Adresu „" + url +
                                        "\" nelze otevřít v prohlížeči: otevírají se jen webové adresy začínající "
                                        "http:// nebo https://.");
    }
    auto configured = newService("file:///home/user")->openRegister();
    EXPECT_FALSE(configured);
    EXPECT_FALSE(fs::exists(dir_ / "bin" / "xdg-open.args")) << "launched: " << launched();
}

TEST_F(SettingsTest, QuitAppAsksTheShellToQuit) {
    auto svc = newService();
    auto shell = std::make_shared<TestShell>();
    int quits = 0;
    shell->onQuit = [&] { ++quits; };
    svc->setShell(shell);
    svc->quitApp();
    EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace saldex::app
