// The refusals of a session start that need no workspace: effort and model
// labels, and the source-review and base-commit rules.
#include <gtest/gtest.h>

#include <cctype>

#include "session/start_admission.h"
#include "start_fixture.h"

namespace ravel::test {
namespace {

// Checks the rules a start request must pass before a workspace is made: effort and model labels
// first, then the source-review, base-commit and recovery rules. Each test runs a table through
// one session function and expects either a value or an exact error text. The label tests need no
// state, while the workspace rules use the fixture's database and its real repository, whose HEAD
// supplies the commit ids. The helper upper-cases such an id; it casts to unsigned char first
// because toupper is undefined for negative char values.
std::string to_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(StartAdmission, EffortLabelsAreLowerCasedAsciiLettersOnly) {
    struct Case {
        std::optional<std::string> label;
        std::optional<std::string> fallback;
        // Compared only when ok is true; refused cases leave it empty.
        std::optional<std::string> want;
        bool ok;
    };
    // The fallback serves only an absent label. An empty label with fallback "low" is refused, not
    // replaced, and "xHigh" wins over "low". Nothing is trimmed, so "high " fails on its trailing
    // space.
    Case const cases[] = {
        {std::nullopt, "high", "high", true},   {"HIGH", std::nullopt, "high", true}, {"xHigh", "low", "xhigh", true},
        {"", "low", std::nullopt, false},       {"high ", "", std::nullopt, false},   {"ultra-high", "", std::nullopt, false},
        {"max2", "", std::nullopt, false},      {"h\xc3\xa9", "", std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label.value_or("<none>"));
        auto got = session::resolve_target_effort_override(c.label, c.fallback);
        // Stops the test on a mismatch, so the value or the error read below is sure to exist.
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_EQ(got.error(), "targetEffortOverride must be a non-empty alphabetic effort label.");
        }
    }
}

TEST(StartAdmission, ModelIdsAreOneTo256BytesWithoutSpaceOrControl) {
    struct Case {
        std::string model;
        bool ok;
    };
    // Length is counted in bytes: 256 pass and 257 do not. Non-ASCII letters are allowed, but
    // Unicode spaces and controls such as U+00A0, U+3000 and U+0085 are refused like ASCII ones.
    // Some literals are split before "b" because b is a hex digit and would otherwise be read as
    // part of the escape.
    Case const cases[] = {
        {std::string(256, 'm'), true}, {std::string(257, 'm'), false}, {"claude-opus-4", true},
        {"mod\xc3\xa8le", true},       {"", false},                     {"a b", false},
        {"a\tb", false},               {"ab ", false},                  {"a\xc2\xa0" "b", false},
        {"a\xe3\x80\x80" "b", false},  {"a\xc2\x85" "b", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.model);
        auto got = session::normalize_target_model_override(c.model);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*got, c.model);
        } else {
            EXPECT_EQ(got.error(), "targetModelOverride must be a non-empty model ID without whitespace.");
        }
    }
    // An absent model is a success that holds an empty optional, so the result and the optional
    // inside it are checked separately.
    auto absent = session::normalize_target_model_override(std::nullopt);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

using WorkspaceReviewTest = SessionStartFixture;

TEST_F(WorkspaceReviewTest, SourceReviewAndExactBaseRules) {
    std::string const head = repo->git({"rev-parse", "HEAD"});
    struct Case {
        char const* name;
        // Edits a fresh default request, which asks for worktree isolation, so no case sees the
        // changes of another.
        std::function<void(session::CreateSessionRequest&)> change;
        std::string error;  ///< empty: accepted
    };
    Case const cases[] = {
        {"full triple", [](auto& r) {
             // The blanks around the value do not make it count as missing.
             r.expected_source_head_sha = " h ";
             r.expected_source_snapshot_sha = "s";
             r.expected_source_state_sha = "t";
         }, ""},
        {"triple for the shared folder", [](auto& r) {
             r.isolation = "shared";
             r.expected_source_head_sha = "h";
             r.expected_source_snapshot_sha = "s";
             r.expected_source_state_sha = "t";
         }, "A source review can only bind a fresh isolated workspace from the opened checkout."},
        {"blank counts as missing", [](auto& r) {
             r.expected_source_head_sha = "h";
             r.expected_source_snapshot_sha = "  ";
         }, "The isolated-workspace source review is incomplete. Review the project again."},
        {"upper-case full base", [&](auto& r) { r.worktree_base_sha = to_upper(head); }, ""},
        {"abbreviated base", [&](auto& r) { r.worktree_base_sha = head.substr(0, 7); },
         "worktreeBaseSha must be a full commit SHA."},
        {"tree as base", [&](auto& r) { r.worktree_base_sha = repo->git({"rev-parse", "HEAD^{tree}"}); },
         "worktreeBaseSha is not a commit in this repository."},
        {"base for a shared session", [&](auto& r) {
             // An absent isolation is treated as not being a worktree, so an exact base is refused
             // here even though the commit itself is valid.
             r.isolation.reset();
             r.worktree_base_sha = head;
         }, "An exact worktree base requires worktree isolation."},
        {"reuse without branch", [](auto& r) {
             r.must_reuse_exact_worktree = true;
             r.resume_worktree_path = "/x";
             // The path is present, so the blank branch alone is what makes the recovery request
             // incomplete.
             r.resume_branch = " ";
         }, "Exact worktree recovery requires worktree isolation plus a non-empty existing path and branch."},
        {"missing recovery source", [](auto& r) { r.superseded_session_id = "ghost"; },
         "Recovery source session ghost was not found"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request();
        c.change(r);
        std::optional<std::string> source;
        // The review takes the recovery source as its own argument, so the id is passed on from
        // the request for the last case to be looked up.
        if (r.superseded_session_id) source = r.superseded_session_id;
        auto review = session::review_workspace_request(*state->db, r, source);
        if (c.error.empty()) {
            ASSERT_TRUE(review) << review.error();
        } else {
            ASSERT_FALSE(review);
            EXPECT_EQ(review.error(), c.error);
        }
    }
    auto r = request();
    r.worktree_base_sha = to_upper(head);
    // The table only shows that an upper-case id is accepted; this shows that the review hands it
    // back in git's lower-case form.
    EXPECT_EQ(session::review_workspace_request(*state->db, r, std::nullopt)->exact_base_sha, head);
}

}  // namespace
}  // namespace ravel::test
