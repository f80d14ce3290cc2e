#include <fmt/format.h>

#include "frp/client_impl.h"
#include "frp/log.h"

namespace saldex::frp {

namespace {

// A coroutine of one control session: its failure ends that session.
auto endsSessionOnError(std::shared_ptr<ControlSession> s) {
    return [s = std::move(s)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            s->end(ex.what());
        }
    };
}

}  // namespace

json Client::Impl::newProxyBody(const ProxyConfig& p) const {
    json b = {{"proxy_name", wireName(p.name)}, {"proxy_type", p.type}};
    putIfSet(b, "use_encryption", p.useEncryption);
    putIfSet(b, "use_compression", p.useCompression);
    putIfSet(b, "bandwidth_limit", p.bandwidthLimit);
    if (p.bandwidthLimitMode == "server") b["bandwidth_limit_mode"] = "server";
    putIfSet(b, "group", p.group);
    putIfSet(b, "group_key", p.groupKey);
    if (!p.metadatas.empty()) b["metas"] = p.metadatas;
    if (!p.annotations.empty()) b["annotations"] = p.annotations;
    if (p.type == "tcp") putIfSet(b, "remote_port", p.remotePort);
    if (p.type == "http" || p.type == "https") {
        if (!p.customDomains.empty()) b["custom_domains"] = p.customDomains;
        putIfSet(b, "subdomain", p.subdomain);
    }
    if (p.type == "http") {
        if (!p.locations.empty()) b["locations"] = p.locations;
        putIfSet(b, "http_user", p.httpUser);
        putIfSet(b, "http_pwd", p.httpPassword);
        putIfSet(b, "host_header_rewrite", p.hostHeaderRewrite);
        if (!p.requestHeaders.empty()) b["headers"] = p.requestHeaders;
        if (!p.responseHeaders.empty()) b["response_headers"] = p.responseHeaders;
        putIfSet(b, "route_by_http_user", p.routeByHttpUser);
    }
    if (p.type == "stcp") {
        putIfSet(b, "sk", p.secretKey);
        if (!p.allowUsers.empty()) b["allow_users"] = p.allowUsers;
    }
    return b;
}

awaitable<void> Client::Impl::serve(std::shared_ptr<ControlSession> s) {
    s->lastPong = Clock::now();
    for (const auto& p : cfg.proxies) s->proxies[wireName(p.name)] = ProxyState{&p};
    spawn(readLoop(s), endsSessionOnError(s));
    spawn(heartbeatLoop(s), endsSessionOnError(s));
    spawn(proxyLoop(s), endsSessionOnError(s));
    while (!s->ended) co_await s->endEv.wait();
}

awaitable<void> Client::Impl::readLoop(std::shared_ptr<ControlSession> s) {
    MessageReader rd(s->enc);
    while (!s->ended) {
        Message m;
        try {
            m = co_await rd.read();
        } catch (const std::exception& e) {
            s->end(std::string("čtení řídicího spojení selhalo: ") + e.what());
            co_return;
        }
        switch (m.type) {
        case msg::ReqWorkConn:
            spawn(workConn(s), [](std::exception_ptr) {});
            break;
        case msg::NewProxyResp: {
            auto it = s->proxies.find(jsonString(m.body, "proxy_name"));
            if (it == s->proxies.end() || it->second.phase != ProxyState::Phase::WaitStart) break;
            std::string err = jsonString(m.body, "error");
            it->second.since = Clock::now();
            s->proxyTimer.cancel();  // the proxy loop's next wake-up depends on this answer
            dropStaleDeadline(io.get_executor());
            if (err.empty()) {
                it->second.phase = ProxyState::Phase::Running;
            } else {
                it->second.phase = ProxyState::Phase::StartError;
                logError(fmt::format("server odmítl proxy „{}\": {}", it->second.cfg->name, err));
            }
            proxyAnswered(static_cast<std::size_t>(it->second.cfg - cfg.proxies.data()), err);
            break;
        }
        case msg::Pong:
            if (auto err = jsonString(m.body, "error"); !err.empty()) {
                s->end("server odmítl heartbeat: " + err);
                co_return;
            }
            s->lastPong = Clock::now();
            break;
        default:
            break;
        }
    }
}

awaitable<void> Client::Impl::heartbeatLoop(std::shared_ptr<ControlSession> s) {
    const auto& tr = cfg.transport;
    // Pings the document asks for keep their interval. The ones it leaves off (tcpMux) are only
    // for frps before 0.39, which drops a session whose Pings stop for 90 s: they go out in the
    // wake-up of frps's own yamux ping, which happens anyway, once three quarters of the interval
    // have passed (with frps's 30 s pings and the 60 s default: every second one); a timer at
    // five quarters covers a server that does not ping.
    const bool configured = tr.heartbeatInterval > 0;
    const Clock::duration interval = configured ? Clock::duration(std::chrono::seconds(tr.heartbeatInterval))
                                                : Clock::duration(opt.defaultPingInterval);
    const Clock::duration ownTimer = configured ? interval : interval * 5 / 4;
    if (!configured && s->mux) {
        s->mux->onPeerPing([w = std::weak_ptr(s), ride = interval * 3 / 4] {
            auto held = w.lock();
            if (!held || held->ended || Clock::now() - held->lastPing < ride) return;
            held->pingNow = true;
            held->heartbeatTimer.cancel();
            dropStaleDeadline(held->heartbeatTimer.get_executor());
        });
    }
    const bool checkTimeout = configured && tr.heartbeatTimeout > 0;
    const auto timeout = std::chrono::seconds(tr.heartbeatTimeout);
    bool first = true;
    while (!s->ended) {
        auto now = Clock::now();
        if (first || s->pingNow || now - s->lastPing >= ownTimer) {
            first = false;
            s->pingNow = false;
            s->lastPing = now;
            json body = json::object();
            if (cfg.auth.heartBeatsScope) authFields(body);
            co_await s->send(msg::Ping, body);
        }
        if (checkTimeout && now - s->lastPong > timeout) {
            s->end("server neodpověděl na heartbeat v časovém limitu");
            co_return;
        }
        // Wakes only to ping or when the server's silence would reach the limit: a Pong
        // meanwhile moves that moment, and the loop then simply sleeps again.
        auto nextPing = s->lastPing + ownTimer;
        auto wake = checkTimeout ? std::min(nextPing, s->lastPong + timeout + std::chrono::milliseconds(1)) : nextPing;
        s->heartbeatTimer.expires_at(wake);
        asio::error_code ec;
        co_await s->heartbeatTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

awaitable<void> Client::Impl::proxyLoop(std::shared_ptr<ControlSession> s) {
    using Phase = ProxyState::Phase;
    // When a proxy is due again: an unanswered request is repeated after 20 s, a refused one
    // after 30 s; a running proxy never.
    auto dueAt = [](const ProxyState& p) {
        switch (p.phase) {
        case Phase::New: return Clock::time_point::min();
        case Phase::WaitStart: return p.since + std::chrono::seconds(20);
        case Phase::StartError: return p.since + std::chrono::seconds(30);
        case Phase::Running: break;
        }
        return Clock::time_point::max();
    };
    while (!s->ended) {
        auto now = Clock::now();
        for (auto& [wire, p] : s->proxies) {
            if (dueAt(p) > now) continue;
            p.phase = Phase::WaitStart;
            p.since = now;
            co_await s->send(msg::NewProxy, newProxyBody(*p.cfg));
        }
        // No timer while every proxy runs, so an idle tunnel is never woken for nothing; the
        // read loop cancels the wait when an answer changes a proxy's phase.
        auto next = Clock::time_point::max();
        for (const auto& [wire, p] : s->proxies) next = std::min(next, dueAt(p));
        if (s->ended) break;
        s->proxyTimer.expires_at(next);
        asio::error_code ec;
        co_await s->proxyTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

awaitable<void> Client::Impl::workConn(std::shared_ptr<ControlSession> s) {
    StreamPtr conn;
    try {
        if (s->mux)
            conn = co_await s->mux->open();
        else
            conn = co_await dialServer(cfg, tls.get(), tracker());
        json body;
        {
            std::lock_guard lock(statusMu);
            body = {{"run_id", st.runId}};
        }
        if (cfg.auth.newWorkConnsScope) authFields(body);
        co_await writeMessage(*conn, msg::NewWorkConn, body);
        // frps may keep the connection in its pool for long: no time limit here.
        MessageReader rd(conn);
        Message m = co_await rd.read();
        if (m.type != msg::StartWorkConn) throw ConnError("server neposlal StartWorkConn");
        if (auto err = jsonString(m.body, "error"); !err.empty()) throw ConnError("server odmítl pracovní spojení: " + err);
        std::string name = localName(jsonString(m.body, "proxy_name"));
        const ProxyConfig* proxy = nullptr;
        for (const auto& p : cfg.proxies)
            if (p.name == name) proxy = &p;
        if (!proxy) throw ConnError(fmt::format("server žádá neznámou proxy „{}\"", name));
        traffic->workConnections.fetch_add(1, std::memory_order_relaxed);
        auto local = co_await dialTcp(proxy->localIp, static_cast<std::uint16_t>(proxy->localPort),
                                      std::chrono::seconds(10), tracker());
        if (!proxy->proxyProtocolVersion.empty() && m.body.contains("src_addr")) {
            co_await local->write(proxyProtocolHeader(
                proxy->proxyProtocolVersion, jsonString(m.body, "src_addr"),
                static_cast<std::uint16_t>(jsonInt(m.body, "src_port")), jsonString(m.body, "dst_addr"),
                static_cast<std::uint16_t>(jsonInt(m.body, "dst_port"))));
        }
        StreamPtr remote = std::make_shared<PrefixedStream>(conn, rd.takeRest());
        if (proxy->useEncryption) remote = std::make_shared<CryptoStream>(remote, key);
        if (proxy->useCompression) remote = std::make_shared<SnappyStream>(remote);
        co_await pipe(remote, local, traffic);
    } catch (const std::exception& e) {
        if (conn) conn->close();
        if (!shuttingDown && !s->ended) logError(std::string("pracovní spojení: ") + e.what());
    }
}

std::string proxyProtocolHeader(const std::string& version, const std::string& srcAddr, std::uint16_t srcPort,
                                const std::string& dstAddr, std::uint16_t dstPort) {
    asio::error_code ec;
    auto src = asio::ip::make_address(srcAddr, ec);
    if (ec) return {};
    auto dst = asio::ip::make_address(dstAddr.empty() ? "127.0.0.1" : dstAddr, ec);
    if (ec) return {};
    if (src.is_v4() != dst.is_v4()) {
        if (src.is_v4()) src = asio::ip::make_address_v6(asio::ip::v4_mapped, src.to_v4());
        if (dst.is_v4()) dst = asio::ip::make_address_v6(asio::ip::v4_mapped, dst.to_v4());
    }
    if (version == "v1")
        return fmt::format("PROXY {} {} {} {} {}\r\n", src.is_v4() ? "TCP4" : "TCP6", src.to_string(), dst.to_string(),
                           srcPort, dstPort);
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h.push_back('\x21');  // version 2, PROXY command
    h.push_back(src.is_v4() ? '\x11' : '\x21');  // TCP over IPv4 / IPv6
    std::string addrs;
    auto put = [&](const auto& bytes) { addrs.append(reinterpret_cast<const char*>(bytes.data()), bytes.size()); };
    if (src.is_v4()) {
        put(src.to_v4().to_bytes());
        put(dst.to_v4().to_bytes());
    } else {
        put(src.to_v6().to_bytes());
        put(dst.to_v6().to_bytes());
    }
    for (auto port : {srcPort, dstPort}) {
        addrs.push_back(static_cast<char>(port >> 8));
        addrs.push_back(static_cast<char>(port & 0xff));
    }
    h.push_back(static_cast<char>(addrs.size() >> 8));
    h.push_back(static_cast<char>(addrs.size() & 0xff));
    return h + addrs;
}

}  // namespace saldex::frp
