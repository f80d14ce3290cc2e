/*
 * Runs an frp server on the loopback address for tests, with switches that make it refuse, stall,
 * drop or fall silent. A connection passes from acceptLoop through optional TLS and yamux to
 * handleStream, where its first message makes it either a control session or a pooled work
 * connection. The control session opens proxy ports, and each user who connects to one is joined
 * to a work connection from the pool. The coroutines run on one io thread, which owns the
 * sessions; callers on other threads reach them by posted work, mutex-guarded fields or atomics.
 */
#include "standin/frp_server.h"

#include <asio/ssl/context.hpp>
#include <atomic>
#include <deque>
#include <future>

#include "frp/crypto.h"
#include "frp/stream.h"
#include "frp/tls_stream.h"
#include "frp/yamux.h"
#include "standin/test_certs.h"

namespace saldex::standin {

using namespace saldex::frp;
using asio::ip::tcp;

// Copies share one acceptor, so closing it through the session's map also ends the accept loop
// that holds another copy.
struct ProxyPort {
    std::string name;
    std::shared_ptr<tcp::acceptor> acceptor;
    bool useEncryption = false;
    bool useCompression = false;
};

// State of one logged-in client, used on the io thread only and therefore without locks.
// Coroutines and the drop timer hold it by shared_ptr, so it can outlive its entry in the sessions
// map.
struct ServerSession {
    ServerSession(const asio::any_io_executor& ex) : endEv(ex), writeEv(ex), poolEv(ex), dropTimer(ex) {}

    // Safe to repeat: the first call does the work and later ones return at once. The flag is set
    // before the events are notified, so that woken coroutines see the session as over.
    void end() {
        if (ended) return;
        ended = true;
        dropTimer.cancel();
        for (auto& [name, p] : proxies) {
            asio::error_code ec;
            p.acceptor->close(ec);
        }
        for (auto& [s, rest] : pool) s->close();
        pool.clear();
        // With multiplexing, closing the mux takes the control stream and the work streams down
        // together. Without it, raw is the control connection alone; pooled connections were
        // closed above.
        if (mux)
            mux->close("dropped");
        else
            raw->close();
        endEv.notify();
        writeEv.notify();
        poolEv.notify();
    }

    // Writers take turns, because both the control loop and userConn send on the same encrypted
    // stream and interleaved messages would corrupt it. The flag stands in for a mutex, which must
    // not be held across co_await. A waiter re-tests after each wake-up and throws if the session
    // ended meanwhile.
    awaitable<void> send(std::uint8_t type, const json& body) {
        while (writing && !ended) co_await writeEv.wait();
        if (ended) throw ConnError("session ended");
        writing = true;
        try {
            co_await writeMessage(*enc, type, body);
        } catch (...) {
            // The turn is given back on failure too, or the next writer would wait until the
            // session ends.
            writing = false;
            writeEv.notify();
            throw;
        }
        writing = false;
        writeEv.notify();
    }

    std::string runId;
    std::shared_ptr<YamuxSession> mux;
    StreamPtr raw;
    StreamPtr enc;
    bool ended = false;
    AsyncEvent endEv;
    bool writing = false;
    AsyncEvent writeEv;
    // Idle work connections, oldest first, each with the bytes that were read past its NewWorkConn
    // message.
    std::deque<std::pair<StreamPtr, std::string>> pool;
    AsyncEvent poolEv;
    asio::steady_timer dropTimer;
    std::map<std::string, ProxyPort> proxies;
};

// The server's state, split by thread: sessions and stalled belong to the io thread, the fields
// from logins to customByte are guarded by mu, and the atomics may be set or read from any thread.
struct FrpServer::Impl {
    explicit Impl(FrpServerOptions o) : opt(std::move(o)), key(deriveKey(opt.token)) {}

    awaitable<void> acceptLoop();
    awaitable<void> handleConn(tcp::socket sock);
    awaitable<void> handleStream(StreamPtr s, std::shared_ptr<YamuxSession> mux);
    awaitable<void> control(StreamPtr s, std::string rest, json login, std::shared_ptr<YamuxSession> mux);
    awaitable<void> newProxy(std::shared_ptr<ServerSession> ss, const json& body);
    awaitable<void> proxyAccept(std::shared_ptr<ServerSession> ss, ProxyPort p);
    awaitable<void> userConn(std::shared_ptr<ServerSession> ss, ProxyPort p, tcp::socket user);
    void endAll() {
        // The loop runs over a copy, so it stays valid and its sessions stay alive even if the map
        // changes meanwhile.
        auto all = sessions;
        for (auto& [id, s] : all) s->end();
        sessions.clear();
    }

    FrpServerOptions opt;
    Key key;
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::map<std::string, std::shared_ptr<ServerSession>> sessions;  // io thread
    std::vector<std::shared_ptr<tcp::socket>> stalled;              // io thread

    mutable std::mutex mu;
    // Signalled when a login is recorded or a proxy port opens; waitLogins and waitProxy sleep on
    // it.
    mutable std::condition_variable cv;
    std::vector<json> logins;
    std::map<std::string, int> proxyPorts;
    std::string refuse;
    // Proxy name to the error its NewProxy request is answered with.
    std::map<std::string, std::string> refusedProxies;
    bool customByte = false;
    std::atomic<long long> dropAfterMs{0};
    std::atomic<bool> stallOn{false};
    std::atomic<bool> pingsIgnored{false};
    std::atomic<int> controlPings{0};
};

awaitable<void> FrpServer::Impl::acceptLoop() {
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(asTuple);
        if (ec) {
            // A closed acceptor means the server is stopping. Other errors concern a single
            // attempt, and accepting goes on.
            if (!acceptor->is_open()) co_return;
            continue;
        }
        asio::co_spawn(*io, handleConn(std::move(sock)), asio::detached);
    }
}

awaitable<void> FrpServer::Impl::handleConn(tcp::socket sock) {
    if (stallOn) {
        // The socket is kept open but never read, so the client has a connection and gets no
        // answer. It stays here until stop(), even if stalling is switched off earlier.
        stalled.push_back(std::make_shared<tcp::socket>(std::move(sock)));
        co_return;
    }
    asio::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    StreamPtr conn;
    try {
        std::uint8_t first = 0;
        if (opt.tls) {
            // Peeking leaves the byte in the socket, so that the TLS handshake or the plain reader
            // still receives it.
            auto [ec, n] = co_await sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, asTuple);
            if (ec || n == 0) co_return;
        }
        if (opt.tls && (first == 0x17 || first == 0x16)) {
            // 0x17 is a single extra byte ahead of the handshake and is consumed here; 0x16
            // already belongs to the handshake and must stay. With any other first byte the
            // connection is served as plain TCP, even though TLS is on.
            if (first == 0x17) {
                std::uint8_t b;
                co_await asio::async_read(sock, asio::buffer(&b, 1), asio::use_awaitable);
                std::lock_guard lock(mu);
                customByte = true;
            }
            auto t = std::make_shared<TlsStream>(std::move(sock), tls->native_handle());
            Deadline d(co_await asio::this_coro::executor, std::chrono::seconds(10), t);
            co_await t->handshake(TlsStream::Role::Server);
            conn = t;
        } else {
            conn = std::make_shared<TcpStream>(std::move(sock));
        }
        // Without multiplexing the connection carries exactly one stream, and the null mux tells
        // the session to close the raw connection instead.
        if (!opt.tcpMux) {
            co_await handleStream(conn, nullptr);
            co_return;
        }
        // frps pings at its interval whatever its client does.
        auto mux = std::make_shared<YamuxSession>(
            co_await asio::this_coro::executor, conn, YamuxSession::Role::Server,
            YamuxSession::Options{.keepaliveInterval = opt.keepaliveInterval, .yieldToPeerPings = false});
        mux->start();
        for (;;) {
            auto s = co_await mux->accept();
            if (!s) co_return;
            asio::co_spawn(*io, handleStream(s, mux), asio::detached);
        }
    } catch (const std::exception&) {
        if (conn) conn->close();
    }
}

// Dispatches a stream by its first message: Login turns it into a control session, NewWorkConn
// puts it in the pool of the session named by run_id, and anything else closes it. Bytes the
// reader took beyond that message are handed on with takeRest(), or the next layer would lose
// them.
awaitable<void> FrpServer::Impl::handleStream(StreamPtr s, std::shared_ptr<YamuxSession> mux) {
    MessageReader rd(s);
    Message m;
    try {
        Deadline d(co_await asio::this_coro::executor, std::chrono::seconds(10), s);
        m = co_await rd.read();
    } catch (const std::exception&) {
        s->close();
        co_return;
    }
    if (m.type == msg::Login) {
        co_await control(s, rd.takeRest(), m.body, mux);
        co_return;
    }
    if (m.type == msg::NewWorkConn) {
        auto it = sessions.find(jsonString(m.body, "run_id"));
        if (it == sessions.end() || it->second->ended) {
            s->close();
            co_return;
        }
        it->second->pool.emplace_back(s, rd.takeRest());
        it->second->poolEv.notify();
        co_return;
    }
    s->close();
}

// Lives as long as the client's session: checks the login, registers the session, then answers
// control messages until a read fails or the session ends. The cleanup after the loop runs on both
// ways out.
awaitable<void> FrpServer::Impl::control(StreamPtr s, std::string rest, json login, std::shared_ptr<YamuxSession> mux) {
    auto ex = co_await asio::this_coro::executor;
    std::string refusal;
    {
        // Copying the text lets the lock go before the coroutine suspends in the reply below.
        std::lock_guard lock(mu);
        refusal = refuse;
    }
    // A refusal set by refuseLogins wins over the token check. The expected key is derived from
    // the token and the timestamp the client itself sent.
    if (refusal.empty() && jsonString(login, "privilege_key") != privilegeKey(opt.token, jsonInt(login, "timestamp")))
        refusal = "token in login doesn't match token from configuration";
    if (!refusal.empty()) {
        try {
            json resp = {{"version", "0.70.1"}, {"error", refusal}};
            co_await writeMessage(*s, msg::LoginResp, resp);
        } catch (const std::exception&) {
        }
        s->close();
        co_return;
    }
    std::string runId = jsonString(login, "run_id");
    if (runId.empty()) runId = randomHex(8);
    // A client that logs in again with its run_id replaces its old session, which is ended before
    // the new one takes the map entry.
    if (auto it = sessions.find(runId); it != sessions.end()) it->second->end();
    auto ss = std::make_shared<ServerSession>(ex);
    ss->runId = runId;
    ss->raw = s;
    // Dropping the session drops the whole connection, as a lost server does.
    ss->mux = mux;
    sessions[runId] = ss;
    try {
        json resp = {{"version", "0.70.1"}, {"run_id", runId}};
        co_await writeMessage(*s, msg::LoginResp, resp);
        // The login exchange is in the clear and everything after it is encrypted. Bytes that
        // arrived along with the login are already ciphertext, so they go in front of the stream,
        // beneath the decryption.
        ss->enc = std::make_shared<CryptoStream>(std::make_shared<PrefixedStream>(s, std::move(rest)), key);
        {
            std::lock_guard lock(mu);
            logins.push_back(login);
        }
        cv.notify_all();
        // The client's wish is capped: a pool_count of 5 with maxPoolCount 2 brings two requests.
        auto pool = std::min<std::int64_t>(jsonInt(login, "pool_count"), opt.maxPoolCount);
        for (std::int64_t i = 0; i < pool; ++i) co_await ss->send(msg::ReqWorkConn, json::object());
        // The delay is read once per login, so a change affects later sessions only; 0 leaves the
        // session without a timer.
        if (auto ms = dropAfterMs.load(); ms > 0) {
            ss->dropTimer.expires_after(std::chrono::milliseconds(ms));
            // Cancelling the timer also calls this handler, with an error, and then there is
            // nothing to end.
            ss->dropTimer.async_wait([ss](const asio::error_code& ec) {
                if (!ec) ss->end();
            });
        }
        MessageReader rd(ss->enc);
        while (!ss->ended) {
            Message m = co_await rd.read();
            if (m.type == msg::NewProxy) {
                co_await newProxy(ss, m.body);
            } else if (m.type == msg::Ping) {
                // Counted before the check, so a test can see pings arriving while they go
                // unanswered.
                ++controlPings;
                if (!pingsIgnored) co_await ss->send(msg::Pong, json::object());
            } else if (m.type == msg::CloseProxy) {
                auto it = ss->proxies.find(jsonString(m.body, "proxy_name"));
                if (it != ss->proxies.end()) {
                    asio::error_code ec;
                    it->second.acceptor->close(ec);
                    ss->proxies.erase(it);
                }
            }
        }
    } catch (const std::exception&) {
    }
    for (const auto& [name, p] : ss->proxies) {
        std::lock_guard lock(mu);
        proxyPorts.erase(name);
    }
    ss->end();
    // After a repeated login the entry may already hold the newer session, which must not be
    // erased here.
    if (auto it = sessions.find(runId); it != sessions.end() && it->second == ss) sessions.erase(it);
}

// Answers one NewProxy request. The checks go in order: a refusal set for the name, a name in use
// by any session, a type other than tcp, and last whether the port can be opened. Success and
// refusal share the single reply at the end.
awaitable<void> FrpServer::Impl::newProxy(std::shared_ptr<ServerSession> ss, const json& body) {
    std::string name = jsonString(body, "proxy_name");
    std::string type = body.contains("proxy_type") ? jsonString(body, "proxy_type") : "tcp";
    json resp = {{"proxy_name", name}};
    bool taken = false;
    for (const auto& [id, other] : sessions) taken = taken || other->proxies.contains(name);
    std::string refusal;
    {
        std::lock_guard lock(mu);
        if (auto it = refusedProxies.find(name); it != refusedProxies.end()) refusal = it->second;
    }
    if (!refusal.empty()) {
        resp["error"] = refusal;
    } else if (taken) {
        resp["error"] = "proxy [" + name + "] already exists";
    } else if (type != "tcp") {
        resp["error"] = "proxy type [" + type + "] is not served by the stand-in";
    } else {
        auto acc = std::make_shared<tcp::acceptor>(*io);
        asio::error_code ec;
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(jsonInt(body, "remote_port")));
        // Each step runs only if the one before succeeded, so ec keeps the first failure for the
        // reply.
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            resp["error"] = "port unavailable: " + ec.message();
        } else {
            // Read back from the socket, because a remote_port of 0 lets the system choose the
            // port.
            int port = acc->local_endpoint().port();
            ProxyPort p{name, acc, jsonBool(body, "use_encryption"), jsonBool(body, "use_compression")};
            ss->proxies[name] = p;
            resp["remote_addr"] = ":" + std::to_string(port);
            asio::co_spawn(*io, proxyAccept(ss, p), asio::detached);
            {
                std::lock_guard lock(mu);
                proxyPorts[name] = port;
            }
            cv.notify_all();
        }
    }
    co_await ss->send(msg::NewProxyResp, resp);
}

awaitable<void> FrpServer::Impl::proxyAccept(std::shared_ptr<ServerSession> ss, ProxyPort p) {
    while (!ss->ended) {
        auto [ec, user] = co_await p.acceptor->async_accept(asTuple);
        if (ec) {
            // The acceptor is closed by CloseProxy or by the session's end; after any other error
            // the loop tries again.
            if (!p.acceptor->is_open()) co_return;
            continue;
        }
        asio::co_spawn(*io, userConn(ss, p, std::move(user)), asio::detached);
    }
}

// Serves one user of a proxy port: obtains a work connection, announces the user on it, then
// relays both ways until the pipe ends.
awaitable<void> FrpServer::Impl::userConn(std::shared_ptr<ServerSession> ss, ProxyPort p, tcp::socket user) {
    auto ex = co_await asio::this_coro::executor;
    auto userStream = std::make_shared<TcpStream>(std::move(user));
    asio::error_code ignored;
    userStream->socket().set_option(tcp::no_delay(true), ignored);
    try {
        // One connection is requested for each user before one is taken, which keeps the pool
        // level: with two idle, this user takes one and the request brings the replacement.
        co_await ss->send(msg::ReqWorkConn, json::object());
        bool expired = false;
        asio::steady_timer limit(ex, std::chrono::seconds(10));
        limit.async_wait([&expired, ss](const asio::error_code& ec) {
            if (ec) return;
            expired = true;
            // The notify is needed because the wait below looks at expired only when the event
            // wakes it.
            ss->poolEv.notify();
        });
        while (ss->pool.empty() && !ss->ended && !expired) co_await ss->poolEv.wait();
        limit.cancel();
        // The session ended or ten seconds passed without a work connection; the user is simply
        // disconnected.
        if (ss->pool.empty()) {
            userStream->close();
            co_return;
        }
        auto [work, rest] = std::move(ss->pool.front());
        ss->pool.pop_front();
        // The error_code overload keeps a user who has already left from raising an exception
        // here; the endpoint is then a default one.
        auto remoteEp = userStream->socket().remote_endpoint(ignored);
        auto localEp = userStream->socket().local_endpoint(ignored);
        json start = {{"proxy_name", p.name},
                      {"src_addr", remoteEp.address().to_string()},
                      {"src_port", remoteEp.port()},
                      {"dst_addr", localEp.address().to_string()},
                      {"dst_port", localEp.port()}};
        co_await writeMessage(*work, msg::StartWorkConn, start);
        StreamPtr remote = std::make_shared<PrefixedStream>(work, std::move(rest));
        // Layers are added from the wire upwards: outgoing data is compressed first and encrypted
        // second, and incoming data takes the reverse way. StartWorkConn was written before this,
        // outside both layers.
        if (p.useEncryption) remote = std::make_shared<CryptoStream>(remote, key);
        if (p.useCompression) remote = std::make_shared<SnappyStream>(remote);
        // frps 0.70 relays in pieces of 16 KiB, so each data frame it sends carries at most that.
        co_await pipe(userStream, remote, {}, 16 * 1024);
    } catch (const std::exception&) {
        userStream->close();
    }
}

FrpServer::FrpServer(FrpServerOptions opt) : impl_(std::make_shared<Impl>(std::move(opt))) {}

FrpServer::~FrpServer() { stop(); }

// Returns the bound port, or -1 if it can't be opened. Port 0 lets the system choose, and the
// result is then the real port.
int FrpServer::start(int port) {
    auto& im = *impl_;
    im.io = std::make_unique<asio::io_context>();
    if (im.opt.tls) {
        // A certificate made here is stored in the options, so a restart of the same server
        // presents it again.
        if (im.opt.certPem.empty()) {
            auto pair = makeCertificate({"127.0.0.1", "localhost"});
            im.opt.certPem = pair.cert;
            im.opt.keyPem = pair.key;
        }
        im.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        im.tls->use_certificate_chain(asio::buffer(im.opt.certPem));
        im.tls->use_private_key(asio::buffer(im.opt.keyPem), asio::ssl::context::pem);
    }
    im.acceptor = std::make_unique<tcp::acceptor>(*im.io);
    asio::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port));
    im.acceptor->open(ep.protocol(), ec);
    if (!ec) im.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) im.acceptor->bind(ep, ec);
    if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The acceptor refers to the io_context and has to go first. Resetting io also marks the
        // server as not running for stop(), dropSessions() and activeSessions().
        im.acceptor.reset();
        im.io.reset();
        return -1;
    }
    port_ = im.acceptor->local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when the context has no work.
    asio::co_spawn(*im.io, im.acceptLoop(), asio::detached);
    thread_ = std::thread([io = im.io.get()] { io->run(); });
    return port_;
}

// Does nothing if the server is not running. Closing is posted because sockets and sessions belong
// to the io thread; only after the join are the acceptor and then the context destroyed. Recorded
// logins remain readable.
void FrpServer::stop() {
    auto& im = *impl_;
    if (!im.io) return;
    asio::post(*im.io, [&im] {
        asio::error_code ec;
        im.acceptor->close(ec);
        im.endAll();
        for (auto& s : im.stalled) s->close(ec);
        im.stalled.clear();
        im.io->stop();
    });
    if (thread_.joinable()) thread_.join();
    im.acceptor.reset();
    im.io.reset();
    std::lock_guard lock(im.mu);
    im.proxyPorts.clear();
}

void FrpServer::refuseLogins(std::string error) {
    std::lock_guard lock(impl_->mu);
    impl_->refuse = std::move(error);
}

// An empty error lifts an earlier refusal. Only later NewProxy requests are affected; an open
// proxy stays open.
void FrpServer::refuseProxy(const std::string& name, std::string error) {
    std::lock_guard lock(impl_->mu);
    if (error.empty())
        impl_->refusedProxies.erase(name);
    else
        impl_->refusedProxies[name] = std::move(error);
}

void FrpServer::dropSessionsAfter(std::chrono::milliseconds d) { impl_->dropAfterMs = d.count(); }

void FrpServer::stall(bool on) { impl_->stallOn = on; }

void FrpServer::ignorePings(bool on) { impl_->pingsIgnored = on; }

// Ends every session but keeps listening, so clients may log in again. It blocks until the io
// thread has done the work, so calling it on that thread would deadlock.
void FrpServer::dropSessions() {
    auto& im = *impl_;
    if (!im.io) return;
    std::promise<void> done;
    asio::post(*im.io, [&] {
        im.endAll();
        done.set_value();
    });
    done.get_future().wait();
}

std::vector<nlohmann::json> FrpServer::logins() const {
    std::lock_guard lock(impl_->mu);
    return impl_->logins;
}

// Returns the port as soon as the named proxy is open, at once if it already is, or -1 when the
// timeout passes.
int FrpServer::waitProxy(const std::string& name, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    int port = -1;
    impl_->cv.wait_for(lock, timeout, [&] {
        auto it = impl_->proxyPorts.find(name);
        if (it != impl_->proxyPorts.end()) port = it->second;
        return port > 0;
    });
    return port;
}

// Counts accepted logins since the server object was created, repeated ones included; refused
// logins are not recorded.
bool FrpServer::waitLogins(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->logins.size() >= n; });
}

int FrpServer::controlPings() const { return impl_->controlPings; }

bool FrpServer::sawCustomFirstByte() const {
    std::lock_guard lock(impl_->mu);
    return impl_->customByte;
}

// The count is taken on the io thread, which owns the map, and the caller blocks for the answer.
int FrpServer::activeSessions() const {
    auto& im = *impl_;
    if (!im.io) return 0;
    std::promise<int> n;
    asio::post(*im.io, [&] { n.set_value(static_cast<int>(im.sessions.size())); });
    return n.get_future().get();
}

namespace {

// The REST side's "frp" entry says where its documents point: serve exactly that.
json frpSide(const json& fixture) {
    auto pick = [](const json& j) { return j.contains("frp") && j["frp"].is_object() ? j["frp"] : json(); };
    json side = pick(fixture);
    // A top-level entry wins over one nested under "rest". The result is null if neither is an
    // object.
    if (side.is_null() && fixture.contains("rest") && fixture["rest"].is_object()) side = pick(fixture["rest"]);
    return side;
}

}  // namespace

// An override of 0 or more wins, and 0 itself asks for a free port. Otherwise "port" goes before
// "serverPort": an entry with only serverPort 7000 gives 7000, and one with neither gives 0.
int frpSidePort(const nlohmann::json& fixture, int portOverride) {
    if (portOverride >= 0) return portOverride;
    json side = frpSide(fixture);
    return side.is_object() ? side.value("port", side.value("serverPort", 0)) : 0;
}

// Returns null both when the fixture has no frp entry and no override is given, and when the port
// can't be opened. An override alone starts a server with the defaults below.
std::unique_ptr<FrpServer> startFrpSide(const nlohmann::json& fixture, int portOverride) {
    json side = frpSide(fixture);
    if (side.is_null() && portOverride < 0) return nullptr;
    if (side.is_null()) side = json::object();
    FrpServerOptions opt;
    opt.token = side.value("token", std::string("standin-frp-token"));
    opt.tls = side.value("tls", true);
    opt.tcpMux = side.value("tcpMux", true);
    int port = frpSidePort(fixture, portOverride);
    auto server = std::make_unique<FrpServer>(opt);
    if (server->start(port) < 0) return nullptr;
    return server;
}

}  // namespace saldex::standin
