#include <gtest/gtest.h>

#include "standin/service_standin.h"
#include "testutil/temp_dir.h"

namespace saldex::standin {
namespace {

const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";  // RFC 7636, appendix B
const std::string kRedirect = "http://127.0.0.1:8765/callback";

class OAuthSideTest : public testing::Test {
protected:
    // Members of extra replace the defaults of the same name at the top level, so passing "users"
    // would drop the demo user, not add to it. A failed ASSERT here leaves start() but not the
    // test that called it.
    void start(json extra = json::object()) {
        json oauth = {{"users", {{{"username", "demo"}, {"password", "demo"}}}}};
        oauth.update(extra);
        s_ = std::make_unique<ServiceStandin>(json{{"oauth", oauth}});
        ASSERT_GT(s_->start(), 0);
        c_ = std::make_unique<httplib::Client>(s_->url());
    }
    // Signs in on the authorize page; returns the redirect's location.
    std::string authorize(const std::string& password = "demo") {
        httplib::Params form{{"client_id", "agent"},   {"code_challenge", kChallenge}, {"code_challenge_method", "S256"},
                             {"redirect_uri", kRedirect}, {"response_type", "code"},     {"scope", "company:read"},
                             {"state", "st"},           {"username", "demo"},          {"password", password}};
        // The client does not follow redirects by default, so the Location can be read here and
        // nothing has to listen at kRedirect.
        auto res = c_->Post("/authorize", form);
        return res ? res->get_header_value("Location") : "";
    }
    // For "...?code=abc&state=st" this gives "abc". With no '&' after the code the computed length
    // is huge and substr stops at the end of the string.
    static std::string codeOf(const std::string& location) {
        auto p = location.find("code=");
        return p == std::string::npos ? "" : location.substr(p + 5, location.find('&', p) - p - 5);
    }
    // The parse does not throw: a body that is not JSON gives a discarded value, and no response
    // gives null. contains() is false on both.
    json token(const httplib::Params& form) {
        auto res = c_->Post("/token", form);
        return res ? json::parse(res->body, nullptr, false) : json();
    }
    std::unique_ptr<ServiceStandin> s_;
    std::unique_ptr<httplib::Client> c_;
};

TEST_F(OAuthSideTest, AuthorizationCodeChecks) {
    struct Case {
        const char* name;
        json extra;
        std::string verifier, redirect;
        bool useTwice;
        std::string wantError;  // empty: tokens
    };
    // The first row succeeds and each later one departs from it in a single way, so the wanted
    // description shows which check refused it. A codeLifetime of 0 expires the code without any
    // waiting.
    const Case cases[] = {
        {"valid", json::object(), kVerifier, kRedirect, false, ""},
        {"wrong verifier", json::object(), kVerifier + "x", kRedirect, false, "PKCE verification failed."},
        {"other redirect_uri", json::object(), kVerifier, "http://127.0.0.1:9999/callback", false, "redirect_uri mismatch."},
        {"used twice", json::object(), kVerifier, kRedirect, true, "Authorization code is invalid."},
        {"expired", {{"codeLifetime", 0}}, kVerifier, kRedirect, false, "Authorization code expired."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.extra);
        std::string location = authorize();
        ASSERT_EQ(location.rfind(kRedirect + "?code=", 0), 0u) << location;
        EXPECT_NE(location.find("&state=st"), std::string::npos);
        httplib::Params form{{"grant_type", "authorization_code"}, {"code", codeOf(location)}, {"client_id", "agent"},
                             {"code_verifier", c.verifier},      {"redirect_uri", c.redirect}};
        json answer = token(form);
        // The second answer overwrites the first, so the checks below judge the reuse of the code.
        if (c.useTwice) answer = token(form);
        if (c.wantError.empty()) {
            EXPECT_TRUE(answer.contains("access_token")) << answer.dump();
        } else {
            EXPECT_EQ(answer.value("error", ""), "invalid_grant");
            EXPECT_EQ(answer.value("error_description", ""), c.wantError);
        }
    }
}

TEST_F(OAuthSideTest, WrongPasswordStaysOnThePageAndRedirectMustBeLoopback) {
    start();
    EXPECT_EQ(authorize("wrong"), "");
    // A redirect_uri outside loopback is refused when the page is requested, before any sign-in.
    auto res = c_->Get("/authorize?redirect_uri=https%3A%2F%2Fevil.example%2Fcallback&response_type=code");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

TEST_F(OAuthSideTest, RefreshRotationAndIssuedTokensReachTheRestSide) {
    // With rotation the first refresh retires "rt-1" and hands out a successor, so the second use
    // fails. Without it no successor is given and "rt-1" has to keep working.
    for (bool rotate : {true, false}) {
        SCOPED_TRACE(rotate ? "rotation" : "no rotation");
        start({{"rotateRefreshTokens", rotate}, {"refreshTokens", {{"rt-1", "demo"}}}});
        json a = token({{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}, {"client_id", "agent"}});
        ASSERT_TRUE(a.contains("access_token")) << a.dump();
        EXPECT_TRUE(s_->acceptsAccessToken(a["access_token"]));
        EXPECT_EQ(a.contains("refresh_token"), rotate);
        json again = token({{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}, {"client_id", "agent"}});
        EXPECT_EQ(again.contains("access_token"), !rotate) << again.dump();
    }
}

// A revocation (a password changed) refuses every refresh token issued before it, not the sign-ins after it.
TEST_F(OAuthSideTest, RevokedRefreshTokensAreRefused) {
    start({{"refreshTokens", {{"rt-1", "demo"}}}});
    auto gone = c_->Delete("/_standin/refresh-tokens");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 204);
    json refused = token({{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}, {"client_id", "agent"}});
    EXPECT_EQ(refused.value("error", ""), "invalid_grant") << refused.dump();
    // The password grant gives a new refresh token without going through the authorize page.
    json signedIn = token({{"grant_type", "password"}, {"username", "demo"}, {"password", "demo"}, {"client_id", "agent"}});
    ASSERT_TRUE(signedIn.contains("refresh_token")) << signedIn.dump();
    json refreshed = token({{"grant_type", "refresh_token"}, {"refresh_token", signedIn["refresh_token"].get<std::string>()}, {"client_id", "agent"}});
    EXPECT_TRUE(refreshed.contains("access_token")) << refreshed.dump();
}

// The demo's sign-in outlives a restart of the stand-in: its refresh tokens are kept in a file.
TEST_F(OAuthSideTest, RefreshTokensRememberedAcrossRuns) {
    testutil::TempDir dir;
    const auto file = (dir / "sessions.json").string();
    start({{"rememberIn", file}});
    json first = token({{"grant_type", "password"}, {"username", "demo"}, {"password", "demo"}, {"client_id", "agent"}});
    ASSERT_TRUE(first.contains("refresh_token")) << first.dump();
    // The new instance can know the first token through the file alone.
    start({{"rememberIn", file}});
    json again = token({{"grant_type", "refresh_token"}, {"refresh_token", first["refresh_token"].get<std::string>()}, {"client_id", "agent"}});
    EXPECT_TRUE(again.contains("access_token")) << again.dump();
    // Without the file the token is unknown again. Reading it from the previous answer relies on
    // rotation being on by default.
    start();
    json forgotten =
        token({{"grant_type", "refresh_token"}, {"refresh_token", again["refresh_token"].get<std::string>()}, {"client_id", "agent"}});
    EXPECT_EQ(forgotten.value("error", ""), "invalid_grant");
}

}  // namespace
}  // namespace saldex::standin
