#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <thread>

#include "core/worker_pool.h"

namespace saldex::core {

// The agent's threads, all of them: one io_context run by one thread for every socket and
// timer (so threads do not grow with the number of tunnels), and a fixed worker pool for
// blocking work (curl, Pohoda.exe, the keyring, files). stop() ends both and joins them.
class Runtime {
public:
    Runtime(size_t workers, size_t maxQueued);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    // Blocking work for the pool; false when its queue is full or it has stopped.
    bool post(std::function<void()> task) { return workers_.post(std::move(task)); }
    // Stops the io thread (handlers not yet run are dropped with the io_context later),
    // then the pool as WorkerPool::stop does. From any of the runtime's own threads it joins
    // all others; the destructor joins that one. Harmless when repeated.
    void stop();

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> idle_;
    std::thread ioThread_;
    WorkerPool workers_;
};

}  // namespace saldex::core
