// A wave's verification evidence: the change set captured twice from git
// (HEAD, the binary diff against the base, the untracked files and their
// blob ids) and fingerprinted, on a checkout with a 10 MB diff and 200
// untracked files; beside the same git commands run bare, as many times,
// through the same process runner.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process/subprocess.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "team/effects/team_admissions.h"

namespace {

namespace fs = std::filesystem;
using ravel::test::GitRepo;

// A line-based file of about bytes, every line carrying seed.
std::string text_of(std::size_t bytes, char seed) {
    std::string out;
    out.reserve(bytes + 64);
    for (std::size_t i = 0; out.size() < bytes; ++i) out += std::string(1, seed) + " line " + std::to_string(i) + "\n";
    return out;
}

struct Checkout {
    ravel::test::TempDir dir;
    std::unique_ptr<GitRepo> repo;
    std::string base;

    Checkout() {
        repo = std::make_unique<GitRepo>(dir / "repo");
        repo->write("data/big.txt", text_of(5 << 20, 'a'));
        base = repo->commit_all("base");
        // Every line replaced: about 10 MB of diff.
        repo->write("data/big.txt", text_of(5 << 20, 'b'));
        for (int i = 0; i < 200; ++i)
            repo->write("new/file-" + std::to_string(i) + ".txt", "untracked " + std::to_string(i) + "\n");
    }
};

Checkout& checkout() {
    static Checkout c;
    return c;
}

void BM_CaptureAndFingerprint(benchmark::State& state) {
    auto& c = checkout();
    std::string const workspace = c.repo->path().string();
    for (auto _ : state) {
        auto evidence = ravel::team_effects::capture_team_verification_evidence(workspace, c.base);
        if (!evidence) {
            state.SkipWithError(evidence.error().c_str());
            break;
        }
        auto fingerprint = ravel::team_effects::team_verification_fingerprint("/project", *evidence);
        benchmark::DoNotOptimize(fingerprint);
    }
}
BENCHMARK(BM_CaptureAndFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string git(fs::path const& dir, std::vector<std::string> args) {
    ravel::SpawnOptions o;
    o.argv = {"git"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    auto r = ravel::run_with_deadline(o, std::chrono::seconds(60));
    return r ? r->stdout_text : std::string();
}

// The capture's commands, twice: rev-parse, the binary diff, the untracked
// listing and one hash-object per untracked file.
void BM_BareGitCommands(benchmark::State& state) {
    auto& c = checkout();
    fs::path const dir = c.repo->path();
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            benchmark::DoNotOptimize(git(dir, {"rev-parse", "HEAD"}));
            benchmark::DoNotOptimize(git(dir, {"diff", "--binary", c.base}));
            std::string const listed = git(dir, {"ls-files", "--others", "--exclude-standard", "-z"});
            std::size_t start = 0;
            while (start < listed.size()) {
                std::size_t const end = listed.find('\0', start);
                benchmark::DoNotOptimize(
                    git(dir, {"hash-object", "--no-filters", "--", listed.substr(start, end - start)}));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    }
}
BENCHMARK(BM_BareGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
