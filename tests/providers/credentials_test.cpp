/*
 * Checks the rules that turn stored provider entries and keys into what a child process receives:
 * variable names, ordered name and value pairs, a log line without values, an auth file path, a
 * reduced auth document and the entry behind a managed route. Except for the log form, the tests
 * walk tables or small lists of inputs through one function each, and the entries are built by one
 * shared helper. Nothing is read from the real environment or disk, because keys, directories and
 * JSON are passed in as arguments.
 */
#include "providers/credentials.h"

#include <gtest/gtest.h>

namespace ravel::providers {
namespace {

// The defaults describe an enabled entry with no chosen variable name and no base address, so each
// call spells out only what its case is about. A base address matters to the route tests, since it
// changes the name an entry is matched by.
OpenCodeProviderConfig entry(std::string id, std::optional<std::string> key_id, std::optional<std::string> env_var = {},
                             bool enabled = true, std::optional<std::string> base_url = {}) {
    OpenCodeProviderConfig e;
    e.id = std::move(id);
    e.kind = "api";
    e.api_key_id = std::move(key_id);
    e.env_var = std::move(env_var);
    e.enabled = enabled;
    e.base_url = std::move(base_url);
    return e;
}

// A non-empty chosen name is used untouched, then a known key id maps to its usual variable, and
// other ids are built as RAVELTHORN_, the id in upper case with other characters as underscores,
// and _KEY. For `opencode.my-key` the prefix is dropped, `my-key` becomes MY_KEY, and the result
// is RAVELTHORN_MY_KEY_KEY.
TEST(ProviderCredentials, VariableNameOfAnEntry) {
    struct Case {
        char const* what;
        OpenCodeProviderConfig entry;
        // No value means the entry has no variable at all, which differs from the empty key id:
        // that one still yields RAVELTHORN__KEY, with nothing between the two underscores. In the
        // non-ASCII case, é, the dot and the four-byte emoji give one underscore each, and the
        // suffix adds the fourth.
        std::optional<std::string> name;
    } const cases[] = {
        {"a chosen name wins, even without a key id", entry("x", std::nullopt, "MY_VAR"), "MY_VAR"},
        {"a chosen name is taken as stored", entry("x", "openai", " my var "), " my var "},
        {"an empty chosen name falls back to the key id", entry("x", "openai", ""), "OPENAI_API_KEY"},
        {"neither name nor key id", entry("x", std::nullopt), std::nullopt},
        {"known key id", entry("x", "gemini"), "GEMINI_API_KEY"},
        {"prefixed key id", entry("x", "opencode.my-key"), "RAVELTHORN_MY_KEY_KEY"},
        {"a prefixed known id is not looked up again", entry("x", "opencode.openai"), "RAVELTHORN_OPENAI_KEY"},
        {"empty key id", entry("x", ""), "RAVELTHORN__KEY"},
        {"upper case and digits stay", entry("x", "Groq2"), "RAVELTHORN_GROQ2_KEY"},
        {"one _ per non-ASCII character", entry("x", "cl\xC3\xA9.\xF0\x9F\x94\x91"), "RAVELTHORN_CL____KEY"},
    };
    for (auto const& c : cases) EXPECT_EQ(env_var_for_provider(c.entry), c.name) << c.what;
}

// The first three entries drop out for different reasons: no key id, disabled, and a key id
// missing from the map. The remaining three keep the order of the settings list.
TEST(ProviderCredentials, InjectionKeepsSettingsOrderAndSkipsWhatCannotBeInjected) {
    std::vector<OpenCodeProviderConfig> const entries = {
        entry("named-only", std::nullopt, "CUSTOM_KEY"),  // no key id: nothing to look up
        entry("off", "openai", std::nullopt, /*enabled=*/false),
        entry("missing", "absent-id"),
        entry("second", "shared", "SAME_VAR"),
        entry("first", "openai", "SAME_VAR"),
        entry("router", "openrouter"),
    };
    ProviderKeyMap const keys = {{"openai", "sk-one"}, {"shared", "sk-two"}, {"openrouter", "sk-three"}};
    // SAME_VAR appears twice on purpose: duplicates are neither merged nor sorted, so a consumer
    // sees sk-two before sk-one, as the entries were listed.
    EnvInjection const expected = {{"SAME_VAR", "sk-two"}, {"SAME_VAR", "sk-one"}, {"OPENROUTER_API_KEY", "sk-three"}};
    EXPECT_EQ(build_env_injection(entries, keys), expected);
    EXPECT_TRUE(build_env_injection(entries, {}).empty());
}

// The expected line is compared in full, so a value leaking beside the marker would fail as surely
// as a missing name. An empty injection has its own text instead of a blank line.
TEST(ProviderCredentials, LogFormShowsNamesNeverValues) {
    EXPECT_EQ(redact_env_for_log({}), "(no provider keys injected)");
    std::string const line = redact_env_for_log({{"OPENAI_API_KEY", "sk-secret"}, {"B", "other-secret"}});
    EXPECT_EQ(line, "OPENAI_API_KEY=***redacted***, B=***redacted***");
}

// Only an absolute XDG directory counts. Empty, relative and unset values fall back to
// .local/share under the home directory, and without a home there is then no path. An absolute XDG
// value needs no home.
TEST(ProviderCredentials, AmbientAuthFile) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::filesystem::path> home;
        std::optional<std::filesystem::path> path;
    } const cases[] = {
        {"/data", "/home/u", "/data/opencode/auth.json"},
        {"", "/home/u", "/home/u/.local/share/opencode/auth.json"},
        {"rel-data", "/home/u", "/home/u/.local/share/opencode/auth.json"},
        {std::nullopt, "/home/u", "/home/u/.local/share/opencode/auth.json"},
        {"/data", std::nullopt, "/data/opencode/auth.json"},
        {"", std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(ambient_auth_file_path(c.xdg, c.home), c.path) << c.xdg.value_or("(unset)");
}

// The result holds at most the one requested member, copied with its fields intact. A member is
// kept here when its type is oauth or api; another type, a missing type or a non-object value
// yields an empty object, as does an id that differs only in case.
TEST(ProviderCredentials, AuthContentIsReducedToTheRouteProvider) {
    Json const auth = Json::parse(R"({
        "anthropic": {"type": "oauth", "refresh": "r", "access": "a"},
        "openai": {"type": "api", "key": "sk"},
        "wellknown": {"type": "wellknown", "key": "k"},
        "untyped": {"key": "k"},
        "odd": "text"
    })");
    struct Case {
        char const* provider;
        Json expected;
    } const cases[] = {
        {"anthropic", Json::parse(R"({"anthropic": {"type": "oauth", "refresh": "r", "access": "a"}})")},
        {"openai", Json::parse(R"({"openai": {"type": "api", "key": "sk"}})")},
        {"wellknown", Json::object()},
        {"untyped", Json::object()},
        {"odd", Json::object()},
        {"absent", Json::object()},
        {"OpenAI", Json::object()},
    };
    for (auto const& c : cases) EXPECT_EQ(sanitized_auth_content(auth, c.provider), c.expected) << c.provider;
}

TEST(ProviderCredentials, ManagedRouteSelectsItsOneEnabledEntry) {
    // Having a base address makes this a custom entry, which answers to its id with `ravelthorn-`
    // in front, so `local` is reached as `ravelthorn-local`.
    auto const custom = entry("local", "k1", std::nullopt, true, "http://127.0.0.1:8080/v1");
    auto const plain = entry("openai", "openai");
    auto const disabled = entry("anthropic", "anthropic", std::nullopt, /*enabled=*/false);
    // Has no base address, so it is matched by its plain id, which happens to equal the route name
    // of the custom entry above. Two enabled matches must be an error, as picking either could
    // send the wrong key.
    auto const lookalike = entry("ravelthorn-local", "k2");
    struct Case {
        char const* what;
        std::vector<OpenCodeProviderConfig> entries;
        std::string route;
        std::optional<std::string> selected;  // id of the match
        bool ambiguous;
    } const cases[] = {
        {"custom entry by its route name", {plain, custom}, "ravelthorn-local", "local", false},
        {"custom entry never by its bare id", {plain, custom}, "local", std::nullopt, false},
        {"plain entry by its id", {custom, plain}, "openai", "openai", false},
        {"disabled entries are not matched", {disabled}, "anthropic", std::nullopt, false},
        {"custom and look-alike plain entry collide", {custom, plain, lookalike}, "ravelthorn-local", {}, true},
    };
    for (auto const& c : cases) {
        // There are three outcomes: an error for several matches, a success holding nothing for no
        // match, and a success holding the entry. The checks below therefore test the outer result
        // before looking inside it.
        auto result = selected_managed_provider(c.entries, c.route);
        if (c.ambiguous) {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(),
                      ConfigError::invalid_policy(
                          "multiple enabled provider configurations match managed route `ravelthorn-local`"));
            EXPECT_EQ(result.error().display(),
                      "invalid managed OpenCode runtime policy: multiple enabled provider configurations match "
                      "managed route `ravelthorn-local`");
            continue;
        }
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(*result ? std::optional((*result)->id) : std::nullopt, c.selected) << c.what;
    }
}

}  // namespace
}  // namespace ravel::providers
