/*
 * Runs parse_stream over a real pipe and checks the three things it gives back: events, notices
 * and the captured text. A helper feeds the pipe from one thread and collects notices on another,
 * while the parser runs on the calling thread until the input ends. Table rows then compare each
 * output in full. The last test leaves the pipe open and uses a tiny channel instead, to show
 * waiting for room and ending on a closed channel.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/claude_code/stream_parser.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "stream_test_support.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::agents::claude_code {
namespace {

using namespace std::chrono_literals;

struct ParserPipe {
    UniqueFd read_end;
    UniqueFd write_end;
    ParserPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    // A pipe may take only part of the text in one write, so each round drops the bytes taken and
    // offers the rest. A write that takes nothing ends the loop without an error.
    void write_all(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(write_end.get(), text.data(), text.size());
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

// What one parser run over `input` produced.
struct ParserRun {
    std::vector<std::string> events;  // rendered kinds
    std::vector<std::string> notices;
    std::string capture;
};

// Events are drained only after parse_stream has returned, so an input must yield no more events
// than kStreamEventChannelCapacity; with more, the parser would wait for room that nobody makes.
ParserRun run_parser_over(std::string const& input) {
    test::TempDir dir;
    auto capture_path = dir / "capture.jsonl";
    UniqueFd capture(::open(capture_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ParserPipe pipe;
    // Written from its own thread: an input larger than the pipe holds waits
    // for the parser to read it.
    auto writer = std::async(std::launch::async, [&pipe, &input] {
        pipe.write_all(input);
        // Closing the write end is what gives the parser its end of input; without it parse_stream
        // would go on waiting for more bytes.
        pipe.write_end.reset();
    });
    auto events = std::make_shared<StreamEventChannel>(kStreamEventChannelCapacity);
    auto notices = std::make_shared<ProtocolNoticeChannel>(1);
    // The notifier: takes one notice, like the process tasks do.
    auto notifier = std::async(std::launch::async, [notices] {
        // Collects until the channel is closed, not just one notice, so a surplus notice shows up
        // in the comparison.
        std::vector<std::string> got;
        while (auto n = notices->recv()) got.push_back(*n);
        return got;
    });
    parse_stream(std::move(pipe.read_end), events, std::move(capture), notices);
    writer.get();
    ParserRun run;
    // Both channels must be closed by parse_stream itself. If it left the notices open, the
    // notifier would never finish and its get() below would hang.
    EXPECT_TRUE(events->is_closed());
    while (auto e = events->try_recv()) run.events.push_back(stream_test::render_event(*e)["kind"]);
    run.notices = notifier.get();
    // Read before returning, while the temporary directory still exists.
    run.capture = test::read_text(capture_path);
    return run;
}

std::string parser_bad_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "garbage " + std::to_string(i) + "\n";
    return out;
}

constexpr char kParserStopLine[] = R"({"type":"message_stop"})";

// The count is the threshold that set off the notice, not the total: seven bad lines still give a
// notice that says 5.
std::string parser_notice_for(int count, std::string const& excerpt) {
    return std::to_string(count) +
           " consecutive un-parseable lines from the CLI before any valid event. First offending line: " + excerpt;
}

TEST(StreamParser, LinesBecomeEventsInOrderWithOneNoticeForAnUnreadableStart) {
    // Counted from zero, é takes bytes 199 and 200, so a cut after 200 bytes would split it. The
    // expected excerpt therefore stops at the 199 x's and adds the ellipsis.
    std::string const long_line = std::string(199, 'x') + "\u00e9" + "tail";  // é straddles byte 200
    struct Case {
        char const* name;
        std::string input;
        std::vector<std::string> events;
        std::vector<std::string> notices;
        std::string capture;
    };
    // Unreadable lines still reach the capture; blank lines and lines that are not UTF-8 do not. A
    // readable event ends the count for good rather than resetting it: four bad lines, one event
    // and six more bad lines give no notice, though six alone would pass the threshold of five.
    Case const cases[] = {
        {"trimmed before capture and reading", std::string("  ") + kParserStopLine + "  \r\n", {"MessageStop"}, {},
         std::string(kParserStopLine) + "\n"},
        {"Unicode white space is trimmed", "\u00a0\u3000" + std::string(kParserStopLine) + "\u2029\n", {"MessageStop"}, {},
         std::string(kParserStopLine) + "\n"},
        {"blank lines are skipped uncounted", "\n   \n\t\r\n" + parser_bad_lines(4) + "\n\n" + kParserStopLine + "\n", {"MessageStop"},
         {}, parser_bad_lines(4) + kParserStopLine + "\n"},
        {"last line without a line feed", std::string(kParserStopLine), {"MessageStop"}, {}, std::string(kParserStopLine) + "\n"},
        {"a readable line ends the watch", parser_bad_lines(4) + kParserStopLine + "\n" + parser_bad_lines(6), {"MessageStop"}, {},
         parser_bad_lines(4) + kParserStopLine + "\n" + parser_bad_lines(6)},
        {"five unreadable lines make one notice", parser_bad_lines(7) + kParserStopLine + "\n", {"MessageStop"},
         {parser_notice_for(5, "garbage 1")}, parser_bad_lines(7) + kParserStopLine + "\n"},
        {"JSON that is no event counts", "5\nnull\n\"s\"\n{}\n{\"no\":1}\n", {}, {parser_notice_for(5, "5")},
         "5\nnull\n\"s\"\n{}\n{\"no\":1}\n"},
        {"the excerpt is cut at a character boundary", long_line + "\n" + parser_bad_lines(4), {},
         {parser_notice_for(5, std::string(199, 'x') + "\u2026")}, long_line + "\n" + parser_bad_lines(4)},
        {"envelopes unwrap; unreadable inner events are unknown",
         R"({"type":"stream_event","event":{"type":"content_block_stop","index":2},"session_id":"c"})"
         "\n"
         R"({"type":"stream_event"})"
         "\n"
         R"({"type":"stream_event","event":7})"
         "\n",
         {"ContentBlockStop", "Unknown", "Unknown"}, {},
         R"({"type":"stream_event","event":{"type":"content_block_stop","index":2},"session_id":"c"})"
         "\n"
         R"({"type":"stream_event"})"
         "\n"
         R"({"type":"stream_event","event":7})"
         "\n"},
        {"a line that is not UTF-8 is reported once and skipped",
         std::string(kParserStopLine) + "\n{\"a\":\"\xff\xfe\"}\r\n" + kParserStopLine + "\n\xc3\n" + kParserStopLine,
         {"MessageStop", "MessageStop", "MessageStop"},
         {"stream did not contain valid UTF-8; skipped line: {\"a\":\"\ufffd\ufffd\"}"},
         std::string(kParserStopLine) + "\n" + kParserStopLine + "\n" + kParserStopLine + "\n"},
        {"after a threshold notice an undecodable line sends no second one",
         parser_bad_lines(5) + "\xff\n" + kParserStopLine + "\n", {"MessageStop"}, {parser_notice_for(5, "garbage 1")},
         parser_bad_lines(5) + kParserStopLine + "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ParserRun run = run_parser_over(c.input);
        EXPECT_EQ(run.events, c.events);
        EXPECT_EQ(run.notices, c.notices);
        EXPECT_EQ(run.capture, c.capture);
    }
}

TEST(StreamParser, AHugeUnreadableLineIsLoggedByItsStartAndLength) {
    test::WarningCapture warnings;
    // The string is never closed, so this fails as JSON. Its length is 28 bytes of opening plus
    // 200,000 letters, the 200028 expected in the log.
    std::string const not_json = "{\"type\":\"assistant\",\"text\":\"" + std::string(200'000, 'a');
    // Valid JSON without a type, so it fails one step later, as an event: 9 + 200,000 + 2 = 200011
    // bytes.
    std::string const no_event = "{\"kind\":\"" + std::string(200'000, 'b') + "\"}";
    run_parser_over(not_json + "\n" + no_event + "\n" + kParserStopLine + "\n");
    std::string const logged = warnings.text();
    // The bound covers the whole log, so neither line can have been written out in full.
    EXPECT_LT(logged.size(), 4 * kLogExcerptBytes);
    EXPECT_NE(logged.find("Failed to parse NDJSON line: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("raw: {\"type\":\"assistant\",\"text\":\"aaa"), std::string::npos) << logged;
    EXPECT_NE(logged.find("a\u2026 (200028 bytes)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Failed to parse NDJSON event: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("b\u2026 (200011 bytes)"), std::string::npos) << logged;
}

TEST(StreamParser, AFullChannelHoldsBackReadingAndAClosedOneEndsTheRun) {
    ParserPipe pipe;
    // Five short lines fit in the pipe's own buffer, so writing them before a reader runs cannot
    // block.
    for (int i = 0; i < 5; ++i) pipe.write_all(std::string(kParserStopLine) + "\n");
    // Room for two of the five events, so the parser gets stuck on sending the third.
    auto events = std::make_shared<StreamEventChannel>(2);
    auto notices = std::make_shared<ProtocolNoticeChannel>(1);
    auto parser = std::async(std::launch::async, [&, fd = std::move(pipe.read_end)]() mutable {
        parse_stream(std::move(fd), events, std::nullopt, notices);
    });
    // Two events wait; the parser waits for room instead of dropping.
    for (int i = 0; i < 100 && events->size() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(events->size(), 2u);
    // Still running after 100 ms, with three lines left to deliver.
    EXPECT_EQ(parser.wait_for(100ms), std::future_status::timeout);
    // Taking one event makes room for the third, and the size climbs back to two.
    ASSERT_TRUE(events->recv());
    for (int i = 0; i < 100 && events->size() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(events->size(), 2u);

    // The router goes away: the parser's next send ends it, with stdout still open.
    events->close();
    EXPECT_EQ(parser.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(notices->is_closed());
    // Its end closed the read side of the pipe.
    pollfd writer{pipe.write_end.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&writer, 1, 1000), 1);
    EXPECT_TRUE(writer.revents & POLLERR);
}

}  // namespace
}  // namespace ravel::agents::claude_code
