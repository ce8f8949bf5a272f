// The checkout every read of a git repository is given in the black-box
// tests of the reads, the table of every command whose work only reads or
// shows a repository with its arguments on that checkout, and the data folder
// whose database records the sessions some of those reads name.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "storage/storage_test_support.h"
#include "support/git_repo.h"
#include "support/harness.h"
#include "support/temp_dir.h"

namespace ravel::test {

// The checkout every read is given: two commits on main, a second branch, a
// stash, a second worktree (with a change of its own), a staged change
// (d1/f1.txt), an unstaged one (a.txt), a handover note committed where the
// handover reads look, and in both worktrees a file (d2/f2.txt) written again
// with the same bytes and another time stamp than the index records, so its
// stat data there are stale: plain git's refresh would write the index.
struct IndexReadCheckout {
    std::filesystem::path project;
    std::filesystem::path side;
    std::string first;    ///< main's first commit
    std::string head;     ///< main's tip
    std::string feature;  ///< the second branch's tip
    std::string head_tree;
    std::string session;  ///< the recorded session in project that the next call names

    /// The user's indexes: the main checkout's and the second worktree's.
    std::vector<std::filesystem::path> indexes() const {
        return {project / ".git/index", project / ".git/worktrees/side/index"};
    }
};

// The file's bytes written again, with a time stamp long before the one the
// index records for it.
inline void rewrite_with_stale_stat(std::filesystem::path const& file) {
    write_text(file, read_text(file));
    timespec const times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

inline IndexReadCheckout make_index_read_checkout(std::filesystem::path const& dir) {
    IndexReadCheckout c{dir / "project", dir / "side"};
    GitRepo repo(c.project);
    repo.write("d1/f1.txt", "one\n");
    repo.write("d2/f2.txt", "two\n");
    repo.write("a.txt", "a\n");
    c.first = repo.commit_all("first");
    repo.git({"switch", "-q", "-c", "feature"});
    repo.write("feat.txt", "feat\n");
    c.feature = repo.commit_all("feature");
    repo.git({"switch", "-q", "main"});
    repo.write("a.txt", "a2\n");
    repo.write(".ravelthorn/handovers/next.md", "# Next\n");
    c.head = repo.commit_all("second");
    c.head_tree = repo.git({"rev-parse", "HEAD^{tree}"});
    repo.write("a.txt", "a2\nstashed\n");
    repo.git({"stash", "-q"});
    repo.git({"worktree", "add", "-q", "-b", "side", c.side.string()});
    write_text(c.side / "a.txt", "a2\nside\n");
    repo.write("d1/f1.txt", "one\nx\n");
    repo.git({"add", "d1/f1.txt"});
    repo.write("a.txt", "a2\nmore\n");
    for (auto const& checkout : {c.project, c.side}) {
        rewrite_with_stale_stat(checkout / "d2/f2.txt");
        // git's own listing of the entries whose stat data do not match,
        // read without refreshing anything.
        EXPECT_EQ(GitRepo(checkout, false).git({"diff-files", "--name-only", "--", "d2"}), "d2/f2.txt");
    }
    return c;
}

// One read command and its arguments on the checkout; varying names the keys
// of its answer that tell the moment of the call rather than git's answer.
struct IndexReadRow {
    std::string name;
    std::string command;
    std::function<Json(IndexReadCheckout const&, Harness&)> args;
    std::set<std::string> varying = {};
};

inline Json ref_target(std::string const& branch, std::string const& oid) {
    return {{"kind", "localBranch"}, {"name", branch}, {"oid", oid}};
}

inline Json capture_turn_args(IndexReadCheckout const& c) {
    return {{"sessionId", c.session},       {"projectPath", c.project.string()},
            {"toolsUsed", {"Edit: a.txt"}}, {"userPrompt", "extend a"},
            {"assistantSummary", "done"},   {"sessionMode", "normal"}};
}

// Every command whose work only reads or shows a git repository.
inline std::vector<IndexReadRow> index_read_rows() {
    using C = IndexReadCheckout const&;
    using H = Harness&;
    auto project = [](C c, H) { return Json{{"projectPath", c.project.string()}}; };
    auto with = [](Json more) {
        return [more](C c, H) {
            Json args = {{"projectPath", c.project.string()}};
            for (auto it = more.begin(); it != more.end(); ++it) args[it.key()] = it.value();
            return args;
        };
    };
    std::string const note = ".ravelthorn/handovers/next.md";
    return {
        {"get_git_status", "get_git_status", project},
        {"get_git_branch", "get_git_branch", project},
        {"get_git_log", "get_git_log", with({{"maxCommits", 10}})},
        {"get_git_diff", "get_git_diff", with({{"maxBytes", nullptr}})},
        {"get_git_changes", "get_git_changes", project},
        {"get_git_change_diff (staged)", "get_git_change_diff", with({{"path", "d1/f1.txt"}, {"area", "staged"}})},
        {"get_git_change_diff (unstaged)", "get_git_change_diff", with({{"path", "a.txt"}, {"area", "unstaged"}})},
        {"discard_git_path_preview", "discard_git_path_preview", with({{"path", "a.txt"}})},
        {"get_worktree_source_changes", "get_worktree_source_changes", project},
        {"get_worktree_source_changes_light", "get_worktree_source_changes_light", project},
        {"get_branch_graph", "get_branch_graph", with({{"maxCommits", 10}})},
        {"list_branches", "list_branches", project},
        {"list_branches_detailed", "list_branches_detailed", project},
        {"get_conflict_state", "get_conflict_state", project},
        {"get_merge_conflict_state", "get_merge_conflict_state", project},
        {"get_upstream_status", "get_upstream_status", project},
        {"get_merge_commit_range", "get_merge_commit_range",
         with({{"baseBranch", "feature"}, {"sourceBranch", "main"}, {"maxCommits", 5}})},
        {"get_merge_handover_git_evidence", "get_merge_handover_git_evidence",
         [](C c, H) {
             return Json{{"worktreePath", c.project.string()}, {"expectedSourceBranch", "main"},
                         {"baseBranch", "feature"}, {"maxCommits", 5}};
         }},
        {"list_git_stashes", "list_git_stashes", project},
        {"get_git_expert_snapshot", "get_git_expert_snapshot", project, {"capturedAt"}},
        {"get_git_sequencer_state", "get_git_sequencer_state", project},
        {"list_git_tags", "list_git_tags", project},
        {"list_git_remotes", "list_git_remotes", project},
        {"compare_git_refs", "compare_git_refs",
         [](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"base", ref_target("feature", c.feature)},
                         {"head", ref_target("main", c.head)}, {"maxCommits", 10}};
         }},
        {"preview_git_rebase", "preview_git_rebase",
         [](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"onto", ref_target("feature", c.feature)},
                         {"maxCommits", 10}};
         }},
        {"preview_cherry_pick", "preview_cherry_pick",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"commitOid", c.feature}}; }},
        {"preview_revert_commit", "preview_revert_commit",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"commitOid", c.head}}; }},
        {"switch_branch_preview", "switch_branch_preview", with({{"name", "feature"}, {"targetIsRemote", false}})},
        {"delete_branch_preview", "delete_branch_preview", with({{"name", "feature"}})},
        {"merge_branch_preview", "merge_branch_preview", with({{"source", "feature"}})},
        {"git_push_preview", "git_push_preview", project},
        {"list_worktrees", "list_worktrees", project},
        {"commit_stat", "commit_stat",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"hash", c.head}}; }},
        {"commit_diff", "commit_diff",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"hash", c.head}}; }},
        {"branch_diff", "branch_diff", with({{"branch", "feature"}, {"baseBranch", "main"}})},
        {"worktree_diff (of the second worktree)", "worktree_diff",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"worktreePath", c.side.string()}}; }},
        {"worktree_diff (of the main checkout)", "worktree_diff",
         [](C c, H) { return Json{{"projectPath", c.side.string()}, {"worktreePath", c.project.string()}}; }},
        {"list_reclaimable_worktrees", "list_reclaimable_worktrees", project},
        {"preview_worktree_reclaim", "preview_worktree_reclaim",
         [](C c, H) { return Json{{"projectPath", c.project.string()}, {"worktreePath", c.side.string()}}; }},
        {"get_handover_checkout_identity", "get_handover_checkout_identity", project},
        {"verify_branch_integration", "verify_branch_integration",
         [](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"sourceBranch", "feature"},
                         {"expectedSourceTip", c.feature}, {"baseBranch", "main"}};
         }},
        {"get_merge_resolution_state", "get_merge_resolution_state",
         [](C c, H) {
             return Json{{"worktreePath", c.project.string()}, {"expectedSourceBranch", "main"},
                         {"expectedSourceHead", c.head}, {"baseBranch", "feature"}, {"expectedBaseHead", c.feature}};
         }},
        {"verify_handover_target", "verify_handover_target",
         [note](C c, H) {
             return Json{{"worktreePath", c.project.string()}, {"expectedHead", c.head}, {"requiredAncestor", c.first},
                         {"artifactCommitSha", c.head}, {"artifactRelativePath", note}};
         }},
        {"read_handover_artifact", "read_handover_artifact",
         [note](C c, H) {
             return Json{{"projectPath", c.project.string()}, {"artifactCommitSha", c.head},
                         {"artifactRelativePath", note}};
         }},
        {"session_change_manifest", "session_change_manifest", [](C c, H) { return Json{{"sessionId", c.session}}; },
         {"sessionId"}},
        {"capture_changelog_entry (the turn's statistics)", "capture_changelog_entry",
         [](C c, H) { return capture_turn_args(c); }, {"captureId", "id", "sessionId", "timestamp"}},
        {"changelog_turn_diff", "changelog_turn_diff",
         [](C c, H h) {
             auto const captured = h.call("capture_changelog_entry", capture_turn_args(c));
             EXPECT_TRUE(captured.contains("ok")) << captured.dump();
             return Json{{"sessionId", c.session},
                         {"entryId", captured["ok"]["entry"]["id"]},
                         {"projectPath", c.project.string()}};
         }},
        {"git_build_signature", "git_build_signature", [](C c, H) { return Json{{"dir", c.project.string()}}; }},
        {"gather_project_snapshot", "gather_project_snapshot", project},
        {"read_project_file_index", "read_project_file_index",
         [](C c, H) { return Json{{"rootPath", c.project.string()}, {"limit", 100}}; }},
        {"read_project_directory (of a commit's tree)", "read_project_directory",
         [](C c, H) {
             return Json{{"rootPath", c.project.string()}, {"relativePath", ""}, {"baseTreeSha", c.head_tree}};
         }},
        {"probe_project_capabilities", "probe_project_capabilities", project, {"probedAt", "lastVerifiedAt"}},
        {"monitor_git_check", "monitor_git_check", project},
        {"monitor_autodiscover", "monitor_autodiscover", with({{"renderApiKey", nullptr}}), {"elapsedMs"}},
    };
}

// The answer with the keys that tell the moment of the call left out,
// wherever they stand.
inline Json without_varying(Json value, std::set<std::string> const& varying) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!varying.contains(it.key())) out[it.key()] = without_varying(it.value(), varying);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (auto const& v : value) out.push_back(without_varying(v, varying));
        return out;
    }
    return value;
}


/// The session that the take-th reading of the row-th checkout names.
inline std::string index_read_session(std::size_t row, int take) {
    return "reader-" + std::to_string(row) + "-" + std::to_string(take);
}

/// Makes the data folder of options one whose settings keep the changelog on
/// and whose database records `takes` sessions (index_read_session) in each
/// of projects, the row-th checkout's project folder at [row] (the changes of
/// a session and the statistics of a turn are read from a recorded session).
inline void record_index_read_sessions(Harness::Options const& options,
                                       std::vector<std::filesystem::path> const& projects, int takes = 2) {
    std::filesystem::create_directories(options.data_dir);
    write_text(options.data_dir / "settings.json", dump_json(Json{{"changelogEnabled", true}}));
    {
        Harness h(options);  // makes the database
        ASSERT_EQ(h.close_and_wait(), 0);
    }
    std::string sql;
    for (std::size_t row = 0; row < projects.size(); ++row)
        for (int take = 0; take < takes; ++take)
            sql += "INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES ('" +
                   index_read_session(row, take) + "', 'codex', 'Work', '" + projects[row].string() +
                   "', 'stopped', '2025-01-01T00:00:00Z');\n";
    exec(options.data_dir / "ravelthorn.db", sql);
}

}  // namespace ravel::test
