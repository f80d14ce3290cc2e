#include "bridge/operations.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "bridge/json_lines.h"
#include "secrets/memory_store.h"
#include "testutil/temp_dir.h"

namespace saldex::bridge {
namespace {

class Bridge : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
    std::shared_ptr<app::Service> svc =
        app::Service::New(std::make_shared<config::Config>(), app::Service::Deps{store, tmp / "state.json"});
    Operations ops{svc};
};

TEST_F(Bridge, CallsByNameWithJsonArguments) {
    auto r = ops.call("isAuthenticated", json::array());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, false);
    store->Set("refresh_token", "rt");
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
        {"activateTunnel", json::array({1}), "Aktivace tunelu zatím není v této verzi agenta k dispozici."},
    };
    for (const auto& c : cases) {
        auto r = ops.call(c.name, c.args);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.want);
    }
    auto wrongType = ops.call("activateTunnel", json::array({"abc"}));
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().text().rfind("neplatné argumenty operace „activateTunnel\": ", 0), 0u);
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
        std::istringstream in(
            "{\"id\":1,\"method\":\"isAuthenticated\",\"args\":[]}\n"
            "\n"
            "{\"id\":\"b\",\"method\":\"activateTunnel\",\"args\":[3]}\n"
            "{\"id\":3,\"method\":\"isAuthenticated\"}\n"
            "garbage\n"
            "{\"id\":5}\n");
        front.serve(in);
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
    EXPECT_EQ(byId["\"b\""]["error"], "Aktivace tunelu zatím není v této verzi agenta k dispozici.");
    EXPECT_EQ(byId["3"]["result"], false);
    EXPECT_TRUE(byId["null"].contains("error"));
    EXPECT_TRUE(byId["5"].contains("error"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), "{\"event\":\"tunnel:state\",\"payload\":{\"status\":\"error\",\"tunnelId\":3}}");
}

TEST_F(Bridge, JsonLinesKeepKeyOrderAndWholeLinesUnderConcurrency) {
    std::ostringstream out;
    constexpr int kCalls = 200;
    {
        JsonLinesFront front(ops, out, 8);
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

}  // namespace
}  // namespace saldex::bridge
