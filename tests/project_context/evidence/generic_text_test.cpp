/*
 * Pins down the exact output of the plain-text readers behind generic evidence: small string
 * helpers, extractors that find declared commands in build and policy files, and the bullet and
 * imperative checks. The extractors share one signature, a path and a text, so a single table runs
 * them all and compares the results flattened by names. The second table passes the bullet text,
 * when there is one, on to the imperative check.
 */
#include "project_context/evidence/generic_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ravel::project_context::evidence::generic {
namespace {

using Strings = std::vector<std::string>;

// Flattens each result to name|command|line so a whole list compares in one expectation. A missing
// line number shows as 0.
Strings names(std::vector<Declared> const& list) {
    Strings out;
    for (auto const& d : list) out.push_back(fmt::format("{}|{}|{}", d.name, d.command, d.line ? *d.line : 0));
    return out;
}

TEST(GenericText, HelpersFollowTheirSmallRules) {
    EXPECT_FALSE(extension_of(".env"));
    EXPECT_FALSE(extension_of("dist/archive."));
    EXPECT_FALSE(extension_of("bin/run"));
    EXPECT_EQ(extension_of("a.b/tool.TaR.GZ"), "GZ");
    EXPECT_EQ(normalize_words("Don't  PUSH—now!"), " don't push now ");
    // A run of punctuation and spaces shrinks to one space, so text with no words leaves a single
    // space, not an empty string.
    EXPECT_EQ(normalize_words("?!"), " ");
    // Each character takes its full lower-case form alone: "İ" becomes two, a sigma stays plain.
    EXPECT_EQ(normalize_words("İzmir ΣΟΦΟΣ"), " i\u0307zmir σοφοσ ");
    EXPECT_EQ(bound_chars(std::string(250, 'x'), 200), std::string(200, 'x') + "...");
    // The limit counts characters: these three take six bytes in UTF-8 and still fit.
    EXPECT_EQ(bound_chars("ééé", 3), "ééé");
    Strings ten;
    for (int i = 0; i < 10; ++i) ten.push_back(fmt::format("p{}", i));
    EXPECT_EQ(join_bounded(ten, 8), "p0, p1, p2, p3, p4, p5, p6, p7, ... (+2 more)");
    EXPECT_EQ(join_bounded({"a", "b"}, 8), "a, b");
    EXPECT_TRUE(is_policy_file("docs/CLAUDE.md"));
    EXPECT_TRUE(is_policy_file("AGENTS.md"));
    EXPECT_FALSE(is_policy_file("README.md"));
    EXPECT_FALSE(is_policy_file("docs/"));
    EXPECT_EQ(text_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    // A final newline ends its line and opens no other, so one newline gives one empty line.
    EXPECT_EQ(text_lines("\n"), (std::vector<std::string_view>{""}));
    EXPECT_TRUE(text_lines("").empty());
}

TEST(GenericText, ExtractorsFindDeclaredCommands) {
    struct Case {
        char const* name;
        std::vector<Declared> (*extract)(std::string_view, std::string_view);
        std::string text;
        Strings expected;
    };
    std::vector<Case> const cases = {
        {"scripts in file order, non-strings skipped", package_json_scripts,
         "{\n  \"name\": \"x\",\n  \"scripts\": {\n    \"build\": \"tsc\",\n    \"n\": 3,\n    \"test\": \"jest\"\n  }\n}",
         {"build|tsc|4", "test|jest|6"}},
        {"invalid json", package_json_scripts, "{\"scripts\": {\"a\": \"b\",}}", {}},
        {"no scripts", package_json_scripts, "{\"name\": \"x\"}", {}},
        {"make targets", makefile_targets,
         "CC := gcc\nall: build\n\tgcc -o x\n.PHONY: all\nbuild: main.o\nbuild:\n%.o: %.c\n$(X): y\n",
         {"all|make all|2", "build|make build|5", "build|make build|6"}},
        {"cargo package and bin, one name each", cargo_targets,
         "[package]\nname = \"app\"\nname = \"again\"\n[dependencies]\nname = \"dep\"\n[package.metadata]\nname = \"m\"\n"
         "[[bin]]\nname = \"tool\"\n",
         {"app|cargo build / cargo test|2", "tool|cargo build / cargo test|9"}},
        {"workflow steps and blocks", workflow_commands,
         "jobs:\n  t:\n    steps:\n      - run: cargo test\n      - run: |\n          make a\n\n          make b\n"
         "          make c\n      - run: echo next\n      - run:\n",
         {"line 4|cargo test|4", "line 6|make a|6", "line 8|make b|8", "line 9|make c|9", "line 10|echo next|10"}},
        {"policy commands once, known programs only", policy_commands,
         "- Run `cargo test` first.\n- Then `cargo test` again, `ls -la` and `x`.\n- `NPM run lint`\n",
         {"cargo|cargo test|1", "NPM|NPM run lint|3"}},
    };
    for (auto const& c : cases) {
        auto const found = c.extract("dir/file", c.text);
        EXPECT_EQ(names(found), c.expected) << c.name;
        for (auto const& d : found) EXPECT_EQ(d.path, "dir/file") << c.name;
    }
    auto const cargo = cargo_targets("Cargo.toml", "[package]\nname = \"app\"\n");
    ASSERT_EQ(cargo.size(), 1U);
    EXPECT_EQ(cargo[0].status, ClaimStatus::Provisional);
    EXPECT_EQ(cargo[0].kind, "cargo package");
    EXPECT_EQ(makefile_targets("Makefile", "a:\n")[0].kind, "make target");
}

TEST(GenericText, BulletsAndImperatives) {
    struct Case {
        char const* line;
        std::optional<std::string> bullet;
        bool imperative;
    };
    // "Shouldering" shows that a longer word beginning with "should" doesn't make a line
    // imperative. A dash followed only by spaces is no bullet.
    std::vector<Case> const cases = {
        {"1. Always use tabs.", "Always use tabs.", true},
        {"* Prefer small commits.", "Prefer small commits.", true},
        {"- Overview of the project.", "Overview of the project.", false},
        {"  2) Run the linter", "Run the linter", true},
        {"- Shouldering the load", "Shouldering the load", false},
        {"Always use tabs.", std::nullopt, true},
        {"-    ", std::nullopt, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(bullet_text(c.line), c.bullet) << c.line;
        // A line without a bullet is tested whole, which is how the unmarked "Always use tabs."
        // still counts as imperative.
        auto const text = c.bullet.value_or(c.line);
        EXPECT_EQ(is_imperative(text), c.imperative) << c.line;
    }
}

}  // namespace
}  // namespace ravel::project_context::evidence::generic
