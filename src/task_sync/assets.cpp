/*
 * Checks the asset records of shared tasks and seals or opens asset chunks and manifests as
 * encrypted frames. Sealer and opener both rebuild the additional data with asset_aad, so a frame
 * opens only for the values it was sealed with. A manifest is checked, written as canonical JSON
 * and then sealed; opening goes the other way and applies the same rules to the parsed record. No
 * state is kept between calls. Refusals made here carry the closed-schema message, while errors of
 * the frame layer keep their own text.
 */
#include "task_sync/assets.h"

#include <array>

#include "core/result.h"
#include "json/record.h"
#include "task_sync/canonical_json.h"

namespace ravel::json {
using namespace ravel::task_sync;
template <>
struct RecordSpec<TaskSyncV2AssetDescriptor> {
    static constexpr std::string_view name = "TaskSyncV2AssetDescriptor";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2AssetDescriptor::asset_id>("assetId"),
        required<&TaskSyncV2AssetDescriptor::key_epoch>("keyEpoch"),
    };
};
template <>
struct RecordSpec<TaskSyncV2AssetChunk> {
    static constexpr std::string_view name = "TaskSyncV2AssetChunk";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&TaskSyncV2AssetChunk::ordinal>("ordinal"),
        required<&TaskSyncV2AssetChunk::ciphertext_sha256>("ciphertextSha256"),
    };
};
template <>
struct RecordSpec<TaskSyncV2AssetManifest> {
    using M = TaskSyncV2AssetManifest;
    static constexpr std::string_view name = "TaskSyncV2AssetManifest";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&M::v>("v"),
        required<&M::kind>("kind"),
        required<&M::project>("project"),
        required<&M::key_epoch>("keyEpoch"),
        required<&M::source_id>("sourceId"),
        required<&M::task_id>("taskId"),
        required<&M::content_kind>("contentKind"),
        required<&M::display_index>("displayIndex"),
        required<&M::filename>("filename"),
        required<&M::mime_type>("mimeType"),
        required<&M::content_sha256>("contentSha256"),
        required<&M::content_length>("contentLength"),
        required<&M::chunks>("chunks"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2AssetDescriptor)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2AssetChunk)
RAVEL_JSON_DEFINE_RECORD(ravel::task_sync::TaskSyncV2AssetManifest)

namespace ravel::task_sync {

namespace {

// Refuses an oversized list before the per-chunk loop and the rendering. The plaintext limit of
// 196,568 bytes is the tighter bound, since one entry takes at least 78 bytes of JSON.
constexpr std::size_t kMaxManifestChunks = 100'000;

bool is_content_kind(std::string_view kind) { return kind == "image" || kind == "attachment"; }

}  // namespace

Outcome<void> validate_asset_id(std::string_view text) {
    // An id is 32 bytes written as 43 unpadded base64url characters. The decoded bytes are dropped
    // and the field-specific error gives way to the closed-schema message.
    if (!decode_32_bytes(text, "asset id")) return closed_schema();
    return {};
}

Outcome<void> validate_asset_refs(std::vector<std::string> const& refs) {
    if (refs.size() > kMaxAssetRefs) return closed_schema();
    // The strict comparison refuses duplicates as well as disorder, so a set of ids has one
    // accepted listing. Empty and one-element lists skip the loop.
    for (std::size_t i = 1; i < refs.size(); ++i)
        if (!(std::string_view(refs[i - 1]) < std::string_view(refs[i]))) return closed_schema();
    for (auto const& ref : refs) TRY_VOID(validate_asset_id(ref));
    return {};
}

Outcome<void> validate_descriptor(TaskSyncV2AssetDescriptor const& descriptor) {
    TRY_VOID(validate_asset_id(descriptor.asset_id));
    if (!validate_positive_uint53(descriptor.key_epoch, "key epoch")) return closed_schema();
    return {};
}

Outcome<std::string> asset_aad(std::string_view project, std::uint64_t key_epoch, std::string_view source_id,
                               std::string_view kind, std::optional<std::uint64_t> ordinal) {
    if (!is_canonical_uuid(project) || !is_canonical_uuid(source_id)) return closed_schema();
    if (!validate_positive_uint53(key_epoch, "key epoch")) return closed_schema();
    if (kind != "image" && kind != "attachment" && kind != "manifest") return closed_schema();
    // These bytes are authenticated but not stored in the frame, so renaming a key would stop
    // existing frames from opening. Assignment order does not matter because canonicalize sorts
    // the keys; it also refuses an ordinal above 2^53 - 1. An absent ordinal leaves its key out,
    // which is not the same as ordinal 0.
    Json object = Json::object();
    object["key_epoch"] = json_u64(key_epoch);
    object["kind"] = std::string(kind);
    if (ordinal) object["ordinal"] = json_u64(*ordinal);
    object["project"] = std::string(project);
    object["source_id"] = std::string(source_id);
    object["v"] = json_u64(2);
    return canonicalize(object);
}

Outcome<std::string> encrypt_asset_chunk(Key32 const& epoch_key, std::string_view project,
                                         std::uint64_t key_epoch, std::string_view source_id,
                                         std::string_view content_kind, std::uint64_t ordinal, ByteView chunk) {
    auto aad = TRY(asset_aad(project, key_epoch, source_id, content_kind, ordinal));
    std::array<std::uint8_t, 24> nonce{};
    // Each call needs a fresh nonce, because using one twice under the same epoch key breaks
    // XChaCha20-Poly1305.
    crypto::secure_random_fill(nonce);
    return seal_frame_with_nonce_kind(epoch_key, nonce, crypto::as_bytes(aad), chunk, FrameKind::Standard);
}

Outcome<Bytes> decrypt_asset_chunk(Key32 const& epoch_key, std::string_view project, std::uint64_t key_epoch,
                                   std::string_view source_id, std::string_view content_kind,
                                   std::uint64_t ordinal, std::string_view frame) {
    // The ordinal is part of this data, so chunk 1 offered as chunk 2 fails authentication.
    auto aad = TRY(asset_aad(project, key_epoch, source_id, content_kind, ordinal));
    return open_frame_kind(epoch_key, crypto::as_bytes(aad), frame, FrameKind::Standard);
}

Outcome<std::string> canonical_value(TaskSyncV2AssetManifest const& manifest) {
    return canonicalize(json::write(manifest));
}

// Serves as both encoder and rule check: decrypt_asset_manifest calls it and drops the text.
Outcome<std::string> encode_asset_manifest(TaskSyncV2AssetManifest const& m) {
    if (m.v != 2 || m.kind != "asset") return closed_schema();
    if (!is_content_kind(m.content_kind)) return closed_schema();
    if (m.filename.size() > 1024 || m.mime_type.size() > 512) return closed_schema();
    // An epoch above 2^53 - 1 passes this line but is refused when canonical_value renders it. A
    // content length of zero is accepted.
    if (m.content_length > kMaxUint53 || m.display_index > kMaxUint53 || m.key_epoch == 0) return closed_schema();
    if (m.chunks.size() > kMaxManifestChunks) return closed_schema();
    if (!is_canonical_uuid(m.project) || !is_canonical_uuid(m.source_id) || !is_canonical_uuid(m.task_id))
        return closed_schema();
    if (!decode_32_bytes(m.content_sha256, "asset content hash")) return closed_schema();
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
        // Ordinals must equal their positions, so a gap, a repeat or a swap is refused: ordinals
        // 0, 2 fail at index 1.
        if (m.chunks[i].ordinal != i) return closed_schema();
        if (!decode_32_bytes(m.chunks[i].ciphertext_sha256, "asset chunk hash")) return closed_schema();
    }
    auto text = TRY(canonical_value(m));
    if (text.size() > plaintext_limit(FrameKind::Standard)) return closed_schema();
    return text;
}

Outcome<std::string> encrypt_asset_manifest(Key32 const& epoch_key, TaskSyncV2AssetManifest const& manifest) {
    // The project also fills the source id slot, so a reader can open the manifest knowing just
    // project and epoch; the real source id is inside the ciphertext.
    auto aad = TRY(asset_aad(manifest.project, manifest.key_epoch, manifest.project, "manifest", std::nullopt));
    auto plaintext = TRY(encode_asset_manifest(manifest));
    std::array<std::uint8_t, 24> nonce{};
    crypto::secure_random_fill(nonce);
    return seal_frame_with_nonce_kind(epoch_key, nonce, crypto::as_bytes(aad), crypto::as_bytes(plaintext),
                                      FrameKind::Standard);
}

Outcome<TaskSyncV2AssetManifest> decrypt_asset_manifest(Key32 const& epoch_key, std::string_view project,
                                                        std::uint64_t key_epoch, std::string_view frame) {
    auto aad = TRY(asset_aad(project, key_epoch, project, "manifest", std::nullopt));
    auto plaintext = TRY(open_frame_kind(epoch_key, crypto::as_bytes(aad), frame, FrameKind::Standard));
    std::string_view text(reinterpret_cast<char const*>(plaintext.data()), plaintext.size());
    auto value = TRY(check_canonical_text(text));
    auto manifest = json::read<TaskSyncV2AssetManifest>(value);
    if (!manifest) return closed_schema();
    TRY_VOID(encode_asset_manifest(*manifest));
    // Authentication covers the project and epoch given by the caller, not their agreement with
    // the fields inside the plaintext, so these are compared separately.
    if (manifest->project != project || manifest->key_epoch != key_epoch) return closed_schema();
    return std::move(*manifest);
}

}  // namespace ravel::task_sync
