/*
 * Binds a review session to the gate that reads its events, gathers those events into text and
 * turn facts, and judges review text. A reservation stores a channel and a fresh lease id in a
 * mutex-guarded map; publishers reach the channel through the session id, while the lease keeps
 * the same channel as its reading end. The lease id ties a lease's removal to the binding it made,
 * so a late lease cannot drop a successor's. The capture is fed one event at a time and keeps its
 * state between calls, whereas the verdict check works only on the text and nonce it is given.
 */
#include "orchestration/gates/review_gate_events.h"

#include <cmath>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "orchestration/rules/retry.h"

namespace ravel::orchestration {

namespace {

constexpr std::size_t kCaptureLimit = 2'097'152;
constexpr std::string_view kCaptureExceeded = "Review gate output exceeded the 2 MiB capture limit";
constexpr std::string_view kVerdictPass = "ORCHESTRATION_VERDICT: PASS";
constexpr std::string_view kVerdictFail = "ORCHESTRATION_VERDICT: FAIL";
// The trailing space is part of the prefix. The verdict check spells the same prefix out again in
// its expected lines, so both must change together, or the attestation count stays at zero and no
// verdict passes.
constexpr std::string_view kAttestationStart = "RAVELTHORN_REVIEW_ATTESTATION ";

std::optional<std::string> string_member(Json const& v, char const* key) {
    if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return std::nullopt;
    return v[key].get<std::string>();
}

// Accepts a non-negative integer whether the JSON value holds it as signed or unsigned. A null
// pointer, a missing key, -1, a fraction or a string gives none, which callers can tell apart from
// a real 0.
std::optional<std::uint64_t> unsigned_member(Json const* v, char const* key) {
    if (!v || !v->is_object() || !v->contains(key)) return std::nullopt;
    Json const& m = (*v)[key];
    if (m.is_number_unsigned()) return m.get<std::uint64_t>();
    if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
    return std::nullopt;
}

ReviewGateEventOutcome failed(std::string text) {
    ReviewGateEventOutcome o;
    o.kind = ReviewGateEventOutcome::Kind::Failed;
    o.failure = std::move(text);
    return o;
}

}  // namespace

ReviewGateEventLease::ReviewGateEventLease(std::string session_id, std::shared_ptr<ReviewGateEventRegistry> registry,
                                           std::shared_ptr<Channel<Json>> events, std::string lease_id)
    : session_id_(std::move(session_id)),
      registry_(std::move(registry)),
      events_(std::move(events)),
      lease_id_(std::move(lease_id)) {}

ReviewGateEventLease::ReviewGateEventLease(ReviewGateEventLease&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      registry_(std::move(other.registry_)),
      events_(std::move(other.events_)),
      lease_id_(std::move(other.lease_id_)),
      armed_(other.armed_) {
    // Only one of the two objects may stay armed, so that destroying the moved-from lease does not
    // remove the binding the new one now stands for.
    other.armed_ = false;
}

ReviewGateEventLease::~ReviewGateEventLease() {
    if (armed_ && registry_) (void)registry_->release_exact(session_id_, lease_id_);
}

std::expected<bool, std::string> ReviewGateEventLease::release_exact() {
    if (!registry_) return false;
    auto released = registry_->release_exact(session_id_, lease_id_);
    // Stays armed on an error or on false, so the destructor tries once more; that retry carries
    // the same lease id and cannot remove a binding made by somebody else.
    if (released && *released) armed_ = false;
    return released;
}

std::expected<ReviewGateEventLease, std::string> ReviewGateEventRegistry::reserve(std::string const& session_id,
                                                                                  ReviewSnapshotCleanup snapshot,
                                                                                  PrivateReviewGitScope scope) {
    // The map key is the trimmed id, and the other methods look ids up as given, so callers should
    // use the lease's session_id() from here on.
    std::string const id(trim(session_id));
    if (id.empty()) return std::unexpected(std::string("Review session id cannot be empty"));
    auto events = std::make_shared<Channel<Json>>();
    std::string lease_id = uuid_v4();
    {
        // The check and the insertion share one lock, so of two concurrent reservations for the
        // same id exactly one gets the binding.
        std::lock_guard lock(mutex_);
        if (sinks_.contains(id))
            return std::unexpected(fmt::format("Review session {} already has an exclusive backend turn", id));
        sinks_.emplace(id, Sink{std::move(snapshot), std::move(scope), events, std::make_shared<HandoffMutex>(), lease_id});
    }
    return ReviewGateEventLease(id, shared_from_this(), std::move(events), std::move(lease_id));
}

bool ReviewGateEventRegistry::publish(std::string const& session_id, Json event) {
    std::shared_ptr<Channel<Json>> events;
    {
        std::lock_guard lock(mutex_);
        auto it = sinks_.find(session_id);
        if (it == sinks_.end()) return false;
        // Copies the channel pointer so that the send runs outside the lock and the channel
        // outlives a release happening meanwhile. The send's own result is dropped: true means a
        // binding was found, not that the gate read the event.
        events = it->second.events;
    }
    (void)events->send(std::move(event));
    return true;
}

std::expected<bool, std::string> ReviewGateEventRegistry::is_active(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    return sinks_.contains(session_id);
}

std::expected<std::optional<ReviewGateCleanupContext>, std::string> ReviewGateEventRegistry::binding_context(
    std::string const& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(session_id);
    if (it == sinks_.end()) return std::optional<ReviewGateCleanupContext>();
    // Hands out copies that stay usable after the binding is gone. The clean-up lock is a shared
    // pointer to the same mutex, so whoever asks for the context contends on one lock.
    return ReviewGateCleanupContext{it->second.snapshot, it->second.scope, it->second.cleanup_lock,
                                    it->second.lease_id};
}

std::expected<std::optional<PrivateReviewContext>, std::string> ReviewGateEventRegistry::cleanup_context(
    std::string const& session_id) {
    auto context = binding_context(session_id);
    if (!context) return std::unexpected(context.error());
    if (!*context) return std::optional<PrivateReviewContext>();
    PrivateReviewContext out{(*context)->snapshot.snapshot_path, (*context)->scope, {}};
    out.repository = (*context)->snapshot.project_path;
    out.capability = (*context)->lease_id;
    out.teardown_lock = (*context)->cleanup_lock;
    return out;
}

void ReviewGateEventRegistry::release(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    sinks_.erase(session_id);
}

std::expected<bool, std::string> ReviewGateEventRegistry::release_exact(std::string const& session_id,
                                                                        std::string const& lease_id) {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(session_id);
    // Comparing and erasing under one lock keeps a stale holder harmless: if lease A was released
    // and B has since reserved the same session, a call with A's id returns false and B's binding
    // stays.
    if (it == sinks_.end() || it->second.lease_id != lease_id) return false;
    sinks_.erase(it);
    return true;
}

ReviewGateEventOutcome ReviewGateCapture::apply(Json const& event) {
    auto type = string_member(event, "type");
    if (!type) return {};
    // Starts from the number of messages to pay for the line feeds output() puts between them.
    // Completed messages of 10 and 5 bytes count as 2 + 10 + 5 = 17, which covers both separators
    // once pending text follows.
    std::size_t completed_bytes = completed_.size();
    for (auto const& m : completed_) completed_bytes += m.size();
    if (*type == "text_delta") {
        auto text = string_member(event, "text");
        if (!text) return {};
        if (current_.size() + completed_bytes + text->size() > kCaptureLimit) return failed(std::string(kCaptureExceeded));
        current_ += *text;
        return {};
    }
    if (*type == "text_complete") {
        // A non-empty full text replaces the collected deltas instead of adding to them, so only
        // it is counted against the limit. Without one, the deltas themselves become the message.
        if (auto full = string_member(event, "full_text"); full && !full->empty()) {
            if (completed_bytes + full->size() > kCaptureLimit) return failed(std::string(kCaptureExceeded));
            current_ = std::move(*full);
        }
        completed_.push_back(std::move(current_));
        current_.clear();
        return {};
    }
    if (*type == "turn_complete") {
        ReviewGateEventOutcome o;
        o.kind = ReviewGateEventOutcome::Kind::TurnCompleted;
        if (event.contains("cost_usd") && !event["cost_usd"].is_null()) {
            Json const& cost = event["cost_usd"];
            if (!cost.is_number())
                return failed(unattested_provider_usage_error("review agent terminal cost_usd is not numeric"));
            double const value = cost.get<double>();
            if (!std::isfinite(value) || value < 0)
                return failed(
                    unattested_provider_usage_error("review agent terminal cost_usd is not finite and non-negative"));
            o.cost_usd = value;
        }
        Json const* usage = event.contains("usage") ? &event["usage"] : nullptr;
        auto input = unsigned_member(usage, "input_tokens");
        if (!input) return failed(unattested_provider_usage_error("review agent terminal omitted input_tokens"));
        auto output = unsigned_member(usage, "output_tokens");
        if (!output) return failed(unattested_provider_usage_error("review agent terminal omitted output_tokens"));
        o.input_tokens = *input;
        o.output_tokens = *output;
        o.duration_ms = unsigned_member(&event, "duration_ms").value_or(0);
        // An unsuccessful ending is still reported as TurnCompleted, with its reason in this
        // field, so the cost and token counts of the turn reach the caller as well.
        o.unsuccessful_turn = validate_successful_review_turn(event);
        return o;
    }
    if (*type == "process_error") return failed(string_member(event, "error").value_or("Review agent process failed"));
    if (*type == "process_exited") {
        // An unsigned code above INT64_MAX would not survive the signed read below, so it falls
        // through to the message without a number. Code 1 gives "Review agent process exited (1)".
        if (event.contains("exit_code") && event["exit_code"].is_number_integer() &&
            (!event["exit_code"].is_number_unsigned() ||
             event["exit_code"].get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
            return failed(fmt::format("Review agent process exited ({})", event["exit_code"].get<std::int64_t>()));
        return failed("Review agent process exited");
    }
    if (*type == "quota_exhausted") return failed("Review agent quota was exhausted before completion");
    if (*type == "rate_limit_warning" && string_member(event, "rate_limit_status") == "rejected")
        return failed("Review agent quota was rejected before completion");
    return {};
}

std::string ReviewGateCapture::output() const {
    std::vector<std::string> parts;
    for (auto const& m : completed_)
        if (!m.empty()) parts.push_back(m);
    if (!current_.empty()) parts.push_back(current_);
    return join(parts, "\n");
}

std::optional<std::string> validate_successful_review_turn(Json const& turn_complete) {
    auto stop = string_member(turn_complete, "stop_reason");
    auto terminal = string_member(turn_complete, "terminal_reason");
    // An absent stop_reason compares unequal to both words and so fails the turn, while an absent
    // terminal_reason is tolerated. "end_turn" with terminal_reason "error" is refused.
    bool const stopped = stop == "end_turn" || stop == "completed";
    if (stopped && (!terminal || *terminal == "completed")) return std::nullopt;
    return fmt::format(
        "Review agent turn ended without an explicit successful terminal status (stop_reason={}, terminal_reason={})",
        stop.value_or("missing"), terminal.value_or("missing"));
}

AttestedReviewVerdict attested_review_verdict(std::string const& output, std::string const& nonce) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The inclusive bound lets the piece after the last line feed through. For "a\nb", of size 3,
    // start goes 0, 2, 4, yielding both lines; blank lines are dropped, so trailing ones do not
    // hide the final pair.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto t = trim(line); !t.empty()) lines.emplace_back(t);
        start = end + 1;
    }
    std::string const pass_line = fmt::format("RAVELTHORN_REVIEW_ATTESTATION {}: PASS", nonce);
    std::string const fail_line = fmt::format("RAVELTHORN_REVIEW_ATTESTATION {}: FAIL", nonce);
    std::size_t verdicts = 0, attestations = 0;
    std::vector<std::string> visible;
    for (auto const& l : lines) {
        if (l == kVerdictPass || l == kVerdictFail) ++verdicts;
        // Matches on the prefix alone, so an attestation with another nonce counts too and spoils
        // the verdict. These lines are also kept out of the visible output.
        if (l.starts_with(kAttestationStart))
            ++attestations;
        else
            visible.push_back(l);
    }
    auto ends_with_pair = [&](std::string_view verdict, std::string const& attestation) {
        // Being last is not enough: the counts also refuse text that holds a second verdict line
        // anywhere, for example a FAIL further up before a closing PASS pair.
        return lines.size() >= 2 && lines[lines.size() - 2] == verdict && lines.back() == attestation &&
               verdicts == 1 && attestations == 1;
    };
    AttestedReviewVerdict v;
    v.output = join(visible, "\n");
    if (ends_with_pair(kVerdictPass, pass_line)) {
        v.passed = true;
    } else if (ends_with_pair(kVerdictFail, fail_line)) {
        v.failure = "The backend-attested reviewer rejected the frozen snapshot";
    } else {
        v.failure = "Review output did not contain one matching backend-attested terminal verdict";
    }
    return v;
}

}  // namespace ravel::orchestration
