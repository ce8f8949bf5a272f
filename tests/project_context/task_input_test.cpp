#include "project_context/task_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravel::project_context {
namespace {

using Strings = std::vector<std::string>;

TEST(TaskInputExtraction, ListsOfATypicalPrompt) {
    struct Case {
        char const* text;
        Strings paths;
        Strings symbols;
        Strings commands;
        Strings error_signals;
    };
    Case const cases[] = {
        // A located path loses its line suffix; a lone non-command word in
        // backticks is no command.
        {"fix the crash at `src/app.ts:42`", {"src/app.ts"}, {}, {}, {}},
        // Extension paths without a slash; dot-files and URLs are no paths;
        // a trailing comma goes.
        {"see README.md, .env and https://x.io/a.md --out=a/b", {"README.md"}, {}, {}, {}},
        // A dollar-prompted line is a command without its prompt; two
        // arbitrary words in backticks are a command.
        {"$ cargo test -p core\nthen `foo bar`", {}, {}, {"foo bar", "cargo test -p core"}, {}},
        // Attached-file markers come first and turn backslashes around.
        // Outside the marker the backslash stays, and a word without a known
        // extension is no path.
        {"look at lib/a.rs [Attached file: .\\src\\Makefile]", {"src/Makefile", "lib/a.rs"}, {}, {}, {}},
        // snake_case and camelCase are symbols; constants, runs of capitals
        // and short names are not.
        {"rename parse_config and loadUser, not MAX_SIZE, HTTPServer or abC", {}, {"parse_config", "loadUser"}, {},
         {}},
        // Compiler errors, kept in their own case.
        {"error[E0308]: Mismatched types\n  expected u32 found i64\nall good", {}, {}, {},
         {"error[E0308]: Mismatched types", "expected u32 found i64"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const task = extract_task_input(c.text);
        EXPECT_EQ(task.text, c.text);
        EXPECT_EQ(task.paths, c.paths);
        EXPECT_EQ(task.symbols, c.symbols);
        EXPECT_EQ(task.commands, c.commands);
        EXPECT_EQ(task.error_signals, c.error_signals);
        EXPECT_TRUE(task.citation_ids.empty());
        EXPECT_FALSE(task.phase);
    }
}

TEST(TaskInputExtraction, TermsEnvironmentsLimitsAndSecrets) {
    auto const task = extract_task_input("Deploy the API to prod and CI with docker, 2024 builds");
    EXPECT_EQ(task.terms, (Strings{"deploy", "api", "prod", "docker", "builds"}));
    EXPECT_EQ(task.environments, (Strings{"prod", "ci", "docker"}));

    std::string many;
    for (int i = 0; i < 30; ++i) many += "dir/file" + std::to_string(i) + ".rs word" + std::to_string(i) + "x ";
    auto const big = extract_task_input(many);
    EXPECT_EQ(big.paths.size(), 24U);
    EXPECT_EQ(big.paths.back(), "dir/file23.rs");
    EXPECT_EQ(big.terms.size(), 24U);

    std::string commands;
    for (int i = 0; i < 10; ++i) commands += "git log -" + std::to_string(i) + "\n";
    EXPECT_EQ(extract_task_input(commands).commands.size(), 8U);

    auto const secret = extract_task_input("`curl -H \"Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz123456\" x`");
    ASSERT_EQ(secret.commands.size(), 1U);
    EXPECT_EQ(secret.commands[0].find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos);

    auto const blank = extract_task_input("   \n\t ");
    EXPECT_EQ(blank.text, "   \n\t ");
    EXPECT_TRUE(blank.terms.empty());
    auto const type = classify(blank);
    EXPECT_EQ(type.task_type, TaskType::Mixed);
    EXPECT_EQ(type.risk, RiskLevel::Low);
}

TEST(TaskClassification, TypeAndRisk) {
    struct Case {
        char const* text;
        TaskType type;
        RiskLevel risk;
    };
    Case const cases[] = {
        {"fix the crash at `src/app.ts:42`", TaskType::Fix, RiskLevel::Medium},
        {"explain the build", TaskType::Explain, RiskLevel::Low},
        {"the dashboard is flaky", TaskType::Diagnose, RiskLevel::Low},
        {"hello there", TaskType::Mixed, RiskLevel::Low},
        // Equal scores: the earlier row of the table wins (Security before
        // Release).
        {"auth release", TaskType::Security, RiskLevel::Critical},
        {"error[E0599]: no method named foo", TaskType::Diagnose, RiskLevel::Low},
        {"update the docs and maybe drop table users", TaskType::Documentation, RiskLevel::Critical},
        {"tidy up src/auth/session.rs", TaskType::Security, RiskLevel::Critical},
        {"run `cargo test` please", TaskType::Test, RiskLevel::Low},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const result = classify(extract_task_input(c.text));
        EXPECT_EQ(result.task_type, c.type);
        EXPECT_EQ(result.risk, c.risk);
    }
}

TEST(TaskClassification, SubsystemsAndBreadthRaiseRisk) {
    TaskInput task;
    task.text = "update the readme";
    task.paths = {"docs/a.md", "docs/b.md", "docs/c.md", "docs/d.md", "docs/e.md",
                  "docs/f.md", "docs/g.md", "notes/h.md", "notes/i.md"};
    auto result = classify(task);
    EXPECT_EQ(result.task_type, TaskType::Documentation);
    EXPECT_EQ(result.subsystems, (Strings{"documentation", "notes"}));
    EXPECT_EQ(result.risk, RiskLevel::Medium);  // 0 + 0 + 1 + 2
    task.text += " before the release";
    EXPECT_EQ(classify(task).risk, RiskLevel::High);

    EXPECT_EQ(classification::subsystems_for({"src-tauri/src/agents/x.rs", "src-tauri/main.rs", "src/components/a.tsx",
                                              "src/x.ts", "readme.md", "a/b", "a/b/c/d", "requirements/api.md"}),
              (Strings{"a", "a/b", "agents", "backend", "frontend", "frontend-ui", "root", "specification"}));
}

TEST(TaskClassification, EvidenceNeeds) {
    auto const fix = evidence_needs(TaskType::Fix, RiskLevel::Low);
    EXPECT_EQ(fix.verification_classes, (std::vector<EvidenceClass>{1, 3, 0}));
    auto const quiet = evidence_needs(TaskType::Explain, RiskLevel::Medium);
    EXPECT_TRUE(quiet.verification_classes.empty());
    EXPECT_EQ(quiet.classes, (std::vector<EvidenceClass>{0, 1, 2, 3}));
    auto const loud = evidence_needs(TaskType::Configuration, RiskLevel::High);
    EXPECT_EQ(loud.classes, (std::vector<EvidenceClass>{0, 1, 2, 3, 5, 4}));
}

}  // namespace
}  // namespace ravel::project_context
