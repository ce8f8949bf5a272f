#include "git_write/merge_commit.h"

#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"

namespace ravel::git_write {

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// git with variables and standard input of its own, under the hooks'
// deadline: the repository's hooks, drivers and signing program may run.
git::GitResult<git::GitProcessOutput> run_with(std::filesystem::path const& checkout,
                                               std::vector<std::string> const& args, Env env = {},
                                               std::string input = {}) {
    git::PreparedCommand cmd{"git", args, checkout, std::move(env), std::move(input)};
    return git::command_output_with_timeout(cmd, git::kHookDeadline, args);
}

// Why a run failed, in git's words.
std::string failure_text(git::GitResult<git::GitProcessOutput> const& out) {
    auto const run = git::to_git_run(out);
    return run.stderr_text.empty() ? run.stdout_text : run.stderr_text;
}

bool config_true(std::filesystem::path const& checkout, std::string const& key) {
    auto const value = git::run_git(checkout, {"config", "--type=bool", "--get", key});
    return value == "true";
}

// A file of the system's temporary folder that goes when this is dropped.
struct TemporaryFile {
    std::filesystem::path path;
    explicit TemporaryFile(std::string_view name)
        : path(std::filesystem::temp_directory_path() / temporary_name_for(name)) {}
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;
    ~TemporaryFile() { ::unlink(path.c_str()); }
};

// The message `git merge refs/heads/<source>` writes for merging the source
// branch into branch: git's own "Merge branch 'refs/heads/…'" line (with
// " into …" as merge.suppressDest has it) or the caller's, each with the log
// merge.log asks for.
std::expected<std::string, std::string> merge_message(std::filesystem::path const& checkout,
                                                      MergeCommitSpec const& spec) {
    std::vector<std::string> args{"fmt-merge-msg", "--into-name", spec.branch};
    if (!spec.message.empty()) args.insert(args.end(), {"-m", spec.message});
    auto const fetched = fmt::format("{}\t\tbranch 'refs/heads/{}' of .\n", spec.source_sha, spec.source);
    auto out = run_with(checkout, args, {}, fetched);
    if (!out || !out->success())
        return std::unexpected(fmt::format("git could not write the merge message: {}", failure_text(out)));
    return out->stdout_bytes;
}

// The message as git merge keeps it without an editor: white space cleaned
// up, comments too where commit.cleanup is "strip", nothing for "verbatim".
std::expected<std::string, std::string> cleaned_message(std::filesystem::path const& checkout,
                                                        std::string const& text) {
    auto const mode = git::run_git(checkout, {"config", "--get", "commit.cleanup"}).value_or("");
    if (mode == "verbatim") return text;
    std::vector<std::string> args{"stripspace"};
    if (mode == "strip") args.push_back("--strip-comments");
    auto out = run_with(checkout, args, {}, text);
    if (!out || !out->success())
        return std::unexpected(fmt::format("git could not clean up the merge message: {}", failure_text(out)));
    return out->stdout_bytes;
}

// A hook of the repository, run by git as git merge runs it; why it refused.
std::expected<void, std::string> run_hook(std::filesystem::path const& checkout, std::string const& hook,
                                          std::vector<std::string> const& hook_args, Env const& env) {
    std::vector<std::string> args{"hook", "run", "--ignore-missing", hook};
    if (!hook_args.empty()) {
        args.push_back("--");
        args.insert(args.end(), hook_args.begin(), hook_args.end());
    }
    auto out = run_with(checkout, args, env);
    if (!out || !out->success())
        return std::unexpected(fmt::format("the {} hook refused the merge: {}", hook, failure_text(out)));
    return {};
}

}  // namespace

std::optional<std::string> clean_merge_tree(std::filesystem::path const& checkout, std::string const& branch,
                                            std::string const& target_sha, std::string const& source_sha) {
    // git merge checks the merged commit's signature, or takes options of the
    // branch's own, only when it merges in the checkout.
    if (config_true(checkout, "merge.verifySignatures")) return std::nullopt;
    if (git::run_git_full(checkout, {"config", "--get", "branch." + branch + ".mergeOptions"}).success)
        return std::nullopt;
    // The merge as git merge computes it, the repository's merge drivers
    // included; a conflict leaves the merge to the checkout.
    auto out = run_with(checkout, {"merge-tree", "--write-tree", "--no-messages", target_sha, source_sha});
    if (!out || !out->success()) return std::nullopt;
    auto const tree = handover::normalize_object_id(trim(out->stdout_bytes));
    if (tree.empty() || tree.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    auto const verified = git::run_git(checkout, {"rev-parse", "--verify", "--quiet", tree + "^{tree}"});
    if (verified != tree) return std::nullopt;
    return tree;
}

std::expected<std::string, std::string> make_merge_commit(std::filesystem::path const& checkout,
                                                          MergeCommitSpec const& spec) {
    // The hooks see the merge in a private index, as git merge's see it in
    // the checkout's own.
    git::PrivateIndexFile index("merge");
    if (auto read = git::run_git_full_with_index(checkout, index.path, {"read-tree", spec.tree}); !read.success)
        return std::unexpected(fmt::format("git could not hold the merge in a private index: {}", read.stderr_text));
    Env const hook_env{{"GIT_INDEX_FILE", index.path.string()}, {"GIT_EDITOR", ":"}};
    if (auto ran = run_hook(checkout, "pre-merge-commit", {}, hook_env); !ran) return std::unexpected(ran.error());
    // The hook may have staged more, as it may in git merge: the commit holds
    // the index it left.
    auto written = git::run_git_full_with_index(checkout, index.path, {"write-tree"});
    if (!written.success || written.stdout_text.empty())
        return std::unexpected(fmt::format("git could not read the merge's index back: {}", written.stderr_text));
    std::string const tree = handover::normalize_object_id(written.stdout_text);

    auto message = merge_message(checkout, spec);
    if (!message) return std::unexpected(message.error());
    TemporaryFile message_file("ravelthorn-merge-msg");
    if (auto saved = atomic_write_file(message_file.path, *message, {.mode = 0600}); !saved)
        return std::unexpected(fmt::format("couldn't write the merge message: {}", saved.error().message()));
    if (auto ran = run_hook(checkout, "prepare-commit-msg", {message_file.path.string(), "merge"}, hook_env); !ran)
        return std::unexpected(ran.error());
    if (auto ran = run_hook(checkout, "commit-msg", {message_file.path.string()}, hook_env); !ran)
        return std::unexpected(ran.error());
    auto edited = read_file(message_file.path);
    if (!edited) return std::unexpected(fmt::format("couldn't read the merge message back: {}", edited.error().message()));
    auto cleaned = cleaned_message(checkout, *edited);
    if (!cleaned) return std::unexpected(cleaned.error());
    if (trim(*cleaned).empty()) return std::unexpected(std::string("the merge message is empty"));

    std::vector<std::string> args{"commit-tree", tree, "-p", spec.target_sha, "-p", spec.source_sha};
    // commit-tree signs only when asked; git merge signs where commit.gpgsign says.
    if (config_true(checkout, "commit.gpgsign")) args.push_back("-S");
    auto made = run_with(checkout, args, {}, *cleaned);
    if (!made || !made->success())
        return std::unexpected(fmt::format("git could not make the merge commit: {}", failure_text(made)));
    auto const commit = handover::normalize_object_id(trim(made->stdout_bytes));
    auto const parents = git::run_git(checkout, {"rev-list", "--parents", "-n", "1", commit});
    auto const made_tree = git::run_git(checkout, {"rev-parse", "--verify", "--quiet", commit + "^{tree}"});
    if (commit.empty() || !parents || handover::parse_parent_list(*parents) != std::vector{spec.target_sha, spec.source_sha} ||
        made_tree != tree)
        return std::unexpected(fmt::format("the merge commit {} git made could not be verified (parents {}, tree {})",
                                           commit, optional_debug_form(parents), optional_debug_form(made_tree)));
    return commit;
}

void run_post_merge_hook(std::filesystem::path const& checkout) {
    if (auto ran = run_hook(checkout, "post-merge", {"0"}, {}); !ran)
        spdlog::info("[git-write] {}: {}", path_text(checkout), ran.error());
}

}  // namespace ravel::git_write
