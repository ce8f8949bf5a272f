// The native splash's texts in every start-up language.
#pragma once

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
};

/// The texts of one language.
SplashTexts const& splash_texts(i18n::StartupLocale locale);

}  // namespace ravel
