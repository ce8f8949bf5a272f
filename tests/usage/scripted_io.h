// ScriptedIo: a probe exchange run against pipes instead of a child: the
// lines the "CLI" answers are written up front, and what the exchange wrote
// can be read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "usage/probe_process.h"

namespace ravel::test {

class ScriptedIo {
public:
    /// output: the answer text; closed: whether the output ends after it.
    explicit ScriptedIo(std::string const& output, bool closed = true,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        int out[2], in[2];
        ::pipe2(out, O_CLOEXEC);
        ::pipe2(in, O_CLOEXEC);
        out_read_.reset(out[0]);
        out_write_.reset(out[1]);
        in_read_.reset(in[0]);
        in_write_.reset(in[1]);
        (void)!::write(out_write_.get(), output.data(), output.size());
        if (closed) out_write_.reset();
        io_.emplace(out_read_.get(), in_write_.get(), std::chrono::steady_clock::now() + limit);
    }
    usage::ProbeIo& io() { return *io_; }
    /// What the exchange wrote so far.
    std::string written() {
        in_write_.reset();
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(in_read_.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

private:
    UniqueFd out_read_, out_write_, in_read_, in_write_;
    std::optional<usage::ProbeIo> io_;
};

/// Lines joined, each followed by "\n".
inline std::string lines(std::vector<std::string> const& l) {
    std::string out;
    for (auto const& s : l) out += s + "\n";
    return out;
}

}  // namespace ravel::test
