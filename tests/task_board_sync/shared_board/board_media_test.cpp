// A shared board's images and files downloaded from the service: in display
// order per task, images as data URLs, files in the attachment cache, and
// every answer that does not match what the board refers to refused.
#include "task_board_sync/shared_board/board_media.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/random.h"
#include "fake_cli/fake_cli_support.h"
#include "settings/base64.h"
#include "support/temp_dir.h"
#include "task_board_sync/asset_preparation.h"
#include "task_board_sync/board_builder.h"
#include "task_collaboration/share_fixture.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;
using task_sync::TaskSyncV2AssetDescriptor;
using task_sync::TaskSyncV2AssetManifest;

// The service's copy of one asset: the manifest frame and the chunk frames.
struct StoredAsset {
    std::string manifest;
    std::vector<std::string> chunks;
};

// A fake service that answers from a map. Tests seal assets into it with put, attach them to tasks
// with refer, and run the download with materialize. The data directory is temporary, so cached
// files stay apart from real ones.
struct MediaFixture : task_collaboration::testing::ShareFixture {
    test::TempDir data;
    test::ScopedEnv env;
    SharedTaskMutationContextV2 shared = board_context(3);
    // Keyed by asset id, which is the digest of the manifest frame.
    std::map<std::string, StoredAsset> service;
    /// Changes an answer before it is sent; what is "manifest" or "chunks/{n}".
    std::function<void(std::string const& what, Json&)> change = [](std::string const&, Json&) {};

    MediaFixture() {
        env.set("RAVELTHORN_APP_DATA_DIR", data.path().string());
        // The handler captures this fixture, so the fixture must stay where it is while requests
        // can arrive.
        cloud.cloud.handle([this](test::RecordedRequest const& r) -> std::optional<test::FakeAnswer> {
            std::string const prefix = std::string("/v1/task-shares/") + kBoardShare + "/v2/assets/";
            // Gives no answer to anything but a GET below this board's asset path.
            if (r.method != "GET" || !r.path.starts_with(prefix)) return std::nullopt;
            auto rest = r.path.substr(prefix.size());
            // A rest of "ID/chunks/0" splits into the id "ID" and the request "chunks/0", the same
            // form that change receives.
            auto id = rest.substr(0, rest.find('/'));
            auto what = rest.substr(id.size() + 1);
            auto found = service.find(id);
            if (found == service.end())
                return test::FakeAnswer{404, R"({"error":{"code":"asset_not_found","message":"No such asset."}})"};
            auto const& stored = found->second;
            Json answer;
            if (what == "manifest") {
                // The chunk count is taken from the stored frames, not from the sealed manifest,
                // so a test can make the two disagree.
                answer = manifest_answer(id, stored.manifest, stored.chunks.size());
            } else {
                auto ordinal = std::stoul(what.substr(std::string("chunks/").size()));
                answer = chunk_answer(id, ordinal, stored.chunks.at(ordinal));
            }
            // Runs on the answer before it becomes text, so a test can alter one key and leave the
            // rest valid. The default does nothing, which is why no check for an empty function is
            // needed.
            change(what, answer);
            return test::FakeAnswer{200, dump_json(answer)};
        });
    }

    /// Seals content for task n, optionally with a changed manifest, and
    /// hands it to the service; the descriptor a task refers to it with.
    TaskSyncV2AssetDescriptor put(int n, std::string_view kind, std::uint64_t index, std::string const& filename,
                                  std::string const& media_type, std::string_view content,
                                  std::function<void(TaskSyncV2AssetManifest&)> const& tweak = {}) {
        auto asset = prepare_task_sync_v2_asset(shared.epoch_key, shared.board, task_id(n), kind, index, filename,
                                                media_type, content)
                         .value();
        // Opens the sealed manifest, edits it and seals it again, without touching the chunks. The
        // result decrypts correctly but contradicts its own content, which is what the length and
        // digest checks must notice.
        if (tweak) {
            auto manifest =
                task_sync::decrypt_asset_manifest(shared.epoch_key, kBoardShare, 1, asset.manifest_frame).value();
            tweak(manifest);
            asset.manifest_frame = task_sync::encrypt_asset_manifest(shared.epoch_key, manifest).value();
        }
        // Must come after the tweak. The id is the digest of the final frame; taken earlier, it
        // would no longer fit and a tweaked manifest would be refused for its digest alone.
        auto id = task_sync::sha256_text(asset.manifest_frame);
        service[id] = StoredAsset{asset.manifest_frame, asset.chunk_frames};
        // The descriptor always names key epoch 1, whatever the board's current epoch is.
        return {id, 1};
    }
    // Appends without sorting, so a test decides the order in which references stand on the task.
    void refer(int n, TaskSyncV2AssetDescriptor const& descriptor) {
        shared.state.tasks.at(task_id(n)).task.shared_assets.push_back(descriptor);
    }
    // Reads the board and state as they are at the time of the call, so a test makes its changes
    // to them first.
    Outcome<LocalTaskMedia> materialize() {
        return materialize_task_sync_v2_board_media(context().target("token-1"), shared.board, shared.epoch_key,
                                                    kBoardDevice, shared.state);
    }
    // Counts from the start of the test, not since the last call.
    std::vector<test::RecordedRequest> asset_requests() {
        std::vector<test::RecordedRequest> out;
        for (auto& r : share_requests())
            if (r.path.find("/v2/assets/") != std::string::npos) out.push_back(std::move(r));
        return out;
    }
};

std::string data_url(std::string const& type, std::string const& bytes) {
    return "data:" + type + ";base64," + base64_encode(bytes);
}

// Images are ordered by their index and then by asset id, however the task lists them.
TEST(BoardMedia, EachLiveTaskGetsItsImagesAndFilesInDisplayOrder) {
    MediaFixture f;
    auto second = f.put(0, "image", 2, "image-3.png", "image/png", "second");
    auto first = f.put(0, "image", 1, "image-2.gif", "image/gif", "first");
    auto tie_one = f.put(0, "image", 3, "image-4.png", "image/png", "tie one");
    auto tie_two = f.put(0, "image", 3, "image-4.png", "image/png", "tie two");
    // The ids are digests of sealed frames and are not known in advance, so the expected content
    // of the tied images is looked up by id.
    std::map<std::string, std::string> tie_content{{tie_one.asset_id, "tie one"}, {tie_two.asset_id, "tie two"}};
    auto [low, high] = tie_one.asset_id < tie_two.asset_id ? std::pair(tie_one, tie_two) : std::pair(tie_two, tie_one);
    // A file of two chunks, the second one byte long.
    std::string large(kAssetChunkSize + 1, 'x');
    // The last byte alone fills the second chunk. Being different, it shows up if that chunk is
    // lost or misplaced.
    large.back() = 'y';
    // The name has a directory and two letters outside ASCII. The cached file drops the directory
    // and replaces each such letter, two bytes in UTF-8, with one underscore.
    auto file = f.put(0, "attachment", 0, "reports/r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", large);
    // Referred to out of order, the ties against their asset-id order.
    for (auto const& d : {second, high, file, first, low}) f.refer(0, d);
    // A deleted task is left out without asking for its assets.
    f.shared.state.tasks.at(task_id(2)).task.tombstone = true;
    // The service does not hold this asset, so a request for it would be answered with 404 and
    // fail the whole run.
    f.refer(2, {task_sync::sha256_text("not on the service"), 1});

    auto media = f.materialize();
    ASSERT_TRUE(media) << media.error();
    Json images = Json::array({data_url("image/gif", "first"), data_url("image/png", "second"),
                               data_url("image/png", tie_content[low.asset_id]),
                               data_url("image/png", tie_content[high.asset_id])});
    // The asset id is part of the path, so two files of the same name do not overwrite each other.
    auto path = (f.data / "shared-task-assets" / "v2" / kBoardShare / file.asset_id / "r_sum_.pdf").string();
    // Task 1 has no assets but still gets an entry with two empty lists; the deleted task 2 gets
    // none.
    EXPECT_EQ(*media, (LocalTaskMedia{{task_id(0), {dump_json(images), dump_json(Json::array({path}))}},
                                      {task_id(1), {"[]", "[]"}}}));
    EXPECT_EQ(test::read_text(path), large);

    auto requests = f.asset_requests();
    // Five manifests, then one chunk for each of the four images and two for the file.
    ASSERT_EQ(requests.size(), 5u + 6u) << "a manifest per asset and a request per chunk";
    for (auto const& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_TRUE(r.target.ends_with(std::string("?device_id=") + kBoardDevice + "&membership_generation=1&key_epoch=1"))
            << r.target;
        EXPECT_EQ(r.header("Authorization"), "Bearer token-1");
    }

    // A second run downloads everything again and rewrites the file in place.
    test::write_text(path, "edited here");
    auto again = f.materialize();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *media);
    EXPECT_EQ(test::read_text(path), large);
    // The count doubles exactly, so the second run took nothing from the cache.
    EXPECT_EQ(f.asset_requests().size(), 2 * requests.size());
}

// Each case spoils one thing, either in the sealed manifest or in the service's answer around it,
// and expects the message of the check responsible.
TEST(BoardMedia, AnAnswerThatDoesNotMatchTheReferenceIsRefused) {
    MediaFixture probe;
    auto other_manifest = prepare_task_sync_v2_asset(probe.shared.epoch_key, probe.shared.board, task_id(0), "attachment",
                                                     0, "other.txt", "text/plain", "other")
                              .value()
                              .manifest_frame;
    // Properly sealed, but under a fresh asset id, so it belongs to no manifest used here.
    auto other_chunk = task_sync::encrypt_asset_chunk(probe.shared.epoch_key, kBoardShare, 1, uuid_v4(), "attachment", 0,
                                                      crypto::as_bytes(std::string_view("other")))
                           .value();
    using Tweak = std::function<void(TaskSyncV2AssetManifest&)>;
    using Change = std::function<void(std::string const&, Json&)>;
    // Limits an edit to one kind of answer and passes the others unchanged. The arguments are
    // captured by value because the returned function outlives this call.
    auto on = [](std::string const& what, std::function<void(Json&)> edit) -> Change {
        return [what, edit](std::string const& asked, Json& answer) {
            if (asked == what) edit(answer);
        };
    };
    constexpr char kBadManifest[] = "Ravelthorn Cloud returned an invalid encrypted task asset manifest.";
    constexpr char kBadChunk[] = "Ravelthorn Cloud returned an invalid encrypted task asset chunk.";
    constexpr char kInvalidManifest[] = "The decrypted task asset manifest is invalid.";
    constexpr char kMismatch[] = "A downloaded shared task asset did not match its encrypted manifest.";
    // A tweak edits the manifest before it is sealed; a change edits the answer on its way out.
    // The content "some content" has 12 bytes: declared as 11, it is refused for exceeding the
    // length, while declared as 13 it shows only as a mismatch once everything has arrived. The
    // ordinal 9007199254740992 is 2^53, one past the largest allowed integer.
    struct Case {
        char const* name;
        std::string kind = "attachment";
        std::string media_type = "text/plain";
        Tweak tweak;
        Change change;
        std::string expected;
    } const cases[] = {
        {"another asset's manifest with its own digest", "attachment", "text/plain", {},
         on("manifest",
            [&](Json& a) {
                // The frame and its digest are replaced together and agree with each other. Only
                // the comparison with the asset id on the task can show that this is the wrong
                // manifest.
                a["manifest_ciphertext"] = other_manifest;
                a["manifest_ciphertext_sha256"] = task_sync::sha256_text(other_manifest);
            }),
         kBadManifest},
        {"an answer for another asset id", "attachment", "text/plain", {},
         on("manifest", [](Json& a) { a["asset_id"] = task_sync::sha256_text("elsewhere"); }), kBadManifest},
        {"a manifest digest that is not the frame's", "attachment", "text/plain", {},
         on("manifest", [](Json& a) { a["manifest_ciphertext_sha256"] = task_sync::sha256_text("elsewhere"); }),
         kBadManifest},
        {"a manifest digest of the wrong size", "attachment", "text/plain", {},
         on("manifest", [](Json& a) { a["manifest_ciphertext_sha256"] = "AAAA"; }),
         task_sync::decode_32_bytes("AAAA", "asset manifest ciphertext hash").error()},
        {"a key the manifest answer does not define", "attachment", "text/plain", {},
         on("manifest", [](Json& a) { a["note"] = "extra"; }), "Ravelthorn Cloud returned an invalid task-sync response."},
        {"a chunk count the manifest does not have", "attachment", "text/plain", {},
         on("manifest", [](Json& a) { a["chunk_count"] = 2; }), kInvalidManifest},
        {"a media type with a parameter", "attachment", "text/plain; charset=utf-8", {}, {}, kInvalidManifest},
        {"a media type with a comma", "attachment", "text/plain,x", {}, {}, kInvalidManifest},
        {"an image that is a PDF", "image", "application/pdf", {}, {}, "A shared task image has an invalid media type."},
        {"a chunk ordinal beyond the protocol's integers", "attachment", "text/plain", {},
         on("chunks/0", [](Json& a) { a["chunk_ordinal"] = 9007199254740992ULL; }),
         "Ravelthorn Cloud returned an invalid task asset chunk ordinal."},
        {"another chunk's ordinal", "attachment", "text/plain", {},
         on("chunks/0", [](Json& a) { a["chunk_ordinal"] = 1; }), kBadChunk},
        {"a chunk the manifest does not name", "attachment", "text/plain", {},
         on("chunks/0",
            [&](Json& a) {
                // Here too the digest fits the frame, so the refusal must come from the chunks
                // named in the manifest. The next case replaces the frame alone and is caught by
                // the digest.
                a["ciphertext"] = other_chunk;
                a["ciphertext_sha256"] = task_sync::sha256_text(other_chunk);
            }),
         kBadChunk},
        {"a chunk digest that is not the frame's", "attachment", "text/plain", {},
         on("chunks/0", [&](Json& a) { a["ciphertext"] = other_chunk; }), kBadChunk},
        {"more content than declared", "attachment", "text/plain",
         [](TaskSyncV2AssetManifest& m) { m.content_length -= 1; }, {},
         "A decrypted shared task asset exceeds its declared length."},
        {"less content than declared", "attachment", "text/plain",
         [](TaskSyncV2AssetManifest& m) { m.content_length += 1; }, {}, kMismatch},
        {"another content digest", "attachment", "text/plain",
         [](TaskSyncV2AssetManifest& m) { m.content_sha256 = task_sync::sha256_text("other"); }, {}, kMismatch},
        {"an asset of another task", "image", "image/png",
         [](TaskSyncV2AssetManifest& m) { m.task_id = task_id(1); }, {},
         "A shared task asset is bound to a different task."},
        {"an answer that is not a record", "attachment", "text/plain", {},
         on("manifest", [](Json& a) { a = Json(); }), "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MediaFixture f;
        auto filename = c.kind == "image" ? "image-1.png" : "notes.txt";
        f.refer(0, f.put(0, c.kind, 0, filename, c.media_type, "some content", c.tweak));
        // An empty function must not be assigned: the handler calls it for each answer, and
        // calling an empty std::function throws.
        if (c.change) f.change = c.change;
        auto media = f.materialize();
        ASSERT_FALSE(media);
        EXPECT_EQ(media.error(), c.expected);
        // No file may appear under its final name after a refusal, even when its chunks were
        // already received. The service holds a single asset here, so the first entry is the one
        // asked for.
        EXPECT_FALSE(std::filesystem::exists(f.data / "shared-task-assets" / "v2" / kBoardShare / f.service.begin()->first /
                                             "notes.txt"));
    }
}

// These references are wrong in ways that the local state alone can show, so they are refused
// without asking the service.
TEST(BoardMedia, RefusalsBeforeAnyRequest) {
    struct Case {
        char const* name;
        std::function<void(MediaFixture&)> setup;
        std::string expected;
    } const cases[] = {
        {"a reference from a retired key epoch",
         [](MediaFixture& f) {
             // The descriptor from put still names epoch 1 while the board has moved on to 2.
             f.shared.board.key_epoch = 2;
             f.refer(1, f.put(1, "image", 0, "image-1.png", "image/png", "old"));
         },
         "A shared task asset belongs to a retired board key epoch."},
        {"an asset id that is not a digest",
         [](MediaFixture& f) { f.shared.state.tasks.at(task_id(1)).task.shared_assets.push_back({"../x", 1}); },
         task_sync::validate_asset_refs({"../x"}).error()},
        {"a negative generation",
         [](MediaFixture& f) {
             f.shared.board.membership_generation = -1;
             f.refer(1, f.put(1, "image", 0, "image-1.png", "image/png", "old"));
         },
         "The local shared-board generation is invalid."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        MediaFixture f;
        c.setup(f);
        auto media = f.materialize();
        ASSERT_FALSE(media);
        EXPECT_EQ(media.error(), c.expected);
        // Shows that the check comes before the first request, not just that the run fails.
        EXPECT_TRUE(f.asset_requests().empty());
    }
}

TEST(BoardMedia, AMissingAssetFailsWithTheServicesRejection) {
    MediaFixture f;
    // A well-formed digest passes the local checks, so this reference does reach the service,
    // which has no asset under it.
    f.refer(1, {task_sync::sha256_text("never uploaded"), 1});
    auto media = f.materialize();
    ASSERT_FALSE(media);
    // The code, the HTTP status and the message all come from the fake's 404 answer.
    EXPECT_EQ(media.error(), "Ravelthorn Cloud rejected the task-sync request (asset_not_found, HTTP 404): No such asset.");
}

}  // namespace
}  // namespace ravel::task_board_sync
