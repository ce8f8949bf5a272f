// The file explorer and the slash-command list against their floors:
// read_project_file_index on a repository of 20,000 files beside
// "git ls-files -z --cached --others --exclude-standard" alone;
// read_project_directory of a folder of 5,000 entries beside a bare readdir
// and lstat loop; discover_commands over 200 command files beside reading the
// same files raw. Git work happens in a child, so every benchmark runs on
// real time.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "agent_config/slash_commands.h"
#include "core/fs.h"
#include "git/git_runner.h"
#include "project_files/project_listing.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using namespace ravel;
namespace fs = std::filesystem;

// Three separate trees in one temporary folder, one for each pair of benchmarks. The folder is
// declared first because the two paths are initialised from it, and it is destroyed last.
struct Fixture {
    test::TempDir dir;
    std::unique_ptr<test::GitRepo> repo;
    fs::path wide = dir / "wide";
    fs::path commands_project = dir / "commands-project";

    Fixture() {
        // The helper's default size is relied on: the index benchmark expects exactly 20,000 paths
        // from it.
        repo = std::make_unique<test::GitRepo>(test::make_large_repo(dir / "big"));
        for (int i = 0; i < 5000; ++i) {
            char name[32];
            // Names run from Entry0000.txt to Entry4999.txt. The files are empty, since the
            // listings compared here need names and file status, not content.
            std::snprintf(name, sizeof name, "Entry%04d.txt", i);
            test::write_text(wide / name, "");
        }
        // Each file has a front matter block of three fields and a one-line body, so discovery has
        // something to parse that the raw reading below passes over.
        for (int i = 0; i < 200; ++i)
            test::write_text(commands_project / ".claude/commands" / ("cmd" + std::to_string(i) + ".md"),
                             "---\ndescription: Command " + std::to_string(i) +
                                 "\nargument-hint: file\nmodel: sonnet\n---\nDo the thing with $ARGUMENTS.\n");
    }
};

// The first caller pays for building all three trees, before its timed loop starts.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_read_project_file_index(benchmark::State& state) {
    auto const root = fixture().repo->path().string();
    for (auto _ : state) {
        auto index = project_files::read_project_file_index_inner(root, 100000);
        // The count is checked in each iteration, so that a failed or shortened index is reported
        // as an error and not as a fast time.
        if (!index || index->paths.size() != 20000) state.SkipWithError("unexpected index");
        benchmark::DoNotOptimize(index);
    }
}

void BM_plain_git_ls_files(benchmark::State& state) {
    auto const& root = fixture().repo->path();
    for (auto _ : state) {
        // Cached and others together list tracked and untracked files, and the standard excludes
        // drop the ignored ones. Git therefore walks the working tree as well as reading its
        // index. The output is left unparsed.
        auto out = git::run_git_output(root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
        // The first test catches a run that gave no result, the second a git that ran and failed.
        if (!out || !out->success()) state.SkipWithError("git failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_read_project_directory(benchmark::State& state) {
    auto const root = fixture().wide.string();
    for (auto _ : state) {
        auto entries = project_files::read_project_directory_inner(root, "", std::nullopt);
        // All 5,000 entries lie directly in the folder passed as the root, so the whole listing
        // must come back.
        if (!entries || entries->size() != 5000) state.SkipWithError("unexpected listing");
        benchmark::DoNotOptimize(entries);
    }
}

void BM_plain_readdir_lstat(benchmark::State& state) {
    auto const root = fixture().wide.string();
    for (auto _ : state) {
        std::size_t files = 0;
        DIR* d = ::opendir(root.c_str());
        while (dirent* e = ::readdir(d)) {
            std::string const path = root + "/" + e->d_name;
            struct stat st{};
            // The regular-file test also drops the "." and ".." entries that readdir returns,
            // which leaves 5,000. lstat reports on a link itself and does not follow it.
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++files;
        }
        ::closedir(d);
        benchmark::DoNotOptimize(files);
    }
}

void BM_discover_commands(benchmark::State& state) {
    auto const project = fixture().commands_project.string();
    // A path inside the temporary folder that the fixture never creates, passed in place of a real
    // home so that the count below does not depend on the machine.
    auto const home = fixture().dir / "home";
    for (auto _ : state) {
        auto list = agent_config::discover_commands(project, std::nullopt, home);
        // The fixture's 200 files plus 45 entries that do not come from it. When that second group
        // grows or shrinks, this number must follow.
        if (list.size() != 245) state.SkipWithError("unexpected list");
        benchmark::DoNotOptimize(list);
    }
}

void BM_plain_read_command_files(benchmark::State& state) {
    auto const folder = fixture().commands_project / ".claude/commands";
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (auto const& entry : fs::directory_iterator(folder)) {
            // Reads the same 200 files without parsing them. The byte total gives the loop a
            // result to keep, and the order in which the directory yields them does not matter.
            auto text = read_file(entry.path());
            if (text) bytes += text->size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_read_project_file_index)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_git_ls_files)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_read_project_directory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_readdir_lstat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_discover_commands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plain_read_command_files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
