/*
 * Runs the connection side of a small loopback HTTP/1.x server as coroutines. listenOnLoopback
 * opens the acceptor, and acceptEach then gives each accepted socket its own coroutine. There
 * readHead collects bytes up to the blank line and has parseHead check them; its outcome maps
 * through refusalStatus and reasonPhrase to the answer for a refused head. finish ends the
 * connection once the answer is written. Reading and draining are both bounded by a Deadline,
 * which closes the socket so that the pending read fails and the coroutine moves on.
 */
#include "http/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <algorithm>
#include <array>

#include "core/awaitable.h"
#include "platform/close_on_exec.h"

namespace saldex::http {

namespace {

// Folds only A to Z, so the result does not depend on the locale. "Content-Length" equals
// "content-length"; bytes outside ASCII must match exactly.
bool sameName(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// RFC 9110's token characters, which a field name consists of.
bool tokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips only space and tab, the blanks HTTP allows around a field value. A value of blanks alone
// becomes empty. The view points into the caller's text.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What a client may still send after its answer before the connection closes anyway.
constexpr size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainWithin = std::chrono::seconds(1);

}  // namespace

size_t RequestHead::count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return sameName(f.first, name); }));
}

// The view points into fields, so it is valid only while this head lives and its fields stay
// unchanged. An empty value is still a found field, unlike nullopt.
std::optional<std::string_view> RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (sameName(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields) {
        if (sameName(n, name)) out.emplace_back(v);
    }
    return out;
}

// Without a '?', find returns npos and substr yields the whole target. "/a?b=1" gives "/a" here
// and "b=1" from query().
std::string_view RequestHead::path() const { return std::string_view(target).substr(0, target.find('?')); }

std::string_view RequestHead::query() const {
    const size_t qm = target.find('?');
    return qm == std::string::npos ? std::string_view() : std::string_view(target).substr(qm + 1);
}

std::optional<RequestHead> parseHead(std::string_view text) {
    if (!text.ends_with("\r\n\r\n")) return std::nullopt;
    // Drops only the final blank line's CRLF. Every remaining line, the last included, still ends
    // in CRLF, so the find in the loop cannot miss.
    text.remove_suffix(2);
    RequestHead head;
    bool first = true;
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        // A lone CR or LF inside a line, or any other control character, is no request of a browser.
        if (std::any_of(line.begin(), line.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; })) {
            return std::nullopt;
        }
        if (first) {
            first = false;
            const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
            // Refuses a line without two separate spaces, or with nothing between them. For "GET /
            // HTTP/1.1" sp1 is 3 and sp2 is 5, which passes; "GET  HTTP/1.1" gives 3 and 4 and is
            // refused for its empty target.
            if (sp1 == std::string_view::npos || sp1 == 0 || sp2 <= sp1 + 1) return std::nullopt;
            const std::string_view method = line.substr(0, sp1), version = line.substr(sp2 + 1);
            if (!std::all_of(method.begin(), method.end(), tokenChar) || !version.starts_with("HTTP/1.")) {
                return std::nullopt;
            }
            head.method = method;
            head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            // sp1 is the first space and sp2 the last, so extra spaces end up inside the target
            // and are caught here.
            if (head.target.find(' ') != std::string::npos) return std::nullopt;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        // Also refuses "Name : value" and folded lines, since a blank is no token character.
        if (!std::all_of(name.begin(), name.end(), tokenChar)) return std::nullopt;
        head.fields.emplace_back(name, trimBlanks(line.substr(colon + 1)));
    }
    if (first) return std::nullopt;
    return head;
}

int refusalStatus(HeadOutcome outcome) {
    switch (outcome) {
        case HeadOutcome::TooLarge: return 431;
        case HeadOutcome::Malformed: return 400;
        case HeadOutcome::Read:
        case HeadOutcome::Gone: break;
    }
    return 0;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

Deadline::Deadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration within)
    : timer_(socket.get_executor(), within), ended_(std::make_shared<bool>(false)) {
    // The handler holds its own share of the flag because it can run after the Deadline is gone:
    // cancelling does not recall a handler already queued with success. The flag is then true and
    // the socket, which may no longer exist, is left alone. The flag is a plain bool, so the
    // handler and the destructor must not run at the same time.
    timer_.async_wait([&socket, ended = ended_](const std::error_code& ec) {
        if (ec || *ended) return;
        std::error_code ignored;
        socket.close(ignored);
    });
}

Deadline::~Deadline() {
    *ended_ = true;
    timer_.cancel();
}

// The socket, rest and limits are references used across suspensions, so they must outlive the
// coroutine; awaiting the call directly keeps the default limits alive. rest is written only when
// the outcome is Read.
asio::awaitable<HeadRead> readHead(asio::ip::tcp::socket& socket, std::string& rest, const HeadLimits& limits) {
    HeadRead out;
    std::string buf;
    size_t n = 0;
    {
        Deadline deadline(socket, limits.within);
        // read counts the bytes through the blank line, but buf may already hold more. Reaching
        // maxBytes without a blank line gives not_found.
        auto [ec, read] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf, limits.maxBytes), "\r\n\r\n",
                                                          core::asTuple);
        if (ec == asio::error::not_found) {
            out.outcome = HeadOutcome::TooLarge;
            co_return out;
        }
        // The outcome is still Gone, its default. A Deadline that ran out also ends up here,
        // because closing the socket aborts the read.
        if (ec) co_return out;
        n = read;
    }
    auto head = parseHead(std::string_view(buf).substr(0, n));
    if (!head) {
        out.outcome = HeadOutcome::Malformed;
    } else if (head->fields.size() > limits.maxFields) {
        out.outcome = HeadOutcome::TooLarge;
    } else {
        out.outcome = HeadOutcome::Read;
        out.head = std::move(*head);
        rest = buf.substr(n);
    }
    co_return out;
}

asio::awaitable<void> finish(asio::ip::tcp::socket& socket) {
    std::error_code ignored;
    // Closes only the sending side: the client sees the end of the answer while its own bytes can
    // still be read.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    {
        Deadline deadline(socket, kDrainWithin);
        std::array<char, 4096> sink{};
        // The total is checked before each read, so the last one may pass the cap by less than one
        // buffer. If the time runs out, the Deadline closes the socket and the read fails.
        for (size_t drained = 0; drained < kDrainBytes && socket.is_open();) {
            auto [err, n] = co_await socket.async_read_some(asio::buffer(sink), core::asTuple);
            if (err) break;
            drained += n;
        }
    }
    socket.close(ignored);
}

std::error_code listenOnLoopback(asio::ip::tcp::acceptor& acceptor, int port) {
    // Each step runs only while ec is clear, so the first failure is the one returned, and the
    // acceptor is then closed again. The port has to fit 16 bits: the cast would turn 65536 into
    // 0, which means any free port.
    std::error_code ec;
    acceptor.open(asio::ip::tcp::v4(), ec);
    if (!ec) platform::closeOnExec(acceptor.native_handle());
#ifndef _WIN32
    // The last run's connections may linger in TIME_WAIT. On Windows the same option would
    // let another program take the port alongside.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), static_cast<asio::ip::port_type>(port)}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

asio::awaitable<void> acceptEach(asio::ip::tcp::acceptor& acceptor,
                                 std::function<asio::awaitable<void>(asio::ip::tcp::socket)> serve) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(core::asTuple);
        // The is_open check covers a close that happens after an accept completed or during the
        // pause below, when the error is not operation_aborted.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors or a connection reset before it was taken: the next may do,
            // a moment later rather than in a busy loop.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(core::asTuple);
            continue;
        }
        platform::closeOnExec(socket.native_handle());
        // Detached: the loop goes on accepting without waiting for serve, and nobody receives its
        // result.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
}

}  // namespace saldex::http
