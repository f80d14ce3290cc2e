#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "core/context.h"

namespace saldex::app {

// What the user last chose for each tunnel, against activations still under way: switching a
// tunnel off, or signing out, withdraws its pending activations (a restore at start that
// waits for a slow mServer, a click still at work), so none of them turns it back on.
class TunnelIntents {
public:
    struct Entry;
    // One activation under way; it unregisters when it goes.
    class Pending {
    public:
        Pending(TunnelIntents& owner, std::shared_ptr<Entry> entry);
        ~Pending();
        Pending(Pending&&) noexcept;
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        Pending& operator=(Pending&&) = delete;

        // Ends when the parent ends or the user withdraws the activation.
        const core::Context& context() const;
        bool withdrawn() const;

    private:
        friend class TunnelIntents;
        TunnelIntents* owner_;
        std::shared_ptr<Entry> entry_;
    };

    // An activation of tunnelId from now on, within parent.
    Pending begin(int64_t tunnelId, const core::Context& parent);
    // Runs commit (starting the tunnel and remembering it) when the activation still stands,
    // under the lock a withdrawal takes, so a switch-off comes wholly before or after it.
    // False, and nothing run, when it was withdrawn.
    bool commit(const Pending& pending, const std::function<void()>& commit);
    // The user switched the tunnel off: its pending activations are withdrawn and their waits end.
    void withdraw(int64_t tunnelId);
    // The user signed out: every pending activation is withdrawn.
    void withdrawAll();

private:
    bool withdrawnLocked(const Entry& e) const;

    mutable std::mutex mu_;
    std::map<int64_t, uint64_t> generations_;
    uint64_t allGeneration_ = 0;
    std::list<std::shared_ptr<Entry>> pending_;
};

}  // namespace saldex::app
