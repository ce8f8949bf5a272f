// The journal of git writes made of several steps. Before its first step a
// write records what it is about to do (its kind, the repository and the ids
// it needs) in the application's data folder, whole or not at all, and
// removes the record once it has finished, failed cleanly or undone itself.
// A record that outlives its owner (the application was killed in between)
// is found by the next start, or by the next call of that write, and handed
// to the recovery of its kind, which brings the repository to the write's
// before-state or after-state. Locks the application takes itself are
// recorded the same way (owned_lock.h), so the next start releases them.
//
// - The records: one file each in "{app data}/git-write-intents", a folder made
//   and reached from the data folder without following a link; written whole
//   and flushed, never over a stranger (replace_own_file), listed and removed
//   through the folder's descriptor; a journal that is a link is refused by the
//   write as by the reads. Only files of the application's own are read as
//   records or removed: anything else at a record's name is left and logged,
//   and a record is never waited on. A record with another name too (as a
//   hard-link copy of the data folder leaves it) is its write's record all the
//   same: read as it is, rewritten whole and removed by this name alone, so a
//   write cut short is recovered in both folders.
// - The start-up's pass (recover_interrupted_writes) tells each record it
//   handed to a recovery with its repository and what came of it: settled, left
//   for later, kept until its checkout is found, or why it failed; the next
//   write asked in any folder of that checkout settles them first
//   (recover_interrupted_intents). A recovery in a checkout keeps its record
//   where no checkout stands at that folder (moved or deleted: told by the
//   first start that finds it so, counted by later ones, judged once the
//   checkout is back), and waits while git refuses the repository's reads,
//   while git's own index lock stands, and where a read it decides by gave no
//   answer (a look for the index lock among them), the run logged
//   (early_recovery_outcome, recovery_waits).
// - An owner is gone where its pid proves it (judge_process: the same number in
//   another pid namespace is another process, even this process's own) and no
//   git run it recorded may still be alive (runs_left_by). Where its pid cannot
//   tell (an instance of a pid namespace the start does not see: a container's
//   earlier run, a sandbox's earlier launch), the family lock of its instance
//   that the record names decides ("ownerFamily": {"instanceId", "inode"}, an
//   additive key: a record without it, an earlier build's, keeps the pid's
//   judgement alone), judged as the ledger judges it
//   (pid_tracker::judge_family_lock): taken, the owner and every git and child
//   that held it are gone, wherever they ran, logged "[git] Owner process {pid}
//   of the record {id} of an interrupted Git write is proven gone by its
//   instance's family lock where its pid cannot be judged ({why})"; held, it
//   may still run.
// - A record whose owner no proof settles stays, told at each start with what
//   the user may do: "{id} ({kind}) in {repository}: could not verify owner
//   process {pid}; kept: {why}, and {the lock's why}; end that instance's
//   sandbox or container (or what it left running), or remove {record file}
//   once you know its processes have ended" where the lock is held, or "...;
//   remove {record file} once you know its process has ended" where there is no
//   lock to judge. The family files the records name are kept by the ledger's
//   sweep (families_named_by_write_records; none goes while a record cannot be
//   read).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "json/json.h"
#include "process/ownership_record.h"

namespace ravel::git {

/// The process that made a record: pid, birth identity, this instance's id
/// and, where this instance holds one, its family lock.
struct IntentOwner {
    std::uint32_t pid = 0;
    std::string birth_identity;
    std::string instance_id;
    /// The family lock of the application instance (process/family_lock.h,
    /// "ownerFamily" in a record): held by the owner and every git and child
    /// it starts. None in a record of an earlier build, or one made where the
    /// lock proves nothing: its owner is judged by its pid alone.
    std::optional<pid_tracker::InstanceFamily> family;

    bool operator==(IntentOwner const&) const = default;
    /// This process.
    static IntentOwner self();
};

/// This instance's family lock where it holds one for the data folder the
/// journal is in: what a record made now names (none otherwise).
std::optional<pid_tracker::InstanceFamily> own_instance_family();
/// A record's "ownerFamily": {"instanceId": …, "inode": …}.
Json owner_family_json(pid_tracker::InstanceFamily const& family);
/// Reads a record's "ownerFamily" into family (none where the key is
/// absent, as in a record of an earlier build); false where it is not one.
bool read_owner_family(Json const& record, std::optional<pid_tracker::InstanceFamily>& family);

/// Whether the process a record names still runs, as judge_process judges
/// its birth identity: Gone when its pid runs no process, or one of another
/// start, by a proof that holds wherever it ran; Unverifiable where none
/// holds.
enum class ProcessLiveness { Gone, Live, Unverifiable };
ProcessLiveness process_liveness(std::uint32_t pid, std::string const& birth_identity);

/// A record's owner judged: by its pid (process_liveness) and, where that
/// leaves it unproven, by the family lock the record names (taken: the owner
/// and everything that held the lock have ended, wherever they ran; held: it
/// may still run). It only adds proofs: an owner its pid shows running is
/// Live. Records of the journal and lock records both judge their owner so.
struct OwnerJudgement {
    ProcessLiveness liveness = ProcessLiveness::Unverifiable;
    bool by_family = false;  ///< Gone by the family lock where the pid could not tell
    std::string pid_why;     ///< where the pid left it unproven: why
    /// Where it stays Unverifiable: why no proof holds and what the user may
    /// do about record_file (pid_tracker::unsettled_line).
    std::string unsettled;
};
OwnerJudgement judge_record_owner(std::uint32_t pid, std::string const& birth_identity,
                                  std::optional<pid_tracker::InstanceFamily> const& family,
                                  std::filesystem::path const& record_file);

/// One record as read back.
struct PendingIntent {
    std::filesystem::path file;        ///< the record's file
    std::string id;                    ///< a UUID
    std::string kind;                  ///< which write, e.g. "popStash"
    std::filesystem::path repository;  ///< the top of the checkout it changes (or the repository, or the folder)
    IntentOwner owner;
    std::int64_t created_ms = 0;
    Json details = Json::object();     ///< what the write's recovery needs
    /// A start has told already that the checkout cannot be found; later
    /// starts count the record without telling it again.
    bool unfound_told = false;
};

/// The owner of a journal record judged as a recovery judges it: Gone only
/// where it is proven gone and no git run it recorded may still be alive
/// (this very process's record of an earlier instance of it is gone), Live
/// where it or such a run may still run and is not unverifiable.
OwnerJudgement judge_intent_owner(PendingIntent const& intent);

/// Whether the owner of a record is proven gone (judge_intent_owner's
/// Gone); false while it may still run.
bool intent_owner_gone(PendingIntent const& intent);

/// A write's record while the write runs. Destroying it removes the record
/// (the write finished one way or another in this process); only a crash
/// leaves it behind.
class WriteIntent {
public:
    /// Records the write before its first step. The record names the top of
    /// the checkout the folder is in, whatever folder inside it the write was
    /// asked in (a folder that is no work tree, such as a bare repository, as
    /// it is given), so that its recovery finds the checkout even once that
    /// folder is gone. Fails when git cannot tell the checkout or the record
    /// cannot be written, in which case the write must not start.
    static std::expected<WriteIntent, GitOpError> begin(std::string_view kind,
                                                        std::filesystem::path const& repository, Json details);
    /// The same with the folder named as it is given: the top of the checkout
    /// where the write found it already, or a folder that is no checkout's
    /// (the folder of a lock file).
    static std::expected<WriteIntent, GitOpError> begin_at(std::string_view kind, std::filesystem::path const& folder,
                                                           Json details);

    WriteIntent(WriteIntent&& other) noexcept;
    WriteIntent& operator=(WriteIntent&&) = delete;
    WriteIntent(WriteIntent const&) = delete;
    ~WriteIntent();

    /// Replaces the details (the write reached a step its recovery must
    /// know of), whole or not at all.
    std::expected<void, GitOpError> advance(Json details);
    /// Removes the record now.
    std::expected<void, GitOpError> settle();
    /// Leaves the record for the recovery of a later start: the write could
    /// bring the repository neither to its after-state nor back.
    void keep() { settled_ = true; }

    std::string const& id() const { return record_.id; }
    PendingIntent const& record() const { return record_; }

private:
    explicit WriteIntent(PendingIntent record) : record_(std::move(record)) {}
    PendingIntent record_;
    bool settled_ = false;
};

/// The flag under key in a record's details; false when absent or not one.
bool intent_flag(Json const& details, char const* key);
/// An optional text as a detail: the text, or null.
Json intent_value(std::optional<std::string> const& value);
/// The texts of the list under key in a record's details; none where there
/// is no list (a record of an earlier version).
std::vector<std::string> intent_texts(Json const& details, char const* key);

/// The folder of the records: "{app data}/git-write-intents"; none when the
/// application has no data folder.
std::optional<std::filesystem::path> write_intent_dir();

/// Every readable record (a file that is not one, or is half-written by a
/// writer of another kind, is skipped and logged); filtered by kind when one
/// is given.
std::vector<PendingIntent> read_write_intents(std::optional<std::string_view> kind = std::nullopt);

/// The instances whose family lock the records name for their owners (a
/// record of a lock names its owner's too): the family files the sweep of
/// the ledger keeps. An error where a record or the folder cannot be read,
/// which may name any.
std::expected<std::set<std::string>, std::string> families_named_by_write_records();

/// The ids of every record in the folder, whether it reads as one or not;
/// an error where the folder could not be opened or listed, so that no
/// record is taken for gone (no folder: none).
std::expected<std::vector<std::string>, std::string> write_intent_ids();

/// The records of kind for repository (the folder a write is asked in, or
/// the top of its checkout) whose owner is gone: what the next call of a
/// write settles before it starts.
std::vector<PendingIntent> interrupted_intents(std::string_view kind, std::filesystem::path const& repository);

/// Removes a record that a recovery settled.
std::expected<void, GitOpError> settle_intent(PendingIntent const& intent);

/// What a recovery made of a record.
enum class RecoveryOutcome {
    Settled,  ///< the repository is in a before- or after-state; the record goes
    Later,    ///< cannot be judged yet (git's own lock is held, say); the record stays
    /// No checkout stands where the record names one (moved or deleted): the
    /// record stays until it can be judged.
    Unfound,
};

/// The recovery of one kind: brings the repository to a before- or
/// after-state. An error keeps the record and is reported.
using IntentRecovery = std::function<std::expected<RecoveryOutcome, std::string>(PendingIntent const&)>;

/// What one pass over the records did.
struct IntentRecoveryReport {
    std::size_t settled = 0;
    std::size_t later = 0;
    std::size_t failed = 0;
    std::size_t unknown_kind = 0;
    std::size_t owner_running = 0;
    std::size_t unfound = 0;         ///< kept: their checkout cannot be found
    /// One line per record handed to a recovery, naming its repository and
    /// what came of it (a record whose checkout cannot be found only at the
    /// first start that finds it so), and per record of no known kind.
    std::vector<std::string> lines;

    std::string describe() const;
};

/// Hands every record whose owner is gone to the recovery of its kind and
/// removes it once settled, the records of held locks first. Records of an
/// owner that may still run, of a kind without a recovery, or whose recovery
/// failed, stay.
IntentRecoveryReport recover_interrupted_writes(std::map<std::string, IntentRecovery, std::less<>> const& recoveries);

/// What the next call of a write does before it starts: hands the interrupted
/// records of kind for repository to recovery and removes those it settled;
/// each record is logged with what came of it.
void recover_interrupted_intents(std::string_view kind, std::filesystem::path const& repository,
                                 IntentRecovery const& recovery);

/// Whether git's own index lock stands in the checkout: a git process may
/// still be at work there, so a recovery waits for a later pass.
GitRead<bool> read_git_index_lock_present(std::filesystem::path const& checkout);

/// What a recovery answers where a read it decides from gave no answer:
/// Later (the record stays, nothing is judged), logged with the run and why.
RecoveryOutcome recovery_waits(std::filesystem::path const& checkout, GitNoAnswer const& none);

/// What the recovery of a write in a checkout answers where the folder is no
/// work tree git reads: Unfound where no checkout stands there (the folder
/// is gone, or holds no repository: the checkout was moved or deleted, and
/// may hold what the write left wherever it is now), Later where git could
/// not be run to tell or refuses the repository's reads (each logged); none
/// in a work tree. The record stays in each case.
std::optional<RecoveryOutcome> recovery_outside_work_tree(std::filesystem::path const& checkout);

/// What the recovery of a write in a checkout answers before it looks at the
/// checkout's state: recovery_outside_work_tree's answer, Later while git's
/// own index lock stands; none where the recovery goes on.
std::optional<RecoveryOutcome> early_recovery_outcome(std::filesystem::path const& checkout);

}  // namespace ravel::git
