// A thin wrapper over SQLite's C API: a connection, prepared statements and
// errors as values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel {
class DirHandle;
}

namespace ravel::sqlite {

/// One SQLite failure: the result codes and SQLite's own message.
struct Error {
    int code = SQLITE_ERROR;           ///< primary result code
    int extended_code = SQLITE_ERROR;  ///< extended result code
    std::string message;               ///< SQLite's error text

    bool is_constraint() const { return code == SQLITE_CONSTRAINT; }
    bool is_busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
};

template <class T>
using Result = std::expected<T, Error>;

/// Whether SQLite reads path as a plain file name (not a URI, nor a database
/// held in memory or in a temporary file).
bool names_plain_file(std::string const& path);

class Statement;
class StatementCache;

/// Owns one sqlite3 connection.
class Connection {
public:
    Connection() = default;
    Connection(Connection&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)),
          cache_(std::move(o.cache_)),
          enclosing_(std::exchange(o.enclosing_, -1)),
          folder_(std::move(o.folder_)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    /// Opens path with the given SQLITE_OPEN_* flags. A database file this
    /// creates (a plain name opened with SQLITE_OPEN_CREATE) is made 0600
    /// before SQLite opens it, so it is the user's alone whatever the umask,
    /// and so are its journal, log and shared memory, which SQLite gives the
    /// database file's mode. A file already there keeps its mode (start-up
    /// tightens the application's own, app/data_dir_privacy.h).
    static Result<Connection> open(std::string const& path, int flags);
    /// Opens the database file name of the held folder with the given
    /// SQLITE_OPEN_* flags through the held-folder file system
    /// (storage/held_folder.h), so that the file and every file SQLite makes
    /// beside it are reached in that folder as the application's own. A
    /// file this creates is made there first, exclusively and 0600; one a
    /// connection that writes opens is taken as the database's own first
    /// (storage::own_database_file). The connection keeps the folder for as
    /// long as it lives.
    static Result<Connection> open_in(std::shared_ptr<DirHandle const> folder, std::string_view name, int flags);
    /// An in-memory database (for tests).
    static Result<Connection> open_memory();

    /// Runs one or more statements separated by semicolons; stops at the first
    /// failure (what ran before it stays in effect).
    Result<void> execute_batch(std::string_view sql);
    /// Prepares one statement.
    Result<Statement> prepare(std::string_view sql);
    /// As prepare, for a fixed text run often: the statement is kept when
    /// it is dropped (reset, its bindings cleared) and handed out again for
    /// the same text, so SQLite compiles it once per connection.
    Result<Statement> prepare_cached(std::string_view sql);
    /// Prepares, binds nothing, and runs one statement; returns changes().
    Result<int> execute(std::string_view sql);

    /// How long a statement waits for another connection's lock before it
    /// fails with SQLITE_BUSY.
    void set_busy_timeout(int milliseconds);

    /// Opens one IMMEDIATE transaction around everything run on the
    /// connection until it ends, for steps that each manage their own
    /// transactions: inside it a step's BEGIN becomes a savepoint, its COMMIT
    /// (or END) the savepoint's release and its ROLLBACK the rollback to it,
    /// and in_transaction() answers for the steps' own transactions.
    Result<void> begin_enclosing();
    /// Commits the enclosing transaction; it fails while a step's own is open.
    Result<void> commit_enclosing();
    /// Rolls the enclosing transaction back with everything inside it.
    void rollback_enclosing();

    int changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    Error last_error() const;
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();
    /// A transaction statement inside the enclosing transaction, run as its
    /// savepoint form; nothing for any other statement.
    std::optional<Result<void>> run_enclosed(std::string_view sql);
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
    int enclosing_ = -1;  ///< depth of the steps' own transactions inside the enclosing one; -1 without one
    std::shared_ptr<DirHandle const> folder_;  ///< the folder held for open_in, let go after the connection
};

/// A BLOB parameter or column.
using Blob = std::vector<unsigned char>;

/// A null parameter.
struct Null {};

/// One prepared statement of a Connection.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)), db_(o.db_), home_(std::move(o.home_)) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    // Parameters are 1-based.
    Result<void> bind(int index, Null);
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, char const* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, std::string const& text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, Blob const& blob);
    template <class T>
    Result<void> bind(int index, std::optional<T> const& value) {
        if (!value) return bind(index, Null{});
        return bind(index, *value);
    }
    /// Binds every argument in order from index 1.
    template <class... A>
    Result<void> bind_all(A const&... values) {
        int index = 0;
        Result<void> r;
        ((r = r ? bind(++index, values) : r), ...);
        return r;
    }

    /// Steps once: true when a row is available, false when done.
    Result<bool> step();
    /// Runs to completion, ignoring rows; returns the connection's changes().
    Result<int> run();
    Result<void> reset();

    int column_count() const;
    bool column_is_null(int col) const;
    std::int64_t column_int64(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;
    std::optional<std::string> column_optional_text(int col) const;
    std::optional<std::int64_t> column_optional_int64(int col) const;
    std::optional<double> column_optional_double(int col) const;
    Blob column_blob(int col) const;
    std::string column_name(int col) const;
    int column_type(int col) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    void release();
    Error error_from(int rc) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> home_;  ///< where a cached statement goes back
};

/// A transaction that rolls back unless committed.
class Transaction {
public:
    enum class Kind { Deferred, Immediate, Exclusive };
    static Result<Transaction> begin(Connection& conn, Kind kind = Kind::Deferred);
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();
    Result<void> rollback();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

}  // namespace ravel::sqlite
