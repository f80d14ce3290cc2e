// Settings, autostart, version, the update check and the service's pages in the browser.
#include <fmt/format.h>

#include "http/url.h"
#include "app/service.h"
#include "autostart/autostart.h"
#include "buildinfo/buildinfo.h"
#include "log/log.h"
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
Result<void> openInBrowser(asio::io_context& io, const std::string& url) {
    if (!http::isWebUrl(url)) {
        return core::fail(fmt::format("Adresu „{}\" nelze otevřít v prohlížeči: otevírají se jen webové adresy "
                                      "začínající http:// nebo https://.",
                                      url));
    }
    return platform::openUrl(io, url);
}

}  // namespace

void to_json(nlohmann::json& j, const SettingsVM& s) {
    j = nlohmann::json{
        {"autostart", s.autostart}, {"saldexUrl", s.saldexUrl}, {"version", s.version}, {"buildDate", s.buildDate}};
}

void to_json(nlohmann::json& j, const UpdateInfoVM& u) {
    j = nlohmann::json{{"status", u.status}, {"updateUrl", u.updateUrl}, {"version", u.version}};
}

SettingsVM Service::getSettings() {
    return SettingsVM{autostart::isEnabled().value_or(false), cfg_->saldexUrl, buildinfo::version(),
                      buildinfo::buildDate()};
}

Result<void> Service::setAutostart(bool enabled) { return enabled ? autostart::enable() : autostart::disable(); }

void Service::ensureDefaultAutostart() {
    state_.update([](PersistedState& st) {
        if (st.autostartInitialized) return false;
        // Recorded even when the entry could not be written: from now on only the user decides,
        // and the settings show it off.
        if (auto on = autostart::enable(); !on) log::warning(on.error().text());
        st.autostartInitialized = true;
        return true;
    });
}

std::string Service::appVersion() { return buildinfo::version(); }

UpdateInfoVM Service::checkForUpdate() {
    UpdateInfoVM info{"", "", buildinfo::version()};
    auto app = api_->getClientApplication(Context::withTimeout(lifetime_, updateCheckLimit_), kAgentSlug, info.version);
    // A failed check looks like no update; the user has nothing to act on.
    if (!app) {
        log::warning("Kontrola aktualizací selhala: " + app.error().text());
        return info;
    }
    info.status = app->updateStatus;
    info.updateUrl = app->updateUrl;
    log::info(fmt::format("Kontrola aktualizací: verze {}, stav „{}\"{}", info.version, info.status,
                          info.updateUrl.empty() ? "" : ", " + info.updateUrl));
    return info;
}

Result<void> Service::openUpdateUrl(std::string url) {
    if (url.empty()) return {};
    return openInBrowser(runtime_->io(), url);
}

void Service::quitApp() {
    shell_->quit();
}

void to_json(nlohmann::json& j, const FrontVM& f) {
    j = nlohmann::ordered_json{
        {"fileDialog", f.fileDialog}, {"registerUrl", f.registerUrl}, {"forgotPasswordUrl", f.forgotPasswordUrl}};
}

FrontVM Service::frontInfo() {
    return FrontVM{shell_->canPickFile(), config::registerUrl(*cfg_), config::loginUrl(*cfg_)};
}

Result<void> Service::openRegister() { return openInBrowser(runtime_->io(), config::registerUrl(*cfg_)); }

// The service has no page of its own for a forgotten password; its sign-in page offers it.
Result<void> Service::openForgotPassword() { return openInBrowser(runtime_->io(), config::loginUrl(*cfg_)); }

}  // namespace saldex::app
