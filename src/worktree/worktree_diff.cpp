#include "worktree/worktree_diff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/diff_view.h"
#include "git/git_runner.h"
#include "git/object_format.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "worktree/repository_identity.h"

namespace ravel::worktree {

namespace {

using git::run_git;

bool inside_work_tree(std::filesystem::path const& dir) {
    auto inside = run_git(dir, {"rev-parse", "--is-inside-work-tree"});
    return inside && *inside == "true";
}

// A revision from the front end, verified to an object id; names that look
// like options never reach git.
std::optional<std::string> verify_revision(std::filesystem::path const& dir, std::string const& revision) {
    if (revision.empty() || git::looks_like_option(revision)) return std::nullopt;
    return run_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", revision});
}

// One changed file of a listing. The paths are git's bytes as they stand in
// the repository: they are read with exactly these bytes and decoded only for
// the reply.
using NameStatus = git::NameStatusRecord;

// The parsed listing of a "diff --name-status -z" run; empty when git failed.
std::vector<NameStatus> list_name_status(std::filesystem::path const& repo, std::vector<std::string> const& args) {
    auto out = git::run_git_output(repo, args);
    if (!out || !out->success()) return {};
    return git::parse_name_status_z(out->stdout_bytes);
}

WorktreeFileDiff make_entry(NameStatus const& e, std::optional<ShownFile> const& old_side,
                            std::optional<ShownFile> const& new_side) {
    WorktreeFileDiff d;
    d.path = utf8_lossy(e.path);
    d.status = e.status;
    if (old_side) d.old_content = old_side->text;
    if (new_side) d.new_content = new_side->text;
    d.binary = (old_side && old_side->binary) || (new_side && new_side->binary);
    d.truncated = (old_side && old_side->truncated) || (new_side && new_side->truncated);
    return d;
}

void fill_from_revisions(WorktreeDiff& out, std::filesystem::path const& repo, std::vector<NameStatus> const& entries,
                         std::string const& base, std::string const& target) {
    for (auto const& e : entries) {
        if (out.files.size() >= kMaxDiffFiles) {
            out.truncated = true;
            break;
        }
        auto old_side = e.status == "A" ? std::nullopt : git_show_file(repo, base, e.old_path);
        auto new_side = e.status == "D" ? std::nullopt : git_show_file(repo, target, e.path);
        out.files.push_back(make_entry(e, old_side, new_side));
    }
}

// The file of a checkout, read only when it lies inside the checkout.
std::optional<ShownFile> read_checkout_file(std::filesystem::path const& checkout, std::string const& rel) {
    std::filesystem::path relative(rel);
    for (auto const& part : relative) {
        std::string s = part.string();
        if (part.has_root_path() || s == ".." || s.empty()) return std::nullopt;
    }
    std::error_code ec;
    auto root = std::filesystem::canonical(checkout, ec);
    if (ec) return std::nullopt;
    auto candidate = root / relative;
    auto parent = std::filesystem::canonical(candidate.parent_path(), ec);
    if (ec || !has_path_prefix(parent, root)) return std::nullopt;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(candidate, lec);
        if (lec) return std::nullopt;
        return decode_diff_file(utf8_lossy(target.native()));
    }
    auto real = std::filesystem::canonical(candidate, ec);
    if (ec || !has_path_prefix(real, root)) return std::nullopt;
    auto bytes = read_file(real);
    if (!bytes) return std::nullopt;
    return decode_diff_file(*bytes);
}

}  // namespace

ShownFile decode_diff_file(std::string_view bytes) {
    if (bytes.substr(0, 8000).find('\0') != std::string_view::npos) return ShownFile{"", true, false};
    ShownFile f;
    if (bytes.size() > kMaxSideBytes) {
        std::size_t cut = kMaxSideBytes;
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
        bytes = bytes.substr(0, cut);
        f.truncated = true;
    }
    f.text = utf8_lossy(bytes);
    return f;
}

std::optional<ShownFile> git_show_file(std::filesystem::path const& repo, std::string const& revision,
                                       std::string const& path) {
    // Each side is read under the runner's deadline; a side that cannot be
    // read in time is absent.
    auto out = git::run_git_output(repo, {"show", fmt::format("{}:{}", revision, path)});
    if (!out || !out->success()) return std::nullopt;
    return decode_diff_file(out->stdout_bytes);
}

CommitStat commit_stat(std::filesystem::path const& project, std::string const& hash) {
    CommitStat s;
    std::string h(trim(hash));
    if (h.empty() || !inside_work_tree(project)) return s;
    auto id = verify_revision(project, h);
    if (!id) return s;
    auto listing =
        git::run_git_output(project, {"show", *id, "--numstat", "-z", "--format=", "-M", "-m", "--first-parent"});
    if (!listing || !listing->success()) return s;
    for (auto const& record : git::parse_numstat_z(listing->stdout_bytes)) {
        CommitFileStat fs;
        fs.path = utf8_lossy(record.path);
        std::string_view const a = record.added, d = record.deleted;
        if (a == "-" || d == "-") {
            fs.binary = true;
        } else {
            auto pa = git::parse_u32(a), pd = git::parse_u32(d);
            if (!pa || !pd) continue;
            fs.insertions = *pa;
            fs.deletions = *pd;
            s.insertions += *pa;
            s.deletions += *pd;
        }
        ++s.total_files;
        if (s.files.size() < kMaxDiffFiles) s.files.push_back(std::move(fs));
    }
    return s;
}

WorktreeDiff tree_pair_diff(std::filesystem::path const& repo, std::string const& base, std::string const& target) {
    WorktreeDiff out;
    out.base_sha = base;
    auto entries = list_name_status(repo, {"diff", "--name-status", "-z", "-M", "--end-of-options", base, target});
    fill_from_revisions(out, repo, entries, base, target);
    return out;
}

WorktreeDiff commit_diff(std::filesystem::path const& project, std::string const& hash) {
    std::string h(trim(hash));
    if (h.empty() || !inside_work_tree(project)) return {};
    auto commit = verify_revision(project, h);
    if (!commit) return {};
    auto parent = run_git(project, {"rev-parse", "--verify", "--quiet", *commit + "^"});
    // A root commit is diffed against the empty tree of the repository's
    // own format, which the size of the commit's id tells.
    std::string base;
    if (parent)
        base = *parent;
    else if (auto const format = git::format_of_object_id(*commit))
        base = git::empty_tree_id(*format);
    else
        return {};
    WorktreeDiff d = tree_pair_diff(project, base, *commit);
    d.base_sha = parent;
    return d;
}

std::expected<WorktreeDiff, git::GitOpError> branch_diff(std::filesystem::path const& project,
                                                         std::string const& branch,
                                                         std::optional<std::string> const& base_branch) {
    using git::GitErrorKind;
    using git::GitOpError;
    if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
    std::string b(trim(branch));
    if (b.empty())
        return std::unexpected(GitOpError::make(GitErrorKind::InvalidName, "The proposed-fix branch name is empty."));
    auto tip = git::run_git_full(project, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b});
    if (!tip.success || tip.stdout_text.empty())
        return std::unexpected(GitOpError::make(
            GitErrorKind::BranchNotFound, fmt::format("The proposed-fix branch '{}' no longer exists.", b), tip.stderr_text));
    bool const has_base = base_branch && !trim(*base_branch).empty();
    std::string const base_name = has_base ? std::string(trim(*base_branch)) : "HEAD";
    std::string const base_ref = has_base ? "refs/heads/" + base_name : "HEAD";
    auto base_tip = git::run_git_full(project, {"rev-parse", "--verify", "--quiet", base_ref});
    if (!base_tip.success || base_tip.stdout_text.empty())
        return std::unexpected(GitOpError::make(GitErrorKind::BranchNotFound,
                                                fmt::format("The merge target '{}' no longer exists.", base_name),
                                                base_tip.stderr_text));
    auto merge_base = git::run_git_full(project, {"merge-base", base_tip.stdout_text, tip.stdout_text});
    if (!merge_base.success || merge_base.stdout_text.empty())
        return std::unexpected(GitOpError::make(
            GitErrorKind::Unknown, fmt::format("Couldn't find shared history between '{}' and '{}'.", base_name, b),
            merge_base.stderr_text));
    auto listing = git::run_git_output(
        project, {"diff", "--name-status", "-z", "-M", fmt::format("{}..{}", merge_base.stdout_text, tip.stdout_text)});
    if (!listing || !listing->success())
        return std::unexpected(GitOpError::make(GitErrorKind::Unknown, fmt::format("Couldn't load the changes on '{}'.", b),
                                                git::to_git_run(listing).stderr_text));
    WorktreeDiff out;
    out.base_sha = merge_base.stdout_text;
    fill_from_revisions(out, project, git::parse_name_status_z(listing->stdout_bytes), merge_base.stdout_text,
                        tip.stdout_text);
    return out;
}

WorktreeDiff worktree_diff(std::filesystem::path const& project, std::filesystem::path const& checkout) {
    if (!inside_work_tree(project) || !inside_work_tree(checkout)) return {};
    auto project_head = run_git(project, {"rev-parse", "HEAD"});
    if (!project_head) return {};
    std::string base = run_git(checkout, {"merge-base", *project_head, "HEAD"}).value_or(*project_head);
    auto entries = list_name_status(checkout, {"diff", "--name-status", "-z", "-M", base, "--"});
    std::set<std::string> listed;
    for (auto const& e : entries) listed.insert(e.path);
    auto untracked = git::run_git_output(checkout, {"ls-files", "-z", "--others", "--exclude-standard", "--"});
    if (untracked && untracked->success()) {
        for (auto name : git::split_nul(untracked->stdout_bytes)) {
            std::string p(name);
            if (!listed.insert(p).second) continue;
            entries.push_back(NameStatus{"A", p, p});
        }
    }
    WorktreeDiff out;
    out.base_sha = base;
    for (auto const& e : entries) {
        if (out.files.size() >= kMaxDiffFiles) {
            out.truncated = true;
            break;
        }
        auto old_side = e.status == "A" ? std::nullopt : git_show_file(checkout, base, e.old_path);
        auto new_side = e.status == "D" ? std::nullopt : read_checkout_file(checkout, e.path);
        out.files.push_back(make_entry(e, old_side, new_side));
    }
    return out;
}

}  // namespace ravel::worktree
