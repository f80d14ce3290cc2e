#include "core/runtime.h"

namespace saldex::core {

namespace {
// Local work is short: two threads keep one slow keyring call from holding up the rest.
constexpr size_t kLocalWorkers = 2;
}  // namespace

Runtime::Runtime(size_t workers, size_t maxQueued)
    : idle_(asio::make_work_guard(io_)),
      ioThread_([this] { io_.run(); }),
      workers_(workers, maxQueued),
      local_(kLocalWorkers, maxQueued) {}

Runtime::~Runtime() {
    stop();
    if (ioThread_.joinable()) ioThread_.join();
}

void Runtime::stop() {
    idle_.reset();
    io_.stop();
    if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
    workers_.stop();
    local_.stop();
}

}  // namespace saldex::core
