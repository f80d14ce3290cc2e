#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <optional>
#include <random>

#include "frp/client_impl.h"
#include "frp/log.h"

namespace saldex::frp {

namespace {

std::string goOs() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

std::string goArch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "386";
#else
    return "unknown";
#endif
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// frps answered the login with an error of its own (a wrong token, a run ID in use, ...).
class LoginRefused : public ConnError {
public:
    using ConnError::ConnError;
};

Clock::duration jittered(Clock::duration d) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> u(0.0, 0.1);
    return std::chrono::duration_cast<Clock::duration>(d * (1.0 + u(rng)));
}

}  // namespace

void ControlSession::end(const std::string& why) {
    if (ended) return;
    ended = true;
    reason = why;
    heartbeatTimer.cancel();
    proxyTimer.cancel();
    endEv.notify();
    writeEv.notify();
    if (mux)
        mux->close(why);
    else
        raw->close();
}

awaitable<void> ControlSession::send(std::uint8_t type, const json& body) {
    while (writing && !ended) co_await writeEv.wait();
    if (ended) throw ConnError("řídicí spojení je ukončeno");
    writing = true;
    try {
        co_await writeMessage(*enc, type, body);
    } catch (const std::exception& e) {
        writing = false;
        writeEv.notify();
        end(std::string("zápis řídicí zprávy selhal: ") + e.what());
        throw;
    }
    writing = false;
    writeEv.notify();
}

core::Result<std::unique_ptr<Client>> Client::create(asio::io_context& io, ClientConfig cfg,
                                                     std::filesystem::path configPath, ClientOptions opt) {
    auto impl = std::make_shared<Impl>(io, std::move(cfg), std::move(configPath), std::move(opt));
    auto tls = makeClientTls(impl->cfg.transport.tls);
    if (!tls) return core::fail(tls.error());
    impl->tls = *tls;
    for (const auto& p : impl->cfg.proxies) {
        auto& ps = impl->st.proxies.emplace_back();
        ps.name = p.name;
        ps.type = p.type;
    }
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(); }

const std::filesystem::path& Client::configPath() const { return impl_->path; }

ClientStatus Client::status() const {
    ClientStatus out;
    {
        std::lock_guard lock(impl_->statusMu);
        out = impl_->st;
    }
    const Traffic& t = *impl_->traffic;
    out.workConnections = t.workConnections.load(std::memory_order_relaxed);
    out.bytesToLocal = t.toLocal.load(std::memory_order_relaxed);
    out.bytesFromLocal = t.fromLocal.load(std::memory_order_relaxed);
    return out;
}

core::Result<void> Client::start(EndFunc onEnd) {
    Impl& im = *impl_;
    if (im.started.exchange(true)) return core::fail("klient tunelu už běží");
    im.spawn(im.runLoop(), [&im, onEnd = std::move(onEnd)](std::exception_ptr e, RunOutcome r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                r = RunOutcome{true, errorOf(ex)};
            }
        }
        im.sessionDown();
        if (!onEnd) return;
        if (r.failed)
            onEnd(core::fail(r.error));
        else
            onEnd({});
    });
    return {};
}

void Client::close() {
    if (impl_->closeRequested.exchange(true)) return;
    auto done = std::make_shared<std::promise<void>>();
    auto torn = done->get_future();
    asio::post(impl_->io, [im = impl_, done] {
        im->shutdown();
        done->set_value();
    });
    if (impl_->io.get_executor().running_in_this_thread() || impl_->io.stopped()) return;
    torn.wait_for(std::chrono::seconds(1));
}

void Client::Impl::shutdown() {
    shuttingDown = true;
    backoffTimer.cancel();
    // frps drops the proxies of a closed control connection by itself.
    if (current) current->end("klient byl ukončen");
    for (auto& w : tracked)
        if (auto s = w.lock()) s->close();
    tracked.clear();
}

void Client::Impl::report(bool ok, std::string reason) {
    if (shuttingDown || !opt.onAttempt) return;
    opt.onAttempt(Attempt{ok, std::move(reason)});
}

void Client::Impl::proxyAnswered(std::size_t index, const std::string& error) {
    bool changed = false, all = false;
    {
        std::lock_guard lock(statusMu);
        auto& p = st.proxies[index];
        changed = p.registered != error.empty();
        p.registered = error.empty();
        p.error = error.empty() ? std::string() : "frp server odmítl proxy: " + error;
        all = std::ranges::all_of(st.proxies, &ClientStatus::ProxyStatus::registered);
    }
    if (changed) tellRegistered(all);
}

void Client::Impl::sessionUp(const std::string& runId) {
    {
        std::lock_guard lock(statusMu);
        st.runId = runId;
        st.logins++;
        st.connected = true;
        st.connectedSince = std::chrono::system_clock::now();
    }
    // Nothing to register: frps serves all there is.
    if (cfg.proxies.empty()) tellRegistered(true);
}

void Client::Impl::sessionDown() {
    bool had = false;
    {
        std::lock_guard lock(statusMu);
        had = st.connected && (st.proxies.empty() || std::ranges::any_of(st.proxies, &ClientStatus::ProxyStatus::registered));
        st.connected = false;
        st.connectedSince.reset();
        for (auto& p : st.proxies) p.registered = false;
    }
    if (had) tellRegistered(false);
}

void Client::Impl::tellRegistered(bool all) {
    if (shuttingDown || !opt.onRegistered) return;
    opt.onRegistered(all);
}

void Client::Impl::track(const StreamPtr& s) {
    if (shuttingDown) {
        s->close();
        return;
    }
    tracked.push_back(s);
    if (tracked.size() >= 2 * prunedAt) {
        std::erase_if(tracked, [](const auto& w) { return w.expired(); });
        prunedAt = std::max<std::size_t>(64, tracked.size());
    }
}

awaitable<void> Client::Impl::sleep(Clock::duration d) {
    backoffTimer.expires_after(d);
    asio::error_code ec;
    co_await backoffTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string Client::Impl::localName(const std::string& wire) const {
    std::string prefix = cfg.user.empty() ? "" : cfg.user + ".";
    if (!prefix.empty() && wire.rfind(prefix, 0) == 0) return wire.substr(prefix.size());
    return wire;
}

void Client::Impl::authFields(json& body) const {
    std::int64_t ts = unixNow();
    body["privilege_key"] = privilegeKey(cfg.auth.token, ts);
    body["timestamp"] = ts;
}

awaitable<RunOutcome> Client::Impl::runLoop() {
    bool everLoggedIn = false;
    Clock::duration delay = opt.backoffBase;
    std::vector<Clock::time_point> deaths;
    Clock::duration flapDelay = std::chrono::milliseconds(200);
    while (!shuttingDown) {
        std::shared_ptr<ControlSession> s;
        core::Error err;
        bool refused = false;
        try {
            s = co_await login();
        } catch (const LoginRefused& e) {
            err = e.error();
            refused = true;
        } catch (const std::exception& e) {
            err = errorOf(e);
        }
        if (shuttingDown) break;
        report(s != nullptr, s ? std::string() : refused ? "frp server odmítl přihlášení: " + err.text() : err.text());
        if (!s) {
            if (!everLoggedIn && cfg.loginFailExit)
                co_return RunOutcome{true, core::Error(fmt::format("přihlášení k frp serveru selhalo: {} (loginFailExit "
                                                                   "je zapnuté, další pokusy se nedělají)",
                                                                   err.text()),
                                                       err.kind())};
            logError("přihlášení k serveru selhalo: " + err.text());
            delay = std::min<Clock::duration>(jittered(delay * 2), everLoggedIn ? opt.maxBackoff : opt.firstLoginMaxBackoff);
            co_await sleep(delay);
            continue;
        }
        everLoggedIn = true;
        delay = opt.backoffBase;
        auto began = Clock::now();
        co_await serve(s);
        current.reset();
        sessionDown();
        if (shuttingDown) break;
        logError("spojení se serverem bylo přerušeno: " + s->reason);
        report(false, fmt::format("Obnovuji spojení… (přerušeno: {})", s->reason));
        // A long-lived session reconnects at once; quick deaths in a row slow down.
        auto now = Clock::now();
        if (now - began >= std::chrono::seconds(60)) {
            deaths.clear();
            flapDelay = std::chrono::milliseconds(200);
            continue;
        }
        std::erase_if(deaths, [&](auto t) { return now - t > std::chrono::seconds(60); });
        deaths.push_back(now);
        if (deaths.size() <= 1) continue;
        if (deaths.size() <= 3) {
            co_await sleep(jittered(std::chrono::milliseconds(250)));
        } else {
            flapDelay = std::min<Clock::duration>(jittered(flapDelay * 2), opt.maxBackoff);
            co_await sleep(flapDelay);
        }
    }
    co_return RunOutcome{};
}

awaitable<std::shared_ptr<ControlSession>> Client::Impl::login() {
    auto ex = io.get_executor();
    StreamPtr conn = co_await dialServer(cfg, tls.get(), tracker());
    std::shared_ptr<YamuxSession> mux;
    StreamPtr ctl = conn;
    if (cfg.transport.tcpMux) {
        YamuxSession::Options mo;
        mo.keepalive = cfg.transport.tcpMuxKeepaliveInterval > 0;
        if (mo.keepalive) mo.keepaliveInterval = std::chrono::seconds(cfg.transport.tcpMuxKeepaliveInterval);
        mux = std::make_shared<YamuxSession>(ex, conn, YamuxSession::Role::Client, mo);
        mux->start();
        ctl = co_await mux->open();
    }
    auto s = std::make_shared<ControlSession>(ex, mux, ctl);
    current = s;
    if (shuttingDown) {
        s->end("klient byl ukončen");
        throw ConnError("klient byl ukončen");
    }
    std::string runId;
    {
        std::lock_guard lock(statusMu);
        runId = st.runId;
    }
    asio::error_code hostEc;
    std::string hostname = asio::ip::host_name(hostEc);
    json body = {{"version", opt.version},   {"hostname", hostname},              {"os", goOs()},
                 {"arch", goArch()},         {"client_spec", json::object()},     {"pool_count", cfg.transport.poolCount}};
    putIfSet(body, "user", cfg.user);
    putIfSet(body, "run_id", runId);
    putIfSet(body, "client_id", cfg.clientId);
    if (!cfg.metadatas.empty()) body["metas"] = cfg.metadatas;
    authFields(body);

    std::optional<core::Error> failure;
    Message resp;
    MessageReader rd(ctl);
    bool timedOut = false;
    try {
        co_await writeMessage(*ctl, msg::Login, body);
        Deadline deadline(ex, opt.loginTimeout, ctl);
        try {
            resp = co_await rd.read();
        } catch (const std::exception&) {
            timedOut = deadline.expired();
            throw;
        }
    } catch (const std::exception& e) {
        if (timedOut)
            failure = core::Error("server neodpověděl na přihlášení v časovém limitu", core::ErrorKind::DeadlineExceeded);
        else if (mux && mux->closed() && !mux->closeReason().empty())
            failure = core::Error(mux->closeReason(), errorOf(e).kind());
        else
            failure = errorOf(e);
    }
    if (!failure && resp.type != msg::LoginResp)
        failure = core::Error(
            fmt::format("server odpověděl na přihlášení zprávou typu '{}'", static_cast<char>(resp.type)));
    if (failure) {
        s->end(failure->text());
        current.reset();
        throw ConnError(*failure);
    }
    if (std::string refusal = jsonString(resp.body, "error"); !refusal.empty()) {
        s->end(refusal);
        current.reset();
        throw LoginRefused(refusal);
    }
    sessionUp(jsonString(resp.body, "run_id"));
    // Everything after LoginResp is the server's IV and ciphertext, including bytes already read.
    s->enc = std::make_shared<CryptoStream>(std::make_shared<PrefixedStream>(ctl, rd.takeRest()), key);
    co_return s;
}

}  // namespace saldex::frp
