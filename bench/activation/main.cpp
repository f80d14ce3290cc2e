// bench_activation: from the activateTunnel call to the first answer through the tunnel, with
// the mServer already running, the service stand-in and its frp server (TLS + tcpMux) on
// loopback; with credentials (the full data-pack test) and without (the port probe).
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/service.h"
#include "app/testing_internals.h"
#include "secrets/memory_store.h"
#include "standin/frp_server.h"
#include "standin/mserver_standin.h"
#include "standin/service_standin.h"
#include "testutil/temp_dir.h"

using namespace saldex;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 20;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's samples keep their order. v must not be empty. With an even count
// the two middle values are averaged: for 20 runs those at sorted positions 9 and 10.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Phases {
    std::vector<double> activate, registered, answered, total;
};

}  // namespace

int main() {
    testutil::TempDir tmp;
    standin::FrpServer frp(standin::tlsServerOptions("bench"));
    if (frp.start(0) < 0) return 1;
    standin::MserverStandin mserver(json{{"ico", "111"}, {"user", "admin"}, {"password", "heslo"}});
    int port = mserver.start(0);
    if (port < 0) return 1;
    // Captures port by reference, so the mServer has to be listening before this is called.
    auto tunnel = [&](int id, const std::string& pass) {
        return json{{"id", id},     {"username", "admin"},       {"pass", pass},
                    {"ico", "111"}, {"mserverLocalPort", port}, {"company", "/api/v1/companies/1"}};
    };
    standin::ServiceStandin service(json{
        {"rest",
         {{"tokens", {"tok"}},
          {"companies", {{{"id", 1}, {"name", "Alfa"}, {"number", "111"}}}},
          {"tunnels", {tunnel(1, "heslo"), tunnel(2, "")}},
          {"frp", {{"serverPort", frp.port()}, {"token", "bench"}}}}}});
    if (service.start(0) < 0) return 1;
    auto client = api::Client::create(service.url() + "/api/v1",
                                   [](const core::Context&) -> core::Result<std::string> { return std::string("tok"); });
    tunnel::Manager::Options to;
    to.configRoot = tmp / "config";
    // State file and config root lie in tmp, which is declared first and therefore destroyed last.
    auto svc = app::Service::create(std::make_shared<config::Config>(),
                                 app::Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json", client, to});
    const std::string pack = "<dat:dataPack ico=\"111\"/>";
    const httplib::Headers auth{{"STW-Authorization", standin::basicAuth("admin", "heslo")}};

    fmt::print("activation to the first answer through the tunnel, median of {} runs (ms)\n", kRuns);
    fmt::print("{:<34} {:>10} {:>12} {:>10} {:>8}\n", "", "activate", "registered", "answered", "total");
    for (auto [id, label] : {std::pair{1, "with credentials (data-pack test)"}, std::pair{2, "without (port probe)"}}) {
        Phases p;
        // One extra pass: 21 runs are made and 20 are kept.
        for (int run = 0; run < kRuns + 1; ++run) {
            auto t0 = Clock::now();
            auto r = svc->activateTunnel(id);
            auto t1 = Clock::now();
            if (!r || !r->success) {
                fmt::print(stderr, "activation failed: {}\n", r ? r->message : r.error().text());
                return 1;
            }
            // Tunnel 1 is waited for as pohoda-1; the value returned is the port the request below
            // connects to.
            int remote = frp.waitProxy(fmt::format("pohoda-{}", id), std::chrono::seconds(10));
            auto t2 = Clock::now();
            // A new client per run, so the answered span includes opening the connection.
            httplib::Client through("127.0.0.1", remote);
            auto res = through.Post("/xml", auth, pack, "text/xml");
            auto t3 = Clock::now();
            if (!res || res->status != 200) {
                fmt::print(stderr, "no answer through the tunnel\n");
                return 1;
            }
            // Comes after t3, so tearing down is not part of a measured span.
            svc->deactivateTunnel(id);
            // The next run must not find this run's proxy still registered.
            for (auto until = Clock::now() + std::chrono::seconds(10); frp.activeSessions() > 0 && Clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (run == 0) continue;  // the first run warms the caches (tunnel list, company names)
            p.activate.push_back(ms(t1 - t0));
            p.registered.push_back(ms(t2 - t1));
            p.answered.push_back(ms(t3 - t2));
            p.total.push_back(ms(t3 - t0));
        }
        // Medians are taken column by column, so the first three need not add up to the total.
        fmt::print("{:<34} {:>10.1f} {:>12.1f} {:>10.1f} {:>8.1f}\n", label, median(p.activate), median(p.registered),
                   median(p.answered), median(p.total));
    }
    // The steps of the call one by one, to see where its time goes.
    auto ctx = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(60));
    // The order matters: the tunnel list step fills held, the credentials step turns held into
    // params, and the data-pack test uses params. The lambdas capture these locals by reference.
    std::vector<std::pair<const char*, std::function<void()>>> steps;
    auto& catalogue = app::ServiceInternals::catalogue(*svc);
    auto& state = app::ServiceInternals::state(*svc);
    api::PohodaTunnel held;
    mserver::Params params;
    steps.emplace_back("tunnel list (fresh)", [&] {
        // Drops the cached list, so that byId has to fetch it again in each run.
        catalogue.invalidate();
        held = **catalogue.byId(ctx, 1);
    });
    steps.emplace_back("credentials", [&] { params = catalogue.usableCredentials(ctx, held).value_or(mserver::Params{}); });
    // Only the time counts here; the tests check the answers.
    steps.emplace_back("data-pack test", [&] { (void)mserver::test(ctx, params); });
    steps.emplace_back("port probe", [&] { (void)mserver::portOpen(ctx, port); });
    steps.emplace_back("frpc-config", [&] { (void)client->frpcConfig(ctx, 1); });
    // Adding and removing are timed as a pair, so id 99, which is no tunnel of the service, does
    // not pile up between runs.
    steps.emplace_back("state file: add + remove", [&] {
        state.addActiveTunnel(99);
        state.removeActiveTunnel(99);
    });
    fmt::print("\nsteps of the call, median of {} runs (ms)\n", kRuns);
    for (auto& [name, step] : steps) {
        std::vector<double> took;
        for (int run = 0; run < kRuns; ++run) {
            auto t0 = Clock::now();
            step();
            took.push_back(ms(Clock::now() - t0));
        }
        fmt::print("{:<34} {:>10.2f}\n", name, median(took));
    }
    fmt::print("activate: the call (tunnel list, credentials, the check, frpc-config, client start);\n"
               "registered: until the frp server holds the proxy (login, TLS, yamux, NewProxy);\n"
               "answered: the first data pack through the service's end of the tunnel.\n");
    svc->shutdown();
    return 0;
}
