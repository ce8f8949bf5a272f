/*
 * Fixes the text handed to the CLI at session start, and the checks on its version and first
 * event, by comparing results with literal values. The command line is a fixed list chosen by
 * session kind, followed by optional parts in a set order. The settings, hook command, MCP and
 * prompt tests cover the strings that can become values of those parts. The managed tests cover
 * the two gates of that session kind: a minimum version, and an init event that confirms the
 * permission mode. The tests start no process and share no state, so they can run in any order.
 */
#include "agents/claude_code/cli_arguments.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/json.h"

namespace ravel::agents::claude_code {
namespace {

using project_context::tools::bridge::InternalMcpServer;

// Compares whole words, so an option joined to its value, such as "--resume=-abc", is not found by
// searching for "--resume".
bool contains(std::vector<std::string> const& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The first flag of claude_spawn_args selects response-only and the second selects managed. Whole
// lists are compared, so a word that is added, dropped or moved in one kind of session fails the
// test.
TEST(ClaudeSpawnArgs, EachSessionKindGetsItsFixedList) {
    std::vector<std::string> const ordinary = {"--input-format", "stream-json", "--output-format", "stream-json",
                                               "--include-partial-messages", "--verbose",
                                               "--dangerously-skip-permissions", "--thinking-display", "summarized"};
    // The empty word after --tools is a real argument and must survive as its own element. Were it
    // dropped, the next option would move into the place of the value.
    std::vector<std::string> const response_only = {
        "--input-format", "stream-json", "--output-format", "stream-json", "--include-partial-messages", "--verbose",
        "--thinking-display", "summarized", "--tools", "", "--mcp-config", R"({"mcpServers":{}})",
        "--strict-mcp-config", "--disable-slash-commands"};
    // Managed sessions carry --permission-mode dontAsk where ordinary ones carry
    // --dangerously-skip-permissions. The init event test further down expects the CLI to report
    // that same mode back.
    std::vector<std::string> const managed = {
        "--input-format", "stream-json", "--output-format", "stream-json", "--include-partial-messages", "--verbose",
        "--permission-mode", "dontAsk", "--thinking-display", "summarized", "--setting-sources", "",
        "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--disable-slash-commands", "--no-chrome",
        "--no-session-persistence"};
    EXPECT_EQ(claude_spawn_args(false, false), ordinary);
    EXPECT_EQ(claude_spawn_args(true, false), response_only);
    EXPECT_EQ(claude_spawn_args(false, true), managed);
    // The managed list wins over response-only.
    EXPECT_EQ(claude_spawn_args(true, true), managed);
}

TEST(ClaudeCommandArguments, PartsFollowTheFixedListInTheirOrder) {
    CommandLineParts parts;
    parts.mcp_config_on_descriptor = true;
    parts.settings = "{}";
    parts.effort = "high";
    parts.model = "opus";
    parts.append_system_prompt = "prompt";
    // The id starts with a dash on purpose. It must come out as the single word "--resume=-abc",
    // since as a separate word "-abc" could be read as another option.
    parts.resume_cli_session_id = "-abc";
    parts.session_name = "name";
    auto args = claude_command_arguments(false, false, true, parts);
    // The ordinary list with the permission switch has nine words, so the optional parts start at
    // index 9. A change to the length of that list must be matched here and in the second slice
    // below.
    std::vector<std::string> const tail(args.begin() + 9, args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--mcp-config", "/dev/fd/3", "--settings", "{}", "--effort", "high",
                                              "--model", "opus", "--append-system-prompt", "prompt", "--resume=-abc",
                                              "--name", "name"}));
    EXPECT_TRUE(contains(args, "--dangerously-skip-permissions"));

    // Without an approval gate the CLI is never told to skip its permission checks.
    EXPECT_FALSE(contains(claude_command_arguments(false, false, false, parts), "--dangerously-skip-permissions"));

    // Absent optional parts add nothing.
    CommandLineParts bare;
    // The settings and the system prompt are set even in the smallest case, and they are the two
    // parts expected in its tail.
    bare.settings = "{}";
    bare.append_system_prompt = "p";
    auto minimal = claude_command_arguments(false, false, true, bare);
    EXPECT_EQ(std::vector<std::string>(minimal.begin() + 9, minimal.end()),
              (std::vector<std::string>{"--settings", "{}", "--append-system-prompt", "p"}));
}

// The internal servers' document is only ever named by its descriptor path,
// and only for ordinary sessions; locked-down ones keep their fixed empty
// document alone.
TEST(ClaudeCommandArguments, TheInternalServersArriveByDescriptorPathForOrdinarySessionsOnly) {
    struct Row {
        char const* kind;
        bool response_only, managed, servers;
        std::vector<std::string> mcp_values;  // every word after an --mcp-config
    };
    // The strict empty document leaves a locked-down session with no MCP servers, whatever
    // parts.mcp_config_on_descriptor says.
    std::string const empty = R"({"mcpServers":{}})";
    for (Row const& row : {Row{"ordinary with servers", false, false, true, {"/dev/fd/3"}},
                           Row{"ordinary without servers", false, false, false, {}},
                           Row{"response-only", true, false, true, {empty}},
                           Row{"managed", false, true, true, {empty}},
                           Row{"managed response-only", true, true, true, {empty}}}) {
        CommandLineParts parts;
        parts.mcp_config_on_descriptor = row.servers;
        parts.settings = "{}";
        parts.append_system_prompt = "p";
        auto const args = claude_command_arguments(row.response_only, row.managed, true, parts);
        std::vector<std::string> values;
        // Collects the word after each --mcp-config, so a second occurrence would show up as an
        // extra value. Stopping one short of the end keeps args[i + 1] in range.
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--mcp-config") values.push_back(args[i + 1]);
        EXPECT_EQ(values, row.mcp_values) << row.kind;
    }
}

// Without hook scripts the document has no "hooks" key at all, as opposed to an empty one.
TEST(SessionSettings, WithoutHooksOnlyTheThinkingSwitches) {
    EXPECT_EQ(build_session_settings_json(std::nullopt), R"({"alwaysThinkingEnabled":true,"showThinkingSummaries":true})");
}

// The quotes around each script path belong to the shell command, so they appear escaped inside
// the JSON string. The approval hook gets a far longer limit than the title hook, 360 against 10.
TEST(SessionSettings, HooksRunTheScriptsWithTheirTimeLimits) {
    std::string const doc = build_session_settings_json(HookScriptPaths{"/home/u/.ravelthorn/approval-hook.sh",
                                                                        "/home/u/.ravelthorn/title-hook.sh"});
    EXPECT_EQ(doc,
              R"({"alwaysThinkingEnabled":true,"showThinkingSummaries":true,"hooks":{"PreToolUse":[{"matcher":".*",)"
              R"("hooks":[{"type":"command","command":"bash \"/home/u/.ravelthorn/approval-hook.sh\"","timeout":360}]}],)"
              R"("UserPromptSubmit":[{"matcher":".*","hooks":[{"type":"command","command":)"
              R"("bash \"/home/u/.ravelthorn/title-hook.sh\"","timeout":10}]}]}})");
}

// A path is put in double quotes unless it contains a character that stays special inside them: a
// dollar sign, a backquote, a double quote or a backslash. Such a path goes in single quotes
// instead, where the shell expands nothing.
TEST(HookCommandText, PathsTheShellWouldInterpretAreSingleQuoted) {
    struct Row {
        std::string_view path;
        std::string_view command;
    };
    // A space or an apostrophe alone is harmless in double quotes, so o'neil keeps them. With a
    // dollar sign as well, as in $it's, the apostrophe has to close the single quotes, appear
    // escaped, and reopen them, which gives '\''.
    Row const rows[] = {
        {"/home/a b/.ravelthorn/h.sh", R"(bash "/home/a b/.ravelthorn/h.sh")"},
        {"/home/o'neil/h.sh", R"(bash "/home/o'neil/h.sh")"},
        {"/home/$(id)/h.sh", R"(bash '/home/$(id)/h.sh')"},
        {"/home/`id`/h.sh", R"(bash '/home/`id`/h.sh')"},
        {R"(/home/a"b/h.sh)", R"(bash '/home/a"b/h.sh')"},
        {R"(/home/a\b/h.sh)", R"(bash '/home/a\b/h.sh')"},
        {"/home/$it's/h.sh", R"(bash '/home/$it'\''s/h.sh')"},
    };
    for (auto const& row : rows) EXPECT_EQ(hook_command_text(row.path), row.command) << row.path;
}

TEST(InternalMcpConfig, UsableServersInOrderWithRepeatsReplacedInPlace) {
    // Names and URLs are trimmed first, so " a " and "a" are the same server. The third entry
    // replaces the URL of the first, x/1 by x/3, while "a" keeps its place before "b". The entry
    // with a blank name and the one with a blank URL are dropped.
    std::vector<InternalMcpServer> servers = {{" a ", " http://x/1 "}, {"b", "http://x/2"}, {"a", "http://x/3"},
                                              {"  ", "http://x/4"},    {"c", " \n"}};
    EXPECT_EQ(internal_mcp_config_json(servers),
              R"({"mcpServers":{"a":{"type":"http","url":"http://x/3"},"b":{"type":"http","url":"http://x/2"}}})");
    // When no usable server is left the result is nullopt, not a document with an empty server
    // list, so a caller can tell that there is nothing to pass.
    EXPECT_EQ(internal_mcp_config_json({{" ", "http://x"}, {"n", ""}}), std::nullopt);
    EXPECT_EQ(internal_mcp_config_json({}), std::nullopt);
}

TEST(SessionInstructions, TrimmedNonBlankPartsJoinedByAnEmptyLine) {
    // Each part is trimmed at both ends before the join, so exactly one empty line separates them
    // however much white space they came with. A part that is blank after trimming counts as
    // absent and leaves no separator behind.
    EXPECT_EQ(combine_session_instructions(" \n a \n", "\n b  "), "a\n\nb");
    EXPECT_EQ(combine_session_instructions("  \n", "  b "), "b");
    EXPECT_EQ(combine_session_instructions(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(combine_session_instructions(" ", std::nullopt), std::nullopt);
}

TEST(SystemPrompt, TheQuestionBlockAlwaysComesLast) {
    std::string_view const block = question_block_instruction();
    // The size, the line count and both ends together pin the instruction text without repeating
    // it, so even a small edit to the wording has to be made here as well.
    EXPECT_EQ(block.size(), 1007u);
    EXPECT_TRUE(block.starts_with("# Asking the user a multiple-choice question\n\nThe `AskUserQuestion` tool"));
    EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 8);
    EXPECT_NE(block.find("\n```ravelthorn-question\n{\"questions\":[{"), std::string_view::npos);
    EXPECT_TRUE(block.ends_with("just ask in plain text as usual."));
    EXPECT_EQ(appended_system_prompt(std::nullopt), block);
    // Blank instructions count as none, so the block is not preceded by empty lines.
    EXPECT_EQ(appended_system_prompt("   "), block);
    EXPECT_EQ(appended_system_prompt("do x"), "do x\n\n" + std::string(block));
}

// Versions are compared by semantic version precedence. Build metadata is ignored, so
// 2.1.207+build.5 passes, while a pre-release sorts before its release, so 2.1.207-beta is
// refused. The refusal quotes the detected version in full, suffixes included.
TEST(ManagedVersion, TheMinimumIs2_1_207) {
    struct Row {
        std::optional<std::string> version;
        std::optional<std::string> refusal;
    };
    Row const rows[] = {
        {"2.1.207", std::nullopt},
        {"2.1.208", std::nullopt},
        {"3.0.0", std::nullopt},
        {"2.1.207+build.5", std::nullopt},
        {"2.1.206",
         "Managed orchestration requires Claude Code 2.1.207 or newer for fail-closed tool isolation; detected 2.1.206"},
        {"2.1.207-beta",
         "Managed orchestration requires Claude Code 2.1.207 or newer for fail-closed tool isolation; detected "
         "2.1.207-beta"},
        {"2.0.999-rc.1+b.2",
         "Managed orchestration requires Claude Code 2.1.207 or newer for fail-closed tool isolation; detected "
         "2.0.999-rc.1+b.2"},
        {std::nullopt, "Managed orchestration requires a verifiable Claude Code version of at least 2.1.207"},
    };
    for (auto const& row : rows) {
        std::optional<SemVer> version = row.version ? SemVer::parse(*row.version) : std::nullopt;
        // Guards the table itself: a version text that failed to parse would become nullopt and
        // silently test the case of an unknown version.
        ASSERT_EQ(version.has_value(), row.version.has_value());
        EXPECT_EQ(validate_managed_claude_version(version), row.refusal) << row.version.value_or("none");
    }
}

// There are three results. An init event with dontAsk is accepted, an init event with anything
// else is rejected, and an event that is not a system init does not apply. The status row carries
// a wrong mode and still does not apply, which shows that the subtype is looked at before the
// mode.
TEST(ManagedInitPolicy, OnlyASystemInitWithDontAskIsAccepted) {
    auto system = [](std::optional<std::string> subtype, Json extra) {
        stream::System s;
        s.subtype = std::move(subtype);
        s.extra = std::move(extra);
        return RawStreamEvent(std::move(s));
    };
    using K = ManagedInitPolicy::Kind;
    struct Row {
        RawStreamEvent event;
        K kind;
        std::string rejection;
    };
    std::string const prefix = "Managed Claude policy attestation expected system/init permissionMode=dontAsk, received ";
    // A mode that is not a string, such as 3, is reported as <missing>, the same as an absent one.
    // Only a string value is quoted in the rejection.
    Row const rows[] = {
        {system("init", Json{{"permissionMode", "dontAsk"}}), K::Accepted, ""},
        {system("init", Json{{"permissionMode", "default"}}), K::Rejected, prefix + "default"},
        {system("init", Json::object()), K::Rejected, prefix + "<missing>"},
        {system("init", Json{{"permissionMode", 3}}), K::Rejected, prefix + "<missing>"},
        {system("status", Json{{"permissionMode", "default"}}), K::NotApplicable, ""},
        {system(std::nullopt, Json::object()), K::NotApplicable, ""},
        {RawStreamEvent(stream::MessageStop{}), K::NotApplicable, ""},
    };
    for (auto const& row : rows) {
        auto result = managed_init_policy_result(row.event);
        EXPECT_EQ(result.kind, row.kind);
        EXPECT_EQ(result.rejection, row.rejection);
    }
}

}  // namespace
}  // namespace ravel::agents::claude_code
