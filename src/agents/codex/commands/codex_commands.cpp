/*
 * Serves the application's Codex commands. Those that need a live session build a parameter object
 * and pass it through rpc, which looks up the session's handle under the table lock and, for a
 * Codex handle, waits for the answer after releasing it. Login also acts on a URL in that answer,
 * and the MCP listing repeats its request page by page. Opening config.toml and checking the CLI
 * need no session: they work on the file system and the installed binary. Failures come back as
 * text, except from the status check, which has no error path.
 */
#include "agents/codex/commands/codex_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/auth_probe.h"
#include "agents/codex/binary_detect.h"
#include "agents/codex/discovery.h"
#include "agents/codex/json_members.h"
#include "agents/codex/process_handle.h"
#include "agents/codex/rollout.h"
#include "app_state/app_state.h"
#include "core/fs.h"
#include "core/text.h"
#include "shell/command.h"

namespace ravel {

namespace commands::codex {

namespace fs = std::filesystem;
namespace cx = agents::codex;

namespace {

// Only web addresses are handed to the system opener: https anywhere, plain
// http only on this machine.
bool openable_sign_in_url(std::string const& url) {
    // Lowered only for the comparison, since a URL's scheme and host ignore case; the caller opens
    // the URL as it was received.
    std::string const lower = to_lower_ascii(url);
    if (lower.starts_with("https://")) return true;
    for (std::string_view host : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/"})
        if (lower.starts_with(host)) return true;
    return false;
}

}  // namespace

// Works in two steps for a Codex handle: the request is turned into detached work while the table
// is locked, then run once the lock is gone. Other handles answer inside the locked block through
// their own codex_rpc.
std::expected<Json, std::string> rpc(AppState& state, std::string const& session_id, std::string const& method,
                                     Json params) {
    // Declared outside the locked block so that it outlives the lock.
    agents::DetachedWork<Json> work;
    {
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        // A table entry that holds no handle counts as a missing session.
        if (it == handles->end() || !it->second) return std::unexpected(fmt::format("Session not found: {}", session_id));
        auto* codex = dynamic_cast<cx::CodexProcessHandle*>(it->second.get());
        if (!codex) {
            auto answer = it->second->codex_rpc(method, std::move(params));
            if (!answer) return std::unexpected(answer.error().message());
            return std::move(*answer);
        }
        // The raw pointer must not be used past this block: once the lock is released, another
        // thread may remove the handle from the table.
        work = codex->detached_codex_rpc(method, std::move(params));
    }
    // Waiting here, unlocked, lets other threads reach the handle table while the app-server takes
    // its time.
    auto answer = work();
    if (!answer) return std::unexpected(answer.error().message());
    return std::move(*answer);
}

std::expected<Json, std::string> codex_login(Shell& shell, AppState& state, std::string const& session_id,
                                             std::optional<Json> login_type) {
    // An absent login type and a JSON null are treated alike, so both send {"type": "chatgpt"}.
    Json params = login_type && !login_type->is_null() ? std::move(*login_type) : Json{{"type", "chatgpt"}};
    auto result = rpc(state, session_id, "account/login/start", std::move(params));
    if (!result) return result;
    // The first URL found is the only candidate: when authUrl is present but not openable,
    // verificationUrl is not tried in its place.
    std::optional<std::string> url = cx::string_member(*result, "authUrl");
    if (!url) url = cx::string_member(*result, "verificationUrl");
    // A refusal by the opener is ignored on purpose of the result: the caller still gets the whole
    // answer, URL included, and can show it.
    if (url && openable_sign_in_url(*url)) (void)shell.open_external(*url);
    return result;
}

/// The most pages of MCP server status one listing asks for.
constexpr std::size_t kMaxMcpStatusPages = 100;

// Gathers the entries of successive pages in arrival order. Paging ends at a missing or empty
// cursor, at a repeated one, or at the page limit.
std::expected<Json, std::string> codex_list_mcp_status(AppState& state, std::string const& session_id) {
    Json entries = Json::array();
    Json params = cx::build_mcp_status_params();
    std::set<std::string> seen_cursors;
    // Counts the page being fetched, starting at 1, so the limit is tested only after the
    // hundredth page's entries have been added.
    for (std::size_t pages = 1;; ++pages) {
        auto page = rpc(state, session_id, "mcpServerStatus/list", params);
        // One failed page fails the whole listing; entries gathered from earlier pages are
        // dropped.
        if (!page) return std::unexpected(page.error());
        // A page whose data is missing or not an array adds nothing, yet its cursor is still
        // followed.
        if (Json const* data = cx::member(*page, "data"); data && data->is_array())
            for (auto const& entry : *data) entries.push_back(entry);
        auto cursor = cx::string_member(*page, "nextCursor");
        if (!cursor || cursor->empty()) break;
        // A cursor handed out twice, or paging without end, would never
        // finish: what was gathered is the answer.
        if (!seen_cursors.insert(*cursor).second || pages >= kMaxMcpStatusPages) {
            // With cursors "a", "b", "a" the third insert fails: paging stops after 3 pages and
            // the entries of all three are returned.
            spdlog::warn("[codex] MCP server status of session {} stopped paging after {} pages at cursor {}",
                         session_id, pages, *cursor);
            break;
        }
        // Built afresh so that each request carries the base parameters and just the latest
        // cursor.
        params = cx::build_mcp_status_params();
        params["cursor"] = *cursor;
    }
    return Json{{"data", std::move(entries)}};
}

// Makes sure the file exists before the opener is called, by one of two routes: through a held
// folder for the fallback home, or by plain paths otherwise. A file that already exists keeps its
// content on both.
std::expected<Json, std::string> codex_open_config_toml(Shell& shell) {
    fs::path const path = cx::rollout::codex_home() / "config.toml";
    std::string_view const header = "# Codex configuration\n";
    if (cx::rollout::codex_home_is_fallback()) {
        // With no home known the Codex home is a name any local user can
        // take in the shared temporary folder: it is made, and config.toml
        // in it, only through the folder held where that is the user's own.
        auto home = cx::rollout::open_codex_fallback_home(Missing::Create);
        if (!home) return std::unexpected(fmt::format("Failed to create {}: {}", path.string(), home.error().cause()));
        if (auto made = home->write_new_file("config.toml", header, 0644);
            !made && !made.error().is(EEXIST))
            return std::unexpected(fmt::format("Failed to create {}: {}", path.string(), made.error().text()));
    } else if (struct stat st {}; ::stat(path.c_str(), &st) != 0) {
        // Any failure of stat leads here, not only a missing file; if the cause is something else,
        // the steps below report it.
        fs::path const dir = path.parent_path();
        std::error_code dir_ec;
        fs::create_directories(dir, dir_ec);
        if (dir_ec) return std::unexpected(fmt::format("Failed to create {}: {}", dir.string(), os_error_text(dir_ec)));
        // Created only when absent: an existing file is never changed.
        auto fd = open_cloexec(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        // O_EXCL makes creation and the existence check one step, so the header can only go into a
        // file made by this call.
        if (fd) {
            if (::write(fd->get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
                return std::unexpected(fmt::format("Failed to create {}: {}", path.string(), os_error_text(errno)));
        } else if (::stat(path.c_str(), &st) != 0) {
            // Reached when the open failed and the file is still not there. If another process
            // created it after the first stat, this second stat succeeds and that file is opened
            // instead.
            return std::unexpected(fmt::format("Failed to create {}: {}", path.string(), fd.error().text()));
        }
    }
    if (!shell.open_external(utf8_lossy(path.native())))
        return std::unexpected(std::string("Failed to open config.toml: the system opener refused it"));
    // Success carries no data, so the answer is JSON null.
    return Json();
}

Json check_codex_status() {
    auto status = cx::binary_detect::detect_codex();
    bool authenticated = false;
    // The probe runs the found binary's path, so without one authenticated stays false. Any probe
    // outcome other than SignedIn also reads as false.
    if (status.binary_path) {
        authenticated =
            cx::auth_probe::probe_login_status(*status.binary_path).kind == cx::auth_probe::AuthProbeOutcome::Kind::SignedIn;
    }
    // Keeps every key present in the answer: an unknown value becomes null instead of being left
    // out.
    auto text_or_null = [](std::optional<std::string> const& text) { return text ? Json(*text) : Json(); };
    Json out = Json::object();
    out["installed"] = status.installed;
    out["version"] = text_or_null(status.version);
    out["parsed_version"] = text_or_null(status.parsed_version);
    out["binary_path"] = text_or_null(status.binary_path);
    out["authenticated"] = authenticated;
    return out;
}

}  // namespace commands::codex

// Binds each command name to its function. The entries in args line up by position with the
// lambda's parameters, so the two must be changed together.
void register_codex_commands(CommandRegistry& r) {
    namespace cc = commands::codex;
    add_command(r, "check_codex_status", CommandMode::Async, args(), [] { return cc::check_codex_status(); });
    add_command(r, "codex_open_config_toml", CommandMode::Async, args(app("app")),
                [](Shell& shell) { return cc::codex_open_config_toml(shell); });
    add_command(r, "codex_logout", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& id) { return cc::rpc(state, id, "account/logout", Json::object()); });
    add_command(r, "codex_login", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("sessionId"),
                     arg<std::optional<Json>>("loginType")),
                [](Shell& shell, AppState& state, std::string const& id, std::optional<Json> login_type) {
                    return cc::codex_login(shell, state, id, std::move(login_type));
                });
    add_command(r, "codex_account", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& id) { return cc::rpc(state, id, "account/read", Json::object()); });
    add_command(r, "codex_reload_mcp", CommandMode::Async, args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& id) {
                    return cc::rpc(state, id, "config/mcpServer/reload", Json::object());
                });
    add_command(r, "codex_list_mcp_status", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId")),
                [](AppState& state, std::string const& id) { return cc::codex_list_mcp_status(state, id); });
    add_command(r, "codex_write_config_value", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<std::string>("keyPath"),
                     arg<Json>("value"), arg<std::string>("mergeStrategy"),
                     arg<std::optional<std::string>>("expectedVersion")),
                [](AppState& state, std::string const& id, std::string const& key_path, Json value,
                   std::string const& merge_strategy, std::optional<std::string> const& expected_version) {
                    // The expected version may be absent or empty; the builder then leaves it out
                    // of the request.
                    return cc::rpc(state, id, "config/value/write",
                                   agents::codex::build_config_write_params(key_path, std::move(value), merge_strategy,
                                                                            expected_version));
                });
    add_command(r, "codex_read_config", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("sessionId"), arg<bool>("includeLayers")),
                [](AppState& state, std::string const& id, bool include_layers) {
                    // No working directory is passed, so the request has no cwd member, unlike the
                    // read made at session startup.
                    return cc::rpc(state, id, "config/read",
                                   agents::codex::build_config_read_params(std::nullopt, include_layers));
                });
}

}  // namespace ravel
