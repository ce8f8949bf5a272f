// The running digest of a session: the changelog entries recorded since the
// last update folded, in batches of 60, into a short Markdown summary by the
// changelog provider, and stored with the last turn it covers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "changelog/entries.h"
#include "changelog/summarize.h"
#include "providers/provider_client.h"
#include "storage/session_digests.h"

namespace ravel::changelog {

/// A session's digest as the front end receives it.
struct SessionDigest {
    std::string session_id;
    std::string digest;  ///< Markdown, unwrapped
    std::string updated_at;
    std::int32_t last_turn_index = -1;
};

/// The built-in system text of the digest request.
std::string_view digest_system_text();

/// The stored row with its text unwrapped.
SessionDigest normalize_stored_digest(SessionDigestRow const& row);

/// The provider prompt of one batch (entries oldest first); remaining is the
/// number of kept entries after this batch.
std::string build_session_digest_input(std::optional<std::string> const& goal,
                                       std::optional<std::string> const& previous,
                                       std::span<ChangelogEntry const> batch, std::size_t remaining);

/// The stored digest, unwrapped; none when the session has none.
std::expected<std::optional<SessionDigest>, std::string> read_session_digest(Database& db,
                                                                            std::string_view session_id);

/// Folds the entries newer than the stored digest into it (at most 8
/// batches) and returns the digest of the last successful batch.
std::expected<SessionDigest, std::string> generate_session_digest(
    Database& db, std::string_view session_id, SettingsReader const& read_settings,
    std::chrono::milliseconds provider_time_limit = providers::kProviderRequestTimeLimit);

}  // namespace ravel::changelog

namespace ravel::json {
template <>
struct RecordSpec<changelog::SessionDigest> {
    static constexpr std::string_view name = "SessionDigest";
    static constexpr FieldSpec fields[] = {
        required<&changelog::SessionDigest::session_id>("sessionId"),
        required<&changelog::SessionDigest::digest>("digest"),
        required<&changelog::SessionDigest::updated_at>("updatedAt"),
        required<&changelog::SessionDigest::last_turn_index>("lastTurnIndex"),
    };
};
}  // namespace ravel::json
