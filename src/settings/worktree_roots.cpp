#include "settings/worktree_roots.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "json/record.h"

namespace ravel {

namespace {

// Partial views of settings.json: only these keys are read, every other key
// is ignored.
struct WorktreeStorageSettings {
    std::optional<std::string> isolated_worktree_root;
    std::vector<std::string> managed_worktree_roots;
};

struct SupervisedGitSettings {
    bool supervised_git_integration = false;
};

}  // namespace

namespace json {

template <>
struct RecordSpec<WorktreeStorageSettings> {
    static constexpr std::string_view name = "WorktreeStorageSettings";
    static constexpr FieldSpec fields[] = {
        optional<&WorktreeStorageSettings::isolated_worktree_root>("isolatedWorktreeRoot"),
        optional<&WorktreeStorageSettings::managed_worktree_roots>("managedWorktreeRoots"),
    };
};

template <>
struct RecordSpec<SupervisedGitSettings> {
    static constexpr std::string_view name = "SupervisedGitSettings";
    static constexpr FieldSpec fields[] = {
        optional<&SupervisedGitSettings::supervised_git_integration>("supervisedGitIntegration"),
    };
};

}  // namespace json

namespace {

// Reads one partial view of the settings file. Nothing when there is no file;
// the error text when it cannot be read or parsed.
template <class View>
std::expected<std::optional<View>, std::string> read_view() {
    auto path = settings_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::optional<View>{};
    auto text = read_regular_file_within(path, SIZE_MAX);  // never waited on, as the store reads it
    if (!text) return std::unexpected(text.error().text());
    auto doc = parse_settings_document(*text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto view = json::read<View>(*doc);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::optional<View>(std::move(*view));
}

// The supervised git switch: the low two bits hold unread (0), on (1) or off
// (2); the rest counts settings writes, so that a read that raced with a
// write never stores the old value over the reset.
std::atomic<std::uint64_t> g_supervised_git_cache{0};

}  // namespace

std::optional<std::string> normalized_worktree_root(std::optional<std::string> const& root) {
    if (!root) return std::nullopt;
    std::string_view t = trim(*root);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string worktree_root_key(std::string_view root) {
    std::string key(root);
    for (char& c : key)
        if (c == '\\') c = '/';
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

bool is_usable_worktree_root(std::string_view root) {
    if (!root.starts_with('/')) return false;
    // A parent exists when some component follows the root ("." components
    // and empty ones between repeated slashes do not count).
    std::size_t i = 0;
    while (i < root.size()) {
        while (i < root.size() && root[i] == '/') ++i;
        std::size_t j = i;
        while (j < root.size() && root[j] != '/') ++j;
        std::string_view part = root.substr(i, j - i);
        if (!part.empty() && part != ".") return true;
        i = j;
    }
    return false;
}

std::pair<std::optional<std::filesystem::path>, std::vector<std::filesystem::path>> worktree_storage_roots() {
    auto view = read_view<WorktreeStorageSettings>();
    if (!view) {
        spdlog::warn("could not read isolated-worktree storage settings: {}", view.error());
        return {};
    }
    if (!*view) return {};
    std::pair<std::optional<std::filesystem::path>, std::vector<std::filesystem::path>> out;
    if (auto root = normalized_worktree_root((*view)->isolated_worktree_root); root && is_usable_worktree_root(*root))
        out.first = std::filesystem::path(*root);
    for (auto const& managed : (*view)->managed_worktree_roots)
        if (is_usable_worktree_root(managed)) out.second.emplace_back(managed);
    return out;
}

std::expected<bool, std::string> read_supervised_git_integration_switch() {
    std::uint64_t seen = g_supervised_git_cache.load();
    if ((seen & 3) == 1) return true;
    if ((seen & 3) == 2) return false;
    auto view = read_view<SupervisedGitSettings>();
    // An unreadable file is not cached: the next call reads it again.
    if (!view) return std::unexpected(std::move(view.error()));
    bool const value = *view && (*view)->supervised_git_integration;
    // Stored only while no settings write happened since `seen` was taken.
    g_supervised_git_cache.compare_exchange_strong(seen, (seen & ~std::uint64_t{3}) | (value ? 1 : 2));
    return value;
}

bool supervised_git_integration_enabled() {
    auto value = read_supervised_git_integration_switch();
    if (value) return *value;
    spdlog::warn("could not read the supervised Git integration switch: {}", value.error());
    return true;
}

void reset_supervised_git_cache() {
    std::uint64_t cur = g_supervised_git_cache.load();
    while (!g_supervised_git_cache.compare_exchange_weak(cur, ((cur >> 2) + 1) << 2)) {
    }
}

SettingsResult<void> merge_worktree_roots(AppSettings const& stored, AppSettings& incoming) {
    auto new_root = normalized_worktree_root(incoming.isolated_worktree_root);
    if (new_root && !is_usable_worktree_root(*new_root))
        return std::unexpected(std::string("The isolated workspace location must be an absolute, dedicated directory"));
    auto previous = normalized_worktree_root(stored.isolated_worktree_root);
    std::optional<std::string> new_key = new_root ? std::optional(worktree_root_key(*new_root)) : std::nullopt;
    bool previous_left = previous && (!new_key || worktree_root_key(*previous) != *new_key);

    if (new_root && (!previous || worktree_root_key(*previous) != *new_key)) {
        std::error_code ec;
        std::filesystem::create_directories(*new_root, ec);
        if (ec)
            return std::unexpected(
                fmt::format("Could not create isolated workspace location '{}': {}", *new_root, os_error_text(ec)));
    }

    std::vector<std::string> candidates = stored.managed_worktree_roots;
    candidates.insert(candidates.end(), incoming.managed_worktree_roots.begin(), incoming.managed_worktree_roots.end());
    if (previous_left) candidates.push_back(*previous);

    std::vector<std::string> kept;
    std::vector<std::string> kept_keys;
    for (auto const& candidate : candidates) {
        auto root = normalized_worktree_root(candidate);
        if (!root || !is_usable_worktree_root(*root)) continue;
        std::string key = worktree_root_key(*root);
        if (new_key && key == *new_key) continue;
        if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
        kept_keys.push_back(std::move(key));
        kept.push_back(std::move(*root));
    }
    incoming.isolated_worktree_root = std::move(new_root);
    incoming.managed_worktree_roots = std::move(kept);
    return {};
}

}  // namespace ravel
