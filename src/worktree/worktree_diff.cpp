#include "worktree/worktree_diff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/diff_view.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/object_format.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"

namespace ravel::worktree {

namespace {

template <class T>
using ViewAnswer = std::expected<T, std::string>;

// Whether dir is a work tree git reads: false outside a repository; a
// repository git refuses, or a check git gave no answer for, is the view's
// error.
ViewAnswer<bool> view_work_tree(std::filesystem::path const& dir) {
    auto const check = git::check_work_tree(dir);
    if (check.refused) return std::unexpected(*check.refused);
    if (check.failed) return std::unexpected(*check.failed);
    return check.inside;
}

// git's exit for a revision that is not there ("rev-parse --verify
// --quiet": status 1, no words).
constexpr git::GitExitAnswer kAbsent{1, {}};

// A revision from the front end, verified to an object id (none where git
// says there is no such revision); names that look like options never reach
// git.
ViewAnswer<std::optional<std::string>> verify_revision(std::filesystem::path const& dir, std::string const& revision) {
    if (revision.empty() || git::looks_like_option(revision)) return std::nullopt;
    auto id = git::read_git_lookup(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", revision}, kAbsent);
    if (!id) return std::unexpected(id.error().message());
    if (*id && (*id)->empty()) return std::nullopt;
    return *id;
}

// One changed file of a listing. The paths are git's bytes as they stand in
// the repository: they are read with exactly these bytes and decoded only for
// the reply.
using NameStatus = git::NameStatusRecord;

// The parsed listing of a "diff --name-status -z" run.
ViewAnswer<std::vector<NameStatus>> list_name_status(std::filesystem::path const& repo,
                                                 std::vector<std::string> const& args) {
    auto out = git::read_git_output(repo, args);
    if (!out) return std::unexpected(out.error().message());
    return git::parse_name_status_z(*out);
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

// One side of a file at a revision; none where the entry has no such side.
ViewAnswer<std::optional<ShownFile>> revision_side(std::filesystem::path const& repo, bool absent,
                                               std::string const& revision, std::string const& path) {
    if (absent) return std::nullopt;
    auto side = git_show_file(repo, revision, path);
    if (!side) return std::unexpected(side.error().message());
    return *side;
}

ViewAnswer<void> fill_from_revisions(WorktreeDiff& out, std::filesystem::path const& repo,
                                 std::vector<NameStatus> const& entries, std::string const& base,
                                 std::string const& target) {
    for (auto const& e : entries) {
        if (out.files.size() >= kMaxDiffFiles) {
            out.truncated = true;
            break;
        }
        auto old_side = revision_side(repo, e.status == "A", base, e.old_path);
        if (!old_side) return std::unexpected(old_side.error());
        auto new_side = revision_side(repo, e.status == "D", target, e.path);
        if (!new_side) return std::unexpected(new_side.error());
        out.files.push_back(make_entry(e, *old_side, *new_side));
    }
    return {};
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

git::GitRead<std::optional<ShownFile>> git_show_file(std::filesystem::path const& repo, std::string const& revision,
                                                     std::string const& path) {
    // Only what a side shows is held (its first bytes, one more than are
    // shown, so a longer one is marked truncated); the rest is read and
    // dropped.
    std::string held;
    auto keep = [&](std::string_view piece) {
        std::size_t const room = kMaxSideBytes + 1 - std::min(held.size(), kMaxSideBytes + 1);
        held.append(piece.substr(0, room));
    };
    // A gitlink (a submodule's commit) or a path the revision lacks has no
    // blob to show: git says so by status 128 and these words. It is read
    // through cat-file, which never takes its argument for a file to look at
    // ("<revision>:<path>" of a long name is longer than a file name may be).
    git::GitReadOptions options{.answers = {{128, "bad file"}}};
    options.answers.insert(options.answers.end(), std::begin(git::kPathNotInRevision),
                           std::end(git::kPathNotInRevision));
    options.bound = std::numeric_limits<std::size_t>::max();
    auto out =
        git::read_git_to_sink(repo, {"cat-file", "blob", fmt::format("{}:{}", revision, path)}, keep, options);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->code != 0) return std::optional<ShownFile>();
    return std::optional<ShownFile>(decode_diff_file(held));
}

std::expected<CommitStat, std::string> commit_stat(std::filesystem::path const& project, std::string const& hash) {
    CommitStat s;
    std::string h(trim(hash));
    if (h.empty()) return s;
    auto inside = view_work_tree(project);
    if (!inside) return std::unexpected(inside.error());
    if (!*inside) return s;
    auto id = verify_revision(project, h);
    if (!id) return std::unexpected(id.error());
    if (!*id) return s;
    auto listing =
        git::read_git_output(project, {"show", **id, "--numstat", "-z", "--format=", "-M", "-m", "--first-parent"});
    if (!listing) return std::unexpected(listing.error().message());
    for (auto const& record : git::parse_numstat_z(*listing)) {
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

namespace {

// The changed files between two revisions of a work tree; none where git
// says the repository holds no such object.
std::expected<WorktreeDiff, std::string> revision_pair_diff(std::filesystem::path const& repo, std::string const& base,
                                                            std::string const& target) {
    WorktreeDiff out;
    out.base_sha = base;
    std::vector<std::string> const args = {"diff", "--name-status", "-z", "-M", "--end-of-options", base, target};
    auto listing = git::read_git(repo, args, {.answers = {{128, "bad object"}}});
    if (!listing) return std::unexpected(listing.error().message());
    if (listing->code != 0) return out;
    if (auto filled = fill_from_revisions(out, repo, git::parse_name_status_z(listing->out), base, target); !filled)
        return std::unexpected(filled.error());
    return out;
}

}  // namespace

std::expected<WorktreeDiff, std::string> tree_pair_diff(std::filesystem::path const& repo, std::string const& base,
                                                        std::string const& target) {
    auto inside = view_work_tree(repo);
    if (!inside) return std::unexpected(inside.error());
    if (!*inside) {
        WorktreeDiff out;
        out.base_sha = base;
        return out;
    }
    return revision_pair_diff(repo, base, target);
}

std::expected<WorktreeDiff, std::string> commit_diff(std::filesystem::path const& project, std::string const& hash) {
    std::string h(trim(hash));
    if (h.empty()) return WorktreeDiff{};
    auto inside = view_work_tree(project);
    if (!inside) return std::unexpected(inside.error());
    if (!*inside) return WorktreeDiff{};
    auto commit = verify_revision(project, h);
    if (!commit) return std::unexpected(commit.error());
    if (!*commit) return WorktreeDiff{};
    // A commit with no parent answers "no such revision" to "{commit}^".
    auto parent = verify_revision(project, **commit + "^");
    if (!parent) return std::unexpected(parent.error());
    // A root commit is diffed against the empty tree of the repository's
    // own format, which the size of the commit's id tells.
    std::string base;
    if (*parent)
        base = **parent;
    else if (auto const format = git::format_of_object_id(**commit))
        base = git::empty_tree_id(*format);
    else
        return WorktreeDiff{};
    auto d = revision_pair_diff(project, base, **commit);
    if (!d) return d;
    d->base_sha = *parent;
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
    // A view's error where git gave no answer: its run named.
    auto unanswered = [](git::GitNoAnswer const& none) {
        return std::unexpected(GitOpError::make(GitErrorKind::Unknown, none.message()));
    };
    auto tip = git::read_git_lookup(project, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b}, kAbsent);
    if (!tip) return unanswered(tip.error());
    if (!*tip || (*tip)->empty())
        return std::unexpected(
            GitOpError::make(GitErrorKind::BranchNotFound, fmt::format("The proposed-fix branch '{}' no longer exists.", b)));
    bool const has_base = base_branch && !trim(*base_branch).empty();
    std::string const base_name = has_base ? std::string(trim(*base_branch)) : "HEAD";
    std::string const base_ref = has_base ? "refs/heads/" + base_name : "HEAD";
    auto base_tip = git::read_git_lookup(project, {"rev-parse", "--verify", "--quiet", base_ref}, kAbsent);
    if (!base_tip) return unanswered(base_tip.error());
    if (!*base_tip || (*base_tip)->empty())
        return std::unexpected(GitOpError::make(GitErrorKind::BranchNotFound,
                                                fmt::format("The merge target '{}' no longer exists.", base_name)));
    // Two histories that share no commit: status 1, no words.
    auto merge_base = git::read_git_lookup(project, {"merge-base", **base_tip, **tip}, kAbsent);
    if (!merge_base) return unanswered(merge_base.error());
    if (!*merge_base || (*merge_base)->empty())
        return std::unexpected(GitOpError::make(
            GitErrorKind::Unknown, fmt::format("Couldn't find shared history between '{}' and '{}'.", base_name, b)));
    std::string const shared = **merge_base;
    auto listing = git::read_git_output(project, {"diff", "--name-status", "-z", "-M", fmt::format("{}..{}", shared, **tip)});
    if (!listing) return unanswered(listing.error());
    WorktreeDiff out;
    out.base_sha = shared;
    if (auto filled = fill_from_revisions(out, project, git::parse_name_status_z(*listing), shared, **tip); !filled)
        return std::unexpected(GitOpError::make(GitErrorKind::Unknown, filled.error()));
    return out;
}

std::expected<WorktreeDiff, std::string> worktree_diff(std::filesystem::path const& project,
                                                       std::filesystem::path const& checkout) {
    for (auto const& dir : {project, checkout}) {
        auto inside = view_work_tree(dir);
        if (!inside) return std::unexpected(inside.error());
        if (!*inside) return WorktreeDiff{};
    }
    auto project_head = read_head_commit(project);
    if (!project_head) return std::unexpected(project_head.error().message());
    if (!*project_head) return WorktreeDiff{};
    // Histories that share no commit: the project's HEAD is the base.
    auto merge_base = git::read_git_lookup(checkout, {"merge-base", **project_head, "HEAD"}, kAbsent);
    if (!merge_base) return std::unexpected(merge_base.error().message());
    std::string const base = *merge_base && !(*merge_base)->empty() ? **merge_base : **project_head;
    auto entries = list_name_status(checkout, {"diff", "--name-status", "-z", "-M", base, "--"});
    if (!entries) return std::unexpected(entries.error());
    std::set<std::string> listed;
    for (auto const& e : *entries) listed.insert(e.path);
    auto untracked = git::read_git_output(checkout, {"ls-files", "-z", "--others", "--exclude-standard", "--"});
    if (!untracked) return std::unexpected(untracked.error().message());
    for (auto name : git::split_nul(*untracked)) {
        std::string p(name);
        if (!listed.insert(p).second) continue;
        entries->push_back(NameStatus{"A", p, p});
    }
    WorktreeDiff out;
    out.base_sha = base;
    for (auto const& e : *entries) {
        if (out.files.size() >= kMaxDiffFiles) {
            out.truncated = true;
            break;
        }
        auto old_side = revision_side(checkout, e.status == "A", base, e.old_path);
        if (!old_side) return std::unexpected(old_side.error());
        auto new_side = e.status == "D" ? std::nullopt : read_checkout_file(checkout, e.path);
        out.files.push_back(make_entry(e, *old_side, new_side));
    }
    return out;
}

}  // namespace ravel::worktree
