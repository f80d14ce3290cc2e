// The connection test of the tunnel settings form.
#include "app/service.h"

namespace saldex::app {

namespace {
constexpr auto kTestTimeout = std::chrono::seconds(25);
}

Result<std::optional<api::PohodaTunnel>> Service::tunnelByID(const Context& ctx, int64_t id) {
    for (bool force : {false, true}) {
        auto list = tunnelsForMerge(ctx, force);
        if (!list) return std::unexpected(list.error());
        for (const auto& t : **list) {
            if (t.ID == id) return t;
        }
    }
    return std::nullopt;
}

std::optional<mserver::Params> Service::usableCredentials(const Context& ctx, const api::PohodaTunnel& t) {
    auto creds = apiClient().GetTunnelCredentials(ctx, t.ID);
    if (!creds || creds->Password.empty()) return std::nullopt;
    mserver::Params p;
    p.Port = t.MserverLocalPort.value_or(0);
    p.Username = !creds->Login.empty() ? creds->Login : t.Username.value_or("");
    p.Pass = creds->Password;
    p.Ico = !creds->Ico.empty() ? creds->Ico : t.Ico.value_or("");
    return p;
}

mserver::Result Service::TestConnection(TunnelSettings s) {
    auto ctx = Context::withTimeout(lifetime_, kTestTimeout);
    mserver::Params p{s.MserverLocalPort, s.Username, s.Pass, s.Ico};
    if (p.Pass.empty()) {
        auto found = tunnelByID(ctx, s.TunnelID);
        if (found && *found) {
            if (auto stored = usableCredentials(ctx, **found)) {
                p.Pass = stored->Pass;
                if (p.Username.empty()) p.Username = stored->Username;
                if (p.Ico.empty()) p.Ico = stored->Ico;
                if (p.Port == 0) p.Port = stored->Port;
            }
        }
    }
    // Whether it was started here does not matter to a one-off test.
    ensureMserverRunning(ctx, p.Ico, p.Port);
    return mserver::Test(ctx, p);
}

}  // namespace saldex::app
