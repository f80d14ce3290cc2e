#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "app/events.h"
#include "app/service.h"
#include "app/testing_internals.h"
#include "app/testing_shell.h"
#include "secrets/memory_store.h"
#include "secrets/program_store.h"
#include "standin/service_standin.h"
#include "testutil/ports.h"
#include "testutil/temp_dir.h"

namespace saldex::app {
namespace {

using testutil::freePort;

using nlohmann::json;
using standin::ServiceStandin;

constexpr const char* kUser = "ucetni@example.cz";
// The blanks at both ends belong to the password, so code that trims it on the way fails the
// sign-in.
constexpr const char* kPassword = " heslo s mezerami ";

// A secret store that cannot keep anything, as when no Secret Service runs.
class UnreachableStore : public secrets::Store {
public:
    // The sign-out notice is expected to quote this text in brackets.
    core::Result<void> remove(const std::string&) override { return core::fail("úložiště je zamčené"); }
    // With nothing to read back, isAuthenticated() can only be true through the tokens held in
    // memory.
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    core::Result<void> set(const std::string&, const std::string&) override {
        return core::fail("The name org.freedesktop.secrets was not provided by any .service files");
    }
};

class SessionTest : public testing::Test {
protected:
    // Keys in oauth win over the defaults below. A null store means a new MemoryStore, so a token
    // kept by an earlier start() in the same test does not carry over.
    void start(json oauth = json::object(), std::shared_ptr<secrets::Store> store = nullptr) {
        // The depth of the braces picks the JSON shape: a list made only of pairs that begin with
        // a string becomes an object, so refreshTokens is {"rt-accepted": kUser}, while the extra
        // braces around the user make users an array of one object.
        json o = {{"clientId", "agent"},
                  {"users", {{{"username", kUser}, {"password", kPassword}}}},
                  {"refreshTokens", {{"rt-accepted", kUser}}}};
        // Merges at the top level only: {"issueRefreshToken", false} adds one key and leaves the
        // client and users alone, but passing "users" would replace the whole list.
        o.update(oauth);
        standin_ = std::make_unique<ServiceStandin>(json{{"oauth", o}});
        ASSERT_GT(standin_->start(), 0);
        auto cfg = std::make_shared<config::Config>();
        cfg->saldexUrl = standin_->url();
        cfg->oauthClientId = "agent";
        cfg->oauthRedirectPort = freePort();
        cfg_ = cfg;
        store_ = store ? store : std::make_shared<secrets::MemoryStore>();
        // The path is the same at each start() within a test, so the state file, unlike the
        // default store, is shared by the cases of a loop.
        svc_ = Service::create(cfg, Service::Deps{store_, dir_ / "state.json"});
        shell_ = std::make_shared<TestShell>();
        shell_->onEmit = [this](const std::string& name, const json& payload) {
            // Some tests run init() on a thread of its own, so an event may arrive while the
            // test's thread reads the list.
            std::lock_guard lk(eventsMu_);
            events_.emplace_back(name, payload);
        };
        svc_->setShell(shell_);
    }

    std::vector<std::pair<std::string, json>> events() {
        std::lock_guard lk(eventsMu_);
        return events_;
    }
    // The key has to equal kRefreshTokenKey in session_keeper.cpp. The read goes through the
    // store's own get(), so with SlowStore it would wait as well.
    std::optional<std::string> stored() { return store_->get("refresh_token"); }
    // Stops the stand-in, so that its log is complete.
    std::vector<std::string> grantsSent() {
        standin_->stop();
        std::vector<std::string> out;
        for (const auto& r : standin_->requests()) {
            // A token request without a grant type is kept as an empty string, so it upsets the
            // expected list instead of vanishing from it.
            if (r.path == "/token") out.push_back(r.query.count("grant_type") ? r.query.at("grant_type") : "");
        }
        return out;
    }
    // Tokens whose access token has expired, with the given refresh token.
    static std::shared_ptr<const oauth::Tokens> expired(const std::string& refresh) {
        // An expiry one second in the past forces accessToken() beyond its early return. With an
        // empty refresh token it then has to look in the secret store.
        return std::make_shared<const oauth::Tokens>(
            oauth::Tokens{"at-old", refresh, core::Clock::now() - std::chrono::seconds(1), ""});
    }

    // Declared first and so destroyed last: the directory outlives the service whose state file
    // lies in it.
    testutil::TempDir dir_;
    std::unique_ptr<ServiceStandin> standin_;
    std::shared_ptr<const config::Config> cfg_;
    std::shared_ptr<secrets::Store> store_;
    std::shared_ptr<TestShell> shell_;
    std::shared_ptr<Service> svc_;
    std::mutex eventsMu_;
    std::vector<std::pair<std::string, json>> events_;
};

const std::pair<std::string, json> kSignedIn{kEventAuthChanged, true};
const std::pair<std::string, json> kSignedOut{kEventAuthChanged, false};
// What markRefused(true, ...) emits: an object with both flags, whereas the two events above carry
// a bare boolean.
const std::pair<std::string, json> kRefused{kEventAuthState, {{"authenticated", true}, {"refused", true}}};

TEST_F(SessionTest, PasswordSignInTrimsTheUserNameOnly) {
    start();
    EXPECT_FALSE(svc_->isAuthenticated());
    auto r = svc_->loginWithPassword(std::string("  ") + kUser + "\t", kPassword);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(svc_->isAuthenticated());
    EXPECT_THAT(events(), testing::ElementsAre(kSignedIn));
    ASSERT_TRUE(stored());
    EXPECT_THAT(*stored(), testing::StartsWith("rt-"));
    // The sign-in's access token is still valid, so this returns before refreshMu_ is taken and
    // adds no request to the log.
    auto at = ServiceInternals::session(*svc_).accessToken(Context::background());
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_THAT(grantsSent(), testing::ElementsAre("password")) << "a valid access token is reused";

    // A password with its blanks trimmed is another password.
    start();
    auto trimmed = svc_->loginWithPassword(kUser, "heslo s mezerami");
    ASSERT_FALSE(trimmed);
    EXPECT_EQ(trimmed.error().text(), "OAuth chyba: invalid_grant Neplatné přihlašovací jméno nebo heslo.");
    // The second start() did not clear the list, so the one event left is the kSignedIn of the
    // first half.
    EXPECT_TRUE(events().size() == 1) << "a failed sign-in emits nothing";
    EXPECT_FALSE(svc_->isAuthenticated());
}

TEST_F(SessionTest, SignInWithoutRefreshTokenWorksUntilTheAccessTokenExpires) {
    start({{"issueRefreshToken", false}});
    ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
    EXPECT_THAT(events(), testing::ElementsAre(kSignedIn));
    // adopt() stores nothing when the refresh token is empty, and isAuthenticated() asks only for
    // a refresh token. The session therefore counts as not signed in although the access token
    // still works.
    EXPECT_FALSE(svc_->isAuthenticated());
    EXPECT_FALSE(stored());
    EXPECT_TRUE(ServiceInternals::session(*svc_).accessToken(Context::background()));
    // Now the access token is out of date and there is no refresh token in memory or in the store,
    // so accessToken() fails before it sends anything.
    ServiceInternals::session(*svc_).adopt(expired(""));
    auto at = ServiceInternals::session(*svc_).accessToken(Context::background());
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().text(), "uživatel není přihlášen");
}

TEST_F(SessionTest, NoSessionMeansNotSignedIn) {
    start();
    auto at = ServiceInternals::session(*svc_).accessToken(Context::background());
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().text(), "uživatel není přihlášen");
    // The missing refresh token is noticed before the authenticator is called, so the service sees
    // no request.
    EXPECT_TRUE(grantsSent().empty());
}

TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
    start();
    // The first caller to take refreshMu_ spends "rt-accepted". The other five wait there, check
    // the tokens again under mu_ and return the new one; without that second check each would send
    // a refresh of its own.
    ServiceInternals::session(*svc_).adopt(expired("rt-accepted"));
    std::vector<std::thread> callers;
    // Sized before the threads start, so each writes its own element and needs no lock; i is
    // captured by value because the loop goes on changing it.
    std::vector<Result<std::string>> got(6);
    for (size_t i = 0; i < got.size(); ++i) {
        callers.emplace_back([&, i] { got[i] = ServiceInternals::session(*svc_).accessToken(Context::background()); });
    }
    for (auto& t : callers) t.join();
    for (const auto& g : got) {
        ASSERT_TRUE(g) << g.error().text();
        EXPECT_EQ(*g, *got[0]);
    }
    EXPECT_NE(*got[0], "at-old");
    EXPECT_THAT(grantsSent(), testing::ElementsAre("refresh_token"));
    ASSERT_TRUE(stored());
    EXPECT_NE(*stored(), "rt-accepted") << "the rotated token replaces the stored one";
}

TEST_F(SessionTest, RefreshWithoutNewRefreshTokenKeepsTheStoredOne) {
    // When the answer brings no refresh token, accessToken() replaces the tokens in memory but
    // does not write to the store. From then on the stored entry alone keeps the session alive,
    // which the second refresh below depends on.
    start({{"rotateRefreshTokens", false}});
    ASSERT_TRUE(store_->set("refresh_token", "rt-accepted"));
    auto first = ServiceInternals::session(*svc_).accessToken(Context::background());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(stored(), "rt-accepted");
    EXPECT_TRUE(svc_->isAuthenticated());
    // At the next expiry the stored token is used again.
    ServiceInternals::session(*svc_).adopt(expired(""));
    auto second = ServiceInternals::session(*svc_).accessToken(Context::background());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(*second, *first);
    EXPECT_THAT(grantsSent(), testing::ElementsAre("refresh_token", "refresh_token"));
}

TEST_F(SessionTest, RestoreAtStart) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool restored;
        std::vector<std::pair<std::string, json>> events;
    };
    // The cases part on whether a token is kept and whether the service accepts it. An entry that
    // exists but is empty must end like no entry, because accessToken() tests the string and not
    // just its presence.
    const Case cases[] = {
        {"accepted", "rt-accepted", true, {kSignedIn}},
        // Kept, so not "signed out": the page says that the service refused it.
        {"refused", "rt-unknown", false, {kRefused}},
        {"nothing stored", std::nullopt, false, {kSignedOut}},
        {"empty entry", "", false, {kSignedOut}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (c.stored) {
            ASSERT_TRUE(store_->set("refresh_token", *c.stored));
        }
        svc_->init();
        EXPECT_EQ(events(), c.events);
        // Drops the events of init(), so that the check below sees only what the next call emits,
        // and the next case starts with an empty list.
        events_.clear();
        auto at = ServiceInternals::session(*svc_).accessToken(Context::background());
        if (c.restored) {
            ASSERT_TRUE(at) << at.error().text();
            EXPECT_NE(stored(), "rt-accepted") << "the rotated token replaced the stored one";
            EXPECT_TRUE(svc_->isAuthenticated());
        } else if (c.stored && !c.stored->empty()) {
            // The entry stays: still "signed in", every REST call reports the refusal.
            ASSERT_FALSE(at);
            EXPECT_EQ(at.error().text(), "OAuth chyba: invalid_grant Refresh token is invalid.");
            EXPECT_EQ(stored(), c.stored);
            EXPECT_TRUE(svc_->isAuthenticated());
            EXPECT_EQ(json(svc_->authState()), json({{"authenticated", true}, {"refused", true}}));
            // init() already set refused_, so markRefused() finds the value unchanged and returns
            // without emitting.
            EXPECT_TRUE(events().empty()) << "the refusal is told once, not at every call";
        } else {
            ASSERT_FALSE(at);
            EXPECT_EQ(at.error().text(), "uživatel není přihlášen");
        }
    }
}

// A refusal by the token endpoint is the session's state, told once; a service out of reach
// is none. A sign-in or sign-out ends it.
TEST_F(SessionTest, ARefusedSessionIsKeptAndToldUntilTheUserSignsInAgain) {
    const json refusedState = {{"authenticated", true}, {"refused", true}};
    const json signedInState = {{"authenticated", true}, {"refused", false}};
    const json signedOutState = {{"authenticated", false}, {"refused", false}};
    struct Case {
        const char* name;
        bool serviceDown;
        bool signOut;
    };
    for (const Case c : {Case{"refused, then signed in", false, false}, Case{"refused, then signed out", false, true},
                         Case{"service out of reach", true, false}}) {
        SCOPED_TRACE(c.name);
        start();
        events_.clear();
        ASSERT_TRUE(store_->set("refresh_token", "rt-revoked"));
        ServiceInternals::session(*svc_).adopt(expired("rt-revoked"));
        if (c.serviceDown) standin_->stop();
        // Two calls, because the second must fail in the same way without a second event: the
        // token is kept, so it is sent again, but refused_ is already true.
        for (int call = 0; call < 2; ++call) {
            auto at = ServiceInternals::session(*svc_).accessToken(Context::background());
            ASSERT_FALSE(at);
            EXPECT_EQ(at.error().is(core::ErrorKind::Unauthenticated), !c.serviceDown) << at.error().text();
        }
        EXPECT_EQ(stored(), "rt-revoked") << "the refused token stays until the user signs out";
        if (c.serviceDown) {
            EXPECT_TRUE(events().empty());
            // A refresh token is kept and nobody refused it, so the state is that of a normal
            // session even though calls fail.
            EXPECT_EQ(json(svc_->authState()), signedInState);
            continue;
        }
        EXPECT_THAT(events(), testing::ElementsAre(kRefused)) << "told once, however many calls fail";
        EXPECT_EQ(json(svc_->authState()), refusedState);
        if (c.signOut) {
            ASSERT_TRUE(svc_->logout());
            EXPECT_THAT(events(), testing::ElementsAre(kRefused, kSignedOut));
            // signOut() clears refused_ along with the tokens, so the refusal does not outlive the
            // session it was about.
            EXPECT_EQ(json(svc_->authState()), signedOutState);
        } else {
            ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
            // adopt() clears refused_ without emitting kEventAuthState; the sign-in event is the
            // only one that follows the refusal.
            EXPECT_THAT(events(), testing::ElementsAre(kRefused, kSignedIn));
            EXPECT_EQ(json(svc_->authState()), signedInState);
        }
    }
}

// A front-end asks for companies while the start-up restore still runs: with rotating
// refresh tokens both must share one refresh, or one of them spends a token already spent.
TEST_F(SessionTest, RestoreAndCallsAtStartShareOneRefresh) {
    // The delay holds the first token request open for 150 ms, long enough for the other threads
    // to arrive and queue on refreshMu_.
    start({{"tokenDelayMs", 150}});
    ASSERT_TRUE(store_->set("refresh_token", "rt-accepted"));
    std::vector<std::thread> callers;
    std::vector<Result<std::string>> got(4);
    // The restore is just one more caller here. Whichever of the five threads comes first does the
    // refresh, and the outcome must be the same.
    callers.emplace_back([&] { svc_->init(); });
    for (size_t i = 0; i < got.size(); ++i) {
        callers.emplace_back([&, i] { got[i] = ServiceInternals::session(*svc_).accessToken(Context::background()); });
    }
    for (auto& t : callers) t.join();
    for (const auto& g : got) ASSERT_TRUE(g) << g.error().text();
    EXPECT_THAT(events(), testing::ElementsAre(kSignedIn)) << "the event tells the session as it is";
    EXPECT_THAT(grantsSent(), testing::ElementsAre("refresh_token"));
}

// A store whose reads wait until let go, as a keyring that answers slowly at start.
class SlowStore : public secrets::MemoryStore {
public:
    // The value is read after the wait, so a token stored in the meantime is the one returned.
    // set() is not overridden and does not wait, which lets a sign-in store its token while a read
    // hangs.
    std::optional<std::string> get(const std::string& key) override {
        entered.fire();
        release.wait(Context::background());
        return MemoryStore::get(key);
    }
    // The first tells the test that a read has begun, the second lets it go on. The test relies on
    // release staying fired, as later reads pass through the same get().
    core::Signal entered, release;
};

// A sign-in made while the start-up restore still reads the keyring: the restore may spend the
// token the sign-in just stored; the session must keep the fresh one it got for it, and the
// user interface must not hear "signed out" after "signed in".
TEST_F(SessionTest, SignInDuringTheRestoreAtStartKeepsALiveToken) {
    auto slow = std::make_shared<SlowStore>();
    start(json::object(), slow);
    std::thread init([&] { svc_->init(); });
    // Goes on only once the restore is inside get(), so that the sign-in surely falls in the
    // middle of it; the limit of ten seconds ends the wait if no read comes.
    ASSERT_TRUE(slow->entered.wait(Context::withTimeout(Context::background(), std::chrono::seconds(10))));
    // Can finish only because SessionKeeper reads the store without holding mu_, which adopt()
    // needs.
    ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
    // The restore now reads the token the sign-in just stored and spends it. The generation has
    // moved on, but spentCurrent is true because that token equals the one in memory, so
    // accessToken() keeps the fresh pair. Dropping it would leave the session with a spent token.
    slow->release.fire();
    init.join();
    // The new variable is already in scope in its own initializer, so the method has to be reached
    // through this.
    auto events = this->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kSignedIn);
    EXPECT_EQ(std::count(events.begin(), events.end(), kSignedOut), 0);
    // What the store holds is what the service still accepts: a new start signs in with it.
    auto next = Service::create(cfg_, Service::Deps{store_, dir_ / "next-state.json"});
    EXPECT_TRUE(next->tryRestoreSession(Context::background()));
    // One password grant for the sign-in, one refresh by the restore that spent its token, and one
    // by the second service.
    EXPECT_THAT(grantsSent(), testing::ElementsAre("password", "refresh_token", "refresh_token"));
}

// A sign-out while a refresh is on its way: the refresh's answer must not sign the user back in.
TEST_F(SessionTest, SignOutDuringRefreshWins) {
    // The answer takes 300 ms and the sign-out comes after about 100 ms, so it lands while the
    // request is still open.
    start({{"tokenDelayMs", 300}});
    ServiceInternals::session(*svc_).adopt(expired("rt-accepted"));
    Result<std::string> at;
    std::thread caller([&] { at = ServiceInternals::session(*svc_).accessToken(Context::background()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // adopt() brought the generation to 1 and the refresh noted it; signOut() makes it 2 and drops
    // the tokens. When the answer arrives the numbers differ and no current token matches the
    // spent one, so the fresh pair is neither kept nor stored.
    ASSERT_TRUE(svc_->logout());
    caller.join();
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().text(), "uživatel není přihlášen");
    EXPECT_FALSE(svc_->isAuthenticated());
    EXPECT_FALSE(stored());
}

TEST_F(SessionTest, LogoutClearsEverything) {
    for (bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "nobody signed in");
        start();
        if (signedIn) {
            ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
        }
        // The fields get values other than their defaults, so that the comparison with
        // PersistedState{} after the sign-out shows they were reset.
        ServiceInternals::state(*svc_).update([](PersistedState& st) {
            st.activeTunnels = std::vector<int64_t>{7, 9};
            st.autostartInitialized = true;
            st.pohodaExePath = "C:/POHODA/Pohoda.exe";
            return true;
        });
        events_.clear();
        ASSERT_TRUE(svc_->logout());
        EXPECT_EQ(ServiceInternals::state(*svc_).load(), PersistedState{});
        EXPECT_FALSE(stored());
        EXPECT_FALSE(svc_->isAuthenticated());
        // The event is expected in both cases, so a sign-out with nobody signed in is reported
        // too.
        EXPECT_THAT(events(), testing::ElementsAre(kSignedOut));
        auto at = ServiceInternals::session(*svc_).accessToken(Context::background());
        ASSERT_FALSE(at);
        EXPECT_EQ(at.error().text(), "uživatel není přihlášen");
    }
}

TEST_F(SessionTest, StoreThatCannotKeepTheTokenIsReportedOnce) {
    start(json::object(), std::make_shared<UnreachableStore>());
    ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
    ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
    // The session still works from memory.
    EXPECT_TRUE(svc_->isAuthenticated());
    EXPECT_TRUE(ServiceInternals::session(*svc_).accessToken(Context::background()));
    auto ev = events();
    // The notice comes with the first sign-in only.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].first, kEventNotice);
    EXPECT_EQ(ev[0].second["kind"], "info");
    EXPECT_THAT(ev[0].second["message"].get<std::string>(), testing::HasSubstr("Při příštím spuštění"));
    EXPECT_EQ(ev[1], kSignedIn);
    EXPECT_EQ(ev[2], kSignedIn);

    // A sign-out that cannot clear the store still signs out, and says what may follow.
    events_.clear();
    ASSERT_TRUE(svc_->logout());
    // signOut() drops the tokens in memory before it tries the store, so a failing remove() cannot
    // keep the session alive.
    EXPECT_FALSE(svc_->isAuthenticated());
    ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].second["kind"], "error");
    EXPECT_THAT(ev[0].second["message"].get<std::string>(), testing::HasSubstr("(úložiště je zamčené)"));
    EXPECT_EQ(ev[1], kSignedOut);
}

TEST_F(SessionTest, ASignOutNoticeNamesTheUnreachableSystemStoreOnce) {
    // The store's program is missing, as when the store cannot be reached at all.
    start(json::object(), secrets::programStore(dir_ / "missing" / "saldex-secret-store", std::chrono::seconds(5)));
    ASSERT_TRUE(svc_->loginWithPassword(kUser, kPassword));
    // Removes the sign-in's own events, among them the notice that the token could not be kept, so
    // only those of the sign-out are counted.
    events_.clear();
    ASSERT_TRUE(svc_->logout());
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    ASSERT_EQ(ev[0].first, kEventNotice);
    const std::string message = ev[0].second["message"].get<std::string>();
    EXPECT_THAT(message, testing::StartsWith("Přihlášení se nepodařilo odstranit z úložiště hesel systému (není dostupné: "));
    const std::string store = "úložiště hesel systému";
    // The first and the last place are the same only if the phrase occurs once; the check above
    // already makes sure that it occurs at all.
    EXPECT_EQ(message.find(store), message.rfind(store)) << message;
}

// What the shell's sign-in window does: shows the authorize page, where the user signs in.
struct WindowStandIn {
    std::mutex mu;
    std::thread user;
    int opened = 0, closed = 0;
    bool userClosesWindow = false;

    static std::string get(const std::string& url, const httplib::Params* form = nullptr) {
        std::smatch m;
        std::regex_match(url, m, std::regex(R"(^(http://127\.0\.0\.1:\d+)(/.*)$)"));
        httplib::Client c(m[1].str());
        // The address arrives already encoded; encoding it again could change its query.
        c.set_url_encode(false);
        auto res = form ? c.Post(m[2].str(), *form) : c.Get(m[2].str());
        if (!res) return "";
        return res->status == 302 ? res->get_header_value("Location") : res->body;
    }

    auto hook() {
        return [this](const std::string& url, std::function<void()> onClosed) -> Result<std::function<void()>> {
            std::lock_guard lk(mu);
            ++opened;
            // The user acts on another thread, so the hook can return its close function while
            // login() is still waiting for the outcome.
            user = std::thread([this, url, onClosed] {
                if (userClosesWindow) return onClosed();
                std::string page = get(url);
                httplib::Params form{{"username", kUser}, {"password", kPassword}};
                static const std::regex hidden(R"re(<input type="hidden" name="([^"]+)" value="([^"]*)">)re");
                // The page's hidden fields are sent back with the name and password. Posting the
                // form then returns the redirect's address, and the outer get() requests it, as a
                // browser would.
                for (auto it = std::sregex_iterator(page.begin(), page.end(), hidden); it != std::sregex_iterator(); ++it) {
                    form.emplace((*it)[1].str(), (*it)[2].str());
                }
                get(get(url.substr(0, url.find("/authorize")) + "/authorize", &form));
            });
            // Closing the window reports the close, as the shell's window does.
            return std::function<void()>([this, onClosed] {
                {
                    // The lock covers the counter only and is released before onClosed(), so the
                    // callback does not run under it.
                    std::lock_guard lk(mu);
                    ++closed;
                }
                onClosed();
            });
        };
    }
    ~WindowStandIn() {
        // Destroying a thread that is still joinable ends the program, and this one uses the
        // members above. It is not joinable when the hook never ran.
        if (user.joinable()) user.join();
    }
};

TEST_F(SessionTest, BrowserSignInThroughTheWindowHook) {
    start();
    WindowStandIn window;
    shell_->onOpenAuthWindow = window.hook();
    auto r = svc_->login();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(window.opened, 1);
    // Nobody closes the window by hand here, so the one close comes from the function the hook
    // returned.
    EXPECT_EQ(window.closed, 1);
    EXPECT_THAT(events(), testing::ElementsAre(kSignedIn));
    EXPECT_TRUE(svc_->isAuthenticated());
    EXPECT_TRUE(stored());
    EXPECT_THAT(grantsSent(), testing::ElementsAre("authorization_code"));
}

TEST_F(SessionTest, ClosingTheWindowCancelsTheSignIn) {
    start();
    WindowStandIn window;
    // The user's thread then reports the close at once and never loads the page, so login() has to
    // end through the callback alone.
    window.userClosesWindow = true;
    shell_->onOpenAuthWindow = window.hook();
    auto r = svc_->login();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "přihlášení bylo zrušeno");
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(svc_->isAuthenticated());
}

}  // namespace
}  // namespace saldex::app
