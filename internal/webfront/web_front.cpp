#include "webfront/web_front.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <iterator>
#include <tuple>
#include <string_view>

#include "bridge/request.h"
#include "core/awaitable.h"
#include "core/strings.h"
#include "http/server.h"
#include "webui/webui.h"

namespace saldex::webfront {

using nlohmann::json;

namespace {

// A stream holds no thread, but each holds a connection and its queue: a few per browser.
constexpr size_t kMaxStreams = 4;
// A stream whose browser stopped reading is dropped rather than buffered without end.
constexpr size_t kMaxPendingEvents = 256;

constexpr const char* kTokenHeader = "X-Saldex-Token";
// The page's own policy, and that nothing may frame it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool sameToken(std::string_view given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of one cookie of the Cookie header, or "".
std::string_view cookie(std::string_view header, std::string_view name) {
    std::string_view rest = header;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        pair.remove_prefix(std::min(pair.find_first_not_of(' '), pair.size()));
        if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) return pair.substr(name.size() + 1);
    }
    return {};
}

// The first value of a query parameter, decoded; "" when it is not there.
std::string queryParam(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (core::percentDecode(pair.substr(0, eq), true) == name) {
            return eq == std::string_view::npos ? std::string() : core::percentDecode(pair.substr(eq + 1), true);
        }
    }
    return {};
}

std::string tokenCookie(int port) {
    // The port keeps two runs on one machine from overwriting each other's cookie.
    return fmt::format("saldex-token-{}", port);
}

std::string jsonText(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The answer's head up to the blank line, without it.
std::string headOf(int status, std::string_view contentType) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\nConnection: close\r\n",
        status, http::reasonPhrase(status), contentType, kContentSecurityPolicy);
}

// A client that stops reading its answer loses its connection after this.
constexpr auto kWriteWithin = std::chrono::seconds(30);

// Keeps a socket in a set (the ones a stop closes) until it ends or is let go.
class Listed {
public:
    Listed(std::set<asio::ip::tcp::socket*>& set, asio::ip::tcp::socket& socket) : set_(set), socket_(&socket) {
        set_.insert(socket_);
    }
    ~Listed() { letGo(); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    void letGo() {
        if (socket_ != nullptr) set_.erase(socket_);
        socket_ = nullptr;
    }

private:
    std::set<asio::ip::tcp::socket*>& set_;
    asio::ip::tcp::socket* socket_;
};

// Where a call's result waits for the connection that asked. Holds no I/O object, so the
// worker that answers may let go of it on its own thread.
struct CallWait {
    std::optional<core::Result<json>> result;
    // The connection's wait, on the front's thread; alive until the result is in.
    asio::steady_timer* wake = nullptr;
};

}  // namespace

struct WebFront::Request {
    http::RequestHead head;
    // Decoded.
    std::string path;
};

WebFront::WebFront(const bridge::Operations& ops, std::string token, Options options)
    : ops_(ops), token_(std::move(token)), options_(options) {}

WebFront::~WebFront() { stop(); }

core::Result<int> WebFront::start() {
    if (http::listenOnLoopback(acceptor_, options_.port)) {
        return core::fail(
            fmt::format("Saldex Agent nemůže přijímat spojení na 127.0.0.1:{}: port je obsazený nebo "
                        "nedostupný.",
                        options_.port));
    }
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, http::acceptEach(acceptor_, [this](asio::ip::tcp::socket s) { return serve(std::move(s)); }),
                   asio::detached);
    // The thread runs until every connection has ended after the stop.
    serving_ = std::thread([this] { io_.run(); });
    return port_;
}

void WebFront::stop() {
    if (!serving_.joinable()) return;
    asio::post(io_, [this] {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        std::error_code ignored;
        acceptor_.close(ignored);
        for (auto* socket : open_) socket->close(ignored);
        wakeStreams();
    });
    serving_.join();
}

std::string WebFront::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", port_, token_); }

size_t WebFront::streams() const {
    std::lock_guard lk(mu_);
    return streams_.size();
}

asio::awaitable<void> WebFront::serve(asio::ip::tcp::socket socket) {
    // A stop closes the connection wherever it is, but for an event stream, which ends by
    // itself with the events still queued, and a call, which is answered first.
    Listed listed(open_, socket);
    http::HeadLimits limits;
    limits.within = options_.headWithin;
    std::string body;
    http::HeadRead read = co_await http::readHead(socket, body, limits);
    if (read.outcome == http::HeadOutcome::Gone) co_return;
    std::optional<Answer> answer;
    Request req;
    if (int status = http::refusalStatus(read.outcome); status != 0) {
        answer = Answer{status, "text/plain; charset=utf-8",
                        status == 431 ? "Hlavička požadavku je příliš velká.\n" : "Neplatný požadavek.\n", {}, {}};
    } else {
        req.head = std::move(read.head);
        req.path = core::percentDecode(req.head.path());
        answer = admit(req);
    }
    if (!answer) {
        if (auto length = req.head.field("Content-Length")) {
            // admit() let through only one length, within the limit.
            size_t want = 0;
            std::from_chars(length->data(), length->data() + length->size(), want);
            if (body.size() > want) body.resize(want);
            http::Deadline deadline(socket, options_.headWithin);
            auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(body, want),
                                                     asio::transfer_exactly(want - body.size()), core::asTuple);
            if (ec) co_return;
        } else {
            body.clear();
        }
        const std::string& method = req.head.method;
        if (method == "POST" && req.path == "/api/call") {
            listed.letGo();
            answer = co_await serveCall(body);
            if (!socket.is_open()) co_return;
        } else if (method == "GET" && req.path == "/api/events") {
            listed.letGo();
            co_return co_await serveEvents(socket);
        } else if (method == "GET") {
            answer = serveAsset(req);
        } else {
            answer = Answer{405, "text/plain; charset=utf-8", "Tento požadavek Saldex Agent nezná.\n", {}, {}};
        }
    }
    {
        http::Deadline deadline(socket, kWriteWithin);
        co_await write(socket, *answer);
    }
    co_await http::finish(socket);
}

asio::awaitable<void> WebFront::write(asio::ip::tcp::socket& socket, const Answer& answer) const {
    const std::string_view body = answer.bytes.data() != nullptr ? answer.bytes : std::string_view(answer.body);
    std::string head = headOf(answer.status, answer.contentType);
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
    co_await asio::async_write(socket, buffers, core::asTuple);
}

// Every request names this address as its Host (a name of another site that resolves to
// 127.0.0.1 does not), comes from no other page's Origin, and carries the token; its body
// has one length within the limit.
std::optional<WebFront::Answer> WebFront::admit(const Request& req) const {
    const std::string self = fmt::format("127.0.0.1:{}", port_);
    auto refuse = [](int status, std::string text) {
        return Answer{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}, {}};
    };
    const auto& head = req.head;
    if (head.count("Host") != 1 || *head.field("Host") != self) {
        return refuse(403, fmt::format("Saldex Agent odpovídá jen na adrese http://{}/.", self));
    }
    if (auto origin = head.field("Origin"); origin && (head.count("Origin") != 1 || *origin != "http://" + self)) {
        return refuse(403, "Požadavky z jiných stránek Saldex Agent nepřijímá.");
    }
    if (!carriesToken(req)) {
        return refuse(403, "Chybí platný přístupový klíč. Otevřete adresu, kterou Saldex Agent vypsal při spuštění.");
    }
    if (head.count("Transfer-Encoding") != 0) return refuse(411, "Požadavek musí předem uvést svou délku.");
    const auto lengths = head.values("Content-Length");
    if (!lengths.empty()) {
        // Two different lengths: the front and whatever stands before it could read two
        // different requests out of the same bytes.
        if (std::any_of(lengths.begin(), lengths.end(), [&](std::string_view l) { return l != lengths.front(); })) {
            return refuse(400, "Neplatná délka požadavku.");
        }
        const std::string_view given = lengths.front();
        size_t length = 0;
        auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), length);
        if (given.empty() || ec != std::errc{} || end != given.data() + given.size()) {
            return refuse(400, "Neplatná délka požadavku.");
        }
        if (length > options_.maxBodyBytes) {
            return refuse(413, fmt::format("Požadavek je příliš velký (nejvýš {} bajtů).", options_.maxBodyBytes));
        }
    }
    return std::nullopt;
}

bool WebFront::carriesToken(const Request& req) const {
    return sameToken(req.head.field(kTokenHeader).value_or(""), token_) ||
           sameToken(queryParam(req.head.query(), "token"), token_) ||
           sameToken(cookie(req.head.field("Cookie").value_or(""), tokenCookie(port_)), token_);
}

asio::awaitable<WebFront::Answer> WebFront::serveCall(const std::string& body) {
    auto call = bridge::parseRequest(body);
    if (!call) {
        co_return Answer{400, "application/json; charset=utf-8", jsonText({{"error", call.error().text}}), {}, {}};
    }
    // The connection waits here without a thread; the result comes back to this thread.
    // A call the Service drops unanswered (at its shutdown) still ends the wait.
    asio::steady_timer wake(io_, asio::steady_timer::time_point::max());
    auto wait = std::make_shared<CallWait>();
    wait->wake = &wake;
    struct Reply {
        asio::io_context& io;
        std::shared_ptr<CallWait> wait;
        std::optional<core::Result<json>> result;
        ~Reply() {
            if (!result) result = core::fail("Saldex Agent končí; operace nedoběhla.");
            asio::post(io, [wait = wait, r = std::move(*result)]() mutable {
                wait->result = std::move(r);
                wait->wake->cancel();
            });
        }
    };
    auto reply = std::shared_ptr<Reply>(new Reply{io_, wait, std::nullopt});
    ops_.dispatch(call->method, std::move(call->args),
                  [reply = std::move(reply)](core::Result<json> r) mutable {
                      reply->result = std::move(r);
                      reply.reset();
                  });
    while (!wait->result) co_await wake.async_wait(core::asTuple);
    nlohmann::ordered_json out;
    if (*wait->result) {
        out["result"] = **wait->result;
    } else {
        out["error"] = wait->result->error().text();
    }
    co_return Answer{200, "application/json; charset=utf-8", jsonText(out), {}, {}};
}

asio::awaitable<void> WebFront::serveEvents(asio::ip::tcp::socket& socket) {
    auto stream = std::make_shared<Stream>();
    asio::steady_timer wake(io_);
    std::optional<Answer> refusal;
    {
        std::lock_guard lk(mu_);
        if (stopping_) {
            refusal = Answer{503, "text/plain; charset=utf-8", "Saldex Agent končí.\n", {}, {}};
        } else if (streams_.size() >= kMaxStreams) {
            refusal = Answer{503, "text/plain; charset=utf-8",
                             "Saldex Agent má otevřeno příliš mnoho oken; zavřete některé z nich.\n", {}, {}};
        } else {
            // A comment first: the browser sees the stream open before the first event.
            stream->pending.push_back(": Saldex Agent\n\n");
            stream->wake = &wake;
            streams_.insert(stream);
        }
    }
    if (refusal) {
        co_await write(socket, *refusal);
        co_return co_await http::finish(socket);
    }
    // No length: the stream ends when the connection does.
    const std::string head = headOf(200, "text/event-stream") + "\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), core::asTuple);
    while (!ec) {
        std::deque<std::string> out;
        bool ending = false;
        {
            std::lock_guard lk(mu_);
            if (stream->dropped) break;
            out.swap(stream->pending);
            ending = stopping_;
        }
        if (out.empty() && ending) break;
        if (out.empty()) {
            wake.expires_after(options_.keepAlive);
            auto [woken] = co_await wake.async_wait(core::asTuple);
            std::lock_guard lk(mu_);
            // Woken for an event or the stop: the next round takes it.
            if (woken || !stream->pending.empty() || stopping_ || stream->dropped) continue;
            out.push_back(": keep-alive\n\n");
        }
        http::Deadline deadline(socket, kWriteWithin);
        for (const auto& message : out) {
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(message), core::asTuple);
            if (ec) break;
        }
    }
    {
        std::lock_guard lk(mu_);
        streams_.erase(stream);
    }
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void WebFront::wakeStreams() {
    std::lock_guard lk(mu_);
    for (const auto& stream : streams_) stream->wake->cancel();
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
    asio::post(io_, [this] { wakeStreams(); });
}

// Only the whole file: a Range header is left unanswered, so that no list of ranges can
// make an answer larger than the file.
WebFront::Answer WebFront::serveAsset(const Request& req) const {
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    auto asset = webui::find(path);
    if (!asset) return Answer{404, "text/plain; charset=utf-8", "Taková stránka v Saldex Agentovi není.\n", {}, {}};
    Answer answer{200, std::string(asset->mimeType), {}, asset->bytes, {}};
    // The first load carries the token in its address; the files it loads carry the cookie.
    if (sameToken(queryParam(req.head.query(), "token"), token_)) {
        answer.headers.emplace_back(
            "Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", tokenCookie(port_), token_));
    }
    return answer;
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
