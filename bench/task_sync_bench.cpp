// The task-sync frame and canonical-text costs beside their bare baselines:
// opening a full Standard frame against libsodium's AEAD open of the same
// bytes, and the canonical text check of a 1,000-task snapshot against a
// plain JSON parse of the same text.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include "json/json.h"
#include "task_sync/canonical_json.h"
#include "task_sync/records.h"
#include "task_sync/snapshots.h"

namespace {

using namespace ravel;
using namespace ravel::task_sync;

// Sets two task-sync operations beside the library calls that do the bare work on the same data.
// One sealed frame and one canonical snapshot are each built once, before the timed loops, and
// shared by the two benchmarks that read them. Sealing and both ways of opening must use the same
// key and the same associated data, or authentication fails and the timing no longer covers a
// successful open.
Key32 bench_key() {
    Key32 k{};
    k.fill(9);
    return k;
}

std::string const& full_frame() {
    static std::string const frame = [] {
        // The payload is sized by plaintext_limit for the same frame kind that is passed to the
        // sealing call, so the two must change together.
        Bytes plaintext(plaintext_limit(FrameKind::Standard), 'x');
        return *seal_frame_kind(bench_key(), crypto::as_bytes("aad"), plaintext, FrameKind::Standard);
    }();
    return frame;
}

void BM_OpenFrameKind(benchmark::State& state) {
    auto const& frame = full_frame();
    for (auto _ : state) {
        auto opened = open_frame_kind(bench_key(), crypto::as_bytes("aad"), frame, FrameKind::Standard);
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_OpenFrameKind);

void BM_BareAeadOpen(benchmark::State& state) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
    // Decoding happens once, outside the loop, so this baseline times decryption alone.
    auto bytes = *decode_canonical_base64url(full_frame(), "frame");
    Key32 key = bench_key();
    std::string aad = "aad";
    // The 40 bytes are the 24-byte nonce at the front and the 16-byte authentication tag at the
    // end: 100 decoded bytes would hold 60 of plaintext.
    Bytes out(bytes.size() - 40);
    for (auto _ : state) {
        unsigned long long n = 0;
        // The ciphertext and its tag start after the nonce at offset 24, and the nonce itself is
        // read from offset 0. The null argument is the secret nonce, which this construction does
        // not use.
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, bytes.data() + 24, bytes.size() - 24,
                                                           reinterpret_cast<unsigned char const*>(aad.data()), aad.size(),
                                                           bytes.data(), key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BareAeadOpen);

std::string const& snapshot_text() {
    static std::string const text = [] {
        TaskSyncV2Snapshot s;
        s.project = "11111111-1111-4111-8111-111111111111";
        s.membership_generation = 1;
        s.key_epoch = 1;
        for (int i = 0; i < 1000; ++i) {
            TaskSyncV2StateTask t;
            // Holds the 36 characters of a UUID and the terminating null.
            char id[37];
            // Zero-padded hex keeps the ids distinct and ascending as text; i = 255 starts with
            // 000000ff.
            std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
            t.task.id = id;
            t.task.generation = 1;
            t.task.title = "Task " + std::to_string(i);
            t.task.status = "todo";
            t.task.position = "a" + std::to_string(i);
            s.tasks.push_back(std::move(t));
        }
        return *encode_canonical_snapshot(s);
    }();
    return text;
}

void BM_CanonicalTextCheck(benchmark::State& state) {
    auto const& text = snapshot_text();
    for (auto _ : state) {
        auto value = check_canonical_text(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_CanonicalTextCheck);

void BM_BareJsonParse(benchmark::State& state) {
    auto const& text = snapshot_text();
    for (auto _ : state) {
        auto value = Json::parse(text);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_BareJsonParse);

}  // namespace
