// The agent's log file end to end: a sign-in with a password, a refused one, a tunnel through
// the stand-in frp server to a POHODA mServer, the server going away, a switch-off, an update
// check and a sign-out, against the real stand-ins on 127.0.0.1. The log keeps every event
// and none of the secrets the run used.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/testing_env.h"
#include "app/testing_internals.h"
#include "buildinfo/buildinfo.h"
#include "standin/frp_server.h"

namespace saldex::app {
namespace {

constexpr const char* kUser = "ucetni@example.cz";
constexpr const char* kPassword = "Heslo-Uzivatele-91";
constexpr const char* kWrongPassword = "Spatne-Heslo-13";
constexpr const char* kClientSecret = "klient-tajemstvi-77";
constexpr const char* kMserverPassword = "mserver-heslo-42";
constexpr const char* kFrpToken = "frp-token-secret-55";

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls the log until it holds text (the tunnel's events come from other threads).
bool logGets(const fs::path& file, const std::string& text) {
    for (auto until = core::Clock::now() + 20s; core::Clock::now() < until; std::this_thread::sleep_for(20ms))
        if (readAll(file).find(text) != std::string::npos) return true;
    return false;
}

TEST(LogFile, KeepsTheAgentsEventsAndNoneOfItsSecrets) {
    testutil::TempDir tmp;
    testutil::ScopedEnv env;
    env.set("TMPDIR", tmp.path().string());
    env.set("AppData", (tmp / "appdata").string());

    standin::FrpServer frp(standin::tlsServerOptions(kFrpToken));
    ASSERT_GT(frp.start(0), 0);
    const int port = freePort();
    json unitAlfa = {{"name", "Alfa"}, {"ico", "111"},   {"year", "2025"},           {"port", port},
                     {"running", false}, {"user", "admin"}, {"password", kMserverPassword}};
    fs::path exe = standin::installPohodaStandin(SALDEX_POHODA_STANDIN, tmp / "POHODA", {{"instances", {unitAlfa}}});
    json rest = {{"companies", {{{"id", 1}, {"name", "Pekárna Alfa"}, {"number", "111"}}}},
                 {"tunnels",
                  {{{"id", 10},
                    {"username", "admin"},
                    {"pass", kMserverPassword},
                    {"ico", "111"},
                    {"mserverLocalPort", port},
                    {"company", "/api/v1/companies/1"}}}},
                 {"frp", {{"serverPort", frp.port()}, {"token", kFrpToken}}},
                 {"clientApplications",
                  {{"agent-linux",
                    {{"minSupportedVersion", "1.0.0"}, {"recommendedVersion", "99.0.0"},
                     {"updateUrl", "https://saldex.example/agent?download=1"}, {"answer", "update_available"}}}}}};
    json oauth = {{"clientId", "agent"},
                  {"clientSecret", kClientSecret},
                  {"users", {{{"username", kUser}, {"password", kPassword}}}}};
    standin::ServiceStandin service(json{{"rest", rest}, {"oauth", oauth}});
    ASSERT_GT(service.start(0), 0);

    auto cfg = std::make_shared<config::Config>();
    cfg->saldexUrl = service.url();
    cfg->oauthClientId = "agent";
    cfg->oauthClientSecret = kClientSecret;
    cfg->oauthRedirectPort = freePort();
    cfg->pohodaExe = exe.string();
    auto store = std::make_shared<secrets::MemoryStore>();
    tunnel::Manager::Options tunnels;
    tunnels.configRoot = tmp / "config";
    // The agent's folder, as <user config>/SaldexAgent is at home.
    const fs::path folder = tmp / "config" / "SaldexAgent";
    const fs::path logFile = folder / "logs" / "agent.log";
    auto svc = Service::create(cfg, Service::Deps{store, folder / "state.json", nullptr, tunnels});
    svc->setShell(std::make_shared<TestShell>());
    ServiceInternals::mservers(*svc).setWaits({10s, 50ms});
    svc->init();

    auto refused = svc->loginWithPassword(kUser, kWrongPassword);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(svc->loginWithPassword(kUser, kPassword));
    auto access = ServiceInternals::session(*svc).accessToken(ctx30());
    ASSERT_TRUE(access) << access.error().text();
    auto refresh = store->get("refresh_token");
    ASSERT_TRUE(refresh.has_value());

    auto activated = svc->activateTunnel(10);
    ASSERT_TRUE(activated) << activated.error().text();
    ASSERT_TRUE(activated->success) << activated->message;
    ASSERT_GT(frp.waitProxy("pohoda-10", 10s), 0);
    ASSERT_TRUE(logGets(logFile, "tunel 10 (Pekárna Alfa): spojení se serverem frp navázáno"));

    // The frp server goes away: the client's console error lands in the log as well.
    frp.stop();
    EXPECT_TRUE(logGets(logFile, "[E] frp: spojení se serverem bylo přerušeno"));
    EXPECT_TRUE(logGets(logFile, "tunel 10 (Pekárna Alfa): pokus o spojení se serverem frp selhal"));
    svc->deactivateTunnel(10);
    EXPECT_TRUE(logGets(logFile, "tunel 10 (Pekárna Alfa): zastaven"));
    auto update = svc->checkForUpdate();
    EXPECT_EQ(update.status, "update_available");
    ASSERT_TRUE(svc->logout());
    svc->shutdown();
    stopMserver(port);

    const std::string log = readAll(logFile);
    const std::vector<std::string> secrets = {kPassword,    kWrongPassword, kClientSecret, kMserverPassword,
                                              kFrpToken,    *access,        *refresh};
    for (const auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "secret " << s << " in\n" << log;

    const std::vector<std::string> expected = {
        "[I] Saldex Agent " + buildinfo::version() + " spuštěn",
        "[W] Přihlášení heslem (uživatel ucetni@example.cz) selhalo: ",
        "[I] Přihlášení heslem (uživatel ucetni@example.cz)\n",
        "[I] Spouštím mServer „Alfa\" pro tunel",
        "[I] tunel 10 (Pekárna Alfa): spouští se",
        "[I] tunel 10 (Pekárna Alfa): běží",
        "[I] Aktivace: tunel 10 (Pekárna Alfa) — spuštěn\n",
        "[I] tunel 10 (Pekárna Alfa): spojení se serverem frp navázáno",
        "[E] frp: spojení se serverem bylo přerušeno: ",
        "[W] tunel 10 (Pekárna Alfa): pokus o spojení se serverem frp selhal: ",
        "[I] Deaktivace: tunel 10 (Pekárna Alfa) — vypnul uživatel\n",
        "[I] tunel 10 (Pekárna Alfa): zastaven",
        "[I] Kontrola aktualizací: verze " + buildinfo::version() +
            ", stav „update_available\", https://saldex.example/agent?***",
        "[I] Odhlášení",
        "[I] Saldex Agent končí",
    };
    // Each on a line of its own that starts with its time (the tunnel's threads and the
    // caller's race, so the order is not checked).
    for (const auto& line : expected) {
        std::size_t found = log.find(line);
        ASSERT_NE(found, std::string::npos) << "no line " << line << " in\n" << log;
        std::size_t start = log.rfind('\n', found);
        start = start == std::string::npos ? 0 : start + 1;
        EXPECT_EQ(found - start, 25u) << line;  // "2026-12-17T14:30:00.123Z "
    }
    // The start comes first, the end last.
    EXPECT_EQ(log.find(expected.front()), 25u);
    EXPECT_EQ(log.rfind('\n', log.size() - 2) + 26, log.find(expected.back()));
}

}  // namespace
}  // namespace saldex::app
