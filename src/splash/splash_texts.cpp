#include "splash/splash_texts.h"

namespace ravel {

namespace {

constexpr SplashTexts kEnglish{
    "Starting…",
    "Starting Ravelthorn",
    "Backing up your data",
    "Preparing the database",
    "Tidying up past sessions",
    "Starting services",
    "Loading interface",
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
};

constexpr SplashTexts kGerman{
    "Wird gestartet…",
    "Ravelthorn wird gestartet",
    "Ihre Daten werden gesichert",
    "Datenbank wird vorbereitet",
    "Frühere Sitzungen werden bereinigt",
    "Dienste werden gestartet",
    "Benutzeroberfläche wird geladen",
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

}  // namespace ravel
