#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "diag/diag.h"
#include "standin/test_certs.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/server_thread.h"
#include "testutil/temp_dir.h"

namespace saldex::diag {
namespace {

using namespace std::chrono_literals;
using core::Context;

Step sleeper(std::string id, std::chrono::milliseconds d, std::atomic<int>& now, std::atomic<int>& most,
             std::vector<std::string> needs = {}) {
    return Step{id, "G", "T " + id, std::move(needs), 5s, [d, &now, &most](const Context& ctx) {
                    int n = ++now;
                    int seen = most.load();
                    while (n > seen && !most.compare_exchange_weak(seen, n)) {
                    }
                    auto until = core::Clock::now() + d;
                    while (core::Clock::now() < until && !ctx.done()) std::this_thread::sleep_for(5ms);
                    --now;
                    return ok();
                }};
}

TEST(Run, BoundsConcurrencyKeepsPlanOrderAndReportsEveryStepOnce) {
    std::atomic<int> now{0}, most{0};
    std::vector<Step> plan;
    for (int i = 0; i < 10; ++i) plan.push_back(sleeper("s" + std::to_string(i), 60ms, now, most));
    std::mutex mu;
    std::vector<std::string> told;
    RunOptions opt;
    opt.runId = 7;
    opt.onStep = [&](const StepResult& r) {
        std::lock_guard lk(mu);
        told.push_back(r.id);
    };
    auto r = run(Context::background(), plan, opt);
    EXPECT_EQ(most.load(), 4);
    EXPECT_EQ(r.runId, 7);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.steps.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(r.steps[i].id, "s" + std::to_string(i));
        EXPECT_EQ(r.steps[i].status, Status::ok);
        EXPECT_GE(r.steps[i].durationMs, 50);
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told.size(), 10u);
    EXPECT_EQ(std::unique(told.begin(), told.end()), told.end());
}

// A failed or skipped prerequisite skips what builds on it, transitively; a warning does not.
TEST(Run, StepsAfterAFailedPrerequisiteAreSkipped) {
    auto fixed = [](std::string id, Outcome o, std::vector<std::string> needs = {}) {
        return Step{id, "G", id, std::move(needs), 1s, [o](const Context&) { return o; }};
    };
    std::vector<Step> plan = {
        fixed("a", failed("down", "fix a")),
        fixed("b", ok(), {"a"}),
        fixed("c", ok(), {"b"}),
        fixed("w", warning("odd", "look")),
        fixed("d", ok(), {"w"}),
    };
    auto r = run(Context::background(), plan, {});
    EXPECT_FALSE(r.ok);
    std::vector<Status> want = {Status::failed, Status::skipped, Status::skipped, Status::warning, Status::ok};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.steps[i].status, want[i]) << r.steps[i].id;
    EXPECT_EQ(r.steps[0].advice, "fix a");
    EXPECT_EQ(r.steps[1].advice, "");
    EXPECT_FALSE(r.steps[1].detail.empty());

    auto text = formatText(r);
    EXPECT_NE(text.find("[CHYBA] a"), std::string::npos) << text;
    EXPECT_NE(text.find("Co dělat: fix a"), std::string::npos) << text;
    EXPECT_NE(text.find("[POZOR] w"), std::string::npos) << text;
    EXPECT_NE(text.find("[ -- ] b"), std::string::npos) << text;

    nlohmann::json j = r;
    EXPECT_EQ(j["steps"][1]["status"], "skipped");
    EXPECT_EQ(j["ok"], false);
    for (const char* key : {"id", "group", "title", "status", "durationMs", "detail", "advice"})
        EXPECT_TRUE(j["steps"][0].contains(key)) << key;
}

// Steps that would hang end with their own limit, and the run with its deadline: what could
// not start in time fails, saying so.
TEST(Run, LimitsAndTheDeadlineEndHangingSteps) {
    auto hang = [](std::string id, std::chrono::milliseconds limit) {
        return Step{id, "G", id, {}, limit, [](const Context& ctx) {
                        while (!ctx.done()) std::this_thread::sleep_for(5ms);
                        return failed("nic", "zkuste znovu");
                    }};
    };
    std::vector<Step> plan;
    for (int i = 0; i < 6; ++i) plan.push_back(hang("h" + std::to_string(i), 5s));
    plan.push_back(hang("short", 100ms));
    RunOptions opt;
    opt.deadline = 400ms;
    opt.concurrency = 2;
    auto begun = core::Clock::now();
    auto r = run(Context::background(), plan, opt);
    EXPECT_LT(core::Clock::now() - begun, 3s);
    for (const auto& s : r.steps) EXPECT_EQ(s.status, Status::failed) << s.id;
    EXPECT_NE(r.steps[0].detail.find("časový limit"), std::string::npos) << r.steps[0].detail;
    EXPECT_NE(r.steps.back().detail.find("nezbyl čas"), std::string::npos) << r.steps.back().detail;
}

TEST(Probes, NameResolutionAndTcpAnswerInTheUsersWords) {
    auto ctx = Context::withTimeout(Context::background(), 10s);
    auto local = resolve(ctx, "localhost");
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_FALSE(local->empty());
    EXPECT_FALSE(resolve(ctx, "nenalezen.invalid"));

    int closed = testutil::freePort();
    auto refused = connectTcp(ctx, "127.0.0.1", static_cast<uint16_t>(closed));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(std::to_string(closed)), std::string::npos) << refused.error().text();
}

// The certificate must chain to a trusted authority and be issued for the name asked for.
TEST(Probes, TlsHandshakeTellsAForeignNameFromAnUntrustedAuthority) {
    testutil::TempDir dir;
    auto ca = standin::makeCa("Probe CA");
    std::ofstream(dir / "ca.pem") << ca.cert;
    testutil::ScopedEnv env;
    env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
    struct Case {
        const char* name;
        std::vector<std::string> names;
        bool trusted;
        bool ok;
        bool mismatch;
    };
    const Case cases[] = {
        {"valid", {"127.0.0.1"}, true, true, false},
        {"another name", {"sluzba.example"}, true, false, true},
        {"untrusted", {"127.0.0.1"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = standin::makeCa("Other CA");
        auto leaf = standin::makeCertificate(c.names, c.trusted ? &ca : &other);
        std::ofstream(dir / "cert.pem") << leaf.cert;
        std::ofstream(dir / "key.pem") << leaf.key;
        httplib::SSLServer server((dir / "cert.pem").string().c_str(), (dir / "key.pem").string().c_str());
        testutil::ServerThread serving;
        int port = serving.start(server);
        ASSERT_GT(port, 0);
        auto r = tlsHandshake(Context::withTimeout(Context::background(), 10s), "127.0.0.1", static_cast<uint16_t>(port));
        EXPECT_EQ(bool(r), c.ok) << (r ? r->subject : r.error().text());
        if (!r) {
            EXPECT_EQ(isNameMismatch(r.error()), c.mismatch) << r.error().text();
        } else {
            EXPECT_EQ(r->notAfter.size(), 10u);
        }
    }
}

TEST(Text, HttpDatesAndProxyUserInfo) {
    auto d = parseHttpDate("Thu, 17 Dec 2026 17:05:09 GMT");
    ASSERT_TRUE(d);
    EXPECT_EQ(isoUtc(*d), "2026-12-17T17:05:09Z");
    for (const char* bad : {"", "Thu, 17 Dec 2026 17:05:09 UTC", "Thu, 32 Dec 2026 17:05:09 GMT",
                            "Thu, 17 Xyz 2026 17:05:09 GMT", "Thursday, 17-Dec-26 17:05:09 GMT"})
        EXPECT_FALSE(parseHttpDate(bad)) << bad;

    EXPECT_EQ(redactUserInfo("http://jana:Tajne1@proxy.local:3128"), "http://***@proxy.local:3128");
    EXPECT_EQ(redactUserInfo("jana:Tajne1@proxy.local:3128"), "***@proxy.local:3128");
    EXPECT_EQ(redactUserInfo("http://proxy.local:3128/a@b"), "http://proxy.local:3128/a@b");
    EXPECT_EQ(redactUserInfo("proxy.local:3128"), "proxy.local:3128");
}

}  // namespace
}  // namespace saldex::diag
