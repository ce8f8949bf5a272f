/*
 * Keeps the bounded, mutex-guarded queue of commands whose results are awaited, keyed by session
 * and tool call. Entries join at the back and leave by being taken, forgotten or pushed out at the
 * front, and readers receive copies.
 */
#include "app_state/pending_verifications.h"

#include <algorithm>

namespace ravel {

namespace {

// The predicate holds references to both strings, so it must not outlive the arguments.
auto same_call(std::string const& session_id, std::string const& tool_call_id) {
    return [&](PendingVerification const& e) { return e.session_id == session_id && e.tool_call_id == tool_call_id; };
}

}  // namespace

void PendingVerifications::remember(PendingVerification entry) {
    std::lock_guard lock(mutex_);
    // Erasing before the size check means that replacing an entry in a full registry evicts no
    // other one. The replacement goes to the back and so counts as the newest.
    std::erase_if(entries_, same_call(entry.session_id, entry.tool_call_id));
    if (entries_.size() >= kLimit) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

void PendingVerifications::forget(std::string const& session_id, std::string const& tool_call_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, same_call(session_id, tool_call_id));
}

void PendingVerifications::forget_session(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](PendingVerification const& e) { return e.session_id == session_id; });
}

bool PendingVerifications::contains(std::string const& session_id, std::string const& tool_call_id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), same_call(session_id, tool_call_id));
}

std::optional<PendingVerification> PendingVerifications::take(std::string const& session_id,
                                                              std::string const& tool_call_id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), same_call(session_id, tool_call_id));
    if (it == entries_.end()) return std::nullopt;
    // Moved out first because erase destroys the element.
    PendingVerification entry = std::move(*it);
    entries_.erase(it);
    return entry;
}

std::vector<PendingVerification> PendingVerifications::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

}  // namespace ravel
