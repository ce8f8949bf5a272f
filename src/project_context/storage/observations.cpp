#include "project_context/storage/observations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/own_files.h"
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

// The journal file opened and exclusively locked; the lock is on the file
// that the path names when the lock is granted (a compaction may have
// renamed a new file over the path while we waited).
PcResult<UniqueFd> open_locked(std::filesystem::path const& path, bool create) {
    for (;;) {
        int const flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
        UniqueFd fd(::open(path.c_str(), flags, 0600));
        if (!fd.valid()) return std::unexpected(journal_io_error(path_text(path), errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(journal_io_error(path_text(path), errno));
        }
        struct stat held{};
        struct stat named{};
        if (::fstat(fd.get(), &held) != 0) return std::unexpected(journal_io_error(path_text(path), errno));
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        if (!create && errno == ENOENT) return std::unexpected(journal_io_error(path_text(path), ENOENT));
    }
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
    if (path_.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return std::unexpected(make_error(ErrorClass::Io, os_error_text(ec)));
    }
    auto line = encode_line(observation);
    if (!line) return std::unexpected(line.error());
    auto fd = open_locked(path_, /*create=*/true);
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
    // Only the application's own journal is read: a pipe at its name is not
    // waited on, a link not followed; either holds no observation.
    auto text = read_own_file(path_);
    if (!text) return {};
    return decode_lines(*text);
}

PcResult<std::size_t> ObservationJournal::compact(std::uint64_t bound) const {
    struct stat st{};
    if (::stat(path_.c_str(), &st) != 0) return 0;
    if (static_cast<std::uint64_t>(st.st_size) <= bound) return 0;
    if (!path_.has_parent_path())
        return std::unexpected(make_error(ErrorClass::InvalidPath, "journal has no parent"));
    auto fd = open_locked(path_, /*create=*/false);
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
    std::filesystem::path const dir = path_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(make_error(ErrorClass::Io, os_error_text(ec)));
    std::string name = (dir / "observations-XXXXXX.jsonl").string();
    UniqueFd temp(::mkostemps(name.data(), 6, O_CLOEXEC));
    if (!temp.valid()) return std::unexpected(journal_io_error(name, errno));
    auto discard = [&](ProjectContextError error) -> PcResult<std::size_t> {
        ::unlink(name.c_str());
        return std::unexpected(std::move(error));
    };
    std::string body;
    for (std::size_t i = first_kept; i < lines.size(); ++i) {
        body += lines[i];
        body += '\n';
    }
    if (auto written = write_all(temp.get(), body, name); !written) return discard(written.error());
    if (::fsync(temp.get()) != 0) return discard(journal_io_error(name, errno));
    if (::rename(name.c_str(), path_.c_str()) != 0) return discard(journal_io_error(name, errno));
    (void)fsync_directory(dir);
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
