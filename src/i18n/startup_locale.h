// The start-up language: chosen before the settings store, the shell or the
// front end exist, for the texts of the native splash.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::i18n {

/// The languages of the start-up texts; the value indexes their tables.
enum class StartupLocale { English = 0, Romanian = 1, German = 2 };

/// Maps one locale or language tag ("ro_RO.UTF-8", "de-DE", "en") to a
/// supported language: the part before the first of - . : @ _ decides,
/// without regard to ASCII case.
std::optional<StartupLocale> locale_from_tag(std::string_view tag);

/// Splits a list-valued locale variable (LANGUAGE="fr:ro") at every ':',
/// trimming the pieces and dropping empty ones.
std::vector<std::string> system_languages(std::string_view value);

/// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(char const* name)>;

/// The platform's global locale preference (platform/locale_preference.h);
/// nothing where there is none or on any failure.
using PreferenceQuery = std::function<std::optional<std::string>()>;

/// The system candidates in order: the platform preference (when query is
/// given and answers valid UTF-8 that is not blank), then the pieces of
/// LC_ALL, LC_MESSAGES, LANGUAGE and LANG.
std::vector<std::string> system_locale_candidates(EnvLookup const& env, PreferenceQuery const& query);

/// The `language` value of settings.json in data_dir when it is a JSON
/// string; nothing for a missing or unreadable file or any other value.
std::optional<std::string> settings_language(std::filesystem::path const& data_dir);

/// The choice itself: a settings preference of exactly en, ro or de (after
/// trimming and lower-casing) wins; else the first candidate that maps to a
/// language; else English.
StartupLocale choose_startup_locale(std::optional<std::string> const& preference,
                                    std::vector<std::string> const& candidates);

/// The start-up language of this process, from the settings in the
/// application data directory, the platform preference and the locale
/// variables. Never fails.
StartupLocale startup_locale(PreferenceQuery const& platform_preference);

}  // namespace ravel::i18n
