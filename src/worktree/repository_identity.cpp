/*
 * Works out where a directory sits in its Git repository and whether two paths name the same
 * place. Git's answers arrive through git_stdout or the git readers, and failures travel back as
 * error text or as a readiness kind instead of being thrown by hand. Comparisons work on path
 * components and not on strings; the prefix and equality tests are purely lexical, so callers that
 * care about links resolve both paths first. resolve_worktree_project_path joins these pieces: it
 * proves that both directories share one repository, then carries the project's prefix over to the
 * checkout.
 */
#include "worktree/repository_identity.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_read.h"
#include "worktree/checkout_reads.h"

namespace ravel::worktree {

namespace {

constexpr std::string_view kNonUtf8Workspace = "Git workspace path is not valid UTF-8";

// Splits a path into comparable parts: "/a/./b/" gives "/", "a", "b". The empty part that a
// trailing slash leaves behind is dropped, or "/a/b/" and "/a/b" would differ.
std::vector<std::string> components(std::filesystem::path const& p) {
    std::vector<std::string> out;
    for (auto const& c : p.lexically_normal()) {
        std::string s = c.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// canonical needs the whole path to exist, so a missing path and an unreadable one both come back
// as none.
std::optional<std::filesystem::path> canonical_or_none(std::filesystem::path const& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

// Comparing parts keeps "/a/bc" from counting as inside "/a/b", which a string prefix would allow.
// Equal paths pass, and an empty root has no parts and so is a prefix of every path.
bool has_path_prefix(std::filesystem::path const& path, std::filesystem::path const& root) {
    auto p = components(path);
    auto r = components(root);
    // std::equal below reads r.size() parts from p, so p must be at least that long.
    if (r.size() > p.size()) return false;
    return std::equal(r.begin(), r.end(), p.begin());
}

bool same_path_components(std::filesystem::path const& a, std::filesystem::path const& b) {
    return components(a) == components(b);
}

// stat follows links, so a link and its target count as one file. A dangling link, like a missing
// path, gives false.
bool same_file(std::filesystem::path const& a, std::filesystem::path const& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::expected<std::string, std::string> git_stdout(std::filesystem::path const& dir,
                                                   std::vector<std::string> const& args) {
    auto out = git::read_git_output(dir, args);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
}

git::GitRead<std::optional<std::string>> read_tree_id(std::filesystem::path const& dir, std::string const& revision) {
    return read_peeled_id(dir, revision, "tree");
}

// Asks in order: is this a work tree, does the revision have a tree, and does that tree hold the
// project's directory. Unanswered is kept apart from the negative kinds, so a git run that failed
// is not reported as a plain "no".
WorktreeReadiness worktree_readiness(std::filesystem::path const& dir, std::optional<std::string> const& revision) {
    using Kind = WorktreeReadiness::Kind;
    auto inside = read_work_tree(dir);
    if (!inside) return {Kind::Unanswered, inside.error()};
    if (!*inside) return {Kind::NotAWorkTree, {}};
    std::string rev = revision.value_or("HEAD");
    auto tree = read_tree_id(dir, rev);
    if (!tree) return {Kind::Unanswered, tree.error().message()};
    if (!*tree) return {Kind::RevisionUnresolved, {}};
    auto prefix = git_relative_prefix(dir);
    if (!prefix) return {Kind::PrefixUnavailable, prefix.error()};
    // An empty prefix means dir is the top of the work tree, so the revision's tree is itself the
    // project and no path lookup is needed.
    if (prefix->empty()) return {Kind::Ready, **tree};
    // With rev "HEAD" and prefix "apps/web" this looks up "HEAD:apps/web". Exit 1 is accepted as
    // the answer "no such path" and not as a failed run.
    auto object = git::read_git_lookup(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + ":" + *prefix},
                                       git::GitExitAnswer{1, {}});
    if (!object) return {Kind::Unanswered, object.error().message()};
    if (!*object || (*object)->empty()) return {Kind::ProjectPathMissing, *prefix};
    // The path may exist in the revision as a file; only a tree can be the project's directory.
    auto type = git::read_git_text(dir, {"cat-file", "-t", **object});
    if (!type) return {Kind::Unanswered, type.error().message()};
    if (*type != "tree") return {Kind::ProjectPathMissing, *prefix};
    // The detail is the id of the revision's whole tree, even when the project is a subdirectory
    // of it.
    return {Kind::Ready, **tree};
}

std::expected<std::filesystem::path, std::string> canonical_directory(std::filesystem::path const& path,
                                                                      std::string_view label) {
    std::error_code ec;
    // With an error code, is_directory also returns false for a path it cannot inspect, so that
    // case gets the same message as a missing one.
    if (!std::filesystem::is_directory(path, ec))
        return std::unexpected(fmt::format("{} does not exist: {}", label, path.string()));
    auto c = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve {}: {}", label, os_error_text(ec)));
    return c;
}

std::expected<std::string, std::string> git_relative_prefix(std::filesystem::path const& dir) {
    if (!is_valid_utf8(dir.native())) return std::unexpected(std::string("Git workspace path is not valid UTF-8"));
    auto out = git_stdout(dir, {"rev-parse", "--show-prefix"});
    if (!out) return std::unexpected(out.error());
    if (!is_valid_utf8(*out)) return std::unexpected(std::string("Git project prefix is not valid UTF-8"));
    // Line ends are stripped before slashes because git writes "apps/web/" and then a newline; the
    // result is "apps/web". At the top of the work tree only the newline is printed, which leaves
    // the empty string that callers test for.
    std::string p = *out;
    while (!p.empty() && (p.back() == '\r' || p.back() == '\n')) p.pop_back();
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

std::expected<std::filesystem::path, std::string> canonical_git_common_dir(std::filesystem::path const& dir) {
    if (!is_valid_utf8(dir.native())) return std::unexpected(std::string(kNonUtf8Workspace));
    auto out = git_stdout(dir, {"rev-parse", "--git-common-dir"});
    if (!out) return std::unexpected(out.error());
    return canonical_named_common_dir(dir, *out);
}

std::expected<std::filesystem::path, std::string> canonical_named_common_dir(std::filesystem::path const& dir,
                                                                             std::string_view out) {
    if (!is_valid_utf8(dir.native())) return std::unexpected(std::string(kNonUtf8Workspace));
    if (!is_valid_utf8(out)) return std::unexpected(std::string("Git common directory is not valid UTF-8"));
    std::string text(trim(out));
    // An empty path joined to dir would resolve to dir itself and pass for the common directory.
    if (text.empty()) return std::unexpected(std::string("Git did not report a common repository directory"));
    std::filesystem::path p(text);
    // Git may print just ".git". Without this join, canonical would resolve it against the
    // process's current directory.
    if (!p.is_absolute()) p = dir / p;
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve Git common directory: {}", os_error_text(ec)));
    return c;
}

// Maps the project's place in its repository to the same place in the checkout: a project at
// prefix "apps/web" yields "apps/web" below the checkout's root. An empty prefix yields the root
// itself, as the walk then has no parts.
std::expected<std::string, std::string> resolve_worktree_project_path(std::filesystem::path const& project,
                                                                      std::filesystem::path const& checkout) {
    auto p = canonical_directory(project, "project workspace");
    if (!p) return std::unexpected(p.error());
    auto c = canonical_directory(checkout, "isolated checkout");
    if (!c) return std::unexpected(c.error());
    auto pc = canonical_git_common_dir(*p);
    if (!pc) return std::unexpected(pc.error());
    auto cc = canonical_git_common_dir(*c);
    if (!cc) return std::unexpected(cc.error());
    // Linked worktrees of one repository share a common directory, so differing ones mean the
    // checkout is not from the project's repository.
    if (components(*pc) != components(*cc))
        return std::unexpected(std::string("Isolated checkout belongs to a different Git repository"));
    auto prefix = git_relative_prefix(*p);
    if (!prefix) return std::unexpected(prefix.error());
    auto checkout_prefix = git_relative_prefix(*c);
    if (!checkout_prefix) return std::unexpected(checkout_prefix.error());
    // The prefix counts from the repository's top. If the checkout path were a subdirectory, the
    // prefix would be appended to the wrong base.
    if (!checkout_prefix->empty())
        return std::unexpected(std::string("Stored worktree path is not the isolated checkout root"));
    std::filesystem::path walked = *c;
    // Checks one part at a time, for example "apps" and then "apps/web". lstat has to see each
    // level by itself, because it follows links in every part but the last.
    for (auto const& part : std::filesystem::path(*prefix)) {
        std::string name = part.string();
        if (name == ".git") return std::unexpected(std::string("Git project prefix enters repository metadata"));
        if (name.empty() || name == "." || name == ".." || part.has_root_path())
            return std::unexpected(std::string("Git project prefix escapes the repository root"));
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0)
            return std::unexpected(fmt::format("Session workspace does not exist: {}", walked.string()));
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("Session workspace traverses a symbolic link"));
    }
    std::error_code ec;
    auto resolved = std::filesystem::canonical(walked, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve session workspace: {}", os_error_text(ec)));
    // The walk accepts a regular file as a part, so the end result must still prove to be a
    // directory, and one inside the checkout.
    if (!std::filesystem::is_directory(resolved, ec) || !has_path_prefix(resolved, *c))
        return std::unexpected(std::string("Session workspace escapes the isolated checkout"));
    return frontend_path(resolved);
}

// Resolves links in the part of a path that exists and keeps the rest as written. If "/link" leads
// to "/data" and "new/x" is not there yet, "/link/new/x" becomes "/data/new/x". A path whose
// missing end contains ".." or a trailing slash is returned unchanged, as is one with no
// resolvable ancestor.
std::filesystem::path resolve_path_with_missing_tail(std::filesystem::path const& path) {
    if (auto c = canonical_or_none(path)) return *c;
    std::vector<std::filesystem::path> tail;
    std::filesystem::path current = path;
    while (true) {
        auto name = current.filename();
        if (name.empty() || name == "..") return path;
        tail.push_back(name);
        auto parent = current.parent_path();
        if (parent.empty() || parent == current) return path;
        if (auto c = canonical_or_none(parent)) {
            std::filesystem::path out = *c;
            // The names were gathered from the leaf upwards, so they are put back in reverse.
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
            return out;
        }
        current = parent;
    }
}

// Overlap counts in both directions and includes equality. The root may not have been created yet,
// hence the resolver that tolerates missing ends.
bool worktree_root_overlaps_project(std::filesystem::path const& root, std::filesystem::path const& project) {
    auto r = resolve_path_with_missing_tail(root);
    auto p = resolve_path_with_missing_tail(project);
    return has_path_prefix(r, p) || has_path_prefix(p, r);
}

bool same_checkout_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    auto ca = canonical_or_none(a);
    auto cb = canonical_or_none(b);
    // If either path cannot be resolved, only identical spelling matches, so "/a/b" and "/a/b/"
    // then differ.
    if (!ca || !cb) return a.native() == b.native();
    return components(*ca) == components(*cb);
}

// Both paths must exist. A path also counts as under itself.
bool path_is_under(std::filesystem::path const& path, std::filesystem::path const& root) {
    auto p = canonical_or_none(path);
    auto r = canonical_or_none(root);
    return p && r && has_path_prefix(*p, *r);
}

// The result is a key for comparison and not a path to open, since backslashes, legal in POSIX
// names, are rewritten.
std::string comparable_worktree_registry_path(std::filesystem::path const& path) {
    std::string text = utf8_lossy(resolve_path_with_missing_tail(path).native());
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::expected<std::string, std::string> frontend_path(std::filesystem::path const& path) {
    if (!is_valid_utf8(path.native()))
        return std::unexpected(std::string("Session workspace path is not valid UTF-8"));
    return path.string();
}

}  // namespace ravel::worktree
