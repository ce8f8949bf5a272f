/*
 * Checks a practice cabinet against a court portal in two ways: one job polls open cases for
 * changes, the other searches for cases not yet on file. run_jobs validates the request, picks
 * jobs through jobs_to_run, runs them in turn and records the results in jobs.json. The jobs
 * gather their work under the cabinet lock, ask the portal without it, then lock again and reload
 * the record before changing it. What they find ends up in inbox items, snapshots and the case and
 * client records, while progress goes to the caller's sinks and to an appended log.
 */
#include "practice/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/cabinet_folders.h"
#include "practice/cases.h"
#include "practice/inbox.h"
#include "practice/locale.h"
#include "practice/studio_state.h"
#include "practice/vault.h"

namespace ravel::json {

// The keys are the on-disk spelling in jobs.json. The run times and the last error are optional
// because a job that has not run yet has none.
template <>
struct RecordSpec<practice::JobState> {
    using R = practice::JobState;
    static constexpr std::string_view name = "JobState";
    static constexpr FieldSpec fields[] = {
        required<&R::id>("id"),
        required<&R::name>("name"),
        required<&R::description>("description"),
        required<&R::enabled>("enabled"),
        optional<&R::last_run_at>("lastRunAt"),
        optional<&R::next_run_at>("nextRunAt"),
        optional<&R::last_error>("lastError"),
    };
};

template <>
struct RecordSpec<practice::JobsFile> {
    using R = practice::JobsFile;
    static constexpr std::string_view name = "JobsFile";
    static constexpr FieldSpec fields[] = {optional<&R::schema_version>("schemaVersion"), required<&R::jobs>("jobs")};
};

// One line of job-log.jsonl. Client and case are optional, since some messages concern the job as
// a whole.
template <>
struct RecordSpec<practice::JobLogEntry> {
    using R = practice::JobLogEntry;
    static constexpr std::string_view name = "JobLogEntry";
    static constexpr FieldSpec fields[] = {
        required<&R::ts>("ts"),
        required<&R::job_id>("jobId"),
        required<&R::level>("level"),
        required<&R::message>("message"),
        optional<&R::client_name>("clientName").skip_if_none(),
        optional<&R::case_number>("caseNumber").skip_if_none(),
    };
};

template <>
struct RecordSpec<practice::JobProgressEvent> {
    using R = practice::JobProgressEvent;
    static constexpr std::string_view name = "JobProgressEvent";
    static constexpr FieldSpec fields[] = {required<&R::job_id>("jobId"), required<&R::current>("current"),
                                           required<&R::total>("total"), required<&R::message>("message")};
};

template <>
struct RecordSpec<practice::JobFinishedEvent> {
    using R = practice::JobFinishedEvent;
    static constexpr std::string_view name = "JobFinishedEvent";
    static constexpr FieldSpec fields[] = {required<&R::job_id>("jobId"), required<&R::changes>("changes"),
                                           required<&R::errors>("errors")};
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::practice::JobState)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::JobsFile)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::JobLogEntry)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::JobProgressEvent)
RAVEL_JSON_DEFINE_RECORD(ravel::practice::JobFinishedEvent)

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

// These ids are stored in jobs.json and compared in run_jobs. If one were changed, load_jobs_file
// would add a second entry under the new id, and the old entry would run into the "Unknown job"
// branch.
constexpr std::string_view kWatchOpen = "watch_open_cases";
constexpr std::string_view kWatchNew = "watch_new_cases";
constexpr std::string_view kNoPortal = "Portal not configured for this locale";

stdfs::path jobs_path(stdfs::path const& root) { return root / ".ravelthorn" / "jobs.json"; }

std::string hour_from_now() { return rfc3339_utc(std::chrono::system_clock::now() + std::chrono::seconds(3600)); }

std::string unknown_job(std::string_view id) { return fmt::format("Unknown job '{}'.", id); }

// Holds the cabinet's lock while alive, when the run has a state.
struct MaybeLock {
    // Without a state the guard stays empty and nothing is locked, so such a caller must keep
    // other writers away by itself. The lock ends with the enclosing scope; the small blocks and
    // lambdas below exist for that, and widening one can stretch the lock over a portal call.
    MaybeLock(StudioJobsState* state, stdfs::path const& root) {
        if (state) guard = state->lock_cabinet(root);
    }
    HandoffMutex::Guard guard;
};


// A request without a client name selects every client. Otherwise either the folder name or the
// display name may match, so a caller can pass whichever it has.
bool client_selected(ClientSummary const& s, RunJobsRequest const& request) {
    if (!request.client_name) return true;
    return same_ignoring_ascii_case(s.folder_name, *request.client_name) ||
           same_ignoring_ascii_case(s.name, *request.client_name);
}

// A job's outcome: counts, or the message it failed with.
struct JobOutcome {
    // The error count covers single cases or clients that failed while the job went on. A failure
    // message means the job itself gave up, and run_jobs stores that text as the job's last error.
    std::uint32_t changes = 0;
    std::uint32_t errors = 0;
    std::optional<std::string> failure;
};

// Counts gathered before the failure are not carried over: the job reports 0 changes and 1 error.
JobOutcome failed(std::string message) { return JobOutcome{0, 1, std::move(message)}; }

// A case that fails is counted and logged, and the loop moves on to the next one. The job as a
// whole fails only when the targets cannot be collected or the portal cannot be used.
JobOutcome watch_open_cases(stdfs::path const& root, RunJobsRequest const& request, bool portal_usable,
                            PortalAdapter const& adapter, ProgressSink const& progress, StudioJobsState* state) {
    // The lambda limits the lock to collecting the targets. check_open_case locks for itself, so
    // others can use the cabinet between cases.
    Outcome<std::vector<OpenCaseTarget>> targets = [&] {
        MaybeLock lock(state, root);
        return collect_open_cases(root, request);
    }();
    if (!targets) return failed(targets.error());
    auto total = static_cast<std::uint32_t>(targets->size());
    // This test comes before the portal test, so a cabinet with nothing to check succeeds even
    // when its locale has no portal.
    if (targets->empty()) {
        progress(JobProgressEvent{std::string(kWatchOpen), 0, 0, "No open cases to check."});
        return {};
    }
    if (!portal_usable) {
        progress(JobProgressEvent{std::string(kWatchOpen), 0, total, std::string(kNoPortal)});
        append_job_log(root, kWatchOpen, "warn", kNoPortal);
        return failed(std::string(kNoPortal));
    }
    JobOutcome out;
    std::uint32_t index = 0;
    for (auto const& target : *targets) {
        // Raised before the progress call, so three targets are reported as 1, 2 and 3 of 3.
        ++index;
        progress(JobProgressEvent{std::string(kWatchOpen), index, total, fmt::format("Checking {}", target.case_number)});
        // The result has three outcomes: an error, true for a change, and false for an unchanged
        // case or a first baseline.
        auto changed = check_open_case(root, adapter, target, state);
        if (!changed) {
            ++out.errors;
            append_job_log(root, kWatchOpen, "error", changed.error(), target.client_name, target.case_number);
        } else if (*changed) {
            ++out.changes;
        }
    }
    return out;
}

// Searches the portal by client name and files a candidate for each result that is not on file,
// involves a known opponent and has not been proposed yet. A failed search is counted and the next
// client follows; a failure to read or write the cabinet ends the job.
JobOutcome watch_new_cases(stdfs::path const& root, RunJobsRequest const& request, PortalAdapter const& adapter,
                           ProgressSink const& progress, StudioJobsState* state) {
    std::vector<ClientSummary> clients;
    std::set<std::string> known;
    std::vector<InboxItem> inbox;
    {
        // Clients, known numbers and inbox are read under one lock, so the three lists describe
        // the same state of the cabinet.
        MaybeLock lock(state, root);
        auto listed = list_clients(root);
        if (!listed) return failed(listed.error());
        for (auto& c : *listed)
            if (client_selected(c, request)) clients.push_back(std::move(c));
        auto numbers = list_known_case_numbers(root);
        if (!numbers) return failed(numbers.error());
        known = std::move(*numbers);
        auto loaded = load_inbox(root);
        if (!loaded) return failed(loaded.error());
        inbox = std::move(*loaded);
    }
    // One timestamp serves the whole run, so the clients it stamps carry the same time however
    // long the searches take.
    std::string ts = now_iso();
    auto total = static_cast<std::uint32_t>(clients.size());
    JobOutcome out;
    std::uint32_t index = 0;
    for (auto const& summary : clients) {
        ++index;
        progress(JobProgressEvent{std::string(kWatchNew), index, total,
                                  fmt::format("Searching cases for {}", summary.name)});
        // This read only decides whether to search and for which name. What gets saved comes from
        // the second read below.
        auto first = load_client_record(root, summary.folder_name);
        if (!first) return failed(first.error());
        // Without opponents opponent_matches cannot return true, so a search would yield no
        // candidate and is not sent.
        bool searchable = !trim(first->name).empty() && !first->opponents.empty();
        // The search runs without the cabinet lock; the record is read again
        // under it before it is stamped.
        std::optional<Outcome<std::vector<CaseSnapshot>>> answer;
        if (searchable) answer = adapter.search_by_party_name(first->name);
        MaybeLock lock(state, root);
        auto record = load_client_record(root, summary.folder_name);
        if (!record) return failed(record.error());
        record->last_new_case_job_run_at = ts;
        record->last_job_run_at = ts;
        record->updated_at = ts;
        // A skipped client is still stamped as checked and does not count as an error.
        if (!searchable) {
            if (auto w = save_client_record(root, summary.folder_name, *record); !w) return failed(w.error());
            append_job_log(root, kWatchNew, "info", "Skipped client without name or opponents", summary.name);
            continue;
        }
        // The single star reaches the search's Outcome inside the optional. The optional is filled
        // at this point, because clients that were not searched have left through the continue
        // above.
        if (!*answer) {
            if (auto w = save_client_record(root, summary.folder_name, *record); !w) return failed(w.error());
            append_job_log(root, kWatchNew, "error", answer->error(), record->name);
            ++out.errors;
            continue;
        }
        for (auto const& snapshot : **answer) {
            if (trim(snapshot.number).empty() || known.contains(snapshot.number)) continue;
            if (!opponent_matches(*record, snapshot)) continue;
            // Items already marked as read count too, so acknowledging a candidate does not bring
            // it back on the next run. A dismissed one is gone from the inbox and can be proposed
            // again by a later run.
            bool proposed = std::any_of(inbox.begin(), inbox.end(), [&](InboxItem const& item) {
                return item.type == "new_case_candidate" && item.client_name == record->name &&
                       item.case_number == snapshot.number;
            });
            if (proposed) continue;
            InboxItem item = new_case_item(record->name, snapshot);
            if (auto pushed = push_item(root, item); !pushed) return failed(pushed.error());
            // Keeps the local copy in step with the file, so a number that appears twice in one
            // answer is proposed once.
            inbox.insert(inbox.begin(), item);
            append_job_log(root, kWatchNew, "info", fmt::format("New case candidate {}", snapshot.number), record->name,
                           snapshot.number);
            ++out.changes;
        }
        // The lock taken in this iteration is still held, so the new inbox items and the client's
        // stamps are written without another lock holder coming between them.
        if (auto w = save_client_record(root, summary.folder_name, *record); !w) return failed(w.error());
    }
    return out;
}

}  // namespace

// The result contains both built-in jobs, whatever the file holds. Missing ones are added in
// memory only, and a caller that wants them on disk has to save. A file that exists but cannot be
// read is an error and is not replaced by defaults.
Outcome<JobsFile> load_jobs_file(stdfs::path const& root) {
    stdfs::path path = jobs_path(root);
    JobsFile file;
    if (path_found(path)) {
        auto read = read_json<JobsFile>(path, "jobs.json");
        if (!read) return std::unexpected(std::move(read.error()));
        file = std::move(*read);
    }
    if (file.schema_version == 0) file.schema_version = 1;
    // Just the id is compared, so an existing entry keeps its own switch, texts and run times.
    auto has = [&](std::string_view id) {
        return std::any_of(file.jobs.begin(), file.jobs.end(), [&](JobState const& j) { return j.id == id; });
    };
    if (!has(kWatchOpen))
        file.jobs.push_back(JobState{std::string(kWatchOpen), "Watch open cases",
                                     "Poll the court portal for changes on open cases with a valid number.", true});
    if (!has(kWatchNew))
        file.jobs.push_back(JobState{std::string(kWatchNew), "Detect new cases",
                                     "Look for newly filed cases that mention a client and a known opponent.", true});
    return file;
}

Outcome<void> save_jobs_file(stdfs::path const& root, JobsFile const& file) {
    return atomic_write_json(root, jobs_path(root), file);
}

// Logging is best effort: each failure ends in a silent return, so callers need no error handling
// and may log in the middle of a job.
void append_job_log(stdfs::path const& root, std::string_view job_id, std::string_view level, std::string_view message,
                    std::optional<std::string> client_name, std::optional<std::string> case_number) {
    auto dir = cabinet_folder(root, ".ravelthorn", Missing::Create);
    if (!dir) return;  // a log line that cannot be written never stops a run
    JobLogEntry entry{now_iso(), std::string(job_id), std::string(level), std::string(message), std::move(client_name),
                      std::move(case_number)};
    std::string line;
    // An exception from building the line would otherwise leave through the job that is logging.
    try {
        line = dump_json(json::write(entry)) + "\n";
    } catch (...) {
        return;
    }
    // With O_APPEND the system moves to the end of the file for each write, and the line goes out
    // in a single call, so a writer adds after existing lines and does not overwrite them.
    auto fd = dir->open_file("job-log.jsonl", O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (!fd) return;
    ssize_t n = ::write(fd->get(), line.data(), line.size());
    (void)n;
}

Outcome<std::vector<JobState>> list_jobs(stdfs::path const& root) {
    // The record itself is not used. Loading it makes a root without a readable cabinet fail
    // before jobs.json is written there.
    if (auto cabinet = load_cabinet_record(root); !cabinet) return std::unexpected(std::move(cabinet.error()));
    auto file = load_jobs_file(root);
    if (!file) return std::unexpected(std::move(file.error()));
    // Stores the built-in entries that load_jobs_file may have just added.
    if (auto w = save_jobs_file(root, *file); !w) return std::unexpected(w.error());
    return std::move(file->jobs);
}

Outcome<std::vector<JobState>> set_job_enabled(stdfs::path const& root, std::string_view job_id, bool enabled) {
    auto file = load_jobs_file(root);
    if (!file) return std::unexpected(std::move(file.error()));
    auto it = std::find_if(file->jobs.begin(), file->jobs.end(), [&](JobState const& j) { return j.id == job_id; });
    if (it == file->jobs.end()) return std::unexpected(unknown_job(job_id));
    it->enabled = enabled;
    // Switching a job on plans its next run an hour ahead, and switching it off clears the plan.
    // The last run and last error stay as they were.
    it->next_run_at = enabled ? std::optional<std::string>(hour_from_now()) : std::nullopt;
    if (auto w = save_jobs_file(root, *file); !w) return std::unexpected(w.error());
    return std::move(file->jobs);
}

// Changes memory only; the caller saves. An id missing from the file is ignored. Passing no error
// clears the one left by an earlier run.
void mark_job_result(JobsFile& file, std::string_view job_id, std::optional<std::string> error) {
    auto it = std::find_if(file.jobs.begin(), file.jobs.end(), [&](JobState const& j) { return j.id == job_id; });
    if (it == file.jobs.end()) return;
    it->last_run_at = now_iso();
    it->next_run_at = hour_from_now();
    it->last_error = std::move(error);
}

// A job id in the request wins over the scope. Without one, the scope "case" gives only the
// open-case job, and other scopes give the jobs of the file in their stored order.
Outcome<std::vector<std::string>> jobs_to_run(JobsFile const& file, RunJobsRequest const& request,
                                              std::string_view scope) {
    // A blank id counts as none. Surrounding spaces are dropped before the lookup, so "
    // watch_new_cases " finds its job.
    if (request.job_id && !trim(*request.job_id).empty()) {
        std::string id(trim(*request.job_id));
        bool known = std::any_of(file.jobs.begin(), file.jobs.end(), [&](JobState const& j) { return j.id == id; });
        if (!known) return std::unexpected(unknown_job(id));
        return std::vector<std::string>{id};
    }
    if (scope == "case") return std::vector<std::string>{std::string(kWatchOpen)};
    std::vector<std::string> out;
    for (auto const& j : file.jobs) out.push_back(j.id);
    return out;
}

// Takes no lock itself; watch_open_cases holds the cabinet's lock around the call.
Outcome<std::vector<OpenCaseTarget>> collect_open_cases(stdfs::path const& root, RunJobsRequest const& request) {
    auto cabinet = load_cabinet_record(root);
    if (!cabinet) return std::unexpected(std::move(cabinet.error()));
    auto locale = PracticeLocale::parse(cabinet->practice_locale);
    if (!locale) return std::unexpected(std::move(locale.error()));
    auto clients = list_clients(root);
    if (!clients) return std::unexpected(std::move(clients.error()));
    std::vector<OpenCaseTarget> out;
    for (auto const& client : *clients) {
        if (!client_selected(client, request)) continue;
        auto cases = list_cases(root, client.folder_name);
        if (!cases) return std::unexpected(std::move(cases.error()));
        for (auto const& c : *cases) {
            if (request.case_slug && c.number_slug != *request.case_slug) continue;
            std::string_view number = trim(c.number);
            // Cases that are not open, or whose number is blank or invalid for the cabinet's
            // locale, are passed over without an error. The progress total therefore counts just
            // the cases that can be checked.
            if (c.status != "open" || number.empty() || !locale->validate_case_number(number)) continue;
            // Both client names travel along: the folder name locates the files, and the display
            // name appears in log lines and inbox items.
            out.push_back(OpenCaseTarget{client.folder_name, client.name, c.number_slug, std::string(number)});
        }
    }
    return out;
}

// Reads and rewrites the client record, so it has to be called with the cabinet lock held, as
// check_open_case does. The portal dates move only on a change, and a missing latest date keeps
// the one already stored.
Outcome<void> touch_client_job_run(stdfs::path const& root, std::string_view folder, std::string const& ts,
                                   bool changed, std::optional<std::string> const& latest_date) {
    auto record = load_client_record(root, folder);
    if (!record) return std::unexpected(std::move(record.error()));
    record->last_job_run_at = ts;
    record->updated_at = ts;
    if (changed) {
        record->last_portal_change_at = ts;
        if (latest_date) record->latest_portal_date = latest_date;
    }
    return save_client_record(root, folder, *record);
}

// Returns true when the portal shows changes, and false when nothing changed or this was the first
// snapshot.
Outcome<bool> check_open_case(stdfs::path const& root, PortalAdapter const& adapter, OpenCaseTarget const& target,
                              StudioJobsState* state) {
    std::string ts = now_iso();
    {
        MaybeLock lock(state, root);
        // Just a test: a case whose record cannot be loaded is given up before the portal is
        // asked.
        if (auto record = load_case_record(root, target.client_folder, target.case_slug); !record)
            return std::unexpected(std::move(record.error()));
    }
    // The portal is asked without the cabinet lock; the record is read again
    // under it before it is changed.
    auto answer = adapter.fetch_case(target.case_number);
    // Held until the function returns, so the snapshot, inbox item, case record and client record
    // are updated under one lock.
    MaybeLock lock(state, root);
    auto record = load_case_record(root, target.client_folder, target.case_slug);
    if (!record) return std::unexpected(std::move(record.error()));
    record->last_job_run_at = ts;
    record->updated_at = ts;
    // A failed request still stamps the case and its client as checked. Snapshot and hash stay as
    // they were, so the next good answer is compared with the last good one. The portal's error is
    // then returned for the caller to count and log.
    if (!answer) {
        if (auto w = save_case_record(root, target.client_folder, *record); !w) return std::unexpected(w.error());
        if (auto w = touch_client_job_run(root, target.client_folder, ts, false, std::nullopt); !w)
            return std::unexpected(w.error());
        return std::unexpected(std::move(answer.error()));
    }
    CaseSnapshot const& current = *answer;
    // Fields missing from the answer leave the record's values alone.
    if (current.court) record->court = current.court;
    if (current.section) record->section = current.section;
    if (current.stage) record->stage = current.stage;
    record->last_snapshot_hash = snapshot_hash(current);
    stdfs::path snapshot_file = portal_snapshot_path(root, target.client_folder, target.case_slug);
    std::optional<CaseSnapshot> previous;
    // The old snapshot has to be read before the write below replaces it.
    if (path_found(snapshot_file)) {
        // A stored snapshot that cannot be read is treated as missing, so the poll sets a new
        // baseline and does not fail.
        if (auto p = read_json<CaseSnapshot>(snapshot_file, "portal-snapshot.json")) previous = std::move(*p);
    }
    if (auto w = atomic_write_json(root, snapshot_file, current); !w) return std::unexpected(w.error());
    bool changed = false;
    std::optional<std::string> latest;
    // A first snapshot has nothing to be compared with, so it is logged as a baseline, files no
    // inbox item and reports no change.
    if (!previous) {
        append_job_log(root, kWatchOpen, "info", fmt::format("Baseline snapshot for {}", target.case_number),
                       target.client_name, target.case_number);
    } else {
        auto changes = diff(*previous, current);
        // With two differences, for example, one inbox item carries both, the log says "2
        // change(s)", and the function returns true, which the job counts as one changed case.
        if (!changes.empty()) {
            latest = latest_portal_date(current);
            record->last_portal_change_at = ts;
            record->latest_portal_date = latest;
            auto item = portal_change_item(target.client_name, target.case_slug, target.case_number, current, changes);
            if (auto pushed = push_item(root, item); !pushed) return std::unexpected(std::move(pushed.error()));
            append_job_log(root, kWatchOpen, "info",
                           fmt::format("{} change(s) on {}", changes.size(), target.case_number), target.client_name,
                           target.case_number);
            changed = true;
        }
    }
    if (auto w = save_case_record(root, target.client_folder, *record); !w) return std::unexpected(w.error());
    if (auto w = touch_client_job_run(root, target.client_folder, ts, changed, latest); !w)
        return std::unexpected(w.error());
    return changed;
}

// Compares whole normalized names, not parts of them. One hit on an opponent's name or alias is
// enough.
bool opponent_matches(ClientRecord const& client, CaseSnapshot const& snapshot) {
    std::set<std::string> parties;
    for (auto const& p : snapshot.parties) {
        std::string n = normalize_party_name(p.name);
        // Names that normalize to nothing are left out here and skipped below; otherwise a blank
        // opponent would match a blank party.
        if (!n.empty()) parties.insert(std::move(n));
    }
    for (auto const& opponent : client.opponents) {
        std::string n = normalize_party_name(opponent.name);
        if (!n.empty() && parties.contains(n)) return true;
        for (auto const& alias : opponent.aliases) {
            std::string a = normalize_party_name(alias);
            if (!a.empty() && parties.contains(a)) return true;
        }
    }
    return false;
}

// A bad request or an unreadable cabinet or jobs file returns an error before any job starts.
// Trouble inside a job becomes an event with errors and a mark in jobs.json, and the remaining
// jobs still run. The returned events follow the order of the chosen jobs.
Outcome<std::vector<JobFinishedEvent>> run_jobs(stdfs::path const& root, RunJobsRequest const& request,
                                                std::shared_ptr<PortalAdapter const> adapter,
                                                ProgressSink const& progress, FinishedSink const& finished,
                                                StudioJobsState* state) {
    auto cabinet = load_cabinet_record(root);
    if (!cabinet) return std::unexpected(std::move(cabinet.error()));
    auto locale = PracticeLocale::parse(cabinet->practice_locale);
    if (!locale) return std::unexpected(std::move(locale.error()));
    bool portal_usable = locale->value() == PracticeLocale::Ro;
    // Spaces and letter case are evened out first, so " Case " is accepted as "case".
    std::string scope = to_lower_ascii(trim(request.scope));
    auto supplied = [](std::optional<std::string> const& v) { return v && !v->empty(); };
    if (scope == "job") {
        if (!supplied(request.job_id)) return std::unexpected(std::string("jobId is required when scope is 'job'."));
    } else if (scope == "client") {
        if (!supplied(request.client_name))
            return std::unexpected(std::string("clientName is required for this job scope."));
    } else if (scope == "case") {
        // The slug is compared within the selected clients' cases, so the scope "case" needs the
        // client name as well.
        if (!supplied(request.client_name))
            return std::unexpected(std::string("clientName is required for this job scope."));
        if (!supplied(request.case_slug)) return std::unexpected(std::string("caseSlug is required when scope is 'case'."));
    } else if (scope != "all") {
        return std::unexpected(
            fmt::format("Invalid job scope '{}'. Expected all, job, client, or case.", scope));
    }
    // The lock covers just this read. The jobs take it themselves for short stretches, so it must
    // be free again before they start.
    Outcome<JobsFile> file = [&] {
        MaybeLock lock(state, root);
        return load_jobs_file(root);
    }();
    if (!file) return std::unexpected(std::move(file.error()));
    auto chosen = jobs_to_run(*file, request, scope);
    if (!chosen) return std::unexpected(std::move(chosen.error()));

    std::vector<JobFinishedEvent> result;
    // Results are collected here and applied at the end, to a freshly loaded file.
    std::vector<std::pair<std::string, std::optional<std::string>>> marks;
    // An adapter handed in by the caller takes precedence; otherwise one is made from the
    // cabinet's locale and portal address.
    if (!adapter) {
        auto made = adapter_for(cabinet->practice_locale, cabinet->portal_url);
        if (!made) {
            // Without an adapter each chosen job finishes with one error and the same message. The
            // pointer stays null, so the block that runs the jobs is skipped.
            for (auto const& id : *chosen) {
                marks.emplace_back(id, made.error());
                JobFinishedEvent event{id, 0, 1};
                finished(event);
                result.push_back(event);
                append_job_log(root, id, "warn", made.error(), request.client_name);
            }
        } else {
            adapter = std::move(*made);
        }
    }
    if (adapter) {
        for (auto const& id : *chosen) {
            JobOutcome outcome;
            if (id == kWatchOpen) {
                outcome = watch_open_cases(root, request, portal_usable, *adapter, progress, state);
            } else if (id == kWatchNew) {
                // An explicit job id overrides the scope, so this job can be reached with the
                // scope "case". A search by client name does not fit a single case, and it
                // finishes with no changes and no errors.
                if (scope == "case") {
                    outcome = {};
                } else if (!portal_usable) {
                    progress(JobProgressEvent{std::string(kWatchNew), 0, 0, std::string(kNoPortal)});
                    outcome = failed(std::string(kNoPortal));
                } else {
                    outcome = watch_new_cases(root, request, *adapter, progress, state);
                }
            } else {
                // Reached for an entry of jobs.json that has no code here: it is reported as
                // failed, not passed over.
                outcome = failed(unknown_job(id));
            }
            if (outcome.failure) {
                append_job_log(root, id, "error", *outcome.failure);
                marks.emplace_back(id, outcome.failure);
            } else {
                // With no errors the mark is empty and clears the stored error. Three failed cases
                // would store "3 error(s) during watch_open_cases".
                marks.emplace_back(id, outcome.errors == 0 ? std::nullopt
                                                           : std::optional<std::string>(fmt::format(
                                                                 "{} error(s) during {}", outcome.errors, id)));
            }
            JobFinishedEvent event{id, outcome.changes, outcome.errors};
            finished(event);
            result.push_back(event);
        }
    }
    // The results go into the jobs file as it stands now, so a switch the
    // user changed during the run is kept.
    MaybeLock lock(state, root);
    auto current = load_jobs_file(root);
    // If the reload fails, the copy read at the start takes the marks, so the results can still be
    // saved.
    JobsFile& target = current ? *current : *file;
    for (auto& [id, error] : marks) mark_job_result(target, id, std::move(error));
    if (auto w = save_jobs_file(root, target); !w) return std::unexpected(w.error());
    return result;
}

}  // namespace ravel::practice
