// The connection test of the tunnel settings form.
#include <fmt/format.h>

#include "app/service.h"

namespace saldex::app {

namespace {
constexpr auto kTestTimeout = std::chrono::seconds(25);
}

// Stored credentials are read only when the form's password is blank, and they fill just the
// fields left empty, so a typed username or port wins over the saved one. The one 25 s context
// covers the look-up, the mServer start and the test together.
mserver::TestReport Service::testConnection(TunnelSettings s) {
    auto ctx = Context::withTimeout(lifetime_, kTestTimeout);
    mserver::Params p{s.mserverLocalPort, s.username, s.pass, s.ico};
    if (p.pass.empty()) {
        auto found = catalogue_.byId(ctx, s.tunnelId);
        if (found && *found) {
            if (auto stored = catalogue_.usableCredentials(ctx, **found)) {
                p.pass = stored->pass;
                if (p.username.empty()) p.username = stored->username;
                if (p.ico.empty()) p.ico = stored->ico;
                if (p.port == 0) p.port = stored->port;
            }
        }
    }
    // Whether it was started here does not matter to a one-off test.
    auto listens = mservers_.ensureRunning(ctx, p.ico, p.port).first;
    auto result = mserver::test(ctx, p);
    // With 4444 in the form and the mServer listening on 5555, the closed-port message gains the
    // second number.
    if (result.outcome == mserver::Outcome::PortClosed && p.port > 0 && listens > 0 && listens != p.port) {
        result.message += fmt::format(" mServer firmy s IČO {} poslouchá na portu {}.", p.ico, listens);
    }
    return result;
}

}  // namespace saldex::app
