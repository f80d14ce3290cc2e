// Requests through the proxy of the user's Internet Options. The servers are on loopback
// but addressed by a name that resolves nowhere: only the recording proxy, which takes
// every target to 127.0.0.1, reaches them, so an answer shows which way a request went.
// httplib first: it brings winsock2.h, which must come before windows.h.
#include <httplib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "http/client.h"
#include "standin/test_certs.h"
#include "testutil/recording_proxy.h"
#include "testutil/scoped_env.h"
#include "testutil/server_thread.h"
#include "testutil/system_proxy_windows.h"
#include "testutil/temp_dir.h"

namespace saldex::http {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testutil::ScopedSystemProxy;

// A server on 127.0.0.1, run on its own thread.
template <class Server>
struct Running {
    // The route is registered before the server starts, and port is set by the time construction
    // ends, so URLs can be built from it right away.
    template <class... Args>
    explicit Running(Args&&... args) : server(std::forward<Args>(args)...) {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("přes proxy", "text/plain"); });
        port = serving.start(server);
    }
    Server server;
    // Declared after server and so destroyed before it, while the server it runs still exists.
    testutil::ServerThread serving;
    int port = 0;
};

TEST(SendWindows, TheSystemsProxyCarriesRequestsUnlessBypassedOrTheEnvironmentHasOne) {
    testutil::TempDir dir;
    // Issued for the name the requests use, so that only the missing trust can cause the refusal,
    // not a wrong name.
    auto pem = standin::makeCertificate({"service.saldex.invalid"});
    std::ofstream(dir / "cert.pem") << pem.cert;
    std::ofstream(dir / "key.pem") << pem.key;
    Running<httplib::Server> plain;
    Running<httplib::SSLServer> tls((dir / "cert.pem").string().c_str(), (dir / "key.pem").string().c_str());
    const std::string httpUrl = fmt::format("http://service.saldex.invalid:{}/", plain.port);
    const std::string httpsUrl = fmt::format("https://service.saldex.invalid:{}/", tls.port);
    // What a proxy records depends on the scheme: a plain request hands it the full URL, while
    // HTTPS asks it for a CONNECT tunnel to host and port only.
    const std::string httpTarget = httpUrl;
    const std::string connectTarget = fmt::format("service.saldex.invalid:{}", tls.port);
    // The TLS server's certificate is self-signed: its refusal shows the tunnel reached it.
    const std::string untrusted = "certifikát serveru není důvěryhodný: service.saldex.invalid";
    const std::string notFound = "server nenalezen: service.saldex.invalid";

    testutil::ScopedEnv env;
    // Lower case is enough here because Windows ignores case in the names of environment
    // variables. A proxy left in the environment would win over the system's setting and upset the
    // other cases.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) env.set(name, std::nullopt);

    // Keeps the direct flag beside the manual one; the "switched off" case drops only the manual
    // flag and leaves the server text in place, so the flag alone must decide.
    constexpr DWORD manual = ScopedSystemProxy::kDirect | ScopedSystemProxy::kManual;
    struct Case {
        const char* name;
        std::string servers;  // {a} and {b} stand for the two proxies' ports
        std::string bypass;
        DWORD flags;
        bool envProxy;  // http_proxy names a third proxy
        Request req;
        std::string want;  // the answer's body, or the error's text
        std::vector<std::string> viaA, viaB, viaEnv;
    };
    // The timeout keeps a wrongly routed request from hanging the run.
    auto get = [](std::string url) { return Request{.url = std::move(url), .timeout = 20s}; };
    Request direct = get(httpUrl);
    direct.direct = true;
    // The per-scheme lists appear once with a semicolon and once with a space, as both separators
    // are accepted. "*.SALDEX.invalid" must match whatever the case. <local> covers only names
    // without a dot, so "service" goes direct and fails to resolve while service.saldex.invalid
    // still uses the proxy. Where loopback goes direct, the answer's body is the same as through a
    // proxy, and only the empty target lists show the way taken.
    const Case cases[] = {
        {"one proxy for every scheme, http", "127.0.0.1:{a}", "", manual, false, get(httpUrl), "přes proxy",
         {httpTarget}, {}, {}},
        {"one proxy for every scheme, https", "127.0.0.1:{a}", "", manual, false, get(httpsUrl), untrusted,
         {connectTarget}, {}, {}},
        {"per scheme, http", "http=127.0.0.1:{a};https=127.0.0.1:{b}", "", manual, false, get(httpUrl), "přes proxy",
         {httpTarget}, {}, {}},
        {"per scheme, https", "http=127.0.0.1:{a} https=127.0.0.1:{b}", "", manual, false, get(httpsUrl), untrusted,
         {}, {connectTarget}, {}},
        {"no proxy for the scheme", "http=127.0.0.1:{a}", "", manual, false, get(httpsUrl), notFound, {}, {}, {}},
        {"bypassed by a pattern", "127.0.0.1:{a}", "intranet;*.SALDEX.invalid", manual, false, get(httpUrl), notFound,
         {}, {}, {}},
        {"<local> spares a name with a dot", "127.0.0.1:{a}", "<local>", manual, false, get(httpUrl), "přes proxy",
         {httpTarget}, {}, {}},
        {"<local> bypasses a name without one", "127.0.0.1:{a}", "<local>", manual, false,
         get(fmt::format("http://service:{}/", plain.port)), "server nenalezen: service", {}, {}, {}},
        {"loopback is direct", "127.0.0.1:{a}", "", manual, false, get(fmt::format("http://127.0.0.1:{}/", plain.port)),
         "přes proxy", {}, {}, {}},
        {"a direct request", "127.0.0.1:{a}", "", manual, false, direct, notFound, {}, {}, {}},
        {"the environment's proxy wins", "127.0.0.1:{a}", "", manual, true, get(httpUrl), "přes proxy", {}, {},
         {httpTarget}},
        {"switched off", "127.0.0.1:{a}", "", ScopedSystemProxy::kDirect, false, get(httpUrl), notFound, {}, {}, {}},
        {"only a script, left out", "", "", ScopedSystemProxy::kDirect | ScopedSystemProxy::kScript, false,
         get(httpUrl), notFound, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the system setting, which needs their ports, and anew for each case, so
        // the recorded targets belong to this case alone.
        testutil::RecordingProxy a, b, fromEnv;
        ScopedSystemProxy system(fmt::format(fmt::runtime(c.servers), fmt::arg("a", a.port()), fmt::arg("b", b.port())),
                                 c.bypass, c.flags, c.flags & ScopedSystemProxy::kScript ? "http://wpad/proxy.pac" : "");
        // Set or cleared in every round, because env lives outside the loop and would carry one
        // case's proxy into the next.
        env.set("http_proxy", c.envProxy ? std::optional(fromEnv.url()) : std::nullopt);
        auto got = send(Context::background(), c.req);
        EXPECT_EQ(got ? got->body : got.error().text(), c.want);
        // All three lists are compared, so a request that took the wrong proxy fails the case even
        // when the answer is right.
        EXPECT_EQ(a.targets(), c.viaA);
        EXPECT_EQ(b.targets(), c.viaB);
        EXPECT_EQ(fromEnv.targets(), c.viaEnv);
    }
}

}  // namespace
}  // namespace saldex::http
