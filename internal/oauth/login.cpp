#include <asio.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>
#include <optional>
#include <thread>

#include "api/service_url.h"
#include "oauth/oauth.h"

namespace saldex::oauth {

namespace {

std::string base64Url(const unsigned char* data, size_t n) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((n * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == n) {
        uint32_t v = uint32_t{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (i + 2 == n) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

constexpr const char* kPageStyle =
    "body{font-family:Inter,system-ui,sans-serif;background:#ece8ff;color:#1e1b3a;display:flex;"
    "align-items:center;justify-content:center;height:100vh;margin:0}"
    ".card{background:#fff;padding:40px 48px;border-radius:16px;box-shadow:0 10px 40px rgba(91,79,219,.15);"
    "text-align:center;max-width:420px}"
    "h1{color:#5b4fdb;font-size:22px;margin:0 0 12px}"
    "p{color:#4b5563;line-height:1.5;margin:0}";

void writeHtml(httplib::Response& res, const std::string& heading, const std::string& message) {
    res.status = 200;
    res.set_content(resultPage(heading, message), "text/html; charset=utf-8");
}

// What the redirect handler hands to the waiting sign-in: a code or an error.
struct Redirect {
    std::string code;
    std::optional<core::Error> err;
};

// Holds one result; the first delivery wins and later ones are dropped at once.
class RedirectSlot {
public:
    explicit RedirectSlot(Context wake) : wake_(std::move(wake)) {}
    void deliver(Redirect r) {
        {
            std::lock_guard lk(mu_);
            if (r_) return;
            r_ = std::move(r);
        }
        wake_.cancel();
    }
    std::optional<Redirect> take() {
        std::lock_guard lk(mu_);
        return r_;
    }

private:
    std::mutex mu_;
    std::optional<Redirect> r_;
    Context wake_;
};

// The listener's own error text: httplib reports only that binding failed.
std::string listenError(int port) {
    if (port <= 0 || port > 65535) return fmt::format("neplatné číslo portu {}", port);
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    asio::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) probe.listen(1, ec);
    return ec ? ec.message() : "nelze naslouchat";
}

}  // namespace

std::string resultPage(const std::string& heading, const std::string& message) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"cs\">\n<head>\n<meta charset=\"utf-8\">\n<title>{0}</title>\n"
        "<style>{2}</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>{0}</h1>\n<p>{1}</p>\n</div>\n</body>\n</html>\n",
        heading, message, kPageStyle);
}

Result<std::string> randomString(size_t nBytes) {
    std::vector<unsigned char> buf(nBytes);
    if (nBytes > 0 && RAND_bytes(buf.data(), static_cast<int>(nBytes)) != 1) {
        return core::fail("generátor náhodných čísel selhal");
    }
    return base64Url(buf.data(), buf.size());
}

std::string challengeFor(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64Url(digest, sizeof digest);
}

Result<PKCE> generatePkce() {
    auto v = randomString(48);
    if (!v) return core::fail(v.error());
    return PKCE{*v, challengeFor(*v)};
}

std::string Authenticator::buildAuthorizeUrl(const std::string& state, const std::string& challenge) const {
    return config::authorizeUrl(*cfg_) + "?" +
           encodeForm({{"client_id", cfg_->oauthClientId},
                       {"code_challenge", challenge},
                       {"code_challenge_method", "S256"},
                       {"redirect_uri", config::redirectUri(*cfg_)},
                       {"response_type", "code"},
                       {"scope", joinScopes(fullScopes)},
                       {"state", state}});
}

Result<Tokens> Authenticator::login(const Context& ctx, AuthPresenter* presenter) const {
    // The sign-in page takes the password: never over plain http to another machine.
    if (auto ok = api::checkServiceUrl(config::authorizeUrl(*cfg_)); !ok) return core::fail(ok.error());
    std::optional<BrowserPresenter> fallback;
    if (presenter == nullptr) presenter = &fallback.emplace(openBrowser);

    auto pkce = generatePkce();
    if (!pkce) return core::fail(pkce.error());
    auto state = randomString(24);
    if (!state) return core::fail(state.error());

    const int port = static_cast<int>(std::clamp<int64_t>(cfg_->oauthRedirectPort, -1, 65536));
    // Woken by the first result, the presenter's cancel, the caller's end or the time limit.
    Context wake = Context::withCancel(ctx);
    RedirectSlot slot(wake);

    httplib::Server server;
    // One request per connection, so that closing the server is not held up by idle keep-alives.
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(std::chrono::seconds(1));
    const std::string expectedState = *state;
    auto callback = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.remote_addr != "127.0.0.1") {
            res.status = 403;
            return;
        }
        // The first value of each name counts; a missing one is empty.
        auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
        const std::string error = param("error"), gotState = param("state"), code = param("code");
        if (!error.empty()) {
            writeHtml(res, "Přihlášení se nezdařilo", "Můžete okno zavřít a zkusit to znovu v aplikaci.");
            slot.deliver({"", core::Error(fmt::format("autorizace zamítnuta: {} {}", error, param("error_description")))});
        } else if (gotState != expectedState) {
            writeHtml(res, "Chyba zabezpečení", "Neplatný stav požadavku. Zkuste to znovu.");
            slot.deliver({"", core::Error("neplatný state parametr")});
        } else if (code.empty()) {
            writeHtml(res, "Chyba", "Chybí autorizační kód.");
            slot.deliver({"", core::Error("chybí autorizační kód")});
        } else {
            writeHtml(res, "Přihlášení proběhlo úspěšně", "Okno se za chvíli automaticky zavře a vrátíte se do aplikace.");
            slot.deliver({code, std::nullopt});
        }
    };
    // Any method reaches the callback; every other path is answered 404 by the server.
    server.Get("/callback", callback);
    server.Post("/callback", callback);
    server.Put("/callback", callback);
    server.Patch("/callback", callback);
    server.Delete("/callback", callback);
    server.Options("/callback", callback);
    if (port <= 0 || port > 65535 || !server.bind_to_port("127.0.0.1", port)) {
        return core::fail(fmt::format("nelze otevřít loopback port {}: {}", cfg_->oauthRedirectPort, listenError(port)));
    }
    std::thread serving([&] { server.listen_after_bind(); });
    // stop() only reaches a server that already runs.
    while (!server.is_running() && serving.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bool shown = false;
    // Undone in this order on every return: the presenter, then the server and its listener.
    auto cleanup = [&] {
        if (shown) presenter->close();
        server.stop();
        if (serving.joinable()) serving.join();
        wake.cancel();
    };

    if (auto r = presenter->show(buildAuthorizeUrl(*state, pkce->challenge)); !r) {
        cleanup();
        return core::fail(core::Error::wrap("nepodařilo se otevřít přihlašovací okno: ", r.error()));
    }
    shown = true;

    core::Signal cancelled = presenter->cancelled();
    std::thread watchCancel([cancelled, wake] {
        if (cancelled.wait(wake)) wake.cancel();
    });
    Context limit = Context::withTimeout(wake, redirectWait);
    limit.wait();
    wake.cancel();
    watchCancel.join();

    Result<Tokens> out = core::fail("vypršel časový limit pro přihlášení");
    if (auto r = slot.take()) {
        out = r->err ? Result<Tokens>(core::fail(*r->err)) : exchange(ctx, r->code, pkce->verifier);
    } else if (cancelled.fired()) {
        out = core::fail("přihlášení bylo zrušeno");
    } else if (auto e = ctx.err()) {
        out = core::fail(*e);
    }
    cleanup();
    return out;
}

}  // namespace saldex::oauth
