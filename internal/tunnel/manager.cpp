#include "tunnel/manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_name.h"
#include "frp/config.h"
#include "frp/log.h"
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
    j = {{"tunnelId", s.TunnelID}, {"status", toString(s.Status)}};
    if (!s.Message.empty()) j["message"] = s.Message;
}

Manager::Manager(EventFunc onEvent) : Manager(std::move(onEvent), Options{}) {}

Manager::Manager(EventFunc onEvent, Options opt) : opt_(std::move(opt)), onEvent_(std::move(onEvent)) {
    frp::setupLogging();
    if (opt_.configRoot.empty()) opt_.configRoot = platform::userConfigDirOrTemp();
    watcher_ = std::thread([this] { watchLoop(); });
}

Manager::~Manager() {
    StopAll();
    watcherStop_.cancel();
    watcher_.join();
    std::vector<Task> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
}

void Manager::emit(std::int64_t id, Status s, std::string message) const {
    if (onEvent_) onEvent_(State{id, s, std::move(message)});
}

void Manager::spawn(std::function<void()> body) {
    std::lock_guard lock(tasksMu_);
    // Join what has finished, so a long-lived agent does not collect dead threads.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([body = std::move(body), done] {
                              body();
                              done->store(true);
                          }),
                          done});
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
                                                                 std::int64_t localPort) const {
    auto cfg = frp::loadClientConfig(file);
    if (!cfg) return core::fail(cfg.error());
    if (localPort > 0)
        for (auto& p : cfg->proxies) p.localPort = localPort;
    return frp::Client::create(std::move(*cfg), file, opt_.client);
}

core::Result<void> Manager::Start(StartOptions o) {
    const std::int64_t id = o.TunnelID;
    {
        std::lock_guard lock(mu_);
        // The ID stays reserved until this Start ends, so an overlapping Start
        // can neither build a second client nor overwrite this one's file.
        if (instances_.contains(id) || starting_.contains(id)) return {};
        starting_.insert(id);
    }
    auto release = [&] {
        std::lock_guard lock(mu_);
        starting_.erase(id);
    };
    emit(id, Status::Starting);
    auto path = writeConfig(id, o.FrpcTOML);
    if (!path) {
        release();
        emit(id, Status::Error, "Nelze uložit konfiguraci tunelu: " + path.error().text());
        return core::fail(path.error());
    }
    auto svc = buildService(*path, o.LocalPort);
    if (!svc) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        release();
        emit(id, Status::Error, "Neplatná konfigurace tunelu: " + svc.error().text());
        return core::fail(svc.error());
    }
    auto inst = std::make_shared<Instance>();
    inst->svc = std::move(*svc);
    inst->runCtx = core::Context::withCancel(core::Context::background());
    inst->configPath = *path;
    inst->stopCheck = core::Context::withCancel(core::Context::background());
    inst->check = std::move(o.HealthCheck);
    inst->interval = o.CheckInterval > std::chrono::steady_clock::duration::zero() ? o.CheckInterval
                                                                                 : opt_.defaultCheckInterval;
    inst->nextCheck = std::chrono::steady_clock::now() + inst->interval;
    inst->mserverStopped = std::move(o.MserverStopped);
    {
        std::lock_guard lock(mu_);
        instances_[id] = inst;
        starting_.erase(id);
    }
    // The run task reports nothing before "running": a failure waits for this signal.
    core::Signal runningReported;
    spawn([this, id, inst, runningReported] {
        auto r = inst->svc->Run();
        runningReported.wait(core::Context::background());
        if (r || inst->runCtx.done() || inst->stopCheck.done()) return;
        emit(id, Status::Error, "Tunel selhal: " + r.error().text());
        Stop(id);
    });
    emit(id, Status::Running);
    runningReported.fire();
    // Only now: a failure the watcher finds is reported after "running".
    if (inst->check || inst->mserverStopped) watchersChanged();
    return {};
}

void Manager::watchersChanged() {
    core::Context::notifyWaiters([this] { ++watchChanges_; });
}

void Manager::watchLoop() {
    using Clock = std::chrono::steady_clock;
    while (!watcherStop_.done()) {
        std::vector<std::pair<std::int64_t, std::shared_ptr<Instance>>> watched;
        std::vector<core::Signal> exits;
        auto earliest = Clock::time_point::max();
        const std::uint64_t seen = watchChanges_;
        {
            std::lock_guard lock(mu_);
            for (const auto& [id, inst] : instances_) {
                if (!inst->check && !inst->mserverStopped) continue;
                watched.emplace_back(id, inst);
                if (inst->check) earliest = std::min(earliest, inst->nextCheck);
                if (inst->mserverStopped) exits.push_back(*inst->mserverStopped);
            }
        }
        auto until = earliest == Clock::time_point::max() ? watcherStop_
                                                          : core::Context::withDeadline(watcherStop_, earliest);
        until.waitUntil([&] {
            return watchChanges_ != seen || std::any_of(exits.begin(), exits.end(), [](const core::Signal& x) {
                       return x.fired();
                   });
        });
        if (watcherStop_.done()) return;
        // Checks run one after another; each is bounded by checkTimeout.
        for (auto& [id, inst] : watched) watchTunnel(id, *inst, Clock::now());
    }
}

void Manager::watchTunnel(std::int64_t id, Instance& inst, std::chrono::steady_clock::time_point now) {
    if (inst.stopCheck.done()) return;
    if (inst.mserverStopped && inst.mserverStopped->fired()) {
        emit(id, Status::Error, "mServer byl ukončen — tunel byl deaktivován.");
        Stop(id);
        return;
    }
    if (!inst.check || now < inst.nextCheck) return;
    // Stop cancels a check in flight.
    auto limit = core::Context::withTimeout(inst.stopCheck, opt_.checkTimeout);
    bool ok = inst.check(limit);
    limit.cancel();
    if (inst.stopCheck.done()) return;
    if (!ok) {
        emit(id, Status::Error, "mServer přestal odpovídat — tunel byl deaktivován.");
        Stop(id);
        return;
    }
    inst.nextCheck += inst.interval;
    if (inst.nextCheck < std::chrono::steady_clock::now()) inst.nextCheck = std::chrono::steady_clock::now();
}

void Manager::Stop(std::int64_t id) {
    std::shared_ptr<Instance> inst;
    {
        std::lock_guard lock(mu_);
        auto it = instances_.find(id);
        if (it == instances_.end()) return;
        inst = it->second;
        instances_.erase(it);
    }
    inst->stopCheck.cancel();
    inst->svc->Close(std::chrono::milliseconds(500));
    inst->runCtx.cancel();
    std::error_code ec;
    std::filesystem::remove(inst->configPath, ec);
    if (inst->check || inst->mserverStopped) watchersChanged();
    emit(id, Status::Stopped);
}

void Manager::StopAll() {
    for (auto id : Running()) Stop(id);
}

std::vector<std::int64_t> Manager::Running() const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> ids;
    for (const auto& [id, inst] : instances_) ids.push_back(id);
    return ids;
}

bool Manager::IsRunning(std::int64_t id) const {
    std::lock_guard lock(mu_);
    return instances_.contains(id);
}

}  // namespace saldex::tunnel
