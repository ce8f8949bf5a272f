/*
 * Checks a saved note's path by its text alone, then reads the note out of one exact commit
 * through git, not from the files in the checkout. The read is a chain in which each step relies
 * on the one before it: work tree, commit id, path rule, type of the commit, type of the path in
 * it, size, and last the bytes. The first step that fails ends the chain with a GitOpError, so a
 * caller gets the whole text or a refusal.
 */
#include "handover/handover_artifact.h"

#include <charconv>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "handover/checkout_readers.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

constexpr std::string_view kFolder = ".ravelthorn/handovers/";

// The file list stays empty unless a path is passed, so refusals about the form of the path or
// about the commit name no file.
std::unexpected<GitOpError> artifact_refusal(GitErrorKind kind, std::string message, std::string raw,
                                   std::string_view file = {}) {
    GitOpError e{kind, std::move(message), std::move(raw), {}};
    if (!file.empty()) e.files.emplace_back(file);
    return std::unexpected(std::move(e));
}

// The slash is not in this set, which keeps an accepted note directly in the folder: "a/b.md"
// after the prefix is refused. Spaces, colons, control characters and non-ASCII bytes fail too.
bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// A size as "cat-file -s" prints it: digits, at most one leading '+'.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    // from_chars takes no plus sign. One is dropped here and a second is caught by the digit test,
    // so "+12" gives 12 and "++12" gives nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    // Only digits are left, so the failure to expect is a number past 64 bits, such as
    // 18446744073709551616.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Looks at the text only and touches no disk, so an accepted path may still name nothing.
std::expected<std::string, GitOpError> validate_handover_artifact_relative_path(std::string_view path) {
    auto const raw = fmt::format("refused artifact path {}", debug_quote(path));
    if (!path.starts_with(kFolder))
        return artifact_refusal(GitErrorKind::InvalidName, "The recovery artifact must be inside the repository handover folder.",
                      raw);
    auto const name = path.substr(kFolder.size());
    // The name's limit is the one reached first: the folder prefix has 22 bytes, so a path with a
    // 255-byte name has 277.
    bool const ok = path.size() <= 512 && name.size() >= 3 && name.size() <= 255 && name.ends_with(".md") &&
                    std::ranges::all_of(name, name_character) && trim(path) == path;
    if (!ok)
        return artifact_refusal(GitErrorKind::InvalidName, "The recovery artifact path is not a valid handover Markdown file.",
                      raw);
    return std::string(path);
}

namespace {

std::expected<std::string, GitOpError> read_artifact(std::filesystem::path const& project_path,
                                                     std::string_view commit_sha, std::string_view relative_path) {
    // A repository git refuses answers with git's own words and remedy.
    if (auto const check = git::check_work_tree(project_path); !check.readable()) return git::not_a_work_tree(check);
    auto const commit = TRY(git::require_full_commit_id("handover artifact commit", commit_sha));
    auto const path = TRY(validate_handover_artifact_relative_path(relative_path));

    // A failed run and a refusal by git are told apart: the first is an error, the second a
    // non-zero code with git's words in err. An id that exists but names a tag, tree or blob is
    // refused as well.
    auto commit_type = read_object_type(project_path, commit);
    if (!commit_type) return git::refuse_unanswered(commit_type.error());
    if (commit_type->code != 0 || commit_type->text() != "commit")
        return artifact_refusal(GitErrorKind::InvalidName,
                                "The saved handover commit is no longer available as an exact Git commit.",
                                commit_type->code == 0 ? fmt::format("expected commit {}, found object type {}", commit,
                                                                     debug_quote(commit_type->text()))
                                                       : std::string(trim(commit_type->err)));
    // With "commit:path" git looks the path up in that commit's tree, so later edits or commits
    // don't change what is read.
    auto const spec = fmt::format("{}:{}", commit, path);
    auto blob_type = read_object_type(project_path, spec);
    if (!blob_type) return git::refuse_unanswered(blob_type.error());
    // A folder saved under a name ending in ".md" answers "tree" and is refused here.
    if (blob_type->code != 0 || blob_type->text() != "blob")
        return artifact_refusal(GitErrorKind::InvalidName,
                                "The saved handover path does not identify a Git blob in that commit.",
                                blob_type->code == 0
                                    ? fmt::format("expected blob, found object type {}", debug_quote(blob_type->text()))
                                    : std::string(trim(blob_type->err)),
                                path);
    // The size is asked for before the content, so an oversized note is refused without being
    // loaded.
    auto size_text = git::read_git_text(project_path, {"cat-file", "-s", spec});
    if (!size_text) return git::refuse_unanswered(size_text.error());
    auto const size = parse_size(*size_text);
    if (!size)
        return artifact_refusal(GitErrorKind::Unknown, "Git could not report the saved handover size.", *size_text);
    // A note of exactly 8388608 bytes still passes.
    if (*size > kMaxHandoverArtifactBytes)
        return artifact_refusal(GitErrorKind::InvalidName, "The saved handover is too large to restore safely.",
                      fmt::format("artifact is {} bytes; maximum is {}", *size, kMaxHandoverArtifactBytes), path);
    // Held up to the size git named: more is no whole answer either.
    auto content = git::read_git_output(project_path, {"cat-file", "blob", spec},
                                        {.bound = static_cast<std::size_t>(*size)});
    if (!content) return git::refuse_unanswered(content.error());
    if (content->size() != *size)
        return artifact_refusal(GitErrorKind::Unknown, "Git returned an incomplete saved handover.",
                      fmt::format("expected {} bytes, received {}", *size, content->size()));
    if (!is_valid_utf8(*content))
        return artifact_refusal(GitErrorKind::InvalidName, "The saved handover is not valid UTF-8 Markdown.",
                      "the artifact holds a byte sequence that is not UTF-8");
    // The bytes go out as git gave them, with line endings and a final newline kept.
    return std::move(*content);
}

}  // namespace

std::expected<std::string, GitOpError> read_handover_artifact(std::filesystem::path const& project_path,
                                                              std::string_view commit_sha,
                                                              std::string_view relative_path) {
    return told_as_view(read_artifact(project_path, commit_sha, relative_path));
}

}  // namespace ravel::handover
