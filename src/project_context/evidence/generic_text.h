// Text functions of the generic provider: the shared helpers (words, file
// extensions, bounded texts and lists, policy file names), the six patterns
// and the extractors of declared commands and policy rules. All are pure;
// nothing they find is ever run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"

namespace ravel {
class Regex;
}

namespace ravel::project_context::evidence::generic {

/// One command a file declares.
struct Declared {
    std::string path;
    std::string name;
    std::string command;
    std::optional<std::uint32_t> line;  ///< 1-based
    std::string_view kind;              ///< "package.json script", "make target", ...
    ClaimStatus status = ClaimStatus::Verified;

    bool operator==(Declared const&) const = default;
};

/// The text after the last "/" (the whole path without one).
std::string_view file_name_of(std::string_view path);
/// Whether the file name is a policy file ("AGENTS.md", "CLAUDE.md", ...).
bool is_policy_file(std::string_view path);
/// " word word " : lower-cased Unicode words (letters, digits, "-", "'")
/// between single blanks; " " for a text without words.
std::string normalize_words(std::string_view text);
/// The text after the file name's last "."; none without one, for a
/// leading dot (".env") or a trailing one ("archive.").
std::optional<std::string_view> extension_of(std::string_view path);
/// The first max characters and "..." when the text is longer.
std::string bound_chars(std::string_view text, std::size_t max);
/// The items joined with ", "; beyond max, the first max and "... (+N more)".
std::string join_bounded(std::vector<std::string> const& items, std::size_t max);
/// The lines of a text: split at line feeds, a carriage return before one
/// dropped, no empty line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text);

/// Path-like tokens: segments joined by at least one "/".
Regex const& reference_token_regex();
Regex const& makefile_target_regex();
Regex const& toml_name_regex();
Regex const& workflow_run_regex();
Regex const& bullet_regex();
Regex const& backtick_span_regex();

/// The scripts of a package.json in file order.
std::vector<Declared> package_json_scripts(std::string_view path, std::string_view text);
/// The targets of a Makefile ("make {}").
std::vector<Declared> makefile_targets(std::string_view path, std::string_view text);
/// The package and binary names of a Cargo manifest (provisional).
std::vector<Declared> cargo_targets(std::string_view path, std::string_view text);
/// The "run:" steps of a CI workflow, block scalars line by line.
std::vector<Declared> workflow_commands(std::string_view path, std::string_view text);
/// Known commands quoted in backticks in a policy file, each once.
std::vector<Declared> policy_commands(std::string_view path, std::string_view text);

/// The item text of a bullet or numbered line; none for any other line.
std::optional<std::string> bullet_text(std::string_view line);
/// Whether a text reads as a rule: an imperative phrase or leading verb.
bool is_imperative(std::string_view text);

}  // namespace ravel::project_context::evidence::generic
