// The real application killed (SIGKILL) inside a studio backup or restore,
// held there by its test hook, then started again: before any command is
// answered the start-up has left the backup or the vault whole, as before or
// as after, and removed what the kill left in the cabinet and the backup
// folder the settings name.
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/temporary_files.h"
#include "json/json.h"
#include "practice/studio_fixture.h"
#include "support/harness.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace stdfs = std::filesystem;

std::set<std::string> temporaries_below(stdfs::path const& dir) {
    std::set<std::string> out;
    for (auto const& e : stdfs::directory_iterator(dir))
        if (temporary_maker(e.path().filename().string())) out.insert(e.path().filename().string());
    return out;
}

// A cabinet with two clients, a day's backup taken while it had one, and
// the settings naming both folders.
class StudioCrashRestart {
public:
    StudioCrashRestart() {
        write_text(dir / "data" / "settings.json",
                   dump_json(Json{{"studioProfile", "lawyer"},
                                  {"cabinetPath", cabinets.string()},
                                  {"cabinetName", "Cab"},
                                  {"cabinetBackupPath", backups.string()}}));
        Harness h(options());
        ok(h, "studio_create_cabinet",
           {{"parentPath", cabinets.string()}, {"name", "Cab"}, {"practiceLocale", "ro-RO"}});
        ok(h, "studio_create_client", {{"cabinetRoot", root.string()}, {"name", "Ana"}});
        write_text(vault / "research" / "brief.bin", std::string(4 << 20, 'a'));
        Json entry = ok(h, "studio_run_backup", {{"cabinetRoot", root.string()}, {"backupRoot", backups.string()}});
        day = entry.value("id", "");
        backup_path = entry.value("path", "");
        ok(h, "studio_create_client", {{"cabinetRoot", root.string()}, {"name", "Bob"}});
        write_text(vault / "research" / "brief.bin", std::string(4 << 20, 'b'));
        EXPECT_EQ(h.close_and_wait(), 0);
        old_backup = tree_snapshot(backup_path);
        old_vault = tree_snapshot(vault);
    }

    Harness::Options options(std::string const& held_at = {}) const {
        Harness::Options o{.data_dir = dir / "data", .home = dir / "home"};
        if (!held_at.empty())
            o.env = {{"RAVELTHORN_TEST_HOLD_STEP", held_at}, {"RAVELTHORN_TEST_HOLD_MARK", (dir / "held").string()}};
        return o;
    }

    static Json ok(Harness& h, std::string const& cmd, Json args) {
        Json answer = h.call(cmd, std::move(args));
        EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << dump_json(answer);
        return answer.contains("ok") ? answer["ok"] : Json();
    }

    // Starts the application held at step, sends the call and kills the
    // application once it holds there.
    void kill_held(std::string const& step, std::string const& cmd, Json args) {
        Harness h(options(step));
        h.send_line(dump_json(Json{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}}));
        ASSERT_TRUE(eventually([&] { return stdfs::exists(dir / "held"); }, std::chrono::seconds(60)))
            << "the application never reached " << step;
        h.signal_and_wait(SIGKILL);
    }

    TempDir dir;
    stdfs::path cabinets = dir / "cabinets";
    stdfs::path root = cabinets / "Cab";
    stdfs::path vault = root / "Ravelthorn";
    stdfs::path backups = dir / "backups";
    std::string day;
    std::string backup_path;
    std::map<std::string, std::string> old_backup;
    std::map<std::string, std::string> old_vault;
};

TEST(StudioCrashRestart, AKilledBackupOrRestoreIsSettledByTheNextStart) {
    struct Case {
        char const* command;
        char const* step;
        bool replaced;  // whether the write had put its result in place when killed
    };
    Case const cases[] = {
        {"studio_run_backup", "backup-copying", false},
        {"studio_run_backup", "backup-swapped", true},
        {"studio_restore_backup", "restore-copied", false},
        {"studio_restore_backup", "restore-swapped", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step);
        StudioCrashRestart cabinet;
        ASSERT_FALSE(cabinet.day.empty());
        bool const backing_up = std::string(c.command) == "studio_run_backup";
        Json args = backing_up ? Json{{"cabinetRoot", cabinet.root.string()}, {"backupRoot", cabinet.backups.string()}}
                               : Json{{"cabinetRoot", cabinet.root.string()}, {"backupPath", cabinet.backup_path}};
        cabinet.kill_held(c.step, c.command, args);
        if (::testing::Test::HasFatalFailure()) return;

        Harness again(cabinet.options());
        EXPECT_NE(again.stderr_text().find("[startup] Interrupted studio writes: "), std::string::npos)
            << again.stderr_text();
        if (backing_up) {
            EXPECT_EQ(tree_snapshot(cabinet.backup_path), c.replaced ? cabinet.old_vault : cabinet.old_backup);
            EXPECT_EQ(names_in(cabinet.backups), std::vector<std::string>{cabinet.day});
        } else {
            EXPECT_EQ(tree_snapshot(cabinet.vault), c.replaced ? cabinet.old_backup : cabinet.old_vault);
        }
        EXPECT_TRUE(temporaries_below(cabinet.root).empty());
        EXPECT_TRUE(temporaries_below(cabinet.backups).empty());
        // The write goes through once asked again.
        StudioCrashRestart::ok(again, c.command, args);
        EXPECT_EQ(again.close_and_wait(), 0);
    }
}

}  // namespace
}  // namespace ravel::test
