#include "bridge/operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <algorithm>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/arguments.h"
#include "bridge/json_lines.h"
#include "secrets/memory_store.h"
#include "standin/pohoda_standin.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"
#include "testutil/threads.h"
#include "testutil/waitable_count.h"

namespace saldex::bridge {
namespace {

class Bridge : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
    std::shared_ptr<app::Service> svc =
        app::Service::create(std::make_shared<config::Config>(), app::Service::Deps{store, tmp / "state.json"});
    Operations ops{svc};
};

TEST_F(Bridge, CallsByNameWithJsonArguments) {
    auto r = ops.call("isAuthenticated", json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, false);
    ASSERT_TRUE(store->set("refresh_token", "rt"));
    EXPECT_EQ(*ops.call("isAuthenticated", json::array()), true);
}

TEST_F(Bridge, ErrorsAreTextsForTheUser) {
    struct Case {
        std::string name;
        json args;
        std::string want;
    };
    const Case cases[] = {
        {"noSuchThing", json::array(), "neznámá operace „noSuchThing\""},
        {"isAuthenticated", json::array({1}), "operace „isAuthenticated\" očekává argumentů: 0, dostala: 1"},
        {"activateTunnel", json::array(), "operace „activateTunnel\" očekává argumentů: 1, dostala: 0"},
        {"activateTunnel", json::object(), "operace „activateTunnel\" očekává argumentů: 1, dostala: 1"},
        {"activateTunnelWithPort", json::array({1, 70000}), "Port 70000 není platný: zadejte číslo od 1 do 65535."},
    };
    for (const auto& c : cases) {
        auto r = ops.call(c.name, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.want);
    }
}

// A wrong argument is named by operation, position and the shape expected, in our words:
// never a library's exception text, never a silent default.
TEST_F(Bridge, WrongArgumentsAreNamed) {
    struct Case {
        std::string name;
        json args;
        std::string want;
    };
    const std::string settings =
        "objekt {\"tunnelId\": celé číslo, \"username\": text, \"pass\": text, \"ico\": text, "
        "\"mserverLocalPort\": celé číslo}";
    const Case cases[] = {
        {"activateTunnel", json::array({"abc"}), "operace „activateTunnel\", argument 1: má být celé číslo, je text"},
        {"activateTunnel", json::array({1.5}), "operace „activateTunnel\", argument 1: má být celé číslo, je desetinné číslo"},
        {"activateTunnel", json::parse("[18446744073709551615]"),
         "operace „activateTunnel\", argument 1: je celé číslo mimo rozsah"},
        {"loginWithPassword", json::array({"u", nullptr}),
         "operace „loginWithPassword\", argument 2: má být text, je null"},
        {"testConnection", json::array({4444}), "operace „testConnection\", argument 1: má být " + settings + ", je celé číslo"},
        {"testConnection", json::array({{{"port", 4444}}}),
         "operace „testConnection\", argument 1: obsahuje neznámou položku „port\"; známé jsou: " + settings},
        {"saveTunnelSettings", json::array({{{"tunnelId", "7"}}}),
         "operace „saveTunnelSettings\", argument 1: položka „tunnelId\" má být celé číslo, je text"},
        {"applyReconcileProposal", json::array({{{"fixable", 1}}}),
         "operace „applyReconcileProposal\", argument 1: položka „fixable\" má být pravdivostní hodnota, je celé číslo"},
        {"setAutostart", json::array({"true"}), "operace „setAutostart\", argument 1: má být pravdivostní hodnota, je text"},
        {"setAutostart", json::array({1}),
         "operace „setAutostart\", argument 1: má být pravdivostní hodnota, je celé číslo"},
    };
    for (const auto& c : cases) {
        auto r = ops.call(c.name, c.args);
        ASSERT_FALSE(r) << c.name << " " << c.args;
        EXPECT_EQ(r.error().text(), c.want);
    }
}

TEST(Arguments, ObjectsReadBackWhatTheServiceWrites) {
    app::TunnelSettings s{7, "u", "p", "123", 4444};
    auto settings = Argument<app::TunnelSettings>::read(json(s));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(json(*settings), json(s));

    app::ReconcileProposal p{4, "Firma", 9, "port_mismatch", "fix", "t", "d", true, "Alfa", 5336, "", 0, ""};
    auto proposal = Argument<app::ReconcileProposal>::read(json(p));
    ASSERT_TRUE(proposal) << proposal.error().text();
    EXPECT_EQ(*proposal, p);

    // Missing keys and nulls keep the defaults: the UI leaves out what it does not change.
    auto partial = Argument<app::TunnelSettings>::read(json{{"tunnelId", 7}, {"pass", nullptr}});
    ASSERT_TRUE(partial);
    EXPECT_EQ(json(*partial), json(app::TunnelSettings{7, "", "", "", 0}));
}

TEST_F(Bridge, SignaturesNameEveryArgument) {
    auto sigs = ops.signatures();
    ASSERT_EQ(sigs.size(), ops.names().size());
    EXPECT_NE(std::find(sigs.begin(), sigs.end(), "loginWithPassword <username: text> <password: text>"), sigs.end());
    EXPECT_NE(std::find(sigs.begin(), sigs.end(), "isAuthenticated"), sigs.end());
}

TEST_F(Bridge, EveryRegisteredNameIsLowerCamel) {
    auto names = ops.names();
    ASSERT_FALSE(names.empty());
    for (const auto& n : names) {
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(n[0]))) << n;
        EXPECT_EQ(n.find_first_of("_- "), std::string::npos) << n;
    }
}

std::vector<json> lines(const std::string& text) {
    std::vector<json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
}

TEST_F(Bridge, JsonLinesAnswerEachCallWithItsId) {
    std::ostringstream out;
    {
        JsonLinesFront front(ops, out);
        const std::string input =
            "{\"id\":1,\"method\":\"isAuthenticated\",\"args\":[]}\n"
            "\n"
            "{\"id\":\"b\",\"method\":\"activateTunnelWithPort\",\"args\":[3,-1]}\n"
            "{\"id\":3,\"method\":\"isAuthenticated\"}\n"
            "garbage\n"
            "{\"id\":5}";
        // Input arrives in pieces that split lines; the last line has no newline.
        for (size_t i = 0; i < input.size(); i += 7) front.feed(std::string_view(input).substr(i, 7));
        front.endOfInput();
        front.emit("tunnel:state", {{"tunnelId", 3}, {"status", "error"}});
        front.waitIdle();
    }
    std::map<std::string, json> byId;
    std::vector<json> events;
    for (const auto& l : lines(out.str())) {
        if (l.contains("event")) events.push_back(l);
        else byId[l["id"].dump()] = l;
    }
    ASSERT_EQ(byId.size(), 5u) << out.str();
    EXPECT_EQ(byId["1"], json({{"id", 1}, {"result", false}}));
    EXPECT_EQ(byId["\"b\""]["error"], "Port -1 není platný: zadejte číslo od 1 do 65535.");
    EXPECT_EQ(byId["3"]["result"], false);
    EXPECT_TRUE(byId["null"].contains("error"));
    EXPECT_TRUE(byId["5"].contains("error"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), "{\"event\":\"tunnel:state\",\"payload\":{\"status\":\"error\",\"tunnelId\":3}}");
}

// One hostile line must not end the agent: refused with id null, and the next line is served.
TEST_F(Bridge, JsonLinesRefuseDeepAndOddRequests) {
    const size_t deep = 100000;
    std::ostringstream out;
    {
        JsonLinesFront front(ops, out);
        front.handleLine("{\"id\":" + std::string(deep, '[') + std::string(deep, ']') + "}");
        front.handleLine(R"({"id":{"a":1},"method":"isAuthenticated"})");
        front.handleLine(R"({"id":[1],"method":"isAuthenticated"})");
        front.handleLine(R"({"id":7,"method":"isAuthenticated","args":[]})");
        front.waitIdle();
    }
    auto got = lines(out.str());
    ASSERT_EQ(got.size(), 4u) << out.str();
    EXPECT_EQ(got[0], json({{"id", nullptr}, {"error", "neplatný požadavek: JSON je vnořený hlouběji než 32 úrovní"}}));
    EXPECT_EQ(got[1], json({{"id", nullptr}, {"error", "neplatný požadavek: „id\" musí být číslo nebo text"}}));
    EXPECT_EQ(got[2], got[1]);
    EXPECT_EQ(got[3], json({{"id", 7}, {"result", false}}));
}

// A line longer than a request may be (one of 60 MB once took 1.9 GB) is answered with one
// error line and dropped up to its newline, also as the last line without one; a line of
// exactly the limit is still served, and so are the lines after a dropped one.
TEST_F(Bridge, JsonLinesRefuseOverlongLinesAndReadOn) {
    constexpr size_t kMax = JsonLinesFront::kMaxLine;
    auto padded = [](const std::string& call, size_t size) { return call + std::string(size - call.size(), ' '); };
    const std::string input = R"({"id":1,"method":"isAuthenticated","args":[]})" "\n" +
                              padded(R"({"id":2,"method":"isAuthenticated","args":[]})", kMax) + "\n" +
                              padded(R"({"id":3,"method":"isAuthenticated","args":[]})", kMax + 1) + "\n" +
                              std::string(3 * kMax, 'x') + "\n" +
                              R"({"id":4,"method":"isAuthenticated","args":[]})" "\n" + std::string(2 * kMax, 'y');
    std::ostringstream out;
    {
        JsonLinesFront front(ops, out);
        for (size_t i = 0; i < input.size(); i += 65536) front.feed(std::string_view(input).substr(i, 65536));
        front.endOfInput();
        front.waitIdle();
    }
    const json refused = {{"id", nullptr}, {"error", "Požadavek je příliš velký (nejvýš 1048576 bajtů)."}};
    std::vector<json> answered, errors;
    for (const auto& l : lines(out.str())) (l["id"].is_null() ? errors : answered).push_back(l);
    EXPECT_EQ(errors, std::vector<json>(3, refused));
    std::sort(answered.begin(), answered.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(answered, (std::vector<json>{{{"id", 1}, {"result", false}},
                                           {{"id", 2}, {"result", false}},
                                           {{"id", 4}, {"result", false}}}));
}

TEST_F(Bridge, JsonLinesKeepKeyOrderAndWholeLinesUnderConcurrency) {
    std::ostringstream out;
    constexpr int kCalls = 200;
    {
        JsonLinesFront front(ops, out);
        std::thread emitter([&] {
            for (int i = 0; i < kCalls; ++i) front.emit("notice", {{"kind", "info"}, {"message", std::to_string(i)}});
        });
        for (int i = 0; i < kCalls; ++i) {
            front.handleLine("{\"id\":" + std::to_string(i) + ",\"method\":\"isAuthenticated\",\"args\":[]}");
        }
        emitter.join();
        front.waitIdle();
    }
    int results = 0, events = 0;
    std::istringstream in(out.str());
    std::string line;
    while (std::getline(in, line)) {
        json l = json::parse(line);  // a torn line would not parse
        if (l.contains("event")) {
            ++events;
            EXPECT_EQ(line.rfind("{\"event\":\"notice\",\"payload\":", 0), 0u);
        } else {
            ++results;
            EXPECT_EQ(line.rfind("{\"id\":", 0), 0u);
        }
    }
    EXPECT_EQ(results, kCalls);
    EXPECT_EQ(events, kCalls);
}

// Calls that hang (a POHODA listing that never ends) fill every worker and queue up; a
// quick call is still answered at once, a switch-off and the settings are answered on their
// own lane, and shutdown() ends them all, answered, and leaves no thread of its own behind.
TEST(BridgeUnderLoad, SlowCallsStarveNothingAndShutdownEndsThem) {
    testutil::TempDir tmp;
    testutil::ScopedEnv env;
    env.set("AppData", (tmp / "appdata").string());
    auto exe = standin::installPohodaStandin(SALDEX_POHODA_STANDIN, tmp / "POHODA", json{{"listing", "hang"}});
    auto cfg = std::make_shared<config::Config>();
    cfg->pohodaExe = exe.string();
    const size_t before = testutil::threadCount();
    std::ostringstream out;
    {
        auto svc = app::Service::create(
            cfg, app::Service::Deps{std::make_shared<secrets::MemoryStore>(), tmp / "state.json"});
        Operations ops(svc);
        JsonLinesFront front(ops, out);
        constexpr int kSlow = 20;
        for (int i = 0; i < kSlow; ++i) {
            front.handleLine(R"({"id":)" + std::to_string(i) + R"(,"method":"detectPohoda","args":[]})");
        }
        front.handleLine(R"({"id":"quick","method":"isAuthenticated","args":[]})");
        EXPECT_EQ(lines(out.str()), std::vector<json>{json({{"id", "quick"}, {"result", false}})})
            << "the quick call is answered while every slow one still waits";

        testutil::WaitableCount localAnswers;
        std::mutex mu;
        std::vector<std::string> localErrors;
        for (auto [name, args] : {std::pair{"deactivateTunnel", json::array({7})}, {"getSettings", json::array()},
                                  {"setAutostart", json::array({false})}}) {
            ops.dispatch(name, args, [&, name](core::Result<json> r) {
                if (!r) {
                    std::lock_guard lk(mu);
                    localErrors.push_back(std::string(name) + ": " + r.error().text());
                }
                localAnswers.add();
            });
        }
        EXPECT_TRUE(localAnswers.waitFor(3, std::chrono::seconds(10)))
            << "local calls are answered while every network worker hangs and more wait";
        {
            std::lock_guard lk(mu);
            EXPECT_THAT(localErrors, testing::IsEmpty());
        }

        auto started = std::chrono::steady_clock::now();
        svc->shutdown();
        front.waitIdle();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        auto answers = lines(out.str());
        EXPECT_EQ(answers.size(), static_cast<size_t>(kSlow + 1));
        for (const auto& a : answers) {
            if (a["id"] == "quick") continue;
            // Running ones report the ended listing, queued ones that they were not taken.
            EXPECT_TRUE(a.contains("error") || (a.contains("result") && a["result"].contains("error"))) << a;
        }
        front.handleLine(R"({"id":"late","method":"detectPohoda","args":[]})");
        EXPECT_THAT(out.str(), testing::HasSubstr(R"({"id":"late","error":"Agent teď další požadavek nepřijme)"));
    }
    EXPECT_EQ(testutil::threadCount(), before);
}

}  // namespace
}  // namespace saldex::bridge
