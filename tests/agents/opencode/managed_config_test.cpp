/*
 * Exercises the merge of session settings into a user's opencode.json and the life of the
 * instructions file beside it. The merge tests write a starting file into a temporary directory,
 * call write_managed_config with a lock table, and compare the resulting text, or check that a
 * refusal left the disk as it was. Further tests cover mode, links, and concurrent writers, and a
 * table pins the comment stripping that lets commented JSON be read. The last group decides when
 * the shared instructions file may be deleted: not while another live OpenCode session uses the
 * same directory.
 */
#include "agents/opencode/managed_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app_state/app_state.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::opencode {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The key id decides whether the written options refer to a key: local with opencode.local yields
// "apiKey":"{env:RAVELTHORN_LOCAL_KEY}", while k without a key id yields a baseURL alone.
OpenCodeProviderConfig custom_provider(std::string id, std::string base_url, std::optional<std::string> key_id = {}) {
    OpenCodeProviderConfig entry;
    entry.id = std::move(id);
    entry.kind = "openai-compatible";
    entry.base_url = std::move(base_url);
    entry.api_key_id = std::move(key_id);
    entry.enabled = true;
    return entry;
}

// Turns a compact want text into the two-space form the merge writes. The text must be valid JSON,
// since the parse result is dereferenced unchecked. Member order has to survive the round trip,
// because the file is compared as text.
std::string pretty(std::string_view compact) { return dump_json_pretty(*parse_json(compact), 2); }

// Lists folders as well as files, one level deep, so a temporary file left behind by a write shows
// up in the comparison.
std::set<std::string> names_in(fs::path const& dir) {
    std::set<std::string> out;
    for (auto const& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct MergeCase {
    char const* name;
    std::optional<std::string> existing;  ///< opencode.json before; none: no file
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::vector<OpenCodeProviderConfig> providers;
    char const* want;  ///< the compact form of the result, or the error's display text
    bool ok = true;
};

// An effort lives at provider.<id>.models.<model>.options.reasoningEffort. Setting one creates the
// missing objects on that path; passing none removes the earlier value and then each object this
// leaves empty, stopping at the first that still has another member.
TEST(WriteManagedConfig, MergesIntoTheUserFile) {
    auto const local = custom_provider("local", "http://127.0.0.1:8080/v1", "opencode.local");
    OpenCodeProviderConfig disabled = custom_provider("off", "http://x");
    // Passed together with local in one row whose expected text has no entry for it, so a disabled
    // provider must add nothing.
    disabled.enabled = false;
    // The model splits at its first slash: p/a/b gives provider p and model key a/b. A name
    // without a slash, such as plain, addresses no provider, so efforts already in the file stay
    // as they are. A custom provider entry is replaced as a whole, dropping the user's extra
    // member, and the effort is put in afterwards so that it is not lost with the old entry.
    MergeCase const cases[] = {
        {"no file: only what the merge owns", std::nullopt, "prov/m", std::nullopt, {}, R"({"model":"prov/m"})"},
        {"blank file is a missing one", " \n\t ", "prov/m", std::nullopt, {}, R"({"model":"prov/m"})"},
        {"members keep their order, new ones are appended",
         R"({"theme":"dark","model":"old/x","share":"manual"})", "prov/m", "high", {},
         R"({"theme":"dark","model":"prov/m","share":"manual",
             "provider":{"prov":{"models":{"m":{"options":{"reasoningEffort":"high"}}}}}})"},
        {"comments and trailing commas are accepted, strings kept",
         "// user settings\n{\n  \"url\": \"https://a.example/b//c\", /* block */\n  \"list\": [1, 2,],\n}\n",
         "prov/m", std::nullopt, {}, R"({"url":"https://a.example/b//c","list":[1,2],"model":"prov/m"})"},
        {"a model without provider leaves efforts alone",
         R"({"provider":{"p":{"models":{"m":{"options":{"reasoningEffort":"low"}}}}}})", "plain", "high", {},
         R"({"provider":{"p":{"models":{"m":{"options":{"reasoningEffort":"low"}}}}},"model":"plain"})"},
        {"no effort removes the earlier one and the objects it empties, keeping siblings",
         R"({"provider":{"p":{"name":"P","models":{"m":{"options":{"reasoningEffort":"low"}},
                                                 "n":{"options":{"reasoningEffort":"high"}}}}}})",
         "p/m", std::nullopt, {},
         R"({"provider":{"p":{"name":"P","models":{"n":{"options":{"reasoningEffort":"high"}}}}},"model":"p/m"})"},
        {"a lone effort takes the whole chain with it",
         R"({"provider":{"p":{"models":{"m":{"options":{"reasoningEffort":"low"}}}}}})", "p/m", std::nullopt, {},
         R"({"model":"p/m"})"},
        {"an empty effort is still written", std::nullopt, "p/a/b", "", {},
         R"({"model":"p/a/b","provider":{"p":{"models":{"a/b":{"options":{"reasoningEffort":""}}}}}})"},
        {"a custom provider replaces its member; its effort survives",
         R"({"provider":{"ravelthorn-local":{"npm":"mine","extra":1}}})", "ravelthorn-local/llama", "medium",
         {local, disabled},
         R"({"provider":{"ravelthorn-local":{"npm":"@ai-sdk/openai-compatible",
             "options":{"baseURL":"http://127.0.0.1:8080/v1","apiKey":"{env:RAVELTHORN_LOCAL_KEY}"},
             "models":{"llama":{"options":{"reasoningEffort":"medium"}}}}},
             "model":"ravelthorn-local/llama"})"},
        {"no model: nothing but providers", R"({"a":1})", std::nullopt, "high", {custom_provider("k", "http://k")},
         R"({"a":1,"provider":{"ravelthorn-k":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://k"}}}})"},
        {"top level array", "[1]", "p/m", std::nullopt, {},
         "existing opencode.json is not manageable: top-level value is not an object", false},
        {"provider not an object (custom providers)", R"({"provider":[]})", std::nullopt, std::nullopt, {local},
         "existing opencode.json is not manageable: `provider` exists but is not an object", false},
        {"provider not an object (effort)", R"({"provider":"x"})", "p/m", "high", {},
         "existing opencode.json is not manageable: `provider` exists but is not an object", false},
        {"provider entry not an object", R"({"provider":{"p":1}})", "p/m", "high", {},
         "existing opencode.json is not manageable: `provider.p` exists but is not an object", false},
        {"models not an object", R"({"provider":{"p":{"models":[]}}})", "p/m", "high", {},
         "existing opencode.json is not manageable: `provider.p.models` exists but is not an object", false},
        {"model entry not an object", R"({"provider":{"p":{"models":{"m":true}}}})", "p/m", "high", {},
         "existing opencode.json is not manageable: `provider.p.models.m` exists but is not an object", false},
        {"options not an object", R"({"provider":{"p":{"models":{"m":{"options":0}}}}})", "p/m", "high", {},
         "existing opencode.json is not manageable: `provider.p.models.m.options` exists but is not an object",
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Without existing text no file is created, so the merge has to start from nothing rather
        // than from an empty object.
        if (c.existing) write_text(dir / "opencode.json", *c.existing);
        OpenCodeConfigLocks locks;
        auto result = write_managed_config(locks, {.directory = dir.path(),
                                                   .providers = c.providers,
                                                   .model = c.model,
                                                   .reasoning_effort = c.effort,
                                                   .instructions = std::nullopt});
        // Ends the test on a mismatch, because the branches below dereference the value or the
        // error depending on c.ok. The message asks for the error only when there is one.
        ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().display());
        if (c.ok) {
            // The value is the path of the instructions file, and no instructions were passed.
            EXPECT_EQ(*result, std::nullopt);
            // Compared as text and not as parsed values, so member order and indentation count as
            // well.
            EXPECT_EQ(read_text(dir / "opencode.json"), pretty(c.want));
        } else {
            EXPECT_EQ(result.error().display(), c.want);
            // A refused merge must leave the user's text byte for byte as it was. Dereferencing
            // existing holds because the rows that expect an error all supply a file.
            EXPECT_EQ(read_text(dir / "opencode.json"), *c.existing);
            // Nothing may be left beside it either, such as a temporary file written before the
            // refusal.
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"opencode.json"});
        }
    }
}

TEST(WriteManagedConfig, UnrepairableTextReportsTheFirstParseError) {
    TempDir dir;
    // Removing the comment does not help here: a comma is still missing between the two members,
    // so the stripped text fails to parse as well.
    std::string const text = "{\"a\": 1 // note\n \"b\": 2}";
    write_text(dir / "opencode.json", text);
    OpenCodeConfigLocks locks;
    auto result = write_managed_config(locks, {.directory = dir.path(), .model = "p/m"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::NotManageable);
    // The reported message is the one for the text as the user wrote it, not for its stripped
    // form.
    EXPECT_EQ(result.error().message(), parse_json(text).error().message);
}

TEST(WriteManagedConfig, RewriteKeepsTheFileMode) {
    TempDir dir;
    write_text(dir / "opencode.json", "{}");
    // A file put in place by rename is a new one with a mode of its own, so the old mode has to be
    // carried over. 0640 is neither the common 0644 nor 0600, so a default would show.
    fs::permissions(dir / "opencode.json", fs::perms(0640));
    OpenCodeConfigLocks locks;
    ASSERT_TRUE(write_managed_config(locks, {.directory = dir.path(), .model = "p/m"}));
    EXPECT_EQ(fs::status(dir / "opencode.json").permissions(), fs::perms(0640));
}

TEST(WriteManagedConfig, InstructionsAreWrittenAndListedOnce) {
    TempDir dir;
    // The list already names the instructions file in the spelling the merge uses, so nothing may
    // be appended and AGENTS.md keeps its place.
    write_text(dir / "opencode.json", R"({"instructions":["AGENTS.md","./.ravelthorn/opencode-instructions.md"]})");
    OpenCodeConfigLocks locks;
    std::string const text = "  Keep the tests green.\n";
    auto result = write_managed_config(locks, {.directory = dir.path(), .instructions = text});
    ASSERT_TRUE(result) << result.error().display();
    auto const file = dir / ".ravelthorn" / "opencode-instructions.md";
    EXPECT_EQ(*result, file);
    // The text is stored as given, with its leading spaces and final newline.
    EXPECT_EQ(read_text(file), text);
    EXPECT_EQ(read_text(dir / "opencode.json"),
              pretty(R"({"instructions":["AGENTS.md","./.ravelthorn/opencode-instructions.md"]})"));

    TempDir fresh;
    // An empty string still counts as instructions here: the file is created and listed. Only an
    // absent value leaves both out.
    ASSERT_TRUE(write_managed_config(locks, {.directory = fresh.path(), .instructions = ""}));
    EXPECT_EQ(read_text(fresh / "opencode.json"),
              pretty(R"({"instructions":["./.ravelthorn/opencode-instructions.md"]})"));
    EXPECT_TRUE(fs::is_regular_file(fresh / ".ravelthorn" / "opencode-instructions.md"));
}

// The refusal has to come before the first write. Otherwise the model would already stand in
// opencode.json, or the new text in the instructions file, when the error is returned.
TEST(WriteManagedConfig, RefusedInstructionsLeaveTheSharedFileAlone) {
    // Each arrangement returns the instructions text that must survive.
    struct Case {
        char const* name;
        std::function<fs::path(TempDir const&, TempDir const&)> arrange;
        ConfigError::Kind kind;
    };
    Case const cases[] = {
        {"`instructions` is not an array",
         [](TempDir const& dir, TempDir const&) {
             write_text(dir / "opencode.json", R"({"instructions":"x.md"})");
             // The file is in place before the call, so writing the instructions ahead of checking
             // the list would overwrite the text of a session that still reads it.
             write_text(dir / ".ravelthorn" / "opencode-instructions.md", "another session's text");
             return dir / ".ravelthorn" / "opencode-instructions.md";
         },
         ConfigError::Kind::NotManageable},
        {".ravelthorn leads outside the directory",
         [](TempDir const& dir, TempDir const& outside) {
             fs::create_directory_symlink(outside.path(), dir / ".ravelthorn");
             return outside / "opencode-instructions.md";
         },
         ConfigError::Kind::InvalidPolicy},
        {"the instructions file is a link",
         [](TempDir const& dir, TempDir const& outside) {
             fs::create_directories(dir / ".ravelthorn");
             // Here the folder is a real one and only the last path component is a link, so
             // checking the folder alone would not catch it.
             fs::create_symlink(outside / "opencode-instructions.md", dir / ".ravelthorn" / "opencode-instructions.md");
             return outside / "opencode-instructions.md";
         },
         ConfigError::Kind::InvalidPolicy},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, outside;
        // Must exist before the arrangement runs, so that a write following either link would
        // change text that is checked below.
        write_text(outside / "opencode-instructions.md", "another session's text");
        write_text(dir / "opencode.json", "{}");
        auto const kept = c.arrange(dir, outside);
        // Read after the arrangement, since the first row replaces the empty object with a file of
        // its own.
        auto const before = read_text(dir / "opencode.json");
        OpenCodeConfigLocks locks;
        auto result = write_managed_config(locks, {.directory = dir.path(), .model = "p/m", .instructions = "mine"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(read_text(kept), "another session's text");
        EXPECT_EQ(read_text(dir / "opencode.json"), before);
    }
}

TEST(WriteManagedConfig, ConcurrentMergesOfOneDirectoryLoseNothing) {
    // Each session adds its own provider entry; a merge that read the file
    // before another's rename would drop that entry.
    TempDir dir;
    // One lock table serves the threads together. A table per thread would give them separate
    // locks for the same directory and nothing would be serialised.
    OpenCodeConfigLocks locks;
    constexpr int kSessions = 8;
    std::vector<std::vector<OpenCodeProviderConfig>> providers(kSessions);
    // The ids p0 to p7 are distinct, so no session replaces another's entry and the final count
    // shows a lost one.
    for (int i = 0; i < kSessions; ++i) providers[i].push_back(custom_provider("p" + std::to_string(i), "http://h"));
    for (int round = 0; round < 5; ++round) {
        // Declared inside the round because a jthread joins when destroyed: the writers of one
        // round are finished before the next starts, and before the file is read at the end.
        std::vector<std::jthread> writers;
        // The index is captured by value because the loop moves on while the thread runs. The rest
        // is captured by reference, which holds since the threads are joined before those objects
        // go away.
        for (int i = 0; i < kSessions; ++i)
            writers.emplace_back([&, i] {
                // Different spellings of one directory share its lock.
                auto const path = i % 2 ? dir.path() / "." : dir.path();
                auto r =
                    write_managed_config(locks, {.directory = path, .providers = providers[i], .instructions = "x"});
                EXPECT_TRUE(r) << r.error().display();
            });
    }
    auto config = parse_json(read_text(dir / "opencode.json"));
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["provider"].size(), std::size_t{kSessions});
    // Eight sessions over five rounds make forty merges that name the same instructions file, yet
    // it may be listed only once.
    EXPECT_EQ((*config)["instructions"].size(), 1u);
    // With the writers done, no temporary file may remain in the directory.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{".ravelthorn", "opencode.json"}));
}

// Stripping only removes comments and a comma directly before a closing bracket; it does not
// validate. Text that is still wrong afterwards, such as [1,, 2], passes through unchanged and is
// left for the parser to reject.
TEST(StripJsonComments, Table) {
    struct Case {
        std::string_view in, want;
    };
    // Comment marks inside strings stay, and an escaped quote does not end a string. A line
    // comment goes without its newline, and an unclosed block comment runs to the end of the
    // input. A comma is dropped only when a closing bracket follows after whitespace, where a
    // no-break space counts as whitespace; at the end of the input, as in [1, it stays.
    Case const cases[] = {
        {R"({"a": "x // y /* z */"} // tail)", R"({"a": "x // y /* z */"} )"},
        {"[1, /* two */ 2]", "[1,  2]"},
        {"[1 /* never closed", "[1 "},
        {"{\"a\":1, \n\t}", "{\"a\":1 \n\t}"},
        {"[1,\u00a0]", "[1\u00a0]"},
        {"[1,", "[1,"},
        {"[1,, 2]", "[1,, 2]"},
        {"{\"a\\\"b\": \"c\\\\\", // note\n\"d\": 1}", "{\"a\\\"b\": \"c\\\\\", \n\"d\": 1}"},
        {"1 / 2", "1 / 2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(strip_json_comments(c.in), c.want);
    }
}

TEST(CleanupInstructionsFile, RemovesAndToleratesAbsence) {
    TempDir dir;
    write_text(dir / ".ravelthorn" / "opencode-instructions.md", "x");
    cleanup_instructions_file(dir / ".ravelthorn" / "opencode-instructions.md");
    EXPECT_FALSE(fs::exists(dir / ".ravelthorn" / "opencode-instructions.md"));
    // The file is already gone, and a second cleanup has to pass quietly.
    cleanup_instructions_file(dir / ".ravelthorn" / "opencode-instructions.md");
    // Worked out from the path alone, as the file no longer exists: dropping the file name and
    // then .ravelthorn gives the session's directory.
    EXPECT_EQ(instructions_working_directory(dir / ".ravelthorn" / "opencode-instructions.md"), dir.path());
}

TEST(InstructionsUsers, OtherLiveOrdinaryOpenCodeSessionsInTheDirectory) {
    TempDir dir, other;
    fs::create_directory_symlink(dir.path(), other / "link");
    // Builds a candidate that does count as a user of dir. The rows then alter one property at a
    // time, so a changed result can be traced to that property.
    auto user = [&](std::string id) {
        return InstructionsUserCandidate{.session_id = std::move(id), .opencode = true, .live = true,
                                         .managed = false, .working_directory = dir.path()};
    };
    struct Case {
        char const* name;
        InstructionsUserCandidate candidate;
        bool in_use;
    };
    auto with = [&](auto change) {
        auto c = user("other");
        change(c);
        return c;
    };
    // Directories are compared by what they lead to and not by spelling, hence the link and the
    // trailing slash. Unknown ownership counts as use, which keeps the file; only a session known
    // to be managed is passed over.
    Case const cases[] = {
        {"live ordinary session there", user("other"), true},
        {"same directory through a link", with([&](auto& c) { c.working_directory = other / "link"; }), true},
        {"same directory, trailing slash", with([&](auto& c) { c.working_directory = dir.path() / ""; }), true},
        {"ownership unknown counts", with([](auto& c) { c.managed = std::nullopt; }), true},
        {"the closing session itself", user("closing"), false},
        {"another directory", with([&](auto& c) { c.working_directory = other.path(); }), false},
        {"not OpenCode", with([](auto& c) { c.opencode = false; }), false},
        {"not live", with([](auto& c) { c.live = false; }), false},
        {"orchestration-managed", with([](auto& c) { c.managed = true; }), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing session is in the list for each row, so it has to be skipped by its id, or
        // the file would always seem to be in use.
        std::vector<InstructionsUserCandidate> const candidates = {user("closing"), c.candidate};
        EXPECT_EQ(instructions_file_has_other_users(candidates, "closing", dir.path()), c.in_use);
    }
}

TEST(InstructionsUsers, ReleaseReadsTheApplicationState) {
    struct Case {
        char const* name;
        agents::AgentId agent;
        SessionStatus status;
        bool claimed;
        bool kept;
    };
    // An idle session counts only while a lifecycle claim on it is held, as during a restart. A
    // closed one does not count even with a claim, and neither does a session of another agent.
    Case const cases[] = {
        {"another OpenCode session starting there", agents::AgentId::OpenCode, SessionStatus::Starting, false, true},
        {"another OpenCode session restarting there", agents::AgentId::OpenCode, SessionStatus::Idle, true, true},
        {"a stopped OpenCode session", agents::AgentId::OpenCode, SessionStatus::Idle, false, false},
        {"a closed OpenCode session", agents::AgentId::OpenCode, SessionStatus::Closed, true, false},
        {"a Codex session starting there", agents::AgentId::Codex, SessionStatus::Starting, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AppState state(nullptr);
        OpenCodeConfigLocks locks;
        auto written = write_managed_config(locks, {.directory = dir.path(), .instructions = "x"});
        // Two layers are checked: the call succeeded and it returned a path. The lines below
        // dereference both at once.
        ASSERT_TRUE(written && *written);
        auto add = [&](std::string id, agents::AgentId agent, SessionStatus status) {
            SessionInfo info;
            info.id = id;
            info.agent_id = agent;
            // Points away from the directory, so a match can only come from workspace_path.
            info.project_path = "/elsewhere";
            info.workspace_path = dir.path().string();
            info.status = status;
            state.sessions.lock()->emplace(id, info);
        };
        // Still Connected at the time of release, so the function must leave it out by id; counted
        // as a user, it would keep its own file forever.
        add("closing", agents::AgentId::OpenCode, SessionStatus::Connected);
        add("other", c.agent, c.status);
        if (c.claimed) state.lifecycle_claims.with([](auto& claims) { claims.insert("other"); });

        // The return value says whether the file was removed, and the next line checks that the
        // disk agrees.
        EXPECT_EQ(release_instructions_file(state, locks, "closing", **written), !c.kept);
        EXPECT_EQ(fs::exists(**written), c.kept);
    }
}

}  // namespace
}  // namespace ravel::agents::acp::opencode
