#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "core/context.h"
#include "core/error.h"
#include "mserver/mserver.h"

namespace saldex::app {

// The user's tunnels as the service lists them, kept until a change at the service, and what
// names each tunnel in notifications and the log. Thread-safe.
class TunnelCatalogue {
public:
    // Shared read-only: a holder's list never changes under it.
    using TunnelList = std::shared_ptr<const std::vector<api::PohodaTunnel>>;

    explicit TunnelCatalogue(std::shared_ptr<const api::Client> api);

    // The user's tunnels, from the cache or fetched (always when force).
    core::Result<TunnelList> list(const core::Context& ctx, bool force);
    // Call after any change of a tunnel at the service.
    void invalidate();
    // The tunnel from the cache, else from a fresh list; nullopt when the user has none with that ID.
    core::Result<std::optional<api::PohodaTunnel>> byId(const core::Context& ctx, int64_t id);
    // The mServer parameters from the service's credentials; none unless they hold a password.
    std::optional<mserver::Params> usableCredentials(const core::Context& ctx, const api::PohodaTunnel& t) const;

    // What names the tunnel in notifications: its company, else its IČO; "" when unknown.
    std::string label(int64_t tunnelId);
    // "tunel 101 (Pekárna)" for the log file.
    std::string logName(int64_t tunnelId);
    // Learns the tunnel's label (its company's name is fetched once for all companies).
    void rememberLabel(const core::Context& ctx, const api::PohodaTunnel& t);

private:
    // From the company collection, fetched once; "" when unknown or not fetched.
    std::string companyName(const core::Context& ctx, int64_t companyId);

    const std::shared_ptr<const api::Client> api_;
    // Held across the fetch of the list; the session's locks may be taken inside it, never the reverse.
    std::mutex listMu_;
    TunnelList cache_;
    bool cacheValid_ = false;
    std::mutex labelsMu_;  // guards the two label maps; never held across the network
    std::map<int64_t, std::string> labels_;
    std::map<int64_t, std::string> companyNames_;
};

}  // namespace saldex::app
