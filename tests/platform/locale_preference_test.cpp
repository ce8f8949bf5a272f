#include "platform/locale_preference.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace ravel {
namespace {

#if !defined(__APPLE__)
TEST(LocalePreference, NoPlatformPreferenceOutsideMacOs) {
    // The macOS variable means nothing here; the locale variables are read
    // by the start-up locale itself.
    ::setenv("AppleLocale", "ro_RO", 1);
    EXPECT_EQ(platform_locale_preference(), std::nullopt);
    ::unsetenv("AppleLocale");
}
#endif

}  // namespace
}  // namespace ravel
