/*
 * Lets a checkout use the project's node_modules and ignored environment files through symbolic
 * links, and later recognises or removes such links. provision_worktree_shared_state runs both
 * steps and logs an outcome for each. No record of created links is kept: an entry counts as
 * shared when the project's path and the checkout's path reach the same file through same_file.
 * Provisioning leaves entries that already stand in the checkout alone, and it tests each new link
 * by following it, removing one that does not lead back to the project.
 */
#include "worktree/shared_provisioning.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/output_text.h"
#include "worktree/repository_identity.h"

namespace ravel::worktree {

namespace {

// lstat also sees a link whose target is gone. Such a link still occupies the name and would make
// symlink fail.
bool exists_no_follow(std::filesystem::path const& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular(std::filesystem::path const& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(std::filesystem::path const& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The enum value is the index, so this list must keep the order of DependencyReuse. A new
// enumerator needs its name at the same position, or the lookup returns a wrong name or reads past
// the end.
std::string_view dependency_reuse_name(DependencyReuse r) {
    constexpr std::string_view names[] = {"Linked",           "AlreadyLinked",             "NoInstalledDependencies",
                                          "LockfileMismatch", "WorktreeDependenciesExist", "LinkFailed"};
    return names[static_cast<int>(r)];
}

// The same rule ties this list to the order of EnvProvision.
std::string_view env_provision_name(EnvProvision p) {
    constexpr std::string_view names[] = {"Linked", "AlreadyPresent", "Failed"};
    return names[static_cast<int>(p)];
}

// The dot after ".env" matters: ".env.local" matches, while ".envrc" does not.
bool is_env_file_name(std::string_view name) { return name == ".env" || name.starts_with(".env."); }

// Equal bytes pass at once; otherwise lines are compared without their trailing "\r", so "a\r\nb"
// equals "a\nb". A final newline still counts, because "a\n" splits into "a" and an empty piece. A
// file that cannot be read equals nothing.
bool same_text_file_contents(std::filesystem::path const& a, std::filesystem::path const& b) {
    auto ta = read_file(a), tb = read_file(b);
    if (!ta || !tb) return false;
    if (*ta == *tb) return true;
    auto lines = [](std::string const& t) {
        // The pieces are views into ta and tb, which outlive the comparison below.
        std::vector<std::string_view> out;
        std::string_view v = t;
        for (std::size_t start = 0;;) {
            std::size_t nl = v.find('\n', start);
            std::string_view piece = v.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
            if (piece.ends_with('\r')) piece.remove_suffix(1);
            out.push_back(piece);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        return out;
    };
    return lines(*ta) == lines(*tb);
}

bool has_shared_dependencies(std::filesystem::path const& project, std::filesystem::path const& dependency_path) {
    return same_file(project / "node_modules", dependency_path / "node_modules");
}

DependencyReuse provision_shared_dependencies(std::filesystem::path const& project,
                                              std::filesystem::path const& dependency_path) {
    auto const p = project / "node_modules";
    auto const w = dependency_path / "node_modules";
    // Comes first so that a repeated run reports AlreadyLinked; the link from an earlier run would
    // otherwise end up as WorktreeDependenciesExist.
    if (has_shared_dependencies(project, dependency_path)) return DependencyReuse::AlreadyLinked;
    if (!is_dir(p)) return DependencyReuse::NoInstalledDependencies;
    if (exists_no_follow(w)) return DependencyReuse::WorktreeDependenciesExist;
    if (!is_regular(project / "package.json") || !is_regular(dependency_path / "package.json") ||
        !same_text_file_contents(project / "package.json", dependency_path / "package.json"))
        return DependencyReuse::LockfileMismatch;
    // Every lockfile found on either side must be on both and agree. If both have the same
    // yarn.lock but only the project has package-lock.json, the result is a mismatch. matched
    // stays false when neither side has a lockfile, and that is refused too, since nothing then
    // shows that the installed tree fits the checkout.
    bool matched = false;
    for (std::string_view name :
         {"pnpm-lock.yaml", "package-lock.json", "npm-shrinkwrap.json", "yarn.lock", "bun.lock", "bun.lockb"}) {
        bool here = is_regular(project / name), there = is_regular(dependency_path / name);
        if (!here && !there) continue;
        if (here != there) return DependencyReuse::LockfileMismatch;
        bool same;
        // This lockfile is binary, so ignoring line endings would be wrong and the bytes must be
        // equal.
        if (name == "bun.lockb") {
            auto a = read_file(project / name), b = read_file(dependency_path / name);
            same = a && b && *a == *b;
        } else {
            same = same_text_file_contents(project / name, dependency_path / name);
        }
        if (!same) return DependencyReuse::LockfileMismatch;
        matched = true;
    }
    if (!matched) return DependencyReuse::LockfileMismatch;
    if (::symlink(p.c_str(), w.c_str()) != 0) {
        spdlog::warn("[worktree-deps] could not link {} to {}: {}", w.string(), p.string(), os_error_text(errno));
        return DependencyReuse::LinkFailed;
    }
    // symlink succeeds without looking at its target. A relative target, for instance, is resolved
    // from the link's own directory, so only following the link shows that it works. An unusable
    // one is removed to free the name for the checkout's own install.
    if (has_shared_dependencies(project, dependency_path)) return DependencyReuse::Linked;
    if (::unlink(w.c_str()) != 0)
        spdlog::warn("[worktree-deps] dependency link was unusable and could not be removed at {}: {}", w.string(),
                     os_error_text(errno));
    spdlog::warn("[worktree-deps] dependency link at {} could not be traversed; using an independent tree", w.string());
    return DependencyReuse::LinkFailed;
}

std::expected<std::vector<std::string>, std::string> discover_primary_env_files(std::filesystem::path const& project) {
    // A project folder that is not there holds none.
    struct stat st {};
    if (::stat(project.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::vector<std::string>{};
    // Names as they stand (NUL-separated, never quoted or trimmed): each one
    // is linked into a checkout by exactly these bytes.
    auto out = git_stdout(project, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
    if (!out) return std::unexpected(out.error());
    std::vector<std::string> names;
    for (std::string_view line : git::split_nul(*out)) {
        // With --directory git reports a wholly ignored directory as a single entry ending in "/",
        // so environment files inside one are not found here.
        if (line.ends_with('/') || !is_valid_utf8(line)) continue;
        // Only the last part is tested, but the whole relative path is kept: "apps/web/.env.local"
        // matches through ".env.local".
        std::size_t slash = line.rfind('/');
        std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
        if (is_env_file_name(last)) names.emplace_back(line);
    }
    // Sorting before the cut makes the same set of files always keep the same first kMaxEnvFiles.
    std::sort(names.begin(), names.end());
    if (names.size() > kMaxEnvFiles) names.resize(kMaxEnvFiles);
    return names;
}

// Gives one outcome per name, in the order given; a failure does not stop the names after it.
std::vector<std::pair<std::string, EnvProvision>> prepare_shared_env_files(std::filesystem::path const& project,
                                                                           std::filesystem::path const& dependency_path,
                                                                           std::vector<std::string> const& names) {
    std::vector<std::pair<std::string, EnvProvision>> out;
    for (auto const& name : names) {
        auto s = project / name;
        auto t = dependency_path / name;
        // The target is checked before the source, so an existing entry reports AlreadyPresent
        // even if the project's file is gone or the entry is a dangling link.
        if (exists_no_follow(t)) {
            out.emplace_back(name, EnvProvision::AlreadyPresent);
            continue;
        }
        if (!is_regular(s)) {
            out.emplace_back(name, EnvProvision::Failed);
            continue;
        }
        std::error_code ec;
        // A name such as "apps/web/.env" may need directories the checkout lacks. If creating them
        // fails, the test below skips symlink, and the log takes its reason from ec and not from
        // errno.
        std::filesystem::create_directories(t.parent_path(), ec);
        if (ec || ::symlink(s.c_str(), t.c_str()) != 0) {
            spdlog::warn("[worktree-env] could not provision {} into {}: {}", name, dependency_path.string(),
                         ec ? os_error_text(ec) : os_error_text(errno));
            out.emplace_back(name, EnvProvision::Failed);
            continue;
        }
        if (same_file(s, t)) {
            out.emplace_back(name, EnvProvision::Linked);
            continue;
        }
        ::unlink(t.c_str());
        spdlog::warn("[worktree-env] link at {} could not be traversed; skipped", t.string());
        out.emplace_back(name, EnvProvision::Failed);
    }
    return out;
}

// The two steps are independent: no outcome for node_modules stops the environment files, and a
// failed listing leaves the node_modules link in place.
void provision_worktree_shared_state(std::filesystem::path const& project, std::filesystem::path const& dependency_path) {
    auto reuse = provision_shared_dependencies(project, dependency_path);
    spdlog::info("[worktree-deps] project={} worktree={} outcome={}", project.string(), dependency_path.string(),
                 dependency_reuse_name(reuse));
    auto names = discover_primary_env_files(project);
    if (!names) {
        spdlog::warn("[worktree-env] project={} worktree={}: no environment file linked: {}", project.string(),
                     dependency_path.string(), names.error());
        return;
    }
    for (auto const& [name, outcome] : prepare_shared_env_files(project, dependency_path, *names))
        spdlog::info("[worktree-env] project={} worktree={} file={} outcome={}", project.string(),
                     dependency_path.string(), name, env_provision_name(outcome));
}

// Tells whether an entry in the checkout is shared with the project. For checkout "/w/c", the
// entry "/w/c/apps/.env" is compared with "apps/.env" in the project. A separate copy has its own
// inode and gives false, as does a link whose target was deleted.
bool managed_shared_env_entry(std::filesystem::path const& project, std::filesystem::path const& dependency_path,
                              std::filesystem::path const& entry) {
    if (!has_path_prefix(entry, dependency_path)) return false;
    auto relative = entry.lexically_relative(dependency_path);
    if (relative.empty() || relative == ".") return false;
    // A ".." part would lead project / relative out of the project, and a rooted part would
    // replace the project path altogether.
    for (auto const& part : relative) {
        std::string s = part.string();
        if (part.has_root_path() || s.empty() || s == "." || s == "..") return false;
    }
    std::string last = relative.filename().string();
    if (!is_valid_utf8(last) || !is_env_file_name(last)) return false;
    return same_file(project / relative, entry);
}

// If the strict resolution fails, the checkout as given is used only for a project at its
// repository's top, where the prefix is empty. For one at "apps/web" the first error is returned,
// because the checkout's top is not that project's directory.
std::expected<std::filesystem::path, std::string> effective_dependency_worktree_path(
    std::filesystem::path const& project, std::filesystem::path const& checkout) {
    auto resolved = resolve_worktree_project_path(project, checkout);
    if (resolved) return std::filesystem::path(*resolved);
    auto canonical = canonical_directory(project, "project workspace");
    if (!canonical) return std::unexpected(canonical.error());
    auto prefix = git_relative_prefix(*canonical);
    if (!prefix) return std::unexpected(prefix.error());
    if (!prefix->empty()) return std::unexpected(resolved.error());
    return checkout;
}

// Makes sure the checkout's node_modules is not the project's. A missing entry or an independent
// real directory is already fine and stays as it is; a shared link is removed; a link leading
// elsewhere is refused, since it may belong to someone else.
std::expected<void, std::string> detach_shared_dependencies_for_verification(
    std::filesystem::path const& project, std::filesystem::path const& dependency_path) {
    auto const w = dependency_path / "node_modules";
    struct stat st {};
    if (::lstat(w.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("Cannot inspect verification dependencies at " + w.string() + ": " + os_error_text(errno));
    }
    if (has_shared_dependencies(project, dependency_path)) {
        // unlink removes the link alone and leaves the project's tree behind it untouched.
        if (::unlink(w.c_str()) != 0)
            return std::unexpected("Cannot detach verification dependencies at " + w.string() + ": " +
                                   os_error_text(errno));
    } else if (S_ISLNK(st.st_mode)) {
        return std::unexpected("Refusing to remove an unowned verification dependency link at " + w.string() + ".");
    }
    // Looks at the path afresh instead of relying on the unlink. Success needs either no entry at
    // all or one that is neither a link nor shared.
    if (::lstat(w.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("Cannot verify dependency isolation at " + w.string() + ": " + os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode) || has_shared_dependencies(project, dependency_path))
        return std::unexpected(std::string("Verification dependency isolation could not be proven after detaching the link."));
    return {};
}

}  // namespace ravel::worktree
