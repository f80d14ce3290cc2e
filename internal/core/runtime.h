#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <thread>

#include "core/worker_pool.h"

namespace saldex::core {

// The agent's threads, all of them: one io_context run by one thread for every socket and
// timer (so threads do not grow with the number of tunnels), and two fixed worker pools for
// blocking work, one per lane. stop() ends them all and joins them.
class Runtime {
public:
    enum class Lane {
        // Work that may wait long: requests to the service, Pohoda.exe, mServer starts and checks.
        network,
        // Work that never waits on the network or a slow program (a switch-off, the settings,
        // the keyring, the agent's own tunnel reports): threads of its own, so it is never
        // queued behind the network lane.
        local,
    };
    using Admission = WorkerPool::Admission;

    Runtime(size_t workers, size_t maxQueued);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    // Blocking work for a lane's pool; false when it refuses (see WorkerPool::post).
    bool post(std::function<void()> task, Lane lane = Lane::network, Admission admission = Admission::bounded) {
        return (lane == Lane::local ? local_ : workers_).post(std::move(task), admission);
    }
    // Stops the io thread (handlers not yet run are dropped with the io_context later),
    // then the pools as WorkerPool::stop does. From any of the runtime's own threads it joins
    // all others; the destructor joins that one. Harmless when repeated.
    void stop();

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> idle_;
    std::thread ioThread_;
    WorkerPool workers_;
    WorkerPool local_;
};

}  // namespace saldex::core
