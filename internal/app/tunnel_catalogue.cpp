/*
 * Caches what the service says about tunnels and companies behind two separate locks. The tunnel
 * list is fetched under listMu_, so unforced callers that arrive during a successful fetch wait
 * and then share its result; byId searches that list. Company names are fetched outside labelsMu_:
 * rememberLabel stores a label, which label and logName later read without asking the service.
 */
#include "app/tunnel_catalogue.h"

#include <fmt/format.h>

namespace saldex::app {

TunnelCatalogue::TunnelCatalogue(std::shared_ptr<const api::Client> api) : api_(std::move(api)) {}

core::Result<TunnelCatalogue::TunnelList> TunnelCatalogue::list(const core::Context& ctx, bool force) {
    std::lock_guard lk(listMu_);
    if (force || !cacheValid_) {
        auto fetched = api_->listTunnels(ctx);
        // A failed fetch leaves the cache as it was, so a list that was still valid keeps serving
        // unforced calls.
        if (!fetched) return core::fail(fetched.error());
        // A new list each time: callers may still hold the previous one.
        cache_ = std::make_shared<const std::vector<api::PohodaTunnel>>(std::move(*fetched));
        cacheValid_ = true;
    }
    return cache_;
}

void TunnelCatalogue::invalidate() {
    // Waits for a fetch under way, so a list requested before the change cannot be marked valid
    // afterwards.
    std::lock_guard lk(listMu_);
    cacheValid_ = false;
}

core::Result<std::optional<api::PohodaTunnel>> TunnelCatalogue::byId(const core::Context& ctx, int64_t id) {
    // The second pass refetches only when the first found no match. If the cache was invalid, the
    // first pass has fetched too, so an unknown ID then costs two requests.
    for (bool force : {false, true}) {
        auto tunnels = list(ctx, force);
        if (!tunnels) return core::fail(tunnels.error());
        for (const auto& t : **tunnels) {
            if (t.id == id) return t;
        }
    }
    return std::nullopt;
}

std::optional<mserver::Params> TunnelCatalogue::usableCredentials(const core::Context& ctx,
                                                                  const api::PohodaTunnel& t) const {
    auto creds = api_->getTunnelCredentials(ctx, t.id);
    if (!creds || creds->password.empty()) return std::nullopt;
    mserver::Params p;
    p.port = t.mserverLocalPort.value_or(0);
    p.username = !creds->login.empty() ? creds->login : t.username.value_or("");
    p.pass = creds->password;
    p.ico = !creds->ico.empty() ? creds->ico : t.ico.value_or("");
    return p;
}

std::string TunnelCatalogue::label(int64_t tunnelId) {
    std::lock_guard lk(labelsMu_);
    auto it = labels_.find(tunnelId);
    return it == labels_.end() ? "" : it->second;
}

std::string TunnelCatalogue::logName(int64_t tunnelId) {
    std::string name = label(tunnelId);
    return name.empty() ? fmt::format("tunel {}", tunnelId) : fmt::format("tunel {} ({})", tunnelId, name);
}

std::string TunnelCatalogue::companyName(const core::Context& ctx, int64_t companyId) {
    if (companyId <= 0) return "";
    {
        std::lock_guard lk(labelsMu_);
        if (auto it = companyNames_.find(companyId); it != companyNames_.end()) return it->second;
    }
    // Fetched without the lock, so a slow service never holds up label().
    auto companies = api_->listCompanies(ctx);
    // A failure is not remembered, so the next call asks again, as it does for an ID missing from
    // the collection.
    if (!companies) return "";
    std::lock_guard lk(labelsMu_);
    for (const auto& c : *companies) companyNames_[c.id] = c.name;
    auto it = companyNames_.find(companyId);
    return it == companyNames_.end() ? "" : it->second;
}

void TunnelCatalogue::rememberLabel(const core::Context& ctx, const api::PohodaTunnel& t) {
    // Runs before labelsMu_ is taken, because companyName locks it itself.
    std::string name = companyName(ctx, t.companyId());
    if (name.empty()) name = t.ico.value_or("");
    if (name.empty()) return;
    std::lock_guard lk(labelsMu_);
    labels_[t.id] = std::move(name);
}

}  // namespace saldex::app
