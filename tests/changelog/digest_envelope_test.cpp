/*
 * Checks how the various answer shapes of a provider become digest markdown. An enclosing code
 * fence is removed first; a JSON object then yields its summary or digest text, or else headed
 * sections built from its members. An answer that fits none of these comes back trimmed but
 * otherwise as it was.
 */
#include <gtest/gtest.h>

#include "changelog/digest_envelope.h"

namespace ravel::changelog::summarizer {
namespace {

TEST(UnwrapDigestEnvelope, TurnsProviderShapesIntoMarkdown) {
    struct Case {
        char const* name;
        std::string answer;
        std::string expected;
    };
    // Known sections appear in a fixed order whatever order the JSON has, and inProgress and open
    // share one heading. Unknown keys get a heading split at capitals, but only beside a
    // recognised section: "notes" alone leaves the JSON as it is. Empty sections are skipped,
    // while an object or a null inside an array makes the whole answer stay raw.
    Case const cases[] = {
        {"fenced envelope", "```json\n{\"summary\": \"## Objective\\nShip it  \"}\n```", "## Objective\nShip it"},
        {"markdown fence keeps its tag", "```markdown\n## Objective\nX\n```", "markdown\n## Objective\nX"},
        {"unclosed fence", "```json\n{\"summary\":\"x\"}", "```json\n{\"summary\":\"x\"}"},
        {"empty fence", "```\n```", ""},
        {"blank summary, digest used", R"({"summary":"  ","digest":"text"})", "text"},
        {"sections", R"({"objective":"Ship","accomplished":["a","","b"],"currentState":"Green"})",
         "## Objective\nShip\n\n## Accomplished\n- a\n- b\n\n## Current state\nGreen"},
        {"merged open sections", R"({"inProgress":"half","open":["one"]})", "## In progress / open\nhalf\n- one"},
        {"table order", R"({"currentState":"now","objective":"goal"})", "## Objective\ngoal\n\n## Current state\nnow"},
        {"derived headings", R"({"objective":"o","nextSteps":"n","ABC":"c"})",
         "## Objective\no\n\n## Next steps\nn\n\n## A b c\nc"},
        {"derived heading of a dotted capital I", R"({"objective":"o","zİp":"z"})",
         "## Objective\no\n\n## Z i\u0307p\nz"},
        {"no recognised member", R"({"notes":"x"})", R"({"notes":"x"})"},
        {"object section", R"({"objective":{"a":1}})", R"({"objective":{"a":1}})"},
        {"null in array", R"({"objective":[null]})", R"({"objective":[null]})"},
        {"all sections empty", R"({"objective":null,"accomplished":[]})", R"({"objective":null,"accomplished":[]})"},
        {"scalars", R"({"objective":true,"accomplished":[3,2.5]})", "## Objective\ntrue\n\n## Accomplished\n- 3\n- 2.5"},
        {"plain markdown", "  ## Objective\nWork  ", "## Objective\nWork"},
    };
    for (auto const& c : cases) EXPECT_EQ(unwrap_digest_envelope(c.answer), c.expected) << c.name;
    // Spaces, slashes and hyphens are dropped, so a written heading and a JSON key can be
    // compared.
    EXPECT_EQ(normalize_section_key("In progress / open"), "inprogressopen");
    EXPECT_EQ(normalize_section_key("Current-State"), "currentstate");
    // Full Unicode lower-casing turns this one letter into two code points, an i and a combining
    // dot.
    EXPECT_EQ(normalize_section_key("İD"), "i\u0307d");
}

}  // namespace
}  // namespace ravel::changelog::summarizer
