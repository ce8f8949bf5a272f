/*
 * Checks lower-casing beyond ASCII: a Greek sigma takes its final form at the end of a word, and
 * "İ" becomes two code points.
 */
#include <gtest/gtest.h>

#include "changelog/text_rules.h"

namespace ravel::changelog {
namespace {

TEST(GoalTokens, AreLowerCasedInFullWordByWord) {
    struct Case {
        char const* text;
        std::vector<std::string> tokens;
    };
    Case const cases[] = {
        {"Add OAuth2 login-flow", {"add", "oauth2", "login", "flow"}},
        {"ΟΔΗΓΟΣ ΧΡΗΣΗΣ", {"οδηγος", "χρησης"}},
        {"ΣΟΦΟΣ_ΟΔΗΓΟΣ", {"σοφος", "οδηγος"}},
        {"İzmir", {"i\u0307zmir"}},
        {"-- !", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(goal_tokens(c.text), c.tokens) << c.text;
    // Here the sigma before ".md" is not final, because a dot followed by a letter does not end
    // the word.
    EXPECT_EQ(lower_text("ΣΟΦΟΣ ΟΔΗΓΟΣ.md"), "σοφος οδηγοσ.md");
}

}  // namespace
}  // namespace ravel::changelog
