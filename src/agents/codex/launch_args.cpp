/*
 * Assembles the arguments and child environment that start the app-server. build_app_server_args
 * lays down the "-c" overrides first and the subcommand with its stdio listener last. The
 * native-limit variant calls it and slips two more overrides in before the subcommand, under key
 * names chosen by the CLI version. codex_mcp_scoping_args works apart from both and returns
 * overrides that disable the configured servers a scope denies.
 */
#include "agents/codex/launch_args.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/approvals.h"
#include "agents/mcp_registry/codex_servers.h"

namespace ravel::agents::codex {

namespace {

// One version component: the text before its first "-", as an unsigned
// decimal number (a leading "+" accepted).
std::optional<std::uint64_t> version_component(std::string_view piece) {
    // Without a "-", find returns npos and substr keeps the whole piece; "145-alpha" becomes
    // "145".
    piece = piece.substr(0, piece.find('-'));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The number must use up the whole piece, so "14x" is refused, as is a value too large for 64
    // bits.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

void push_override(std::vector<std::string>& args, std::string value) {
    args.emplace_back("-c");
    args.push_back(std::move(value));
}

}  // namespace

bool uses_unified_agents_config(std::optional<std::string> const& version) {
    if (!version) return false;
    std::string_view text = *version;
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    // For "0.145.2" the major piece is "0", rest is "145.2" and the minor piece is "145"; what
    // follows the second dot is not looked at.
    std::string_view rest = text.substr(dot + 1);
    auto major = version_component(text.substr(0, dot));
    auto minor = version_component(rest.substr(0, rest.find('.')));
    // A version that cannot be read counts as one without the unified keys.
    if (!major || !minor) return false;
    // "0.144.9" gives false, while "0.145.0" and "1.0.0" give true.
    return *major != 0 || *minor > 144;
}

AppServerCommand build_app_server_args(std::optional<std::uint64_t> auto_compact_token_limit,
                                       std::vector<InternalMcpServer> const& internal_mcp_servers) {
    AppServerCommand command;
    std::vector<std::string>& args = command.args;
    push_override(args, "shell_environment_policy.inherit=all");
    push_override(args, "features.code_mode_host=false");
    push_override(args, "model_reasoning_summary=auto");
    // Zero is treated like no limit given: no override is passed.
    if (auto_compact_token_limit && *auto_compact_token_limit > 0)
        push_override(args, fmt::format("model_auto_compact_token_limit={}", *auto_compact_token_limit));
    bool injected = false;
    for (auto const& server : internal_mcp_servers) {
        // The URL carries the capability, so the log lines below use this redacted form, including
        // the one for a descriptor that fails validation.
        std::string const redacted = project_context::tools::bridge::redact_capability(server.url);
        auto url = validated_internal_server_url(server);
        if (!url) {
            spdlog::warn("[codex] refusing to inject malformed internal MCP descriptor `{}` ({})", server.name,
                         redacted);
            continue;
        }
        // Every valid descriptor has the same server name and so the same
        // overrides; the CLI would take the last, the tool gate takes the first.
        if (injected) {
            spdlog::warn("[codex] ignoring a further internal MCP descriptor `{}` ({})", server.name, redacted);
            continue;
        }
        // Set only after validation, so a malformed descriptor does not keep a later valid one
        // from being injected.
        injected = true;
        spdlog::info("[codex] injecting internal MCP server `{}` at {}", server.name, redacted);
        // A valid URL is "http://127.0.0.1:{port}/pc-mcp/{capability}": the
        // command line gets the endpoint up to the route's slash, the child's
        // environment the capability after it.
        constexpr std::string_view kScheme = "http://";
        constexpr std::string_view kRoute = "/pc-mcp/";
        std::size_t const split = url->find(kRoute, kScheme.size()) + kRoute.size();
        push_override(args, fmt::format("mcp_servers.{}.url={}", server.name, url->substr(0, split)));
        push_override(args, fmt::format("mcp_servers.{}.bearer_token_env_var={}", server.name,
                                        kInternalServerCapabilityVariable));
        command.environment.emplace_back(kInternalServerCapabilityVariable, url->substr(split));
    }
    // build_app_server_args_with_native_limit searches for this exact argument to place its
    // overrides, so the text must match there.
    args.emplace_back("app-server");
    args.emplace_back("--listen");
    args.emplace_back("stdio://");
    return command;
}

AppServerCommand build_app_server_args_with_native_limit(std::optional<std::uint64_t> auto_compact_token_limit,
                                                         std::vector<InternalMcpServer> const& internal_mcp_servers,
                                                         std::uint32_t native_agent_limit,
                                                         std::optional<std::string> const& cli_version) {
    AppServerCommand command = build_app_server_args(auto_compact_token_limit, internal_mcp_servers);
    std::vector<std::string>& args = command.args;
    // 0 is raised to 1 and 100 is cut to 32; a limit of 1 means disabled.
    std::uint32_t const limit = std::clamp<std::uint32_t>(native_agent_limit, 1, 32);
    bool const enabled = limit > 1;
    std::vector<std::string> pair;
    if (uses_unified_agents_config(cli_version)) {
        push_override(pair, fmt::format("agents.enabled={}", enabled));
        // The two key families take different numbers: a limit of 4 is passed as 3 here but as 4
        // in the other branch. The lower bound of 1 keeps the subtraction from wrapping.
        push_override(pair, fmt::format("agents.max_concurrent_threads_per_session={}", limit - 1));
    } else {
        push_override(pair, fmt::format("features.multi_agent_v2.enabled={}", enabled));
        push_override(pair, fmt::format("features.multi_agent_v2.max_concurrent_threads_per_session={}", limit));
    }
    // find compares whole arguments, so an override that merely contains this text does not match.
    // Inserting here keeps the new pairs among the other overrides, ahead of the subcommand.
    auto at = std::find(args.begin(), args.end(), "app-server");
    args.insert(at, pair.begin(), pair.end());
    return command;
}

std::vector<std::string> codex_mcp_scoping_args(McpScope const& scope) {
    // An unrestricted scope needs no overrides, so the configured servers are not even read.
    if (scope.is_unrestricted()) return {};
    std::vector<McpCandidate> configured;
    for (auto& server : mcp_registry::codex_servers())
        configured.push_back(McpCandidate{std::move(server.name), std::move(server.identity)});
    std::vector<std::string> args;
    // Each denied name adds its own "-c" pair, so two denied servers give four arguments.
    for (auto const& name : denied_names(scope, configured))
        push_override(args, fmt::format("mcp_servers.{}.enabled=false", name));
    return args;
}

}  // namespace ravel::agents::codex
