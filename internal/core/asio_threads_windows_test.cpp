// Asio comes first here, before any header that would define _POSIX_THREADS: this file
// must still get the same internal thread type as the files that include <thread> first,
// or an io_context's timer thread is started by one kind and joined by the other.
#include <asio/detail/thread.hpp>

#include <gtest/gtest.h>

#include <asio/detail/posix_thread.hpp>
#include <type_traits>

namespace {

TEST(AsioThreads, EveryFileGetsThePthreadBasedThread) {
    EXPECT_TRUE((std::is_same_v<asio::detail::thread, asio::detail::posix_thread>));
}

}  // namespace
