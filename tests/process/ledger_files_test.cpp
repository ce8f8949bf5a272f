/*
 * Exercises the on-disk side of the process ownership ledger: how a record is written, what a
 * reader accepts, how the records folder is listed, and which ids and paths may enter a record.
 * Tests either write through the ledger's own writer or plant altered text directly, then read it
 * back and compare values or exact error texts. Two readers recur: read_record_outcome reports a
 * kind it does not know as a result, while read_record turns the same file into an error. The
 * fixture's paths and dir are shared by the steps within a test, so later steps often rely on
 * files that earlier ones left or removed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "core/text.h"
#include "process/ledger_fixture.h"
#include "process/ledger_recovery.h"
#include "process/ownership_ledger.h"
#include "support/file_strangers.h"
#include "support/pipe_deadline.h"
#include "support/strangers.h"
#include "support/warning_capture.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Adds to the ledger fixture a way to plant records that the real writer would not produce. The
// file is written as plain text, so a broken member reaches the reader unchecked.
struct LedgerFilesTest : LedgerTest {
    // A valid record text with one member replaced (or removed when value is
    // empty), written under name (default "{recordId}.json").
    fs::path write_variant(std::string const& key, std::string const& value, std::string name = {}) {
        Json j = pt::record_to_json(make_record(dead_owner(), dead_identity(), pt::OwnedProcessKind::ClaudeSession));
        // Copied out before the edit below, so the file still gets the original id as its name
        // when recordId itself is replaced or removed.
        std::string id = j["recordId"];
        if (value.empty())
            j.erase(key);
        else
            j[key] = Json::parse(value);
        // The value is JSON text, so a string needs its own quotes: 2 becomes a number and "2"
        // with quotes a string.
        fs::path p = paths.records_dir / (name.empty() ? id + ".json" : name);
        write_text(p, dump_json_pretty(j) + "\n");
        return p;
    }
};

// Ids, birth identities and time are fixed here so that the whole file can be compared byte for
// byte, including member order, indentation and the final newline. The absent workspace path must
// appear as null and not be left out.
TEST_F(LedgerFilesTest, WrittenRecordFileHasTheExactLayout) {
    auto record = make_record({"0d9c2d1e-6a3b-4c5d-8e9f-0a1b2c3d4e5f", {41, "proc-linux-start:b:7"}},
                              {42, "proc-linux-start:b:9"}, pt::OwnedProcessKind::OrchestrationCommandGateGroup,
                              "exec-1", std::nullopt);
    record.record_id = "5b0e7c1a-2f3d-4e5f-9a8b-7c6d5e4f3a2b";
    record.registered_at = "2026-01-02T03:04:05.120+00:00";
    auto path = *pt::TrackerPaths::record_path(paths.records_dir, record.record_id);
    ASSERT_TRUE(pt::write_record_file(paths, path, record));
    EXPECT_EQ(read_text(path),
              "{\n"
              "  \"schemaVersion\": 2,\n"
              "  \"recordId\": \"5b0e7c1a-2f3d-4e5f-9a8b-7c6d5e4f3a2b\",\n"
              "  \"owner\": {\n"
              "    \"instanceId\": \"0d9c2d1e-6a3b-4c5d-8e9f-0a1b2c3d4e5f\",\n"
              "    \"process\": {\n"
              "      \"pid\": 41,\n"
              "      \"birthIdentity\": \"proc-linux-start:b:7\"\n"
              "    }\n"
              "  },\n"
              "  \"child\": {\n"
              "    \"pid\": 42,\n"
              "    \"birthIdentity\": \"proc-linux-start:b:9\"\n"
              "  },\n"
              "  \"kind\": \"orchestration_command_gate_group\",\n"
              "  \"sessionId\": \"exec-1\",\n"
              "  \"workspacePath\": null,\n"
              "  \"registeredAt\": \"2026-01-02T03:04:05.120+00:00\"\n"
              "}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left, and the record reads back equal.
    EXPECT_EQ(std::distance(fs::directory_iterator(paths.records_dir), fs::directory_iterator()), 1);
    auto back = pt::read_record(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, record);
    // A second write of the same id is refused and leaves the file as it was.
    auto again = pt::write_record_file(paths, path, record);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), pt::TrackerErrorKind::RecordMismatch);
}

// Each case breaks one member of an otherwise valid record and names the message that must come
// back, so a changed check or wording shows up as that one case.
TEST_F(LedgerFilesTest, ReadChecksRunInOrder) {
    struct Case {
        std::string key, value;  // member replaced ("" removes it)
        std::string want;        // message suffix after "at {path}: ", or a whole message
        bool whole_message = false;
    };
    // The process id 2147483648 is one above the largest signed 32-bit value, 2147483647, and 0 is
    // just below the first valid id, so the two cases sit right outside the ends of the range.
    Case const cases[] = {
        {"schemaVersion", "3", "uses newer schema version 3"},
        {"schemaVersion", "-1", "schema version is missing or invalid"},
        {"schemaVersion", "2.5", "schema version is missing or invalid"},
        {"schemaVersion", "\"2\"", "schema version is missing or invalid"},
        {"schemaVersion", "", "schema version is missing or invalid"},
        {"schemaVersion", "0", "unsupported schema version 0"},
        {"recordId", "", "missing field `recordId`"},
        {"child", "{\"pid\": 0, \"birthIdentity\": \"x\"}", "invalid process id 0", true},
        {"child", "{\"pid\": 2147483648, \"birthIdentity\": \"x\"}", "invalid process id 2147483648", true},
        {"child", "{\"pid\": 5, \"birthIdentity\": \"\"}", "process birth identity is missing"},
        {"child", "{\"pid\": 5}", "missing field `birthIdentity`"},
        {"recordId", "\"not-a-uuid\"", "record id is not a UUID"},
        {"kind", "7", "invalid type: integer `7`, expected string or map"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        // The record with the malformed id is stored under that same id, so name and content agree
        // and the UUID check is what refuses it, not the comparison with the file name.
        auto path = write_variant(c.key, c.value,
                                  c.key == "recordId" && !c.value.empty() ? "not-a-uuid.json" : std::string());
        auto r = pt::read_record_outcome(path);
        ASSERT_FALSE(r);
        // The process id errors carry no path and are compared whole. The others end with the path
        // and the reason, joined by a colon, except the newer schema message, which reads on as a
        // sentence: "{path} uses newer schema version 3".
        if (c.whole_message)
            EXPECT_EQ(r.error().message(), c.want);
        else
            EXPECT_TRUE(r.error().message().ends_with(path.string() + (c.want.starts_with("uses") ? " " : ": ") +
                                                      c.want))
                << r.error().message();
        fs::remove(path);
    }
}

// A record is read only from one of the application's own files: whatever
// else stands at a record's name (the record's own text reached through a
// link, another user's file, a pipe, a folder) names no process of the
// application's and is refused, at once. A record with another name too (a
// hard-link copy of the data folder) is read as it is.
TEST_F(LedgerFilesTest, ARecordIsReadOnlyFromAnOwnFile) {
    auto record = write_record(make_record(dead_owner(), dead_identity(), pt::OwnedProcessKind::ClaudeSession));
    auto path = record_file(record.record_id);
    fs::path const outside = paths.records_dir.parent_path() / "elsewhere.txt";
    // Moving the genuine record aside gives the links a valid text to lead to, so a refusal can
    // only come from the kind of file and not from its content.
    fs::rename(path, outside);
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        // What the previous round planted may be a folder, which a plain remove would not delete
        // if it had entries.
        fs::remove_all(path);
        if (!c.plant(path, outside)) continue;
        // Opening a pipe for reading can block until a writer appears, so the read runs under a
        // deadline.
        auto read = within_pipe_deadline(path, [&] { return pt::read_record(path); });
        if (is_second_name(c)) {
            EXPECT_TRUE(read) << read.error().message();
            continue;
        }
        ASSERT_FALSE(read);
        // The shared table words its reason for a symbolic link differently from the record
        // reader, which reports a link simply as not a regular file.
        std::string const why = std::string_view(c.why) == "is a symbolic link" ? "is not a regular file" : c.why;
        EXPECT_TRUE(read.error().message().ends_with(path.string() + ": record " + why)) << read.error().message();
    }
}

TEST_F(LedgerFilesTest, DuplicateKeysSizesAndFileKindsAreRefused) {
    auto record = write_record(make_record(dead_owner(), dead_identity(), pt::OwnedProcessKind::ClaudeSession));
    auto path = record_file(record.record_id);
    // The text ends with a closing brace and a newline. Cutting those two characters reopens the
    // object, so another member can be appended and the object closed again.
    std::string text = read_text(path);

    // A key given twice (the second "kind" would otherwise win silently).
    write_text(path, text.substr(0, text.size() - 2) + ",\n  \"kind\": \"language_server\"\n}\n");
    auto dup = pt::read_record(path);
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("duplicate key `kind`"), std::string::npos) << dup.error().message();

    // Exactly 65536 bytes is read; one more byte is refused before reading.
    std::string padded = text.substr(0, text.size() - 2) + ",\n  \"pad\": \"\"\n}\n";
    // The search text is 8 characters long, so the filler lands between the two quotes. One x is
    // inserted for each byte still missing, which brings the file to exactly 65536. The read that
    // follows also shows that an unknown key is tolerated.
    padded.insert(padded.find("\"pad\": \"") + 8, std::string(65536 - padded.size(), 'x'));
    ASSERT_EQ(padded.size(), 65536u);
    write_text(path, padded);
    EXPECT_TRUE(pt::read_record(path));
    // A trailing space is legal JSON whitespace, so only the size can be the reason for the
    // refusal.
    write_text(path, padded + " ");
    auto big = pt::read_record(path);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(),
              "invalid process ownership record at " + path.string() + ": record exceeds 65536 bytes");

    // A symbolic link named like a record, and an upper-case file name.
    fs::remove(path);
    write_text(dir / "elsewhere.json", text);
    fs::create_symlink(dir / "elsewhere.json", path);
    auto link = pt::read_record(path);
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().message().ends_with(": record is not a regular file"));
    fs::remove(path);
    std::string upper = record.record_id;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // Only the file name changes case; the id in the text stays as it was, so the two no longer
    // match exactly.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    write_text(paths.records_dir / (upper + ".json"), text);
    auto mismatch = pt::read_record(paths.records_dir / (upper + ".json"));
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().message().ends_with(": record id does not match filename"));

    // A file that does not exist is an inspect failure (a vanished file to a scan).
    auto missing = pt::read_record_outcome(path);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("inspect ownership record failed for " + path.string()));
    // The scanning reader treats the same missing file as a normal result, since a file can
    // disappear between being listed and being read.
    auto scanned = pt::read_enumerated_record_outcome(path);
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(std::holds_alternative<pt::Vanished>(*scanned));
}

TEST_F(LedgerFilesTest, OldRecordsAndNewerKindsAreRead) {
    // A version 1 record without bindings.
    auto v1 = write_variant("schemaVersion", "1");
    Json j = Json::parse(read_text(v1));
    // Both members are erased, not set to null, so this checks that absent keys read as empty
    // optionals. The unknown key added next must not cause a refusal.
    j.erase("sessionId");
    j.erase("workspacePath");
    j["futureKey"] = "ignored";
    write_text(v1, j.dump(2));
    auto read = pt::read_record_outcome(v1);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(std::holds_alternative<pt::KnownRecord>(*read));
    EXPECT_FALSE(pt::outcome_record(*read).session_id);
    EXPECT_FALSE(pt::outcome_record(*read).workspace_path);

    // A kind this build does not know reads as a group kind, keeping its text.
    auto newer = write_variant("kind", "\"quantum_session\"");
    auto outcome = pt::read_record_outcome(newer);
    ASSERT_TRUE(outcome);
    auto const* n = std::get_if<pt::NewerKindRecord>(&*outcome);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind_text, "quantum_session");
    EXPECT_EQ(n->record.kind, pt::OwnedProcessKind::IntegratedTerminalGroup);
    // The strict reader refuses the very file that was just read as a NewerKindRecord, so a caller
    // that must cope with newer kinds has to use the outcome reader.
    auto strict = pt::read_record(newer);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().message().ends_with(
        ": unknown process kind `quantum_session` written by a newer Ravelthorn build"));
}

TEST_F(LedgerFilesTest, ListingSortsRecordsAndQuarantinesOnlyOldTemporaryFiles) {
    // Deliberately out of order: sorted by name they come as ids[1], ids[2], ids[0], which the
    // checks below expect.
    std::string const ids[] = {"f0000000-0000-4000-8000-000000000000", "0a000000-0000-4000-8000-000000000000",
                               "5c000000-0000-4000-8000-000000000000"};
    // An empty object is not a valid record, yet these files must be listed: the listing goes by
    // file name and leaves the content to the readers.
    for (auto const& id : ids) write_text(record_file(id), "{}");
    write_text(paths.records_dir / "notes.txt", "x");
    auto young = paths.records_dir / ".a.b.tmp";
    auto old = paths.records_dir / ".c.d.tmp";
    write_text(young, "partial");
    write_text(old, "partial");
    // Sets access and modification time together, the given number of seconds before now.
    auto age = [](fs::path const& p, int seconds) {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    // The limit is 300 seconds. A file aged exactly 300 can only get older before the listing
    // runs, so it is moved; the one at 290 leaves ten seconds of slack for a slow run before it
    // would count as old too.
    age(young, 290);
    age(old, 300);

    auto files = pt::record_files(paths);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].filename(), ids[1] + ".json");
    EXPECT_EQ((*files)[1].filename(), ids[2] + ".json");
    EXPECT_EQ((*files)[2].filename(), ids[0] + ".json");
    EXPECT_TRUE(fs::exists(young));
    EXPECT_FALSE(fs::exists(old));
    std::vector<std::string> quarantined;
    for (auto const& e : fs::directory_iterator(paths.quarantine_dir)) quarantined.push_back(e.path().filename());
    ASSERT_EQ(quarantined.size(), 1u);
    // "orphan-temp-%Y%m%dT%H%M%S-{uuid}"
    EXPECT_TRUE(quarantined[0].starts_with("orphan-temp-")) << quarantined[0];
    // The timestamp takes 15 characters (8 for the date, the T, 6 for the time), then a hyphen and
    // a 36-character UUID; with the 12 of the prefix the name is 64 long.
    EXPECT_EQ(quarantined[0].size(), std::string("orphan-temp-").size() + 15 + 1 + 36) << quarantined[0];
    // The content survives, so the old file was moved to the quarantine and not deleted.
    EXPECT_EQ(read_text(paths.quarantine_dir / quarantined[0]), "partial");
}

// Each writer of the ledger's folders (the records and their temporaries,
// the claims, the quarantined legacy PID file, the layout itself) with its
// folder a link to a folder of the user's, and with it exchanged for one
// again and again while it writes: the link is refused as the listing
// refuses it, and nothing is made, changed or moved in the user's folder.
TEST_F(LedgerFilesTest, TheWritersOfTheLedgersFoldersNeverGoThroughALink) {
    auto const owner = dead_owner();
    auto const child = dead_identity();
    struct Case {
        char const* name;
        fs::path folder;
        // One write; the error's text when it failed.
        std::function<std::optional<std::string>()> write;
    };
    // Brings the writers' different result types to one form: empty means success, otherwise the
    // error's text.
    auto const text = [](auto const& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error().message();
    };
    Case const cases[] = {
        {"the folder of records", paths.records_dir,
         [&] {
             auto record = make_record(owner, child, pt::OwnedProcessKind::IntegratedTerminalGroup);
             return text(pt::write_record_file(paths, record_file(record.record_id), record));
         }},
        {"the folder of claims", paths.claims_dir, [&] { return text(pt::try_claim_record(paths, uuid_v4())); }},
        {"the quarantine", paths.quarantine_dir,
         [&] {
             // Quarantining takes the legacy file away, so it is put back before a run; without it
             // a repeated call would have nothing to move.
             if (!fs::exists(paths.legacy_pid_file)) write_text(paths.legacy_pid_file, "1\n");
             auto report = pt::initialize_and_recover();
             if (!report) return text(report);
             // Recovery can return a report and still have collected errors in it, so the first of
             // those counts as a failed write too.
             if (!report->errors.empty()) return std::optional<std::string>(report->errors[0]);
             return std::optional<std::string>();
         }},
        {"the ledger's folder", paths.records_dir.parent_path(), [&] { return text(pt::ensure_layout(paths)); }},
    };
    WarningCapture quarantined;  // the legacy file the writes quarantine is told
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const ledger = paths.records_dir.parent_path();
        {
            // First round: the link stands still, so the write must fail, and the error must name
            // the folder that is a link.
            UsersFolder users(dir / "users");
            users.link_at(c.folder);
            auto const refused = c.write();
            EXPECT_TRUE(refused);
            if (refused)
                EXPECT_NE(refused->find(c.folder.string() + " is a symbolic link"), std::string::npos) << *refused;
            EXPECT_TRUE(users.untouched());
        }
        fs::remove_all(dir / "users");
        // In the last case the ledger's folder is itself the one replaced. remove_all deletes a
        // symbolic link without following it. The layout is then rebuilt so that the second round
        // starts from real folders.
        fs::remove_all(ledger);
        fs::remove_all(ledger.string() + ".swap-link");
        ASSERT_TRUE(pt::ensure_layout(paths));
        {
            UsersFolder users(dir / "users");
            // Second round: the folder changes places with a link during the writes. Declared
            // after users, the swapper is destroyed first, and both are gone before the cleanup
            // deletes the folders.
            FolderSwapper swapper(c.folder, users.path());
            // Results are dropped because either outcome is right, depending on what stands there
            // at that moment. What counts is that at least one swap happened and the user's folder
            // stayed untouched.
            for (int i = 0; i < 200; ++i) (void)c.write();
            EXPECT_GT(swapper.swaps(), 0u);
            EXPECT_TRUE(users.untouched());
        }
        fs::remove_all(dir / "users");
        fs::remove_all(ledger);
        fs::remove_all(ledger.string() + ".swap-link");
        fs::remove(paths.legacy_pid_file);
        ASSERT_TRUE(pt::ensure_layout(paths));
    }
}

TEST_F(LedgerFilesTest, SessionIdsAndWorkspacePaths) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The length limit is 256. Blank and empty ids are refused, as are control characters,
    // including U+0085, which takes two bytes in UTF-8; the byte 0xff never occurs in valid UTF-8.
    // Letters outside ASCII and surrounding spaces are accepted.
    Case const cases[] = {
        {std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {"   ", false},
        {"", false},                   {"a\tb", false},                 {"a\nb", false},
        {"ședință-Ω", true},           {"x\u0085y", false},             {" padded ", true},
        {"bad\xff", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = pt::validate_session_id(c.id);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), "invalid Ravelthorn session id " + debug_quote(c.id));
        }
    }

    fs::create_directories(dir / "ws/inner");
    fs::create_symlink(dir / "ws", dir / "link");
    // The path goes through the link to ws/inner and back up one level, so the canonical form must
    // be ws itself, with neither the link nor the dots left in it.
    auto canon = pt::canonical_workspace_path(dir / "link/inner/..");
    ASSERT_TRUE(canon);
    EXPECT_EQ(*canon, (dir / "ws").string());
    write_text(dir / "file", "x");
    EXPECT_EQ(pt::canonical_workspace_path(dir / "file").error().message(),
              "workspace path is unavailable or invalid: " + (dir / "file").string() + " is not a directory");
    EXPECT_EQ(pt::canonical_workspace_path(dir / "missing").error().message(),
              "workspace path is unavailable or invalid: " + (dir / "missing").string() +
                  " (No such file or directory (os error 2))");

    // The id becomes part of a file path, and "../x" would climb out of the records folder. It is
    // refused before a path is built, so the message names the folder and quotes the id.
    auto unsafe = pt::TrackerPaths::record_path(paths.records_dir, "../x");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().message(),
              "invalid process ownership record at " + paths.records_dir.string() + ": unsafe record id \"../x\"");
}

}  // namespace
}  // namespace ravel::test
