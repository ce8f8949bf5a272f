// A hooks folder for one git run that moves HEAD (a commit) from a reviewed
// state. Every hook of the repository runs as git would run it; beside them,
// the run's own move of HEAD is accepted only from the reviewed branch at the
// reviewed commit (and only to a commit of the reviewed tree), decided by a
// reference-transaction hook while git holds the ref locks, so the proof and
// the move are one step. The accepted commit is written to a verdict file
// before the ref moves; a refusal is written there too.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravel::git {

/// What the run may move HEAD from, and to what.
struct ReviewedHead {
    std::optional<std::string> symbolic_ref;  ///< the full ref HEAD names ("refs/heads/main"); none when detached
    std::optional<std::string> commit;        ///< HEAD's commit; none on an unborn branch
    std::string tree;                         ///< the tree the new commit must hold
    std::optional<std::string> index_tree;    ///< the tree the index holds when a commit starts (pre-commit)
};

/// What the hooks decided, as the verdict file holds it.
struct HeadVerdict {
    enum class Kind {
        Accepted,      ///< HEAD moves to commit, a commit of the reviewed tree
        HeadMoved,     ///< HEAD no longer named the reviewed branch at the reviewed commit
        IndexChanged,  ///< the index did not hold the reviewed tree when the commit started
        TreeDiffers,   ///< the new commit holds another tree (a hook staged more): refused
    };
    Kind kind = Kind::Accepted;
    std::string commit;  ///< the new commit (Accepted, TreeDiffers, and HeadMoved when git named one)
    std::string detail;  ///< what was found instead (TreeDiffers: the commit's tree)
};

/// The hooks of one run; the folder goes when this is dropped.
class ReviewedHeadHooks {
public:
    /// Writes the hooks into a private folder of checkout's git folder;
    /// verdict_file is where they write their decision. The error is the
    /// system's or git's text.
    static std::expected<ReviewedHeadHooks, std::string> prepare(std::filesystem::path const& checkout,
                                                                 std::filesystem::path const& verdict_file,
                                                                 ReviewedHead const& reviewed);

    ReviewedHeadHooks(ReviewedHeadHooks&& other) noexcept;
    ReviewedHeadHooks& operator=(ReviewedHeadHooks&&) = delete;
    ReviewedHeadHooks(ReviewedHeadHooks const&) = delete;
    ~ReviewedHeadHooks();

    /// git's global options that put the hooks in place ("-c", "core.hooksPath=…").
    std::vector<std::string> git_options() const;

private:
    explicit ReviewedHeadHooks(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

/// The verdict the hooks wrote; none when they decided nothing (the run never
/// reached its move of HEAD, or git ran no reference-transaction hook).
std::optional<HeadVerdict> read_head_verdict(std::filesystem::path const& verdict_file);

}  // namespace ravel::git
