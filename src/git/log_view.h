// The recent-commits view and the commit record shared by the commit lists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_read.h"
#include "json/record.h"

namespace ravel::git {

/// One commit: id, subject, author name and committer date (strict ISO 8601).
struct GitCommit {
    std::string hash;
    std::string message;
    std::string author;
    std::string timestamp;
};

/// The newest commits of HEAD, at most max_commits clamped to 1..50; none
/// where git says there is no repository or no commit yet. The refusal of a
/// repository whose reads are refused, or an error naming a run that gave no
/// answer (never an empty log).
std::expected<std::vector<GitCommit>, std::string> get_git_log(std::filesystem::path const& project,
                                                                std::uint32_t max_commits);

/// The commits a "log" of args lists (its lines parse_commit_lines reads):
/// none where git exits with one of answers or where the folder is not
/// there; the refusal (git's words, or the read guard's reason) where the
/// repository's reads are refused (answers naming words, so that git speaks
/// English); an error naming the run where git gave no answer.
std::expected<std::vector<GitCommit>, std::string> read_commit_lines(std::filesystem::path const& project,
                                                                      std::vector<std::string> const& args,
                                                                      std::vector<GitExitAnswer> answers);

/// Commit records of "%h|%H %x00 %s %x00 %an %x00 %cI" lines; lines without
/// four fields are skipped.
std::vector<GitCommit> parse_commit_lines(std::string_view text);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::GitCommit> {
    static constexpr std::string_view name = "GitCommit";
    static constexpr FieldSpec fields[] = {
        required<&git::GitCommit::hash>("hash"),
        required<&git::GitCommit::message>("message"),
        required<&git::GitCommit::author>("author"),
        required<&git::GitCommit::timestamp>("timestamp"),
    };
};
}  // namespace ravel::json
