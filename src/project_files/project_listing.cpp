#include "project_files/project_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "core/unicode.h"
#include "git/git_read.h"
#include "project_files/dir_entries.h"

namespace ravel::project_files {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 15> kSkippedEntryNames = {
    ".git",   "node_modules", "target",   ".DS_Store", "__pycache__", ".next",        ".venv", "venv",
    ".turbo", ".cache",       "coverage", ".angular",  ".svelte-kit", ".nuxt",        ".ravelthorn",
};

constexpr int kMaxTreeDepth = 5;

// The canonical form of a path (every link resolved), or errno.
std::expected<fs::path, int> canonical_path(fs::path const& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::unexpected(errno);
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

bool is_within(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Lower-cased names first, then exact bytes; folders before the rest.
void sort_entries(std::vector<ProjectDirectoryEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(unicode_full_lower(entries[i].name), i);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
        return entries[a].name < entries[b].name;
    });
    std::vector<ProjectDirectoryEntry> sorted;
    sorted.reserve(entries.size());
    for (auto i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

// A folder of a project listing that could not be read.
std::string dir_read_error_text(DirReadError const& e) {
    return (e.stage == DirReadError::Stage::Open ? "Cannot read project directory: " : "Cannot read project entry: ") +
           os_error_text(e.errno_value);
}

std::string child_relative_path(std::string const& parent, std::string const& name) {
    return parent.empty() ? name : parent + "/" + name;
}

ProjectDirectoryEntry make_entry(std::string name, std::string const& parent, bool is_dir) {
    ProjectDirectoryEntry entry;
    entry.relative_path = child_relative_path(parent, name);
    entry.is_dir = is_dir;
    if (!is_dir) entry.extension = name_extension(name);
    entry.name = std::move(name);
    return entry;
}

struct ProjectRoot {
    fs::path canonical;
};

std::expected<ProjectRoot, std::string> check_project_root(std::string const& root_path) {
    if (root_path.find('\0') != std::string::npos) return std::unexpected(std::string("Invalid project root"));
    struct stat st{};
    if (::stat(root_path.c_str(), &st) != 0) return std::unexpected("Project root does not exist: " + root_path);
    if (!S_ISDIR(st.st_mode)) return std::unexpected("Project root is not a directory: " + root_path);
    auto canonical = canonical_path(root_path);
    if (!canonical) return std::unexpected("Cannot resolve project root: " + os_error_text(canonical.error()));
    return ProjectRoot{std::move(*canonical)};
}

std::expected<std::vector<ProjectDirectoryEntry>, std::string> read_live_directory(fs::path const& root,
                                                                                   ProjectRelativePath const& rel,
                                                                                   std::string const& sent) {
    fs::path walked = root;
    for (auto const& component : rel.path) {
        walked /= component;
        struct stat st{};
        if (::lstat(walked.c_str(), &st) != 0)
            return std::unexpected("Cannot read project directory: " + os_error_text(errno));
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("Project-relative path traverses a symbolic link"));
    }
    auto resolved = canonical_path(root / rel.path);
    if (!resolved) return std::unexpected("Cannot resolve project directory: " + os_error_text(resolved.error()));
    if (!is_within(*resolved, root)) return std::unexpected(std::string("Project-relative path escapes the project root"));
    struct stat st{};
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Project-relative path is not a directory: " + sent);

    auto listed = read_dir_entries(*resolved);
    if (!listed) return std::unexpected(dir_read_error_text(listed.error()));
    std::vector<ProjectDirectoryEntry> entries;
    entries.reserve(listed->size());
    for (auto& raw : *listed) {
        std::string name = utf8_lossy(raw.name);
        if (is_skipped_entry_name(name)) continue;
        if (raw.kind == EntryKind::Unknown)
            return std::unexpected("Cannot inspect project entry: " + os_error_text(raw.errno_value));
        if (raw.kind == EntryKind::Symlink) continue;
        entries.push_back(make_entry(std::move(name), rel.text, raw.kind == EntryKind::Directory));
    }
    sort_entries(entries);
    return entries;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::expected<std::vector<ProjectDirectoryEntry>, std::string> read_git_tree_directory(fs::path const& root,
                                                                                       ProjectRelativePath const& rel,
                                                                                       std::string const& sha_sent) {
    std::string const sha(trim(sha_sent));
    if ((sha.size() != 40 && sha.size() != 64) || !std::all_of(sha.begin(), sha.end(), is_hex_digit))
        return std::unexpected(std::string("Invalid base tree SHA"));
    auto kind = git_stdout(root, {"cat-file", "-t", sha});
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (trim(utf8_lossy(*kind)) != "tree") return std::unexpected(std::string("Base tree SHA does not identify a Git tree"));

    auto prefix_out = git_stdout(root, {"rev-parse", "--show-prefix"});
    if (!prefix_out) return std::unexpected(std::move(prefix_out.error()));
    if (!is_valid_utf8(*prefix_out)) return std::unexpected(std::string("Git project prefix is not valid UTF-8"));
    std::string_view prefix_text = *prefix_out;
    while (!prefix_text.empty() && (prefix_text.back() == '\n' || prefix_text.back() == '\r')) prefix_text.remove_suffix(1);
    while (!prefix_text.empty() && (prefix_text.back() == '/' || prefix_text.back() == '\\')) prefix_text.remove_suffix(1);
    auto prefix = parse_project_relative_path(prefix_text);
    if (!prefix) return std::unexpected(std::move(prefix.error()));

    std::string tree_path = prefix->text;
    if (!tree_path.empty() && !rel.text.empty()) tree_path += "/";
    tree_path += rel.text;

    std::string tree_id = sha;
    if (!tree_path.empty()) {
        auto object = git_stdout(root, {"rev-parse", "--verify", sha + ":" + tree_path});
        if (!object) return std::unexpected(std::move(object.error()));
        tree_id = std::string(trim(utf8_lossy(*object)));
        auto object_kind = git_stdout(root, {"cat-file", "-t", tree_id});
        if (!object_kind) return std::unexpected(std::move(object_kind.error()));
        if (trim(utf8_lossy(*object_kind)) != "tree")
            return std::unexpected("Project-relative path is not a directory: " + rel.text);
    }

    auto listing = git_stdout(root, {"ls-tree", "-z", "--full-tree", tree_id});
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<ProjectDirectoryEntry> entries;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view record = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (record.empty()) continue;
        auto tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view description = record.substr(0, tab);
        std::string name = utf8_lossy(record.substr(tab + 1));
        auto space = description.find_first_of(" \t");
        std::string_view mode = description.substr(0, space);
        std::string_view type;
        if (space != std::string_view::npos) {
            auto after = description.substr(space);
            auto start = after.find_first_not_of(" \t");
            if (start != std::string_view::npos) {
                after = after.substr(start);
                type = after.substr(0, after.find_first_of(" \t"));
            }
        }
        if (mode == "120000") continue;
        if (is_skipped_entry_name(name)) continue;
        entries.push_back(make_entry(std::move(name), rel.text, type == "tree"));
    }
    sort_entries(entries);
    return entries;
}

// A record of git's listing that is already a normalized path (plain name
// components joined by single "/") needs no further rule.
bool plainly_normalized(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        auto slash = text.find('/', start);
        std::string_view piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Which project-relative paths name regular files, seen without following
// their last component: each folder is listed once (its entries carry their
// types) instead of one status call per file.
class RegularFiles {
public:
    explicit RegularFiles(fs::path const& root) : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    bool contains(std::string const& relative) {
        auto slash = relative.rfind('/');
        std::string const folder = slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
        std::string const name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        auto [it, added] = folders_.try_emplace(folder);
        if (added) it->second = list(folder);
        auto entry = it->second.find(name);
        if (entry == it->second.end()) return false;
        if (entry->second != EntryKind::Unknown) return entry->second == EntryKind::Regular;
        struct stat st{};
        return ::fstatat(root_.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }

private:
    std::unordered_map<std::string, EntryKind> list(std::string const& folder) const {
        std::unordered_map<std::string, EntryKind> kinds;
        if (!root_.valid()) return kinds;
        int fd = ::openat(root_.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return kinds;
        DIR* handle = ::fdopendir(fd);
        if (!handle) {
            ::close(fd);
            return kinds;
        }
        while (dirent* d = ::readdir(handle)) {
            EntryKind kind = EntryKind::Unknown;
            if (d->d_type == DT_REG) kind = EntryKind::Regular;
            else if (d->d_type != DT_UNKNOWN) kind = EntryKind::Other;
            kinds.emplace(d->d_name, kind);
        }
        ::closedir(handle);
        return kinds;
    }

    UniqueFd root_;
    std::unordered_map<std::string, std::unordered_map<std::string, EntryKind>> folders_;
};

std::expected<ProjectFileIndex, std::string> git_file_index(fs::path const& root, std::uint64_t limit, bool& answered) {
    answered = false;
    // Where git gave no listing, the folder is walked instead.
    auto out = git::read_git_output(root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    if (!out) return ProjectFileIndex{};
    answered = true;
    RegularFiles regular(root);
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(std::count(out->begin(), out->end(), '\0')));
    std::string_view rest = *out;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view record = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (record.empty()) continue;
        std::string text = is_valid_utf8(record) ? std::string(record) : utf8_lossy(record);
        std::replace(text.begin(), text.end(), '\\', '/');
        if (!plainly_normalized(text)) {
            auto rel = parse_project_relative_path(text);
            if (!rel || rel->text.empty()) continue;
            text = std::move(rel->text);
        }
        if (regular.contains(text)) paths.push_back(std::move(text));
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    ProjectFileIndex index;
    index.truncated = paths.size() > limit;
    if (index.truncated) paths.resize(limit);
    index.paths = std::move(paths);
    return index;
}

std::expected<ProjectFileIndex, std::string> walked_file_index(fs::path const& root, std::uint64_t limit) {
    ProjectFileIndex index;
    std::vector<std::pair<fs::path, std::string>> stack;
    stack.emplace_back(root, std::string());
    while (!stack.empty()) {
        auto [folder, relative] = std::move(stack.back());
        stack.pop_back();
        auto listed = read_dir_entries(folder);
        if (!listed) return std::unexpected(dir_read_error_text(listed.error()));
        std::sort(listed->begin(), listed->end(),
                  [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
        for (auto& raw : *listed) {
            std::string name = utf8_lossy(raw.name);
            if (is_skipped_entry_name(name)) continue;
            if (raw.kind == EntryKind::Unknown)
                return std::unexpected("Cannot inspect project entry: " + os_error_text(raw.errno_value));
            if (raw.kind == EntryKind::Symlink) continue;
            std::string child = child_relative_path(relative, name);
            if (raw.kind == EntryKind::Directory) {
                stack.emplace_back(folder / raw.name, std::move(child));
            } else if (raw.kind == EntryKind::Regular) {
                if (index.paths.size() >= limit) {
                    index.truncated = true;
                    std::sort(index.paths.begin(), index.paths.end());
                    return index;
                }
                index.paths.push_back(std::move(child));
            }
        }
    }
    std::sort(index.paths.begin(), index.paths.end());
    return index;
}

std::string join_tree_path(std::string const& parent, std::string const& name) {
    if (!parent.empty() && parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

// dir is the folder as the file system names it, shown the same folder as
// answers show it (names that are not UTF-8 replaced).
std::expected<std::vector<FileNode>, std::string> scan_directory(std::string const& dir, std::string const& shown,
                                                                 int depth) {
    std::vector<FileNode> nodes;
    if (depth >= kMaxTreeDepth) return nodes;
    auto listed = read_dir_entries(dir, /*skip_unreadable=*/true);
    if (!listed) return std::unexpected(os_error_text(listed.error().errno_value));
    std::stable_sort(listed->begin(), listed->end(), [](DirEntry const& a, DirEntry const& b) {
        bool const ad = a.kind == EntryKind::Directory, bd = b.kind == EntryKind::Directory;
        if (ad != bd) return ad;
        return a.name < b.name;
    });
    for (auto const& raw : *listed) {
        std::string name = utf8_lossy(raw.name);
        if (is_skipped_entry_name(name)) continue;
        if (raw.kind == EntryKind::Symlink) continue;
        FileNode node;
        node.path = join_tree_path(shown, name);
        std::string const child_dir = join_tree_path(dir, raw.name);
        struct stat st{};
        node.is_dir = ::stat(child_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (node.is_dir) {
            auto children = scan_directory(child_dir, node.path, depth + 1);
            if (!children) return std::unexpected(std::move(children.error()));
            node.children = std::move(*children);
        } else {
            node.extension = name_extension(name);
        }
        node.name = std::move(name);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

}  // namespace

bool is_skipped_entry_name(std::string_view name) {
    return std::find(kSkippedEntryNames.begin(), kSkippedEntryNames.end(), name) != kSkippedEntryNames.end();
}

std::optional<std::string> name_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::expected<ProjectRelativePath, std::string> parse_project_relative_path(std::string_view text) {
    ProjectRelativePath out;
    if (text.empty()) return out;
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("Invalid project-relative path"));
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed.front() == '/') return std::unexpected(std::string("Project-relative path must not be absolute"));
    std::string_view rest = slashed;
    bool first = true;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        bool const at_start = first;
        first = false;
        if (piece.empty()) continue;
        if (piece == ".") {
            if (at_start) return std::unexpected(std::string("Project-relative path must be normalized"));
            continue;
        }
        if (piece == "..") return std::unexpected(std::string("Project-relative path escapes the project root"));
        out.path /= std::string(piece);
        if (!out.text.empty()) out.text.push_back('/');
        out.text += piece;
    }
    return out;
}

std::expected<std::string, std::string> git_stdout(fs::path const& dir, std::vector<std::string> const& args) {
    auto out = git::read_git_output(dir, args);
    if (!out) return std::unexpected("Git metadata command failed: " + out.error().message());
    return std::move(*out);
}

std::expected<std::vector<ProjectDirectoryEntry>, std::string> read_project_directory_inner(
    std::string const& root_path, std::string const& relative_path, std::optional<std::string> const& base_tree_sha) {
    auto root = check_project_root(root_path);
    if (!root) return std::unexpected(std::move(root.error()));
    auto rel = parse_project_relative_path(relative_path);
    if (!rel) return std::unexpected(std::move(rel.error()));
    if (!base_tree_sha) return read_live_directory(root->canonical, *rel, relative_path);
    return read_git_tree_directory(root->canonical, *rel, *base_tree_sha);
}

std::expected<ProjectFileIndex, std::string> read_project_file_index_inner(std::string const& root_path,
                                                                           std::uint64_t limit) {
    auto root = check_project_root(root_path);
    if (!root) return std::unexpected(std::move(root.error()));
    std::uint64_t const effective = std::clamp<std::uint64_t>(limit, 1, kMaxFileIndexLimit);
    bool answered = false;
    auto listed = git_file_index(root->canonical, effective, answered);
    if (answered) return listed;
    return walked_file_index(root->canonical, effective);
}

std::expected<std::vector<FileNode>, std::string> read_file_tree(std::string const& root_path) {
    struct stat st{};
    if (root_path.find('\0') != std::string::npos || ::stat(root_path.c_str(), &st) != 0)
        return std::unexpected("Path does not exist: " + root_path);
    if (!S_ISDIR(st.st_mode)) return std::unexpected("Path is not a directory: " + root_path);
    return scan_directory(root_path, root_path, 0);
}

}  // namespace ravel::project_files

namespace ravel::json {

Json Writer<project_files::FileNode>::write(project_files::FileNode const& node) {
    Json out = Json::object();
    out["name"] = node.name;
    out["path"] = node.path;
    out["is_dir"] = node.is_dir;
    if (node.children) {
        Json children = Json::array();
        for (auto const& child : *node.children) children.push_back(write(child));
        out["children"] = std::move(children);
    }
    if (node.extension) out["extension"] = *node.extension;
    return out;
}

}  // namespace ravel::json
