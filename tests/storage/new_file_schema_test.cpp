// A new file given the statements of an up-to-date schema, or the image of an
// up-to-date file, before its opening sequence: the same schema as the
// sequence alone makes, whatever it was given; an image placed whole and only
// where nothing is; an existing file left as it is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "storage/new_file_schema.h"
#include "storage/schema_text/current_schema.h"
#include "support/temp_dir.h"
#include "storage_test_support.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

bool any_line_holds(std::vector<std::string> const& lines, std::string_view text) {
    for (auto const& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// What a folder holds: each entry's name with its kind, and a regular file's
// bytes.
std::map<std::string, std::string> folder_entries(fs::path const& folder) {
    std::map<std::string, std::string> out;
    for (auto const& e : fs::directory_iterator(folder)) {
        std::string const name = e.path().filename().string();
        // The link test has to come first, since is_regular_file follows links and would report a
        // link to a file as the file itself.
        if (e.is_symlink()) out[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out[name] = test::read_text(e.path());
        else out[name] = "other";
    }
    return out;
}

// The settings of a file that are not its schema or rows.
std::vector<std::string> file_settings(fs::path const& path) {
    std::vector<std::string> out;
    for (char const* pragma : {"user_version", "application_id", "page_size", "auto_vacuum", "encoding",
                               "journal_mode", "freelist_count"})
        out.push_back(pragma + std::string("=") + test::scalar(path, std::string("PRAGMA ") + pragma));
    return out;
}

storage::NewDatabaseFile const kNewFile{storage::current_schema_statements(), &storage::current_database_image};

struct NewFileSchema : ::testing::Test {
    test::TempDir dir;
    // Declared after dir because its initialiser uses dir, and members are initialised in the
    // order of declaration.
    fs::path reference = dir / "reference.db";

    // The reference is made by the opening sequence alone, with neither statements nor an image,
    // and is what the other files are measured against. The connection is a temporary, so it is
    // gone before a test begins.
    void SetUp() override { ASSERT_TRUE(test::open_database(reference)); }
};

// The built-in text must equal, character for character, what is read back from a file the
// sequence made. A change to the sequence without the matching change to the text fails here.
TEST_F(NewFileSchema, TheBuildsStatementsAreThoseOfTheOpeningSequence) {
    auto conn = test::raw_connection(reference);
    auto statements = storage::schema_statements(conn);
    ASSERT_TRUE(statements) << statements.error().message;
    EXPECT_EQ(storage::current_schema_statements(), *statements);
}

// The image holds what a file the sequence made holds, and the sequence finds
// nothing to change in it: its schema cookie stays as it was.
TEST_F(NewFileSchema, TheBuildsImageIsAFileTheSequenceLeavesAsItIs) {
    auto const image_path = dir / "image.db";
    auto placed = storage::place_database_image(image_path.string(), storage::current_database_image());
    ASSERT_TRUE(placed) << placed.error().message();
    // The outcome has two levels: an error means the placement failed, while a false value means
    // that something already had the name.
    ASSERT_TRUE(*placed);
    // These comparisons come before the sequence opens the image, since any difference it repaired
    // on opening would no longer be seen.
    EXPECT_EQ(test::dump_schema(image_path), test::dump_schema(reference));
    EXPECT_EQ(test::dump_data(image_path), test::dump_data(reference));
    EXPECT_EQ(file_settings(image_path), file_settings(reference));
    EXPECT_EQ(test::scalar(image_path, "PRAGMA integrity_check"), "'ok'");

    // SQLite changes schema_version whenever the schema is altered, so an equal value also rules
    // out a change that was made and then undone.
    auto const cookie = test::scalar(image_path, "PRAGMA schema_version");
    auto const data = test::dump_data(image_path);
    ASSERT_TRUE(test::open_database(image_path));
    EXPECT_EQ(test::scalar(image_path, "PRAGMA schema_version"), cookie);
    EXPECT_EQ(test::dump_data(image_path), data);
}

TEST_F(NewFileSchema, ANewFileEndsWithTheSequencesSchemaWhateverItWasGiven) {
    // In the last case the first CREATE succeeds and the second fails on the duplicate name. If
    // the first were kept, the sequence would meet a session_settings table with the single column
    // x and could not end with the reference schema. Having no statements at all counts as
    // applied.
    struct Case {
        char const* name;
        std::string statements;
        bool applies;
    } const cases[] = {
        {"the build's statements", std::string(storage::current_schema_statements()), true},
        {"none", "", true},
        // The first statement runs before the second fails; none may stay.
        {"a stray table, then a broken statement", "CREATE TABLE stray (x);\nCREATE TABLE sessions (", false},
        {"an object the sequence makes, twice",
         "CREATE TABLE session_settings (x);\nCREATE TABLE session_settings (x);\n", false},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir / ("new-" + std::to_string(n++) + ".db");
        test::LogCapture logs;
        auto db = storage::open_with_new_schema(path.string(), c.statements);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(test::dump_schema(path), test::dump_schema(reference));
        // Statements that fail are not an error for the caller: the open succeeds, and the log
        // line is the only trace of them.
        EXPECT_EQ(any_line_holds(logs.lines(), "did not apply"), !c.applies);
        auto g = (*db)->lock();
        ASSERT_TRUE(g);
        EXPECT_EQ(test::rows(g->conn(), "PRAGMA journal_mode"), std::vector<std::string>{"'wal'"});
        // A transaction left open by the attempt would take in whatever the caller ran next.
        EXPECT_FALSE(g->conn().in_transaction());
    }
}

TEST_F(NewFileSchema, AnImageIsPlacedWholeAndOnlyWhereNothingIs) {
    // 12305 bytes, which is not a whole number of 4096-byte blocks, so a lost or padded tail would
    // show. The content is no database either: the bytes have to be placed as given.
    std::string const image(3 * 4096 + 17, 'i');
    struct Case {
        char const* name;
        std::function<void(fs::path const& target)> prepare;
        std::optional<bool> placed;  // nullopt: an error
    };
    // Anything under the name counts as occupied, even an empty file or a dangling link. Following
    // the link would create "elsewhere.db", which lies in the same folder and would therefore
    // appear in the listing.
    Case const cases[] = {
        {"nothing there", [](fs::path const&) {}, true},
        {"a database there", [](fs::path const& t) { test::write_text(t, "someone's database"); }, false},
        {"an empty file there", [](fs::path const& t) { test::write_text(t, ""); }, false},
        {"a link to nothing there",
         [](fs::path const& t) { fs::create_symlink(t.parent_path() / "elsewhere.db", t); }, false},
        {"a folder that does not exist", [](fs::path const&) {}, std::nullopt},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const folder = dir / ("case-" + std::to_string(n++));
        fs::create_directories(folder);
        // Only the case that expects an error has its target below "missing", a folder that is not
        // created.
        auto const target = c.placed ? folder / "ravelthorn.db" : folder / "missing" / "ravelthorn.db";
        c.prepare(target);
        // Taken after prepare, so that what the case put there is part of what must remain.
        auto before = folder_entries(folder);

        auto placed = storage::place_database_image(target.string(), image);
        ASSERT_EQ(placed.has_value(), c.placed.has_value());
        if (!c.placed) {
            // A placement that created the missing folder before failing would show up here as an
            // extra entry.
            EXPECT_EQ(folder_entries(folder), before);
            continue;
        }
        EXPECT_EQ(*placed, *c.placed);
        if (*c.placed) before["ravelthorn.db"] = image;  // and nothing else, no temporary file
        EXPECT_EQ(folder_entries(folder), before);
        if (!*c.placed) continue;
        // A regular file only its user can read, as the database files
        // SQLite makes are.
        struct stat got {};
        // The whole mode is compared, so both the file type and the exact permissions have to
        // match.
        ASSERT_EQ(::stat(target.c_str(), &got), 0);
        EXPECT_EQ(got.st_mode, static_cast<mode_t>(S_IFREG | 0600));
    }
}

// Killed at any moment, a placement leaves either nothing or the whole image
// under its name, and never a temporary file.
TEST_F(NewFileSchema, AKilledPlacementLeavesNothingOrTheWholeImage) {
    // At 8 MiB the write takes long enough for a kill to land inside it. The pattern repeats every
    // 23 bytes, which does not divide 4096: byte 0 is 'a' but byte 4096 is 'c', so a misplaced or
    // zero-filled block differs from the right one.
    std::string image(8 << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>('a' + i % 23);
    int n = 0;
    // The delays aim at different moments of the placement. Where each one lands depends on the
    // machine, so both permitted outcomes are accepted for every delay.
    for (auto const delay : {std::chrono::microseconds(0), std::chrono::microseconds(300),
                             std::chrono::microseconds(1500), std::chrono::microseconds(6000)}) {
        SCOPED_TRACE(delay.count());
        auto const folder = dir / ("killed-" + std::to_string(n++));
        fs::create_directories(folder);
        auto const target = folder / "ravelthorn.db";
        // The child has to end in _exit. If it returned into the test, it would run the checks and
        // the fixture's teardown a second time, beside the parent.
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            (void)storage::place_database_image(target.string(), image);
            ::_exit(0);
        }
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        // kill only sends the signal, so the folder is read after waitpid, when the child can no
        // longer write. The status is not checked, because the child may have finished before the
        // signal came.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        auto const entries = folder_entries(folder);
        if (entries.empty()) continue;
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_EQ(entries.begin()->first, "ravelthorn.db");
        // Compared as a boolean, so that a failure does not print two strings of 8 MiB.
        EXPECT_TRUE(entries.begin()->second == image) << "a partial image under the database's name";
    }
}

TEST_F(NewFileSchema, TheApplicationsOpeningEndsWithTheSequencesSchema) {
    // An image older than the sequence: a table it lacks.
    auto const stale_path = dir / "stale.db";
    ASSERT_TRUE(test::open_database(stale_path));
    // VACUUM rewrites the file, so no free pages of the dropped table remain in the image.
    test::exec(stale_path, "DROP TABLE loop_events; VACUUM;");
    auto const stale = read_file(stale_path);
    ASSERT_TRUE(stale);
    // Makes sure the image really is out of date; otherwise its case below would pass without the
    // sequence having added anything.
    ASSERT_NE(test::dump_schema(stale_path), test::dump_schema(reference));

    struct Case {
        char const* name;
        std::function<void(fs::path const& target)> prepare;
    };
    // In the last case the file is there before the application opens it, so the missing
    // loop_events table can only come from the opening sequence.
    Case const cases[] = {
        {"no file yet", [](fs::path const&) {}},
        {"an empty file, which SQLite takes for a new database", [](fs::path const& t) { test::write_text(t, ""); }},
        {"an out-of-date image",
         [&](fs::path const& t) { ASSERT_TRUE(storage::place_database_image(t.string(), *stale)); }},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir / ("app-" + std::to_string(n++) + ".db");
        c.prepare(path);
        test::LogCapture logs;
        auto db = storage::open_main_database(path.string(), kNewFile);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(test::dump_schema(path), test::dump_schema(reference));
        // Neither message may appear in these cases, not even for the empty file, which already
        // occupies the name.
        EXPECT_FALSE(any_line_holds(logs.lines(), "did not apply"));
        EXPECT_FALSE(any_line_holds(logs.lines(), "was not placed"));
        auto g = (*db)->lock();
        ASSERT_TRUE(g);
        EXPECT_EQ(test::rows(g->conn(), "PRAGMA journal_mode"), std::vector<std::string>{"'wal'"});
    }
}

// Openers racing to make the same new file all open one whole database.
TEST_F(NewFileSchema, OpenersAtOnceShareOneWholeFile) {
    // Threads may interleave differently each time, so the race is run three times, each on a new
    // path.
    for (int round = 0; round < 3; ++round) {
        auto const path = dir / ("raced-" + std::to_string(round) + ".db");
        test::LogCapture logs;
        // There is one slot for each opener, and the vector has its full size before the threads
        // start. Each thread writes only its own element, so no lock is needed and the references
        // stay valid.
        std::vector<std::optional<std::string>> failures(4);
        {
            // Leaving this block joins the threads, so the failures, the log and the file are read
            // only once every opener is done.
            std::vector<std::jthread> openers;
            for (auto& failure : failures)
                openers.emplace_back([&path, &failure] {
                    auto db = storage::open_main_database(path.string(), kNewFile);
                    if (!db) failure = db.error().message();
                });
        }
        for (auto const& failure : failures) EXPECT_EQ(failure, std::nullopt);
        // Losing the race to another opener is an ordinary outcome and must not be logged as a
        // failed placement.
        EXPECT_FALSE(any_line_holds(logs.lines(), "was not placed"));
        EXPECT_EQ(test::dump_schema(path), test::dump_schema(reference));
    }
}

TEST_F(NewFileSchema, AnExistingFileIsOpenedAsItIs) {
    // The row gives the file something to lose: an empty database replaced by a new one with the
    // same schema would go unnoticed.
    test::exec(reference, "INSERT INTO sessions (id, name, project_path, created_at) VALUES ('s', 'S', '/p', 't')");
    auto const schema = test::dump_schema(reference);
    auto const data = test::dump_data(reference);
    test::LogCapture logs;
    ASSERT_TRUE(storage::open_main_database(reference.string(), kNewFile));
    EXPECT_FALSE(any_line_holds(logs.lines(), "did not apply"));
    EXPECT_EQ(test::dump_schema(reference), schema);
    EXPECT_EQ(test::dump_data(reference), data);
}

}  // namespace
}  // namespace ravel
