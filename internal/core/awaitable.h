#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace saldex::core {

// Completion token for awaited Asio operations that answer with their error code
// instead of throwing.
inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace saldex::core
