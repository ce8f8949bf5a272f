#include "project_context/storage/observations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "process/redaction.h"
#include "project_context/errors.h"
#include "project_context/identity.h"
#include "project_context/storage/sql_helpers.h"

namespace ravel::project_context::storage {

namespace {

ProjectContextError journal_io_error(std::string_view what, int err) {
    return make_error(ErrorClass::Io, fmt::format("{}: {}", what, os_error_text(err)));
}

// Why the journal's folder could not be held: nothing stood there, a link
// did (left as it is), or the system's text.
struct FolderFailure {
    bool missing = false;
    bool link = false;
    std::string text;
};

// The journal's folder, held: below root without following a link where the
// journal has one, else as the caller named it (made 0700 with its parents
// where missing and to be made).
std::expected<DirHandle, FolderFailure> journal_folder(std::filesystem::path const& path,
                                                       std::filesystem::path const& root, Missing missing) {
    std::filesystem::path const folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (root.empty()) {
        auto held = open_private_root(folder, missing);
        if (!held) return std::unexpected(FolderFailure{held.error().missing(), false, held.error().text()});
        return std::move(*held);
    }
    auto held = DirHandle::open_below(root, folder, missing);
    if (!held)
        return std::unexpected(
            FolderFailure{held.error().is(ENOENT), held.error().kind == FsError::Kind::Link, held.error().text()});
    return std::move(*held);
}

// The failure to hold the journal's folder; a folder that is a link is left
// as it is and named.
ProjectContextError folder_error(FolderFailure const& failure) {
    if (failure.link)
        spdlog::warn("[project-context] The observation journal's folder {}; it is left as it is", failure.text);
    return make_error(ErrorClass::Io, failure.text);
}

// The journal file of folder opened and exclusively locked
// (open_own_file_locked): the lock is on the file that stands at its name
// when the lock is granted (a compaction may have put a new file there while
// we waited). A missing journal is made (0600, exclusively) when create is
// set; a stranger at its name is moved aside whole and named, or, when
// nothing is to be made, left and refused. A journal with another name too
// (a hard-link copy of the data folder) keeps its records: it is taken into
// a file of its own under its lock, so an append that holds the lock on the
// old file lands before the copy is taken, and named.
PcResult<UniqueFd> open_locked(DirHandle const& folder, std::string const& name, bool create) {
    OwnEntryOptions const options{.missing = create ? Missing::Create : Missing::Fail,
                                  .stranger = create ? Stranger::MoveAside : Stranger::Leave};
    std::filesystem::path const path = folder.path() / name;
    auto opened = open_own_file_locked(folder, name, O_RDWR | O_APPEND, options);
    if (!opened) {
        if (opened.error().stranger)
            spdlog::warn("[project-context] The observation journal {}; it is left as it is",
                         opened.error().with_path());
        return std::unexpected(make_error(ErrorClass::Io, opened.error().with_path()));
    }
    if (auto const& moved = opened->moved_aside)
        spdlog::warn("[project-context] The observation journal {} {}; it was moved aside to {} and a new "
                     "journal begun",
                     debug_quote(moved->from.native()), moved->why, debug_quote(moved->to.native()));
    if (opened->taken_over)
        spdlog::warn("[project-context] The observation journal {} {}", debug_quote(path.native()), kTakenIntoOwnCopy);
    return std::move(opened->fd);
}

PcResult<void> write_all(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        ssize_t const n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(journal_io_error(what, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string read_fd(int fd) {
    std::string content;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t const n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return content;
}

// The records of a journal text, decoded line by line: a line that is not
// UTF-8 or not an observation is skipped without costing the others.
std::vector<AgentObservation> decode_lines(std::string_view text) {
    std::vector<AgentObservation> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim(line).empty()) continue;
        if (!is_valid_utf8(line)) {
            spdlog::debug("skipping unparseable observation journal line: {}", "invalid UTF-8");
            continue;
        }
        auto record = observation_from_json(line);
        if (!record) {
            spdlog::debug("skipping unparseable observation journal line: {}", record.error());
            continue;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace

PcResult<std::string> encode_line(AgentObservation const& observation) {
    AgentObservation copy = observation;
    copy.claim.claim_text = redact_secrets(copy.claim.claim_text);
    for (auto& evidence : copy.claim.evidence_refs) {
        evidence.source_uri = redact_secrets(evidence.source_uri);
        if (evidence.path) evidence.path = redact_secrets(*evidence.path);
    }
    for (auto& path : copy.claim.scope.paths) path = redact_secrets(path);
    std::string line = observation_to_json(copy);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

std::string observation_dedupe_hash(AgentObservation const& observation) {
    return identity::sha256_hex({std::string(trim(observation.claim.claim_text)),
                                 std::string(claim_type_text(observation.claim.claim_type)),
                                 join(observation.claim.scope.paths, ",")});
}

PcResult<void> ObservationJournal::append(AgentObservation const& observation) const {
    auto folder = journal_folder(path_, root_, Missing::Create);
    if (!folder) return std::unexpected(folder_error(folder.error()));
    auto line = encode_line(observation);
    if (!line) return std::unexpected(line.error());
    auto fd = open_locked(*folder, path_.filename().native(), /*create=*/true);
    if (!fd) return std::unexpected(fd.error());
    std::string record;
    // A record cut short by an earlier failed write must not swallow this one.
    struct stat st{};
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
        char last = '\n';
        if (::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n') record += '\n';
    }
    record += *line;
    record += '\n';
    if (auto written = write_all(fd->get(), record, path_text(path_)); !written) return written;
    if (::fsync(fd->get()) != 0) return std::unexpected(journal_io_error(path_text(path_), errno));
    return {};
}

std::vector<AgentObservation> ObservationJournal::read_all() const {
    // Only the application's own journal is read, through its folder: a pipe
    // at its name is not waited on, a link not followed, a folder that is a
    // link not entered; none holds an observation. One with another name too
    // is read as it is.
    auto folder = journal_folder(path_, root_, Missing::Fail);
    if (!folder) return {};
    auto text = read_own_file(*folder, path_.filename().native());
    if (!text) return {};
    return decode_lines(*text);
}

PcResult<std::size_t> ObservationJournal::compact(std::uint64_t bound) const {
    std::string const name = path_.filename().native();
    auto folder = journal_folder(path_, root_, Missing::Fail);
    if (!folder) {
        if (folder.error().missing) return 0;  // no journal yet
        return std::unexpected(folder_error(folder.error()));
    }
    struct stat st{};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (static_cast<std::uint64_t>(st.st_size) <= bound) return 0;
    if (!path_.has_parent_path())
        return std::unexpected(make_error(ErrorClass::InvalidPath, "journal has no parent"));
    auto fd = open_locked(*folder, name, /*create=*/false);
    if (!fd) return std::unexpected(fd.error());
    std::string const content = read_fd(fd->get());
    if (content.size() <= bound) return 0;
    auto records = decode_lines(content);
    // Nothing readable in a non-empty journal: replacing it would throw away
    // every record it may still hold.
    if (records.empty()) {
        spdlog::debug("observation journal compaction skipped: no record could be read");
        return 0;
    }
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (auto const& record : records) {
        auto line = encode_line(record);
        if (!line) return std::unexpected(line.error());
        lines.push_back(std::move(*line));
    }
    std::size_t first_kept = lines.size();
    std::uint64_t sum = 0;
    while (first_kept > 0) {
        std::uint64_t const size = lines[first_kept - 1].size() + 1;
        if (sum + size > bound) break;
        sum += size;
        --first_kept;
    }
    if (first_kept == lines.size()) {
        first_kept = lines.size() - 1;
        spdlog::debug("observation journal compaction kept one oversized record to avoid data loss");
    }
    std::string body;
    for (std::size_t i = first_kept; i < lines.size(); ++i) {
        body += lines[i];
        body += '\n';
    }
    // The compacted journal is written whole under a temporary name of the
    // held folder (0600, flushed) and takes the journal's place in one step;
    // a stranger that took the journal's name meanwhile is moved aside
    // whole. What a compaction cut short left under such a name goes first.
    if (auto swept = sweep_stranded_temporaries(*folder); !swept)
        spdlog::debug("[project-context] The stranded temporaries of {} could not be swept: {}",
                      debug_quote(folder->path().native()), swept.error().text());
    std::vector<MovedAside> moved_aside;
    auto placed = replace_own_file(*folder, name, body, moved_aside);
    for (auto const& moved : moved_aside)
        spdlog::warn("[project-context] The observation journal {} {}; it was moved aside to {} and the compacted "
                     "journal put in its place",
                     debug_quote(moved.from.native()), moved.why, debug_quote(moved.to.native()));
    if (!placed) return std::unexpected(make_error(ErrorClass::Io, placed.error().with_path()));
    return first_kept;
}

PcResult<void> PcDatabase::insert_observation(AgentObservation const& observation) {
    std::lock_guard lock(mutex_);
    auto r = run_sql(conn_,
                     "INSERT INTO pc_observations (id, project_key, workspace_key, agent_id, session_id, task_outcome, "
                     "claim_id, claim_text, claim_type, negative_knowledge, branch, head_commit, status, dedupe_hash, "
                     "schema_version, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                     "?14, ?15, ?16) ON CONFLICT(id) DO NOTHING",
                     observation.id, observation.project_key, observation.workspace_key, observation.agent_id,
                     observation.session_id, observation.task_outcome, observation.claim.id,
                     observation.claim.claim_text, std::string(claim_type_text(observation.claim.claim_type)),
                     std::int64_t{observation.claim.negative_knowledge ? 1 : 0}, observation.branch, observation.head,
                     std::string(claim_status_text(observation.claim.status)), observation_dedupe_hash(observation),
                     std::int64_t{observation.schema_version}, observation.recorded_at);
    if (!r) return std::unexpected(sqlite_error(r.error()));
    return {};
}

}  // namespace ravel::project_context::storage
