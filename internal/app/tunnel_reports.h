#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/records.h"
#include "app/companies.h"
#include "app/events.h"
#include "frp/client.h"
#include "tunnel/manager.h"

namespace saldex::app {

// What the running tunnels' clients report beside their state: the last failed attempt to reach
// the frp server, and whether the server serves all of a tunnel's proxies. Kept while it holds,
// told to the page as it changes. Thread-safe.
class TunnelReports {
public:
    explicit TunnelReports(Emit emit);

    // A held tunnel's attempt (io thread): a failure is kept until an attempt succeeds or the
    // tunnel stops, and every attempt goes to the page as "tunnel:attempt". name is its log name.
    void attempt(int64_t tunnelId, const std::string& name, const frp::Attempt& attempt);
    // The frp server serves all proxies of a held tunnel, or no longer does: kept until the
    // tunnel stops, told to the page as "tunnel:registered".
    void registered(int64_t tunnelId, const std::string& name, bool registered);
    // The tunnel's client starts afresh or no longer runs: what it reported no longer holds.
    void stateChanged(const tunnel::State& state);

    bool isRegistered(int64_t tunnelId);
    // The tunnel's last failed attempt since its last success (ok is false), if any.
    std::optional<TunnelAttemptEvent> failedAttempt(int64_t tunnelId);
    // The tunnel as the company list shows it; running: whether the manager holds it.
    TunnelVM view(const api::PohodaTunnel& t, bool running);

private:
    const Emit emit_;
    std::mutex mu_;  // guards what follows; the page hears of a change under it, in order
    std::map<int64_t, TunnelAttemptEvent> failed_;
    std::set<int64_t> registered_;  // tunnels whose proxies the frp server serves
};

}  // namespace saldex::app
