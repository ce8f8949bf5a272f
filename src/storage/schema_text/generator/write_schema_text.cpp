// Writes what current_schema_statements() and current_database_image() are
// made of: the opening sequence runs on an empty file in a private folder,
// the statements that recreate the schema it made become one raw string
// literal, and a second new file, given those statements and opened as the
// application opens a new file, becomes the image: its bytes once closed,
// as the pieces that are not runs of zeros.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/temp_folder.h"
#include "storage/database.h"
#include "storage/new_file_schema.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDelimiter = "ravel_schema";
// Zero runs at least this long end a piece of the image.
constexpr std::size_t kZeroRunBetweenPieces = 32;

int fail(std::string const& what) {
    std::fprintf(stderr, "write_schema_text: %s\n", what.c_str());
    return 1;
}

// The schema statements of an open database.
std::string read_statements(ravel::Database& db, std::string& error) {
    auto guard = db.lock();
    if (!guard) {
        error = guard.error().message();
        return {};
    }
    auto text = ravel::storage::schema_statements(guard->conn());
    if (!text) error = text.error().message;
    return text ? std::move(*text) : std::string();
}

// One byte inside a string literal: printable ASCII as it is, the rest as a
// three-digit octal escape (never read together with a digit after it).
void append_literal_byte(std::string& out, unsigned char c) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
        out += static_cast<char>(c);
        return;
    }
    out += fmt::format("\\{:03o}", c);
}

// The image as C++: its size, then its pieces ({offset, size, bytes}); what
// lies between pieces is zeros.
std::string image_source(std::string const& bytes) {
    std::string out = fmt::format("constexpr std::size_t kImageSize = {};\n", bytes.size());
    out += "constexpr ImagePiece kImagePieces[] = {\n";
    std::size_t at = 0;
    while (at < bytes.size()) {
        while (at < bytes.size() && bytes[at] == '\0') ++at;
        if (at == bytes.size()) break;
        std::size_t end = at;
        std::size_t zeros = 0;
        for (std::size_t i = at; i < bytes.size() && zeros < kZeroRunBetweenPieces; ++i) {
            zeros = bytes[i] == '\0' ? zeros + 1 : 0;
            if (!zeros) end = i + 1;
        }
        out += fmt::format("    {{{}, {},\n     \"", at, end - at);
        for (std::size_t i = at; i < end; ++i) {
            append_literal_byte(out, static_cast<unsigned char>(bytes[i]));
            if ((i - at) % 64 == 63 && i + 1 < end) out += "\"\n     \"";
        }
        out += "\"},\n";
        at = end;
    }
    out += "};\n";
    return out;
}

int write_output(std::string const& path, std::string const& content) {
    auto written = ravel::atomic_write_file(path, content);
    if (!written) return fail("cannot write " + path + ": " + written.error().message());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: write_schema_text STATEMENTS.inc IMAGE.inc");
    spdlog::set_level(spdlog::level::warn);
    std::string folder = (ravel::system_temp_folder() / "ravel-schema-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return fail("cannot make a private folder");
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } const cleanup{folder};

    std::string error;
    std::string statements;
    {
        auto db = ravel::Database::open(folder + "/sequenced.db");
        if (!db) return fail(db.error().message());
        statements = read_statements(**db, error);
    }
    if (!error.empty()) return fail(error);
    if (statements.empty()) return fail("the opening sequence created no schema");
    if (statements.find(")" + std::string(kDelimiter) + "\"") != std::string::npos)
        return fail("the schema holds the string's closing delimiter");

    // The image is a file opened as the application opens a new one, so it
    // holds no pages of objects the sequence made and dropped again; it is
    // read once its connection has closed and left no journal beside it.
    std::string const imaged = folder + "/image.db";
    {
        auto db = ravel::storage::open_with_new_schema(imaged, statements);
        if (!db) return fail(db.error().message());
        if (read_statements(**db, error) != statements || !error.empty())
            return fail("the file given the statements has another schema " + error);
    }
    if (std::error_code ec; fs::exists(imaged + "-wal", ec) || fs::exists(imaged + "-journal", ec))
        return fail("the closed file left a journal beside it");
    auto image = ravel::read_file(imaged);
    if (!image) return fail(image.error().message());

    std::string literal = "R\"";
    literal += kDelimiter;
    literal += "(" + statements + ")";
    literal += kDelimiter;
    literal += "\"\n";
    if (int failed = write_output(argv[1], literal)) return failed;
    return write_output(argv[2], image_source(*image));
}
