// The application where the system's temporaries folder has no room for it:
// TMPDIR naming a folder that does not exist, a small tmpfs that fills up
// while the application runs, a read-only mount. Plain git needs no
// temporaries folder there, and neither does the application: every read
// answers as it answers elsewhere and leaves the user's index as it is, and
// every write of the Changes panel and every guarded git write leaves the
// checkout as plain git's own command leaves a twin of it in the same
// environment. Where the data folder's own temporaries folder is full as
// well, a read that needs a private copy of the index answers an error that
// names both folders, and the user's index stays as it is.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/checkout_state.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/index_file_state.h"
#include "support/index_read_rows.h"
#include "support/reviewed_merge.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Room for a few index copies: what a full one had before it filled up.
constexpr std::uint64_t kSmallTmpfsBytes = 256u << 10;

enum class NoRoom { Missing, Full, ReadOnly };

char const* no_room_name(NoRoom kind) {
    switch (kind) {
    case NoRoom::Missing: return "Missing";
    case NoRoom::Full: return "FullTmpfs";
    case NoRoom::ReadOnly: return "ReadOnlyMount";
    }
    return "";
}

void PrintTo(NoRoom kind, std::ostream* out) { *out << no_room_name(kind); }

// The folder TMPDIR names in one environment: one that does not exist, or a
// small tmpfs of its own (in the calling thread's mount namespace, which the
// harness and every git it starts inherit), mounted read-only or filled up
// once the application runs.
class RoomlessTemporaries {
public:
    RoomlessTemporaries(NoRoom kind, fs::path at) : kind_(kind), path_(std::move(at)) {
        if (kind_ == NoRoom::Full) volume_.emplace(path_, kSmallTmpfsBytes);
        if (kind_ == NoRoom::ReadOnly) volume_.emplace(path_, kSmallTmpfsBytes, MS_RDONLY);
    }

    /// Why the folder could not be made so ("" where it was): the reason to
    /// skip with.
    std::string why_not() const {
        return volume_ && !volume_->mounted() ? "cannot mount a tmpfs: " + std::string(volume_->why_unmounted()) : "";
    }
    fs::path const& path() const { return path_; }
    std::string env() const { return "TMPDIR=" + path_.string(); }

    /// Fills the full one up (the others are as they stay); false where it
    /// could not be filled.
    bool fill_up() const { return kind_ != NoRoom::Full || volume_->fill_leaving(0); }

private:
    NoRoom kind_;
    fs::path path_;
    std::optional<SmallVolume> volume_;
};

// The data folder and home of the harnesses, and the reads' checkouts.
struct TemporariesFolderTest : ::testing::Test {
    TempDir dir;
    std::vector<IndexReadRow> const rows = index_read_rows();
    std::vector<IndexReadCheckout> checkouts;

    Harness::Options options() const { return {.data_dir = dir / "data", .home = dir / "home"}; }
    Harness::Options options(fs::path const& tmp) const {
        auto o = options();
        o.env["TMPDIR"] = tmp.string();
        return o;
    }
    fs::path row_dir(std::size_t row) const { return dir / ("row-" + std::to_string(row)); }

    /// Makes every read's checkout and records its sessions, then asks each
    /// read once where the temporaries folder has room: its answers.
    std::vector<Json> read_with_room() {
        std::vector<fs::path> projects;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            checkouts.push_back(make_index_read_checkout(row_dir(i)));
            projects.push_back(checkouts.back().project);
        }
        record_index_read_sessions(options(), projects);
        std::vector<Json> answers;
        Harness h(options());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            checkouts[i].session = index_read_session(i, 0);
            answers.push_back(h.call(rows[i].command, rows[i].args(checkouts[i], h)));
            EXPECT_TRUE(answers.back().contains("ok")) << rows[i].name << ": " << answers.back().dump();
        }
        EXPECT_EQ(h.close_and_wait(), 0);
        return answers;
    }

    /// The row-th read asked again (with the session of take), what it
    /// changed of the user's indexes ("" where nothing) beside.
    std::pair<Json, std::string> read_again(Harness& h, std::size_t row, int take) {
        auto& c = checkouts[row];
        c.session = index_read_session(row, take);
        Json const args = rows[row].args(c, h);
        auto const indexes = c.indexes();
        auto const before = index_file_states(indexes);
        auto answer = h.call(rows[row].command, args);
        return {std::move(answer), index_changes(indexes, before, index_file_states(indexes))};
    }

    /// Whether answer is the row-th read's answer with room, but for the keys
    /// that tell the moment of the call.
    bool as_with_room(std::size_t row, Json const& answer, std::vector<Json> const& with_room) const {
        return answer.contains("ok") && with_room[row].contains("ok") &&
               without_varying(answer["ok"], rows[row].varying) ==
                   without_varying(with_room[row]["ok"], rows[row].varying);
    }
};

struct TemporariesFolder : TemporariesFolderTest, ::testing::WithParamInterface<NoRoom> {};
struct BothTemporariesFoldersFull : TemporariesFolderTest {};

// Each read, asked first where the temporaries folder has room and then
// where it has none: it answers the same, and leaves both of the user's
// indexes as they are.
TEST_P(TemporariesFolder, EveryReadAnswersAsWithRoomAndLeavesTheIndex) {
    RoomlessTemporaries const tmp(GetParam(), dir / "tmp");
    if (!tmp.why_not().empty()) GTEST_SKIP() << tmp.why_not();
    auto const with_room = read_with_room();

    Harness h(options(tmp.path()));
    ASSERT_TRUE(tmp.fill_up()) << "the tmpfs could not be filled";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto const [answer, changed] = read_again(h, i, 1);
        EXPECT_EQ(changed, "");
        EXPECT_TRUE(as_with_room(i, answer, with_room)) << answer.dump() << "\nwith room: " << with_room[i].dump();
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

// The checkout every write starts from: a committed file of twelve lines
// (room for two hunks), two more files, and a branch "topic" with a commit
// of its own that main has moved on from.
void make_write_base(GitRepo const& repo) {
    repo.write("f.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
    repo.write("a.txt", "a\n");
    repo.write("d/s.txt", "s\n");
    repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "topic"});
    repo.write("t.txt", "t\n");
    repo.commit_all("topic");
    repo.git({"switch", "-q", "main"});
    repo.write("m.txt", "m\n");
    repo.commit_all("main moves on");
}

// f.txt with its first and its last line changed: two hunks.
void change_both_ends(GitRepo const& repo) { repo.write("f.txt", "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ntwelve\n"); }

// One plain git command and what it reads on its standard input.
struct TwinGitStep {
    std::vector<std::string> args;
    std::string input = {};
};

// One write: what is done to both twins before it, the application's call
// on one (with the reads it is reviewed by first; the write's own answer
// returned), and plain git's own commands on the other.
struct WriteRow {
    std::string name;
    std::function<void(GitRepo const&)> prepare;
    std::function<Json(Harness&, std::string const&)> write;
    std::vector<TwinGitStep> plain_git;
};

// A review that did not show what the write is to be given, as the write's
// answer: an error that carries the review's own answer.
Json unlike_review(Json const& review) { return {{"err", {{"review", review}}}}; }

Json changes_proof(Harness& h, std::string const& path) {
    auto const changes = h.call("get_git_changes", {{"projectPath", path}});
    EXPECT_TRUE(changes.contains("ok")) << changes.dump();
    return changes.contains("ok") ? changes["ok"]["proof"] : Json();
}

Json expert_proof(Harness& h, std::string const& path) {
    auto const tags = h.call("list_git_tags", {{"projectPath", path}});
    EXPECT_TRUE(tags.contains("ok")) << tags.dump();
    return tags.contains("ok") ? tags["ok"]["proof"] : Json();
}

// The first hunk of path in area, staged or unstaged by command as reviewed.
Json first_hunk(Harness& h, std::string const& path, char const* area, char const* command) {
    auto const diff = h.call("get_git_change_diff", {{"projectPath", path}, {"path", "f.txt"}, {"area", area}});
    if (!diff.contains("ok") || diff["ok"]["hunks"].size() != 2) return unlike_review(diff);
    return h.call(command, {{"projectPath", path},
                            {"path", "f.txt"},
                            {"hunkId", diff["ok"]["hunks"][0]["id"]},
                            {"expectedProof", diff["ok"]["proof"]}});
}

Json discard_reviewed(Harness& h, std::string const& path, std::string const& file) {
    auto const preview = h.call("discard_git_path_preview", {{"projectPath", path}, {"path", file}});
    if (!preview.contains("ok")) return preview;
    return h.call("discard_git_path", {{"projectPath", path},
                                       {"path", file},
                                       {"confirmedUntrackedDelete", true},
                                       {"expectedProof", preview["ok"]["proof"]},
                                       {"expectedTargetIdentity", preview["ok"]["targetIdentity"]}});
}

Json stash_reviewed(Harness& h, std::string const& path, char const* command) {
    auto const stashes = h.call("list_git_stashes", {{"projectPath", path}});
    if (!stashes.contains("ok") || stashes["ok"].size() != 1) return unlike_review(stashes);
    return h.call(command,
                  {{"projectPath", path}, {"stashOid", stashes["ok"][0]["oid"]}, {"expectedProof", expert_proof(h, path)}});
}

std::vector<WriteRow> temporaries_write_rows() {
    using R = GitRepo const&;
    using H = Harness&;
    using P = std::string const&;
    auto const stash_a_change = [](R r) {
        r.write("a.txt", "stashed\n");
        r.git({"stash", "-q"});
    };
    return {
        {"git_commit",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.write("u.txt", "untracked\n");
         },
         [](H h, P p) { return h.call("git_commit", {{"projectPath", p}, {"message", "save"}}); },
         {{{"add", "-A"}}, {{"commit", "-q", "-m", "save"}}}},
        {"commit_staged",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.git({"add", "a.txt"});
             change_both_ends(r);
         },
         [](H h, P p) {
             auto const proof = changes_proof(h, p);
             return h.call("commit_staged", {{"projectPath", p},
                                             {"message", "save"},
                                             {"amend", false},
                                             {"expectedHeadSha", proof["headSha"]},
                                             {"expectedIndexTreeSha", proof["indexTreeSha"]}});
         },
         {{{"commit", "-q", "-m", "save"}}}},
        {"git_commit_selected",
         [](R r) {
             r.write("a.txt", "a2\n");
             change_both_ends(r);
             r.write("u.txt", "untracked\n");
         },
         [](H h, P p) {
             return h.call("git_commit_selected", {{"projectPath", p}, {"message", "pick"}, {"selectedPaths", {"a.txt"}}});
         },
         {{{"commit", "-q", "-m", "pick", "--", "a.txt"}}}},
        {"stage_git_paths",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.write("u.txt", "untracked\n");
             change_both_ends(r);
         },
         [](H h, P p) {
             return h.call("stage_git_paths",
                           {{"projectPath", p}, {"paths", {"a.txt", "u.txt"}}, {"expectedProof", changes_proof(h, p)}});
         },
         {{{"add", "--", "a.txt", "u.txt"}}}},
        {"unstage_git_paths",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.write("n.txt", "new\n");
             change_both_ends(r);
             r.git({"add", "-A"});
         },
         [](H h, P p) {
             return h.call("unstage_git_paths",
                           {{"projectPath", p}, {"paths", {"a.txt", "n.txt"}}, {"expectedProof", changes_proof(h, p)}});
         },
         {{{"reset", "-q", "--", "a.txt", "n.txt"}}}},
        {"stage_all_git_changes",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.write("u.txt", "untracked\n");
             fs::remove(r.path() / "d/s.txt");
         },
         [](H h, P p) {
             return h.call("stage_all_git_changes", {{"projectPath", p}, {"expectedProof", changes_proof(h, p)}});
         },
         {{{"add", "-A"}}}},
        {"unstage_all_git_changes",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.write("n.txt", "new\n");
             fs::remove(r.path() / "d/s.txt");
             r.git({"add", "-A"});
         },
         [](H h, P p) {
             return h.call("unstage_all_git_changes", {{"projectPath", p}, {"expectedProof", changes_proof(h, p)}});
         },
         {{{"reset", "-q"}}}},
        {"stage_git_hunk", change_both_ends,
         [](H h, P p) { return first_hunk(h, p, "unstaged", "stage_git_hunk"); },
         {{{"add", "-p", "--", "f.txt"}, "y\nn\n"}}},
        {"unstage_git_hunk",
         [](R r) {
             change_both_ends(r);
             r.git({"add", "f.txt"});
         },
         [](H h, P p) { return first_hunk(h, p, "staged", "unstage_git_hunk"); },
         {{{"reset", "-p", "--", "f.txt"}, "y\nn\n"}}},
        {"create_git_stash",
         [](R r) {
             r.write("a.txt", "a2\n");
             r.git({"add", "a.txt"});
             change_both_ends(r);
         },
         [](H h, P p) {
             return h.call("create_git_stash", {{"projectPath", p},
                                                {"message", "wip"},
                                                {"includeUntracked", false},
                                                {"expectedProof", expert_proof(h, p)}});
         },
         {{{"stash", "push", "-q", "-m", "wip"}}}},
        {"apply_git_stash", stash_a_change, [](H h, P p) { return stash_reviewed(h, p, "apply_git_stash"); },
         {{{"stash", "apply", "-q"}}}},
        {"pop_git_stash", stash_a_change, [](H h, P p) { return stash_reviewed(h, p, "pop_git_stash"); },
         {{{"stash", "pop", "-q"}}}},
        {"discard_git_path (a changed file)", [](R r) { r.write("a.txt", "a2\n"); },
         [](H h, P p) { return discard_reviewed(h, p, "a.txt"); }, {{{"checkout", "--", "a.txt"}}}},
        {"discard_git_path (an untracked file)", [](R r) { r.write("u.txt", "untracked\n"); },
         [](H h, P p) { return discard_reviewed(h, p, "u.txt"); }, {{{"clean", "-q", "-f", "--", "u.txt"}}}},
        {"merge_branch_guarded", [](R) {},
         [](H h, P p) {
             auto const preview = h.call("merge_branch_preview", {{"projectPath", p}, {"source", "topic"}});
             if (!preview.contains("ok")) return preview;
             return h.call("merge_branch_guarded", reviewed_merge_args(preview["ok"], p, "topic"));
         },
         {{{"merge", "-q", "--no-edit", "refs/heads/topic"}}}},
        {"switch_branch_guarded (carrying a change)", [](R r) { r.write("a.txt", "a2\n"); },
         [](H h, P p) {
             auto const preview =
                 h.call("switch_branch_preview", {{"projectPath", p}, {"name", "topic"}, {"targetIsRemote", false}});
             if (!preview.contains("ok")) return preview;
             Json const& review = preview["ok"];
             return h.call("switch_branch_guarded", {{"projectPath", p},
                                                     {"name", "topic"},
                                                     {"targetIsRemote", false},
                                                     {"expectedTargetSha", review["targetSha"]},
                                                     {"expectedSourceHeadSha", review["sourceHeadSha"]},
                                                     {"expectedSourceIndexTreeSha", review["sourceIndexTreeSha"]},
                                                     {"expectedSourceWorkingTreeSha", review["sourceWorkingTreeSha"]},
                                                     {"strategy", "carry"}});
         },
         {{{"switch", "-q", "topic"}}}},
    };
}

// A commit's id, abbreviated or in full, as a stash's message names its base.
std::regex const kCommitId("\\b[0-9a-f]{7,64}\\b");

// What a write leaves in a checkout, commit ids and times aside.
std::map<std::string, std::string> left_by_write(fs::path const& checkout) {
    auto const git = [&](std::vector<std::string> args) {
        auto const r = run_git_in(checkout, std::move(args));
        return fmt::format("{} {}", r.code, r.out);
    };
    return {
        {"HEAD names", git({"symbolic-ref", "-q", "HEAD"})},
        {"HEAD's tree", git({"rev-parse", "HEAD^{tree}"})},
        {"HEAD's subject", git({"log", "-1", "--format=%s"})},
        {"HEAD's parents' trees", git({"show", "-s", "--format=%T", "HEAD^@"})},
        {"index", git({"ls-files", "-s"})},
        {"files", files_of(checkout)},
        {"stashes' messages", std::regex_replace(git({"stash", "list", "--format=%gs"}), kCommitId, "<commit>")},
        {"stashes' trees", git({"stash", "list", "--format=%T"})},
        {"the last stash's index tree", git({"rev-parse", "-q", "--verify", "stash@{0}^2^{tree}"})},
    };
}

// Each write on a checkout, and plain git's own command on a twin of it,
// where the temporaries folder has no room: both succeed, and the checkout
// is left as plain git leaves the twin.
TEST_P(TemporariesFolder, EveryWriteLeavesWhatPlainGitLeaves) {
    RoomlessTemporaries const tmp(GetParam(), dir / "tmp");
    if (!tmp.why_not().empty()) GTEST_SKIP() << tmp.why_not();
    auto const writes = temporaries_write_rows();
    std::vector<GitRepo> apps, twins;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        apps.emplace_back(row_dir(i) / "app");
        twins.emplace_back(row_dir(i) / "git");
        for (GitRepo const* repo : {&apps.back(), &twins.back()}) {
            make_write_base(*repo);
            writes[i].prepare(*repo);
        }
    }

    Harness h(options(tmp.path()));
    ASSERT_TRUE(tmp.fill_up()) << "the tmpfs could not be filled";
    for (std::size_t i = 0; i < writes.size(); ++i) {
        auto const& row = writes[i];
        SCOPED_TRACE(row.name);
        auto const answer = row.write(h, apps[i].path().string());
        EXPECT_TRUE(answer.contains("ok")) << answer.dump();
        bool twin_done = true;
        for (auto const& step : row.plain_git) {
            auto const done = run_git_in(twins[i].path(), step.args, step.input, {tmp.env()});
            if (done.code == 0) continue;
            ADD_FAILURE() << "plain git " << fmt::format("{}", fmt::join(step.args, " ")) << ": " << done.err;
            twin_done = false;
            break;
        }
        if (!twin_done) continue;
        auto const left = left_by_write(apps[i].path());
        for (auto const& [field, by_git] : left_by_write(twins[i].path())) EXPECT_EQ(left.at(field), by_git) << field;
    }
    EXPECT_EQ(h.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(NoRoom, TemporariesFolder,
                         ::testing::Values(NoRoom::Missing, NoRoom::Full, NoRoom::ReadOnly),
                         [](auto const& info) { return std::string(no_room_name(info.param)); });

// The start says once in its log where the application keeps its
// temporaries when the system's folder cannot hold them, and says nothing
// where it can.
TEST_F(TemporariesFolderTest, TheStartSaysOnceWhereTheTemporariesGoInstead) {
    fs::path const log = dir / "home/.local/state/dev.ravelthorn.desktop/logs/ravelthorn.log";
    fs::path const stand_in = dir / "data" / "temporary";
    struct Row {
        NoRoom kind;
        char const* why;
    } const rows[] = {{NoRoom::Missing, "is missing"}, {NoRoom::Full, "is full"}, {NoRoom::ReadOnly, "is read-only"}};
    for (auto const& row : rows) {
        SCOPED_TRACE(no_room_name(row.kind));
        RoomlessTemporaries const tmp(row.kind, dir / ("tmp-" + std::string(no_room_name(row.kind))));
        if (!tmp.why_not().empty()) GTEST_SKIP() << tmp.why_not();
        ASSERT_TRUE(tmp.fill_up());
        fs::remove(log);
        {
            Harness h(options(tmp.path()));
            EXPECT_EQ(h.close_and_wait(), 0);
        }
        std::string const said = "[startup] The system's temporaries folder " + tmp.path().string() + " " + row.why +
                                 "; the application keeps its temporaries in " + stand_in.string() + " instead";
        std::string const logged = read_text(log);
        auto const first = logged.find(said);
        EXPECT_NE(first, std::string::npos) << logged;
        EXPECT_EQ(logged.find(said, first + 1), std::string::npos) << logged;
    }
    fs::remove(log);
    {
        Harness h(options());
        EXPECT_EQ(h.close_and_wait(), 0);
    }
    EXPECT_EQ(read_text(log).find("The system's temporaries folder"), std::string::npos);
}

// The system's temporaries folder and the data folder's own both full (the
// data folder itself with room: its database lives there): each read
// answers as with room, or, where it needs a private copy of the index, an
// error that names both folders; none changes the user's indexes. The diff
// of an unstaged file needs one, and answers as with room once the data
// folder's own has room again.
TEST_F(BothTemporariesFoldersFull, EachReadAnswersAsWithRoomOrNamesBothFoldersAndLeavesTheIndex) {
    SmallVolume const tmp(dir / "tmp", kSmallTmpfsBytes);
    if (!tmp.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << tmp.why_unmounted();
    fs::path const own = dir / "data" / "temporary";
    SmallVolume const own_volume(own, kSmallTmpfsBytes);
    if (!own_volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << own_volume.why_unmounted();
    // The application's own folder is private to the user.
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    auto const with_room = read_with_room();

    Harness h(options(tmp.path()));
    ASSERT_TRUE(tmp.fill_leaving(0) && own_volume.fill_leaving(0)) << "the tmpfs could not be filled";
    auto const names_both = [&](Json const& answer) {
        std::string const said = answer.contains("err") ? answer["err"].dump() : "";
        return said.find(tmp.path().string()) != std::string::npos && said.find(own.string()) != std::string::npos;
    };
    std::size_t unstaged_diff = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (rows[i].name == "get_git_change_diff (unstaged)") unstaged_diff = i;
        auto const [answer, changed] = read_again(h, i, 1);
        EXPECT_EQ(changed, "");
        EXPECT_TRUE(as_with_room(i, answer, with_room) || names_both(answer)) << answer.dump();
        if (i == unstaged_diff) {
            EXPECT_TRUE(names_both(answer)) << answer.dump();
        }
    }
    ASSERT_LT(unstaged_diff, rows.size());

    fs::remove(own / "filler");
    auto const [answer, changed] = read_again(h, unstaged_diff, 1);
    EXPECT_EQ(changed, "");
    EXPECT_TRUE(as_with_room(unstaged_diff, answer, with_room)) << answer.dump();
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
