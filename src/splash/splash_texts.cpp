/*
 * Keeps one compile-time table of texts per start-up language and hands it out by reference, valid
 * for the whole run. The wait text works on whichever table the caller passes: it picks a plural
 * form by the number of runs, renders the longest wait in rounded-up seconds or minutes, and fills
 * both into the form's named placeholders.
 */
#include "splash/splash_texts.h"

#include <algorithm>

#include <fmt/format.h>

namespace ravel {

namespace {

// Entries fill SplashTexts by position and are all string_views, so the compiler accepts a swapped
// pair; a field moved there must move in all three tables.
constexpr SplashTexts kEnglish{
    "Starting…",
    "Starting Ravelthorn",
    "Backing up your data",
    "Preparing the database",
    "Tidying up past sessions",
    "Starting services",
    "Loading interface",
    "Waiting for {runs} Git run of the last session (up to {longest})",
    "Waiting for {runs} Git runs of the last session (up to {longest})",
    "Waiting for {runs} Git runs of the last session (up to {longest})",
};

// Romanian uses the comma-below letters ș (U+0219) and ț (U+021B).
constexpr SplashTexts kRomanian{
    "Se pornește…",
    "Se pornește Ravelthorn",
    "Se creează copia de siguranță a datelor",
    "Se pregătește baza de date",
    "Se curăță sesiunile anterioare",
    "Se pornesc serviciile",
    "Se încarcă interfața",
    "Se așteaptă {runs} rulare Git din sesiunea trecută (max. {longest})",
    "Se așteaptă {runs} rulări Git din sesiunea trecută (max. {longest})",
    "Se așteaptă {runs} de rulări Git din sesiunea trecută (max. {longest})",
};

constexpr SplashTexts kGerman{
    "Wird gestartet…",
    "Ravelthorn wird gestartet",
    "Ihre Daten werden gesichert",
    "Datenbank wird vorbereitet",
    "Frühere Sitzungen werden bereinigt",
    "Dienste werden gestartet",
    "Benutzeroberfläche wird geladen",
    "Warten auf {runs} Git-Lauf der letzten Sitzung (bis zu {longest})",
    "Warten auf {runs} Git-Läufe der letzten Sitzung (bis zu {longest})",
    "Warten auf {runs} Git-Läufe der letzten Sitzung (bis zu {longest})",
};

}  // namespace

SplashTexts const& splash_texts(i18n::StartupLocale locale) {
    switch (locale) {
    case i18n::StartupLocale::Romanian: return kRomanian;
    case i18n::StartupLocale::German: return kGerman;
    case i18n::StartupLocale::English: break;
    }
    return kEnglish;
}

std::string git_run_wait_text(SplashTexts const& texts, std::size_t runs, std::chrono::milliseconds longest) {
    std::string_view form = texts.git_runs_many;
    // 1 takes the first form; 0, 2, 19 and 101 take few; 20, 100 and 120 keep many.
    if (runs == 1) form = texts.git_runs_one;
    else if (runs == 0 || (runs % 100 >= 1 && runs % 100 <= 19)) form = texts.git_runs_few;
    // The symbols of seconds and minutes are the same in every language here.
    auto const seconds = std::chrono::ceil<std::chrono::seconds>(std::max(longest, std::chrono::milliseconds(0)));
    // The unit is chosen after rounding up to seconds: 59,001 ms becomes 60 s and so reads "1
    // min", 61 s reads "2 min", and a negative wait reads "0 s".
    std::string const duration = seconds < std::chrono::minutes(1)
                                     ? fmt::format("{} s", seconds.count())
                                     : fmt::format("{} min", std::chrono::ceil<std::chrono::minutes>(seconds).count());
    // The form is known only at run time, so a misspelt placeholder in a table throws here instead
    // of failing the build.
    return fmt::format(fmt::runtime(form), fmt::arg("runs", runs), fmt::arg("longest", duration));
}

}  // namespace ravel
