#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/state_file.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "secrets/store.h"

namespace saldex::app {

using core::Context;
using core::Result;

// The one object the user interface drives. Thread-safe; lives until exit.
class Service : public std::enable_shared_from_this<Service> {
public:
    // What New builds by default; tests hand their own.
    struct Deps {
        std::shared_ptr<secrets::Store> secrets;
        std::filesystem::path statePath;
    };

    static std::shared_ptr<Service> New(std::shared_ptr<const config::Config> cfg);
    static std::shared_ptr<Service> New(std::shared_ptr<const config::Config> cfg, Deps deps);

    // Hooks into the desktop shell, set once by the entry point before Init.
    std::function<void(const std::string& name, const nlohmann::json& payload)> Emit;
    std::function<Result<std::function<void()>>(const std::string& url, std::function<void()> onClosed)>
        OpenAuthWindow;
    std::function<void()> Quit;
    std::function<Result<std::string>(const std::string& title)> PickFile;
    std::function<void(const std::string& title, const std::string& body)> Notify;

    // Start-up and exit.
    void Init();
    void Shutdown();

    // Session.
    bool IsAuthenticated();
    bool tryRestoreSession(const Context& ctx);
    // The bearer token for a REST call: the current one, or a refreshed one.
    Result<std::string> accessToken(const Context& ctx);

    // Tunnels.
    Result<nlohmann::json> ActivateTunnel(int64_t tunnelID);
    void reconnectTunnels();

    // The state file; every change is a serialised read-modify-write.
    const std::filesystem::path& statePath() const { return statePath_; }
    persistedState loadState();
    void saveState(const persistedState& st);
    void addActiveTunnel(int64_t id);
    void removeActiveTunnel(int64_t id);
    // Reads, lets change edit, writes; change returns false to leave the file as it is.
    void updateState(const std::function<bool(persistedState&)>& change);
    // Writes the empty state without reading (sign-out).
    void resetState();

    const config::Config& cfg() const { return *cfg_; }

private:
    Service(std::shared_ptr<const config::Config> cfg, Deps deps);

    std::shared_ptr<const config::Config> cfg_;
    std::shared_ptr<secrets::Store> secrets_;
    std::mutex mu_;  // guards the tokens
    std::filesystem::path statePath_;
    std::mutex stateMu_;  // one read-modify-write of the state file at a time
};

// The default location of state.json: <user config>/SaldexAgent/state.json.
std::filesystem::path defaultStatePath();

// For operations whose part of the program is not built yet.
core::Error notAvailableYet(const std::string& what);

}  // namespace saldex::app
