// Settings, autostart, version, the update check and the service's pages in the browser.
#include <fmt/format.h>

#include "http/url.h"
#include "app/service.h"
#include "autostart/autostart.h"
#include "buildinfo/buildinfo.h"
#include "platform/open_url.h"

namespace saldex::app {

namespace {

// The service keeps one client application per platform build.
#ifdef _WIN32
constexpr const char* kAgentSlug = "agent-windows";
#else
constexpr const char* kAgentSlug = "agent-linux";
#endif

// Only web addresses reach the browser launcher: an address from the service must not
// open a local file or hand the launcher an option.
Result<void> openInBrowser(const std::string& url) {
    if (!http::isWebURL(url)) {
        return core::fail(fmt::format("Adresu „{}\" nelze otevřít v prohlížeči: otevírají se jen webové adresy "
                                      "začínající http:// nebo https://.",
                                      url));
    }
    return platform::openURL(url);
}

}  // namespace

void to_json(nlohmann::json& j, const SettingsVM& s) {
    j = nlohmann::json{
        {"autostart", s.Autostart}, {"saldexUrl", s.SaldexURL}, {"version", s.Version}, {"buildDate", s.BuildDate}};
}

void to_json(nlohmann::json& j, const UpdateInfoVM& u) {
    j = nlohmann::json{{"status", u.Status}, {"updateUrl", u.UpdateURL}, {"version", u.Version}};
}

SettingsVM Service::GetSettings() {
    return SettingsVM{autostart::isEnabled().value_or(false), cfg_->SaldexURL, buildinfo::Version(),
                      buildinfo::BuildDate()};
}

Result<void> Service::SetAutostart(bool enabled) { return enabled ? autostart::enable() : autostart::disable(); }

void Service::EnsureDefaultAutostart() {
    updateState([](persistedState& st) {
        if (st.AutostartInitialized) return false;
        // Recorded even when the entry could not be written: from now on only the user decides.
        autostart::enable();
        st.AutostartInitialized = true;
        return true;
    });
}

std::string Service::AppVersion() { return buildinfo::Version(); }

UpdateInfoVM Service::CheckForUpdate() {
    UpdateInfoVM info{"", "", buildinfo::Version()};
    auto app = api_->GetClientApplication(Context::withTimeout(lifetime_, updateCheckLimit), kAgentSlug, info.Version);
    // A failed check looks like no update; the user has nothing to act on.
    if (!app) return info;
    info.Status = app->UpdateStatus;
    info.UpdateURL = app->UpdateURL;
    return info;
}

Result<void> Service::OpenUpdateURL(std::string url) {
    if (url.empty()) return {};
    return openInBrowser(url);
}

void Service::QuitApp() {
    shell_->quit();
}

Result<void> Service::OpenRegister() { return openInBrowser(config::RegisterURL(*cfg_)); }

// The service has no page of its own for a forgotten password; its sign-in page offers it.
Result<void> Service::OpenForgotPassword() { return openInBrowser(config::LoginURL(*cfg_)); }

}  // namespace saldex::app
