// Review gate bindings: while a review session is bound to its gate, every
// event it emits goes to the gate through an unbounded queue (emission never
// waits) and never to the front end; the binding also names the review's
// snapshot, Git scope and clean-up lock. The capture turns the events into
// the reviewer's text and turn facts; the verdict is accepted only from the
// last two lines carrying this dispatch's nonce.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_state/app_state.h"
#include "approval/private_review_context.h"
#include "json/json.h"
#include "orchestration/gates/review_snapshots.h"
#include "runtime/channel.h"
#include "runtime/handoff_mutex.h"

namespace ravel::orchestration {

class ReviewGateEventRegistry;

/// What whoever ends a review needs of its binding.
struct ReviewGateCleanupContext {
    ReviewSnapshotCleanup snapshot;
    PrivateReviewGitScope scope;
    std::shared_ptr<HandoffMutex> cleanup_lock;
    std::string lease_id;
};

/// The gate's hold on one binding: the receiving end of its events.
/// Dropped while armed, it removes its own binding.
class ReviewGateEventLease {
public:
    ReviewGateEventLease(ReviewGateEventLease&& other) noexcept;
    ReviewGateEventLease& operator=(ReviewGateEventLease&&) = delete;
    ~ReviewGateEventLease();

    std::string const& session_id() const { return session_id_; }
    std::string const& lease_id() const { return lease_id_; }
    Channel<Json>& events() { return *events_; }
    /// Removes the binding when it still carries this lease; disarms on true.
    std::expected<bool, std::string> release_exact();
    /// Keeps the binding registered when the lease is dropped.
    void disarm() { armed_ = false; }

private:
    friend class ReviewGateEventRegistry;
    ReviewGateEventLease(std::string session_id, std::shared_ptr<ReviewGateEventRegistry> registry,
                         std::shared_ptr<Channel<Json>> events, std::string lease_id);
    std::string session_id_;
    std::shared_ptr<ReviewGateEventRegistry> registry_;
    std::shared_ptr<Channel<Json>> events_;
    std::string lease_id_;
    bool armed_ = true;
};

/// The bindings of review sessions to their gates.
class ReviewGateEventRegistry final : public ravel::ReviewGateEventRegistry,
                                      public PrivateReviewContextSource,
                                      public std::enable_shared_from_this<ReviewGateEventRegistry> {
public:
    /// Binds the trimmed session id. "Review session id cannot be empty",
    /// "Review session {} already has an exclusive backend turn".
    std::expected<ReviewGateEventLease, std::string> reserve(std::string const& session_id,
                                                             ReviewSnapshotCleanup snapshot,
                                                             PrivateReviewGitScope scope);
    bool publish(std::string const& session_id, Json event) override;
    std::expected<bool, std::string> is_active(std::string const& session_id) override;
    /// The binding's clean-up context, or none.
    std::expected<std::optional<ReviewGateCleanupContext>, std::string> binding_context(
        std::string const& session_id);
    std::expected<std::optional<PrivateReviewContext>, std::string> cleanup_context(
        std::string const& session_id) override;
    /// Removes the binding whoever holds it.
    void release(std::string const& session_id);
    /// Removes the binding only when it carries the lease id.
    std::expected<bool, std::string> release_exact(std::string const& session_id, std::string const& lease_id);

private:
    struct Sink {
        ReviewSnapshotCleanup snapshot;
        PrivateReviewGitScope scope;
        std::shared_ptr<Channel<Json>> events;
        std::shared_ptr<HandoffMutex> cleanup_lock;
        std::string lease_id;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Sink> sinks_;
};

/// How one event changed the reviewer's turn.
struct ReviewGateEventOutcome {
    enum class Kind { Continue, TurnCompleted, Failed };
    Kind kind = Kind::Continue;
    std::optional<double> cost_usd;
    std::optional<std::string> unsuccessful_turn;
    std::uint64_t duration_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::string failure;
};

/// The reviewer's text so far, bounded to 2 MiB.
class ReviewGateCapture {
public:
    ReviewGateEventOutcome apply(Json const& event);
    /// The non-empty messages joined by line feeds.
    std::string output() const;

private:
    std::vector<std::string> completed_;
    std::string current_;
};

/// The message of a turn that did not end successfully, or none.
std::optional<std::string> validate_successful_review_turn(Json const& turn_complete);

/// The verdict judged from the reviewer's text.
struct AttestedReviewVerdict {
    std::string output;
    bool passed = false;
    std::optional<std::string> failure;
};
AttestedReviewVerdict attested_review_verdict(std::string const& output, std::string const& nonce);

}  // namespace ravel::orchestration
