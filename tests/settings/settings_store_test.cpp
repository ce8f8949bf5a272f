/*
 * Checks the settings store from outside: the tests write raw JSON or build a record, call the
 * store, then compare the returned record, the error text and the bytes left on disk. The fixture
 * points RAVELTHORN_APP_DATA_DIR at a temporary directory, so calls that look up the path
 * themselves and calls given `file` reach the same settings.json. A read may also write, because
 * sealing plain keys and the one-time migrations are saved by the read that finds them; many
 * stored texts set superBroOptInMigrated to keep that migration out of the result. Two tests start
 * a helper program as a second process on the same directory.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "process/subprocess.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "settings/approved_tools.h"
#include "settings/base64.h"
#include "settings/default_texts.h"
#include "settings/secret_box.h"
#include "settings/settings_store.h"
#include "support/build_paths.h"
#include "support/pipe_deadline.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

// GoogleTest builds a new fixture object for each test, so no settings file, lock file or sealed
// key carries over from one test to the next.
struct SettingsStoreTest : ::testing::Test {
    test::TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::filesystem::path file = dir / "settings.json";

    // The environment belongs to the whole process, so it is set before the test body starts
    // threads, and the helper processes find the same directory through it.
    void SetUp() override { ::setenv("RAVELTHORN_APP_DATA_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_APP_DATA_DIR"); }

    void store(std::string const& text) { test::write_text(file, text); }
    // Dereferences the parse result unchecked, so call it only where the file is known to hold
    // valid JSON.
    Json on_disk() { return *parse_json(test::read_text(file)); }
    // Reverses the sealing: base64 first, then decryption. A failure comes back as text in angle
    // brackets, so a comparison with the expected key fails with the reason in its message.
    std::string open_sealed(std::string const& text) {
        auto bytes = base64_decode(text);
        if (!bytes) return "<not base64>";
        auto plain = secret_decrypt(*bytes);
        return plain ? *plain : "<" + plain.error().message() + ">";
    }
    AppSettings read() {
        auto s = get_settings();
        // The streamed s.error() is evaluated only when the expectation fails, so it is not
        // reached on a successful result. The failure is not fatal, which is why an empty record
        // is returned for the test to go on with.
        EXPECT_TRUE(s) << s.error();
        return s ? *s : AppSettings{};
    }
};

TEST_F(SettingsStoreTest, NoFileGivesTheDefaultsAndWritesNothing) {
    EXPECT_EQ(settings_path(), file);
    EXPECT_EQ(read(), AppSettings::record_default());
    EXPECT_FALSE(std::filesystem::exists(file));
    // The read creates the lock file even though it leaves settings.json absent. Masking with 0777
    // strips the file type bits, leaving the permissions: read and write for the owner alone.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "settings.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, AMalformedFileIsReportedAndLeftUntouched) {
    // In order: an empty file, a truncated object, a negative number for an unsigned field, a
    // UTF-8 byte order mark before valid JSON, and text after a complete value.
    std::string const bad_files[] = {"", "{\"theme\": ", "{\"fontSize\": -1}", "\xEF\xBB\xBF{}", "{} x"};
    for (auto const& text : bad_files) {
        SCOPED_TRACE(text);
        store(text);
        auto s = get_settings();
        ASSERT_FALSE(s);
        EXPECT_FALSE(s.error().empty());
        auto u = update_settings_at_path(file, AppSettings::record_default());
        ASSERT_FALSE(u);
        // An update has to load the stored file before it can merge, so it stops at the same error
        // as a read and does not replace the file with the valid record it was given.
        EXPECT_EQ(u.error(), s.error());
        auto m = mutate_project_approved_tools("/p", {"clear", std::nullopt, std::nullopt});
        ASSERT_FALSE(m);
        EXPECT_EQ(test::read_text(file), text);
    }
    store("{\"fontSize\": -1}");
    EXPECT_EQ(get_settings().error(), "invalid value: integer `-1`, expected u32");
}

TEST_F(SettingsStoreTest, LanguageIsNormalisedOnReadAndWrite) {
    struct Case {
        char const* stored;
        char const* want;
    };
    // Blanks are trimmed and case is folded, so " EN " becomes "en". A value outside the supported
    // languages, such as "fr" or the empty string, becomes "system".
    Case const cases[] = {{" EN ", "en"}, {"ro", "ro"}, {"De", "de"}, {"fr", "system"}, {"", "system"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored);
        store(Json{{"language", c.stored}, {"superBroOptInMigrated", true}}.dump());
        EXPECT_EQ(read().language, c.want);
        // Sends the raw value through an update and looks at the file itself; going through read()
        // would hide a value that was written without being normalised.
        AppSettings s = AppSettings::record_default();
        s.language = c.stored;
        ASSERT_TRUE(update_settings_at_path(file, s));
        EXPECT_EQ(on_disk()["language"], c.want);
    }
}

TEST_F(SettingsStoreTest, PlainKeysAreSealedOnceAndPlainWins) {
    store(R"({"superBroOptInMigrated":true,"apiKeys":{"openai":"sk-1","empty":""},)"
          R"("apiKeysEncrypted":{}})");
    auto s = read();
    // The provider with the empty value is dropped, not sealed, which is why one sealed entry is
    // expected below and not two.
    EXPECT_EQ(s.api_keys, (StringMap{{"openai", "sk-1"}}));
    EXPECT_TRUE(s.api_keys_encrypted.empty());
    Json disk = on_disk();
    EXPECT_EQ(disk["apiKeys"], Json::object());
    ASSERT_EQ(disk["apiKeysEncrypted"].size(), 1u);
    EXPECT_EQ(open_sealed(disk["apiKeysEncrypted"]["openai"]), "sk-1");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same provider in plain text and sealed: the plain value wins.
    std::string sealed = disk["apiKeysEncrypted"]["openai"];
    store(Json{{"superBroOptInMigrated", true},
               {"apiKeys", {{"openai", "sk-2"}}},
               {"apiKeysEncrypted", {{"openai", sealed}}}}
              .dump());
    EXPECT_EQ(read().api_keys.at("openai"), "sk-2");
    // The read reseals as well: the stored value opened to "sk-1" before it and opens to "sk-2"
    // after it, so the older key is gone from the file.
    EXPECT_EQ(open_sealed(on_disk()["apiKeysEncrypted"]["openai"]), "sk-2");

    // A read with nothing to migrate writes nothing.
    auto before = test::read_text(file);
    read();
    // Comparing the raw text also catches a rewrite that keeps the same values but changes the
    // bytes.
    EXPECT_EQ(test::read_text(file), before);
}

TEST_F(SettingsStoreTest, UnopenableSealedKeysAreCarriedNeverDropped) {
    auto good = base64_encode(*secret_encrypt("sk-good"));
    // A key of the test's own. What it seals is valid base64 but fails authentication under the
    // store's key, a different failure from the "broken" entry, which does not even decode.
    SecretKey other{};
    other[3] = 9;
    auto foreign = base64_encode(*aes256gcm_seal(other, {}, "sk-foreign"));
    store(Json{{"superBroOptInMigrated", true},
               {"apiKeysEncrypted", {{"anthropic", good}, {"broken", "not base64!"}, {"foreign", foreign}}}}
              .dump());
    auto s = read();
    EXPECT_EQ(s.api_keys, (StringMap{{"anthropic", "sk-good"}}));
    // The two maps split the providers: a key that opens appears in api_keys in plain text, and
    // one that does not stays here exactly as stored.
    EXPECT_EQ(s.api_keys_encrypted, (StringMap{{"broken", "not base64!"}, {"foreign", foreign}}));
    // The reply form shows the keys that could not be opened, sealed.
    EXPECT_EQ(json::write(s)["apiKeysEncrypted"].size(), 2u);

    // An update from the front end keeps them, whatever it sends as sealed keys.
    AppSettings edited = s;
    // This map leaves out "broken" and changes "foreign", yet both must come out as stored: the
    // update takes sealed entries from the file, not from the caller.
    edited.api_keys_encrypted = {{"foreign", "replaced?"}};
    edited.api_keys["gemini"] = "sk-gem";
    ASSERT_TRUE(update_settings_at_path(file, edited));
    Json disk = on_disk()["apiKeysEncrypted"];
    EXPECT_EQ(disk["broken"], "not base64!");
    EXPECT_EQ(disk["foreign"], foreign);
    EXPECT_EQ(open_sealed(disk["anthropic"]), "sk-good");
    EXPECT_EQ(open_sealed(disk["gemini"]), "sk-gem");

    // Naming the provider replaces it (a new key) or removes it (empty value);
    // leaving a readable key out of apiKeys removes it.
    edited = read();
    edited.api_keys["foreign"] = "sk-new";
    // Leaving the provider out would not delete it. An unopenable key is absent from api_keys to
    // begin with, so absence means "keep" here, and the empty value is the explicit way to remove
    // it.
    edited.api_keys["broken"] = "";
    edited.api_keys.erase("anthropic");
    ASSERT_TRUE(update_settings_at_path(file, edited));
    disk = on_disk()["apiKeysEncrypted"];
    // Four entries were stored: "anthropic" and "broken" are removed, "foreign" is sealed anew and
    // "gemini" is kept, which leaves two.
    EXPECT_EQ(disk.size(), 2u);
    EXPECT_EQ(open_sealed(disk["foreign"]), "sk-new");
    EXPECT_EQ(open_sealed(disk["gemini"]), "sk-gem");
}

TEST_F(SettingsStoreTest, OneTimeMigrations) {
    auto superseded = superseded_documentation_prompts();
    std::string edited = superseded.at("coding");
    // One changed character is enough to make the prompt the user's own: only a text equal to a
    // superseded default is replaced. back() relies on that text not being empty.
    edited.back() = '!';
    // With no superBroOptInMigrated in the file, the read turns the switch off once and sets the
    // mark. A file that already has the mark keeps its switch.
    store(Json{{"superBroEnabled", true},
               {"documentationPrompts",
                {{"deployment", superseded.at("deployment")}, {"coding", edited}, {"custom", "mine"}}}}
              .dump());
    auto s = read();
    EXPECT_FALSE(s.super_bro_enabled);
    EXPECT_TRUE(s.super_bro_opt_in_migrated);
    EXPECT_EQ(s.documentation_prompts.at("deployment"), default_documentation_prompts().at("deployment"));
    EXPECT_EQ(s.documentation_prompts.at("coding"), edited);
    EXPECT_EQ(s.documentation_prompts.at("custom"), "mine");
    Json disk = on_disk();
    EXPECT_EQ(disk["superBroEnabled"], false);
    EXPECT_EQ(disk["superBroOptInMigrated"], true);
    EXPECT_EQ(disk["documentationPrompts"]["deployment"], default_documentation_prompts().at("deployment"));
}

TEST_F(SettingsStoreTest, UpdateMergesWithTheStoredFile) {
    store(R"({"superBroOptInMigrated":true,"selfDriveModel":"kept","preferredShellModes":{"a":"b"},)"
          R"("approvedToolsByProject":{"/p":["Read"]},"agentDisplayOrder":["codex","claude_code"],)"
          R"("apiKeys":{"openai":"sk-1","gemini":"sk-2"},"projectContext":{"toolContextBudgetChars":1}})");
    AppSettings incoming = read();
    // A key missing from other_keys is taken from the file, while one that is sent replaces the
    // stored value whole: {"a":"b"} becomes {"x":"y"}, not a mix of both.
    incoming.other_keys.erase("selfDriveModel");
    incoming.other_keys["preferredShellModes"] = Json{{"x", "y"}};
    // Approved tools in an update are ignored in favour of the stored ones; the tests change them
    // through mutate_project_approved_tools.
    incoming.approved_tools_by_project = {{"/q", {"Bash"}}};
    // An empty order means "not sent" and keeps the stored list. The second update below sends a
    // non-empty one, which replaces it.
    incoming.agent_display_order.clear();
    incoming.api_keys.erase("gemini");
    incoming.project_context.combined_context_budget_chars = 1;
    incoming.theme = "ocean";
    ASSERT_TRUE(update_settings_at_path(file, incoming));
    Json disk = on_disk();
    EXPECT_EQ(disk["selfDriveModel"], "kept");
    EXPECT_EQ(disk["preferredShellModes"], Json({{"x", "y"}}));
    EXPECT_EQ(disk["approvedToolsByProject"], Json::parse(R"({"/p":["Read"]})"));
    EXPECT_EQ(disk["agentDisplayOrder"], Json::parse(R"(["codex","claude_code"])"));
    EXPECT_EQ(disk["apiKeysEncrypted"].size(), 1u);
    // Budgets below the minimum are raised to it: the 1 sent here becomes 8000, and the 1 stored
    // for the tool budget becomes 1000.
    EXPECT_EQ(disk["projectContext"]["combinedContextBudgetChars"], 8000);
    EXPECT_EQ(disk["projectContext"]["toolContextBudgetChars"], 1000);
    EXPECT_EQ(disk["theme"], "ocean");

    incoming.agent_display_order = {"grok"};
    ASSERT_TRUE(update_settings_at_path(file, incoming));
    EXPECT_EQ(on_disk()["agentDisplayOrder"], Json::parse(R"(["grok"])"));

    // A refused update leaves the file byte for byte.
    auto before = test::read_text(file);
    // The record is otherwise the one just accepted, so the relative path alone causes the
    // refusal, and it must be found before anything is written.
    incoming.isolated_worktree_root = "relative/dir";
    auto refused = update_settings_at_path(file, incoming);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The isolated workspace location must be an absolute, dedicated directory");
    EXPECT_EQ(test::read_text(file), before);
}

TEST_F(SettingsStoreTest, NoFileYetTheDefaultsServeAsTheStoredRecord) {
    AppSettings incoming = AppSettings::record_default();
    incoming.approved_tools_by_project = {{"/q", {"Bash"}}};
    ASSERT_TRUE(update_settings_at_path(file, incoming));
    // The default record has no approved tools, so the grant sent for "/q" is dropped, and an
    // empty map is left out of the JSON altogether.
    EXPECT_FALSE(on_disk().contains("approvedToolsByProject"));
    // No temporary file is left next to it.
    for (auto const& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".settings.json.")) << e.path();
}

TEST_F(SettingsStoreTest, LockFileThatIsNotARegularFile) {
    std::filesystem::create_symlink(dir / "elsewhere", dir / "settings.lock");
    // Error 40 is ELOOP on Linux, the result of opening a symbolic link while refusing to follow
    // it. Following it could create or lock a file somewhere else.
    EXPECT_EQ(get_settings().error(), "Could not lock settings: Too many levels of symbolic links (os error 40)");
    std::filesystem::remove(dir / "settings.lock");
    std::filesystem::create_directory(dir / "settings.lock");
    EXPECT_TRUE(get_settings().error().starts_with("Could not lock settings: "));
}

// The settings are read through a link into the user's dotfiles, but never
// waited on: a pipe no one writes to at the file's name, or at the end of
// its link, is an error at once.
TEST_F(SettingsStoreTest, APipeAtTheFilesNameIsAnErrorAtOnce) {
    auto const dotfiles = dir / "dotfiles.json";
    ASSERT_EQ(::mkfifo(dotfiles.c_str(), 0600), 0);
    for (bool const linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a pipe" : "a pipe");
        // Does nothing in the first round, when the file does not exist yet. On a link it removes
        // the link and not its target.
        std::filesystem::remove(file);
        if (linked) std::filesystem::create_symlink(dotfiles, file);
        else ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        // Opening a pipe for reading normally blocks until a writer opens it, so the call runs
        // under a deadline. The helper gets the pipe itself, not the link to it.
        auto got = test::within_pipe_deadline(linked ? dotfiles : file, [] { return get_settings(); });
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "not a regular file");
    }
    std::filesystem::remove(file);
    store("{}");
    // The link was removed above but the pipe is still at dotfiles; the rename replaces it with a
    // regular file, which the new link then points to.
    std::filesystem::rename(file, dotfiles);
    std::filesystem::create_symlink(dotfiles, file);
    EXPECT_TRUE(get_settings()) << "read through the link";
}

TEST_F(SettingsStoreTest, ModifyRunsInOneHoldOfTheLocks) {
    store(R"({"superBroOptInMigrated":true})");
    // The callback edits the loaded record in place, and returning success is what gets it saved.
    // An error returned from it comes back to the caller unchanged, as the second call shows.
    auto r = modify_settings_at_path(file, [](AppSettings& s) -> SettingsResult<void> {
        s.remote.enabled = true;
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(read().remote.enabled);
    auto refused = modify_settings_at_path(file, [](AppSettings&) -> SettingsResult<void> {
        return std::unexpected(std::string("no"));
    });
    EXPECT_EQ(refused.error(), "no");
}

TEST_F(SettingsStoreTest, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
    // Two writer processes and two threads of this process change the same
    // file at once, starting without a secret-box key: every change must
    // survive and every sealed key must open with the one key on disk.
    constexpr int kEach = 12;
    auto spawn_writer = [&](std::string mode, std::string id) {
        SpawnOptions o;
        // The ids keep the writers' names apart: process A adds pA-0 to pA-11 and the matching cA
        // entries, while process B grants tB-0 to tB-11.
        o.argv = {test::build_program("ravel_settings_writer").string(), mode, id, std::to_string(kEach)};
        o.out = Stdio::Null;
        return spawn(o);
    };
    auto a = spawn_writer("keys", "A");
    auto b = spawn_writer("grant", "B");
    // Asserted before the threads start: a fatal assertion returns from the test, and destroying a
    // std::thread that is still joinable terminates the process.
    ASSERT_TRUE(a && b);
    std::vector<std::string> failures;
    // Guards failures while both threads may append to it. The check after the joins needs no
    // lock.
    std::mutex failures_mutex;
    std::thread keys([&] {
        for (int i = 0; i < kEach; ++i) {
            auto r = modify_settings_at_path(file, [&](AppSettings& s) -> SettingsResult<void> {
                s.api_keys["pC-" + std::to_string(i)] = "secret-C-" + std::to_string(i);
                s.other_keys["cC-" + std::to_string(i)] = i;
                return {};
            });
            if (!r) {
                std::lock_guard lock(failures_mutex);
                failures.push_back(r.error());
            }
        }
    });
    std::thread grants([&] {
        for (int i = 0; i < kEach; ++i) {
            auto r = mutate_project_approved_tools("/proj", {"grant", "tD-" + std::to_string(i), std::nullopt});
            if (!r) {
                std::lock_guard lock(failures_mutex);
                failures.push_back(r.error());
            }
        }
    });
    keys.join();
    grants.join();
    auto sa = a->wait_for(std::chrono::seconds(60));
    auto sb = b->wait_for(std::chrono::seconds(60));
    // Requires both a successful wait and a status inside it before the status is dereferenced
    // below.
    ASSERT_TRUE(sa && *sa && sb && *sb);
    EXPECT_TRUE((*sa)->success());
    EXPECT_TRUE((*sb)->success());
    EXPECT_TRUE(failures.empty()) << failures.front();

    auto s = read();
    // If two writers had each made their own secret-box key, the entries sealed with the lost one
    // would turn up here as unopenable.
    EXPECT_TRUE(s.api_keys_encrypted.empty());
    for (char const* id : {"A", "C"})
        for (int i = 0; i < kEach; ++i) {
            std::string n = std::to_string(i);
            EXPECT_EQ(s.api_keys[std::string("p") + id + "-" + n], std::string("secret-") + id + "-" + n);
            EXPECT_TRUE(s.other_keys.contains(std::string("c") + id + "-" + n));
        }
    ASSERT_TRUE(s.approved_tools_by_project.contains("/proj"));
    // Process B and the grants thread add 12 different names each, so 24 entries show that no
    // grant overwrote another.
    EXPECT_EQ(s.approved_tools_by_project.at("/proj").size(), 2u * kEach);
}

TEST_F(SettingsStoreTest, AFailureInsideTheLocksPoisonsTheMutexForTheProcess) {
    // Runs in a process of its own because the poisoning lasts as long as the process and would
    // fail the tests that follow. The helper throws while holding the locks, then tries a read and
    // an update, which gives the two lines expected here.
    auto out = run_with_deadline(SpawnOptions{.argv = {test::build_program("ravel_settings_writer").string(), "poison"}}, std::chrono::seconds(30));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "Settings file lock is poisoned\nSettings file lock is poisoned\n");
    // Another process is not affected.
    EXPECT_TRUE(get_settings());
}

}  // namespace
}  // namespace ravel

namespace ravel {
namespace {

// Counts the notifications project context receives.
struct CountingHook final : ProjectContextHook {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex while pool tasks may still run.
    int calls = 0;
    void on_settings_saved(Shell*) override {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
    }
};

TEST_F(SettingsStoreTest, BackendUpdatesNotifyProjectContextAfterASuccessfulWrite) {
    TaskPool pool;
    auto hook = std::make_shared<CountingHook>();
    AppSettings s = AppSettings::record_default();
    s.claude_binary_override = "/opt/claude";
    ASSERT_TRUE(update_settings_for_backend(s, hook, nullptr, pool));
    {
        std::unique_lock lock(hook->mutex);
        // The predicate is tested before waiting, so a notification that arrived before this line
        // is not missed.
        ASSERT_TRUE(hook->changed.wait_for(lock, std::chrono::seconds(10), [&] { return hook->calls == 1; }));
    }
    EXPECT_EQ(read().claude_binary_override, "/opt/claude");

    s.isolated_worktree_root = "relative";
    ASSERT_FALSE(update_settings_for_backend(s, hook, nullptr, pool));
    pool.shutdown();  // waits for any task that was started
    // Checked after the shutdown so that a late task would be counted, and with no task left to
    // change calls it is read without the mutex.
    EXPECT_EQ(hook->calls, 1);
}

}  // namespace
}  // namespace ravel
