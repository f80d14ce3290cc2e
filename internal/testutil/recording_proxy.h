#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace saldex::testutil {

// An HTTP proxy on 127.0.0.1 that records each request head and either answers it with
// the given refusal or carries it on: a CONNECT becomes a tunnel, a request in absolute
// form ("GET http://host:port/path") goes on in origin form. Either way it connects to
// 127.0.0.1 at the target's port, whatever the target's host, so a name that resolves
// nowhere still reaches a local server, and only through the proxy. It listens on the
// given loopback address.
class RecordingProxy {
public:
    explicit RecordingProxy(std::string refusal = {}, const std::string& address = "127.0.0.1")
        : refusal_(std::move(refusal)), acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingProxy() {
        // A blocking accept is not woken by closing the acceptor: wake it with a connection.
        stopping_ = true;
        asio::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        for (auto& t : pipes_) t.join();
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    int port() const { return port_; }
    std::string url() const {
        auto a = acceptor_.local_endpoint().address();
        return "http://" + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port_);
    }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }
    // The request target of each head: "host:port" of a CONNECT, the URL of another request.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& h : heads()) {
            auto start = h.find(' ') + 1;
            out.push_back(h.substr(start, h.find(' ', start) - start));
        }
        return out;
    }

private:
    using tcp = asio::ip::tcp;

    void serve() {
        for (;;) {
            asio::error_code ec;
            auto client = std::make_shared<tcp::socket>(io_);
            acceptor_.accept(*client, ec);
            if (ec || stopping_) return;
            std::string head;
            char c;
            while (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
                if (client->read_some(asio::buffer(&c, 1), ec) == 0 || ec) break;
                head.push_back(c);
            }
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            if (!refusal_.empty()) {
                asio::write(*client, asio::buffer(refusal_), ec);
                continue;
            }
            const bool connect = head.starts_with("CONNECT ");
            size_t targetStart = head.find(' ') + 1;
            std::string target = head.substr(targetStart, head.find(' ', targetStart) - targetStart);
            std::string forward;  // what the server gets first
            if (!connect) {
                // http://host:port/path → the path, and the head as it came otherwise.
                auto pathStart = target.find('/', target.find("//") + 2);
                std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
                target = target.substr(0, pathStart).substr(target.find("//") + 2);
                if (target.find(':') == std::string::npos) target += ":80";
                forward = head.substr(0, targetStart) + path + head.substr(head.find(' ', targetStart));
            }
            auto server = std::make_shared<tcp::socket>(io_);
            server->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))),
                            ec);
            if (connect) asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
            else asio::write(*server, asio::buffer(forward), ec);
            auto copy = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
                std::vector<char> buf(65536);
                asio::error_code e;
                for (;;) {
                    std::size_t n = from->read_some(asio::buffer(buf), e);
                    if (e) break;
                    asio::write(*to, asio::buffer(buf.data(), n), e);
                    if (e) break;
                }
                to->shutdown(tcp::socket::shutdown_both, e);
            };
            pipes_.emplace_back(copy, client, server);
            pipes_.emplace_back(copy, server, client);
        }
    }

    std::string refusal_;
    std::atomic<bool> stopping_{false};
    asio::io_context io_;
    tcp::acceptor acceptor_;
    int port_ = acceptor_.local_endpoint().port();
    std::thread thread_;
    std::vector<std::thread> pipes_;
    std::mutex mu_;
    std::vector<std::string> heads_;
};

}  // namespace saldex::testutil
