// The data folder and the logs hold the agents' conversations, code and
// paths: after a start they are the user's alone, whether the installation
// is new or an older build left it readable by every local account.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_info.h"
#include "support/harness.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

fs::path log_dir_under(fs::path const& home) {
    return home / ".local/state" / std::string(kAppIdentifier) / "logs";
}

// A start under a umask that lets every account read what is made.
struct PrivateDataFolder : ::testing::Test {
    TempDir dir;
    fs::path data = dir / "data";
    fs::path home = dir / "home";
    mode_t saved = ::umask(002);
    ~PrivateDataFolder() override { ::umask(saved); }

    void expect_modes(std::initializer_list<std::pair<fs::path, mode_t>> expected) {
        for (auto const& [path, mode] : expected) {
            SCOPED_TRACE(path.string());
            EXPECT_EQ(mode_of(path), mode);
        }
    }
};

TEST_F(PrivateDataFolder, ANewInstallationIsTheUsersAlone) {
    Harness h({.data_dir = data, .home = home});
    // The log and shared memory exist while the database is open.
    expect_modes({{data, 0700},
                  {data / "ravelthorn.db", 0600},
                  {data / "ravelthorn.db-wal", 0600},
                  {data / "ravelthorn.db-shm", 0600},
                  {log_dir_under(home), 0700},
                  {log_dir_under(home) / "ravelthorn.log", 0600}});
    EXPECT_EQ(h.close_and_wait(), 0);
    expect_modes({{data / "ravelthorn.db.clean", 0600}});
}

// Under a umask that takes nothing away, every folder the application makes
// for itself, and each parent it makes on the way, is still the user's alone.
TEST_F(PrivateDataFolder, AnOpenUmaskLeavesNoFolderOfTheApplicationsOpen) {
    ::umask(0);
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    fs::path const deep_data = dir / "deep/er/data";
    Harness h({.data_dir = deep_data, .home = home});
    EXPECT_EQ(h.close_and_wait(), 0);
    fs::path const state = home / ".local/state", share = home / ".local/share";
    std::string const id(kAppIdentifier);
    expect_modes({{dir / "deep", 0700},
                  {dir / "deep/er", 0700},
                  {deep_data, 0700},
                  {home / ".local", 0700},
                  {state, 0700},
                  {state / id, 0700},
                  {state / id / "logs", 0700},
                  {share, 0700},
                  {share / id, 0700},
                  // Not made by the application: as it was.
                  {home, 0755}});
}

TEST_F(PrivateDataFolder, AnOlderInstallationIsTightenedAtStart) {
    auto old_file = [](fs::path const& path, std::string const& text) {
        write_text(path, text);
        ::chmod(path.c_str(), 0644);
    };
    old_file(data / "ravelthorn.db", "");  // SQLite takes an empty file for a new database
    old_file(data / "ravelthorn.db.backup", "an older backup");
    old_file(data / "panic.log", "[panic] thread 'main' panicked at a.cpp:1:1: boom\n");
    old_file(data / "codex-wire-logs/codex-wire-s-1.jsonl", "{\"dir\":\"in\"}\n");
    old_file(data / "project-context/v1/abc123/evidence.jsonl", "{}\n");
    old_file(data / "notes.txt", "the user's own file, not the application's");
    old_file(dir / "outside/canary", "reached only through a link");
    fs::create_symlink(dir / "outside/canary", data / "project-context/v1/canary-link");
    old_file(log_dir_under(home) / "ravelthorn.log", "an earlier run\n");
    old_file(log_dir_under(home) / "wake.log", "rs:check-alive\n");
    for (auto const& folder : {data, data / "codex-wire-logs", data / "project-context", data / "project-context/v1",
                               data / "project-context/v1/abc123", log_dir_under(home)})
        ::chmod(folder.c_str(), 0755);

    Harness h({.data_dir = data, .home = home});
    EXPECT_EQ(h.close_and_wait(), 0);
    expect_modes({{data, 0700},
                  {data / "ravelthorn.db", 0600},
                  {data / "ravelthorn.db.backup", 0600},
                  {data / "panic.log", 0600},
                  {data / "codex-wire-logs", 0700},
                  {data / "codex-wire-logs/codex-wire-s-1.jsonl", 0600},
                  {data / "project-context/v1/abc123", 0700},
                  {data / "project-context/v1/abc123/evidence.jsonl", 0600},
                  {log_dir_under(home), 0700},
                  {log_dir_under(home) / "ravelthorn.log", 0600},
                  {log_dir_under(home) / "wake.log", 0600},
                  // Not the application's, or not in its folder: as they were.
                  {data / "notes.txt", 0644},
                  {dir / "outside/canary", 0644}});
    EXPECT_EQ(read_text(dir / "outside/canary"), "reached only through a link");
}

}  // namespace
}  // namespace ravel::test
