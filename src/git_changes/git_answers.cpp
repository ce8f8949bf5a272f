/*
 * Turns a git read that gave no answer into the error the panel shows, and wraps the small lookups
 * in which "there is none" is a value and not a failure. The lookups return three outcomes: a
 * text, an empty optional, or the no-answer as the unexpected side. Callers hand that last one to
 * unanswered, unanswered_in or unread_after_write, depending on whether the repository itself may
 * be refused and whether a write came first.
 */
#include "git_changes/git_answers.h"

#include <fmt/format.h>

#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/repository_check.h"

namespace ravel::git_changes {

git::GitOpError unanswered(git::GitNoAnswer const& none, std::string_view message) {
    if (message.empty()) return git_error(git::GitErrorKind::Unknown, none.message(), none.words);
    return git_error(git::GitErrorKind::Unknown, std::string(message), none.message());
}

git::GitOpError unanswered_in(Path const& repo, git::GitNoAnswer const& none, std::string_view message) {
    // The no-answer may already hold the guard's reason, so this is asked before another git run
    // is spent on the check.
    if (auto why = none.guard_refusal()) return git::refused_repository_error(*why);
    // The read may have spoken the user's language: the check speaks git's
    // English, in which a refusal is told.
    if (none.cause == git::GitNoAnswer::Cause::Exit)
        if (auto why = git::check_work_tree(repo).refused) return git::refused_repository_error(*why);
    // Reached too when git exited with an error but the check found no refusal, so the first run's
    // failure is what gets told.
    return unanswered(none, message);
}

git::GitOpError unread_after_write(std::string_view done, git::GitNoAnswer const& none) {
    return git_error(git::GitErrorKind::Unknown,
                     fmt::format("{} The repository could not be read afterwards: {}", done, none.message()),
                     none.message());
}

git::GitRead<std::optional<std::string>> read_lookup(Path const& repo, std::vector<std::string> const& args,
                                                     std::vector<git::GitExitAnswer> absent,
                                                     git::GitReadOptions options) {
    // options is this call's own copy, so the added answers do not leak into the caller's. Answers
    // the caller had already set stay accepted, and a nonzero one of those also reads as none.
    options.answers.insert(options.answers.end(), absent.begin(), absent.end());
    auto reply = git::read_git(repo, args, options);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->code != 0) return std::optional<std::string>();
    return std::optional<std::string>(reply->text());
}

std::vector<git::GitExitAnswer> const& no_upstream_answers() {
    // Built once, on first use, and kept for the life of the program, so the returned reference
    // stays valid.
    static std::vector<git::GitExitAnswer> const answers = [] {
        // A quiet lookup of an upstream whose tracking branch is not there
        // finds nothing; every other way git names none.
        std::vector<git::GitExitAnswer> all = {git::kQuietAbsence};
        all.insert(all.end(), std::begin(git::kNoUpstream), std::end(git::kNoUpstream));
        return all;
    }();
    return answers;
}

git::GitRead<std::optional<std::string>> read_head(Path const& repo) { return git::read_head_commit(repo); }

git::GitRead<std::optional<std::string>> read_head_ref(Path const& repo) {
    // A detached HEAD: status 1, no words.
    auto ref = git::read_git_lookup(repo, {"symbolic-ref", "-q", "HEAD"}, git::kQuietAbsence);
    // The three tests peel the read, the optional and the text in turn; an empty name becomes
    // none, so callers need not test for an empty ref.
    if (ref && *ref && (*ref)->empty()) return std::optional<std::string>();
    return ref;
}

git::GitRead<std::optional<std::string>> read_commit_of(Path const& repo, std::string const& revision) {
    return git::read_object_id(repo, revision, "commit");
}

}  // namespace ravel::git_changes
