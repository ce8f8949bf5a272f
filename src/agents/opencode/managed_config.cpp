/*
 * Merges a session's model, providers, reasoning effort and instructions into the user's
 * opencode.json, and decides at shutdown whether the shared instructions file may go. The merge
 * works on a JSON value in memory and writes opencode.json as its last step, so a refused shape
 * leaves that file as it was. Writing and releasing both take the lock of the same directory key,
 * which keeps a release from deleting a file in the middle of a merge. The release gathers session
 * facts from the application state first and then judges them with a function that needs no state
 * of its own.
 */
#include "agents/opencode/managed_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/opencode/managed_files.h"
#include "app_state/app_state.h"
#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"
#include "providers/credentials.h"
#include "storage/orchestration_ownership.h"

namespace ravel::agents::acp::opencode {

namespace fs = std::filesystem;

namespace {

std::unexpected<ConfigError> not_manageable(std::string message) {
    return std::unexpected(ConfigError::not_manageable(std::move(message)));
}

/// The configuration as found: an empty object for a missing or blank file.
std::expected<Json, ConfigError> load_user_config(fs::path const& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return Json::object();
    auto text = read_file(file);
    if (!text) return std::unexpected(ConfigError::write(text.error().text()));
    if (trim(*text).empty()) return Json::object();
    // Strict JSON is tried first and comments are stripped only when that fails. If both attempts
    // fail, the message comes from the first one, which read the text as the user wrote it.
    auto parsed = parse_json(*text);
    if (!parsed) {
        auto cleaned = parse_json(strip_json_comments(*text));
        if (!cleaned) return not_manageable(parsed.error().message);
        parsed = std::move(cleaned);
    }
    if (!parsed->is_object()) return not_manageable("top-level value is not an object");
    return std::move(*parsed);
}

/// The object member key of parent, created empty when missing; a member
/// that is not an object fails with what.
std::expected<Json*, ConfigError> object_member(Json& parent, std::string const& key, std::string what) {
    // The returned pointer leads into parent, so callers use it before they change parent again. A
    // member that is present but null is refused like any other non-object.
    auto it = parent.find(key);
    if (it == parent.end()) return &(parent[key] = Json::object());
    if (!it->is_object()) return not_manageable(std::move(what));
    return &*it;
}

// Picks the enabled entries that have a base URL and stores each under the custom prefix plus its
// id. With none to store it returns before touching the configuration, so no empty `provider`
// object appears.
std::expected<void, ConfigError> merge_custom_providers(Json& config,
                                                        std::span<OpenCodeProviderConfig const> providers) {
    std::vector<OpenCodeProviderConfig const*> custom;
    for (auto const& entry : providers)
        if (entry.enabled && entry.base_url) custom.push_back(&entry);
    if (custom.empty()) return {};
    auto provider = object_member(config, "provider", "`provider` exists but is not an object");
    if (!provider) return std::unexpected(provider.error());
    // The assignment replaces the whole provider entry, including any `models` in it. The steps
    // that add models or options for the route must therefore run after this merge.
    for (auto const* entry : custom) {
        (**provider)[std::string(providers::kCustomProviderPrefix) + entry->id] = custom_provider_object(*entry);
    }
    return {};
}

// Uses the same test as merge_custom_providers (enabled, with a base URL, prefix plus id), so it
// is true just for providers that the merge has stored. The two conditions have to change
// together.
bool names_custom_provider(std::span<OpenCodeProviderConfig const> providers, std::string_view provider_part) {
    return std::ranges::any_of(providers, [&](OpenCodeProviderConfig const& entry) {
        return entry.enabled && entry.base_url &&
               provider_part == std::string(providers::kCustomProviderPrefix) + entry.id;
    });
}

// Walks down from the root one key at a time, creating missing objects on the way. For "acme",
// "m1" and "high" it sets provider.acme.models.m1.options.reasoningEffort to "high" and leaves the
// neighbouring members alone.
std::expected<void, ConfigError> set_reasoning_effort(Json& config, std::string const& provider_part,
                                                      std::string const& model_part, std::string_view effort) {
    Json* level = &config;
    std::string const messages[] = {
        "`provider` exists but is not an object",
        fmt::format("`provider.{}` exists but is not an object", provider_part),
        fmt::format("`provider.{}.models` exists but is not an object", provider_part),
        fmt::format("`provider.{}.models.{}` exists but is not an object", provider_part, model_part),
        fmt::format("`provider.{}.models.{}.options` exists but is not an object", provider_part, model_part),
    };
    // keys and messages run in parallel: messages[i] is the failure text for keys[i], so a new
    // level needs an entry in both at the same position.
    std::string const keys[] = {"provider", provider_part, "models", model_part, "options"};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        auto next = object_member(*level, keys[i], messages[i]);
        if (!next) return std::unexpected(next.error());
        level = *next;
    }
    (*level)["reasoningEffort"] = std::string(effort);
    return {};
}

/// Removes an earlier reasoningEffort of the route and the objects it leaves
/// empty; a chain that is missing or holds a non-object is left alone.
void clear_reasoning_effort(Json& config, std::string const& provider_part, std::string const& model_part) {
    std::string const keys[] = {"provider", provider_part, "models", model_part, "options"};
    // chain[0] is the root and chain[i + 1] is the object found under keys[i] in chain[i], which
    // makes one slot more than there are keys.
    Json* chain[std::size(keys) + 1] = {&config};
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        auto it = chain[i]->find(keys[i]);
        // Stopping here leaves everything untouched, because nothing is erased until the whole
        // chain has been found.
        if (it == chain[i]->end() || !it->is_object()) return;
        chain[i + 1] = &*it;
    }
    chain[std::size(keys)]->erase("reasoningEffort");
    // Goes from the innermost object outwards: an empty `options` is erased from its model, then
    // an empty model from `models`, and so on up to `provider`. The first object that still holds
    // something ends the loop, so other settings of the user survive. Going inwards would find the
    // outer objects not yet empty.
    for (std::size_t i = std::size(keys); i > 0; --i) {
        if (!chain[i]->empty()) break;
        chain[i - 1]->erase(keys[i - 1]);
    }
}

// The type is tested first because get_ref accepts only a string element; numbers or objects in
// the user's list simply do not match.
bool same_text(Json const& element, std::string_view text) {
    return element.is_string() && element.get_ref<std::string const&>() == text;
}

// canonical needs an existing path and resolves links, so two spellings of one directory give one
// key. For a path that does not resolve, the fallback works on the text alone: "/w/./a/../b"
// becomes "/w/b". If even absolute fails, the path is normalised as given.
std::string key_of(fs::path const& directory) {
    std::error_code ec;
    auto canonical = fs::canonical(directory, ec);
    if (!ec) return canonical.native();
    auto absolute = fs::absolute(directory, ec);
    return (ec ? directory : absolute).lexically_normal().native();
}

}  // namespace

HandoffMutex::Guard OpenCodeConfigLocks::lock_directory(fs::path const& directory) {
    return locks_.lock(directory_key(directory));
}

std::string OpenCodeConfigLocks::directory_key(fs::path const& directory) {
    // Apart from the root, only the fallback can end in a slash, since lexical normalising keeps a
    // trailing one. The size test below stops "/" from becoming an empty key.
    auto key = key_of(directory);
    // "/a/b/" and "/a/b" are one directory.
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

std::string strip_json_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (in_string) {
            out += c;
            // An escape is copied as a pair. Otherwise the quote in \" would end the string early
            // and the rest of the value would be scanned as syntax.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
        } else if (c == ',') {
            // Looks past blanks to the next character: in "[1, 2, ]" the first comma is followed
            // by 2 and stays, the second by ] and goes, which gives "[1, 2 ]". A comma with
            // nothing after it is kept and left to the parser to reject.
            auto rest = trim_start(text.substr(i + 1));
            if (rest.empty() || (rest.front() != '}' && rest.front() != ']')) out += c;
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            auto end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            auto end = text.find('\n', i + 2);
            // The position stays on the newline, which the next turn copies, so a line comment
            // does not join two lines.
            i = end == std::string_view::npos ? text.size() : end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::expected<std::optional<fs::path>, ConfigError> write_managed_config(OpenCodeConfigLocks& locks,
                                                                         ManagedConfigRequest const& request) {
    // Held until return, so that reading, merging and replacing form one step. Without it two
    // sessions starting in one directory could both read the old file, and the later write would
    // lose the earlier merge.
    auto guard = locks.lock_directory(request.directory);
    auto const file = request.directory / kOpenCodeConfigFileName;

    // The file as the user keeps it.
    auto loaded = load_user_config(file);
    if (!loaded) return std::unexpected(loaded.error());
    Json config = std::move(*loaded);

    // The model, split at its first "/" for the effort.
    std::optional<std::pair<std::string, std::string>> route;
    // An empty model counts as none: the user's own `model` stays, and there is no route for the
    // steps below.
    if (request.model && !request.model->empty()) {
        std::string_view const model = *request.model;
        config["model"] = std::string(model);
        // "acme/team/m1" gives "acme" and "team/m1", as later slashes belong to the model. A model
        // without a slash is still stored but has no route, so its reasoning effort is neither
        // written nor cleared.
        if (auto slash = model.find('/'); slash != std::string_view::npos)
            route.emplace(std::string(model.substr(0, slash)), std::string(model.substr(slash + 1)));
    }

    // One provider entry per enabled custom provider.
    if (auto merged = merge_custom_providers(config, request.providers); !merged)
        return std::unexpected(merged.error());

    // The route's reasoning effort, written or cleared.
    if (route) {
        // A session without an effort removes the one an earlier session may have left in this
        // shared file, which would otherwise still apply to the same route.
        if (request.reasoning_effort) {
            if (auto set = set_reasoning_effort(config, route->first, route->second, *request.reasoning_effort); !set)
                return std::unexpected(set.error());
        } else {
            clear_reasoning_effort(config, route->first, route->second);
        }
    }

    // 4b. A route to one of the custom providers names its model there: the
    //     CLI knows no model of a provider it has not been told about and
    //     goes looking for it in its online catalogue instead.
    if (route && names_custom_provider(request.providers, route->first)) {
        // object_member is used for its creating effect: the model ends as an empty object, or
        // keeps the `options` that the effort step has just put there. The growing path names the
        // failing level, such as `provider.x.models`.
        std::string const keys[] = {"provider", route->first, "models", route->second};
        std::string path;
        Json* level = &config;
        for (auto const& key : keys) {
            path += (path.empty() ? "" : ".") + key;
            auto next = object_member(*level, key, fmt::format("`{}` exists but is not an object", path));
            if (!next) return std::unexpected(next.error());
            level = *next;
        }
    }

    // The instructions file and its entry. The entry's shape is checked
    //    before the file is written: the file is shared by every session in
    //    this directory, and a merge that cannot finish must not replace it.
    std::optional<fs::path> instructions_path;
    if (request.instructions) {
        if (auto it = config.find("instructions"); it != config.end() && !it->is_array())
            return not_manageable("`instructions` exists but is not an array");
        auto written = write_instructions_file(request.directory, *request.instructions,
                                               "instructions directory resolves outside the working directory",
                                               "instructions file cannot be a symbolic link");
        if (!written) return std::unexpected(written.error());
        auto& list = config["instructions"];
        // Null here means that the key was missing and operator[] has just made it, because a null
        // written by the user was refused above.
        if (list.is_null()) list = Json::array();
        // The entry is added only when absent, so repeated starts do not pile up copies, and the
        // user's other entries keep their order.
        if (std::ranges::none_of(list, [](Json const& e) { return same_text(e, kInstructionsEntry); }))
            list.push_back(std::string(kInstructionsEntry));
        instructions_path = std::move(*written);
    }

    // Pretty-printed, through a temporary sibling renamed over the file.
    std::string text;
    // An exception from serialising becomes an ordinary error result. It comes before the write,
    // so opencode.json is still untouched.
    try {
        text = dump_json_pretty(config, 2);
    } catch (std::exception const& e) {
        return std::unexpected(ConfigError::write(fmt::format("serialize: {}", e.what())));
    }
    // The mode is set only when a regular file already stands there; a new file gets the default
    // of the options. The mask 07777 drops the file type bits that st_mode also carries.
    AtomicWriteOptions options;
    options.temp_prefix = ".opencode.json.";
    // A rewrite keeps the permission bits the user gave the file.
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
    if (auto replaced = atomic_write_file(file, text, options); !replaced)
        return std::unexpected(ConfigError::write(replaced.error().text()));
    return instructions_path;
}

void cleanup_instructions_file(fs::path const& path) {
    // The error code form keeps a failed removal from throwing during a session's shutdown.
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        spdlog::warn("[opencode] failed to remove instructions file {}: {}", path_text(path), os_error_text(ec));
}

fs::path instructions_working_directory(fs::path const& instructions_file) {
    // Goes up twice: "/w/.ravelthorn/opencode-instructions.md" gives "/w". It relies on the layout
    // that write_instructions_file returns.
    return instructions_file.parent_path().parent_path();
}

bool instructions_file_has_other_users(std::span<InstructionsUserCandidate const> candidates,
                                       std::string_view closing_session_id, fs::path const& directory) {
    auto const key = OpenCodeConfigLocks::directory_key(directory);
    return std::ranges::any_of(candidates, [&](InstructionsUserCandidate const& c) {
        // managed is an optional, so both false and an unknown value pass the comparison with
        // true. The flags are tested before the directory key, which has to ask the file system.
        return c.session_id != closing_session_id && c.opencode && c.live && c.managed != true &&
               OpenCodeConfigLocks::directory_key(c.working_directory) == key;
    });
}

std::vector<InstructionsUserCandidate> instructions_user_candidates(AppState& state) {
    std::vector<InstructionsUserCandidate> out;
    {
        // Each map is locked in a block of its own and released before the next, so no two of
        // these locks are held together and no order between them is needed here.
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions) {
            if (info.status == SessionStatus::Closed) continue;
            // live begins with the starting state alone. The passes over claims and handles can
            // only raise it to true, so a session needs just one sign of life.
            out.push_back(InstructionsUserCandidate{
                .session_id = id,
                .opencode = info.agent_id == AgentId::OpenCode,
                .live = info.status == SessionStatus::Starting,
                .managed = std::nullopt,
                .working_directory = info.workspace_path ? fs::path(*info.workspace_path) : fs::path(info.project_path),
            });
        }
    }
    // A restart spawns before it publishes the handle, under a lifecycle claim.
    state.lifecycle_claims.with([&](std::unordered_set<std::string> const& claims) {
        for (auto& c : out)
            if (claims.contains(c.session_id)) c.live = true;
    });
    {
        // Handles are read after the claims on purpose: a restart that publishes its handle and
        // drops its claim between the two reads is still seen by its handle. In the reverse order
        // it could be missed by both.
        auto handles = state.process_handles.lock();
        for (auto& c : out)
            if (handles->contains(c.session_id)) c.live = true;
    }
    for (auto& c : out) {
        // The database is asked only about sessions that could keep the file. Without a database,
        // or after a failed query, managed stays unset and the session counts as a user of the
        // file.
        if (!c.opencode || !c.live || !state.db) continue;
        if (auto managed = is_orchestration_managed_session_id(*state.db, c.session_id)) {
            c.managed = *managed;
        } else {
            spdlog::warn("[opencode] could not tell whether session {} is orchestration-managed: {}", c.session_id,
                         managed.error());
        }
    }
    return out;
}

bool release_instructions_file(AppState& state, OpenCodeConfigLocks& locks, std::string_view closing_session_id,
                               fs::path const& instructions_file) {
    auto const directory = instructions_working_directory(instructions_file);
    // Covers both the decision and the removal. Otherwise a session starting here could write its
    // instructions after the candidates were read and lose them to the removal.
    auto guard = locks.lock_directory(directory);
    auto const candidates = instructions_user_candidates(state);
    if (instructions_file_has_other_users(candidates, closing_session_id, directory)) {
        spdlog::info("[opencode] keeping instructions file {}: another OpenCode session still works in {}",
                     path_text(instructions_file), path_text(directory));
        return false;
    }
    cleanup_instructions_file(instructions_file);
    return true;
}

}  // namespace ravel::agents::acp::opencode
