/*
 * Tracks pending activations by number rather than by flag: begin records the tunnel's and the
 * global generation in an entry, and a withdrawal raises one of them and cancels the matching
 * contexts. Work waiting on a context ends early, while commit compares the numbers once more
 * before it runs its callback. A Pending keeps a pointer to its TunnelIntents, so it must not
 * outlive it.
 */
#include "app/tunnel_intents.h"

namespace saldex::app {

struct TunnelIntents::Entry {
    int64_t tunnelId;
    uint64_t generation;
    uint64_t allGeneration;
    core::Context ctx;
};

TunnelIntents::Pending::Pending(TunnelIntents& owner, std::shared_ptr<Entry> entry)
    : owner_(&owner), entry_(std::move(entry)) {}

TunnelIntents::Pending::Pending(Pending&& other) noexcept
    : owner_(other.owner_), entry_(std::move(other.entry_)) {}

TunnelIntents::Pending::~Pending() {
    // A moved-from Pending holds no entry, so just the final holder cancels and unregisters.
    if (!entry_) return;
    entry_->ctx.cancel();
    std::lock_guard lk(owner_->mu_);
    owner_->pending_.remove(entry_);
}

const core::Context& TunnelIntents::Pending::context() const { return entry_->ctx; }

bool TunnelIntents::Pending::withdrawn() const {
    std::lock_guard lk(owner_->mu_);
    return owner_->withdrawnLocked(*entry_);
}

TunnelIntents::Pending TunnelIntents::begin(int64_t tunnelId, const core::Context& parent) {
    std::lock_guard lk(mu_);
    auto entry =
        std::make_shared<Entry>(Entry{tunnelId, generations_[tunnelId], allGeneration_, core::Context::withCancel(parent)});
    pending_.push_back(entry);
    return Pending(*this, std::move(entry));
}

bool TunnelIntents::commit(const Pending& pending, const std::function<void()>& commit) {
    std::lock_guard lk(mu_);
    if (withdrawnLocked(*pending.entry_)) return false;
    // Runs with mu_ held, and the mutex is not recursive: a callback that calls begin, withdraw or
    // withdrawn deadlocks.
    commit();
    return true;
}

void TunnelIntents::withdraw(int64_t tunnelId) {
    std::lock_guard lk(mu_);
    ++generations_[tunnelId];
    for (const auto& e : pending_) {
        if (e->tunnelId == tunnelId) e->ctx.cancel();
    }
}

void TunnelIntents::withdrawAll() {
    std::lock_guard lk(mu_);
    ++allGeneration_;
    for (const auto& e : pending_) e->ctx.cancel();
}

// Begun at generation 0, an entry is withdrawn once withdraw makes it 1; a later begin stores 1
// and stands.
bool TunnelIntents::withdrawnLocked(const Entry& e) const {
    auto it = generations_.find(e.tunnelId);
    return e.allGeneration != allGeneration_ || (it != generations_.end() && it->second != e.generation);
}

}  // namespace saldex::app
