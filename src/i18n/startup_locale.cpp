/*
 * Picks the splash language by gathering two kinds of input and then ranking them. The settings
 * file gives at most one explicit preference, while the platform query and the environment give an
 * ordered list of raw tags. Tags are mapped to a language only at the final choice, so unsupported
 * ones stay in the list and are passed over there. The functions share no state, and the
 * environment is reached through a callable.
 */
#include "i18n/startup_locale.h"

#include <cstdint>
#include <cstdlib>

#include "core/app_paths.h"
#include "core/regular_file_read.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::i18n {

namespace {

// Compares the whole text by exact case, so callers lower-case it first; "eng" gives nothing.
std::optional<StartupLocale> exact_language(std::string_view lower) {
    if (lower == "en") return StartupLocale::English;
    if (lower == "ro") return StartupLocale::Romanian;
    if (lower == "de") return StartupLocale::German;
    return std::nullopt;
}

bool blank(std::string_view text) { return trim(text).empty(); }

std::optional<std::string> process_env(char const* name) {
    char const* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later change to the environment may overwrite getenv's storage.
    return std::string(v);
}

}  // namespace

std::optional<StartupLocale> locale_from_tag(std::string_view tag) {
    std::string_view t = trim(tag);
    std::size_t cut = t.find_first_of("-.:@_");
    std::string_view prefix = cut == std::string_view::npos ? t : t.substr(0, cut);
    // A tag that starts with a separator, such as "_RO", has cut 0 and names no language.
    if (prefix.empty()) return std::nullopt;
    return exact_language(to_lower_ascii(prefix));
}

std::vector<std::string> system_languages(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = value.find(':', start);
        std::string_view piece = trim(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (colon == std::string_view::npos) break;
        // After a trailing colon start equals the size, where substr still gives an empty piece
        // rather than throwing.
        start = colon + 1;
    }
    return out;
}

std::vector<std::string> system_locale_candidates(EnvLookup const& env, PreferenceQuery const& query) {
    std::vector<std::string> out;
    if (query) {
        if (auto preference = query(); preference && is_valid_utf8(*preference) && !blank(*preference))
            out.emplace_back(trim(*preference));
    }
    // A set variable doesn't hide later ones: with LC_ALL=C and LANG=de_DE, "C" maps to nothing
    // and German is chosen.
    for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
        auto v = env(name);
        if (!v || !is_valid_utf8(*v)) continue;
        for (auto& piece : system_languages(*v)) out.push_back(std::move(piece));
    }
    return out;
}

std::optional<std::string> settings_language(std::filesystem::path const& data_dir) {
    auto text = read_regular_file_within(data_dir / "settings.json", SIZE_MAX);  // a pipe there is not waited on
    if (!text) return std::nullopt;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("language");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

StartupLocale choose_startup_locale(std::optional<std::string> const& preference,
                                    std::vector<std::string> const& candidates) {
    if (preference) {
        // No region is cut off here: a setting of "de-DE" falls through to the candidates.
        if (auto exact = exact_language(to_lower_ascii(trim(*preference)))) return *exact;
    }
    for (auto const& c : candidates)
        if (auto l = locale_from_tag(c)) return *l;
    return StartupLocale::English;
}

StartupLocale startup_locale(PreferenceQuery const& platform_preference) {
    std::optional<std::string> preference;
    if (auto dir = app_data_dir()) preference = settings_language(*dir);
    return choose_startup_locale(preference, system_locale_candidates(process_env, platform_preference));
}

}  // namespace ravel::i18n
