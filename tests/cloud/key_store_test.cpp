#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud/credential_vault.h"
#include "cloud/key_store.h"
#include "core/fs.h"
#include "support/file_strangers.h"
#include "support/other_owner.h"
#include "support/pipe_deadline.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::cloud {
namespace {

SecretKey test_key() {
    SecretKey k{};
    k.fill(7);
    return k;
}

TEST(FileKeyStore, SealedEntriesRoundTrip) {
    ravel::test::TempDir dir;
    FileKeyStore store(dir.path() / "keychain", [] { return SecretBoxResult<SecretKey>(test_key()); });
    EXPECT_FALSE(*store.read(kCloudCredentialsService, "vault-v1"));
    ASSERT_TRUE(store.write(kCloudCredentialsService, "identity-v2:a/b", "secret-token"));
    EXPECT_EQ(**store.read(kCloudCredentialsService, "identity-v2:a/b"), "secret-token");
    auto path = store.entry_path(kCloudCredentialsService, "identity-v2:a/b");
    EXPECT_EQ(path.filename(), "identity-v2%3Aa%2Fb");
    auto content = read_file(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->find("secret-token"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(store.remove(kCloudCredentialsService, "identity-v2:a/b"));
    ASSERT_TRUE(store.remove(kCloudCredentialsService, "identity-v2:a/b"));
    EXPECT_FALSE(*store.read(kCloudCredentialsService, "identity-v2:a/b"));
}

TEST(FileKeyStore, AWriteMakesAMissingDataFolderPrivate) {
    ravel::test::TempDir dir;
    FileKeyStore store(dir.path() / "data" / "app" / "keychain", [] { return SecretBoxResult<SecretKey>(test_key()); });
    EXPECT_FALSE(*store.read(kCloudCredentialsService, "vault-v1"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));  // a read makes nothing
    ASSERT_TRUE(store.write(kCloudCredentialsService, "vault-v1", "secret-token"));
    for (auto const& folder : {dir.path() / "data", dir.path() / "data" / "app"}) {
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(**store.read(kCloudCredentialsService, "vault-v1"), "secret-token");
}

TEST(FileKeyStore, UnreadableEntryIsAFailure) {
    ravel::test::TempDir dir;
    FileKeyStore store(dir.path() / "keychain", [] { return SecretBoxResult<SecretKey>(test_key()); });
    ASSERT_TRUE(store.write(kCloudCredentialsService, "vault-v1", "x"));
    ASSERT_TRUE(atomic_write_file(store.entry_path(kCloudCredentialsService, "vault-v1"), "AAAA"));
    EXPECT_FALSE(store.read(kCloudCredentialsService, "vault-v1"));
    FileKeyStore other_key(dir.path() / "keychain", [] {
        SecretKey k{};
        return SecretBoxResult<SecretKey>(k);
    });
    ASSERT_TRUE(store.write(kCloudCredentialsService, "vault-v1", "x"));
    EXPECT_FALSE(other_key.read(kCloudCredentialsService, "vault-v1"));
    EXPECT_FALSE(store.read("../escape", "x"));
    EXPECT_EQ(percent_encode_account(".."), "%2E%2E");
}

// An entry is read only from the application's own file: whatever else
// stands at its name (the sealed entry reached through a link, another
// user's file, a pipe, a folder) is a failure at once. An entry with another
// name too (a hard-link copy of the data folder) is read as it is.
TEST(FileKeyStore, AStrangerAtAnEntrysNameIsAFailure) {
    ravel::test::TempDir dir;
    FileKeyStore store(dir.path() / "keychain", [] { return SecretBoxResult<SecretKey>(test_key()); });
    ASSERT_TRUE(store.write(kCloudCredentialsService, "vault-v1", "secret-token"));
    auto const path = store.entry_path(kCloudCredentialsService, "vault-v1");
    auto const outside = dir / "outside";
    std::filesystem::rename(path, outside);
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        if (!c.plant(path, outside)) continue;
        bool const regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
        auto read = test::within_pipe_deadline(path, [&] { return store.read(kCloudCredentialsService, "vault-v1"); });
        if (test::is_second_name(c)) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, std::optional<std::string>("secret-token"));
            continue;
        }
        ASSERT_FALSE(read) << "read as the entry";
        EXPECT_EQ(read.error(), regular ? "IO error: " + path.string() + " " + c.why : "key store entry is not a file");
    }
}

FileKeyStore store_under(std::filesystem::path const& data) {
    return FileKeyStore(data / "keychain", [] { return SecretBoxResult<SecretKey>(test_key()); });
}

// A folder of the store (the keychain or a service's folder) that is a link
// to a folder of the user's, or another user's folder: the read fails, the
// vault's load with it, and no write or removal makes, changes or removes
// anything where it leads; the log names the folder.
TEST(FileKeyStore, AFolderThatIsALinkOrAnotherUsersIsRefusedAndNothingIsWrittenThere) {
    ravel::test::TempDir dir;
    auto const keychain = dir / "data" / "keychain";
    auto const service = keychain / std::string(kCloudCredentialsService);
    struct Case {
        char const* name;
        std::filesystem::path folder;
        bool another_users;  // another user's folder instead of a link
    } const cases[] = {
        {"the keychain a link", keychain, false},
        {"the service's folder a link", service, false},
        {"the service's folder another user's", service, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "data");
        std::filesystem::remove_all(dir / "users");
        // The user's folder holds what the store would find, or put, there.
        test::UsersFolder users(dir / "users", {{"notes.txt", test::kStrangersText},
                                                {std::string(kCloudCredentialsService) + "/kept", "kept\n"}});
        std::string why = "is a symbolic link";
        if (c.another_users) {
            std::filesystem::create_directories(c.folder);
            if (::geteuid() == test::kOtherOwner ||
                ::chown(c.folder.c_str(), test::kOtherOwner, test::kOtherOwner) != 0)
                continue;  // not here
            why = "is not the user's own";
        } else {
            users.link_at(c.folder);
        }
        auto store = store_under(dir / "data");
        test::WarningCapture warnings;
        auto read = store.read(kCloudCredentialsService, "vault-v1");
        ASSERT_FALSE(read) << "read through the folder";
        EXPECT_EQ(read.error(), "IO error: " + c.folder.string() + " " + why);
        CredentialVault vault(store);
        auto loaded = vault.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "Secure system credential storage is unavailable.");
        auto written = store.write(kCloudCredentialsService, "vault-v1", "secret-token");
        ASSERT_FALSE(written) << "written through the folder";
        EXPECT_EQ(written.error(), "IO error: " + c.folder.string() + " " + why);
        EXPECT_FALSE(store.remove(kCloudCredentialsService, "kept"));
        EXPECT_NE(warnings.text().find(c.folder.string() + " " + why + "; it is left as it is"), std::string::npos)
            << warnings.text();
        EXPECT_TRUE(users.untouched());
    }
}

// The keychain and the service's folder exchanged again and again with a
// link to a folder of the user's while entries are written, read and
// removed: nothing is made, changed or removed in the user's folder.
TEST(FileKeyStore, AFolderExchangedWithALinkWhileEntriesAreWrittenTakesNothingOfTheUsers) {
    ravel::test::TempDir dir;
    auto const keychain = dir / "data" / "keychain";
    for (auto const& folder : {keychain, keychain / std::string(kCloudCredentialsService)}) {
        SCOPED_TRACE(folder.filename().string());
        std::filesystem::remove_all(dir / "data");
        std::filesystem::remove_all(dir / "users");
        auto store = store_under(dir / "data");
        ASSERT_TRUE(store.write(kCloudCredentialsService, "vault-v1", "first"));
        std::string const entry = std::string(kCloudCredentialsService) + "/vault-v1";
        test::UsersFolder users(dir / "users", {{"notes.txt", test::kStrangersText},
                                                {"vault-v1", "the user's own\n"},
                                                {entry, "the user's own\n"}});
        {
            test::FolderSwapper swapper(folder, users.path());
            for (int i = 0; i < 200; ++i) {
                (void)store.write(kCloudCredentialsService, "vault-v1", "secret-token");
                (void)store.read(kCloudCredentialsService, "vault-v1");
                if (i % 10 == 0) (void)store.remove(kCloudCredentialsService, "vault-v1");
            }
            EXPECT_GT(swapper.swaps(), 0u);
        }
        EXPECT_TRUE(users.untouched());
        std::filesystem::remove_all(folder.string() + ".swap-link");
    }
}

// A write meets a stranger at the entry's name (a link to a file or folder of
// the user's, dangling or not, a second name of a file outside, a pipe, a
// folder, another user's file): it is moved aside whole and named, and the
// entry written anew; nothing it names changes, and a pipe is never waited on. A removal leaves it where it stands and fails.
TEST(FileKeyStore, AStrangerAtAnEntrysNameIsMovedAsideByAWriteAndLeftByARemoval) {
    ravel::test::TempDir dir;
    auto store = store_under(dir / "data");
    auto const outside = dir / "outside.txt";
    test::write_text(outside, "the user's own\n");
    ::chmod(outside.c_str(), 0644);
    auto const path = store.entry_path(kCloudCredentialsService, "vault-v1");
    std::filesystem::create_directories(path.parent_path());
    for (auto const& c : test::every_file_stranger()) {
        for (bool const removing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (removing ? ", removed" : ", written"));
            for (auto const& moved : test::moved_aside_from(path)) std::filesystem::remove_all(moved);
            std::filesystem::remove_all(path);
            std::filesystem::remove_all(test::linked_folder(outside));
            if (!c.plant(path, outside)) continue;
            struct stat planted {};
            ASSERT_EQ(::lstat(path.c_str(), &planted), 0);
            test::WarningCapture warnings;
            if (test::is_second_name(c)) {
                // No stranger: written whole or removed by this name alone.
                auto done = removing ? store.remove(kCloudCredentialsService, "vault-v1")
                                     : store.write(kCloudCredentialsService, "vault-v1", "secret-token");
                ASSERT_TRUE(done) << done.error();
                if (removing) {
                    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
                } else {
                    EXPECT_EQ(**store.read(kCloudCredentialsService, "vault-v1"), "secret-token");
                }
                EXPECT_TRUE(test::moved_aside_from(path).empty());
            } else if (removing) {
                auto removed = test::within_pipe_deadline(
                    path, [&] { return store.remove(kCloudCredentialsService, "vault-v1"); });
                ASSERT_FALSE(removed);
                EXPECT_EQ(removed.error(), "IO error: " + path.string() + " " + c.why);
                EXPECT_TRUE(test::is_planted_entry(planted, path));
            } else {
                auto written = test::within_pipe_deadline(
                    path, [&] { return store.write(kCloudCredentialsService, "vault-v1", "secret-token"); });
                ASSERT_TRUE(written) << written.error();
                EXPECT_EQ(**store.read(kCloudCredentialsService, "vault-v1"), "secret-token");
                auto const moved = test::moved_aside_from(path);
                ASSERT_EQ(moved.size(), 1u);
                EXPECT_TRUE(test::is_planted_entry(planted, moved[0]));
                EXPECT_NE(warnings.text().find(c.why + std::string("; it was moved aside to")), std::string::npos)
                    << warnings.text();
            }
            EXPECT_EQ(test::read_text(outside), "the user's own\n");
            EXPECT_TRUE(test::nothing_made_outside(outside));
            struct stat st {};
            ASSERT_EQ(::stat(outside.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
    }
}

}  // namespace
}  // namespace ravel::cloud
