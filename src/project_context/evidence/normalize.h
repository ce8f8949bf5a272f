// Normalisation of evidence: the one project-relative path form, bounded
// claim texts and lists, the authority of a source kind, and neutralisation
// of instruction-like lines in untrusted text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"

namespace ravel::project_context::evidence {

/// Prefix of every neutralised line of untrusted text.
inline constexpr std::string_view kNeutralizedMarker = "[neutralized-untrusted-instruction]";
/// Claim texts and node labels hold at most this many characters.
inline constexpr std::size_t kMaxClaimChars = 600;
/// Scope paths and symbols hold at most this many entries each.
inline constexpr std::size_t kMaxScopeEntries = 32;

/// Trims, turns "\" into "/", drops empty and "." segments; nothing for a
/// ".." segment, no segment at all or a drive prefix ("C:/x"). A leading
/// "/" is dropped: callers taking paths from outside refuse absolute paths
/// first (see relative_only).
std::optional<std::string> normalize_rel(std::string_view path);
/// normalize_rel of a path that is not absolute ("/x", "\x"); nothing for
/// an absolute one, so it never names a workspace file of the same tail.
std::optional<std::string> relative_only(std::string_view path);
/// normalize_rel of each entry, unusable and repeated ones dropped, at most 32.
std::vector<std::string> normalize_list(std::vector<std::string> const& paths);
/// The relative text of a path under root; nothing outside it or with "..".
std::optional<std::string> normalize_path(std::filesystem::path const& root, std::filesystem::path const& path);

/// Secrets masked, whitespace collapsed to single blanks, at most 600
/// characters (599 and an ellipsis when longer).
std::string normalize_claim_text(std::string_view text);
/// Redacts the URI, normalises the path, orders the line range.
void normalize_evidence_ref(EvidenceRef& ref);
/// Normalises text, confidence, scope lists and evidence references.
void normalize_claim(Claim& claim);
/// Normalises the claim, the nodes and the edges of a candidate.
void normalize_candidate(EvidenceCandidate& candidate);
/// Every candidate normalised; those left with a blank claim text dropped.
std::vector<EvidenceCandidate> normalize_candidates(std::vector<EvidenceCandidate> candidates);

/// The authority of a source-kind word ("git", "docs", ...).
Authority authority_for(std::string_view source_kind);

/// Escapes "&", "<", ">" and drops control characters but tab and line feed.
std::string escape_untrusted(std::string_view text);
/// Whether one line reads as an instruction to an agent or a control tag.
bool looks_like_embedded_instruction(std::string_view line);
/// The text with every instruction-like line marked and escaped; the line
/// count stays, and applying it twice changes nothing more.
std::string strip_embedded_instructions(std::string_view text);

}  // namespace ravel::project_context::evidence
