#include "project_context/scanner.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>

#include "project_context/evidence/normalize.h"
#include "core/fs.h"
#include "git/git_runner.h"
#include "project_context/identity.h"

namespace ravel::project_context::scanner {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kExcludedDirs = {
    ".git", "node_modules", "target", "dist", "build", ".venv", "__pycache__", ".next", ".cache", ".idea",
    ".gradle", "coverage"};

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](auto s) { return text.ends_with(s); });
}

std::vector<std::string> split_nul(std::string const& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> list_git(fs::path const& root, bool untracked) {
    std::vector<std::string> paths;
    if (auto tracked = git::run_git_capture_read_only(root, {"ls-files", "-z"})) paths = split_nul(*tracked);
    if (untracked)
        if (auto others = git::run_git_capture_read_only(root, {"ls-files", "-z", "--others", "--exclude-standard"})) {
            auto more = split_nul(*others);
            paths.insert(paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
    return paths;
}

std::vector<std::string> list_walk(fs::path const& root, Cancelled const& cancelled, bool& incomplete) {
    std::vector<std::string> paths;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (cancelled()) {
            incomplete = true;
            break;
        }
        auto const name = it->path().filename().string();
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            if (std::find(kExcludedDirs.begin(), kExcludedDirs.end(), name) != kExcludedDirs.end())
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        if (paths.size() >= kMaxPaths) {
            incomplete = true;
            break;
        }
        paths.push_back(it->path().lexically_relative(root).generic_string());
    }
    return paths;
}

std::optional<std::string> read_small(fs::path const& file, std::uint64_t size) {
    if (size > kMaxContentBytes) return std::nullopt;
    auto bytes = read_file(file);  // opened close-on-exec
    if (!bytes || bytes->size() > kMaxContentBytes) return std::nullopt;
    return std::move(*bytes);
}

struct RowBuilder {
    fs::path root;
    std::map<std::string, storage::FileMetadata> const* prior = nullptr;
    std::size_t budget = 1;
    std::size_t read = 0;

    std::optional<storage::FileRow> build(std::string const& relative) {
        struct stat st{};
        fs::path const file = root / relative;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        storage::FileRow row;
        row.path = relative;
        row.size = static_cast<std::uint64_t>(st.st_size);
        row.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        row.classification = classify(relative);
        if (prior)
            if (auto it = prior->find(relative);
                it != prior->end() && it->second.size == row.size && it->second.mtime_ms == row.mtime_ms &&
                !it->second.content_hash.empty()) {
                row.content_hash = it->second.content_hash;
                return row;
            }
        if (read < budget)
            if (auto bytes = read_small(file, row.size)) {
                ++read;
                row.content_hash = identity::sha256_hex({*bytes});
                row.line_count = static_cast<std::uint32_t>(std::count(bytes->begin(), bytes->end(), '\n'));
            }
        if (row.content_hash.empty())
            row.content_hash = identity::sha256_hex({"meta", std::to_string(row.size), std::to_string(row.mtime_ms)});
        return row;
    }
};

std::vector<std::string> const& globs_of(ProjectContextConfig const& config, ProjectDescriptor const& descriptor) {
    static std::vector<std::string> const none;
    auto it = config.project_exclusion_globs.find(descriptor.project_key);
    return it == config.project_exclusion_globs.end() ? none : it->second;
}

}  // namespace

std::string classify(std::string_view path) {
    std::string lower(path);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view const p = lower;
    auto const slash = p.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (p.starts_with("vendor/") || p.find("/vendor/") != std::string_view::npos || p.starts_with("third_party/"))
        return "vendor";
    if (ends_with_any(name, {".lock", "-lock.json", ".lockb"}) || name == "go.sum") return "lockfile";
    if (name == "license" || name == "codeowners" || name == "security.md" || name.starts_with("license."))
        return "policy";
    if (name == "package.json" || name == "cargo.toml" || name == "go.mod" || name == "pyproject.toml" ||
        name == "cmakelists.txt" || name == "makefile" || name == "pom.xml" || name == "build.gradle")
        return "manifest";
    if (ends_with_any(name, {".png", ".jpg", ".jpeg", ".gif", ".ico", ".pdf", ".zip", ".gz", ".so", ".a", ".o",
                             ".bin", ".exe", ".woff", ".woff2", ".ttf"}))
        return "binary";
    if (ends_with_any(name, {".min.js", ".pb.go", ".generated.ts", ".g.dart"}) || name.find("_pb2") != std::string_view::npos)
        return "generated";
    if (ends_with_any(name, {".md", ".rst", ".adoc", ".txt"}) || p.starts_with("docs/")) return "docs";
    if (p.starts_with("test/") || p.starts_with("tests/") || p.find("/tests/") != std::string_view::npos ||
        p.find("/test/") != std::string_view::npos || name.find("_test.") != std::string_view::npos ||
        name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos ||
        name.starts_with("test_"))
        return "test";
    return "source";
}

bool is_excluded(std::string_view relative_path, std::vector<std::string> const& globs) {
    std::string path(relative_path);
    while (path.starts_with("./")) path.erase(0, 2);
    while (path.starts_with('/')) path.erase(0, 1);
    while (path.ends_with('/')) path.pop_back();
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) break;  // the last segment is the file itself
        std::string_view const segment(path.data() + start, end - start);
        if (std::find(kExcludedDirs.begin(), kExcludedDirs.end(), segment) != kExcludedDirs.end()) return true;
        start = end + 1;
    }
    for (auto const& glob : globs)
        if (!glob.empty() && (::fnmatch(glob.c_str(), path.c_str(), 0) == 0 ||
                              ::fnmatch(glob.c_str(), path.c_str(), FNM_LEADING_DIR) == 0))
            return true;
    return false;
}

std::size_t content_budget(ResourceMode mode) { return mode == ResourceMode::Conservative ? 12500 : 25000; }

ScanOutcome scan_with_options(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                              std::map<std::string, storage::FileMetadata> const& prior, Cancelled const& cancelled,
                              std::size_t content_budget) {
    ScanOutcome outcome;
    fs::path const root(descriptor.workspace_path);
    if (descriptor.workspace_path.empty()) {
        outcome.incomplete = true;
        return outcome;
    }
    std::vector<std::string> paths = descriptor.is_git_repository
                                         ? list_git(root, config.include_safe_untracked && !cancelled())
                                         : list_walk(root, cancelled, outcome.incomplete);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    RowBuilder builder{root, &prior, std::max<std::size_t>(content_budget, 1)};
    auto const& globs = globs_of(config, descriptor);
    for (auto const& path : paths) {
        if (cancelled()) {
            outcome.incomplete = true;
            break;
        }
        if (outcome.rows.size() >= kMaxPaths) {
            outcome.incomplete = true;
            break;
        }
        if (is_excluded(path, globs)) {
            ++outcome.excluded;
            continue;
        }
        if (auto row = builder.build(path)) outcome.rows.push_back(std::move(*row));
    }
    return outcome;
}

ScanOutcome scan_paths(ProjectDescriptor const& descriptor, ProjectContextConfig const& config,
                       std::vector<std::string> const& paths, Cancelled const& cancelled) {
    ScanOutcome outcome;
    if (descriptor.workspace_path.empty()) {
        outcome.incomplete = true;
        return outcome;
    }
    RowBuilder builder{fs::path(descriptor.workspace_path), nullptr, kMaxPaths};
    auto const& globs = globs_of(config, descriptor);
    std::size_t seen = 0;
    for (auto const& raw : paths) {
        if (cancelled() || ++seen > kMaxPaths) {
            outcome.incomplete = true;
            break;
        }
        auto relative = evidence::normalize_rel(raw);
        if (!relative) continue;
        if (is_excluded(*relative, globs)) {
            ++outcome.excluded;
            continue;
        }
        if (auto row = builder.build(*relative)) outcome.rows.push_back(std::move(*row));
    }
    return outcome;
}

}  // namespace ravel::project_context::scanner
