// What a shell command that asks for approval would write, read off the
// command without running it: a small shell grammar, a short list of
// programs whose written files follow from their arguments, and the
// resolution of those files against the command's working directory. The
// executable's own side effects can never be proven, so a command is never
// declared safe: it is "unknown" (with the number of write paths found, or
// the construct that could not be inspected) or "malformed".
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::agents::codex {

struct ApprovalRequest;

/// The outcome for one "Bash" request: its label ("unknown" or "malformed"),
/// the reason, and paths (always empty).
struct ShellWriteAssessment {
    std::vector<std::string> paths;
    std::string reason;
    std::string classification;
};

/// Why the write set of a command cannot be read off it: a construct that
/// cannot be inspected (unprovable) or a broken command (malformed).
struct ShellRefusal {
    enum class Kind { Unprovable, Malformed };
    Kind kind = Kind::Unprovable;
    std::string message;

    bool operator==(ShellRefusal const&) const = default;
};

template <class T>
using ShellResult = std::expected<T, ShellRefusal>;

/// One token of a parsed command line: a word, a command separator, or an
/// output redirection.
struct ShellToken {
    enum class Type { Word, Separator, Redirect };
    Type type = Type::Word;
    std::string text;  ///< the word's text; empty for the other types

    bool operator==(ShellToken const&) const = default;
};

/// The tokens of a shell command line, or the first construct refused.
ShellResult<std::vector<ShellToken>> tokenize_shell_command(std::string_view command);

/// The files one command (program first) would write, before resolution.
ShellResult<std::vector<std::string>> write_paths_for_command(std::vector<std::string> const& words);

/// The program word as a bare, lower-case name without ".exe".
ShellResult<std::string> normalized_program(std::string_view word);

/// The positional arguments among args, every option being one of the
/// accepted short letters or long names; options never take a value from
/// the next word.
ShellResult<std::vector<std::string>> positional_args(std::span<std::string const> args, std::string_view short_letters,
                                                      std::span<std::string_view const> long_options);

/// The targets as absolute paths (relative ones joined to cwd); the null
/// device and descriptor duplications are skipped.
ShellResult<std::vector<std::string>> resolve_write_paths(std::vector<std::string> const& targets,
                                                          std::optional<std::string> const& cwd);

/// An absolute path here or on Windows ("/x", "\\\\host", "C:...").
bool looks_absolute(std::string_view text);

/// The assessment of a "Bash" request's command ("commandArgv" or "command",
/// with "cwd"); none for any other tool.
std::optional<ShellWriteAssessment> approval_shell_write_assessment(ApprovalRequest const& request);

}  // namespace ravel::agents::codex
