/*
 * Checks the sealing of secrets with AES-256-GCM, the key file behind it, and the Base64 codec.
 * Encrypting and decrypting take the key from a file in the data folder, which is created on first
 * use, and a sealed value is laid out as nonce, ciphertext and tag. The tests go from the bare
 * cipher with known answers to the file-backed calls, then to damaged, foreign and contested key
 * files. Tests that use the default key file need the fixture, which redirects the data folder.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "settings/base64.h"
#include "settings/secret_box.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

// Reads two digits per byte; a last unpaired digit is ignored. Writing the bound as i + 1 < size
// also keeps an empty string from wrapping below zero.
std::vector<unsigned char> hex(std::string_view h) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(std::vector<unsigned char> const& v) {
    std::string s;
    // Two digits with a leading zero keep bytes aligned: 7 becomes "07", so the text can be
    // compared with the vectors.
    for (auto b : v) s += fmt::format("{:02x}", b);
    return s;
}

// Points the application data directory at a fresh temporary directory.
struct SecretBoxTest : ::testing::Test {
    test::TempDir dir;
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }
};

TEST(SecretBoxCipher, KnownAnswerVectors) {
    // AES-256-GCM test vectors without associated data (GCM specification,
    // test cases 13, 14 and 15).
    struct Case {
        char const* key;
        char const* nonce;
        char const* plain;
        char const* sealed;  // ciphertext || tag
    };
    Case const cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
         "0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
         "ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.sealed);
        SecretKey key;
        auto k = hex(c.key);
        // The copy does not check the array's size, so a vector's key must be 64 hex digits and
        // its nonce 24.
        std::copy(k.begin(), k.end(), key.begin());
        std::array<unsigned char, kSecretNonceBytes> nonce;
        auto n = hex(c.nonce);
        std::copy(n.begin(), n.end(), nonce.begin());
        auto p = hex(c.plain);
        std::string plain(p.begin(), p.end());
        auto sealed = aes256gcm_seal(key, nonce, plain);
        ASSERT_TRUE(sealed);
        // The sealed value begins with the nonce, which is why opening it needs only the key.
        EXPECT_EQ(to_hex(*sealed), std::string(c.nonce) + c.sealed);
        auto opened = aes256gcm_open(key, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

TEST_F(SecretBoxTest, SealAndOpen) {
    auto a = secret_encrypt("sk-test");
    auto b = secret_encrypt("sk-test");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonces
    EXPECT_EQ(a->size(), 12u + 7u + 16u);
    EXPECT_EQ(*secret_decrypt(*a), "sk-test");
    EXPECT_EQ(*secret_decrypt(*b), "sk-test");

    struct stat st {};
    ASSERT_EQ(::stat((dir / ".zq.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    auto empty = secret_encrypt("");
    ASSERT_TRUE(empty);
    // An empty text still costs a 12-byte nonce and a 16-byte tag, so 28 bytes is the least a
    // sealed value can have and 27 is refused by length alone.
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(*secret_decrypt(*empty), "");
    EXPECT_EQ(secret_decrypt(std::vector<unsigned char>(27)).error().message(),
              "ciphertext is too short: got 27 bytes, need at least 28");
    // Flips one bit in each of the 35 bytes in turn. Nonce, ciphertext and tag are all covered by
    // the authentication, so every change gives the same error.
    for (std::size_t i = 0; i < a->size(); ++i) {
        auto tampered = *a;
        tampered[i] ^= 0x01;
        EXPECT_EQ(secret_decrypt(tampered).error().message(), "decrypt failed (wrong key or corrupted data)");
    }
    // Encrypting accepts any bytes, while decrypting requires UTF-8. 0xff cannot occur in UTF-8,
    // so this value authenticates and then fails the text check.
    auto not_utf8 = secret_encrypt(std::string("\xff\xfe", 2));
    EXPECT_EQ(secret_decrypt(*not_utf8).error().message(), "utf8 decode failed");
}

TEST_F(SecretBoxTest, ForeignValueCreatesTheKeyAndFailsToOpen) {
    SecretKey other{};
    other[0] = 7;
    auto sealed = aes256gcm_seal(other, {}, "secret");
    // No key file exists yet, so decrypting creates one; the new key differs from the one used to
    // seal, and the tag check fails.
    EXPECT_EQ(secret_decrypt(*sealed).error().message(), "decrypt failed (wrong key or corrupted data)");
    EXPECT_TRUE(std::filesystem::exists(dir / ".zq.key"));
}

TEST_F(SecretBoxTest, CorruptedKeyFileIsReportedAndKept) {
    // One byte short of a key. The file is reported and left alone, because a fresh key could not
    // open values sealed under the old one.
    test::write_text(dir / ".zq.key", std::string(31, 'k'));
    EXPECT_EQ(secret_encrypt("x").error().message(), "key file is corrupted: expected 32 bytes, got 31");
    // 40 bytes pass the 28-byte minimum, so the key file is what stops this call.
    EXPECT_EQ(secret_decrypt(std::vector<unsigned char>(40)).error().message(),
              "key file is corrupted: expected 32 bytes, got 31");
    EXPECT_EQ(std::filesystem::file_size(dir / ".zq.key"), 31u);
}

// The key is read only from the application's own key file: a key that a
// stranger at its name would lend (a link to a file outside, another user's
// file) is never used, a pipe there never waited on. A key file with
// another name too (a hard-link copy of the data folder) is the key.
TEST_F(SecretBoxTest, AStrangerAtTheKeysNameLendsNoKey) {
    auto const path = dir / ".zq.key";
    auto const outside = dir / "outside.key";
    for (auto const& c : test::kFileStrangers) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        // Written again for each case, so every case starts with the same outside file.
        test::write_text(outside, std::string(32, 'k'));
        if (!c.plant(path, outside)) continue;
        auto key = test::within_pipe_deadline(path, [&] { return load_or_create_key_file(path); });
        if (test::is_second_name(c)) {
            ASSERT_TRUE(key) << key.error().message();
            EXPECT_EQ(std::string(key->begin(), key->end()), std::string(32, 'k'));
            EXPECT_EQ(test::read_text(outside), std::string(32, 'k'));
            continue;
        }
        ASSERT_FALSE(key) << "a key was used";
        // Here a stranger is an error that names the path and the reason, whereas the loop-metrics
        // key replaces what it can.
        EXPECT_EQ(key.error().message(), fmt::format("io error: {} {}", path.string(), c.why));
        EXPECT_EQ(test::read_text(outside), std::string(32, 'k'));
    }
}

TEST_F(SecretBoxTest, ConcurrentCreatorsAgreeOnOneKey) {
    // Each round starts without a key file; every thread creates or reads it
    // through the uncached path, and all must end with the key on disk.
    for (int round = 0; round < 20; ++round) {
        auto path = dir / fmt::format("round-{}", round) / ".zq.key";
        std::filesystem::create_directories(path.parent_path());
        std::vector<SecretKey> keys(8);
        // Bytes and not vector<bool>, whose elements share storage: threads writing neighbouring
        // bits would race.
        std::vector<char> ok(8, 0);  // one byte per thread
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                auto k = load_or_create_key_file(path);
                ok[t] = k.has_value();
                if (k) keys[t] = *k;
            });
        // Each thread writes only its own slots, and joining them all makes those writes visible
        // before they are read below.
        for (auto& t : threads) t.join();
        auto on_disk = test::read_text(path);
        ASSERT_EQ(on_disk.size(), 32u);
        for (int t = 0; t < 8; ++t) {
            ASSERT_TRUE(ok[t]);
            EXPECT_EQ(std::string(keys[t].begin(), keys[t].end()), on_disk);
        }
        // No temporary files are left behind.
        std::size_t entries = 0;
        for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
        // The single entry is the key file itself.
        EXPECT_EQ(entries, 1u);
    }
}

TEST(Base64, StrictStandardForm) {
    EXPECT_EQ(base64_encode(std::string_view("")), "");
    EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
    EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
    // The bits of fb ff split into 62, 63 and 60, which are "+", "/" and "8"; this covers the two
    // characters that differ in the URL-safe alphabet.
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
    struct Case {
        char const* text;
        bool ok;
    };
    // Padding is required and the unused bits must be zero. "g" is 100000, whose last four bits
    // are clear, so "Zg==" passes, while "h" is 100001 and "Zh==" fails. In "Zm9=" the "9" is
    // 111101 and its last two bits are not clear. Whitespace, a final newline, joined texts and
    // the URL-safe characters are refused too.
    Case const cases[] = {{"", true},      {"Zg==", true},  {"Zm8=", true},   {"Zm9v", true},  {"+/8=", true},
                          {"Zg", false},   {"Zg=", false},  {"Zh==", false},  {"Zm9=", false}, {"Zm 9v", false},
                          {"Z===", false}, {"Zg==Zg==", false}, {"-_8=", false}, {"Zm9v\n", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text).has_value(), c.ok);
    }
    auto round = base64_decode(base64_encode(std::string_view("hello world")));
    EXPECT_EQ(std::string(round->begin(), round->end()), "hello world");
}

}  // namespace
}  // namespace ravel
