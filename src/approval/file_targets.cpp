#include "approval/file_targets.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "approval/absolute_url.h"
#include "json/json.h"

namespace ravel::approval {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kFileTools = {"Write", "Edit", "MultiEdit", "NotebookEdit",
                                                        "NotebookRead"};

// The input fields that name a file: the Claude Code tools' own and those an
// ACP tool call carries in its raw input and locations.
constexpr std::array<std::string_view, 11> kTargetKeys = {
    "file_path", "filePath", "notebook_path", "notebookPath", "path", "paths",
    "file",      "files",    "location",      "locations",    "uri"};

bool is_target_key(std::string_view key) {
    for (auto k : kTargetKeys)
        if (k == key) return true;
    return false;
}

// Collects the texts under target keys; false for a target of another shape.
bool collect_targets(Json const& value, std::vector<std::string>& out);

bool collect_target_value(Json const& value, std::vector<std::string>& out) {
    if (value.is_null()) return true;
    if (value.is_string()) {
        if (!value.get_ref<std::string const&>().empty()) out.push_back(value.get<std::string>());
        return true;
    }
    if (value.is_array()) {
        for (Json const& element : value)
            if (!collect_target_value(element, out)) return false;
        return true;
    }
    if (value.is_object()) return collect_targets(value, out);
    return false;
}

bool collect_targets(Json const& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (Json const& element : value)
            if (!collect_targets(element, out)) return false;
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool const ok =
                is_target_key(it.key()) ? collect_target_value(it.value(), out) : collect_targets(it.value(), out);
            if (!ok) return false;
        }
    }
    return true;
}

// The absolute form of a target text, before any link is followed.
std::optional<fs::path> absolute_target(std::string_view text, fs::path const& working_directory,
                                        std::optional<fs::path> const& home) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.starts_with("file:")) {
        auto url = parse_absolute_url(text);
        if (!url || url->scheme != "file") return std::nullopt;
        return file_url_to_path(*url);
    }
    if (text.starts_with('~')) {
        // "~user" names another account's home: not resolved here.
        if (text.size() > 1 && text[1] != '/') return std::nullopt;
        if (!home) return std::nullopt;
        std::string_view rest = text.substr(1);
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return rest.empty() ? *home : *home / fs::path(rest);
    }
    fs::path path{std::string(text)};
    if (path.is_relative()) return working_directory / path;
    return path;
}

// The path as the file system resolves it: the longest prefix that exists
// (lstat) through realpath, the rest lexically. None when that prefix cannot
// be resolved (a dangling link, a loop, no permission).
std::optional<fs::path> resolve_as_file_system(fs::path const& absolute) {
    fs::path prefix = absolute.root_path();
    fs::path rest;
    bool missing = false;
    for (auto const& part : absolute.relative_path()) {
        if (missing) {
            rest /= part;
            continue;
        }
        fs::path candidate = prefix / part;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) {
            prefix = std::move(candidate);
        } else {
            missing = true;
            rest /= part;
        }
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(prefix, ec);
    if (ec) return std::nullopt;
    if (rest.empty()) return resolved;
    return (resolved / rest).lexically_normal();
}

// Whether path is base or lies below it, comparing whole components.
bool is_within(fs::path const& path, fs::path const& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// The working directory as the file system resolves it; none when it is not
// an absolute path that resolves.
std::optional<fs::path> resolved_base(fs::path const& working_directory) {
    if (working_directory.empty() || working_directory.is_relative()) return std::nullopt;
    std::error_code ec;
    fs::path base = fs::canonical(working_directory, ec);
    if (ec) return std::nullopt;
    return base;
}

// Whether the path lies inside base, a working directory already resolved.
bool resolves_inside_base(std::string_view path, fs::path const& base, std::optional<fs::path> const& home) {
    auto absolute = absolute_target(path, base, home);
    if (!absolute || absolute->is_relative()) return false;
    auto resolved = resolve_as_file_system(*absolute);
    return resolved && is_within(*resolved, base);
}

}  // namespace

bool is_file_tool(std::string_view tool_name) {
    for (auto t : kFileTools)
        if (t == tool_name) return true;
    return false;
}

bool path_resolves_inside(std::string_view path, fs::path const& working_directory,
                          std::optional<fs::path> const& home) {
    auto const base = resolved_base(working_directory);
    return base && resolves_inside_base(path, *base, home);
}

TargetPlacement place_file_targets(std::string_view tool_name, Json const* tool_input,
                                   std::optional<fs::path> const& working_directory,
                                   std::optional<fs::path> const& home) {
    if (!is_file_tool(tool_name)) return TargetPlacement::NotAFileTool;
    if (!working_directory || !tool_input) return TargetPlacement::Outside;
    std::vector<std::string> targets;
    if (!collect_targets(*tool_input, targets) || targets.empty()) return TargetPlacement::Outside;
    auto const base = resolved_base(*working_directory);
    if (!base) return TargetPlacement::Outside;
    for (auto const& target : targets)
        if (!resolves_inside_base(target, *base, home)) return TargetPlacement::Outside;
    return TargetPlacement::Inside;
}

std::optional<fs::path> agent_home_directory() {
    char const* home = std::getenv("HOME");
    if (!home || *home == '\0') return std::nullopt;
    fs::path path(home);
    if (path.is_relative()) return std::nullopt;
    return path;
}

}  // namespace ravel::approval
