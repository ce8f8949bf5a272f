// The monitor sources' secret store is read only from the application's own
// file: whatever else stands at its name is an error at once (so that no
// save replaces it), never read or waited on; a save that meets one there
// leaves it as it stands.
#include "monitoring/secret_store.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel::monitoring {
namespace {

namespace fs = std::filesystem;

TEST(MonitorSecretStore, AStrangerAtTheStoresNameIsAnErrorAtOnce) {
    test::TempDir dir;
    fs::path const path = secret_store_path(dir.path());
    fs::path const outside = dir / "outside.json";
    std::string const lent = R"({"monitor-source-1": "lent"})";
    test::write_text(path, lent);
    ASSERT_EQ(load_secret_store(path), (SecretMap{{"monitor-source-1", "lent"}}));
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        test::write_text(outside, lent);
        if (!c.plant(path, outside)) continue;
        auto store = test::within_pipe_deadline(path, [&] { return load_secret_store(path); });
        if (test::is_second_name(c)) {  // a hard-link copy of the data folder: read as it is
            EXPECT_EQ(store, (SecretMap{{"monitor-source-1", "lent"}}));
            continue;
        }
        ASSERT_FALSE(store) << "read as the store";
        EXPECT_EQ(store.error(), "read secret store: IO error: " + path.string() + " " + c.why);
    }
    fs::remove_all(path);
    EXPECT_EQ(load_secret_store(path), SecretMap{});
}

TEST(MonitorSecretStore, ASaveLeavesAStrangerAtTheStoresNameAsItStands) {
    test::TempDir dir;
    fs::path const path = secret_store_path(dir.path());
    fs::path const outside = dir / "outside.json";
    std::string const users = R"({"the user's": "own"})";
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        test::write_text(outside, users);
        if (!c.plant(path, outside)) continue;
        struct ::stat planted {};
        ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
        auto saved = test::within_pipe_deadline(path, [&] { return save_secret_store(path, {{"monitor-source-1", "x"}}); });
        if (test::is_second_name(c)) {  // replaced whole: the other name keeps its file
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(load_secret_store(path), (SecretMap{{"monitor-source-1", "x"}}));
            EXPECT_EQ(test::read_text(outside), users);
            continue;
        }
        ASSERT_FALSE(saved) << "saved over " << c.name;
        EXPECT_EQ(saved.error(), "write secret store: IO error: " + path.string() + " " + c.why);
        EXPECT_TRUE(test::is_planted_entry(planted, path));
        EXPECT_EQ(test::read_text(outside), users);
    }
    fs::remove_all(path);
    ASSERT_TRUE(save_secret_store(path, {{"monitor-source-1", "x"}}));
    EXPECT_EQ(load_secret_store(path), (SecretMap{{"monitor-source-1", "x"}}));
}

}  // namespace
}  // namespace ravel::monitoring
