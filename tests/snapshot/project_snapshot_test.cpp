/*
 * Checks the parts that make up a project snapshot, then the whole of it. The early tests feed the
 * git output parsers, the key file choice, the console selection, the route search and the file
 * readers directly. The later ones mostly build real repositories in temporary directories and
 * call gather_project_snapshot, which compares the project with the commit before HEAD and adds a
 * file listing, dependencies, routes, console entries and key file contents. Fixtures that want
 * changes listed therefore commit twice. A project with nothing to compare still gives a snapshot,
 * while a git that gives no answer makes the gather fail.
 */
#include "snapshot/project_snapshot.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "preview/preview_state.h"
#include "process/subprocess.h"
#include "support/endless_files.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

using namespace snapshot;
namespace fs = std::filesystem;

// Runs git in repo with the identity and the signing switch set on the command line, so commits do
// not depend on the configuration of the machine. A failed ASSERT_TRUE returns from this helper
// alone; the calling test is marked failed but goes on.
void git(fs::path const& repo, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com",
                                     "-c", "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.argv = argv;
    o.cwd = repo;
    auto out = run_with_deadline(o, std::chrono::seconds(30));
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
}

TEST(SnapshotParsers, Numstat) {
    using namespace std::string_literals;
    // Records end in NUL, which is why the text needs the s suffix, and why some literals are
    // split: "\0" directly followed by the digit 1 would be read as one octal escape. A repeated
    // path keeps its last counts, so src/a.ts ends as (1, 2), not (3, 1). Counts that are no plain
    // number in int range become 0: "-", "+-1" and 99999999999. A path keeps its own tabs. An
    // empty path marks a rename, and the next two fields are joined by a tab to form the key.
    auto t = parse_numstat(
        "3\t1\tsrc/a.ts\0-\t-\timg.png\0+5\t+-1\tb.ts\0" "99999999999\t2\tbig.ts\0" "1\t2\tsrc/a.ts\0"
        "only\ttwo\0" "4\t5\tc d.ts\textra\0" "6\t0\t\0old.ts\0new-name.ts\0"
        " 2 files changed, 3 insertions(+)\n"s);
    EXPECT_EQ(t.size(), 6u);
    EXPECT_EQ(t.at("src/a.ts"), std::make_pair(1, 2));
    EXPECT_EQ(t.at("img.png"), std::make_pair(0, 0));
    EXPECT_EQ(t.at("b.ts"), std::make_pair(5, 0));
    EXPECT_EQ(t.at("big.ts"), std::make_pair(0, 2));
    EXPECT_EQ(t.at("c d.ts\textra"), std::make_pair(4, 5));
    EXPECT_EQ(t.at("old.ts\tnew-name.ts"), std::make_pair(6, 0));
}

TEST(SnapshotParsers, NameStatus) {
    using namespace std::string_literals;
    // The rename is keyed by old and new name joined by a tab, the same form parse_numstat
    // produces, so that the two results can be matched.
    NumstatTable nums{{"src/a.ts", {7, 2}}, {"gone.ts", {0, 9}}, {" new.ts ", {4, 0}}, {"old.ts\tnew-name.ts", {1, 1}}};
    // The last record, "cut", has no closing NUL and is dropped, which leaves six changes. The
    // byte \xe9 alone is not valid UTF-8 and comes out as U+FFFD. R100 and T both count as
    // modified, so a rename appears in neither new_files nor deleted_files.
    auto l = parse_name_status("M\0src/a.ts\0D\0gone.ts\0A\0 new.ts \0R100\0old.ts\0new-name.ts\0T\0link\0"
                               "A\0caf\xe9\0M\0cut"s,
                               nums);
    ASSERT_EQ(l.changes.size(), 6u);
    auto check = [&](std::size_t i, std::string path, std::string status, int ins, int del) {
        SCOPED_TRACE(path);
        EXPECT_EQ(l.changes[i].path, path);
        EXPECT_EQ(l.changes[i].status, status);
        EXPECT_EQ(l.changes[i].insertions, ins);
        EXPECT_EQ(l.changes[i].deletions, del);
    };
    check(0, "src/a.ts", "modified", 7, 2);
    check(1, "gone.ts", "deleted", 0, 9);
    check(2, " new.ts ", "added", 4, 0);
    check(3, "old.ts\tnew-name.ts", "modified", 1, 1);
    // This path has no entry in nums, so its counts fall back to 0 and the change is still listed.
    check(4, "link", "modified", 0, 0);
    check(5, "caf\ufffd", "added", 0, 0);
    EXPECT_EQ(l.new_files, (std::vector<std::string>{" new.ts ", "caf\ufffd"}));
    EXPECT_EQ(l.deleted_files, std::vector<std::string>{"gone.ts"});
}

TEST(SnapshotParsers, Lines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("a"), V{"a"});
    EXPECT_EQ(split_lines("a\n"), V{"a"});
    // A carriage return is removed as part of a line ending, but the last one has no newline after
    // it and stays. Empty lines in the middle are kept, while a final newline opens no further
    // line.
    EXPECT_EQ(split_lines("a\r\n\nb\r"), (V{"a", "", "b\r"}));
}

TEST(SnapshotKeyFiles, ChangedThenRoutesThenListing) {
    std::vector<std::string> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(fmt::format("f{}.ts", i));
    // Twelve changed files meet a limit of 10, so the first ten fill it and neither the route nor
    // the listing gets a place.
    auto first = select_key_files(twelve, std::vector<std::string>{"app/page.tsx"}, "./src/App.tsx", 10);
    EXPECT_EQ(first, std::vector<std::string>(twelve.begin(), twelve.begin() + 10));

    std::vector<std::string> changed = {"src/x.ts", "app/page.tsx"};
    std::vector<std::string> routes = {"app/page.tsx", "app/b/route.ts"};
    // Changed files come first, then routes, then the listing; app/page.tsx and src/x.ts occur in
    // two sources and keep their first place. Listing lines are trimmed and lose repeated "./"
    // prefixes, so "  ./././src/App.tsx  " becomes src/App.tsx. Letter case does not matter, as
    // lib/Index.JS shows, and mapping.ts is taken too, while README.md, src/main.rs and
    // styles/app.css are not.
    auto got = select_key_files(changed, routes,
                                ".\n./README.md\n./src/main.rs\n  ./././src/App.tsx  \n./lib/Index.JS\n./src/x.ts\n"
                                "./mapping.ts\n./styles/app.css",
                                10);
    EXPECT_EQ(got, (std::vector<std::string>{"src/x.ts", "app/page.tsx", "app/b/route.ts", "src/App.tsx",
                                             "lib/Index.JS", "mapping.ts"}));
}

TEST(SnapshotConsole, NewestFirstCappedAndCut) {
    std::vector<ConsoleLogEntry> entries;
    for (int i = 0; i < 25; ++i) entries.push_back({"error", fmt::format("t{}", i), "e", "u", "stack"});
    for (int i = 0; i < 12; ++i) entries.push_back({"warn", fmt::format("w{}", i), "w", "u", std::nullopt});
    entries.push_back({"info", "i", "x", "u", std::nullopt});
    // Levels are compared exactly: this entry is the newest of all, yet the first error below is
    // t24, so "Error" with a capital is not counted.
    entries.push_back({"Error", "i", "x", "u", std::nullopt});
    auto [errors, warnings] = select_console(entries);
    // Of t0 to t24 the 20 newest remain, t24 down to t5; of the 12 warnings, 10 remain, beginning
    // at w11.
    ASSERT_EQ(errors.size(), 20u);
    EXPECT_EQ(errors.front()["ts"], "t24");
    EXPECT_EQ(errors.back()["ts"], "t5");
    ASSERT_EQ(warnings.size(), 10u);
    EXPECT_EQ(warnings.front()["ts"], "w11");
    // The entry was given a stack, which the JSON leaves out.
    EXPECT_EQ(dump_json(errors.front()), R"({"level":"error","ts":"t24","msg":"e","url":"u"})");

    struct Case {
        std::string msg;
        std::string want;
    };
    std::string const euro = "\xE2\x82\xAC";  // three bytes
    // The limit is 200 bytes before the dots, and a cut never splits a character. In the last case
    // 199 + 3 = 202 bytes exceed it, and a cut at 200 would fall inside the euro sign, so the text
    // goes back to 199. Counted in characters, that message would have fitted whole.
    Case const cases[] = {
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "..."},
        {std::string(250, 'a'), std::string(200, 'a') + "..."},
        {std::string(199, 'a') + euro, std::string(199, 'a') + "..."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(console_entry_json({"warn", "t", c.msg, "u", std::nullopt})["msg"], c.want);
    }
}

TEST(SnapshotRoutes, SkipsBuildDirectoriesAndNeverLeavesTheProject) {
    TempDir dir;
    fs::path root = dir / "proj";
    write_text(root / "app/page.tsx", "");
    write_text(root / "app/blog/[slug]/page.tsx", "");
    write_text(root / "app/api/route.ts", "");
    write_text(root / "src/routes/+page.svelte", "");
    write_text(root / "build/page.js", "");
    write_text(root / "node_modules/x/page.tsx", "");
    write_text(root / "deep/a/.next/page.tsx", "");
    write_text(root / "deep/b/dist/route.ts", "");
    write_text(root / "deep/c/target/page.ts", "");
    write_text(root / ".git/page.ts", "");
    write_text(root / "app/notapage.tsx", "");
    write_text(dir / "outside/page.tsx", "");
    // Three links test the walk: one leads outside the project, one back to a parent folder, and
    // one to a folder that is also reached directly. Following the last would list +page.svelte a
    // second time.
    fs::create_directory_symlink(dir / "outside", root / "escape");
    fs::create_directory_symlink(root / "app", root / "app/loop");  // a cycle
    fs::create_directory_symlink("../src", root / "deep/src-link");

    std::vector<std::string> routes;
    find_routes(root, route_file_names(), routes, root, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // Directory order is not fixed, so the routes are sorted before they are compared.
    std::sort(routes.begin(), routes.end());
    // build/page.js is expected here: a folder named build is searched, unlike node_modules,
    // .next, dist, target and .git. File names have to match whole, which keeps notapage.tsx out.
    EXPECT_EQ(routes, (std::vector<std::string>{"app/api/route.ts", "app/blog/[slug]/page.tsx", "app/page.tsx",
                                                "build/page.js", "src/routes/+page.svelte"}));

    routes.clear();
    // The limit is the present moment, so it has passed by the time the search looks at the clock.
    find_routes(root, route_file_names(), routes, root, std::chrono::steady_clock::now());
    EXPECT_TRUE(routes.empty());  // past its time limit the search stops
}

TEST(SnapshotKeyFileReads, OnlyTextFilesInsideTheProject) {
    TempDir dir;
    fs::path root = dir / "proj";
    std::string many;
    // 150 lines with CRLF endings go in; the first 100 come back with plain newlines and none
    // after the last.
    for (int i = 1; i <= 150; ++i) many += fmt::format("line {}\r\n", i);
    write_text(root / "src/many.ts", many);
    write_text(root / "src/bin.ts", "ok\xFF\xFE");
    write_text(dir / "secret.ts", "private");
    fs::create_symlink(dir / "secret.ts", root / "src/leak.ts");
    fs::create_symlink("many.ts", root / "src/alias.ts");
    // A directory with a source file's name must be refused like a missing file, not raise an
    // error.
    fs::create_directories(root / "src/dir.ts");

    auto text = read_key_file(root, "src/many.ts");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("line 1\nline 2\n"));
    EXPECT_TRUE(text->ends_with("\nline 100"));
    // A link is judged by where it leads: alias.ts stays inside the project and reads as its
    // target, whereas leak.ts leads outside and gives nothing.
    EXPECT_EQ(read_key_file(root, "src/alias.ts"), text);
    EXPECT_EQ(read_key_file(root, "src/leak.ts"), std::nullopt);
    EXPECT_EQ(read_key_file(root, "../secret.ts"), std::nullopt);
    EXPECT_EQ(read_key_file(root, "src/bin.ts"), std::nullopt);
    EXPECT_EQ(read_key_file(root, "src/dir.ts"), std::nullopt);
    EXPECT_EQ(read_key_file(root, "missing.ts"), std::nullopt);

    write_text(root / "src/config.ts", "const key = 'sk-proj_ABCdef123456';\nOPENAI_API_KEY=abc123\n");
    // Redaction replaces the value and keeps what surrounds it: the quotes and semicolon in the
    // first line, the variable name in the second.
    EXPECT_EQ(read_key_file(root, "src/config.ts"), "const key = '[REDACTED]';\nOPENAI_API_KEY=[REDACTED]");
}

TEST(SnapshotPackageJson, DependencyNamesInDocumentOrder) {
    struct Case {
        std::string manifest;
        std::vector<std::string> want;
    };
    // Names keep the order of the document, so react stays before next and vite before a; a reader
    // that sorted its keys would fail here. The two sections are read separately: dependencies
    // given as an array yields nothing, but the vite entry beside it still counts. A manifest that
    // is not a JSON object gives an empty list.
    Case const cases[] = {
        {R"({"dependencies":{"react":"^18","next":"14"},"devDependencies":{"vite":"5","a":"1"}})",
         {"react", "next", "(dev) vite", "(dev) a"}},
        {R"({"dependencies":["react"],"devDependencies":{"vite":"5"}})", {"(dev) vite"}},
        {R"({"name":"x"})", {}},
        {"not json", {}},
        {"[1,2]", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.manifest);
        TempDir dir;
        write_text(dir / "package.json", c.manifest);
        EXPECT_EQ(package_json_deps(dir.path()), c.want);
    }
    TempDir empty;
    EXPECT_TRUE(package_json_deps(empty.path()).empty());
}

// A crafted project's package.json or key file that a whole read pays dearly
// for is left out as an unreadable one is, in a process that could not hold a
// tenth of a sparse 2 GiB file and without waiting on a pipe.
TEST(SnapshotFileReads, CostlyFilesAreLeftOutAsUnreadable) {
    // Each reader returns a string so that one check serves both. With nothing read, the
    // package.json reader gives an empty string and the key file reader gives "(none)".
    struct Reader {
        char const* what;
        char const* file;
        std::string head;
        std::function<std::string(fs::path const&)> read;
    };
    Reader const readers[] = {
        {"package.json", "package.json", R"({"dependencies":{"react":"1"}})",
         [](fs::path const& p) { return fmt::format("{}", fmt::join(package_json_deps(p), ",")); }},
        {"key file", "src/main.ts", "export const a = 1;\n",
         [](fs::path const& p) { return read_key_file(p, "src/main.ts").value_or("(none)"); }},
    };
    for (auto const& reader : readers)
        expect_costly_file_read_as_unreadable(reader.file, reader.head, reader.read, all_endless_files(), reader.what);
}

TEST(SnapshotGather, ChangesListingDependenciesRoutesConsoleAndKeyFiles) {
    TempDir dir;
    fs::path repo = dir / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write_text(repo / "keep.ts", "one\n");
    write_text(repo / "gone.ts", "bye\n");
    // The length is passed because the content starts with a NUL, where a plain C string would
    // end.
    write_text(repo / "logo.bin", std::string("\0\xFF\x01", 3));
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "first"});
    // Everything from here to the second commit is the difference the snapshot should report: two
    // lines added, one binary file changed, one file deleted and three added.
    write_text(repo / "keep.ts", "one\ntwo\nthree\n");
    write_text(repo / "logo.bin", std::string("\0\xFE\x02", 3));
    fs::remove(repo / "gone.ts");
    write_text(repo / "app/page.tsx", "export default function Page() {}\n");
    write_text(repo / "package.json", R"({"dependencies":{"next":"14"}})");
    write_text(repo / "node_modules/dep/index.js", "");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "second"});

    PreviewState preview;
    preview.append_console_entry({"error", "1", "boom", "http://localhost", std::nullopt});
    preview.append_console_entry({"warn", "2", "careful", "http://localhost", std::nullopt});

    auto gathered = gather_project_snapshot(repo, &preview);
    ASSERT_TRUE(gathered) << gathered.error();
    auto const& snap = *gathered;
    std::map<std::string, std::tuple<std::string, int, int>> changes;
    for (auto const& c : snap.files_changed) changes[c.path] = {c.status, c.insertions, c.deletions};
    EXPECT_EQ(changes["keep.ts"], std::make_tuple("modified", 2, 0));
    EXPECT_EQ(changes["gone.ts"], std::make_tuple("deleted", 0, 1));
    EXPECT_EQ(changes["app/page.tsx"], std::make_tuple("added", 1, 0));
    EXPECT_EQ(changes["logo.bin"], std::make_tuple("modified", 0, 0));
    EXPECT_EQ(snap.new_files,
              (std::vector<std::string>{"app/page.tsx", "node_modules/dep/index.js", "package.json"}));
    EXPECT_EQ(snap.deleted_files, std::vector<std::string>{"gone.ts"});
    EXPECT_TRUE(snap.file_tree.starts_with(".\n"));
    // The listing names node_modules itself but nothing beneath it, although the same folder's
    // file does appear in new_files, since that list comes from git.
    EXPECT_NE(snap.file_tree.find("./node_modules"), std::string::npos);
    EXPECT_EQ(snap.file_tree.find("./node_modules/dep"), std::string::npos);
    EXPECT_EQ(snap.file_tree.find("./.git/"), std::string::npos);
    EXPECT_EQ(snap.package_json_deps, std::vector<std::string>{"next"});
    EXPECT_EQ(snap.route_list, std::vector<std::string>{"app/page.tsx"});
    ASSERT_EQ(snap.console_errors.size(), 1u);
    EXPECT_EQ(snap.console_warnings[0]["msg"], "careful");
    ASSERT_TRUE(snap.file_contents);
    std::map<std::string, std::string> contents;
    for (auto const& f : *snap.file_contents) contents[f.path] = f.content;
    // The closing newline is gone because key files are returned as lines joined by newlines.
    EXPECT_EQ(contents["keep.ts"], "one\ntwo\nthree");
    EXPECT_EQ(contents["app/page.tsx"], "export default function Page() {}");
    EXPECT_EQ(contents.count("gone.ts"), 0u);  // deleted: a candidate, but unreadable
    EXPECT_EQ(contents.count("logo.bin"), 0u);  // not UTF-8

    std::string text = snapshot_json_text(snap);
    EXPECT_TRUE(text.starts_with("{\"filesChanged\":[{\"path\":"));
    EXPECT_NE(text.find("\"checkResults\":[],\"consoleErrors\":[{\"level\":\"error\""), std::string::npos);
}

// Names git quotes in a plain listing (or that a trim would change) are listed
// as they stand, with their counts, and their contents are read.
TEST(SnapshotGather, NamesGitWouldQuoteKeepTheirBytesCountsAndContents) {
    TempDir dir;
    fs::path repo = dir / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write_text(repo / "base.ts", "b\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "first"});
    // One name each for a non-ASCII letter, a tab, a leading space, a trailing space and a double
    // quote. Trimming or quoting would change the key under which the loop below looks it up.
    std::vector<std::string> const names = {"caf\u00e9.ts", "tab\tx.ts", " lead.ts", "trail.ts ", "quo\"te.ts"};
    for (auto const& name : names) write_text(repo / name, "x\ny\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "second"});

    auto gathered = gather_project_snapshot(repo, nullptr);
    ASSERT_TRUE(gathered) << gathered.error();
    auto const& snap = *gathered;
    std::map<std::string, std::tuple<std::string, int, int>> changes;
    for (auto const& c : snap.files_changed) changes[c.path] = {c.status, c.insertions, c.deletions};
    // The lookups below use operator[], which adds missing names, so the count is checked first.
    EXPECT_EQ(changes.size(), names.size());
    ASSERT_TRUE(snap.file_contents);
    std::map<std::string, std::string> contents;
    for (auto const& f : *snap.file_contents) contents[f.path] = f.content;
    for (auto const& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(changes[name], std::make_tuple("added", 2, 0));
        EXPECT_EQ(contents[name], "x\ny");
    }
}

TEST(SnapshotGather, AMissingProjectGivesAnEmptySnapshot) {
    // A missing folder is no error: the lists and the file tree are empty, and fileContents is
    // null rather than an empty list.
    auto snap = gather_project_snapshot("/nonexistent/project/path", nullptr);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(dump_json(json::write(*snap)),
              R"({"filesChanged":[],"newFiles":[],"deletedFiles":[],"fileTree":"","packageJsonDeps":[],)"
              R"("routeList":[],"checkResults":[],"consoleErrors":[],"consoleWarnings":[],"fileContents":null})");
}

// Where git answers that there is nothing to compare (no repository, no
// working tree, no commit before HEAD), the snapshot lists no changes and
// carries the rest of what it gathers.
TEST(SnapshotGather, AFolderWithNothingToCompareListsNoChanges) {
    TempDir dir;
    GitRepo const repo(dir / "repo");
    repo.write("app/main.ts", "one\n");
    repo.commit_all("first");
    fs::path const one_commit = dir / "one-commit";
    // The clone has to come before the second commit, so that it holds one commit and has no
    // HEAD~1. The bare clone made later has both commits but no working tree.
    repo.git({"clone", "-q", repo.path().string(), one_commit.string()});
    repo.write("app/main.ts", "one\ntwo\n");
    repo.commit_all("second");
    repo.git({"clone", "-q", "--bare", repo.path().string(), (dir / "bare.git").string()});
    repo.git({"init", "-q", "--bare", (dir / "empty.git").string()});
    write_text(dir / "plain/notes.txt", "n\n");

    struct Row {
        char const* what;
        fs::path project;
        char const* listed;  // an entry the file tree holds
    };
    Row const rows[] = {
        {"a bare repository", dir / "bare.git", "./HEAD"},
        {"a bare repository without a commit", dir / "empty.git", "./HEAD"},
        {"a repository's own folder", repo.path() / ".git", "./HEAD"},
        {"a folder inside a repository's own folder", repo.path() / ".git/refs", "./heads"},
        {"a folder of no repository", dir / "plain", "./notes.txt"},
        {"a project with one commit", one_commit, "./app/main.ts"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto snap = gather_project_snapshot(row.project, nullptr);
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_TRUE(snap->files_changed.empty());
        EXPECT_TRUE(snap->new_files.empty());
        EXPECT_TRUE(snap->deleted_files.empty());
        EXPECT_TRUE(snap->file_tree.starts_with(".\n")) << snap->file_tree;
        // Newlines are put around both the tree and the entry, so that a whole line must match,
        // even the first or last one: "./HEAD" is not satisfied by a longer name that begins the
        // same way.
        EXPECT_NE(fmt::format("\n{}\n", snap->file_tree).find(fmt::format("\n{}\n", row.listed)), std::string::npos)
            << snap->file_tree;
    }
}

// A child that outlives its time limit is cut off there. A find cut off
// leaves the listing of files out; a git cut off is no listing of changes,
// and the snapshot says so rather than showing none.
TEST(SnapshotGather, AHungChildIsCutOffAtItsTimeLimit) {
    for (char const* hung : {"find", "git"}) {
        SCOPED_TRACE(hung);
        TempDir dir;
        write_text(dir / "bin" / hung, "#!/bin/sh\nexec sleep 30\n");
        fs::permissions(dir / "bin" / hung, fs::perms::owner_all);
        fs::path const proj = dir / "proj";
        fs::create_directories(proj);
        // The repository is made before PATH changes; afterwards the helper would start the
        // sleeping git itself.
        git(proj, {"init", "-q"});
        write_text(proj / "app/page.ts", "x");
        git(proj, {"add", "-A"});
        git(proj, {"commit", "-qm", "first"});
        // The value is copied into a string because setenv may invalidate the pointer that getenv
        // returned.
        std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
        auto started = std::chrono::steady_clock::now();
        auto snap = gather_project_snapshot(dir / "proj", nullptr, SnapshotLimits{std::chrono::milliseconds(200)});
        auto took = std::chrono::steady_clock::now() - started;
        ::setenv("PATH", old_path.c_str(), 1);
        // PATH is already restored here, ahead of the assertions that can leave the test early.
        // Ten seconds is far above the 200 ms limit but below the 30 seconds of sleep, so waiting
        // for the child to finish would fail.
        EXPECT_LT(took, std::chrono::seconds(10));
        if (std::string_view(hung) == "git") {
            ASSERT_FALSE(snap);
            EXPECT_EQ(snap.error(),
                      "Couldn't read the project's changes: git diff --name-status -z HEAD~1 gave no answer: git timed "
                      "out after 200ms: git diff --name-status -z HEAD~1");
            continue;
        }
        ASSERT_TRUE(snap) << snap.error();
        // With find hung, the real git still runs and has just one commit to look at, so no
        // changes are listed. The route is found all the same, so the route search does not depend
        // on the listing that find would have given.
        EXPECT_TRUE(snap->files_changed.empty());
        EXPECT_EQ(snap->file_tree, "");
        EXPECT_EQ(snap->route_list, std::vector<std::string>{"app/page.ts"});
    }
}

}  // namespace
}  // namespace ravel::test
