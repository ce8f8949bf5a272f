#include "snapshot/project_snapshot.h"

#include <sys/stat.h>

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "preview/preview_state.h"
#include "process/subprocess.h"
#include "snapshot/key_file_redaction.h"

namespace ravel::snapshot {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRouteFileNames[] = {"page.tsx", "page.ts",  "page.jsx",     "page.js",
                                                "route.tsx", "route.ts", "+page.svelte", "+page.ts"};
constexpr std::string_view kSkippedDirs[] = {".git", "dist", ".next", "target", "node_modules"};
constexpr std::string_view kKeyNameParts[] = {"layout", "page", "route", "index", "app", "main"};
constexpr std::string_view kKeyExtensions[] = {".tsx", ".ts", ".jsx", ".js"};

constexpr std::size_t kTreeLines = 50;
constexpr std::size_t kKeyFiles = 10;
constexpr std::size_t kKeyFileLines = 100;
constexpr std::size_t kConsoleErrors = 20;
constexpr std::size_t kConsoleWarnings = 10;
constexpr std::size_t kConsoleMessageBytes = 200;
constexpr std::size_t kTokenBudget = 8000;
// package.json and the key files are read whole only up to this: a manifest
// or a hand-written source file is far smaller, and a larger one (a sparse
// file of any size, say) counts as unreadable.
constexpr std::size_t kProjectFileBytes = std::size_t{1} << 20;

// A decimal i32 with an optional sign; anything else counts 0.
std::int32_t parse_count(std::string_view field) {
    std::string_view digits = field;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && digits.size() != field.size())) return 0;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

std::string join_lines(std::vector<std::string_view> const& lines, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < max; ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Runs a program in the project directory and returns its standard output,
// decoded lossily; empty when it cannot start or outlives the time limit.
std::string run_output(fs::path const& cwd, std::vector<std::string> argv, std::chrono::milliseconds limit) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.cwd = cwd;
    options.in = Stdio::Null;
    options.out = Stdio::Pipe;
    options.err = Stdio::Null;
    std::string program = options.argv.front();
    auto out = run_with_deadline(std::move(options), limit);
    if (!out) return {};
    if (out->timed_out) {
        spdlog::warn("[snapshot] {} did not finish within {} ms; its output is left out", program, limit.count());
        return {};
    }
    return utf8_lossy(out->stdout_text);
}

// git's standard output (its bytes) for args in the project, through the git
// reader (so the project's configuration starts nothing); empty where git
// answers that there is nothing to compare (no repository, no working tree,
// as in a bare repository or a repository's own folder, no commit before
// HEAD), or where there is no folder to look in. A run that gave no answer
// in a folder that stands (it could not start, outlived the time limit, was
// ended or cut short) is no listing: it is the snapshot's error, never "no
// changes", nor half a listing.
std::expected<std::string, std::string> git_output(fs::path const& project, std::vector<std::string> const& args,
                                                   std::chrono::milliseconds limit) {
    auto out = git::read_git(project, args,
                             {.deadline = limit,
                              .answers = {git::kNotARepository, git::kDiffOutsideRepository, git::kNoWorkTree,
                                          git::kUnknownRevision}});
    if (!out) {
        if (!git::enterable_folder(project)) return std::string();
        return std::unexpected(fmt::format("Couldn't read the project's changes: {}", out.error().message()));
    }
    if (out->code != 0) return std::string();
    return std::move(out->out);
}

bool is_within(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The canonical form of project/relative when it is a regular file inside the
// project (links followed, but never out of it).
std::optional<fs::path> contained_file(fs::path const& project, fs::path const& relative) {
    std::error_code ec;
    fs::path root = fs::canonical(project, ec);
    if (ec) return std::nullopt;
    fs::path target = fs::canonical(project / relative, ec);
    if (ec || !is_within(target, root)) return std::nullopt;
    if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
    return target;
}

std::optional<std::string> read_utf8(fs::path const& path) {
    auto bytes = read_regular_file_within(path, kProjectFileBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

bool name_is_skipped(std::string_view name) {
    for (auto skipped : kSkippedDirs)
        if (name == skipped) return true;
    return false;
}

}  // namespace

std::span<std::string_view const> route_file_names() { return kRouteFileNames; }

namespace {

// A rename or copy is keyed as the name-status listing names it: the old
// path, a tab and the new path.
std::string listed_path(std::string_view old_path, std::string_view path) {
    if (old_path.empty() || old_path == path) return utf8_lossy(path);
    return utf8_lossy(old_path) + "\t" + utf8_lossy(path);
}

}  // namespace

NumstatTable parse_numstat(std::string_view bytes) {
    NumstatTable table;
    for (auto const& r : git::parse_numstat_z(bytes))
        table.insert_or_assign(listed_path(r.old_path, r.path), std::pair{parse_count(r.added), parse_count(r.deleted)});
    return table;
}

NameStatusLists parse_name_status(std::string_view bytes, NumstatTable const& numstat) {
    NameStatusLists lists;
    for (auto const& r : git::parse_name_status_z(bytes)) {
        bool const moved = r.status == "R" || r.status == "C";
        std::string path = moved ? listed_path(r.old_path, r.path) : utf8_lossy(r.path);
        auto counts = numstat.find(path);
        FileChange change{path, "modified", 0, 0};
        if (counts != numstat.end()) std::tie(change.insertions, change.deletions) = counts->second;
        if (r.field == "D") {
            change.status = "deleted";
            lists.deleted_files.push_back(path);
        } else if (r.field == "A") {
            change.status = "added";
            lists.new_files.push_back(path);
        }
        lists.changes.push_back(std::move(change));
    }
    return lists;
}

void find_routes(fs::path const& dir, std::span<std::string_view const> names, std::vector<std::string>& routes,
                 fs::path const& root, Clock::time_point deadline) {
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return;
    // Directories already entered, by device and inode: a link back into the
    // tree is never walked twice.
    std::set<std::pair<dev_t, ino_t>> visited;
    auto enter = [&](fs::path const& d) -> bool {
        struct stat st {};
        if (::stat(d.c_str(), &st) != 0) return false;
        return visited.emplace(st.st_dev, st.st_ino).second;
    };

    std::vector<fs::directory_iterator> stack;
    if (!enter(dir)) return;
    fs::directory_iterator first(dir, ec);
    if (ec) return;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
        if (Clock::now() >= deadline) {
            spdlog::warn("[snapshot] route search stopped at its time limit");
            return;
        }
        auto& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        fs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) it = fs::directory_iterator();  // an unreadable rest of the listing adds nothing

        std::string raw_name = entry.path().filename().string();
        std::string name = is_valid_utf8(raw_name) ? raw_name : std::string();
        std::error_code st_ec;
        if (entry.is_directory(st_ec) && !st_ec) {
            if (name_is_skipped(name)) continue;
            if (entry.is_symlink(st_ec)) {
                fs::path target = fs::canonical(entry.path(), st_ec);
                if (st_ec || !is_within(target, canonical_root)) continue;
            }
            if (!enter(entry.path())) continue;
            fs::directory_iterator sub(entry.path(), st_ec);
            if (!st_ec) stack.push_back(std::move(sub));
            continue;
        }
        for (auto wanted : names) {
            if (name == wanted) {
                fs::path rel = entry.path().lexically_relative(root);
                if (!rel.empty()) routes.push_back(utf8_lossy(rel.string()));
                break;
            }
        }
    }
}

std::vector<std::string> select_key_files(std::span<std::string const> changed, std::span<std::string const> routes,
                                          std::string_view file_tree, std::size_t max) {
    std::vector<std::string> out;
    auto add = [&](std::string_view path) {
        if (out.size() >= max) return;
        for (auto const& p : out)
            if (p == path) return;
        out.emplace_back(path);
    };
    for (auto const& p : changed) add(p);
    for (auto const& p : routes) add(p);
    for (std::string_view line : split_lines(file_tree)) {
        if (out.size() >= max) break;
        std::string_view path = trim(line);
        while (path.starts_with("./")) path.remove_prefix(2);
        // ASCII lower-casing decides exactly as full Unicode lower-casing
        // would: no other character lowers to an ASCII letter that could
        // complete one of these words.
        std::string lower = to_lower_ascii(path);
        bool named = false;
        for (auto part : kKeyNameParts) named = named || lower.find(part) != std::string::npos;
        bool script = false;
        for (auto ext : kKeyExtensions) script = script || ends_with(lower, ext);
        if (named && script) add(path);
    }
    return out;
}

std::vector<std::string> package_json_deps(fs::path const& project) {
    std::vector<std::string> deps;
    auto file = contained_file(project, "package.json");
    if (!file) return deps;
    auto text = read_utf8(*file);
    if (!text) return deps;
    auto manifest = parse_json(*text);
    if (!manifest || !manifest->is_object()) return deps;
    if (auto it = manifest->find("dependencies"); it != manifest->end() && it->is_object())
        for (auto dep = it->begin(); dep != it->end(); ++dep) deps.push_back(dep.key());
    if (auto it = manifest->find("devDependencies"); it != manifest->end() && it->is_object())
        for (auto dep = it->begin(); dep != it->end(); ++dep) deps.push_back("(dev) " + dep.key());
    return deps;
}

Json console_entry_json(ConsoleLogEntry const& entry) {
    Json out = Json::object();
    out["level"] = entry.level;
    out["ts"] = entry.ts;
    if (entry.msg.size() > kConsoleMessageBytes)
        out["msg"] = std::string(utf8_prefix(entry.msg, kConsoleMessageBytes)) + "...";
    else
        out["msg"] = entry.msg;
    out["url"] = entry.url;
    return out;
}

std::pair<std::vector<Json>, std::vector<Json>> select_console(std::span<ConsoleLogEntry const> entries) {
    std::vector<Json> errors, warnings;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->level == "error" && errors.size() < kConsoleErrors) errors.push_back(console_entry_json(*it));
        if (it->level == "warn" && warnings.size() < kConsoleWarnings) warnings.push_back(console_entry_json(*it));
        if (errors.size() == kConsoleErrors && warnings.size() == kConsoleWarnings) break;
    }
    return {std::move(errors), std::move(warnings)};
}

std::optional<std::string> read_key_file(fs::path const& project, std::string_view relative) {
    auto file = contained_file(project, fs::path(std::string(relative)));
    if (!file) return std::nullopt;
    auto text = read_utf8(*file);
    if (!text) return std::nullopt;
    return redact_key_file_text(join_lines(split_lines(*text), kKeyFileLines));
}

std::expected<ProjectSnapshot, std::string> gather_project_snapshot(fs::path const& project, PreviewState* preview,
                                                                   SnapshotLimits const& limits) {
    ProjectSnapshot snap;

    // NUL-separated listings: every name as it stands, never quoted or trimmed.
    auto name_status = git_output(project, {"diff", "--name-status", "-z", "HEAD~1"}, limits.child);
    if (!name_status) return std::unexpected(std::move(name_status.error()));
    auto numstat = git_output(project, {"diff", "--stat", "--numstat", "-z", "HEAD~1"}, limits.child);
    if (!numstat) return std::unexpected(std::move(numstat.error()));
    auto lists = parse_name_status(*name_status, parse_numstat(*numstat));
    snap.files_changed = std::move(lists.changes);
    snap.new_files = std::move(lists.new_files);
    snap.deleted_files = std::move(lists.deleted_files);

    std::string listing = run_output(project,
                                     {"find", ".", "-maxdepth", "3", "-not", "-path", "*/node_modules/*", "-not",
                                      "-path", "*/.git/*", "-not", "-path", "*/dist/*", "-not", "-path", "*/.next/*",
                                      "-not", "-path", "*/target/*"},
                                     limits.child);
    snap.file_tree = join_lines(split_lines(listing), kTreeLines);

    snap.package_json_deps = package_json_deps(project);

    find_routes(project, route_file_names(), snap.route_list, project, Clock::now() + limits.route_walk);

    if (preview) {
        preview->read_console([&](std::vector<ConsoleLogEntry> const& entries) {
            std::tie(snap.console_errors, snap.console_warnings) = select_console(entries);
        });
    }

    std::vector<std::string> changed;
    for (auto const& c : snap.files_changed) changed.push_back(c.path);
    std::vector<FileContent> contents;
    for (auto const& path : select_key_files(changed, snap.route_list, snap.file_tree, kKeyFiles)) {
        if (auto text = read_key_file(project, path)) contents.push_back(FileContent{path, std::move(*text)});
    }
    if (!contents.empty()) snap.file_contents = std::move(contents);
    return snap;
}

std::string snapshot_json_text(ProjectSnapshot const& snapshot) {
    std::string text = dump_json(json::write(snapshot));
    std::size_t tokens = text.size() / 4;
    if (tokens > kTokenBudget) spdlog::warn("Project snapshot exceeds 8000 token budget: ~{} tokens", tokens);
    return text;
}

}  // namespace ravel::snapshot
