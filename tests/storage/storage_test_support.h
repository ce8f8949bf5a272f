// Helpers shared by the storage tests: opening files, running SQL on a raw
// connection, and dumping a file's schema and data as text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "storage/database.h"
#include "storage/sqlite.h"

namespace ravel::test {

/// A plain connection to a file, for building legacy fixtures and reading
/// results without the opening sequence.
inline sqlite::Connection raw_connection(std::filesystem::path const& path) {
    auto conn = sqlite::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    return conn ? std::move(*conn) : sqlite::Connection();
}

/// Runs a batch on the file; fails the test on error.
inline void exec(std::filesystem::path const& path, std::string const& sql) {
    auto conn = raw_connection(path);
    auto r = conn.execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

/// One value as text: NULL, integers, reals, 'text' or x'blob'.
inline std::string value_text(sqlite::Statement& stmt, int col) {
    switch (stmt.column_type(col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(stmt.column_int64(col));
    case SQLITE_FLOAT: return fmt::format("{}", stmt.column_double(col));
    case SQLITE_BLOB: return fmt::format("x'{}'", stmt.column_blob(col).size());
    default: return "'" + stmt.column_text(col) + "'";
    }
}

/// Every row of a query, its values joined with "|".
inline std::vector<std::string> rows(sqlite::Connection& conn, std::string const& sql) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error().message) << "\n" << sql;
    if (!stmt) return out;
    for (;;) {
        auto r = stmt->step();
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        if (!r || !*r) break;
        std::string line;
        for (int c = 0; c < stmt->column_count(); ++c) line += (c ? "|" : "") + value_text(*stmt, c);
        out.push_back(std::move(line));
    }
    return out;
}

inline std::vector<std::string> rows(std::filesystem::path const& path, std::string const& sql) {
    auto conn = raw_connection(path);
    return rows(conn, sql);
}

/// The single value of a query as text ("" when there is no row).
inline std::string scalar(std::filesystem::path const& path, std::string const& sql) {
    auto r = rows(path, sql);
    return r.empty() ? std::string() : r.front();
}

/// The columns of a table in order, each "name TYPE[ NN][ =default][ PKn]",
/// joined with ", ".
inline std::string column_shape(sqlite::Connection& conn, std::string const& table) {
    std::string out;
    auto stmt = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    (void)stmt->bind(1, table);
    while (stmt->step().value_or(false)) {
        std::string c = stmt->column_text(0);
        if (!stmt->column_text(1).empty()) c += " " + stmt->column_text(1);
        if (stmt->column_int64(2)) c += " NN";
        if (!stmt->column_is_null(3)) c += " =" + stmt->column_text(3);
        if (stmt->column_int64(4)) c += " PK" + std::to_string(stmt->column_int64(4));
        out += (out.empty() ? "" : ", ") + c;
    }
    return out;
}

/// The schema as stored: type, name, table and SQL of every object.
inline std::vector<std::string> dump_schema(std::filesystem::path const& path) {
    return rows(path, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

/// Every row of every table, in a stable order.
inline std::vector<std::string> dump_data(std::filesystem::path const& path) {
    auto conn = raw_connection(path);
    std::vector<std::string> out;
    for (auto const& t : rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        std::string name = t.substr(1, t.size() - 2);
        out.push_back("== " + name);
        for (auto& r : rows(conn, "SELECT * FROM \"" + name + "\" ORDER BY 1, 2")) out.push_back(std::move(r));
    }
    return out;
}

/// Collects what the default logger writes while it lives.
class LogCapture {
public:
    /// Keeps the last `capacity` lines.
    explicit LogCapture(std::size_t capacity = 1000)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    /// Every line so far as "level message".
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

/// Opens the file with the full opening sequence; fails the test on error.
inline std::shared_ptr<Database> open_database(std::filesystem::path const& path) {
    auto db = Database::open(path.string());
    EXPECT_TRUE(db) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
}

/// Opens the file once more and checks that the opening changed nothing:
/// the stored schema and every row are the same before and after.
inline void expect_second_opening_changes_nothing(std::filesystem::path const& path) {
    auto schema = dump_schema(path);
    auto data = dump_data(path);
    ASSERT_TRUE(open_database(path));
    EXPECT_EQ(dump_schema(path), schema);
    EXPECT_EQ(dump_data(path), data);
}

}  // namespace ravel::test
