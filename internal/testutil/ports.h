#pragma once

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>

namespace saldex::testutil {

// A loopback port that was free a moment ago (for tests that need a port nobody listens on,
// or one to hand to a program that binds it itself).
inline int freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// Whether something accepts connections on the loopback port.
inline bool listening(int64_t port) {
    if (port <= 0 || port > 65535) return false;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<asio::ip::port_type>(port)}, ec);
    return !ec;
}

}  // namespace saldex::testutil
