// A "git" put first on PATH while a test runs that fails the runs a test
// chooses, the ways a real git fails: killed before it answers (as the
// out-of-memory killer does), cut short after half its output, hung past
// any deadline, ended by SIGSEGV or by SIGTERM (a stop sent to it), out of
// memory, or unable to load. Every
// other run goes on to the real git. The plan is read by each run, so a test
// changes it between two calls of a running instance.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/git_interposer.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// How a chosen run of git fails.
enum class GitFailure {
    Killed,       ///< SIGKILL before it writes anything
    Cut,          ///< half of git's real output, then SIGKILL
    Hung,         ///< sleeps far past every deadline, then would answer
    Segfault,     ///< SIGSEGV before it writes anything
    Terminated,   ///< SIGTERM before it writes anything
    OutOfMemory,  ///< status 128, "fatal: Out of memory, malloc failed ..."
    CannotLoad,   ///< status 127, the dynamic loader's "error while loading shared libraries"
};

inline char const* failure_name(GitFailure how) {
    switch (how) {
    case GitFailure::Killed: return "killed";
    case GitFailure::Cut: return "cut";
    case GitFailure::Hung: return "hung";
    case GitFailure::Segfault: return "segfault";
    case GitFailure::Terminated: return "term";
    case GitFailure::OutOfMemory: return "oom";
    case GitFailure::CannotLoad: return "cannotload";
    }
    return "killed";
}

class FailingGit {
public:
    /// Puts the stand-in first on PATH (for this process and the children
    /// it starts from now on); no run fails until fail() is asked.
    explicit FailingGit(std::filesystem::path const& dir) : dir_(dir) {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string const real = real_git(old_path_);
        std::filesystem::create_directories(dir_ / "bin");
        std::filesystem::create_directories(dir_ / "tokens");
        std::string const d = dir_.string();
        // A run fails when its arguments hold the planned text and it takes
        // one of the plan's tokens (a rename: two runs at once never take
        // the same one), or the plan fails every matching run. A run that
        // reads no text (the plan being cleared or made) fails nothing.
        std::string script = "#!/bin/sh\nreal='" + real + "'\nd='" + d + "'\n" + R"SH(
match=$(cat "$d/match" 2>/dev/null)
if [ -n "$match" ]; then
  case "$*" in
  *"$match"*)
    take=
    if [ -f "$d/always" ]; then take=1; else
      for t in "$d"/tokens/*; do
        [ -e "$t" ] || continue
        if mv "$t" "$d/taken.$$" 2>/dev/null; then take=1; break; fi
      done
    fi
    if [ -n "$take" ]; then
      echo "$*" >> "$d/failed"
      case $(cat "$d/mode") in
      killed) kill -KILL $$ ;;
      segfault) kill -SEGV $$ ;;
      term) kill -TERM $$ ;;
      hung) sleep 3600; exec "$real" "$@" ;;
      oom) echo "fatal: Out of memory, malloc failed (tried to allocate 1048576 bytes)" >&2; exit 128 ;;
      cannotload) echo "git: error while loading shared libraries: libpcre2-8.so.0: failed to map segment from shared object" >&2; exit 127 ;;
      cut)
        out="$d/out.$$"
        "$real" "$@" > "$out"
        n=$(wc -c < "$out")
        head -c $((n / 2)) "$out"
        rm -f "$out"
        kill -KILL $$ ;;
      esac
    fi ;;
  esac
fi
exec "$real" "$@"
)SH";
        auto const wrapper = dir_ / "bin" / "git";
        write_text(wrapper, script);
        ::chmod(wrapper.c_str(), 0755);
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    }
    ~FailingGit() { ::setenv("PATH", old_path_.c_str(), 1); }
    FailingGit(FailingGit const&) = delete;
    FailingGit& operator=(FailingGit const&) = delete;

    /// From now on the next `times` runs whose joined arguments contain
    /// match fail as `how` (every such run where times is 0); earlier plans
    /// are forgotten.
    void fail(std::string const& match, GitFailure how, int times = 1) {
        clear();
        write_text(dir_ / "mode", failure_name(how));
        for (int i = 0; i < times; ++i) write_text(dir_ / "tokens" / std::to_string(i), "");
        if (times == 0) write_text(dir_ / "always", "");
        // Put in place whole, last: a run sees the whole plan or none.
        write_text(dir_ / "match.new", match);
        std::filesystem::rename(dir_ / "match.new", dir_ / "match");
    }
    /// No run fails any more.
    void clear() {
        std::error_code ec;
        std::filesystem::remove(dir_ / "match", ec);
        std::filesystem::remove(dir_ / "always", ec);
        for (auto const& e : std::filesystem::directory_iterator(dir_ / "tokens", ec))
            std::filesystem::remove(e.path(), ec);
    }
    /// How many runs failed so far (each planned failure that took place).
    int failures() const {
        std::string const text = read_text_or_empty(dir_ / "failed");
        int lines = 0;
        for (char c : text) lines += c == '\n';
        return lines;
    }
    /// The folder of the stand-in "git".
    std::filesystem::path bin() const { return dir_ / "bin"; }

private:
    static std::string read_text_or_empty(std::filesystem::path const& path) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) return {};
        return read_text(path);
    }

    std::filesystem::path dir_;
    std::string old_path_;
};

}  // namespace ravel::test
