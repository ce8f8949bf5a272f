#include "project_context/turn_accounting.h"

#include <limits>

#include "core/text.h"

namespace ravel::project_context {

namespace {

constexpr std::size_t kTurnSessionLimit = 64;
constexpr std::size_t kTurnPathLimit = 256;
constexpr std::size_t kTurnVerificationLimit = 64;

void add_paths(std::set<std::string>& into, std::vector<std::string> const& paths) {
    for (auto const& path : paths)
        if (into.size() < kTurnPathLimit) into.insert(path);
}

}  // namespace

void TurnAccounting::note_activity(std::string const& session_id) {
    if (trim(session_id).empty()) return;
    std::lock_guard lock(mutex_);
    if (records_.size() >= kTurnSessionLimit && !records_.contains(session_id)) records_.erase(records_.begin());
    ++records_[session_id].activity;
}

bool TurnAccounting::note_event(std::string const& session_id, std::string_view kind,
                                std::vector<std::string> const& values, std::optional<std::string> const& value) {
    if (trim(session_id).empty()) return false;
    bool const path_kind = kind == "read" || kind == "edit" || kind == "write" || kind == "plan";
    bool const turn_end = kind == "turn_complete" || kind == "turn_interrupted";
    if (path_kind && values.empty()) return false;
    if (kind == "fingerprint" && values.size() < 2) return false;
    if (kind == "activity" && values.empty()) return false;
    if (kind == "verification" && (values.empty() || !value)) return false;
    if (!path_kind && !turn_end && kind != "fingerprint" && kind != "activity" && kind != "verification") return false;

    std::lock_guard lock(mutex_);
    if (records_.size() >= kTurnSessionLimit && !records_.contains(session_id)) records_.erase(records_.begin());
    TurnRecord& record = records_[session_id];
    if (turn_end) {
        std::uint64_t const completed = record.completed_turns + (kind == "turn_complete" ? 1 : 0);
        std::uint64_t const interrupted = record.interrupted_turns + (kind == "turn_interrupted" ? 1 : 0);
        record = TurnRecord{};
        record.completed_turns = completed;
        record.interrupted_turns = interrupted;
        return true;
    }
    ++record.events;
    if (kind == "read") add_paths(record.read_paths, values);
    if (kind == "edit" || kind == "write") add_paths(record.edited_paths, values);
    if (kind == "plan") add_paths(record.planned_paths, values);
    if (kind == "fingerprint" && record.fingerprints.size() < kTurnPathLimit)
        record.fingerprints.insert_or_assign(values[0], values[1]);
    if (kind == "verification" && record.verifications.size() < kTurnVerificationLimit)
        record.verifications.emplace_back(values[0], *value);
    return true;
}

std::optional<TurnRecord> TurnAccounting::record(std::string const& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(session_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void TurnAccounting::forget(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    records_.erase(session_id);
}

void WorkspaceEpochs::track(std::string const& workspace_key) {
    if (trim(workspace_key).empty()) return;
    std::lock_guard lock(mutex_);
    epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true});
}

void WorkspaceEpochs::bump(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    if (auto it = epochs_.find(workspace_key); it != epochs_.end()) ++it->second.epoch;
}

std::optional<WorkspaceEpoch> WorkspaceEpochs::epoch(std::string const& workspace_key) const {
    std::lock_guard lock(mutex_);
    auto it = epochs_.find(workspace_key);
    if (it == epochs_.end()) return std::nullopt;
    return it->second;
}

void WorkspaceEpochs::mark_unreliable(std::string const& workspace_key) {
    if (trim(workspace_key).empty()) return;
    std::lock_guard lock(mutex_);
    epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true}).first->second.reliable = false;
}

void WorkspaceEpochs::mark_reconciled(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    auto& entry = epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true}).first->second;
    if (entry.epoch == 0) entry.epoch = 1;
    entry.reliable = true;
}

void WorkspaceEpochs::advance(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    auto& entry = epochs_.try_emplace(workspace_key, WorkspaceEpoch{1, true}).first->second;
    if (entry.epoch < std::numeric_limits<std::uint64_t>::max()) ++entry.epoch;
}

void WorkspaceEpochs::forget(std::string const& workspace_key) {
    std::lock_guard lock(mutex_);
    epochs_.erase(workspace_key);
}

void WorkspaceEpochs::clear() {
    std::lock_guard lock(mutex_);
    epochs_.clear();
}

}  // namespace ravel::project_context
