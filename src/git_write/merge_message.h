// The message git merge writes for a merge commit when it runs without an
// editor, and the settings of the repository that decide how the merge is
// made, read as git reads them: fmt-merge-msg's text for the merged branch
// (or the caller's message, with the log merge.log asks for) without the
// credit lines git merge adds only for an editor, less its last line feed,
// then cleaned up as commit.cleanup says.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::git_write {

/// How a message is cleaned up before it is committed (git's cleanup modes
/// without an editor).
enum class MessageCleanup {
    None,   ///< commit.cleanup=verbatim: as written
    Space,  ///< the default, "whitespace" and "scissors": white space cleaned up
    All,    ///< "strip": white space and comment lines
};

/// What the repository's configuration says about a merge into one branch.
struct MergeSettings {
    bool sign = false;                               ///< commit.gpgsign
    MessageCleanup cleanup = MessageCleanup::Space;  ///< commit.cleanup
    char comment_char = '#';                         ///< core.commentChar ("auto": '#', as git merge takes it)
    bool auto_maintenance = true;                    ///< maintenance.auto: git merge runs "maintenance run --auto"
};

/// The settings from one listing of the configuration git merge would read
/// (every scope, includes followed); the error says why the merge must be
/// git merge's own in the checkout: a signature check of the merged commit
/// (merge.verifySignatures), options of the branch's own
/// (branch.<name>.mergeOptions), another strategy (pull.twohead), a log
/// written in another encoding than UTF-8 (i18n.logOutputEncoding,
/// i18n.commitEncoding), a value git would refuse (a boolean it cannot read,
/// an unknown commit.cleanup, a core.commentChar of more than one
/// character), or a listing git could not give.
std::expected<MergeSettings, std::string> read_merge_settings(std::filesystem::path const& checkout,
                                                              std::string const& branch);

/// What the message is made from.
struct MergeMessageSpec {
    std::string source;      ///< the merged branch's short name (git merge is given refs/heads/<source>)
    std::string source_sha;  ///< its commit
    std::string branch;      ///< the destination branch's short name
    std::string message;     ///< the caller's message, trimmed; empty: git's own title
};

/// The commit message git merge writes for the merge, byte for byte; none
/// where git's text is not of the form expected (the merge is then git
/// merge's own) or the cleaned message is empty (git merge stops there).
std::optional<std::string> git_merge_message(std::filesystem::path const& checkout, MergeMessageSpec const& spec,
                                             MergeSettings const& settings);

/// git's clean-up of a message (stripspace): trailing white space of each
/// line removed, runs of blank lines made one, leading and trailing blank
/// lines removed, every line ended by a line feed; with comments, the lines
/// that begin with comment_char dropped too.
std::string stripspace(std::string_view text, std::optional<char> comments);

/// The reflog action git merge names the merge of source by:
/// GIT_REFLOG_ACTION where the application's environment sets it, else
/// "merge refs/heads/<source>".
std::string merge_reflog_action(std::string const& source);

}  // namespace ravel::git_write
