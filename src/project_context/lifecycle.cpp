/*
 * Keeps the table of leases under one mutex and provides the cancel token that links a lease to
 * its worker. acquire_lease creates or joins an entry, attach_store and the detach methods move
 * the store in and out, and release, cancel_project and cancel_all fire the token before the entry
 * goes. Copies of a token share one state, so a ticket handed out earlier still sees the
 * cancellation after its lease is gone. A token's mutex may be taken while the registry's mutex is
 * held, not the other way round.
 */
#include "project_context/lifecycle.h"

#include "runtime/notifier.h"

#include <algorithm>

#include <fmt/format.h>

namespace ravel::project_context {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::vector<std::weak_ptr<Notifier>> wakers;
    {
        std::lock_guard lock(state_->mutex);
        state_->fired = true;
        // The list is emptied under the lock and notified after it, so no notifier is called with
        // the token's mutex held. A second cancel finds the list empty and wakes none of them
        // again.
        wakers.swap(state_->wakers);
    }
    state_->fired_cv.notify_all();
    for (auto const& weak : wakers)
        if (auto notifier = weak.lock()) notifier->notify_all();
}

void CancelToken::wake_on_cancel(std::weak_ptr<Notifier> const& notifier) const {
    {
        std::lock_guard lock(state_->mutex);
        // The flag is tested under the same mutex that cancel holds to set it, so a notifier
        // either gets into the list in time or is woken below; no cancellation falls between the
        // two.
        if (!state_->fired) {
            // Waiters that are gone are dropped here, so a long-lived token
            // does not collect them.
            std::erase_if(state_->wakers, [](auto const& weak) { return weak.expired(); });
            state_->wakers.push_back(notifier);
            return;
        }
    }
    if (auto live = notifier.lock()) live->notify_all();
}

bool CancelToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate makes an already fired token return at once and keeps a spurious wake-up from
    // being taken for a cancellation.
    return state_->fired_cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

std::string_view build_stage_text(BuildStage stage) {
    switch (stage) {
    case BuildStage::NotStarted: return "not_started";
    case BuildStage::Identity: return "identity";
    case BuildStage::Relations: return "relations";
    case BuildStage::Git: return "git";
    case BuildStage::Curated: return "curated";
    case BuildStage::Static: return "static";
    case BuildStage::Reconciliation: return "reconciliation";
    case BuildStage::Complete: return "complete";
    }
    return "not_started";
}

void WorkerStatus::record_source(SourceStatus source) { project_context::record_source(sources, std::move(source)); }

std::string lease_key(std::string const& project_key, std::string const& workspace_key) {
    return fmt::format("{}:{}", project_key, workspace_key);
}

LeaseTicket LifecycleRegistry::acquire_lease(ProjectDescriptor const& descriptor) {
    std::lock_guard lock(mutex_);
    std::string const key = lease_key(descriptor.project_key, descriptor.workspace_key);
    auto it = leases_.find(key);
    // A token can be fired through any of its copies while its lease is still in the table. Such a
    // lease is not joined but replaced below by one with a fresh token, status and generation.
    if (it != leases_.end() && !it->second.token.is_cancelled()) {
        ++it->second.holders;
        return LeaseTicket{it->second.token, false, it->second.generation};
    }
    WorkspaceLease lease;
    lease.descriptor = descriptor;
    lease.generation = next_generation_++;
    // The ticket copies the token before the lease is moved into the table.
    LeaseTicket ticket{lease.token, true, lease.generation};
    leases_.insert_or_assign(key, std::move(lease));
    return ticket;
}

bool LifecycleRegistry::release(std::string const& project_key, std::string const& workspace_key,
                                std::optional<std::uint64_t> generation) {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    if (it == leases_.end()) return false;
    // Say lease 1 was cancelled and replaced by lease 2: a late release carrying generation 1
    // stops here and leaves the holders of lease 2 uncounted.
    if (generation && *generation != it->second.generation) return false;
    std::uint32_t const before = it->second.holders;
    if (it->second.holders > 0) --it->second.holders;
    // The count before the decrease decides: with two holders the first release sees 2 and only
    // lowers the count, the second sees 1 and goes on to fire the token and erase the lease.
    if (before > 1) return false;
    it->second.token.cancel();
    leases_.erase(it);
    return true;
}

std::optional<CancelToken> LifecycleRegistry::token(std::string const& project_key,
                                                    std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    if (it == leases_.end()) return std::nullopt;
    return it->second.token;
}

SharedStore LifecycleRegistry::store(std::string const& project_key, std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    return it == leases_.end() ? nullptr : it->second.store;
}

bool LifecycleRegistry::attach_store(std::string const& project_key, std::string const& workspace_key,
                                     SharedStore store) {
    SharedStore released;  // dropped after the lock
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    if (it == leases_.end()) {
        released = std::move(store);
        return false;
    }
    // Locals are destroyed in reverse order, so the lock goes before the replaced store. If that
    // was its last reference, the store closes without holding up the registry.
    released = std::exchange(it->second.store, std::move(store));
    return true;
}

SharedStore LifecycleRegistry::detach_store(std::string const& project_key, std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    if (it == leases_.end()) return nullptr;
    // The lease keeps its holders and token; only the store leaves, and the caller decides when to
    // let it go.
    return std::exchange(it->second.store, nullptr);
}

std::vector<SharedStore> LifecycleRegistry::detach_project_stores(std::string const& project_key) {
    std::vector<SharedStore> out;
    std::lock_guard lock(mutex_);
    for (auto& [key, lease] : leases_)
        if (lease.descriptor.project_key == project_key && lease.store) out.push_back(std::exchange(lease.store, nullptr));
    return out;
}

std::vector<WorkspaceLease> LifecycleRegistry::cancel_project(std::string const& project_key) {
    std::vector<WorkspaceLease> removed;
    std::lock_guard lock(mutex_);
    // The colon is part of the prefix so that project ab does not also match the leases of project
    // abc.
    std::string const prefix = project_key + ":";
    for (auto it = leases_.begin(); it != leases_.end();) {
        if (it->first.starts_with(prefix)) {
            it->second.token.cancel();
            // The removed lease carries its store to the caller, so the store is not closed under
            // the mutex.
            removed.push_back(std::move(it->second));
            it = leases_.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::size_t LifecycleRegistry::cancel_all() {
    std::lock_guard lock(mutex_);
    std::size_t const count = leases_.size();
    for (auto& [key, lease] : leases_) lease.token.cancel();
    // next_generation_ is not reset, so a ticket from before the clearing cannot match a lease
    // made later.
    leases_.clear();
    return count;
}

std::vector<WorkspaceLease> LifecycleRegistry::active() const {
    std::lock_guard lock(mutex_);
    std::vector<WorkspaceLease> out;
    // The copies share token and store with the live lease: cancelling a copy's token cancels the
    // lease, and a copy keeps the store open.
    for (auto const& [key, lease] : leases_) out.push_back(lease);
    return out;
}

std::vector<SharedStore> LifecycleRegistry::stores() const {
    std::lock_guard lock(mutex_);
    std::vector<SharedStore> out;
    for (auto const& [key, lease] : leases_)
        if (lease.store) out.push_back(lease.store);
    return out;
}

std::optional<WorkerStatus> LifecycleRegistry::status(std::string const& project_key,
                                                      std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    if (it == leases_.end()) return std::nullopt;
    return it->second.status;
}

std::uint32_t LifecycleRegistry::holders(std::string const& project_key, std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = leases_.find(lease_key(project_key, workspace_key));
    // Zero means that there is no lease, since release erases the entry when its count gets there.
    return it == leases_.end() ? 0 : it->second.holders;
}

}  // namespace ravel::project_context
