/*
 * Checks which file writes of a Team worker are admitted, by running the admission code over a
 * Team store in memory, a real git repository and a simple claim matcher. A request passes through
 * the worker's binding, the run and its mode, the target paths and their claims, and the base
 * check, which compares the repository with the state recorded at planning and leaves a write
 * lease. The fixture sets up one strict run with two workers. Table tests copy its store for each
 * case and build a new admission object on the copy, while the repository on disk is shared and
 * has to be reset between cases.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <fmt/format.h>

#include "app_state/app_state.h"
#include "app_state/team_admission.h"
#include "core/text.h"
#include "json/json.h"
#include "process/subprocess.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Claim patterns as the Team coordination core matches them: a pattern
// without "*" covers the path and everything below it; "*" matches within
// one segment, "**" any number of segments; "dir/**" covers dir itself.
bool match_segments(std::vector<std::string> const& pat, std::size_t pi, std::vector<std::string> const& path,
                    std::size_t xi) {
    if (pi == pat.size()) return xi == path.size();
    if (pat[pi] == "**") {
        for (std::size_t k = xi; k <= path.size(); ++k)
            if (match_segments(pat, pi + 1, path, k)) return true;
        return false;
    }
    // The path has ended, but the pattern still wants a segment. This also guards the access to
    // the path below.
    if (xi == path.size()) return false;
    std::string const& p = pat[pi];
    std::string const& s = path[xi];
    auto star = p.find('*');
    // The length check keeps the text before and after the star from overlapping. For "ab*ba" the
    // name "aba" has both the prefix and the suffix, but its 3 characters are fewer than the 4
    // required, so it fails.
    bool seg = star == std::string::npos
                   ? p == s
                   : s.size() >= p.size() - 1 && s.starts_with(p.substr(0, star)) && s.ends_with(p.substr(star + 1));
    return seg && match_segments(pat, pi + 1, path, xi + 1);
}

// Splits at slashes and drops empty segments, so "/a//b/" gives "a" and "b". The loop ends because
// the last segment sets the position to one past the text's length.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find('/', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool match_glob(std::string_view pattern, std::string_view path) {
    auto pat = split(pattern);
    auto p = split(path);
    // An empty pattern covers nothing. Without this check the comparison below would compare zero
    // segments and match every path.
    if (pat.empty()) return false;
    if (pattern.find('*') == std::string_view::npos) {
        // Compares whole segments, so "docs" covers "docs/x.md" but not "docs2/x.md". The size
        // check comes first because std::equal would otherwise read past the end of a shorter
        // path.
        return p.size() >= pat.size() && std::equal(pat.begin(), pat.end(), p.begin());
    }
    return match_segments(pat, 0, p, 0);
}

// Git on a real repository.
class RealGit final : public TeamWorkspaceGit {
public:
    // Counts the git queries, so a test can show that a current lease is accepted without asking
    // git.
    int calls = 0;
    std::expected<std::string, std::string> run_git(fs::path const& dir, std::vector<std::string> const& args) override {
        ++calls;
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto out = run_with_deadline(SpawnOptions{.argv = argv, .cwd = dir}, 10s);
        // A command that could not be run and one that exited with an error are reported alike.
        if (!out || !out->status.success()) return std::unexpected(std::string("git failed"));
        // Git ends its output with a line feed. Without the trim a commit hash would never equal
        // the recorded base head.
        return std::string(trim(out->stdout_text));
    }
    std::expected<std::vector<std::string>, std::string> workspace_dirty_paths(fs::path const& dir) override {
        ++calls;
        auto out = run_with_deadline(
            SpawnOptions{.argv = {"git", "status", "--porcelain=v1", "--untracked-files=all"}, .cwd = dir}, 10s);
        if (!out || !out->status.success()) return std::unexpected(std::string("Git could not inspect the workspace: x"));
        std::vector<std::string> paths;
        std::size_t at = 0;
        std::string const& text = out->stdout_text;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (end - at > 3) paths.emplace_back(trim(std::string_view(text).substr(at + 3, end - at - 3)));
            at = end + 1;
        }
        return paths;
    }
};

// The Team tables in memory, with the conditional insert of the real store.
class MemoryStore final : public TeamAdmissionStore {
public:
    std::map<std::string, std::optional<SessionTeamInfo>> sessions;
    // Makes every session lookup fail as a database error, which differs from a session that is
    // not there.
    bool session_read_fails = false;
    std::map<std::string, TeamRunRow> runs;
    std::map<std::string, TeamRunControlRow> controls;
    std::vector<TeamTaskRow> tasks;
    std::vector<TeamClaimRow> claims;
    std::map<std::tuple<std::string, std::string, std::int64_t>, TeamWriteLeaseRow> leases;
    // Blocks only the insertion of a new lease. A lease that is already validated still counts.
    bool validate_refuses = false;
    struct Event {
        std::string id, run_id, kind, actor, payload;
    };
    std::vector<Event> events;

    Result<std::optional<SessionTeamInfo>> session_team_info(std::string const& id) override {
        if (session_read_fails) return std::unexpected(AppError::database("Get session team info failed: disk I/O error"));
        auto it = sessions.find(id);
        if (it == sessions.end()) return std::optional<SessionTeamInfo>{};
        return it->second;
    }
    Result<std::optional<TeamRunRow>> get_team_run(std::string const& id) override {
        auto it = runs.find(id);
        if (it == runs.end()) return std::optional<TeamRunRow>{};
        return it->second;
    }
    // The filters are ignored, since the tests keep the claims and tasks of a single run.
    Result<std::vector<TeamClaimRow>> list_team_claims(std::string const&, bool) override { return claims; }
    Result<std::vector<TeamTaskRow>> list_team_tasks(std::string const&) override { return tasks; }
    Result<std::optional<TeamRunControlRow>> get_team_run_control(std::string const& id) override {
        auto it = controls.find(id);
        if (it == controls.end()) return std::optional<TeamRunControlRow>{};
        return it->second;
    }
    Result<std::optional<TeamWriteLeaseRow>> get_team_write_lease(std::string const& run, std::string const& s,
                                                                  std::int64_t g) override {
        auto it = leases.find({run, s, g});
        if (it == leases.end()) return std::optional<TeamWriteLeaseRow>{};
        return it->second;
    }
    Result<bool> validate_team_write_lease(std::string const& run, std::string const& s, std::int64_t g,
                                           std::int64_t base, std::int64_t) override {
        // Throws if the run has no control row, so the code under test must find out about a
        // missing control before it gets here.
        auto const& c = controls.at(run);
        auto key = std::make_tuple(run, s, g);
        // A new lease is recorded only while admission is open and the base is valid and still at
        // the generation the caller checked. Testing and inserting in one step is what catches a
        // base that changed in the meantime.
        if (!validate_refuses && !leases.contains(key) && c.admission_state == "open" && c.base_state == "valid" &&
            c.base_generation == base) {
            leases[key] = TeamWriteLeaseRow{base, "validated", std::nullopt};
            return true;
        }
        // Without an insertion the answer depends on an existing lease, which must be validated
        // and belong to the same base generation.
        auto it = leases.find(key);
        return it != leases.end() && it->second.state == "validated" && it->second.base_generation == base;
    }
    Result<void> invalidate_team_write_lease(std::string const& run, std::string const& s, std::int64_t g,
                                             std::int64_t base, std::string const& reason, std::int64_t) override {
        auto& c = controls.at(run);
        // The base is marked invalid only if it is still the generation that was judged, so a late
        // report cannot spoil a newer base. The lease is overwritten in either case.
        if (c.base_generation == base) c.base_state = "invalid";
        leases[{run, s, g}] = TeamWriteLeaseRow{base, "invalid", reason};
        return {};
    }
    Result<void> insert_team_event(std::string const& id, std::string const& run, std::int64_t, std::string const& kind,
                                   std::string const& actor, std::string const& payload) override {
        events.push_back({id, run, kind, actor, payload});
        return {};
    }
};

// Runs git with an identity given on the command line, so commits work on a machine without a git
// configuration. It returns void because ASSERT_TRUE needs that.
void git(fs::path const& dir, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_with_deadline(SpawnOptions{.argv = argv, .cwd = dir}, 10s);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : "spawn failed");
}

// A committed workspace with one strict run. Member order matters: the admission object is built
// from the state, store and git declared above it, and it sees later changes the tests make to the
// store.
struct TeamAdmissionTest : ::testing::Test {
    test::TempDir dir;
    // The canonical path has no symlinks in it. The temporary folder may itself be reached through
    // one, and write targets that pass through a symlink are refused.
    fs::path ws = fs::canonical(dir.path()) / "ws";
    AppState state{nullptr};
    MemoryStore store;
    RealGit real_git;
    TeamWriteAdmission admission{state, store, real_git, match_glob};
    std::string head;

    void SetUp() override {
        fs::create_directories(ws / "src");
        test::write_text(ws / "src/a.txt", "a\n");
        test::write_text(ws / "src/b.txt", "b\n");
        test::write_text(ws / "docs/readme.md", "r\n");
        git(ws, {"init", "-q"});
        git(ws, {"add", "-A"});
        git(ws, {"commit", "-q", "-m", "base"});
        head = *real_git.run_git(ws, {"rev-parse", "HEAD"});
        // Reading the head above already counted as a call, so the counter starts again for the
        // tests.
        real_git.calls = 0;

        store.sessions["w1"] = SessionTeamInfo{"run1", "worker"};
        store.sessions["w2"] = SessionTeamInfo{"run1", "worker"};
        store.runs["run1"] = TeamRunRow{"run1", ws.string(), "strict"};
        // Admission is open at base generation 3, planned on the commit just made with no dirty
        // paths.
        store.controls["run1"] = TeamRunControlRow{"run1", "open", 3, head, "[]", "valid"};
        // Worker w1 has a finished task of generation 1 and a running one of generation 2, so its
        // active assignment generation is 2. The leases in the tests below use that number.
        store.tasks = {TeamTaskRow{"t0", "done", "w1", 1}, TeamTaskRow{"t1", "in_progress", "w1", 2},
                       TeamTaskRow{"t2", "assigned", "w2", 1}};
        store.claims = {TeamClaimRow{"t1", "w1", "src/a.txt", 2}, TeamClaimRow{"t2", "w2", "src/b.txt", 1},
                        TeamClaimRow{"t2", "w2", "docs/**", 1}};
    }

    std::optional<std::string> bound(std::string const& s) {
        return state.team_worker_bindings.read([&](auto const& m) -> std::optional<std::string> {
            auto it = m.find(s);
            return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    }
};

// No answer means that the Team rules do not apply, which is different from a refusal.
TEST_F(TeamAdmissionTest, SessionsThatAreNoWorkersGetNoTeamAnswer) {
    EXPECT_EQ(admission.strict_team_file_approval("plain", {"src/a.txt"}), std::nullopt);
    store.sessions["lead"] = SessionTeamInfo{"run1", "lead"};
    EXPECT_EQ(admission.strict_team_file_approval("lead", {"src/a.txt"}), std::nullopt);
    // The session was never bound to a run, so a failed lookup does not turn it into a refused
    // worker. A bound session meets the same failure with a refusal in the next test.
    store.session_read_fails = true;
    EXPECT_EQ(admission.strict_team_file_approval("plain", {"src/a.txt"}), std::nullopt);
}

// A binding in memory says the session is a worker, so anything the stored record fails to confirm
// leads to a refusal under the bound run.
TEST_F(TeamAdmissionTest, ABindingThatTheDurableRecordDoesNotConfirmIsRefused) {
    state.bind_team_worker("x", "runA");
    EXPECT_EQ(admission.strict_team_file_approval("x", {"src/a.txt"}),
              (TeamFileApproval{"runA", "The Team worker's durable binding is missing or inconsistent", false}));

    store.sessions["x"] = SessionTeamInfo{"runB", "worker"};
    EXPECT_EQ(admission.strict_team_file_approval("x", {"src/a.txt"}),
              (TeamFileApproval{"runA", "The Team worker binding changed from run runA to runB", false}));
    // The refusal leaves the binding alone; the stored run does not replace it.
    EXPECT_EQ(bound("x"), "runA");

    store.session_read_fails = true;
    EXPECT_EQ(admission.strict_team_file_approval("x", {"src/a.txt"}),
              (TeamFileApproval{"runA",
                                "Team worker binding is unavailable: Database error: Get session team info failed: "
                                "disk I/O error",
                                false}));
}

TEST_F(TeamAdmissionTest, RunAndModeChecksComeBeforeThePathList) {
    // This worker is on record but not bound in memory, and its run does not exist.
    store.sessions["w9"] = SessionTeamInfo{"gone", "worker"};
    EXPECT_EQ(admission.strict_team_file_approval("w9", {"x"})->reason, "Team run metadata is missing");
    EXPECT_EQ(bound("w9"), "gone");  // the durable record restored the binding

    store.runs["run1"].mode = "chaos";
    // The path list is empty as well, yet the mode is what gets reported, which fixes the order of
    // the two checks.
    EXPECT_EQ(admission.strict_team_file_approval("w1", {})->reason,
              "Team run mode `chaos` is invalid; worker writes fail closed");
    store.runs["run1"].mode = "strict";
    EXPECT_EQ(admission.strict_team_file_approval("w1", {})->reason, "Codex did not identify a file path for this write");
}

TEST_F(TeamAdmissionTest, StrictModeAdmitsOnlyTheWorkersOwnClaims) {
    // The same file given relative to the workspace and as an absolute path. Both are reduced to
    // "src/a.txt" before the claims are compared.
    EXPECT_EQ(admission.strict_team_file_approval("w1", {"src/a.txt", (ws / "src/a.txt").string()}),
              (TeamFileApproval{"run1", "Every file is inside this worker's active Team claim", true}));
    EXPECT_EQ(admission.strict_team_file_approval("w1", {"src/a.txt", "docs/guide/new.md"}),
              (TeamFileApproval{"run1", "`docs/guide/new.md` belongs to Team member w2 (task t2)", false}));
    EXPECT_EQ(admission.strict_team_file_approval("w1", {"src/c.txt"})->reason, "`src/c.txt` is not claimed in STRICT mode");
    EXPECT_EQ(admission.strict_team_file_approval("w1", {"../outside.txt"})->reason,
              "write target `../outside.txt` resolves outside the Team workspace");

    // Advisory mode does not enforce claims: neither an unclaimed file nor one claimed by w2 is
    // refused. The workspace and the base lease still count.
    store.runs["run1"].mode = "advisory";
    EXPECT_EQ(admission.strict_team_file_approval("w1", {"src/c.txt", "docs/readme.md"}),
              (TeamFileApproval{"run1", "Every file is inside the Team workspace and the base lease is current", true}));
}

TEST_F(TeamAdmissionTest, BaseCheckRefusalsFailClosed) {
    TeamRunRow const run = store.runs["run1"];
    struct Case {
        std::string_view name;
        std::function<void(MemoryStore&)> setup;
        std::string_view reason;
    };
    // Each case spoils one thing in an otherwise good store. An invalid lease returns its stored
    // reason unchanged, while a lease validated for base 2 is refused because the run is at base
    // 3. The last case passes every earlier check and fails only when the lease is to be recorded.
    Case const cases[] = {
        {"no control", [](MemoryStore& s) { s.controls.clear(); }, "Team base control is missing"},
        {"closed", [](MemoryStore& s) { s.controls["run1"].admission_state = "closing"; },
         "Team admission is closing; implementation is fenced"},
        {"invalid base", [](MemoryStore& s) { s.controls["run1"].base_state = "invalid"; },
         "Team base generation 3 is invalid; replan before implementation"},
        {"no task", [](MemoryStore& s) { s.tasks[1].status = "done"; }, "Team worker has no active assignment generation"},
        {"invalid lease", [](MemoryStore& s) { s.leases[{"run1", "w1", 2}] = {3, "invalid", "STALE_BASE: earlier"}; },
         "STALE_BASE: earlier"},
        {"old lease", [](MemoryStore& s) { s.leases[{"run1", "w1", 2}] = {2, "validated", std::nullopt}; },
         "The Team write lease was invalidated"},
        {"no head", [](MemoryStore& s) { s.controls["run1"].base_head.reset(); },
         "Team base HEAD is missing; replan before implementation"},
        {"bad record", [](MemoryStore& s) { s.controls["run1"].base_dirty_paths_json = "{\"a\":1}"; },
         "Team dirty-base record is malformed: invalid type: map, expected a sequence"},
        {"store refuses", [](MemoryStore& s) { s.validate_refuses = true; },
         "Team base changed while the first-write lease was being validated"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy keeps one case's damage away from the next. The admission object has to be
        // built on the copy, not on the fixture's store.
        MemoryStore fresh = store;
        c.setup(fresh);
        TeamWriteAdmission a(state, fresh, real_git, match_glob);
        auto r = a.validate_team_first_write_base(run, "w1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.reason);
    }
}

// The first write inspects the repository and records a lease with an event. Later writes of the
// same assignment rely on that lease.
TEST_F(TeamAdmissionTest, ACurrentLeaseAdmitsWithoutGitAndAFirstWriteRecordsOne) {
    TeamRunRow const run = store.runs["run1"];
    ASSERT_TRUE(admission.validate_team_first_write_base(run, "w1"));
    EXPECT_EQ(store.leases.at({"run1", "w1", 2}).state, "validated");
    ASSERT_EQ(store.events.size(), 1u);
    EXPECT_EQ(store.events[0].kind, "first_write_base_validated");
    EXPECT_EQ(store.events[0].actor, "w1");
    EXPECT_EQ(store.events[0].payload, R"({"assignmentGeneration":2,"baseGeneration":3})");
    EXPECT_TRUE(store.events[0].id.starts_with("te_"));
    // The prefix "te_" takes 3 characters, which leaves 32 for the rest of the id.
    EXPECT_EQ(store.events[0].id.size(), 35u);

    real_git.calls = 0;
    test::write_text(ws / "src/c.txt", "new\n");  // would be stale, but the lease is current
    ASSERT_TRUE(admission.validate_team_first_write_base(run, "w1"));
    EXPECT_EQ(real_git.calls, 0);
}

// A dirty path is tolerated if it was recorded at planning or lies in another worker's claim.
// Anywhere else, the worker's own claim included, it makes the base stale, because this worker has
// not written yet.
TEST_F(TeamAdmissionTest, DirtyPathsDecideWhetherTheBaseIsStale) {
    TeamRunRow const run = store.runs["run1"];
    struct Case {
        std::string_view name;
        std::function<void()> change;
        std::string recorded_dirty;
        std::optional<std::string> stale;
    };
    // The second case records its path with a backslash, escaped for JSON, and it still has to
    // match git's "src/a.txt". In the rename case the old name is recorded as dirty, so only the
    // new name can make the base stale.
    std::vector<Case> cases = {
        {"clean", [] {}, "[]", std::nullopt},
        {"dirty before planning", [&] { test::write_text(ws / "src/a.txt", "edited\n"); }, R"(["src\\a.txt"])", std::nullopt},
        {"inside another worker's claim", [&] { test::write_text(ws / "docs/readme.md", "x\n"); }, "[]", std::nullopt},
        {"inside own claim", [&] { test::write_text(ws / "src/a.txt", "mine\n"); }, "[]",
         "STALE_BASE: `src/a.txt` changed after planning and before this worker's first write"},
        {"outside every claim", [&] { test::write_text(ws / "notes.txt", "x\n"); }, "[]",
         "STALE_BASE: `notes.txt` changed after planning and before this worker's first write"},
        {"rename stands for both names",
         [&] { git(ws, {"mv", "src/b.txt", "src/moved.txt"}); }, R"(["src/b.txt"])",
         "STALE_BASE: `src/moved.txt` changed after planning and before this worker's first write"},
        {"head moved",
         [&] {
             test::write_text(ws / "src/a.txt", "committed\n");
             git(ws, {"commit", "-qam", "next"});
         },
         "[]", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes back to the first commit, which also undoes the commit and the staged rename made
        // by cases. Then untracked files and folders are removed, as the reset leaves those in
        // place.
        git(ws, {"reset", "-q", "--hard", head});
        git(ws, {"clean", "-qfd"});
        c.change();
        MemoryStore fresh = store;
        fresh.controls["run1"].base_dirty_paths_json = c.recorded_dirty;
        TeamWriteAdmission a(state, fresh, real_git, match_glob);
        auto r = a.validate_team_first_write_base(run, "w1");
        std::optional<std::string> want = c.stale;
        // The new commit's hash exists only after the change has run, so the table cannot hold
        // this message and it is built here.
        if (c.name == "head moved") {
            want = fmt::format("STALE_BASE: HEAD moved from {} to {} after planning", head,
                               *real_git.run_git(ws, {"rev-parse", "HEAD"}));
        }
        if (!want) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_EQ(fresh.events.back().kind, "first_write_base_validated");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *want);
        // A stale base is recorded in three places: the run's base, the worker's lease and an
        // event. The first stops the other workers of the run too.
        EXPECT_EQ(fresh.controls["run1"].base_state, "invalid");
        auto const& lease = fresh.leases.at({"run1", "w1", 2});
        EXPECT_EQ(lease.state, "invalid");
        EXPECT_EQ(lease.reason, *want);
        EXPECT_EQ(fresh.events.back().kind, "stale_base_detected");
        EXPECT_EQ(fresh.events.back().payload,
                  dump_json(Json{{"assignmentGeneration", 2}, {"baseGeneration", 3}, {"reason", *want}}));
        // The invalid lease refuses every later write of the assignment.
        auto again = a.validate_team_first_write_base(run, "w1");
        // The message is about the base and not the stale reason kept in the lease, so the base
        // state is checked before the lease.
        EXPECT_EQ(again.error(), "Team base generation 3 is invalid; replan before implementation");
    }
}

// Targets are turned into paths relative to the workspace. Anything that leaves it, or reaches a
// file through a link, is an error with its own message.
TEST_F(TeamAdmissionTest, WriteTargetsAreConfinedToTheWorkspace) {
    test::write_text(ws / "outside-target.txt", "x\n");
    // This link points to a file inside the workspace and is refused all the same, so the rule
    // concerns the link itself and not where it leads.
    fs::create_symlink(ws / "src/a.txt", ws / "src/link.txt");
    fs::create_symlink(dir.path(), ws / "escape");
    // A hard link looks like an ordinary file, and only its link count shows that writing to it
    // would change src/b.txt as well.
    ASSERT_EQ(::link((ws / "src/b.txt").c_str(), (ws / "src/hard.txt").c_str()), 0);
    std::string const root = ws.string();
    struct Case {
        std::string target;
        std::expected<std::string, std::string> want;
    };
    using U = std::unexpected<std::string>;
    // Dots and doubled slashes are resolved first, so "src/../docs/x.md" is accepted as
    // "docs/x.md". Folders that do not exist yet are allowed, but a path below a regular file is
    // not. For "escape/new.txt" the message names the link where the walk stopped, not the full
    // target.
    Case const cases[] = {
        {"src/a.txt", "src/a.txt"},
        {"./src//a.txt", "src/a.txt"},
        {root + "/src/new/dir/file.txt", "src/new/dir/file.txt"},
        {"src/../docs/x.md", "docs/x.md"},
        {".", U("the Team workspace root cannot be a STRICT write target")},
        {root, U("the Team workspace root cannot be a STRICT write target")},
        {"", U("write target is empty")},
        {"../x", U("write target `../x` resolves outside the Team workspace")},
        {"/..", U("`/..` escapes its filesystem root")},
        {"src/a.txt/new.txt", U(fmt::format("`{}/src/a.txt/new.txt` descends through a non-directory path", root))},
        {"src/link.txt", U(fmt::format("`{}/src/link.txt` traverses a symlink or reparse point", root))},
        {"escape/new.txt", U(fmt::format("`{}/escape` traverses a symlink or reparse point", root))},
        {"src/hard.txt", U(fmt::format("`{}/src/hard.txt` has multiple hard-link identities", root))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(strict_team_workspace_relative_path(ws, c.target), c.want);
    }
    // Only the start of the message is compared, since the rest describes the system's error.
    // Calling rfind with position 0 finds the text only at the very beginning.
    EXPECT_EQ(strict_team_workspace_relative_path(ws / "missing", "a").error().rfind("Team workspace is unavailable: ", 0), 0u);
    EXPECT_EQ(strict_team_workspace_relative_path(ws / "src/a.txt", "a"), U("Team workspace is not a directory"));
}

}  // namespace
}  // namespace ravel
