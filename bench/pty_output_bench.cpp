// 10 MiB of a program's output on a pseudo-terminal: carried by a terminal's
// reader to "terminal-output" events (read, decoded, emitted) beside a bare
// read loop on the master.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "platform/pseudo_terminal.h"
#include "process/subprocess.h"
#include "support/fake_shell.h"
#include "terminal/terminal_reader.h"

namespace {

using namespace ravel;

// Times how long 10 MiB (10 * 1,048,576 = 10,485,760 bytes) take from a child process through a
// pseudo-terminal, once by way of run_terminal_reader and once by way of a plain read loop. Both
// benchmarks call writer_on_pty() inside the timed loop, so opening the terminal and starting the
// shell count in both. Each adds up what arrived and reports an error if it is less than kBytes.
constexpr std::size_t kBytes = 10u << 20;

// A shell that only counts what reaches the front end.
class CountingShell : public test::FakeShell {
public:
    std::expected<void, std::string> try_emit(std::string_view, Json const& payload) override {
        // The payload must be a JSON string. A zero byte is one byte of valid UTF-8, so the
        // decoded text of /dev/zero can be compared with kBytes directly.
        bytes += payload.get_ref<std::string const&>().size();
        return {};
    }
    std::size_t bytes = 0;
};

// A program writing kBytes to its terminal, on a new pseudo-terminal.
std::pair<PtyMaster, Child> writer_on_pty() {
    auto master = PtyMaster::open(24, 80);
    SpawnOptions options;
    // stty runs before head, so the terminal is already in raw mode when the output starts.
    options.argv = {"/bin/sh", "-c", "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero"};
    options.controlling_terminal = master->slave_path();
    auto child = spawn(options);
    return {std::move(*master), std::move(*child)};
}

void BM_PtyOutputThroughReader(benchmark::State& state) {
    for (auto _ : state) {
        auto [master, child] = writer_on_pty();
        CountingShell shell;
        TerminalReaderContext context;
        context.app = &shell;
        context.terminal_id = "bench";
        context.session_id = "bench";
        // The reader owns a duplicate, while master keeps its own descriptor until the end of the
        // iteration.
        context.reader = std::move(*master.duplicate());
        context.child = std::move(child);
        context.shutdown_requested = std::make_shared<std::atomic<bool>>(false);
        context.ownership_state = std::make_shared<std::atomic<std::uint8_t>>(0);
        run_terminal_reader(std::move(context));
        if (shell.bytes < kBytes) state.SkipWithError("short output");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PtyOutputThroughReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtyOutputRawRead(benchmark::State& state) {
    for (auto _ : state) {
        auto [master, child] = writer_on_pty();
        UniqueFd fd = std::move(*master.duplicate());
        // Without O_NONBLOCK, read() waits for the child; with it, an empty terminal would give -1
        // and end the loop early.
        int const flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        std::size_t total = 0;
        char buffer[4096];
        // On Linux the master's read fails with EIO once the slave side is closed everywhere, so
        // -1 is the usual end of output here, just as 0 would be.
        for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
        (void)child.wait();
        if (total < kBytes) state.SkipWithError("short output");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PtyOutputRawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
