#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "frp/stream.h"

namespace saldex::frp {
namespace {

using namespace std::chrono_literals;

// How often the thread has gone to sleep and been woken, as the kernel counts it.
long sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// An idle io thread holds a wait due in 2.5 s and one due in 0.5 s; the earlier one is then moved
// past the other or cancelled. Until the 2.5 s wait is due, nothing may wake the thread: an idle
// tunnel that moves its keepalive at every ping of frps would otherwise wake at each old deadline.
TEST(Timers, AMovedOrCancelledDeadlineDoesNotWakeTheThread) {
    struct Case {
        const char* name;
        bool cancel;
    };
    for (const Case& c : {Case{"moved later", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::promise<pid_t> tid;
        std::thread runner([&] {
            tid.set_value(gettid());
            io.run();
        });
        const pid_t ioTid = tid.get_future().get();
        asio::steady_timer later(io), moved(io);
        std::promise<void> armed, movedFired;
        asio::post(io, [&] {
            later.expires_after(2500ms);
            later.async_wait([](const asio::error_code&) {});
            moved.expires_after(500ms);
            moved.async_wait([](const asio::error_code&) {});
            if (c.cancel) {
                moved.cancel();
            } else {
                moved.expires_after(3s);
                moved.async_wait([&](const asio::error_code& ec) {
                    if (!ec) movedFired.set_value();
                });
            }
            dropStaleDeadline(io.get_executor());
            armed.set_value();
        });
        armed.get_future().wait();
        std::this_thread::sleep_for(200ms);  // the thread goes back to sleep
        const long before = sleeps(ioTid);
        std::this_thread::sleep_for(1s);  // past the old deadline, well before either wait is due
        EXPECT_EQ(sleeps(ioTid), before) << "the io thread woke for a deadline no wait had any more";
        if (!c.cancel) {
            EXPECT_EQ(movedFired.get_future().wait_for(10s), std::future_status::ready);
        }
        work.reset();
        asio::post(io, [&] { later.cancel(); });
        runner.join();
    }
}

}  // namespace
}  // namespace saldex::frp
