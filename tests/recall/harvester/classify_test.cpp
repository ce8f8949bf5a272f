/*
 * Pins the rules that sort a commit into a reason to skip it or a type of note. Each row of the
 * table builds a commit from a subject and its changed paths, classify runs on it, and the variant
 * it returns is turned into a string for comparison. The order of the rules matters: the opt-out
 * marker wins over a generated-only change, and a migration script wins over a fix subject.
 */
#include <gtest/gtest.h>

#include "recall/git/commit_reader.h"
#include "recall/harvester/classify.h"

namespace ravel::recall::harvester {
namespace {

CommitInfo commit(std::string subject, std::vector<std::string> paths, std::string message = "") {
    CommitInfo c;
    c.subject = subject;
    // An empty message stands for a commit whose message is just its subject line.
    c.message = message.empty() ? subject : message;
    for (auto& p : paths) c.files.push_back(FileChange{std::move(p), {}, {}, {}, FileChangeKind::Modified});
    return c;
}

// The "skip " prefix keeps a skip reason from being mistaken for a note type of the same name.
std::string label(CommitClassification const& c) {
    if (auto const* reason = std::get_if<SkipReason>(&c)) return "skip " + std::string(skip_reason_text(*reason));
    return std::string(note_type_name(std::get<NoteType>(c)));
}

TEST(CommitClassification, FirstRuleThatApplies) {
    struct Case {
        CommitInfo commit;
        std::string want;
    };
    // Folder names match as whole parts, so distribution/ is not dist/. A lock file beside a
    // locale file is neither all generated nor all translations and falls through to the subject.
    // There the prefix must open the line and be followed by a colon or a scope: "fix" and " fix:
    // x" remain decisions.
    Case const cases[] = {
        {commit("x [no-recall]", {}), "skip no-recall-marker"},
        {commit("x", {"Cargo.lock"}, "x\n[NO-RECALL]"), "skip no-recall-marker"},
        {commit("x", {}), "skip empty-diff"},
        {commit("x", {"Cargo.lock", "web/dist/app.js"}), "skip generated-only"},
        {commit("x", {"src/api.gen.ts"}), "skip generated-only"},
        {commit("x", {"app.min.js"}), "skip generated-only"},
        {commit("x", {"docs/build/index.md"}), "skip generated-only"},
        {commit("x", {"distribution/x.rs"}), "decision"},
        {commit("x", {"src/locales/de.json", "i18n/fr.po"}), "skip i18n-only"},
        {commit("x", {"README.md", "docs/guide.txt", "CHANGELOG.MD"}), "skip docs-only"},
        {commit("x", {"notes.markdown"}), "decision"},
        {commit("x", {"yarn.lock", "locales/a.json"}), "decision"},
        {commit("fix: broken index", {"db/migrations/0001_init.sql"}), "decision"},
        {commit("Fix: typo", {"db/Migrations/0001.py"}), "landmine"},
        {commit("fix(parser): x", {"src/a.rs"}), "landmine"},
        {commit("Revert: y", {"src/a.rs"}), "landmine"},
        {commit("Refactor(core): split module", {"src/a.rs"}), "pattern"},
        {commit("refactoring: x", {"src/a.rs"}), "decision"},
        {commit("feat: add x", {"src/a.rs"}), "decision"},
        {commit(" fix: x", {"src/a.rs"}), "decision"},
        {commit("fix", {"src/a.rs"}), "decision"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.commit.message);
        EXPECT_EQ(label(classify(c.commit)), c.want);
    }
}

}  // namespace
}  // namespace ravel::recall::harvester
