/*
 * Builds the argument list and JSON documents a CLI session is started with, and checks a managed
 * session's version and reported permission mode. claude_command_arguments is the last step: it
 * takes the fixed words from claude_spawn_args, removes or adds words by session kind, then
 * appends the parts that the other builders prepare as text. Blank instructions and incomplete
 * servers are dropped along the way, so optional results are either absent or have content.
 */
#include "agents/claude_code/cli_arguments.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/claude_code/cli_version.h"
#include "agents/claude_code/mcp_config_descriptor.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agents::claude_code {

namespace {

// Serves both to add the word and to erase it by comparison, so both uses must keep sharing this
// one constant.
constexpr std::string_view kDangerouslySkipPermissions = "--dangerously-skip-permissions";
constexpr std::string_view kEmptyMcpConfig = R"({"mcpServers":{}})";

// Seconds the CLI waits for each hook. The approval hook's limit lies above
// the script's own HTTP limit (320 s), which lies above the approval
// server's wait (300 s), so an undecided approval ends as the server's answer.
constexpr int kApprovalHookTimeoutSecs = 360;
constexpr int kTitleHookTimeoutSecs = 10;

// Adjacent literals join into one text without separators, so each line break has to be written
// out; the raw literal lets the JSON example keep its quotes unescaped.
constexpr std::string_view kQuestionBlock =
    "# Asking the user a multiple-choice question\n"
    "\n"
    "The `AskUserQuestion` tool is unavailable in this environment. When \u2014 and only when \u2014 you need the "
    "user to pick among a small set of discrete options (a pick-one or pick-many decision), do NOT ask in prose "
    "and do NOT claim you lack a way to ask. Instead emit your question as a single fenced code block tagged "
    "`ravelthorn-question` containing one JSON object, then STOP and wait for the answer. Use this exact shape:\n"
    "\n"
    "```ravelthorn-question\n"
    R"({"questions":[{"header":"Short label","question":"The question?","multiSelect":false,"options":[{"label":"Option A","description":"what it means"},{"label":"Option B","description":"what it means"}]}]})"
    "\n"
    "```\n"
    "\n"
    "Rules: put nothing after the block; keep option labels short; set `\"multiSelect\":true` only when several "
    "options may be chosen together; you may include more than one entry in `questions` to ask a few related "
    "choices at once. For open-ended input (not a fixed set of choices), just ask in plain text as usual.";

// Wraps one command in the nested shape hook settings use: a list of matcher groups, each with its
// own list of hooks. Here both lists have one element, and the matcher ".*" covers every tool
// name.
Json hook_matcher_group(std::string command, int timeout_secs) {
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = std::move(command);
    hook["timeout"] = timeout_secs;
    Json group = Json::object();
    group["matcher"] = ".*";
    group["hooks"] = Json::array({std::move(hook)});
    return Json::array({std::move(group)});
}

}  // namespace

SemVer minimum_managed_claude_version() { return SemVer{2, 1, 207, {}, {}}; }

std::vector<std::string> claude_spawn_args(bool response_only, bool managed) {
    // This list relies on the dontAsk mode and never contains the skip-permissions word, so the
    // later removal for a missing approval gate changes nothing here. The empty word after
    // --setting-sources is that option's value; dropping it would make the next option be read as
    // the value.
    if (managed) {
        return {"--input-format",
                "stream-json",
                "--output-format",
                "stream-json",
                "--include-partial-messages",
                "--verbose",
                "--permission-mode",
                "dontAsk",
                "--thinking-display",
                "summarized",
                "--setting-sources",
                "",
                "--strict-mcp-config",
                "--mcp-config",
                std::string(kEmptyMcpConfig),
                "--disable-slash-commands",
                "--no-chrome",
                "--no-session-persistence"};
    }
    std::vector<std::string> args = {"--input-format", "stream-json", "--output-format",
                                     "stream-json",    "--include-partial-messages",
                                     "--verbose",      std::string(kDangerouslySkipPermissions),
                                     "--thinking-display", "summarized"};
    // Starts from the ordinary list, takes out the permission bypass and adds an empty tool list
    // and an empty server table. The empty word after --tools must stay, as it is the option's
    // value.
    if (response_only) {
        std::erase(args, kDangerouslySkipPermissions);
        for (std::string_view word : {std::string_view("--tools"), std::string_view(""),
                                      std::string_view("--mcp-config"), kEmptyMcpConfig,
                                      std::string_view("--strict-mcp-config"),
                                      std::string_view("--disable-slash-commands")})
            args.emplace_back(word);
    }
    return args;
}

std::string hook_command_text(std::string_view script_path) {
    // Double quotes are enough for spaces and single quotes: /a b/hook.sh becomes bash "/a
    // b/hook.sh". A path with a character still active inside them takes the single-quoted form
    // below.
    if (script_path.find_first_of("\"$`\\") == std::string_view::npos)
        return fmt::format("bash \"{}\"", script_path);
    std::string quoted = "bash '";
    // Nothing is special inside single quotes except the quote itself, which is written by closing
    // the string, adding an escaped quote and opening it again. The path /$x/it's.sh becomes bash
    // '/$x/it'\''s.sh'.
    for (char c : script_path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// A standard exception while building or dumping gives "{}", a valid document without thinking
// switches or hooks, so callers get a string in either case.
std::string build_session_settings_json(std::optional<HookScriptPaths> const& hooks) {
    try {
        Json doc = Json::object();
        doc["alwaysThinkingEnabled"] = true;
        doc["showThinkingSummaries"] = true;
        // Both hooks are registered together or not at all; without paths the document has no
        // "hooks" key.
        if (hooks) {
            Json table = Json::object();
            table["PreToolUse"] = hook_matcher_group(hook_command_text(hooks->approval_hook), kApprovalHookTimeoutSecs);
            table["UserPromptSubmit"] = hook_matcher_group(hook_command_text(hooks->title_hook), kTitleHookTimeoutSecs);
            doc["hooks"] = std::move(table);
        }
        return dump_json(doc);
    } catch (std::exception const&) {
        return "{}";
    }
}

std::optional<std::string> internal_mcp_config_json(
    std::vector<project_context::tools::bridge::InternalMcpServer> const& servers) {
    Json table = Json::object();
    for (auto const& server : servers) {
        // The trimmed name becomes the key, so " docs " and "docs" are the same server.
        std::string_view name = trim(server.name);
        std::string_view url = trim(server.url);
        if (name.empty() || url.empty()) continue;
        Json entry = Json::object();
        entry["type"] = "http";
        entry["url"] = std::string(url);
        // A repeated name keeps its first position and takes the later value.
        table[std::string(name)] = std::move(entry);
    }
    // An absent result lets a caller tell "no servers" from a document with an empty table.
    if (table.empty()) return std::nullopt;
    Json doc = Json::object();
    doc["mcpServers"] = std::move(table);
    return dump_json(doc);
}

std::optional<std::string> combine_session_instructions(std::optional<std::string> const& instructions,
                                                        std::optional<std::string> const& extra_instructions) {
    std::string combined;
    for (auto const* part : {&instructions, &extra_instructions}) {
        if (!*part) continue;
        std::string_view text = trim(**part);
        if (text.empty()) continue;
        // The separator is added only when text is already there: "A " and " B" give "A", an empty
        // line and "B", while a blank first part and "B" give just "B".
        if (!combined.empty()) combined += "\n\n";
        combined += text;
    }
    if (combined.empty()) return std::nullopt;
    return combined;
}

std::string_view question_block_instruction() { return kQuestionBlock; }

std::string appended_system_prompt(std::optional<std::string> const& combined_instructions) {
    // Trimming only decides whether there is content; the instructions themselves are passed on
    // with their spacing unchanged.
    if (combined_instructions && !trim(*combined_instructions).empty())
        return *combined_instructions + "\n\n" + std::string(kQuestionBlock);
    return std::string(kQuestionBlock);
}

std::optional<std::string> validate_managed_claude_version(std::optional<SemVer> const& version) {
    SemVer const minimum = minimum_managed_claude_version();
    // A version that couldn't be read is refused like an old one, since the minimum can't be shown
    // to hold.
    if (!version) {
        return fmt::format("Managed orchestration requires a verifiable Claude Code version of at least {}",
                           version_text(minimum));
    }
    // The minimum itself is accepted: 2.1.206 is refused, 2.1.207 passes.
    if (compare_semver(*version, minimum) < 0) {
        return fmt::format(
            "Managed orchestration requires Claude Code {} or newer for fail-closed tool isolation; detected {}",
            version_text(minimum), version_text(*version));
    }
    return std::nullopt;
}

ManagedInitPolicy managed_init_policy_result(RawStreamEvent const& event) {
    auto const* system = std::get_if<stream::System>(&event);
    // Every other event gives the default NotApplicable, so a caller can pass the whole stream
    // through this check.
    if (!system || system->subtype != "init") return {};
    std::optional<std::string> mode;
    if (system->extra.is_object()) {
        auto it = system->extra.find("permissionMode");
        if (it != system->extra.end() && it->is_string()) mode = it->get<std::string>();
    }
    // An empty optional never equals the text, so a missing mode is rejected too. A mode that
    // isn't a string is also left unset and is reported as "<missing>".
    if (mode == "dontAsk") return {ManagedInitPolicy::Kind::Accepted, {}};
    return {ManagedInitPolicy::Kind::Rejected,
            fmt::format("Managed Claude policy attestation expected system/init permissionMode=dontAsk, received {}",
                        mode.value_or("<missing>"))};
}

std::vector<std::string> claude_command_arguments(bool response_only, bool managed, bool approval_gate,
                                                  CommandLineParts const& parts) {
    std::vector<std::string> args = claude_spawn_args(response_only, managed);
    // Only the ordinary list still contains this word; for the managed and response-only lists the
    // erase finds nothing.
    if (!approval_gate) std::erase(args, kDangerouslySkipPermissions);
    // The other two kinds already carry --mcp-config with an empty table, so the descriptor path
    // is added for ordinary sessions alone.
    if (!managed && !response_only && parts.mcp_config_on_descriptor) {
        args.emplace_back("--mcp-config");
        args.push_back(mcp_config_descriptor_path());
    }
    args.emplace_back("--settings");
    args.push_back(parts.settings);
    // Optional parts add their option and value together or neither, so an option word is never
    // left without its value.
    if (parts.effort) {
        args.emplace_back("--effort");
        args.push_back(*parts.effort);
    }
    if (parts.model) {
        args.emplace_back("--model");
        args.push_back(*parts.model);
    }
    // Passed for every session kind, unlike the optional parts around it.
    args.emplace_back("--append-system-prompt");
    args.push_back(parts.append_system_prompt);
    if (parts.resume_cli_session_id) args.push_back("--resume=" + *parts.resume_cli_session_id);
    if (parts.session_name) {
        args.emplace_back("--name");
        args.push_back(*parts.session_name);
    }
    return args;
}

}  // namespace ravel::agents::claude_code
