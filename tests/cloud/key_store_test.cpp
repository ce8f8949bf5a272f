#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cloud/key_store.h"
#include "core/fs.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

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
// stands at its name (the sealed entry reached through a link or a second
// name, another user's file, a pipe, a folder) is a failure at once.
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
        ASSERT_FALSE(read) << "read as the entry";
        EXPECT_EQ(read.error(), regular ? "IO error: " + path.string() + " " + c.why : "key store entry is not a file");
    }
}

}  // namespace
}  // namespace ravel::cloud
