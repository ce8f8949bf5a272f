// A second process for the settings tests: writes to the settings of the
// data directory named by RAVELTHORN_APP_DATA_DIR while the test process
// does the same.
//
//   ravel_settings_writer keys <id> <n>    n locked read-modify-writes, each adding an API key and an other key
//   ravel_settings_writer grant <id> <n>   n grants of approved tools to the project "/proj"
//   ravel_settings_writer poison           fails inside the settings locks, then tries to read the settings
//   ravel_settings_writer opened <path>    opens the data directory's database, waits until its standard input
//                                          ends, then records "project_opened" for the project at path
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/app_paths.h"
#include "settings/approved_tools.h"
#include "settings/loop_metrics.h"
#include "settings/settings_store.h"
#include "storage/database.h"

using namespace ravel;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string mode = argv[1];
    if (mode == "keys" && argc == 4) {
        std::string id = argv[2];
        int n = std::atoi(argv[3]);
        for (int i = 0; i < n; ++i) {
            auto r = modify_settings_at_path(settings_path(), [&](AppSettings& s) -> SettingsResult<void> {
                s.api_keys["p" + id + "-" + std::to_string(i)] = "secret-" + id + "-" + std::to_string(i);
                s.other_keys["c" + id + "-" + std::to_string(i)] = i;
                return {};
            });
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().c_str());
                return 1;
            }
        }
        return 0;
    }
    if (mode == "grant" && argc == 4) {
        std::string id = argv[2];
        int n = std::atoi(argv[3]);
        for (int i = 0; i < n; ++i) {
            ProjectApprovedToolsMutation m{"grant", "t" + id + "-" + std::to_string(i), std::nullopt};
            if (auto r = mutate_project_approved_tools("/proj", m); !r) {
                std::fprintf(stderr, "%s\n", r.error().c_str());
                return 1;
            }
        }
        return 0;
    }
    if (mode == "opened" && argc == 3) {
        auto db = Database::open((app_data_dir_or_current() / "ravelthorn.db").string());
        if (!db) {
            std::fprintf(stderr, "%s\n", db.error().message().c_str());
            return 1;
        }
        // Every start of a round is released at once, when the test closes their input.
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        if (auto r = record_loop_event(**db, LoopEventInput{LoopEventName::ProjectOpened, argv[2]}); !r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "poison") {
        try {
            auto locks = SettingsLocks::acquire(settings_path());
            if (!locks) return 1;
            throw std::runtime_error("failure inside the settings locks");
        } catch (std::runtime_error const&) {
        }
        auto r = get_settings();
        std::printf("%s\n", r ? "<ok>" : r.error().c_str());
        auto w = update_settings_at_path(settings_path(), AppSettings::record_default());
        std::printf("%s\n", w ? "<ok>" : w.error().c_str());
        return 0;
    }
    return 2;
}
