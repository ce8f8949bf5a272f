// A recall note: one Markdown file with YAML front matter, a "# " title line
// and a free body. The parser is lenient (every problem is a warning and a
// fallback value); the writer is our own line format.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/calendar.h"

namespace ravel::recall {

/// What a note records; "module" is the fallback.
enum class NoteType { Landmine, Pattern, Decision, DbTable, ProviderHandbook, Module };
/// Whether a note is still in force; "active" is the fallback.
enum class Status { Active, Superseded, Archived };
/// How far a note is trusted; "low" is the fallback.
enum class Trust { High, Medium, Low, Inferred, Seeded };

/// "landmine", "pattern", "decision", "db-table", "provider-handbook", "module".
std::string_view note_type_name(NoteType type);
std::optional<NoteType> note_type_from_name(std::string_view name);
/// "active", "superseded", "archived".
std::string_view status_name(Status status);
std::optional<Status> status_from_name(std::string_view name);
/// "high", "medium", "low", "inferred", "seeded".
std::string_view trust_name(Trust trust);
/// The level of a trust text: its part before the first colon, trimmed,
/// compared exactly with the five names.
std::optional<Trust> parse_trust(std::string_view text);

/// An earlier occurrence of the problem a note describes.
struct PriorOccurrence {
    std::string commit;
    Date date;
    std::string location;
    bool operator==(PriorOccurrence const&) const = default;
};

/// One note as read from or written to its file.
struct Note {
    std::string id;  ///< also the file name without ".md"
    NoteType note_type = NoteType::Module;
    std::optional<std::string> project;
    Status status = Status::Active;
    Trust trust = Trust::Low;
    /// The whole trust text when it carries a qualifier ("seeded:adr"); it is
    /// written back instead of the bare level. Empty otherwise.
    std::string trust_label;
    std::optional<std::string> severity;
    Date discovered{};
    Date last_verified{};
    std::vector<std::string> source_paths;
    std::vector<std::string> source_commits;
    std::vector<PriorOccurrence> prior_occurrences;
    std::vector<std::string> links;  ///< front-matter links (not the body's wikilinks)
    std::vector<std::string> tags;
    std::string title;  ///< the first "# " heading; empty without one
    std::string body;   ///< the Markdown after the title line
    std::optional<std::filesystem::path> path;  ///< the file it was read from

    /// SHA-256 of the body as 64 lower-case hex digits.
    std::string body_hash() const;
    /// The trust as written: the label when there is one, else the level.
    std::string trust_text() const;
    bool operator==(Note const&) const = default;
};

/// A parsed note with the warnings of its fallbacks.
struct ParseOutcome {
    Note note;
    std::vector<std::string> warnings;  ///< in the order they arose
    bool partial = false;               ///< true exactly when there are warnings
};

/// Whether the parse found no front matter or could not read it (every key
/// then took its fallback).
bool front_matter_unreadable(ParseOutcome const& outcome);

/// Reads note text; never fails. fallback_id is used when the front matter
/// has no usable id.
ParseOutcome parse_note(std::string_view text, std::string_view fallback_id);
/// The file text of a note.
std::string serialize_note(Note const& note);
/// Whether a list item must be written in the quoted form.
bool needs_quoting(std::string_view text);
/// Appends "key: []" or a block list of the items to out.
void render_string_list(std::string& out, std::string_view key, std::vector<std::string> const& items);

}  // namespace ravel::recall
