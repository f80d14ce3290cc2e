#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/client.h"
#include "app/companies.h"
#include "app/events.h"
#include "app/mserver_launcher.h"
#include "app/pohoda_vm.h"
#include "app/session_keeper.h"
#include "app/shell.h"
#include "app/state_store.h"
#include "app/tunnel_catalogue.h"
#include "app/tunnel_intents.h"
#include "app/tunnel_reports.h"
#include "config/config.h"
#include "diag/diag.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "core/runtime.h"
#include "mserver/mserver.h"
#include "oauth/oauth.h"
#include "secrets/store.h"
#include "tunnel/manager.h"

namespace saldex::app {

class Diagnostics;
using core::Context;
using core::Result;

// The settings view and the update check (settings.cpp).
struct SettingsVM {
    bool autostart = false;
    std::string saldexUrl;
    std::string version;
    std::string buildDate;
};
struct UpdateInfoVM {
    std::string status;     // as the service reported it; empty when the check failed
    std::string updateUrl;  // empty when the check failed
    std::string version;    // of this program, always set
};
// The answer to switching a tunnel on; every field always reaches the user interface.
struct ActivateResult {
    bool success = false;
    std::string message;  // Czech, for the user; empty on success
    bool needsPortUpdate = false;
    int64_t currentPort = 0;   // with needsPortUpdate: the port stored at the service
    int64_t detectedPort = 0;  // with needsPortUpdate: where the mServer was found
};
// What the page may offer on this front: a file dialog, and the service's pages that a page
// in a browser opens itself (the agent's opener would open them on the agent's machine).
struct FrontVM {
    bool fileDialog = false;
    std::string registerUrl;
    std::string forgotPasswordUrl;
};
void to_json(nlohmann::json& j, const FrontVM& f);
void to_json(nlohmann::json& j, const ActivateResult& r);
void to_json(nlohmann::json& j, const SettingsVM& s);
void to_json(nlohmann::json& j, const UpdateInfoVM& u);

// The one object the user interface drives: the operations, and its start and end. The state
// and its locks belong to its parts (the session, the state file, the tunnel catalogue, the
// tunnels' reports, the mServer launcher), which it holds and wires together. Thread-safe;
// lives until exit.
class Service : public std::enable_shared_from_this<Service> {
public:
    // What create builds by default; tests hand their own.
    struct Deps {
        std::shared_ptr<secrets::Store> secrets;
        std::filesystem::path statePath;
        // The REST client; nullptr builds one on the service URL whose tokens come from the session.
        std::shared_ptr<const api::Client> api = nullptr;
        // The tunnel manager's settings (tests shorten the health-check interval).
        tunnel::Manager::Options tunnels{};
        // How long the update check waits for the service (tests shorten it).
        core::Clock::duration updateCheckLimit = std::chrono::seconds(15);
    };

    static std::shared_ptr<Service> create(std::shared_ptr<const config::Config> cfg);
    static std::shared_ptr<Service> create(std::shared_ptr<const config::Config> cfg, Deps deps);
    ~Service();

    // The user interface around this Service; set once by the entry point before init().
    void setShell(std::shared_ptr<Shell> shell) { shell_ = std::move(shell); }

    // Start-up and exit.
    void init();
    // Stops every tunnel, ends what is in flight (every operation's context derives from the
    // Service's lifetime) and joins the runtime's threads; queued work is dropped.
    void shutdown();

    // Runs blocking work on one of the runtime's lanes; false when the lane's queue is full
    // or it has stopped. A task must not own the Service (it may not be the last to let it go).
    bool post(std::function<void()> task, core::Runtime::Lane lane = core::Runtime::Lane::network);
    // The io thread for sockets and timers (the browser launchers' reaping) and the worker pool.
    core::Runtime& runtime() { return *runtime_; }

    // Session (session.cpp).
    // Whether a refresh token exists, in memory or in the secret store; no network traffic.
    bool isAuthenticated();
    // isAuthenticated and whether the service refused the kept session; no network traffic.
    AuthStateVM authState();
    Result<void> loginWithPassword(const std::string& username, const std::string& password);
    // Browser sign-in: the shell's sign-in window, or the default browser without one.
    Result<void> login();
    Result<void> logout();
    // Renews the kept session (a front that runs one call does it first); false when there is none.
    bool tryRestoreSession(const Context& ctx);

    // Tunnels (activation.cpp).
    // Checks the mServer and hands the tunnel to the manager; a refusal the user can act on is
    // an unsuccessful result, a failure of the service or the manager an error.
    Result<ActivateResult> activateTunnel(int64_t tunnelId);
    // Stores the port at the service first (0 stores nothing), then activates.
    Result<ActivateResult> activateTunnelWithPort(int64_t tunnelId, int64_t port);
    void deactivateTunnel(int64_t tunnelId);

    // Company list and tunnel settings (companies.cpp).
    Result<CompaniesPageVM> listCompaniesPage(int64_t page);
    Result<void> saveTunnelSettings(TunnelSettings settings);

    // POHODA: detection and the mServer start (pohoda.cpp), connection test (connection.cpp),
    // reconciliation (reconcile.cpp).
    PohodaDetectVM detectPohoda();
    PohodaDetectVM pickPohodaExe();
    PohodaDetectVM setPohodaExePath(std::string path);
    Result<void> startMserver(std::string name);
    mserver::TestReport testConnection(TunnelSettings settings);
    Result<std::vector<ReconcileProposal>> reconcileCompanies();
    Result<void> applyReconcileProposal(ReconcileProposal proposal);

    // Settings, autostart, version, update check and the service's pages (settings.cpp).
    // Never fails: a failed read of the autostart entry shows as off.
    SettingsVM getSettings();
    Result<void> setAutostart(bool enabled);
    // On the first start (and the first after a sign-out) the agent starts at logon.
    void ensureDefaultAutostart();
    std::string appVersion();
    // Any failure answers empty status and URL: no update offered.
    UpdateInfoVM checkForUpdate();
    // Opens an http(s) address in the browser; an empty one does nothing.
    Result<void> openUpdateUrl(std::string url);
    void quitApp();
    Result<void> openRegister();
    Result<void> openForgotPassword();
    FrontVM frontInfo();

    // The self-check and what support gets (diagnostics.cpp). Changes nothing; within 20 s.
    // A call while a run is under way shares that run.
    diag::Report runDiagnostics();
    // Version, system, the last run (one is run first when none ran yet) and the log's tail, without secrets.
    std::string supportReport();
    Result<void> openLogFolder();

private:
    // The tests' and benchmarks' way to the parts (testing_internals.h).
    friend struct ServiceInternals;

    Service(std::shared_ptr<const config::Config> cfg, Deps deps);
    // Activates the remembered tunnels one after another (the start-up task).
    void reconnectTunnels();
    // activateTunnel's work for an activation that a switch-off or sign-out may withdraw.
    Result<ActivateResult> activate(const TunnelIntents::Pending& pending, int64_t tunnelId);
    // The log line of an activation's outcome; restored: the start-up's, nobody asked for it.
    void logActivation(int64_t tunnelId, const Result<ActivateResult>& r, bool restored);
    // The tunnel manager's callback (tunnel_events.cpp): forwards every state, notifies
    // failures, keeps the active list.
    void onTunnelEvent(const tunnel::State& state);
    // A desktop notification off the caller's thread, on the local lane: the tunnel manager
    // must not wait for the desktop, and a failure told is never dropped for a full queue.
    void notifyLater(std::string title, std::string body);
    // What the parts tell the user interface goes through the shell of the moment.
    Emit emitter();

    const std::shared_ptr<const config::Config> cfg_;
    std::shared_ptr<Shell> shell_ = std::make_shared<SilentShell>();
    Context lifetime_ = Context::withCancel(Context::background());
    std::unique_ptr<core::Runtime> runtime_;
    const core::Clock::duration updateCheckLimit_;
    std::shared_ptr<const oauth::Authenticator> auth_;
    SessionKeeper session_;
    StateStore state_;
    std::shared_ptr<const api::Client> api_;
    TunnelCatalogue catalogue_;
    TunnelReports reports_;
    MserverLauncher mservers_;
    TunnelIntents intents_;
    std::shared_ptr<tunnel::Manager> tunnels_;
    std::shared_ptr<Diagnostics> diagnostics_;
};

// The default location of state.json: <user config>/SaldexAgent/state.json.
std::filesystem::path defaultStatePath();

}  // namespace saldex::app
