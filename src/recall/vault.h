// The recall vault of a project as its readers see it: the ".recall" folder
// with Markdown notes (YAML front matter, a "# " title, a body) in "notes".
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::recall {

/// What a note records.
enum class NoteType { Landmine, Pattern, Decision, DbTable, ProviderHandbook, Module };
/// Whether a note is still in force.
enum class NoteStatus { Active, Superseded, Archived };
/// How far a note is trusted.
enum class NoteTrust { High, Medium, Low, Inferred, Seeded };

/// "landmine", "pattern", "decision", "db-table", "provider-handbook", "module".
std::string_view note_type_name(NoteType type);
/// "high", "medium", "low", "inferred", "seeded".
std::string_view note_trust_name(NoteTrust trust);

/// One parsed note.
struct Note {
    std::string id;
    std::string title;  ///< the leading "# " heading after the front matter; empty without one
    std::string body;   ///< the Markdown after the title
    NoteType type = NoteType::Pattern;
    NoteStatus status = NoteStatus::Active;
    NoteTrust trust = NoteTrust::Medium;
    std::optional<std::string> severity;
    std::chrono::year_month_day last_verified{};
    std::vector<std::string> source_paths;
    std::vector<std::string> source_commits;
    std::vector<std::string> prior_occurrences;

    /// SHA-256 of the body as 64 lower-case hex digits.
    std::string body_hash() const;
};

/// One project's vault folder.
class Vault {
public:
    /// The vault at a folder, created with its parents when missing; fails
    /// with "{} exists but is not a directory" or the creation error.
    static std::expected<Vault, std::string> open_or_create(std::filesystem::path const& folder);
    /// The ".md" files under "notes" (links not followed), ascending.
    std::expected<std::vector<std::filesystem::path>, std::string> list_notes() const;
    /// The parsed note; a read or parse failure names the note's path.
    std::expected<Note, std::string> read_note(std::filesystem::path const& path) const;
    /// A note from its text.
    static std::expected<Note, std::string> parse_note(std::string_view text);

    std::filesystem::path const& folder() const { return folder_; }

private:
    explicit Vault(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

}  // namespace ravel::recall
