#include "orchestration/gates/review_snapshot_identity.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"

namespace ravel::orchestration {

namespace fs = std::filesystem;

namespace {

constexpr auto kLookDeadline = std::chrono::seconds(10);
// The paths a reason names of what changed in a snapshot.
constexpr std::size_t kNamedPaths = 3;

std::string path_text(fs::path const& p) { return utf8_lossy(p.native()); }

std::string mark_text(fs::path const& snapshot) { return snapshot.filename().native() + "\n"; }

// The checkout git finds at a folder.
struct Checkout {
    fs::path top;     // the top of its work tree
    fs::path admin;   // its git folder
    fs::path common;  // its repository's common folder
};

// The checkout git finds at folder; none where git says the folder is in no
// repository or in none with a work tree.
git::GitRead<std::optional<Checkout>> checkout_at(fs::path const& folder) {
    git::GitReadOptions options{.deadline = kLookDeadline};
    options.answers = {git::kNotARepository, git::kNoWorkTree};
    auto read = git::read_git(
        folder, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"},
        options);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->code != 0) return std::optional<Checkout>();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < read->out.size();) {
        std::size_t end = read->out.find('\n', start);
        if (end == std::string::npos) end = read->out.size();
        lines.push_back(read->out.substr(start, end - start));
        start = end + 1;
    }
    // A path with a line end in it reads as no checkout of the project.
    if (lines.size() != 3) return std::optional<Checkout>();
    return std::optional(Checkout{lines[0], lines[1], lines[2]});
}

// Where git has the snapshot's path registered as a worktree of the project:
// the administrative folder git uses for the checkout standing there, or
// what stands there instead, in a few words.
struct Registration {
    std::optional<fs::path> admin;
    std::string instead;
};

std::expected<Registration, std::string> registration_of(ReviewSnapshotCleanup const& cleanup) {
    fs::path const snapshot(cleanup.snapshot_path);
    auto common = git::read_git_text(cleanup.project_path, {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                                     {.deadline = kLookDeadline});
    if (!common) return std::unexpected(common.error().message());
    auto here = checkout_at(snapshot);
    if (!here) return std::unexpected(here.error().message());
    if (!*here || (*here)->top != snapshot)
        return Registration{std::nullopt, fmt::format("a folder that is no checkout of {}", cleanup.project_path)};
    Checkout const& found = **here;
    if (found.common != fs::path(*common))
        return Registration{std::nullopt, fmt::format("a checkout of another repository ({})", path_text(found.common))};
    if (found.admin.parent_path() != fs::path(*common) / "worktrees")
        return Registration{std::nullopt,
                            fmt::format("a checkout that is no worktree registered in {}", cleanup.project_path)};
    // git lists the worktree at the path its administrative folder's gitdir
    // file names.
    auto admin = DirHandle::open(found.admin, FinalLink::Refuse);
    if (!admin) return std::unexpected(admin.error().text());
    auto gitdir = admin->read_file("gitdir");
    if (!gitdir) return std::unexpected(gitdir.error().text());
    fs::path const registered = fs::path(std::string(trim(*gitdir))).parent_path();
    if (registered != snapshot)
        return Registration{std::nullopt, fmt::format("a checkout of {} that git has registered at {}",
                                                      cleanup.project_path, path_text(registered))};
    return Registration{found.admin, {}};
}

// The paths of a "status --porcelain -z" listing, the first few named.
std::string named_paths(std::string_view listing) {
    std::vector<std::string> names;
    std::size_t count = 0;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = listing.find('\0', start);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view const entry = listing.substr(start, end - start);
        start = end + 1;
        if (entry.size() < 4) continue;
        ++count;
        if (names.size() < kNamedPaths) names.push_back(utf8_lossy(entry.substr(3)));
        // A rename or copy names the path it came from next.
        auto const moved = [](char c) { return c == 'R' || c == 'C'; };
        if (moved(entry[0]) || moved(entry[1])) {
            end = listing.find('\0', start);
            start = end == std::string_view::npos ? listing.size() : end + 1;
        }
    }
    std::string text = join(names, ", ");
    if (count > names.size()) text += fmt::format(" and {} more", count - names.size());
    return text;
}

}  // namespace

std::expected<void, std::string> mark_review_snapshot(ReviewSnapshotCleanup const& cleanup) {
    auto registration = registration_of(cleanup);
    if (!registration) return std::unexpected(fmt::format("Cannot mark the review snapshot: {}", registration.error()));
    if (!registration->admin)
        return std::unexpected(
            fmt::format("Cannot mark the review snapshot: {} is {}", cleanup.snapshot_path, registration->instead));
    auto admin = DirHandle::open(*registration->admin, FinalLink::Refuse);
    if (!admin) return std::unexpected(fmt::format("Cannot mark the review snapshot: {}", admin.error().text()));
    if (auto written = admin->write_new_file(kReviewSnapshotMarkName, mark_text(cleanup.snapshot_path)); !written)
        return std::unexpected(fmt::format("Cannot mark the review snapshot: {}", written.error().text()));
    return {};
}

std::expected<std::optional<std::string>, std::string> foreign_review_snapshot(ReviewSnapshotCleanup const& cleanup,
                                                                              SnapshotChanges changes) {
    fs::path const snapshot(cleanup.snapshot_path);
    auto const left = [&](std::string const& what) {
        return std::optional(fmt::format("Review snapshot {} is {}; it is left as it stands", cleanup.snapshot_path, what));
    };
    auto const unanswered = [&](std::string const& why) {
        return std::unexpected(fmt::format("Cannot tell what stands at review snapshot {}: {}", cleanup.snapshot_path, why));
    };
    auto registration = registration_of(cleanup);
    if (!registration) return unanswered(registration.error());
    if (!registration->admin) return left(registration->instead);

    auto ref = git::read_git_lookup(snapshot, {"symbolic-ref", "-q", "HEAD"}, git::kQuietAbsence,
                                    {.deadline = kLookDeadline});
    if (!ref) return unanswered(ref.error().message());
    if (*ref) {
        auto const branch = git::branch_of_ref(*ref);
        return left(branch ? fmt::format("a checkout of branch {}", *branch) : fmt::format("a checkout of {}", **ref));
    }
    auto head = git::read_head_commit(snapshot);
    if (!head) return unanswered(head.error().message());
    if (!*head) return left("a detached checkout whose HEAD names no commit");

    // The mark proves the administrative folder the one git made for the
    // snapshot: one made again at the same path has none.
    auto admin = DirHandle::open(*registration->admin, FinalLink::Refuse);
    if (!admin) return unanswered(admin.error().text());
    auto mark = admin->read_file(kReviewSnapshotMarkName);
    if (!mark && !mark.error().is(ENOENT)) return unanswered(mark.error().text());
    if (!mark || *mark != mark_text(snapshot))
        return left(fmt::format("a detached checkout at {} that carries no mark of the snapshot the review made", **head));
    if (cleanup.commit.empty())
        return left(fmt::format("a detached checkout at {} for which the review recorded no commit", **head));
    if (**head != cleanup.commit)
        return left(fmt::format("a detached checkout at {}, not at {} the review recorded", **head, cleanup.commit));

    if (changes == SnapshotChanges::AsMade) return std::nullopt;
    // What "git worktree remove" refuses without --force: changes, staged or
    // not, and untracked files whatever status.showUntrackedFiles says; an
    // ignored file goes with the checkout, as it does for git.
    git::GitReadOptions options{.deadline = kLookDeadline};
    options.leave_untouched = true;
    auto status = git::read_git_output(
        snapshot, {"status", "--porcelain", "-z", "--untracked-files=normal", "--ignore-submodules=none"}, options);
    if (!status) return unanswered(status.error().message());
    if (!status->empty())
        return left(fmt::format("a checkout with uncommitted changes or untracked files ({})", named_paths(*status)));
    return std::nullopt;
}

}  // namespace ravel::orchestration
