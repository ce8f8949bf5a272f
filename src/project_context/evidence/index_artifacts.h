// The syntax and semantic evidence providers: symbols a project's existing
// ctags tags file or LSIF index attaches to its files (a SCIP index is only
// recorded as present). They never run an indexer and never read an
// artifact whose real location is outside the workspace: files are read only
// through fingerprint::open_contained (a non-blocking open, the real path of
// the descriptor checked against the workspace). An LSIF dump's "file:" URIs
// are read with libcurl's URL parser.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"
#include "project_context/evidence/provider.h"

namespace ravel::project_context::evidence::index_artifacts {

/// Symbols per path of a tags file, and whether a bound cut the reading.
struct ParsedTags {
    std::map<std::string, std::vector<std::string>> symbols_by_path;
    bool bounded = false;
};

/// The first tags file of "tags", "TAGS", ".tags", ".cache/tags".
std::optional<std::filesystem::path> find_ctags(std::filesystem::path const& folder);
/// A tags file or an LSIF/SCIP index of the folder, by the fixed names and
/// then the folder's own ".lsif"/".scip" files.
std::optional<std::filesystem::path> find_artifact(std::filesystem::path const& folder);
/// 20,000 lines at most, 64 symbols per path.
ParsedTags parse_ctags(std::string_view text);
/// One structure claim per tagged file of the request.
ProviderResult collect_syntax(EvidenceRequest const& request, IsCancelled const& cancelled);

/// An index artifact opened inside the workspace.
struct OpenedArtifact {
    std::filesystem::path path;  ///< the candidate path, not its real path
    UniqueFd file;
};

/// What an LSIF dump attaches to the project's documents.
struct LsifSummary {
    std::vector<std::string> documents;
    std::uint64_t range_count = 0;
    std::uint64_t moniker_count = 0;
    std::map<std::string, std::vector<std::string>> symbols_by_document;
    bool truncated = false;
};

/// The index artifact of a workspace, opened; none when none is contained.
std::optional<OpenedArtifact> find_opened_artifact(std::filesystem::path const& root);
/// Opens a candidate and keeps it only when its real path is inside root.
std::optional<OpenedArtifact> open_contained_artifact(std::filesystem::path const& canonical_root,
                                                      std::filesystem::path candidate);
LsifSummary parse_lsif(std::string_view text, std::filesystem::path const& root);
/// The project-relative path of a document uri; none outside the project.
std::optional<std::string> document_path(std::string_view uri, std::filesystem::path const& root);
/// A path made relative to root when it stays inside it (links resolved).
std::optional<std::string> normalize_document_path(std::filesystem::path const& root, std::filesystem::path const& path);
/// The last meaningful segment of a moniker identifier ("pkg/mod:Type#method" gives "method").
std::string short_symbol(std::string_view identifier);
/// Symbols per document of an LSIF index; a SCIP index's presence.
ProviderResult collect_semantic(EvidenceRequest const& request, IsCancelled const& cancelled);

/// The "syntax" provider.
class SyntaxProvider final : public FileEvidenceProvider {
public:
    explicit SyntaxProvider(bool registry_available = false) : registry_available_(registry_available) {}
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "syntax"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Syntax; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }

private:
    bool registry_available_;
};

/// The "semantic" provider.
class SemanticProvider final : public FileEvidenceProvider {
public:
    explicit SemanticProvider(bool index_available = false) : index_available_(index_available) {}
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "semantic"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Semantic; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }

private:
    bool index_available_;
};

}  // namespace ravel::project_context::evidence::index_artifacts
