// The shared vocabulary of the monitoring library: log events, severities,
// finding drafts and what a log source reports besides its drafts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::monitoring {

/// One log event offered to the scan engine; text may hold context lines
/// after the line that made it an event.
struct LogEvent {
    std::string text;
    std::optional<std::string> level;  ///< as the log service reported it
};

/// How bad a finding is; ordered warning < error < critical.
enum class Severity { Warning, Error, Critical };
/// "warning", "error" or "critical".
std::string_view severity_text(Severity severity);

/// One distinct error seen by one engine.
struct FindingDraft {
    std::string fingerprint;
    std::string title;   ///< first event's trimmed first line, ≤ 200 characters
    std::string sample;  ///< latest event's text, ≤ 2000 characters
    std::uint64_t occurrences = 0;
    Severity severity = Severity::Error;
};

/// Where an engine hands its drafts.
class FindingSink {
public:
    virtual ~FindingSink() = default;
    virtual void accept(FindingDraft draft) = 0;
};

/// A growable list of drafts, the sink the scan uses.
class DraftList : public FindingSink {
public:
    void accept(FindingDraft draft) override { drafts.push_back(std::move(draft)); }
    std::vector<FindingDraft> drafts;
};

/// What a source reports besides its drafts.
struct SourceScanOutcome {
    std::vector<std::string> warnings;
    std::uint64_t items_scanned = 0;
    std::uint64_t events = 0;
    bool truncated = false;
};

/// Which file a path named when it was read: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(FileIdentity const&) const = default;
};

/// Read position of one log file, with the file it belongs to (none for a
/// position stored before identities were kept).
struct FileWatermark {
    std::string path;
    std::uint64_t offset = 0;
    std::optional<FileIdentity> identity;
};

/// The error that fails a whole source.
struct SourceError {
    enum class Kind { Auth, RateLimit, Network, Exec, Parse };
    Kind kind;
    std::string message;
    /// "auth: {}", "rate-limit: {}", "network: {}", "exec: {}" or "parse: {}".
    std::string display() const;
};

}  // namespace ravel::monitoring
