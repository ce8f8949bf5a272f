/*
 * Runs git for the read side and turns each finished run into a reply or a stated reason why there
 * is none. Reads given as a directory and arguments are built into a command by prepared, and
 * those and the ready-made ones both pass through read_to_sink, which enforces the output bound
 * while git is still running. git_reply then judges how the run ended. The typed readers at the
 * end only reshape an accepted reply and pass a failure on unchanged.
 */
#include "git/git_read.h"

#include <string.h>

#include <fmt/format.h>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

// The most of git's standard error a no-answer keeps for its text.
constexpr std::size_t kWordsShown = 1000;
// The most of the command a no-answer names.
constexpr std::size_t kCommandShown = 300;

// Whether a line of git's standard error is one of git's failures.
bool failure_line(std::string_view line) {
    line = trim_start(line);
    return line.starts_with("fatal:") || line.starts_with("error:");
}

// Decodes before measuring, since replacing invalid bytes can change the length. The ellipsis
// comes on top of max_bytes: at a limit of 300, a longer text gives up to 303 bytes.
std::string cut_text(std::string_view bytes, std::size_t max_bytes) {
    std::string text = utf8_lossy(trim(bytes));
    if (text.size() <= max_bytes) return text;
    return std::string(utf8_prefix(text, max_bytes)) + "…";
}

bool names_words(std::vector<GitExitAnswer> const& answers) {
    for (auto const& a : answers)
        if (!a.words.empty()) return true;
    return false;
}

// Works on its own copy of options.env, so the additions stay with this one run. A private index
// or leave_untouched overrides whatever options.programs asked for.
PreparedCommand prepared(std::filesystem::path const& dir, std::vector<std::string> const& args,
                         GitReadOptions const& options) {
    PreparedCommand cmd{"git", args, dir, options.env, options.input, options.programs, options.index_use};
    if (options.leave_untouched || !options.index_file.empty()) {
        cmd.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
        cmd.programs = ConfiguredPrograms::Never;
    }
    if (!options.index_file.empty()) cmd.env.emplace_back("GIT_INDEX_FILE", options.index_file.string());
    if (names_words(options.answers)) cmd.env.emplace_back("LC_ALL", "C");
    return cmd;
}

// Fills what every cause shares; the caller then sets the one or two fields that belong to its
// cause, and the rest keep their defaults.
GitNoAnswer no_answer(GitNoAnswer::Cause cause, std::vector<std::string> const& args) {
    GitNoAnswer none;
    none.cause = cause;
    none.args = args;
    return none;
}

}  // namespace

std::string byte_count_text(std::uint64_t bytes) {
    std::uint64_t const mib = std::uint64_t{1} << 20;
    // Without the lower limit, 0 would pass the remainder test and read "0 MiB". 67108864 gives
    // "64 MiB", while 1572864 (one and a half) stays "1572864 bytes".
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} bytes", bytes);
}

bool GitExitAnswer::matches(int exit_code, std::string_view err) const {
    if (exit_code != code) return false;
    // Given words decide alone, even on a "fatal:" or "error:" line. Only an answer without words
    // goes on to the line check, where a warning is still accepted.
    if (!words.empty()) return err.find(words) != std::string_view::npos;
    for (auto line : split_lines(err))
        if (failure_line(line)) return false;
    return true;
}

std::string GitNoAnswer::why() const {
    switch (cause) {
    case Cause::Runner: return runner ? runner->message() : std::string("git gave no answer");
    case Cause::Signal: {
        // Null for a number without a name, such as the 0 git_reply stores when the run reported
        // neither a status nor a signal.
        char const* name = ::sigabbrev_np(signal);
        if (name) return fmt::format("git was ended by SIG{}", name);
        return fmt::format("git was ended by signal {}", signal);
    }
    case Cause::Exit:
        if (words.empty()) return fmt::format("git exited with status {}", code);
        return fmt::format("git exited with status {}: {}", code, words);
    case Cause::TooLong: return fmt::format("git wrote more than {}", byte_count_text(bound));
    }
    return "git gave no answer";
}

std::string GitNoAnswer::message() const {
    return fmt::format("git {} gave no answer: {}", cut_text(join(args, " "), kCommandShown), why());
}

std::optional<std::string> GitNoAnswer::guard_refusal() const {
    if (cause == Cause::Runner && runner && runner->kind == GitCommandError::Kind::Refused) return runner->detail;
    return std::nullopt;
}

// The added sentence is fixed text, so this fits only a read made before the write has changed
// anything.
GitOpError GitNoAnswer::refusal() const {
    std::string const text = message();
    return GitOpError::make(GitErrorKind::Unknown, text + "\nNothing was changed.", text);
}

std::string GitReply::text() const { return std::string(trim(utf8_lossy(out))); }

// The order matters: a status exists only once the runner's error and a signal are ruled out, and
// output past the bound is rejected even when git exited 0.
GitRead<GitReply> git_reply(GitResult<GitProcessOutput> run, std::vector<std::string> const& args,
                            std::vector<GitExitAnswer> const& answers, std::size_t bound) {
    if (!run) {
        auto none = no_answer(GitNoAnswer::Cause::Runner, args);
        none.runner = std::move(run.error());
        return std::unexpected(std::move(none));
    }
    if (!run->code) {
        auto none = no_answer(GitNoAnswer::Cause::Signal, args);
        none.signal = run->signal.value_or(0);
        return std::unexpected(std::move(none));
    }
    if (run->stdout_bytes.size() > bound) {
        auto none = no_answer(GitNoAnswer::Cause::TooLong, args);
        none.bound = bound;
        return std::unexpected(std::move(none));
    }
    int const code = *run->code;
    bool answered = code == 0;
    // The listed answers only widen what is accepted; an exit of 0 counts whatever standard error
    // holds.
    for (auto const& answer : answers) answered = answered || answer.matches(code, run->stderr_bytes);
    if (!answered) {
        auto none = no_answer(GitNoAnswer::Cause::Exit, args);
        none.code = code;
        none.words = cut_text(run->stderr_bytes, kWordsShown);
        return std::unexpected(std::move(none));
    }
    return GitReply{code, std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

namespace {

// The one run of every read: standard output to sink while no more than
// bound has come, git stopped once more has.
GitRead<GitReply> read_to_sink(PreparedCommand const& command, Duration deadline, OutputSink const& sink,
                               std::vector<GitExitAnswer> const& answers, std::size_t bound) {
    std::size_t seen = 0;
    bool too_long = false;
    auto bounded = [&](std::string_view piece) {
        // Pieces can still arrive after the bound is passed, because the runner asks for the stop
        // only between its reads and drains the pipes after git exits.
        if (too_long) return;
        // Counted before it is handed on, so the sink never gets more than bound bytes. With a
        // bound of 100 and two pieces of 60, the first is passed on and the second is dropped
        // whole.
        seen += piece.size();
        if (seen > bound) {
            too_long = true;
            return;
        }
        sink(piece);
    };
    auto run = command_output_to_sink(command, deadline, command.args, bounded, [&] { return too_long; });
    // Checked before the run's own result: a stopped git comes back as cancelled, and one that
    // finished first may show an exit of 0 although output was dropped.
    if (too_long) {
        auto none = no_answer(GitNoAnswer::Cause::TooLong, command.args);
        none.bound = bound;
        return std::unexpected(std::move(none));
    }
    return git_reply(std::move(run), command.args, answers, bound);
}

}  // namespace

// The sink may already have received part of the output when this returns no answer, so a caller
// must discard what it gathered in that case.
GitRead<GitReply> read_git_to_sink(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                   OutputSink const& sink, GitReadOptions const& options) {
    return read_to_sink(prepared(dir, args, options), options.deadline, sink, options.answers, options.bound);
}

GitRead<GitReply> read_git(std::filesystem::path const& dir, std::vector<std::string> const& args,
                           GitReadOptions const& options) {
    std::string collected;
    auto reply = read_git_to_sink(dir, args, [&](std::string_view piece) { collected.append(piece); }, options);
    if (reply) reply->out = std::move(collected);
    return reply;
}

// The command runs as given, without the variables prepared adds. If answers name words, the
// caller has to set LC_ALL=C itself for them to match.
GitRead<GitReply> read_prepared(PreparedCommand const& command, Duration deadline,
                                std::vector<GitExitAnswer> const& answers, std::size_t bound) {
    std::string collected;
    auto reply = read_to_sink(command, deadline, [&](std::string_view piece) { collected.append(piece); }, answers,
                              bound);
    if (reply) reply->out = std::move(collected);
    return reply;
}

// The status is dropped here: an exit listed in options.answers yields its output just as an exit
// of 0 does.
GitRead<std::string> read_git_output(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                     GitReadOptions const& options) {
    auto reply = read_git(dir, args, options);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->out);
}

GitRead<std::string> read_git_text(std::filesystem::path const& dir, std::vector<std::string> const& args,
                                   GitReadOptions const& options) {
    auto reply = read_git(dir, args, options);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->text();
}

GitRead<std::vector<std::string>> read_git_paths(std::filesystem::path const& dir,
                                                 std::vector<std::string> const& args,
                                                 GitReadOptions const& options) {
    auto reply = read_git(dir, args, options);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<std::string> paths;
    // Decoding is lossy, so a path with invalid UTF-8 comes back altered and no longer names the
    // file on disk.
    for (auto path : split_nul(reply->out)) paths.push_back(utf8_lossy(path));
    return paths;
}

GitRead<std::optional<std::string>> read_git_lookup(std::filesystem::path const& dir,
                                                    std::vector<std::string> const& args, GitExitAnswer absent,
                                                    GitReadOptions options) {
    // Must come before the read, which accepts the absent exit and sets git's language from this
    // list.
    options.answers.push_back(absent);
    auto reply = read_git(dir, args, options);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Any accepted status other than 0 counts as absent, including those the caller put in
    // options.answers. An exit of 0 with no output gives an empty string, not none.
    if (reply->code != 0) return std::optional<std::string>();
    return std::optional<std::string>(reply->text());
}

GitRead<std::optional<std::string>> read_object_id(std::filesystem::path const& dir, std::string_view revision,
                                                   std::string_view kind) {
    if (revision.empty() || looks_like_option(revision)) return std::optional<std::string>();
    // No such object: status 1 without words; an object of another kind:
    // status 1 and "error: <rev>: expected commit type, but the object
    // dereferences to tree type".
    GitReadOptions options;
    options.answers = {kQuietAbsence, GitExitAnswer{1, "but the object dereferences to"}};
    // The doubled braces print as single ones: HEAD and commit become "HEAD^{commit}".
    auto id = read_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options",
                             fmt::format("{}^{{{}}}", revision, kind)},
                       options);
    if (!id) return std::unexpected(std::move(id.error()));
    // An exit of 0 without text is also taken as no object, so a returned id is never empty.
    if (id->code != 0 || id->text().empty()) return std::optional<std::string>();
    return std::optional<std::string>(id->text());
}

}  // namespace ravel::git
