// The data folder and the logs hold the agents' conversations, code and
// paths: after a start they are the user's alone, whether the installation
// is new or an older build left it readable by every local account.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_info.h"
#include "core/text.h"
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

// What the user keeps in the data folder's place as a link or a second name
// (a settings.json linked into the dotfiles, a panic log that is a hard link
// of a file elsewhere, the data folder itself a link to another disk) is used
// as before, but the start's tightening leaves it, and what it names, as it
// is, and says so.
TEST_F(PrivateDataFolder, WhatIsALinkOrASecondNameIsLeftAsItIsAndNamed) {
    fs::path const dotfiles = dir / "dotfiles";
    write_text(dotfiles / "settings.json", "{}\n");
    write_text(dotfiles / "panic.log", "the user's own text\n");
    fs::create_directories(dir / "disk" / "data");
    for (auto const& p : {dotfiles / "settings.json", dotfiles / "panic.log"}) ::chmod(p.c_str(), 0644);
    ::chmod((dir / "disk" / "data").c_str(), 0755);
    struct Case {
        char const* name;
        fs::path data;   // the data folder the start is given
        fs::path entry;  // what it names as left
        char const* why;
    } const cases[] = {
        {"a settings.json linked into the dotfiles", data, data / "settings.json", "is a symbolic link"},
        {"a panic log that is a second name of a file elsewhere", data, data / "panic.log", "has another name too"},
        {"a data folder that is a link to another disk", dir / "linked-data", dir / "linked-data",
         "is a symbolic link"},
    };
    fs::create_directories(data);
    fs::create_symlink(dotfiles / "settings.json", data / "settings.json");
    fs::create_hard_link(dotfiles / "panic.log", data / "panic.log");
    fs::create_directory_symlink(dir / "disk" / "data", dir / "linked-data");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({.data_dir = c.data, .home = home});
        EXPECT_TRUE(h.call("get_settings", Json::object()).contains("ok")) << h.stderr_text();
        EXPECT_EQ(h.close_and_wait(), 0);
        EXPECT_NE(h.stderr_text().find("[startup] Left as it is in making the data directory private: " +
                                       debug_quote(c.entry.native()) + " " + c.why),
                  std::string::npos)
            << h.stderr_text();
    }
    expect_modes({{dotfiles / "settings.json", 0644},
                  {dotfiles / "panic.log", 0644},
                  {dir / "disk" / "data", 0755},
                  {data, 0700},
                  {data / "ravelthorn.db", 0600}});
    EXPECT_EQ(read_text(dotfiles / "panic.log"), "the user's own text\n");
    EXPECT_TRUE(fs::exists(dir / "disk" / "data" / "ravelthorn.db"));
}

}  // namespace
}  // namespace ravel::test
