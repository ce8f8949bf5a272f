#include "handover/merge_resolution_recovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "handover/branch_move_files.h"
#include "handover/checkout_readers.h"
#include "handover/head_lock.h"
#include "handover/merge_resolution_state.h"
#include "json/members.h"

namespace ravel::handover {

namespace {

using Path = std::filesystem::path;

// The record keeps the files' bytes as hexadecimal text: a message may hold
// any bytes, a JSON text only UTF-8.
std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
    auto const digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int const high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// A permission mode as the record holds it; none for anything else.
std::optional<mode_t> mode_member(Json const& value, char const* key) {
    auto const mode = json::count_member(value, key);
    if (!mode || *mode > 0777) return std::nullopt;
    return static_cast<mode_t>(*mode);
}

struct Record {
    ResolutionExpectation expected;
    std::string commit;
    std::string tree;
    std::optional<MergeState> removing;  ///< its folder is the checkout's, found again
};

// The record as read back: nothing in it is trusted that the recovery does
// not check against the checkout, and a file it names is one of the merge
// state's own.
std::optional<Record> read_record(Json const& details) {
    auto field = [&](char const* key) { return json::text_member(details, key); };
    auto branch = field("sourceBranch"), source = field("sourceHead"), base_branch = field("baseBranch"),
         base = field("baseHead"), commit = field("commit"), tree = field("tree");
    if (!branch || branch->empty() || !source || !base_branch || !base || !commit || !tree) return std::nullopt;
    for (auto const* id : {&*source, &*base, &*commit})
        if (!git::require_full_commit_id("recorded commit", *id)) return std::nullopt;
    Record record{{*branch, *source, *base_branch, *base}, *commit, *tree, std::nullopt};
    Json const* removing = json::member(&details, "removing");
    if (!removing) return record;
    auto const head_mode = mode_member(*removing, "mergeHeadMode");
    Json const* files = json::member(removing, "files");
    if (!head_mode || !files || !files->is_array()) return std::nullopt;
    MergeState state{Path(), *base, *head_mode, {}};
    auto const& names = concluded_merge_file_names();
    for (auto const& file : *files) {
        auto name = json::text_member(file, "name");
        auto hex = json::text_member(file, "bytes");
        auto mode = mode_member(file, "mode");
        if (!name || std::find(names.begin(), names.end(), *name) == names.end() || !hex || !mode) return std::nullopt;
        auto bytes = bytes_of_hex(*hex);
        if (!bytes) return std::nullopt;
        state.files.push_back({std::move(*name), std::move(*bytes), *mode});
    }
    record.removing = std::move(state);
    return record;
}

std::string described(git::GitOpError const& e) { return fmt::format("{} ({})", e.message, e.raw); }

// What is left to do once the locks are released.
enum class After {
    Nothing,
    RecordResolutions,  ///< the merge was concluded here: rerere records it, as after git's commit
    MoveBranchBack,     ///< the resolution's commit concludes no merge of the checkout's
};

// Under both locks: concludes the merge where the resolution's commit
// stands, or writes its state back where the branch was moved back.
std::expected<After, std::string> settle(Path const& checkout, Record const& r, CheckoutIndexLock const& index) {
    auto const& e = r.expected;
    auto const tip = git::run_git(checkout, {"rev-parse", "--verify", "-q", "refs/heads/" + e.source_branch});
    auto const merge_head = strict_merge_head(checkout);
    if (!merge_head) return std::unexpected(described(merge_head.error()));
    auto const head = strict_handover_head(checkout);
    bool const on_branch = ensure_handover_branch(checkout, e.source_branch).has_value() && head && *head == tip;
    if (!on_branch) return After::Nothing;
    if (tip == r.commit) {
        // Concluded already.
        if (!*merge_head) return After::Nothing;
        // Another merge's MERGE_HEAD: the branch goes back, as it does when
        // the merge state cannot be cleared.
        if (*merge_head != e.base_head) return After::MoveBranchBack;
        // The commit concludes the merge MERGE_HEAD still describes.
        auto state = read_merge_state(checkout, e.base_head);
        if (!state) return std::unexpected(described(state.error()));
        if (auto removed = remove_merge_state(checkout, *state); !removed)
            return std::unexpected(described(removed.error()));
        return After::RecordResolutions;
    }
    // Moved back after the merge state was removed: it comes back while the
    // index still holds the resolution.
    if (tip != e.source_head || *merge_head || !r.removing) return After::Nothing;
    auto const staged = locked_index_tree(index);
    if (!staged || *staged != r.tree) return After::Nothing;
    auto folder = merge_state_folder(checkout);
    if (!folder) return std::unexpected(described(folder.error()));
    MergeState state = *r.removing;
    state.folder = *folder;
    TRY_VOID(restore_missing_merge_state(state));
    return After::Nothing;
}

}  // namespace

Json merge_resolution_record(ResolutionExpectation const& e, std::string const& commit, std::string const& tree,
                             std::optional<MergeState> const& removing) {
    Json details{{"sourceBranch", e.source_branch}, {"sourceHead", e.source_head}, {"baseBranch", e.base_branch},
                 {"baseHead", e.base_head},         {"commit", commit},           {"tree", tree}};
    if (removing) {
        Json files = Json::array();
        for (auto const& file : removing->files)
            files.push_back({{"name", file.name}, {"bytes", hex_of(file.bytes)}, {"mode", file.mode}});
        details["removing"] = {{"mergeHeadMode", removing->merge_head_mode}, {"files", std::move(files)}};
    }
    return details;
}

std::expected<git::RecoveryOutcome, std::string> recover_merge_resolution(git::PendingIntent const& intent) {
    auto const record = read_record(intent.details);
    if (!record) return std::unexpected(std::string("the record of the merge resolution is incomplete"));
    Path const& checkout = intent.repository;
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    if (git_moving_branch(checkout, record->expected.source_branch)) return git::RecoveryOutcome::Later;
    auto taken = take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto const settled = settle(checkout, *record, (*taken)->index);
    auto const released = (*taken)->release();
    if (!settled) return std::unexpected(settled.error() + (released ? std::string() : "; " + released.error()));
    if (!released) return std::unexpected(released.error());
    if (*settled == After::RecordResolutions) record_resolutions(checkout);
    if (*settled == After::MoveBranchBack) {
        // git locks HEAD itself to move the branch HEAD names; by
        // compare-and-swap, a branch moved on since stays.
        auto const& e = record->expected;
        auto back = git::run_git_full(checkout, {"update-ref", "refs/heads/" + e.source_branch, e.source_head,
                                                 record->commit});
        if (!back.success)
            return std::unexpected(fmt::format("couldn't move the source branch back: {}", back.stderr_text));
    }
    return git::RecoveryOutcome::Settled;
}

}  // namespace ravel::handover
