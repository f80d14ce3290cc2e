// POHODA detection, mServer start and discovery, the connection test and reconciliation,
// against the real Pohoda.exe stand-in, simulated mServers and the service stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <map>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/testing_env.h"
#include "app/testing_internals.h"
#include "platform/files.h"
#include "testutil/eventually.h"

namespace saldex::app {
namespace {

using pohoda::Instance;

// Builds the company side of a reconciliation. The IČO travels in number, and nullopt stands for a
// company without one. The name follows from the id, so id 4 gives the "Firma 4" that the text
// checks below expect.
api::Company apiCompany(int64_t id, std::optional<std::string> ico) {
    api::Company c;
    c.id = id;
    c.name = "Firma " + std::to_string(id);
    c.number = std::move(ico);
    return c;
}

// Builds the tunnel side: nullopt for ico or port means the service has no value stored, which is
// different from an empty string or port 0.
api::PohodaTunnel tunnel(int64_t id, std::optional<std::string> ico, std::optional<int64_t> port) {
    api::PohodaTunnel t;
    t.id = id;
    t.ico = std::move(ico);
    t.mserverLocalPort = port;
    return t;
}

// Two entries match "123" once trimmed, so the result shows that list order decides. The entry
// with an empty IČO is there because a blank search would match it if findByIco did not return
// before its loop. "0123" finds nothing, since IČOs are compared as text and not as numbers.
TEST(FindByIco, FirstTrimmedMatchAndNothingForBlank) {
    std::vector<Instance> list{{"bez IČO", true, "", "", 0, {}},
                               {"2024", true, " 123 ", "2024", 1, {}},
                               {"2025", true, "123", "2025", 2, {}}};
    EXPECT_EQ(findByIco(list, "123")->name, "2024");
    EXPECT_EQ(findByIco(list, " 123\t")->name, "2024");
    EXPECT_FALSE(findByIco(list, ""));
    EXPECT_FALSE(findByIco(list, "   "));
    EXPECT_FALSE(findByIco(list, "0123"));
}

// One row of the table below: what the company and the tunnel hold, and the proposals that must
// come out when they are compared with kInstances.
struct ReconcileCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // just letters, digits and underscores.
    const char* name;
    std::optional<std::string> companyIco;
    std::optional<std::string> tunnelIco;
    std::optional<int64_t> tunnelPort;
    // Compared as a whole vector, so the order of the proposals counts too; empty means that
    // nothing needs fixing.
    std::vector<std::string> kinds;
};

// The fixture holds no state; it exists to tie the parameter type to the TEST_P below.
class ReconcileOne : public ::testing::TestWithParam<ReconcileCase> {};

// IČO 111 is listed twice on purpose: the running unit on 5336 comes first and must win over the
// stopped one on 5000. If the order changed, "all_agree" would no longer come out empty. "Bez
// portu" is a running unit for which POHODA gives no port.
const std::vector<Instance> kInstances{{"Alfa 2025", true, "111", "2025", 5336, {}},
                                       {"Beta", false, "222", "2025", 5400, {}},
                                       {"Bez portu", true, "333", "2025", 0, {}},
                                       {"Alfa 2024", false, "111", "2024", 5000, {}}};

// Checks just the kinds and their order; the wording and the other fields are covered by
// ReconcileOneTexts.
TEST_P(ReconcileOne, Kinds) {
    const auto& c = GetParam();
    auto props = reconcileOne(kInstances, apiCompany(1, c.companyIco), tunnel(9, c.tunnelIco, c.tunnelPort));
    std::vector<std::string> kinds;
    for (const auto& p : props) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, c.kinds);
}

// The rows pin down which IČO selects the instance. In "ico_then_port" the company has 111 and the
// tunnel 222 with port 5400: the port is still reported, because it is compared with 5336 of the
// company's unit and not with 5400 of the tunnel's. In "company_without_ico" the tunnel's 111 is
// used instead and all agrees. In "instance_port_zero" POHODA names no port, so 1234 has nothing
// to differ from.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconcileOne,
    ::testing::Values(ReconcileCase{"all_agree", "111", "111", 5336, {}},
                      ReconcileCase{"spaces_agree", " 111 ", "111  ", 5336, {}},
                      ReconcileCase{"inner_space_differs", "1 11", "111", 5336, {"ico_mismatch", "no_mserver"}},
                      ReconcileCase{"leading_zero_differs", "0111", "111", 5336, {"ico_mismatch", "no_mserver"}},
                      ReconcileCase{"company_without_ico", std::nullopt, "111", 5336, {}},
                      ReconcileCase{"both_without_ico", std::nullopt, std::nullopt, 5336, {"no_mserver"}},
                      ReconcileCase{"tunnel_without_port", "111", "111", std::nullopt, {"port_mismatch"}},
                      ReconcileCase{"instance_port_zero", "333", "333", 1234, {}},
                      ReconcileCase{"stopped_on_right_port", "222", "222", 5400, {"mserver_stopped"}},
                      ReconcileCase{"stopped_wrong_port", "222", "222", 1, {"port_mismatch", "mserver_stopped"}},
                      ReconcileCase{"ico_then_port", "111", "222", 5400, {"ico_mismatch", "port_mismatch"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReconcileOneTexts, DetailsAndFields) {
    // A tunnel with neither IČO nor port yields both fixes at once, and the texts must show the
    // missing values as "—" and "nezadaný" rather than as blanks or zero.
    auto props = reconcileOne(kInstances, apiCompany(4, "111"), tunnel(9, std::nullopt, std::nullopt));
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0], (ReconcileProposal{4, "Firma 4", 9, "ico_mismatch", "fix", "IČO tunelu neodpovídá IČO firmy",
                                           "Saldex má u tunelu IČO „—\", firma má ale IČO „111\". Navrhuji sjednotit "
                                           "na IČO firmy.",
                                           true, "", 0, "111", 0, ""}));
    // This proposal carries the port to set and the instance it came from, while the one before
    // carries the IČO. applyReconcileProposal later works from these fields, not from the text.
    EXPECT_EQ(props[1], (ReconcileProposal{4, "Firma 4", 9, "port_mismatch", "fix", "Port mServeru neodpovídá",
                                           "mServer „Alfa 2025\" pro IČO 111 naslouchá na portu 5336, Saldex má ale "
                                           "nastavený port nezadaný. Navrhuji opravit port na 5336.",
                                           true, "Alfa 2025", 5336, "", 0, ""}));
    // Keys without a value are left out.
    EXPECT_EQ(json(props[0]), (json{{"companyId", 4},
                                    {"companyName", "Firma 4"},
                                    {"tunnelId", 9},
                                    {"kind", "ico_mismatch"},
                                    {"severity", "fix"},
                                    {"title", "IČO tunelu neodpovídá IČO firmy"},
                                    {"detail", props[0].detail},
                                    {"fixable", true},
                                    {"proposedIco", "111"}}));

    // The port agrees with Beta's 5400, so the stopped mServer is the one thing left to tell. It
    // is a warning that cannot be applied: nothing stored in the service would change it.
    auto stopped = reconcileOne(kInstances, apiCompany(5, "222"), tunnel(9, "222", 5400));
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].detail,
              "mServer „Beta\" pro IČO 222 je nakonfigurovaný, ale neběží. Při aktivaci propojení ho zkusíme spustit.");
    EXPECT_FALSE(stopped[0].fixable);
    EXPECT_EQ(stopped[0].severity, "warn");

    // With no IČO on either side there is nothing to search by, so no instance can match and the
    // text falls back to "—".
    auto none = reconcileOne(kInstances, apiCompany(6, std::nullopt), tunnel(9, std::nullopt, 1));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].detail, "V Pohodě není mServer pro IČO „—\". Zkontrolujte, že je účetní jednotka v Pohodě a má "
                              "nastavený mServer.");
    EXPECT_EQ(none[0].title, "Pro firmu nebyl nalezen mServer");
}

TEST(DetectPohoda, FoundListedOrTheError) {
    Env e({{"instances", {unit("Účetní č. 1 – Řízení", "111", 5336, true)}}}, json::object());
    auto vm = e.service->detectPohoda();
    EXPECT_TRUE(vm.found);
    EXPECT_EQ(vm.exePath, e.exe.string());
    ASSERT_EQ(vm.instances.size(), 1u);
    EXPECT_EQ(vm.instances[0].name, "Účetní č. 1 – Řízení");
    EXPECT_FALSE(json(vm).contains("error"));

    standin::installPohodaStandin(SALDEX_POHODA_STANDIN, e.tmp / "POHODA", {{"listing", "fail"}});
    vm = e.service->detectPohoda();
    EXPECT_TRUE(vm.found);
    EXPECT_EQ(vm.exePath, e.exe.string());
    EXPECT_TRUE(vm.instances.empty());
    EXPECT_TRUE(vm.error.starts_with("Pohoda.exe /http list:xml selhalo: program skončil s kódem 3")) << vm.error;

    // Without the executable, locate itself fails and detectPohoda returns before it sets found or
    // exePath.
    fs::remove(e.exe);
    vm = e.service->detectPohoda();
    EXPECT_FALSE(vm.found);
    EXPECT_EQ(vm.exePath, "");
    EXPECT_EQ(vm.error, "Pohoda.exe na zadané cestě neexistuje: " + e.exe.string());
}

// Covers the whole way of a picked path: validation, the saved path in memory, the state file, and
// the detection that follows.
TEST(SetPohodaExePath, ValidatesStoresAndDetects) {
    // No path is configured here, because a configured one wins over the saved one, as the next
    // test shows, and would hide whether the saved path is used.
    Env e({{"instances", json::array()}}, json::object(), /*configure=*/false);
    auto bad = e.service->setPohodaExePath("  ");
    EXPECT_EQ(json(bad), json::parse(R"({"found":false,"exePath":"","instances":[],
        "error":"cesta k souboru nesmí být prázdná"})"));
    // Validation comes before the path is saved, so a refused path leaves the saved one as it was.
    EXPECT_EQ(ServiceInternals::mservers(*e.service).pohoda().savedExePath(), "");

    // The surrounding spaces must be gone from both copies checked below, the one in memory and
    // the one in the state file.
    auto vm = e.service->setPohodaExePath(" " + e.exe.string() + " ");
    EXPECT_TRUE(vm.found) << vm.error;
    EXPECT_EQ(vm.exePath, e.exe.string());
    EXPECT_EQ(ServiceInternals::mservers(*e.service).pohoda().savedExePath(), e.exe.string());
    EXPECT_EQ(ServiceInternals::state(*e.service).load().pohodaExePath, e.exe.string());

    // A new Service starts from the remembered path.
    auto again = Service::create(std::make_shared<config::Config>(),
                              Service::Deps{std::make_shared<secrets::MemoryStore>(), e.tmp / "state.json", nullptr});
    // This Service has an empty configuration and shares just state.json with the first, so the
    // path can have come from nowhere else.
    EXPECT_EQ(ServiceInternals::mservers(*again).pohoda().savedExePath(), e.exe.string());
}

// The picked path is saved, yet detection keeps answering with the configured one. Saving and
// using are therefore checked apart.
TEST(SetPohodaExePath, ConfiguredPathStillWins) {
    Env e({{"instances", json::array()}}, json::object());
    auto other = e.tmp / "jinde" / "Pohoda.exe";
    standin::installPohodaStandin(SALDEX_POHODA_STANDIN, other.parent_path(), {{"instances", json::array()}});
    auto vm = e.service->setPohodaExePath(other.string());
    EXPECT_EQ(ServiceInternals::mservers(*e.service).pohoda().savedExePath(), other.string());
    EXPECT_EQ(vm.exePath, e.exe.string());
}

// Each way out of the file dialog in turn: not available, failed, closed without a choice, and a
// wrong file.
TEST(PickPohodaExe, DialogOutcomes) {
    Env e({{"instances", json::array()}}, json::object());
    // No onPickFile is set yet, so the shell reports the dialog as unimplemented, which has its
    // own message and not the general failure text.
    EXPECT_EQ(e.service->pickPohodaExe().error, "Ruční výběr souboru není v tomto prostředí dostupný.");

    std::string asked;
    e.shell->onPickFile = [&](const std::string& title) -> Result<std::string> {
        asked = title;
        return core::fail("žádný displej");
    };
    auto vm = e.service->pickPohodaExe();
    EXPECT_EQ(asked, "Vyberte soubor Pohoda.exe");
    EXPECT_FALSE(vm.found);
    EXPECT_EQ(vm.error, "Dialog výběru souboru selhal: žádný displej");

    // A blank choice means the user cancelled. It must end in plain detection and leave the
    // remembered path alone, so a recognisable path is saved first.
    ServiceInternals::mservers(*e.service).pohoda().setSavedExePath("/remembered/Pohoda.exe");
    e.shell->onPickFile = [](const std::string&) -> Result<std::string> { return std::string(" "); };
    EXPECT_EQ(json(e.service->pickPohodaExe()), json(e.service->detectPohoda()));
    EXPECT_EQ(ServiceInternals::mservers(*e.service).pohoda().savedExePath(), "/remembered/Pohoda.exe");

    // The file is really created, so the refusal below comes from its name and not from its
    // absence.
    auto lnk = e.tmp / "Pohoda.lnk";
    ASSERT_TRUE(platform::writeFileOwnerOnly(lnk, "x"));
    e.shell->onPickFile = [&](const std::string&) -> Result<std::string> { return lnk.string(); };
    EXPECT_EQ(e.service->pickPohodaExe().error, "vyberte prosím soubor Pohoda.exe (vybráno: Pohoda.lnk)");
}

// The quotes in the unit's name must reach Pohoda.exe unchanged as part of one argument, which the
// list of calls at the end confirms.
TEST(StartMserver, StartsAndSaysSo) {
    int port = freePort();
    Env e({{"instances", {unit("Firma \"A\"", "111", port, false)}}}, json::object());
    ASSERT_TRUE(e.service->startMserver("Firma \"A\""));
    // Registers the port so that the mServer started on it is stopped at the end of the test.
    e.started.push_back(port);
    EXPECT_EQ(e.takeNotices(), std::vector<std::string>{"success: mServer „Firma \"A\"\" se spouští…"});

    // An instance POHODA does not list is refused, and Pohoda.exe is not asked to start it.
    auto unknown = e.service->startMserver("Neexistuje 1999");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "mServer „Neexistuje 1999\" POHODA mezi svými instancemi nevede.");
    EXPECT_TRUE(e.takeNotices().empty());
    // The started mServer logs its own call when it runs, so only the set of calls is fixed.
    EXPECT_THAT(e.pohodaCalls(), testing::UnorderedElementsAre("/http list:xml", "/http start Firma \"A\"", "/http list:xml"));

    // With the executable gone, the listing fails before the name is looked up, so the error is
    // about the path and not about the unlisted "x".
    fs::remove(e.exe);
    auto r = e.service->startMserver("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Pohoda.exe na zadané cestě neexistuje: " + e.exe.string());
}

// A loopback port bound without listening: an mServer started on it cannot open it, and its
// process ends.
struct BlockedPort {
    // Port 0 in the address lets the system choose a free port, and getsockname then reads which
    // one it was. The socket exists already, as fd's initializer runs before this body.
    BlockedPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closing frees the port, so the object has to outlive the mServers started against it. The
    // tests declare it before Env, which is then destroyed first.
    ~BlockedPort() { ::close(fd); }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
};

// After "Spustit" the call answers at once; the page hears from the agent once the started
// mServer answers on its port, or why it will not: its process ended, or it stayed silent
// until the start limit.
TEST(StartMserver, ThePageHearsWhetherItCameUp) {
    BlockedPort blocked;
    int up = freePort(), slow = freePort();
    json slowUnit = unit("Pomalá", "222", slow, false);
    slowUnit["startDelayMs"] = 1500;  // opens its port well after the limit below
    Env e({{"instances", {unit("Alfa", "111", up, false), unit("Gama", "333", blocked.port, false), slowUnit}}},
          json::object());
    e.started = {up, slow};
    // Whether the mServer answered at the moment the page was told.
    std::map<std::string, bool> answeredWhenTold;
    // Keeps the shell's own handler so that the replacement below can still pass events on;
    // without it e.events would stay empty and the waits would find nothing.
    auto collect = e.shell->onEmit;
    // Probes the port inside the emit call itself, which shows that the event is sent after the
    // mServer answers and not merely around that time. The result is stored before the event is
    // passed on, so whoever sees the event in e.events also finds the map entry.
    e.shell->onEmit = [&, collect](const std::string& name, const json& payload) {
        if (name == kEventMserverStarted) {
            const auto& unitName = payload.at("name").get_ref<const std::string&>();
            int port = unitName == "Alfa" ? up : unitName == "Gama" ? blocked.port : slow;
            answeredWhenTold[unitName] = mserver::portOpen(ctx30(), port);
        }
        collect(name, payload);
    };
    // Reads e.events without taking a lock; the loop below holds e.mu when it calls this directly.
    auto toldOf = [&](const std::string& unitName) {
        std::vector<json> out;
        for (const auto& [name, payload] : e.events)
            if (name == kEventMserverStarted && payload.at("name") == unitName) out.push_back(payload);
        return out;
    };
    struct Case {
        const char* name;
        core::Clock::duration startLimit;
        json told;
    };
    // One row per end of the wait. Alfa opens its port well within 10 s. Gama's process ends
    // early, so its message differs although the limit is the same. Pomalá needs 1500 ms but gets
    // 200 ms. The message key is missing for Alfa because it is written just when running is
    // false.
    const Case cases[] = {
        {"Alfa", 10s, {{"name", "Alfa"}, {"running", true}}},
        {"Gama", 10s,
         {{"name", "Gama"}, {"running", false}, {"message", "mServer „Gama\" skončil dřív, než začal odpovídat."}}},
        {"Pomalá", 200ms,
         {{"name", "Pomalá"}, {"running", false}, {"message", "mServer „Pomalá\" po spuštění neodpovídá."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& mservers = ServiceInternals::mservers(*e.service);
        // Must come before the start: awaitStarted copies the limits once when it begins, and it
        // begins on another thread.
        mservers.setWaits({c.startLimit, mservers.waits().probeInterval});
        ASSERT_TRUE(e.service->startMserver(c.name));
        ASSERT_TRUE(e.waitFor([&] { return !toldOf(c.name).empty(); }));
        std::lock_guard lk(e.mu);
        // Comparing with a vector of one also shows that a start is reported once and not on each
        // probe.
        EXPECT_EQ(toldOf(c.name), std::vector<json>{c.told});
        EXPECT_EQ(answeredWhenTold[c.name], c.told.at("running").get<bool>());
    }
    // The slow one comes up after all; it is stopped at the end like the others.
    EXPECT_TRUE(testutil::eventually([&] { return mserver::portOpen(ctx30(), slow); }, 20s));
}

// The given port is closed while the unit runs on another, so the first probe fails and the answer
// has to come from POHODA's listing. The spaces in " 111 " are ignored in that search.
TEST(DiscoverMserver, RunningInstancePortWithoutStart) {
    int running = freePort(), configured = freePort();
    Env e({{"instances", {unit("Alfa", "111", running, true)}}}, json::object());
    auto [port, sig] = ServiceInternals::mservers(*e.service).discover(ctx30(), " 111 ", configured);
    EXPECT_EQ(port, running);
    EXPECT_FALSE(sig);
    EXPECT_TRUE(e.takeNotices().empty());

    // ensureRunning starts nothing either: the running unit cannot open the given port,
    // so it tells where the unit listens instead of waiting for the port.
    auto& mservers = ServiceInternals::mservers(*e.service);
    // A long start limit makes a mistaken wait show: with it, just a path that does not wait at
    // all returns promptly.
    mservers.setWaits({10min, mservers.waits().probeInterval});
    auto [listens, started] = ServiceInternals::mservers(*e.service).ensureRunning(ctx30(), "111", configured);
    EXPECT_EQ(listens, running);
    EXPECT_FALSE(started);
    EXPECT_TRUE(e.takeNotices().empty());
    // Checked over both calls above, so neither discover nor ensureRunning may have asked for a
    // start.
    EXPECT_THAT(e.pohodaCalls(), testing::Not(testing::Contains(testing::HasSubstr("/http start"))));
}

// With port 0 there is nothing to probe first. discover finds the stopped unit, starts it and
// waits on the port from the listing, which it then returns.
TEST(DiscoverMserver, StartsAStoppedInstanceAndFindsItsPort) {
    int port = freePort();
    Env e({{"instances", {unit("Beta", "222", port, false)}}}, json::object());
    auto [got, sig] = ServiceInternals::mservers(*e.service).discover(ctx30(), "222", 0);
    e.started.push_back(port);
    EXPECT_EQ(got, port);
    ASSERT_TRUE(sig);
    // The signal fires when the process ends, so an unfired one means the started mServer is still
    // running.
    EXPECT_FALSE(sig->fired());
    EXPECT_TRUE(mserver::portOpen(ctx30(), port));
    // Exactly one notice, the one from start; the outcome of the wait goes out as
    // "mserver:started" and is not a notice.
    EXPECT_EQ(e.takeNotices(), std::vector<std::string>{"info: Spouštím mServer „Beta\"…"});
    // Once it runs, nothing is started again.
    auto again = ServiceInternals::mservers(*e.service).discover(ctx30(), "222", 0);
    EXPECT_EQ(again.first, port);
    EXPECT_FALSE(again.second);
}

TEST(DiscoverMserver, ProcessThatExitsAtOnceEndsTheWait) {
    // The unit's port is taken, so the started mServer cannot listen and its process ends.
    BlockedPort blocked;
    Env e({{"instances", {unit("Gama", "333", blocked.port, false)}}}, json::object());
    // Both the limit and the probe interval are ten minutes, so nothing but the exit signal can
    // end the wait in time. This fails if the pause between probes stops listening for the exit.
    ServiceInternals::mservers(*e.service).setWaits({10min, 10min});
    auto [got, sig] = ServiceInternals::mservers(*e.service).discover(ctx30(), "333", 4321);
    // No port answered, so discover hands back the one it was given. The signal still comes with
    // it, because a process was started even though it has ended.
    EXPECT_EQ(got, 4321);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(sig->fired());
    // The unit is still listed as stopped, so this call starts it a second time and its wait is
    // cut short in the same way.
    auto ensured = ServiceInternals::mservers(*e.service).ensureRunning(ctx30(), "333", 0).second;
    ASSERT_TRUE(ensured);
    EXPECT_TRUE(ensured->fired());
}

// The paths through ensureRunning that start nothing: unknown unit, unit already running, given
// port already answering, and no Pohoda.exe.
TEST(EnsureMserverRunning, NothingToDo) {
    int port = freePort();
    Env e({{"instances", {unit("Alfa", "111", port, true)}}}, json::object());
    using Ensured = std::pair<int64_t, std::optional<core::Signal>>;
    auto listens = [](const Ensured& r) { return r.first; };
    auto started = [](const Ensured& r) { return r.second.has_value(); };
    auto none = ServiceInternals::mservers(*e.service).ensureRunning(ctx30(), "999", 0);  // no such unit
    EXPECT_EQ(listens(none), 0);
    EXPECT_FALSE(started(none));
    auto runs = ServiceInternals::mservers(*e.service).ensureRunning(ctx30(), "111", 0);  // runs, no port asked
    EXPECT_EQ(listens(runs), port);
    EXPECT_FALSE(started(runs));
    // The given port answers, so this returns before POHODA is even located.
    EXPECT_FALSE(started(ServiceInternals::mservers(*e.service).ensureRunning(ctx30(), "111", port)));
    fs::remove(e.exe);
    // Uses the neighbouring port because the unit's own still answers and would be returned at
    // once. A silent port leads on to locate, which fails now, and 0 says that the place is
    // unknown.
    auto gone = ServiceInternals::mservers(*e.service).ensureRunning(ctx30(), "111", port + 1);
    EXPECT_EQ(listens(gone), 0);
    EXPECT_FALSE(started(gone));
    EXPECT_TRUE(e.takeNotices().empty());
}

// The service's data, shared by the tests below. Tunnel 10 belongs to Alfa and takes the port
// given. Beta has two tunnels, 20 and 21, with different IČOs. Company 3 has no tunnel, and tunnel
// 90 points to a company that is not listed. Tunnels name their company by its API path.
json restFixture(int port) {
    return {{"tokens", {"tok"}},
            {"companies",
             {{{"id", 1}, {"name", "Alfa"}, {"number", "111"}},
              {{"id", 2}, {"name", "Beta"}, {"number", "222"}},
              {{"id", 3}, {"name", "Bez tunelu"}, {"number", "333"}}}},
            {"tunnels",
             {{{"id", 10}, {"username", "admin"}, {"pass", "heslo"}, {"ico", "111"}, {"mserverLocalPort", port},
               {"company", "/api/v1/companies/1"}},
              {{"id", 20}, {"username", "admin"}, {"pass", ""}, {"ico", "999"}, {"mserverLocalPort", nullptr},
               {"company", "/api/v1/companies/2"}},
              {{"id", 21}, {"username", "admin"}, {"pass", ""}, {"ico", "222"}, {"mserverLocalPort", 1},
               {"company", "/api/v1/companies/2"}},
              {{"id", 90}, {"ico", "111"}, {"company", "/api/v1/companies/77"}}}}};
}

TEST(TestConnection, FormValuesAndStoredCredentials) {
    int port = freePort();
    // The unit is listed as stopped, so the first connection test also has to start its mServer;
    // the later ones find it running.
    Env e({{"instances", {unit("Alfa", "111", port, false)}}}, restFixture(port));
    // Empty password: the password (and the port, as the form has 0) come from the service.
    auto r = e.service->testConnection(TunnelSettings{10, "admin", "", "111", 0});
    e.started.push_back(port);
    EXPECT_EQ(r.outcome, mserver::Outcome::Ok) << r.message << " " << r.detail;
    // Counting the requests shows where the password came from: one fetch here, and still one
    // after the typed password below.
    EXPECT_EQ(e.requestsTo("/api/v1/pohoda-tunnels/10/credentials"), 1u);

    // A typed password never asks the service.
    r = e.service->testConnection(TunnelSettings{10, "admin", "spatne", "111", port});
    EXPECT_EQ(r.outcome, mserver::Outcome::BadCredentials);
    EXPECT_EQ(e.requestsTo("/api/v1/pohoda-tunnels/10/credentials"), 1u);

    // The typed IČO stays.
    r = e.service->testConnection(TunnelSettings{10, "", "", "222", port});
    EXPECT_EQ(r.outcome, mserver::Outcome::IcoMismatch);

    // An unknown tunnel keeps the form as it is: no port, no traffic.
    r = e.service->testConnection(TunnelSettings{555, "admin", "", "111", 0});
    EXPECT_EQ(r.message, "Není zadaný port mServeru.");

    // A port where nothing listens is refused at once, naming where the unit's mServer
    // listens; the running mServer is not started again.
    int closed = freePort();
    // Drops the notice of the start above, so that the empty list at the end proves there was no
    // second one.
    e.takeNotices();
    r = e.service->testConnection(TunnelSettings{10, "admin", "heslo", "111", closed});
    EXPECT_EQ(r.outcome, mserver::Outcome::PortClosed);
    EXPECT_EQ(r.message, fmt::format("mServer na portu {} neodpovídá. Zkontrolujte, že je Pohoda mServer spuštěný a "
                                     "poslouchá na tomto portu. mServer firmy s IČO 111 poslouchá na portu {}.",
                                     closed, port));
    EXPECT_TRUE(e.takeNotices().empty());
}

TEST(TunnelByID, CacheThenFreshList) {
    Env e({{"instances", json::array()}}, restFixture(5336));
    // Two levels to check: the outer result says whether the service could be asked, the inner one
    // whether the tunnel exists.
    auto found = ServiceInternals::catalogue(*e.service).byId(ctx30(), 21);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->ico, "222");
    // Here 404 is just an id that no tunnel has. Not finding it is a success with nothing inside,
    // not an error.
    auto missing = ServiceInternals::catalogue(*e.service).byId(ctx30(), 404);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(ReconcileCompanies, AgainstTheServiceAndPohoda) {
    int port = freePort();
    // Alfa runs on the very port that tunnel 10 stores, so company 1 yields nothing. Beta is
    // stopped and listens on 5400, while tunnel 21 stores port 1, which gives both proposals
    // expected below.
    Env e({{"instances", {unit("Alfa", "111", port, true), unit("Beta", "222", 5400, false)}}}, restFixture(port));
    auto props = e.service->reconcileCompanies();
    ASSERT_TRUE(props) << props.error().text();
    std::vector<std::string> got;
    for (const auto& p : *props) got.push_back(std::to_string(p.tunnelId) + " " + p.kind);
    // Company 2 has two tunnels: only the later one counts; tunnel 90's company is unknown.
    EXPECT_EQ(got, (std::vector<std::string>{"21 port_mismatch", "21 mserver_stopped"}));

    // Applying the port fix sends just the changed field, so the tunnel's other values in the
    // service are not touched.
    ASSERT_TRUE(e.service->applyReconcileProposal((*props)[0]));
    auto reqs = e.standin.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "PATCH");
    EXPECT_EQ(reqs.back().path, "/api/v1/pohoda-tunnels/21");
    EXPECT_EQ(json::parse(reqs.back().body), json::parse(R"({"mserverLocalPort":5400})"));

    // A port of 0 counts as no value and is left out, which makes the request body an empty
    // object.
    ReconcileProposal p = (*props)[0];
    p.proposedPort = 0;
    ASSERT_TRUE(e.service->applyReconcileProposal(p));
    EXPECT_EQ(json::parse(e.standin.requests().back().body), json::object());

    // An empty IČO, unlike port 0, is sent as it stands.
    p.kind = "ico_mismatch";
    p.proposedIco = "";
    ASSERT_TRUE(e.service->applyReconcileProposal(p));
    EXPECT_EQ(json::parse(e.standin.requests().back().body), json::parse(R"({"ico":""})"));

    // Remembers the number of requests; the check at the end shows that both refusals happen
    // before anything is sent.
    size_t before = e.standin.requests().size();
    p.kind = "mserver_stopped";
    auto r = e.service->applyReconcileProposal(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "neznámý typ opravy: mserver_stopped");
    // The kind is one that can be applied, so the refusal here comes from fixable alone.
    p.fixable = false;
    p.kind = "port_mismatch";
    r = e.service->applyReconcileProposal(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "tento návrh nelze automaticky opravit");
    EXPECT_EQ(e.standin.requests().size(), before);
}

TEST(ReconcileCompanies, ListingFailureIsTheError) {
    Env e({{"listing", "fail"}}, restFixture(1));
    auto props = e.service->reconcileCompanies();
    ASSERT_FALSE(props);
    EXPECT_TRUE(props.error().text().starts_with("Pohoda.exe /http list:xml selhalo:")) << props.error().text();
    // POHODA is listed before the service is asked for companies, so a failed listing costs no
    // request.
    EXPECT_EQ(e.requestsTo("/api/v1/companies"), 0u);
}

}  // namespace
}  // namespace saldex::app
