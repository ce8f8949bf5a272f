/*
 * Checks the function that decides whether a tool call's paths lie inside the workspace frozen for
 * a managed session. The fixture builds a real directory tree with links in it, because the
 * answers depend on how paths resolve on disk, and offers two runtimes: a reader of the shared
 * project and a writer confined to a worktree. Each test runs a table of inputs through one of
 * them and compares the answer as text, then breaks the runtime itself to show that this gives an
 * error and not a denial.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "json/json.h"
#include "orchestration/sessions/frozen_runtime.h"
#include "orchestration/sessions/tool_permission.h"
#include "support/temp_dir.h"

namespace ravel::orchestration_sessions {
namespace {

namespace fs = std::filesystem;

// A project reached through a linked parent directory (as a temporary
// directory below a linked system directory is), with a link inside it that
// points back inside, and a worktree of its own.
class PathConfinement : public ::testing::Test {
protected:
    ravel::test::TempDir dir;
    std::string stored_project;  ///< through the linked parent
    std::string real_project;
    std::string stored_worktree;

    void SetUp() override {
        // The parents must exist before the links and files below are made. The worktree's "src"
        // has no new.rs, so the write test covers a target that is yet to be created.
        fs::create_directories(dir / "real/project/src");
        fs::create_directories(dir / "real/wt/src");
        fs::create_directories(dir / "real/wt/docs");
        std::ofstream(dir / "real/project/src/main.rs") << "fn main() {}";
        std::ofstream(dir / "real/project/README.md") << "hi";
        fs::create_directory_symlink(dir / "real", dir / "link");
        // Points back inside the project, so a refusal of a path through it is due to the link
        // itself and not to where it leads.
        fs::create_directory_symlink(dir / "real/project/src", dir / "real/project/inner");
        stored_project = (dir / "link/project").string();
        // Canonical form, with links resolved in the temporary directory's own path too. It names
        // the same place as stored_project with different text, and reads must be allowed through
        // either.
        real_project = fs::canonical(dir / "real/project").string();
        stored_worktree = (dir / "link/wt").string();
    }
    FrozenManagedRuntime reader() const {
        FrozenManagedRuntime r;
        r.project_root = stored_project;
        r.isolation = "shared";
        r.workspace_access = "read_only";
        return r;
    }
    // The scope lists one file that does not exist yet and one directory that does, the two kinds
    // of entry the write test distinguishes.
    FrozenManagedRuntime writer() const {
        FrozenManagedRuntime r;
        r.project_root = stored_project;
        r.worktree = stored_worktree;
        r.isolation = "worktree";
        r.workspace_access = "write";
        r.write_scope = std::vector<std::string>{"src/new.rs", "docs"};
        return r;
    }
    // Keeps three outcomes apart: allowed, denied, and an error meaning that the question could
    // not be decided for this runtime.
    static std::string answer(std::expected<bool, std::string> const& r) {
        return r ? (*r ? "allow" : "deny") : "error: " + r.error();
    }
};

TEST_F(PathConfinement, ReadsStayInsideTheFrozenWorkspace) {
    struct Case {
        std::string tool;
        // Without a value the tool call carried no input at all, which is a different case from an
        // empty object.
        std::optional<Json> input;
        std::string expected;
    };
    std::string const link_path = stored_project + "/README.md";
    std::vector<Case> const cases = {
        {"Glob", Json{{"pattern", "**/*.rs"}}, "allow"},
        {"Glob", Json{{"pattern", "/etc/*"}}, "deny"},
        {"Glob", Json{{"pattern", "~/x"}}, "deny"},
        {"Glob", Json{{"pattern", "C:\\x"}}, "deny"},
        {"Glob", Json{{"pattern", "src/../x"}}, "deny"},
        {"Glob", Json{{"pattern", "a..b/*"}}, "deny"},
        {"Glob", Json{{"pattern", "src/{a,/etc}"}}, "deny"},
        {"Glob", Json{{"pattern", 5}}, "deny"},
        {"Glob", Json{{"pattern", "  "}}, "deny"},
        {"Glob", Json::object(), "deny"},
        {"Glob", Json{{"pattern", "src/*"}, {"rawInput", {{"pattern", 5}}}}, "deny"},
        {"Grep", Json::object(), "allow"},
        {"LS", std::nullopt, "allow"},
        {"Read", Json::object(), "deny"},
        {"Read", Json{{"file_path", "src/main.rs"}}, "allow"},
        {"Read", Json{{"file_path", link_path}}, "allow"},
        {"Read", Json{{"file_path", real_project + "/README.md"}}, "allow"},
        {"Read", Json{{"file_path", "src/../README.md"}}, "deny"},
        {"Read", Json{{"file_path", real_project + "/inner/main.rs"}}, "deny"},
        {"Read", Json{{"file_path", "/etc/hostname"}}, "deny"},
        {"Read", Json{{"file_path", real_project + "x/README.md"}}, "deny"},
        // An ACP request is refused when any of its locations is outside.
        {"Read", Json{{"rawInput", {{"path", "src/main.rs"}}}, {"locations", Json::array({{{"path", "/etc/hosts"}}})}},
         "deny"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(answer(managed_tool_paths_are_scoped(reader(), c.tool, c.input)), c.expected)
            << c.tool << " " << (c.input ? c.input->dump() : "none");

    FrozenManagedRuntime gone = reader();
    // Nothing exists under this name, so the root cannot be resolved. Only the start of the
    // message is compared, as the rest depends on the system.
    gone.project_root = (dir / "gone").string();
    EXPECT_TRUE(answer(managed_tool_paths_are_scoped(gone, "Read", Json{{"file_path", "a"}}))
                    .starts_with("error: cannot canonicalize frozen project root: "));
}

TEST_F(PathConfinement, WritesReachOnlyTheListedPathsOfTheCheckout) {
    struct Case {
        std::string input_path;
        std::string expected;
    };
    // Relative paths are taken from the worktree, so "src/new.rs" and the two absolute spellings
    // of it below name one listed file. The same relative name under the project is denied,
    // because a writer's root is its checkout.
    std::vector<Case> const cases = {
        {"src/new.rs", "allow"},  // not there yet: resolved through its parent
        {stored_worktree + "/src/new.rs", "allow"},
        {fs::canonical(dir / "real/wt").string() + "/src/new.rs", "allow"},
        {"docs", "allow"},
        {"src/other.rs", "deny"},
        {"docs/inside.md", "deny"},  // a listed directory is not a prefix grant
        {stored_project + "/src/new.rs", "deny"},  // the project is not the checkout
    };
    for (auto const& c : cases)
        EXPECT_EQ(answer(managed_tool_paths_are_scoped(writer(), "Write", Json{{"file_path", c.input_path}})),
                  c.expected)
            << c.input_path;

    FrozenManagedRuntime unchecked = writer();
    // A writer without a checkout must not fall back to the project root; it gets an error even
    // for a path its scope lists.
    unchecked.worktree.reset();
    EXPECT_EQ(answer(managed_tool_paths_are_scoped(unchecked, "Edit", Json{{"file_path", "src/new.rs"}})),
              "error: managed worktree writer has no execution checkout");
    // A scope entry below a link is an error of the runtime, not a denial.
    fs::create_directory_symlink(dir / "real/wt/src", dir / "real/wt/linked");
    FrozenManagedRuntime linked = writer();
    // The scope and the request name the same path, so the answer cannot come from a mismatch
    // between them; it comes from the link on the way.
    linked.write_scope = std::vector<std::string>{"linked/a.rs"};
    EXPECT_TRUE(answer(managed_tool_paths_are_scoped(linked, "Write", Json{{"file_path", "linked/a.rs"}}))
                    .starts_with("error: managed tool path contains a symlink or reparse component at "));
}

}  // namespace
}  // namespace ravel::orchestration_sessions
