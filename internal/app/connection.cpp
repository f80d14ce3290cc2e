// The connection test of the tunnel settings form.
#include <fmt/format.h>

#include "app/service.h"

namespace saldex::app {

namespace {
constexpr auto kTestTimeout = std::chrono::seconds(25);
}

Result<std::optional<api::PohodaTunnel>> Service::tunnelById(const Context& ctx, int64_t id) {
    for (bool force : {false, true}) {
        auto list = tunnelsForMerge(ctx, force);
        if (!list) return core::fail(list.error());
        for (const auto& t : **list) {
            if (t.id == id) return t;
        }
    }
    return std::nullopt;
}

std::optional<mserver::Params> Service::usableCredentials(const Context& ctx, const api::PohodaTunnel& t) {
    auto creds = apiClient().getTunnelCredentials(ctx, t.id);
    if (!creds || creds->password.empty()) return std::nullopt;
    mserver::Params p;
    p.port = t.mserverLocalPort.value_or(0);
    p.username = !creds->login.empty() ? creds->login : t.username.value_or("");
    p.pass = creds->password;
    p.ico = !creds->ico.empty() ? creds->ico : t.ico.value_or("");
    return p;
}

mserver::TestReport Service::testConnection(TunnelSettings s) {
    auto ctx = Context::withTimeout(lifetime_, kTestTimeout);
    mserver::Params p{s.mserverLocalPort, s.username, s.pass, s.ico};
    if (p.pass.empty()) {
        auto found = tunnelById(ctx, s.tunnelId);
        if (found && *found) {
            if (auto stored = usableCredentials(ctx, **found)) {
                p.pass = stored->pass;
                if (p.username.empty()) p.username = stored->username;
                if (p.ico.empty()) p.ico = stored->ico;
                if (p.port == 0) p.port = stored->port;
            }
        }
    }
    // Whether it was started here does not matter to a one-off test.
    auto listens = ensureMserverRunning(ctx, p.ico, p.port).first;
    auto result = mserver::test(ctx, p);
    if (result.outcome == mserver::Outcome::PortClosed && p.port > 0 && listens > 0 && listens != p.port) {
        result.message += fmt::format(" mServer firmy s IČO {} poslouchá na portu {}.", p.ico, listens);
    }
    return result;
}

}  // namespace saldex::app
