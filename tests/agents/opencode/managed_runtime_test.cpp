/*
 * Covers the isolated environment for managed OpenCode sessions: the permission override, the
 * provider named by a model route, the one credential variable it may receive, and the folder tree
 * and variables built for it. Tests on the fixture call build, which passes the current root to
 * build_managed_runtime_env, then inspect the returned variables and the disk. The builder checks
 * route and sign-in before creating anything, so a refusal there must leave no root behind.
 * Several tests plant links or foreign entries in the tree and check that the user's data outside
 * stays unchanged. The last test covers the gate that refuses managed sessions while a policy file
 * is installed.
 */
#include "agents/opencode/managed_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "json/json.h"
#include "support/file_strangers.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::agents::acp::opencode {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// A base URL makes the entry a custom provider, otherwise it is a builtin one. The kind decides
// the route it answers to: entry("local", url) matches ravelthorn-local, while entry("openai")
// matches openai.
OpenCodeProviderConfig entry(std::string id, std::optional<std::string> base_url = {},
                             std::optional<std::string> key_id = {}, std::optional<std::string> env_var = {}) {
    OpenCodeProviderConfig e;
    e.id = std::move(id);
    e.kind = base_url ? "openai-compatible" : "builtin";
    e.base_url = std::move(base_url);
    e.api_key_id = std::move(key_id);
    e.env_var = std::move(env_var);
    e.enabled = true;
    return e;
}

// For lookups by name. The map sorts its keys, so a test that cares about the order of the
// variables has to look at the ManagedEnv itself.
std::map<std::string, std::string> as_map(ManagedEnv const& env) { return {env.begin(), env.end()}; }

TEST(ManagedPermissionPolicy, Validation) {
    struct Case {
        std::string policy;
        char const* error;  ///< nullptr: accepted
    };
    // Part of the check works on the text and not on the parsed value. A repeated bash key is
    // refused although a parser that keeps the last value would see only ask, and { "**": "ask" }
    // is refused for its inner spaces although it parses to the accepted policy. Whitespace after
    // the closing brace is tolerated. A nested object is refused even when its only decision is
    // ask.
    Case const cases[] = {
        {std::string(kManagedPermissionPolicy), nullptr},
        {std::string(kManagedPermissionPolicy) + " \n", nullptr},
        {R"({"**":"ask"})", nullptr},
        {R"(["ask"])", "invalid managed OpenCode runtime policy: permission override must be an object"},
        {"{}", "invalid managed OpenCode runtime policy: permission override may contain only ask decisions"},
        {R"({"bash":"allow","**":"ask"})",
         "invalid managed OpenCode runtime policy: permission override may contain only ask decisions"},
        {R"({"bash":{"*":"ask"},"**":"ask"})",
         "invalid managed OpenCode runtime policy: permission override may contain only ask decisions"},
        {R"({"bash":"allow","bash":"ask","**":"ask"})",
         "invalid managed OpenCode runtime policy: permission override may contain only ask decisions"},
        {R"({"**":"ask","bash":"ask"})",
         "invalid managed OpenCode runtime policy: permission override must end with the catch-all ask rule"},
        {R"({ "**": "ask" })",
         "invalid managed OpenCode runtime policy: permission override must end with the catch-all ask rule"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.policy);
        auto result = validate_permission_policy(c.policy);
        if (!c.error) {
            EXPECT_TRUE(result) << result.error().display();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
        }
    }
    // The parser's own words follow the prefix, so only the prefix is compared.
    auto bad = validate_permission_policy("{");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("permission override is invalid JSON: "));
}

TEST(ManagedSelectedProviderId, Table) {
    struct Case {
        std::optional<std::string_view> model;
        char const* want;  ///< the id, or the error message
        bool ok;
    };
    // The id is the part before the first slash, so openrouter/vendor/model gives openrouter. A
    // blank model is treated like a missing one, but spaces around an otherwise good name are
    // refused rather than trimmed, and the message quotes the model with them.
    Case const cases[] = {
        {"openai/gpt-5", "openai", true},
        {"openrouter/vendor/model", "openrouter", true},
        {std::nullopt, "a managed OpenCode route must freeze an explicit provider/model", false},
        {"  ", "a managed OpenCode route must freeze an explicit provider/model", false},
        {"gpt-5", "managed OpenCode model `gpt-5` must use provider/model syntax", false},
        {" openai/gpt-5", "managed OpenCode model ` openai/gpt-5` has an invalid provider/model identity", false},
        {"openai/", "managed OpenCode model `openai/` has an invalid provider/model identity", false},
        {"/gpt-5", "managed OpenCode model `/gpt-5` has an invalid provider/model identity", false},
        {"openai/gpt-5 ", "managed OpenCode model `openai/gpt-5 ` has an invalid provider/model identity", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model.value_or("(none)"));
        auto result = managed_selected_provider_id(c.model);
        ASSERT_EQ(result.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*result, c.want);
        } else {
            EXPECT_EQ(result.error().kind(), ConfigError::Kind::InvalidPolicy);
            EXPECT_EQ(result.error().message(), c.want);
        }
    }
}

TEST(ManagedCredentialNames, AllowList) {
    struct Case {
        std::string name;
        bool allowed;
    };
    // A name needs capitals, digits, and underscores, must not start with a digit or underscore,
    // and must end in a known credential form. MY_KEY fails because a plain _KEY ending is
    // accepted only behind the RAVELTHORN_ prefix. The length limit is 128: 120 letters plus the 8
    // characters of _API_KEY pass, and one letter more fails.
    Case const cases[] = {
        {"OPENROUTER_API_KEY", true}, {"GH_TOKEN", true},           {"TOKEN", true},
        {"API_KEY", true},            {"AWS_SECRET_KEY", true},     {"S3_ACCESS_KEY", true},
        {"RAVELTHORN_MY_KEY_KEY", true},
        {"openai_api_key", false},    {"_TOKEN", false},            {"MY_PASSWORD", false},
        {"1_TOKEN", false},           {"MY-API_KEY", false},        {"", false},
        {"MY_KEY", false},            {std::string(120, 'A') + "_API_KEY", true},
        {std::string(121, 'A') + "_API_KEY", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(managed_credential_name_allowed(c.name), c.allowed);
    }
}

TEST(BuildManagedEnvInjection, OneVariableForTheRoute) {
    // Indexed by key id, not by provider id or variable name; an entry reaches its secret through
    // its api_key_id.
    providers::ProviderKeyMap const keys = {{"openai", "sk-1"}, {"opencode.local", "sk-local"}, {"bad", "sk-bad"}};
    struct Case {
        char const* name;
        std::string model;
        std::vector<OpenCodeProviderConfig> providers;
        // Empty without an error means the build succeeds with nothing to inject, as for a key
        // that was never saved.
        ManagedEnv want;
        char const* error = nullptr;
    };
    OpenCodeProviderConfig disabled = entry("openai", {}, "openai");
    disabled.enabled = false;
    // Only the entry matching the route counts, so the anthropic key is not injected for an openai
    // route. An env_var alone is not enough without a key id. In the ambiguous row the custom
    // entry x and the builtin entry ravelthorn-x both answer to ravelthorn-x, and the builder
    // refuses instead of picking one.
    Case const cases[] = {
        {"known key id", "openai/gpt-5", {entry("anthropic", {}, "anthropic"), entry("openai", {}, "openai")},
         {{"OPENAI_API_KEY", "sk-1"}}},
        {"custom provider", "ravelthorn-local/llama", {entry("local", "http://127.0.0.1:1/v1", "opencode.local")},
         {{"RAVELTHORN_LOCAL_KEY", "sk-local"}}},
        {"no entry for the route", "openai/gpt-5", {entry("anthropic", {}, "anthropic")}, {}},
        {"disabled entry", "openai/gpt-5", {disabled}, {}},
        {"entry without key id", "openai/gpt-5", {entry("openai", {}, {}, "OPENAI_API_KEY")}, {}},
        {"key not saved", "openai/gpt-5", {entry("openai", {}, "missing")}, {}},
        {"name outside the allow-list", "openai/gpt-5", {entry("openai", {}, "bad", "MY_PASSWORD")}, {},
         "invalid managed OpenCode runtime policy: provider credential env name `MY_PASSWORD` is not allowed for "
         "managed OpenCode"},
        {"ambiguous route", "ravelthorn-x/m", {entry("x", "http://h", "openai"), entry("ravelthorn-x", {}, "openai")},
         {},
         "invalid managed OpenCode runtime policy: multiple enabled provider configurations match managed route "
         "`ravelthorn-x`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = build_managed_env_injection(c.model, c.providers, keys);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), c.error);
        } else {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(*result, c.want);
        }
    }
}

// The root lies below the temporary directory but is not created here, so a test can tell whether
// a build made it. dir must be declared before root, whose initialiser uses it.
struct ManagedRuntimeTest : ::testing::Test {
    TempDir dir;
    fs::path root = dir / "root";

    // Reads root at the time of the call, so a test that assigns a new root changes the builds
    // that follow. No root_folder is passed, which leaves the builder to create or open the root
    // by its path.
    std::expected<ManagedEnv, ConfigError> build(std::vector<OpenCodeProviderConfig> const& providers,
                                                 std::string_view model,
                                                 std::optional<std::string_view> effort = std::nullopt,
                                                 std::optional<std::string_view> instructions = std::nullopt,
                                                 std::optional<fs::path> auth = std::nullopt) {
        return build_managed_runtime_env({.root = root,
                                          .providers = providers,
                                          .model = model,
                                          .reasoning_effort = effort,
                                          .ambient_auth_path = auth,
                                          .instructions = instructions});
    }
};

TEST_F(ManagedRuntimeTest, BuildsTheIsolationTreeAndEnvironment) {
    // Holds sign-ins for three providers, of which the route below uses one.
    write_text(dir / "auth.json",
               R"({"openai":{"type":"oauth","refresh":"r"},"ravelthorn-local":{"type":"api","key":"k"},)"
               R"("anthropic":{"type":"api","key":"other"}})");
    // The openai entry is enabled too but is not the route, so it must not appear in the generated
    // config.
    std::vector<OpenCodeProviderConfig> const providers = {entry("local", "http://127.0.0.1:9/v1", "opencode.local"),
                                                           entry("openai", {}, "openai")};
    auto env = build(providers, "ravelthorn-local/vendor/llama", "high", "Review only.\n", dir / "auth.json");
    ASSERT_TRUE(env) << env.error().display();

    std::vector<std::string> names;
    for (auto const& [name, value] : *env) names.push_back(name);
    std::vector<std::string> const want_names = {
        "RAVELTHORN_MANAGED_ORCHESTRATION", "OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_PURE",
        "OPENCODE_DISABLE_LSP_DOWNLOAD", "OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_CLAUDE_CODE",
        "OPENCODE_TEST_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
        "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_TEST_MANAGED_CONFIG_DIR", "OPENCODE_DB",
        "OPENCODE_AUTH_CONTENT", "OPENCODE_CONFIG_CONTENT", "OPENCODE_PERMISSION", "GIT_CONFIG_NOSYSTEM",
        "GIT_CONFIG_GLOBAL", "GIT_TERMINAL_PROMPT", "GIT_OPTIONAL_LOCKS", "GIT_NO_LAZY_FETCH",
        "GIT_NO_REPLACE_OBJECTS", "GIT_ATTR_NOSYSTEM", "GIT_PAGER", "PAGER"};
    // Compared as an ordered list, so a missing, extra, or moved variable fails the test.
    EXPECT_EQ(names, want_names);

    auto vars = as_map(*env);
    for (auto const* d : {"home", "xdg-config", "xdg-data", "xdg-state", "xdg-cache", "config-dir",
                          "managed-config-dir"})
        EXPECT_TRUE(fs::is_directory(root / d)) << d;
    EXPECT_EQ(vars["XDG_DATA_HOME"], (root / "xdg-data").string());
    EXPECT_EQ(vars["OPENCODE_DB"], (root / "opencode.db").string());
    // Only the path of the database is handed over; creating the file is left to the agent.
    EXPECT_FALSE(fs::exists(root / "opencode.db"));
    EXPECT_EQ(read_text(root / "opencode.json"), "{}");
    EXPECT_TRUE(fs::exists(root / "git-global-config"));
    EXPECT_EQ(read_text(root / "git-global-config"), "");
    EXPECT_EQ(vars["OPENCODE_PERMISSION"], kManagedPermissionPolicy);
    // Indexing the map would give an empty string for a missing name as well. The list of names
    // checked above is what shows that the variable is set.
    EXPECT_EQ(vars["GIT_PAGER"], "");
    // Only the sign-in of the routed provider is passed on; the openai and anthropic entries must
    // not reach the agent.
    EXPECT_EQ(vars["OPENCODE_AUTH_CONTENT"], R"({"ravelthorn-local":{"type":"api","key":"k"}})");

    auto const instructions = root / ".ravelthorn" / "opencode-instructions.md";
    EXPECT_EQ(read_text(instructions), "Review only.\n");
    std::string const policy(kManagedPermissionPolicy);
    // Compared as exact text because the order of the permission rules matters: the policy has to
    // end with its catch-all rule, and it appears unchanged both at the top level and in the
    // agent. The route ravelthorn-local/vendor/llama is split at its first slash, so the model key
    // is vendor/llama. The key is named through an {env:...} reference, so no secret stands in the
    // config.
    std::string const want_config =
        R"({"default_agent":"ravelthorn-managed","permission":)" + policy +
        R"(,"agent":{"ravelthorn-managed":{"description":"Ravelthorn backend-governed orchestration agent",)"
        R"("mode":"primary","permission":)" +
        policy + R"(,"model":"ravelthorn-local/vendor/llama"}},"mcp":{},"plugin":[],"instructions":[")" +
        instructions.string() +
        R"("],"model":"ravelthorn-local/vendor/llama","provider":{"ravelthorn-local":{"npm":"@ai-sdk/openai-compatible",)"
        R"("options":{"baseURL":"http://127.0.0.1:9/v1","apiKey":"{env:RAVELTHORN_LOCAL_KEY}"},)"
        R"("models":{"vendor/llama":{"options":{"reasoningEffort":"high"}}}}}})";
    EXPECT_EQ(vars["OPENCODE_CONFIG_CONTENT"], want_config);
}

TEST_F(ManagedRuntimeTest, ACustomRouteWithoutEffortStillNamesItsModel) {
    auto env = build({entry("local", "http://127.0.0.1:9/v1")}, "ravelthorn-local/vendor/llama", std::nullopt,
                     std::nullopt, dir / "missing.json");
    ASSERT_TRUE(env) << env.error().display();
    auto config = parse_json(as_map(*env)["OPENCODE_CONFIG_CONTENT"]);
    ASSERT_TRUE(config);
    // The model entry is an empty object: the name must be present even when there is no option to
    // put in it.
    EXPECT_EQ((*config)["provider"]["ravelthorn-local"]["models"], Json::parse(R"({"vendor/llama":{}})"));
}

TEST_F(ManagedRuntimeTest, OptionalPartsStayOut) {
    // A built-in provider route: no provider entry, no instructions, no auth
    // file, blank effort and blank instructions.
    write_text(root / "opencode.json", R"({"left":"over"})");
    // Effort and instructions made only of whitespace count as absent here, and a sign-in file
    // that does not exist is no error.
    auto env = build({entry("openai", {}, "openai")}, "openai/gpt-5", " ", " \n ", dir / "missing.json");
    ASSERT_TRUE(env) << env.error().display();
    auto vars = as_map(*env);
    // The variable is still set, to an empty object, when there is no sign-in to pass on.
    EXPECT_EQ(vars["OPENCODE_AUTH_CONTENT"], "{}");
    auto config = parse_json(vars["OPENCODE_CONFIG_CONTENT"]);
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->contains("instructions"));
    EXPECT_FALSE(config->contains("provider"));
    EXPECT_EQ((*config)["model"], "openai/gpt-5");
    // Without instructions not even their folder is made.
    EXPECT_FALSE(fs::exists(root / ".ravelthorn"));
    // What an earlier run left in the config file is replaced, so it cannot reach the new session.
    EXPECT_EQ(read_text(root / "opencode.json"), "{}");
}

TEST_F(ManagedRuntimeTest, Refusals) {
    write_text(dir / "auth-bad.json", "{oops");
    write_text(dir / "auth-array.json", "[]");
    struct Case {
        char const* name;
        std::vector<OpenCodeProviderConfig> providers;
        std::string model;
        std::optional<fs::path> auth;
        std::string want;
    };
    // The first entry has no base URL and so is a builtin named local, which leaves the custom
    // route ravelthorn-local without a match. In the second row x with an address and the builtin
    // ravelthorn-x claim the same route. The last row gives a directory as the sign-in file: it
    // exists but cannot be read as one, which must be an error and not pass for a missing file.
    Case const cases[] = {
        {"custom route without its entry", {entry("local", {}, "x")}, "ravelthorn-local/m", std::nullopt,
         "invalid managed OpenCode runtime policy: managed custom provider `ravelthorn-local` is not uniquely "
         "configured and enabled"},
        {"two entries for the route", {entry("x", "http://h"), entry("ravelthorn-x")}, "ravelthorn-x/m", std::nullopt,
         "invalid managed OpenCode runtime policy: multiple enabled provider configurations match managed route "
         "`ravelthorn-x`"},
        {"no route", {}, "", std::nullopt,
         "invalid managed OpenCode runtime policy: a managed OpenCode route must freeze an explicit provider/model"},
        {"auth not an object", {}, "openai/gpt-5", dir / "auth-array.json",
         "invalid managed OpenCode runtime policy: ambient OpenCode auth at " + (dir / "auth-array.json").string() +
             " must be a JSON object"},
        {"auth unreadable", {}, "openai/gpt-5", dir.path(),
         "could not write opencode.json: could not read ambient OpenCode auth at " + dir.path().string() +
             ": Is a directory (os error 21)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = build(c.providers, c.model, std::nullopt, std::nullopt, c.auth);
        ASSERT_FALSE(env);
        EXPECT_EQ(env.error().display(), c.want);
        // The route and the sign-in are checked before anything is created.
        EXPECT_FALSE(fs::exists(root));
    }
    // Kept out of the table because the parser's wording follows the prefix and only the prefix is
    // compared.
    auto env = build({}, "openai/gpt-5", std::nullopt, std::nullopt, dir / "auth-bad.json");
    ASSERT_FALSE(env);
    EXPECT_TRUE(env.error().message().starts_with("ambient OpenCode auth at " + (dir / "auth-bad.json").string() +
                                                  " is invalid JSON: "));
}

TEST_F(ManagedRuntimeTest, InstructionsStayInsideTheRoot) {
    TempDir outside;
    write_text(outside / "opencode-instructions.md", "untouched");
    fs::create_directories(root);
    // The folder itself is the link here, so the instructions would land in the directory outside.
    fs::create_directory_symlink(outside.path(), root / ".ravelthorn");
    auto env = build({}, "openai/gpt-5", std::nullopt, "text");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), "managed instructions directory escaped the isolation root");

    // Removes the link and not the directory it leads to, so the second arrangement can put a real
    // folder in its place.
    fs::remove(root / ".ravelthorn");
    fs::create_directories(root / ".ravelthorn");
    // Now the folder is real and only the file is a link, which the check on the folder cannot
    // notice and which gets a message of its own.
    fs::create_symlink(outside / "opencode-instructions.md", root / ".ravelthorn" / "opencode-instructions.md");
    env = build({}, "openai/gpt-5", std::nullopt, "text");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), "managed instructions file cannot be a symbolic link");
    // Checked after both builds, so it covers a write through either link.
    EXPECT_EQ(read_text(outside / "opencode-instructions.md"), "untouched");
}

// The root and every folder of its tree are the application's own: one that
// is a link is refused, and nothing is made or changed in the folder of the
// user's it leads to.
TEST_F(ManagedRuntimeTest, AFolderOfTheTreeThatIsALinkIsRefused) {
    struct Case {
        char const* name;
        fs::path link;  ///< below dir
    };
    Case const cases[] = {
        {"the root", "root"},
        {"home", "root/home"},
        {"a later folder", "root/managed-config-dir"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tree of the row before, so the link is the only thing out of place.
        fs::remove_all(root);
        test::UsersFolder users(dir / "users");
        users.link_at(dir / c.link);
        auto env = build({}, "openai/gpt-5", std::nullopt, "text");
        ASSERT_FALSE(env);
        // The message names the link, not the folder it leads to.
        EXPECT_EQ(env.error().display(),
                  "could not write opencode.json: " + (dir / c.link).string() + " is a symbolic link");
        EXPECT_TRUE(users.untouched());
        // Takes away the link alone. The user's folder is removed separately on the next line, so
        // the next row starts afresh.
        fs::remove(dir / c.link);
        fs::remove_all(users.path());
    }
}

// The root swapped for a link to a folder of the user's again and again while
// the tree is made: each build makes its tree in the root it holds, or stops,
// and never writes where the link leads.
TEST_F(ManagedRuntimeTest, ARootSwappedForALinkIsNeverWrittenThrough) {
    test::UsersFolder users(dir / "users");
    fs::create_directories(root);
    {
        // The extra braces end the swapper's lifetime before the user's folder is examined below.
        test::FolderSwapper swapper(root, users.path());
        // Runs until there have been at least 200 builds and 200 swaps, so the race is met even
        // when the swapping is slow to start. The bound in the body ends the loop if the swaps do
        // not come. The result of a build is dropped because success and refusal are both
        // acceptable here.
        for (int i = 0; i < 200 || swapper.swaps() < 200; ++i) {
            if (i >= 20'000) break;
            (void)build({}, "openai/gpt-5", std::nullopt, "text");
        }
    }
    EXPECT_TRUE(users.untouched());
}

// What stands at the names of the two files the tree holds without being the
// application's own is moved aside whole, and the file is written; nothing
// outside changes, and a named pipe is never waited on. A second name of a
// file outside is replaced whole, losing this name alone.
TEST_F(ManagedRuntimeTest, AStrangerAtAFileOfTheTreeIsMovedAsideWhole) {
    for (char const* file : {"opencode.json", "git-global-config"}) {
        for (auto const& stranger : test::kFileStrangers) {
            SCOPED_TRACE(std::string(file) + ": " + stranger.name);
            fs::remove_all(root);
            fs::create_directories(root);
            auto const outside = dir / "outside.txt";
            write_text(outside, "the user's own text\n");
            auto const at = root / file;
            // A false result means the stranger was not set up, and the combination is skipped.
            if (!stranger.plant(at, outside)) continue;
            // Recorded with lstat, which describes the entry itself and not the target of a link,
            // so the same entry can be recognised after the build.
            struct ::stat planted {};
            ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
            auto env = build({}, "openai/gpt-5");
            ASSERT_TRUE(env) << env.error().display();
            EXPECT_EQ(read_text(at), std::string(file) == "opencode.json" ? "{}" : "");
            auto const aside = test::moved_aside_from(at);
            // A second name is the one stranger not kept aside: replacing it drops this name only,
            // and the content lives on under the outside name, which is checked here.
            if (test::is_second_name(stranger)) {
                EXPECT_TRUE(aside.empty());
                EXPECT_EQ(read_text(outside), "the user's own text\n");
                continue;
            }
            ASSERT_EQ(aside.size(), 1u);
            // It has to be the very entry that was planted, renamed and not copied, which matters
            // for links and pipes that have no content to compare.
            EXPECT_TRUE(test::is_planted_entry(planted, aside.front()));
            EXPECT_EQ(read_text(outside), "the user's own text\n");
        }
    }
}

// Where the instructions go, anything but the application's own folder and
// file is left as it stands and the build refused. A second name of a file
// outside is replaced whole, losing this name alone.
TEST_F(ManagedRuntimeTest, AStrangerWhereTheInstructionsGoIsLeft) {
    for (auto const& stranger : test::kFileStrangers) {
        SCOPED_TRACE(stranger.name);
        fs::remove_all(root);
        fs::create_directories(root / ".ravelthorn");
        auto const outside = dir / "outside.txt";
        write_text(outside, "the user's own text\n");
        auto const at = root / ".ravelthorn" / "opencode-instructions.md";
        if (!stranger.plant(at, outside)) continue;
        struct ::stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        auto env = build({}, "openai/gpt-5", std::nullopt, "text");
        // The one case where the build goes on: the name gets a new file of its own, while the
        // outside name keeps the old one and its text.
        if (test::is_second_name(stranger)) {
            ASSERT_TRUE(env) << env.error().display();
            EXPECT_FALSE(test::is_planted_entry(planted, at));
            EXPECT_EQ(read_text(outside), "the user's own text\n");
            continue;
        }
        ASSERT_FALSE(env);
        // The link case is caught by a separate check with its own wording; the other strangers
        // are reported with their path and the reason given in the table.
        if (std::string_view(stranger.why) == "is a symbolic link")
            EXPECT_EQ(env.error().message(), "managed instructions file cannot be a symbolic link");
        else
            EXPECT_EQ(env.error().display(),
                      "could not write opencode.json: " + at.string() + " " + stranger.why);
        // A refusal must not move or replace what stands there, unlike at the two files directly
        // below the root.
        EXPECT_TRUE(test::is_planted_entry(planted, at));
        EXPECT_EQ(read_text(outside), "the user's own text\n");
    }
}

TEST_F(ManagedRuntimeTest, PathsMustBeUtf8) {
    // The byte 0xff occurs in no valid UTF-8 text, so paths below this root cannot be put into the
    // environment. The message names the home folder derived from the root.
    root = dir / "bad\xff";
    auto env = build({}, "openai/gpt-5");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().display(),
              "invalid managed OpenCode runtime policy: managed test home path cannot be represented as UTF-8");
}

// A root its maker holds is used as it was made: the tree goes into the
// folder held, never by its path, so nothing is made in another folder that
// stands at that path (its maker keeps the path one no other user may
// rearrange, and the agent is handed it).
TEST_F(ManagedRuntimeTest, AHeldRootIsUsedAsItWasMade) {
    fs::create_directories(root);
    // The handle refers to the folder and not to its name, so it still leads there after the
    // rename below.
    auto held = DirHandle::open(root);
    ASSERT_TRUE(held);
    fs::rename(root, dir / "made");
    // A different folder now stands at the old path, and anything written by path would land in
    // it.
    fs::create_directories(root);
    // With root_folder given, root is not used at all; the last check of the test confirms that
    // nothing was made there.
    auto env = build_managed_runtime_env({.root = dir / "ignored", .root_folder = &*held, .model = "openai/gpt-5"});
    ASSERT_TRUE(env) << env.error().display();
    // The variables carry the path the handle was opened with, although the files themselves are
    // found in the renamed folder.
    EXPECT_EQ(as_map(*env)["OPENCODE_CONFIG"], (root / "opencode.json").string());
    EXPECT_EQ(read_text(dir / "made" / "opencode.json"), "{}");
    EXPECT_TRUE(fs::is_directory(dir / "made" / "xdg-config"));
    EXPECT_TRUE(test::names_in(root).empty());
    EXPECT_FALSE(fs::exists(dir / "ignored"));
}

// A root whose path is relative would name something else wherever the agent
// runs in another folder: refused before anything is made.
TEST_F(ManagedRuntimeTest, ARelativeRootIsRefused) {
    root = "relative-root";
    auto env = build({}, "openai/gpt-5");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().display(),
              "invalid managed OpenCode runtime policy: managed isolation root relative-root is not an absolute path");
    // symlink_status does not follow links, so even a dangling link left at that name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status("relative-root")));
}

TEST(ManagedPolicyGate, RefusesWhileAPolicyFileIsInstalled) {
    struct Case {
        char const* name;
        std::vector<char const*> files;  ///< created in the policy directory
        char const* loop = nullptr;      ///< a self-referencing link of this name
        std::string want;                ///< empty: allowed; else the message with {} for the path
        char const* reported = nullptr;
    };
    // Only the two names opencode.json and opencode.jsonc block a session. With both present
    // opencode.json is reported, whatever order they were created in.
    Case const cases[] = {
        {"empty directory", {}, nullptr, ""},
        {"unrelated files", {"config.json", "opencode.json.bak"}, nullptr, ""},
        {"opencode.json", {"opencode.json"}, nullptr,
         "managed OpenCode sessions are unavailable while an MDM policy is present at {}", "opencode.json"},
        {"opencode.jsonc", {"opencode.jsonc"}, nullptr,
         "managed OpenCode sessions are unavailable while an MDM policy is present at {}", "opencode.jsonc"},
        {"both: the first is named", {"opencode.jsonc", "opencode.json"}, nullptr,
         "managed OpenCode sessions are unavailable while an MDM policy is present at {}", "opencode.json"},
        {"a path that cannot be checked", {}, "opencode.json",
         "could not verify OpenCode MDM policy path {}: Too many levels of symbolic links (os error 40)",
         "opencode.json"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir policy;
        for (auto const* f : c.files) write_text(policy / f, "{}");
        // A link to itself makes the lookup fail with an error other than not found. The gate must
        // refuse then as well, because it cannot tell whether a policy is there.
        if (c.loop) fs::create_symlink(policy / c.loop, policy / c.loop);
        auto result = ensure_no_managed_policy(policy.path());
        if (c.want.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            // The path is known only at run time, so the text before and after the two characters
            // of the placeholder is joined around it.
            auto const at = c.want.find("{}");
            EXPECT_EQ(result.error(), c.want.substr(0, at) + (policy / c.reported).string() + c.want.substr(at + 2));
        }
    }
    TempDir parent;
    // A policy directory that does not exist counts as no policy, not as a failed check.
    EXPECT_TRUE(ensure_no_managed_policy(parent / "absent"));
}

}  // namespace
}  // namespace ravel::agents::acp::opencode
