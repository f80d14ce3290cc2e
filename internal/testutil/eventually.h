#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace saldex::testutil {

// Polls cond until it holds or the limit passes; whether it held. For what a test can only
// look at from outside (a file, a process, a count another thread changes).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace saldex::testutil
