#pragma once
// The pieces of the agent's own small HTTP/1.1 servers on Asio (the sign-in's redirect
// listener and the browser front): listening on 127.0.0.1, reading a request head within
// fixed limits, and ending an answer. A connection waits in a coroutine, never in a thread,
// so slow or silent clients hold no thread, and no client makes the head grow past its cap.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace saldex::http {

struct HeadLimits {
    // The request line and every header line, with their line ends.
    size_t maxBytes = 16 * 1024;
    size_t maxFields = 100;
    // For the whole head from the connection's start: a client trickling one line at a
    // time is cut off when this passes, however regularly it sends.
    std::chrono::steady_clock::duration within = std::chrono::seconds(5);
};

struct RequestHead {
    std::string method;
    std::string target;
    // Names as sent; values without the blanks around them.
    std::vector<std::pair<std::string, std::string>> fields;

    // Fields of that name (case-insensitive).
    size_t count(std::string_view name) const;
    // The value of the first field of that name.
    std::optional<std::string_view> field(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string_view> values(std::string_view name) const;
    // The target up to '?', and what follows it ("" when nothing does).
    std::string_view path() const;
    std::string_view query() const;
};

// A head ending in an empty line: "METHOD target HTTP/1.x", then "Name: value" lines.
// Nothing for anything else (obsolete folded lines included).
std::optional<RequestHead> parseHead(std::string_view text);

enum class HeadOutcome {
    Read,
    // Closed, failed or too slow: nobody to answer.
    Gone,
    // Larger than the cap or more lines: answered 431.
    TooLarge,
    // Not a request head: answered 400.
    Malformed,
};

struct HeadRead {
    HeadOutcome outcome = HeadOutcome::Gone;
    RequestHead head;
};

// The status a refused head is answered with, 0 for one not answered.
int refusalStatus(HeadOutcome outcome);
std::string_view reasonPhrase(int status);

// Closes the socket when the time runs out, unless it ended first.
class Deadline {
public:
    Deadline(asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration within);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    asio::steady_timer timer_;
    // Shared with the timer's handler, which may already be queued when this ends.
    std::shared_ptr<bool> ended_;
};

// Reads one request head within the limits. The bytes that came after it (a body's start)
// are left in rest.
asio::awaitable<HeadRead> readHead(asio::ip::tcp::socket& socket, std::string& rest, const HeadLimits& limits = {});

// After the answer is written: sends nothing more, and reads and drops what the client
// still sends (a little, briefly) before closing, so that a reset does not cut the answer
// off in the client.
asio::awaitable<void> finish(asio::ip::tcp::socket& socket);

// Opens the acceptor on 127.0.0.1:port (0: any free port) and listens.
std::error_code listenOnLoopback(asio::ip::tcp::acceptor& acceptor, int port);
// Accepts until the acceptor closes; each connection runs serve in a coroutine of its own.
asio::awaitable<void> acceptEach(asio::ip::tcp::acceptor& acceptor,
                                 std::function<asio::awaitable<void>(asio::ip::tcp::socket)> serve);

}  // namespace saldex::http
