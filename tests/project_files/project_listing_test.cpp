/*
 * Checks how a project's contents are listed: one folder at a time, either live from disk or from
 * a recorded Git tree, as a flat index of file paths, and as a nested tree of limited depth. Most
 * checks compare whole lists of names, so order and omissions are covered together. The rules for
 * relative paths have their own table of cases and show again in the folder listing. Two fixtures
 * build the folder and the repository afresh for each test, and Git has to be installed for the
 * tests that use a repository.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "json/read.h"
#include "project_files/project_listing.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::project_files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

std::vector<std::string> names_of(std::vector<ProjectDirectoryEntry> const& entries) {
    std::vector<std::string> names;
    for (auto const& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
    return names;
}

// An empty path means the project root itself. Doubled slashes, inner "." parts and backslashes
// are tidied, but a leading "." is refused, and so is "..", even in src/../x, which would end up
// inside the project.
TEST(ProjectRelativePath, NormalisesOrRefuses) {
    struct Case {
        std::string_view input;
        std::string want;  // normalized text, or the refusal
        bool ok;
    };
    Case const cases[] = {
        {"", "", true},
        {"src//lib/", "src/lib", true},
        {"a/./b", "a/b", true},
        {"a\\b", "a/b", true},
        {"./src", "Project-relative path must be normalized", false},
        {".", "Project-relative path must be normalized", false},
        {"src/../x", "Project-relative path escapes the project root", false},
        {"..", "Project-relative path escapes the project root", false},
        {"/etc", "Project-relative path must not be absolute", false},
        {"\\etc", "Project-relative path must not be absolute", false},
        {std::string_view("a\0b", 3), "Invalid project-relative path", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto got = parse_project_relative_path(c.input);
        ASSERT_EQ(got.has_value(), c.ok);
        EXPECT_EQ(c.ok ? got->text : got.error(), c.want);
    }
}

TEST(ProjectListing, ExtensionRule) {
    EXPECT_EQ(name_extension("archive.tar.gz"), "gz");
    EXPECT_EQ(name_extension(".gitignore"), std::nullopt);
    EXPECT_EQ(name_extension("Makefile"), std::nullopt);
    EXPECT_EQ(name_extension("notes."), "");
}

TEST(ProjectListing, NamesCompareByTheirFullLowerCase) {
    // In full lower case "ΛΟΓΟΣ" ends in a final sigma, as "λογος" does, so
    // the two tie and their bytes decide; "İa" becomes "i", a combining dot
    // and "a", which sorts after "ib".
    TempDir dir;
    for (auto const* f : {"λογος", "ΛΟΓΟΣ", "İa", "ib"}) write_text(dir / f, "x");
    auto entries = read_project_directory_inner(dir.path().string(), "", std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    // The capital Λ is CE 9B in UTF-8 and the small λ is CE BB, so the capital form comes first in
    // the tie.
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"ib", "İa", "ΛΟΓΟΣ", "λογος"}));
}

// dir is declared before root because members are initialised in that order and root is built from
// dir. Readme and readme need a file system that keeps names differing only in case apart.
struct LiveListing : ::testing::Test {
    TempDir dir;
    fs::path root = dir / "project";
    void SetUp() override {
        for (auto const* f : {"Readme", "readme", "b.txt", "archive.tar.gz", ".gitignore", "src/lib/x.ts", "zdir/.keep",
                              "node_modules/a.js", ".DS_Store", "outside/secret.txt"})
            write_text(root / f, "x");
        fs::create_directories(root / "Adir");
        fs::create_symlink(root / "zdir", root / "link-dir");
        fs::create_symlink(dir / "outside", root / "src" / "escape");
    }
};

TEST_F(LiveListing, FoldersFirstCaseFoldedThenExactBytesAndNothingHidden) {
    auto entries = read_project_directory_inner(root.string(), "", std::nullopt);
    ASSERT_TRUE(entries) << entries.error();
    // node_modules, .DS_Store and link-dir are left out, while .gitignore stays. Readme and readme
    // tie in lower case, and then R (0x52) sorts before r (0x72).
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"Adir/", "outside/", "src/", "zdir/", ".gitignore",
                                                             "archive.tar.gz", "b.txt", "Readme", "readme"}));
    EXPECT_EQ(entries->back().relative_path, "readme");
    // Index 4 is the first file after the four folders. With no extension the key is left out of
    // the JSON, not written as null.
    EXPECT_EQ(json::write((*entries)[4]), Json::parse(R"({"name":".gitignore","relativePath":".gitignore","isDir":false})"));
    EXPECT_EQ((*entries)[5].extension, "gz");

    auto nested = read_project_directory_inner(root.string(), "src//lib/", std::nullopt);
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_EQ(nested->size(), 1u);
    EXPECT_EQ((*nested)[0].relative_path, "src/lib/x.ts");
}

// A link is refused even when it is the last part of the path and leads to a folder inside the
// project, as link-dir does.
TEST_F(LiveListing, RefusesLinksFilesAndMissingFolders) {
    struct Case {
        std::string relative;
        std::string error_start;
    };
    Case const cases[] = {
        {"link-dir", "Project-relative path traverses a symbolic link"},
        {"src/escape", "Project-relative path traverses a symbolic link"},
        {"b.txt", "Project-relative path is not a directory: b.txt"},
        {"missing", "Cannot read project directory: No such file or directory (os error 2)"},
        {"./src", "Project-relative path must be normalized"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.relative);
        auto got = read_project_directory_inner(root.string(), c.relative, std::nullopt);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error_start);
    }
    EXPECT_EQ(read_project_directory_inner((root / "b.txt").string(), "", std::nullopt).error(),
              "Project root is not a directory: " + (root / "b.txt").string());
    EXPECT_EQ(read_project_directory_inner((root / "nope").string(), "", std::nullopt).error(),
              "Project root does not exist: " + (root / "nope").string());
    EXPECT_EQ(read_project_directory_inner(std::string("a\0b", 3), "", std::nullopt).error(), "Invalid project root");
}

// A repository whose project is a subfolder, with a submodule, a link and a
// folder of the skipped names recorded in its tree.
struct BaseTreeListing : ::testing::Test {
    TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    fs::path project;
    std::string tree;

    // The order matters: the submodule's source needs a commit before it can be added, and the
    // tree id is read after the commit that records it all.
    void SetUp() override {
        test::GitRepo sub(dir / "sub");
        sub.write("s.txt", "s");
        sub.commit_all("sub");
        repo = std::make_unique<test::GitRepo>(dir / "repo");
        project = repo->path() / "app";
        repo->write("app/src/main.rs", "fn main() {}");
        repo->write("app/README.md", "r");
        repo->write("app/node_modules/x.js", "x");
        repo->write("top.txt", "t");
        fs::create_symlink("src", project / "src-link");
        // Git by default refuses to clone a submodule from a local path; -c lifts that for this
        // one command.
        repo->git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", (dir / "sub").string(), "app/vendor"});
        repo->commit_all("base");
        // This is the tree of the whole repository, not of app, so the listing has to find the
        // project's own folder in it.
        tree = repo->git({"rev-parse", "HEAD^{tree}"});
    }
};

TEST_F(BaseTreeListing, ListsTheProjectFolderOfTheTree) {
    // Blanks around the id and capital hex digits are accepted. toupper needs the cast to unsigned
    // char, as negative values are undefined for it.
    std::string sha = "  " + tree + "\n";
    for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto entries = read_project_directory_inner(project.string(), "", sha);
    ASSERT_TRUE(entries) << entries.error();
    // The submodule is a non-folder entry; the link and node_modules are not shown.
    EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"src/", "README.md", "vendor"}));
    auto nested = read_project_directory_inner(project.string(), "src", tree);
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_EQ(nested->size(), 1u);
    EXPECT_EQ((*nested)[0].relative_path, "src/main.rs");
    // Live, the submodule is a folder.
    auto live = read_project_directory_inner(project.string(), "", std::nullopt);
    ASSERT_TRUE(live);
    EXPECT_TRUE(std::ranges::any_of(*live, [](auto const& e) { return e.name == "vendor" && e.is_dir; }));
}

TEST_F(BaseTreeListing, RefusesIdsThatNameNoFolder) {
    auto commit = repo->git({"rev-parse", "HEAD"});
    // One digit too few, nothing at all, and the right length with a "g" that is no hex digit:
    // these are refused for their form.
    EXPECT_EQ(read_project_directory_inner(project.string(), "", tree.substr(1)).error(), "Invalid base tree SHA");
    EXPECT_EQ(read_project_directory_inner(project.string(), "", "").error(), "Invalid base tree SHA");
    EXPECT_EQ(read_project_directory_inner(project.string(), "", "g" + tree.substr(1)).error(), "Invalid base tree SHA");
    // A well-formed id of a real object: Git would readily go from a commit to its tree, but the
    // call insists on a tree id.
    EXPECT_EQ(read_project_directory_inner(project.string(), "", commit).error(),
              "Base tree SHA does not identify a Git tree");
    EXPECT_EQ(read_project_directory_inner(project.string(), "README.md", tree).error(),
              "Project-relative path is not a directory: README.md");
    auto missing = read_project_directory_inner(project.string(), "nope", tree);
    ASSERT_FALSE(missing);
    // Just the start and the status part are compared, since Git's own wording after "fatal:" can
    // differ between versions.
    EXPECT_TRUE(missing.error().starts_with("Git metadata command failed: git rev-parse --verify ")) << missing.error();
    EXPECT_NE(missing.error().find(": git exited with status 128: fatal:"), std::string::npos) << missing.error();
}

TEST(ProjectFileIndex, GitDecidesWhatIsIgnored) {
    TempDir dir;
    test::GitRepo repo(dir / "repo");
    repo.write(".gitignore", "ignored.log\nnode_modules/\n");
    repo.write("a.txt", "a");
    repo.write("ignored.log", "i");
    repo.write("node_modules/kept.js", "k");
    // -f adds the file against the ignore rule. Once tracked it is listed, so node_modules is not
    // skipped by name here, as it is in the folder listing.
    repo.git({"add", "-f", "node_modules/kept.js", ".gitignore", "a.txt"});
    repo.write("untracked.txt", "u");
    fs::create_symlink("a.txt", repo.path() / "link.txt");

    auto index = read_project_file_index_inner(repo.path().string(), 10);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->paths, (std::vector<std::string>{".gitignore", "a.txt", "node_modules/kept.js", "untracked.txt"}));
    EXPECT_FALSE(index->truncated);

    // A limit of 0 acts as 1: one path comes back, and the flag tells that there are more.
    auto one = read_project_file_index_inner(repo.path().string(), 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->paths, std::vector<std::string>{".gitignore"});
    EXPECT_TRUE(one->truncated);
}

TEST(ProjectFileIndex, WalksWithoutGitUpToTheLimit) {
    TempDir dir;
    fs::path root = dir / "plain";
    for (auto const* f : {"b/z.txt", "a.txt", "b/c/d.txt", "node_modules/x.js", ".git/HEAD", "ignored.log"})
        write_text(root / f, "x");
    fs::create_symlink("a.txt", root / "link.txt");

    // Outside a repository, node_modules, .git and the link are skipped by the walk itself, and
    // ignored.log is an ordinary file. That leaves four paths, so a limit of 4 is reached without
    // truncation and 3 cuts one off.
    auto all = read_project_file_index_inner(root.string(), 4);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->paths, (std::vector<std::string>{"a.txt", "b/c/d.txt", "b/z.txt", "ignored.log"}));
    EXPECT_FALSE(all->truncated);

    auto cut = read_project_file_index_inner(root.string(), 3);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->paths.size(), 3u);
}

TEST(FileTree, FiveLevelsFoldersFirstByBytes) {
    TempDir dir;
    fs::path root = dir / "tree";
    write_text(root / "l1/l2/l3/l4/l5/deep.txt", "x");
    write_text(root / "a.md", "x");
    write_text(root / "B.md", "x");
    write_text(root / "target/out", "x");
    fs::create_symlink("a.md", root / "link.md");

    auto tree = read_file_tree(root.string() + "/");
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(tree->size(), 3u);
    EXPECT_EQ((*tree)[0].name, "l1");
    // Files sort by raw bytes here, B (0x42) before a (0x61); the folder listing compares in lower
    // case first and would put a.md in front.
    EXPECT_EQ((*tree)[1].name, "B.md");
    EXPECT_EQ((*tree)[2].path, root.string() + "/a.md");
    // root goes into the JSON text unescaped, so it must hold no quote or backslash.
    EXPECT_EQ(json::write((*tree)[2]), Json::parse(R"({"name":"a.md","path":")" + root.string() +
                                                       R"(/a.md","is_dir":false,"extension":"md"})"));
    FileNode const* node = &(*tree)[0];
    for (int level = 2; level <= 5; ++level) {
        ASSERT_TRUE(node->children && node->children->size() == 1u) << level;
        node = &(*node->children)[0];
    }
    EXPECT_EQ(node->name, "l5");
    ASSERT_TRUE(node->children);
    // The fifth folder is shown but not read: its children are present and empty, although
    // deep.txt lies in it.
    EXPECT_TRUE(node->children->empty());

    EXPECT_EQ(read_file_tree((root / "a.md").string()).error(), "Path is not a directory: " + (root / "a.md").string());
    EXPECT_EQ(read_file_tree((root / "nope").string()).error(), "Path does not exist: " + (root / "nope").string());
}

}  // namespace
}  // namespace ravel::project_files
