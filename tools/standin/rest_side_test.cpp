// The stand-in's REST side as a client sees it: bearer checks, paging, merge patch.
#include <gtest/gtest.h>

#include <future>

#include "frp/config.h"
#include "standin/service_standin.h"

namespace saldex::standin {
namespace {

// Page size 2 splits the four companies into two full pages. Companies 2 and 4 are the ones the
// priority order puts first: 2 carries a tunnel in its accountingCore, 4 is named by tunnel 7. A
// change to these records shifts the ids the paging test expects.
json fixture() {
    // nlohmann reads a brace list made wholly of pairs that start with a string as an object, and
    // other lists as arrays. The extra braces around the single tunnel therefore keep "tunnels" an
    // array of one object.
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

// Sends one GET under different Authorization headers. The two accepted tokens come by different
// routes: "fixed" from the fixture's list, "issued" through addAccessToken().
TEST(RestSide, BearerChecks) {
    ServiceStandin s(fixture());
    // Port 0 takes any free port, so test runs side by side do not collide. A failed start returns
    // -1, and nothing after it could work.
    ASSERT_GT(s.start(0), 0);
    s.addAccessToken("issued");
    // An expiry one second in the past makes the token stale at once, with no sleep in the test.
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
        // An empty string stands for a request with no Authorization header at all, unlike the
        // "Bearer " case, which sends the scheme without a token.
        if (!k.auth.empty()) h.emplace("Authorization", k.auth);
        auto res = c.Get("/api/v1/pohoda-tunnels", h);
        ASSERT_TRUE(res) << k.auth;
        EXPECT_EQ(res->status, k.status) << k.auth;
        auto body = json::parse(res->body);
        if (k.status == 401) {
            // value() yields "" for a missing key, so an absent detail fails here just as an empty
            // one does.
            EXPECT_FALSE(body.value("detail", "").empty());
            // operator[] gives null for a missing key, so two absent members would compare equal;
            // the check above on "detail" rules that out.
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
    // Gives the ids of one page in the order served, or a single negative number on failure: a 400
    // becomes {-400}, no reply at all {-1}. The fixture's ids are positive, so the two cannot be
    // mixed up.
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
    // A page past the end is an empty success, not an error, which would show up as a negative
    // number.
    EXPECT_EQ(ids("/api/v1/companies?page=3"), (std::vector<int>{}));
    // The priority order applies to the whole collection before it is cut into pages: 2, 4, 1, 3
    // gives {2, 4} and then {1, 3}. Within each group the fixture's order stays.
    EXPECT_EQ(ids("/api/v1/companies?page=1&priorityConnectionType=pohoda_tunnel"), (std::vector<int>{2, 4}));
    EXPECT_EQ(ids("/api/v1/companies?page=2&priorityConnectionType=pohoda_tunnel"), (std::vector<int>{1, 3}));
    EXPECT_EQ(ids("/api/v1/companies?page=0"), (std::vector<int>{-400}));
    EXPECT_EQ(ids("/api/v1/companies?page=x"), (std::vector<int>{-400}));
}

// Every case patches the same tunnel 7, so accepted patches add up and the final reads see their
// combined result.
TEST(RestSide, MergePatch) {
    ServiceStandin s(fixture());
    ASSERT_GT(s.start(0), 0);
    httplib::Client c("127.0.0.1", s.port());
    httplib::Headers h{{"Authorization", "Bearer fixed"}};
    struct Case {
        std::string body, type;
        int status;
    };
    // The first body is a valid patch, so only its media type can earn the 415. The last case
    // shows that a charset parameter after the right type does no harm.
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
    // Reads the tunnel back: ico and port come from the seventh case, and the eighth, which names
    // only username, must leave them alone.
    auto res = c.Get("/api/v1/pohoda-tunnels", h);
    auto t = json::parse(res->body)["member"][0];
    EXPECT_EQ(t["ico"], "123");
    EXPECT_EQ(t["mserverLocalPort"], 4444);
    // Holds for a stored null and for a removed member alike, since operator[] yields null for a
    // missing key.
    EXPECT_TRUE(t["username"].is_null());
    EXPECT_FALSE(t.contains("online")) << "read-only members are not written";
    // The cleared username turns into an empty login, while the password is still the fixture's
    // because {"pass":null} was refused with 422.
    auto creds = json::parse(c.Get("/api/v1/pohoda-tunnels/7/credentials", h)->body);
    EXPECT_EQ(creds, json::parse(R"({"login":"","password":"p","ico":"123"})"));
    // Tunnel 8 is not in this fixture; even an empty, well-formed patch must report that.
    EXPECT_EQ(c.Patch("/api/v1/pohoda-tunnels/8", h, "{}", "application/merge-patch+json")->status, 404);
}

// The document must be one our tunnel client accepts, pointing where the fixture says.
TEST(RestSide, FrpcConfigIsAValidClientDocument) {
    json fx = fixture();
    fx["rest"]["frp"] = {{"serverPort", 17001}, {"token", "tok \"x\""}, {"tls", false}, {"tcpMux", false}};
    fx["rest"]["tunnels"][0]["mserverLocalPort"] = 4444;
    // Tunnel 8 is the reverse of tunnel 7: no local port, but a fixed remote one.
    fx["rest"]["tunnels"].push_back({{"id", 8}, {"company", "/api/v1/companies/1"}, {"remotePort", 17108}});
    ServiceStandin s(fx);
    ASSERT_GT(s.start(0), 0);
    httplib::Client c("127.0.0.1", s.port());
    httplib::Headers h{{"Authorization", "Bearer fixed"}};
    auto res = c.Get("/api/v1/pohoda-tunnels/7/frpc-config", h);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // The callback returns nothing whatever it is asked, so the document has to parse without any
    // value from it.
    auto cfg = frp::parseClientConfig(res->body, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(cfg) << cfg.error().text() << "\n" << res->body;
    EXPECT_EQ(cfg->serverAddr, "127.0.0.1");
    EXPECT_EQ(cfg->serverPort, 17001);
    EXPECT_EQ(cfg->auth.token, "tok \"x\"");
    EXPECT_FALSE(cfg->transport.tls.enable);
    EXPECT_FALSE(cfg->transport.tcpMux);
    // An ASSERT, because the lines below index the first proxy.
    ASSERT_EQ(cfg->proxies.size(), 1u);
    EXPECT_EQ(cfg->proxies[0].localPort, 4444);
    EXPECT_EQ(cfg->proxies[0].remotePort, 0);
    // A tunnel without a port gets the default one; the fixture may fix the remote port.
    auto other = frp::parseClientConfig(c.Get("/api/v1/pohoda-tunnels/8/frpc-config", h)->body,
                                        [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->proxies[0].localPort, 4444);
    EXPECT_EQ(other->proxies[0].remotePort, 17108);
    auto list = json::parse(c.Get("/api/v1/pohoda-tunnels", h)->body);
    for (const auto& t : list.at("member")) EXPECT_FALSE(t.contains("remotePort")) << "the stand-in's own keys stay inside";
}

// The update check's answers: by the version asked about, or switched to a fixed one.
TEST(RestSide, ClientApplicationAnswersBySlugAndVersionOrAsSwitched) {
    json fx = fixture();
    // The version ranges differ between the slugs, so the same version asked of both shows whether
    // each is judged by its own record.
    fx["rest"]["clientApplications"] = {
        {"agent-linux", {{"minSupportedVersion", "1.0.0"}, {"recommendedVersion", "1.2.0"}, {"updateUrl", "https://x/l"}}},
        {"agent-windows", {{"minSupportedVersion", "2.0.0"}, {"recommendedVersion", "2.0.0"}, {"updateUrl", "https://x/w"}}}};
    ServiceStandin s(fx);
    ASSERT_GT(s.start(0), 0);
    httplib::Client c("127.0.0.1", s.port());
    // A client of its own per question, so one may wait while another switches the answer.
    auto ask = [&](const std::string& slug, const std::string& version) -> std::pair<int, std::string> {
        httplib::Client own("127.0.0.1", s.port());
        auto res = own.Get(("/api/v1/client-applications/" + slug + "?version=" + version).c_str());
        // -1 marks a request that got no answer, apart from any HTTP status.
        if (!res) return {-1, ""};
        if (res->status != 200) return {res->status, ""};
        auto body = json::parse(res->body);
        EXPECT_EQ(body["slug"], slug);
        // Status and URL are joined by a space so that one comparison covers both.
        return {200, body["updateStatus"].get<std::string>() + " " + body["updateUrl"].get<std::string>()};
    };
    // The inner braces form a key and value pair, so the body is {"answer": …}. A null goes out as
    // JSON null, which lifts the switch.
    auto answer = [&](const std::string& slug, const json& a) {
        return c.Put(("/_standin/client-applications/" + slug).c_str(), json{{"answer", a}}.dump(), "application/json")
            ->status;
    };
    using Got = std::pair<int, std::string>;
    // 0.9 lies below the minimum 1.0.0. Next, v1.1.0 lies between minimum and recommended, with
    // its leading "v" ignored, and 1.2 counts as equal to the recommended 1.2.0.
    EXPECT_EQ(ask("agent-linux", "0.9"), (Got{200, "update_required https://x/l"}));
    EXPECT_EQ(ask("agent-linux", "v1.1.0"), (Got{200, "update_available https://x/l"}));
    EXPECT_EQ(ask("agent-linux", "1.2"), (Got{200, "up_to_date https://x/l"}));
    EXPECT_EQ(ask("agent-windows", "1.2"), (Got{200, "update_required https://x/w"}));
    EXPECT_EQ(ask("agent-mac", "1.2").first, 404);

    struct Case {
        json answer;
        Got got;
    };
    // Asked about 1.2, the version rule says up to date, so the first two results can come only
    // from the switch. The closing null must bring the rule back.
    for (const auto& k : std::vector<Case>{{"update_required", {200, "update_required https://x/l"}},
                                           {"update_available", {200, "update_available https://x/l"}},
                                           {"none", {200, "up_to_date https://x/l"}},
                                           {"error", {500, ""}},
                                           {nullptr, {200, "up_to_date https://x/l"}}}) {
        ASSERT_EQ(answer("agent-linux", k.answer), 204);
        EXPECT_EQ(ask("agent-linux", "1.2"), k.got) << k.answer;
    }
    EXPECT_EQ(ask("agent-windows", "1.2"), (Got{200, "update_required https://x/w"})) << "the other slug is untouched";

    // A stall holds the answer until it is switched away.
    ASSERT_EQ(answer("agent-linux", "stall"), 204);
    httplib::Client impatient("127.0.0.1", s.port());
    // 0 s plus 300000 µs: the client gives up after 0.3 s, and the missing response is what the
    // next line expects.
    impatient.set_read_timeout(0, 300000);
    EXPECT_FALSE(impatient.Get("/api/v1/client-applications/agent-linux?version=1.2")) << "answered during a stall";
    // By its version 0.1 would be "update_required". Getting "update_available" at the end
    // therefore proves that the held request takes the answer switched in while it waited.
    auto waiting = std::async(std::launch::async, [&] { return ask("agent-linux", "0.1"); });
    // Still pending after 200 ms, so the switch below really meets a waiting request.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(answer("agent-linux", "update_available"), 204);
    EXPECT_EQ(waiting.get(), (Got{200, "update_available https://x/l"}));
}

}  // namespace
}  // namespace saldex::standin
