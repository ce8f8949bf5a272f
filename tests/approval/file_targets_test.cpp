#include "approval/file_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "json/json.h"
#include "support/temp_dir.h"

namespace ravel::approval {
namespace {

namespace fs = std::filesystem;

// A checkout with links that point in and out, and a folder beside it.
struct Layout {
    test::TempDir dir;
    fs::path work = dir / "work";
    fs::path outside = dir / "outside";
    fs::path home = dir / "home";

    Layout() {
        fs::create_directories(work / "src");
        fs::create_directories(outside);
        fs::create_directories(home);
        test::write_text(work / "src" / "a.txt", "a");
        fs::create_directory_symlink(outside, work / "out-link");
        fs::create_symlink(outside / "not-yet", work / "dangling-out");
        fs::create_directory_symlink(work / "src", work / "src-link");
        fs::create_directory_symlink(work, dir / "work-link");
    }
};

TEST(FileTargets, APathIsInsideOnlyAsTheFileSystemResolvesIt) {
    Layout const l;
    std::string const w = l.work.string();
    struct Case {
        std::string path;
        bool inside;
    };
    Case const cases[] = {
        {w + "/src/a.txt", true},
        {w + "/src/new/deeper/b.txt", true},  // folders the write would create
        {"src/a.txt", true},                  // relative to the working directory
        {w + "/src-link/a.txt", true},        // a link that stays inside
        {w, true},
        {w + "/src/../src/a.txt", true},
        {l.outside.string() + "/f", false},
        {"/etc/passwd", false},
        {w + "/../outside/f", false},
        {"../outside/f", false},
        {w + "/missing/../../outside/f", false},  // ".." past a folder that does not exist
        {w + "/out-link/f", false},               // a link inside that points out
        {w + "/dangling-out", false},             // a dangling link: where it leads cannot be told
        {w + "-sibling/f", false},                // a sibling whose name starts the same
        {"~/.bashrc", false},
        {"~", false},
        {"~root/.bashrc", false},
        {w + std::string("/src/a.txt\0.x", 13), false},
        {"file://" + w + "/src/a.txt", true},
        {"file://" + l.outside.string() + "/f", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_resolves_inside(c.path, l.work, l.home), c.inside) << c.path;

    // The working directory is resolved too: reached through a link it holds the same files.
    EXPECT_TRUE(path_resolves_inside(w + "/src/a.txt", l.dir / "work-link", l.home));
    EXPECT_TRUE(path_resolves_inside("~/notes.txt", l.home, l.home));
    EXPECT_FALSE(path_resolves_inside("~/notes.txt", l.home, std::nullopt));
    EXPECT_FALSE(path_resolves_inside("src/a.txt", l.dir / "gone", l.home));
}

TEST(FileTargets, EveryTargetOfAFileToolMustBeInside) {
    Layout const l;
    std::string const in = (l.work / "src" / "a.txt").string();
    std::string const out = (l.outside / "f").string();
    struct Case {
        char const* tool;
        Json input;
        TargetPlacement want;
    };
    Case const cases[] = {
        {"Write", {{"file_path", in}, {"content", out}}, TargetPlacement::Inside},
        {"Write", {{"file_path", out}}, TargetPlacement::Outside},
        {"NotebookEdit", {{"notebook_path", out}}, TargetPlacement::Outside},
        {"MultiEdit", {{"file_path", in}, {"edits", Json::array()}}, TargetPlacement::Inside},
        {"Write", Json::object(), TargetPlacement::Outside},  // nothing named
        {"Write", {{"file_path", 7}}, TargetPlacement::Outside},
        // An ACP edit: its raw input and its locations.
        {"Edit", {{"kind", "edit"}, {"rawInput", {{"filePath", in}}}, {"locations", {{{"path", in}}}}},
         TargetPlacement::Inside},
        {"Edit", {{"kind", "edit"}, {"rawInput", {{"filePath", in}}}, {"locations", {{{"path", out}}}}},
         TargetPlacement::Outside},
        {"Bash", {{"command", "echo pwned > " + out}}, TargetPlacement::NotAFileTool},
        {"WebFetch", {{"url", "https://example.com"}}, TargetPlacement::NotAFileTool},
    };
    for (auto const& c : cases)
        EXPECT_EQ(place_file_targets(c.tool, &c.input, l.work, l.home), c.want) << c.tool << " " << dump_json(c.input);
    Json const input = {{"file_path", in}};
    EXPECT_EQ(place_file_targets("Write", &input, std::nullopt, l.home), TargetPlacement::Outside);
    EXPECT_EQ(place_file_targets("Write", nullptr, l.work, l.home), TargetPlacement::Outside);
}

}  // namespace
}  // namespace ravel::approval
