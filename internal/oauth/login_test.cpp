#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "core/runtime.h"
#include "oauth/oauth.h"
#include "platform/open_url.h"
#include "standin/service_standin.h"
#include "testutil/eventually.h"
#include "testutil/ports.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

namespace saldex::oauth {
namespace {

using testutil::freePort;
using testutil::listening;

using asio::ip::tcp;
using nlohmann::json;
using standin::ServiceStandin;
using testing::HasSubstr;
using testing::Not;

// The parts of an HTTP answer that the tests compare. A default Page doubles as the failure value
// of fetch(), so a refused connection can be checked like any other status.
struct Page {
    int status = -1;  // -1: no answer
    std::string body;
    std::string location;
};

// GET or POST of an absolute http://127.0.0.1:<port>/… URL, without following redirects.
Page fetch(const std::string& url, const httplib::Params* form = nullptr) {
    std::smatch m;
    // Splits the URL into the origin with its port and the rest from the first slash, such as
    // /callback?code=c. An empty string does not match and gives the default Page; signIn() relies
    // on this when the service sent no redirect.
    static const std::regex re(R"(^(http://127\.0\.0\.1:\d+)(/.*)$)");
    if (!std::regex_match(url, m, re)) return {};
    httplib::Client c(m[1].str());
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    c.set_url_encode(false);  // as a browser: the URL goes out as it is
    auto res = form ? c.Post(m[2].str(), *form) : c.Get(m[2].str());
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Location")};
}

// A connection to 127.0.0.1:port from the given local address; not open when none.
tcp::socket connectFrom(asio::io_context& io, const char* local, int port) {
    tcp::socket s(io);
    std::error_code ec;
    s.open(tcp::v4(), ec);
    // Port 0 lets the system choose the local port. The bind is there for the source address, so
    // that a test can reach the listener from a loopback address other than the usual one.
    if (!ec) s.bind({asio::ip::make_address_v4(local), 0}, ec);
    if (!ec) s.connect({asio::ip::address_v4::loopback(), static_cast<asio::ip::port_type>(port)}, ec);
    // Each step above is skipped once one has failed. Closing here makes is_open() false, which is
    // how rawStatusLine() notices the failure.
    if (ec) s.close(ec);
    return s;
}

// Sends raw bytes on a new connection and returns the answer's status line.
std::string rawStatusLine(const char* local, int port, const std::string& request) {
    asio::io_context io;
    tcp::socket s = connectFrom(io, local, port);
    if (!s.is_open()) return "no connection";
    std::error_code ec;
    asio::write(s, asio::buffer(request), ec);  // a refused send shows as no answer
    std::string got;
    // Reads until the peer closes or the connection fails. The handler ignores the error because
    // the end of the stream is the normal finish and the bytes received are already in got.
    asio::async_read(s, asio::dynamic_buffer(got), [](std::error_code, std::size_t) {});
    // Bounds the read, so a server that never closes the connection costs five seconds and does
    // not hang the test.
    io.run_for(std::chrono::seconds(5));
    // Without a line end find() returns npos and the whole text is returned. An empty result thus
    // means connected but not answered, as opposed to "no connection".
    return got.substr(0, got.find("\r\n"));
}

// Gives an empty string when there is no title. The title has to stand on one line, since the dot
// in the pattern does not match a line end.
std::string title(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex("<title>(.*)</title>")) ? m[1].str() : "";
}

// Returns the value still percent-encoded, so it can go straight into another URL; a missing
// parameter gives an empty string. The leading ? or & and the equals sign make the name match as a
// whole: "code" does not find code_challenge. The name becomes part of the pattern unescaped, so
// it must hold no regex characters.
std::string queryParam(const std::string& url, const std::string& name) {
    std::smatch m;
    std::regex re("[?&]" + name + "=([^&]*)");
    return std::regex_search(url, m, re) ? m[1].str() : "";
}

// What a user's browser does: opens the authorize page, fills in the form, follows the redirect.
struct Browser {
    // The same credentials that SetUp() registers with the service; a test that wants a refusal
    // changes the password.
    std::string user = "ucetni@example.cz", password = "tajné heslo";
    Page callbackPage;
    // Taken from the latest redirect, empty when there was none. It is set before the callback is
    // requested, so an onClose handler that runs while login() handles that callback can already
    // use it.
    std::string code;

    // A 200 means the service served its form, and the redirect then comes from the answer to the
    // posted form. With another status the Location of the first answer is followed as it is. If
    // neither gives a location, callbackPage keeps status -1 and the loopback listener is not
    // touched.
    void signIn(const std::string& authorizeUrl) {
        Page p = fetch(authorizeUrl);
        std::string location = p.location;
        if (p.status == 200) {
            httplib::Params form{{"username", user}, {"password", password}};
            static const std::regex hidden(R"re(<input type="hidden" name="([^"]+)" value="([^"]*)">)re");
            // Sends the form's hidden fields back with the credentials, as a browser would. The
            // pattern needs type, name and value in exactly this order, so a change of the page's
            // markup must be matched here.
            for (auto it = std::sregex_iterator(p.body.begin(), p.body.end(), hidden); it != std::sregex_iterator(); ++it) {
                form.emplace((*it)[1].str(), (*it)[2].str());
            }
            std::string base = authorizeUrl.substr(0, authorizeUrl.find("/authorize"));
            location = fetch(base + "/authorize", &form).location;
        }
        code = queryParam(location, "code");
        callbackPage = fetch(location);
    }
};

// A presenter whose show() runs the given action in a thread of its own, as a window would.
class TestPresenter : public AuthPresenter {
public:
    // Optional; runs on worker_. It may block on requests to the listener, because login() is
    // waiting in the test's thread meanwhile.
    std::function<void(const std::string& url, TestPresenter& self)> onShow;
    // Runs inside close(), on the thread that calls it, so it sees the state of the sign-in at
    // that very moment.
    std::function<void()> onClose;
    std::optional<core::Error> showError;
    std::atomic<int> shows{0}, closes{0};
    core::Signal cancel;

    // Destroying a joinable std::thread terminates the program, so the thread is waited for here
    // when a test did not call join().
    ~TestPresenter() override {
        if (worker_.joinable()) worker_.join();
    }
    core::Signal cancelled() override { return cancel; }
    void close() override {
        ++closes;
        if (onClose) onClose();
    }
    // Must return without waiting for the action: the action needs the redirect answered, and
    // login() gets to that after show() is back. With showError set no thread is started.
    Result<void> show(const std::string& url) override {
        ++shows;
        url_ = url;
        if (showError) return core::fail(*showError);
        // The URL is copied because the thread may outlive the caller's string. A second show()
        // needs a join() before it, since assigning to a joinable thread terminates the program.
        if (onShow) worker_ = std::thread([this, url] { onShow(url, *this); });
        return {};
    }
    // Call it before reading what onShow wrote: login() may return while the action is still
    // receiving its last answer. Without onShow it does nothing.
    void join() {
        if (worker_.joinable()) worker_.join();
    }
    const std::string& url() const { return url_; }

private:
    std::thread worker_;
    std::string url_;
};

class LoginTest : public testing::Test {
protected:
    void SetUp() override {
        json oauth = {{"clientId", "agent"},
                      {"users", {{{"username", "ucetni@example.cz"}, {"password", "tajné heslo"}}}}};
        // Adds the derived fixture's settings or replaces the ones above. The service takes its
        // settings when it is built in the next step, so extra_ must be filled before this SetUp()
        // runs.
        oauth.update(extra_);
        standin_ = std::make_unique<ServiceStandin>(json{{"oauth", oauth}});
        ASSERT_GT(standin_->start(), 0);
        cfg_ = std::make_shared<config::Config>();
        cfg_->saldexUrl = standin_->url();
        cfg_->oauthClientId = "agent";
        cfg_->oauthRedirectPort = freePort();
        // With this opener a sign-in that falls back to the default browser fails with a known
        // text and opens no window on the machine running the tests.
        auth_ = Authenticator::create(cfg_, {noBrowser});
    }
    // Tests that need another browser or limit make the authenticator again.
    void recreate(Authenticator::Options options) { auth_ = Authenticator::create(cfg_, std::move(options)); }
    static Result<void> noBrowser(const std::string&) { return core::fail("no browser in tests"); }

    int port() const { return static_cast<int>(cfg_->oauthRedirectPort); }
    // The query is appended as given, with its own question mark; an empty one gives the bare
    // callback path.
    std::string callbackUrl(const std::string& query) const {
        return "http://127.0.0.1:" + std::to_string(port()) + "/callback" + query;
    }
    // Stops the stand-in, so that its log is complete.
    size_t tokenRequestCount() {
        standin_->stop();
        size_t n = 0;
        for (const auto& r : standin_->requests()) n += r.path == "/token" ? 1 : 0;
        return n;
    }

    json extra_ = json::object();
    std::unique_ptr<ServiceStandin> standin_;
    // The authenticator holds a pointer to this same object, so a port changed here applies to the
    // next login() without recreate().
    std::shared_ptr<config::Config> cfg_;
    std::shared_ptr<Authenticator> auth_;
};

// The sizes follow from Base64, which turns 3 bytes into 4 characters: 24 bytes give 32. Without
// padding, 1 byte gives 2 characters and 2 bytes give 3, and the 32 bytes of a SHA-256 digest give
// 43.
TEST(PKCE, ValuesHaveTheirLengthsAndAlphabet) {
    auto s = randomString(24);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 32u);
    auto p = generatePkce();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->verifier.size(), 64u);
    EXPECT_EQ(p->challenge.size(), 43u);
    EXPECT_EQ(p->challenge, challengeFor(p->verifier));
    for (const auto& v : {*s, p->verifier, p->challenge}) {
        EXPECT_TRUE(std::regex_match(v, std::regex("[A-Za-z0-9_-]+"))) << v;
    }
    // Two draws must differ; a source that repeats itself would pass the length and alphabet
    // checks.
    EXPECT_NE(*randomString(24), *s);
    EXPECT_EQ(randomString(1)->size(), 2u);
    EXPECT_EQ(randomString(2)->size(), 3u);
    EXPECT_EQ(randomString(0)->size(), 0u);
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Compares the whole string, which works because the order is fixed: names ascend by bytes, so
// code_challenge precedes code_challenge_method. Blanks in the client id and between scopes become
// "+", the colons and slashes of the redirect URI are percent-encoded, and "-" and "_" stay.
// Nothing is opened here, so a fixed port will do.
TEST(AuthorizeURL, HoldsTheSevenParametersSorted) {
    auto cfg = std::make_shared<config::Config>();
    cfg->saldexUrl = "https://saldex.example";
    cfg->oauthClientId = "agent id";
    cfg->oauthRedirectPort = 9123;
    auto a = Authenticator::create(cfg);
    EXPECT_EQ(a->buildAuthorizeUrl("st-ate", "chal_lenge"),
              "https://saldex.example/authorize?client_id=agent+id&code_challenge=chal_lenge&code_challenge_method=S256&"
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A9123%2Fcallback&response_type=code&"
              "scope=company%3Aread+accounting_core%3Aread+accounting_core%3Awrite+accounting_core%3Acredentials&"
              "state=st-ate");
}

TEST(ResultPage, IsAStyledCzechDocumentWithoutScript) {
    std::string p = resultPage("Nadpis", "Zpráva.");
    EXPECT_THAT(p, testing::StartsWith("<!DOCTYPE html>"));
    for (const char* part : {"<html lang=\"cs\">", "<meta charset=\"utf-8\">", "<title>Nadpis</title>",
                             "<div class=\"card\">\n<h1>Nadpis</h1>\n<p>Zpráva.</p>\n</div>",
                             "font-family:Inter,system-ui,sans-serif", "background:#ece8ff", "color:#1e1b3a",
                             "display:flex", "height:100vh", "padding:40px 48px", "border-radius:16px",
                             "box-shadow:0 10px 40px rgba(91,79,219,.15)", "max-width:420px", "color:#5b4fdb",
                             "font-size:22px", "margin:0 0 12px", "color:#4b5563", "line-height:1.5"}) {
        EXPECT_THAT(p, HasSubstr(part));
    }
    // The page has to work without loading anything more: the listener answers other paths with
    // 404 and is gone once the sign-in ends.
    EXPECT_THAT(p, Not(HasSubstr("<script")));
    // The blank after the letter keeps other tags that begin with "a" from matching.
    EXPECT_THAT(p, Not(HasSubstr("<a ")));
    EXPECT_THAT(p, Not(HasSubstr("<link")));
}

TEST_F(LoginTest, SignsInEndToEndThroughTheAuthorizePage) {
    Browser browser;
    TestPresenter presenter;
    bool listenerOpenAtClose = false;
    std::string codeAtClose;
    presenter.onShow = [&](const std::string& url, TestPresenter&) { browser.signIn(url); };
    // Fixes the order at the end of login(): exchange the code, close the window, then close the
    // listener. Both values are taken here because they can no longer be seen once login() has
    // returned.
    presenter.onClose = [&] {
        listenerOpenAtClose = listening(port());
        // The code must have been exchanged before the window closes: a second use is refused.
        httplib::Client c(standin_->url());
        auto res = c.Post("/token", "grant_type=authorization_code&client_id=agent&code=" + browser.code,
                          "application/x-www-form-urlencoded");
        codeAtClose = res ? res->body : "";
    };
    auto t = auth_->login(Context::background(), &presenter);
    presenter.join();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_TRUE(valid(&*t));
    EXPECT_FALSE(t->refreshToken.empty());
    EXPECT_EQ(browser.callbackPage.status, 200);
    EXPECT_EQ(title(browser.callbackPage.body), "Přihlášení proběhlo úspěšně");
    EXPECT_THAT(browser.callbackPage.body, HasSubstr("Okno se za chvíli automaticky zavře a vrátíte se do aplikace."));
    EXPECT_EQ(presenter.closes, 1);
    EXPECT_TRUE(listenerOpenAtClose);
    EXPECT_THAT(codeAtClose, HasSubstr("Authorization code is invalid."));
    EXPECT_FALSE(listening(port()));
    // The port can be opened again at once for the next sign-in.
    TestPresenter again;
    // Cancelling is enough to show that the port was free: a port that cannot be opened fails with
    // its own text before show() is called, so the cancellation error proves the listener was
    // opened.
    again.onShow = [](const std::string&, TestPresenter& self) { self.cancel.fire(); };
    auto second = auth_->login(Context::background(), &again);
    again.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "přihlášení bylo zrušeno");
    EXPECT_THAT(presenter.url(), HasSubstr("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port())));
}

TEST_F(LoginTest, WithoutPresenterTheDefaultBrowserIsUsed) {
    Browser browser;
    std::thread browserThread;
    recreate({[&](const std::string& url) -> Result<void> {
        // The opener has to return before login() waits for the redirect, so the browser's work
        // goes to a thread, with its own copy of the URL.
        browserThread = std::thread([&browser, url] { browser.signIn(url); });
        return {};
    }});
    auto t = auth_->login(Context::background(), nullptr);
    browserThread.join();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(title(browser.callbackPage.body), "Přihlášení proběhlo úspěšně");
}

// Pins the order of the checks. An error parameter wins even over a wrong state or a code sent
// along; then the state is compared, and last the code must not be empty. The error text joins
// error and description with a blank, so "access_denied" without a description ends in a blank.
TEST_F(LoginTest, CallbackChecksDecideTheOutcome) {
    struct Case {
        const char* name;
        // Receives the state taken from the authorize URL, so a case can return it correctly,
        // altered or not at all.
        std::function<std::string(const std::string& state)> query;
        std::string heading, message, err;
    };
    const std::string denied = "Můžete okno zavřít a zkusit to znovu v aplikaci.";
    // The off-by-one case replaces the last character with "A", or with "B" if it already was "A",
    // so the state keeps its length and differs in every run.
    const Case cases[] = {
        {"error without description", [](auto& s) { return "?error=access_denied&state=" + s; },
         "Přihlášení se nezdařilo", denied, "autorizace zamítnuta: access_denied "},
        {"error with description and code", [](auto& s) { return "?error=x&error_description=Nic+tu+neni&code=c&state=" + s; },
         "Přihlášení se nezdařilo", denied, "autorizace zamítnuta: x Nic tu neni"},
        {"percent-encoded description, the first of two values",
         [](auto& s) { return "?error=x&error_description=P%C5%99%C3%ADstup%20odep%C5%99en&error=y&state=" + s; },
         "Přihlášení se nezdařilo", denied, "autorizace zamítnuta: x Přístup odepřen"},
        {"error with a wrong state", [](auto&) { return std::string("?error=access_denied&state=bad"); },
         "Přihlášení se nezdařilo", denied, "autorizace zamítnuta: access_denied "},
        {"state off by one character",
         [](auto& s) { std::string w = s; w.back() = w.back() == 'A' ? 'B' : 'A'; return "?code=c&state=" + w; },
         "Chyba zabezpečení", "Neplatný stav požadavku. Zkuste to znovu.", "neplatný state parametr"},
        {"missing state", [](auto&) { return std::string("?code=c"); }, "Chyba zabezpečení",
         "Neplatný stav požadavku. Zkuste to znovu.", "neplatný state parametr"},
        {"empty code", [](auto& s) { return "?code=&state=" + s; }, "Chyba", "Chybí autorizační kód.",
         "chybí autorizační kód"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        TestPresenter presenter;
        presenter.onShow = [&](const std::string& url, TestPresenter&) {
            page = fetch(callbackUrl(c.query(queryParam(url, "state"))));
        };
        auto t = auth_->login(Context::background(), &presenter);
        presenter.join();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), c.err);
        // Refusals are answered with 200 too; the heading and message tell the user what happened.
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(title(page.body), c.heading);
        EXPECT_THAT(page.body, HasSubstr("<p>" + c.message + "</p>"));
        EXPECT_EQ(presenter.closes, 1);
    }
    // Each case must be decided before the exchange, so the service has seen no token request.
    EXPECT_EQ(tokenRequestCount(), 0u);
}

TEST_F(LoginTest, OtherPathsAre404AndLaterCallbacksChangeNothing) {
    TestPresenter presenter;
    int favicon = 0, root = 0;
    Page first, second;
    presenter.onShow = [&](const std::string& url, TestPresenter&) {
        // The 9 is the length of "/callback", which is swapped for another path on the same port.
        favicon = fetch(callbackUrl("").replace(callbackUrl("").find("/callback"), 9, "/favicon.ico")).status;
        root = fetch(callbackUrl("").replace(callbackUrl("").find("/callback"), 9, "/")).status;
        std::string state = queryParam(url, "state");
        // The leading "x" spoils the state, and this first callback settles the sign-in. The next
        // one carries the right state and must not rescue it.
        first = fetch(callbackUrl("?code=c&state=x" + state));
        second = fetch(callbackUrl("?code=c&state=" + state));
    };
    auto t = auth_->login(Context::background(), &presenter);
    presenter.join();
    EXPECT_EQ(favicon, 404);
    EXPECT_EQ(root, 404);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "neplatný state parametr");
    EXPECT_EQ(title(first.body), "Chyba zabezpečení");
    // The second redirect is answered or finds the listener gone; it never decides.
    EXPECT_TRUE(second.status == 200 || second.status == -1) << second.status;
    EXPECT_EQ(tokenRequestCount(), 0u);
}

TEST_F(LoginTest, SilentForeignAndOversizedRequestsDecideNothing) {
    TestPresenter presenter;
    std::string foreign, oversized, malformed;
    Page decisive;
    presenter.onShow = [&](const std::string& url, TestPresenter&) {
        // A browser's connection opened ahead, never used, must not hold up the sign-in.
        asio::io_context io;
        // Stays open until this action ends, so the requests below are served beside a connection
        // that sends nothing.
        tcp::socket idle = connectFrom(io, "127.0.0.1", port());
        // State and path are right, so only the sender's address can be the reason for the
        // refusal. Had it been accepted, the code would have gone to the token exchange.
        const std::string callback = "GET /callback?code=c&state=" + queryParam(url, "state") + " HTTP/1.1\r\n\r\n";
        foreign = rawStatusLine("127.0.0.2", port(), callback);
        // The 20000 letters make the request line longer than the listener accepts.
        oversized = rawStatusLine("127.0.0.1", port(), "GET /callback?" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");
        malformed = rawStatusLine("127.0.0.1", port(), "NONSENSE\r\n\r\n");
        // The one request that may decide. The error expected below is its own, so an earlier
        // request that ended the sign-in would show up as a different text.
        decisive = fetch(callbackUrl("?error=access_denied&state=" + queryParam(url, "state")));
    };
    auto t = auth_->login(Context::background(), &presenter);
    presenter.join();
    EXPECT_EQ(foreign, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(oversized, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(malformed, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(decisive.status, 200);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "autorizace zamítnuta: access_denied ");
}

TEST_F(LoginTest, FailedExchangeReturnsTheTokenError) {
    TestPresenter presenter;
    presenter.onShow = [&](const std::string& url, TestPresenter&) {
        // The state is right, so the callback passes the checks and the made-up code reaches the
        // service, which refuses it.
        fetch(callbackUrl("?code=made-up&state=" + queryParam(url, "state")));
    };
    auto t = auth_->login(Context::background(), &presenter);
    presenter.join();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "OAuth chyba: invalid_grant Authorization code is invalid.");
    // Exactly one request: a refused code is not tried again.
    EXPECT_EQ(tokenRequestCount(), 1u);
}

TEST_F(LoginTest, WrongPasswordOnThePageThenTheRightOne) {
    // The service's page keeps the user until the password is right; the flow still completes.
    Browser browser;
    browser.password = "spatne";
    TestPresenter presenter;
    presenter.onShow = [&](const std::string& url, TestPresenter&) {
        // With no redirect there is no callback, so login() keeps waiting. The second attempt uses
        // the same URL and therefore the same state.
        browser.signIn(url);  // stays on the page: no redirect
        browser.password = "tajné heslo";
        browser.signIn(url);
    };
    auto t = auth_->login(Context::background(), &presenter);
    presenter.join();
    ASSERT_TRUE(t) << t.error().text();
}

TEST_F(LoginTest, PortAlreadyTakenFailsAtOnce) {
    // Held without SO_REUSEADDR, as another program would hold it.
    asio::io_context io;
    // Opened step by step because the acceptor constructor that takes an endpoint turns on address
    // reuse by default.
    tcp::acceptor held(io);
    held.open(tcp::v4());
    held.bind({asio::ip::address_v4::loopback(), static_cast<asio::ip::port_type>(port())});
    held.listen(1);
    TestPresenter presenter;
    auto t = auth_->login(Context::background(), &presenter);
    held.close();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "nelze otevřít loopback port " + std::to_string(port()) + ": port je už obsazený");
    // The port is opened before the page is shown, so the user never sees a page whose redirect
    // could not arrive.
    EXPECT_EQ(presenter.shows, 0);
}

#ifndef _WIN32
// A browser that a sign-in starts may live on (one not yet running: its whole session). It
// must not keep the sign-in's listener, or every later sign-in finds the port taken.
TEST_F(LoginTest, BrowserLeftRunningDoesNotHoldTheRedirectPort) {
    using namespace std::chrono_literals;
    testutil::TempDir dir;
    testutil::ScopedEnv env;
    // The temporary directory goes first in PATH, so a lookup of xdg-open finds this script; the
    // system directories after it provide sleep.
    const auto opener = dir / "xdg-open";
    // Each start appends one line with pid and URL. The script then replaces itself with sleep by
    // exec and keeps its pid, so the noted pid is the process still running.
    const auto opened = dir / "opened";
    // The "browser" notes its pid and the URL, then stays.
    std::ofstream(opener) << "#!/bin/sh\necho \"$$ $1\" >> '" + opened.string() + "'\nexec sleep 40\n";
    ::chmod(opener.c_str(), 0700);
    env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
    core::Runtime rt(1, 1);  // reaps the launchers
    recreate({[&rt](const std::string& url) { return platform::openUrlWithin(rt.io(), url, 100ms); }});

    std::vector<pid_t> browsers;
    // The second round is the real check: the first browser is still asleep, and if it had
    // inherited the listening socket, this login() would fail with the port taken.
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // The user turns the sign-in down in the browser.
        std::thread user([&] {
            std::vector<std::pair<pid_t, std::string>> lines;
            // The whole file is read again on each try. One line per start means that round 2
            // waits for two lines, and the last one belongs to the current sign-in.
            bool browserOpened = testutil::eventually(
                [&] {
                    std::ifstream in(opened);
                    lines.clear();
                    pid_t pid;
                    std::string url;
                    while (in >> pid >> url) lines.emplace_back(pid, url);
                    return lines.size() >= attempt;
                },
                10s);
            if (!browserOpened) return;
            browsers.push_back(lines.back().first);
            fetch(callbackUrl("?error=x&state=" + queryParam(lines.back().second, "state")));
        });
        auto t = auth_->login(Context::background(), nullptr);
        user.join();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), "autorizace zamítnuta: x ");
    }
    // The scripts would otherwise sleep on for up to 40 seconds after the test.
    for (pid_t pid : browsers) ::kill(pid, SIGKILL);
}
#endif

TEST_F(LoginTest, PortOutOfRangeFails) {
    // The second number in the message is clamped to -1 through 65536: 70000 is reported as port
    // 70000 with the invalid number 65536, and -5 with -1. The null presenter shows that the range
    // is checked first, as the opener would fail with another text.
    for (int64_t p : {int64_t{0}, int64_t{-5}, int64_t{70000}}) {
        cfg_->oauthRedirectPort = p;
        auto t = auth_->login(Context::background(), nullptr);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), "nelze otevřít loopback port " + std::to_string(p) + ": neplatné číslo portu " +
                                        std::to_string(std::clamp<int64_t>(p, -1, 65536)));
    }
}

TEST_F(LoginTest, WaitEndsByCancelTimeoutOrCallerContext) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        // Each case shortens or triggers one way to end and leaves the other limits at an hour, so
        // the error text tells which one ended the wait.
        Clock::duration redirectWait, callerTimeout;
        // Null means that the user does nothing and a time limit has to end the wait.
        std::function<void(TestPresenter&, const Context&)> act;  // run when the page is shown
        std::string err;
    };
    const Case cases[] = {
        {"window closed", hours(1), hours(1), [](TestPresenter& p, const Context&) { p.cancel.fire(); },
         "přihlášení bylo zrušeno"},
        {"window closed twice", hours(1), hours(1),
         [](TestPresenter& p, const Context&) { p.cancel.fire(); p.cancel.fire(); }, "přihlášení bylo zrušeno"},
        {"no redirect in time", milliseconds(50), hours(1), nullptr, "vypršel časový limit pro přihlášení"},
        {"caller cancelled", hours(1), hours(1), [](TestPresenter&, const Context& ctx) { ctx.cancel(); },
         "operace byla zrušena"},
        {"caller's deadline", hours(1), milliseconds(50), nullptr, "vypršel časový limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Options is filled by position, so the default request limit is passed along to get to
        // the redirect wait.
        recreate({noBrowser, Authenticator::Options{}.requestTimeout, c.redirectWait});
        auto ctx = Context::withTimeout(Context::background(), c.callerTimeout);
        TestPresenter presenter;
        if (c.act) presenter.onShow = [&](const std::string&, TestPresenter& self) { c.act(self, ctx); };
        auto t = auth_->login(ctx, &presenter);
        presenter.join();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), c.err);
        // The page was shown, so it must be closed exactly once, even when no redirect came.
        EXPECT_EQ(presenter.closes, 1);
        EXPECT_FALSE(listening(port()));
    }
}

TEST_F(LoginTest, ShowFailureIsWrappedAndNothingIsClosed) {
    TestPresenter presenter;
    presenter.showError = core::Error("okno nelze vytvořit");
    auto t = auth_->login(Context::background(), &presenter);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "nepodařilo se otevřít přihlašovací okno: okno nelze vytvořit");
    // close() belongs to a successful show(); a page that never appeared must not be closed.
    EXPECT_EQ(presenter.closes, 0);
    EXPECT_FALSE(listening(port()));

    // A null presenter takes the default browser's path and must wrap the opener's error in the
    // same way. It also opens the port again, so the failure before must have released it.
    auto viaBrowser = auth_->login(Context::background(), nullptr);
    ASSERT_FALSE(viaBrowser);
    EXPECT_EQ(viaBrowser.error().text(), "nepodařilo se otevřít přihlašovací okno: no browser in tests");

    // An owner that gave no opener gets an error, not an exception.
    recreate({});
    auto withoutOpener = auth_->login(Context::background(), nullptr);
    ASSERT_FALSE(withoutOpener);
    EXPECT_EQ(withoutOpener.error().text(),
              "nepodařilo se otevřít přihlašovací okno: agent nemá jak otevřít výchozí prohlížeč");
    EXPECT_FALSE(listening(port()));
}

class LoginDeniedTest : public LoginTest {
protected:
    void SetUp() override {
        // Has to come before the base SetUp(), which builds the service from extra_.
        extra_ = {{"authorizeError", "access_denied"}};
        LoginTest::SetUp();
    }
};

// Here the refusal is made by the service's own redirect, which the browser follows, whereas the
// callback cases write the query by hand.
TEST_F(LoginDeniedTest, ServiceRefusalReachesTheCaller) {
    Browser browser;
    TestPresenter presenter;
    presenter.onShow = [&](const std::string& url, TestPresenter&) { browser.signIn(url); };
    auto t = auth_->login(Context::background(), &presenter);
    presenter.join();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "autorizace zamítnuta: access_denied ");
    EXPECT_EQ(title(browser.callbackPage.body), "Přihlášení se nezdařilo");
}

}  // namespace
}  // namespace saldex::oauth
