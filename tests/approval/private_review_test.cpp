#include "approval/private_review.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::approval {
namespace {

namespace fs = std::filesystem;

std::string const kSource(40, 'a');
std::string const kTarget(40, 'b');
std::string const kBase(40, 'c');
PrivateReviewGitScope const kScope{kSource, kTarget, kBase};
std::string const kGit = "git --no-pager --no-replace-objects --literal-pathspecs ";

// A frozen snapshot: two files, a folder, a link to a file inside, Git
// metadata, a file beside the snapshot and a link to the snapshot itself.
struct Snapshot {
    test::TempDir dir;
    std::string root = (dir / "snap").string();
    Snapshot() {
        test::write_text(dir / "snap/README.md", "hello");
        test::write_text(dir / "snap/src/a.txt", "a");
        test::write_text(dir / "snap/.git/config", "[core]");
        test::write_text(dir / "outside.txt", "secret");
        fs::create_symlink("README.md", dir / "snap/link");
        fs::create_directory_symlink(dir / "snap", dir / "alias");
    }
};

struct ReviewCase {
    std::string tool;
    Json input;
    std::optional<std::string> cwd;  // "ROOT" stands for the snapshot root
    std::optional<std::string> refusal;  // "ROOT" replaced as well
};

std::string with_root(std::string text, std::string const& root) {
    for (std::size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root);
    return text;
}

Json with_root(Json value, std::string const& root) {
    return parse_json(with_root(dump_json(value), root)).value();
}

TEST(PrivateReview, ReadsOnlyRegularFilesInsideTheSnapshot) {
    Snapshot snap;
    std::string const read_refusal = "Private review can read only a regular file inside its frozen snapshot: ";
    ReviewCase const cases[] = {
        {"Read", {{"file_path", "README.md"}}, {}, {}},
        {"Read", {{"file_path", "ROOT/src/a.txt"}}, {}, {}},
        {"Read", {{"file_path", "file://ROOT/README.md"}}, {}, {}},
        {"Read", {{"paths", {"README.md", "src/a.txt"}}}, {}, {}},
        {"Read", {{"kind", "read"}, {"locations", {{{"path", "README.md"}}}}}, {}, {}},
        {"Read", {{"file_path", "link"}}, {}, read_refusal + "link"},
        {"Read", {{"file_path", "src"}}, {}, read_refusal + "src"},
        {"Read", {{"file_path", ".GIT/config"}}, {}, read_refusal + ".GIT/config"},
        {"Read", {{"file_path", "src/../README.md"}}, {}, read_refusal + "src/../README.md"},
        {"Read", {{"file_path", "ROOT/../outside.txt"}}, {}, read_refusal + "ROOT/../outside.txt"},
        {"Read", {{"paths", {"README.md", "missing"}}}, {}, read_refusal + "missing"},
        {"Read", {{"file_path", "file://elsewhere/README.md"}}, {},
         "Private review location is not a local file: file://elsewhere/README.md"},
        {"Read", {{"file_path", "file://[bad/x"}}, {}, "Private review location is not a valid file URL: file://[bad/x"},
        {"Read", {{"offset", 3}}, {}, "Private review Read requires an explicit confined path"},
        {"Read", {{"file_path", "  "}}, {}, "Private review Read requires an explicit confined path"},
        {"Read", {{"file_path", 5}}, {}, "Private review path field `file_path` has an invalid shape"},
        {"Read", {{"kind", "execute"}, {"file_path", "README.md"}}, {},
         "ACP tool kind does not match a private review capability"},
        {"Grep", {{"pattern", "x"}}, {}, "Tool `Grep` is outside the private review read-only capability"},
    };
    for (auto const& c : cases) {
        Json input = with_root(c.input, snap.root);
        auto got = evaluate_private_review_tool_with_cwd(c.tool, &input, snap.root, kScope, std::nullopt);
        std::optional<std::string> want = c.refusal ? std::optional(with_root(*c.refusal, snap.root)) : std::nullopt;
        EXPECT_EQ(got, want) << dump_json(input);
    }
}

TEST(PrivateReview, AllowsOnlyScopedGitInspectionFromTheSnapshotRoot) {
    Snapshot snap;
    std::string const show_head = kGit + "show --no-ext-diff --no-textconv HEAD:README.md";
    std::string const outside = "Git revision `{}` is outside the review scope";
    auto revision_refusal = [](std::string const& word) {
        return "Git revision `" + word + "` is outside the review scope";
    };
    ReviewCase const cases[] = {
        {"Bash", {{"command", show_head}}, "ROOT", {}},
        {"Bash", {{"command", show_head}}, (snap.dir / "alias").string(), {}},
        {"Bash", {{"command", kGit + "diff --no-ext-diff --no-textconv " + kBase + " HEAD -- src README.md"}}, "ROOT", {}},
        {"Bash", {{"command", kGit + "diff --no-ext-diff --no-textconv " + kTarget + " " + kSource}}, "ROOT", {}},
        {"Bash", {{"command", kGit + "ls-tree -r " + kTarget}}, "ROOT", {}},
        {"Bash", {{"command", kGit + "ls-tree HEAD -- 'a b' c#d=e"}}, "ROOT", {}},
        {"Bash", {{"command", kGit + "show --no-ext-diff --no-textconv " + kTarget}}, "ROOT", {}},
        {"Bash", {{"kind", "execute"}, {"rawInput", {{"command", {"git", "--no-pager", "--no-replace-objects",
                                                                  "--literal-pathspecs", "ls-tree", "HEAD"}}}}},
         "ROOT", {}},
        {"Bash", {{"command", show_head}}, "ROOT/src", "Private review Git cwd must equal its frozen snapshot root: ROOT/src"},
        {"Bash", {{"command", show_head}, {"cwd", "src"}}, {}, "Private review Git cwd must equal its frozen snapshot root: src"},
        {"Bash", {{"command", show_head}, {"path", "../outside.txt"}}, "ROOT",
         "Private review Git metadata escapes its frozen snapshot: ../outside.txt"},
        {"Bash", {{"description", "x"}}, "ROOT", "Private review Git command is missing"},
        {"Bash", {{"kind", "execute"}, {"rawInput", {{"command", {"git", "ls tree"}}}}}, "ROOT",
         "Private review Git command is missing"},
        {"Bash", {{"command", kGit + "diff --no-ext-diff --no-textconv " + kSource + " " + kTarget}}, "ROOT",
         "Private review git diff is limited to target-to-source or merge-base-to-source"},
        {"Bash", {{"command", kGit + "diff --no-ext-diff --no-textconv " + kBase + " HEAD " + kTarget}}, "ROOT",
         "Private review git diff path filters require `--`"},
        {"Bash", {{"command", kGit + "diff " + kBase + " HEAD"}}, "ROOT",
         "Private review git diff requires --no-ext-diff --no-textconv"},
        {"Bash", {{"command", kGit + "diff --no-ext-diff --no-textconv HEAD"}}, "ROOT",
         "Private review git diff requires two revisions"},
        {"Bash", {{"command", kGit + "show --no-ext-diff --no-textconv"}}, "ROOT",
         "Private review git show requires one object selector"},
        {"Bash", {{"command", kGit + "show --no-ext-diff --no-textconv HEAD:.git/config"}}, "ROOT",
         "Git object path `.git/config` escapes the frozen snapshot"},
        {"Bash", {{"command", kGit + "ls-tree"}}, "ROOT", "Private review git ls-tree requires one revision"},
        {"Bash", {{"command", kGit + "ls-tree HEAD src"}}, "ROOT", "Private review git ls-tree path filters require `--`"},
        {"Bash", {{"command", kGit + "log"}}, "ROOT", "Git subcommand `log` is not available to private review"},
        {"Bash", {{"command", kGit}}, "ROOT", "Private review Git command is missing a subcommand"},
        {"Bash", {{"command", "git --no-replace-objects --no-pager --literal-pathspecs ls-tree HEAD"}}, "ROOT",
         "Private review Git commands require --no-pager --no-replace-objects --literal-pathspecs"},
        {"Bash", {{"command", "ls -la"}}, "ROOT", "Private review shell access is limited to Git inspection"},
        {"Bash", {{"command", kGit + "ls-tree main"}}, "ROOT", revision_refusal("main")},
        {"Bash", {{"command", kGit + "ls-tree abcdef1"}}, "ROOT", revision_refusal("abcdef1")},
        {"Bash", {{"command", kGit + "ls-tree " + std::string(40, 'A')}}, "ROOT", revision_refusal(std::string(40, 'A'))},
        {"Bash", {{"command", kGit + "ls-tree HEAD -- /etc"}}, "ROOT", "Git path `/etc` escapes the frozen snapshot"},
        {"Bash", {{"command", kGit + "ls-tree HEAD -- '~x'"}}, "ROOT", "Git path `~x` escapes the frozen snapshot"},
        {"Bash", {{"command", kGit + "ls-tree HEAD -- C:x"}}, "ROOT", "Git path `C:x` escapes the frozen snapshot"},
        {"Bash", {{"command", kGit + "ls-tree HEAD -- a..b"}}, "ROOT", "Git path `a..b` escapes the frozen snapshot"},
        {"Bash", {{"command", kGit + "ls-tree HEAD | cat"}}, "ROOT",
         "Private review Git commands cannot use shell expansion or operators"},
        {"Bash", {{"command", kGit + "ls-tree $(id)"}}, "ROOT",
         "Private review Git commands cannot use shell expansion or operators"},
        {"Bash", {{"command", kGit + "ls-tree HEAD; rm -rf x"}}, "ROOT",
         "Private review Git commands cannot use shell expansion or operators"},
        {"Bash", {{"command", kGit + "ls-tree HEAD && id"}}, "ROOT",
         "Private review Git commands cannot use shell expansion or operators"},
        {"Bash", {{"command", kGit + "ls-tree HEAD > out"}}, "ROOT",
         "Private review Git commands cannot use shell expansion or operators"},
        {"Bash", {{"command", kGit + "ls-tree 'HEAD$x'"}}, "ROOT", "Private review Git commands cannot use shell expansion"},
        {"Bash", {{"command", kGit + "ls-tree 'HEAD"}}, "ROOT", "Private review Git command has incomplete quoting"},
        {"Bash", {{"command", kGit + "ls-tree HEAD\\"}}, "ROOT", "Private review Git command has incomplete quoting"},
        {"Bash", {{"command", kGit + "ls-tree HEAD\nid"}}, "ROOT",
         "Private review Git commands cannot contain control characters"},
    };
    (void)outside;
    for (auto const& c : cases) {
        Json input = with_root(c.input, snap.root);
        std::optional<std::string> cwd = c.cwd ? std::optional(with_root(*c.cwd, snap.root)) : std::nullopt;
        auto got = evaluate_private_review_tool_with_cwd(c.tool, &input, snap.root, kScope, cwd);
        std::optional<std::string> want = c.refusal ? std::optional(with_root(*c.refusal, snap.root)) : std::nullopt;
        EXPECT_EQ(got, want) << dump_json(input);
    }
}

TEST(PrivateReview, RefusesEverythingWhenTheSnapshotIsGone) {
    test::TempDir dir;
    std::string const root = (dir / "gone").string();
    Json input = {{"file_path", "README.md"}};
    for (char const* tool : {"Read", "Bash"}) {
        auto got = evaluate_private_review_tool_with_cwd(tool, &input, root, kScope, std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "Private review snapshot is unavailable: No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace ravel::approval
