// Writes the string behind current_schema_statements(): the opening sequence
// runs on an empty file in a private folder, and the statements that recreate
// the schema it made become one raw string literal.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "storage/database.h"
#include "storage/new_file_schema.h"

namespace {

constexpr std::string_view kDelimiter = "ravel_schema";

int fail(std::string const& what) {
    std::fprintf(stderr, "write_schema_text: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: write_schema_text OUTPUT.inc");
    spdlog::set_level(spdlog::level::warn);
    std::string folder = (std::filesystem::temp_directory_path() / "ravel-schema-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return fail("cannot make a private folder");
    std::string statements;
    {
        auto db = ravel::Database::open(folder + "/new.db");
        if (!db) return fail(db.error().message());
        auto guard = (*db)->lock();
        if (!guard) return fail(guard.error().message());
        auto text = ravel::storage::schema_statements(guard->conn());
        if (!text) return fail(text.error().message);
        statements = std::move(*text);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (statements.empty()) return fail("the opening sequence created no schema");
    if (statements.find(")" + std::string(kDelimiter) + "\"") != std::string::npos)
        return fail("the schema holds the string's closing delimiter");

    std::string const out_path = argv[1];
    std::string const temp_path = out_path + ".tmp";
    {
        std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
        out << "R\"" << kDelimiter << "(" << statements << ")" << kDelimiter << "\"\n";
        if (!out.flush()) return fail("cannot write " + temp_path);
    }
    std::filesystem::rename(temp_path, out_path, ec);
    if (ec) return fail("cannot write " + out_path + ": " + ec.message());
    return 0;
}
