#pragma once

#include <functional>
#include <memory>

#include <asio/ssl/context.hpp>

#include "core/error.h"
#include "frp/config.h"
#include "frp/stream.h"

namespace saldex::frp {

// The TLS client context the configuration asks for, or nullptr with TLS off.
core::Result<std::shared_ptr<asio::ssl::context>> makeClientTls(const TlsConfig& tls);

// Registers every stream a client creates, so that closing the client can close them all.
using StreamTracker = std::function<void(const StreamPtr&)>;

// One new connection to the server: TCP (through an HTTP proxy when configured),
// the custom first byte, TLS; yamux is layered by the caller.
awaitable<StreamPtr> dialServer(const ClientConfig& cfg, asio::ssl::context* tls, const StreamTracker& track);

// A TCP connection to host:port within the time limit.
awaitable<std::shared_ptr<TcpStream>> dialTcp(const std::string& host, std::uint16_t port,
                                              std::chrono::steady_clock::duration timeout,
                                              const StreamTracker& track, const std::string& localIp = {});

}  // namespace saldex::frp
