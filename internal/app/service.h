#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/client.h"
#include "app/companies.h"
#include "app/events.h"
#include "app/pohoda_vm.h"
#include "app/shell.h"
#include "app/state_file.h"
#include "app/tunnel_intents.h"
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
// The session as the user interface shows it: signed in (a refresh token is kept), and whether
// the service's token endpoint refused that token, so that every REST call fails until the
// user signs out and in again.
struct AuthStateVM {
    bool authenticated = false;
    bool refused = false;
};
void to_json(nlohmann::json& j, const AuthStateVM& a);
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

// The one object the user interface drives. Thread-safe; lives until exit.
class Service : public std::enable_shared_from_this<Service> {
public:
    // What create builds by default; tests hand their own.
    struct Deps {
        std::shared_ptr<secrets::Store> secrets;
        std::filesystem::path statePath;
        // The REST client; nullptr builds one on the service URL whose tokens come from accessToken.
        std::shared_ptr<const api::Client> api = nullptr;
        // The tunnel manager's settings (tests shorten the health-check interval).
        tunnel::Manager::Options tunnels{};
    };

    static std::shared_ptr<Service> create(std::shared_ptr<const config::Config> cfg);
    static std::shared_ptr<Service> create(std::shared_ptr<const config::Config> cfg, Deps deps);
    ~Service();

    // The user interface around this Service; set once by the entry point before init().
    void setShell(std::shared_ptr<Shell> shell) { shell_ = std::move(shell); }

    // Start-up and exit.
    void init();
    // Stops every tunnel, ends what is in flight (every operation's context derives from
    // lifetime()) and joins the runtime's threads; queued work is dropped.
    void shutdown();

    // Runs blocking work on one of the runtime's lanes; false when the lane's queue is full
    // or it has stopped. A task must not own the Service (it may not be the last to let it go).
    bool post(std::function<void()> task, core::Runtime::Lane lane = core::Runtime::Lane::network);
    // Ends when shutdown() begins.
    const Context& lifetime() const { return lifetime_; }
    // The io thread for sockets and timers (the mServer exit watch) and the worker pool.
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
    bool tryRestoreSession(const Context& ctx);
    // The bearer token for a REST call: the current one, or a refreshed one. One refresh
    // runs at a time; concurrent callers wait for it and use its tokens.
    Result<std::string> accessToken(const Context& ctx);
    void setTokens(std::shared_ptr<const oauth::Tokens> t);
    oauth::Authenticator& authenticator() { return *auth_; }

    // Tunnels (activation.cpp, tunnel_events.cpp).
    // Checks the mServer and hands the tunnel to the manager; a refusal the user can act on is
    // an unsuccessful result, a failure of the service or the manager an error.
    Result<ActivateResult> activateTunnel(int64_t tunnelId);
    // Stores the port at the service first (0 stores nothing), then activates.
    Result<ActivateResult> activateTunnelWithPort(int64_t tunnelId, int64_t port);
    void deactivateTunnel(int64_t tunnelId);
    // Activates the remembered tunnels one after another (the start-up task).
    void reconnectTunnels();
    // The tunnel manager's callback: forwards every state, notifies failures, keeps the active list.
    void onTunnelEvent(const tunnel::State& state);
    // The manager's report of a held tunnel's attempt (io thread): a failure is kept until an
    // attempt succeeds or the tunnel stops, and every attempt goes to the page as "tunnel:attempt".
    void onTunnelAttempt(int64_t tunnelId, const frp::Attempt& attempt);
    // The manager's report (io thread) that the frp server serves all proxies of a held tunnel,
    // or no longer does: kept until the tunnel stops, told to the page as "tunnel:registered".
    void onTunnelRegistered(int64_t tunnelId, bool registered);
    bool tunnelRegistered(int64_t tunnelId);
    // The tunnel's last failed attempt since its last success (ok is false), if any.
    std::optional<TunnelAttemptEvent> failedAttempt(int64_t tunnelId);
    // What names the tunnel in notifications: its company, else its IČO; "" when unknown.
    std::string tunnelLabel(int64_t tunnelId);
    void rememberTunnelLabel(const Context& ctx, const api::PohodaTunnel& t);
    // From the company collection, fetched once; "" when unknown or not fetched.
    std::string companyName(const Context& ctx, int64_t companyId);
    tunnel::Manager& tunnelManager() { return *tunnels_; }

    // The state file; every change is a serialised read-modify-write.
    const std::filesystem::path& statePath() const { return statePath_; }
    PersistedState loadState();
    void saveState(const PersistedState& st);
    void addActiveTunnel(int64_t id);
    void removeActiveTunnel(int64_t id);
    // Reads, lets change edit, writes; change returns false to leave the file as it is.
    void updateState(const std::function<bool(PersistedState&)>& change);
    // Writes the empty state without reading (sign-out).
    void resetState();

    const config::Config& cfg() const { return *cfg_; }

    // Company list and tunnel settings (companies.cpp).
    Result<CompaniesPageVM> listCompaniesPage(int64_t page);
    Result<void> saveTunnelSettings(TunnelSettings settings);
    // The user's tunnels, from the cache or fetched (always when force); shared read-only.
    using TunnelList = std::shared_ptr<const std::vector<api::PohodaTunnel>>;
    Result<TunnelList> tunnelsForMerge(const Context& ctx, bool force);
    // Call after any change of a tunnel at the service.
    void invalidateTunnelsCache();
    TunnelVM tunnelVm(const api::PohodaTunnel& t);
    const api::Client& apiClient() const { return *api_; }

    // POHODA: detection, mServer start and discovery (pohoda.cpp), connection test
    // (connection.cpp), reconciliation (reconcile.cpp).
    PohodaDetectVM detectPohoda();
    PohodaDetectVM pickPohodaExe();
    PohodaDetectVM setPohodaExePath(std::string path);
    Result<void> startMserver(std::string name);
    // Starts the unit's mServer when it is stopped and the given port does not answer. Returns
    // where the unit's mServer listens (the given port when it answers, else POHODA's; 0 when
    // unknown) and the exit signal when it started one.
    std::pair<int64_t, std::optional<core::Signal>> ensureMserverRunning(const Context& ctx, const std::string& ico,
                                                                         int64_t port);
    // The port to use (the given one, or the running instance's) and the exit signal when it started one.
    std::pair<int64_t, std::optional<core::Signal>> discoverMserver(const Context& ctx, const std::string& ico,
                                                                    int64_t port);
    // How long the agent waits for an mServer it started; tests shorten them.
    struct MserverWaits {
        core::Clock::duration startLimit = std::chrono::seconds(30);
        // The agent's one deliberate poll: the mServer is another program, which tells nobody
        // when it is up; only a probe of its port shows it.
        core::Clock::duration probeInterval = std::chrono::seconds(1);
    };
    MserverWaits mserverWaits;
    mserver::TestReport testConnection(TunnelSettings settings);
    // The mServer parameters from the service's credentials; true when they hold a password.
    std::optional<mserver::Params> usableCredentials(const Context& ctx, const api::PohodaTunnel& t);
    // The tunnel from the cache, else from a fresh list; nullopt when the user has none with that ID.
    Result<std::optional<api::PohodaTunnel>> tunnelById(const Context& ctx, int64_t id);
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
    // How long the update check waits for the service; tests shorten it.
    core::Clock::duration updateCheckLimit = std::chrono::seconds(15);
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
    Service(std::shared_ptr<const config::Config> cfg, Deps deps);
    // Waits until the mServer of inst, just started, answers on its port (port when POHODA
    // gives the unit none) and returns that port; nothing when its process ended, ctx ended or
    // mserverWaits.startLimit passed first. Unless ctx ended, the page hears "mserver:started".
    std::optional<int64_t> awaitStartedMserver(const Context& ctx, const pohoda::Instance& inst, int64_t port,
                                               const core::Signal& exited);
    // activateTunnel's work for an activation that a switch-off or sign-out may withdraw.
    Result<ActivateResult> activate(const TunnelIntents::Pending& pending, int64_t tunnelId);
    // A desktop notification off the caller's thread, on the local lane: the tunnel manager
    // must not wait for the desktop, and a failure told is never dropped for a full queue.
    void notifyLater(std::string title, std::string body);
    // "tunel 101 (Pekárna)" for the log file.
    std::string tunnelLogName(int64_t tunnelId);
    // The log line of an activation's outcome; restored: the start-up's, nobody asked for it.
    void logActivation(int64_t tunnelId, const Result<ActivateResult>& r, bool restored);

    std::shared_ptr<const config::Config> cfg_;
    std::shared_ptr<Shell> shell_ = std::make_shared<SilentShell>();
    Context lifetime_ = Context::withCancel(Context::background());
    std::unique_ptr<core::Runtime> runtime_;
    std::shared_ptr<secrets::Store> secrets_;
    std::mutex mu_;  // guards the tokens and their generation; never held across the network
    // Held across a token refresh, so one runs at a time; taken before mu_, never inside it.
    std::mutex refreshMu_;
    // Session (session.cpp).
    std::shared_ptr<oauth::Authenticator> auth_;
    std::shared_ptr<const oauth::Tokens> tokens_;
    // Counts sign-ins and sign-outs, so a refresh that ran across one of them is dropped.
    uint64_t sessionGeneration_ = 0;
    // The token endpoint refused the kept refresh token (an OAuth error answer, not a failed
    // transport); cleared by a sign-in, a sign-out or a refresh that succeeds after all.
    bool sessionRefused_ = false;
    // Sets sessionRefused_ unless a sign-in or sign-out came after generation; emits kEventAuthState on a change.
    void markRefused(bool refused, uint64_t generation);
    std::atomic<bool> storeWarned_{false};
    // Writes the refresh token under mu_; true when the store could not keep it and nobody was told yet.
    bool storeRefreshTokenLocked(const std::string& token);
    void warnNotRemembered();
    std::shared_ptr<tunnel::Manager> tunnels_;
    std::mutex labelsMu_;  // guards the two label maps
    std::map<int64_t, std::string> tunnelLabels_;
    TunnelIntents intents_;
    std::mutex attemptsMu_;  // guards failedAttempts_ and registered_ only
    std::map<int64_t, TunnelAttemptEvent> failedAttempts_;
    std::set<int64_t> registered_;  // tunnels whose proxies the frp server serves
    std::map<int64_t, std::string> companyNames_;
    std::filesystem::path statePath_;
    std::mutex stateMu_;  // one read-modify-write of the state file at a time

    std::shared_ptr<const api::Client> api_;
    // Held across the fetch of the tunnel list; refreshMu_ and mu_ may be taken inside it, never the reverse.
    std::mutex tunnelsMu_;
    TunnelList tunnelsCache_;
    bool tunnelsCacheValid_ = false;

    std::shared_ptr<Diagnostics> diagnostics_;
};

// The default location of state.json: <user config>/SaldexAgent/state.json.
std::filesystem::path defaultStatePath();

}  // namespace saldex::app
