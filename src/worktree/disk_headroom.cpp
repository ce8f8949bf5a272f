/*
 * Decides whether the volumes a session would write to have enough free space, and refuses the
 * session with a structured error when one falls short. ensure_session_disk_headroom runs the
 * whole sequence: resolve the project, check the isolation, turn a reattach request into a
 * validated target, measure the volumes, format the refusal. Free space and device numbers come
 * through a VolumeProbe passed by the caller. Paths that do not exist yet are measured at their
 * nearest existing ancestor. Within this sequence a measurement that fails is reported as an error
 * and does not count as enough space.
 */
#include "worktree/disk_headroom.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/optional_text.h"
#include "core/text.h"
#include "json/json.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_reattach.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

// Answers from the live system calls. Both methods need a path that exists and hand back the raw
// errno on failure, which the callers turn into text.
class SystemVolumes final : public VolumeProbe {
public:
    std::expected<std::uint64_t, int> available_bytes(std::filesystem::path const& existing) const override {
        struct statvfs vfs {};
        if (::statvfs(existing.c_str(), &vfs) != 0) return std::unexpected(errno);
        // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize, so
        // space reserved for root is left out.
        std::uint64_t blocks = vfs.f_bavail, size = vfs.f_frsize;
        // Dividing first detects an overflow without causing one: with 4096-byte blocks, 2^52
        // blocks would multiply to 2^64 and wrap to 0, reading as a full disk. The zero test keeps
        // the division defined.
        if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
            return std::numeric_limits<std::uint64_t>::max();
        return blocks * size;
    }
    std::expected<std::uint64_t, int> device(std::filesystem::path const& existing) const override {
        struct stat st {};
        if (::stat(existing.c_str(), &st) != 0) return std::unexpected(errno);
        return static_cast<std::uint64_t>(st.st_dev);
    }
};

}  // namespace

// The function-local static is built once, on first use, and holds no state, so callers can keep
// the reference instead of owning a probe.
VolumeProbe const& system_volumes() {
    static SystemVolumes const volumes;
    return volumes;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The subtraction cannot wrap, whereas testing a + b could. With b = 3 and a one below the
    // maximum, a exceeds maximum - 3 and the result stays at the maximum.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Accepts the two words exactly, apart from surrounding whitespace. Case matters, and blank text
// is an error, not a default.
std::expected<std::string, std::string> normalized_isolation(std::string_view isolation) {
    std::string_view t = trim(isolation);
    if (t == "worktree" || t == "shared") return std::string(t);
    return std::unexpected(std::string("isolation must be either `shared` or `worktree`"));
}

// The result has its symbolic links resolved, which the component-wise comparisons in
// validate_cleanup_reattach_target rely on. The label, not the path, names the directory in
// errors.
std::expected<std::filesystem::path, std::string> canonical_existing_directory(std::filesystem::path const& path,
                                                                               std::string_view label) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::unexpected(fmt::format("{} is not an existing directory", label));
    auto c = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("Could not resolve {}: {}", label, os_error_text(ec)));
    return c;
}

// Climbs one component at a time until stat succeeds. If only /data exists, /data/a/b tries
// /data/a/b, then /data/a, then settles on /data. Any stat failure moves up, including a dangling
// link or a denied permission.
std::expected<std::filesystem::path, std::string> nearest_existing_ancestor(std::filesystem::path const& path) {
    std::filesystem::path current = path;
    while (true) {
        struct stat st {};
        if (!current.empty() && ::stat(current.c_str(), &st) == 0) break;
        // The root is its own parent, so without this stop the loop would never end. A relative
        // path such as x/y shrinks to nothing and ends here as an error.
        if (current.empty() || !current.has_relative_path() || current.parent_path() == current)
            return std::unexpected(
                fmt::format("Disk-space destination has no accessible filesystem ancestor: {}", path.string()));
        current = current.parent_path();
    }
    std::error_code ec;
    auto c = std::filesystem::canonical(current, ec);
    if (ec)
        return std::unexpected(
            fmt::format("Could not resolve disk-space destination {}: {}", current.string(), os_error_text(ec)));
    return c;
}

std::expected<std::uint64_t, std::string> available_bytes_at(std::filesystem::path const& destination,
                                                            VolumeProbe const& volumes) {
    // The system calls read a path only up to its first NUL, so a longer path would silently be
    // measured as a shorter one.
    if (destination.native().find('\0') != std::string::npos)
        return std::unexpected(
            fmt::format("Disk-space destination contains an invalid NUL byte: {}", utf8_lossy(destination.native())));
    auto ancestor = nearest_existing_ancestor(destination);
    if (!ancestor) return std::unexpected(ancestor.error());
    auto available = volumes.available_bytes(*ancestor);
    if (!available)
        return std::unexpected(
            fmt::format("Could not inspect free space at {}: {}", ancestor->string(), os_error_text(available.error())));
    return *available;
}

// The identity is the device number as decimal text. It serves to tell volumes apart, since
// different paths on one volume share the same free space.
std::expected<std::string, std::string> filesystem_identity(std::filesystem::path const& path,
                                                            VolumeProbe const& volumes) {
    auto ancestor = nearest_existing_ancestor(path);
    if (!ancestor) return std::unexpected(ancestor.error());
    auto device = volumes.device(*ancestor);
    if (!device)
        return std::unexpected(fmt::format("Could not identify the filesystem for {}: {}", ancestor->string(),
                                           os_error_text(device.error())));
    return std::to_string(*device);
}

bool same_filesystem(std::filesystem::path const& a, std::filesystem::path const& b, VolumeProbe const& volumes) {
    auto ia = filesystem_identity(a, volumes);
    auto ib = filesystem_identity(b, volumes);
    // False also covers the case where either side could not be identified, so it does not prove
    // that the volumes differ.
    return ia && ib && *ia == *ib;
}

// Has three results: an error refuses the request, an empty answer means no reattach target is to
// be measured, and a value names the checkout path and its branch. After an empty answer, the
// measurement under worktree isolation falls back to the worktrees root.
std::expected<std::optional<ValidatedReattachDiskTarget>, std::string> validate_cleanup_reattach_target(
    std::filesystem::path const& project, std::string_view isolation, std::optional<std::string> const& reattach_path,
    std::optional<std::string> const& reattach_branch) {
    using Answer = std::optional<ValidatedReattachDiskTarget>;
    auto path = trimmed_non_blank(reattach_path);
    auto branch = trimmed_non_blank(reattach_branch);
    if (!path) {
        if (!branch) return Answer{};
        return std::unexpected(std::string("reattachBranch requires reattachWorktreePath"));
    }
    auto iso = normalized_isolation(isolation);
    if (!iso) return std::unexpected(iso.error());
    if (*iso != "worktree")
        return std::unexpected(std::string("reattachWorktreePath is available only with worktree isolation"));
    std::filesystem::path target(*path);
    if (!target.is_absolute()) return std::unexpected(std::string("reattachWorktreePath must be absolute for disk admission"));
    // The path may not exist yet: the managed-root test resolves the part
    // that does.
    bool recreatable = false;
    // Recreating a checkout needs both a path under the managed root and a branch that still has a
    // tip. The flag matters only where the path is missing or is an empty directory.
    if (branch && lies_under_managed_root(target)) {
        auto tip = read_branch_tip(project, *branch);
        if (!tip) return std::unexpected(tip.error().message());
        recreatable = tip->has_value();
    }
    struct stat st {};
    // lstat does not follow a link at the target itself, so a symbolic link there is not a
    // directory and gives the empty answer below.
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (recreatable) return Answer(ValidatedReattachDiskTarget{*path, branch});
            return Answer{};
        }
        return std::unexpected(
            fmt::format("Could not inspect reattachWorktreePath for disk admission: {}", os_error_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Answer{};
    // Whether a checkout stands there decides what is measured: git's
    // answer, or the admission's error.
    auto inside = read_work_tree(target);
    if (!inside) return std::unexpected(inside.error());
    auto record = registered_linked_worktree(project, target);
    if (record) {
        // Both sides are made canonical before comparing, so different spellings of one directory
        // match, while a path that resolves elsewhere than the registered root is refused.
        auto registered = canonical_existing_directory(record->path, "registered worktree");
        if (!registered) return std::unexpected(registered.error());
        auto given = canonical_existing_directory(target, "reattachWorktreePath");
        if (!given) return std::unexpected(given.error());
        if (!same_path_components(*registered, *given))
            return std::unexpected(std::string("reattachWorktreePath must be the exact registered checkout root"));
        // A requested branch must match the recorded one, and a registered checkout with no
        // recorded branch fails this too.
        if (branch && (!record->branch || *record->branch != *branch))
            return std::unexpected(std::string("reattachBranch does not match the registered checkout branch"));
        // The branch comes from the registration, so it is filled in even when the caller named
        // none.
        return Answer(ValidatedReattachDiskTarget{registered->string(), record->branch});
    }
    auto common = canonical_git_common_dir(target);
    // Git metadata that cannot be resolved is an error where a work tree was reported. Otherwise
    // the directory is treated as a leftover without a checkout.
    if (!common && *inside) return std::unexpected(common.error());
    if (!common) {
        std::error_code ec;
        std::filesystem::directory_iterator it(target, ec);
        if (ec)
            return std::unexpected(
                fmt::format("Could not inspect stale reattachWorktreePath for disk admission: {}", os_error_text(ec)));
        // An iterator equal to the end right after opening means an empty directory. Only that,
        // together with a recreatable branch, counts as a target; a directory with content gives
        // the empty answer.
        if (it == std::filesystem::directory_iterator() && recreatable) {
            auto c = canonical_existing_directory(target, "reattachWorktreePath");
            if (!c) return std::unexpected(c.error());
            return Answer(ValidatedReattachDiskTarget{c->string(), branch});
        }
        return Answer{};
    }
    auto project_common = canonical_git_common_dir(project);
    if (!project_common) return std::unexpected(project_common.error());
    // A shared git directory means the path belongs to this repository without being a registered
    // checkout, so the lookup's own error is passed on. Any other repository is refused below.
    if (same_path_components(*common, *project_common))
        return std::unexpected(
            fmt::format("reattachWorktreePath is not the exact registered linked checkout: {}", record.error()));
    return std::unexpected(std::string("reattachWorktreePath belongs to a different Git repository"));
}

// Measures each distinct volume once and returns the tightest one that falls short, or the
// destination's volume when all have enough.
std::expected<DiskHeadroom, std::string> inspect_session_disk_headroom(std::filesystem::path const& project,
                                                                       std::string_view isolation,
                                                                       std::optional<std::filesystem::path> const& target,
                                                                       std::uint64_t required_bytes,
                                                                       VolumeProbe const& volumes) {
    auto iso = normalized_isolation(isolation);
    if (!iso) return std::unexpected(iso.error());
    // The target counts only under worktree isolation. Shared sessions write into the project
    // itself.
    std::filesystem::path destination =
        (*iso == "worktree" && target) ? *target : (*iso == "shared" ? project : worktrees_root_for());
    auto destination_id = filesystem_identity(destination, volumes);
    if (!destination_id) return std::unexpected(destination_id.error());
    auto data_dir = app_data_dir();
    if (!data_dir) return std::unexpected(std::string("Application data directory is unavailable for disk admission"));

    struct Requirement {
        std::filesystem::path path;
        std::uint64_t required;
    };
    // The destination comes first on purpose: on a shared volume the first entry wins ties, so the
    // reported path is the destination's unless another entry needs more.
    std::vector<Requirement> requirements = {
        {destination, required_bytes}, {project, kAuxiliaryHeadroom}, {*data_dir, kAuxiliaryHeadroom}};
    // A project outside any work tree has no shared git directory to measure and goes on without
    // one. Any other reason for the failure stops the admission.
    if (auto common = canonical_git_common_dir(project)) {
        requirements.push_back({*common, kAuxiliaryHeadroom});
    } else if (worktree_readiness(project, std::nullopt).kind != WorktreeReadiness::Kind::NotAWorkTree) {
        return std::unexpected(fmt::format(
            "Could not resolve the repository's shared Git metadata for disk admission: {}", common.error()));
    }

    // One requirement per volume: the first, unless a later one needs more.
    std::vector<std::pair<std::string, Requirement>> by_volume;
    // Needs on one volume are not added up; the largest stands for all. Needs of 5 and 2 on the
    // same device require 5, not 7.
    for (auto const& r : requirements) {
        auto id = filesystem_identity(r.path, volumes);
        if (!id) return std::unexpected(id.error());
        auto it = std::find_if(by_volume.begin(), by_volume.end(), [&](auto const& v) { return v.first == *id; });
        if (it == by_volume.end())
            by_volume.emplace_back(*id, r);
        else if (r.required > it->second.required)
            it->second = r;
    }
    std::vector<std::pair<std::string, DiskHeadroom>> measured;
    for (auto const& [id, r] : by_volume) {
        auto available = available_bytes_at(r.path, volumes);
        if (!available) return std::unexpected(available.error());
        // Having exactly the required amount is enough.
        measured.emplace_back(id, DiskHeadroom{r.path, *available, r.required, *available >= r.required});
    }
    DiskHeadroom const* limiting = nullptr;
    for (auto const& [id, h] : measured) {
        if (h.has_enough_space) continue;
        if (!limiting) {
            limiting = &h;
            continue;
        }
        // Compares available/required ratios by cross-multiplying, which avoids rounding. With 2
        // of 10 limiting and 3 of 20 as the candidate, 3 * 10 = 30 is below 2 * 20 = 40, so the
        // candidate takes over. The product of two 64-bit values fits in 128 bits. Equal ratios go
        // to the smaller path, which keeps the answer independent of order.
        unsigned __int128 mine = static_cast<unsigned __int128>(h.available_bytes) * limiting->required_bytes;
        unsigned __int128 theirs = static_cast<unsigned __int128>(limiting->available_bytes) * h.required_bytes;
        if (mine < theirs || (mine == theirs && h.path.lexically_normal() < limiting->path.lexically_normal()))
            limiting = &h;
    }
    if (limiting) return *limiting;
    // The match is by volume, so the path returned may be that of another entry on the
    // destination's volume that needed more.
    for (auto const& [id, h] : measured)
        if (id == *destination_id) return h;
    return std::unexpected(std::string("Workspace filesystem disappeared during disk admission"));
}

std::expected<void, std::string> ensure_session_disk_headroom(std::filesystem::path const& project,
                                                              std::string_view isolation,
                                                              std::optional<std::string> const& reattach_path,
                                                              std::optional<std::string> const& reattach_branch,
                                                              VolumeProbe const& volumes) {
    auto canonical = canonical_existing_directory(project, "projectPath");
    if (!canonical) return std::unexpected(canonical.error());
    auto iso = normalized_isolation(isolation);
    if (!iso) return std::unexpected(iso.error());
    auto target = validate_cleanup_reattach_target(*canonical, *iso, reattach_path, reattach_branch);
    if (!target) return std::unexpected(target.error());
    std::optional<std::filesystem::path> target_path;
    // The outer result was checked above; this tests the optional inside it, which is empty when
    // there is no target to measure.
    if (*target) target_path = std::filesystem::path((*target)->path);
    auto headroom = inspect_session_disk_headroom(*canonical, *iso, target_path, kMinimumSessionHeadroom, volumes);
    if (!headroom) return std::unexpected(headroom.error());
    if (headroom->has_enough_space) return {};
    return std::unexpected(low_disk_space_error(headroom->path, *iso, headroom->available_bytes,
                                                headroom->required_bytes, target_path));
}

// Builds a fixed prefix followed by a JSON object, so a receiver can recognise the case and read
// the numbers. Paths go through utf8_lossy because file names may hold bytes that are not valid
// UTF-8.
std::string low_disk_space_error(std::filesystem::path const& destination, std::string const& isolation,
                                 std::uint64_t available, std::uint64_t required,
                                 std::optional<std::filesystem::path> const& reattach_path) {
    Json j = Json::object();
    j["destinationPath"] = utf8_lossy(destination.native());
    j["availableBytes"] = available;
    j["requiredBytes"] = required;
    j["hasEnoughSpace"] = false;
    j["isolation"] = isolation;
    if (reattach_path) {
        std::string_view t = trim(reattach_path->native());
        if (!t.empty()) j["reattachWorktreePath"] = utf8_lossy(t);
    }
    return "lowDiskSpace:" + dump_json(j);
}

// Adds up the lengths of regular files and of links themselves, without following links, not even
// one given as the starting path. A 100-byte file beside a link with a 7-byte target gives 107.
// Directories and special files add nothing, and one unreadable entry fails the whole count.
std::expected<std::uint64_t, std::string> directory_size_without_links(std::filesystem::path const& path) {
    // An explicit stack: a tree of any depth cannot exhaust the thread's stack.
    std::vector<std::filesystem::path> stack = {path};
    std::uint64_t total = 0;
    while (!stack.empty()) {
        std::filesystem::path current = std::move(stack.back());
        stack.pop_back();
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0)
            return std::unexpected(fmt::format("Could not inspect {}: {}", current.string(), os_error_text(errno)));
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
            std::filesystem::directory_iterator it(current, ec);
            if (ec) return std::unexpected(fmt::format("Could not read {}: {}", current.string(), os_error_text(ec)));
            for (; it != std::filesystem::directory_iterator(); it.increment(ec)) stack.push_back(it->path());
            // A failed increment turns the iterator into the end iterator, so the loop stops as if
            // finished. Only this check tells a partial listing from a complete one.
            if (ec) return std::unexpected(fmt::format("Could not read {}: {}", current.string(), os_error_text(ec)));
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
        }
    }
    return total;
}

}  // namespace ravel::worktree
