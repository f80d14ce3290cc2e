#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <map>
#include <optional>
#include <string_view>

#include "api/service_url.h"
#include "core/awaitable.h"
#include "core/strings.h"
#include "http/server.h"
#include "oauth/oauth.h"
#include "platform/error_text.h"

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

// The query of a redirect, each name with its first value; '+' and %XX decoded.
using Query = std::map<std::string, std::string, std::less<>>;

Query parseQuery(std::string_view q) {
    Query out;
    while (!q.empty()) {
        const size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name = core::percentDecode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : core::percentDecode(pair.substr(eq + 1), true);
        out.emplace(std::move(name), std::move(value));  // a later duplicate changes nothing
    }
    return out;
}

std::string httpAnswer(int status, std::string_view reason, const std::string& html) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
        status, reason, html.size(), html);
}

// What the redirect handler hands to the waiting sign-in: a code or an error.
struct Redirect {
    std::string code;
    std::optional<core::Error> err;
};

// The loopback listener for the redirect: one request per connection, answered and
// closed. It lives on an io_context that the sign-in runs on its own thread, so waiting
// for the browser takes no thread of its own and ends by the io_context stopping.
class RedirectListener {
public:
    // The page for a request to /callback, and the result it decides, if any.
    using Handler = std::function<std::pair<std::string, std::optional<Redirect>>(const Query&)>;

    RedirectListener(asio::io_context& io, Handler handler) : io_(io), acceptor_(io), handler_(std::move(handler)) {}

    Result<void> listen(int port) {
        if (port <= 0 || port > 65535) return core::fail(fmt::format("neplatné číslo portu {}", port));
        const std::error_code ec = http::listenOnLoopback(acceptor_, port);
        if (ec == asio::error::address_in_use) return core::fail("port je už obsazený");
        if (ec) return core::fail(platform::errorText(ec));
        asio::co_spawn(io_, http::acceptEach(acceptor_, [this](asio::ip::tcp::socket s) { return answer(std::move(s)); }),
                       asio::detached);
        return {};
    }
    void close() {
        std::error_code ignored;
        acceptor_.close(ignored);
    }
    // The first result a callback decided; later ones are answered and dropped.
    const std::optional<Redirect>& result() const { return result_; }

private:
    asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
        // Browsers open connections ahead that may never carry a request: they end by the
        // head's time limit.
        std::string rest;
        const http::HeadRead read = co_await http::readHead(socket, rest);
        if (read.outcome == http::HeadOutcome::Gone) co_return;
        std::string reply;
        std::optional<Redirect> decided;
        std::error_code peerErr;
        const auto peer = socket.remote_endpoint(peerErr);
        if (int status = http::refusalStatus(read.outcome); status != 0) {
            reply = httpAnswer(status, http::reasonPhrase(status), "");
        } else if (peerErr || peer.address() != asio::ip::address_v4::loopback()) {
            reply = httpAnswer(403, "Forbidden", "");
        } else if (read.head.path() != "/callback") {
            // Any method reaches the callback.
            reply = httpAnswer(404, "Not Found", "");
        } else {
            auto [page, redirect] = handler_(parseQuery(read.head.query()));
            reply = httpAnswer(200, "OK", page);
            decided = std::move(redirect);
        }
        co_await asio::async_write(socket, asio::buffer(reply), core::asTuple);
        if (decided && !result_) {
            // The page ends here for the browser, though the stop below ends this coroutine.
            std::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            result_ = std::move(decided);
            io_.stop();  // the page is out: the sign-in goes on
        }
        co_await http::finish(socket);
    }

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    std::optional<Redirect> result_;
};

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
    if (presenter == nullptr) presenter = &fallback.emplace(options_.openBrowser);

    auto pkce = generatePkce();
    if (!pkce) return core::fail(pkce.error());
    auto state = randomString(24);
    if (!state) return core::fail(state.error());

    const int port = static_cast<int>(std::clamp<int64_t>(cfg_->oauthRedirectPort, -1, 65536));
    const std::string expectedState = *state;
    auto callback = [&](const Query& q) -> std::pair<std::string, std::optional<Redirect>> {
        auto param = [&](const char* name) {
            auto it = q.find(name);
            return it == q.end() ? std::string() : it->second;
        };
        const std::string error = param("error"), gotState = param("state"), code = param("code");
        if (!error.empty()) {
            return {resultPage("Přihlášení se nezdařilo", "Můžete okno zavřít a zkusit to znovu v aplikaci."),
                    Redirect{"", core::Error(fmt::format("autorizace zamítnuta: {} {}", error,
                                                         param("error_description")))}};
        }
        if (gotState != expectedState) {
            return {resultPage("Chyba zabezpečení", "Neplatný stav požadavku. Zkuste to znovu."),
                    Redirect{"", core::Error("neplatný state parametr")}};
        }
        if (code.empty()) {
            return {resultPage("Chyba", "Chybí autorizační kód."), Redirect{"", core::Error("chybí autorizační kód")}};
        }
        return {resultPage("Přihlášení proběhlo úspěšně",
                           "Okno se za chvíli automaticky zavře a vrátíte se do aplikace."),
                Redirect{code, std::nullopt}};
    };

    // The wait runs here, on the caller's thread: it ends when a callback decided, the
    // presenter is cancelled, the caller's context ends or the time limit passes.
    asio::io_context io(1);
    RedirectListener listener(io, callback);
    if (auto r = listener.listen(port); !r) {
        return core::fail(core::Error::wrap(fmt::format("nelze otevřít loopback port {}: ", cfg_->oauthRedirectPort),
                                            r.error()));
    }
    if (auto r = presenter->show(buildAuthorizeUrl(*state, pkce->challenge)); !r) {
        listener.close();
        return core::fail(core::Error::wrap("nepodařilo se otevřít přihlašovací okno: ", r.error()));
    }

    core::Signal cancelled = presenter->cancelled();
    auto stop = [&io] { io.stop(); };
    auto onCancel = cancelled.onFire(stop);
    auto onCallerEnd = ctx.onCancel(stop);
    asio::steady_timer limit(io, Context::withTimeout(ctx, options_.redirectWait).deadline().value());
    limit.async_wait([&io](const std::error_code& ec) {
        if (!ec) io.stop();
    });
    io.run();

    Result<Tokens> out = core::fail("vypršel časový limit pro přihlášení");
    if (const auto& r = listener.result()) {
        out = r->err ? Result<Tokens>(core::fail(*r->err)) : exchange(ctx, r->code, pkce->verifier);
    } else if (cancelled.fired()) {
        out = core::fail("přihlášení bylo zrušeno");
    } else if (auto e = ctx.err()) {
        out = core::fail(*e);
    }
    // The window closes before the listener, so that its page is never cut off.
    presenter->close();
    listener.close();
    return out;
}

}  // namespace saldex::oauth
