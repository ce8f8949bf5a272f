#include "project_context/storage/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "json/json.h"
#include "project_context/errors.h"
#include "project_context/storage/schema.h"
#include "project_context/storage/sql_helpers.h"
#include "runtime/keyed_mutexes.h"
#include "storage/held_folder.h"

namespace ravel::project_context::storage {

namespace {

constexpr std::string_view kMetaUpsert =
    "INSERT INTO pc_meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kMetaSelect = "SELECT value FROM pc_meta WHERE key = ?1";

bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
    return to_lower_ascii(haystack).find(needle) != std::string::npos;
}

// An unsigned 32-bit decimal with one optional leading "+"; leading zeros
// count. Anything else (a blank, a sign "-", a fraction) does not parse.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A signed 64-bit decimal with one optional leading sign.
std::optional<std::int64_t> parse_i64_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > kLimit) return std::nullopt;
    }
    if (!negative && value == kLimit) return std::nullopt;
    if (negative) return value == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

// The value of a pc_meta key: none for no row; an error for a failed read
// or a value that is not text.
sqlite::Result<std::optional<std::string>> read_meta(sqlite::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare(kMetaSelect);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, key); !bound) return std::unexpected(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>();
    if (stmt->column_type(0) != SQLITE_TEXT)
        return std::unexpected(sqlite::Error{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                             fmt::format("Invalid column type at index: 0, name: value")});
    return std::optional<std::string>(stmt->column_text(0));
}

// One Unicode code point of text at i (advancing i); ill-formed bytes read
// as U+FFFD one byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto const lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto const cont = static_cast<unsigned char>(text[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    i += len;
    return cp;
}

// Whether a code point belongs to a word: an ASCII letter, digit or "_", or a
// character outside ASCII that is not white space, punctuation or a symbol
// of the common blocks.
bool is_word_code_point(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    if (cp < 0xA0) return false;  // C1 controls
    if (cp <= 0xBF)
        return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
               (cp >= 0xBC && cp <= 0xBE);
    if (cp == 0xD7 || cp == 0xF7) return false;
    if (cp >= 0x2000 && cp <= 0x206F) return false;  // general punctuation, spaces
    if (cp >= 0x20A0 && cp <= 0x20CF) return false;  // currency
    if (cp >= 0x2100 && cp <= 0x214F) return cp == 0x2102 || cp == 0x2107 || (cp >= 0x210A && cp <= 0x2113) ||
                                             cp == 0x2115 || (cp >= 0x2119 && cp <= 0x211D) || cp == 0x2124 ||
                                             cp == 0x2126 || cp == 0x2128 || (cp >= 0x212A && cp <= 0x212D) ||
                                             (cp >= 0x212F && cp <= 0x2139);
    if (cp >= 0x2190 && cp <= 0x2BFF) return false;  // arrows, mathematical operators, shapes
    if (cp >= 0x2E00 && cp <= 0x2E7F) return false;  // supplemental punctuation
    if (cp >= 0x3000 && cp <= 0x3004) return false;
    if (cp >= 0x3008 && cp <= 0x3020) return false;  // CJK brackets and marks
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    if (cp >= 0xFE10 && cp <= 0xFE1F) return false;
    if (cp >= 0xFE30 && cp <= 0xFE6F) return false;
    if (cp == 0xFEFF || cp == 0xFFFD) return false;
    if ((cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
        (cp >= 0xFF5B && cp <= 0xFF65))
        return false;  // full-width punctuation
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji and pictographs
    return true;
}

// The words of text (maximal runs of word code points), at least 2 bytes
// each, appended to out until it holds limit words.
void collect_words(std::string_view text, std::vector<std::string>& out, std::size_t limit) {
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    auto flush = [&](std::size_t end) {
        if (start != std::string_view::npos && end - start >= 2 && out.size() < limit)
            out.emplace_back(text.substr(start, end - start));
        start = std::string_view::npos;
    };
    while (i < text.size() && out.size() < limit) {
        std::size_t const at = i;
        char32_t const cp = next_code_point(text, i);
        if (is_word_code_point(cp)) {
            if (start == std::string_view::npos) start = at;
        } else {
            flush(at);
        }
    }
    flush(i);
}

}  // namespace

ProjectContextError sqlite_error(sqlite::Error const& error) {
    bool const corrupt = contains_ascii_ci(error.message, "database disk image is malformed") ||
                         contains_ascii_ci(error.message, "file is not a database") ||
                         contains_ascii_ci(error.message, "database corruption");
    return make_error(corrupt ? ErrorClass::Corrupt : ErrorClass::Storage, error.message);
}

std::string encode_list(std::vector<std::string> const& items) {
    Json array = Json::array();
    for (auto const& item : items) array.push_back(item);
    return dump_json(array);
}

std::vector<std::string> decode_list(std::string_view text) {
    std::string_view const trimmed = trim(text);
    if (trimmed.empty()) return {};
    if (trimmed.front() == '[') {
        auto parsed = parse_json(trimmed);
        if (parsed && parsed->is_array() &&
            std::all_of(parsed->begin(), parsed->end(), [](Json const& e) { return e.is_string(); })) {
            std::vector<std::string> items;
            items.reserve(parsed->size());
            for (auto const& e : *parsed) items.push_back(e.get<std::string>());
            return items;
        }
    }
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        if (i == trimmed.size() || trimmed[i] == ',' || trimmed[i] == '\n') {
            std::string_view piece = trim(trimmed.substr(start, i - start));
            if (!piece.empty()) items.emplace_back(piece);
            start = i + 1;
        }
    }
    return items;
}

std::string json_fragment(std::string_view text) { return dump_json(Json(std::string(text))); }

std::optional<std::string> fts_prefix_query(std::vector<std::string> const& terms) {
    std::vector<std::string> words;
    for (auto const& term : terms) {
        if (words.size() >= 16) break;
        collect_words(term, words, 16);
    }
    if (words.empty()) return std::nullopt;
    std::string query;
    for (auto& word : words) {
        std::erase(word, '"');
        if (!query.empty()) query += " OR ";
        query += fmt::format("\"{}\"*", word);
    }
    return query;
}

std::optional<std::string> fts_query(std::string_view text) {
    std::vector<std::string> words;
    collect_words(text, words, 16);
    if (words.empty()) return std::nullopt;
    std::string query;
    for (auto const& word : words) {
        if (!query.empty()) query += " OR ";
        query += fmt::format("\"{}\"", word);
    }
    return query;
}

// ---- opening ----------------------------------------------------------------

namespace {

// Connection settings, schema and migrations, in their fixed order.
sqlite::Result<void> prepare_store(sqlite::Connection& conn) {
    conn.set_busy_timeout(kBusyTimeoutMs);
    bool needs_v2_reset = false;
    if (auto version = read_meta(conn, "schema_version"); version && *version) {
        auto parsed = parse_u32_decimal(**version);
        needs_v2_reset = parsed && *parsed == 1;
    }
    if (auto r = conn.execute_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) return r;
    if (auto r = conn.execute_batch(schema_batch()); !r) return r;

    // Runtime-proof provenance columns, added to tables that predate them.
    struct Column {
        char const* name;
        char const* type;
    };
    static constexpr Column kColumns[] = {
        {"dirty_generation", "INTEGER"},
        {"version_kind", "TEXT NOT NULL DEFAULT 'legacy'"},
        {"branch", "TEXT"},
        {"detached", "INTEGER NOT NULL DEFAULT 0"},
        {"workspace_generation", "INTEGER"},
        {"provenance_complete", "INTEGER NOT NULL DEFAULT 0"},
    };
    for (auto const& column : kColumns) {
        auto stmt = conn.prepare("SELECT COUNT(*) FROM pragma_table_info('pc_runtime_proofs') WHERE name = ?1");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        if (auto b = stmt->bind(1, column.name); !b) return b;
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (*row && stmt->column_int64(0) > 0) continue;
        if (auto r = conn.execute_batch(
                fmt::format("ALTER TABLE pc_runtime_proofs ADD COLUMN {} {}", column.name, column.type));
            !r)
            return r;
    }
    if (auto r = conn.execute_batch("UPDATE pc_runtime_proofs SET verified = 0, provenance_complete = 0 "
                                    "WHERE version_kind = 'legacy' OR provenance_complete = 0");
        !r)
        return r;
    if (auto r = conn.execute_batch(
            "CREATE INDEX IF NOT EXISTS idx_pc_runtime_proofs_exact_version ON pc_runtime_proofs("
            "project_key, workspace_key, version_kind, branch, detached, head_commit, dirty_generation, "
            "workspace_generation, provenance_complete)");
        !r)
        return r;

    if (needs_v2_reset) {
        // Empties what the providers rebuild; claims stay as invalidated history.
        if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return r;
        auto reset = [&]() -> sqlite::Result<void> {
            for (char const* table :
                 {"pc_claims_fts", "pc_paths_fts", "pc_symbols_fts", "pc_docs_fts", "pc_notes_fts",
                  "pc_verification_fts", "pc_provider_snapshot_items", "pc_conflicts", "pc_edges", "pc_nodes",
                  "pc_files", "pc_verification_recipes", "pc_sources"}) {
                if (auto r = conn.execute_batch(fmt::format("DELETE FROM {}", table)); !r) return r;
            }
            auto updated = run_sql(conn,
                                   "UPDATE pc_claims SET status = 'invalidated', updated_at = ?1 "
                                   "WHERE status != 'invalidated'",
                                   now_iso());
            if (!updated) return std::unexpected(std::move(updated.error()));
            if (auto r = conn.execute_batch(kGenerationIncrement); !r) return r;
            return conn.execute_batch("COMMIT");
        }();
        if (!reset) {
            if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
            return reset;
        }
    }

    if (auto r = run_sql(conn, kMetaUpsert, "schema_version", std::to_string(kSchemaVersion)); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = run_sql(conn, "INSERT OR IGNORE INTO pc_meta (key, value) VALUES (?1, '0')", "index_generation");
        !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// One lock per store file, held while a handle opens and prepares it.
KeyedMutexes& store_open_locks() {
    static KeyedMutexes locks;
    return locks;
}

}  // namespace

PcResult<std::shared_ptr<PcDatabase>> PcDatabase::open(std::filesystem::path const& path) {
    bool transient = false;
    return open_checked(path, transient);
}

PcResult<std::shared_ptr<PcDatabase>> PcDatabase::open_checked(std::filesystem::path const& path, bool& transient) {
    transient = false;
    if (path == ":memory:") {
        auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                                SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (!conn) return std::unexpected(sqlite_error(conn.error()));
        if (auto prepared = prepare_store(*conn); !prepared) return std::unexpected(sqlite_error(prepared.error()));
        return std::shared_ptr<PcDatabase>(new PcDatabase(path, nullptr, std::move(*conn)));
    }
    auto folder = DirHandle::open(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
    if (!folder) return std::unexpected(make_error(ErrorClass::Io, folder.error().text()));
    return open_in(ravel::storage::share_held_folder(std::move(*folder), kStoreLogTag), path.filename().native(),
                   transient);
}

namespace {

// Readies the store file's name before SQLite opens it: a stranger at it is
// left, and is the answer, as "{path} {why}"; none when the file is its own
// (with another name too, which the opening takes into a file of its own) or
// missing. What SQLite finds at a companion's name is the held folder's to
// judge (storage/held_folder.h).
PcResult<std::optional<std::string>> stranger_at_store_name(DirHandle const& folder, std::string const& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(
            make_error(ErrorClass::Io, fmt::format("{}: {}", path_text(folder.path() / name), os_error_text(errno))));
    }
    if (auto why = not_an_own_file_to_read(st)) return fmt::format("{} {}", path_text(folder.path() / name), *why);
    return std::optional<std::string>();
}

}  // namespace

PcResult<std::shared_ptr<PcDatabase>> PcDatabase::open_in(std::shared_ptr<DirHandle const> const& folder,
                                                          std::string_view name_view, bool& transient) {
    transient = false;
    std::string const name(name_view);
    std::filesystem::path const path = folder->path() / name;
    // The handles of one project's workspaces open the same file. While one
    // turns a new file to WAL and writes its schema, another one preparing it
    // at the same time fails busy (the two wait on each other), so the
    // handles of this process prepare a file one after another.
    auto const opening = store_open_locks().lock(path.lexically_normal().string());
    // Only the application's own files: a stranger at the file's name or a
    // companion's is never opened, followed or waited on.
    if (auto stranger = TRY(stranger_at_store_name(*folder, name))) {
        spdlog::warn("[project-context] The store file {}; it is left as it is and the store is not opened", *stranger);
        return std::unexpected(make_error(ErrorClass::Io, *stranger));
    }
    // A new file is made here, exclusively and the user's alone; SQLite gives
    // its journal, log and shared memory the same mode. Nothing is written
    // through this descriptor: a file with another name too is taken into a
    // file of its own by the connection's opening, under the held folder's
    // rules for a database.
    auto made = open_own_file(*folder, name, O_RDONLY, {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!made) {
        if (made.error().stranger)
            spdlog::warn("[project-context] The store file {}; it is left as it is and the store is not opened",
                         made.error().with_path());
        return std::unexpected(make_error(ErrorClass::Io, made.error().cause()));
    }
    made->fd.reset();
    auto conn = sqlite::Connection::open_in(folder, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) {
        transient = conn.error().is_busy();
        return std::unexpected(sqlite_error(conn.error()));
    }
    if (auto prepared = prepare_store(*conn); !prepared) {
        transient = prepared.error().is_busy();
        return std::unexpected(sqlite_error(prepared.error()));
    }
    return std::shared_ptr<PcDatabase>(new PcDatabase(path, folder, std::move(*conn)));
}

// ---- metadata and maintenance ----------------------------------------------

std::uint32_t PcDatabase::schema_version() {
    std::lock_guard lock(mutex_);
    auto value = read_meta(conn_, "schema_version");
    if (!value) {
        log_read_degraded(value.error());
        return 0;
    }
    if (!*value) return 0;
    return parse_u32_decimal(**value).value_or(0);
}

PcResult<void> PcDatabase::stamp_project_key(std::string_view project_key) {
    std::lock_guard lock(mutex_);
    if (auto r = run_sql(conn_, kMetaUpsert, "project_key", project_key); !r)
        return std::unexpected(sqlite_error(r.error()));
    return {};
}

std::optional<std::string> PcDatabase::stamped_project_key() {
    std::lock_guard lock(mutex_);
    auto value = read_meta(conn_, "project_key");
    if (!value) {
        log_read_degraded(value.error());
        return std::nullopt;
    }
    return *value;
}

PcDatabase::Integrity PcDatabase::integrity_status() {
    std::lock_guard lock(mutex_);
    auto fail = [](sqlite::Error const& e) {
        log_read_degraded(e);
        return e.is_busy() ? Integrity::Busy : Integrity::Damaged;
    };
    {
        auto stmt = conn_.prepare("PRAGMA integrity_check");
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row || stmt->column_type(0) != SQLITE_TEXT || stmt->column_text(0) != "ok") return Integrity::Damaged;
    }
    auto stmt = conn_.prepare("SELECT name FROM sqlite_master WHERE type IN ('table','view')");
    if (!stmt) return fail(stmt.error());
    std::unordered_set<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        if (stmt->column_type(0) == SQLITE_TEXT) names.insert(stmt->column_text(0));
    }
    for (auto name : schema_table_names())
        if (!names.contains(std::string(name))) return Integrity::Damaged;
    return Integrity::Ok;
}

bool PcDatabase::integrity_ok() { return integrity_status() == Integrity::Ok; }

void PcDatabase::checkpoint() {
    std::lock_guard lock(mutex_);
    if (auto r = conn_.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
        spdlog::debug("project context checkpoint skipped: {}", r.error().message);
}

std::uint64_t PcDatabase::disk_bytes() const {
    if (path_ == ":memory:") return 0;
    std::uint64_t total = 0;
    for (char const* suffix : {"", "-wal", "-shm"}) {
        struct stat st{};
        std::string const file = path_.string() + suffix;
        if (::stat(file.c_str(), &st) != 0) continue;
        auto const size = static_cast<std::uint64_t>(st.st_size);
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
    }
    return total;
}

std::int64_t PcDatabase::index_generation() {
    std::lock_guard lock(mutex_);
    auto value = read_meta(conn_, "index_generation");
    if (!value) {
        log_read_degraded(value.error());
        return 0;
    }
    if (!*value) return 0;
    return parse_i64_decimal(**value).value_or(0);
}

std::int64_t PcDatabase::bump_index_generation() {
    std::unique_lock lock(mutex_);
    // One statement raises the counter inside a write transaction, and the
    // value is read back before the commit: two bumps from two handles can
    // never write the same value.
    auto bumped = in_transaction(conn_, kBeginImmediate, [](sqlite::Connection& conn) -> PcResult<std::int64_t> {
        if (auto r = conn.execute_batch(kGenerationIncrement); !r) return std::unexpected(sqlite_error(r.error()));
        auto value = read_meta(conn, "index_generation");
        if (!value) return std::unexpected(sqlite_error(value.error()));
        return parse_i64_decimal(value->value_or("0")).value_or(0);
    });
    if (bumped) return *bumped;
    spdlog::debug("project context generation bump failed: {}", bumped.error().message);
    lock.unlock();
    return index_generation();
}

}  // namespace ravel::project_context::storage
