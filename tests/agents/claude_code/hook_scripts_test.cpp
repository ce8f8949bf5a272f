#include "agents/claude_code/hook_scripts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "json/json.h"
#include "process/subprocess.h"
#include "support/build_paths.h"
#include "support/file_modes.h"
#include "support/file_strangers.h"
#include "support/other_owner.h"
#include "support/strangers.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::agents::claude_code {
namespace {

namespace fs = std::filesystem;

// A one-route HTTP server on 127.0.0.1 that records each request and gives
// the configured answer.
class TinyHttpServer {
public:
    struct Request {
        std::string head;
        std::string body;
    };

    TinyHttpServer(int status, std::string body) : status_(status), body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            std::string data;
            char buf[4096];
            std::size_t head_end = std::string::npos;
            std::size_t want = 0;
            for (;;) {
                ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                    std::string lower;
                    for (char c : data.substr(0, head_end)) lower += static_cast<char>(std::tolower(c));
                    auto cl = lower.find("content-length:");
                    want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
                }
                if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
            }
            std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
            (void)::write(conn, reply.data(), reply.size());
            ::close(conn);
        }
    }

    int status_;
    std::string body_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

constexpr std::string_view kDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Ravelthorn approval server unavailable"}})";
constexpr std::string_view kAllow = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})";
constexpr std::string_view kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// How a hook script answers: through the native helper, through jq, or by
// plain shell text (no helper, no jq).
enum class HookPath { Helper, Jq, Plain };

struct HookScriptsTest : ::testing::TestWithParam<HookPath> {
    test::TempDir dir;
    std::optional<std::string> saved_home;
    fs::path bin = dir / "bin";

    void SetUp() override {
        if (char const* h = std::getenv("HOME")) saved_home = h;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "home");
        // The tools the scripts use, with or without jq.
        fs::create_directories(bin);
        for (std::string tool : {"bash", "cat", "wc", "mv", "date", "curl", "sed", "head", "tr", "stat"}) {
            auto found = find_in_path(tool, "/usr/bin:/bin");
            ASSERT_TRUE(found) << tool;
            fs::create_symlink(*found, bin / tool);
        }
        if (with_jq()) {
            auto jq = find_in_path("jq", "/usr/bin:/bin");
            if (!jq) GTEST_SKIP() << "jq is not installed";
            fs::create_symlink(*jq, bin / "jq");
        }
        if (GetParam() == HookPath::Helper) {
            ASSERT_TRUE(fs::exists(test::build_program("ravelthorn-hook")));
        }
    }
    void TearDown() override {
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    bool with_jq() const { return GetParam() == HookPath::Jq; }
    std::optional<fs::path> helper() const {
        if (GetParam() != HookPath::Helper) return std::nullopt;
        return test::build_program("ravelthorn-hook");
    }
    fs::path log_path() const { return dir / "home" / ".ravelthorn" / "approval-hook.log"; }

    // Runs a script with bash, input on stdin; its standard output.
    std::string run_script(fs::path const& script, std::string const& input, std::vector<std::string> extra_env = {}) {
        SpawnOptions o;
        o.argv = {(bin / "bash").string(), script.string()};
        o.env = std::vector<std::string>{"HOME=" + (dir / "home").string(), "PATH=" + bin.string(), "LANG=C.UTF-8"};
        for (auto& e : extra_env) o.env->push_back(std::move(e));
        auto out = run_with_deadline(o, std::chrono::seconds(30), input);
        EXPECT_TRUE(out);
        if (!out) return {};
        EXPECT_TRUE(out->status.success()) << out->stderr_text;
        return out->stdout_text;
    }

    std::string run_approval(std::uint16_t port, std::vector<std::string> extra_env = {}) {
        auto script = ensure_hook_script(helper());
        EXPECT_TRUE(script) << script.error().message();
        return run_approval_script(*script, port, std::move(extra_env));
    }

    std::string run_approval_script(fs::path const& script, std::uint16_t port,
                                    std::vector<std::string> extra_env = {}) {
        extra_env.push_back("RAVELTHORN_APPROVAL_PORT=" + std::to_string(port));
        extra_env.push_back("RAVELTHORN_APPROVAL_TOKEN=tok123");
        extra_env.push_back("RAVELTHORN_SESSION_ID=" + std::string(kSessionId));
        return run_script(script, R"({"session_id":"cli","tool_name":"Bash","tool_input":{"command":"ls"}})",
                          std::move(extra_env));
    }

    // The approval script written outside ~/.ravelthorn, for the tests that
    // put something else there.
    fs::path script_outside() {
        fs::path const at = dir / "hooks" / "approval-hook.sh";
        test::write_text(at, approval_hook_script_text(helper()));
        return at;
    }
};


// A file of the user's outside the application's folders, which a stranger
// may name: it keeps its text and mode.
struct UsersFile {
    fs::path path;
    std::string text = test::kStrangersText;

    explicit UsersFile(fs::path at) : path(std::move(at)) {
        fs::create_directories(path.parent_path());
        test::write_text(path, text);
        ::chmod(path.c_str(), 0644);
    }
    ::testing::AssertionResult untouched() const {
        if (test::read_text(path) != text) return ::testing::AssertionFailure() << path << " was written";
        if (test::mode_of(path) != 0644u) return ::testing::AssertionFailure() << path << " changed its mode";
        if (!test::nothing_made_outside(path))
            return ::testing::AssertionFailure() << "something was made through a link planted for " << path;
        if (auto const made = test::made_beside(path); made != 0)
            return ::testing::AssertionFailure() << made << " made beside " << path;
        return ::testing::AssertionSuccess();
    }
};

TEST_P(HookScriptsTest, TheServersDecisionIsForwardedWithSessionAndToken) {
    TinyHttpServer server(200, std::string(kAllow));
    EXPECT_EQ(run_approval(server.port()), std::string(kAllow) + "\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /tool-approval HTTP/1.1"));
    EXPECT_NE(requests[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(requests[0].head.find("X-Ravelthorn-Approval-Token: tok123"), std::string::npos);
    auto body = parse_json(requests[0].body);
    ASSERT_TRUE(body) << requests[0].body;
    EXPECT_EQ((*body)["wexel_session_id"], kSessionId);
    EXPECT_EQ((*body)["tool_name"], "Bash");

    std::string const log = test::read_text(log_path());
    EXPECT_NE(log.find(" tool=Bash session=" + std::string(kSessionId) + " branch=forward curl_exit=0 resp=" +
                       std::string(kAllow) + "\n"),
              std::string::npos)
        << log;
    struct stat st {};
    ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(HookScriptsTest, AnythingButADecisionDenies) {
    struct Row {
        int status;
        std::string body;
        std::string detail;
    };
    Row const rows[] = {
        {500, std::string(kAllow), "curl_exit=22"},
        {404, "not found", "curl_exit=22"},
        {200, "ok", "curl_exit=0"},
        {200, "", "curl_exit=0"},
        {200, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse"}})", "curl_exit=0"},
        {200, R"([{"hookSpecificOutput":{"permissionDecision":"allow"}}])", "curl_exit=0"},
        {204, "", "curl_exit=0"},
    };
    for (auto const& row : rows) {
        fs::remove(log_path());
        TinyHttpServer server(row.status, row.body);
        EXPECT_EQ(run_approval(server.port()), std::string(kDeny) + "\n") << row.status << " " << row.body;
        EXPECT_NE(test::read_text(log_path()).find("branch=curl-fail " + row.detail + "\n"), std::string::npos)
            << row.status << " " << row.body << ": " << test::read_text(log_path());
    }
}

TEST_P(HookScriptsTest, AnUnreachableServerDenies) {
    std::uint16_t port;
    {
        TinyHttpServer gone(200, "");
        port = gone.port();
    }
    EXPECT_EQ(run_approval(port), std::string(kDeny) + "\n");
    EXPECT_NE(test::read_text(log_path()).find("branch=curl-fail curl_exit=7\n"), std::string::npos);
}

TEST_P(HookScriptsTest, ManagedSessionsWriteNoLog) {
    TinyHttpServer ok(200, std::string(kAllow));
    EXPECT_EQ(run_approval(ok.port(), {"RAVELTHORN_MANAGED_ORCHESTRATION=1"}), std::string(kAllow) + "\n");
    TinyHttpServer failing(500, "");
    EXPECT_EQ(run_approval(failing.port(), {"RAVELTHORN_MANAGED_ORCHESTRATION=1"}), std::string(kDeny) + "\n");
    EXPECT_FALSE(fs::exists(log_path()));
}

TEST_P(HookScriptsTest, TheLogRotatesOncePastTwoMillionBytes) {
    TinyHttpServer server(200, std::string(kAllow));
    fs::create_directories(log_path().parent_path());
    for (std::size_t size : {std::size_t{2'000'000}, std::size_t{2'000'001}}) {
        fs::remove(log_path());
        fs::remove(log_path().string() + ".1");
        test::write_text(log_path(), std::string(size, 'x'));
        run_approval(server.port());
        bool const rotated = size > 2'000'000;
        EXPECT_EQ(fs::exists(log_path().string() + ".1"), rotated) << size;
        EXPECT_EQ(fs::file_size(log_path()) < size, rotated) << size;
    }
}

// The hook's answer never waits on its log, and the log is written only
// where it is the application's own file: whatever else stands at its name
// stays as it stands, and nothing it names is written.
TEST_P(HookScriptsTest, TheLogIsWrittenOnlyWhereItIsTheApplicationsOwn) {
    TinyHttpServer server(200, std::string(kAllow));
    fs::path const script = script_outside();
    for (auto const& c : test::every_file_stranger()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "home" / ".ravelthorn");
        fs::remove_all(dir / "outside");
        fs::create_directories(log_path().parent_path());
        UsersFile const users(dir / "outside" / "users.log");
        if (!c.plant(log_path(), users.path)) continue;
        struct stat planted {};
        ASSERT_EQ(::lstat(log_path().c_str(), &planted), 0);
        auto const started = std::chrono::steady_clock::now();
        EXPECT_EQ(run_approval_script(script, server.port()), std::string(kAllow) + "\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_TRUE(test::is_planted_entry(planted, log_path()));
        EXPECT_TRUE(users.untouched());
        EXPECT_FALSE(fs::exists(fs::symlink_status(log_path().string() + ".1")));
    }
}

// A log folder that is none of the application's (a link to a folder of
// the user's holding a log to rotate, a dangling link, another user's
// folder) gets nothing, and the answer comes all the same.
TEST_P(HookScriptsTest, AFolderThatIsNotTheApplicationsGetsNoLog) {
    TinyHttpServer server(200, std::string(kAllow));
    fs::path const script = script_outside();
    fs::path const folder = log_path().parent_path();
    test::UsersFolder const users(dir / "users", {{"approval-hook.log", std::string(2'000'001, 'x')},
                                                  {"notes.txt", test::kStrangersText}});
    struct Row {
        char const* name;
        std::function<bool()> plant;
        std::function<::testing::AssertionResult()> untouched;
    };
    fs::path const nowhere = dir / "nowhere";
    Row const rows[] = {
        {"a link to a folder of the user's", [&] { users.link_at(folder); return true; },
         [&] { return users.untouched(); }},
        {"a dangling link", [&] { fs::create_directory_symlink(nowhere, folder); return true; },
         [&] {
             return fs::exists(nowhere) ? ::testing::AssertionFailure() << "made where the link points"
                                        : ::testing::AssertionSuccess();
         }},
        {"another user's folder",
         [&] {
             fs::create_directories(folder);
             return ::lchown(folder.c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         [&] {
             return fs::is_empty(folder) ? ::testing::AssertionSuccess()
                                         : ::testing::AssertionFailure() << "written in another user's folder";
         }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder);
        if (!row.plant()) continue;
        EXPECT_EQ(run_approval_script(script, server.port()), std::string(kAllow) + "\n");
        EXPECT_TRUE(row.untouched());
    }
}

// The helper holds its log's folder by its descriptor: exchanged again and
// again with a link to a folder of the user's that holds a log past its
// size, the user's folder gets no line, and nothing of it is moved. (The
// script, which reaches its log by its path, is the fallback where the
// helper is not installed.)
TEST_P(HookScriptsTest, TheHelpersLogFolderSwappedForALinkLeadsNowhere) {
    if (GetParam() != HookPath::Helper) GTEST_SKIP() << "the script reaches its log by its path";
    TinyHttpServer server(200, std::string(kAllow));
    fs::path const script = script_outside();
    fs::create_directories(log_path().parent_path());
    test::UsersFolder const users(dir / "users", {{"approval-hook.log", std::string(2'000'001, 'x')},
                                                  {"notes.txt", test::kStrangersText}});
    {
        test::FolderSwapper const swapper(log_path().parent_path(), users.path());
        for (int run = 0; run < 20; ++run)
            EXPECT_EQ(run_approval_script(script, server.port()), std::string(kAllow) + "\n");
    }
    EXPECT_TRUE(users.untouched());
}

TEST_P(HookScriptsTest, TitlesComeFromThePrompt) {
    auto script = ensure_title_hook_script(helper());
    ASSERT_TRUE(script) << script.error().message();
    std::string const long_word(100, 'w');
    std::string const words = "Refactor the session launch so that every failure path releases what it created before "
                              "returning";
    struct Row {
        std::string input;
        std::optional<std::string> title;
    };
    std::vector<Row> const rows = {
        {R"({"prompt":"hi"})", std::nullopt},
        {R"({"prompt":"Fix the bug!"})", "Fix the bug!"},
        {R"({"message":"Old key works"})", "Old key works"},
        {R"({"content":"Older key works"})", "Older key works"},
        {R"({"prompt":")" + long_word + R"("})", std::string(80, 'w') + "..."},
        {R"({"prompt":")" + words + R"("})",
         "Refactor the session launch so that every failure path releases what it created..."},
        {R"({"prompt":"[Attached file: a.txt]"})", "Attachment"},
        {R"({"session_id":"x"})", std::nullopt},
    };
    for (auto const& row : rows) {
        std::string const out = run_script(*script, row.input);
        if (!row.title) {
            EXPECT_EQ(out, "") << row.input;
            continue;
        }
        auto parsed = parse_json(out);
        ASSERT_TRUE(parsed) << row.input << " -> " << out;
        EXPECT_EQ((*parsed)["hookSpecificOutput"]["sessionTitle"], *row.title) << row.input;
    }
}

TEST_P(HookScriptsTest, TitlesAreAlwaysValidJson) {
    auto script = ensure_title_hook_script(helper());
    ASSERT_TRUE(script);
    for (std::string input : {R"({"prompt":"say \"hi\" to C:\\dir now"})", R"({"prompt":"tab\there and \\ slash"})",
                              R"({"prompt":"line one\nline two"})", R"({"prompt":"ends with \\"})"}) {
        std::string const out = run_script(*script, input);
        if (out.empty()) continue;
        auto parsed = parse_json(out);
        ASSERT_TRUE(parsed) << input << " -> " << out;
        EXPECT_TRUE((*parsed)["hookSpecificOutput"]["sessionTitle"].is_string()) << out;
        if (GetParam() != HookPath::Plain) {
            EXPECT_EQ((*parsed)["hookSpecificOutput"]["sessionTitle"], (*parse_json(input))["prompt"]) << out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HookScriptsTest, ::testing::Values(HookPath::Helper, HookPath::Jq, HookPath::Plain),
                         [](auto const& info) {
                             switch (info.param) {
                             case HookPath::Helper: return "Helper";
                             case HookPath::Jq: return "WithJq";
                             case HookPath::Plain: return "WithoutJq";
                             }
                             return "";
                         });

// The helper's answers beside the jq path's, byte for byte: both scripts run
// on the same inputs with jq on the PATH.
struct HookHelperTest : ::testing::Test {
    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path helper_home = dir / "helper-home";
    fs::path jq_home = dir / "jq-home";

    void SetUp() override {
        fs::create_directories(bin);
        for (std::string tool : {"bash", "cat", "wc", "mv", "date", "curl", "sed", "head", "tr", "stat", "jq"}) {
            auto found = find_in_path(tool, "/usr/bin:/bin");
            if (!found) GTEST_SKIP() << tool << " is not installed";
            fs::create_symlink(*found, bin / tool);
        }
        ASSERT_TRUE(fs::exists(test::build_program("ravelthorn-hook")));
        for (fs::path const& home : {helper_home, jq_home}) fs::create_directories(home / ".ravelthorn");
        fs::create_directories(dir / "helper-hooks");
        fs::create_directories(dir / "jq-hooks");
        test::write_text(dir / "helper-hooks" / "title.sh", title_hook_script_text(test::build_program("ravelthorn-hook")));
        test::write_text(dir / "helper-hooks" / "approval.sh",
                         approval_hook_script_text(test::build_program("ravelthorn-hook")));
        test::write_text(dir / "jq-hooks" / "title.sh", title_hook_script_text());
        test::write_text(dir / "jq-hooks" / "approval.sh", approval_hook_script_text());
    }

    struct Run {
        std::string out;
        std::string log;
    };

    Run run(bool helper, std::string_view script, std::string const& input, std::vector<std::string> env) {
        fs::path const home = helper ? helper_home : jq_home;
        fs::remove(home / ".ravelthorn" / "approval-hook.log");
        SpawnOptions o;
        o.argv = {(bin / "bash").string(), (dir / (helper ? "helper-hooks" : "jq-hooks") / script).string()};
        o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=" + bin.string()};
        for (auto& e : env) o.env->push_back(std::move(e));
        auto out = run_with_deadline(o, std::chrono::seconds(30), input);
        EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().message());
        if (!out) return {};
        // The log without its time stamps.
        std::string log;
        std::string const text = test::read_text(home / ".ravelthorn" / "approval-hook.log");
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view const line = std::string_view(text).substr(start, end - start);
            log += line.substr(std::min(line.find(' '), line.size()));
            log += '\n';
            start = end + 1;
        }
        return {out->stdout_text, log};
    }
};

TEST_F(HookHelperTest, TitlesAreTheBytesJqPrints) {
    std::string const eighty_e(80, 'e');
    std::vector<std::string> const inputs = {
        R"({"prompt":"Fix the bug!"})",
        R"({"prompt":"say \"hi\" to C:\\dir now"})",
        R"({"prompt":"tab\there, bell\u0007, del\u007f, nul\u0000x, esc\u001b[0m"})",
        R"({"prompt":"line one\nline two\r\n\n\n"})",
        R"({"prompt":"\n\n[Attached file: a.txt]\n\nthe real question"})",
        R"({"prompt":"[Attached file: a.txt]\n[Attached file: b.txt]"})",
        R"({"prompt":"café ünïcödé 日本語 😀 \ud83d\ude00 lone \udc00 end"})",
        "{\"prompt\":\"raw invalid \xff\xfe and cut \xe2\x82\"}",
        "{\"prompt\":\"swallowed \xf0" "A\"}",
        R"({"prompt":")" + std::string(30, 'x') + " " + std::string(60, 'y') + R"("})",
        R"({"prompt":")" + std::string(79, 'a') + R"(é and more words after the cut"})",
        R"({"prompt":")" + [] {
            std::string s;
            for (int i = 0; i < 50; ++i) s += "é";
            return s;
        }() + R"("})",
        R"({"prompt":")" + eighty_e + R"(\" \\ quoted tail"})",
        R"({"prompt":"ab"})",
        R"({"prompt":"é€"})",
        // Fewer than 80 characters but more than 80 bytes: cut only where
        // the locale counts bytes.
        R"({"prompt":")" + [] {
            std::string s;
            for (int i = 0; i < 45; ++i) s += "é";
            return s;
        }() + R"("})",
        R"({"prompt":null,"message":"from message"})",
        R"({"prompt":false,"content":"from content"})",
        R"({"prompt":"","message":"not used"})",
        R"({"prompt":true})",
        R"({"prompt":12345.50})",
        R"({"prompt":{"nested":["a",1]}})",
        R"({"prompt":"first","prompt":"second wins"})",
        R"({"session_id":"x"})",
        "[1,2]",
        "null",
        "\"just a string\"",
        "{",
        R"({"prompt":"one"} {"prompt":"two"})",
        R"({"prompt":"bad \ud800 surrogate"})",
        "\xef\xbb\xbf{\"prompt\":\"after a byte order mark\"}",
        "{\"prompt\":\"raw\tcontrol\"}",
        R"(  {"prompt" : "spaced out" }  )" "\n\n",
    };
    for (std::string locale : {"LANG=C.UTF-8", "LANG=C"}) {
        for (auto const& input : inputs) {
            Run const ours = run(true, "title.sh", input, {locale});
            Run const jq = run(false, "title.sh", input, {locale});
            EXPECT_EQ(ours.out, jq.out) << locale << " " << input;
            if (!ours.out.empty()) {
                EXPECT_TRUE(parse_json(ours.out)) << ours.out;
            }
        }
    }
}

TEST_F(HookHelperTest, ApprovalAnswersLogsAndBodiesMatchJq) {
    struct Answer {
        int status;
        std::string body;
    };
    std::vector<Answer> const answers = {
        {200, std::string(kAllow)},
        {200,
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no \"rm\" in C:\\tmp\nplease é 😀 \u0001 \u007f"}})"},
        {200, "{\n  \"hookSpecificOutput\": {\n    \"permissionDecision\": \"ask\"\n  }\n}\n\n"},
        {200, std::string(kAllow) + std::string(kAllow)},
        {200, R"({"hookSpecificOutput":{"permissionDecision":1}})"},
        {200, "{\"hookSpecificOutput\":{\"permissionDecision\":\"allow\",\"r\":\"raw\x01\"}}"},
        {200, "{\"hookSpecificOutput\":{\"permissionDecision\":\"allow\",\"r\":\"bad \xff byte\"}}"},
        {200, R"({"hookSpecificOutput":{"permissionDecision":"allow","reason":")" + std::string(300, 'r') + R"("}})"},
        {403, std::string(kAllow)},
        {204, ""},
    };
    std::vector<std::string> const calls = {
        R"({"session_id":"cli","tool_name":"Bash","tool_input":{"command":"echo \"hi\" \\ é"}})",
        R"({"tool_name" : "Write","tool_input":{"n":12345678901234,"x":1.5e3},"wexel_session_id":"old"})",
        "{}",
        "null",
        "[1]",
        "{\"tool_name\":\"Edit\",\"tool_input\":{\"t\":\"raw\tcontrol\"}}",
        "",
    };
    std::vector<std::string> const env = {"LANG=C.UTF-8", "RAVELTHORN_APPROVAL_TOKEN=tok123",
                                          "RAVELTHORN_SESSION_ID=" + std::string(kSessionId)};
    for (auto const& answer : answers) {
        for (auto const& call : calls) {
            TinyHttpServer server(answer.status, answer.body);
            auto with_port = env;
            with_port.push_back("RAVELTHORN_APPROVAL_PORT=" + std::to_string(server.port()));
            Run const ours = run(true, "approval.sh", call, with_port);
            Run const jq = run(false, "approval.sh", call, with_port);
            EXPECT_EQ(ours.out, jq.out) << answer.body << " / " << call;
            EXPECT_EQ(ours.log, jq.log) << answer.body << " / " << call;
            auto const requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            auto const ours_body = parse_json(requests[0].body);
            auto const jq_body = parse_json(requests[1].body);
            EXPECT_EQ(ours_body.has_value(), jq_body.has_value()) << requests[0].body << " / " << requests[1].body;
            if (ours_body && jq_body) {
                EXPECT_EQ(*ours_body, *jq_body) << requests[0].body;
            }
            EXPECT_NE(requests[0].head.find("X-Ravelthorn-Approval-Token: tok123"), std::string::npos);
        }
    }
}

TEST_F(HookHelperTest, UnusualPortsAndTokensGoThroughTheScript) {
    // The helper hands these calls back to the script, which answers as before.
    for (std::string port : {"", "0", "99999", "80x"}) {
        std::vector<std::string> env = {"RAVELTHORN_APPROVAL_TOKEN=tok", "RAVELTHORN_APPROVAL_PORT=" + port};
        Run const ours = run(true, "approval.sh", R"({"tool_name":"Read"})", env);
        Run const jq = run(false, "approval.sh", R"({"tool_name":"Read"})", env);
        EXPECT_EQ(ours.out, std::string(kDeny) + "\n") << port;
        EXPECT_EQ(ours.log, jq.log) << port;
    }
}

struct HookFilesTest : ::testing::Test {
    test::TempDir dir;
    std::optional<std::string> saved_home;
    void SetUp() override {
        if (char const* h = std::getenv("HOME")) saved_home = h;
        ::setenv("HOME", (dir / "home").c_str(), 1);
    }
    void TearDown() override {
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

TEST_F(HookFilesTest, ScriptsAreWrittenWhole) {
    auto approval = ensure_hook_script();
    ASSERT_TRUE(approval) << approval.error().message();
    EXPECT_EQ(*approval, dir / "home" / ".ravelthorn" / "approval-hook.sh");
    std::string const text = test::read_text(*approval);
    EXPECT_TRUE(text.starts_with("#!/bin/bash\n# Ravelthorn tool approval hook — DO NOT EDIT (auto-generated, v2)\n"));
    EXPECT_EQ(text.find("__CURL_MAX_TIME__"), std::string::npos);
    EXPECT_NE(text.find("--max-time 320 "), std::string::npos);

    auto title = ensure_title_hook_script();
    ASSERT_TRUE(title);
    EXPECT_TRUE(test::read_text(*title).starts_with(
        "#!/bin/bash\n# Ravelthorn session title hook — DO NOT EDIT (auto-generated)\n"));

    struct stat st {};
    for (fs::path const& p : {*approval, *title}) {
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    ASSERT_EQ(::stat((dir / "home" / ".ravelthorn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A second launch replaces an edited copy by a new file renamed over it
    // (a hook starting meanwhile reads one whole script); only the two
    // scripts remain.
    test::write_text(*approval, "edited");
    ASSERT_EQ(::stat(approval->c_str(), &st), 0);
    ino_t const before = st.st_ino;
    ASSERT_TRUE(ensure_hook_script());
    EXPECT_EQ(test::read_text(*approval), text);
    ASSERT_EQ(::stat(approval->c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(dir / "home" / ".ravelthorn")) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(HookFilesTest, AnExistingRavelthornDirectoryKeepsItsMode) {
    fs::create_directories(dir / "home" / ".ravelthorn");
    fs::permissions(dir / "home" / ".ravelthorn", fs::perms(0755));
    ASSERT_TRUE(ensure_hook_script());
    EXPECT_EQ(fs::status(dir / "home" / ".ravelthorn").permissions(), fs::perms(0755));
}

TEST_F(HookFilesTest, AFailedWriteIsAClaudeCliError) {
    test::write_text(dir / "home" / ".ravelthorn", "a file where the directory belongs");
    auto written = ensure_hook_script();
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("Claude CLI error: Failed to create ~/.ravelthorn: "))
        << written.error().message();
}

using EnsureScript = Result<fs::path> (*)(std::optional<fs::path> const&);

struct ScriptCase {
    char const* name;
    EnsureScript ensure;
};

ScriptCase const kScripts[] = {{"approval-hook.sh", &ensure_hook_script}, {"title-hook.sh", &ensure_title_hook_script}};

// A stranger at a script's name is moved aside whole and named in the log;
// the new script takes its place, and nothing it named is changed. A second
// name of a file outside is replaced whole, losing this name alone.
TEST_F(HookFilesTest, AStrangerAtAScriptsNameIsMovedAsideWhole) {
    fs::path const folder = dir / "home" / ".ravelthorn";
    for (auto const& script : kScripts) {
        for (auto const& c : test::every_file_stranger()) {
            SCOPED_TRACE(std::string(script.name) + ": " + c.name);
            fs::remove_all(folder);
            fs::remove_all(dir / "outside");
            fs::create_directories(folder);
            UsersFile const users(dir / "outside" / "users.sh");
            fs::path const at = folder / script.name;
            if (!c.plant(at, users.path)) continue;
            struct stat planted {};
            ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
            test::WarningCapture warnings;
            auto const written = script.ensure(std::nullopt);
            ASSERT_TRUE(written) << written.error().message();
            EXPECT_EQ(*written, at);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_TRUE(test::read_text(at).starts_with("#!/bin/bash\n"));
            EXPECT_EQ(test::mode_of(at), 0755u);
            auto const aside = test::moved_aside_from(at);
            if (test::is_second_name(c)) {
                EXPECT_TRUE(aside.empty());
                EXPECT_TRUE(users.untouched());
                continue;
            }
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(test::is_planted_entry(planted, aside[0]));
            EXPECT_TRUE(users.untouched());
            EXPECT_NE(warnings.text().find(std::string(c.why) + "; it was moved aside to \"" + aside[0].string()),
                      std::string::npos)
                << warnings.text();
        }
    }
}

// ~/.ravelthorn that is none of the application's folders is refused with
// the cause, and nothing is made or changed where it leads.
TEST_F(HookFilesTest, AScriptsFolderThatIsNotTheApplicationsIsRefused) {
    fs::path const folder = dir / "home" / ".ravelthorn";
    fs::create_directories(dir / "home");
    test::UsersFolder const users(dir / "users");
    fs::path const nowhere = dir / "nowhere";
    struct Row {
        char const* name;
        std::function<bool()> plant;
        std::string said;
        std::function<::testing::AssertionResult()> untouched;
    };
    Row const rows[] = {
        {"a link to a folder of the user's", [&] { users.link_at(folder); return true; },
         folder.string() + " is a symbolic link", [&] { return users.untouched(); }},
        {"a dangling link", [&] { fs::create_directory_symlink(nowhere, folder); return true; },
         folder.string() + " is a symbolic link",
         [&] {
             return fs::exists(nowhere) ? ::testing::AssertionFailure() << "made where the link points"
                                        : ::testing::AssertionSuccess();
         }},
        {"another user's folder",
         [&] {
             fs::create_directories(folder);
             return ::lchown(folder.c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         folder.string() + " is not the user's own",
         [&] {
             return fs::is_empty(folder) ? ::testing::AssertionSuccess()
                                         : ::testing::AssertionFailure() << "written in another user's folder";
         }},
    };
    for (auto const& row : rows) {
        for (auto const& script : kScripts) {
            SCOPED_TRACE(std::string(row.name) + ": " + script.name);
            fs::remove_all(folder);
            if (!row.plant()) continue;
            auto const written = script.ensure(std::nullopt);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message(), "Claude CLI error: Failed to create ~/.ravelthorn: " + row.said);
            EXPECT_TRUE(row.untouched());
        }
    }
}

// A script's name, or the scripts' folder, exchanged again and again with a
// link to a file or a folder of the user's while sessions launch: the
// user's file keeps its mode and text, and nothing is made in the folder.
TEST_F(HookFilesTest, ScriptsSwappedForALinkNeverReachTheUsersFiles) {
    fs::path const folder = dir / "home" / ".ravelthorn";
    ASSERT_TRUE(ensure_title_hook_script(std::nullopt));
    UsersFile const users(dir / "outside" / "users.sh");
    fs::path const script = folder / "title-hook.sh";
    for (int launch = 0; launch < 60; ++launch) {
        {
            test::FolderSwapper const swapper(script, users.path);
            (void)ensure_title_hook_script(std::nullopt);
        }
        // A new link for the next launch: a rename may have taken this one.
        fs::remove(script.string() + ".swap-link");
        if (!fs::exists(fs::symlink_status(script))) ASSERT_TRUE(ensure_title_hook_script(std::nullopt));
    }
    EXPECT_TRUE(users.untouched());

    test::UsersFolder const theirs(dir / "users");
    {
        test::FolderSwapper const swapper(folder, theirs.path());
        for (int launch = 0; launch < 20; ++launch)
            for (auto const& script : kScripts) (void)script.ensure(std::nullopt);
    }
    EXPECT_TRUE(theirs.untouched());
}

TEST_F(HookFilesTest, LegacyApprovalHooksAreRemovedFromLocalSettings) {
    fs::path const file = dir / "work" / ".claude" / "settings.local.json";
    auto entry = [](std::string command) {
        return Json{{"matcher", ".*"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}};
    };
    std::string const legacy = dump_json(entry("bash \"/home/u/.ravelthorn/approval-hook.sh\""));
    std::string const older = dump_json(entry("bash /home/u/.brindlecove/approval-hook.sh"));
    std::string const other = dump_json(entry("./lint.sh"));
    auto doc = [](std::string const& text) { return parse_json(text).value(); };
    struct Row {
        Json before;
        std::optional<Json> after;  // none: the file is not rewritten
    };
    std::vector<Row> const rows = {
        // The only entry goes, then PreToolUse, then hooks; the last member moves into the gap.
        {doc(R"({"a":1,"hooks":{"PreToolUse":[)" + legacy + R"(]},"b":2,"z":3})"), doc(R"({"a":1,"z":3,"b":2})")},
        {doc(R"({"hooks":{"PreToolUse":[)" + legacy + "," + other + "," + older + R"(],"Stop":1}})"),
         doc(R"({"hooks":{"PreToolUse":[)" + other + R"(],"Stop":1}})")},
        {doc(R"({"hooks":{"PreToolUse":[)" + older + R"(],"Stop":1,"Post":2},"k":true})"),
         doc(R"({"hooks":{"Post":2,"Stop":1},"k":true})")},
        {doc(R"({"hooks":{"PreToolUse":[)" + other + R"(]}})"), std::nullopt},
        {doc(R"({"hooks":{"PreToolUse":{}}})"), std::nullopt},
    };
    for (auto const& row : rows) {
        std::string const original = dump_json_pretty(row.before, 4);
        test::write_text(file, original);
        cleanup_legacy_hook_config(dir / "work");
        std::string const now = test::read_text(file);
        if (!row.after) {
            EXPECT_EQ(now, original);
            continue;
        }
        EXPECT_EQ(now, dump_json_pretty(*row.after, 2)) << now;
    }
    // Malformed and missing files are left as they are.
    test::write_text(file, "{not json");
    cleanup_legacy_hook_config(dir / "work");
    EXPECT_EQ(test::read_text(file), "{not json");
    cleanup_legacy_hook_config(dir / "nowhere");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace ravel::agents::claude_code
