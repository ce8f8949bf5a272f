/*
 * Wraps SQLite connections, statements and transactions in owning types that return errors as
 * values. Batches, single statements and Transaction objects share one depth counter, enclosing_:
 * at -1 transaction statements reach SQLite as written, while from 0 up an outer transaction is
 * open and inner BEGIN, COMMIT and ROLLBACK are turned into savepoint work. The outer one is
 * opened by begin_enclosing and ended by commit_enclosing, once the inner levels are closed, or by
 * rollback_enclosing. Statements from prepare_cached go back to their connection's cache on
 * release; the others are finalised.
 */
#include "storage/sqlite.h"

#include <fcntl.h>

#include <cctype>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/unique_fd.h"
#include "storage/held_folder.h"

namespace ravel::sqlite {

// The statements of one connection that prepare_cached handed out and got
// back, by their text. A statement in use is not here, so two users of one
// text at once get two statements. Once the connection closes, returned
// statements are finalised.
class StatementCache {
public:
    static constexpr std::size_t kCapacity = 64;

    // Removes the statement from the map while handing it out, so the taker has it alone until
    // give_back; null tells the caller to prepare a new one.
    sqlite3_stmt* take(std::string_view sql) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(sql);
        if (it == idle_.end()) return nullptr;
        sqlite3_stmt* stmt = it->second;
        idle_.erase(it);
        return stmt;
    }
    void give_back(sqlite3_stmt* stmt) {
        // Reset and unbound before it enters the map, so the next taker finds neither a half-read
        // query nor old parameters.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        {
            std::lock_guard lock(mutex_);
            // Of two statements with the same text, the first one back is kept and the second
            // fails try_emplace and is finalised, as is one that finds the cache full or closed.
            if (!closed_ && idle_.size() < kCapacity && idle_.try_emplace(sqlite3_sql(stmt), stmt).second) return;
        }
        sqlite3_finalize(stmt);
    }
    void close() {
        std::map<std::string, sqlite3_stmt*, std::less<>> idle;
        {
            std::lock_guard lock(mutex_);
            // Set under the same lock as the swap, so a statement that comes back later cannot
            // enter a map that is never emptied again.
            closed_ = true;
            idle.swap(idle_);
        }
        for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

namespace {

// The primary code is the low byte of the extended one: 2067 (a unique constraint) gives 2067 &
// 0xFF = 19, the general constraint error.
Error error_of(sqlite3* db, int rc) {
    Error e;
    e.code = rc & 0xFF;
    e.extended_code = rc;
    // The connection's message describes its latest failure, so it is used only while that failure
    // is still rc; otherwise the general text for the code is taken.
    if (db && sqlite3_errcode(db) == rc)
        e.message = sqlite3_errmsg(db);
    else
        e.message = sqlite3_errstr(rc);
    return e;
}

// What a statement's text does to the transaction, judged by its first
// words (white space and comments skipped).
enum class TransactionControl { None, Begin, Commit, Rollback };

std::string_view next_word(std::string_view& sql) {
    for (;;) {
        while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
        if (sql.starts_with("--")) {
            auto end = sql.find('\n');
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
        } else if (sql.starts_with("/*")) {
            auto end = sql.find("*/", 2);
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
        } else {
            break;
        }
    }
    std::size_t n = 0;
    while (n < sql.size() && std::isalpha(static_cast<unsigned char>(sql[n]))) ++n;
    auto word = sql.substr(0, n);
    sql.remove_prefix(n);
    return word;
}

// Ignores the case of word only; upper has to be passed in capitals.
bool word_is(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
    return true;
}

TransactionControl transaction_control(std::string_view sql) {
    auto word = next_word(sql);
    if (word_is(word, "BEGIN")) return TransactionControl::Begin;
    if (word_is(word, "COMMIT") || word_is(word, "END")) return TransactionControl::Commit;
    if (!word_is(word, "ROLLBACK")) return TransactionControl::None;
    word = next_word(sql);
    if (word_is(word, "TRANSACTION")) word = next_word(sql);
    // "ROLLBACK TO x" and "ROLLBACK TRANSACTION TO x" go back to a savepoint and leave the
    // transaction open, so they count as None, as do SAVEPOINT and RELEASE.
    return word_is(word, "TO") ? TransactionControl::None : TransactionControl::Rollback;
}

}  // namespace

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The database already held is closed first, otherwise its handle would be lost when db_
        // is overwritten.
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
        enclosing_ = std::exchange(o.enclosing_, -1);
        folder_ = std::move(o.folder_);
    }
    return *this;
}

Result<void> Connection::begin_enclosing() {
    if (enclosing_ >= 0 || in_transaction())
        return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "a transaction is already open"});
    // Runs while enclosing_ is still -1, so this BEGIN reaches SQLite itself; the depth becomes 0
    // only once it has succeeded.
    if (auto r = execute_batch("BEGIN IMMEDIATE"); !r) return r;
    enclosing_ = 0;
    return {};
}

Result<void> Connection::commit_enclosing() {
    // A depth above 0 means an inner transaction is unfinished; the call then fails and leaves
    // everything open.
    if (enclosing_ != 0)
        return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "no enclosing transaction to commit"});
    // Must precede the COMMIT, which run_enclosed would otherwise refuse at depth 0 instead of
    // letting it through.
    enclosing_ = -1;
    auto r = execute_batch("COMMIT");
    // A COMMIT can fail, for instance as busy, and leave the transaction open; rolling back keeps
    // the connection from staying inside it. The caller still gets the COMMIT's error.
    if (!r && sqlite3_get_autocommit(db_) == 0) (void)execute_batch("ROLLBACK");
    return r;
}

// Ends the outer transaction whatever the inner depth, since a full ROLLBACK drops the savepoints
// too. Does nothing in SQLite when no transaction is open there.
void Connection::rollback_enclosing() {
    enclosing_ = -1;
    if (sqlite3_get_autocommit(db_) == 0) (void)execute_batch("ROLLBACK");
}

// An empty optional means the text is not handled here and the caller must run it itself; a value
// is the outcome of the savepoint work done in its place. From depth 0, BEGIN makes savepoint 0
// (depth 1), a second BEGIN makes savepoint 1 (depth 2), and COMMIT then releases savepoint 1
// (depth 1).
std::optional<Result<void>> Connection::run_enclosed(std::string_view sql) {
    if (enclosing_ < 0) return std::nullopt;
    auto const kind = transaction_control(sql);
    if (kind == TransactionControl::None) return std::nullopt;
    auto run = [&](std::string const& text) -> Result<void> {
        // With the depth at -1 the savepoint text passes through execute_batch without being
        // redirected again; the depth is put back whether or not it worked.
        int const depth = std::exchange(enclosing_, -1);
        auto r = execute_batch(text);
        enclosing_ = depth;
        return r;
    };
    if (kind == TransactionControl::Begin) {
        auto r = run(fmt::format("SAVEPOINT ravel_enclosed_{}", enclosing_));
        if (r) ++enclosing_;
        return r;
    }
    // At depth 0 only the outer transaction is open, and inner code may not end it; the error
    // reads as SQLite's would with no transaction.
    if (enclosing_ == 0)
        return std::unexpected(Error{SQLITE_ERROR, SQLITE_ERROR,
                                     kind == TransactionControl::Commit ? "cannot commit - no transaction is active"
                                                                        : "cannot rollback - no transaction is active"});
    // Lowered first because a savepoint is named after the depth at which it was made: at depth 2
    // the innermost one is number 1.
    --enclosing_;
    if (kind == TransactionControl::Commit) return run(fmt::format("RELEASE ravel_enclosed_{}", enclosing_));
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so the RELEASE is
    // needed to remove it.
    return run(fmt::format("ROLLBACK TO ravel_enclosed_{0}; RELEASE ravel_enclosed_{0}", enclosing_));
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Idle statements are finalised before the handle is closed. Ones still in use keep the cache
    // alive through home_ and are finalised on return; sqlite3_close_v2 lets the handle last until
    // then.
    if (cache_) std::exchange(cache_, nullptr)->close();
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
    folder_.reset();
}

namespace {

// SQLite creates a database file 0644 (less the umask) and gives the
// database's journal, write-ahead log and shared memory the database file's
// own mode. A new file made here first, 0600, keeps all of them the user's
// alone. A file already there is left to SQLite, as is one that cannot be
// made (SQLite then says why).
void create_private_database_file(std::string const& path, int flags) {
    if (!(flags & SQLITE_OPEN_CREATE) || (flags & SQLITE_OPEN_MEMORY) || !names_plain_file(path)) return;
    (void)open_cloexec(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);  // closed at once
}

}  // namespace

// False for the names SQLite treats specially: the empty one (a temporary database), ":memory:"
// and "file:" URIs, for which no file of that literal name should be created.
bool names_plain_file(std::string const& path) {
    return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

Result<Connection> Connection::open(std::string const& path, int flags) {
    // c_str() would end at the nul, so "a\0b" would open the file "a".
    if (path.find('\0') != std::string::npos)
        return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "path contains a nul byte"});
    (void)storage::register_held_folder_vfs();
    create_private_database_file(path, flags);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails; the message is read from it
        // before it is closed.
        Error e = error_of(db, rc);
        if (db) sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    // Makes later calls return extended codes, the form in which error_of expects them.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Result<Connection> Connection::open_in(std::shared_ptr<DirHandle const> folder, std::string_view name, int flags) {
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "path contains a nul byte"});
    auto uri = storage::held_database_uri(*folder, name);
    if (!uri) return std::unexpected(Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN, std::move(uri.error())});
    // What a connection writes never reaches another name of the file.
    if (flags & SQLITE_OPEN_READWRITE)
        if (auto owned = storage::own_database_file(*folder, name); !owned)
            return std::unexpected(Error{SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                                         "the file has another name too and could not be copied (" + owned.error() +
                                             ")"});
    // As create_private_database_file, in the folder held; SQLite then opens
    // what stands there (a link is refused).
    if (flags & SQLITE_OPEN_CREATE)
        (void)UniqueFd(::openat(folder->fd(), std::string(name).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));  // closed at once
    auto conn = open(*uri, flags | SQLITE_OPEN_URI);
    // The connection shares ownership of the folder, so it stays held until close(), which lets go
    // of it after closing the handle.
    if (conn) conn->folder_ = std::move(folder);
    return conn;
}

Result<Connection> Connection::open_memory() {
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time.
    return open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

// Prepares and runs one statement at a time, so a later one can use a table an earlier one
// created. The first error stops the batch, and what ran before it is not undone here.
Result<void> Connection::execute_batch(std::string_view sql) {
    // The copy supplies the closing nul that the -1 length and the loop condition depend on.
    std::string text(sql);
    char const* tail = text.c_str();
    while (tail && *tail) {
        sqlite3_stmt* stmt = nullptr;
        char const* next = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, -1, &stmt, &next);
        if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
        tail = next;
        if (!stmt) continue;  // white space or a comment
        // sqlite3_sql gives the text of this statement alone, so a BEGIN in the middle of a longer
        // batch is recognised too.
        if (auto enclosed = run_enclosed(sqlite3_sql(stmt))) {
            sqlite3_finalize(stmt);
            if (!*enclosed) return std::unexpected(std::move(enclosed->error()));
            continue;
        }
        for (;;) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) continue;
            break;
        }
        if (rc != SQLITE_DONE) {
            // Read before the finalise, while the connection still holds this failure's message.
            Error e = error_of(db_, rc);
            sqlite3_finalize(stmt);
            return std::unexpected(std::move(e));
        }
        sqlite3_finalize(stmt);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    // Run directly, a COMMIT would end the outer transaction behind the depth counter's back, so
    // such statements are refused here and have to go through execute_batch or execute.
    if (enclosing_ >= 0 && transaction_control(sql) != TransactionControl::None)
        return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE,
                                     "a transaction statement inside an enclosing transaction runs as a batch"});
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so sql needs no closing nul. With no tail pointer requested, only the
    // first statement is compiled and further text is ignored.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (!stmt) return std::unexpected(Error{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
    return Statement(stmt, db_);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    // Checked before the cache is asked, because a COMMIT cached before the outer transaction
    // began would otherwise slip past the refusal in prepare.
    if (enclosing_ >= 0 && transaction_control(sql) != TransactionControl::None) return prepare(sql);
    if (!cache_) cache_ = std::make_shared<StatementCache>();
    sqlite3_stmt* stmt = cache_->take(sql);
    if (!stmt) {
        auto prepared = prepare(sql);
        if (!prepared) return prepared;
        // Taken out of the temporary, whose destructor would otherwise finalise it.
        stmt = std::exchange(prepared->stmt_, nullptr);
    }
    Statement out(stmt, db_);
    // Setting home_ is what makes release() return the statement to the cache instead of
    // finalising it.
    out.home_ = cache_;
    return out;
}

Result<int> Connection::execute(std::string_view sql) {
    if (auto enclosed = run_enclosed(sql)) {
        if (!*enclosed) return std::unexpected(std::move(enclosed->error()));
        // Savepoint work changes no rows, so the count is 0.
        return 0;
    }
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->run();
}

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

int Connection::changes() const { return sqlite3_changes(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Inside an enclosing transaction only the inner levels count: at depth 0 the answer is false
// although SQLite has a transaction open, so inner code sees the state it would see on its own.
bool Connection::in_transaction() const { return enclosing_ >= 0 ? enclosing_ > 0 : sqlite3_get_autocommit(db_) == 0; }
Error Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held so far goes back to its own cache or is finalised before home_ is
        // overwritten.
        release();
        stmt_ = std::exchange(o.stmt_, nullptr);
        db_ = o.db_;
        home_ = std::move(o.home_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    // Both members are emptied first, so a second release, such as the destructor's, does nothing.
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    std::shared_ptr<StatementCache> home = std::move(home_);
    if (!stmt) return;
    if (home)
        home->give_back(stmt);
    else
        sqlite3_finalize(stmt);
}

Error Statement::error_from(int rc) const { return error_of(db_, rc); }

Result<void> Statement::bind(int index, Null) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

Result<void> Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the statement runs. Parameter numbers start at 1, column numbers at 0.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

Result<void> Statement::bind(int index, Blob const& blob) {
    int rc = sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_from(rc));
}

// Steps to the end and discards any rows.
Result<int> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) break;
    }
    // SQLite keeps the count of the latest INSERT, UPDATE or DELETE, so after another kind of
    // statement this number belongs to an earlier write.
    return sqlite3_changes(db_);
}

Result<void> Statement::reset() {
    // Its code only repeats the failure of the last step, which step() has already reported, so it
    // is dropped.
    sqlite3_reset(stmt_);
    // A reset alone keeps the old values; after this, a parameter that is not bound again is NULL.
    sqlite3_clear_bindings(stmt_);
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

// NULL and empty text both come back as an empty string; column_optional_text tells them apart.
std::string Statement::column_text(int col) const {
    auto const* p = sqlite3_column_text(stmt_, col);
    // Asked after the text, since fetching it may convert the value and the length must be that of
    // the converted form. Using it also keeps nul bytes inside the text.
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<char const*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int col) const {
    // The type is asked first because it is undefined once a fetch has converted the value.
    if (column_is_null(col)) return std::nullopt;
    return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int64(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return column_int64(col);
}

std::optional<double> Statement::column_optional_double(int col) const {
    if (column_is_null(col)) return std::nullopt;
    return column_double(col);
}

Blob Statement::column_blob(int col) const {
    auto const* p = static_cast<unsigned char const*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for an empty blob as well as for NULL, so both become an empty
    // Blob.
    return p ? Blob(p, p + n) : Blob();
}

std::string Statement::column_name(int col) const {
    char const* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

// Goes through execute_batch, so inside an enclosing transaction it makes a savepoint and kind has
// no effect. The result points to conn, which must outlive it and stay where it is.
Result<Transaction> Transaction::begin(Connection& conn, Kind kind) {
    char const* sql = kind == Kind::Immediate ? "BEGIN IMMEDIATE" : kind == Kind::Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN DEFERRED";
    auto r = conn.execute_batch(sql);
    if (!r) return std::unexpected(std::move(r.error()));
    return Transaction(&conn);
}

Transaction::~Transaction() {
    // Rolls back when neither commit nor rollback has settled the matter; the in_transaction test
    // covers errors after which SQLite has already rolled back by itself.
    if (conn_ && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto r = conn_->execute_batch("COMMIT");
    // Cleared only on success: outside an enclosing transaction, a failed COMMIT that leaves the
    // transaction open is then rolled back by the destructor.
    if (r) conn_ = nullptr;
    return r;
}

Result<void> Transaction::rollback() {
    auto r = conn_->execute_batch("ROLLBACK");
    // Cleared even on failure, so the destructor does not try again; neither commit nor rollback
    // may be called after this.
    conn_ = nullptr;
    return r;
}

}  // namespace ravel::sqlite
