// File content summaries and the per-workspace cache that keeps them.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/regex.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "project_context/evidence/fingerprint.h"
#include "project_context/evidence/generic.h"
#include "project_context/evidence/generic_text.h"

namespace ravel::project_context::evidence::generic {

namespace {

// Reduces a file's text to a bounded summary and keeps such summaries in a mutex-guarded map,
// where an entry counts only while its content hash still matches. Context::content drives this:
// it asks the cache first, otherwise reads the file from inside the canonical root, lets from_text
// build the summary and inserts the result. Limits apply in stages: per list, then to the
// summary's total bytes, then per entry and for the whole cache on insertion. Cuts and refusals do
// not fail the call but show up as flags on the summary or the Context.
constexpr std::size_t kReferenceLines = 400;
constexpr std::size_t kMaxReferenceChars = 512;
constexpr std::size_t kMaxReferences = 512;
constexpr std::size_t kMaxDeclarations = 60;
constexpr std::size_t kMaxNameChars = 128;
constexpr std::size_t kMaxCommandChars = 200;
constexpr std::size_t kMaxPolicyRules = 40;
constexpr std::size_t kMaxRuleChars = 1000;
constexpr std::size_t kMaxFirstLineChars = 512;
// The per-list caps alone do not keep a summary small: 512 references of 512 characters come to at
// least 262144 bytes. This byte limit is therefore enforced separately once all lists are filled.
constexpr std::uint64_t kMaxRetainedBytes = 65536;
constexpr std::uint64_t kMaxReadBytes = 1048576;
constexpr std::size_t kBinaryWindow = 8192;

constexpr std::array<std::string_view, 5> kReferenceClasses = {"ci", "test", "docs", "source", "policy"};

// Saturates instead of wrapping, so an overflowing sum stays huge and fails the size limits rather
// than passing them as a small number.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts string bytes only, not container overhead or the fixed-size fields. A new string field in
// the summary must be added here, or the byte limits will not see it.
std::uint64_t retained(CachedFileEvidence const& e) {
    std::uint64_t total = e.content_hash.size();
    for (auto const& r : e.references) total = add(total, r.size());
    for (auto const& d : e.declarations) total = add(add(total, d.name.size()), d.command.size());
    for (auto const& p : e.policy_rules) total = add(total, p.text.size());
    if (e.first_line) total = add(total, e.first_line->size());
    return total;
}

// The path is charged too, since the map stores it as the key. insert and retain_scan must both
// use this measure, or total_bytes_ would drift.
std::uint64_t entry_size(std::string const& path, CachedFileEvidence const& e) {
    return add(path.size(), e.retained_bytes);
}

// Bounds a text and notes when that cut it.
std::string bounded(std::string_view text, std::size_t max, bool& truncated) {
    auto out = bound_chars(text, max);
    if (out.size() != text.size() || out != text) truncated = true;
    return out;
}


}  // namespace

bool searches_references(std::string_view classification) {
    return std::find(kReferenceClasses.begin(), kReferenceClasses.end(), classification) != kReferenceClasses.end();
}

// Skipping empty pieces makes leading, trailing and doubled slashes harmless: "/a//b/" gives "a"
// and "b". Pieces "." and ".." are returned like any other. The views point into the given text,
// which must outlive them.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto const slash = text.find('/', start);
        auto const end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

CachedFileEvidence CachedFileEvidence::empty(storage::FileRow const& row) {
    CachedFileEvidence e;
    e.content_hash = row.content_hash;
    // Set here because the cache's accounting reads retained_bytes and never recomputes it.
    e.retained_bytes = e.content_hash.size();
    return e;
}

CachedFileEvidence CachedFileEvidence::from_text(storage::FileRow const& row, std::string_view text) {
    auto e = empty(row);
    auto const lines = text_lines(text);
    auto const& tokens = reference_token_regex();
    bool const searches = searches_references(row.classification);
    if (searches) {
        bool full = false;
        // Lines past the first 400 are not searched, and that alone does not mark the summary as
        // truncated.
        for (std::size_t i = 0; i < lines.size() && i < kReferenceLines && !full; ++i) {
            for (auto const& match : tokens.find_all(lines[i])) {
                // An overlong token is dropped whole, because a shortened path would name
                // something else.
                if (utf8_char_count(match.text()) > kMaxReferenceChars) {
                    e.references_truncated = e.truncated = true;
                    continue;
                }
                // Duplicates are skipped before the cap is tested, so a repeated token in a full
                // list does not count as truncation. The linear search stays cheap because the
                // list never exceeds 512 entries.
                if (std::find(e.references.begin(), e.references.end(), match.text()) != e.references.end()) continue;
                if (e.references.size() >= kMaxReferences) {
                    e.references_truncated = e.truncated = true;
                    // The break leaves only the loop over this line's matches; the flag also ends
                    // the loop over lines.
                    full = true;
                    break;
                }
                e.references.emplace_back(match.text());
            }
        }
    }

    // Lower-casing lets "Makefile" and "Cargo.toml" match the names below. The first matching
    // branch decides, so a file gets its declarations from one parser only.
    auto const name = to_lower_ascii(file_name_of(row.path));
    std::vector<Declared> declared;
    if (name == "makefile" || name == "gnumakefile") {
        declared = makefile_targets(row.path, text);
    } else if (name == "cargo.toml") {
        declared = cargo_targets(row.path, text);
    } else if (name == "package.json") {
        declared = package_json_scripts(row.path, text);
    } else if (is_ci_workflow(row.path)) {
        declared = workflow_commands(row.path, text);
    } else if (is_policy_file(row.path)) {
        declared = policy_commands(row.path, text);
    }
    if (declared.size() > kMaxDeclarations) {
        declared.resize(kMaxDeclarations);
        e.truncated = true;
    }
    for (auto& d : declared) {
        e.declarations.push_back({bounded(d.name, kMaxNameChars, e.truncated),
                                  bounded(d.command, kMaxCommandChars, e.truncated), d.line, d.kind, d.status});
    }

    // Separate from the chain above, so a policy file can yield both declared commands and rules.
    if (is_policy_file(row.path)) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto item = bullet_text(lines[i]);
            if (!item || !is_imperative(*item)) continue;
            if (e.policy_rules.size() >= kMaxPolicyRules) {
                e.policy_truncated = e.truncated = true;
                break;
            }
            // Line numbers are one-based, and the clamp keeps the narrowing cast from wrapping.
            auto const line = std::min<std::size_t>(i + 1, std::numeric_limits<std::uint32_t>::max());
            e.policy_rules.push_back({bounded(*item, kMaxRuleChars, e.truncated), static_cast<std::uint32_t>(line)});
        }
    }

    if (!lines.empty()) e.first_line = bounded(lines.front(), kMaxFirstLineChars, e.truncated);

    e.retained_bytes = retained(e);
    // Drops one item at a time from the end, so the earliest items survive. References go first,
    // then policy rules, declarations and finally the first line. The loop ends even if the hash
    // alone exceeds the limit, because nothing is left to remove.
    while (e.retained_bytes > kMaxRetainedBytes) {
        if (!e.references.empty()) {
            e.references.pop_back();
            e.references_truncated = true;
        } else if (!e.policy_rules.empty()) {
            e.policy_rules.pop_back();
            e.policy_truncated = true;
        } else if (!e.declarations.empty()) {
            e.declarations.pop_back();
        } else if (e.first_line) {
            e.first_line.reset();
        } else {
            break;
        }
        e.truncated = true;
        e.retained_bytes = retained(e);
    }
    return e;
}

// Matches regardless of case and at any depth, so "pkg/.github/workflows/CI.YML" qualifies. The
// slash before ".github" in the second test keeps a directory such as "x.github" from matching.
bool is_ci_workflow(std::string_view path) {
    auto const lower = to_lower_ascii(path);
    bool const in_workflows =
        lower.starts_with(".github/workflows/") || lower.find("/.github/workflows/") != std::string::npos;
    return in_workflows && (lower.ends_with(".yml") || lower.ends_with(".yaml"));
}

// A refused replacement leaves the old entry and the total untouched; the old entry then still
// answers only for its own hash.
bool GenericContentCache::insert(std::string const& path, CachedFileEvidence evidence) {
    auto const size = entry_size(path, evidence);
    if (size > kMaxEntryBytes) return false;
    std::lock_guard lock(mutex_);
    auto const existing = entries_.find(path);
    std::uint64_t const old = existing == entries_.end() ? 0 : entry_size(path, existing->second);
    // Only a new path is refused when the map is full; replacing an existing entry does not raise
    // the count.
    if (existing == entries_.end() && entries_.size() >= kMaxEntries) return false;
    // The old entry's bytes are released before the new ones are charged. With a total of
    // 16777000, an old size of 1000 and a new size of 1200, the result is 16777200, which fits
    // within 16777216.
    auto const total = add(total_bytes_ < old ? 0 : total_bytes_ - old, size);
    if (total > kMaxTotalBytes) return false;
    total_bytes_ = total;
    if (existing == entries_.end()) {
        entries_.emplace(path, std::move(evidence));
    } else {
        existing->second = std::move(evidence);
    }
    return true;
}

std::optional<CachedFileEvidence> GenericContentCache::lookup(std::string const& path,
                                                              std::string_view content_hash) const {
    std::lock_guard lock(mutex_);
    auto const found = entries_.find(path);
    if (found == entries_.end() || found->second.content_hash != content_hash) return std::nullopt;
    // Copied while the lock is held, so a later insert, retain_scan or clear cannot invalidate
    // what the caller has.
    return found->second;
}

void GenericContentCache::retain_scan(std::vector<storage::FileRow> const& rows) {
    // The views borrow from the rows, which must stay unchanged during the call. Building this
    // index before locking keeps the lock time short.
    std::unordered_map<std::string_view, std::string_view> hashes;
    hashes.reserve(rows.size());
    for (auto const& row : rows) hashes[row.path] = row.content_hash;
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto const found = hashes.find(it->first);
        if (found == hashes.end() || found->second != it->second.content_hash) {
            it = entries_.erase(it);
        } else {
            total = add(total, entry_size(it->first, it->second));
            ++it;
        }
    }
    // The total is rebuilt from the survivors instead of being reduced per erased entry. With no
    // rows, both the map and the total end up empty.
    total_bytes_ = total;
}

void GenericContentCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    total_bytes_ = 0;
}

std::uint64_t GenericContentCache::total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
}

std::size_t GenericContentCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Returns nothing when an incremental run may not read the file or when reading fails. Oversized,
// binary or non-UTF-8 files still give a summary, one holding only the hash.
std::optional<CachedFileEvidence> Context::content(storage::FileRow const& row) {
    if (auto hit = cache->lookup(row.path, row.content_hash)) {
        // A cached summary may have been cut in an earlier run, so the limit is reported on a hit
        // just as it is when the summary is first built.
        if (hit->truncated) cache_limit_reached = true;
        return hit;
    }
    // An incremental run reads only the changed paths. Another file missing from the cache is not
    // read, and the run is marked incomplete instead.
    if (changed_paths && !changed_paths->contains(row.path)) {
        cache_incomplete = true;
        return std::nullopt;
    }
    CachedFileEvidence summary;
    if (row.size > kMaxReadBytes) {
        summary = CachedFileEvidence::empty(row);
    } else {
        std::filesystem::path file(workspace_root);
        for (auto const& segment : segments(row.path)) file /= std::string(segment);
        // The real path is checked on the open descriptor: a file swapped for
        // a link or a pipe since the scan is neither followed out nor waited on.
        auto fd = fingerprint::open_contained(canonical_root, file);
        auto text = fd ? fingerprint::read_at_most(fd.get(), kMaxReadBytes) : std::nullopt;
        if (!text) {
            cache_incomplete = true;
            // A failed read is not cached, so a later call for the same row tries again.
            return std::nullopt;
        }
        auto const window = std::string_view(*text).substr(0, kBinaryWindow);
        // The size is tested again on the text read, since row.size was recorded earlier. The NUL
        // test covers the first 8192 bytes, while the UTF-8 test covers the whole text.
        if (text->size() > kMaxReadBytes || window.find('\0') != std::string_view::npos || !is_valid_utf8(*text)) {
            summary = CachedFileEvidence::empty(row);
        } else {
            summary = CachedFileEvidence::from_text(row, *text);
            if (summary.truncated) cache_limit_reached = true;
        }
    }
    // Hash-only summaries are cached too, which saves reading the same unsuitable content again. A
    // refused insert only sets the flag; the caller still gets the summary.
    if (!cache->insert(row.path, summary)) cache_limit_reached = true;
    return summary;
}

}  // namespace ravel::project_context::evidence::generic
