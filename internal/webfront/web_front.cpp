#include "webfront/web_front.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <future>
#include <iterator>
#include <string_view>

#include "bridge/request.h"
#include "platform/close_on_exec.h"
#include "webui/webui.h"

namespace saldex::webfront {

using nlohmann::json;

namespace {

// Event streams hold a server thread each for as long as the page is open; calls must
// still find free threads beside the few streams a browser opens.
constexpr size_t kServerThreads = 16;
constexpr size_t kMaxStreams = 4;
// A stream whose browser stopped reading is dropped rather than buffered without end.
constexpr size_t kMaxPendingEvents = 256;
// Idle keep-alive connections are closed this soon, so a stop never waits long for them.
constexpr time_t kIdleConnectionSeconds = 1;

constexpr const char* kTokenHeader = "X-Saldex-Token";
// The page's own policy, and that nothing may frame it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool sameToken(std::string_view given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of one cookie of the request's Cookie header, or "". A copy: the header's text
// is a temporary of this call.
std::string cookie(const httplib::Request& req, std::string_view name) {
    const std::string header = req.get_header_value("Cookie");
    std::string_view rest = header;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
        if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) {
            return std::string(pair.substr(name.size() + 1));
        }
    }
    return {};
}

std::string tokenCookie(int port) {
    // The port keeps two runs on one machine from overwriting each other's cookie.
    return fmt::format("saldex-token-{}", port);
}

void answerText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string jsonText(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

WebFront::WebFront(const bridge::Operations& ops, std::string token, Options options)
    : ops_(ops), token_(std::move(token)), options_(options) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_.set_keep_alive_timeout(kIdleConnectionSeconds);
    // httplib's default adds SO_REUSEPORT, with which another program of this user could
    // bind the same port and take over part of the connections, token requests included.
    server_.set_socket_options([](socket_t sock) {
        platform::closeOnExec(sock);
#ifndef _WIN32
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#else
        (void)sock;
#endif
    });
    server_.set_payload_max_length(options_.maxBodyBytes);
    server_.set_default_headers({
        {"Content-Security-Policy", kContentSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    server_.Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) { serveCall(req, res); });
    server_.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { serveEvents(res); });
    server_.Get("/.*", [this](const httplib::Request& req, httplib::Response& res) { serveAsset(req, res); });
}

WebFront::~WebFront() { stop(); }

core::Result<int> WebFront::start() {
    int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                  : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
    if (port <= 0) {
        return core::fail(
            fmt::format("Saldex Agent nemůže přijímat spojení na 127.0.0.1:{}: port je obsazený nebo "
                        "nedostupný.",
                        options_.port));
    }
    port_ = port;
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib 0.11 ignores a stop() that comes before its loop runs and offers no signal
    // for that moment, so the start waits for it here, once.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

void WebFront::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    if (serving_.joinable()) serving_.join();
}

std::string WebFront::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_); }

size_t WebFront::streams() const {
    std::lock_guard lk(mu_);
    return streams_.size();
}

// Every request names this address as its Host (a name of another site that resolves to
// 127.0.0.1 does not), comes from no other page's Origin, and carries the token.
bool WebFront::admit(const httplib::Request& req, httplib::Response& res) const {
    const std::string self = fmt::format("127.0.0.1:{}", port_);
    auto refuse = [&](int status, const std::string& text) {
        // The body of a refused request is never read, so the connection cannot carry another.
        res.set_header("Connection", "close");
        answerText(res, status, text);
        return false;
    };
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != self) {
        return refuse(403, fmt::format("Saldex Agent odpovídá jen na adrese http://{}/.", self));
    }
    if (req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != "http://" + self)) {
        return refuse(403, "Požadavky z jiných stránek Saldex Agent nepřijímá.");
    }
    if (!carriesToken(req)) {
        return refuse(403, "Chybí platný přístupový klíč. Otevřete adresu, kterou Saldex Agent vypsal při spuštění.");
    }
    if (req.has_header("Transfer-Encoding")) return refuse(411, "Požadavek musí předem uvést svou délku.");
    if (req.has_header("Content-Length")) {
        const std::string& given = req.get_header_value("Content-Length");
        size_t length = 0;
        auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), length);
        if (ec != std::errc{} || end != given.data() + given.size()) return refuse(400, "Neplatná délka požadavku.");
        if (length > options_.maxBodyBytes) {
            return refuse(413, fmt::format("Požadavek je příliš velký (nejvýš {} bajtů).", options_.maxBodyBytes));
        }
    }
    return true;
}

bool WebFront::carriesToken(const httplib::Request& req) const {
    return sameToken(req.get_header_value(kTokenHeader), token_) || sameToken(req.get_param_value("token"), token_) ||
           sameToken(cookie(req, tokenCookie(port_)), token_);
}

void WebFront::serveCall(const httplib::Request& req, httplib::Response& res) const {
    auto call = bridge::parseRequest(req.body);
    if (!call) {
        res.status = 400;
        res.set_content(jsonText({{"error", call.error().text}}), "application/json; charset=utf-8");
        return;
    }
    // The server's thread waits for this call only; others run on their own threads.
    auto answer = std::make_shared<std::promise<core::Result<json>>>();
    auto result = answer->get_future();
    ops_.dispatch(call->method, std::move(call->args),
                  [answer](core::Result<json> r) { answer->set_value(std::move(r)); });
    auto r = result.get();
    nlohmann::ordered_json out;
    if (r) {
        out["result"] = *r;
    } else {
        out["error"] = r.error().text();
    }
    res.set_content(jsonText(out), "application/json; charset=utf-8");
}

void WebFront::serveEvents(httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
        std::lock_guard lk(mu_);
        if (stopping_) return answerText(res, 503, "Saldex Agent končí.");
        if (streams_.size() >= kMaxStreams) {
            return answerText(res, 503, "Saldex Agent má otevřeno příliš mnoho oken; zavřete některé z nich.");
        }
        // A comment first: the browser sees the stream open before the first event.
        stream->pending.push_back(": Saldex Agent\n\n");
        streams_.insert(stream);
    }
    res.set_chunked_content_provider(
        "text/event-stream", [this, stream](size_t, httplib::DataSink& sink) { return pump(stream, sink); },
        [this, stream](bool) {
            std::lock_guard lk(mu_);
            streams_.erase(stream);
        });
}

bool WebFront::pump(const std::shared_ptr<Stream>& stream, httplib::DataSink& sink) {
    std::deque<std::string> out;
    {
        std::unique_lock lk(mu_);
        changed_.wait_for(lk, options_.keepAlive,
                          [&] { return stopping_ || stream->dropped || !stream->pending.empty(); });
        if (stream->dropped) return false;
        out.swap(stream->pending);
        if (out.empty() && stopping_) {
            lk.unlock();
            sink.done();
            return true;
        }
    }
    if (out.empty()) out.push_back(": keep-alive\n\n");
    for (const auto& message : out) {
        if (!sink.write(message.data(), message.size())) return false;
    }
    return true;
}

void WebFront::deliverEvent(const std::string& name, const json& payload) {
    std::string message = "data: " + jsonText({{"event", name}, {"payload", payload}}) + "\n\n";
    {
        std::lock_guard lk(mu_);
        for (const auto& stream : streams_) {
            if (stream->pending.size() >= kMaxPendingEvents) {
                stream->dropped = true;
                stream->pending.clear();
            } else {
                stream->pending.push_back(message);
            }
        }
    }
    changed_.notify_all();
}

void WebFront::serveAsset(const httplib::Request& req, httplib::Response& res) const {
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    auto asset = webui::find(path);
    if (!asset) return answerText(res, 404, "Taková stránka v Saldex Agentovi není.");
    res.set_content(asset->bytes.data(), asset->bytes.size(), std::string(asset->mimeType));
    // The first load carries the token in its address; the files it loads carry the cookie.
    if (sameToken(req.get_param_value("token"), token_)) {
        res.set_header("Set-Cookie",
                       fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", tokenCookie(port_), token_));
    }
}

core::Result<std::string> newToken() {
    // OpenSSL's generator is seeded from the operating system's.
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        return core::fail("Saldex Agent nezískal od systému náhodný přístupový klíč.");
    }
    std::string hex;
    for (unsigned char b : raw) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
    return hex;
}

}  // namespace saldex::webfront
