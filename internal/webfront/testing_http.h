#pragma once
// Raw HTTP/1.1 over loopback for the tests of the browser front: requests a browser or a
// hostile page could send byte for byte (any Host, Origin, length), and event streams.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace saldex::webfront::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection to addr:port, or -1.
inline int connectTo(int port, const char* addr = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Appends what arrives within the wait; false when the peer closed or nothing came.
inline bool receive(int fd, std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[8192];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    into.append(chunk, static_cast<size_t>(n));
    return true;
}

inline std::string request(const std::string& method, const std::string& target, const Headers& headers,
                           const std::string& body = {}) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
}

struct Answer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;

    // The value of the first header of that name (exact case as the server writes it), or nothing.
    std::optional<std::string> header(const std::string& name) const {
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::nullopt;
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
};

// Sends the bytes and reads the answer until the server closes the connection.
inline Answer roundTrip(int port, const std::string& bytes, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    Answer a;
    int fd = connectTo(port);
    if (fd < 0) return a;
    std::string raw;
    if (sendAll(fd, bytes)) {
        while (receive(fd, raw, wait)) {
        }
    }
    close(fd);
    size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    a.status = std::stoi(raw.substr(9, 3));
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    return a;
}

// An open event stream: GET target with the headers, then one message at a time.
class EventStream {
public:
    EventStream(int port, const std::string& target, const Headers& headers) : fd_(connectTo(port)) {
        if (fd_ >= 0) sendAll(fd_, request("GET", target, headers));
    }
    ~EventStream() { closeNow(); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The answer's head once it came (or "" when none comes within the wait).
    std::string head(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!receive(fd_, buf_, wait)) return "";
        }
        return buf_.substr(0, buf_.find("\r\n\r\n") + 2);
    }
    // The data of the next event as JSON, or nothing when none comes within the wait.
    std::optional<nlohmann::json> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        while (true) {
            size_t at = buf_.find("data: ", scanned_);
            size_t end = at == std::string::npos ? at : buf_.find("\n\n", at);
            if (end != std::string::npos) {
                scanned_ = end + 2;
                return nlohmann::json::parse(buf_.substr(at + 6, end - at - 6), nullptr, false);
            }
            if (!receive(fd_, buf_, wait)) return std::nullopt;
        }
    }
    // Everything received so far.
    const std::string& received() const { return buf_; }
    // Reads until the server ends the stream; false when it is still open after the wait.
    bool endsWithin(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + wait;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string buf_;
    size_t scanned_ = 0;
};

}  // namespace saldex::webfront::testing
