#include "tunnel/manager.h"

#include <fmt/format.h>

#include <asio/post.hpp>

#include "core/app_name.h"
#include "frp/config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace saldex::tunnel {

std::string_view toString(Status s) {
    switch (s) {
    case Status::Stopped: return StatusStopped;
    case Status::Starting: return StatusStarting;
    case Status::Running: return StatusRunning;
    case Status::Error: return StatusError;
    }
    return StatusError;
}

void to_json(nlohmann::json& j, const State& s) {
    j = {{"tunnelId", s.tunnelId}, {"status", toString(s.status)}};
    if (!s.message.empty()) j["message"] = s.message;
}

Manager::Manager(core::Runtime& rt, EventFunc onEvent) : Manager(rt, std::move(onEvent), Options{}) {}

Manager::Manager(core::Runtime& rt, EventFunc onEvent, Options opt)
    : rt_(rt), opt_(std::move(opt)), onEvent_(std::move(onEvent)), tick_(rt.io()) {
    if (opt_.configRoot.empty()) opt_.configRoot = platform::userConfigDirOrTemp();
}

Manager::~Manager() { stopAll(); }

void Manager::emit(std::int64_t id, Status s, std::string message) const {
    if (onEvent_) onEvent_(State{id, s, std::move(message)});
}

std::filesystem::path Manager::configDir() const { return opt_.configRoot / core::kAppName / "tunnels"; }

core::Result<std::filesystem::path> Manager::writeConfig(std::int64_t id, std::string_view doc) const {
    auto dir = configDir();
    if (auto r = platform::makeDirsOwnerOnly(dir); !r) return core::fail(r.error());
    auto file = dir / fmt::format("frpc-{}.toml", id);
    if (auto r = platform::writeFileOwnerOnly(file, doc); !r) return core::fail(r.error());
    return file;
}

core::Result<std::unique_ptr<frp::Client>> Manager::buildService(const std::filesystem::path& file,
                                                                 std::int64_t localPort,
                                                                 frp::AttemptFunc onAttempt,
                                                                 frp::RegisteredFunc onRegistered) const {
    auto cfg = frp::loadClientConfig(file);
    if (!cfg) return core::fail(cfg.error());
    if (localPort > 0)
        for (auto& p : cfg->proxies) p.localPort = localPort;
    frp::ClientOptions copt = opt_.client;
    if (onAttempt) copt.onAttempt = std::move(onAttempt);
    if (onRegistered) copt.onRegistered = std::move(onRegistered);
    return frp::Client::create(rt_.io(), std::move(*cfg), file, std::move(copt));
}

core::Result<void> Manager::start(StartOptions o) {
    const std::int64_t id = o.tunnelId;
    {
        std::lock_guard lock(mu_);
        // The ID stays reserved until this start() ends, so an overlapping start()
        // can neither build a second client nor overwrite this one's file.
        if (instances_.contains(id) || starting_.contains(id)) return {};
        starting_.insert(id);
    }
    auto unreserve = [&] {
        std::lock_guard lock(mu_);
        starting_.erase(id);
    };
    emit(id, Status::Starting);
    auto path = writeConfig(id, o.frpcToml);
    if (!path) {
        unreserve();
        emit(id, Status::Error, "Nelze uložit konfiguraci tunelu: " + path.error().text());
        return core::fail(path.error());
    }
    // Set before the instance exists, so what the client tells is checked against the held set:
    // a client being stopped, or a later one of the same ID, never speaks for this one.
    auto held = std::make_shared<std::weak_ptr<Instance>>();
    frp::AttemptFunc attempt;
    if (opt_.onAttempt)
        attempt = [this, id, held](const frp::Attempt& a) {
            if (holds(id, *held)) opt_.onAttempt(id, a);
        };
    frp::RegisteredFunc registered;
    if (opt_.onRegistered)
        registered = [this, id, held](bool all) {
            if (holds(id, *held)) opt_.onRegistered(id, all);
        };
    auto svc = buildService(*path, o.localPort, std::move(attempt), std::move(registered));
    if (!svc) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        unreserve();
        emit(id, Status::Error, "Neplatná konfigurace tunelu: " + svc.error().text());
        return core::fail(svc.error());
    }
    auto inst = std::make_shared<Instance>();
    inst->id = id;
    inst->svc = std::move(*svc);
    inst->configPath = *path;
    inst->check = std::move(o.healthCheck);
    *held = inst;
    {
        std::lock_guard lock(mu_);
        instances_[id] = inst;
        starting_.erase(id);
    }
    emit(id, Status::Running);
    // Only now, so that every failure is reported after "running".
    std::weak_ptr<Instance> weak = inst;
    // start fails only on a client started before; this one is new.
    (void)inst->svc->start([this, weak](core::Result<void> r) {
        if (!r) failLater(weak, "Tunel selhal: " + r.error().text());
    });
    if (o.mserverStopped) {
        auto hook = o.mserverStopped->onFire(
            [this, weak] { failLater(weak, "mServer byl ukončen — tunel byl deaktivován."); });
        // A stop() meanwhile has taken the tunnel out: the hook then goes with this scope.
        std::lock_guard lock(mu_);
        if (auto it = instances_.find(id); it != instances_.end() && it->second == inst) inst->exitHook.emplace(std::move(hook));
    }
    if (inst->check) {
        asio::post(rt_.io(), [this, inst] {
            inst->lastCheck = std::chrono::steady_clock::now();
            armTick();
        });
    }
    return {};
}

bool Manager::holds(std::int64_t id, const std::weak_ptr<Instance>& held) const {
    auto inst = held.lock();
    if (!inst) return false;
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    return it != instances_.end() && it->second == inst;
}

void Manager::failLater(const std::weak_ptr<Instance>& inst, std::string message) {
    // Without the weak reference a hook could own the last reference to its own instance.
    // The report is the agent's own and one per tunnel: never behind the network, never lost.
    rt_.post(
        [this, inst, message = std::move(message)] {
            if (auto held = inst.lock()) fail(held, message);
        },
        core::Runtime::Lane::local, core::Runtime::Admission::always);
}

void Manager::armTick() {
    if (ticking_) return;
    ticking_ = true;
    tick_.expires_after(opt_.checkInterval);
    tick_.async_wait([this](const asio::error_code& ec) {
        ticking_ = false;
        if (!ec) onTick();
    });
}

void Manager::onTick() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<InstancePtr> due;
    bool checked = false;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, inst] : instances_) {
            if (!inst->check) continue;
            checked = true;
            if (inst->checking || now - inst->lastCheck < opt_.checkInterval / 2) continue;
            inst->checking = true;
            inst->lastCheck = now;
            due.push_back(inst);
        }
    }
    // One check per tunnel at a time: taken however many requests queue, so none is
    // skipped; the pool refuses it only when it stops.
    for (auto& inst : due) {
        rt_.post([this, inst] { runCheck(inst); }, core::Runtime::Lane::network, core::Runtime::Admission::always);
    }
    // With no tunnel to check the tick ends; the next tunnel with a check starts it again.
    if (checked) armTick();
}

void Manager::runCheck(const InstancePtr& inst) {
    auto limit = core::Context::withTimeout(inst->stopCheck, opt_.checkTimeout);
    bool ok = inst->check(limit);
    limit.cancel();
    if (inst->stopCheck.done()) return;
    if (!ok) return fail(inst, "mServer přestal odpovídat — tunel byl deaktivován.");
    // Seen by the next tick; nothing wakes the io thread for it.
    inst->checking = false;
}

void Manager::fail(const InstancePtr& inst, const std::string& message) {
    if (!release(inst)) return;
    emit(inst->id, Status::Error, message);
    finish(inst);
}

bool Manager::release(const InstancePtr& inst) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(inst->id);
    if (it == instances_.end() || it->second != inst) return false;
    instances_.erase(it);
    return true;
}

void Manager::finish(const InstancePtr& inst) {
    inst->stopCheck.cancel();
    std::optional<core::Context::CancelHook> exitHook;
    {
        std::lock_guard lock(mu_);
        if (inst->exitHook) exitHook.emplace(std::move(*inst->exitHook));
        inst->exitHook.reset();
    }
    // Unhooked outside the lock: it waits for a call of the hook in progress.
    exitHook.reset();
    inst->svc->close();
    std::error_code ec;
    std::filesystem::remove(inst->configPath, ec);
    emit(inst->id, Status::Stopped);
}

void Manager::stop(std::int64_t id) {
    InstancePtr inst;
    {
        std::lock_guard lock(mu_);
        auto it = instances_.find(id);
        if (it == instances_.end()) return;
        inst = it->second;
        instances_.erase(it);
    }
    finish(inst);
}

void Manager::stopAll() {
    for (auto id : running()) stop(id);
}

std::vector<std::int64_t> Manager::running() const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> ids;
    for (const auto& [id, inst] : instances_) ids.push_back(id);
    return ids;
}

bool Manager::isRunning(std::int64_t id) const {
    std::lock_guard lock(mu_);
    return instances_.contains(id);
}

std::optional<frp::ClientStatus> Manager::clientStatus(std::int64_t id) const {
    InstancePtr inst;
    {
        std::lock_guard lock(mu_);
        auto it = instances_.find(id);
        if (it == instances_.end()) return std::nullopt;
        inst = it->second;
    }
    // Outside mu_: the client's own lock is never taken under the manager's.
    return inst->svc->status();
}

}  // namespace saldex::tunnel
