// The panel's records on the wire: every key written in its fixed order
// (absent values as null), and records sent back read strictly.
#include <functional>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "git_expert/expert_snapshot.h"
#include "git_expert/force_push.h"
#include "git_expert/history.h"
#include "git_expert/ref_comparison.h"
#include "git_expert/sequencer.h"
#include "git_expert/tags.h"

namespace ravel::git_expert {
namespace {

template <class T>
Json written(T const& value) {
    return json::Writer<T>::write(value);
}

std::vector<std::string> keys_of(Json const& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(PanelRecords, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
    struct Case {
        std::string_view record;
        Json json;
        std::vector<std::string> keys;
        std::vector<std::string> null_keys;
    };
    Case const cases[] = {
        {"ExpertRefTarget", written(ExpertRefTarget{}), {"kind", "name", "oid"}, {}},
        {"ExpertRefEntry", written(ExpertRefEntry{}), {"kind", "name", "fullRef", "refOid", "targetOid"}, {}},
        {"ExpertCommitSummary",
         written(ExpertCommitSummary{}),
         {"oid", "shortOid", "subject", "author", "timestamp", "parentOids"},
         {}},
        {"ExpertFileSummary", written(ExpertFileSummary{}), {"status", "path", "originalPath"}, {"originalPath"}},
        {"GitStashEntry",
         written(GitStashEntry{}),
         {"oid", "selector", "message", "timestamp", "baseOid", "indexOid", "untrackedOid", "fileCount"},
         {"baseOid", "indexOid", "untrackedOid"}},
        {"GitStashMutationResult", written(GitStashMutationResult{}), {"message", "stash", "proof"}, {"stash"}},
        {"GitExpertSnapshot",
         written(GitExpertSnapshot{}),
         {"capturedAt", "branch", "headSha", "proof", "refs", "stashes"},
         {"branch", "headSha"}},
        {"GitSequencerProof",
         written(GitSequencerProof{}),
         {"kind", "state", "branch", "originalHeadSha", "targetOid", "metadataSha256"},
         {"branch", "originalHeadSha", "targetOid"}},
        {"GitSequencerState",
         written(GitSequencerState{}),
         {"inProgress", "kind", "conflictedFiles", "remainingSteps", "proof"},
         {"kind", "proof"}},
        {"GitRefComparison",
         written(GitRefComparison{}),
         {"base", "head", "mergeBaseOid", "ahead", "behind", "commits", "commitsTruncated", "files", "filesTruncated"},
         {}},
        {"CommitHistoryPreview",
         written(CommitHistoryPreview{}),
         {"operation", "commit", "files", "filesTruncated", "mergeCommit", "branch", "expectedHeadSha",
          "expectedProof"},
         {}},
        {"GitRebasePreview",
         written(GitRebasePreview{}),
         {"onto", "branch", "headSha", "mergeBaseOid", "commits", "commitsTruncated", "files", "filesTruncated",
          "protectedBranch", "expectedProof"},
         {}},
        {"RemoteConfigProof",
         written(RemoteConfigProof{}),
         {"state", "configSha256", "branch", "upstream"},
         {"branch", "upstream"}},
        {"GitRemoteEntry",
         written(GitRemoteEntry{}),
         {"name", "fetchUrl", "pushUrl", "fetchRefspecs", "pushRefspecs"},
         {}},
        {"GitRemoteList", written(GitRemoteList{}), {"remotes", "proof"}, {}},
        {"GitRemoteMutationResult", written(GitRemoteMutationResult{}), {"message", "remote", "proof"}, {"remote"}},
        {"ForcePushProof",
         written(ForcePushProof{}),
         {"preparedAt", "state", "configSha256", "remoteName", "branch", "localSha", "remoteRef", "remoteSha",
          "protectedBranch", "requiredConfirmation"},
         {}},
        {"ForcePushResult",
         written(ForcePushResult{}),
         {"message", "remoteName", "branch", "pushedSha", "previousRemoteSha", "proof"},
         {}},
        {"GitTagEntry",
         written(GitTagEntry{}),
         {"name", "fullRef", "refOid", "targetOid", "kind", "message", "tagger", "timestamp"},
         {"message", "tagger", "timestamp"}},
        {"GitTagList", written(GitTagList{}), {"tags", "proof"}, {}},
        {"GitTagMutationResult", written(GitTagMutationResult{}), {"message", "tag", "proof"}, {"tag"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(keys_of(c.json), c.keys);
        for (auto const& key : c.null_keys) EXPECT_TRUE(c.json[key].is_null()) << key;
    }
    // The nested state proof keeps its absent HEAD as null too.
    EXPECT_TRUE(written(RemoteConfigProof{})["state"]["headSha"].is_null());
    EXPECT_EQ(dump_json(written(ExpertRefTarget{ExpertRefKind::RemoteBranch, "origin/main", "abc"})),
              R"({"kind":"remoteBranch","name":"origin/main","oid":"abc"})");
}

GitStateProof sample_state() { return {std::string("a1"), "b2", "c3"}; }

TEST(PanelRecords, RecordsSentBackReadAsTheyWereWritten) {
    ExpertCommitSummary const commit{"0123456789abcdef", "0123456789", "subject", "A. Author", "2026-01-02T03:04:05Z",
                                     {"p1", "p2"}};
    ExpertFileSummary const renamed{"R087", "new.txt", std::string("old.txt")};
    ExpertFileSummary const modified{"M", "a.txt", std::nullopt};

    GitSequencerProof const seq{GitSequencerKind::Revert, sample_state(), std::nullopt, std::string("orig"),
                                std::string("target"), std::string(64, 'f')};
    EXPECT_EQ(json::Reader<GitSequencerProof>::read(written(seq)), seq);

    RemoteConfigProof const remote{{std::nullopt, "i", "w"}, std::string(64, 'e'), std::string("main"), std::nullopt};
    EXPECT_EQ(json::Reader<RemoteConfigProof>::read(written(remote)), remote);

    GitTagEntry const tag{"v1", "refs/tags/v1", "t", "c", GitTagKind::Annotated, std::string("msg"), std::nullopt,
                          std::string("2026-01-02T03:04:05+00:00")};
    EXPECT_EQ(json::Reader<GitTagEntry>::read(written(tag)), tag);

    // Records without an equality of their own compare by their written form.
    CommitHistoryPreview preview{CommitHistoryOperation::Revert, commit, {renamed, modified}, true, false, "main",
                                 "head", sample_state()};
    auto preview_back = json::Reader<CommitHistoryPreview>::read(written(preview));
    ASSERT_TRUE(preview_back) << preview_back.error();
    EXPECT_EQ(written(*preview_back), written(preview));

    GitRebasePreview rebase{{ExpertRefKind::Tag, "v1", "c"}, "feature", "h", "m", {commit}, true, {renamed}, false,
                            true, sample_state()};
    auto rebase_back = json::Reader<GitRebasePreview>::read(written(rebase));
    ASSERT_TRUE(rebase_back) << rebase_back.error();
    EXPECT_EQ(written(*rebase_back), written(rebase));

    ForcePushProof push{std::numeric_limits<std::int64_t>::max(), sample_state(), "cfg", "origin", "main", "l",
                        "refs/heads/main", "r", true, "FORCE PUSH origin/main"};
    auto push_back = json::Reader<ForcePushProof>::read(written(push));
    ASSERT_TRUE(push_back) << push_back.error();
    EXPECT_EQ(written(*push_back), written(push));
}

// The message a reader gives for input, or an empty text when it is read.
template <class T>
std::string read_error(Json const& input) {
    auto r = json::Reader<T>::read(input);
    return r ? std::string() : r.error();
}

TEST(PanelRecords, ReadingIsStrictAboutKeysTypesAndVariants) {
    Json const state = {{"headSha", nullptr}, {"indexTreeSha", "i"}, {"workingTreeSha", "w"}};
    Json const seq = {{"kind", "rebase"},          {"state", state},        {"branch", "main"},
                      {"originalHeadSha", nullptr}, {"targetOid", "abc"},    {"metadataSha256", "f"}};
    auto without = [](Json j, std::string const& key) {
        j.erase(key);
        return j;
    };
    auto with = [](Json j, std::string const& key, Json value) {
        j[key] = std::move(value);
        return j;
    };
    Json const target = {{"kind", "localBranch"}, {"name", "main"}, {"oid", "abc"}};
    Json const push = {{"preparedAt", 1},     {"state", state},   {"configSha256", "c"}, {"remoteName", "o"},
                       {"branch", "b"},       {"localSha", "l"},  {"remoteRef", "r"},    {"remoteSha", "s"},
                       {"protectedBranch", false}, {"requiredConfirmation", "x"}};
    std::string const ref_kinds = "unknown variant `{}`, expected one of `localBranch`, `remoteBranch`, `tag`, `commit`";
    auto variant = [&](std::string_view value) { return fmt::format(fmt::runtime(ref_kinds), value); };

    struct Case {
        std::string_view label;
        std::function<std::string(Json const&)> read;
        Json input;
        std::string expected;  ///< empty: read; "*": refused with a type error
    };
    Case const cases[] = {
        {"a complete proof", read_error<GitSequencerProof>, seq, ""},
        {"an absent optional", read_error<GitSequencerProof>, without(seq, "targetOid"), ""},
        {"a missing required key", read_error<GitSequencerProof>, without(seq, "metadataSha256"),
         "missing field `metadataSha256`"},
        {"a missing nested key", read_error<GitSequencerProof>, with(seq, "state", without(state, "indexTreeSha")),
         "missing field `indexTreeSha`"},
        {"an extra key", read_error<GitSequencerProof>, with(seq, "extra", 1), ""},
        {"a key in another case", read_error<GitSequencerProof>,
         with(without(seq, "metadataSha256"), "MetadataSha256", "f"), "missing field `metadataSha256`"},
        {"the record as an array", read_error<ExpertRefTarget>, Json::array({"localBranch", "main", "abc"}), "*"},
        {"null for a record", read_error<ExpertRefTarget>, Json(nullptr), "*"},
        {"a capitalised kind", read_error<ExpertRefTarget>, with(target, "kind", "LocalBranch"),
         variant("LocalBranch")},
        {"a snake-case kind", read_error<ExpertRefTarget>, with(target, "kind", "local_branch"),
         variant("local_branch")},
        {"an empty kind", read_error<ExpertRefTarget>, with(target, "kind", ""), variant("")},
        {"a number for a kind", read_error<ExpertRefTarget>, with(target, "kind", 0), "*"},
        {"a sequencer kind", read_error<GitSequencerProof>, with(seq, "kind", "merge"),
         "unknown variant `merge`, expected one of `cherryPick`, `revert`, `rebase`"},
        {"a fraction of a millisecond", read_error<ForcePushProof>, with(push, "preparedAt", 1.5), "*"},
        {"a time as text", read_error<ForcePushProof>, with(push, "preparedAt", "1"), "*"},
        {"a time beyond 64 bits", read_error<ForcePushProof>,
         with(push, "preparedAt", Json(std::numeric_limits<std::uint64_t>::max())), "*"},
        {"a negative time", read_error<ForcePushProof>, with(push, "preparedAt", -5), ""},
        {"a boolean as text", read_error<ForcePushProof>, with(push, "protectedBranch", "false"), "*"},
        {"a tag kind", read_error<GitTagEntry>,
         Json{{"name", "v"}, {"fullRef", "refs/tags/v"}, {"refOid", "o"}, {"targetOid", "o"}, {"kind", "signed"}},
         "unknown variant `signed`, expected `lightweight` or `annotated`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const got = c.read(c.input);
        if (c.expected == "*")
            EXPECT_TRUE(got.starts_with("invalid type") || got.starts_with("invalid value")) << got;
        else
            EXPECT_EQ(got, c.expected);
    }

    // An absent original path and null are the same; an empty text is a value.
    auto missing = json::Reader<ExpertFileSummary>::read(Json{{"status", "M"}, {"path", "a"}});
    auto null = json::Reader<ExpertFileSummary>::read(Json{{"status", "M"}, {"path", "a"}, {"originalPath", nullptr}});
    auto empty = json::Reader<ExpertFileSummary>::read(Json{{"status", "M"}, {"path", "a"}, {"originalPath", ""}});
    ASSERT_TRUE(missing && null && empty);
    EXPECT_EQ(*missing, *null);
    EXPECT_NE(*missing, *empty);
}

}  // namespace
}  // namespace ravel::git_expert
