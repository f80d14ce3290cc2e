#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace saldex::core {

// A fixed number of threads for blocking work (HTTP requests, Pohoda.exe, the keyring,
// files), fed from a bounded queue: a burst of work waits its turn instead of growing
// the number of threads, and a full queue is refused at once rather than blocking the
// one who posts.
class WorkerPool {
public:
    WorkerPool(size_t threads, size_t maxQueued);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    enum class Admission {
        // Refused when the queue is full: work that others ask for, without limit.
        bounded,
        // Taken whatever the queue holds: the agent's own work, whose amount is bounded
        // by what it holds (a report or a check per tunnel), which must not be lost.
        always,
    };
    // False when the queue refuses it or the pool has stopped; the task is then not run.
    bool post(std::function<void()> task, Admission admission = Admission::bounded);
    // Refuses new tasks, drops those still queued, waits for the running ones and joins
    // the threads. Called from one of the pool's own tasks, it joins all but that thread,
    // which the destructor joins. Harmless when repeated.
    void stop();

private:
    void work();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    size_t maxQueued_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace saldex::core
