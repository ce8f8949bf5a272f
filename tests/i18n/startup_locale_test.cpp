/*
 * Checks how a startup language is chosen: single tags are mapped to a supported locale,
 * colon-separated lists are split, and candidates from the platform and the environment are
 * gathered in order. The choice then takes the settings value first, the first supported candidate
 * next, and English last. Environment variables come from a map wrapped in a lookup function, so
 * the results don't depend on the machine running the tests. Reading the language from the
 * settings file is tested separately, against a temporary directory.
 */
#include "i18n/startup_locale.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel::i18n {
namespace {

using Env = std::map<std::string, std::string>;

// The closure holds its own copy of the map, because callers also pass temporaries that are gone
// by the time a name is looked up. An absent name gives nullopt, which stays distinct from a
// variable set to an empty string.
EnvLookup lookup(Env const& env) {
    return [env](char const* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(StartupLocale, TagsMapByTheirLanguagePrefix) {
    struct Case {
        std::string_view tag;
        std::optional<StartupLocale> want;
    };
    // Blanks around the tag and letter case don't matter, and the language ends at a separator
    // such as `_`, `-`, `.`, `@` or `:`. The whole language part must match: "eng" starts with
    // "en" but gives nothing.
    Case const cases[] = {
        {"en", StartupLocale::English},   {"ro_RO", StartupLocale::Romanian},
        {"ro_RO@euro", StartupLocale::Romanian}, {"de_DE.UTF-8", StartupLocale::German},
        {"DE-at", StartupLocale::German}, {"  ro  ", StartupLocale::Romanian},
        {"de:fr", StartupLocale::German}, {"C", std::nullopt},
        {"POSIX", std::nullopt},          {"fr_FR", std::nullopt},
        {"eng", std::nullopt},            {"_RO", std::nullopt},
        {"", std::nullopt},               {"   ", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(locale_from_tag(c.tag), c.want);
    }
}

TEST(StartupLocale, ListVariablesSplitAtColons) {
    EXPECT_EQ(system_languages("fr:ro"), (std::vector<std::string>{"fr", "ro"}));
    // Each entry is trimmed and blank ones are dropped, so the middle piece of " de_DE : :en "
    // leaves no empty string in the list.
    EXPECT_EQ(system_languages(" de_DE : :en "), (std::vector<std::string>{"de_DE", "en"}));
    EXPECT_TRUE(system_languages("::").empty());
}

TEST(StartupLocale, ChoiceFollowsSettingsThenSystemThenEnglish) {
    struct Case {
        char const* name;
        std::optional<std::string> preference;
        Env env;
        std::optional<std::string> platform_answer;  // nothing: a platform without a preference (Linux)
        StartupLocale want;
    };
    // The settings value is matched more strictly than a system tag: "  RO " counts, but "de-DE"
    // doesn't, although a system tag of that shape would map to German. For LANGUAGE "fr:ro" with
    // LANG "de_DE" the candidates are fr, ro, de_DE; fr maps to nothing, so ro wins.
    Case const cases[] = {
        {"settings RO with spaces beats an English system", "  RO ", {{"LANG", "en_US.UTF-8"}}, {},
         StartupLocale::Romanian},
        {"a region tag in the settings is ignored", "de-DE", {{"LANG", "ro_RO.UTF-8"}}, {}, StartupLocale::Romanian},
        {"'system' in the settings is ignored", "system", {}, {}, StartupLocale::English},
        {"the platform preference comes first", {}, {{"LANG", "en_US"}}, " de_DE ", StartupLocale::German},
        {"a blank platform preference is skipped", {}, {{"LANG", "ro_RO"}}, "  ", StartupLocale::Romanian},
        {"AppleLocale in the environment is no Linux variable", {}, {{"AppleLocale", "ro_RO"}, {"LANG", "de_DE"}},
         {}, StartupLocale::German},
        {"LANG when nothing else", {}, {{"LANG", "de_DE.UTF-8"}}, {}, StartupLocale::German},
        {"LANGUAGE skips an unsupported first entry", {}, {{"LANGUAGE", "fr:ro"}, {"LANG", "de_DE"}}, {},
         StartupLocale::Romanian},
        {"LC_ALL comes before LC_MESSAGES", {}, {{"LC_ALL", "de_DE"}, {"LC_MESSAGES", "ro_RO"}}, {},
         StartupLocale::German},
        {"LC_MESSAGES comes before LANGUAGE", {}, {{"LC_MESSAGES", "ro_RO"}, {"LANGUAGE", "de"}}, {},
         StartupLocale::Romanian},
        {"an unsupported LC_ALL falls through to LANG", {}, {{"LC_ALL", "fr_FR"}, {"LANG", "ro_RO"}}, {},
         StartupLocale::Romanian},
        {"C gives English", {}, {{"LANG", "C"}}, {}, StartupLocale::English},
        {"nothing at all", {}, {}, {}, StartupLocale::English},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PreferenceQuery query;
        // Without a platform answer the query stays empty, which is a different case from a query
        // that runs and returns blanks.
        if (c.platform_answer) query = [&] { return c.platform_answer; };
        EXPECT_EQ(choose_startup_locale(c.preference, system_locale_candidates(lookup(c.env), query)), c.want);
    }
}

TEST(StartupLocale, CandidatesAreThePlatformPreferenceThenTheLocaleVariables) {
    // The expected order differs from the map's sorted order, where LANG precedes LC_ALL. "C"
    // stays in the list because unsupported tags are passed over later, at the choice.
    Env const env{{"AppleLocale", "ro"}, {"LANG", "C:en"}, {"LC_ALL", "de_AT"}};
    EXPECT_EQ(system_locale_candidates(lookup(env), {}), (std::vector<std::string>{"de_AT", "C", "en"}));
    int asked = 0;
    auto query = [&]() -> std::optional<std::string> {
        ++asked;
        return "ro_RO";
    };
    EXPECT_EQ(system_locale_candidates(lookup(env), query), (std::vector<std::string>{"ro_RO", "de_AT", "C", "en"}));
    EXPECT_EQ(asked, 1);
    // Ill-formed UTF-8 drops the whole variable, or the platform's answer.
    EXPECT_TRUE(system_locale_candidates(lookup({{"LANG", "de\xff"}}), [] { return std::optional<std::string>("ro\xff"); })
                    .empty());
}

TEST(StartupLocale, SettingsLanguageIsAStringValueOrNothing) {
    test::TempDir dir;
    // The directory is still empty here, so this covers a missing settings file.
    EXPECT_EQ(settings_language(dir.path()), std::nullopt);
    struct Case {
        char const* text;
        std::optional<std::string> want;
    };
    Case const cases[] = {
        {R"({"theme": "dark", "language": "ro"})", "ro"},
        {R"({"language": 3})", std::nullopt},
        {R"({"language": null})", std::nullopt},
        {R"(["ro"])", std::nullopt},
        {"{not json", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_text(dir / "settings.json", c.text);
        EXPECT_EQ(settings_language(dir.path()), c.want);
    }
    // A pipe no one writes to at the file's name is not waited on.
    std::filesystem::remove(dir / "settings.json");
    // mkfifo fails if the name exists, hence the removal just before. An ordinary blocking open of
    // a pipe for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
    EXPECT_EQ(test::within_pipe_deadline(dir / "settings.json", [&] { return settings_language(dir.path()); }),
              std::nullopt);
}

}  // namespace
}  // namespace ravel::i18n
