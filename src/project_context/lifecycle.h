// The lifecycle registry: which workspaces are wanted now. Each leased
// workspace counts its holders and carries the cancellation token of its
// worker, the status the worker publishes and the project store once it is
// open. The last holder's release fires the token and drops the workspace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "project_context/session_runtime.h"
#include "project_context/status_records.h"

namespace ravel {
class Notifier;
}

namespace ravel::project_context {

namespace storage {
struct StoreHandle;
}

/// A shared attached store; the store closes when the last holder lets go.
using SharedStore = std::shared_ptr<storage::StoreHandle>;

/// A cancellation flag shared by copies; fired once, awaitable.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool is_cancelled() const;
    /// Waits until fired (true) or until the timeout passed (false).
    bool wait_for(std::chrono::milliseconds timeout) const;
    bool same_as(CancelToken const& other) const { return state_ == other.state_; }
    /// Wakes the notifier when the token fires (at once when it has fired);
    /// the token keeps only a weak reference.
    void wake_on_cancel(std::weak_ptr<Notifier> const& notifier) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable fired_cv;
        bool fired = false;
        std::vector<std::weak_ptr<Notifier>> wakers;
    };
    std::shared_ptr<State> state_;
};

/// Progress of a workspace's initial build.
enum class BuildStage : std::uint8_t { NotStarted, Identity, Relations, Git, Curated, Static, Reconciliation, Complete };

std::string_view build_stage_text(BuildStage stage);

/// The status a workspace's worker publishes.
struct WorkerStatus {
    std::vector<SourceStatus> sources;  ///< ascending by id, one per id
    std::optional<std::string> last_success_at;
    std::optional<std::string> active_job_id;
    std::uint32_t indexed_files = 0;
    std::uint32_t claim_count = 0;
    CoverageStatus coverage;
    ProjectContextState state = ProjectContextState::Building;
    BuildStage stage = BuildStage::NotStarted;
    std::optional<ErrorClass> last_error_class;

    /// Replaces the entry of the same id or adds it, keeping the order.
    void record_source(SourceStatus source);
};

/// One leased workspace.
struct WorkspaceLease {
    ProjectDescriptor descriptor;
    WorkerStatus status;
    CancelToken token;
    std::uint32_t holders = 1;
    SharedStore store;
    std::uint64_t generation = 0;  ///< distinguishes this lease from earlier ones of the workspace
};

/// What acquire_lease gave the holder.
struct LeaseTicket {
    CancelToken token;
    bool created = false;
    std::uint64_t generation = 0;
};

/// "{project key}:{workspace key}".
std::string lease_key(std::string const& project_key, std::string const& workspace_key);

/// The table of leased workspaces.
class LifecycleRegistry {
public:
    /// One more holder of a live lease, or a new lease (created).
    LeaseTicket acquire_lease(ProjectDescriptor const& descriptor);
    /// One holder less; true when that was the last one (token fired, lease
    /// removed). With a generation, a release meant for an earlier lease of
    /// the workspace does nothing.
    bool release(std::string const& project_key, std::string const& workspace_key,
                 std::optional<std::uint64_t> generation = std::nullopt);
    std::optional<CancelToken> token(std::string const& project_key, std::string const& workspace_key) const;
    SharedStore store(std::string const& project_key, std::string const& workspace_key) const;
    bool attach_store(std::string const& project_key, std::string const& workspace_key, SharedStore store);
    SharedStore detach_store(std::string const& project_key, std::string const& workspace_key);
    std::vector<SharedStore> detach_project_stores(std::string const& project_key);
    /// Removes and fires every lease of the project; the removed leases.
    std::vector<WorkspaceLease> cancel_project(std::string const& project_key);
    std::size_t cancel_all();
    std::vector<WorkspaceLease> active() const;
    std::vector<SharedStore> stores() const;
    std::optional<WorkerStatus> status(std::string const& project_key, std::string const& workspace_key) const;
    template <class Change>
    std::optional<WorkerStatus> update_status(std::string const& project_key, std::string const& workspace_key,
                                              Change&& change) {
        std::lock_guard lock(mutex_);
        auto it = leases_.find(lease_key(project_key, workspace_key));
        if (it == leases_.end()) return std::nullopt;
        change(it->second.status);
        return it->second.status;
    }
    std::uint32_t holders(std::string const& project_key, std::string const& workspace_key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, WorkspaceLease> leases_;
    std::uint64_t next_generation_ = 1;
};

}  // namespace ravel::project_context
