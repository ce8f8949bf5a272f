// The native splash's texts in every start-up language.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "i18n/startup_locale.h"

namespace ravel {

/// The status shown when the splash appears and the text of every start-up
/// step, by percent.
struct SplashTexts {
    std::string_view initial;   ///< "Starting…"
    std::string_view at_4;      ///< "Starting Ravelthorn"
    std::string_view at_9;      ///< "Backing up your data"
    std::string_view at_14;     ///< "Preparing the database"
    std::string_view at_19;     ///< "Tidying up past sessions"
    std::string_view at_24;     ///< "Starting services"
    std::string_view at_28;     ///< "Loading interface"
    /// Shown instead of at_19 while the start waits for git runs of the last
    /// session to end, with {runs} and {longest} to fill in; one form for
    /// one run, one for a count whose last two digits are 1 to 19 (or 0),
    /// one for the other counts.
    std::string_view git_runs_one;   ///< "Waiting for {runs} Git run of the last session (up to {longest})"
    std::string_view git_runs_few;   ///< "Waiting for {runs} Git runs of the last session (up to {longest})"
    std::string_view git_runs_many;  ///< as few, in English and German
};

/// The texts of one language.
SplashTexts const& splash_texts(i18n::StartupLocale locale);

/// The text of the wait for runs git runs of the last session, the longest
/// of them ending in at most longest: "Waiting for 2 Git runs of the last
/// session (up to 45 s)" ("… (up to 3 min)" from a minute on, whole seconds
/// and minutes rounded up).
std::string git_run_wait_text(SplashTexts const& texts, std::size_t runs, std::chrono::milliseconds longest);

}  // namespace ravel
