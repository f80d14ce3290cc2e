// The stand-in's REST side as a client sees it: bearer checks, paging, merge patch.
#include <gtest/gtest.h>

#include "frp/config.h"
#include "standin/service_standin.h"

namespace saldex::standin {
namespace {

json fixture() {
    return {{"rest",
             {{"tokens", {"fixed"}},
              {"pageSize", 2},
              {"companies",
               {{{"id", 1}, {"name", "A"}, {"accountingCore", nullptr}},
                {{"id", 2}, {"name", "B"}, {"accountingCore", {{"tunnel", true}, {"type", "pohoda"}}}},
                {{"id", 3}, {"name", "C"}},
                {{"id", 4}, {"name", "D"}}}},
              {"tunnels", {{{"id", 7}, {"username", "u"}, {"pass", "p"}, {"company", "/api/v1/companies/4"}}}}}}};
}

TEST(RestSide, BearerChecks) {
    ServiceStandin s(fixture());
    ASSERT_GT(s.start(0), 0);
    s.addAccessToken("issued");
    s.addAccessToken("expired", std::chrono::steady_clock::now() - std::chrono::seconds(1));
    httplib::Client c("127.0.0.1", s.port());
    struct Case {
        std::string auth;
        int status;
    };
    for (const auto& k : std::vector<Case>{{"", 401},
                                           {"Bearer ", 401},
                                           {"Bearer nope", 401},
                                           {"Basic Zml4ZWQ=", 401},
                                           {"Bearer expired", 401},
                                           {"Bearer fixed", 200},
                                           {"Bearer issued", 200}}) {
        httplib::Headers h;
        if (!k.auth.empty()) h.emplace("Authorization", k.auth);
        auto res = c.Get("/api/v1/pohoda-tunnels", h);
        ASSERT_TRUE(res) << k.auth;
        EXPECT_EQ(res->status, k.status) << k.auth;
        auto body = json::parse(res->body);
        if (k.status == 401) {
            EXPECT_FALSE(body.value("detail", "").empty());
            EXPECT_EQ(body["hydra:description"], body["detail"]);
            EXPECT_TRUE(body.contains("title"));
        } else {
            EXPECT_EQ(body["totalItems"], 1);
            EXPECT_FALSE(body["member"][0].contains("pass")) << "the password is never served";
        }
    }
    // The client applications need no token.
    EXPECT_EQ(c.Get("/api/v1/client-applications/unknown?version=1")->status, 404);
}

TEST(RestSide, PagingAndTunnelCompaniesFirst) {
    ServiceStandin s(fixture());
    ASSERT_GT(s.start(0), 0);
    httplib::Client c("127.0.0.1", s.port());
    httplib::Headers h{{"Authorization", "Bearer fixed"}};
    auto ids = [&](const std::string& target) {
        auto res = c.Get(target.c_str(), h);
        std::vector<int> out;
        if (!res || res->status != 200) return std::vector<int>{-(res ? res->status : 1)};
        const json body = json::parse(res->body);
        for (const auto& m : body["member"]) out.push_back(m["id"].get<int>());
        return out;
    };
    EXPECT_EQ(ids("/api/v1/companies?page=1"), (std::vector<int>{1, 2}));
    EXPECT_EQ(ids("/api/v1/companies?page=2"), (std::vector<int>{3, 4}));
    EXPECT_EQ(ids("/api/v1/companies?page=3"), (std::vector<int>{}));
    EXPECT_EQ(ids("/api/v1/companies?page=1&priorityConnectionType=pohoda_tunnel"), (std::vector<int>{2, 4}));
    EXPECT_EQ(ids("/api/v1/companies?page=2&priorityConnectionType=pohoda_tunnel"), (std::vector<int>{1, 3}));
    EXPECT_EQ(ids("/api/v1/companies?page=0"), (std::vector<int>{-400}));
    EXPECT_EQ(ids("/api/v1/companies?page=x"), (std::vector<int>{-400}));
}

TEST(RestSide, MergePatch) {
    ServiceStandin s(fixture());
    ASSERT_GT(s.start(0), 0);
    httplib::Client c("127.0.0.1", s.port());
    httplib::Headers h{{"Authorization", "Bearer fixed"}};
    struct Case {
        std::string body, type;
        int status;
    };
    for (const auto& k : std::vector<Case>{
             {R"({"ico":"1"})", "application/json", 415},
             {R"([1])", "application/merge-patch+json", 400},
             {R"({"mserverLocalPort":0})", "application/merge-patch+json", 422},
             {R"({"mserverLocalPort":"80"})", "application/merge-patch+json", 422},
             {R"({"username":5})", "application/merge-patch+json", 422},
             {R"({"pass":null})", "application/merge-patch+json", 422},
             {R"({"ico":"123","mserverLocalPort":4444,"online":true})", "application/merge-patch+json", 200},
             {R"({"username":null})", "application/merge-patch+json; charset=utf-8", 200},
         }) {
        auto res = c.Patch("/api/v1/pohoda-tunnels/7", h, k.body, k.type.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status) << k.body;
    }
    auto res = c.Get("/api/v1/pohoda-tunnels", h);
    auto t = json::parse(res->body)["member"][0];
    EXPECT_EQ(t["ico"], "123");
    EXPECT_EQ(t["mserverLocalPort"], 4444);
    EXPECT_TRUE(t["username"].is_null());
    EXPECT_FALSE(t.contains("online")) << "read-only members are not written";
    auto creds = json::parse(c.Get("/api/v1/pohoda-tunnels/7/credentials", h)->body);
    EXPECT_EQ(creds, json::parse(R"({"login":"","password":"p","ico":"123"})"));
    EXPECT_EQ(c.Patch("/api/v1/pohoda-tunnels/8", h, "{}", "application/merge-patch+json")->status, 404);
}

// The document must be one our tunnel client accepts, pointing where the fixture says.
TEST(RestSide, FrpcConfigIsAValidClientDocument) {
    json fx = fixture();
    fx["rest"]["frp"] = {{"serverPort", 17001}, {"token", "tok \"x\""}, {"tls", false}, {"tcpMux", false}};
    fx["rest"]["tunnels"][0]["mserverLocalPort"] = 4444;
    fx["rest"]["tunnels"].push_back({{"id", 8}, {"company", "/api/v1/companies/1"}});
    ServiceStandin s(fx);
    ASSERT_GT(s.start(0), 0);
    httplib::Client c("127.0.0.1", s.port());
    httplib::Headers h{{"Authorization", "Bearer fixed"}};
    auto res = c.Get("/api/v1/pohoda-tunnels/7/frpc-config", h);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto cfg = frp::parseClientConfig(res->body, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(cfg) << cfg.error().text() << "\n" << res->body;
    EXPECT_EQ(cfg->serverAddr, "127.0.0.1");
    EXPECT_EQ(cfg->serverPort, 17001);
    EXPECT_EQ(cfg->auth.token, "tok \"x\"");
    EXPECT_FALSE(cfg->transport.tls.enable);
    EXPECT_FALSE(cfg->transport.tcpMux);
    ASSERT_EQ(cfg->proxies.size(), 1u);
    EXPECT_EQ(cfg->proxies[0].localPort, 4444);
    // A tunnel without a port has nothing to forward to.
    EXPECT_EQ(c.Get("/api/v1/pohoda-tunnels/8/frpc-config", h)->status, 409);
}

}  // namespace
}  // namespace saldex::standin
