/*
 * Checks shared assets: id lists, additional data, manifests and sealed chunks. Many cases start
 * from manifest(), which returns a valid value that the case then alters, so a refusal can be
 * traced to that change. Encoding turns a manifest into canonical JSON and encryption seals that
 * text in a frame; decryption undoes both and has to match the project and epoch its caller
 * passes. The exact error text tells whether the schema, the authentication or the size limit
 * refused.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "task_sync/assets.h"
#include "task_sync/canonical_json.h"
#include "task_sync/fixtures.h"

namespace ravel::task_sync {
namespace {

using namespace testing;

// Leaves v and kind at their defaults and numbers the chunks from 0, as the manifest rules need.
// The digests are merely well-formed ids; nothing here hashes content, so content_length stays 10
// whatever the chunk count.
TaskSyncV2AssetManifest manifest(std::size_t chunks = 2) {
    TaskSyncV2AssetManifest m;
    m.project = kProject;
    m.key_epoch = 4;
    m.source_id = kSource;
    m.task_id = kTask;
    m.content_kind = "image";
    m.filename = "shot.png";
    m.mime_type = "image/png";
    m.content_sha256 = asset_id(9);
    m.content_length = 10;
    for (std::size_t i = 0; i < chunks; ++i) m.chunks.push_back({i, asset_id(static_cast<std::uint8_t>(i))});
    return m;
}

TEST(TaskSyncAssets, ReferenceLists) {
    std::vector<std::string> ascending;
    for (int i = 0; i < 256; ++i) ascending.push_back(asset_id(static_cast<std::uint8_t>(i)));
    // The list must ascend as text, and base64url does not keep byte order: fill 0xD0 encodes to a
    // leading '0', which sorts before the 'A' of fill 0.
    std::sort(ascending.begin(), ascending.end());
    EXPECT_TRUE(validate_asset_refs(ascending));
    EXPECT_TRUE(validate_asset_refs({}));
    auto too_many = ascending;
    too_many.push_back(std::string(43, 'z'));
    EXPECT_FALSE(validate_asset_refs(too_many));
    // A repeat and a descending pair both fail, so the order is strictly ascending.
    EXPECT_FALSE(validate_asset_refs({ascending[0], ascending[0]}));
    EXPECT_FALSE(validate_asset_refs({ascending[1], ascending[0]}));
    // An id is 43 characters for 32 bytes. 42 characters hold 31 bytes, 44 hold 33, and a final
    // 'B' sets one of the two spare bits, which makes the text non-canonical.
    for (std::string bad : {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "B"})
        EXPECT_EQ(validate_asset_id(bad).error(), kClosedSchemaMessage);
    EXPECT_FALSE(validate_descriptor({asset_id(1), 0}));
    EXPECT_TRUE(validate_descriptor({asset_id(1), 1}));
}

TEST(TaskSyncAssets, AdditionalData) {
    // A manifest is bound to its project in the place of a source, so decrypt_asset_manifest needs
    // no source id to rebuild this text. Without an ordinal the key is left out, not written as
    // null.
    EXPECT_EQ(*asset_aad(kProject, 4, kProject, "manifest", std::nullopt),
              std::string(R"({"key_epoch":4,"kind":"manifest","project":")") + kProject + R"(","source_id":")" +
                  kProject + R"(","v":2})");
    EXPECT_EQ(*asset_aad(kProject, 4, kSource, "image", 0),
              std::string(R"({"key_epoch":4,"kind":"image","ordinal":0,"project":")") + kProject +
                  R"(","source_id":")" + kSource + R"(","v":2})");
    EXPECT_FALSE(asset_aad(kProject, 4, kSource, "file", 0));
    EXPECT_FALSE(asset_aad(kProject, 0, kSource, "image", 0));
    EXPECT_FALSE(asset_aad(kProject, kMaxUint53 + 1, kSource, "image", 0));
}

TEST(TaskSyncAssets, ManifestRules) {
    struct Case {
        char const* what;
        void (*change)(TaskSyncV2AssetManifest&);
        bool ok;
    };
    // Lambdas without captures convert to the plain function pointer in Case. 512 two-byte
    // characters make 1024 bytes and pass, while 1025 bytes fail. Ordinals must run from 0 with no
    // gap, repeat or later start.
    Case const cases[] = {
        {"valid", [](auto&) {}, true},
        {"no chunks", [](auto& m) { m.chunks.clear(); m.content_length = 0; }, true},
        {"v 1", [](auto& m) { m.v = 1; }, false},
        {"kind", [](auto& m) { m.kind = "file"; }, false},
        {"content kind", [](auto& m) { m.content_kind = "file"; }, false},
        {"1024-byte name", [](auto& m) { m.filename = std::string(1024, 'x'); }, true},
        {"two-byte name", [](auto& m) { m.filename.clear(); for (int i = 0; i < 512; ++i) m.filename += "\xc3\xa9"; }, true},
        {"1025-byte name", [](auto& m) { m.filename = std::string(1025, 'x'); }, false},
        {"513-byte type", [](auto& m) { m.mime_type = std::string(513, 'x'); }, false},
        {"epoch 0", [](auto& m) { m.key_epoch = 0; }, false},
        {"ordinals 0 2", [](auto& m) { m.chunks[1].ordinal = 2; }, false},
        {"ordinals 0 0", [](auto& m) { m.chunks[1].ordinal = 0; }, false},
        {"ordinals 1 2", [](auto& m) { m.chunks[0].ordinal = 1; m.chunks[1].ordinal = 2; }, false},
        {"bad task", [](auto& m) { m.task_id = "x"; }, false},
        {"bad digest", [](auto& m) { m.content_sha256 = "AAAA"; }, false},
        {"bad chunk digest", [](auto& m) { m.chunks[1].ciphertext_sha256 = ""; }, false},
    };
    for (auto const& c : cases) {
        auto m = manifest();
        c.change(m);
        auto r = encode_asset_manifest(m);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage) << c.what; }
    }
    auto text = *encode_asset_manifest(manifest(1));
    // Object keys are sorted, so "chunks" leads the text and the ciphertext digest leads the
    // chunk.
    EXPECT_EQ(text.substr(0, 25), R"({"chunks":[{"ciphertextSh)");
    EXPECT_TRUE(check_canonical_text(text));
}

TEST(TaskSyncAssets, ChunksAreBoundToTheirPlace) {
    Key32 key = filled_key(5);
    auto frame = encrypt_asset_chunk(key, kProject, 4, kSource, "image", 1, crypto::as_bytes("chunk one"));
    ASSERT_TRUE(frame);
    auto opened = decrypt_asset_chunk(key, kProject, 4, kSource, "image", 1, *frame);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "chunk one");
    std::string const auth = "Task-sync ciphertext authentication failed.";
    // The key is right in these four calls; one part of the additional data differs each time, and
    // that alone makes authentication fail.
    EXPECT_EQ(decrypt_asset_chunk(key, kProject, 4, kSource, "image", 0, *frame).error(), auth);
    EXPECT_EQ(decrypt_asset_chunk(key, kProject, 4, kTask, "image", 1, *frame).error(), auth);
    EXPECT_EQ(decrypt_asset_chunk(key, kProject, 4, kSource, "attachment", 1, *frame).error(), auth);
    EXPECT_EQ(decrypt_asset_chunk(key, kProject, 5, kSource, "image", 1, *frame).error(), auth);
    // One byte above the 196568 that a standard frame holds.
    EXPECT_EQ(encrypt_asset_chunk(key, kProject, 4, kSource, "image", 0, Bytes(196569)).error(),
              "Task-sync plaintext exceeds its protocol frame limit.");
}

TEST(TaskSyncAssets, ManifestRoundTripAndRefusals) {
    Key32 key = filled_key(6);
    auto m = manifest();
    auto frame = encrypt_asset_manifest(key, m);
    ASSERT_TRUE(frame);
    auto back = decrypt_asset_manifest(key, kProject, 4, *frame);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(decrypt_asset_manifest(key, kProject, 5, *frame).error(), "Task-sync ciphertext authentication failed.");
    EXPECT_EQ(decrypt_asset_manifest(key, kSource, 4, *frame).error(), "Task-sync ciphertext authentication failed.");

    // A frame that authenticates but whose plaintext breaks the schema.
    auto aad = *asset_aad(kProject, 4, kProject, "manifest", std::nullopt);
    auto canonical = *encode_asset_manifest(m);
    // Seals under the same additional data as a real manifest, so the frame opens and the refusal
    // has to come from the plaintext check.
    auto seal = [&](std::string const& plaintext) {
        return *seal_frame_kind(key, crypto::as_bytes(aad), crypto::as_bytes(plaintext), FrameKind::Standard);
    };
    Json extra = *check_canonical_text(canonical);
    extra["zzz"] = 1u;
    Json missing = *check_canonical_text(canonical);
    missing.erase("filename");
    Json other_epoch = *check_canonical_text(canonical);
    // The sealed text now says epoch 5 while the caller asks for 4; the inner value must match as
    // well.
    other_epoch["keyEpoch"] = 5u;
    std::string repeated = canonical;
    // Position 1 is just after the opening brace. The repeat is spliced in as text because a Json
    // object cannot hold one key twice.
    repeated.insert(1, R"("chunks":[],)");
    for (std::string const& plaintext : {*canonicalize(extra), *canonicalize(missing), *canonicalize(other_epoch),
                                         repeated, dump_json_pretty(*check_canonical_text(canonical))})
        EXPECT_EQ(decrypt_asset_manifest(key, kProject, 4, seal(plaintext)).error(), kClosedSchemaMessage) << plaintext;
    auto big = manifest();
    big.key_epoch = kMaxUint53 + 1;
    EXPECT_EQ(encrypt_asset_manifest(key, big).error(), kClosedSchemaMessage);
}

}  // namespace
}  // namespace ravel::task_sync
