#pragma once

// Needs cpp-httplib, which every user of this header has through saldex_standin.
#include <httplib.h>

#include <thread>

namespace saldex::testutil {

// Serves a cpp-httplib server (an SSLServer too) on 127.0.0.1 on a thread of its own.
// Declared after the server it runs, it stops and joins before the server goes.
class ServerThread {
public:
    ServerThread() = default;
    ~ServerThread() { stop(); }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Binds 127.0.0.1:port (0: any free port) and returns once the server runs: the port,
    // or -1 when it cannot be bound.
    int start(httplib::Server& server, int port = 0) {
        int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
        if (bound < 0) return -1;
        server_ = &server;
        thread_ = std::thread([&server] { server.listen_after_bind(); });
        // httplib 0.11 ignores a stop() that comes before its loop runs; the join would hang.
        while (!server.is_running()) std::this_thread::yield();
        return bound;
    }
    void stop() {
        if (!thread_.joinable()) return;
        server_->stop();
        thread_.join();
    }

private:
    httplib::Server* server_ = nullptr;
    std::thread thread_;
};

}  // namespace saldex::testutil
