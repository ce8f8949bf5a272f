/*
 * Turns a repository state into a version value and a piece of evidence into a token.
 * from_repository_state refuses states that contradict themselves and passes the rest to git or
 * workspace, which fill the fields without such checks. durable_evidence_token is separate and
 * shares no state with them.
 */
#include "project_context/verification_version.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "project_context/identity.h"

namespace ravel::project_context {

namespace {

constexpr std::string_view kEvidenceTokenPrefix = "pc-result-sha256:";
constexpr std::string_view kEvidenceTokenDomain = "ravelthorn.project-context.verification-result.v1";

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

VerificationVersion VerificationVersion::git(std::string_view head_commit, std::optional<std::string> branch,
                                             bool detached, std::uint64_t dirty_generation,
                                             std::uint64_t workspace_generation) {
    VerificationVersion v;
    v.kind = Kind::Git;
    v.head_commit = std::string(trim(head_commit));
    if (branch) v.branch = std::string(trim(*branch));
    v.detached = detached;
    // Larger counts collapse to the signed maximum, so two different generations above it compare
    // equal.
    v.dirty_generation =
        std::min<std::uint64_t>(dirty_generation, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    v.workspace_generation = workspace_generation;
    return v;
}

VerificationVersion VerificationVersion::workspace(std::uint64_t workspace_generation) {
    VerificationVersion v;
    v.kind = Kind::Workspace;
    v.workspace_generation = workspace_generation;
    return v;
}

std::optional<VerificationVersion> VerificationVersion::from_repository_state(
    bool is_git, std::optional<std::string> const& branch, bool detached, std::optional<std::string> const& head,
    std::int64_t dirty_generation, std::uint64_t workspace_generation, bool incomplete) {
    if (workspace_generation == 0 || incomplete) return std::nullopt;
    if (is_git) {
        // Refusing negatives here keeps the later cast to unsigned from turning -1 into a huge
        // generation.
        if (dirty_generation < 0) return std::nullopt;
        std::string_view const head_text = head ? trim(*head) : std::string_view{};
        if (head_text.empty()) return std::nullopt;
        std::optional<std::string> attached;
        if (branch && !trim(*branch).empty()) attached = std::string(trim(*branch));
        // Equal values mean a contradiction: branch "main" with detached true, or no branch with
        // detached false. A blank branch counts as none.
        if (attached.has_value() == detached) return std::nullopt;
        return git(head_text, attached, detached, static_cast<std::uint64_t>(dirty_generation), workspace_generation);
    }
    if (branch || head || detached) return std::nullopt;
    return workspace(workspace_generation);
}

std::string_view VerificationVersion::kind_text() const { return kind == Kind::Git ? "git" : "workspace"; }

std::optional<std::string> durable_evidence_token(std::string_view session_id, std::string_view evidence) {
    std::string_view const session = trim(session_id);
    std::string_view const text = trim(evidence);
    if (text.empty() || session.empty() || utf8_char_count(text) > 200) return std::nullopt;
    // An existing token is 17 prefix characters plus 64 hex digits, 81 in all. Returning it as it
    // stands keeps a second call from hashing a token again; the session id plays no part then.
    if (text.size() == kEvidenceTokenPrefix.size() + 64 && text.starts_with(kEvidenceTokenPrefix) &&
        is_hex(text.substr(kEvidenceTokenPrefix.size())))
        return std::string(text);
    // Hashing the session id too ties the token to its session, and the trimmed text makes
    // surrounding blanks irrelevant.
    return std::string(kEvidenceTokenPrefix) +
           identity::sha256_hex({std::string(kEvidenceTokenDomain), std::string(session), std::string(text)});
}

}  // namespace ravel::project_context
