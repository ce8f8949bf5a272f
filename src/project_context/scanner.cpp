/*
 * Turns workspace files into sorted, classified and fingerprinted rows. A full scan takes its
 * candidates from git's listings or, without them, from a bounded directory walk, while scan_paths
 * takes them from its caller. Both feed them one by one to RowPass::offer, which cleans the path,
 * drops repeats, applies the exclusions, checks containment and builds the row. The exclusion
 * counters, the read budget and the set of seen paths are shared across one pass. finish has to
 * run after the last offer, because it sorts the rows and copies those counters into the outcome.
 */
#include "project_context/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git_read.h"
#include "project_context/evidence/classification.h"
#include "project_context/evidence/exclusions.h"
#include "project_context/evidence/fingerprint.h"

namespace ravel::project_context::scanner {

namespace {

namespace fs = std::filesystem;

// Applies to each listing separately, so a scan that also asks for untracked files can spend this
// limit twice.
constexpr std::chrono::seconds kGitListLimit{15};
// line_count looks for a NUL only in this many leading bytes, so a later one does not stop a file
// from being counted as text.
constexpr std::size_t kNulProbeBytes = 8192;

struct Candidate {
    std::string path;
    bool untracked = false;
};


// Resolves every link and dot segment, which needs the path to exist; a missing or unreachable
// path gives nullopt instead of an exception.
std::optional<fs::path> canonical_path(fs::path const& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Decides whether a listed file may become a row: regular files whose
// directory really lies inside the workspace; links never.
class ContainmentGuard {
public:
    explicit ContainmentGuard(fs::path root) : root_(std::move(root)) {}

    // Symlink means a link whose target is inside the root, Escape anything that resolves outside
    // or not at all. offer counts both as excluded, but passes over Skip without counting it.
    enum class Verdict { Admit, Symlink, Escape, Skip };

    // Fills status through lstat, so a final link is seen as a link and not as its target. The
    // caller reuses that status for size and time, which are meaningful for a row only after
    // Admit.
    Verdict admit(fs::path const& path, struct ::stat& status) {
        if (::lstat(path.c_str(), &status) != 0) return Verdict::Skip;
        if (S_ISREG(status.st_mode)) {
            fs::path const parent = path.has_parent_path() ? path.parent_path() : path;
            auto const key = parent.string();
            auto cached = inside_.find(key);
            if (cached == inside_.end()) {
                // lstat refuses a link only in the last component, so the directory is resolved
                // too. With root /w and a link /w/lib to /opt/lib, the file /w/lib/x.c is regular,
                // but its parent resolves to /opt/lib and the verdict is Escape. The answer is
                // cached per directory, so its other files cost no further resolving.
                auto canonical = canonical_path(parent);
                cached = inside_.emplace(key, canonical && path_within(root_, *canonical)).first;
            }
            return cached->second ? Verdict::Admit : Verdict::Escape;
        }
        if (S_ISLNK(status.st_mode)) {
            auto target = canonical_path(path);
            // A dangling link or a link loop has no canonical target and is treated as leaving the
            // workspace.
            if (!target) return Verdict::Escape;
            return path_within(root_, *target) ? Verdict::Symlink : Verdict::Escape;
        }
        return Verdict::Skip;
    }

private:
    // Must be canonical already, since it is compared with canonical paths component by component.
    fs::path root_;
    std::unordered_map<std::string, bool> inside_;
};

// Limits how many files a pass opens for hashing. The count rises before the read, so a file that
// fails to open still uses up one unit.
struct Budget {
    std::uint64_t count = 0;
    std::uint64_t limit = 1;
};

// At most max bytes of a regular file, read without following a final link
// and without blocking on anything that is not a plain file.
std::optional<std::string> read_file(fs::path const& path, std::uint64_t max) {
    // The path may have changed since it was checked with lstat. O_NOFOLLOW refuses a link put
    // there meanwhile, and O_NONBLOCK keeps a FIFO without a writer from hanging the open; the
    // fstat below then checks the type of what was really opened.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct ::stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // The buffer is sized once from the current length, so bytes appended during the read are left
    // out.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(max, status.st_size)), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t const n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) return std::nullopt;
        // End of file before the buffer is full means the file shrank; the resize below then cuts
        // off the unused zero bytes.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Counts a last line without a newline as well: "a\nb" and "a\nb\n" both give 2. Empty input and
// input with an early NUL give 0, and larger counts stop at UINT32_MAX.
std::uint32_t line_count(std::string_view bytes) {
    if (bytes.empty() || bytes.substr(0, kNulProbeBytes).find('\0') != std::string_view::npos) return 0;
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (bytes.back() != '\n') ++lines;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, UINT32_MAX));
}

// Fills content_hash from the cheapest source that applies: the prior entry, then the file's
// bytes, then a fingerprint of size and time. Only a file above kMaxFileBytes yields nullopt,
// which offer counts as excluded.
std::optional<storage::FileRow> build_row(fs::path const& absolute, std::string const& relative,
                                          struct ::stat const& status, bool untracked, ExclusionSet& exclusions,
                                          std::map<std::string, storage::FileMetadata> const& prior, Budget& budget) {
    auto const size = static_cast<std::uint64_t>(status.st_size);
    if (size > kMaxFileBytes) {
        exclusions.count("size");
        return std::nullopt;
    }
    storage::FileRow row;
    row.path = relative;
    row.size = size;
    row.mtime_ms = fingerprint::mtime_millis(status);
    row.classification = std::string(classification::classify(relative));
    row.is_untracked = untracked;
    // Equal size and millisecond time stand for unchanged content. This path does not touch the
    // budget, so a rescan spends its reads on files that are new or changed. An empty prior hash
    // never matches, so such a file is tried again.
    if (auto it = prior.find(relative); it != prior.end() && it->second.size == size &&
                                        it->second.mtime_ms == row.mtime_ms && !it->second.content_hash.empty()) {
        row.content_hash = it->second.content_hash;
        return row;
    }
    // A 3 MiB file is over the content limit but under the row limit, so it goes on to the
    // metadata fingerprint below, as does a small file once the budget is spent.
    if (size <= kMaxContentBytes && budget.count < budget.limit) {
        ++budget.count;
        auto bytes = read_file(absolute, kMaxContentBytes);
        // An unreadable file keeps its row, with no hash, line count or content-based class set
        // here.
        if (!bytes) return row;
        row.content_hash = fingerprint::content_hash(*bytes);
        if (fingerprint::looks_binary(*bytes)) {
            // Raises the reason's counter although the row is kept; outcome.excluded does not
            // change.
            exclusions.count("binary_media");
            row.classification = "binary";
        } else {
            // The path alone suggested binary, but a leading "#!" marks a script, so the content
            // overrides the name.
            if (row.classification == "binary" && bytes->starts_with("#!")) row.classification = "source";
            row.line_count = line_count(*bytes);
        }
        return row;
    }
    row.content_hash = fingerprint::metadata_fingerprint(size, row.mtime_ms);
    return row;
}

// Depth-first walk with an explicit stack, returning regular files and links as candidates. On a
// bound or a cancellation it returns what it has so far and sets truncated.
std::vector<Candidate> walk(fs::path const& root, Cancelled const& cancelled, ExclusionSet& exclusions,
                            bool& truncated) {
    // dir keeps the name's raw bytes, which are needed to open it, while prefix holds the relative
    // text passed through utf8_lossy for rows and exclusion rules.
    struct Pending {
        fs::path dir;
        std::string prefix;
        std::size_t depth;
    };
    std::vector<Candidate> out;
    std::vector<Pending> stack{{root, {}, 0}};
    std::size_t entries = 0;
    while (!stack.empty()) {
        auto const current = std::move(stack.back());
        stack.pop_back();
        if (cancelled()) {
            truncated = true;
            return out;
        }
        // Opened without following a link and closed on exec; DT_* types
        // come from the entries themselves, so nothing below is followed.
        int const flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (current.depth > 0 ? O_NOFOLLOW : 0);
        // Only the root, at depth 0, may itself be a link; a subdirectory replaced by one since it
        // was listed fails to open.
        UniqueFd fd(::open(current.dir.c_str(), flags));
        DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
        if (!dir) {
            // One unreadable directory marks the result truncated, but the rest of the stack is
            // still walked.
            truncated = true;
            continue;
        }
        // After a successful fdopendir the stream owns the descriptor and closedir closes it.
        // Without the release it would be closed twice; when fdopendir fails, fd still closes it.
        fd.release();
        std::size_t const depth = current.depth + 1;
        bool stop = false;
        while (auto* entry = ::readdir(dir)) {
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..") continue;
            // entries runs across all directories and counts files, links and folders alike,
            // excluded ones too. The 50,001st entry stops the walk.
            if (cancelled() || ++entries > kMaxWalkEntries || out.size() >= kMaxPaths) {
                // Leaves through a flag rather than a return so that closedir below still runs.
                truncated = stop = true;
                break;
            }
            std::string const rel =
                current.prefix.empty() ? utf8_lossy(name) : current.prefix + "/" + utf8_lossy(name);
            unsigned char type = entry->d_type;
            fs::path const full = current.dir / std::string(name);
            // Some file systems do not report a type in the entry, so lstat supplies it. Sockets,
            // devices and the like stay DT_UNKNOWN and match neither branch below.
            if (type == DT_UNKNOWN) {
                struct ::stat status {};
                if (::lstat(full.c_str(), &status) != 0) continue;
                type = S_ISREG(status.st_mode) ? DT_REG : S_ISLNK(status.st_mode) ? DT_LNK
                                                        : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG || type == DT_LNK) {
                out.push_back({rel, false});
            } else if (type == DT_DIR) {
                // depth is that of the child: a folder at depth 24 is still pushed, one at 25 is
                // not, and the result is marked truncated.
                if (depth > kMaxWalkDepth) {
                    truncated = true;
                    continue;
                }
                // Checked before pushing, so an excluded folder is never opened and its content
                // uses none of the entry bound. Files are checked later, in offer.
                if (exclusions.evaluate(rel, true)) continue;
                stack.push_back({full, rel, depth});
            }
        }
        ::closedir(dir);
        if (stop) return out;
    }
    return out;
}

// State of one pass. The exclusions, prior entries and outcome are references that must outlive
// it; the budget is its own copy, so finish has to be given pass.budget.
struct RowPass {
    std::string root_text;
    ExclusionSet& exclusions;
    std::map<std::string, storage::FileMetadata> const& prior;
    ContainmentGuard guard;
    Budget budget;
    // Holds cleaned paths, so "./a.c" and "a.c" count as one file.
    std::unordered_set<std::string> seen;
    ScanOutcome& outcome;

    // Runs the cheap text checks before any file system call. A path that cannot be cleaned or was
    // already seen leaves no trace in the counts.
    void offer(std::string_view listed, bool untracked) {
        auto relative = sanitize_relative(listed);
        if (!relative || !seen.insert(*relative).second) return;
        if (exclusions.evaluate(*relative, false)) {
            ++outcome.excluded;
            return;
        }
        fs::path const absolute = fs::path(root_text) / *relative;
        struct ::stat status {};
        switch (guard.admit(absolute, status)) {
        case ContainmentGuard::Verdict::Symlink:
            exclusions.count("symlink");
            ++outcome.excluded;
            return;
        case ContainmentGuard::Verdict::Escape:
            exclusions.count("escape");
            ++outcome.excluded;
            return;
        // Typically a file deleted from disk but still listed by git, or a directory entry such as
        // a submodule.
        case ContainmentGuard::Verdict::Skip:
            return;
        case ContainmentGuard::Verdict::Admit:
            break;
        }
        if (auto row = build_row(absolute, *relative, status, untracked, exclusions, prior, budget))
            outcome.rows.push_back(std::move(*row));
        else
            ++outcome.excluded;
    }
};

// Paths are unique after the seen check, so the sorted order does not depend on the order in which
// candidates arrived.
void finish(ScanOutcome& outcome, ExclusionSet const& exclusions, Budget const& budget) {
    std::stable_sort(outcome.rows.begin(), outcome.rows.end(),
                     [](storage::FileRow const& a, storage::FileRow const& b) { return a.path < b.path; });
    outcome.exclusion_counts = exclusions.counters();
    outcome.hashed_files = budget.count;
    outcome.incomplete = outcome.truncated;
}

// Gives the canonical root for the containment guard only; file paths are still built from the
// descriptor's own spelling. An empty, missing or non-directory path returns false without
// throwing.
bool usable_root(ProjectDescriptor const& descriptor, std::optional<fs::path>& canonical) {
    std::error_code ec;
    if (descriptor.workspace_path.empty() || !fs::is_directory(descriptor.workspace_path, ec)) return false;
    canonical = canonical_path(descriptor.workspace_path);
    return canonical.has_value();
}

// The flags let a caller tell an unusable root from a workspace that has no files.
ScanOutcome empty_truncated() {
    ScanOutcome outcome;
    outcome.truncated = outcome.incomplete = true;
    return outcome;
}

}  // namespace

// Works on text only and never touches the disk. " .//src//./a.c " is trimmed, loses "./" and then
// "/", and its empty and "." segments are dropped, giving "src/a.c".
std::optional<std::string> sanitize_relative(std::string_view path) {
    auto text = trim(path);
    for (;;) {
        if (text.starts_with("./")) text.remove_prefix(2);
        else if (text.starts_with('/')) text.remove_prefix(1);
        else break;
    }
    if (text.empty()) return std::nullopt;
    // Tests only for a colon in second place, so "C:/x" is refused and so is a relative name like
    // "a:b".
    if (text.size() >= 2 && text[1] == ':') return std::nullopt;
    std::string out;
    while (!text.empty()) {
        auto const slash = text.find('/');
        auto const segment = text.substr(0, slash);
        // Refused rather than resolved: "src/../a.c" gives nullopt even though it would stay
        // inside.
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) out += '/';
            out += segment;
        }
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    // Reached with nothing collected for input such as ".".
    if (out.empty()) return std::nullopt;
    return out;
}

// The paths git listed; nothing where it gave no answer (the scan then walks
// the folder itself, or says it is truncated).
std::optional<std::vector<std::string>> git_list(std::string const& root, std::vector<std::string> const& args) {
    auto out = git::read_git_output(fs::path(root), args, {.deadline = kGitListLimit});
    if (!out) return std::nullopt;
    std::vector<std::string> paths;
    std::string_view text = *out;
    // With -z git ends each name with a NUL and does not quote it, so names holding newlines
    // survive. "a\0b\0" gives a and b, and the empty rest ends the loop.
    while (!text.empty()) {
        auto const nul = text.find('\0');
        auto const piece = text.substr(0, nul);
        if (!piece.empty()) paths.push_back(utf8_lossy(piece));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return paths;
}

std::string classify(std::string_view relative_path) { return std::string(classification::classify(relative_path)); }

bool is_excluded(std::string_view relative_path, std::vector<std::string> const& globs) {
    // The set is built anew on each call and judges the path as a file, not as a directory.
    ExclusionSet set(globs);
    return set.evaluate(relative_path, false).has_value();
}

std::size_t content_budget(ResourceMode mode) { return mode == ResourceMode::Conservative ? 12500 : 25000; }

ScanOutcome scan_with_options(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                              std::map<std::string, storage::FileMetadata> const& prior, Cancelled const& cancelled,
                              std::size_t file_cap) {
    std::optional<fs::path> canonical_root;
    if (!usable_root(descriptor, canonical_root)) return empty_truncated();
    // An empty std::function throws when called, so a caller that passes none is treated as never
    // cancelling.
    auto const is_cancelled = [&] { return cancelled && cancelled(); };
    ScanOutcome outcome;
    auto exclusions = ExclusionSet::from_config(config, descriptor.project_key);
    std::vector<Candidate> candidates;
    bool listed = false;
    if (descriptor.is_git_repository && is_valid_utf8(descriptor.workspace_path)) {
        if (auto tracked = git_list(descriptor.workspace_path, {"ls-files", "-z"})) {
            // Set even when git lists nothing, so an empty repository does not fall back to the
            // walk.
            listed = true;
            candidates.reserve(tracked->size());
            for (auto& path : *tracked) candidates.push_back({std::move(path), false});
            // Untracked paths are added after the tracked ones; as offer keeps the first of equal
            // paths, a path in both lists stays tracked.
            if (config.include_safe_untracked && !is_cancelled()) {
                if (auto others = git_list(descriptor.workspace_path, {"ls-files", "-z", "--others", "--exclude-standard"}))
                    for (auto& path : *others) candidates.push_back({std::move(path), true});
                else
                    outcome.truncated = true;
            }
            if (candidates.size() > kMaxPaths) outcome.truncated = true;
        }
    }
    if (!listed) candidates = walk(fs::path(descriptor.workspace_path), is_cancelled, exclusions, outcome.truncated);

    // A file_cap of 0 is raised to 1. The aggregate is filled in member order, with an empty seen
    // set before the outcome.
    RowPass pass{descriptor.workspace_path, exclusions, prior, ContainmentGuard(*canonical_root),
                 Budget{0, std::max<std::uint64_t>(file_cap, 1)}, {}, outcome};
    outcome.rows.reserve(std::min(candidates.size(), kMaxPaths));
    pass.seen.reserve(candidates.size());
    for (auto const& candidate : candidates) {
        // Rows already built are kept, and the outcome is marked truncated.
        if (is_cancelled() || outcome.rows.size() >= kMaxPaths) {
            outcome.truncated = true;
            break;
        }
        pass.offer(candidate.path, candidate.untracked);
    }
    finish(outcome, exclusions, pass.budget);
    return outcome;
}

// Rows come from the caller's list without asking git, so each one is marked as not untracked.
ScanOutcome scan_paths(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                       std::vector<std::string> const& paths, std::map<std::string, storage::FileMetadata> const& prior,
                       Cancelled const& cancelled) {
    std::optional<fs::path> canonical_root;
    if (!usable_root(descriptor, canonical_root)) return empty_truncated();
    ScanOutcome outcome;
    auto exclusions = ExclusionSet::from_config(config, descriptor.project_key);
    // At most kMaxPaths paths are offered and each spends at most one unit, so here the budget
    // never forces a metadata fingerprint.
    RowPass pass{descriptor.workspace_path, exclusions, prior, ContainmentGuard(*canonical_root),
                 Budget{0, kMaxPaths}, {}, outcome};
    std::size_t const looked_at = std::min(paths.size(), kMaxPaths);
    pass.seen.reserve(looked_at);
    outcome.truncated = paths.size() > kMaxPaths;
    for (std::size_t i = 0; i < looked_at; ++i) {
        if (cancelled && cancelled()) {
            outcome.truncated = true;
            break;
        }
        // Changed paths come from outside the scan: an absolute path names
        // no workspace file, whatever its tail.
        auto const trimmed = trim(paths[i]);
        // sanitize_relative would strip the leading slash and turn "/src/a.c" into the workspace
        // file "src/a.c", so absolute paths must be dropped before offer.
        if (trimmed.starts_with('/') || trimmed.starts_with('\\')) continue;
        pass.offer(trimmed, false);
    }
    finish(outcome, exclusions, pass.budget);
    return outcome;
}

ScanOutcome scan_paths(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                       std::vector<std::string> const& paths, Cancelled const& cancelled) {
    // With no prior entries no hash is reused, so each admitted file within the content limit is
    // read.
    return scan_paths(descriptor, config, paths, {}, cancelled);
}

// A purely textual test, so links and ".." must be resolved beforehand, as admit does. Comparing
// components keeps /w/application out of /w/app, which a plain string prefix test would let in.
bool path_within(std::filesystem::path const& root, std::filesystem::path const& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace ravel::project_context::scanner
