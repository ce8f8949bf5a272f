// The rule book of supervised integration receipts: the validity of one
// receipt, the legality of a change from the stored revision to the next with
// the backend proofs it needs, and the small checks they are built from.
#pragma once

#include <map>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time_format.h"
#include "storage/merge_integration_ledger.h"

namespace ravel::sqlite {
class Connection;
}

namespace ravel::storage::merge_integration {

/// What the backend proved about the exact source ref.
enum class SourceRefProof { NotProven, ProvenAbsent, ProvenPresent };

/// The facts the backend proved freshly for one receipt write; the default
/// value carries no proof.
struct MergeIntegrationTransitionProof {
    bool recovery_verified = false;
    bool integration_proven = false;
    bool cleanup_proven = false;
    bool dispatch_reconciled = false;
    bool retained_source_proven = false;
    SourceRefProof source_ref_exists = SourceRefProof::NotProven;
};

/// "Invalid merge integration run: {detail}" as a storage error.
AppError invalid(std::string_view detail);

Result<void> validate_required(std::string_view label, std::string_view value, std::size_t max_bytes);
Result<void> validate_enum(std::string_view label, std::string_view value, std::vector<std::string_view> const& allowed);
Result<void> validate_git_oid(std::string_view label, std::optional<std::string> const& value);
Result<void> validate_file_list(std::string_view label, std::vector<std::string> const& files);
/// An RFC 3339 time with any offset, as an instant (any year the form writes).
Result<Rfc3339Instant> parse_timestamp(std::string_view label, std::string_view value);
/// The current UTC time with three fractional digits and "Z".
std::string now_ledger_timestamp();
/// "completed", "cancelled" or, for every other receipt status, "active".
std::string_view ledger_status(std::string_view status);

Result<void> validate_run(MergeIntegrationRun const& run);
Result<void> validate_transition(MergeIntegrationRun const& previous, MergeIntegrationRun const& next,
                                 MergeIntegrationTransitionProof const& proof);
/// Queued in preflight with nothing proven, recorded or counted yet.
bool is_initial_merge_integration_run(MergeIntegrationRun const& run);
/// Id, paths, branches, intent, created_at and session base tree are equal.
bool immutable_identity_matches(MergeIntegrationRun const& stored, MergeIntegrationRun const& next);
/// Every field of the two receipts is equal.
bool same_receipt(MergeIntegrationRun const& a, MergeIntegrationRun const& b);

/// The canonical key of an existing directory (touches the file system: call
/// it before taking the database lock).
Result<std::string> canonical_directory_key(std::string_view path, std::string_view label);
/// Canonical keys of paths resolved before the database lock was taken; a
/// path that did not resolve has none.
using ResolvedKeys = std::map<std::string, std::optional<std::string>, std::less<>>;

/// The canonical keys of a session's project and worktree paths, read under a
/// short lock and resolved after it; none for a session without a row.
Result<ResolvedKeys> resolve_session_keys(Database& db, std::string_view session_id);

/// The session owns exactly the receipt's canonical project, worktree, source
/// branch and base tree. Runs on the caller's locked connection; the
/// session's paths are looked up in keys (resolved before the lock), and only
/// a path missing from keys is resolved here.
Result<void> validate_durable_session_identity(sqlite::Connection& conn, std::string_view session_id,
                                               std::string_view project_key, std::string_view worktree_key,
                                               std::string_view source_branch,
                                               std::optional<std::string> const& session_base_tree_sha,
                                               ResolvedKeys const& keys = {});

}  // namespace ravel::storage::merge_integration
