/*
 * Checks the sentence shown while start-up waits for Git runs, built from a language's texts, the
 * number of runs and the longest wait.
 */
#include "splash/splash_texts.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

using namespace std::chrono_literals;
using i18n::StartupLocale;

// The wait's text in each language: the form its count takes there, and the
// longest wait in whole seconds, from a minute on in whole minutes, rounded
// up.
TEST(SplashTexts, TheWaitForGitRunsNamesTheirCountAndTheLongestWait) {
    // Rounding up comes before the choice of unit: 59'001 ms becomes 60 s and so reads 1 min,
    // while 124'000 ms is just over two minutes and reads 3 min. Romanian has three forms: 1 is
    // singular, 19 takes the plain plural, and 20 adds "de". The last two digits decide between
    // the plurals, so 101 goes with 19 and 120 with 20.
    struct Case {
        StartupLocale locale;
        std::size_t runs;
        std::chrono::milliseconds longest;
        char const* want;
    } const cases[] = {
        {StartupLocale::English, 1, 9'928ms, "Waiting for 1 Git run of the last session (up to 10 s)"},
        {StartupLocale::English, 2, 400ms, "Waiting for 2 Git runs of the last session (up to 1 s)"},
        {StartupLocale::English, 21, 59'001ms, "Waiting for 21 Git runs of the last session (up to 1 min)"},
        {StartupLocale::English, 3, 124'000ms, "Waiting for 3 Git runs of the last session (up to 3 min)"},
        {StartupLocale::German, 1, 60'000ms, "Warten auf 1 Git-Lauf der letzten Sitzung (bis zu 1 min)"},
        {StartupLocale::German, 20, 5'000ms, "Warten auf 20 Git-Läufe der letzten Sitzung (bis zu 5 s)"},
        {StartupLocale::Romanian, 1, 2'500ms, "Se așteaptă 1 rulare Git din sesiunea trecută (max. 3 s)"},
        {StartupLocale::Romanian, 19, 61'000ms, "Se așteaptă 19 rulări Git din sesiunea trecută (max. 2 min)"},
        {StartupLocale::Romanian, 20, 30'000ms, "Se așteaptă 20 de rulări Git din sesiunea trecută (max. 30 s)"},
        {StartupLocale::Romanian, 101, 30'000ms, "Se așteaptă 101 rulări Git din sesiunea trecută (max. 30 s)"},
        {StartupLocale::Romanian, 120, 30'000ms, "Se așteaptă 120 de rulări Git din sesiunea trecută (max. 30 s)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(git_run_wait_text(splash_texts(c.locale), c.runs, c.longest), c.want);
    }
}

}  // namespace
}  // namespace ravel
