// The shell's hooks as the Service's threads call them, on a real GTK loop under Xvfb,
// driven the way a person, a notification server and a tray host would.
#include "shell/gtk_shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "config/config.h"
#include "standin/frp_server.h"
#include "standin/mserver_standin.h"
#include "standin/service_standin.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
// Last: Xlib's macros (Status, Success, None) would break the headers above.
#include "shell/testing_desktop.h"

namespace {

using namespace saldex;
using namespace saldex::shell::testing;
using nlohmann::json;

// Passes everything to the GTK shell and keeps the tunnels' states it was handed.
struct RecordingShell : app::Shell {
    std::shared_ptr<shell::GtkShell> inner;
    std::mutex mu;
    std::vector<std::string> tunnelStates;

    void dispatch(std::function<void()> task) override { inner->dispatch(std::move(task)); }
    core::Result<std::function<void()>> openAuthWindow(const std::string& url, std::function<void()> onClosed) override {
        return inner->openAuthWindow(url, std::move(onClosed));
    }
    core::Result<std::string> pickFile(const std::string& title) override { return inner->pickFile(title); }
    void quit() override { inner->quit(); }
    void deliverEvent(const std::string& name, const json& payload) override {
        if (name == "tunnel:state") {
            std::lock_guard lk(mu);
            tunnelStates.push_back(payload.value("status", ""));
        }
        inner->emit(name, payload);
    }
    void showNotification(const std::string&, const std::string& title, const std::string& body) override {
        inner->notify(title, body);
    }
    bool saw(const std::string& status) {
        std::lock_guard lk(mu);
        return std::find(tunnelStates.begin(), tunnelStates.end(), status) != tunnelStates.end();
    }
};

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The desktop's notification server (python3-dbusmock standing in for it), which logs every
// notification it is handed.
class NotificationServer {
public:
    explicit NotificationServer(std::filesystem::path log)
        : log_(std::move(log)),
          mock_({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.gtk.Notifications", "/org/gtk/Notifications",
                 "org.gtk.Notifications", "-l", log_.string()}) {
        EXPECT_TRUE(eventually([] { return nameOwned("org.gtk.Notifications"); })) << "python3-dbusmock is missing";
        GVariant* added = busCall("org.gtk.Notifications", "/org/gtk/Notifications", "org.freedesktop.DBus.Mock", "AddMethod",
                                  g_variant_new("(sssss)", "", "AddNotification", "ssa{sv}", "", ""));
        EXPECT_NE(added, nullptr);
        if (added) g_variant_unref(added);
    }
    std::string log() const { return readAll(log_); }

private:
    std::filesystem::path log_;
    Child mock_;
};

// A call of the tray host on the agent's menu (dbusmenu), as it opens or uses the menu.
bool callTrayMenu(const char* method, GVariant* args) {
    GVariant* r = busCall("cz.saldex.Agent", "/org/ayatana/NotificationItem/saldex_agent/Menu", "com.canonical.dbusmenu",
                          method, args);
    if (r) g_variant_unref(r);
    return r != nullptr;
}

bool showByAction() {
    GVariant* r = busCall("cz.saldex.Agent", "/cz/saldex/Agent", "org.freedesktop.Application", "ActivateAction",
                          g_variant_new("(sava{sv})", "show", nullptr, nullptr));
    if (r) g_variant_unref(r);
    return r != nullptr;
}

class GtkShellTest : public ::testing::Test {
protected:
    static constexpr auto kReleaseAfter = 2s;

    void SetUp() override {
        ASSERT_NE(session.display(), nullptr);
        ASSERT_GT(frp.start(0), 0);
        const int mserverPort = mserver.start(0);
        ASSERT_GT(mserverPort, 0);
        service = std::make_unique<standin::ServiceStandin>(standin::oneTunnelFixture(frp.port(), mserverPort));
        ASSERT_GT(service->start(), 0);
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home / "config").string());
        env.set("XDG_RUNTIME_DIR", (home / "run").string());
        std::filesystem::create_directories(home / "run");
        env.set("SALDEX_URL", service->url());
        env.set("OAUTH_CLIENT_ID", "agent");
        env.set("OAUTH_REDIRECT_PORT", std::to_string(testutil::freePort()));
        env.set("POHODA_EXE", std::nullopt);

        agent = app::Service::create(config::load());
        recording = std::make_shared<RecordingShell>();
        recording->inner =
            std::make_shared<shell::GtkShell>(agent, shell::Options{.minimized = true, .releaseAfter = releaseAfter},
                                              shell::kAppId, windowProgram);
        agent->setShell(recording);
        std::promise<void> started;
        loop = std::thread([&] { status = recording->inner->run([&] { started.set_value(); }); });
        ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    }
    void TearDown() override {
        if (loop.joinable()) {
            recording->inner->quit();
            loop.join();
        }
        agent->setShell(std::make_shared<app::SilentShell>());
    }
    // An operation as the page calls it, answered on the worker pool.
    std::future<core::Result<json>> call(const std::string& name, json args) {
        auto answer = std::make_shared<std::promise<core::Result<json>>>();
        ops->dispatch(name, std::move(args), [answer](core::Result<json> r) { answer->set_value(std::move(r)); });
        return answer->get_future();
    }

    // Runs script in the main window's page; its value as text, or nothing when the window has no page.
    std::optional<std::string> inPage(const std::string& script) {
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        recording->inner->dispatch([this, script, answer] {
            recording->inner->evaluateInPage(script, [answer](std::optional<std::string> value) { answer->set_value(value); });
        });
        auto f = answer->get_future();
        if (f.wait_for(15s) != std::future_status::ready) return std::string("(no answer)");
        return f.get();
    }
    // The main window's process as the shell knows it, 0 for none.
    pid_t windowProcess() {
        auto answer = std::make_shared<std::promise<pid_t>>();
        recording->inner->dispatch([this, answer] { answer->set_value(recording->inner->windowProcess()); });
        auto f = answer->get_future();
        return f.wait_for(15s) == std::future_status::ready ? f.get() : -1;
    }
    bool hasView() { return inPage("1").has_value(); }
    bool pageShows(const std::string& text) {
        auto body = inPage("document.body.innerText");
        return body && body->find(text) != std::string::npos;
    }

    DesktopSession& session = desktopSession();
    testutil::TempDir home;
    std::string windowProgram = SALDEX_WINDOW_PATH;
    std::chrono::milliseconds releaseAfter = kReleaseAfter;
    testutil::ScopedEnv env;
    standin::FrpServer frp{standin::tlsServerOptions("frp")};
    standin::MserverStandin mserver{json{{"ico", "111"}, {"user", "admin"}, {"password", "heslo"}}};
    std::unique_ptr<standin::ServiceStandin> service;
    std::shared_ptr<app::Service> agent;
    std::shared_ptr<RecordingShell> recording;
    std::optional<bridge::Operations> ops;
    std::thread loop;
    core::Result<int> status = 1;
};

TEST_F(GtkShellTest, NotificationsDialogsSignInAndQuit) {
    ops.emplace(agent);

    // Notifications go to the desktop's notification server (here python3-dbusmock standing
    // in for it) under the IDs saldex-1, saldex-2, … with their texts; a click shows the window.
    NotificationServer notifications(home / "notifications.log");
    recording->notify("Pekárna — připojení přerušeno", "Server neodpovídá.");
    recording->notify("Druhé oznámení", "Text");
    ASSERT_TRUE(eventually([&] { return notifications.log().find("saldex-2") != std::string::npos; })) << notifications.log();
    std::string log = notifications.log();
    auto first = log.find("\"cz.saldex.Agent\" \"saldex-1\"");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Pekárna — připojení přerušeno", first), std::string::npos) << log;
    EXPECT_NE(log.find("app.show", first), std::string::npos) << log;
    EXPECT_LT(first, log.find("\"cz.saldex.Agent\" \"saldex-2\"")) << log;
    EXPECT_FALSE(session.shown("Saldex Agent"));
    // The server activates the notification's action, as GNOME Shell does for a click.
    ASSERT_TRUE(showByAction());
    std::optional<Window> main;
    ASSERT_TRUE(eventually([&] { return (main = session.shown("Saldex Agent")).has_value(); }));
    XWindowAttributes size;
    ASSERT_TRUE(XGetWindowAttributes(session.display(), *main, &size));
    EXPECT_EQ(std::pair(size.width, size.height), std::pair(960, 680));

    // The open-file dialog: a chosen file's path, and "" with no error for a cancel.
    std::filesystem::create_directories(home / "POHODA");
    std::ofstream(home / "POHODA" / "Pohoda.exe") << "MZ";
    struct Pick {
        std::vector<std::string> keys;
        std::string path;
    };
    for (const Pick& pick : {Pick{{"key:ctrl+l", (home / "POHODA" / "Pohoda.exe").string(), "key:Return"},
                                  (home / "POHODA" / "Pohoda.exe").string()},
                             Pick{{"key:Escape"}, ""}}) {
        auto picked = std::async(std::launch::async, [&] { return recording->pickFile("Vyberte soubor Pohoda.exe"); });
        std::optional<Window> dialog;
        ASSERT_TRUE(eventually([&] { return (dialog = session.shown("Vyberte soubor Pohoda.exe")).has_value(); }));
        session.type(*dialog, pick.keys);
        // A loaded machine may lose a key while the dialog still fills its list; Escape is
        // safe to repeat (a path typed twice would not be).
        for (int again = 0; pick.path.empty() && again < 4 && picked.wait_for(3s) != std::future_status::ready; ++again) {
            runCommand({"xdotool", "windowfocus", std::to_string(*dialog), "key", "Escape"});
        }
        if (picked.wait_for(15s) != std::future_status::ready) {
            runCommand({"import", "-window", "root", std::string(SALDEX_ARTIFACTS_DIR) + "/file-dialog-stuck.png"});
            recording->inner->quit();  // answers the open dialog, so that the pick returns
            FAIL() << "the dialog never answered: " << pick.path;
        }
        auto result = picked.get();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, pick.path);
    }

    // The sign-in window: closing it by the user or by its close function reports the closing
    // once; a closing during a sign-in ends the sign-in.
    auto login = call("login", json::array());
    std::optional<Window> signIn;
    ASSERT_TRUE(eventually([&] { return (signIn = session.shown("Přihlášení – Saldex")).has_value(); }));
    ASSERT_TRUE(XGetWindowAttributes(session.display(), *signIn, &size));
    EXPECT_EQ(std::pair(size.width, size.height), std::pair(480, 760));
    session.requestClose(*signIn);
    ASSERT_EQ(login.wait_for(15s), std::future_status::ready);
    auto answer = login.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "přihlášení bylo zrušeno");
    EXPECT_TRUE(eventually([&] { return session.windows("Přihlášení – Saldex").empty(); }));
    for (bool byUser : {true, false}) {
        std::atomic<int> closings = 0;
        auto close = recording->openAuthWindow(service->url() + "/", [&] { ++closings; });
        ASSERT_TRUE(close);
        ASSERT_TRUE(eventually([&] { return (signIn = session.shown("Přihlášení – Saldex")).has_value(); }));
        if (byUser) session.requestClose(*signIn);
        (*close)();
        (*close)();
        EXPECT_TRUE(eventually([&] { return session.windows("Přihlášení – Saldex").empty(); })) << byUser;
        EXPECT_TRUE(eventually([&] { return closings == 1; })) << byUser;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(closings, 1) << byUser;
    }

    // "Konec" in the tray stops the running tunnel before the loop ends.
    auto signedIn = call("loginWithPassword", json{"demo", "demo"}).get();
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    auto activated = call("activateTunnel", json{10}).get();
    ASSERT_TRUE(activated) << activated.error().text();
    ASSERT_TRUE(eventually([&] { return recording->saw("running"); }));
    int end = trayItem("cz.saldex.Agent", "Konec");
    ASSERT_GT(end, 0);
    ASSERT_TRUE(clickTrayItem("cz.saldex.Agent", end));
    loop.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(recording->saw("stopped"));
}

// The web engine runs only while someone looks: none while hidden since the start, one once
// shown, none again after the release time hidden; the page that comes back shows what the
// Service has now and the view the user left (the open dialog and what was typed in it).
TEST_F(GtkShellTest, WebEngineOnlyWhileShown) {
    ops.emplace(agent);
    auto signedIn = call("loginWithPassword", json{"demo", "demo"}).get();
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(hasView());
    EXPECT_EQ(windowProcess(), 0);
    EXPECT_TRUE(windowProcesses(getpid()).empty()) << "the hidden window started its program";
    EXPECT_TRUE(engineProcesses(getpid()).empty()) << "the hidden window started the web engine";

    ASSERT_TRUE(showByAction());
    std::optional<Window> main;
    ASSERT_TRUE(eventually([&] { return (main = session.shown("Saldex Agent")).has_value(); }));
    // The window is a program of its own, and the web engine its children; the agent's process
    // (here the test's) never maps the engine.
    const pid_t shown = windowProcess();
    ASSERT_GT(shown, 0);
    EXPECT_EQ(windowProcesses(getpid()), std::vector<pid_t>{shown});
    EXPECT_TRUE(eventually([&] { return !engineProcesses(shown).empty(); })) << "no web engine for the shown window";
    ASSERT_TRUE(eventually([&] { return pageShows("Alfa"); }, 30s)) << inPage("document.body.innerText").value_or("(no page)");
    // The window's program draws without GL: no Mesa driver, no LLVM in it, the page shown.
    EXPECT_EQ(glDriverLibraries(shown), std::vector<std::string>{});
    EXPECT_EQ(glDriverLibraries(getpid()), std::vector<std::string>{});
    EXPECT_TRUE(pageShows("Neaktivní")) << inPage("document.body.innerText").value_or("(no page)");

    // The user opens the connection dialog and types into it, then closes the window.
    ASSERT_EQ(inPage("document.querySelector('button.edit').click(); 'ok'"), "ok");
    ASSERT_TRUE(eventually([&] { return inPage("String(!!document.querySelector('#cd-username'))") == "true"; }));
    ASSERT_EQ(inPage("const u = document.querySelector('#cd-username'); u.value = 'účetní'; "
                     "u.dispatchEvent(new Event('input')); 'ok'"),
              "ok");
    session.requestClose(*main);
    ASSERT_TRUE(eventually([&] { return !session.shown("Saldex Agent"); }));
    // Hidden shorter than the release time, the page stays.
    std::this_thread::sleep_for(kReleaseAfter / 2);
    EXPECT_TRUE(hasView());
    EXPECT_EQ(windowProcess(), shown) << "the window's program ended before the release time";
    EXPECT_TRUE(eventually([&] { return !hasView(); })) << "the page outlived the release time";
    EXPECT_TRUE(eventually([&] { return windowProcesses(getpid()).empty(); })) << "the window's program outlived its page";
    EXPECT_TRUE(eventually([&] { return engineProcesses(getpid()).empty(); })) << "the web engine outlived its page";
    EXPECT_TRUE(eventually([&] { return windowProcess() == 0; })) << "the shell kept the ended program";
    EXPECT_EQ(webEngineLibraries(getpid()), std::vector<std::string>{});

    // A tunnel switched on while the window has no page shows as running when it comes back.
    auto activated = call("activateTunnel", json{10}).get();
    ASSERT_TRUE(activated) << activated.error().text();
    ASSERT_TRUE(eventually([&] { return recording->saw("running"); }));
    ASSERT_TRUE(showByAction());
    ASSERT_TRUE(eventually([&] { return session.shown("Saldex Agent").has_value(); }));
    EXPECT_TRUE(eventually([&] { return pageShows("Aktivní") && !pageShows("Neaktivní"); }, 30s))
        << inPage("document.body.innerText").value_or("(no page)");
    EXPECT_TRUE(eventually([&] { return inPage("document.querySelector('#cd-username')?.value ?? 'none'") == "účetní"; }))
        << inPage("document.querySelector('#cd-username')?.value ?? 'none'").value_or("(no page)");
    // A new program shows it, not the one let go.
    EXPECT_NE(windowProcess(), shown);
}

// A show asked for while the window's program is ending (told to go after the release time,
// its page still handing over) ends with a new program's window, shown and working.
TEST_F(GtkShellTest, ShowWhileTheWindowProgramEnds) {
    ops.emplace(agent);
    auto signedIn = call("loginWithPassword", json{"demo", "demo"}).get();
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    ASSERT_TRUE(showByAction());
    std::optional<Window> main;
    ASSERT_TRUE(eventually([&] { return (main = session.shown("Saldex Agent")).has_value(); }));
    ASSERT_TRUE(eventually([&] { return pageShows("Alfa"); }, 30s)) << inPage("document.body.innerText").value_or("(no page)");
    const pid_t first = windowProcess();
    // The page takes its time to hand over its view state, so that its program is still ending when the show comes.
    ASSERT_EQ(inPage("const save = window.__saldexBridge.saveView; window.__saldexBridge.saveView = () => { "
                     "const end = Date.now() + 2000; while (Date.now() < end) {} return save(); }; 'ok'"),
              "ok");
    session.requestClose(*main);
    ASSERT_TRUE(eventually([&] { return !hasView(); })) << "the release time never let the page go";
    ASSERT_EQ(windowProcess(), first) << "the window's program ended before the show could come while it ends";
    ASSERT_TRUE(showByAction());
    EXPECT_TRUE(eventually([&] { return windowProcess() != first && windowProcess() > 0; }, 30s));
    ASSERT_TRUE(eventually([&] { return session.shown("Saldex Agent").has_value(); }, 30s)) << "no window after the show";
    EXPECT_TRUE(eventually([&] { return pageShows("Alfa"); }, 30s)) << inPage("document.body.innerText").value_or("(no page)");
    EXPECT_EQ(windowProcesses(getpid()), std::vector<pid_t>{windowProcess()});
}

// The tray host opening the menu starts the window's program ahead of a show: the page loads
// hidden, and "Otevřít Saldex Agent" shows it; with no show it goes after the release time.
// Other calls on the menu start nothing. The release time leaves a loaded machine room to load the page.
class GtkShellTrayTest : public GtkShellTest {
protected:
    GtkShellTrayTest() { releaseAfter = 6s; }
};

TEST_F(GtkShellTrayTest, MenuOpeningStartsTheWindowAhead) {
    ops.emplace(agent);
    auto signedIn = call("loginWithPassword", json{"demo", "demo"}).get();
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    const int open = trayItem("cz.saldex.Agent", "Otevřít Saldex Agent");
    ASSERT_GT(open, 0);

    struct Call {
        const char* method;
        std::function<GVariant*()> args;
        bool starts;
    };
    auto event = [](const char* name) {
        return [name] { return g_variant_new("(isvu)", 0, name, g_variant_new_int32(0), 0u); };
    };
    const std::vector<Call> calls = {
        {"Event", event("closed"), false},
        {"Event", event("hovered"), false},
        {"AboutToShow", [] { return g_variant_new("(i)", 0); }, true},
        {"Event", event("opened"), true},
        {"AboutToShowGroup", [] { return g_variant_new_parsed("([0],)"); }, true},
        {"EventGroup", [] { return g_variant_new_parsed("([(0, 'opened', <0>, uint32 0)],)"); }, true},
    };
    bool clicked = false;
    for (const auto& c : calls) {
        const std::string name = std::string(c.method) + (c.starts ? "" : " (no opening)");
        ASSERT_TRUE(callTrayMenu(c.method, c.args())) << name;
        if (!c.starts) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(windowProcess(), 0) << name;
            continue;
        }
        ASSERT_TRUE(eventually([&] { return windowProcess() > 0; })) << name;
        const pid_t ahead = windowProcess();
        EXPECT_FALSE(session.shown("Saldex Agent")) << name << ": the window showed before a show";
        // A second opening starts no second program.
        ASSERT_TRUE(callTrayMenu(c.method, c.args())) << name;
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(windowProcesses(getpid()), std::vector<pid_t>{ahead}) << name;
        if (!clicked) {
            clicked = true;
            // The page loads while hidden; the click shows the program started ahead, which
            // stays while shown.
            // (Its text, not what it shows: a page never shown lays nothing out.)
            EXPECT_TRUE(eventually([&] { return inPage("document.body.textContent").value_or("").find("Alfa") != std::string::npos; },
                                   releaseAfter - 1s))
                << name << ": " << inPage("document.body.textContent").value_or("(no page)");
            EXPECT_FALSE(session.shown("Saldex Agent")) << name << ": the window showed before a show";
            ASSERT_TRUE(clickTrayItem("cz.saldex.Agent", open));
            std::optional<Window> main;
            ASSERT_TRUE(eventually([&] { return (main = session.shown("Saldex Agent")).has_value(); })) << name;
            EXPECT_EQ(windowProcess(), ahead) << name;
            std::this_thread::sleep_for(releaseAfter + 1s);
            EXPECT_EQ(windowProcess(), ahead) << name << ": the shown window's program was let go";
            session.requestClose(*main);
            ASSERT_TRUE(eventually([&] { return !session.shown("Saldex Agent"); })) << name;
        }
        // Not shown (or hidden again), it goes after the release time.
        EXPECT_TRUE(eventually([&] { return windowProcess() == 0 && windowProcesses(getpid()).empty(); }, releaseAfter + 15s))
            << name;
        EXPECT_TRUE(eventually([&] { return engineProcesses(getpid()).empty(); })) << name;
    }
}

// A window program that cannot start or ends at once: the show tells the user in Czech, and a
// later show, with the program mended, works.
class GtkShellBrokenWindowTest : public GtkShellTest {
protected:
    GtkShellBrokenWindowTest() { windowProgram = (home / "saldex-agent-window").string(); }
};

TEST_F(GtkShellBrokenWindowTest, FailedStartIsToldAndALaterShowWorks) {
    ops.emplace(agent);
    NotificationServer notifications(home / "notifications.log");
    const std::filesystem::path program = windowProgram;
    struct Broken {
        std::string name;
        std::function<void()> make;
    };
    const std::vector<Broken> cases = {
        {"missing", [&] { std::filesystem::remove(program); }},
        {"exits at once",
         [&] {
             std::filesystem::remove(program);
             std::ofstream(program) << "#!/bin/sh\nexit 1\n";
             std::filesystem::permissions(program, std::filesystem::perms::owner_all);
         }},
    };
    size_t told = 0;
    for (const auto& broken : cases) {
        broken.make();
        ASSERT_TRUE(showByAction()) << broken.name;
        ++told;
        EXPECT_TRUE(eventually([&] {
            std::string log = notifications.log();
            size_t count = 0;
            for (size_t at = log.find("Okno Saldex Agent nelze otevřít"); at != std::string::npos;
                 at = log.find("Okno Saldex Agent nelze otevřít", at + 1)) {
                ++count;
            }
            return count == told;
        })) << broken.name << ": " << notifications.log();
        EXPECT_NE(notifications.log().find("Okno aplikace se nepodařilo spustit."), std::string::npos) << broken.name;
        EXPECT_TRUE(eventually([&] { return windowProcess() == 0; })) << broken.name;
        EXPECT_FALSE(session.shown("Saldex Agent")) << broken.name;

        // Mended, the next show opens the window with its page.
        std::filesystem::remove(program);
        std::filesystem::create_symlink(SALDEX_WINDOW_PATH, program);
        ASSERT_TRUE(showByAction()) << broken.name;
        std::optional<Window> main;
        ASSERT_TRUE(eventually([&] { return (main = session.shown("Saldex Agent")).has_value(); }, 30s)) << broken.name;
        EXPECT_TRUE(eventually([&] { return pageShows("Přihlásit"); }, 30s))
            << broken.name << ": " << inPage("document.body.innerText").value_or("(no page)");
        session.requestClose(*main);
        ASSERT_TRUE(eventually([&] { return !session.shown("Saldex Agent"); })) << broken.name;
        ASSERT_TRUE(eventually([&] { return windowProcess() == 0; })) << broken.name << ": the mended window was never let go";
    }
}

}  // namespace
