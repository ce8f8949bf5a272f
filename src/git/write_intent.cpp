#include "git/write_intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/private_folders.h"
#include "core/random.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/owned_lock.h"
#include "git/repository_check.h"
#include "json/members.h"
#include "process/family_lock.h"
#include "process/process_probe.h"
#include "process/run_records.h"

namespace ravel::git {

namespace {

constexpr std::string_view kFolder = "git-write-intents";
constexpr std::string_view kRecordKind = "ravelthorn-git-write-intent";
constexpr std::string_view kSuffix = ".json";
constexpr std::size_t kMaxRecordBytes = 1 << 20;

std::string const& this_instance_id() {
    // One id per run of the application, so a record of an earlier run that
    // happened to get this pid is told apart from the live ones.
    static std::string const id = uuid_v4();
    return id;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Json owner_family_json(pid_tracker::InstanceFamily const& family) {
    Json out = Json::object();
    out["instanceId"] = family.instance_id;
    out["inode"] = family.lock.inode;
    return out;
}

bool read_owner_family(Json const& record, std::optional<pid_tracker::InstanceFamily>& family) {
    family.reset();
    if (!record.contains("ownerFamily")) return true;
    Json const& named = record["ownerFamily"];
    if (!named.is_object() || named.size() != 2) return false;
    auto const instance = json::text_member(named, "instanceId");
    if (!instance || !pid_tracker::is_uuid_text(*instance) || !named.contains("inode") ||
        !named["inode"].is_number_unsigned())
        return false;
    family = pid_tracker::InstanceFamily{*instance, {named["inode"].get<std::uint64_t>()}};
    return true;
}

namespace {

Json record_json(PendingIntent const& intent) {
    Json record = Json::object();
    record["schemaVersion"] = 1;
    record["kind"] = kRecordKind;
    record["id"] = intent.id;
    record["writeKind"] = intent.kind;
    record["repository"] = path_text(intent.repository);
    record["ownerPid"] = intent.owner.pid;
    record["ownerBirthIdentity"] = intent.owner.birth_identity;
    record["ownerInstanceId"] = intent.owner.instance_id;
    if (intent.owner.family) record["ownerFamily"] = owner_family_json(*intent.owner.family);
    record["createdMs"] = intent.created_ms;
    record["details"] = intent.details;
    if (intent.unfound_told) record["checkoutUnfoundTold"] = true;
    return record;
}

std::optional<PendingIntent> parse_record(std::filesystem::path const& file, std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::Reject);
    if (!value || !value->is_object()) return std::nullopt;
    Json const& v = *value;
    auto str = [&](char const* key) { return json::text_member(v, key); };
    if (!v.contains("schemaVersion") || !v["schemaVersion"].is_number_unsigned() ||
        v["schemaVersion"].get<std::uint64_t>() != 1)
        return std::nullopt;
    if (str("kind") != std::string(kRecordKind)) return std::nullopt;
    auto id = str("id");
    auto kind = str("writeKind");
    auto repository = str("repository");
    auto birth = str("ownerBirthIdentity");
    auto instance = str("ownerInstanceId");
    if (!id || !kind || !repository || !birth || !instance) return std::nullopt;
    if (!v.contains("ownerPid") || !v["ownerPid"].is_number_unsigned() ||
        v["ownerPid"].get<std::uint64_t>() > 0x7fffffffull)
        return std::nullopt;
    if (!v.contains("createdMs") || !v["createdMs"].is_number_integer()) return std::nullopt;
    if (!v.contains("details") || !v["details"].is_object()) return std::nullopt;
    PendingIntent intent;
    intent.file = file;
    intent.id = *id;
    intent.kind = *kind;
    intent.repository = *repository;
    std::optional<pid_tracker::InstanceFamily> family;
    if (!read_owner_family(v, family)) return std::nullopt;
    intent.owner = {static_cast<std::uint32_t>(v["ownerPid"].get<std::uint64_t>()), *birth, *instance,
                    std::move(family)};
    intent.created_ms = v["createdMs"].get<std::int64_t>();
    intent.details = v["details"];
    intent.unfound_told = v.contains("checkoutUnfoundTold") && v["checkoutUnfoundTold"].is_boolean() &&
                          v["checkoutUnfoundTold"].get<bool>();
    return intent;
}

std::expected<void, GitOpError> write_record(PendingIntent const& intent) {
    auto fail = [](std::string raw) {
        return op_error(GitErrorKind::Unknown, "Couldn't record the Git write before starting it. Nothing was changed.",
                        std::move(raw));
    };
    // Written through the journal's folder, reached from the data folder
    // without following a link: a journal that is a link is refused as its
    // reads refuse it, and nothing is written where it leads.
    std::filesystem::path const dir = intent.file.parent_path();
    std::filesystem::path const data = dir.parent_path();
    if (data.empty()) return fail("the application has no data folder");
    auto top = open_private_root(data);
    if (!top) return fail(fmt::format("couldn't open {}: {}", path_text(data), top.error().cause()));
    auto journal = open_own_folder(*top, dir.filename().native(),
                                   {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!journal) return fail(fmt::format("couldn't open {}: {}", path_text(dir), journal.error().cause()));
    if (auto written = replace_own_file(journal->dir, intent.file.filename().native(),
                                        dump_json(record_json(intent)) + "\n");
        !written)
        return fail(fmt::format("couldn't write {}: {}", path_text(intent.file), written.error().cause()));
    return {};
}

// The top of the checkout folder is in: git's answer, or the folder as it is
// where git says it is no work tree (a bare repository, a git folder, no
// repository) or refuses the repository, where it is not there at all, or
// where the read guard refuses its reads (the write refuses it itself); the
// error where git gave no answer.
std::expected<std::filesystem::path, std::string> checkout_top(std::filesystem::path const& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return folder;
    GitReadOptions options;
    options.answers = {kNoWorkTree, kNotARepository, {128, "detected dubious ownership"}};
    auto top = read_git(folder, {"rev-parse", "--show-toplevel"}, options);
    if (!top && top.error().guard_refusal()) return folder;
    if (!top) return std::unexpected(top.error().message());
    if (top->code != 0) return folder;
    std::string_view path = top->out;
    if (path.ends_with('\n')) path.remove_suffix(1);
    if (path.empty()) return folder;
    return std::filesystem::path(std::string(path));
}

// The journal's folder dir, reached from the data folder without following a
// link.
FsResult<DirHandle> journal_folder(std::filesystem::path const& dir) {
    return DirHandle::open_below(dir.parent_path(), dir);
}

// Removes the record file through the journal's folder, only while it is a
// file of the application's own: anything else at its name is left.
std::expected<void, GitOpError> remove_record(std::filesystem::path const& file) {
    auto const failed = [&](std::string why) {
        return op_error(GitErrorKind::Unknown, "Couldn't settle the record of a finished Git write.",
                        fmt::format("couldn't remove {}: {}", path_text(file), why));
    };
    auto folder = journal_folder(file.parent_path());
    if (!folder) return folder.error().is(ENOENT) ? std::expected<void, GitOpError>() : failed(folder.error().text());
    auto removed = remove_own_file(*folder, file.filename().native());
    if (!removed) return failed(removed.error().text());
    if (removed->left) return failed(fmt::format("it {}; it is left as it is", *removed->left));
    return {};
}

}  // namespace

IntentOwner IntentOwner::self() {
    pid_t const pid = ::getpid();
    return IntentOwner{static_cast<std::uint32_t>(pid), proc::birth_identity_with_retry(pid).value_or(""),
                       this_instance_id(), own_instance_family()};
}

std::optional<pid_tracker::InstanceFamily> own_instance_family() {
    auto data = app_data_dir();
    if (!data) return std::nullopt;
    return pid_tracker::family_of_this_instance(*data);
}

ProcessLiveness process_liveness(std::uint32_t pid_value, std::string const& birth_identity) {
    if (pid_value == 0 || pid_value > 0x7fffffffu) return ProcessLiveness::Unverifiable;
    auto const mark = proc::birth_mark(static_cast<pid_t>(pid_value), birth_identity);
    if (!mark) return ProcessLiveness::Unverifiable;
    auto const verdict = judge_process(*mark);
    if (verdict.ended()) return ProcessLiveness::Gone;
    return verdict.kind == ProcessVerdict::Kind::Running ? ProcessLiveness::Live : ProcessLiveness::Unverifiable;
}

OwnerJudgement judge_record_owner(std::uint32_t pid, std::string const& birth_identity,
                                  std::optional<pid_tracker::InstanceFamily> const& family,
                                  std::filesystem::path const& record_file) {
    OwnerJudgement judged;
    judged.liveness = process_liveness(pid, birth_identity);
    if (judged.liveness != ProcessLiveness::Unverifiable) return judged;
    pid_tracker::OsProcessIdentity const owner{pid, birth_identity};
    judged.pid_why = pid_tracker::pid_leaves_unproven(owner).value_or("its process cannot be judged");
    // Where its pid cannot tell, the family lock of its instance may: the
    // owner and whatever it started held it.
    pid_tracker::FamilyVerdict lock{pid_tracker::FamilyVerdict::Kind::None, "it names no family lock of its instance"};
    if (auto data = app_data_dir(); family && data)
        lock = pid_tracker::judge_family_lock(pid_tracker::TrackerPaths::under(*data), *family, owner);
    if (lock.kind == pid_tracker::FamilyVerdict::Kind::Gone) {
        judged.liveness = ProcessLiveness::Gone;
        judged.by_family = true;
        return judged;
    }
    judged.unsettled = pid_tracker::unsettled_line(judged.pid_why, lock, path_text(record_file));
    return judged;
}

OwnerJudgement judge_intent_owner(PendingIntent const& intent) {
    IntentOwner const& owner = intent.owner;
    if (owner.pid == 0 || owner.pid > 0x7fffffffu) return {ProcessLiveness::Gone};
    // This very process (its pid and start: an exec of the application keeps
    // both) wrote it in an earlier instance. The same number in another pid
    // namespace is another process, judged below.
    if (static_cast<pid_t>(owner.pid) == ::getpid() &&
        owner.birth_identity == proc::birth_identity(::getpid()).value_or(""))
        return {owner.instance_id != this_instance_id() ? ProcessLiveness::Gone : ProcessLiveness::Live};
    // A process whose end cannot be proven may be the owner: it stays.
    auto judged = judge_record_owner(owner.pid, owner.birth_identity, owner.family, intent.file);
    if (judged.liveness != ProcessLiveness::Gone) return judged;
    // So may a git it started whose group still runs.
    auto data = app_data_dir();
    if (data && pid_tracker::runs_left_by(pid_tracker::TrackerPaths::under(*data), {owner.pid, owner.birth_identity}))
        return {ProcessLiveness::Live};
    return judged;
}

bool intent_owner_gone(PendingIntent const& intent) {
    return judge_intent_owner(intent).liveness == ProcessLiveness::Gone;
}

bool intent_flag(Json const& details, char const* key) {
    return details.is_object() && details.contains(key) && details[key].is_boolean() && details[key].get<bool>();
}

Json intent_value(std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); }

std::vector<std::string> intent_texts(Json const& details, char const* key) {
    std::vector<std::string> texts;
    if (!details.is_object() || !details.contains(key) || !details[key].is_array()) return texts;
    for (auto const& each : details[key])
        if (each.is_string()) texts.push_back(each.get<std::string>());
    return texts;
}

std::optional<std::filesystem::path> write_intent_dir() {
    auto data = app_data_dir();
    if (!data) return std::nullopt;
    return *data / std::string(kFolder);
}

std::expected<WriteIntent, GitOpError> WriteIntent::begin(std::string_view kind,
                                                          std::filesystem::path const& repository, Json details) {
    auto top = checkout_top(repository);
    if (!top)
        return op_error(GitErrorKind::Unknown, "Couldn't record the Git write before starting it. Nothing was changed.",
                        fmt::format("couldn't find the top of the checkout {}: {}", path_text(repository),
                                    top.error()));
    return begin_at(kind, *top, std::move(details));
}

std::expected<WriteIntent, GitOpError> WriteIntent::begin_at(std::string_view kind, std::filesystem::path const& folder,
                                                             Json details) {
    auto dir = write_intent_dir();
    if (!dir)
        return op_error(GitErrorKind::Unknown, "Couldn't record the Git write before starting it. Nothing was changed.",
                        "the application has no data folder");
    PendingIntent intent;
    intent.id = uuid_v4();
    intent.file = *dir / (intent.id + std::string(kSuffix));
    intent.kind = std::string(kind);
    intent.repository = folder;
    intent.owner = IntentOwner::self();
    intent.created_ms = now_ms();
    intent.details = details.is_object() ? std::move(details) : Json::object();
    if (auto written = write_record(intent); !written) return std::unexpected(written.error());
    return WriteIntent(std::move(intent));
}

WriteIntent::WriteIntent(WriteIntent&& other) noexcept
    : record_(std::move(other.record_)), settled_(std::exchange(other.settled_, true)) {}

WriteIntent::~WriteIntent() {
    if (settled_) return;
    if (auto removed = settle(); !removed)
        spdlog::warn("[git] {}: {}", removed.error().message, removed.error().raw);
}

std::expected<void, GitOpError> WriteIntent::advance(Json details) {
    PendingIntent next = record_;
    next.details = details.is_object() ? std::move(details) : Json::object();
    if (auto written = write_record(next); !written)
        return op_error(GitErrorKind::Unknown, "Couldn't record the next step of the Git write.", written.error().raw);
    record_ = std::move(next);
    return {};
}

std::expected<void, GitOpError> WriteIntent::settle() {
    settled_ = true;
    return remove_record(record_.file);
}

namespace {

// The records read back, and why one of them (or the folder) could not be.
struct ReadRecords {
    std::vector<PendingIntent> intents;
    std::optional<std::string> unread;
};

// Every readable record of kind (any kind where none is given); tell logs
// what is not read.
ReadRecords read_records(std::optional<std::string_view> kind, bool tell) {
    ReadRecords out;
    auto const unread = [&](std::string text) {
        if (tell) spdlog::warn("[git] {}", text);
        if (!out.unread) out.unread = std::move(text);
    };
    auto dir = write_intent_dir();
    if (!dir) return out;
    auto handle = journal_folder(*dir);
    if (!handle) {
        if (!handle.error().is(ENOENT))
            unread(fmt::format("couldn't open {}: {}", path_text(*dir), handle.error().text()));
        return out;
    }
    // Temporaries of a record being written are not records, nor is what is
    // no file of the application's own. A record with another name too (a
    // hard-link copy of the data folder) is its write's record all the same:
    // read as it is, rewritten whole and removed by its name alone.
    auto listing = list_for_sweep(
        *handle, [](std::string_view name) { return name.ends_with(kSuffix) && !name.starts_with('.'); },
        OwnKinds::Files, SecondNames::Own);
    if (!listing) {
        unread(fmt::format("couldn't list {}: {}", path_text(*dir), listing.error().text()));
        return out;
    }
    if (tell)
        for (auto const& left : listing->left)
            spdlog::warn("[git] {} is no record of a Git write and is left as it is: it {}",
                         path_text(*dir / left.name), left.why);
    for (auto const& entry : listing->own) {
        std::string const& name = entry.name;
        // Read as the application's own still: what was put in its place
        // since the listing (a link, a pipe, another user's file) is none.
        auto text = read_own_file(*handle, name);
        if (!text) continue;  // removed meanwhile, or no record of ours
        if (text->size() > kMaxRecordBytes) {
            unread(fmt::format("write record {} is too large to be one", name));
            continue;
        }
        auto intent = parse_record(*dir / name, *text);
        if (!intent) {
            unread(fmt::format("{} is not a record of a Git write; it is kept", name));
            continue;
        }
        if (kind && intent->kind != *kind) continue;
        out.intents.push_back(std::move(*intent));
    }
    std::sort(out.intents.begin(), out.intents.end(), [](PendingIntent const& a, PendingIntent const& b) {
        return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.id < b.id;
    });
    return out;
}

}  // namespace

std::vector<PendingIntent> read_write_intents(std::optional<std::string_view> kind) {
    return read_records(kind, /*tell=*/true).intents;
}

std::expected<std::set<std::string>, std::string> families_named_by_write_records() {
    auto read = read_records(std::nullopt, /*tell=*/false);
    if (read.unread) return std::unexpected(std::move(*read.unread));
    std::set<std::string> named;
    for (auto const& intent : read.intents)
        if (intent.owner.family) named.insert(intent.owner.family->instance_id);
    return named;
}

std::expected<std::vector<std::string>, std::string> write_intent_ids() {
    std::vector<std::string> ids;
    auto dir = write_intent_dir();
    if (!dir) return ids;
    auto handle = journal_folder(*dir);
    if (!handle) {
        if (handle.error().is(ENOENT)) return ids;
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(*dir), handle.error().text()));
    }
    auto names = handle->names();
    if (!names) return std::unexpected(fmt::format("couldn't list {}: {}", path_text(*dir), names.error().text()));
    for (auto const& name : *names)
        if (name.ends_with(kSuffix) && !name.starts_with('.')) ids.push_back(name.substr(0, name.size() - kSuffix.size()));
    return ids;
}

std::vector<PendingIntent> interrupted_intents(std::string_view kind, std::filesystem::path const& repository) {
    std::vector<PendingIntent> out;
    auto records = read_write_intents(kind);
    if (records.empty()) return out;
    std::error_code ec;
    std::vector<std::filesystem::path> wanted{std::filesystem::weakly_canonical(repository, ec)};
    // A record names the top of the checkout; the write may be asked in a
    // folder inside it.
    if (auto top = checkout_top(repository); top && *top != repository)
        wanted.push_back(std::filesystem::weakly_canonical(*top, ec));
    for (auto& intent : records) {
        auto const recorded = std::filesystem::weakly_canonical(intent.repository, ec);
        if (std::find(wanted.begin(), wanted.end(), recorded) == wanted.end() && intent.repository != repository)
            continue;
        if (!intent_owner_gone(intent)) continue;
        out.push_back(std::move(intent));
    }
    return out;
}

std::expected<void, GitOpError> settle_intent(PendingIntent const& intent) { return remove_record(intent.file); }

std::string IntentRecoveryReport::describe() const {
    return fmt::format(
        "{} settled, {} left for later, {} kept until their checkout is found, {} failed, {} of an unknown kind, {} of "
        "a running owner",
        settled, later, unfound, failed, unknown_kind, owner_running);
}

namespace {

// What handing one record to its recovery came to.
enum class Handled { Settled, Later, Unfound, Failed };

// Hands intent to recovery and removes the record once settled; the line
// names the repository and tells what came of the record (none for a
// record whose missing checkout an earlier start told already).
std::pair<Handled, std::optional<std::string>> handle_intent(PendingIntent const& intent,
                                                             IntentRecovery const& recovery) {
    auto const line = [&](std::string_view what) {
        return fmt::format("{} ({}) in {}: {}", intent.id, intent.kind, path_text(intent.repository), what);
    };
    auto outcome = recovery(intent);
    if (!outcome) return {Handled::Failed, line(outcome.error())};
    switch (*outcome) {
        case RecoveryOutcome::Later: return {Handled::Later, line("left for later")};
        case RecoveryOutcome::Unfound: {
            if (intent.unfound_told) return {Handled::Unfound, std::nullopt};
            // Told once: a record of a checkout deleted for good stays
            // without a line at every start.
            PendingIntent told = intent;
            told.unfound_told = true;
            std::string noted;
            if (auto written = write_record(told); !written)
                noted = fmt::format(" (this is told again at the next start: {})", written.error().raw);
            return {Handled::Unfound,
                    line("no checkout stands there (moved or deleted?); nothing was changed, and the record is kept "
                         "until the checkout is back there and can be judged" +
                         noted)};
        }
        case RecoveryOutcome::Settled: break;
    }
    if (auto removed = settle_intent(intent); !removed) return {Handled::Failed, line(removed.error().raw)};
    return {Handled::Settled, line("settled")};
}

}  // namespace

IntentRecoveryReport recover_interrupted_writes(std::map<std::string, IntentRecovery, std::less<>> const& recoveries) {
    IntentRecoveryReport report;
    // A record whose writer died half-way through it is a temporary of its own name.
    if (auto dir = write_intent_dir())
        if (auto handle = journal_folder(*dir))
            if (auto swept = sweep_stranded_temporaries(*handle); !swept)
                report.lines.push_back(fmt::format("couldn't sweep {}: {}", path_text(*dir), swept.error().text()));
    // The locks a dead owner left are released before the writes they
    // guarded are judged: a recovery that finds git's index lock standing
    // waits for a later pass, and one of the application's own a dead write
    // left is no git at work.
    auto intents = read_write_intents();
    std::stable_partition(intents.begin(), intents.end(),
                          [](PendingIntent const& intent) { return intent.kind == kOwnedLockIntent; });
    for (auto const& intent : intents) {
        auto const owner = judge_intent_owner(intent);
        if (owner.liveness != ProcessLiveness::Gone) {
            ++report.owner_running;
            // Where no proof holds, the line says why and what may be done.
            if (owner.liveness == ProcessLiveness::Unverifiable && !owner.unsettled.empty())
                report.lines.push_back(fmt::format("{} ({}) in {}: could not verify owner process {}; kept: {}",
                                                   intent.id, intent.kind, path_text(intent.repository),
                                                   intent.owner.pid, owner.unsettled));
            continue;
        }
        if (owner.by_family)
            spdlog::info(
                "[git] Owner process {} of the record {} of an interrupted Git write is proven gone by its instance's "
                "family lock where its pid cannot be judged ({})",
                intent.owner.pid, intent.id, owner.pid_why);
        auto recovery = recoveries.find(intent.kind);
        if (recovery == recoveries.end()) {
            ++report.unknown_kind;
            report.lines.push_back(fmt::format("{} ({}): no recovery for this kind; kept", intent.id, intent.kind));
            continue;
        }
        auto [handled, line] = handle_intent(intent, recovery->second);
        switch (handled) {
        case Handled::Settled: ++report.settled; break;
        case Handled::Later: ++report.later; break;
        case Handled::Unfound: ++report.unfound; break;
        case Handled::Failed: ++report.failed; break;
        }
        if (line) report.lines.push_back(std::move(*line));
    }
    return report;
}

void recover_interrupted_intents(std::string_view kind, std::filesystem::path const& repository,
                                 IntentRecovery const& recovery) {
    for (auto const& intent : interrupted_intents(kind, repository)) {
        auto [handled, line] = handle_intent(intent, recovery);
        if (!line) continue;
        if (handled == Handled::Settled)
            spdlog::info("[git] interrupted write {}", *line);
        else
            spdlog::warn("[git] interrupted write {}", *line);
    }
}

GitRead<bool> read_git_index_lock_present(std::filesystem::path const& checkout) {
    auto lock = read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (lock->empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(*lock), ec);
}

RecoveryOutcome recovery_waits(std::filesystem::path const& checkout, GitNoAnswer const& none) {
    spdlog::warn("[git] an interrupted write in {} waits for a later pass: {}", path_text(checkout), none.message());
    return RecoveryOutcome::Later;
}

std::optional<RecoveryOutcome> recovery_outside_work_tree(std::filesystem::path const& checkout) {
    auto const check = check_work_tree(checkout);
    if (check.readable()) return std::nullopt;
    if (check.failed) {
        spdlog::warn("[git] an interrupted write waits for a later pass: {}", *check.failed);
        return RecoveryOutcome::Later;
    }
    if (check.refused) {
        spdlog::warn("[git] an interrupted write in {} waits until git reads the repository: {}", path_text(checkout),
                     *check.refused);
        return RecoveryOutcome::Later;
    }
    return RecoveryOutcome::Unfound;
}

std::optional<RecoveryOutcome> early_recovery_outcome(std::filesystem::path const& checkout) {
    if (auto outside = recovery_outside_work_tree(checkout)) return outside;
    auto locked = read_git_index_lock_present(checkout);
    if (!locked) return recovery_waits(checkout, locked.error());
    if (*locked) return RecoveryOutcome::Later;
    return std::nullopt;
}

}  // namespace ravel::git
