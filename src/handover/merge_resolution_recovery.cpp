#include "handover/merge_resolution_recovery.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/checkout_index_lock.h"
#include "git/git_runner.h"
#include "git/head_lock.h"
#include "git/recovery_locks.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "handover/checkout_readers.h"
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
    bool moving_back = false;            ///< a failed final proof takes the branch back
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
    if (Json const* back = json::member(&details, "movingBack")) {
        if (!back->is_boolean()) return std::nullopt;
        record.moving_back = back->get<bool>();
    }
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

std::string described(git::GitOpError const& e) { return git::op_error_text(e); }

// What is left to do once the locks are released.
enum class After {
    Nothing,
    Later,              ///< a git rerere holds MERGE_RR.lock: judged again by a later pass
    RecordResolutions,  ///< the merge is concluded: rerere records it, as after git's commit
};

// What the recovery does, and the line that says so (its write named by the caller).
struct Settlement {
    After after = After::Nothing;
    git::RecoveryLine told;
    bool users = false;  ///< the user's hand stood in the way
};

// The paths rerere was made to forget, the user's changes since, as what
// the line says it kept.
std::string forgotten_kept(PendingResolutions const& pending) {
    git::UsersHand hand;
    for (auto const& path : pending.forgotten)
        hand.changes.changes.push_back(
            git::UserChange{path, "changed since, so rerere does not take it for the resolution", {}, {}});
    return git::kept_as_the_user_has_them(hand);
}

// Under both locks: concludes the merge where the resolution's commit
// stands, on the branch or where HEAD stands on it under another name, as
// `git commit` leaves it (rerere's record included, of the files still as
// the commit holds them), or writes its state back where the branch was
// moved back. began_ms: when the record was made.
std::expected<Settlement, std::string> settle(Path const& checkout, Record const& r, git::CheckoutIndexLock const& index,
                                              std::int64_t began_ms) {
    auto const& e = r.expected;
    // A read git gave no answer to judges nothing: the record waits for a
    // later pass.
    auto const waits = [](std::string why) {
        return Settlement{After::Later,
                          {{}, "was cut short", {}, fmt::format("git gave no answer, so it waits for a later pass: {}", why)}};
    };
    auto const read_tip = read_revision(checkout, "refs/heads/" + e.source_branch);
    if (!read_tip) return waits(read_tip.error().message());
    auto const& tip = *read_tip;
    auto const merge_head = strict_merge_head(checkout);
    if (!merge_head && is_no_answer_refusal(merge_head.error())) return waits(merge_head.error().raw);
    if (!merge_head) return std::unexpected(described(merge_head.error()));
    auto const head = strict_handover_head(checkout);
    if (!head && is_no_answer_refusal(head.error())) return waits(head.error().raw);
    auto const branch = ensure_handover_branch(checkout, e.source_branch);
    if (!branch && is_no_answer_refusal(branch.error())) return waits(branch.error().raw);
    bool const on_branch = branch.has_value() && head && *head == tip;
    auto const left = [&](std::string_view why) {
        return Settlement{After::Nothing,
                          {{}, "was cut short", std::string(why),
                           fmt::format("it is left as it is (HEAD {}, {} at {}, MERGE_HEAD {})",
                                       head ? *head : std::string("unreadable"), e.source_branch,
                                       optional_debug_form(tip), optional_debug_form(*merge_head))},
                          true};
    };
    // HEAD on the resolution's commit under another name (detached there, or
    // a branch the user made there): the commit is the checkout's, and the
    // merge is concluded as on the branch, wherever the branch stands since.
    std::string since;
    if (!on_branch) {
        std::string const ref = "refs/heads/" + e.source_branch;
        auto const stands = git::head_stands_on_made(checkout, ref, r.commit);
        if (!stands) return waits(stands.error().message());
        if (!*stands) return left("the checkout is no longer on the source branch");
        since = git::head_on_made_since(ref, tip, r.commit, e.source_head);
    }
    bool const elsewhere = !since.empty();
    if (elsewhere || tip == r.commit) {
        if (*merge_head && **merge_head != e.base_head) {
            // A merge of the user's over the finished resolution: it stands
            // on the resolution's commit, which stays, and MERGE_RR is that
            // merge's now (its own rerere took up what it could of ours).
            git::UsersHand hand;
            hand.acts.push_back(git::users_merge_act(**merge_head));
            return Settlement{After::Nothing,
                              {{}, "was cut short once its commit stood", since,
                               fmt::format("it stays at its commit {} {}, and rerere records nothing of it: "
                                           "MERGE_RR is left to the user's merge",
                                           r.commit, elsewhere ? std::string("where HEAD is")
                                                               : fmt::format("on {}", e.source_branch)),
                               git::kept_as_the_user_has_them(hand)},
                              true};
        }
        bool const concluding = merge_head->has_value();
        if (concluding) {
            // The commit concludes the merge MERGE_HEAD still describes.
            auto state = read_merge_state(checkout, e.base_head);
            if (!state) return std::unexpected(described(state.error()));
            if (auto removed = remove_merge_state(checkout, *state); !removed)
                return std::unexpected(described(removed.error()));
        }
        // Cut short between the merge state's removal and rerere, MERGE_RR
        // still names the resolved paths: rerere records the files still as
        // the commit holds them, never one changed since.
        auto const pending = forget_changed_resolutions(checkout, r.commit);
        if (!pending) return std::unexpected(pending.error());
        if (!*pending)
            return Settlement{After::Later,
                              {{}, "was cut short once its commit stood", since,
                               std::string(concluding ? "the merge is concluded; " : "") +
                                   "rerere's record waits while another git holds MERGE_RR.lock"}};
        bool const theirs = !(*pending)->forgotten.empty();
        if (concluding)
            return Settlement{After::RecordResolutions,
                              {{}, "was cut short once its commit stood", since,
                               "the merge is concluded as git commit concludes it", forgotten_kept(**pending)},
                              theirs || elsewhere};
        if ((*pending)->listed == 0)
            return Settlement{After::Nothing,
                              {{},
                               elsewhere ? "was cut short once its commit stood" : "was cut short once it had finished",
                               since,
                               "nothing was left to do"},
                              elsewhere};
        return Settlement{After::RecordResolutions,
                          {{}, "was cut short before rerere recorded the resolution", since, "rerere records it now",
                           forgotten_kept(**pending)},
                          theirs || elsewhere};
    }
    if (tip == e.source_head && *merge_head == e.base_head)
        return Settlement{After::Nothing, {{}, "was cut short before the branch moved", {}, "the merge stays in progress"}};
    // Moved back after the merge state was removed: it comes back while the
    // index still holds the resolution.
    if (tip != e.source_head || *merge_head || !r.removing) return left("the checkout has moved on since");
    if (!r.moving_back) {
        // No failed proof took the branch back: the user's git did (a reset
        // of the resolution's commit), and the merge state stays gone, as
        // after git's own commit and the same reset; MERGE_RR waits for the
        // user's next commit, whose rerere records it.
        auto const made = git::find_made_commit(checkout, e.source_branch, e.source_head, r.commit, began_ms);
        if (!made) return waits(made.error().message());
        git::UsersHand hand;
        if (made->where != git::MadeCommit::Where::MovedOff)
            hand.acts.push_back(fmt::format("a move of {} back to {} since", e.source_branch, e.source_head));
        return Settlement{After::Nothing,
                          {{}, "was cut short once its commit stood", made->since(e.source_branch),
                           fmt::format("it is left as the user has it: its commit {} is off {}, the merge state stays "
                                       "gone, and rerere records nothing now: MERGE_RR is left for the user's next "
                                       "commit",
                                       r.commit, e.source_branch),
                           git::kept_as_the_user_has_them(hand)},
                          true};
    }
    auto const staged = git::locked_index_tree(index);
    if (!staged) return std::unexpected(fmt::format("couldn't read the index: {}", staged.error()));
    if (*staged != r.tree) return left("the index no longer holds the resolution");
    auto folder = merge_state_folder(checkout);
    if (!folder) return std::unexpected(described(folder.error()));
    MergeState state = *r.removing;
    state.folder = *folder;
    TRY_VOID(restore_missing_merge_state(state));
    return Settlement{After::Nothing,
                      {{}, "was cut short once its branch was moved back after a failed final proof", {},
                       "the merge state is written back"}};
}

}  // namespace

Json merge_resolution_record(ResolutionExpectation const& e, std::string const& commit, std::string const& tree,
                             std::optional<MergeState> const& removing, bool moving_back) {
    Json details{{"sourceBranch", e.source_branch}, {"sourceHead", e.source_head}, {"baseBranch", e.base_branch},
                 {"baseHead", e.base_head},         {"commit", commit},           {"tree", tree}};
    if (moving_back) details["movingBack"] = true;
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
    auto const moving = git::git_moving_branch(checkout, record->expected.source_branch);
    if (!moving) return git::recovery_waits(checkout, moving.error());
    if (*moving) return git::RecoveryOutcome::Later;
    auto taken = git::take_recovery_locks(checkout);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return git::RecoveryOutcome::Later;
    auto const settled = settle(checkout, *record, (*taken)->index, intent.created_ms);
    auto const released = (*taken)->release();
    if (!settled) return std::unexpected(settled.error() + (released ? std::string() : "; " + released.error()));
    if (!released) return std::unexpected(released.error());
    git::RecoveryLine line = settled->told;
    line.write = fmt::format("the finalisation of the merge of {} into {} in {}", record->expected.base_branch,
                             record->expected.source_branch, path_text(checkout));
    git::log_recovery("[handover]", line, settled->users);
    if (settled->after == After::Later) return git::RecoveryOutcome::Later;
    if (settled->after == After::RecordResolutions) record_resolutions(checkout);
    return git::RecoveryOutcome::Settled;
}

}  // namespace ravel::handover
