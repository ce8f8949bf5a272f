/*
 * Keeps verification results from the moment a capture is registered until its evidence is
 * claimed. A capture enters the pending queue, and completing it moves the result, bound to a
 * checkout, into the evidence queue, from which consume_verification_evidence takes it once.
 * Cancelling touches only the pending queue, while forgetting, clearing and revoking empty both.
 * Wherever both queues are involved, the pending one is handled first; completion and revocation
 * also hold both locks together, so that order must be kept to avoid deadlock.
 */
#include "project_context/verification_evidence.h"

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "project_context/identity.h"

namespace ravel::project_context {

namespace {

// Applies to each queue separately.
constexpr std::size_t kVerificationQueueLimit = 256;
// Compared with size(), so it counts bytes.
constexpr std::size_t kToolCallIdLimit = 200;

bool blank_text(std::string const& text) { return trim(text).empty(); }

// The error_code overload makes a missing or unreadable path count as no directory instead of
// throwing.
bool is_directory(std::string const& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// remove_if keeps the order of what remains, so the queues stay oldest first; dropping from the
// front and claiming the oldest evidence depend on that.
template <class Queue, class Pred>
void erase_matching(Queue& queue, Pred pred) {
    queue.erase(std::remove_if(queue.begin(), queue.end(), pred), queue.end());
}

}  // namespace

std::optional<VerificationCheckoutIdentity> VerificationCheckoutIdentity::make(std::string const& project_key,
                                                                               std::string const& workspace_key,
                                                                               std::string const& workspace_path,
                                                                               std::string const& checkout_dir) {
    auto workspace = identity::canonical_string(workspace_path);
    auto checkout = identity::canonical_string(checkout_dir);
    if (!workspace || !checkout || !is_directory(*workspace) || !is_directory(*checkout)) return std::nullopt;
    // Canonical paths are absolute: a result that still is one lies outside.
    std::string relative = identity::relative_to_top_level(*checkout, *workspace);
    if (relative.starts_with('/')) return std::nullopt;
    // The workspace root is written as ".", never as an empty path.
    if (relative.empty()) relative = ".";
    // The hash is taken from the canonical path, so different spellings of one directory give the
    // same identity.
    return VerificationCheckoutIdentity{project_key, workspace_key, std::move(relative),
                                        fingerprint::text_hash(*checkout)};
}

std::optional<VerificationCheckout> VerificationCheckout::from_repository_state(VerificationCheckoutIdentity identity,
                                                                                LiveRepositoryState const& state,
                                                                                std::uint64_t workspace_epoch) {
    // Without a gathered state or a head commit there is nothing to bind a result to. The check
    // also makes reading *state.head below valid.
    if (!state.gathered || !state.head) return std::nullopt;
    auto version = VerificationVersion::from_repository_state(state.is_git, state.branch, state.detached, state.head,
                                                              state.dirty_generation, workspace_epoch,
                                                              state.incomplete);
    if (!version) return std::nullopt;
    return VerificationCheckout{std::move(identity), *state.head, state.branch, state.status_digest, workspace_epoch,
                                std::move(*version)};
}

std::string_view verification_outcome_text(VerificationOutcome outcome) {
    return outcome == VerificationOutcome::Fail ? "fail" : "pass";
}

std::optional<VerificationCapture> VerificationCaptures::begin_verification_capture(std::string const& session_id,
                                                                                   std::string const& tool_call_id,
                                                                                   std::string const& workspace_key) {
    if (blank_text(session_id) || blank_text(tool_call_id) || blank_text(workspace_key)) return std::nullopt;
    std::lock_guard lock(pending_mutex_);
    // A repeated call replaces its older capture. The new one gets a fresh id, and since captures
    // are compared with all their fields, the old handle can no longer complete or cancel
    // anything.
    erase_matching(pending_, [&](VerificationCapture const& c) {
        return c.session_id == session_id && c.tool_call_id == tool_call_id;
    });
    // Room is made before the push: with 256 entries the oldest goes and the size stays at 256.
    // The dropped capture can then no longer be completed.
    if (pending_.size() >= kVerificationQueueLimit) pending_.pop_front();
    pending_.push_back(VerificationCapture{next_id_++, session_id, tool_call_id, workspace_key});
    return pending_.back();
}

bool VerificationCaptures::complete_verification_capture(VerificationCapture const& capture,
                                                         VerificationCommand const& command,
                                                         VerificationOutcome outcome,
                                                         VerificationCheckout const& checkout) {
    // The pending entry stays until the evidence is in, so that a revocation
    // (which takes both locks in this order) never misses the pair.
    std::lock_guard pending_lock(pending_mutex_);
    // A capture that was cancelled, replaced or pushed out of the queue is not found, so a late
    // result leaves no evidence.
    auto it = std::find(pending_.begin(), pending_.end(), capture);
    if (it == pending_.end()) return false;
    {
        std::lock_guard lock(evidence_mutex_);
        // One call has at most one piece of evidence; a newer result replaces the older one and
        // moves to the back of the queue.
        erase_matching(evidence_, [&](VerificationEvidence const& e) {
            return e.session_id == capture.session_id && e.tool_call_id == capture.tool_call_id;
        });
        if (evidence_.size() >= kVerificationQueueLimit) evidence_.pop_front();
        evidence_.push_back(VerificationEvidence{capture.session_id, capture.tool_call_id, command, outcome, checkout});
    }
    // The iterator is still valid because pending_mutex_ has been held since the search and only
    // the other queue was changed.
    pending_.erase(it);
    return true;
}

void VerificationCaptures::cancel_verification_capture(VerificationCapture const& capture) {
    std::lock_guard lock(pending_mutex_);
    // Full equality includes the id, so cancelling an outdated handle leaves the capture that
    // replaced it in place.
    erase_matching(pending_, [&](VerificationCapture const& c) { return c == capture; });
}

void VerificationCaptures::cancel_verification_captures_in_workspace(std::string const& workspace_key) {
    if (blank_text(workspace_key)) return;
    std::lock_guard lock(pending_mutex_);
    erase_matching(pending_, [&](VerificationCapture const& c) { return c.workspace_key == workspace_key; });
}

void VerificationCaptures::cancel_all_verification_captures() {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
}

void VerificationCaptures::forget_verification_evidence(std::string const& session_id,
                                                        std::string const& tool_call_id) {
    if (blank_text(tool_call_id) || tool_call_id.size() > kToolCallIdLimit) return;
    {
        // Pending goes first: a completion that was faster has already stored its evidence, which
        // is removed below, and a later one finds no capture. In the reverse order, a completion
        // between the two steps would leave evidence behind.
        std::lock_guard lock(pending_mutex_);
        erase_matching(pending_, [&](VerificationCapture const& c) {
            return c.session_id == session_id && c.tool_call_id == tool_call_id;
        });
    }
    std::lock_guard lock(evidence_mutex_);
    erase_matching(evidence_, [&](VerificationEvidence const& e) {
        return e.session_id == session_id && e.tool_call_id == tool_call_id;
    });
}

void VerificationCaptures::clear_verification_evidence(std::string const& session_id) {
    {
        // Same order as in forget_verification_evidence, for the same reason.
        std::lock_guard lock(pending_mutex_);
        erase_matching(pending_, [&](VerificationCapture const& c) { return c.session_id == session_id; });
    }
    std::lock_guard lock(evidence_mutex_);
    erase_matching(evidence_, [&](VerificationEvidence const& e) { return e.session_id == session_id; });
}

bool VerificationCaptures::captures_pending(std::string const& session_id,
                                            std::vector<std::string> const& references) const {
    // Does not wait for a running completion or revocation. A busy lock is reported as pending, so
    // true can be a false alarm. False means that no listed capture was waiting at that moment,
    // and the evidence of one completed earlier had already been stored.
    std::unique_lock lock(pending_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    return std::any_of(pending_.begin(), pending_.end(), [&](VerificationCapture const& c) {
        return c.session_id == session_id &&
               std::find(references.begin(), references.end(), c.tool_call_id) != references.end();
    });
}

void VerificationCaptures::revoke_verification_references(std::string const& session_id,
                                                          std::vector<std::string> const& references) {
    auto const listed = [&](std::string const& id) {
        return std::find(references.begin(), references.end(), id) != references.end();
    };
    // Held until the end of the function, across the evidence step too, so no capture can begin or
    // complete between the two removals.
    std::lock_guard pending_lock(pending_mutex_);
    erase_matching(pending_,
                   [&](VerificationCapture const& c) { return c.session_id == session_id && listed(c.tool_call_id); });
    std::lock_guard lock(evidence_mutex_);
    erase_matching(evidence_,
                   [&](VerificationEvidence const& e) { return e.session_id == session_id && listed(e.tool_call_id); });
}

std::optional<VerificationCheckout> VerificationCaptures::consume_verification_evidence(
    std::string const& session_id, std::string_view reference, std::string_view command, VerificationOutcome outcome,
    std::string_view project_key, std::string_view workspace_key) {
    // Only the given reference is trimmed; the stored call id is compared as it was recorded.
    std::string_view const id = trim(reference);
    if (id.empty() || id.size() > kToolCallIdLimit) return std::nullopt;
    // The claimed command goes through the same parser as the one that was run, so both hashes are
    // built alike. Text that is not a verification command can claim nothing.
    auto const recognised = verification_command(command);
    if (!recognised) return std::nullopt;
    std::lock_guard lock(evidence_mutex_);
    for (auto it = evidence_.begin(); it != evidence_.end(); ++it) {
        // Every field must agree. A pass cannot be claimed as a fail, and a mismatch leaves the
        // entry in place for a later, correct claim.
        if (it->session_id != session_id || it->tool_call_id != id ||
            it->command.command_hash != recognised->command_hash || it->outcome != outcome ||
            it->checkout.identity.project_key != project_key || it->checkout.identity.workspace_key != workspace_key)
            continue;
        // Moved out before the erase destroys the entry. A second identical claim finds nothing
        // unless another matching entry exists.
        VerificationCheckout checkout = std::move(it->checkout);
        evidence_.erase(it);
        return checkout;
    }
    return std::nullopt;
}

std::size_t VerificationCaptures::pending_count() const {
    // The count is a snapshot and may be outdated once the lock is released.
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

bool VerificationCaptures::is_pending(VerificationCapture const& capture) const {
    std::lock_guard lock(pending_mutex_);
    return std::find(pending_.begin(), pending_.end(), capture) != pending_.end();
}

// Returns copies made under the lock, so the caller can use them while the queue changes; reading
// does not claim the evidence.
std::vector<VerificationEvidence> VerificationCaptures::evidence_for(std::string const& session_id) const {
    std::lock_guard lock(evidence_mutex_);
    std::vector<VerificationEvidence> out;
    for (auto const& e : evidence_)
        if (e.session_id == session_id) out.push_back(e);
    return out;
}

}  // namespace ravel::project_context
